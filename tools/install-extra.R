# Installs packages from CRAN into a library of their own, together with
# whatever they need that the other libraries lack or hold at too old a
# version.  The other libraries are never written to, so the packages they
# hold (Debian's insight, parameters, broom, ...) stay what every other test
# runs against; only a process that puts LIB first sees the newer ones.
#
#   Rscript tools/install-extra.R LIB PKG...
#
# Prints one line per package asked for: its version in LIB, or "missing".
# Exits non-zero only when LIB cannot be created; a package that cannot be
# installed is reported and left out (the tests skip it by name).
args <- commandArgs(TRUE)
if (length(args) < 2L) stop("usage: Rscript tools/install-extra.R LIB PKG...")
lib <- args[[1L]]
wanted <- args[-1L]
dir.create(lib, recursive = TRUE, showWarnings = FALSE)
if (!dir.exists(lib)) stop("cannot create the library ", lib)
lib <- normalizePath(lib)
.libPaths(c(lib, .libPaths()))
repos <- Sys.getenv("PELISK_CRAN", "https://cloud.r-project.org")
db <- available.packages(repos = repos)
installed <- installed.packages()
installed <- installed[!duplicated(installed[, "Package"]), , drop = FALSE]
base_pkgs <- rownames(installed.packages(priority = "base"))

installed_version <- function(p) {
  if (!p %in% installed[, "Package"]) return(NA_character_)
  installed[installed[, "Package"] == p, "Version"][[1L]]
}
meets <- function(version, op, need) {
  if (is.na(op) || !nzchar(op)) return(TRUE)
  do.call(op, list(package_version(version), package_version(need)))
}
# One package's Depends, Imports and LinkingTo as a data frame of
# (name, op, version).
requirements <- function(p) {
  fields <- db[p, c("Depends", "Imports", "LinkingTo")]
  fields <- fields[!is.na(fields)]
  if (!length(fields)) return(data.frame(name = character(), op = character(), version = character()))
  deps <- unlist(lapply(fields, tools:::.split_dependencies), recursive = FALSE)
  data.frame(name = vapply(deps, `[[`, "", "name"),
             op = vapply(deps, function(d) if (is.null(d$op)) NA_character_ else d$op, ""),
             version = vapply(deps, function(d) if (is.null(d$version)) NA_character_ else as.character(d$version), ""))
}

# Already present at the current CRAN version: nothing to do for it.
todo <- wanted[vapply(wanted, function(p) {
  v <- installed_version(p)
  is.na(v) || !p %in% rownames(db) || package_version(v) < package_version(db[p, "Version"])
}, NA)]
need <- character()
queue <- todo
while (length(queue)) {
  p <- queue[[1L]]
  queue <- queue[-1L]
  if (p %in% need) next
  if (!p %in% rownames(db)) { message("not on CRAN: ", p); next }
  need <- c(need, p)
  req <- requirements(p)
  for (i in seq_len(nrow(req))) {
    d <- req$name[[i]]
    if (d == "R" || d %in% base_pkgs || d %in% need) next
    v <- installed_version(d)
    if (is.na(v) || !meets(v, req$op[[i]], req$version[[i]])) queue <- c(queue, d)
  }
}
if (length(need)) {
  message("installing into ", lib, ": ", paste(need, collapse = " "))
  install.packages(need, lib = lib, repos = repos, dependencies = FALSE,
                   Ncpus = as.integer(Sys.getenv("PELISK_NCPUS", "1")), quiet = TRUE)
}
for (p in wanted) {
  v <- tryCatch(as.character(packageVersion(p, lib.loc = .libPaths())), error = function(e) "missing")
  cat(p, v, "\n")
}
