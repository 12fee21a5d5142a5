# The proportional-hazards test cox_zph(), against survival's cox.zph() on
# the coxph fit of the same model.

fits <- fit_all_cases()

test_that("cox_zph gives cox.zph's table and the fields its print and plot use", {
  transforms <- c("km", "rank", "identity", "log")
  worst <- 0
  for (i in seq_along(fits)) {
    nm <- names(fits)[i]
    f <- fits[[i]]
    for (tr in transforms) for (terms in c(TRUE, FALSE)) {
      if (tr != "km" && !terms) next
      ours <- cox_zph(f$pelisk, transform = tr, terms = terms)
      theirs <- survival::cox.zph(f$coxph, transform = tr, terms = terms)
      info <- paste(nm, tr, terms)
      expect_s3_class(ours, "cox.zph")
      expect_identical(dimnames(ours$table), dimnames(theirs$table), info = info)
      expect_equal(ours$table, theirs$table, tolerance = 1e-6, info = info)
      worst <- max(worst, abs(ours$table[, "chisq"] / theirs$table[, "chisq"] - 1))
      for (field in c("x", "time", "y", "var", "strata", "transform"))
        expect_equal(ours[[field]], theirs[[field]], tolerance = 1e-6,
                     info = paste(info, field))
    }
  }
  expect_lt(worst, 1e-6)
  f <- fits[["lung, strata(sex)"]]
  no_global <- cox_zph(f$pelisk, global = FALSE)
  expect_identical(rownames(no_global$table), c("age", "ph.ecog"))
  user <- cox_zph(f$pelisk, transform = sqrt)
  expect_equal(user$table, survival::cox.zph(f$coxph, transform = sqrt)$table,
               tolerance = 1e-6)
  expect_identical(user$transform, "sqrt")
  expect_output(print(user), "GLOBAL")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(cox_zph(f$pelisk)[1]))
})

test_that("a covariate constant within a stratum has no residuals there", {
  lung <- na.omit(survival::lung[, c("time", "status", "age", "ph.ecog", "sex")])
  lung$z <- ifelse(lung$sex == 1, lung$age, 50)
  f <- surv_formula(Surv(time, status) ~ z + ph.ecog + strata(sex))
  ours <- cox_zph(pelisk(f, lung))
  theirs <- survival::cox.zph(survival::coxph(f, lung, model = TRUE))
  expect_equal(ours$table, theirs$table, tolerance = 1e-6)
  expect_equal(ours$y, theirs$y, tolerance = 1e-6)
  expect_equal(ours$var, theirs$var, tolerance = 1e-6)
})

test_that("cox_zph does not depend on where a covariate's values lie", {
  lung <- na.omit(survival::lung[, c("time", "status", "age", "ph.ecog", "sex")])
  lung$age_far <- lung$age + 1e6
  near <- cox_zph(pelisk(surv_formula(Surv(time, status) ~ age + ph.ecog + strata(sex)), lung))
  far <- cox_zph(pelisk(surv_formula(Surv(time, status) ~ age_far + ph.ecog + strata(sex)), lung))
  expect_equal(unname(far$table), unname(near$table), tolerance = 1e-8)
})

test_that("cox_zph refuses what it cannot test", {
  f <- fits[["lung"]]$pelisk
  expect_error(cox_zph(fits[["lung"]]$coxph), "`fit`", class = "pelisk_error_argument")
  expect_error(cox_zph(f, transform = "hazard"), "`transform`",
               class = "pelisk_error_argument")
  expect_error(cox_zph(f, terms = NA), "`terms`", class = "pelisk_error_argument")
  null <- pelisk(surv_formula(Surv(time, status) ~ 1), survival::lung)
  expect_error(cox_zph(null), "`fit`", class = "pelisk_error_argument")
})
