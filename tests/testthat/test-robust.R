# Robust (sandwich) variances: when a fit uses one, over which groups, and
# the numbers and printed lines, each checked against coxph on the same call.

withr::local_package("survival")

# One call for both functions: the same arguments, each fit run to the
# rounding limit.
robust_case <- function(name, ...) list(name = name, args = eval(substitute(alist(...))))
fit_pair <- function(case, env = parent.frame()) {
  p <- eval(as.call(c(quote(pelisk), case$args,
                      list(control = quote(pelisk_control(eps = 1e-12))))), env)
  r <- eval(as.call(c(quote(coxph), case$args,
                      list(control = quote(coxph.control(eps = 1e-12, toler.chol = 1e-13))))),
            env)
  list(pelisk = p, coxph = r)
}

litters <- transform(rats, sex = factor(sex))
two_events <- transform(lung, id = (seq_len(nrow(lung)) + 1L) %/% 2L)
# Case weights that are not whole numbers (which alone make the variance
# robust) and whole ones (which do not).
weighted_lung <- local({
  set.seed(11)
  transform(lung, w = runif(nrow(lung), 0.5, 2), w2 = sample(1:3, nrow(lung), TRUE))
})
weighted_bladder <- local({
  set.seed(12)
  transform(bladder2, w = runif(nrow(bladder2), 0.5, 2))
})

robust_cases <- list(
  robust_case("cluster(inst), rows with NA inst left out by na.action",
              Surv(time, status) ~ age + sex + cluster(inst), data = lung),
  robust_case("robust = TRUE: each row its own cluster",
              Surv(time, status) ~ age + sex + ph.ecog, data = lung, robust = TRUE),
  robust_case("the cluster argument, with na.exclude",
              Surv(time, status) ~ age + sex, data = lung, cluster = inst,
              na.action = na.exclude),
  robust_case("an id with repeated events",
              Surv(time, status) ~ rx + sex, data = litters, id = litter),
  robust_case("strata and a cluster",
              Surv(time, status) ~ age + ph.ecog + strata(sex) + cluster(inst), data = lung),
  robust_case("init and an offset",
              Surv(time, status) ~ age + offset(0.3 * sex) + ph.karno + cluster(inst),
              data = lung, init = c(0.01, -0.02)),
  robust_case("an aliased column",
              Surv(time, status) ~ age + sex + I(age + sex) + cluster(inst), data = lung),
  robust_case("a factor, one term beside the cluster",
              Surv(time, status) ~ factor(ph.ecog) + cluster(inst), data = lung),
  robust_case("robust = TRUE with an id: the ids are the clusters",
              Surv(time, status) ~ age + sex, data = two_events, id = id, robust = TRUE),
  robust_case("cluster and id both given: the cluster is used",
              Surv(time, status) ~ age + sex, data = two_events, id = id, cluster = inst),
  robust_case("(start, stop] data with cluster(id)",
              Surv(start, stop, event) ~ rx + number + size + cluster(id), data = bladder2),
  robust_case("(start, stop] data with an id of repeated events, strata",
              Surv(start, stop, event) ~ rx + number + size + strata(enum), data = bladder2,
              id = id),
  robust_case("(start, stop] data, Breslow ties, an id",
              Surv(start, stop, event) ~ rx + number + size, data = bladder2, id = id,
              ties = "breslow"),
  robust_case("weights that are not whole numbers: the rows are the clusters",
              Surv(time, status) ~ age + sex, data = weighted_lung, weights = w),
  robust_case("weights, a cluster, Breslow ties and init",
              Surv(time, status) ~ age + sex + cluster(inst), data = weighted_lung,
              weights = w, ties = "breslow", init = c(0.01, -0.2)),
  robust_case("(start, stop] data, fractional weights and no id: the rows",
              Surv(start, stop, event) ~ rx + number + size, data = weighted_bladder,
              weights = w),
  robust_case("(start, stop] data, fractional weights and an id",
              Surv(start, stop, event) ~ rx + number + size, data = weighted_bladder,
              weights = w, id = id)
)

test_that("robust fits agree with coxph: coefficients, both variances, the robust tests", {
  for (case in robust_cases) {
    f <- fit_pair(case)
    p <- f$pelisk
    r <- f$coxph
    ok <- !is.na(coef(r))
    agree <- function(a, b, what, tol = 1e-10, floor = 1e-12)
      expect_lt(rel_diff(a, b, floor), tol, label = paste0(case$name, ": ", what))
    expect_false(is.null(p$naive.var), info = case$name)
    expect_identical(is.na(coef(p)), is.na(coef(r)), info = case$name)
    agree(coef(p)[ok], coef(r)[ok], "coef")
    agree(p$naive.var[ok, ok], r$naive.var[ok, ok], "naive.var")
    agree(p$var[ok, ok], r$var[ok, ok], "var")
    expect_true(all(p$var[!ok, ] == 0) && all(p$var[, !ok] == 0), info = case$name)
    agree(p$rscore, r$rscore, "rscore")
    agree(p$wald.test, r$wald.test, "wald.test")
    agree(p$score, r$score, "score")
    # The concordance's standard error counts each cluster once.
    agree(p$concordance, r$concordance, "concordance")

    s <- summary(p)
    sr <- summary(r)
    expect_identical(colnames(s$coefficients), colnames(sr$coefficients))
    agree(s$coefficients[ok, ], sr$coefficients[ok, ], "s$coefficients")
    agree(s$conf.int[ok, ], sr$conf.int[ok, ], "s$conf.int")
    agree(s$robscore, sr$robscore, "s$robscore")
    agree(s$waldtest[["pvalue"]], sr$waldtest[["pvalue"]], "s$waldtest")
    expect_true(s$used.robust)
    agree(confint(p)[ok, ], confint(r)[ok, ], "confint")
    agree(predict(p, se.fit = TRUE)$se.fit, predict(r, se.fit = TRUE)$se.fit,
          "predict se.fit")
    # A curve's standard error takes the coefficients' part from the
    # robust variance, as coxph's does.
    if (!identical(attr(p$y, "type"), "counting") && is.null(p$weights)) {
      cp <- survfit(p)
      cr <- survfit(r)
      agree(cp$std.err, cr$std.err, "survfit std.err", tol = 1e-9, floor = 1e-8)
    }
  }
})

test_that("weighted dfbeta residuals of a weighted fit are coxph's, by id and by row", {
  f <- fit_pair(robust_cases[[length(robust_cases)]])
  id <- weighted_bladder$id
  for (args in list(list("dfbeta", collapse = id), list("dfbetas", collapse = id),
                    list("dfbeta", weighted = FALSE), list("score", weighted = TRUE),
                    list("martingale", weighted = TRUE))) {
    rp <- do.call(residuals, c(list(f$pelisk), args))
    rr <- do.call(residuals, c(list(f$coxph), args))
    expect_identical(dimnames(rp), dimnames(rr))
    expect_lt(rel_diff(rp, rr, floor = 1e-8), 1e-9)
  }
  by_id <- residuals(f$pelisk, "dfbeta", collapse = id)
  expect_lt(rel_diff(crossprod(by_id), f$pelisk$var), 1e-12)
})

test_that("dfbeta residuals, collapsed by cluster, are coxph's and sum to the robust variance", {
  case <- robust_cases[[3L]]
  f <- fit_pair(case)
  # The row that na.exclude left out has its own group, 0.
  inst <- ifelse(is.na(lung$inst), 0, lung$inst)
  for (type in c("dfbeta", "dfbetas")) {
    for (collapse in list(NULL, inst)) {
      rp <- if (is.null(collapse)) residuals(f$pelisk, type) else
        residuals(f$pelisk, type, collapse = collapse)
      rr <- if (is.null(collapse)) residuals(f$coxph, type) else
        residuals(f$coxph, type, collapse = collapse)
      expect_identical(dimnames(rp), dimnames(rr))
      expect_lt(rel_diff(rp, rr, floor = 1e-8), 1e-9)
    }
  }
  # Scaled Schoenfeld residuals and the proportional-hazards test are on
  # the model-based variance too.
  expect_lt(rel_diff(residuals(f$pelisk, "scaledsch"), residuals(f$coxph, "scaledsch")), 1e-9)
  expect_lt(rel_diff(cox_zph(f$pelisk)$table, cox.zph(f$coxph)$table), 1e-9)
  by_inst <- residuals(f$pelisk, "dfbeta", collapse = inst)
  expect_true(anyNA(by_inst["0", ]))
  expect_lt(rel_diff(crossprod(by_inst[rownames(by_inst) != "0", ]), f$pelisk$var), 1e-12)
})

test_that("which variance: coxph's rules for cluster, id and robust", {
  rules <- list(
    list(case = robust_case("an id with one event each: model-based",
                            Surv(time, status) ~ age, data = lung, id = seq_len(nrow(lung))),
         robust = FALSE),
    list(case = robust_case("robust = FALSE with no cluster",
                            Surv(time, status) ~ age, data = lung, robust = FALSE),
         robust = FALSE),
    list(case = robust_case("robust = NULL is not given",
                            Surv(time, status) ~ age + cluster(inst), data = lung, robust = NULL),
         robust = TRUE),
    list(case = robust_case("an id with repeated events",
                            Surv(time, status) ~ rx, data = litters, id = litter),
         robust = TRUE),
    list(case = robust_case("whole-number weights: model-based",
                            Surv(time, status) ~ age, data = weighted_lung, weights = w2),
         robust = FALSE),
    list(case = robust_case("fractional weights with robust = FALSE",
                            Surv(time, status) ~ age, data = weighted_lung, weights = w,
                            robust = FALSE),
         robust = FALSE))
  for (rule in rules) {
    f <- fit_pair(rule$case)
    expect_identical(is.null(f$pelisk$naive.var), !rule$robust, info = rule$case$name)
    expect_identical(is.null(f$coxph$naive.var), !rule$robust, info = rule$case$name)
    expect_lt(rel_diff(f$pelisk$var, f$coxph$var), 1e-10)
  }
  fit <- pelisk(Surv(time, status) ~ rx, litters, id = litter)
  expect_identical(fit$n.id, 100L)

  # A cluster with robust = FALSE is not used, with a warning as in coxph;
  # a cluster term beside the argument gives way to it.
  expect_warning(fit <- pelisk(Surv(time, status) ~ age, lung, cluster = inst, robust = FALSE),
                 "`cluster`.*not used", class = "pelisk_warning_argument")
  expect_null(fit$naive.var)
  # (the rows with no cluster are still left out)
  expect_equal(fit$var, vcov(pelisk(Surv(time, status) ~ age, lung, subset = !is.na(inst))))
  expect_warning(both <- pelisk(Surv(time, status) ~ age + cluster(sex), lung, cluster = inst),
                 "term is dropped", class = "pelisk_warning_argument")
  ref <- coxph(Surv(time, status) ~ age, lung, cluster = inst)
  expect_lt(rel_diff(both$var, ref$var), 1e-8)
  expect_identical(both$call$cluster, quote(inst))
})

test_that("the fit's call and formula show a cluster() term as the cluster argument", {
  fit <- pelisk(Surv(time, status) ~ age + cluster(inst) + sex, lung)
  ref <- coxph(Surv(time, status) ~ age + cluster(inst) + sex, lung)
  expect_identical(deparse(fit$call[-1L]), deparse(ref$call[-1L]))
  expect_identical(deparse(formula(fit)), deparse(formula(ref)))
  expect_identical(names(coef(fit)), c("age", "sex"))
  few <- lung[c("time", "status", "age", "inst")]
  dotted <- pelisk(Surv(time, status) ~ . + cluster(inst), few)
  dotted_ref <- coxph(Surv(time, status) ~ . + cluster(inst), few)
  expect_identical(deparse(dotted$call[-1L]), deparse(dotted_ref$call[-1L]))
  expect_lt(rel_diff(dotted$var, dotted_ref$var), 1e-8)
  # A frame built again has the fit's rows and its clusters.
  mf <- model.frame(fit, data = lung)
  mr <- model.frame(ref, data = lung)
  expect_identical(names(mf), names(mr))
  expect_identical(nrow(mf), fit$n)
  expect_identical(mf[["(cluster)"]], mr[["(cluster)"]])
  alone <- pelisk(Surv(time, status) ~ cluster(inst), lung)
  expect_length(coef(alone), 0L)
  # Refitting from the call keeps the clusters.
  again <- update(fit, . ~ . + ph.ecog)
  expect_lt(rel_diff(again$var, coxph(Surv(time, status) ~ age + sex + ph.ecog, lung,
                                      cluster = inst)$var), 1e-8)
})

test_that("missing clusters or ids that na.action kept, and robust fits of (start, stop] data without groups, are errors", {
  errs <- list(
    list(f = function() pelisk(Surv(time, status) ~ age + cluster(inst), lung,
                               na.action = na.pass), arg = "cluster"),
    list(f = function() pelisk(Surv(time, status) ~ age, lung, cluster = inst,
                               na.action = na.pass), arg = "cluster"),
    list(f = function() pelisk(Surv(time, status) ~ age, lung, id = inst,
                               na.action = na.pass), arg = "id"),
    list(f = function() pelisk(Surv(time, status) ~ age, lung, robust = "yes"),
         arg = "robust"),
    list(f = function() pelisk(Surv(start, stop, event) ~ rx, bladder2, robust = TRUE),
         arg = "robust"))
  for (e in errs) {
    err <- tryCatch(e$f(), error = identity)
    expect_s3_class(err, "pelisk_error_argument")
    expect_identical(err$arg, e$arg)
    expect_match(conditionMessage(err), paste0("`", e$arg, "`"), fixed = TRUE)
  }
})

test_that("anova() refuses fits with a robust variance, as for coxph", {
  robust <- pelisk(Surv(time, status) ~ age + sex + cluster(inst), lung)
  plain <- pelisk(Surv(time, status) ~ age + sex, lung, subset = !is.na(inst))
  expect_error(anova(robust), "robust variance", class = "pelisk_error_model")
  expect_error(anova(plain, robust), "argument 2 has a robust variance",
               class = "pelisk_error_model")
  expect_error(coxph_anova <- anova(coxph(Surv(time, status) ~ age + sex + cluster(inst), lung)),
               "robust")
  expect_s3_class(anova(plain), "anova")
})

# The printed coefficient table of a fit, from its header to the blank line
# after it.
coef_lines <- function(out) {
  head <- grep("^ +coef +exp\\(coef\\)", out)
  end <- head + which(out[-seq_len(head)] == "")[1L] - 1L
  out[head:end]
}

test_that("print and summary lay out the robust columns, the robust score test and the note as coxph", {
  withr::local_options(show.signif.stars = FALSE)
  f <- fit_pair(robust_cases[[1L]])
  out <- capture.output(print(f$pelisk))
  ref <- capture.output(print(f$coxph))
  expect_identical(coef_lines(out), coef_lines(ref))
  expect_match(coef_lines(out)[1L], "se\\(coef\\) robust se +z +p$")

  out <- capture.output(print(summary(f$pelisk)))
  ref <- capture.output(print(summary(f$coxph)))
  expect_identical(coef_lines(out), coef_lines(ref))
  ci <- function(o) o[grep("exp\\(-coef\\)", o) + 0:2]
  expect_identical(ci(out), ci(ref))
  robust_part <- function(o) regmatches(o, regexpr("Robust = [0-9.]+", o))
  expect_identical(robust_part(out), robust_part(ref))
  expect_length(robust_part(out), 1L)
  note <- function(o) o[grep("^  \\(Note:", o) + 0:1]
  expect_identical(note(out), note(ref))
  expect_length(note(out), 2L)

  # A model-based fit shows none of them.
  plain <- capture.output(print(summary(pelisk(Surv(time, status) ~ age, lung))))
  expect_false(any(grepl("robust|Robust|Note:", plain)))
})

test_that("concordance() counts clusters and case weights as coxph's does", {
  fits <- lapply(robust_cases[c(1L, 3L, 15L)], fit_pair, env = environment())
  for (f in fits) {
    cp <- concordance(f$pelisk)
    cr <- concordance(f$coxph)
    expect_lt(rel_diff(c(cp$concordance, cp$var), c(cr$concordance, cr$var)), 1e-10)
  }
  # Two fits with the clusters of the first: their covariance per cluster.
  small <- update(fits[[1L]]$pelisk, . ~ . - sex)
  small_ref <- update(fits[[1L]]$coxph, . ~ . - sex)
  cp <- concordance(fits[[1L]]$pelisk, small)
  cr <- concordance(fits[[1L]]$coxph, small_ref)
  expect_lt(rel_diff(cp$var, cr$var), 1e-10)
  expect_lt(rel_diff(cp$concordance, cr$concordance), 1e-10)
  # A cluster given to concordance() overrides the fit's.
  plain <- pelisk(Surv(time, status) ~ age + sex, lung, subset = !is.na(inst))
  given <- concordance(plain, cluster = lung$inst[!is.na(lung$inst)])
  expect_lt(rel_diff(given$var, concordance(fits[[1L]]$coxph)$var), 1e-10)
  expect_error(concordance(plain, cluster = 1:3), "`cluster`", class = "pelisk_error_argument")
})

test_that("tidy() and glance() give broom's robust columns for coxph", {
  skip_if_not_installed("broom")
  f <- fit_pair(robust_cases[[1L]])
  tp <- generics::tidy(f$pelisk, conf.int = TRUE)
  tr <- broom::tidy(f$coxph, conf.int = TRUE)
  expect_identical(names(tp), names(tr))
  expect_true("robust.se" %in% names(tp))
  for (col in setdiff(names(tr), "term"))
    expect_lt(rel_diff(tp[[col]], tr[[col]]), 1e-10)
  gp <- generics::glance(f$pelisk)
  gr <- broom::glance(f$coxph)
  for (col in c("statistic.robust", "p.value.robust", "statistic.wald", "p.value.wald",
                "std.error.concordance"))
    expect_lt(rel_diff(gp[[col]], gr[[col]]), 1e-10)
  expect_true(is.na(generics::glance(pelisk(Surv(time, status) ~ age, lung))$statistic.robust))
})
