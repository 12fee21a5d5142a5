# (start, stop] data, case weights and Breslow's handling of ties, against
# survival's coxph() on the same call: the fit itself and every method that
# works on a right-censored fit.  Each case is one call, evaluated once with
# pelisk() and once with coxph(), so that both fits see the same arguments.

withr::local_package("survival")

# --- data -------------------------------------------------------------------

# lung cut into episodes at a few times: the risk sets, and so the fit, are
# those of the right-censored data.
lung3 <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])
lung3$id <- seq_len(nrow(lung3))
lung_split <- survSplit(Surv(time, status) ~ ., data = lung3,
                        cut = c(90, 180, 365, 500), episode = "episode")

# episodes_data(): helper-counting.R.
episodes <- episodes_data()
stopifnot(is.integer(episodes$start), is.integer(episodes$stop),
          # Rows that start on a day on which other rows of their stratum
          # fail, and on which others are censored.
          any(paste(episodes$g, episodes$start) %in%
                with(episodes[episodes$event == 1, ], paste(g, stop))),
          any(paste(episodes$g, episodes$start) %in%
                with(episodes[episodes$event == 0, ], paste(g, stop))))
# The same data with times that are not whole numbers (still tied where the
# days are).
episodes_dbl <- transform(episodes, start = start / 7, stop = stop / 7)
# Missing covariate values in a few rows.
episodes_na <- episodes
episodes_na$z[c(3, 40, 41, 200)] <- NA
episodes_na$x1[c(77, 150)] <- NA

lung_w <- lung3
set.seed(11)
lung_w$w <- round(runif(nrow(lung_w), 0.2, 4), 2)

# --- cases ------------------------------------------------------------------

# Each case: a call of FIT(), evaluated with FIT = pelisk and FIT = coxph,
# the variable that groups rows into subjects (for collapse =), the rows
# used as new data, and whether the fit has case weights.
cp_case <- function(name, call, data, id = "id", new = c(1, 4, 9, 25, 60),
                    weighted = FALSE) {
  list(name = name, call = call, data = data, id = id, new = new,
       weighted = weighted)
}

counting_cases <- list(
  cp_case("heart",
          quote(FIT(Surv(start, stop, event) ~ age + year + surgery + transplant, heart)),
          heart),
  cp_case("heart, breslow",
          quote(FIT(Surv(start, stop, event) ~ age + year + surgery + transplant, heart,
                    ties = "breslow")),
          heart),
  cp_case("lung split, strata(sex)",
          quote(FIT(Surv(tstart, time, status) ~ age + ph.ecog + strata(sex), lung_split)),
          lung_split),
  cp_case("episodes, weights, strata, integer days",
          quote(FIT(Surv(start, stop, event) ~ x1 + x2 + z + strata(g), episodes,
                    weights = w, robust = FALSE)),
          episodes, weighted = TRUE),
  cp_case("episodes, weights, strata, breslow",
          quote(FIT(Surv(start, stop, event) ~ x1 + x2 + z + strata(g), episodes,
                    weights = w, ties = "breslow", robust = FALSE)),
          episodes, weighted = TRUE),
  cp_case("episodes, weights, double times",
          quote(FIT(Surv(start, stop, event) ~ x1 + x2 + z, episodes_dbl,
                    weights = w, robust = FALSE)),
          episodes_dbl, weighted = TRUE),
  cp_case("episodes, offset, strata",
          quote(FIT(Surv(start, stop, event) ~ x1 + z + offset(0.3 * x2) + strata(g),
                    episodes)),
          episodes),
  cp_case("episodes, NA rows, na.exclude, breslow",
          quote(FIT(Surv(start, stop, event) ~ x1 + x2 + z + strata(g), episodes_na,
                    weights = w, na.action = na.exclude, ties = "breslow",
                    robust = FALSE)),
          episodes_na, weighted = TRUE),
  cp_case("episodes, NA rows, na.omit",
          quote(FIT(Surv(start, stop, event) ~ x1 + x2 + z, episodes_na,
                    na.action = na.omit)),
          episodes_na),
  cp_case("lung, weights (right-censored)",
          quote(FIT(Surv(time, status) ~ age + ph.ecog + strata(sex), lung_w,
                    weights = w, robust = FALSE)),
          lung_w, weighted = TRUE),
  cp_case("lung, weights, breslow (right-censored)",
          quote(FIT(Surv(time, status) ~ age + sex + ph.ecog, lung_w,
                    weights = w, ties = "breslow", robust = FALSE)),
          lung_w, weighted = TRUE),
  # Without `robust`, coxph gives fits with non-integer weights the robust
  # variance (and its tests), keeping the model-based one as naive.var.
  cp_case("episodes, non-integer weights, coxph's default variance",
          quote(FIT(Surv(start, stop, event) ~ x1 + x2 + z + strata(g), episodes,
                    weights = w)),
          episodes, weighted = TRUE)
)

# The case's call with FIT replaced: pelisk(), or coxph() keeping its model
# frame (its methods would otherwise rebuild it).
case_call <- function(case, fun) {
  cl <- case$call
  cl[[1L]] <- if (fun == "pelisk") quote(pelisk) else quote(survival::coxph)
  if (fun == "coxph") cl$model <- TRUE
  cl
}

# Fits made once per case and kept; a pelisk() call that fails is kept as
# its error and raised again in every test of the case, so that each test
# reports it as its own.
fit_store <- new.env()
case_fits <- function(case) {
  if (is.null(fit_store[[case$name]])) {
    fit_store[[case$name]] <- list(
      pelisk = tryCatch(eval(case_call(case, "pelisk")), error = identity),
      coxph = eval(case_call(case, "coxph")))
  }
  f <- fit_store[[case$name]]
  if (inherits(f$pelisk, "error")) stop(f$pelisk)
  f
}

# The rows kept by the fit, as the data's rows (for collapse = and new data).
kept_rows <- function(fit) rownames(fit$y)

curve_fields <- function(x) {
  x$call <- NULL
  unclass(x)
}

# --- checks -----------------------------------------------------------------

# pelisk's value (the expression `ours`) against coxph's.  An error on
# pelisk's side fails this comparison alone, so that every comparison of a
# case is reported, whichever methods do not work on its fit.
same <- function(ours, theirs, info, tolerance = 1e-9) {
  value <- tryCatch(ours, error = identity)
  if (inherits(value, "error"))
    return(fail(sprintf("%s: %s", info, conditionMessage(value))))
  expect_equal(value, theirs, tolerance = tolerance, info = info)
}

# The largest relative difference, as same() reports errors.
close_to <- function(ours, theirs, info, limit = 1e-10) {
  value <- tryCatch(ours, error = identity)
  if (inherits(value, "error"))
    return(fail(sprintf("%s: %s", info, conditionMessage(value))))
  expect_lt(rel_diff(value, theirs), limit, label = info)
}

check_fit <- function(f, case) {
  p <- f$pelisk
  r <- f$coxph
  info <- case$name
  expect_identical(is.na(coef(p)), is.na(coef(r)), info = info)
  close_to(coef(p), coef(r), paste(info, "coef"))
  close_to(vcov(p), vcov(r), paste(info, "var"))
  close_to(p$loglik, r$loglik, paste(info, "loglik"))
  close_to(c(p$score, p$wald.test), c(r$score, r$wald.test),
           paste(info, "score and Wald tests"), 1e-9)
  same(p$naive.var, r$naive.var, paste(info, "naive.var"), 1e-10)
  same(c(p$n, p$nevent), c(r$n, r$nevent), paste(info, "n, nevent"))
  same(p$method, r$method, paste(info, "method"))
  same(p$means, r$means, paste(info, "means"), 1e-12)
  same(p$linear.predictors, r$linear.predictors, paste(info, "linear.predictors"))
  expect_identical(p$y, r$y, info = info)
  # The case weights in the model frame's rows, NULL without them.
  same(p$weights, r$weights, paste(info, "weights"))
  expect_true(p$converged, info = info)
}

# The standard errors of the expected events (or of the survival) of the
# new rows of a (start, stop] case: those coxph gives the same rows as
# fitted rows.  For new (start, stop] rows coxph's own (survival 3.5.3)
# reads the variance at the start time for both ends of the interval and
# scales it by the risk scores of the fitted rows instead of the new ones.
new_row_se <- function(r, case, type) {
  se <- predict(r, type = "expected", se.fit = TRUE)$se.fit
  # Padded to the data's rows under na.exclude, the kept rows otherwise.
  se <- if (length(se) == nrow(case$data)) se[case$new] else
    se[match(rownames(case$data)[case$new], kept_rows(r))]
  if (type == "survival") se <- se * exp(-predict(r, case$data[case$new, ], type = "expected"))
  unname(se)
}

check_predict <- function(f, case) {
  p <- f$pelisk
  r <- f$coxph
  new <- case$data[case$new, ]
  offset <- !is.null(r$offset)
  counting <- identical(attr(r$y, "type"), "counting")
  for (type in c("lp", "risk", "terms", "expected", "survival"))
    for (se in c(FALSE, TRUE)) {
      info <- paste(case$name, type, "se.fit", se)
      same(predict(p, type = type, se.fit = se),
           predict(r, type = type, se.fit = se), info)
      # coxph puts the offset of new rows into the expected events in
      # another way; for those only the fitted rows compare.
      if (offset && type %in% c("expected", "survival")) next
      theirs <- predict(r, new, type = type, se.fit = se)
      if (se && counting && type %in% c("expected", "survival"))
        theirs$se.fit[] <- new_row_se(r, case, type)
      same(predict(p, new, type = type, se.fit = se), theirs, paste(info, "newdata"))
    }
  for (reference in c("strata", "sample", "zero"))
    same(predict(p, new, type = "lp", se.fit = TRUE, reference = reference),
         predict(r, new, type = "lp", se.fit = TRUE, reference = reference),
         paste(case$name, "lp, reference", reference))
  # (coxph's collapse does not take the rows na.exclude pads.)
  if (is.null(r$na.action) || !inherits(r$na.action, "exclude")) {
    id <- case$data[kept_rows(r), case$id]
    for (type in c("expected", "risk"))
      same(predict(p, type = type, se.fit = TRUE, collapse = id),
           predict(r, type = type, se.fit = TRUE, collapse = id),
           paste(case$name, type, "collapse"))
  }
}

residual_types <- c("martingale", "deviance", "score", "schoenfeld", "dfbeta",
                    "dfbetas", "scaledsch", "partial")

# Schoenfeld residuals weighted by the case weights of their own rows:
# coxph's unweighted ones, in their order (by stratum, then time), each
# times the weight of its failing row; scaled, the same about the
# coefficients.  coxph's own weighted = TRUE (survival 3.5.3) multiplies
# them by weights[deaths] with `deaths` marked on the time-sorted response
# but the weights in the data's order, that is by other rows' weights.
weighted_schoenfeld <- function(r, type) {
  rr <- residuals(r, type = type)
  y <- unclass(r$y)
  st <- untangle.specials(terms(r), "strata")$vars
  stopifnot(length(st) <= 1L)
  g <- if (length(st)) as.integer(r$model[[st]]) else integer(nrow(y))
  ord <- order(g, y[, ncol(y) - 1L], -y[, ncol(y)])
  w <- r$weights[ord][y[ord, ncol(y)] == 1]
  if (type == "schoenfeld") return(rr * w)
  beta <- matrix(coef(r), nrow(rr), ncol(rr), byrow = TRUE)
  w * (rr - beta) + beta
}

check_residuals <- function(f, case) {
  p <- f$pelisk
  r <- f$coxph
  for (type in residual_types) {
    info <- paste(case$name, type)
    same(residuals(p, type = type), residuals(r, type = type), info)
    # (Weighted deviance residuals are the unweighted ones times the root of
    # the weight; coxph's, the deviance of weight times martingale residual,
    # are NaN wherever that exceeds the status.)
    if (case$weighted)
      for (weighted in c(FALSE, TRUE)) {
        theirs <- if (weighted && type %in% c("schoenfeld", "scaledsch"))
          weighted_schoenfeld(r, type)
        else if (weighted && type == "deviance")
          sqrt(naresid(r$na.action, r$weights)) * residuals(r, type = "deviance")
        else residuals(r, type = type, weighted = weighted)
        same(residuals(p, type = type, weighted = weighted), theirs,
             paste(info, "weighted =", weighted))
      }
  }
  if (is.null(r$na.action) || !inherits(r$na.action, "exclude")) {
    id <- case$data[kept_rows(r), case$id]
    for (type in c("martingale", "score", "dfbeta", "dfbetas"))
      same(residuals(p, type = type, collapse = id),
           residuals(r, type = type, collapse = id),
           paste(case$name, type, "collapse"))
    # The Poisson deviance of a subject's k events against k - m expected;
    # coxph's formula, which takes k log(k - m), agrees only for k <= 1.
    m <- residuals(r, type = "martingale", collapse = id)
    k <- drop(rowsum(unclass(r$y)[, ncol(r$y)], id))
    same(residuals(p, type = "deviance", collapse = id),
         sign(m) * sqrt(-2 * (m + ifelse(k == 0, 0, k * log((k - m) / k)))),
         paste(case$name, "deviance collapse"))
  }
}

check_survfit <- function(f, case) {
  p <- f$pelisk
  r <- f$coxph
  new <- case$data[case$new, ]
  calls <- list(list(), list(newdata = new), list(newdata = new[2, ]),
                list(conf.type = "log-log", ctype = 1),
                list(newdata = new, se.fit = FALSE, censor = FALSE))
  for (args in calls) {
    info <- paste(case$name, "survfit", paste(names(args), collapse = " "))
    same(curve_fields(do.call(survfit, c(list(p), args))),
         curve_fields(do.call(survfit, c(list(r), args))), info)
  }
}

check_concordance <- function(f, case) {
  fields <- c("concordance", "var", "cvar", "count", "n")
  same(unclass(concordance(f$pelisk))[fields],
       unclass(concordance(f$coxph))[fields], paste(case$name, "concordance"))
  same(summary(f$pelisk)$concordance, summary(f$coxph)$concordance,
       paste(case$name, "summary()$concordance"))
}

# The log-likelihoods of anova's sequential table: coxph fits of the case's
# call on the fit's rows with the formula cut after each term, strata and
# offset kept.  (anova.coxph refits the smaller models without the case
# weights, and refuses fits with a robust variance.)
sequential_loglik <- function(case, fit) {
  tt <- terms(fit)
  labels <- attr(tt, "term.labels")
  st <- untangle.specials(tt, "strata")$terms
  held <- labels[st]
  if (length(st)) labels <- labels[-st]
  vars <- as.list(attr(tt, "variables"))[-1L]
  held <- c(held, vapply(vars[attr(tt, "offset")], deparse1, ""))
  rows <- case$data[kept_rows(fit), ]
  ll <- vapply(seq_along(labels), function(k) {
    cl <- case_call(case, "coxph")
    cl[[2L]] <- reformulate(c(labels[seq_len(k)], held), response = tt[[2L]])
    cl[[3L]] <- quote(rows)
    cl$na.action <- NULL
    eval(cl)$loglik[2L]
  }, numeric(1))
  c(fit$loglik[1L], ll)
}

check_anova <- function(f, case) {
  # Fits with a robust variance get no likelihood-ratio table, from coxph
  # or from pelisk.
  if (!is.null(f$coxph$naive.var)) {
    expect_error(anova(f$coxph), "robust")
    expect_error(anova(f$pelisk), "robust variance", class = "pelisk_error")
    return(invisible())
  }
  ll <- sequential_loglik(case, f$coxph)
  same(anova(f$pelisk)$loglik, ll, paste(case$name, "anova loglik"), 1e-8)
  same(anova(f$pelisk)$Chisq[-1L], 2 * diff(ll), paste(case$name, "anova Chisq"), 1e-7)
  theirs <- tryCatch(anova(f$coxph), error = function(e) NULL)
  if (!case$weighted && !is.null(theirs))
    same(anova(f$pelisk), theirs, paste(case$name, "anova"), 1e-8)
}

check_zph <- function(f, case) {
  for (tr in c("km", "rank", "identity")) for (terms in c(TRUE, FALSE)) {
    info <- paste(case$name, "cox_zph", tr, terms)
    ours <- tryCatch(cox_zph(f$pelisk, transform = tr, terms = terms), error = identity)
    if (inherits(ours, "error")) {
      fail(sprintf("%s: %s", info, conditionMessage(ours)))
      next
    }
    theirs <- cox.zph(f$coxph, transform = tr, terms = terms)
    same(ours$table, theirs$table, paste(info, "table"), 1e-6)
    for (field in c("x", "time", "y", "var", "strata"))
      same(ours[[field]], theirs[[field]], paste(info, field), 1e-6)
  }
}

check_summaries <- function(f, case) {
  p <- f$pelisk
  r <- f$coxph
  for (level in c(0.95, 0.8))
    same(confint(p, level = level), confint(r, level = level),
         paste(case$name, "confint", level))
  same(summary(p)$coefficients, summary(r)$coefficients,
       paste(case$name, "summary()$coefficients"))
  same(unclass(logLik(p)), unclass(logLik(r)), paste(case$name, "logLik"), 1e-10)
  skip_if_not(requireNamespace("broom", quietly = TRUE) &&
                requireNamespace("generics", quietly = TRUE),
              "broom is not installed: tidy() and glance() are not compared with broom's")
  for (args in list(list(), list(exponentiate = TRUE, conf.int = TRUE)))
    same(as.data.frame(do.call(generics::tidy, c(list(p), args))),
         as.data.frame(do.call(broom::tidy, c(list(r), args))),
         paste(case$name, "tidy", deparse1(args)))
  same(as.data.frame(generics::glance(p)), as.data.frame(broom::glance(r)),
       paste(case$name, "glance"))
}

method_checks <- list(fit = check_fit, predict = check_predict,
                      residuals = check_residuals, survfit = check_survfit,
                      concordance = check_concordance, anova = check_anova,
                      cox_zph = check_zph, `confint, summary, tidy` = check_summaries)

for (case in counting_cases) for (m in names(method_checks)) {
  local({
    case <- case
    check <- method_checks[[m]]
    test_that(sprintf("%s: %s as coxph's", case$name, m), {
      check(case_fits(case), case)
    })
  })
}

# --- episodes of right-censored data ------------------------------------------

test_that("lung cut into episodes gives the right-censored fit", {
  # pelisk's own right-censored fit and coxph's, with and without strata,
  # for Efron's and Breslow's ties; the times as integers too.
  lung_int <- lung_split
  lung_int$tstart <- as.integer(lung_int$tstart)
  lung_int$time <- as.integer(lung_int$time)
  for (ties in c("efron", "breslow")) for (rhs in c("age + sex + ph.ecog",
                                                   "age + ph.ecog + strata(sex)")) {
    info <- paste(ties, rhs)
    right <- pelisk(as.formula(paste("Surv(time, status) ~", rhs)), lung3, ties = ties)
    ref <- coxph(as.formula(paste("Surv(time, status) ~", rhs)), lung3, ties = ties)
    expect_lt(rel_diff(coef(right), coef(ref)), 1e-10, label = info)
    for (d in list(lung_split, lung_int)) {
      split <- pelisk(as.formula(paste("Surv(tstart, time, status) ~", rhs)), d,
                      ties = ties)
      # Against pelisk's right-censored fit and coxph's.
      for (against in list(right, ref)) {
        expect_lt(rel_diff(coef(split), coef(against)), 1e-12, label = paste(info, "coef"))
        expect_lt(rel_diff(vcov(split), vcov(against)), 1e-12, label = paste(info, "var"))
        expect_lt(rel_diff(split$loglik, against$loglik), 1e-12,
                  label = paste(info, "loglik"))
      }
      expect_identical(split$nevent, right$nevent)
      # Each subject's martingale residuals add up to its right-censored one.
      expect_equal(unname(residuals(split, collapse = d$id)), unname(residuals(right)),
                   tolerance = 1e-10, info = info)
    }
  }
})

# --- the rules at tied times, by hand -------------------------------------------

# The log partial likelihood at beta straight from its definition: at each
# failure time t of a stratum, the rows at risk are those with
# start < t <= stop; with d tied failures of case weights w_i and risk
# scores r_i, Efron's term is
#   sum_i w_i eta_i - mean(w_i) * sum_{k=0}^{d-1} log(R - k/d * D)
# where R is the weighted risk total of the rows at risk and D that of the
# tied failures; Breslow's is sum_i w_i eta_i - sum_i w_i * log(R).
direct_loglik <- function(beta, d, ties = "efron") {
  x <- as.matrix(d[grep("^x", names(d))])
  eta <- drop(x %*% beta) + if (is.null(d$off)) 0 else d$off
  w <- if (is.null(d$w)) rep(1, nrow(d)) else d$w
  g <- if (is.null(d$g)) rep(1, nrow(d)) else d$g
  start <- if (is.null(d$start)) rep(-Inf, nrow(d)) else d$start
  r <- exp(eta)
  ll <- 0
  for (s in unique(g)) for (t in unique(d$stop[d$event == 1 & g == s])) {
    risk <- g == s & start < t & d$stop >= t
    dead <- g == s & d$stop == t & d$event == 1
    R <- sum(w[risk] * r[risk])
    D <- sum(w[dead] * r[dead])
    k <- sum(dead)
    ll <- ll + sum(w[dead] * eta[dead]) -
      if (ties == "efron") mean(w[dead]) * sum(log(R - (seq_len(k) - 1) / k * D))
      else sum(w[dead]) * log(R)
  }
  ll
}

tie_rule_cases <- list(
  # Row 3 starts at 4, when row 1 fails: it is not at risk then.
  "a row starting at a failure time" = data.frame(
    start = c(0, 0, 4, 0, 2, 0), stop = c(4, 6, 9, 9, 7, 3),
    event = c(1, 1, 1, 0, 1, 1), x1 = c(0.5, -1, 2, 0.3, 1.2, -0.4)),
  # Row 2 is censored at 5, when rows 1 and 5 fail: it is at risk then.
  "a row censored at a failure time" = data.frame(
    start = c(0, 0, 1, 0, 3, 5, 0), stop = c(5, 5, 8, 9, 5, 8, 2),
    event = c(1, 0, 1, 1, 1, 0, 1), x1 = c(1, 2.5, -0.5, 0, 0.7, 1.1, -1.3)),
  # Three tied deaths at 6 with unequal weights, others at risk from
  # different starts; a second covariate.
  "tied deaths with unequal weights" = data.frame(
    start = c(0, 2, 0, 1, 0, 6, 3, 0), stop = c(6, 6, 6, 10, 4, 12, 12, 9),
    event = c(1, 1, 1, 1, 1, 1, 0, 0),
    x1 = c(0.2, 1.5, -0.7, 0.9, -1.1, 0.4, 2, -0.2),
    x2 = c(1, 0, 0, 1, 1, 0, 1, 0),
    w = c(0.5, 2, 1.25, 1, 3, 0.75, 1.5, 2.2)),
  # Tied deaths with weights in two strata, one row of each starting at the
  # other stratum's failure time.
  "tied weighted deaths in strata" = data.frame(
    start = c(0, 0, 0, 3, 0, 0, 0, 5, 2, 0),
    stop = c(3, 3, 7, 7, 8, 5, 5, 9, 9, 6),
    event = c(1, 1, 1, 1, 0, 1, 1, 1, 0, 1),
    x1 = c(0.3, -0.8, 1.4, 0.1, -0.5, 1, -1.2, 0.6, 0.2, -0.3),
    w = c(1.5, 0.4, 2, 1, 0.8, 2.5, 1, 0.3, 1.7, 1.1),
    g = rep(c("a", "b"), each = 5)),
  # Right-censored: tied deaths with unequal weights and an offset.
  "right-censored tied weighted deaths, offset" = data.frame(
    stop = c(2, 2, 2, 4, 4, 5, 6, 6, 7), event = c(1, 1, 1, 1, 0, 1, 1, 1, 0),
    x1 = c(0.4, -1, 1.3, 0.2, 0.8, -0.6, 1.1, -0.2, 0.5),
    w = c(2, 0.5, 1, 1.5, 3, 0.7, 1.2, 2.4, 1),
    off = c(0, 0.2, -0.1, 0.4, 0, 0.3, -0.2, 0, 0.1))
)

tie_rule_formula <- function(d) {
  lhs <- if (is.null(d$start)) "Surv(stop, event)" else "Surv(start, stop, event)"
  rhs <- c(grep("^x", names(d), value = TRUE), if (!is.null(d$off)) "offset(off)",
           if (!is.null(d$g)) "strata(g)")
  as.formula(paste(lhs, "~", paste(rhs, collapse = " + ")))
}

test_that("the log-likelihood follows the rules at tied times, as coxph's does", {
  for (nm in names(tie_rule_cases)) for (ties in c("efron", "breslow")) {
    d <- tie_rule_cases[[nm]]
    info <- paste(nm, ties)
    f <- tie_rule_formula(d)
    # The weights, where the case has them, go into both calls as values.
    wt <- if (is.null(d$w)) list() else list(weights = d$w)
    ref <- do.call(coxph, c(list(f, d, ties = ties,
                                 control = coxph.control(eps = 1e-12, toler.chol = 1e-13)),
                            wt))
    # The formula above is coxph's too: at zero and at coxph's estimate.
    b0 <- numeric(length(coef(ref)))
    expect_equal(ref$loglik, c(direct_loglik(b0, d, ties),
                               direct_loglik(coef(ref), d, ties)),
                 tolerance = 1e-12, info = info)
    fit <- do.call(pelisk, c(list(f, d, ties = ties,
                                  control = pelisk_control(eps = 1e-12)), wt))
    expect_lt(rel_diff(fit$loglik, ref$loglik), 1e-10, label = paste(info, "loglik"))
    expect_lt(rel_diff(coef(fit), coef(ref)), 1e-8, label = paste(info, "coef"))
    expect_lt(rel_diff(fit$loglik[2], direct_loglik(coef(fit), d, ties)), 1e-12,
              label = paste(info, "loglik at pelisk's estimate"))
    # Away from the estimate too, where the terms do not balance.
    b <- seq(0.4, -0.3, length.out = length(b0))
    at <- do.call(pelisk, c(list(f, d, ties = ties, init = b), wt))
    expect_lt(rel_diff(at$loglik[1], direct_loglik(b, d, ties)), 1e-12,
              label = paste(info, "loglik at init"))
  }
})

test_that("a row is at risk at its stop time and not at its start time", {
  d <- tie_rule_cases[["a row starting at a failure time"]]
  fit <- pelisk(Surv(start, stop, event) ~ x1, d)
  # Starting a little later, before the next failure, changes no risk set;
  # starting a little earlier puts row 3 into the risk set at 4.
  later <- transform(d, start = replace(start, 3, 4.5))
  earlier <- transform(d, start = replace(start, 3, 3.5))
  expect_lt(rel_diff(pelisk(Surv(start, stop, event) ~ x1, later)$loglik, fit$loglik),
            1e-13)
  expect_gt(rel_diff(pelisk(Surv(start, stop, event) ~ x1, earlier)$loglik, fit$loglik),
            1e-4)
  d <- tie_rule_cases[["a row censored at a failure time"]]
  fit <- pelisk(Surv(start, stop, event) ~ x1, d)
  # Censored a little later, before the next failure: the same risk sets;
  # a little earlier, it leaves the risk set at 5.
  later <- transform(d, stop = replace(stop, 2, 5.5))
  earlier <- transform(d, stop = replace(stop, 2, 4.5))
  expect_lt(rel_diff(pelisk(Surv(start, stop, event) ~ x1, later)$loglik, fit$loglik),
            1e-13)
  expect_gt(rel_diff(pelisk(Surv(start, stop, event) ~ x1, earlier)$loglik, fit$loglik),
            1e-4)
})

test_that("linear predictors spread wider than one shift allows still reach coxph's maximum", {
  # The scores of the first failures exceed those of the last by about
  # exp(400): with one shift at the largest, the inverse squared totals of
  # the last risk sets overflow.
  set.seed(5)
  n <- 3000
  x <- runif(n)
  time <- rank(-400 * x + log(rexp(n)))
  status <- rbinom(n, 1, 0.8)
  z <- rnorm(n)
  start <- pmax(0, time - sample(50:1500, n, TRUE))
  d <- data.frame(x, time, status, z, start)
  cases <- list(counting = Surv(start, time, status) ~ x + z,
                right = Surv(time, status) ~ x + z)
  for (nm in names(cases)) {
    ours <- pelisk(cases[[nm]], data = d)
    ref <- coxph(cases[[nm]], data = d)
    expect_true(ours$converged, info = nm)
    expect_gt(coef(ours)[["x"]], 400)
    expect_lt(rel_diff(coef(ours), coef(ref)), 1e-9)
    expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-12)
    expect_lt(rel_diff(vcov(ours), vcov(ref)), 1e-7)
  }
})
