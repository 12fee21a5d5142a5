# Hard but legitimate input: case weights, offsets, times and covariates on
# scales far from 1, the robust variance at its edges (one cluster, fewer
# clusters than coefficients, one event per cluster, clusters across
# strata), and the residuals that are exactly zero or need a defined
# weighted deviance.  Each case is coxph's numbers (run tight), the
# invariance that holds for a scale of the weights, or a named condition.

withr::local_package("survival")

hard_lung <- local({
  set.seed(23)
  d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "inst")])
  d$status <- d$status - 1
  d$w <- runif(nrow(d), 0.2, 3)
  # An offset of moderate size, a multiple of 2^-8 so that a shift by 1e12
  # keeps every digit of it.
  d$o <- round(0.02 * (d$age - 60) * 256) / 256
  d
})
hard_bladder <- transform(bladder2, w = rep(c(1.5, 0.5), length.out = nrow(bladder2)))
hard_formula <- Surv(time, status) ~ age + sex + ph.ecog
tight <- pelisk_control(eps = 1e-12)

# A call of pelisk() and one of coxph() from the same arguments (alist),
# each run to the rounding limit; the conditions pelisk raised are kept.
hard_call <- function(args, control = tight) {
  conds <- list()
  fit <- withCallingHandlers(
    eval(as.call(c(quote(pelisk), args, list(control = control)))),
    warning = function(w) {
      conds[[length(conds) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  list(fit = fit, warnings = conds)
}
hard_coxph <- function(args, timefix = TRUE) {
  eval(as.call(c(quote(coxph), args, list(control = coxph.control(
    eps = 1e-12, toler.chol = 1e-13, timefix = timefix)))))
}

# The fit's numbers against coxph's: coefficients, variances, log-likelihood
# and tests.  With `units`, coxph's fit is of the covariates in other units:
# its coefficients are ours times the units.
expect_coxph_numbers <- function(ours, ref, info, tol = 1e-9, units = 1) {
  u <- rep_len(units, length(coef(ours)))
  expect_lt(rel_diff(coef(ours) * u, coef(ref)), tol, label = paste(info, "coef"))
  expect_lt(rel_diff(ours$var * tcrossprod(u), ref$var), tol, label = paste(info, "var"))
  expect_identical(is.null(ours$naive.var), is.null(ref$naive.var), info = info)
  if (!is.null(ref$naive.var))
    expect_lt(rel_diff(ours$naive.var * tcrossprod(u), ref$naive.var), tol,
              label = paste(info, "naive.var"))
  expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-12, label = paste(info, "loglik"))
  expect_lt(rel_diff(c(ours$score, ours$wald.test), c(ref$score, ref$wald.test)),
            tol, label = paste(info, "tests"))
}

# What holds for weights times c, against the fit on the weights as given:
# the same coefficients, the model-based variance divided by c, the robust
# variance unchanged, the variance that coxph's rule picks for the weights
# times c (model-based for whole numbers, robust otherwise), and the
# log-likelihood c (loglik - log(c) x the events' weight), the score test
# times c and the Wald test unchanged on the robust variance, times c on the
# model-based one.  `clustered`: the fit has clusters, so its variance is
# robust whatever the weights.
expect_weight_invariance <- function(ours, base, c, weights, status, info,
                                     clustered = FALSE) {
  expect_lt(rel_diff(coef(ours), coef(base)), 1e-12, label = paste(info, "coef"))
  naive <- function(f) if (is.null(f$naive.var)) f$var else f$naive.var
  expect_lt(rel_diff(naive(ours), naive(base) / c), 1e-12,
            label = paste(info, "model-based variance"))
  model_based <- !clustered && all(weights * c == floor(weights * c))
  expect_identical(is.null(ours$naive.var), model_based, info = info)
  if (!model_based) expect_lt(rel_diff(ours$var, base$var), 1e-12,
                              label = paste(info, "robust variance"))
  wd <- sum(weights[status == 1])
  expect_lt(rel_diff(ours$loglik, c * (base$loglik - log(c) * wd)), 1e-12,
            label = paste(info, "loglik"))
  expect_lt(rel_diff(ours$score, c * base$score), 1e-10, label = paste(info, "score"))
  base_wald <- if (model_based && !is.null(base$naive.var))
    sum(coef(base) * solve(base$naive.var, coef(base))) else base$wald.test
  expect_lt(rel_diff(ours$wald.test, if (model_based) c * base_wald else base_wald),
            1e-10, label = paste(info, "wald"))
  expect_true(ours$converged, info = info)
  # (rel_diff() has checked that NA coefficients stand where the base's do)
  expect_false(all(is.na(coef(ours))), info = info)
}

scaled_data <- function(d, ...) {
  changes <- list(...)
  for (v in names(changes)) d[[v]] <- changes[[v]](d)
  d
}

# Each case: the data, pelisk()'s arguments and what is expected: coxph's
# numbers on the same call ("coxph", optionally with coxph's timefix), the
# invariance against the same call on the weights `w` ("scale", with c), or
# a condition of a class that names its argument.
# (`units`: coxph is run on `coxph_data`, the covariates in other units.)
scale_case <- function(name, data, expect, ..., c = NULL, cls = NULL, arg = NULL,
                       timefix = TRUE, formula = hard_formula, coxph_data = data,
                       units = 1, clustered = FALSE) {
  list(name = name, data = data, args = eval(substitute(alist(...))),
       formula = formula, expect = expect, c = c, cls = cls, arg = arg,
       timefix = timefix, coxph_data = coxph_data, units = units,
       clustered = clustered)
}

bladder_formula <- Surv(start, stop, event) ~ rx + number + size + strata(enum) + cluster(id)
scale_cases <- list(
  scale_case("weights x 1e-12", scaled_data(hard_lung, ws = function(d) d$w * 1e-12),
             c("coxph", "scale"), weights = ws, c = 1e-12),
  scale_case("weights x 1e12", scaled_data(hard_lung, ws = function(d) d$w * 1e12),
             c("coxph", "scale"), weights = ws, c = 1e12),
  scale_case("weights x 1e-200", scaled_data(hard_lung, ws = function(d) d$w * 1e-200),
             "scale", weights = ws, c = 1e-200),
  scale_case("weights x 1e200, whole numbers in double precision",
             scaled_data(hard_lung, ws = function(d) d$w * 1e200),
             "scale", weights = ws, c = 1e200),
  scale_case("weights x 1e300", scaled_data(hard_lung, ws = function(d) d$w * 1e300),
             "scale", weights = ws, c = 1e300),
  # The largest weight near 1 but the events' weights near 1e-12 (as the
  # cases of a case-cohort sample can be): the aliasing and convergence
  # tests go by the events' weight, not their number.
  scale_case("events' weights x 1e-12, the censored rows' as they are",
             scaled_data(hard_lung, ws = function(d) ifelse(d$status == 1, d$w * 1e-12, d$w)),
             "coxph", weights = ws),
  scale_case("an aliased column, events' weights x 1e-12",
             scaled_data(hard_lung, ws = function(d) ifelse(d$status == 1, d$w * 1e-12, d$w)),
             "coxph", weights = ws, formula = Surv(time, status) ~ age + sex + I(age - 2 * sex)),
  scale_case("an aliased column, weights x 1e-200",
             scaled_data(hard_lung, ws = function(d) d$w * 1e-200),
             "scale", weights = ws, c = 1e-200,
             formula = Surv(time, status) ~ age + sex + I(age - 2 * sex)),
  scale_case("weights x 1e-12, Breslow's ties", scaled_data(hard_lung, ws = function(d) d$w * 1e-12),
             c("coxph", "scale"), weights = ws, ties = "breslow", c = 1e-12),
  # (coxph's Wald test here is off by 13%, as its variance is inverted at
  # the covariates' own scale; its coefficients and variances agree.)
  scale_case("weights x 1e-12 and age x 1e12",
             scaled_data(hard_lung, ws = function(d) d$w * 1e-12, age = function(d) d$age * 1e12),
             "scale", weights = ws, c = 1e-12),
  scale_case("(start, stop] data, strata, clusters, weights x 1e-12",
             scaled_data(hard_bladder, ws = function(d) d$w * 1e-12), c("coxph", "scale"),
             weights = ws, formula = bladder_formula, c = 1e-12, clustered = TRUE),
  scale_case("(start, stop] data, strata, clusters, weights x 1e200",
             scaled_data(hard_bladder, ws = function(d) d$w * 1e200), "scale",
             weights = ws, formula = bladder_formula, c = 1e200, clustered = TRUE),
  scale_case("weights whose sum is beyond double precision",
             scaled_data(hard_lung, ws = function(d) d$w * 1e306), "error",
             weights = ws, cls = "pelisk_error_argument", arg = "weights"),
  scale_case("weights all subnormal", scaled_data(hard_lung, ws = function(d) d$w * 0 + 1e-320),
             "error", weights = ws, cls = "pelisk_error_argument", arg = "weights"),
  scale_case("weights spanning more than double precision's range",
             scaled_data(hard_lung, ws = function(d) replace(d$w * 1e-300, 1L, 1e10)),
             "error", weights = ws, cls = "pelisk_error_argument", arg = "weights"),
  scale_case("weights at which the model-based variance is out of range",
             scaled_data(hard_lung, ws = function(d) d$w * 1e-305, age = function(d) d$age * 1e-12),
             "error", weights = ws, cls = "pelisk_error_argument", arg = "weights"),
  scale_case("an offset shifted by 1e12 (coxph refuses it; the unshifted fit)",
             scaled_data(hard_lung, oo = function(d) d$o + 1e12), "coxph",
             weights = w, formula = Surv(time, status) ~ age + sex + ph.ecog + offset(oo),
             coxph_data = scaled_data(hard_lung, oo = function(d) d$o)),
  scale_case("an offset shifted by 1e-12",
             scaled_data(hard_lung, oo = function(d) d$o + 1e-12), "coxph", weights = w,
             formula = Surv(time, status) ~ age + sex + ph.ecog + offset(oo)),
  scale_case("an offset x 100", scaled_data(hard_lung, oo = function(d) d$o * 100), "coxph",
             weights = w, formula = Surv(time, status) ~ age + sex + ph.ecog + offset(oo)),
  scale_case("an offset x 1e12: no start can be made from 0",
             scaled_data(hard_lung, oo = function(d) d$o * 1e12), "warning", weights = w,
             formula = Surv(time, status) ~ age + sex + ph.ecog + offset(oo),
             cls = "pelisk_warning_convergence", arg = "offset"),
  scale_case("times x 1e12", scaled_data(hard_lung, time = function(d) d$time * 1e12),
             "coxph", weights = w),
  scale_case("times x 1e-12: merged by timefix as coxph merges them",
             scaled_data(hard_lung, time = function(d) d$time * 1e-12),
             c("coxph", "warning"), weights = w, cls = "pelisk_warning_data", arg = "timefix"),
  scale_case("times x 1e-12 without timefix",
             scaled_data(hard_lung, time = function(d) d$time * 1e-12), "coxph",
             weights = w, timefix = FALSE),
  # Covariates far from unit scale, against coxph on the covariates in
  # ordinary units (coxph's own Wald test loses 92% here, and its variance
  # 6e-6 for the shifted age).
  scale_case("age x 1e-12, ph.ecog x 1e12",
             scaled_data(hard_lung, age = function(d) d$age * 1e-12,
                         ph.ecog = function(d) d$ph.ecog * 1e12), "coxph", weights = w,
             coxph_data = hard_lung, units = c(1e-12, 1, 1e12)),
  scale_case("age x 1e12", scaled_data(hard_lung, age = function(d) d$age * 1e12),
             "coxph", weights = w, coxph_data = hard_lung, units = c(1e12, 1, 1)),
  scale_case("age shifted by 1e12", scaled_data(hard_lung, age = function(d) d$age + 1e12),
             "coxph", weights = w, coxph_data = hard_lung)
)

test_that("weights, offsets, times and covariates far from unit scale are coxph's, invariant, or refused by name", {
  for (cs in scale_cases) {
    args <- c(list(cs$formula, data = cs$data), cs$args)
    control <- pelisk_control(eps = 1e-12, timefix = cs$timefix)
    if ("error" %in% cs$expect) {
      err <- tryCatch(hard_call(args, control), error = identity)
      expect_s3_class(err, cs$cls)
      expect_identical(err$arg, cs$arg, info = cs$name)
      next
    }
    run <- hard_call(args, control)
    classes <- unlist(lapply(run$warnings, class))
    if ("warning" %in% cs$expect) {
      expect_true(cs$cls %in% classes, info = cs$name)
      args_of <- unlist(lapply(run$warnings, function(w) w$arg))
      expect_true(cs$arg %in% args_of, info = cs$name)
    } else {
      expect_identical(classes, NULL, info = cs$name)
    }
    if ("coxph" %in% cs$expect) {
      ref <- hard_coxph(c(list(cs$formula, data = cs$coxph_data), cs$args), cs$timefix)
      expect_coxph_numbers(run$fit, ref, cs$name, units = cs$units)
    }
    if ("scale" %in% cs$expect) {
      base_args <- args
      base_args$weights <- quote(w)
      base <- hard_call(base_args)$fit
      status <- unclass(base$y)[, "status"]
      expect_weight_invariance(run$fit, base, cs$c, base$weights, status, cs$name,
                               cs$clustered)
    }
  }
})

test_that("weights rescaled inside the fit by a power of two change no bit of the result", {
  d <- transform(hard_lung, a = w * 2^-40, b = w / 2, k = round(w * 4) * 2^60,
                 k2 = round(w * 4) * 2^100)
  # The weights times 2^-40 are fitted as the weights / 2, which need no
  # rescaling: every bit is theirs, the model-based variance times 2^39.
  a <- pelisk(hard_formula, d, weights = a)
  b <- pelisk(hard_formula, d, weights = b)
  expect_identical(coef(a), coef(b))
  expect_identical(a$var, b$var)
  expect_identical(a$naive.var, b$naive.var * 2^39)
  expect_identical(a$iter, b$iter)
  expect_identical(residuals(a, type = "score"), residuals(b, type = "score"))
  expect_identical(a$linear.predictors, b$linear.predictors)
  # Whole-number weights far above 1, both rescaled to the same weights: the
  # model-based variance, 2^-40 times the other's to the bit.
  k <- pelisk(hard_formula, d, weights = k)
  k2 <- pelisk(hard_formula, d, weights = k2)
  expect_null(k$naive.var)
  expect_identical(coef(k), coef(k2))
  expect_identical(k2$var, k$var * 2^-40)
})

test_that("weights on a small scale do not make init the culprit", {
  # Weights of 1e-200 once failed at the start with an error about `init`;
  # they fit from any reasonable start, and only a start far out is blamed.
  d <- transform(hard_lung, ws = w * 1e-200)
  base <- pelisk(hard_formula, d, weights = w, control = tight)
  near <- pelisk(hard_formula, d, weights = ws, init = unname(coef(base)) / 2,
                 control = tight)
  expect_lt(rel_diff(coef(near), coef(base)), 1e-9)
  err <- tryCatch(pelisk(hard_formula, d, weights = ws, init = c(1e3, 0, 0)),
                  error = identity)
  expect_s3_class(err, "pelisk_error_fit")
  expect_identical(err$arg, "init")
})

# ---------------------------------------------------------------------------
# The robust variance at its edges.

robust_edge <- function(name, expect, ..., cls = NULL, arg = NULL, counts = NULL) {
  list(name = name, args = eval(substitute(alist(...))), expect = expect,
       cls = cls, arg = arg, counts = counts)
}
hard_lung$one <- 1
hard_lung$third <- rep(1:3, length.out = nrow(hard_lung))
hard_lung$fourth <- rep(1:4, length.out = nrow(hard_lung))
hard_lung$lone <- cumsum(hard_lung$status)  # one event per cluster
hard_heart <- transform(heart, everyone = 7L)

robust_edges <- list(
  robust_edge("one cluster of cluster()", "error",
              Surv(time, status) ~ age + sex + cluster(one), data = hard_lung,
              cls = "pelisk_error_data", arg = "cluster"),
  robust_edge("one cluster of the cluster argument, weighted", "error",
              Surv(time, status) ~ age + sex, data = hard_lung, weights = w, cluster = one,
              cls = "pelisk_error_data", arg = "cluster"),
  robust_edge("a constant id on (start, stop] data", "error",
              Surv(start, stop, event) ~ age + surgery, data = hard_heart, id = everyone,
              cls = "pelisk_error_data", arg = "id"),
  robust_edge("three clusters for three coefficients", c("coxph", "warning"),
              hard_formula, data = hard_lung, cluster = third,
              cls = "pelisk_warning_fit", arg = "cluster", counts = c(3, 3)),
  robust_edge("three clusters for three coefficients, weighted, Breslow", c("coxph", "warning"),
              hard_formula, data = hard_lung, cluster = third, weights = w, ties = "breslow",
              cls = "pelisk_warning_fit", arg = "cluster", counts = c(3, 3)),
  robust_edge("four clusters for three coefficients", "coxph",
              hard_formula, data = hard_lung, cluster = fourth),
  robust_edge("one event per cluster", "coxph",
              hard_formula, data = hard_lung, cluster = lone),
  robust_edge("one event per cluster, weights", "coxph",
              hard_formula, data = hard_lung, cluster = lone, weights = w),
  robust_edge("clusters that cross strata", "coxph",
              Surv(time, status) ~ age + ph.ecog + strata(sex) + cluster(inst), data = hard_lung),
  robust_edge("clusters that cross strata, (start, stop] data, weights", "coxph",
              Surv(start, stop, event) ~ rx + size + strata(enum) + cluster(number),
              data = hard_bladder, weights = w)
)

test_that("robust variances at their edges are coxph's, warned about with the counts, or refused", {
  for (cs in robust_edges) {
    if (cs$expect[1L] == "error") {
      err <- tryCatch(hard_call(cs$args), error = identity)
      expect_s3_class(err, cs$cls)
      expect_identical(err$arg, cs$arg, info = cs$name)
      expect_match(conditionMessage(err), "one value", info = cs$name)
      next
    }
    run <- hard_call(cs$args)
    if ("warning" %in% cs$expect) {
      w <- Filter(function(w) inherits(w, cs$cls), run$warnings)
      expect_length(w, 1L)
      expect_identical(w[[1L]]$arg, cs$arg, info = cs$name)
      expect_identical(c(w[[1L]]$clusters, w[[1L]]$coefficients), as.integer(cs$counts),
                       info = cs$name)
      expect_match(conditionMessage(w[[1L]]), sprintf("%d clusters", cs$counts[1L]))
    } else {
      expect_length(run$warnings, 0L)
    }
    ref <- hard_coxph(cs$args)
    expect_coxph_numbers(run$fit, ref, cs$name)
    expect_lt(rel_diff(run$fit$rscore, ref$rscore), 1e-9, label = paste(cs$name, "rscore"))
  }
})

test_that("the sandwich of fewer clusters than coefficients plus one is singular", {
  fit <- suppressWarnings(pelisk(hard_formula, hard_lung, cluster = third))
  ev <- eigen(fit$var, symmetric = TRUE, only.values = TRUE)$values
  expect_lt(ev[3L] / ev[1L], 1e-12)
})

# ---------------------------------------------------------------------------
# Residuals that are zero by construction, and weighted deviance residuals.

test_that("martingale residuals are exactly 0 where a row expects exactly one event", {
  p <- pelisk(bladder_formula, hard_bladder, weights = w)
  r <- coxph(bladder_formula, hard_bladder, weights = w)
  m <- residuals(p)
  # Rows 93, 117 and 118 are events alone in their only risk set.
  expect_identical(unname(m[c(93, 117, 118)]), c(0, 0, 0))
  expect_equal(m, residuals(r), tolerance = 1e-9)
  # Every row at risk failing together: stratum b's three rows fail at its
  # one time with one risk score, so each expects exactly one event; in
  # stratum c the two differ, and so do their residuals, from 0 and as
  # coxph's.
  d <- data.frame(time = c(1, 2, 2, 3, 4, 5, 6, 7, 5, 5, 5, 9, 9),
                  status = c(1, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1, 1, 1),
                  x = c(0.3, -1.2, 0.8, 0.1, 1.5, -0.4, 0.9, -0.7, 2, 2, 2, 1, -1),
                  g = rep(c("a", "b", "c"), c(8, 3, 2)),
                  wt = c(1, 2, 0.5, 1.5, 1, 1, 2, 1, 0.7, 1.3, 2.1, 1, 3))
  for (ties in c("efron", "breslow")) for (weighted in c(FALSE, TRUE)) {
    info <- paste(ties, if (weighted) "weighted")
    fit <- if (weighted) pelisk(Surv(time, status) ~ x + strata(g), d, ties = ties, weights = wt)
           else pelisk(Surv(time, status) ~ x + strata(g), d, ties = ties)
    ref <- if (weighted) coxph(Surv(time, status) ~ x + strata(g), d, ties = ties, weights = wt)
           else coxph(Surv(time, status) ~ x + strata(g), d, ties = ties)
    m <- residuals(fit)
    expect_identical(unname(m[9:11]), c(0, 0, 0), info = info)
    expect_true(all(abs(m[12:13]) > 0.1), info = info)
    expect_equal(m, residuals(ref), tolerance = 1e-9, info = info)
    expect_equal(residuals(fit, type = "score"), residuals(ref, type = "score"),
                 tolerance = 1e-9, info = info)
  }
  # (start, stop] rows: a row entering at 6.5 and failing at 7.5 with no one
  # else at risk is in one risk set, alone; the rows of stratum b as before.
  d$start <- 0
  d <- rbind(d, data.frame(time = 7.5, status = 1, x = -0.2, g = "a", wt = 1.7,
                           start = 6.5))
  for (weighted in c(FALSE, TRUE)) {
    f <- Surv(start, time, status) ~ x + strata(g)
    fit <- if (weighted) pelisk(f, d, weights = wt) else pelisk(f, d)
    ref <- if (weighted) coxph(f, d, weights = wt) else coxph(f, d)
    m <- residuals(fit)
    expect_identical(unname(m[c(9:11, 14)]), c(0, 0, 0, 0))
    expect_equal(m, residuals(ref), tolerance = 1e-9)
  }
})

test_that("weighted deviance residuals are the root of the weight times the unweighted ones, never NaN", {
  p <- pelisk(bladder_formula, hard_bladder, weights = w)
  r <- coxph(bladder_formula, hard_bladder, weights = w)
  dev <- residuals(p, type = "deviance", weighted = TRUE)
  expect_false(anyNA(dev))
  expect_equal(dev, sqrt(hard_bladder$w) * residuals(r, type = "deviance"), tolerance = 1e-9)
  # Row 21, where coxph's deviance of the weighted martingale residual is NaN.
  expect_gt(dev[[21]], 0)
  expect_identical(dev[[117]], 0)
  # Their squares add up to the weighted deviance, the sum over the rows of
  # w times -2 (m + status log(1 - m)).
  m <- residuals(p)
  s <- hard_bladder$event
  expect_equal(sum(dev^2), -2 * sum(hard_bladder$w * (m + ifelse(s == 1, log(1 - m), 0))),
               tolerance = 1e-12)
  # Collapsed by subject, with one weight per subject: the root of that
  # weight times coxph's collapsed deviance residual; NA rows of
  # na.exclude padded as coxph pads them.
  d <- hard_bladder
  d$wid <- 0.5 + (d$id %% 3)
  d$size[c(4, 40)] <- NA
  p <- pelisk(Surv(start, stop, event) ~ rx + number + size, d, weights = wid,
              na.action = na.exclude)
  r <- coxph(Surv(start, stop, event) ~ rx + number + size, d, weights = wid,
             na.action = na.exclude)
  keep <- !is.na(d$size)
  dev <- residuals(p, type = "deviance", weighted = TRUE, collapse = d$id)
  # (the Poisson deviance of a subject's k events; coxph's formula for
  # collapsed rows leaves out k log k and is NaN for some subjects)
  m <- residuals(r, type = "martingale", collapse = d$id)
  k <- tapply(ifelse(keep, d$event, NA), d$id, sum)
  ref <- sign(m) * sqrt(-2 * (m + ifelse(k == 0, 0, k * log((k - m) / k))))
  wid <- tapply(ifelse(keep, d$wid, NA), d$id, mean)
  expect_false(anyNA(dev[!is.na(wid)]))
  expect_equal(unname(dev), as.vector(sqrt(wid) * ref), tolerance = 1e-9)
  expect_equal(residuals(p, type = "deviance", weighted = TRUE),
               sqrt(ifelse(keep, d$wid, NA)) * residuals(r, type = "deviance"),
               tolerance = 1e-9)
})
