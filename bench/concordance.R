# bench/concordance.R - pelisk's own concordance against survival's
# concordancefit() on the same response, risk score, strata and weights.
#
#   Rscript bench/concordance.R [--reps=3] [--n=1000000] [--only=REGEX] [--no-record]
#
# Run from the package root against an installed pelisk (R_LIBS).  For each
# shape both run in one R process, their repetitions interleaved, and the
# median of each is taken; the ratio pelisk / survival is the figure to
# compare.  Below 200,000 rows each timing repeats the call (about 200,000
# rows' worth) and gives the time of one.  Two calls each: the one a fit
# makes for fit$concordance (concordance_counts(): counts, C and its
# standard error, without the design's order of the rows) and
# concordance()'s full one (the Cox variance too, and each row's
# influence).  The concordance and variance must agree
# to 1e-10, or the row says so.  The table is printed and appended to
# bench/RESULTS.md with the date and CPU.

source("bench/args.R")
reps <- as.integer(opt("reps", "3"))
n <- as.integer(opt("n", "1000000"))
only <- opt("only", "")

suppressPackageStartupMessages({
  library(survival)
  library(pelisk)
})
ours <- get("concordance_fit", asNamespace("pelisk"))
# what a fit calls for fit$concordance
fit_counts <- get("concordance_counts", asNamespace("pelisk"))

# n rows: a standard normal risk score, exponential times with about 20%
# censored, continuous or rounded to days; strata and weights when asked;
# (start, stop] rows cut from them.
shape <- function(name, unit = 0, strata = 1, weights = FALSE, counting = FALSE,
                  pairs = FALSE) {
  set.seed(1)
  x <- rnorm(n)
  time <- rexp(n, exp(0.5 * x) / 365)
  if (unit > 0) time <- ceiling(time / unit)
  status <- rbinom(n, 1, 0.8)
  y <- if (counting) {
    start <- time * runif(n, 0, 0.9)
    if (unit > 0) start <- floor(start)
    Surv(start, time, status)
  } else Surv(time, status)
  st <- if (pairs) (seq_len(n) + 1L) %/% 2L else if (strata > 1) sample.int(strata, n, TRUE)
  list(name = name, y = y, x = x, strata = st,
       stratum = if (is.null(st)) factor(rep.int(1L, n)) else factor(st),
       weights = if (weights) runif(n, 0.5, 2))
}
shapes <- list(
  shape("right-censored, continuous"),
  shape("right-censored, days", unit = 1),
  shape("right-censored, days, 4 strata, weights", unit = 1, strata = 4, weights = TRUE),
  shape("(start, stop], days", unit = 1, counting = TRUE),
  shape("(start, stop], continuous", counting = TRUE),
  shape("right-censored, days, strata of 2 rows", unit = 1, pairs = TRUE))

each <- max(1L, as.integer(round(2e5 / n)))
median_time <- function(f) {
  gc()
  system.time(for (i in seq_len(each)) f())[["elapsed"]] / each
}
rows <- list()
for (s in shapes) {
  if (nzchar(only) && !grepl(only, s$name)) next
  for (full in c(FALSE, TRUE)) {
    infl <- if (full) 2 else 0
    p <- if (full) function() ours(s$y, s$x, s$strata, s$weights, influence = infl, cvar = TRUE)
         else function() fit_counts(s$y, s$x, s$stratum, NULL, s$weights)
    r <- function() concordancefit(s$y, s$x, s$strata, s$weights, influence = infl,
                                   reverse = TRUE, timefix = FALSE)
    a <- b <- numeric()
    for (i in seq_len(reps)) {
      a <- c(a, median_time(p))
      b <- c(b, median_time(r))
    }
    pa <- p()
    rb <- r()
    if (!full) pa <- list(concordance = pa[["concordance"]], var = pa[["std"]]^2)
    fields <- c("concordance", "var", if (full) "cvar")
    agree <- isTRUE(all.equal(pa[fields], rb[fields], tolerance = 1e-10))
    row <- data.frame(shape = s$name, call = if (full) "concordance()" else "fit",
                      pelisk = median(a), survival = median(b), agree = agree)
    row$ratio <- row$pelisk / row$survival
    rows[[length(rows) + 1L]] <- row
    cat(sprintf("%-45s %-14s pelisk %9.6f s  survival %9.6f s  ratio %5.2f  %s\n",
                row$shape, row$call, row$pelisk, row$survival, row$ratio,
                if (agree) "same to 1e-10" else "DIFFERENT"))
  }
}
tab <- do.call(rbind, rows)

cpu <- tryCatch({
  m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
  paste0(trimws(sub(".*:", "", m)), " (", parallel::detectCores(), " cores)")
}, error = function(e) "unknown CPU")
md <- c(
  sprintf("## %s, %s, %s, median of %d, concordance of %s rows",
          format(Sys.time(), "%Y-%m-%d %H:%M"), cpu, R.version.string, reps,
          format(n, big.mark = ",")),
  "",
  paste("pelisk's concordance (the fit's: counts, C and its standard error; and",
        "concordance()'s: the Cox variance and the influence matrix too) against",
        "survival::concordancefit() on the same rows, in one process."),
  "",
  "| shape | call | pelisk s | survival s | ratio | same to 1e-10 |",
  "|---|:---|---:|---:|---:|:---|",
  sprintf("| %s | %s | %.6f | %.6f | %.2f | %s |", tab$shape, tab$call, tab$pelisk,
          tab$survival, tab$ratio, ifelse(tab$agree, "yes", "NO")),
  "")
cat("\n", md, sep = "\n")
if (!flag("no-record")) cat(c("", md), file = "bench/RESULTS.md", sep = "\n", append = TRUE)
