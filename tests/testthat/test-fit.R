# Fits are compared with survival::coxph(ties = "efron"), the reference
# implementation survival users trust.

library(survival)

rel_diff <- function(a, b) max(abs(a - b) / pmax(abs(b), 1e-12), na.rm = TRUE)

heavy_ties <- local({
  set.seed(2024)
  n <- 2500
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4),
                  g = sample(c("a", "b", "c", "d"), n, replace = TRUE),
                  h = sample(1:2, n, replace = TRUE))
  rate <- exp(0.5 * d$x1 - 0.4 * d$x2)
  d$time <- pmin(ceiling(3 * rexp(n, rate)), 6)   # only six distinct times
  d$status <- rbinom(n, 1, 0.75)
  d
})

agreement_cases <- list(
  lung = list(Surv(time, status) ~ age + sex + ph.ecog, lung),
  lung_strata = list(Surv(time, status) ~ age + sex + ph.ecog + strata(sex), lung),
  veteran = list(Surv(time, status) ~ trt + karno + age + strata(celltype), veteran),
  colon = list(Surv(time, status) ~ rx + sex + age + nodes + strata(etype), colon),
  ties = list(Surv(time, status) ~ x1 + x2 + strata(g), heavy_ties),
  ties_two_strata = list(Surv(time, status) ~ x1 + x2 + strata(g, h), heavy_ties),
  ties_offset = list(Surv(time, status) ~ x1 + factor(g) + offset(0.3 * x2),
                     heavy_ties)
)

test_that("coefficients, SEs, log-likelihood and tests agree with coxph", {
  for (nm in names(agreement_cases)) {
    f <- agreement_cases[[nm]][[1]]
    data <- agreement_cases[[nm]][[2]]
    ours <- pelisk(f, data)
    ref <- coxph(f, data, ties = "efron")
    expect_identical(is.na(coef(ours)), is.na(coef(ref)), info = nm)
    expect_lt(rel_diff(coef(ours), coef(ref)), 1e-7)
    ok <- !is.na(coef(ref))
    expect_lt(rel_diff(sqrt(diag(vcov(ours)))[ok], sqrt(diag(ref$var))[ok]), 1e-7)
    expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-7)
    expect_lt(rel_diff(c(ours$score, ours$wald.test), c(ref$score, ref$wald.test)),
              1e-7)
    expect_equal(c(ours$n, ours$nevent), c(ref$n, ref$nevent), info = nm)
    expect_true(ours$converged, info = nm)
  }
})

test_that("linear predictors are x %*% coef centred as coxph centres them", {
  ours <- pelisk(Surv(time, status) ~ x1 + x2 + strata(g), heavy_ties)
  ref <- coxph(Surv(time, status) ~ x1 + x2 + strata(g), heavy_ties)
  uncentred <- unname(predict(ref, type = "lp", reference = "zero"))
  expect_equal(ours$means, ref$means)
  expect_equal(ours$linear.predictors, ref$linear.predictors, tolerance = 1e-7)
  expect_equal(ours$linear.predictors, uncentred - sum(ref$means * coef(ref)),
               tolerance = 1e-7)
})

test_that("init starts the iterations and the score test is taken there", {
  f <- Surv(time, status) ~ age + ph.ecog
  ours <- pelisk(f, lung, init = c(0.02, 0.3))
  ref <- coxph(f, lung, init = c(0.02, 0.3))
  expect_lt(rel_diff(coef(ours), coef(ref)), 1e-7)
  expect_lt(rel_diff(c(ours$loglik, ours$score), c(ref$loglik, ref$score)), 1e-7)
  expect_error(pelisk(f, lung, init = 1), "`init`")
})

test_that("status coded 1/2, as Surv accepts, fits as 0/1", {
  d <- lung
  d$status01 <- d$status - 1
  a <- pelisk(Surv(time, status) ~ age + sex, d)      # lung codes 1/2
  b <- pelisk(Surv(time, status01) ~ age + sex, d)
  expect_identical(coef(a), coef(b))
  expect_identical(a$nevent, 165L)
})

test_that("a status outside 0/1 becomes missing with Surv's warning", {
  d <- data.frame(time = 1:6, status = c(1, 0, 3, 1, 1, 0), x = c(1, 4, 2, 3, 6, 5))
  expect_warning(fit <- pelisk(Surv(time, status) ~ x, d), "Invalid status")
  expect_identical(fit$n, 5L)
})

test_that("missing values go through na.action", {
  f <- Surv(time, status) ~ age + ph.ecog
  omitted <- pelisk(f, lung)
  expect_identical(omitted$n, 227L)
  expect_identical(length(omitted$linear.predictors), 227L)
  expect_error(pelisk(f, lung, na.action = na.fail), "missing values")
  excluded <- pelisk(f, lung, na.action = na.exclude)
  lp <- predict(excluded)
  expect_length(lp, nrow(lung))
  expect_identical(unname(which(is.na(lp))), which(is.na(lung$ph.ecog)))
  expect_equal(coef(excluded), coef(omitted))
  sub <- pelisk(f, lung, subset = sex == 1)
  expect_lt(rel_diff(coef(sub), coef(coxph(f, lung, subset = sex == 1))), 1e-7)
})

test_that("aliased columns are reported as NA, as coxph does", {
  d <- lung
  d$age2 <- 2 * d$age
  ours <- pelisk(Surv(time, status) ~ age + age2 + ph.ecog, d)
  ref <- coxph(Surv(time, status) ~ age + age2 + ph.ecog, d)
  expect_identical(is.na(coef(ours)), c(age = FALSE, age2 = TRUE, ph.ecog = FALSE))
  expect_lt(rel_diff(coef(ours), coef(ref)), 1e-7)
  expect_true(all(is.na(vcov(ours)["age2", ])))
  expect_identical(attr(logLik(ours), "df"), 2L)
})

test_that("a covariate that separates the events warns of an infinite coefficient", {
  # Every row with x = 1 fails before every row with x = 0.
  d <- data.frame(time = 1:10, status = rep(c(1, 1, 0), length.out = 10),
                  x = rep(1:0, each = 5))
  expect_warning(fit <- pelisk(Surv(time, status) ~ x, d), "infinite")
  expect_gt(coef(fit)[["x"]], 5)
})

test_that("the iteration limit is reported", {
  expect_warning(fit <- pelisk(Surv(time, status) ~ age + sex + ph.ecog, lung,
                               control = pelisk_control(iter.max = 1)),
                 "ran out of iterations")
  expect_false(fit$converged)
  expect_identical(fit$iter, 1L)
  expect_error(pelisk_control(eps = 0), "`eps`")
  expect_error(pelisk_control(iter.max = 1.5), "`iter.max`")
})

test_that("step halving recovers from a start far from the optimum", {
  f <- Surv(time, status) ~ age + ph.ecog
  ours <- pelisk(f, lung, init = c(0.5, -4))
  ref <- coxph(f, lung)
  expect_lt(rel_diff(coef(ours), coef(ref)), 1e-7)
  expect_true(ours$converged)
})

test_that("all rows failing at one time give a zero coefficient like coxph", {
  d <- data.frame(time = rep(5, 6), status = 1, x = c(1, 3, 2, 5, 4, 4))
  ours <- pelisk(Surv(time, status) ~ x, d)
  ref <- coxph(Surv(time, status) ~ x, d)
  expect_equal(unname(coef(ours)), 0, tolerance = 1e-12)
  expect_lt(rel_diff(c(sqrt(diag(vcov(ours))), ours$loglik),
                     c(sqrt(diag(ref$var)), ref$loglik)), 1e-7)
})

test_that("a model with no covariates gives the null log-likelihood", {
  ours <- pelisk(Surv(time, status) ~ strata(sex), lung)
  ref <- coxph(Surv(time, status) ~ strata(sex), lung)
  expect_length(coef(ours), 0L)
  expect_lt(rel_diff(ours$loglik[2], ref$loglik[1]), 1e-12)
})

test_that("verbose = TRUE shows the native progress bar on every iteration", {
  out <- capture.output(fit <- pelisk(Surv(time, status) ~ age, lung, verbose = TRUE))
  quiet <- pelisk(Surv(time, status) ~ age, lung)
  expect_true(any(nzchar(out)))
  expect_identical(coef(fit), coef(quiet))
})

test_that("data the model cannot fit get an error that says why", {
  d <- data.frame(time = c(1, 2, 3, 4), status = c(1, 0, 1, 0), x = c(1, 2, 3, 4),
                  start = c(0, 0, 1, 1))
  d_inf <- transform(d, x = c(1, Inf, 3, 4))
  d_none <- transform(d, status = 0)
  cases <- list(
    list(quote(pelisk(Surv(time, status) ~ x, d_inf)), "`x` has non-finite"),
    list(quote(pelisk(Surv(time, status) ~ x, d_none)), "no events"),
    list(quote(pelisk(Surv(time, status) ~ x, d[1, ])), "only one row"),
    list(quote(pelisk(Surv(start, time, status) ~ x, d)), "type \"counting\""),
    list(quote(pelisk(Surv(time, status, type = "left") ~ x, d)), "right-censored"),
    list(quote(pelisk(time ~ x, d)), "Surv"),
    list(quote(pelisk(Surv(time, status) ~ x + cluster(start), d)), "cluster"),
    list(quote(pelisk(Surv(time, status) ~ x * strata(start), d)), "interaction"),
    list(quote(pelisk("y ~ x", d)), "`formula`"),
    list(quote(pelisk(Surv(time, status) ~ x, d, control = list(1))), "`control`")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

# Hard starting values and scales: each case gives coxph's coefficients, or an
# error of the package's "fit" class that names `init`.
hard_fit_cases <- local({
  set.seed(3)
  x <- runif(300, 0, 100)
  strong <- data.frame(x = x, s = rbinom(300, 1, 0.8),
                       t = rank(rexp(300, exp(10 * (x - 50))), ties.method = "first"))
  strong_coef <- coef(coxph(Surv(t, s) ~ x, strong))
  set.seed(5)
  d <- data.frame(t = rexp(200), s = rbinom(200, 1, 0.7), x = rnorm(200),
                  z = rnorm(200))
  scaled <- function(k) transform(d, big = z * k)
  f_lung <- Surv(time, status) ~ age + sex
  case <- function(name, formula, data, init = NULL, control = pelisk_control(),
                   error = NULL) {
    list(name = name, formula = formula, data = data, init = init,
         control = control, error = error)
  }
  list(
    case("lung, init c(3, 0)", f_lung, lung, init = c(3, 0)),
    case("lung, init c(-1, 3)", f_lung, lung, init = c(-1, 3)),
    case("lung strata(sex), init c(2, 0)",
         Surv(time, status) ~ age + ph.ecog + strata(sex), lung, init = c(2, 0)),
    case("lung, init c(1e6, 0)", f_lung, lung, init = c(1e6, 0), error = "init"),
    case("lung, init c(0, -1e4)", f_lung, lung, init = c(0, -1e4), error = "init"),
    case("strong effect from coxph's answer", Surv(t, s) ~ x, strong,
         init = strong_coef),
    case("strong effect from 0", Surv(t, s) ~ x, strong),
    case("covariate z * 1e154", Surv(t, s) ~ x + big, scaled(1e154)),
    case("covariate z * 1e200", Surv(t, s) ~ x + big, scaled(1e200)),
    case("covariate z * 1e300", Surv(t, s) ~ x + big, scaled(1e300)),
    case("covariate z * 1e-150", Surv(t, s) ~ big + x, scaled(1e-150)),
    case("lung, eps 1e-16", f_lung, lung, control = pelisk_control(eps = 1e-16)),
    case("lung, eps 1e-300", Surv(time, status) ~ age + ph.ecog + strata(sex),
         lung, control = pelisk_control(eps = 1e-300))
  )
})

test_that("hard starting values and scales give coxph's answer or an error naming init", {
  for (cs in hard_fit_cases) {
    for (e in c("native", "cumulative")) {
      ctl <- cs$control
      ctl$engine <- e
      info <- paste(cs$name, e)
      if (!is.null(cs$error)) {
        err <- tryCatch(pelisk(cs$formula, cs$data, init = cs$init, control = ctl),
                        error = identity)
        expect_s3_class(err, "pelisk_error_fit")
        expect_identical(err$arg, cs$error, info = info)
        expect_match(conditionMessage(err), "`init`", fixed = TRUE, info = info)
        next
      }
      ref <- coxph(cs$formula, cs$data, ties = "efron")
      expect_no_warning(fit <- pelisk(cs$formula, cs$data, init = cs$init,
                                      control = ctl))
      expect_true(fit$converged, info = info)
      expect_true(all(is.finite(c(coef(fit), vcov(fit), fit$loglik))), info = info)
      expect_lt(rel_diff(coef(fit), coef(ref)), 1e-8)
      ok <- diag(vcov(ref)) > 1e-312   # below that a subnormal keeps few digits
      expect_lt(rel_diff(sqrt(diag(vcov(fit)))[ok], sqrt(diag(vcov(ref)))[ok]), 1e-6)
    }
  }
})
