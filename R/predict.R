# Predictions from a fit, with coxph's arguments, centring and result shapes:
# the linear predictor, the relative risk, the terms of the linear predictor,
# the expected number of events up to each row's time and the survival
# probability exp(-expected), each with its standard error.

predict.pelisk <- function(object, newdata,
                           type = c("lp", "risk", "expected", "terms", "survival"),
                           se.fit = FALSE, na.action = na.pass,
                           terms = names(object$assign), collapse,
                           reference = c("strata", "sample", "zero"), ...) {
  type <- choose_arg(type, c("lp", "risk", "expected", "terms", "survival"), "type")
  survival <- type == "survival"
  if (survival) type <- "expected"
  # coxph reports terms relative to the sample means unless told otherwise.
  reference <- if (missing(reference) && type == "terms") "sample" else
    choose_arg(reference, c("strata", "sample", "zero"), "reference")
  check_flag(se.fit, "se.fit")
  if (type == "terms") terms <- check_terms(terms, object$assign)
  has_newdata <- !missing(newdata) && !is.null(newdata)
  if (has_newdata) refuse_tt(object, "predict() for `newdata`", "newdata")
  has_strata <- length(object$stratum_labels) > 0L
  beta <- zero_aliased(fit_coef(object))
  V <- fit_var(object)
  V[is.na(V)] <- 0

  # Predictions come from the stored linear predictor when that serves, and
  # otherwise from the model matrix.  The routes differ in one constant: on
  # the model-matrix route the offsets of new data are centred at the mean
  # fitted offset.  Which route a call takes follows coxph's rule, so that
  # the two agree on every call.
  use_x <- se.fit || type %in% c("terms", "expected") ||
    (has_strata && reference == "strata") ||
    (reference == "zero" && any(fit_centres(object) != 0))
  state <- NULL
  if (use_x) {
    state <- fitted_state(object)
    offset <- if (has_newdata) 0 else state$offset
  } else {
    has_strata <- FALSE
    offset <- 0
  }
  if (has_newdata) {
    has_strata <- has_strata && (reference == "strata" || type == "expected")
    new <- newdata_frame(object, newdata, na.action,
                         response = type == "expected", strata = has_strata)
    na_used <- new$na.action
  } else {
    na_used <- object$na.action
  }

  if (type == "expected") {
    out <- predict_expected(object, state, new = if (has_newdata) new,
                            beta = beta, V = V, se.fit = se.fit)
    pred <- out$fit
    se <- out$se
    if (survival) {
      pred <- exp(-pred)
      if (se.fit) se <- se * pred
    }
  } else {
    offset <- (if (has_newdata) new$offset else offset) -
      (if (is.null(state)) 0 else state$offset_mean)
    newx <- reference_x(object, state, if (has_newdata) new, use_x, has_strata,
                        reference)
    se <- NULL
    if (type == "terms") {
      out <- predict_terms(object, newx, beta, V, terms, se.fit)
      pred <- out$fit
      se <- out$se
    } else {
      pred <- if (!is.null(newx)) drop(newx %*% beta) + offset
              else object$linear.predictors
      if (se.fit) se <- sqrt(rowSums((newx %*% V) * newx))
      if (type == "risk") {
        pred <- exp(pred)
        # coxph's scaling of the standard error of the risk.
        if (se.fit) se <- se * sqrt(pred)
      }
    }
  }
  if (type != "terms") {
    pred <- drop(pred)
    if (se.fit) se <- drop(se)
  }
  if (!is.null(na_used)) {
    pred <- napredict(na_used, pred)
    if (se.fit) se <- napredict(na_used, se)
  }
  if (!missing(collapse) && !is.null(collapse)) {
    check_collapse(collapse, NROW(pred), "prediction")
    pred <- rowsum(pred, collapse)
    if (se.fit) se <- sqrt(rowsum(se^2, collapse))
    if (type != "terms") {
      pred <- drop(pred)
      if (se.fit) se <- drop(se)
    }
  }
  if (se.fit) list(fit = pred, se.fit = se) else pred
}

# The covariates of the rows to predict for (the fitted rows, or the new
# ones) less the reference values: the means of the row's stratum, the
# sample means (fit$means) or zero.  NULL when the stored linear predictor
# serves.
reference_x <- function(object, state, new, use_x, has_strata, reference) {
  if (is.null(new)) {
    if (!use_x) return(NULL)
    x <- state$x
    stratum <- state$stratum
  } else {
    x <- new$x
    stratum <- new$stratum
    if (has_strata) x[is.na(stratum), ] <- NA
  }
  if (has_strata && reference == "strata") {
    xm <- if (isTRUE(state$remote)) state$stratum_xmeans
          else stratum_means(state$x, state$stratum, state$weights)
    x - xm[as.integer(stratum), , drop = FALSE]
  } else if (reference == "zero") {
    x
  } else {
    centre(x, fit_centres(object))
  }
}

# The part of the linear predictor each term contributes, a column per term.
predict_terms <- function(object, x, beta, V, terms, se.fit) {
  asgn <- object$assign
  pred <- matrix(NA_real_, NROW(x), length(asgn),
                 dimnames = list(rownames(x), names(asgn)))
  se <- if (se.fit) pred
  for (i in seq_along(asgn)) {
    cols <- asgn[[i]]
    cols <- cols[!is.na(object$coefficients[cols])]
    xt <- x[, cols, drop = FALSE]
    pred[, i] <- xt %*% beta[cols]
    if (se.fit) se[, i] <- sqrt(rowSums((xt %*% V[cols, cols, drop = FALSE]) * xt))
  }
  pred <- pred[, terms, drop = FALSE]
  if (se.fit) se <- se[, terms, drop = FALSE]
  attr(pred, "constant") <- sum(fit_coef(object) * fit_centres(object), na.rm = TRUE)
  list(fit = pred, se = se)
}

# Expected events up to each row's time: without new data the fitted rows'
# status less their martingale residuals; with new data (or for standard
# errors) from the stratum's cumulative hazard at the row's time, with the
# variance of the cumulative hazard and of the coefficients.
predict_expected <- function(object, state, new, beta, V, se.fit) {
  # (start, stop] rows: the expected events over each row's own interval,
  # the difference of the cumulative hazard (and of its variance) at its
  # two ends.
  t0 <- NULL
  if (is.null(new)) {
    pred <- unname(state$status - fit_martingale(object, state))
    names(pred) <- rownames(object$model)
    if (!se.fit) return(list(fit = pred))
    xr <- centre(state$x, fit_centres(object))
    rows <- seq_len(nrow(xr))
    tt <- state$time
    t0 <- state$start
    risk <- exp(state$eta)
    st <- as.integer(state$stratum)
  } else {
    rows <- seq_len(nrow(new$x))
    if (identical(attr(new$y, "type"), "counting")) {
      tt <- unname(new$y[, "stop"])
      t0 <- unname(new$y[, "start"])
    } else {
      tt <- new$y[, "time"]
    }
    xr <- centre(new$x, fit_centres(object))
    # On the scale of the fitted risk scores exp(linear.predictors), whose
    # offsets are centred.
    risk <- exp(drop(xr %*% beta) + new$offset - state$offset_mean)
    st <- if (is.null(new$stratum)) rep.int(1L, length(rows)) else as.integer(new$stratum)
    pred <- rep(NA_real_, length(rows))
  }
  se <- rep(NA_real_, length(rows))
  # Breslow increments for a fit with Breslow's ties, as coxph's predictions.
  hz <- hazard_table(state, if (identical(fit_ties(object), "breslow")) 1 else 2)
  # Each row's place in the table (0: before its stratum's first time) reads
  # the cumulative sums of its stratum, all strata at once.
  chaz_all <- c(0, run_cumsum(hz$hazard, hz$strata))
  if (se.fit) {
    vh <- c(0, run_cumsum(hz$varhaz, hz$strata))
    xc <- rbind(numeric(ncol(hz$xbar)), run_column_cumsum(hz$xbar, hz$strata))
  }
  i <- which(!is.na(st))
  k <- hazard_place(hz, st[i], tt[i]) + 1L
  chaz <- chaz_all[k]
  if (is.null(t0)) {
    if (!is.null(new)) pred[i] <- chaz * risk[i]
    if (se.fit) {
      dt <- chaz * xr[i, , drop = FALSE] - xc[k, , drop = FALSE]
      se[i] <- sqrt(vh[k] + rowSums((dt %*% V) * dt)) * risk[i]
    }
  } else {
    k0 <- hazard_place(hz, st[i], t0[i]) + 1L
    chaz0 <- chaz_all[k0]
    if (!is.null(new)) pred[i] <- (chaz - chaz0) * risk[i]
    if (se.fit) {
      xi <- xr[i, , drop = FALSE]
      dt <- chaz * xi - xc[k, , drop = FALSE]
      dt0 <- chaz0 * xi - xc[k0, , drop = FALSE]
      v <- vh[k] + rowSums((dt %*% V) * dt)
      v0 <- vh[k0] + rowSums((dt0 %*% V) * dt0)
      se[i] <- sqrt(v - v0) * risk[i]
    }
  }
  list(fit = pred, se = if (se.fit) se)
}

# Column means of x within each stratum, one row per level of `stratum`
# (with case weights, the weighted means).
stratum_means <- function(x, stratum, weights = NULL) {
  if (!is.null(weights))
    return(rowsum(x * weights, stratum, reorder = TRUE) /
             as.vector(rowsum(weights, stratum, reorder = TRUE)))
  rowsum(x, stratum, reorder = TRUE) / as.vector(table(stratum))
}

# A model frame for new data built with the fit's terms, so that factors
# get the fit's levels and poly(), ns() or scale() terms the fit's coding;
# the response and the strata only when the prediction needs them.
newdata_frame <- function(object, newdata, na.action, response, strata) {
  newdata <- check_data_frame(newdata, lists = TRUE)
  tt <- if (response) object$terms else if (strata) delete.response(object$terms)
        else object$predictor_terms
  absent <- missing_columns(tt, newdata)
  if (length(absent)) {
    why <- if (response) "; this prediction needs the time and status as well as the covariates and strata"
           else if (strata) "; this prediction needs the strata as well as the covariates"
           else ""
    arg_error("newdata", sprintf("has no column %s%s",
                                 paste0("`", absent, "`", collapse = ", "), why))
  }
  # Data that do not fit the terms (a factor level the fit never saw, a
  # column of the wrong kind) are the caller's to correct: say so by name.
  mf <- tryCatch(model.frame(tt, newdata, xlev = predictor_xlevels(object), na.action = na.action),
                 error = function(e) arg_error("newdata", paste("does not fit the model:",
                                                                conditionMessage(e))))
  x <- model_x(object, mf)
  # (A model without covariates has a model matrix with no columns and no
  # column names, and coefficients named by an empty vector.)
  if (!identical(as.character(colnames(x)), as.character(names(object$coefficients))))
    arg_error("newdata", "does not give the covariates of the fit")
  offset <- model.offset(mf)
  if (is.null(offset)) offset <- 0
  y <- NULL
  if (response) {
    y <- model.response(mf)
    type <- attr(fit_y(object), "type")
    if (!inherits(y, "Surv") || !identical(attr(y, "type"), type))
      arg_error("newdata", if (identical(type, "counting"))
        "must give a Surv(start, stop, event) response, as the fit has"
      else "must give a right-censored Surv(time, status) response")
  }
  stratum <- NULL
  if (strata) stratum <- newdata_strata(object, mf, tt)
  list(x = x, offset = offset, y = y, stratum = stratum,
       na.action = attr(mf, "na.action"))
}

# Variables the terms read that neither the new data nor the formula's
# environment provide.
missing_columns <- function(tt, newdata) {
  vars <- all.vars(tt)
  env <- environment(tt)
  vars[vapply(vars, function(v) {
    if (v %in% names(newdata)) return(FALSE)
    !exists(v, envir = env) || is.function(get(v, envir = env))
  }, logical(1))]
}

check_terms <- function(terms, assign) {
  nm <- names(assign)
  if (is.numeric(terms)) {
    if (any(terms != floor(terms) | terms < 1 | terms > length(nm)))
      arg_error("terms", sprintf("must be term numbers from 1 to %d", length(nm)))
    return(nm[terms])
  }
  bad <- setdiff(terms, nm)
  if (length(bad))
    arg_error("terms", sprintf("names terms the model does not have: %s",
                               paste(bad, collapse = ", ")))
  terms
}
