# pelisk_control(timing = TRUE): where a fit's time went, recorded in the fit
# without changing anything else in it.

withr::local_package("survival")

timing_cases <- list(
  native = list(Surv(time, status) ~ age + sex + ph.ecog + strata(inst), lung,
                list(engine = "native")),
  cumulative = list(Surv(time, status) ~ age + sex + ph.ecog, lung,
                    list(engine = "cumulative")),
  counting = list(Surv(start, stop, event) ~ age + year + surgery, heart, list()),
  weighted_breslow = list(Surv(time, status) ~ trt + karno, veteran,
                          list(), list(weights = quote(age / 50), ties = "breslow")),
  aliased = list(Surv(time, status) ~ age + I(2 * age) + sex, lung, list())
)

test_that("timing = TRUE records every step and changes no number of the fit", {
  for (nm in names(timing_cases)) {
    case <- timing_cases[[nm]]
    args <- c(list(case[[1]], data = case[[2]]), if (length(case) > 3L) case[[4]])
    plain <- do.call(pelisk, c(args, list(control = do.call(pelisk_control, case[[3]]))))
    timed <- do.call(pelisk, c(args, list(control = do.call(pelisk_control,
                                                             c(case[[3]], timing = TRUE)))))
    expect_null(plain$timing)
    tab <- timed$timing
    expect_s3_class(tab, "data.frame")
    expect_false(anyDuplicated(tab$step) > 0L, info = nm)
    expect_true(all(tab$seconds >= 0), info = nm)
    expect_true(all(c("model frame", "design", "engine", "evaluation 1 (start)",
                      "finish", "concordance") %in% tab$step), info = nm)
    # One row for every full evaluation the fit counts.
    expect_identical(sum(startsWith(tab$step, "evaluation ")), timed$evaluations,
                     info = nm)
    for (part in c("coefficients", "var", "loglik", "score", "linear.predictors",
                   "residuals", "concordance"))
      expect_identical(timed[[part]], plain[[part]], info = paste(nm, part))
    # The control kept in the fit says what was asked, with no clock in it.
    expect_true(timed$control$timing)
    expect_null(timed$control$clock)
  }
})

test_that("the steps add up to the fit's elapsed time", {
  el <- system.time(fit <- pelisk(Surv(time, status) ~ age + sex + ph.ecog, lung,
                                  control = pelisk_control(timing = TRUE)))[["elapsed"]]
  expect_lte(sum(fit$timing$seconds), el + 1e-3)
  expect_gt(sum(fit$timing$seconds), 0)
})

test_that("timing must be TRUE or FALSE", {
  for (bad in list(NA, "yes", c(TRUE, FALSE), 1))
    expect_error(pelisk_control(timing = bad), "timing",
                 class = "pelisk_error_argument")
})
