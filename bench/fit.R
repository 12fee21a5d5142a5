# bench/fit.R - time to a fitted model, pelisk() against survival's coxph().
#
#   Rscript bench/fit.R [--reps=5] [--large] [--only=REGEX] [--alone] [--no-record]
#
# Run from the package root against an installed pelisk (R_LIBS).  For every
# shape both fits run in one R process, their repetitions interleaved, and
# the median of each is taken; the ratio pelisk / coxph is the figure to
# compare (absolute times move with the load on a shared machine).  Peak
# memory is the largest R heap use during one fit above what was in use
# before it (gc()'s "max used", reset before each fit).  --large adds the
# shapes with a million rows and more (several minutes).  The table is
# printed and appended to bench/RESULTS.md with the date and CPU.
#
# Besides right-censored data, the shapes take (start, stop] data (subjects
# whose follow-up is cut into episodes with a covariate that changes between
# them), case weights and Breslow's handling of ties; both fits get the same
# arguments.  A shape whose model pelisk refuses is listed under the table
# instead of in it; the shape with cluster(id), should pelisk refuse that
# term, is fitted by both without it and marked so in its row.
#
# Shapes of many small fits (lung, a bootstrap of lung, a simulation study)
# time the whole loop.  For the shapes of many small strata the methods
# after the fit (survfit, residuals, cox_zph, concordance) are timed too,
# against survival's on the coxph fit.  Under the table, one fit of each
# shape with pelisk_control(timing = TRUE) shows where pelisk's time went.
# --alone also times every shape alone, each in a fresh R process, and
# again in this process after all the others, and gives both ratios: a
# fit's cost should be its own, whatever the session fitted before.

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

# Subjects followed from 0, each follow-up cut into 2-5 consecutive
# (start, stop] rows (n rows in all), as tmerge() or survSplit() would give
# them: five covariates fixed per subject (the first three with effects) and
# one, xt, that changes from row to row; each row's length exponential with
# the subject's risk at that row, a mean of 120 days at zero covariates,
# whole days when unit = 1 (0: continuous, never shorter than 0.01 days);
# about 80% of the subjects fail at the end of their last row.  `strata`
# strata, and a non-integer weight per subject (w) with its id.
simulate_episodes <- function(n, unit, strata = 4, seed = 1) {
  set.seed(seed)
  k <- sample(2:5, ceiling(n / 2), replace = TRUE)
  last <- cumsum(k)
  m <- which(last >= n)[1L]
  k <- k[seq_len(m)]
  k[m] <- n - if (m > 1L) last[m - 1L] else 0L
  id <- rep.int(seq_len(m), k)
  pos <- sequence(k)
  x <- matrix(rnorm(m * 5), m, 5, dimnames = list(NULL, paste0("x", 1:5)))
  eta <- drop(x %*% c(0.5, -0.3, 0.2, 0.05, 0.05))
  g <- sample.int(strata, m, replace = TRUE)
  xt <- rnorm(n)
  len <- rexp(n, exp(eta[id] + 0.3 * xt) * (0.5 + g[id] / strata) / 120)
  len <- if (unit > 0) ceiling(len / unit) else len + 0.01
  # Each subject's stops are the running sums of its own lengths.
  stop <- len
  for (j in 2:5) {
    r <- which(pos == j)
    stop[r] <- stop[r - 1L] + len[r]
  }
  start <- c(0, stop[-n])
  start[pos == 1L] <- 0
  event <- integer(n)
  ends <- cumsum(k)
  event[ends] <- rbinom(m, 1L, 0.8)
  d <- data.frame(start = start, stop = stop, event = event, x[id, , drop = FALSE],
                  xt = xt, id = id, w = round(runif(m, 0.2, 3), 3)[id])
  if (strata > 1) d$g <- g[id]
  d
}

# A shape: data (NULL for data made only when asked for), the number of
# fits timed together, whether it is one of the large ones, and the
# arguments given to both fits besides formula and data (`extra`, as
# expressions evaluated with the data).  The formula has every x covariate,
# the strata and, with `cluster`, cluster(id).
shape <- function(name, data, fits = 1L, big = FALSE, extra = list(),
                  cluster = FALSE, sets = NULL, methods = FALSE) {
  s <- list(name = name, data = data, fits = fits, big = big, extra = extra,
            cluster = cluster, sets = sets, methods = methods)
  if (is.null(data)) return(s)
  rhs <- paste(grep("^x", names(data), value = TRUE), collapse = " + ")
  if (!is.null(data$g)) rhs <- paste(rhs, "+ strata(g)")
  if (cluster) rhs <- paste(rhs, "+ cluster(id)")
  lhs <- if (is.null(data$start)) "Surv(time, status)" else "Surv(start, stop, event)"
  s$formula <- as.formula(paste(lhs, "~", rhs))
  s
}

# Case weights with the model-based variance in both fits: coxph would
# otherwise give non-integer weights a robust variance.
weighted <- list(weights = quote(w), robust = FALSE)
breslow <- list(ties = "breslow")
with_weights <- function(d) {
  set.seed(2)
  d$w <- round(runif(nrow(d), 0.2, 3), 3)
  d
}

lung4 <- na.omit(survival::lung[c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
names(lung4)[3:6] <- paste0("x", 1:4)

# lung with age, sex and ph.ecog, and 1,000 resamples of its rows.
lung3 <- na.omit(survival::lung[c("time", "status", "age", "sex", "ph.ecog")])
names(lung3)[3:5] <- paste0("x", 1:3)
set.seed(3)
lung_boot <- lapply(1:1000, function(i) lung3[sample(nrow(lung3), replace = TRUE), ])

# A simulation study: 1,000 data sets of 500 rows, times in whole weeks
# (ties), 3 covariates, 2 strata.
sim_sets <- lapply(1:1000, function(i) simulate(500, 3, 7, 2, seed = 100 + i))

# ns strata of k rows each (k = 2: matched pairs), 3 covariates, times on
# a coarse grid so that some tie within a stratum, about 30% censored.
simulate_sets <- function(ns, k, seed = 1) {
  set.seed(seed)
  n <- ns * k
  x <- matrix(rnorm(n * 3), n, 3, dimnames = list(NULL, paste0("x", 1:3)))
  time <- ceiling(10 * rexp(n, exp(drop(x %*% c(0.5, -0.3, 0.2)))))
  data.frame(time = time, status = rbinom(n, 1, 0.7), x, g = rep(seq_len(ns), each = k))
}

shapes <- list(
  shape("lung, 4 covariates, 60 fits", lung4, fits = 60L),
  shape("lung, 3 covariates, 500 fits", lung3, fits = 500L),
  shape("lung bootstrap, 3 covariates, 1,000 resamples", lung3, sets = lung_boot),
  shape("simulation, 1,000 fits of n = 500, 3 covariates, weeks, 2 strata",
        sim_sets[[1L]], sets = sim_sets),
  shape("matched pairs, 40,000 strata of 2 rows, 3 covariates",
        simulate_sets(4e4, 2), methods = TRUE),
  shape("10,000 strata of 10 rows, 3 covariates", simulate_sets(1e4, 10),
        methods = TRUE),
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
  shape("continuous, n = 1,000,000, 8 covariates", NULL, big = TRUE),
  shape("weights, n = 200,000, 10 covariates, months, 4 strata",
        with_weights(simulate(2e5, 10, 30, 4)), extra = weighted),
  shape("weights, continuous, n = 200,000, 8 covariates",
        with_weights(simulate(2e5, 8, 0)), extra = weighted),
  shape("breslow, n = 200,000, 10 covariates, months, 4 strata",
        simulate(2e5, 10, 30, 4), extra = breslow),
  shape("breslow, continuous, n = 200,000, 8 covariates", simulate(2e5, 8, 0),
        extra = breslow),
  shape("episodes, n = 100,000, 6 covariates, days, 4 strata",
        simulate_episodes(1e5, 1)),
  shape("episodes, continuous, n = 100,000, 6 covariates, 4 strata",
        simulate_episodes(1e5, 0)),
  shape("episodes, breslow, n = 100,000, 6 covariates, days, 4 strata",
        simulate_episodes(1e5, 1), extra = breslow),
  shape("episodes, weights, cluster(id), n = 100,000, 6 covariates, days, 4 strata",
        simulate_episodes(1e5, 1), extra = list(weights = quote(w)), cluster = TRUE),
  shape("episodes, n = 1,000,000, 6 covariates, days, 4 strata", NULL, big = TRUE),
  shape("episodes, continuous, n = 1,000,000, 6 covariates, 4 strata", NULL, big = TRUE),
  shape("episodes, n = 3,000,000, 6 covariates, days, 4 strata", NULL, big = TRUE),
  shape("episodes, continuous, n = 3,000,000, 6 covariates, 4 strata", NULL, big = TRUE)
)
# The large data are made only when asked for.
big_data <- list(
  "n = 1,000,000, 10 covariates, days, 4 strata" = function() simulate(1e6, 10, 1, 4),
  "continuous, n = 1,000,000, 8 covariates" = function() simulate(1e6, 8, 0),
  "episodes, n = 1,000,000, 6 covariates, days, 4 strata" =
    function() simulate_episodes(1e6, 1),
  "episodes, continuous, n = 1,000,000, 6 covariates, 4 strata" =
    function() simulate_episodes(1e6, 0),
  "episodes, n = 3,000,000, 6 covariates, days, 4 strata" =
    function() simulate_episodes(3e6, 1),
  "episodes, continuous, n = 3,000,000, 6 covariates, 4 strata" =
    function() simulate_episodes(3e6, 0))

# --- timing -----------------------------------------------------------------

# One fit of the shape's model: fun(formula, data = d, <extra>), with the
# shape's data as d; coxph is asked for Efron's ties unless the shape names
# its own.
fit_once <- function(fun, s) {
  extra <- s$extra
  if (identical(fun, "coxph") && is.null(extra$ties)) extra$ties <- "efron"
  cl <- as.call(c(list(as.name(fun), s$formula, data = quote(d)), extra))
  eval(cl, list(d = s$data))
}
fit_loop <- function(fun, s) {
  if (is.null(s$sets)) for (i in seq_len(s$fits)) f <- fit_once(fun, s)
  else for (d in s$sets) { s$data <- d; f <- fit_once(fun, s) }
}
fit_pelisk <- function(s) fit_loop("pelisk", s)
fit_coxph <- function(s) fit_loop("coxph", s)

# The methods after a fit, pelisk's and survival's on the coxph fit.
after_fit <- list(
  survfit = function(f) survfit(f),
  residuals = function(f) residuals(f, type = "score"),
  cox_zph = function(f) if (inherits(f, "pelisk")) cox_zph(f) else cox.zph(f),
  concordance = function(f) concordance(f))

timed <- function(fun, s) {
  gc()
  before <- sum(gc(reset = TRUE)[, 2L])
  t <- system.time(fun(s))[["elapsed"]]
  peak <- sum(gc()[, 6L]) - before
  c(time = t, peak = peak)
}

exact <- opt("exact", "")
rows <- list()
refused <- character()
method_rows <- list()
timings <- list()
fitted_shapes <- list()
for (s in shapes) {
  if (nzchar(only) && !grepl(only, s$name)) next
  if (nzchar(exact) && s$name != exact) next
  if (s$big && !large) next
  if (is.null(s$data))
    s <- shape(s$name, big_data[[s$name]](), s$fits, TRUE, s$extra, s$cluster)
  r <- if (s$big) max(1L, min(reps, 2L)) else reps
  # The first fit tells whether pelisk fits the model at all.
  first <- tryCatch(timed(fit_pelisk, s), error = identity)
  if (inherits(first, "error") && s$cluster) {
    # Without the cluster, the model-based variance in both fits.
    s <- shape(paste(s$name, "[cluster(id) refused by pelisk: both fitted without it]"),
               s$data, s$fits, s$big, c(s$extra, list(robust = FALSE)))
    first <- tryCatch(timed(fit_pelisk, s), error = identity)
  }
  if (inherits(first, "error")) {
    refused <- c(refused, sprintf("%s: pelisk refused it (%s)", s$name,
                                  conditionMessage(first)))
    cat(tail(refused, 1L), "\n")
    rm(s); gc()
    next
  }
  a <- b <- NULL
  for (i in seq_len(r)) {
    a <- rbind(a, if (i == 1L) first else timed(fit_pelisk, s))
    b <- rbind(b, timed(fit_coxph, s))
  }
  fp <- fit_once("pelisk", s)
  fc <- fit_once("coxph", s)
  rd <- max(abs(coef(fp) - coef(fc)) / pmax(abs(coef(fc)), 1e-12))
  # Where one fit's time went.
  if ("timing" %in% names(formals(pelisk_control))) {
    sc <- s
    sc$extra$control <- quote(pelisk_control(timing = TRUE))
    # Small fits: the mean of 100, a step taking some microseconds.
    k <- if (s$fits > 1L || !is.null(s$sets)) 100L else 1L
    # The garbage of the fits just made is collected first: a full
    # collection costs about 0.15 s in a session with survival loaded, and
    # would otherwise show as the time of whichever step it falls in.
    gc()
    steps <- NULL
    for (i in seq_len(k)) {
      if (!is.null(s$sets)) sc$data <- s$sets[[i]]
      tm <- fit_once("pelisk", sc)$timing
      kind <- ifelse(startsWith(tm$step, "evaluation") | startsWith(tm$step, "log-likelihood"),
                     "evaluations", tm$step)
      one <- tapply(tm$seconds, factor(kind, unique(kind)), sum)
      steps <- if (is.null(steps)) one / k else steps + one[names(steps)] / k
    }
    timings[[s$name]] <- steps
  }
  if (s$methods) {
    # survival's methods find the fit's data by its name, from the formula's
    # environment.
    assign("d", s$data, envir = globalenv())
    for (m in names(after_fit)) {
      ta <- tb <- numeric()
      for (i in seq_len(r)) {
        ta[i] <- system.time(after_fit[[m]](fp))[["elapsed"]]
        tb[i] <- system.time(after_fit[[m]](fc))[["elapsed"]]
      }
      method_rows[[length(method_rows) + 1L]] <- data.frame(
        shape = s$name, method = m, pelisk = median(ta), survival = median(tb))
      cat(sprintf("    %-12s pelisk %7.3f s  survival %7.3f s  ratio %5.2f\n", m,
                  median(ta), median(tb), median(ta) / median(tb)))
    }
  }
  if (!s$big) fitted_shapes[[length(fitted_shapes) + 1L]] <- s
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
  rm(s, fp, fc); gc()
}
tab <- do.call(rbind, rows)
mtab <- do.call(rbind, method_rows)

# --- alone against after the others -------------------------------------------

# Each shape again in this process, after every shape above, and alone in a
# fresh process (the same script with --exact=name), the same repetitions.
alone <- NULL
if (flag("alone") && length(fitted_shapes)) {
  for (s in fitted_shapes) {
    a <- b <- numeric()
    for (i in seq_len(reps)) {
      a[i] <- timed(fit_pelisk, s)[["time"]]
      b[i] <- timed(fit_coxph, s)[["time"]]
    }
    out <- tempfile(fileext = ".rds")
    system2(file.path(R.home("bin"), "Rscript"),
            c("bench/fit.R", shQuote(paste0("--exact=", s$name)), paste0("--reps=", reps),
              "--no-record", paste0("--save=", out)), stdout = FALSE, stderr = FALSE)
    one <- if (file.exists(out)) readRDS(out) else NULL
    ra <- if (!is.null(one)) one$ratio[1L] else NA_real_
    after <- median(a) / median(b)
    alone <- rbind(alone, data.frame(shape = s$name, alone = ra, after = after,
                                     change = after / ra - 1))
    cat(sprintf("%-48s ratio alone %5.2f  after the others %5.2f  (%+.0f%%)\n",
                s$name, ra, after, 100 * (after / ra - 1)))
  }
}
if (nzchar(opt("save", ""))) saveRDS(tab, opt("save", ""))
if (is.null(tab)) tab <- data.frame(shape = character(), pelisk = numeric(),
                                    coxph = numeric(), ratio = numeric(),
                                    engine = character(), evals = integer(),
                                    mem_p = numeric(), mem_c = numeric(),
                                    coef_diff = numeric())

# --- record -----------------------------------------------------------------

cpu <- tryCatch({
  m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
  paste0(trimws(sub(".*:", "", m)), " (", parallel::detectCores(), " cores)")
}, error = function(e) "unknown CPU")
md <- c(
  sprintf("## %s, %s, %s, median of %d%s", format(Sys.time(), "%Y-%m-%d %H:%M"),
          cpu, R.version.string, reps, if (large) ", with the shapes of a million rows and more" else ""),
  "",
  paste("Time to a fitted model, pelisk() and coxph() with the same arguments (ties = \"efron\"",
        "unless the shape says otherwise) in one process; peak R memory above the data."),
  "",
  "| shape | pelisk s | coxph s | ratio | engine | evaluations | pelisk MB | coxph MB | coef rel. diff |",
  "|---|---:|---:|---:|:---|---:|---:|---:|---:|",
  if (nrow(tab))
    sprintf("| %s | %.3f | %.3f | %.2f | %s | %d | %.1f | %.1f | %.1e |",
            tab$shape, tab$pelisk, tab$coxph, tab$ratio, tab$engine, tab$evals,
            tab$mem_p, tab$mem_c, tab$coef_diff),
  "",
  if (!is.null(mtab)) c(
    "Methods after the fit, pelisk's on the pelisk fit and survival's on the coxph fit:",
    "",
    "| shape | method | pelisk s | survival s | ratio |",
    "|---|:---|---:|---:|---:|",
    sprintf("| %s | %s | %.3f | %.3f | %.2f |", mtab$shape, mtab$method,
            mtab$pelisk, mtab$survival, mtab$pelisk / mtab$survival), ""),
  if (length(timings)) c(
    paste("Where one pelisk fit's time went (pelisk_control(timing = TRUE)), seconds",
          "(for the loops of small fits, the mean of 100 of them):"),
    "",
    "| shape | model frame | design | engine | evaluations | aliasing | finish | concordance |",
    "|---|---:|---:|---:|---:|---:|---:|---:|",
    vapply(names(timings), function(nm) {
      t <- timings[[nm]]
      g <- function(k) if (is.na(t[k])) 0 else t[[k]]
      sprintf("| %s | %.5f | %.5f | %.5f | %.5f | %.5f | %.5f | %.5f |", nm,
              g("model frame"), g("design"), g("engine"), g("evaluations"),
              g("aliasing"), g("finish"), g("concordance"))
    }, ""), ""),
  if (!is.null(alone)) c(
    "Each shape alone (a fresh process) and after all the others (this process), ratio to coxph:",
    "",
    "| shape | alone | after the others | change |",
    "|---|---:|---:|---:|",
    sprintf("| %s | %.2f | %.2f | %+.0f%% |", alone$shape, alone$alone, alone$after,
            100 * alone$change), ""),
  if (length(refused)) c("Not fitted:", "", paste("-", refused), ""))
cat("\n", md, sep = "\n")
if (!flag("no-record")) {
  f <- "bench/RESULTS.md"
  cat(c("", md), file = f, sep = "\n", append = TRUE)
}
