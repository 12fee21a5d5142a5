# The model fit: formula interface, then Newton-Raphson on the Efron log
# partial likelihood with score t(x) %*% (status + grad_term) and information
# t(x) %*% wx from the native routine.

pelisk_control <- function(eps = 1e-9, iter.max = 20) {
  if (!is.numeric(eps) || length(eps) != 1L || !is.finite(eps) || eps <= 0)
    arg_error("eps", "must be one positive number")
  if (!is.numeric(iter.max) || length(iter.max) != 1L || !is.finite(iter.max) ||
      iter.max < 0 || iter.max != round(iter.max))
    arg_error("iter.max", "must be one whole number, 0 or more")
  list(eps = as.double(eps), iter.max = as.integer(iter.max))
}

pelisk <- function(formula, data, subset, na.action, init,
                   control = pelisk_control(), verbose = FALSE) {
  call <- match.call()
  if (missing(formula) || !inherits(formula, "formula"))
    arg_error("formula", "must be a formula such as Surv(time, status) ~ x")
  if (!is.list(control) || !all(c("eps", "iter.max") %in% names(control)))
    arg_error("control", "must come from pelisk_control()")
  control <- pelisk_control(control$eps, control$iter.max)
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose))
    arg_error("verbose", "must be TRUE or FALSE")

  Terms <- terms(formula, specials = c("strata", "cluster", "tt"),
                 data = if (missing(data)) NULL else data)
  if (!is.null(attr(Terms, "specials")$cluster) ||
      !is.null(attr(Terms, "specials")$tt))
    arg_error("formula", "may not use cluster() or tt(); pelisk fits strata() and offset() only")
  if (attr(Terms, "response") == 0L)
    arg_error("formula", "needs a response, Surv(time, status) ~ ...")

  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "subset", "na.action"),
                       names(mf), 0L))]
  mf$formula <- Terms
  mf[[1L]] <- quote(stats::model.frame)
  mf <- eval(mf, parent.frame())
  Terms <- terms(mf)

  y <- model.response(mf)
  if (!inherits(y, "Surv"))
    arg_error("formula", "needs a Surv() object as its response")
  if (!identical(attr(y, "type"), "right"))
    arg_error("formula", sprintf(paste(
      "has a Surv() response of type \"%s\"; pelisk fits right-censored",
      "data, Surv(time, status), only"), attr(y, "type")))
  n <- nrow(y)
  if (n == 0L) stop("no rows left to fit after removing missing values", call. = FALSE)
  if (n == 1L) stop("only one row to fit; a Cox model needs at least two", call. = FALSE)
  time <- y[, "time"]
  status <- y[, "status"]
  if (!all(is.finite(time)))
    arg_error("formula", "has a response with non-finite times")
  if (sum(status) == 0)
    stop("no events in the data: every row is censored, so the model has nothing to fit",
         call. = FALSE)

  # Strata come out of the design matrix; their own rows in the factors table
  # show whether they were put into an interaction.
  st <- survival::untangle.specials(Terms, "strata")
  strata <- NULL
  if (length(st$vars)) {
    fac <- attr(Terms, "factors")
    if (any(fac[st$vars, -st$terms, drop = FALSE] != 0))
      arg_error("formula", "may not use strata() inside an interaction")
    strata <- if (length(st$vars) == 1L) mf[[st$vars]] else as.list(mf[st$vars])
    if (length(st$vars) > 1L) names(strata) <- NULL
  }
  xterms <- predictor_terms(Terms, st$terms)
  X <- model.matrix(xterms, mf)
  contrasts <- attr(X, "contrasts")
  assign <- attr(X, "assign")[-1L]
  X <- X[, -1L, drop = FALSE]
  bad <- colnames(X)[colSums(!is.finite(X)) > 0]
  if (length(bad))
    stop(sprintf("covariate %s has non-finite values (Inf or NaN)",
                 paste0("`", bad, "`", collapse = ", ")), call. = FALSE)
  offset <- model.offset(mf)
  if (is.null(offset)) offset <- numeric(n)
  if (!all(is.finite(offset)))
    stop("offset has non-finite values", call. = FALSE)

  p <- ncol(X)
  if (missing(init) || is.null(init)) init <- numeric(p)
  if (!is.numeric(init) || length(init) != p || !all(is.finite(init)))
    arg_error("init", sprintf("must be %d finite starting coefficient(s)", p))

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
  store_postfit(fit, mf, X, assign, design)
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
