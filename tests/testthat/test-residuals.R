# residuals() against coxph's residuals() for every (data set, formula) case
# and every type: values, names, dimensions, strata attribute and padding.

test_that("every residual type is coxph's", {
  types <- c("martingale", "deviance", "score", "schoenfeld", "dfbeta", "dfbetas",
             "scaledsch", "partial")
  for (case in postfit_cases) {
    f <- fit_both(case)
    for (type in types)
      expect_equal(residuals(f$pelisk, type = type), residuals(f$coxph, type = type),
                   tolerance = 1e-9, info = paste(case$name, type))
    expect_equal(residuals(f$pelisk), residuals(f$coxph), tolerance = 1e-9,
                 info = case$name)
  }
})

test_that("residuals are padded under na.exclude and summed by collapse", {
  case <- postfit_cases[[7]]
  f <- fit_both(case)
  m <- residuals(f$pelisk)
  expect_length(m, nrow(case$data))
  expect_identical(unname(which(is.na(m))), as.vector(f$pelisk$na.action))
  s <- residuals(f$pelisk, type = "dfbeta")
  expect_identical(dim(s), c(nrow(case$data), 2L))
  # Martingale residuals sum to zero in each stratum; score residuals sum to
  # the score, zero at the fit.
  expect_equal(as.vector(tapply(m, case$data$sex, sum, na.rm = TRUE)), c(0, 0),
               tolerance = 1e-9)
  expect_equal(unname(colSums(residuals(f$pelisk, type = "score"), na.rm = TRUE)),
               c(0, 0), tolerance = 1e-6)
  f <- fit_both(postfit_cases[[2]])
  g <- f$pelisk$model[["strata(sex)"]]
  for (type in c("martingale", "dfbeta"))
    expect_equal(residuals(f$pelisk, type = type, collapse = g),
                 residuals(f$coxph, type = type, collapse = g), tolerance = 1e-9)
  expect_error(residuals(f$pelisk, collapse = 1:3), class = "pelisk_error_argument",
               regexp = "`collapse`")
})

test_that("a residual type that does not exist is refused by name", {
  case <- postfit_cases[[1]]
  fit <- pelisk(case$formula, data = case$data)
  expect_error(residuals(fit, type = "pearson"), class = "pelisk_error_argument",
               regexp = "`type` must be one of .* not \"pearson\"")
})
