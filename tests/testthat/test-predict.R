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

test_that("models without covariates or with an offset only predict for new rows as coxph does", {
  lung <- survival::lung
  new <- lung[c(1, 2, 7, 12, 30), ]
  cases <- list(list(rhs = ~ 1, strata = FALSE),
                list(rhs = ~ strata(sex), strata = TRUE),
                list(rhs = ~ offset(0.02 * age), strata = FALSE),
                list(rhs = ~ offset(0.02 * age) + strata(sex), strata = TRUE))
  for (case in cases) {
    rhs <- case$rhs[[2L]]
    f <- surv_formula(eval(bquote(Surv(time, status) ~ .(rhs))))
    fit <- pelisk(f, lung)
    ref <- survival::coxph(f, lung, model = TRUE)
    info <- deparse1(f)
    # coxph's own predictions, where it gives them for these models: the
    # linear predictor and the risk without standard errors (relative to the
    # strata's means only, when the model has strata).
    refs <- if (case$strata) "strata" else c("strata", "sample", "zero")
    for (type in c("lp", "risk")) for (reference in refs) {
      expect_equal(predict(fit, new, type = type, reference = reference),
                   predict(ref, new, type = type, reference = reference),
                   tolerance = 1e-12, info = paste(info, type, reference))
      expect_equal(predict(fit, type = type, reference = reference),
                   predict(ref, type = type, reference = reference),
                   tolerance = 1e-12, info = paste(info, type, reference))
    }
    for (type in c("expected", "survival"))
      expect_equal(predict(fit, type = type), predict(ref, type = type),
                   tolerance = 1e-10, info = paste(info, type))
    # Standard errors: nothing is estimated, so they are 0; on this route the
    # offsets are centred, which for the fitted rows gives coxph's linear
    # predictors.
    used <- lung[rownames(fit$model), ]
    lp <- predict(fit, used, se.fit = TRUE)
    expect_equal(lp$fit, ref$linear.predictors, tolerance = 1e-12, ignore_attr = TRUE,
                 info = info)
    expect_identical(unname(lp$se.fit), numeric(nrow(used)), info = info)
    risk <- predict(fit, new, type = "risk", se.fit = TRUE)
    expect_equal(risk$fit, exp(predict(fit, new, se.fit = TRUE)$fit), info = info)
    expect_identical(unname(risk$se.fit), numeric(nrow(new)), info = info)
    # Expected events for new rows: the cumulative hazard of the row's curve
    # at its time, with its standard error.  coxph's predict() stops here, so
    # the reference is coxph's curve for the row, from the stratum's rows
    # alone when the model has strata (a stratum's baseline is its own with
    # no coefficients, and a row's curve does not depend on the centring).
    ex <- predict(fit, new, type = "expected", se.fit = TRUE)
    sv <- predict(fit, new, type = "survival", se.fit = TRUE)
    for (i in seq_len(nrow(new))) {
      rows <- if (case$strata) lung$sex == new$sex[i] else TRUE
      own <- if (case$strata)
        survival::coxph(update(f, . ~ . - strata(sex)), lung[rows, ], model = TRUE)
        else ref
      curve <- survfit(own, newdata = new[i, ])
      k <- findInterval(new$time[i], curve$time)
      expect_equal(ex$fit[i], curve$cumhaz[k], tolerance = 1e-10, info = paste(info, i))
      expect_equal(ex$se.fit[i], curve$std.err[k], tolerance = 1e-10, info = paste(info, i))
      expect_equal(sv$fit[i], curve$surv[k], tolerance = 1e-10, info = paste(info, i))
      expect_equal(sv$se.fit[i], curve$std.err[k] * curve$surv[k], tolerance = 1e-10,
                   info = paste(info, i))
    }
    # The fitted rows' standard errors are those of the same rows as new data.
    expect_equal(predict(fit, type = "expected", se.fit = TRUE)$se.fit,
                 predict(fit, used, type = "expected", se.fit = TRUE)$se.fit,
                 tolerance = 1e-12, info = info)
    # No terms: a matrix of no columns, one row per new row.
    tm <- predict(fit, new, type = "terms", se.fit = TRUE)
    expect_identical(dim(tm$fit), c(nrow(new), 0L), info = info)
    expect_identical(dim(tm$se.fit), c(nrow(new), 0L), info = info)
  }
  # An offset alone, for rows giving only its variable.
  f <- surv_formula(Surv(time, status) ~ offset(0.02 * age))
  fit <- pelisk(f, lung)
  ref <- survival::coxph(f, lung, model = TRUE)
  ages <- data.frame(age = c(50, 70))
  for (type in c("lp", "risk"))
    expect_equal(predict(fit, ages, type = type), predict(ref, ages, type = type),
                 tolerance = 1e-12, info = type)
})
