# The concordance on the shapes of data whose sums take shortcuts: every
# score distinct (no ties on x), every time distinct (a slot per row), one
# stratum or several, times grouped into few values, tied scores, (start,
# stop] rows.  Each against survival's concordance() on the coxph fit of
# the same model.

concordance_shape <- function(n, times = c("distinct", "grouped"), scores = c("distinct", "tied"),
                              strata = 1, weights = FALSE, counting = FALSE, pairs = FALSE) {
  times <- match.arg(times)
  scores <- match.arg(scores)
  set.seed(n + strata + 10 * weights + 100 * counting)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n))
  if (scores == "tied") d$x1 <- round(d$x1) # with x2 = 0 below, the scores tie
  time <- rexp(n, exp(0.5 * d$x1) / 100)
  d$time <- if (times == "grouped") ceiling(time / 30) else time
  d$status <- rbinom(n, 1, 0.75)
  d$g <- if (pairs) rep(seq_len(n / 2), each = 2) else sample.int(strata, n, TRUE)
  d$w <- runif(n, 0.5, 2)
  if (counting) d$start <- if (times == "grouped") floor(d$time * runif(n, 0, 0.8))
                           else d$time * runif(n, 0, 0.8)
  rhs <- if (scores == "tied") "x1" else "x1 + x2"
  if (strata > 1 || pairs) rhs <- paste(rhs, "+ strata(g)")
  lhs <- if (counting) "Surv(start, time, status)" else "Surv(time, status)"
  f <- surv_formula(stats::as.formula(paste(lhs, "~", rhs)))
  if (weights)
    list(pelisk = pelisk(f, d, weights = w),
         coxph = survival::coxph(f, d, model = TRUE, weights = w))
  else list(pelisk = pelisk(f, d), coxph = survival::coxph(f, d, model = TRUE))
}

test_that("concordance() gives survival's numbers with distinct or grouped scores and times", {
  cases <- list(
    "distinct times and scores" = list(n = 400),
    "distinct times and scores, 3 strata, weights" = list(n = 400, strata = 3, weights = TRUE),
    "grouped times, distinct scores" = list(n = 500, times = "grouped"),
    "distinct times, tied scores, 2 strata" = list(n = 400, scores = "tied", strata = 2),
    "grouped times, tied scores, weights" = list(n = 500, times = "grouped", scores = "tied",
                                                 weights = TRUE),
    "(start, stop], distinct times and scores, 2 strata" = list(n = 400, strata = 2,
                                                              counting = TRUE),
    "(start, stop], grouped times, tied scores" = list(n = 500, times = "grouped",
                                                     scores = "tied", counting = TRUE),
    "matched pairs, grouped times, tied scores" = list(n = 600, times = "grouped",
                                                     scores = "tied", pairs = TRUE),
    "matched pairs, weights" = list(n = 400, pairs = TRUE, weights = TRUE),
    "(start, stop], matched pairs, grouped times" = list(n = 400, times = "grouped",
                                                       pairs = TRUE, counting = TRUE))
  fields <- c("concordance", "var", "cvar", "n", "dfbeta", "influence")
  for (nm in names(cases)) {
    f <- do.call(concordance_shape, cases[[nm]])
    counting <- isTRUE(cases[[nm]]$counting)
    expect_equal(f$pelisk$concordance, f$coxph$concordance, tolerance = 1e-10,
                 info = paste(nm, "fit$concordance"))
    if (!isTRUE(cases[[nm]]$weights))
      expect_identical(f$pelisk$concordance[1:5], f$coxph$concordance[1:5], info = nm)
    opts <- list(list(influence = 3, ranks = TRUE), list(keepstrata = TRUE, influence = 2))
    # (survival's own concordance() fails on "S/G" for strata counted as one)
    if (!counting && !isTRUE(cases[[nm]]$pairs))
      opts <- c(opts, list(list(timewt = "S/G", influence = 1, ranks = TRUE)))
    for (opt in opts) {
      info <- paste(nm, deparse1(opt))
      ours <- do.call(survival::concordance, c(list(f$pelisk), opt))
      theirs <- do.call(survival::concordance, c(list(f$coxph), opt))
      for (fld in fields)
        expect_equal(unclass(ours)[[fld]], unclass(theirs)[[fld]], tolerance = 1e-10,
                     info = paste(info, fld))
      expect_equal(ours$count, theirs$count, tolerance = 1e-10, info = info)
      expect_equal(as.list(ours$ranks), as.list(theirs$ranks), tolerance = 1e-10,
                   info = paste(info, "ranks"))
    }
  }
})

# The concordance takes shortcuts: at the fit (counts and influence, no
# Cox variance) every pair of rows within strata of a few rows, and for
# other data of up to some thousands of rows a single pass in slot order
# (for right-censored data with the Cox variance too).  Both must give the general sweep's numbers, to the last bit
# without case weights (whole numbers, whatever the order of the sums),
# ties in times and in scores, time weights and ymax included; with case
# weights to rounding, and counts of exactly 0 where there is no pair.
test_that("the fit's shortcuts give the sweep's counts and influence", {
  case <- function(n, sizes = NULL, nstrat = 1, times = 0, scores = FALSE, weights = FALSE,
                   counting = FALSE, timewt = "n", ymax = NULL, seed = 1) {
    set.seed(seed)
    x <- rnorm(n)
    if (scores) x <- round(x)
    t <- rexp(n)
    if (times > 0) t <- ceiling(t * times)
    status <- rbinom(n, 1, 0.7)
    s <- if (!is.null(sizes)) sample(rep(seq_len(n), sample(sizes, n, TRUE))[seq_len(n)])
         else sample.int(nstrat, n, TRUE)
    s <- as.integer(factor(s))
    w <- if (weights) runif(n, 0.5, 2) else rep(1, n)
    y <- if (counting) cbind(start = if (times > 0) floor(t * runif(n, 0, 0.9))
                                     else t * runif(n, 0, 0.9), stop = t, status = status)
         else cbind(time = t, status = status)
    list(y = y, x = x, s = s, w = w, twopt = rep(timewt, max(s)), ymax = ymax)
  }
  cases <- list(
    "pairs, distinct" = case(600, sizes = 2),
    "pairs, tied times and scores" = case(600, sizes = 2, times = 3, scores = TRUE),
    "strata of 1-8 rows, ties, weights" = case(3000, sizes = 1:8, times = 5, scores = TRUE,
                                              weights = TRUE),
    "strata of 1-8 rows, ymax" = case(2000, sizes = 1:8, times = 5, ymax = 2),
    "(start, stop], strata of 1-6 rows, ties" = case(2000, sizes = 1:6, times = 5,
                                                    scores = TRUE, counting = TRUE),
    "(start, stop], strata of 2-4 rows, weights" = case(1000, sizes = 2:4, weights = TRUE,
                                                       counting = TRUE),
    "(start, stop], one stratum, distinct" = case(300, counting = TRUE),
    "(start, stop], one stratum, tied times and scores, ymax" =
      case(600, times = 5, scores = TRUE, counting = TRUE, ymax = 2),
    "(start, stop], 3 strata, tied, weights" = case(1500, nstrat = 3, times = 20,
                                                   scores = TRUE, weights = TRUE,
                                                   counting = TRUE),
    "one stratum, distinct" = case(300),
    "one stratum, tied times and scores" = case(500, times = 10, scores = TRUE),
    "one stratum, tied, weights" = case(800, times = 10, scores = TRUE, weights = TRUE),
    "2 strata, distinct scores, tied times, weights" = case(300, nstrat = 2, times = 50,
                                                           weights = TRUE),
    "3 strata, tied, weights" = case(3000, nstrat = 3, times = 20, scores = TRUE, weights = TRUE),
    "3 strata, ymax" = case(1000, nstrat = 3, times = 20, ymax = 5),
    "one stratum, time weights S/G" = case(400, times = 10, scores = TRUE, timewt = "S/G"),
    "40 strata, few rows each, one row alone" = case(100, nstrat = 40, times = 4),
    # lung's days with weights whose running sums round: a failure tied with
    # no other on time must count no pair tied on both
    "lung, 2 strata, weights 0.7, 1.3, 2" = local({
      l <- na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.ecog")])
      list(y = cbind(time = l$time, status = l$status - 1), x = 0.011 * l$age + 0.4 * l$ph.ecog,
           s = l$sex, w = rep(c(0.7, 1.3, 2), length.out = nrow(l)), twopt = c("n", "n"),
           ymax = NULL)
    }))
  for (nm in names(cases)) {
    d <- cases[[nm]]
    for (cvar in c(FALSE, TRUE)) {
      info <- paste(nm, if (cvar) "with the Cox variance")
      short <- concordance_sweep(d$y, d$x, d$s, d$w, d$twopt, d$ymax, cvar = cvar)
      sweep <- concordance_sweep(d$y, d$x, d$s, d$w, d$twopt, d$ymax, cvar = cvar,
                                 pairs = FALSE)
      if (all(d$w == 1)) {
        expect_identical(short, sweep, info = info)
      } else {
        expect_equal(short, sweep, tolerance = 1e-13, info = info)
        expect_identical(short$count == 0, sweep$count == 0, info = info)
      }
    }
  }
})

# A fit of unweighted right-censored rows counts its concordance in one
# pass of its own, from the design's order of the rows; its seven numbers
# must be those of concordance_fit(), to the bit: counts of whole numbers,
# and each row's influence summed in the order of the rows.  (The
# (start, stop] case takes concordance_fit() itself.)
test_that("a fit's concordance without case weights is concordance_fit()'s to the bit", {
  case <- function(n, nstrat = 1, times = 0, scores = FALSE, counting = FALSE,
                   cluster = FALSE, seed = 2) {
    set.seed(seed)
    d <- data.frame(x = rnorm(n), z = rbinom(n, 1, 0.5))
    if (scores) d$x <- round(d$x)
    t <- rexp(n, exp(0.3 * d$x))
    d$time <- if (times > 0) ceiling(t * times) else t
    d$status <- rbinom(n, 1, 0.7)
    d$g <- sample.int(nstrat, n, TRUE)
    d$id <- sample.int(max(2, n %/% 3), n, TRUE)
    if (counting) d$start <- if (times > 0) floor(d$time * runif(n, 0, 0.9))
                             else d$time * runif(n, 0, 0.9)
    rhs <- paste(if (scores) "x + z" else "x", if (nstrat > 1) "+ strata(g)",
                 if (cluster) "+ cluster(id)")
    lhs <- if (counting) "Surv(start, time, status)" else "Surv(time, status)"
    list(f = surv_formula(stats::as.formula(paste(lhs, "~", rhs))), d = d)
  }
  cases <- list(
    "distinct times and scores" = case(300),
    "tied times and scores" = case(500, times = 8, scores = TRUE),
    "3 strata, tied times, cluster" = case(600, nstrat = 3, times = 20, cluster = TRUE),
    "every row failing at one of two times" = local({
      k <- case(40, times = 1, scores = TRUE); k$d$time <- 1 + (seq_len(40) %% 2)
      k$d$status <- 1; k
    }),
    "15,000 rows in days, 2 strata" = case(15000, nstrat = 2, times = 300),
    "(start, stop], tied times and scores, 2 strata, cluster" =
      case(800, nstrat = 2, times = 10, scores = TRUE, counting = TRUE, cluster = TRUE))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    fit <- pelisk(k$f, k$d)
    strata <- design_row_strata(fit$design)
    s <- if (nlevels(strata) > 1L) as.integer(strata)
    ref <- concordance_seven(concordance_fit(fit$y, fit$linear.predictors, s,
                                             cluster = fit$cluster, cvar = FALSE))
    expect_identical(fit$concordance, ref, info = nm)
    # without the design's order, and with unit weights given
    expect_identical(concordance_counts(fit$y, fit$linear.predictors, strata, fit$cluster,
                                        rep(1, nrow(k$d))), ref, info = nm)
  }
})
