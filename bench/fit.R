# bench/fit.R - time to a fitted model, pelisk() against survival's coxph().
#
#   Rscript bench/fit.R [--reps=5] [--large] [--only=REGEX] [--no-record]
#
# Run from the package root against an installed pelisk (R_LIBS).  For every
# shape both fits run in one R process, their repetitions interleaved, and
# the median of each is taken; the ratio pelisk / coxph is the figure to
# compare (absolute times move with the load on a shared machine).  Peak
# memory is the largest R heap use during one fit above what was in use
# before it (gc()'s "max used", reset before each fit).  --large adds the
# shapes with a million rows (several minutes).  The table is printed and
# appended to bench/RESULTS.md with the date and CPU.

source("bench/args.R")
reps <- as.integer(opt("reps", "5"))
only <- opt("only", "")
large <- flag("large")

suppressPackageStartupMessages({
  library(survival)
  library(pelisk)
})

# --- shapes -----------------------------------------------------------------

# n rows, p standard normal covariates (the first three with effects), times
# from an exponential model rounded to `unit` days (0: continuous), about 20%
# censored, `strata` strata.
simulate <- function(n, p, unit, strata = 1, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  beta <- c(0.5, -0.3, 0.2, rep(0.05, max(p - 3, 0)))[seq_len(p)]
  g <- sample.int(strata, n, replace = TRUE)
  days <- rexp(n, exp(drop(x %*% beta)) * (0.5 + g / strata) / 365)
  time <- if (unit > 0) ceiling(days / unit) else days
  d <- data.frame(time = time, status = rbinom(n, 1, 0.8), x)
  if (strata > 1) d$g <- g
  d
}

shape <- function(name, data, fits = 1L, big = FALSE) {
  if (is.null(data)) return(list(name = name, data = NULL, fits = fits, big = big))
  rhs <- paste(grep("^x", names(data), value = TRUE), collapse = " + ")
  if (!is.null(data$g)) rhs <- paste(rhs, "+ strata(g)")
  list(name = name, data = data, fits = fits, big = big,
       formula = as.formula(paste("Surv(time, status) ~", rhs)))
}

lung4 <- na.omit(survival::lung[c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
names(lung4)[3:6] <- paste0("x", 1:4)

shapes <- list(
  shape("lung, 4 covariates, 60 fits", lung4, fits = 60L),
  shape("n = 40,000, 10 covariates, days, 1 stratum", simulate(4e4, 10, 1)),
  shape("n = 60,000, 12 covariates, weeks, 3 strata", simulate(6e4, 12, 7, 3)),
  shape("n = 200,000, 10 covariates, months, 4 strata", simulate(2e5, 10, 30, 4)),
  shape("n = 20,000, 80 covariates, months, 2 strata", simulate(2e4, 80, 30, 2)),
  shape("n = 10,000, 50 covariates, continuous", simulate(1e4, 50, 0)),
  shape("n = 1,000,000, 10 covariates, days, 4 strata", NULL, big = TRUE),
  shape("continuous, n = 2,000, 6 covariates", simulate(2e3, 6, 0)),
  shape("continuous, n = 8,000, 6 covariates", simulate(8e3, 6, 0)),
  shape("continuous, n = 20,000, 8 covariates", simulate(2e4, 8, 0)),
  shape("continuous, n = 100,000, 8 covariates", simulate(1e5, 8, 0)),
  shape("continuous, n = 300,000, 8 covariates", simulate(3e5, 8, 0)),
  shape("continuous, n = 1,000,000, 8 covariates", NULL, big = TRUE)
)
# The million-row data are made only when asked for.
big_data <- list(
  "n = 1,000,000, 10 covariates, days, 4 strata" = function() simulate(1e6, 10, 1, 4),
  "continuous, n = 1,000,000, 8 covariates" = function() simulate(1e6, 8, 0))

# --- timing -----------------------------------------------------------------

fit_pelisk <- function(s) for (i in seq_len(s$fits)) f <- pelisk(s$formula, s$data)
fit_coxph <- function(s) for (i in seq_len(s$fits)) f <- coxph(s$formula, s$data, ties = "efron")

timed <- function(fun, s) {
  gc()
  before <- sum(gc(reset = TRUE)[, 2L])
  t <- system.time(fun(s))[["elapsed"]]
  peak <- sum(gc()[, 6L]) - before
  c(time = t, peak = peak)
}

rows <- list()
for (s in shapes) {
  if (nzchar(only) && !grepl(only, s$name)) next
  if (s$big && !large) next
  if (is.null(s$data)) s <- shape(s$name, big_data[[s$name]](), s$fits, TRUE)
  r <- if (s$big) max(1L, min(reps, 2L)) else reps
  a <- b <- NULL
  for (i in seq_len(r)) {
    a <- rbind(a, timed(fit_pelisk, s))
    b <- rbind(b, timed(fit_coxph, s))
  }
  fp <- pelisk(s$formula, s$data)
  fc <- coxph(s$formula, s$data, ties = "efron")
  rd <- max(abs(coef(fp) - coef(fc)) / pmax(abs(coef(fc)), 1e-12))
  row <- data.frame(shape = s$name,
                    pelisk = median(a[, "time"]), coxph = median(b[, "time"]),
                    engine = fp$engine, evals = fp$evaluations,
                    mem_p = max(a[, "peak"]), mem_c = max(b[, "peak"]),
                    coef_diff = rd)
  row$ratio <- row$pelisk / row$coxph
  rows[[length(rows) + 1L]] <- row
  cat(sprintf("%-48s pelisk %7.3f s  coxph %7.3f s  ratio %5.2f  %-10s %2d evals  mem %7.1f / %7.1f MB  coef %.1e\n",
              row$shape, row$pelisk, row$coxph, row$ratio, row$engine, row$evals,
              row$mem_p, row$mem_c, row$coef_diff))
  rm(s); gc()
}
tab <- do.call(rbind, rows)

# --- record -----------------------------------------------------------------

cpu <- tryCatch({
  m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
  paste0(trimws(sub(".*:", "", m)), " (", parallel::detectCores(), " cores)")
}, error = function(e) "unknown CPU")
md <- c(
  sprintf("## %s, %s, %s, median of %d%s", format(Sys.time(), "%Y-%m-%d %H:%M"),
          cpu, R.version.string, reps, if (large) ", with the million-row shapes" else ""),
  "",
  "Time to a fitted model, pelisk() and coxph(ties = \"efron\") in one process; peak R memory above the data.",
  "",
  "| shape | pelisk s | coxph s | ratio | engine | evaluations | pelisk MB | coxph MB | coef rel. diff |",
  "|---|---:|---:|---:|:---|---:|---:|---:|---:|",
  sprintf("| %s | %.3f | %.3f | %.2f | %s | %d | %.1f | %.1f | %.1e |",
          tab$shape, tab$pelisk, tab$coxph, tab$ratio, tab$engine, tab$evals,
          tab$mem_p, tab$mem_c, tab$coef_diff),
  "")
cat("\n", md, sep = "\n")
if (!flag("no-record")) {
  f <- "bench/RESULTS.md"
  cat(c("", md), file = f, sep = "\n", append = TRUE)
}
