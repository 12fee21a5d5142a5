# tidy() and glance() give the columns and values broom gives for coxph.

test_that("tidy and glance match broom's for the coxph fit", {
  skip_if_not_installed("generics")
  skip_if_not_installed("broom")
  for (case in postfit_cases) {
    f <- fit_both(case)
    for (args in list(list(), list(exponentiate = TRUE),
                      list(conf.int = TRUE, conf.level = 0.9),
                      list(exponentiate = TRUE, conf.int = TRUE))) {
      ours <- do.call(generics::tidy, c(list(f$pelisk), args))
      theirs <- do.call(broom::tidy, c(list(f$coxph), args))
      expect_identical(class(ours), class(theirs))
      expect_equal(as.data.frame(ours), as.data.frame(theirs), tolerance = 1e-7,
                   info = paste(case$name, deparse1(args)))
    }
    ours <- generics::glance(f$pelisk)
    theirs <- broom::glance(f$coxph)
    expect_identical(names(ours), names(theirs), info = case$name)
    expect_equal(as.data.frame(ours), as.data.frame(theirs), tolerance = 1e-7,
                 info = case$name)
  }
})

test_that("tidy checks its arguments", {
  skip_if_not_installed("generics")
  fit <- fit_both(postfit_cases[[1]])$pelisk
  expect_error(generics::tidy(fit, conf.int = "yes"), "`conf.int`",
               class = "pelisk_error_argument")
  expect_error(generics::tidy(fit, conf.int = TRUE, conf.level = 95), "`conf.level`",
               class = "pelisk_error_argument")
})
