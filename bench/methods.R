# bench/methods.R - the methods after the fit on (start, stop] fits with case
# weights and on Breslow fits: pelisk's method on its fit against
# survival's on the coxph fit of the same call.
#
#   R_LIBS=<lib> Rscript bench/methods.R [--reps=3] [--n=20000] [--no-record]
#
# Run from the package root against an installed pelisk.  Subjects have one
# to four (start, stop] rows with a covariate that changes between them,
# times in days (many ties), two strata and non-integer case weights.  Both
# models are fitted once, outside the timing; every step runs `reps` times
# for each package, interleaved, on a fit made again (untimed) before each
# repetition, so that every method finds the fit as a fit leaves it.  The
# median times and their ratio (pelisk / survival) are printed with the
# largest difference of the two results relative to survival's largest
# value, and appended to bench/RESULTS.md.

source("bench/args.R")
reps <- as.integer(opt("reps", "3"))
nsub <- as.integer(opt("n", "20000"))
record <- !flag("no-record")

suppressPackageStartupMessages({
  library(survival)
  library(pelisk)
})

simulate <- function(n, seed = 1) {
  set.seed(seed)
  k <- sample(1:4, n, replace = TRUE)
  id <- rep.int(seq_len(n), k)
  z <- rnorm(n)
  first <- !duplicated(id)
  gap <- ceiling(rexp(length(id), 1 / 60))
  stop <- ave(gap, id, FUN = cumsum)
  start <- stop - gap
  x <- z[id] + rnorm(length(id), sd = 0.5)
  last <- !duplicated(id, fromLast = TRUE)
  hazard <- exp(0.4 * x - 0.3 * (id %% 2)) / 400
  event <- as.numeric(last & runif(length(id)) < 1 - exp(-hazard * stop))
  data.frame(id = id, start = start, stop = stop, event = event, x = x,
             a = rnorm(length(id)), g = id %% 2L,
             w = round(runif(n, 0.3, 2.5), 2)[id])
}

d <- simulate(nsub)
f <- Surv(start, stop, event) ~ x + a + strata(g)
fits <- function(ties) {
  list(pelisk = function() pelisk(f, d, weights = w, ties = ties),
       coxph = function() coxph(f, d, weights = w, ties = ties, robust = FALSE))
}

rel <- function(a, b) {
  a <- unlist(a)
  b <- unlist(b)
  if (length(a) != length(b)) return(NA)
  max(abs(a - b), na.rm = TRUE) / max(abs(b), na.rm = TRUE)
}

steps <- list(
  list(name = "survfit()", run = function(fit) survfit(fit),
       value = function(s) unclass(s)[c("n.risk", "surv", "std.err")]),
  list(name = "survfit(newdata, id = id), 5 paths",
       run = function(fit) survfit(fit, newdata = d[d$id %in% 1:5, ], id = id),
       value = function(s) unclass(s)[c("surv", "std.err")]),
  list(name = "predict(type = \"expected\", se.fit = TRUE)",
       run = function(fit) predict(fit, type = "expected", se.fit = TRUE),
       value = function(p) p),
  list(name = "cox_zph() / cox.zph()",
       run = function(fit) if (inherits(fit, "pelisk")) cox_zph(fit) else cox.zph(fit),
       value = function(z) z$table),
  list(name = "concordance()", run = function(fit) concordance(fit),
       value = function(cc) c(cc$concordance, cc$var)),
  list(name = "residuals(type = \"dfbeta\")",
       run = function(fit) residuals(fit, type = "dfbeta"), value = function(r) r))

timed <- function(fun) {
  t0 <- proc.time()[["elapsed"]]
  v <- fun()
  list(time = proc.time()[["elapsed"]] - t0, value = v)
}

lines <- character(0)
for (ties in c("efron", "breslow")) {
  make <- fits(ties)
  rows <- character(0)
  for (st in steps) {
    times <- list(pelisk = numeric(0), coxph = numeric(0))
    vals <- list()
    for (r in seq_len(reps)) for (pk in c("pelisk", "coxph")) {
      fit <- make[[pk]]()
      res <- timed(function() st$run(fit))
      times[[pk]] <- c(times[[pk]], res$time)
      vals[[pk]] <- st$value(res$value)
    }
    tp <- median(times$pelisk)
    tc <- median(times$coxph)
    rows <- c(rows, sprintf("| %s | %.3f | %.3f | %s | %.1e |", st$name, tp, tc,
                            if (tc > 0) sprintf("%.2f", tp / tc) else "",
                            rel(vals$pelisk, vals$coxph)))
  }
  lines <- c(lines, "",
             sprintf("%s ties, %d subjects (%d rows), weights, 2 strata:", ties,
                     nsub, nrow(d)), "",
             "| step | pelisk s | survival s | ratio | rel. diff |",
             "|---|---:|---:|---:|---:|", rows)
}

cpu <- tryCatch({
  m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
  sub(".*: *", "", m)
}, error = function(e) "unknown CPU")
head <- sprintf("## %s, %s, %s, methods.R, median of %d",
                format(Sys.time(), "%Y-%m-%d %H:%M", tz = "UTC"), cpu,
                R.version.string, reps)
out <- c(head, "",
         paste("The methods after the fit on a weighted (start, stop] fit, by pelisk on its",
               "fit and by survival on the coxph(robust = FALSE) fit; seconds; \"rel. diff\":",
               "the largest difference from survival's result relative to its largest value."),
         lines, "")
cat(out, sep = "\n")
if (record) cat(c("", out), file = "bench/RESULTS.md", sep = "\n", append = TRUE)
