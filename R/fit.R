# The model fit: formula interface, then Newton-Raphson on the Efron log
# partial likelihood with score t(x) %*% (status + grad_term) and information
# t(x) %*% wx from the native routine.

pelisk_control <- function(eps = 1e-9, iter.max = 20, timefix = TRUE) {
  list(eps = check_eps(eps), iter.max = check_iter_max(iter.max),
       timefix = check_flag(timefix, "timefix"))
}

pelisk <- function(formula, data, subset, na.action, init,
                   control = pelisk_control(), verbose = FALSE) {
  call <- match.call()
  if (missing(formula))
    arg_error("formula", "must be a formula such as Surv(time, status) ~ x")
  check_formula(formula)
  if (!missing(data)) check_data(data)
  control <- check_control(control)
  check_flag(verbose, "verbose")

  Terms <- terms(formula, specials = c("strata", "cluster", "tt"),
                 data = if (missing(data)) NULL else data)
  for (special in c("cluster", "tt")) {
    if (!is.null(attr(Terms, "specials")[[special]])) {
      term <- survival::untangle.specials(Terms, special)$vars[1L]
      pelisk_abort("model", sprintf(paste(
        "`%s`: pelisk fits no %s() terms, only covariates, strata() and",
        "offset(); use survival::coxph for them"), term, special),
        term = term, arg = "formula")
    }
  }
  if (attr(Terms, "response") == 0L)
    arg_error("formula", "needs a response, Surv(time, status) ~ ...")

  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "na.action"),
                       names(mf), 0L))]
  mf$formula <- Terms
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  Terms <- terms(mf)

  # survival's penalised terms (pspline(), ridge(), frailty() and the like)
  # evaluate to a matrix or vector of class "coxph.penalty"; fitted as plain
  # columns they would give a different, unpenalised model.
  penalised <- names(mf)[vapply(mf, inherits, NA, what = "coxph.penalty")]
  if (length(penalised))
    pelisk_abort("model", sprintf(paste(
      "`%s` is a penalised term; pelisk fits no penalised terms (pspline(),",
      "ridge(), frailty()); use survival::coxph for them"), penalised[1L]),
      term = penalised[1L], arg = "formula")

  y <- model.response(mf)
  if (!inherits(y, "Surv"))
    arg_error("formula", "needs a Surv() object as its response")
  if (!identical(attr(y, "type"), "right"))
    arg_error("formula", sprintf(paste(
      "has a Surv() response of type \"%s\"; pelisk fits right-censored",
      "data, Surv(time, status), only"), attr(y, "type")))
  response <- deparse1(formula[[2L]])
  n <- nrow(y)
  if (n == 0L)
    pelisk_abort("data", "no rows left to fit after removing missing values")
  if (n == 1L)
    pelisk_abort("data", "only one row to fit; a Cox model needs at least two")
  if (anyNA(y))
    pelisk_abort("data", sprintf(paste(
      "the response `%s` has missing values that `na.action` kept;",
      "a row without a time or status cannot be fitted"), response),
      term = response)
  if (!all(is.finite(y[, "time"])))
    pelisk_abort("data", sprintf("the response `%s` has infinite times", response),
                 term = response)
  # Times equal up to rounding are one time, as coxph takes them by default.
  if (control$timefix) y <- survival::aeqSurv(y)
  time <- y[, "time"]
  status <- y[, "status"]
  if (sum(status) == 0)
    pelisk_abort("data", "no events in the data: every row is censored, so the model has nothing to fit")

  # Strata come out of the design matrix; their own rows in the factors table
  # show whether they were put into an interaction.
  st <- survival::untangle.specials(Terms, "strata")
  strata <- NULL
  if (length(st$vars)) {
    fac <- attr(Terms, "factors")
    if (any(fac[st$vars, -st$terms, drop = FALSE] != 0))
      arg_error("formula", "may not use strata() inside an interaction")
    for (v in st$vars) {
      if (anyNA(mf[[v]]))
        pelisk_abort("data", sprintf(paste(
          "the strata term `%s` has missing values that `na.action` kept;",
          "omit those rows or give them a stratum with strata(..., na.group = TRUE)"),
          v), term = v)
    }
    strata <- unname(as.list(mf[st$vars]))
  }
  xterms <- predictor_terms(Terms, st$terms)
  X <- model.matrix(xterms, mf)
  contrasts <- attr(X, "contrasts")
  X <- X[, -1L, drop = FALSE]
  bad <- colnames(X)[colSums(!is.finite(X)) > 0]
  if (length(bad))
    pelisk_abort("data", sprintf(
      "covariate %s has non-finite values (NA, NaN or Inf)",
      paste0("`", bad, "`", collapse = ", ")), term = bad)
  offset <- model.offset(mf)
  if (is.null(offset)) offset <- numeric(n)
  if (!all(is.finite(offset)))
    pelisk_abort("data", "the offset has non-finite values (NA, NaN or Inf)",
                 term = "offset")

  p <- ncol(X)
  init <- check_init(if (missing(init)) NULL else init, p)

  design <- cox_design(time, status, strata)
  fit <- newton_fit(design, X, status, offset, as.double(init), control, verbose)

  fit$n <- n
  fit$nevent <- as.integer(sum(status))
  fit$strata <- names(design$strata)
  if (length(st$vars) == 0L) fit$strata <- NULL
  fit$method <- "efron"
  fit$na.action <- attr(mf, "na.action")
  fit$offset <- if (is.null(model.offset(mf))) NULL else offset
  fit$y <- y
  fit$call <- call
  fit$formula <- formula(Terms)
  fit$terms <- Terms
  fit$predictor_terms <- xterms
  fit$xlevels <- .getXlevels(xterms, mf)
  fit$contrasts <- contrasts
  class(fit) <- "pelisk"
  fit
}

# Terms for the covariates alone: the formula's terms less the strata, plus
# its offsets, always with an intercept so that factors are coded as coxph
# codes them (the intercept column is then dropped).
predictor_terms <- function(Terms, strata_terms) {
  labels <- attr(Terms, "term.labels")
  if (length(strata_terms)) labels <- labels[-strata_terms]
  vars <- as.list(attr(Terms, "variables"))[-1L]
  offsets <- vapply(vars[attr(Terms, "offset")], deparse1, "")
  rhs <- c(labels, offsets)
  if (!length(rhs)) rhs <- "1"
  f <- reformulate(rhs, intercept = TRUE, env = environment(Terms))
  terms(f)
}

newton_fit <- function(design, X, status, offset, init, control, verbose) {
  n <- nrow(X)
  p <- ncol(X)
  names_all <- colnames(X)
  means <- colMeans(X)
  # Centred covariates keep the linear predictor near zero; the fit does not
  # change, because a shift of every eta in a stratum leaves the partial
  # likelihood as it is.
  xc <- sweep(X, 2L, means)

  evaluate <- function(beta, cols) {
    xs <- xc[, cols, drop = FALSE]
    eta <- drop(xs %*% beta) + offset
    tr <- efron_terms(design, xs, eta, verbose = verbose)
    info <- crossprod(xs, tr$wx)
    list(beta = beta, eta = eta, loglik = efron_loglik(design, eta),
         score = drop(crossprod(xs, status + tr$grad_term)),
         info = (info + t(info)) / 2)
  }

  keep <- rep.int(TRUE, p)
  cur <- evaluate(init, keep)
  if (p > 0L) {
    keep <- !aliased_columns(cur$info, xc, sum(status))
    if (!all(keep)) {
      init <- init[keep]
      cur <- evaluate(init, keep)
    }
  }
  first <- cur
  q <- sum(keep)

  iter <- 0L
  converged <- q == 0L
  halving <- FALSE
  singular <- FALSE
  best <- cur
  step <- numeric(q)
  while (!converged && iter < control$iter.max) {
    if (!halving) {
      step <- tryCatch(solve_scaled(best$info, best$score), error = function(e) NULL)
      if (is.null(step)) { singular <- TRUE; break }
      trial <- best$beta + step
    } else {
      trial <- (trial + best$beta) / 2
    }
    iter <- iter + 1L
    cur <- evaluate(trial, keep)
    if (!halving && abs(cur$loglik - best$loglik) <= control$eps * abs(cur$loglik)) {
      best <- cur
      converged <- TRUE
    } else if (!is.finite(cur$loglik) || cur$loglik < best$loglik) {
      halving <- TRUE
    } else {
      halving <- FALSE
      best <- cur
    }
  }

  if (singular)
    warning("the information matrix became singular after ", iter,
            " iterations; the fit stopped there", call. = FALSE)
  else if (!converged && control$iter.max > 0L)
    warning("ran out of iterations (", control$iter.max,
            ") and did not converge", call. = FALSE)

  var_kept <- tryCatch(chol2inv(chol(best$info)), error = function(e) NULL)
  if (is.null(var_kept)) {
    var_kept <- matrix(NA_real_, q, q)
    if (q > 0L) warning("the information matrix is not positive definite at the final coefficients; no variances",
                        call. = FALSE)
  }

  if (converged && q > 0L && !anyNA(var_kept)) {
    # One more Newton step: one that is still large compared with its
    # coefficient means the likelihood flattened out on the way to infinity.
    ahead <- abs(drop(var_kept %*% best$score))
    runaway <- ahead > control$eps & ahead > sqrt(control$eps) * abs(best$beta)
    if (any(runaway))
      warning("log-likelihood converged before ",
              paste(names_all[keep][runaway], collapse = ", "),
              "; coefficient may be infinite", call. = FALSE)
  }

  coef <- rep(NA_real_, p)
  coef[keep] <- best$beta
  names(coef) <- names_all
  var <- matrix(NA_real_, p, p, dimnames = list(names_all, names_all))
  var[keep, keep] <- var_kept

  score_test <- score_statistic(first$score, first$info)
  delta <- best$beta - init
  wald <- if (q > 0L && !anyNA(var_kept))
    tryCatch(sum(delta * solve_scaled(var_kept, delta)), error = function(e) NA_real_)
  else NA_real_

  list(coefficients = coef, var = var,
       loglik = c(first$loglik, best$loglik),
       score = score_test, wald.test = wald, iter = iter,
       converged = converged,
       linear.predictors = best$eta, means = means)
}

# solve(a, b) for a symmetric positive matrix, on the system scaled to a unit
# diagonal: solve()'s singularity test depends on the units of the
# covariates, so a covariate measured on a huge scale would otherwise look
# singular next to one on a small scale.
solve_scaled <- function(a, b) {
  d <- sqrt(diag(a))
  if (any(!is.finite(d) | d <= 0)) return(solve(a, b))
  drop(solve(a / tcrossprod(d), b / d)) / d
}

score_statistic <- function(u, info) {
  if (!length(u)) return(NA_real_)
  s <- tryCatch(sum(u * solve_scaled(info, u)), error = function(e) NA_real_)
  s
}

# Columns whose information, after the columns kept before them, is lost in
# rounding: coxph reports such columns as NA.  The reference for each column
# is its size in the data, so the test does not depend on its units.
aliased_columns <- function(info, xc, nevent) {
  p <- ncol(info)
  tol <- .Machine$double.eps^0.75
  ref <- nevent * colMeans(xc^2)
  kept <- logical(p)
  for (j in seq_len(p)) {
    k <- which(kept)
    rest <- info[j, j]
    if (length(k)) {
      b <- tryCatch(solve(info[k, k, drop = FALSE], info[k, j]),
                    error = function(e) NULL)
      if (!is.null(b)) rest <- rest - sum(info[j, k] * b)
    }
    kept[j] <- ref[j] > 0 && rest > tol * ref[j]
  }
  !kept
}
