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

# Shapes where the sums over failure times could go wrong unseen: strata of
# two rows, covariates and factor terms constant within some strata, time
# scales of either sign, tied times over more events than one block of the
# computation, and linear predictors spread over more than one scale.
zph_edge_cases <- local({
  set.seed(11)
  npair <- 300
  pairs <- data.frame(pair = rep(seq_len(npair), each = 2L),
                      x1 = rnorm(2 * npair),
                      x2 = rep(rbinom(npair, 1, 0.5), each = 2L))
  # x2 differs within a third of the pairs only.
  flip <- rep(seq_len(npair) %% 3 == 0, each = 2L) & rep(c(FALSE, TRUE), npair)
  pairs$x2[flip] <- 1 - pairs$x2[flip]
  pairs$time <- rexp(2 * npair, exp(0.5 * pairs$x1 + 0.5 * pairs$x2))
  pairs$status <- rbinom(2 * npair, 1, 0.85)

  lung <- na.omit(survival::lung[, c("time", "status", "age", "ph.ecog", "sex")])
  # A three-level factor that takes one level only among the women.
  lung$grp <- factor(ifelse(lung$sex == 2, "a", c("a", "b", "c")[lung$ph.ecog %% 3 + 1]))

  n <- 21000
  days <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4), s = sample.int(3, n, TRUE))
  days$time <- ceiling(rexp(n, exp(0.4 * days$x1 - 0.3 * days$x2) / 200))
  days$status <- rbinom(n, 1, 0.8)

  # At these coefficients the linear predictor spans about 400, more than
  # one scale of risk scores holds.
  wide <- data.frame(z = runif(400, 0, 400), x = rnorm(400))
  wide$time <- rexp(400, exp(0.02 * wide$z + 0.3 * wide$x))
  wide$status <- rbinom(400, 1, 0.9)

  # As many covariates as take the products of wide matrices.
  many <- as.data.frame(matrix(rnorm(600 * 34), 600, 34))
  many$time <- rexp(600, exp(0.3 * many$V1 - 0.2 * many$V2))
  many$status <- rbinom(600, 1, 0.8)
  many$s <- rep(1:2, 300)

  list(
    list(name = "34 covariates, 2 strata", data = many,
         formula = as.formula(paste("Surv(time, status) ~",
                                    paste0("V", 1:34, collapse = " + "), "+ strata(s)")),
         args = list(list())),
    list(name = "300 strata of 2 rows", data = pairs,
         formula = Surv(time, status) ~ x1 + x2 + strata(pair),
         args = list(list(), list(transform = "identity"))),
    list(name = "factor constant within a stratum", data = lung,
         formula = Surv(time, status) ~ age + grp + strata(sex),
         args = list(list(), list(terms = FALSE), list(transform = "rank"))),
    list(name = "time scale of either sign", data = lung,
         formula = Surv(time, status) ~ age + ph.ecog,
         args = list(list(transform = function(t) log(t) - 5),
                     list(transform = function(t) 300 - t))),
    list(name = "21,000 rows in days, 3 strata", data = days,
         formula = Surv(time, status) ~ x1 + x2 + strata(s),
         args = list(list(), list(transform = "log"))),
    list(name = "linear predictor spread over 400", data = wide,
         formula = Surv(time, status) ~ z + x,
         ours = list(init = c(1, 0.3), control = pelisk_control(iter.max = 0)),
         theirs = list(init = c(1, 0.3), iter.max = 0),
         args = list(list(), list(transform = "identity")))
  )
})

test_that("cox_zph gives cox.zph's numbers on strata, terms and scales at their edges", {
  for (case in zph_edge_cases) {
    f <- surv_formula(case$formula)
    ours_fit <- do.call(pelisk, c(list(f, case$data), case$ours))
    theirs_fit <- do.call(survival::coxph, c(list(f, case$data, ties = "efron",
                                                  model = TRUE), case$theirs))
    for (a in case$args) {
      info <- paste(case$name, paste(names(a), collapse = " "),
                    if (is.character(a$transform)) a$transform)
      ours <- do.call(cox_zph, c(list(ours_fit), a))
      theirs <- do.call(survival::cox.zph, c(list(theirs_fit), a))
      expect_identical(dimnames(ours$table), dimnames(theirs$table), info = info)
      expect_equal(ours$table, theirs$table, tolerance = 1e-6, info = info)
      for (field in c("x", "time", "y", "var", "strata"))
        expect_equal(ours[[field]], theirs[[field]], tolerance = 1e-6,
                     info = paste(info, field))
    }
  }
})
