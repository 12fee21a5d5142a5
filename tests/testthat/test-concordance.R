# Concordance of a fit, against survival's concordance() on the coxph fit
# of the same model.

fits <- fit_all_cases()

test_that("concordance and its variance are coxph's, and summary shows them", {
  fields <- c("concordance", "var", "cvar", "count", "n")
  for (nm in names(fits)) {
    f <- fits[[nm]]
    ours <- survival::concordance(f$pelisk)
    theirs <- survival::concordance(f$coxph)
    expect_s3_class(ours, "concordance")
    expect_equal(unclass(ours)[fields], unclass(theirs)[fields],
                 tolerance = 1e-9, info = nm)
    expect_equal(summary(f$pelisk)$concordance, summary(f$coxph)$concordance,
                 tolerance = 1e-9, info = nm)
    line <- grep("^Concordance=", capture.output(print(summary(f$pelisk))),
                 value = TRUE)
    expect_identical(line, grep("^Concordance=", capture.output(print(summary(f$coxph))),
                                value = TRUE), info = nm)
  }
  expect_output(print(summary(fits[["lung, strata(sex)"]]$pelisk)),
                "Concordance= 0.606  (se = 0.027 )", fixed = TRUE)
})

test_that("concordance takes new data and several fits as for coxph", {
  lung <- na.omit(survival::lung[, c("time", "status", "age", "ph.ecog", "sex")])
  f1 <- surv_formula(Surv(time, status) ~ age + ph.ecog + strata(sex))
  f2 <- surv_formula(Surv(time, status) ~ age + strata(sex))
  p1 <- pelisk(f1, lung)
  p2 <- pelisk(f2, lung)
  c1 <- survival::coxph(f1, lung, model = TRUE)
  c2 <- survival::coxph(f2, lung, model = TRUE)
  new <- lung[seq(1, nrow(lung), by = 2), ]
  ours <- survival::concordance(p1, newdata = new)
  theirs <- survival::concordance(c1, newdata = new)
  expect_equal(ours$concordance, theirs$concordance, tolerance = 1e-9)
  expect_equal(ours$var, theirs$var, tolerance = 1e-9)
  both <- survival::concordance(p1, p2)
  ref <- survival::concordance(c1, c2)
  expect_equal(unname(both$concordance), unname(ref$concordance), tolerance = 1e-9)
  expect_equal(unname(both$var), unname(ref$var), tolerance = 1e-9)
  expect_identical(names(both$concordance), c("p1", "p2"))
  expect_error(survival::concordance(p1, c1), "`c1`", class = "pelisk_error_argument")
  expect_error(survival::concordance(p1, pelisk(f2, lung[-1, ])), "not on the same rows",
               class = "pelisk_error_model")
  expect_error(survival::concordance(p1, newdata = new[, -1]), "`newdata`",
               class = "pelisk_error_argument")
})

test_that("concordance takes new data for models without covariates as for coxph", {
  lung <- survival::lung
  new <- lung[seq(1, nrow(lung), by = 3), ]
  fields <- c("concordance", "var", "cvar", "count", "n")
  for (f in list(Surv(time, status) ~ 1, Surv(time, status) ~ strata(sex),
                 Surv(time, status) ~ offset(0.02 * age),
                 Surv(time, status) ~ offset(0.02 * age) + strata(sex))) {
    f <- surv_formula(f)
    ours <- survival::concordance(pelisk(f, lung), newdata = new)
    theirs <- survival::concordance(survival::coxph(f, lung, model = TRUE), newdata = new)
    expect_equal(unclass(ours)[fields], unclass(theirs)[fields], tolerance = 1e-10,
                 info = deparse1(f))
  }
})
