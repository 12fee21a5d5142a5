# The concordance on the shapes of data whose sums take shortcuts: every
# score distinct (no ties on x), every time distinct (a slot per row), one
# stratum or several, times grouped into few values, tied scores, (start,
# stop] rows.  Each against survival's concordance() on the coxph fit of
# the same model.

concordance_shape <- function(n, times = c("distinct", "grouped"), scores = c("distinct", "tied"),
                              strata = 1, weights = FALSE, counting = FALSE) {
  times <- match.arg(times)
  scores <- match.arg(scores)
  set.seed(n + strata + 10 * weights + 100 * counting)
  d <- data.frame(x1 = rnorm(n), x2 = rnorm(n))
  if (scores == "tied") d$x1 <- round(d$x1) # with x2 = 0 below, the scores tie
  time <- rexp(n, exp(0.5 * d$x1) / 100)
  d$time <- if (times == "grouped") ceiling(time / 30) else time
  d$status <- rbinom(n, 1, 0.75)
  d$g <- sample.int(strata, n, TRUE)
  d$w <- runif(n, 0.5, 2)
  if (counting) d$start <- if (times == "grouped") floor(d$time * runif(n, 0, 0.8))
                           else d$time * runif(n, 0, 0.8)
  rhs <- if (scores == "tied") "x1" else "x1 + x2"
  if (strata > 1) rhs <- paste(rhs, "+ strata(g)")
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
                                                     scores = "tied", counting = TRUE))
  fields <- c("concordance", "var", "cvar", "n", "dfbeta", "influence")
  for (nm in names(cases)) {
    f <- do.call(concordance_shape, cases[[nm]])
    counting <- isTRUE(cases[[nm]]$counting)
    expect_equal(f$pelisk$concordance, f$coxph$concordance, tolerance = 1e-10,
                 info = paste(nm, "fit$concordance"))
    if (!isTRUE(cases[[nm]]$weights))
      expect_identical(f$pelisk$concordance[1:5], f$coxph$concordance[1:5], info = nm)
    opts <- list(list(influence = 3, ranks = TRUE), list(keepstrata = TRUE, influence = 2))
    if (!counting) opts <- c(opts, list(list(timewt = "S/G", influence = 1, ranks = TRUE)))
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
