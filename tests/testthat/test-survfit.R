# survfit() against coxph's survfit() for every (data set, formula) case: the
# curve at the means, curves for new rows (with and without their strata),
# the variance options, and survival's methods for "survfit" objects.

# The objects without their calls, which name different functions.
curve_fields <- function(x) {
  x$call <- NULL
  unclass(x)
}

test_that("survfit gives coxph's curves, standard errors and limits", {
  for (case in postfit_cases) {
    f <- fit_both(case)
    new <- case_newdata(case)
    # The case's strata variables, which the rows without them leave out.
    svars <- intersect(all.vars(case$formula), c("sex", "celltype", "etype"))
    if (!grepl("strata(", deparse1(case$formula), fixed = TRUE)) svars <- NULL
    calls <- list(
      list(),
      list(newdata = new),
      list(newdata = new[2, ]),
      list(newdata = new[setdiff(names(new), svars)]),
      list(conf.type = "log-log", conf.int = 0.9),
      list(ctype = 1, conf.type = "plain"),
      list(newdata = new[3:5, ], conf.type = "logit", censor = FALSE),
      list(conf.type = "arcsin", type = "aalen"),
      list(se.fit = FALSE),
      list(newdata = new[1:3, ], start.time = 100))
    for (args in calls) {
      info <- paste(case$name, paste(names(args), collapse = " "))
      ours <- do.call(survfit, c(list(f$pelisk), args))
      theirs <- do.call(survfit, c(list(f$coxph), args))
      expect_s3_class(ours, c("survfitcox", "survfit"), exact = TRUE)
      expect_equal(curve_fields(ours), curve_fields(theirs), tolerance = 1e-9,
                   info = info)
    }
  }
})

test_that("survival's print, summary, quantile, plot and lines work on the curves", {
  case <- postfit_cases[[2]]
  f <- fit_both(case)
  new <- data.frame(age = c(55, 70), ph.ecog = c(0, 2), sex = c(1, 2))
  for (args in list(list(), list(newdata = new), list(newdata = new[1:2]))) {
    ours <- do.call(survfit, c(list(f$pelisk), args))
    theirs <- do.call(survfit, c(list(f$coxph), args))
    ours$call <- theirs$call <- NULL
    expect_identical(capture.output(print(ours)), capture.output(print(theirs)))
    so <- summary(ours, times = c(100, 300, 500))
    st <- summary(theirs, times = c(100, 300, 500))
    for (field in c("time", "n.risk", "n.event", "surv", "std.err", "lower", "upper",
                    "cumhaz", "strata"))
      expect_equal(so[[field]], st[[field]], tolerance = 1e-9, info = field)
    expect_equal(quantile(ours, c(0.25, 0.5)), quantile(theirs, c(0.25, 0.5)),
                 tolerance = 1e-9)
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  sf <- survfit(f$pelisk)
  expect_silent(plot(sf, col = 1:2, conf.int = TRUE))
  expect_silent(lines(survfit(f$pelisk, newdata = new), col = 3))
})

test_that("survfit refuses what it cannot give, naming the argument", {
  case <- postfit_cases[[2]]
  fit <- pelisk(case$formula, data = case$data)
  expect_error(survfit(fit, newdata = data.frame(age = 60)),
               class = "pelisk_error_argument", regexp = "`newdata` has no column `ph.ecog`")
  expect_error(survfit(fit, stype = 1), class = "pelisk_error_argument", regexp = "`stype`")
  expect_error(survfit(fit, conf.type = "wide"), class = "pelisk_error_argument",
               regexp = "`conf.type`")
  expect_error(survfit(fit, newdata = data.frame(age = 60, ph.ecog = 1, sex = 3)),
               class = "pelisk_error_argument", regexp = "strata the fit does not have")
})

test_that("a model with strata and no covariates gives coxph's curves and expectations", {
  f <- surv_formula(Surv(time, status) ~ strata(sex))
  fit <- pelisk(f, survival::lung)
  ref <- survival::coxph(f, survival::lung, model = TRUE)
  expect_equal(curve_fields(survfit(fit)), curve_fields(survfit(ref)), tolerance = 1e-9)
  expect_equal(residuals(fit), residuals(ref), tolerance = 1e-9)
  expect_equal(predict(fit, type = "expected"), predict(ref, type = "expected"),
               tolerance = 1e-9)
  expect_error(residuals(fit, type = "score"), class = "pelisk_error_argument",
               regexp = "needs covariates")
})
