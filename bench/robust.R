# bench/robust.R - fits with a robust (sandwich) variance: pelisk against
# survival::coxph on the same call, and pelisk's robust fit against its own
# model-based fit of the same model.
#
#   R_LIBS=<lib> Rscript bench/robust.R [--reps=3] [--only=REGEX] [--large] [--no-record]
#
# Run from the package root against an installed pelisk.  For every shape
# the three fits (pelisk robust, coxph robust, pelisk model-based) run in
# one R process, their repetitions interleaved; the median time of each is
# taken, and the ratios pelisk / coxph and robust / model-based are the
# figures to compare.  Peak memory is the largest R heap use during one fit
# above what was in use before it (gc()'s "max used", reset before each
# fit).  "rel. diff" is the largest difference of pelisk's robust variance
# from coxph's, relative to coxph's largest element.  --large adds a shape
# with a million rows.  The table is printed and appended to RESULTS.md
# unless --no-record.

source("bench/args.R")
reps <- as.integer(opt("reps", "3"))
only <- opt("only", "")
large <- flag("large")
record <- !flag("no-record")

suppressPackageStartupMessages({
  library(survival)
  library(pelisk)
})

# n rows of p standard normal covariates (the first three with effects),
# continuous times, about 20% censored, in clusters of `size` rows that
# share a frailty; with `intervals`, each row is cut into that many
# (start, stop] pieces of one subject (the cluster is then the subject);
# with `weights`, case weights drawn from [0.5, 2].
simulate <- function(n, p, size = 5, intervals = 1, weights = FALSE, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  beta <- c(0.5, -0.3, 0.2, rep(0.05, max(p - 3, 0)))[seq_len(p)]
  cl <- (seq_len(n) - 1L) %/% size + 1L
  frailty <- rnorm(max(cl), sd = 0.5)[cl]
  time <- rexp(n, exp(drop(x %*% beta) + frailty))
  status <- rbinom(n, 1, 0.8)
  d <- data.frame(time = time, status = status, cl = cl, x)
  if (intervals > 1L) {
    k <- rep(seq_len(intervals), n)
    r <- rep(seq_len(n), each = intervals)
    d <- d[r, ]
    d$start <- d$time * (k - 1L) / intervals
    d$stop <- d$time * k / intervals
    d$status <- ifelse(k == intervals, d$status, 0)
    d$cl <- r
  }
  if (weights) d$w <- runif(nrow(d), 0.5, 2)
  rownames(d) <- NULL
  d
}

# coxph's score residuals take time quadratic in the rows (some 4 minutes
# at 200,000), so its robust fits are timed at 20,000 rows; the larger
# shapes compare pelisk's robust fit with its model-based one only
# (coxph = FALSE).
shapes <- list(
  list(name = "n = 20,000, 8 covariates, clusters of 5", make = function() simulate(2e4, 8)),
  list(name = "n = 20,000, 8 covariates, robust = TRUE (rows)",
       make = function() simulate(2e4, 8, size = 1), robust = TRUE),
  list(name = "n = 20,000, 8 covariates, fractional weights, clusters of 5",
       make = function() simulate(2e4, 8, weights = TRUE)),
  list(name = "10,000 subjects x 2 (start, stop] rows, 8 covariates, id",
       make = function() simulate(1e4, 8, intervals = 2), counting = TRUE),
  list(name = "100,000 subjects x 2 (start, stop] rows, 8 covariates, id",
       make = function() simulate(1e5, 8, intervals = 2), counting = TRUE,
       coxph = FALSE),
  list(name = "n = 200,000, 8 covariates, clusters of 5",
       make = function() simulate(2e5, 8), coxph = FALSE),
  list(name = "n = 1,000,000, 8 covariates, clusters of 5",
       make = function() simulate(1e6, 8), coxph = FALSE, big = TRUE)
)

calls_of <- function(s, data) {
  xs <- paste(grep("^x", names(data), value = TRUE), collapse = " + ")
  lhs <- if (isTRUE(s$counting)) "Surv(start, stop, status)" else "Surv(time, status)"
  f <- as.formula(paste(lhs, "~", xs))
  # Each subject of the (start, stop] shape has one event at most, so its
  # id alone would not make the variance robust.
  extra <- if (isTRUE(s$robust)) list(robust = TRUE)
           else if (isTRUE(s$counting)) list(id = quote(cl), robust = TRUE)
           else list(cluster = quote(cl))
  if (!is.null(data$w)) extra$weights <- quote(w)
  # The baseline is model-based: fractional weights alone would make it
  # robust.
  plain <- if (!is.null(data$w)) list(weights = quote(w), robust = FALSE)
  list(robust_p = as.call(c(quote(pelisk), list(f, data = quote(data)), extra)),
       robust_c = as.call(c(quote(coxph), list(f, data = quote(data)), extra)),
       plain_p = as.call(c(quote(pelisk), list(f, data = quote(data)), plain)))
}

timed <- function(call, env) {
  gc()
  before <- sum(gc(reset = TRUE)[, 2L])
  t <- system.time(val <- eval(call, env))[["elapsed"]]
  peak <- sum(gc()[, 6L]) - before
  list(value = val, time = t, peak = peak)
}

rows <- list()
for (s in shapes) {
  if (nzchar(only) && !grepl(only, s$name)) next
  if (isTRUE(s$big) && !large) next
  data <- s$make()
  calls <- calls_of(s, data)
  env <- environment()
  m <- list(robust_p = NULL, robust_c = NULL, plain_p = NULL)
  vc <- NULL
  if (isFALSE(s$coxph)) m$robust_c <- NULL
  for (i in seq_len(reps)) {
    for (k in names(m)) {
      tk <- timed(calls[[k]], env)
      m[[k]] <- rbind(m[[k]], c(tk$time, tk$peak))
      if (k == "robust_p") {
        vp <- tk$value$var
        stopifnot(!is.null(tk$value$naive.var))
      }
      if (k == "plain_p") stopifnot(is.null(tk$value$naive.var))
      if (k == "robust_c") vc <- tk$value$var
      rm(tk)
    }
  }
  med <- vapply(m, function(a) median(a[, 1L]), 0)
  mem <- vapply(m, function(a) max(a[, 2L]), 0)
  if (is.null(m$robust_c)) med[["robust_c"]] <- mem[["robust_c"]] <- NA_real_
  row <- data.frame(shape = s$name, rows = nrow(data), pelisk = med[["robust_p"]],
                    coxph = med[["robust_c"]], plain = med[["plain_p"]],
                    mem_p = mem[["robust_p"]], mem_c = mem[["robust_c"]],
                    mem_plain = mem[["plain_p"]],
                    diff = if (is.null(vc)) NA_real_ else max(abs(vp - vc)) / max(abs(vc)))
  rows[[length(rows) + 1L]] <- row
  cat(sprintf("%-64s robust %6.3f s  coxph %6.3f s (%4.2f)  model-based %6.3f s (%4.2f)  mem %6.1f / %6.1f / %6.1f MB  diff %.1e\n",
              row$shape, row$pelisk, row$coxph, row$pelisk / row$coxph, row$plain,
              row$pelisk / row$plain, row$mem_p, row$mem_c, row$mem_plain, row$diff))
  rm(data, vp, vc); gc()
}
tab <- do.call(rbind, rows)

cpu <- tryCatch({
  m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
  paste0(trimws(sub(".*:", "", m)), " (", parallel::detectCores(), " cores)")
}, error = function(e) "unknown CPU")
out <- c(sprintf("## %s, %s, %s, robust.R, median of %d",
                 format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), cpu,
                 R.version.string, reps), "",
         paste("Fits with a robust variance: pelisk and coxph on the same call, and",
               "pelisk's model-based fit of the same model; seconds, peak R memory",
               "of the fit in MB; \"rel. diff\": pelisk's robust variance against",
               "coxph's, relative to its largest element."), "",
         "| shape | pelisk s | coxph s | ratio | model-based s | robust / model-based | pelisk MB | coxph MB | model-based MB | rel. diff |",
         "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|",
         sprintf("| %s | %.3f | %.3f | %.2f | %.3f | %.2f | %.1f | %.1f | %.1f | %.1e |",
                 tab$shape, tab$pelisk, tab$coxph, tab$pelisk / tab$coxph, tab$plain,
                 tab$pelisk / tab$plain, tab$mem_p, tab$mem_c, tab$mem_plain, tab$diff),
         "")
cat("\n", out, sep = "\n")
if (record) cat("", out, file = "bench/RESULTS.md", sep = "\n", append = TRUE)
