# The rest of coxph's formula: tt() terms, strata() in an interaction and
# (start, stop] rows that start at -Inf, each against coxph through the
# methods coxph allows for it.

withr::local_package("survival")

# The fit's lines after its call, which names the fitting function.
printed <- function(x) {
  out <- capture.output(print(x))
  out[-seq_len(which(out == "")[1L])]
}

# Both fits of a case: pelisk's, and coxph's with x = TRUE, so that coxph's
# methods read the expanded model matrix rather than rebuild it.  The calls
# hold the tt function itself, so that coxph can rebuild its frame anywhere.
fit_pair <- function(case, env) {
  f <- case$formula
  environment(f) <- env
  extra <- case$args
  if (!is.null(case$tt)) extra$tt <- case$tt
  list(ours = eval(as.call(c(list(quote(pelisk), f, data = quote(d)), extra)), env),
       theirs = eval(as.call(c(list(quote(coxph), f, data = quote(d), x = TRUE),
                               extra)), env))
}

lung1 <- lung[!is.na(lung$ph.ecog), ]
lung1$w <- rep(1:3, length.out = nrow(lung1))

tt_cases <- list(
  list(name = "tt(age) and strata", data = lung1,
       formula = Surv(time, status) ~ ph.ecog + tt(age) + strata(sex),
       tt = function(x, t, ...) x * log(t + 20)),
  list(name = "two tt() terms, coxph's default tt", data = lung1,
       formula = Surv(time, status) ~ tt(age) + tt(ph.ecog), tt = NULL),
  list(name = "(start, stop] rows", data = heart,
       formula = Surv(start, stop, event) ~ age + tt(year) + surgery,
       tt = function(x, t, ...) x * t),
  list(name = "a tt function with two columns", data = lung1,
       formula = Surv(time, status) ~ sex + tt(age),
       tt = function(x, t, ...) cbind(x, x * t)),
  list(name = "one function per term, weights, Breslow ties", data = lung1,
       formula = Surv(time, status) ~ tt(age) + tt(wt.loss) + sex,
       tt = list(function(x, t, ...) x * t, function(x, t, ...) x * log(t)),
       args = list(weights = quote(w), ties = "breslow")))

# Predictions with their standard errors.  Without strata() in the formula,
# coxph's standard error of the expected events takes the expanded rows as
# one stratum while the expected events themselves come from the risk sets;
# pelisk takes the risk sets for both, and only the values are compared.
predict_se <- function(fit, type) {
  out <- predict(fit, type = type, se.fit = TRUE)
  if (type == "expected" && !length(survival::untangle.specials(terms(fit), "strata")$vars))
    out$se.fit <- NULL
  out
}

test_that("tt() terms fit as coxph fits them, one row per row at risk", {
  for (case in tt_cases) {
    d <- case$data
    p <- fit_pair(case, environment())
    ours <- p$ours
    theirs <- p$theirs
    info <- case$name
    expect_equal(coef(ours), coef(theirs), tolerance = 1e-9, info = info)
    expect_equal(vcov(ours), vcov(theirs), tolerance = 1e-8, info = info)
    expect_equal(ours$loglik, theirs$loglik, tolerance = 1e-10, info = info)
    expect_equal(logLik(ours), logLik(theirs), tolerance = 1e-10, info = info)
    expect_equal(ours$means, theirs$means, tolerance = 1e-10, info = info)
    expect_identical(ours$n, theirs$n, info = info)
    expect_equal(ours$nevent, theirs$nevent, info = info)
    # One value per expanded row, in coxph's order.
    expect_identical(unname(unclass(ours$y)), unname(unclass(theirs$y)), info = info)
    expect_equal(ours$linear.predictors, theirs$linear.predictors,
                 tolerance = 1e-9, info = info)
    expect_equal(ours$residuals, theirs$residuals, tolerance = 1e-9, info = info)
    expect_gt(length(ours$residuals), ours$n)
    expect_equal(model.matrix(ours), theirs$x, tolerance = 1e-12,
                 ignore_attr = TRUE, info = info)
    for (type in c("martingale", "deviance", "score", "schoenfeld", "dfbeta",
                   "dfbetas", "scaledsch"))
      expect_equal(residuals(ours, type), residuals(theirs, type),
                   tolerance = 1e-7, info = paste(info, type))
    for (type in c("lp", "risk", "expected", "terms"))
      expect_equal(predict_se(ours, type), predict_se(theirs, type),
                   tolerance = 1e-8, info = paste(info, type))
    expect_identical(printed(ours), printed(theirs), info = info)
    expect_identical(printed(summary(ours)), printed(summary(theirs)), info = info)
  }
})

test_that("anova of tt() fits: sequential on the risk sets, and nested fits as coxph", {
  case <- tt_cases[[1]]
  d <- case$data
  ours <- fit_pair(case, environment())$ours
  # coxph's own sequential table of a tt() fit refits without the risk sets;
  # the reference is coxph's fits of the formula cut after each term.
  cut <- list(Surv(time, status) ~ ph.ecog + strata(sex),
              Surv(time, status) ~ ph.ecog + tt(age) + strata(sex))
  ll <- vapply(cut, function(f) coxph(f, d, tt = case$tt)$loglik[2], 0)
  expect_equal(anova(ours)$loglik, c(ours$loglik[1], ll), tolerance = 1e-9)
  small <- list(name = "small", formula = Surv(time, status) ~ tt(age) + strata(sex),
                tt = case$tt)
  s <- fit_pair(small, environment())
  big <- fit_pair(case, environment())
  expect_equal(anova(s$ours, big$ours), anova(s$theirs, big$theirs),
               tolerance = 1e-8)
})

test_that("a tt() fit without y gives the same methods from its expanded frame", {
  f <- Surv(time, status) ~ ph.ecog + tt(age) + strata(sex)
  tt <- function(x, t, ...) x * log(t + 20)
  kept <- pelisk(f, lung1, tt = tt)
  bare <- pelisk(f, lung1, tt = tt, y = FALSE)
  expect_null(bare$y)
  expect_identical(model.response(model.frame(bare)), kept$y)
  for (type in c("deviance", "score", "schoenfeld"))
    expect_identical(residuals(bare, type), residuals(kept, type), info = type)
  expect_identical(anova(bare), anova(kept))
  # A frame rebuilt from the call is expanded as the fit's own was.
  for (fit in list(kept, pelisk(Surv(time, status) ~ tt(age) + tt(ph.ecog), lung1))) {
    frame <- model.frame(fit)
    fit$model <- NULL
    expect_identical(model.frame(fit), frame)
  }
})

test_that("what coxph refuses for tt() fits is refused with a classed error", {
  fit <- pelisk(Surv(time, status) ~ ph.ecog + tt(age) + strata(sex), lung1,
                tt = function(x, t, ...) x * t)
  refused <- list(survfit = function() survfit(fit),
                  cox_zph = function() cox_zph(fit),
                  concordance = function() concordance(fit),
                  newdata = function() predict(fit, newdata = lung1[1:3, ]))
  for (nm in names(refused))
    expect_error(refused[[nm]](), "tt() terms", fixed = TRUE,
                 class = "pelisk_error_model", info = nm)
  f <- Surv(time, status) ~ tt(age) + tt(ph.ecog)
  expect_error(pelisk(f, lung1, tt = rep(list(function(x, ...) x), 3)),
               "3 functions for 2 tt() terms", fixed = TRUE,
               class = "pelisk_error_argument")
  expect_error(pelisk(f, lung1, tt = "log"), "`tt`", class = "pelisk_error_argument")
  expect_error(pelisk(f, lung1, tt = function(x, ...) x[-1]),
               "must return one value", class = "pelisk_error_model")
  censored <- transform(lung1, status = 0)
  expect_error(pelisk(f, censored), "needs events", class = "pelisk_error_data")
})

# Each with the formulas cut after each covariate term, strata held: the
# sequential table that anova.coxph, which fails for these models, would
# give.
strata_cases <- list(
  list(name = "strata(sex) * ph.ecog", formula = Surv(time, status) ~ age + strata(sex) * ph.ecog,
       cut = list(~ age + strata(sex), ~ age + ph.ecog + strata(sex))),
  list(name = "strata(sex):ph.ecog", formula = Surv(time, status) ~ age + strata(sex):ph.ecog,
       cut = list(~ age + strata(sex))),
  list(name = "aliased: strata(ph.ecog) * age",
       formula = Surv(time, status) ~ strata(ph.ecog) * age + sex,
       cut = list(~ age + strata(ph.ecog), ~ age + sex + strata(ph.ecog))),
  list(name = "two strata variables", formula = Surv(time, status) ~ age * strata(sex, ph.ecog),
       cut = list(~ age + strata(sex, ph.ecog))))

test_that("strata() in an interaction fits as coxph fits it, through its methods", {
  d <- lung1
  nd <- data.frame(age = c(50, 70, 60), sex = c(1, 2, 2), ph.ecog = c(0, 1, 2))
  for (case in strata_cases) {
    info <- case$name
    p <- fit_pair(case, environment())
    ours <- p$ours
    theirs <- p$theirs
    expect_identical(names(coef(ours)), names(coef(theirs)), info = info)
    expect_equal(coef(ours), coef(theirs), tolerance = 1e-9, info = info)
    ok <- !is.na(coef(theirs))
    expect_equal(vcov(ours)[ok, ok], vcov(theirs)[ok, ok], tolerance = 1e-8, info = info)
    expect_equal(logLik(ours), logLik(theirs), tolerance = 1e-10, info = info)
    expect_identical(ours$assign, theirs$assign, info = info)
    expect_equal(ours$means, theirs$means, tolerance = 1e-12, info = info)
    expect_equal(model.matrix(ours), model.matrix(theirs), tolerance = 1e-12, info = info)
    expect_identical(printed(ours), printed(theirs), info = info)
    expect_identical(printed(summary(ours)), printed(summary(theirs)), info = info)
    for (type in c("martingale", "deviance", "score", "schoenfeld", "dfbeta"))
      expect_equal(residuals(ours, type), residuals(theirs, type),
                   tolerance = 1e-7, info = paste(info, type))
    for (type in c("lp", "risk", "expected", "terms"))
      expect_equal(predict(ours, type = type, se.fit = TRUE),
                   predict(theirs, type = type, se.fit = TRUE),
                   tolerance = 1e-8, info = paste(info, type))
    expect_equal(predict(ours, nd, se.fit = TRUE), predict(theirs, nd, se.fit = TRUE),
                 tolerance = 1e-8, info = info)
    ll <- vapply(case$cut, function(f)
      coxph(update(case$formula, f), d)$loglik[2], 0)
    expect_equal(anova(ours)$loglik, c(theirs$loglik[1], ll, theirs$loglik[2]),
                 tolerance = 1e-9, info = info)
    expect_equal(concordance(ours)$concordance, concordance(theirs)$concordance,
                 tolerance = 1e-10, info = info)
    expect_equal(cox_zph(ours)$table, cox.zph(theirs)$table, tolerance = 1e-7,
                 info = info)
    sa <- survfit(ours, newdata = nd)
    sb <- survfit(theirs, newdata = nd)
    expect_equal(sa$surv, sb$surv, tolerance = 1e-8, info = info)
    expect_equal(sa$std.err, sb$std.err, tolerance = 1e-7, info = info)
    # As coxph: no curve at the means when the strata interact.
    expect_error(survfit(ours), "`newdata`", class = "pelisk_error_argument")
  }
  # A model with and one without the interaction compare.
  ours <- anova(pelisk(Surv(time, status) ~ age + strata(sex) + ph.ecog, d),
                fit_pair(strata_cases[[1]], environment())$ours)
  theirs <- anova(coxph(Surv(time, status) ~ age + strata(sex) + ph.ecog, d),
                  coxph(strata_cases[[1]]$formula, d))
  expect_equal(ours, theirs, tolerance = 1e-8)
})

test_that("(start, stop] rows may start at -Inf, as at risk from the beginning", {
  h <- heart
  h$start[h$start == 0] <- -Inf
  f <- Surv(start, stop, event) ~ age + year + surgery + transplant
  ours <- pelisk(f, h)
  theirs <- coxph(f, h)
  finite <- pelisk(f, heart)
  expect_equal(coef(ours), coef(theirs), tolerance = 1e-9)
  expect_equal(vcov(ours), vcov(theirs), tolerance = 1e-8)
  expect_equal(ours$loglik, theirs$loglik, tolerance = 1e-10)
  expect_identical(unname(unclass(ours$y)[1:3, "start"]), rep(-Inf, 3))
  # The same risk sets as the data that start at 0, before every event.
  expect_equal(coef(ours), coef(finite), tolerance = 1e-12)
  expect_identical(printed(summary(ours)), printed(summary(theirs)))
  # (coxph's Schoenfeld residuals fail on -Inf starts.)
  for (type in c("martingale", "deviance", "score", "dfbeta"))
    expect_equal(residuals(ours, type), residuals(theirs, type), tolerance = 1e-8,
                 info = type)
  expect_equal(residuals(ours, "schoenfeld"), residuals(finite, "schoenfeld"),
               tolerance = 1e-10)
  for (type in c("lp", "expected"))
    expect_equal(predict(ours, type = type, se.fit = TRUE),
                 predict(theirs, type = type, se.fit = TRUE), tolerance = 1e-8,
                 info = type)
  expect_equal(survfit(ours)$surv, survfit(theirs)$surv, tolerance = 1e-8)
  expect_equal(concordance(ours)$concordance, concordance(theirs)$concordance,
               tolerance = 1e-10)
  expect_equal(anova(ours), anova(theirs), tolerance = 1e-8)
})
