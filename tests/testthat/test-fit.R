# Fits are compared with survival::coxph(ties = "efron"), the reference
# implementation survival users trust.

withr::local_package("survival")

heavy_ties <- heavy_ties_data()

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
    expect_lt(rel_diff(coef(ours), coef(ref)), 1e-10)
    ok <- !is.na(coef(ref))
    expect_lt(rel_diff(sqrt(diag(vcov(ours)))[ok], sqrt(diag(ref$var))[ok]), 1e-10)
    expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-10)
    expect_lt(rel_diff(c(ours$score, ours$wald.test), c(ref$score, ref$wald.test)),
              1e-10)
    expect_equal(c(ours$n, ours$nevent), c(ref$n, ref$nevent), info = nm)
    # The response as coxph keeps it, the data's row names included.
    expect_identical(ours$y, ref$y, info = nm)
    expect_true(ours$converged, info = nm)
  }
})

test_that("linear predictors are x %*% coef centred as coxph centres them", {
  ours <- pelisk(Surv(time, status) ~ x1 + x2 + strata(g), heavy_ties)
  ref <- coxph(Surv(time, status) ~ x1 + x2 + strata(g), heavy_ties)
  uncentred <- unname(predict(ref, type = "lp", reference = "zero"))
  expect_equal(ours$means, ref$means)
  expect_equal(ours$linear.predictors, ref$linear.predictors, tolerance = 1e-10)
  expect_equal(ours$linear.predictors, uncentred - sum(ref$means * coef(ref)),
               tolerance = 1e-10)
})

test_that("init starts the iterations and the score test is taken there", {
  f <- Surv(time, status) ~ age + ph.ecog
  ours <- pelisk(f, lung, init = c(0.02, 0.3))
  ref <- coxph(f, lung, init = c(0.02, 0.3))
  expect_lt(rel_diff(coef(ours), coef(ref)), 1e-10)
  expect_lt(rel_diff(c(ours$loglik, ours$score), c(ref$loglik, ref$score)), 1e-10)
})

test_that("status coded 1/2, as Surv accepts, fits as 0/1", {
  d <- lung
  d$status01 <- d$status - 1
  a <- pelisk(Surv(time, status) ~ age + sex, d)      # lung codes 1/2
  b <- pelisk(Surv(time, status01) ~ age + sex, d)
  expect_identical(coef(a), coef(b))
  expect_identical(a$nevent, 165)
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
  expect_identical(rownames(omitted$y), rownames(coxph(f, lung)$y))
  excluded <- pelisk(f, lung, na.action = na.exclude)
  lp <- predict(excluded)
  expect_length(lp, nrow(lung))
  expect_identical(unname(which(is.na(lp))), which(is.na(lung$ph.ecog)))
  expect_equal(coef(excluded), coef(omitted))
  sub <- pelisk(f, lung, subset = sex == 1)
  expect_lt(rel_diff(coef(sub), coef(coxph(f, lung, subset = sex == 1))), 1e-10)
})

test_that("aliased columns are reported as NA, as coxph does", {
  d <- lung
  d$age2 <- 2 * d$age
  ours <- pelisk(Surv(time, status) ~ age + age2 + ph.ecog, d)
  ref <- coxph(Surv(time, status) ~ age + age2 + ph.ecog, d)
  expect_identical(is.na(coef(ours)), c(age = FALSE, age2 = TRUE, ph.ecog = FALSE))
  expect_lt(rel_diff(coef(ours), coef(ref)), 1e-10)
  # coxph keeps variance 0 in the rows and columns of an aliased coefficient.
  expect_identical(unname(vcov(ours)["age2", ]), c(0, 0, 0))
  expect_identical(unname(vcov(ours)[, "age2"]), c(0, 0, 0))
  expect_identical(vcov(ours)["age2", ], vcov(ref)["age2", ])
  expect_identical(attr(logLik(ours), "df"), 2L)
})

test_that("aliasing is judged from the columns, not from the start", {
  # A strong offset (or a far init) puts nearly all of each risk set's weight
  # on one row, so that the information at the start is lost in rounding,
  # yet x is not aliased and the likelihood has a finite maximum.
  set.seed(1)
  d <- data.frame(time = 1:20, status = rbinom(20, 1, 0.8), x = rnorm(20))
  d$t <- d$time
  d2 <- lung
  d2$age2 <- 2 * d2$age
  d2$sex2 <- 3 * d2$sex + 1        # constant within each stratum of sex
  reached <- list(
    list(Surv(time, status) ~ x + offset(20 * t), d, 0, 20),
    list(Surv(time, status) ~ x + offset(30 * t), d, 0, 50),
    list(Surv(time, status) ~ x, d, -100, 50),
    # Columns aliased in every risk set stay NA from a moved start.
    list(Surv(time, status) ~ age + age2 + ph.ecog + offset(0.5 * sex), d2,
         c(0.01, 0, 0.3), 20),
    list(Surv(time, status) ~ age + sex2 + ph.ecog + strata(sex), d2,
         c(0.01, 0, 0.3), 20)
  )
  for (cs in reached) {
    info <- paste(deparse1(cs[[1]]), "from", deparse1(cs[[3]]))
    ref <- coxph(cs[[1]], cs[[2]], init = cs[[3]], iter.max = cs[[4]])
    for (e in c("native", "cumulative")) {
      ours <- pelisk(cs[[1]], cs[[2]], init = cs[[3]],
                     control = pelisk_control(iter.max = cs[[4]], engine = e))
      expect_true(ours$converged, info = info)
      expect_identical(is.na(coef(ours)), is.na(coef(ref)), info = info)
      expect_lt(rel_diff(coef(ours), coef(ref)), 1e-8, label = info)
      expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-10, label = info)
    }
  }
  # Where the maximum is not reached, the warning says why.
  for (e in c("native", "cumulative")) {
    expect_warning(fit <- pelisk(Surv(time, status) ~ x + offset(30 * t), d,
                                 control = pelisk_control(engine = e)),
                   "still being shortened", class = "pelisk_warning_convergence")
    expect_false(fit$converged)
    expect_false(is.na(coef(fit)))
  }
  # Here the information at the start underflows to zero.
  expect_warning(
    expect_warning(fit <- pelisk(Surv(time, status) ~ x + offset(1000 * t), d,
                                 control = pelisk_control(engine = "native")),
                   "singular at the starting point, though not at equal risk scores",
                   class = "pelisk_warning_convergence"),
    "no variances", class = "pelisk_warning_fit")
  expect_false(fit$converged)
  expect_false(is.na(coef(fit)))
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
})

test_that("step halving recovers from a start far from the optimum", {
  f <- Surv(time, status) ~ age + ph.ecog
  # A tighter eps than the default, so that the iterations from far away end
  # as close to the maximum as coxph's from zero.
  ours <- pelisk(f, lung, init = c(0.5, -4), control = pelisk_control(eps = 1e-12))
  ref <- coxph(f, lung)
  expect_lt(rel_diff(coef(ours), coef(ref)), 1e-10)
  expect_true(ours$converged)
})

test_that("from far starts the fit reaches the maximum where coxph's iteration does", {
  # Starts whose first Newton steps overshoot by orders of magnitude: halving
  # each failed step ran out of iterations from every one of them.
  far_starts <- list(
    list(Surv(time, status) ~ karno + age, veteran, c(1, 0)),
    list(Surv(time, status) ~ trt + karno + age + strata(celltype), veteran,
         c(-9.8, 0.64, 0.88)),
    list(Surv(time, status) ~ age + sex, lung, c(0.7, 8.3)),
    list(Surv(time, status) ~ age + ph.ecog + wt.loss, lung, c(-0.3, 30, -0.7)),
    list(Surv(time, status) ~ age + ph.ecog + strata(sex), lung, c(0.37, 16)),
    list(Surv(time, status) ~ rx + sex + age + nodes + strata(etype), colon,
         c(-11, -11, -0.35, 0.55, 1.1))
  )
  for (cs in far_starts) {
    f <- cs[[1]]
    info <- paste(deparse1(f), "from", deparse1(cs[[3]]))
    ref <- coxph(f, cs[[2]], init = cs[[3]])
    best <- coxph(f, cs[[2]])
    expect_lt(ref$iter, 20, label = info)
    for (e in c("native", "cumulative")) {
      ours <- suppressWarnings(pelisk(f, cs[[2]], init = cs[[3]],
                                      control = pelisk_control(engine = e)))
      expect_true(ours$converged, info = info)
      expect_lt(rel_diff(coef(ours), coef(ref)), 1e-8, label = info)
      expect_lt(rel_diff(ours$loglik[2], best$loglik[2]), 1e-12, label = info)
    }
  }
})

test_that("all rows failing at one time give a zero coefficient like coxph", {
  d <- data.frame(time = rep(5, 6), status = 1, x = c(1, 3, 2, 5, 4, 4))
  ours <- pelisk(Surv(time, status) ~ x, d)
  ref <- coxph(Surv(time, status) ~ x, d)
  expect_equal(unname(coef(ours)), 0, tolerance = 1e-12)
  expect_lt(rel_diff(c(sqrt(diag(vcov(ours))), ours$loglik),
                     c(sqrt(diag(ref$var)), ref$loglik)), 1e-10)
})

test_that("a model with no covariates gives the null log-likelihood", {
  ours <- pelisk(Surv(time, status) ~ strata(sex), lung)
  ref <- coxph(Surv(time, status) ~ strata(sex), lung)
  expect_length(coef(ours), 0L)
  expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-12)
})

test_that("verbose = TRUE shows the native progress bar on every iteration", {
  f <- Surv(time, status) ~ age
  quiet <- pelisk(f, lung)
  header <- function(engine)
    sprintf("engine %s, %d rows, %d events, 1 coefficient(s)\n", engine,
            nrow(lung), sum(lung$status == 2))
  # The iteration lines as printed, checked for their form.
  iteration_lines <- function(out, engine, fit) {
    lines <- regmatches(out, gregexpr("iter +[0-9]+  [a-z]+ +loglik[^\r\n]*\n", out))[[1]]
    expect_length(lines, fit$iter)
    for (k in seq_along(lines))
      expect_match(lines[k], sprintf("^iter +%d  %-10s  loglik -[0-9.]+  Newton step\n$",
                                     k, engine))
    expect_identical(lines[fit$iter],
                     sprintf("iter %2d  %-10s  loglik %.10g  Newton step\n",
                             fit$iter, engine, fit$loglik[2]))
    lines
  }
  # One full evaluation of lung is one call of the routine: its bar is drawn
  # once, at 100% with all 20 cells, and ends the line.
  bar <- function(label)
    paste0("\r", formatC(label, width = -12), " W*X 100%|", strrep("#", 20), "|\n")

  out <- rawToChar(console_bytes(
    fit <- pelisk(f, lung, verbose = TRUE, control = pelisk_control(engine = "native"))))
  expect_identical(fit$engine, "native")
  expect_identical(coef(fit), coef(quiet))
  # A full evaluation at the start and at every Newton step's point.
  expect_identical(fit$evaluations, fit$iter + 1L)
  lines <- iteration_lines(out, "native", fit)
  expect_identical(out, paste0(header("native"), bar("start"),
                               paste0(lines, bar(paste("iter", seq_along(lines))),
                                      collapse = "")))

  # The cumulative engine draws no bar.
  out <- rawToChar(console_bytes(
    fit <- pelisk(f, lung, verbose = TRUE, control = pelisk_control(engine = "cumulative"))))
  expect_identical(fit$engine, "cumulative")
  expect_identical(coef(fit), coef(quiet))
  lines <- iteration_lines(out, "cumulative", fit)
  expect_identical(out, paste0(header("cumulative"), paste0(lines, collapse = "")))
})

test_that("coxph's arguments are accepted where pelisk fits the same, refused by name otherwise", {
  f <- Surv(time, status) ~ age + ph.ecog
  ref <- pelisk(f, lung)
  for (args in list(list(ties = "efron"), list(method = "efron"), list(ties = "efr"),
                    list(model = TRUE), list(model = FALSE), list(x = FALSE),
                    list(robust = FALSE))) {
    fit <- do.call(pelisk, c(list(f, lung), args))
    expect_identical(coef(fit), coef(ref), info = names(args))
  }
  fx <- pelisk(f, lung, x = TRUE)
  cx <- coxph(f, lung, x = TRUE)
  expect_equal(fx$x, cx$x, ignore_attr = c("assign", "contrasts"))
  expect_identical(dimnames(fx$x), dimnames(cx$x))
  refused <- list(
    list(args = list(ties = "exact"), arg = "ties", class = "pelisk_error_model"),
    list(args = list(method = "exact"), arg = "method", class = "pelisk_error_model"),
    list(args = list(ties = "kaplan"), arg = "ties", class = "pelisk_error_argument"),
    list(args = list(robust = NA), arg = "robust", class = "pelisk_error_argument"),
    list(args = list(istate = 1), arg = "istate", class = "pelisk_error_argument"),
    list(args = list(nocenter = "0"), arg = "nocenter",
         class = "pelisk_error_argument"),
    list(args = list(singular.ok = NA), arg = "singular.ok",
         class = "pelisk_error_argument"),
    list(args = list(iter = 3), arg = "iter", class = "pelisk_error_argument"),
    list(args = list(model = "yes"), arg = "model", class = "pelisk_error_argument"))
  for (r in refused) {
    err <- tryCatch(do.call(pelisk, c(list(f, lung), r$args)), error = identity)
    expect_s3_class(err, r$class)
    expect_identical(err$arg, r$arg, info = r$arg)
    expect_match(conditionMessage(err), paste0("`", r$arg), fixed = TRUE, info = r$arg)
  }
})

test_that("a subset that leaves no rows says so; missing values say theirs", {
  expect_error(pelisk(Surv(time, status) ~ age, lung, subset = age > 200),
               "`subset` leaves no rows", class = "pelisk_error_data")
  d <- lung[1:5, ]
  d$age <- NA
  expect_error(pelisk(Surv(time, status) ~ age, d), "missing values",
               class = "pelisk_error_data")
})

test_that("data without events give coxph's fit, with a classed warning", {
  d <- lung
  d$status <- 1
  f <- Surv(time, status - 1) ~ age + sex + strata(ph.ecog)
  expect_warning(fit <- pelisk(f, d), "no events", class = "pelisk_warning_data")
  ref <- coxph(f, d)
  expect_identical(names(coef(fit)), names(coef(ref)))
  expect_true(all(is.na(coef(fit))))
  expect_identical(fit$loglik, c(0, 0))
  expect_identical(fit$nevent, ref$nevent)
  expect_identical(fit$n, ref$n)
  expect_equal(fit$linear.predictors, unname(ref$linear.predictors))
  expect_false(fit$converged)
  # The methods that need no coefficient work on it.
  expect_output(print(fit), "number of events= 0")
  expect_equal(unname(residuals(fit)), unname(residuals(ref)))
  expect_identical(attr(logLik(fit), "df"), 0L)
})

test_that("errors and warnings show the call the user made", {
  err <- tryCatch(pelisk(Surv(time, status) ~ age, lung, init = 1:3), error = identity)
  expect_identical(err$call[[1L]], as.name("pelisk"))
  fit <- pelisk(Surv(time, status) ~ age + strata(sex), lung)
  err <- tryCatch(predict(fit, type = "nonsense"), error = identity)
  expect_identical(err$call[[1L]], as.name("predict"))
  err <- tryCatch(survfit(fit, conf.int = 2), error = identity)
  expect_identical(err$call[[1L]], as.name("survfit"))
  w <- tryCatch(anova(fit, foo = 1), warning = identity)
  expect_s3_class(w, "pelisk_warning_argument")
  expect_identical(w$call[[1L]], as.name("anova"))
  expect_match(paste(capture.output(try(pelisk(Surv(time, status) ~ age, lung,
                                                iter = 1), silent = FALSE),
                                    type = "message"), collapse = " "),
               "Error in pelisk(", fixed = TRUE)
})

test_that("a tie of more than 46,340 events (whose l^2 is no integer) fits as coxph fits it", {
  set.seed(31)
  n <- 50000
  d <- data.frame(time = c(rep(5, 47000), sample(1:20, n - 47000, TRUE)),
                  status = 1, x = rnorm(n))
  fit <- pelisk(Surv(time, status) ~ x, d)
  ref <- coxph(Surv(time, status) ~ x, d)
  expect_lt(rel_diff(coef(fit), coef(ref)), 1e-9)
  expect_lt(rel_diff(fit$loglik, ref$loglik), 1e-12)
})
