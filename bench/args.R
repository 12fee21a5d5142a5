# Command-line options of the bench/ scripts: --name=value and --flag.
# Sourced from the package root, where the scripts are run.
args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub(paste0("^--", name, "="), "", hit[[1]]) else default
}
flag <- function(name) any(args == paste0("--", name))
