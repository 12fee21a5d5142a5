# tidy() and glance() give the columns and values broom gives for the coxph
# fit of the same model.

skip_without_broom <- function() {
  skip_if_not(requireNamespace("generics", quietly = TRUE),
              "generics is not installed: tidy() and glance() cannot be called")
  skip_if_not(requireNamespace("broom", quietly = TRUE),
              "broom is not installed: tidy() and glance() are not compared with broom's")
}

tidy_args <- list(list(), list(exponentiate = TRUE),
                  list(conf.int = TRUE, conf.level = 0.9),
                  list(exponentiate = TRUE, conf.int = TRUE))

column_types <- function(tab) vapply(tab, typeof, "")

# glance()'s convention is broom 1.0's glance.coxph: every column as broom
# gives it for the coxph fit, nobs the rows fitted.  Other versions of broom
# have counted nobs otherwise (the events, as survival's nobs() does), so
# broom's nobs is held to being one of the two counts and pelisk's to the
# convention.
expect_glance_as_broom <- function(ours, theirs, fit, columns = names(theirs),
                                   info = NULL) {
  expect_identical(class(ours), class(theirs), info = info)
  expect_identical(names(ours), names(theirs), info = info)
  same <- setdiff(columns, "nobs")
  expect_identical(column_types(ours)[same], column_types(theirs)[same], info = info)
  expect_equal(as.data.frame(ours)[same], as.data.frame(theirs)[same],
               tolerance = 1e-9, info = info)
  expect_identical(ours$nobs, length(fit$linear.predictors), info = info)
  expect_true(theirs$nobs %in% c(length(fit$linear.predictors), fit$nevent), info = info)
}

test_that("tidy and glance match broom's for the coxph fit", {
  skip_without_broom()
  # Every case: strata, factors, an offset, na.exclude and spline terms.
  for (case in postfit_cases) {
    f <- fit_both(case)
    for (args in tidy_args) {
      info <- paste(case$name, deparse1(args))
      ours <- do.call(generics::tidy, c(list(f$pelisk), args))
      theirs <- do.call(broom::tidy, c(list(f$coxph), args))
      expect_identical(class(ours), class(theirs), info = info)
      expect_identical(column_types(ours), column_types(theirs), info = info)
      expect_identical(ours$term, theirs$term, info = info)
      expect_equal(as.data.frame(ours), as.data.frame(theirs), tolerance = 1e-9,
                   info = info)
    }
    expect_glance_as_broom(generics::glance(f$pelisk), broom::glance(f$coxph),
                           f$pelisk, info = case$name)
  }
})

test_that("tidy and glance of robust, weighted and (start, stop] fits match broom's", {
  skip_without_broom()
  lung <- survival::lung
  lung$w <- rep(c(0.5, 1, 2.5), length.out = nrow(lung))
  cases <- list(
    robust = list(surv_formula(Surv(time, status) ~ age + sex + cluster(inst)), lung, NULL),
    weighted = list(surv_formula(Surv(time, status) ~ age + ph.ecog), lung, quote(w)),
    counting = list(surv_formula(Surv(start, stop, event) ~ age + surgery + transplant),
                    survival::heart, NULL))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    d <- cs[[2]]
    call_of <- function(fun) as.call(c(list(fun, cs[[1]], data = quote(d)),
                                       if (!is.null(cs[[3]])) list(weights = cs[[3]])))
    p <- eval(call_of(quote(pelisk)))
    r <- eval(call_of(quote(survival::coxph)))
    for (args in tidy_args) {
      ours <- do.call(generics::tidy, c(list(p), args))
      theirs <- do.call(broom::tidy, c(list(r), args))
      expect_identical(names(ours), names(theirs), info = nm)
      expect_equal(as.data.frame(ours), as.data.frame(theirs), tolerance = 1e-9,
                   info = paste(nm, deparse1(args)))
    }
    expect_glance_as_broom(generics::glance(p), broom::glance(r), p, info = nm)
  }
})

test_that("an aliased coefficient is broom's row, standard error 0 as coxph's", {
  skip_without_broom()
  d <- survival::lung
  d$age2 <- 2 * d$age
  f <- surv_formula(Surv(time, status) ~ age + age2 + ph.ecog + strata(sex))
  p <- pelisk(f, d)
  r <- survival::coxph(f, d, model = TRUE)
  for (args in tidy_args) {
    info <- deparse1(args)
    ours <- do.call(generics::tidy, c(list(p), args))
    theirs <- do.call(broom::tidy, c(list(r), args))
    expect_identical(ours$term, c("age", "age2", "ph.ecog"), info = info)
    # coxph keeps a variance of 0 for an aliased coefficient, and so does
    # pelisk.
    expect_identical(ours$std.error[2], 0, info = info)
    expect_equal(as.data.frame(ours), as.data.frame(theirs), tolerance = 1e-9,
                 info = info)
  }
  expect_glance_as_broom(generics::glance(p), broom::glance(r), p)
})

test_that("glance of a model with tt() terms counts its rows at risk as broom does", {
  skip_without_broom()
  d <- survival::lung
  f <- surv_formula(Surv(time, status) ~ ph.ecog + tt(age) + strata(sex))
  tt <- function(x, t, ...) x * log(t + 20)
  p <- pelisk(f, d, tt = tt)
  r <- survival::coxph(f, d, tt = tt)
  expect_glance_as_broom(generics::glance(p), broom::glance(r), p)
  expect_gt(generics::glance(p)$nobs, generics::glance(p)$n)
})

test_that("glance of a model without covariates has broom's columns", {
  skip_without_broom()
  f <- surv_formula(Surv(time, status) ~ strata(sex))
  ours <- generics::glance(pelisk(f, survival::lung))
  theirs <- broom::glance(survival::coxph(f, survival::lung, model = TRUE))
  # With no coefficient there is no likelihood-ratio test: both report its
  # statistic, p-value and both r.squared as NA.  broom reports the
  # concordance as 0, pelisk as coxph's fit$concordance gives it, 0.5.
  expect_identical(ours$concordance, 0.5)
  expect_glance_as_broom(ours, theirs, pelisk(f, survival::lung),
                         columns = setdiff(names(theirs), "concordance"))
})

test_that("tidy checks its arguments", {
  skip_if_not(requireNamespace("generics", quietly = TRUE),
              "generics is not installed: tidy() cannot be called")
  fit <- fit_both(postfit_cases[[1]])$pelisk
  expect_error(generics::tidy(fit, conf.int = "yes"), "`conf.int`",
               class = "pelisk_error_argument")
  expect_error(generics::tidy(fit, conf.int = TRUE, conf.level = 95), "`conf.level`",
               class = "pelisk_error_argument")
})

test_that("tidy of a model without covariates has no rows and every column", {
  skip_if_not(requireNamespace("generics", quietly = TRUE),
              "generics is not installed: tidy() cannot be called")
  fit <- pelisk(surv_formula(Surv(time, status) ~ strata(sex)), survival::lung)
  out <- generics::tidy(fit, conf.int = TRUE)
  expect_identical(nrow(out), 0L)
  expect_identical(names(out), c("term", "estimate", "std.error", "statistic",
                                 "p.value", "conf.low", "conf.high"))
})
