# predict() against coxph's predict() for every (data set, formula) case:
# each type, reference and se.fit, for the fitted rows and for new rows.

test_that("fitted means and linear predictors are coxph's", {
  for (case in postfit_cases) {
    f <- fit_both(case)
    expect_equal(f$pelisk$means, f$coxph$means, tolerance = 1e-12, info = case$name)
    expect_equal(f$pelisk$linear.predictors, f$coxph$linear.predictors,
                 tolerance = 1e-9, info = case$name)
  }
})

test_that("predict gives coxph's predictions and standard errors", {
  types <- c("lp", "risk", "terms")
  for (case in postfit_cases) {
    f <- fit_both(case)
    new <- case_newdata(case)
    for (type in types) for (reference in c("strata", "sample", "zero"))
      for (se in c(FALSE, TRUE)) {
        info <- paste(case$name, type, reference, se)
        expect_equal(predict(f$pelisk, type = type, se.fit = se, reference = reference),
                     predict(f$coxph, type = type, se.fit = se, reference = reference),
                     tolerance = 1e-9, info = info)
        expect_equal(predict(f$pelisk, new, type = type, se.fit = se, reference = reference),
                     predict(f$coxph, new, type = type, se.fit = se, reference = reference),
                     tolerance = 1e-9, info = paste(info, "newdata"))
      }
    # (coxph's collapse does not take the rows na.exclude pads.)
    if (!identical(case$na.action, na.exclude)) {
      g <- rep_len(1:5, NROW(predict(f$coxph)))
      expect_equal(predict(f$pelisk, type = "risk", se.fit = TRUE, collapse = g),
                   predict(f$coxph, type = "risk", se.fit = TRUE, collapse = g),
                   tolerance = 1e-9, info = case$name)
    }
    # Defaults, and one row of new data.
    expect_equal(predict(f$pelisk), predict(f$coxph), tolerance = 1e-9, info = case$name)
    expect_equal(predict(f$pelisk, type = "terms"), predict(f$coxph, type = "terms"),
                 tolerance = 1e-9, info = case$name)
    expect_equal(predict(f$pelisk, new[2, ], se.fit = TRUE),
                 predict(f$coxph, new[2, ], se.fit = TRUE),
                 tolerance = 1e-9, info = case$name)
  }
})

test_that("expected events and survival, with standard errors, are coxph's", {
  for (case in postfit_cases) {
    f <- fit_both(case)
    new <- case_newdata(case)
    expect_identical(is.null(f$pelisk$offset), is.null(f$coxph$offset), info = case$name)
    for (type in c("expected", "survival")) for (se in c(FALSE, TRUE)) {
      info <- paste(case$name, type, se)
      expect_equal(predict(f$pelisk, type = type, se.fit = se),
                   predict(f$coxph, type = type, se.fit = se),
                   tolerance = 1e-9, info = info)
      # coxph adds an offset to the risk score rather than to the linear
      # predictor here; the fitted rows, given as new data, check ours.
      if (is.null(f$pelisk$offset))
        expect_equal(predict(f$pelisk, new, type = type, se.fit = se),
                     predict(f$coxph, new, type = type, se.fit = se),
                     tolerance = 1e-9, info = paste(info, "newdata"))
    }
    if (!is.null(f$pelisk$offset)) {
      used <- case$data[rownames(f$pelisk$model), ]
      own <- predict(f$pelisk, type = "expected", se.fit = TRUE)
      again <- predict(f$pelisk, used, type = "expected", se.fit = TRUE)
      # A failing row's own tied events count in part (Efron); a new row's
      # in full, so only censored rows compare.
      cens <- f$pelisk$y[, "status"] == 0
      expect_equal(again$fit[cens], unname(own$fit)[cens], tolerance = 1e-9,
                   info = case$name)
      expect_equal(again$se.fit, own$se.fit, tolerance = 1e-9, info = case$name)
    }
  }
})

test_that("new data are coded with the fit's poly(), ns(), scale() and factor levels", {
  d <- survival::lung
  d$ecog <- factor(d$ph.ecog)
  f <- surv_formula(Surv(time, status) ~ poly(age, 2) + splines::ns(wt.loss, df = 2) +
                      scale(ph.karno) + ecog)
  fit <- pelisk(f, d)
  ref <- survival::coxph(f, d, model = TRUE)
  # One row, and rows carrying only some of the factor's levels.
  one <- d[3, ]
  expect_equal(predict(fit, one, se.fit = TRUE), predict(ref, one, se.fit = TRUE),
               tolerance = 1e-9)
  few <- d[d$ph.ecog %in% 1 & !is.na(d$wt.loss), ][1:4, ]
  few$ecog <- factor(as.character(few$ecog))
  expect_equal(predict(fit, few, type = "terms"), predict(ref, few, type = "terms"),
               tolerance = 1e-9)
})

test_that("predict names what is missing or wrong in its arguments", {
  case <- postfit_cases[[2]]
  fit <- pelisk(case$formula, data = case$data)
  new <- case_newdata(case)
  expect_error(predict(fit, new["age"]), class = "pelisk_error_argument",
               regexp = "`newdata` has no column `ph.ecog`, `sex`")
  expect_error(predict(fit, new[c("age", "ph.ecog")]), class = "pelisk_error_argument",
               regexp = "`sex`; this prediction needs the strata")
  # Without the strata, predictions relative to the sample means still work.
  expect_equal(predict(fit, new[c("age", "ph.ecog")], reference = "sample"),
               predict(fit, new, reference = "sample"))
  expect_error(predict(fit, new[c("age", "ph.ecog", "sex")], type = "expected"),
               class = "pelisk_error_argument", regexp = "`time`, `status`")
  odd <- new
  odd$sex[1] <- 3
  expect_error(predict(fit, odd), class = "pelisk_error_argument",
               regexp = "strata the fit does not have: sex=3")
  lev <- postfit_cases[[6]]
  fac <- pelisk(lev$formula, data = lev$data)
  expect_error(predict(fac, data.frame(ecog = "7", age = 60)),
               class = "pelisk_error_argument", regexp = "`newdata` does not fit the model")
  expect_error(predict(fit, type = "hazard"), class = "pelisk_error_argument",
               regexp = "`type` must be one of")
  expect_error(predict(fit, type = "terms", terms = "wt"),
               class = "pelisk_error_argument", regexp = "`terms`")
  expect_error(predict(fit, se.fit = NA), class = "pelisk_error_argument",
               regexp = "`se.fit`")
})
