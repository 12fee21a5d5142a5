# The model fit: formula interface, then Newton-Raphson on the Efron log
# partial likelihood, its score and information from one of two engines
# (engines.R).

pelisk_control <- function(eps = 1e-9, iter.max = 20, timefix = TRUE,
                           engine = c("auto", "native", "cumulative")) {
  list(eps = check_eps(eps), iter.max = check_iter_max(iter.max),
       timefix = check_flag(timefix, "timefix"), engine = check_engine(engine))
}

default_control <- list(eps = 1e-9, iter.max = 20L, timefix = TRUE,
                        engine = "auto")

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

  # The response without row names: model.response() would name its rows
  # after the data's, a character vector as long as the data that the fit
  # itself never reads (carried through aeqSurv() and every sort and subset
  # of the times, and held through the evaluations, it would cost time and,
  # at a million rows, some 60 MB).  fit$y gets them at the end.
  y <- mf[[1L]]
  if (!inherits(y, "Surv"))
    arg_error("formula", "needs a Surv() object as its response")
  if (!identical(attr(y, "type"), "right"))
    arg_error("formula", sprintf(paste(
      "has a Surv() response of type \"%s\"; pelisk fits right-censored",
      "data, Surv(time, status), only"), attr(y, "type")))
  delayedAssign("response", deparse1(formula[[2L]]))  # for messages only
  n <- nrow(y)
  if (n == 0L)
    pelisk_abort("data", "no rows left to fit after removing missing values")
  if (n == 1L)
    pelisk_abort("data", "only one row to fit; a Cox model needs at least two")
  if (anyNA(unclass(y)))
    pelisk_abort("data", sprintf(paste(
      "the response `%s` has missing values that `na.action` kept;",
      "a row without a time or status cannot be fitted"), response),
      term = response)
  if (!all(is.finite(unclass(y)[, "time"])))
    pelisk_abort("data", sprintf("the response `%s` has infinite times", response),
                 term = response)
  # Times equal up to rounding are one time, as coxph takes them by default.
  if (control$timefix) y <- survival::aeqSurv(y)
  time <- unclass(y)[, "time"]
  status <- unclass(y)[, "status"]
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
  # The model matrix keeps its intercept column here: the fit reads the
  # covariate columns straight from it into sorted order, so that no second
  # unsorted copy of the covariates is made.
  MM <- model.matrix(xterms, mf)
  # Without its row names, each column read from MM is a plain vector.
  if (!is.null(rownames(MM))) rownames(MM) <- NULL
  contrasts <- attr(MM, "contrasts")
  assign <- attr(MM, "assign")[-1L]
  cols <- seq_len(ncol(MM) - 1L) + 1L
  if (!is.finite(min(MM)) || !is.finite(max(MM))) {
    bad <- colnames(MM)[cols][colSums(!is.finite(MM[, cols, drop = FALSE])) > 0]
    pelisk_abort("data", sprintf(
      "covariate %s has non-finite values (NA, NaN or Inf)",
      paste0("`", bad, "`", collapse = ", ")), term = bad)
  }
  offset <- model.offset(mf)
  if (is.null(offset)) offset <- numeric(n)
  if (!all(is.finite(offset)))
    pelisk_abort("data", "the offset has non-finite values (NA, NaN or Inf)",
                 term = "offset")

  p <- length(cols)
  init <- check_init(if (missing(init)) NULL else init, p)

  design <- cox_design(time, status, strata)
  means <- coxph_means(MM, cols)
  prepared <- sorted_x(MM, design$order, cols)
  MM <- NULL
  fit <- newton_fit(design, NULL, status, offset, as.double(init), control,
                    verbose, prepared)
  prepared <- NULL

  fit$n <- n
  fit$nevent <- as.integer(sum(status))
  fit$strata <- names(design$strata)
  if (length(st$vars) == 0L) fit$strata <- NULL
  fit$method <- "efron"
  fit$na.action <- attr(mf, "na.action")
  fit$offset <- if (is.null(model.offset(mf))) NULL else offset
  # Row names as model.response() gives them, and coxph's y has them.
  rows <- attr(mf, "row.names")
  if (length(rows) == n && !length(rownames(y)))
    dimnames(y) <- list(rows, colnames(y))
  fit$y <- y
  fit$call <- call
  fit$formula <- formula(Terms)
  fit$terms <- Terms
  fit$predictor_terms <- xterms
  # Levels are kept only for factor and character columns.
  fit$xlevels <- if (any(vapply(mf, function(v) is.factor(v) || is.character(v), NA)))
    .getXlevels(xterms, mf) else setNames(list(), character(0))
  fit$contrasts <- contrasts
  store_postfit(fit, mf, means, assign, design)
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

# Newton-Raphson with step halving.  The covariates are put into the
# descriptor's row order once, each column scaled by a power of two (exact)
# to a largest absolute value in [1, 2) and centred: the scaling makes the
# information and the aliasing test independent of the units (a column of
# size 1e300 fits as well as one of size 1), and the centring keeps the
# linear predictor near zero.  Neither changes the fit; coefficients and
# variances are scaled back at the end.
newton_fit <- function(design, X, status, offset, init, control, verbose,
                       prepared = NULL) {
  o <- design$order
  if (is.null(prepared)) prepared <- sorted_x(X, o, seq_len(ncol(X)))
  xs <- prepared$xs
  sc <- prepared$sc
  names_all <- prepared$names
  n <- nrow(xs)
  p <- ncol(xs)
  means <- prepared$means_s * sc
  names(means) <- names_all
  off <- offset[o]
  nevent <- sum(status)
  engine <- if (is.null(control$engine)) "auto" else control$engine

  eng <- fit_engine(design, xs, off, engine, verbose)
  beta0 <- init * sc
  eta0 <- engine_eta(eng, beta0)
  if (any(init != 0) &&
      max(abs(eta0 - off)) > log(.Machine$double.xmax))
    pelisk_abort("fit", paste0(
      "`init` gives linear predictors up to ", signif(max(abs(eta0 - off)), 3),
      " (centred), whose risk scores overflow; start from smaller values, ",
      "for example 0"), arg = "init")
  evaluations <- 0L
  full <- function(beta, eta = engine_eta(eng, beta), label = "", ll = NULL) {
    evaluations <<- evaluations + 1L
    engine_full(eng, beta, eta, label, ll)
  }
  finite_eval <- function(e) !is.null(e) && is.finite(e$loglik) &&
    all(is.finite(e$score)) && all(is.finite(e$info))

  if (verbose)
    cat(sprintf("engine %s, %d rows, %d events, %d coefficient(s)\n",
                eng$kind, n, as.integer(nevent), p))
  cur <- full(beta0, eta0, "start")
  if (!finite_eval(cur))
    pelisk_abort("fit", paste(
      "the log-likelihood at `init` cannot be represented in double",
      "precision; start from other values, for example 0"), arg = "init")
  keep <- rep.int(TRUE, p)
  if (p > 0L) {
    keep <- !aliased_columns(cur$info, prepared$ss, n, nevent)
    if (!all(keep)) {
      eng <- fit_engine(design, xs[, keep, drop = FALSE], off, engine, verbose)
      beta0 <- beta0[keep]
      cur <- full(beta0, label = "start")
    }
  }
  first <- cur
  q <- sum(keep)
  knames <- names_all[keep]

  # A change of the log-likelihood at the level of its rounding counts as
  # convergence whatever eps asks for: no step can do better.
  rounding <- function(ll) 8 * .Machine$double.eps * (abs(ll) + nevent)

  iter <- 0L
  converged <- q == 0L
  halving <- FALSE
  singular <- FALSE
  best <- cur
  trial <- best$beta
  change <- NA_real_
  while (!converged && iter < control$iter.max) {
    if (!halving) {
      step <- tryCatch(solve_scaled(best$info, best$score), error = function(e) NULL)
      if (is.null(step) || !all(is.finite(step))) { singular <- TRUE; break }
      trial <- best$beta + step
    } else {
      trial <- (trial + best$beta) / 2
    }
    iter <- iter + 1L
    eta <- engine_eta(eng, trial)
    # The cumulative sums give the log-likelihood, score and information in
    # one pass, so that engine evaluates a Newton step's point in full at
    # once (it is usually kept); the native engine, and every halving, look
    # at the log-likelihood alone first.
    e <- NULL
    if (eng$kind == "cumulative" && !halving) {
      e <- full(trial, eta, sprintf("iter %d", iter))
      ll <- if (is.null(e)) NA_real_ else e$loglik
    } else {
      ll <- engine_loglik(eng, eta)
    }
    change <- ll - best$loglik
    if (verbose)
      cat(sprintf("iter %2d  %-10s  loglik %.10g  %s\n", iter, eng$kind, ll,
                  if (halving) "step halved" else "Newton step"))
    if (is.finite(ll) &&
        (abs(change) <= rounding(ll) ||
         (!halving && abs(change) <= control$eps * abs(ll)))) {
      if (abs(change) <= rounding(ll) && halving) {
        # Halving came back to the last point to rounding: that point is as
        # good as the iteration can do.
        converged <- TRUE
        break
      }
      if (is.null(e)) e <- full(trial, eta, sprintf("iter %d", iter), ll)
      if (finite_eval(e)) {
        best <- e
        converged <- TRUE
        break
      }
      halving <- TRUE
      next
    }
    if (!is.finite(ll) || ll < best$loglik) {
      halving <- TRUE
      next
    }
    if (is.null(e)) e <- full(trial, eta, sprintf("iter %d", iter), ll)
    if (!finite_eval(e)) {
      halving <- TRUE
      next
    }
    halving <- FALSE
    best <- e
  }

  if (singular)
    pelisk_warn("convergence", sprintf(paste(
      "the fit stopped after %d iteration(s): the information matrix is",
      "singular at the coefficients reached; look for covariates that are",
      "collinear or that separate the events"), iter))
  else if (!converged && control$iter.max > 0L)
    pelisk_warn("convergence", sprintf(paste(
      "ran out of iterations (%d) and did not converge: the last change of",
      "the log-likelihood was %.3g; raise `iter.max` in pelisk_control() or",
      "give `init` nearer the answer"), control$iter.max, change))

  var_kept <- tryCatch(chol2inv(chol(best$info)), error = function(e) NULL)
  if (is.null(var_kept) || !all(is.finite(var_kept))) {
    var_kept <- matrix(NA_real_, q, q)
    if (q > 0L)
      pelisk_warn("fit", paste(
        "the information matrix is not positive definite at the final",
        "coefficients, so there are no variances; look for covariates that",
        "are collinear or that separate the events"))
  }

  if (converged && q > 0L && !anyNA(var_kept)) {
    # One more Newton step: one that is still large compared with its
    # coefficient means the likelihood flattened out on the way to infinity.
    # (Below 1e-12 a step is rounding, whatever eps asks for.)
    ahead <- abs(drop(var_kept %*% best$score))
    tol <- max(control$eps, 1e-12)
    runaway <- ahead > tol & ahead > sqrt(tol) * abs(best$beta)
    if (any(runaway))
      pelisk_warn("fit", sprintf(paste(
        "the log-likelihood converged while coefficient(s) %s kept growing;",
        "each may be infinite (the covariate may separate the events from",
        "the censored rows)"),
        paste0("`", knames[runaway], "`", collapse = ", ")))
  }

  coef <- rep(NA_real_, p)
  coef[keep] <- best$beta / sc[keep]
  names(coef) <- names_all
  var <- matrix(NA_real_, p, p, dimnames = list(names_all, names_all))
  # Divided by the scales one at a time: their product can overflow.
  var[keep, keep] <- var_kept / sc[keep] / rep(sc[keep], each = q)

  score_test <- score_statistic(first$score, first$info)
  delta <- best$beta - first$beta
  wald <- if (q > 0L && !anyNA(var_kept))
    tryCatch(sum(delta * solve_scaled(var_kept, delta)), error = function(e) NA_real_)
  else NA_real_

  lp <- numeric(n)
  lp[o] <- best$eta
  list(coefficients = coef, var = var,
       loglik = c(first$loglik, best$loglik),
       score = score_test, wald.test = wald, iter = iter,
       converged = converged, engine = eng$kind, evaluations = evaluations,
       linear.predictors = lp, means = means)
}

# Columns `cols` of X in the descriptor's row order o, each scaled by a power
# of two and centred, with their sums of squares.  Each column is made once
# and the columns are bound at the end, which is cheaper than assigning into
# a matrix column by column; no unsorted copy of X is made.  (The mean of the
# scaled column is the scaled mean: a power of two changes no rounding.)
sorted_x <- function(X, o, cols) {
  n <- length(o)
  p <- length(cols)
  names_all <- colnames(X)[cols]
  sc <- means_s <- ss <- numeric(p)
  one <- function(j) {
    col <- as.double(X[o, cols[j]])
    big <- max(-min(col), max(col))
    sc[j] <<- if (big > 0) 2^floor(log2(big)) else 1
    means_s[j] <<- mean(col) / sc[j]
    col <- col / sc[j] - means_s[j]
    ss[j] <<- crossprod(col)
    col
  }
  xs <- if (p) do.call(cbind, lapply(seq_len(p), one)) else matrix(0, n, 0L)
  list(xs = xs, sc = sc, means_s = means_s, names = names_all, ss = ss)
}

# solve(a, b) for a symmetric positive matrix, on the system scaled to a unit
# diagonal: solve()'s singularity test depends on the units of the
# covariates, so a covariate measured on a huge scale would otherwise look
# singular next to one on a small scale.
solve_scaled <- function(a, b) {
  d <- sqrt(a[seq.int(1L, length(a), by = nrow(a) + 1L)])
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
# is its size in the data (the columns come scaled to a largest absolute
# value near 1), so the test depends on no unit.
aliased_columns <- function(info, ss, n, nevent) {
  p <- ncol(info)
  tol <- .Machine$double.eps^0.75
  # ss: the columns' sums of squares (sorted_x()).
  ref <- nevent * ss / n
  # What is left of each column's information after the columns before it is
  # the square of its Cholesky diagonal: when every column keeps enough,
  # nothing is aliased and the column-by-column search is not needed.
  R <- tryCatch(chol(info), error = function(e) NULL)
  if (!is.null(R)) {
    rest <- R[seq.int(1L, length(R), by = p + 1L)]^2
    if (all(is.finite(rest)) && all(ref > 0 & rest > tol * ref * 4))
      return(logical(p))
  }
  kept <- logical(p)
  for (j in seq_len(p)) {
    k <- which(kept)
    rest <- info[j, j]
    if (length(k)) {
      b <- tryCatch(solve_scaled(info[k, k, drop = FALSE], info[k, j]),
                    error = function(e) NULL)
      if (!is.null(b)) rest <- rest - sum(info[j, k] * b)
    }
    kept[j] <- is.finite(rest) && ref[j] > 0 && rest > tol * ref[j]
  }
  !kept
}
