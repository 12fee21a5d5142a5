# Methods of a fitted model, checked against coxph where it reports the same
# quantity.

withr::local_package("survival")

f_strat <- Surv(time, status) ~ age + sex + ph.ecog + strata(sex)
fit <- pelisk(f_strat, lung)
ref <- coxph(f_strat, lung)

test_that("coef, vcov, logLik and nobs give what coxph gives", {
  expect_identical(names(coef(fit)), c("age", "sex", "ph.ecog"))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  ok <- !is.na(coef(ref))
  expect_equal(vcov(fit)[ok, ok], vcov(ref)[ok, ok], tolerance = 1e-10)
  ll <- logLik(fit)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "df"), 2L)
  expect_equal(as.numeric(ll), as.numeric(logLik(ref)), tolerance = 1e-9)
  expect_equal(nobs(fit), nobs(ref))
  expect_equal(AIC(fit), AIC(ref), tolerance = 1e-9)
  expect_equal(BIC(fit), BIC(ref), tolerance = 1e-9)
})

test_that("print shows the coefficient table and the likelihood-ratio test", {
  out <- capture.output(print(fit))
  expect_true(any(grepl("^ +coef +exp\\(coef\\) +se\\(coef\\) +z +p$", out)))
  expect_true(any(grepl("^ph.ecog +0.4624", out)))
  expect_true(any(grepl("^sex +NA +NA", out)))
  expect_true(any(grepl("Likelihood ratio test=19.48  on 2 df", out, fixed = TRUE)))
  expect_true(any(grepl("n= 227, number of events= 164", out, fixed = TRUE)))
  expect_true(any(grepl("1 observation deleted due to missingness", out)))
})

test_that("summary adds confidence intervals for exp(coef) and the three tests", {
  s <- summary(fit)
  sr <- summary(ref)
  ok <- !is.na(coef(ref))
  expect_equal(s$conf.int[ok, ], sr$conf.int[ok, ], tolerance = 1e-10)
  expect_equal(s$coefficients[ok, ], sr$coefficients[ok, ], tolerance = 1e-10)
  for (t in c("logtest", "sctest"))
    expect_equal(s[[t]], sr[[t]], tolerance = 1e-10, info = t)
  expect_equal(s$waldtest, sr$waldtest, tolerance = 1e-10)
  s90 <- summary(fit, conf.int = 0.9)
  expect_equal(s90$conf.int[ok, 3:4], summary(ref, conf.int = 0.9)$conf.int[ok, 3:4],
               tolerance = 1e-10)
  expect_identical(colnames(s90$conf.int)[3:4], c("lower .90", "upper .90"))
  out <- capture.output(print(s))
  expect_true(any(grepl("lower .95", out, fixed = TRUE)))
  expect_true(any(grepl("^Score \\(logrank\\) test", out)))
  expect_error(summary(fit, conf.int = 95), "`conf.int`")
})

test_that("print and summary print as coxph's, character for character", {
  lung2 <- lung
  lung2$ecog <- factor(lung2$ph.ecog)
  # Lines after the call, which names the fitting function.
  body <- function(out) out[-seq_len(which(out == "")[1L])]
  cases <- list(
    list(f_strat, lung2, NULL),                       # an aliased column
    list(Surv(time, status) ~ ecog + age + wt.loss, lung2, quote(na.exclude)),
    list(Surv(time, status) ~ rx + age + nodes + strata(etype), colon, NULL),
    list(Surv(time, status) ~ rx + age + cluster(id), colon, NULL),  # robust
    list(Surv(start, stop, event) ~ age + year + surgery + transplant, heart, NULL),
    # A factor of four levels; p-values from 0.2 down to 1e-9.
    list(Surv(time, status) ~ trt + karno + celltype, veteran, NULL))
  shows <- list(print = function(f) print(f),
                digits = function(f) print(f, digits = 3),
                summary = function(f) print(summary(f)),
                nostars = function(f) print(summary(f), signif.stars = FALSE))
  for (k in seq_along(cases)) {
    d <- cases[[k]][[2]]
    na <- cases[[k]][[3]]
    call_of <- function(fun) as.call(c(list(fun, cases[[k]][[1]], data = quote(d)),
                                       if (!is.null(na)) list(na.action = na)))
    ours <- eval(call_of(quote(pelisk)))
    theirs <- eval(call_of(quote(coxph)))
    for (s in names(shows))
      expect_identical(body(capture.output(shows[[s]](ours))),
                       body(capture.output(shows[[s]](theirs))),
                       info = paste(k, s))
    so <- summary(ours)
    st <- summary(theirs)
    expect_identical(setdiff(names(st), names(so)), character(0), info = k)
    # coxph's summary rounds the Wald statistic; the fit keeps it exact.
    expect_identical(so$waldtest[["test"]], round(ours$wald.test, 2), info = k)
    expect_equal(so$waldtest, st$waldtest, tolerance = 1e-10, info = k)
    expect_equal(ours$wald.test, theirs$wald.test, tolerance = 1e-8, info = k)
  }
})

test_that("printing a design shows its strata", {
  d <- cox_design(c(1, 2, 3, 4), c(1, 0, 1, 1), c("a", "a", "b", "b"))
  out <- capture.output(print(d))
  expect_match(out[1], "4 rows, 3 failures, 2 strata")
})

# Terms compared without the list of specials, which names the specials
# each function knows (coxph knows frailty() and others pelisk does not fit);
# the specials the formula uses must agree.
comparable_terms <- function(tt) {
  sp <- attr(tt, "specials")
  attr(tt, "specials") <- sp[!vapply(sp, is.null, logical(1))]
  tt
}
comparable_frame <- function(mf) {
  attr(mf, "terms") <- comparable_terms(attr(mf, "terms"))
  mf
}

test_that("model.frame, model.matrix, terms, formula, confint, extractAIC are coxph's", {
  # The fixture's formulas cannot see the data, so these work from what the
  # fit keeps, as coxph's do when it keeps its model frame.
  for (case in postfit_cases) {
    f <- fit_both(case)
    p <- f$pelisk
    r <- f$coxph
    expect_equal(comparable_frame(model.frame(p)), comparable_frame(model.frame(r)),
                 info = case$name)
    expect_equal(model.matrix(p), model.matrix(r), info = case$name)
    expect_equal(comparable_terms(terms(p)), comparable_terms(terms(r)), info = case$name)
    expect_equal(formula(p), formula(r), info = case$name)
    ok <- !is.na(coef(r))
    expect_equal(confint(p)[ok, ], confint(r)[ok, ], tolerance = 1e-10, info = case$name)
    expect_equal(confint(p, "age", level = 0.8), confint(r, "age", level = 0.8),
                 tolerance = 1e-10, info = case$name)
    expect_equal(extractAIC(p), extractAIC(r), tolerance = 1e-9, info = case$name)
    expect_equal(extractAIC(p, k = log(p$nevent)), extractAIC(r, k = log(r$nevent)),
                 tolerance = 1e-9, info = case$name)
  }
})

test_that("model.frame and model.matrix take other data, as for coxph", {
  case <- postfit_cases[[2]]
  f <- fit_both(case)
  rows <- case$data[1:30, ]
  expect_equal(comparable_frame(model.frame(f$pelisk, data = rows, na.action = na.omit)),
               comparable_frame(model.frame(f$coxph, data = rows, na.action = na.omit)))
  expect_equal(model.matrix(f$pelisk, data = rows), model.matrix(f$coxph, data = rows))
  expect_error(confint(f$pelisk, level = 2), "`level`", class = "pelisk_error_argument")
})

test_that("the fit keeps coxph's concordance, martingale residuals and summary's rsq", {
  for (case in postfit_cases) {
    both <- fit_both(case)
    p <- both$pelisk
    r <- both$coxph
    expect_equal(p$concordance, r$concordance, tolerance = 1e-10, info = case$name)
    expect_identical(names(p$concordance), names(r$concordance))
    expect_equal(p$residuals, r$residuals, tolerance = 1e-9, info = case$name)
    expect_identical(names(p$residuals), names(r$residuals), info = case$name)
    expect_equal(summary(p)$rsq, summary(r)$rsq, tolerance = 1e-10, info = case$name)
  }
})

test_that("the concordance is a component computed at the fit, by pelisk's own code; then summary() and glance() do no model work", {
  ns <- asNamespace("pelisk")
  counter <- new.env()
  counter$own <- 0L
  counter$survival <- 0L
  counter$work <- 0L
  tracer <- function(field) bquote(assign(.(field), get(.(field), envir = .(counter)) + 1L,
                                          envir = .(counter)))
  suppressMessages({
    trace("concordancefit", tracer = tracer("survival"), where = asNamespace("survival"),
          print = FALSE)
    trace("concordance_counts", tracer = tracer("own"), where = ns, print = FALSE)
  })
  on.exit(suppressMessages({
    untrace("concordancefit", where = asNamespace("survival"))
    untrace("concordance_counts", where = ns)
  }), add = TRUE)
  fit <- pelisk(f_strat, lung)
  expect_identical(counter$own, 1L)
  expect_true("concordance" %in% names(fit))
  expect_identical(unclass(fit)$concordance, fit$concordance)
  expect_identical(fit[["concordance"]], fit$concordance)
  expect_true(any(grepl("concordance", capture.output(str(unclass(fit))), fixed = TRUE)))
  expect_equal(fit$concordance, ref$concordance, tolerance = 1e-10)
  # The fit's component is the fit's: a copy with other linear predictors
  # keeps it, while concordance() computes from what it is given.
  other <- fit
  other$linear.predictors <- -fit$linear.predictors
  expect_identical(other$concordance, fit$concordance)
  expect_equal(survival::concordance(other)$concordance,
               1 - unname(fit$concordance["concordance"]), tolerance = 1e-12)
  expect_identical(counter$survival, 0L)
  # Read back from a file, it keeps its concordance.
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(fit, path)
  expect_identical(readRDS(path)$concordance, fit$concordance)
  before <- counter$own
  hit <- tracer("work")
  suppressMessages({
    trace("efron_pieces_ix", tracer = hit, where = ns, print = FALSE)
    trace("fitted_state", tracer = hit, where = ns, print = FALSE)
  })
  on.exit(suppressMessages({
    untrace("efron_pieces_ix", where = ns)
    untrace("fitted_state", where = ns)
  }), add = TRUE)
  s <- summary(fit)
  capture.output(print(s))
  if (requireNamespace("generics", quietly = TRUE)) generics::glance(fit)
  residuals(fit)
  expect_identical(counter$work, 0L)
  expect_identical(counter$own, before)
  expect_equal(unname(s$concordance), unname(summary(ref)$concordance), tolerance = 1e-10)
})
