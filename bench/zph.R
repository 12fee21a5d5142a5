# bench/zph.R - the proportional-hazards test, cox_zph() on a pelisk fit
# against survival's cox.zph() on the coxph fit of the same model.
#
#   R_LIBS=<lib> Rscript bench/zph.R [--reps=3] [--only=REGEX] [--large]
#
# Run from the package root against an installed pelisk.  For every shape
# both models are fitted once, outside the timing, and the two tests run in
# one R process, their repetitions interleaved; the median time of each is
# taken and the ratio cox_zph / cox.zph is the figure to compare.  Before
# each repetition of cox_zph() the pelisk fit is made again (untimed), so
# that the test finds the fit's state as a fit leaves it and builds the
# sorted covariates and Efron pieces itself, as cox.zph() builds its own.
# Peak memory is the largest R heap use during one call above what was in
# use before it (gc()'s "max used", reset before each call).  --large adds
# the shape with a million rows.  The table is printed, with the largest
# relative difference of the two tests' chi-squares.

source("bench/args.R")
reps <- as.integer(opt("reps", "3"))
only <- opt("only", "")
large <- flag("large")

suppressPackageStartupMessages({
  library(survival)
  library(pelisk)
})

# n rows, p standard normal covariates (the first three with effects), times
# from an exponential model rounded to `unit` days (0: continuous), about 20%
# censored; `strata` strata drawn at random, or (pairs = TRUE) the rows in
# strata of two in turn.
simulate <- function(n, p, unit, strata = 1, pairs = FALSE, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  beta <- c(0.5, -0.3, 0.2, rep(0.05, max(p - 3, 0)))[seq_len(p)]
  g <- if (pairs) rep(seq_len(n / 2), each = 2L) else sample.int(strata, n, replace = TRUE)
  days <- rexp(n, exp(drop(x %*% beta)) * (if (pairs) 1 else 0.5 + g / strata) / 365)
  time <- if (unit > 0) ceiling(days / unit) else days
  d <- data.frame(time = time, status = rbinom(n, 1, 0.8), x)
  if (pairs || strata > 1) d$g <- g
  d
}

shapes <- list(
  list(name = "n = 200,000, 10 covariates, continuous",
       make = function() simulate(2e5, 10, 0)),
  list(name = "n = 200,000, 40 covariates, continuous",
       make = function() simulate(2e5, 40, 0)),
  list(name = "20,000 matched pairs (40,000 rows), 5 covariates, continuous",
       make = function() simulate(4e4, 5, 0, pairs = TRUE)),
  list(name = "n = 1,000,000, 10 covariates, days, 4 strata",
       make = function() simulate(1e6, 10, 1, 4), big = TRUE)
)

formula_of <- function(data) {
  rhs <- paste(grep("^x", names(data), value = TRUE), collapse = " + ")
  if (!is.null(data$g)) rhs <- paste(rhs, "+ strata(g)")
  as.formula(paste("Surv(time, status) ~", rhs))
}

timed <- function(expr) {
  gc()
  before <- sum(gc(reset = TRUE)[, 2L])
  t <- system.time(val <- expr)[["elapsed"]]
  peak <- sum(gc()[, 6L]) - before
  list(value = val, time = t, peak = peak)
}

rows <- list()
for (s in shapes) {
  if (nzchar(only) && !grepl(only, s$name)) next
  if (isTRUE(s$big) && !large) next
  data <- s$make()
  f <- formula_of(data)
  fc <- coxph(f, data, ties = "efron", model = TRUE)
  a <- b <- NULL
  for (i in seq_len(reps)) {
    fp <- pelisk(f, data)
    ta <- timed(cox_zph(fp))
    tb <- timed(cox.zph(fc))
    a <- rbind(a, c(ta$time, ta$peak))
    b <- rbind(b, c(tb$time, tb$peak))
    ours <- ta$value$table
    theirs <- tb$value$table
    rm(fp, ta, tb)
  }
  rd <- max(abs(ours[, "chisq"] / theirs[, "chisq"] - 1))
  row <- data.frame(shape = s$name, pelisk = median(a[, 1L]), survival = median(b[, 1L]),
                    mem_p = max(a[, 2L]), mem_s = max(b[, 2L]), chisq_diff = rd)
  row$ratio <- row$pelisk / row$survival
  row$mem_ratio <- row$mem_p / row$mem_s
  rows[[length(rows) + 1L]] <- row
  cat(sprintf("%-62s cox_zph %6.3f s  cox.zph %6.3f s  ratio %5.2f  mem %7.1f / %7.1f MB (%4.2f)  chisq %.1e\n",
              row$shape, row$pelisk, row$survival, row$ratio, row$mem_p,
              row$mem_s, row$mem_ratio, row$chisq_diff))
  rm(data, fc); gc()
}
tab <- do.call(rbind, rows)

cpu <- tryCatch({
  m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
  paste0(trimws(sub(".*:", "", m)), " (", parallel::detectCores(), " cores)")
}, error = function(e) "unknown CPU")
cat("\n", sprintf("%s, %s, %s, median of %d", format(Sys.time(), "%Y-%m-%d %H:%M"),
                  cpu, R.version.string, reps), "",
    "| shape | cox_zph s | cox.zph s | ratio | cox_zph MB | cox.zph MB | ratio | chisq rel. diff |",
    "|---|---:|---:|---:|---:|---:|---:|---:|",
    sprintf("| %s | %.3f | %.3f | %.2f | %.1f | %.1f | %.2f | %.1e |", tab$shape,
            tab$pelisk, tab$survival, tab$ratio, tab$mem_p, tab$mem_s,
            tab$mem_ratio, tab$chisq_diff), sep = "\n")
