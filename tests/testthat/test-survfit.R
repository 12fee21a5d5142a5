# survfit() against coxph's survfit() for every (data set, formula) case: the
# curve at the means, curves for new rows (with and without their strata),
# the variance options, and survival's methods for "survfit" objects.

# The objects without their calls, which name different functions.
curve_fields <- function(x) {
  x$call <- NULL
  unclass(x)
}

test_that("survfit gives coxph's curves, standard errors and limits", {
  for (case in postfit_cases) {
    f <- fit_both(case)
    new <- case_newdata(case)
    # The case's strata variables, which the rows without them leave out.
    svars <- intersect(all.vars(case$formula), c("sex", "celltype", "etype"))
    if (!grepl("strata(", deparse1(case$formula), fixed = TRUE)) svars <- NULL
    calls <- list(
      list(),
      list(newdata = new),
      list(newdata = new[2, ]),
      list(newdata = new[setdiff(names(new), svars)]),
      list(conf.type = "log-log", conf.int = 0.9),
      list(ctype = 1, conf.type = "plain"),
      list(newdata = new[3:5, ], conf.type = "logit", censor = FALSE),
      list(conf.type = "arcsin", type = "aalen"),
      list(se.fit = FALSE),
      list(newdata = new[1:3, ], start.time = 100))
    for (args in calls) {
      info <- paste(case$name, paste(names(args), collapse = " "))
      ours <- do.call(survfit, c(list(f$pelisk), args))
      theirs <- do.call(survfit, c(list(f$coxph), args))
      expect_s3_class(ours, c("survfitcox", "survfit"), exact = TRUE)
      expect_equal(curve_fields(ours), curve_fields(theirs), tolerance = 1e-9,
                   info = info)
    }
  }
})

test_that("survival's print, summary, quantile, plot and lines work on the curves", {
  case <- postfit_cases[[2]]
  f <- fit_both(case)
  new <- data.frame(age = c(55, 70), ph.ecog = c(0, 2), sex = c(1, 2))
  for (args in list(list(), list(newdata = new), list(newdata = new[1:2]))) {
    ours <- do.call(survfit, c(list(f$pelisk), args))
    theirs <- do.call(survfit, c(list(f$coxph), args))
    ours$call <- theirs$call <- NULL
    expect_identical(capture.output(print(ours)), capture.output(print(theirs)))
    so <- summary(ours, times = c(100, 300, 500))
    st <- summary(theirs, times = c(100, 300, 500))
    for (field in c("time", "n.risk", "n.event", "surv", "std.err", "lower", "upper",
                    "cumhaz", "strata"))
      expect_equal(so[[field]], st[[field]], tolerance = 1e-9, info = field)
    expect_equal(quantile(ours, c(0.25, 0.5)), quantile(theirs, c(0.25, 0.5)),
                 tolerance = 1e-9)
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  sf <- survfit(f$pelisk)
  expect_silent(plot(sf, col = 1:2, conf.int = TRUE))
  expect_silent(lines(survfit(f$pelisk, newdata = new), col = 3))
})

test_that("survfit refuses what it cannot give, naming the argument", {
  case <- postfit_cases[[2]]
  fit <- pelisk(case$formula, data = case$data)
  expect_error(survfit(fit, newdata = data.frame(age = 60)),
               class = "pelisk_error_argument", regexp = "`newdata` has no column `ph.ecog`")
  expect_error(survfit(fit, stype = 1), class = "pelisk_error_argument", regexp = "`stype`")
  expect_error(survfit(fit, conf.type = "wide"), class = "pelisk_error_argument",
               regexp = "`conf.type`")
  expect_error(survfit(fit, newdata = data.frame(age = 60, ph.ecog = 1, sex = 3)),
               class = "pelisk_error_argument", regexp = "strata the fit does not have")
})

test_that("a model with strata and no covariates gives coxph's curves and expectations", {
  f <- surv_formula(Surv(time, status) ~ strata(sex))
  fit <- pelisk(f, survival::lung)
  ref <- survival::coxph(f, survival::lung, model = TRUE)
  expect_equal(curve_fields(survfit(fit)), curve_fields(survfit(ref)), tolerance = 1e-9)
  expect_equal(residuals(fit), residuals(ref), tolerance = 1e-9)
  expect_equal(predict(fit, type = "expected"), predict(ref, type = "expected"),
               tolerance = 1e-9)
  expect_error(residuals(fit, type = "score"), class = "pelisk_error_argument",
               regexp = "needs covariates")
})

test_that("start.time leaving a stratum without rows gives it an empty curve, as coxph does", {
  lung <- survival::lung
  f <- surv_formula(Surv(time, status) ~ age + strata(ph.ecog))
  fit <- pelisk(f, lung)
  ref <- survival::coxph(f, lung, model = TRUE)
  # ph.ecog = 3 has no row after 200; after 850 only ph.ecog = 0 has events
  # and ph.ecog = 1 has rows without any.
  new <- data.frame(age = c(50, 70, 60), ph.ecog = c(3, 1, 0))
  calls <- list(
    list(start.time = 200),
    list(start.time = 200, newdata = new),
    list(start.time = 200, newdata = new["age"]),
    list(start.time = 200, newdata = new[1, ]),
    list(start.time = 200, censor = FALSE, conf.type = "log-log"),
    list(start.time = 200, newdata = new["age"], censor = FALSE),
    list(start.time = 200, newdata = new, se.fit = FALSE, ctype = 1),
    list(start.time = 850),
    list(start.time = 850, newdata = new),
    list(start.time = 850, newdata = new["age"], conf.type = "plain"))
  for (args in calls) {
    info <- paste(names(args), args, collapse = " ")
    ours <- do.call(survfit, c(list(fit), args))
    theirs <- do.call(survfit, c(list(ref), args))
    expect_s3_class(ours, c("survfitcox", "survfit"), exact = TRUE)
    expect_equal(curve_fields(ours), curve_fields(theirs), tolerance = 1e-10, info = info)
  }
  empty <- survfit(fit, start.time = 200)
  expect_identical(empty$strata[["ph.ecog=3"]], 0L)
  expect_identical(empty$n[4], 0L)
  expect_error(survfit(fit, start.time = 2000), "`start.time` leaves no events",
               class = "pelisk_error_argument")
})

# A survfit object's fields per time, and those with a column per curve.
times_fields <- c("time", "n.risk", "n.event", "n.censor")
curve_columns <- c("surv", "cumhaz", "std.err", "lower", "upper")

test_that("models without covariates give coxph's curves for new rows", {
  lung <- survival::lung
  new <- lung[c(1, 2, 7, 12, 30), ]
  # Without an offset every row has the baseline's curve, which coxph gives
  # once; with one each row has its own curve, the one coxph gives for that
  # row alone (its curves for several rows recycle the rows' risk scores
  # along the times).
  cases <- list(list(formula = Surv(time, status) ~ 1, curves = 1L),
                list(formula = Surv(time, status) ~ offset(0.02 * age),
                     curves = nrow(new)))
  for (case in cases) {
    f <- surv_formula(case$formula)
    fit <- pelisk(f, lung)
    ref <- survival::coxph(f, lung, model = TRUE)
    info <- deparse1(f)
    for (args in list(list(newdata = new[2, ]),
                      list(newdata = new[2, ], start.time = 100, conf.type = "plain"),
                      list(newdata = new[2, ], ctype = 1, se.fit = FALSE),
                      list(newdata = data.frame(age = 65), censor = FALSE)))
      expect_equal(curve_fields(do.call(survfit, c(list(fit), args))),
                   curve_fields(do.call(survfit, c(list(ref), args))),
                   tolerance = 1e-10, info = paste(info, names(args)))
    many <- survfit(fit, newdata = new)
    expect_identical(NCOL(many$surv), case$curves, info = info)
    for (i in seq_len(case$curves)) {
      theirs <- survfit(ref, newdata = new[i, ])
      for (field in times_fields)
        expect_equal(many[[field]], theirs[[field]], info = paste(info, field))
      for (field in curve_columns)
        expect_equal(unname(as.matrix(many[[field]])[, i]), theirs[[field]],
                     tolerance = 1e-10, info = paste(info, i, field))
    }
    if (case$curves > 1L)
      expect_identical(colnames(many$surv), rownames(new), info = info)
  }
})

test_that("models with strata and no covariates give each stratum's curve for new rows", {
  lung <- survival::lung
  new <- lung[c(1, 2, 7, 12, 30), ]
  # coxph's survfit() stops on new data for these models.  With no
  # coefficients a stratum's baseline is that of its rows fitted alone, and
  # a row's curve does not depend on where the offsets are centred: the
  # reference is coxph's curve from the stratum's rows.
  fields <- c(times_fields, curve_columns)
  cases <- list(list(rhs = ~ 1, curves = 1L),
                list(rhs = ~ offset(0.02 * age), curves = nrow(new)))
  for (case in cases) {
    rhs <- case$rhs[[2L]]
    f <- surv_formula(eval(bquote(Surv(time, status) ~ .(rhs) + strata(sex))))
    alone <- surv_formula(eval(bquote(Surv(time, status) ~ .(rhs))))
    fit <- pelisk(f, lung)
    own <- lapply(1:2, function(s)
      survival::coxph(alone, lung[lung$sex == s, ], model = TRUE))
    info <- deparse1(f)
    # Rows with their strata: each row gets its own stratum's curve.
    picked <- survfit(fit, newdata = new)
    expect_identical(names(picked$strata), rownames(new), info = info)
    at <- split(seq_along(picked$time), rep(seq_len(nrow(new)), picked$strata))
    for (i in seq_len(nrow(new))) {
      theirs <- survfit(own[[new$sex[i]]], newdata = new[i, ])
      expect_identical(picked$n[i], theirs$n, info = info)
      for (field in fields)
        expect_equal(picked[[field]][at[[i]]], theirs[[field]], tolerance = 1e-10,
                     info = paste(info, i, field))
    }
    # Rows without them: every stratum's curves, once or for each row.
    every <- survfit(fit, newdata = new["age"])
    expect_identical(names(every$strata), c("sex=1", "sex=2"), info = info)
    expect_identical(NCOL(every$surv), case$curves, info = info)
    at <- split(seq_along(every$time), rep(1:2, every$strata))
    for (s in 1:2) for (i in seq_len(case$curves)) {
      theirs <- survfit(own[[s]], newdata = new[i, ])
      for (field in times_fields)
        expect_equal(every[[field]][at[[s]]], theirs[[field]], info = paste(info, field))
      for (field in curve_columns)
        expect_equal(unname(as.matrix(every[[field]])[at[[s]], i]), theirs[[field]],
                     tolerance = 1e-10, info = paste(info, s, i, field))
    }
  }
  # Without an offset the curves for any rows are those at the baseline.
  fit <- pelisk(surv_formula(Surv(time, status) ~ strata(sex)), lung)
  expect_equal(curve_fields(survfit(fit, newdata = new["age"])),
               curve_fields(survfit(fit)))
})

test_that("cumulative sums restarted at each stratum are each stratum's cumsum() to the bit", {
  set.seed(4)
  mixed <- c(1e-300, 1, 1e15, 3.3, -1e15, 1/3, 2^-60, 7e200, -7e200, 0.1, 0.2, 0.3)
  cases <- list(
    mixed = list(x = mixed, sizes = c(3L, 0L, 4L, 5L)),
    one_run = list(x = mixed, sizes = length(mixed)),
    empty_ends = list(x = mixed, sizes = c(0L, 6L, 6L, 0L)),
    random = list(x = rexp(5000) * 10^runif(5000, -8, 8),
                  sizes = tabulate(sample.int(900, 5000, TRUE), 900)),
    not_finite = list(x = c(1, Inf, 2, NaN, 3, 4, NA, 5, -Inf, 6),
                      sizes = c(2L, 2L, 3L, 1L, 2L)),
    huge = list(x = c(1e300, 1e300, 1, 0.1, 3), sizes = c(2L, 3L)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    run <- factor(rep.int(seq_along(cs$sizes), cs$sizes), levels = seq_along(cs$sizes))
    want <- unsplit(lapply(split(cs$x, run), cumsum), run)
    expect_identical(pelisk:::run_cumsum(cs$x, cs$sizes), want, info = nm)
  }
})

test_that("curves and expected events of many small strata are coxph's, with weights, (start, stop] rows and start.time", {
  withr::local_package("survival")
  set.seed(8)
  ns <- 300
  k <- sample(2:6, ns, replace = TRUE)
  n <- sum(k)
  d <- data.frame(g = rep.int(seq_len(ns), k), x1 = rnorm(n), x2 = rnorm(n),
                  time = ceiling(10 * rexp(n)), status = rbinom(n, 1, 0.7),
                  w = runif(n, 0.3, 2))
  # (every stratum with an event, which survival's curves of (start, stop]
  # data need)
  d$status[!duplicated(d$g)] <- 1L
  d$start <- pmax(0, d$time - sample(1:5, n, replace = TRUE))
  cases <- list(
    plain = list(f = Surv(time, status) ~ x1 + x2 + strata(g), args = list()),
    weights = list(f = Surv(time, status) ~ x1 + x2 + strata(g),
                   args = list(weights = d$w, robust = FALSE)),
    breslow = list(f = Surv(time, status) ~ x1 + x2 + strata(g),
                   args = list(ties = "breslow")),
    counting = list(f = Surv(start, time, status) ~ x1 + x2 + strata(g),
                    args = list(weights = d$w, robust = FALSE)))
  fields <- c("n", "time", "n.risk", "n.event", "n.censor", "strata", "surv",
              "cumhaz", "std.err", "lower", "upper")
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- do.call(pelisk, c(list(cs$f, data = d), cs$args))
    ref <- do.call(survival::coxph, c(list(cs$f, data = d),
                                      modifyList(list(ties = "efron"), cs$args)))
    # (survival's curves of (start, stop] data after start.time fail on the
    # strata that it leaves without events)
    for (st in if (nm == "counting") list(NULL) else list(NULL, 4)) {
      sa <- if (is.null(st)) list() else list(start.time = st)
      got <- do.call(survfit, c(list(fit), sa))
      # (survival warns of the strata of (start, stop] rows without events)
      want <- suppressWarnings(do.call(survfit, c(list(ref), sa)))
      for (f in fields)
        expect_equal(got[[f]], want[[f]], tolerance = 1e-9,
                     info = paste(nm, if (!is.null(st)) "start.time", f))
    }
    # Expected events, each row read in its own stratum's cumulative hazard:
    # the fitted rows, and new rows before, between and after its times (of
    # right-censored data: on new (start, stop] rows coxph's standard errors
    # are not pelisk's).
    nd <- d[c(2, 50, 400, 401), ]
    nd$time <- c(0.5, nd$time[2:3], 99)
    for (newdata in if (nm == "counting") list(NULL) else list(NULL, nd)) {
      pa <- list(type = "expected", se.fit = TRUE)
      if (!is.null(newdata)) pa$newdata <- newdata
      got <- do.call(predict, c(list(fit), pa))
      want <- suppressWarnings(do.call(predict, c(list(ref), pa)))
      expect_equal(unname(got$fit), unname(want$fit), tolerance = 1e-9, info = nm)
      expect_equal(unname(got$se.fit), unname(want$se.fit), tolerance = 1e-8, info = nm)
    }
    nd <- d[c(2, 50, 400), ]
    got <- survfit(fit, newdata = nd)
    want <- suppressWarnings(survfit(ref, newdata = nd))
    for (f in c("strata", "surv", "std.err"))
      expect_equal(got[[f]], want[[f]], tolerance = 1e-9, ignore_attr = TRUE,
                   info = paste(nm, "newdata", f))
  }
})
