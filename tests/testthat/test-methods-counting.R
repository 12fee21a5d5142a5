# The methods after the fit (predict, survfit, cox_zph, concordance, anova,
# residuals) on (start, stop] fits, fits with case weights and fits with
# Breslow's ties, against coxph's methods on the coxph fit of the same call.

# (start, stop] data with many ties (integer times), one to three intervals
# per subject with a covariate that changes between them, two strata and
# non-integer case weights.
counting_sim <- function(n = 150L, seed = 11L) {
  set.seed(seed)
  rows <- lapply(seq_len(n), function(i) {
    k <- sample(1:3, 1L)
    cuts <- sort(sample(1:12, k))
    start <- c(0, cuts[-k])
    stop <- cuts
    z <- rnorm(1L)
    x <- z + cumsum(rnorm(k, sd = 0.5))
    event <- c(rep(0, k - 1L), rbinom(1L, 1L, 0.7))
    data.frame(id = i, start = start, stop = stop, event = event, x = x,
               z = round(z, 1), g = i %% 2L, w = round(runif(1L, 0.3, 2.5), 2))
  })
  do.call(rbind, rows)
}

lung_split <- function() {
  d <- na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.ecog", "wt.loss")])
  Surv <- survival::Surv
  d <- survival::survSplit(Surv(time, status) ~ ., data = d,
                           cut = c(180, 365, 540), episode = "ep", id = "id")
  d$w <- rep(c(0.7, 1.3, 2), length.out = nrow(d))
  d
}

heart_w <- function() {
  d <- survival::heart
  d$w <- rep(c(1.5, 0.5, 2.25), length.out = nrow(d))
  d
}

heart_f <- survival::Surv(start, stop, event) ~ age + year + surgery + transplant
methods_cases <- list(
  list(name = "heart", data = survival::heart, formula = heart_f, ties = "efron",
       weighted = FALSE),
  list(name = "heart, weights", data = heart_w(), formula = heart_f, ties = "efron",
       weighted = TRUE),
  list(name = "heart, breslow", data = survival::heart, formula = heart_f,
       ties = "breslow", weighted = FALSE),
  list(name = "heart, weights, breslow", data = heart_w(), formula = heart_f,
       ties = "breslow", weighted = TRUE),
  list(name = "lung split, strata", data = lung_split(),
       formula = survival::Surv(tstart, time, status) ~ age + ph.ecog + strata(sex),
       ties = "efron", weighted = FALSE),
  list(name = "lung split, strata, weights, offset", data = lung_split(),
       formula = survival::Surv(tstart, time, status) ~ age + ph.ecog + strata(sex) +
         offset(wt.loss / 100),
       ties = "efron", weighted = TRUE),
  list(name = "simulated ties, weights", data = counting_sim(),
       formula = survival::Surv(start, stop, event) ~ x + z + strata(g),
       ties = "efron", weighted = TRUE),
  list(name = "simulated ties, weights, breslow", data = counting_sim(),
       formula = survival::Surv(start, stop, event) ~ x + z + strata(g),
       ties = "breslow", weighted = TRUE),
  list(name = "weighted right-censored", data = heart_w(),
       formula = survival::Surv(stop - start, event) ~ age + surgery + transplant,
       ties = "efron", weighted = TRUE),
  list(name = "weighted right-censored, strata, breslow", data = lung_split()[
         !duplicated(lung_split()$id, fromLast = TRUE), ],
       formula = survival::Surv(time, status) ~ age + ph.ecog + strata(sex),
       ties = "breslow", weighted = TRUE))

# The pelisk and the coxph fit of a case, coxph run to the rounding limit,
# both made in an environment of their own that the formula carries, where
# the methods that rebuild a model frame find the data.  coxph's variance
# for non-integer weights is the robust one unless told otherwise; the
# comparison is with the same kind of variance as the pelisk fit's.
fit_case <- function(case) {
  env <- new.env()
  env$Surv <- survival::Surv
  env$strata <- survival::strata
  env$.d <- case$data
  env$.t <- case$ties
  f <- case$formula
  environment(f) <- env
  env$.f <- f
  w <- if (case$weighted) ", weights = w" else ""
  pf <- eval(parse(text = sprintf(
    "pelisk(.f, .d, ties = .t, control = pelisk_control(eps = 1e-12)%s)", w)), env)
  # (coxph's robust = TRUE needs an id on (start, stop] data; its default
  # for non-integer weights is the robust variance, as pelisk's.)
  robust <- if (is.null(pf$naive.var)) ", robust = FALSE" else ""
  cf <- eval(parse(text = sprintf(paste(
    "survival::coxph(.f, .d, ties = .t%s%s, control =",
    "survival::coxph.control(eps = 1e-12, toler.chol = 1e-13))"), robust, w)), env)
  list(pelisk = pf, coxph = cf, data = case$data, env = env)
}

# coxph's fit of the case with another formula.
coxph_update <- function(f, formula) {
  eval(update(f$coxph, formula, evaluate = FALSE), f$env)
}

methods_fits <- lapply(methods_cases, fit_case)
names(methods_fits) <- vapply(methods_cases, `[[`, "", "name")

# Relative differences, each taken relative to at least `floor`; with
# scaled = TRUE relative to at least a hundredth of the largest |b| (for
# residuals, which are differences and may be near 0).
expect_close <- function(a, b, info, tol = 1e-9, floor = 1e-8, scaled = FALSE) {
  if (scaled) floor <- 0.01 * max(abs(as.vector(b)), na.rm = TRUE)
  d <- rel_diff(a, b, floor = floor)
  expect(d <= tol, sprintf("%s: relative difference %.3g", info, d))
}

test_that("the fits agree with coxph's to 1e-10", {
  for (nm in names(methods_fits)) {
    f <- methods_fits[[nm]]
    expect_close(coef(f$pelisk), coef(f$coxph), nm, tol = 1e-10)
    expect_close(vcov(f$pelisk), vcov(f$coxph), nm, tol = 1e-10)
    expect_close(f$pelisk$loglik, f$coxph$loglik, nm, tol = 1e-12)
  }
})

test_that("predict gives coxph's predictions and standard errors on the fitted rows", {
  for (nm in names(methods_fits)) {
    f <- methods_fits[[nm]]
    for (type in c("lp", "risk", "expected", "terms", "survival")) {
      info <- paste(nm, type)
      a <- predict(f$pelisk, type = type, se.fit = TRUE)
      b <- predict(f$coxph, type = type, se.fit = TRUE)
      expect_close(a$fit, b$fit, info)
      expect_close(a$se.fit, b$se.fit, paste(info, "se"))
      expect_identical(names(a$fit), names(b$fit), info = info)
    }
    # Expected events summed over each subject's rows.
    if (!is.null(f$data$id)) {
      a <- predict(f$pelisk, type = "expected", collapse = f$data$id)
      b <- predict(f$coxph, type = "expected", collapse = f$data$id)
      expect_close(a, b, paste(nm, "collapse"))
    }
  }
})

test_that("predict on new (start, stop] rows gives the expected events over each row's interval", {
  for (nm in names(methods_fits)) {
    f <- methods_fits[[nm]]
    rows <- c(2, 7, 15, 40, 61)
    new <- f$data[rows, ]
    # (coxph adds the offset of new rows to their risk score instead of to
    # their linear predictor for expected events.)
    offset <- !is.null(f$pelisk$offset)
    types <- c("lp", "risk", "terms", if (!offset) c("expected", "survival"))
    for (type in types) {
      info <- paste(nm, type)
      se <- type %in% c("lp", "risk", "terms")
      a <- predict(f$pelisk, newdata = new, type = type, se.fit = se)
      b <- predict(f$coxph, newdata = new, type = type, se.fit = se)
      if (is.list(b)) {
        expect_close(a$fit, b$fit, info)
        expect_close(a$se.fit, b$se.fit, paste(info, "se"))
      } else {
        expect_close(a, b, info)
      }
    }
    # The standard error of the expected events for new rows is that of the
    # same rows among the fitted ones (which is coxph's; its standard error
    # for new (start, stop] rows differs from its own for the fitted rows).
    a <- predict(f$pelisk, newdata = f$data, type = "expected", se.fit = TRUE)
    b <- predict(f$pelisk, type = "expected", se.fit = TRUE)
    expect_close(a$se.fit, b$se.fit, paste(nm, "new rows' se"))
  }
  # New rows for expected events need the whole (start, stop] response.
  f <- methods_fits[["heart"]]
  expect_error(predict(f$pelisk, newdata = f$data[1:3, names(f$data) != "start"],
                       type = "expected"),
               class = "pelisk_error_argument")
})

# survfit objects without their calls.
sf_fields <- function(x) {
  x$call <- NULL
  unclass(x)
}

expect_same_curves <- function(a, b, info) {
  a <- sf_fields(a)
  b <- sf_fields(b)
  expect_setequal(names(a), names(b))
  for (k in names(b)) {
    if (is.numeric(b[[k]])) expect_close(a[[k]], b[[k]], paste(info, k), floor = 1e-10)
    else expect_identical(a[[k]], b[[k]], info = paste(info, k))
  }
  expect_identical(names(a$strata), names(b$strata), info = info)
}

test_that("survfit gives coxph's curves: numbers at risk, weights, ties, start.time, new rows", {
  for (nm in names(methods_fits)) {
    f <- methods_fits[[nm]]
    new <- f$data[c(3, 20, 44), ]
    ty <- unclass(f$pelisk$y)
    times <- ty[ty[, "status"] == 1, ncol(ty) - 1L]
    t1 <- unname(quantile(times, 0.3, type = 1))
    t2 <- unname(quantile(times, 0.6, type = 1))
    calls <- list(list(), list(ctype = 1), list(ctype = 2), list(start.time = t2),
                  list(newdata = new, conf.type = "log-log"),
                  list(newdata = new[1, ], start.time = t1, censor = FALSE))
    for (args in calls) {
      info <- paste(nm, paste(names(args), collapse = " "))
      expect_same_curves(do.call(survfit, c(list(f$pelisk), args)),
                         do.call(survfit, c(list(f$coxph), args)), info)
    }
  }
})

test_that("survfit with id follows each covariate path through its (start, stop] rows", {
  for (nm in names(methods_fits)) {
    f <- methods_fits[[nm]]
    if (is.null(f$data$id) || !identical(attr(f$pelisk$y, "type"), "counting")) next
    ids <- unique(f$data$id)[c(2, 5, 9)]
    paths <- f$data[f$data$id %in% ids, ]
    expect_same_curves(survfit(f$pelisk, newdata = paths, id = id),
                       survfit(f$coxph, newdata = paths, id = id), paste(nm, "id"))
    one <- f$data[f$data$id == ids[2], ]
    expect_same_curves(survfit(f$pelisk, newdata = one, individual = TRUE),
                       suppressWarnings(survfit(f$coxph, newdata = one, individual = TRUE)),
                       paste(nm, "individual"))
  }
  # A path given on a right-censored fit, or without new data, is an error.
  rc <- methods_fits[["weighted right-censored"]]$pelisk
  expect_error(survfit(rc, newdata = survival::heart[1:3, ], id = id),
               class = "pelisk_error_argument")
  expect_error(survfit(methods_fits[["heart"]]$pelisk, individual = TRUE),
               class = "pelisk_error_argument")
})

test_that("cox_zph gives cox.zph's tests and residuals", {
  for (nm in names(methods_fits)) {
    f <- methods_fits[[nm]]
    for (tr in c("km", "rank", "identity", "log")) for (terms in c(TRUE, FALSE)) {
      if (tr != "km" && !terms) next
      info <- paste(nm, tr, terms)
      a <- cox_zph(f$pelisk, transform = tr, terms = terms)
      b <- survival::cox.zph(f$coxph, transform = tr, terms = terms)
      expect_close(a$table, b$table, info)
      for (k in c("x", "time", "y", "var")) expect_close(a[[k]], b[[k]], paste(info, k))
      expect_identical(rownames(a$y), rownames(b$y), info = info)
      expect_identical(as.character(a$strata), as.character(b$strata), info = info)
    }
  }
})

test_that("concordance counts pairs with the case weights, as coxph's does", {
  for (nm in names(methods_fits)) {
    f <- methods_fits[[nm]]
    a <- concordance(f$pelisk)
    b <- concordance(f$coxph)
    expect_close(a$concordance, b$concordance, nm)
    expect_close(a$var, b$var, paste(nm, "var"))
    expect_close(a$count, b$count, paste(nm, "count"))
    expect_close(f$pelisk$concordance, f$coxph$concordance, paste(nm, "fit"))
    expect_close(summary(f$pelisk)$concordance, summary(f$coxph)$concordance,
                 paste(nm, "summary"))
  }
  # Two fits of the same rows: the variance of the pair with the weights.
  f <- methods_fits[["heart, weights"]]
  small <- pelisk(update(heart_f, . ~ age + year), f$data, weights = w)
  small_c <- coxph_update(f, . ~ age + year)
  a <- concordance(f$pelisk, small)
  b <- concordance(f$coxph, small_c)
  expect_close(a$var, b$var, "two fits")
  # Time weights other than the number at risk are refused for (start,
  # stop] fits (survival computes them for right-censored data only).
  for (tw in c("S", "S/G", "n/G2", "I"))
    expect_error(concordance(f$pelisk, timewt = tw), "timewt",
                 class = "pelisk_error_argument")
  rc <- methods_fits[["weighted right-censored"]]
  expect_close(concordance(rc$pelisk, timewt = "S")$concordance,
               concordance(rc$coxph, timewt = "S")$concordance, "right-censored S")
})

test_that("anova's sequential table has the log-likelihoods of coxph's fits of each sub-model", {
  for (nm in names(methods_fits)) {
    f <- methods_fits[[nm]]
    pf <- f$pelisk
    if (!is.null(pf$naive.var)) {
      # Non-integer weights give a robust variance, which anova() refuses as
      # coxph's does; the table is that of the model-based fit.
      expect_error(anova(pf), "robust variance", class = "pelisk_error_model")
      pf <- eval(quote(pelisk(.f, .d, ties = .t, weights = w, robust = FALSE,
                              control = pelisk_control(eps = 1e-12))), f$env)
    }
    a <- anova(pf)
    labels <- setdiff(attr(terms(f$pelisk), "term.labels"), "strata(sex)")
    labels <- setdiff(labels, "strata(g)")
    rhs <- attr(terms(f$coxph), "term.labels")
    keep <- grep("strata(", rhs, fixed = TRUE, value = TRUE)
    off <- if (grepl("offset", deparse1(formula(f$coxph)))) "offset(wt.loss / 100)"
    ll <- f$coxph$loglik[1L]
    for (k in seq_along(labels)) {
      g <- reformulate(c(labels[seq_len(k)], keep, off), response = formula(f$coxph)[[2L]])
      ll <- c(ll, coxph_update(f, g)$loglik[2L])
    }
    expect_close(a$loglik, ll, nm)
    expect_identical(rownames(a), c("NULL", labels), info = nm)
  }
  # Nested fits compared, with their weights; fits with other weights are
  # not nested.
  f <- methods_fits[["heart, weights"]]
  small <- pelisk(update(heart_f, . ~ age + year), f$data, weights = w,
                  robust = FALSE)
  big <- pelisk(heart_f, f$data, weights = w, robust = FALSE)
  a <- anova(small, big)
  b <- anova(survival::coxph(update(heart_f, . ~ age + year), f$data, weights = w,
                             robust = FALSE),
             survival::coxph(heart_f, f$data, weights = w, robust = FALSE))
  expect_close(a$loglik, b$loglik, "two fits")
  expect_close(a$Chisq, b$Chisq, "two fits, chisq")
  other <- pelisk(update(heart_f, . ~ age + year), f$data)
  expect_error(anova(other, big), "weights", class = "pelisk_error_model")
})

test_that("residuals follow coxph: weighted dfbeta with the model-based variance, collapse by subject", {
  for (nm in names(methods_fits)) {
    f <- methods_fits[[nm]]
    for (type in c("martingale", "deviance", "partial", "score", "schoenfeld",
                   "scaledsch", "dfbeta", "dfbetas")) {
      for (weighted in c(NA, TRUE, FALSE)) {
        info <- paste(nm, type, weighted)
        sch <- type %in% c("schoenfeld", "scaledsch")
        if (is.na(weighted)) {
          a <- residuals(f$pelisk, type = type)
          b <- residuals(f$coxph, type = type)
        } else if (sch && weighted) {
          # Each event's residual times its own row's weight.  (coxph takes
          # the weights in data order for residuals in time order.)
          a <- residuals(f$pelisk, type = type, weighted = TRUE)
          st <- fitted_state(f$pelisk)
          ord <- order(as.integer(st$stratum), st$time, -st$status)
          cw <- if (is.null(f$pelisk$weights)) 1 else
            f$pelisk$weights[ord][st$status[ord] == 1]
          b <- residuals(f$coxph, type = "schoenfeld") * cw
          if (type == "scaledsch") {
            # (on the model-based variance, as coxph's scaled residuals)
            V <- vcov(f$coxph)
            if (!is.null(f$coxph$naive.var)) V[] <- f$coxph$naive.var
            b <- b %*% V * nrow(b) +
              rep(coef(f$coxph), each = nrow(b))
          }
        } else if (type == "deviance" && weighted) {
          # The unweighted deviance residual times the root of the weight
          # (coxph's, of the weighted martingale residual, can be NaN).
          a <- residuals(f$pelisk, type = type, weighted = TRUE)
          cw <- if (is.null(f$coxph$weights)) 1 else f$coxph$weights
          b <- sqrt(cw) * residuals(f$coxph, type = "deviance")
        } else {
          a <- residuals(f$pelisk, type = type, weighted = weighted)
          b <- residuals(f$coxph, type = type, weighted = weighted)
        }
        expect_close(a, b, info, scaled = TRUE)
        expect_identical(dimnames(a), dimnames(b), info = info)
      }
    }
    if (!is.null(f$data$id)) {
      a <- residuals(f$pelisk, type = "dfbeta", collapse = f$data$id)
      b <- residuals(f$coxph, type = "dfbeta", collapse = f$data$id)
      expect_close(a, b, paste(nm, "collapse"), scaled = TRUE)
      expect_identical(dimnames(a), dimnames(b), info = nm)
    }
  }
})
