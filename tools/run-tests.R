# Runs the package's tests against the installed pelisk and ends with one
# summary line; exits non-zero when any test fails or errors.
#   Rscript tools/run-tests.R [filter]
args <- commandArgs(trailingOnly = TRUE)
filter <- if (length(args)) args[[1]] else NULL
suppressPackageStartupMessages(library(testthat))
# Every file runs whatever the failures before it: the progress reporter
# would otherwise quit after the file in which the tenth failure falls, and
# the summary would count only the files before.
options(testthat.progress.max_fails = Inf)
res <- testthat::test_dir("tests/testthat", package = "pelisk",
                          load_package = "installed", filter = filter,
                          reporter = "progress", stop_on_failure = FALSE)
df <- as.data.frame(res)
failed <- sum(df$failed) + sum(df$error)
cat(sprintf("tests: %d passed, %d failed, %d skipped\n",
            sum(df$passed), failed, sum(df$skipped)))
quit(status = if (failed > 0) 1 else 0)
