# What a fit does once instead of again: the Efron pieces at the estimate
# taken from the fit's last evaluation, and the merging of nearly equal
# times skipped when there is nothing to merge.  Each shortcut must give
# the bits of the computation it stands for.

withr::local_package("survival")

test_that("the Efron pieces a fit keeps are those computed afresh at its estimate", {
  set.seed(11)
  d <- data.frame(time = sample(1:30, 120, replace = TRUE),
                  status = rbinom(120, 1, 0.75), x1 = rnorm(120),
                  x2 = rbinom(120, 1, 0.4), g = sample(1:3, 120, replace = TRUE),
                  w = runif(120, 0.5, 2), off = rnorm(120, sd = 0.2))
  d$x3 <- 2 * d$x1               # aliased: the engine is built again without it
  d$start <- pmax(0, d$time - sample(1:10, 120, replace = TRUE))
  cases <- list(
    plain = list(Surv(time, status) ~ x1 + x2),
    strata = list(Surv(time, status) ~ x1 + x2 + strata(g)),
    breslow = list(Surv(time, status) ~ x1 + x2, ties = "breslow"),
    weights = list(Surv(time, status) ~ x1 + x2, weights = quote(w)),
    # weights far outside [2^-10, 2^10): the fit runs on rescaled weights
    tiny_weights = list(Surv(time, status) ~ x1 + x2, weights = quote(w * 1e-6)),
    offset = list(Surv(time, status) ~ x1 + offset(off)),
    aliased = list(Surv(time, status) ~ x1 + x2 + x3),
    # a start far away: the iteration shortens its steps
    far_start = list(Surv(time, status) ~ x1 + x2, init = c(3, -3)),
    counting = list(Surv(start, time, status) ~ x1 + x2 + strata(g)),
    native = list(Surv(time, status) ~ x1 + x2 + strata(g),
                  control = pelisk_control(engine = "native")),
    # linear predictors spread wider than one risk-score shift allows, on
    # (start, stop] rows: the evaluations keep no running sums there
    wide = list(Surv(start, time, status) ~ x1 + x2, data = quote(wide)))
  set.seed(13)
  wide <- data.frame(x1 = runif(400), x2 = rnorm(400), status = rbinom(400, 1, 0.8))
  wide$time <- rank(-400 * wide$x1 + log(rexp(400)))
  wide$start <- pmax(0, wide$time - sample(20:200, 400, TRUE))
  for (nm in names(cases)) {
    args <- cases[[nm]]
    if (is.null(args$data)) args$data <- quote(d)
    cl <- as.call(c(list(quote(pelisk)), args))
    fit <- suppressWarnings(eval(cl))
    st <- pelisk:::fitted_state(fit)
    o <- fit$design$order
    fresh <- pelisk:::efron_pieces_ix(st$index, NULL, fit$linear.predictors[o])
    expect_identical(st$pieces_0, fresh, label = nm)
    expect_identical(unname(fit$residuals),
                     unname(pelisk:::martingale_residuals(
                       unclass(fit$y)[, "status"], o, fresh$rows$grad_term)),
                     label = nm)
  }
})

test_that("times are merged exactly as aeqSurv() merges them, or left as they are", {
  set.seed(12)
  base <- sample(1:50, 40, replace = TRUE)
  cases <- list(
    whole_days = Surv(base, rbinom(40, 1, 0.7)),
    continuous = Surv(rexp(40), rbinom(40, 1, 0.7)),
    near_equal = Surv(c(base[1:39], base[1] * (1 + 1e-10)), rbinom(40, 1, 0.7)),
    small_scale = Surv(c(1:39, 39.5) * 1e-12, rbinom(40, 1, 0.7)),
    one_time = Surv(rep(3, 40), rbinom(40, 1, 0.7)),
    counting = Surv(base - 0.5, base, rbinom(40, 1, 0.7)),
    counting_near = Surv(c(0, base[-1] - 1), c(base[1] * (1 + 1e-10), base[-1]),
                         rbinom(40, 1, 0.7)),
    # whole numbers: below 2^24 none can merge; far above it neighbours
    # one apart are nearly equal relative to their size and merge
    whole_below = Surv(2^24 - sample(1:80, 40), rbinom(40, 1, 0.7)),
    whole_huge = Surv(1e9 + base, rbinom(40, 1, 0.7)),
    whole_counting_huge = Surv(1e8 + 100 * base - 50, 1e8 + 100 * base, rbinom(40, 1, 0.7)),
    whole_negative = Surv(base - 25, rbinom(40, 1, 0.7)),
    whole_and_half = Surv(c(base[1:39], 0.5), rbinom(40, 1, 0.7)))
  for (nm in names(cases)) {
    y <- cases[[nm]]
    merged <- suppressWarnings(pelisk:::merge_times(y))
    expect_identical(merged, aeqSurv(y), label = nm)
  }
})

test_that("a fit without a control argument runs on pelisk_control()'s defaults", {
  # pelisk() takes the defaults as they are instead of checking them again
  expect_identical(pelisk:::default_control, pelisk_control())
  fit <- pelisk(Surv(time, status) ~ age + sex, data = lung)
  expect_identical(fit$control, c(pelisk_control(), list(nocenter = c(-1, 0, 1))))
})
