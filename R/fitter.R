# The fitter: a model matrix, a Surv response, strata and an offset in, the
# fitted Cox model out.  pelisk() builds those parts from a formula and calls
# cox_fit(); anova() fits its smaller models through it too.  The work is in
# three steps: the start (cox_start(), the same wherever the rows live: the
# design, means, offset and event counts; then the sorted covariates, engine
# and aliasing where the rows are), the Newton-Raphson iteration, and the
# finishing (variance, tests, coefficients in the covariates' own units).
# With control$workers the rows are evaluated on worker processes
# (workers_cox_fit(), workers_counting_fit()).
#
#   x        numeric model matrix (no intercept column), rows as y's; with
#            `cols`, only those columns are the covariates (pelisk() passes
#            the model matrix with its intercept, so that no copy is made)
#   y        a "Surv" object of a kind a design constructor takes
#            (design_for(), design.R)
#   strata   NULL, or a vector, factor or list of them (stratum_factor())
#   offset   NULL or one finite number per row
#   init     starting coefficients (already checked), or NULL for zeros
#   control  pelisk_control()'s list
#   weights  NULL, or positive finite case weights, one per row
#   ties     "efron" or "breslow"
#
# Value: a list with the fit's coefficients, var, loglik, score, wald.test,
# iter, converged, engine, evaluations, linear.predictors (coxph's: centred
# at `means` and at the offset's mean), means (fit_means()), n, nevent, y
# (after timefix), design and index (the design's risk-set index, for the
# fitted state).
cox_fit <- function(x, y, strata = NULL, offset = NULL, init = NULL,
                    control = pelisk_control(), verbose = FALSE,
                    cols = seq_len(ncol(x)), weights = NULL, ties = "efron") {
  s <- cox_start(x, y, strata, offset, init, control, cols, weights, ties)
  if (!is.null(s$null)) return(s$null)
  # Where the rows live decides only who evaluates them.
  if (!is.null(control$workers))
    return(if (s$counting) workers_counting_fit(x, s, control, verbose, cols)
           else workers_cox_fit(x, s, control, verbose, cols))
  design <- s$design
  prepared <- start_sorted(x, s, cols)
  x <- NULL
  if (!is.null(control$clock)) clock_mark(control$clock, "design")
  start <- fit_start(design, prepared, s$off[design$order], as.double(s$init),
                     control, verbose, s$nevent, prepared$ref)
  it <- newton_iterate(start, control, verbose, s$wevent)
  fit <- finish_fit(it, start, control, prepared, s$names_all)
  fit$first <- final_score(it$best$score, start$keep, prepared$sc)
  if (!is.null(control$clock)) clock_mark(control$clock, "finish")
  if (s$wscale != 1) {
    fit <- unscale_fit(fit, s$wscale, sum(weights[s$status == 1]))
    # (the score vector too: the fit ran on the weights times wscale)
    fit$first <- fit$first / s$wscale
    design$weights <- design$weights / s$wscale
    start$eng$ix <- unscale_index(start$eng$ix, s$wscale)
  }
  lp <- numeric(s$n)
  lp[design$order] <- it$best$eta
  fit$linear.predictors <- lp
  if (!is.null(weights)) fit$weights <- weights
  fit$means <- s$means
  fit$n <- s$n
  fit$nevent <- as.integer(s$nevent)
  fit$y <- s$y
  fit$design <- design
  fit$index <- start$eng$ix
  # The sums of the last evaluation, at the estimate, on the index handed on
  # (not when that index was rescaled back to the weights as given).
  if (s$wscale == 1) fit$scalars <- it$best$scalars
  fit
}

# Nearly equal times merged as coxph merges them by default (aeqSurv()); for
# (start, stop] data an interval that the merging leaves without length is
# an error that names its row.
merge_times <- function(y) {
  warn_merged_scale(y)
  if (isFALSE(times_to_merge(y))) return(y)
  if (!identical(attr(y, "type"), "counting")) return(survival::aeqSurv(y))
  tryCatch(survival::aeqSurv(y), error = function(e) {
    m <- unclass(y)
    n <- nrow(m)
    # Both ends merged together, as aeqSurv() merges them, to find the row.
    both <- survival::aeqSurv(survival::Surv(c(m[, "start"], m[, "stop"])))
    t <- unclass(both)[, "time"]
    bad <- which(t[seq_len(n)] >= t[n + seq_len(n)])
    if (!length(bad)) stop(e)
    pelisk_abort("data", sprintf(paste(
      "row %s: its interval (%s, %s] has no length once nearly equal times",
      "are merged (`timefix` in pelisk_control()); give it a longer interval",
      "or set timefix = FALSE"), bad[1L], format(m[bad[1L], "start"], digits = 15),
      format(m[bad[1L], "stop"], digits = 15)), arg = "timefix", row = bad[1L])
  })
}

# Whether aeqSurv() would merge any times: its own test on the distinct
# finite times, without its copies of the response (when none are merged it
# returns the response as it is, which most data are).
times_to_merge <- function(y) {
  m <- unclass(y)
  # Distinct whole numbers below 2^24 (days, weeks) differ by 1 or more:
  # above the tolerance in absolute terms and, their mean size being below
  # 2^24, in relative terms too, so nothing is merged (no sort needed).
  t <- m[, -ncol(m)]
  if (length(t) && !anyNA(t) && all(t == floor(t)) && max(abs(t)) < 2^24)
    return(FALSE)
  # (sort.int() drops NA as sort() does; for a few hundred values quicksort
  # costs half of the radix sort's set-up)
  u <- sort.int(unique(as.vector(t)), method = "quick")
  u <- u[is.finite(u)]
  nu <- length(u)
  if (nu < 2L) return(FALSE)
  # (diff() by hand: its method dispatch and checks cost more than the
  # subtraction on a few hundred times)
  dy <- u[-1L] - u[-nu]
  tol <- sqrt(.Machine$double.eps)
  any((dy <= tol) | (dy / mean(abs(u)) <= tol))
}

# aeqSurv() merges two times when they differ by at most its tolerance
# (1.5e-8) relative to their mean size or in absolute terms.  On times whose
# unit makes them all small (seconds written in units of 1e12 s), the
# absolute rule merges times that differ by far more than rounding, and the
# fit is then that of other data: coxph's numbers, with a warning that says
# why.  Times of mean size 1 or more cannot meet the absolute rule without
# meeting the relative one, so only smaller ones are looked at.
warn_merged_scale <- function(y) {
  m <- unclass(y)
  t <- m[, -ncol(m)]
  size <- mean(abs(t))
  if (!(size < 1)) return(invisible())
  tol <- sqrt(.Machine$double.eps)
  u <- sort(unique(as.vector(t)))
  dy <- diff(u)
  mean_u <- mean(abs(u))
  merged <- dy <= tol & !(dy / mean_u <= tol)
  if (!any(merged)) return(invisible())
  pelisk_warn("data", sprintf(paste(
    "%d distinct time(s) are merged with their neighbours as nearly equal",
    "(`timefix` in pelisk_control()), because they differ by less than %s",
    "in absolute terms, though by more than rounding at the times' own",
    "scale (%s): express the times in a larger unit, or set timefix = FALSE"),
    sum(merged), format(tol, digits = 3), format(mean_u, digits = 3)),
    arg = "timefix")
}

# The start of every fit, wherever its rows live: nearly equal times merged,
# the case weights' scale, the design, the means the covariates are centred
# at, the defaults of the offset and init, and the event counts; with no
# events, the fit itself (`null`).  Returns those parts: y (after timefix),
# n, weights, wscale, fw (the weights the fit runs on), design, status,
# counting, means, offset, off, init, nevent, wevent and names_all.  Each
# kind of data's own rule (unweighted means for (start, stop] data) is here.
cox_start <- function(x, y, strata, offset, init, control, cols, weights, ties) {
  n <- nrow(y)
  if (control$timefix) y <- merge_times(y)
  # The fit runs on the case weights times a power of two (weight_scale()),
  # which changes no coefficient; the design handed on keeps the weights
  # as given.
  wscale <- weight_scale(weights)
  fw <- if (wscale == 1) weights else weights * wscale
  # (Breslow's ties are Efron's with every tied event at step 0: the design
  # says which, for every backend.)
  design <- design_for(y, strata, fw, ties)
  status <- unclass(y)[, "status"]
  counting <- identical(attr(y, "type"), "counting")
  names_all <- colnames(x)[cols]
  # coxph centres (start, stop] data at the unweighted means.
  means <- fit_means(x, cols, if (!counting) fw,
                     if ("nocenter" %in% names(control)) control$nocenter
                     else c(-1, 0, 1))
  if (is.null(offset)) offset <- numeric(n)
  if (is.null(init)) init <- numeric(length(cols))
  nevent <- sum(status)
  if (nevent == 0) {
    if (wscale != 1) design$weights <- design$weights / wscale
    return(list(null = null_fit(design, y, offset, means, names_all)))
  }
  # The offset centred at its mean, as coxph's linear predictor is: no risk
  # set changes, and a large constant offset loses no digits of eta.
  off <- offset - mean(offset)
  # The log-likelihood's rounding grows with the events' total weight (their
  # number without weights).
  wevent <- if (is.null(fw)) nevent else sum(fw[status == 1])
  list(y = y, n = n, weights = weights, wscale = wscale, fw = fw,
       design = design, status = status, counting = counting, means = means,
       offset = offset, off = off, init = init, nevent = nevent,
       wevent = wevent, names_all = names_all)
}

# The start's covariates sorted, scaled and centred (sorted_x()), with the
# aliasing test's reference for weighted rows (aliasing_reference()).
start_sorted <- function(x, s, cols) {
  prepared <- sorted_x(x, s$design$order, cols, s$means)
  if (!is.null(s$fw))
    prepared$ref <- aliasing_reference(prepared$xs, s$design$weights,
                                       s$status[s$design$order])
  prepared
}

# A fit without events, as coxph returns one: no coefficient can be
# estimated, the log-likelihood is 0 at any coefficients.
null_fit <- function(design, y, offset, means, names_all) {
  p <- length(names_all)
  pelisk_warn("data", paste(
    "no events in the data: every row is censored, so no coefficient can",
    "be estimated; the coefficients are NA"))
  list(coefficients = setNames(rep(NA_real_, p), names_all),
       var = matrix(NA_real_, p, p, dimnames = list(names_all, names_all)),
       loglik = c(0, 0), score = NA_real_, wald.test = NA_real_, iter = 0L,
       converged = FALSE, engine = "none", evaluations = 0L,
       linear.predictors = offset - mean(offset), means = means,
       n = nrow(y), nevent = 0L, y = y, design = design)
}

# The fit's starting point: the engine on the sorted covariates, the first
# full evaluation and the columns kept after the aliasing test.  The
# covariates come scaled by powers of two and centred (sorted_x()), so that
# no unit matters.
fit_start <- function(design, prepared, off, init, control, verbose, nevent,
                      ref = NULL) {
  xs <- prepared$xs
  sc <- prepared$sc
  n <- nrow(xs)
  p <- ncol(xs)
  engine <- if (is.null(control$engine)) "auto" else control$engine
  eng <- fit_engine(design, xs, off, engine, verbose)
  clock <- control$clock
  if (!is.null(clock)) clock_mark(clock, "engine")
  beta0 <- init * sc
  eta0 <- engine_eta(eng, beta0)
  if (any(init != 0) &&
      max(abs(eta0 - off)) > log(.Machine$double.xmax))
    pelisk_abort("fit", paste0(
      "`init` gives linear predictors up to ", signif(max(abs(eta0 - off)), 3),
      " (centred), whose risk scores overflow; start from smaller values, ",
      "for example 0"), arg = "init")
  if (verbose)
    cat(sprintf("engine %s, %d rows, %d events, %d coefficient(s)\n",
                eng$kind, n, as.integer(nevent), p))
  counter <- new.env(parent = emptyenv())
  counter$evaluations <- 0L
  counter$clock <- clock
  cur <- evaluate(eng, counter, beta0, eta0, "start")
  if (!finite_eval(cur)) unrepresentable_start(init, design, off)
  keep <- rep.int(TRUE, p)
  moved <- any(eta0 != eta0[1L])
  if (p > 0L) {
    # Aliasing is judged at equal risk scores (linear predictor 0, no
    # offset), where the information is singular in a direction exactly when
    # that combination of columns is constant within every risk set, as it
    # then is at every coefficient and offset.  Elsewhere a few rows can
    # carry nearly all of each risk set's weight, and the information is lost
    # in rounding for columns that are not aliased at all.  The start is
    # that point unless init or the offset moves it.
    equal <- if (!moved) cur else
      evaluate(eng, counter, numeric(p), numeric(n), "aliasing")
    keep <- if (is.null(ref)) !aliased_columns(equal$info, prepared$ss, n, nevent)
            else !aliased_columns(equal$info, ref = ref)
    equal <- NULL
    if (!is.null(clock)) clock_mark(clock, "aliasing")
    if (!all(keep)) {
      eng <- fit_engine(design, xs[, keep, drop = FALSE], off, engine, verbose)
      if (!is.null(clock)) clock_mark(clock, "engine")
      cur <- evaluate(eng, counter, beta0[keep], label = "start")
    }
  }
  list(eng = eng, first = cur, keep = keep, counter = counter, moved = moved,
       by_init = any(init != 0))
}

# One full evaluation (log-likelihood, score, information), counted.
evaluate <- function(eng, counter, beta, eta = engine_eta(eng, beta),
                     label = "", ll = NULL) {
  counter$evaluations <- counter$evaluations + 1L
  if (is.null(counter$clock)) return(engine_full(eng, beta, eta, label, ll))
  e <- engine_full(eng, beta, eta, label, ll)
  clock_mark(counter$clock, sprintf("evaluation %d (%s)", counter$evaluations, label))
  e
}

finite_eval <- function(e) {
  !is.null(e) && is.finite(e$loglik) && all(is.finite(e$score)) &&
    all(is.finite(e$info))
}

# Newton-Raphson with step shortening toward the best point so far, from
# the start's evaluation.  A change of the log-likelihood at the level of its
# rounding counts as convergence whatever eps asks for: no step can do
# better.  Returns the best evaluation, the number of iterations, whether
# the iteration converged or met a singular information, and the last
# change of the log-likelihood.
newton_iterate <- function(start, control, verbose, nevent) {
  eng <- start$eng
  counter <- start$counter
  full <- function(beta, eta, label, ll = NULL)
    evaluate(eng, counter, beta, eta, label, ll)
  rounding <- function(ll) 8 * .Machine$double.eps * (abs(ll) + nevent)

  iter <- 0L
  converged <- sum(start$keep) == 0L
  halving <- FALSE
  singular <- FALSE
  best <- start$first
  trial <- best$beta
  change <- NA_real_
  first_step <- NULL
  while (!converged && iter < control$iter.max) {
    if (!halving) {
      step <- tryCatch(solve_scaled(best$info, best$score), error = function(e) NULL)
      # The first step solves the start's information for its score, as the
      # score test does (finish_fit()).
      if (is.null(first_step)) first_step <- list(step = step)
      if (is.null(step) || !all(is.finite(step))) { singular <- TRUE; break }
      trial <- best$beta + step
      retries <- 0L
    } else {
      # The k-th retry of one Newton step keeps 1/(k + 1) of the last trial's
      # distance from the best point, so the step shrinks as 1/(k + 1)!: one
      # retry near the maximum is a halving, but from a far start, where the
      # information is small and the Newton step overshoots by orders of
      # magnitude, the step reaches a useful length in a few retries rather
      # than the tens that halving takes, each of them an iteration.
      retries <- retries + 1L
      trial <- (trial + retries * best$beta) / (retries + 1L)
    }
    iter <- iter + 1L
    eta <- engine_eta(eng, trial)
    # The cumulative sums give the log-likelihood, score and information in
    # one pass, so that engine evaluates a Newton step's point in full at
    # once (it is usually kept); the native engine, and every halving, look
    # at the log-likelihood alone first.
    e <- NULL
    if (identical(eng$kind, "cumulative") && !halving) {
      e <- full(trial, eta, sprintf("iter %d", iter))
      ll <- if (is.null(e)) NA_real_ else e$loglik
    } else {
      ll <- engine_loglik(eng, eta)
      if (!is.null(counter$clock))
        clock_mark(counter$clock, sprintf("log-likelihood iter %d", iter))
    }
    change <- ll - best$loglik
    if (verbose)
      cat(sprintf("iter %2d  %-10s  loglik %.10g  %s\n", iter, eng$kind, ll,
                  if (halving) "step shortened" else "Newton step"))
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
  list(best = best, iter = iter, converged = converged, singular = singular,
       change = change, shortening = halving, first_step = first_step)
}

# The fit from the iteration's best point: warnings about how it ended, the
# variance, the score and Wald tests, and the coefficients and variance in
# the covariates' own units (NA for aliased columns).
finish_fit <- function(it, start, control, prepared, names_all) {
  best <- it$best
  first <- start$first
  keep <- start$keep
  sc <- prepared$sc
  p <- length(keep)
  q <- sum(keep)
  stuck <- it$singular && it$iter == 0L && start$moved
  if (stuck)
    # The columns are not aliased (that was judged at equal risk scores), so
    # the start itself is where the information is lost.
    pelisk_warn("convergence", sprintf(paste(
      "the fit could not start: the information matrix is singular at the",
      "starting point, though not at equal risk scores, because %s",
      "spreads the linear predictors over %.3g and so puts each",
      "risk set's weight on few rows; give `init` nearer the answer"),
      # (fits on workers and shards do not say which)
      if (is.null(start$by_init)) "the offset or `init`"
      else if (start$by_init) "`init`" else "the offset",
      diff(range(best$eta))), arg = if (isFALSE(start$by_init)) "offset" else "init")
  else if (it$singular)
    pelisk_warn("convergence", sprintf(paste(
      "the fit stopped after %d iteration(s): the information matrix is",
      "singular at the coefficients reached; look for covariates that are",
      "collinear or that separate the events"), it$iter))
  else if (!it$converged && control$iter.max > 0L)
    pelisk_warn("convergence", sprintf(paste(
      "ran out of iterations (%d) and did not converge: %s; raise `iter.max`",
      "in pelisk_control() or give `init` nearer the answer"),
      control$iter.max, if (it$shortening)
        "the last Newton step overshot and was still being shortened, as from a start far from the maximum"
      else sprintf("the last change of the log-likelihood was %.3g", it$change)))

  var_kept <- tryCatch(chol2inv(chol(best$info)), error = function(e) NULL)
  if (is.null(var_kept) || !all(is.finite(var_kept))) {
    var_kept <- matrix(NA_real_, q, q)
    if (q > 0L)
      pelisk_warn("fit", paste(
        "the information matrix is not positive definite at the final",
        "coefficients, so there are no variances;", if (stuck)
          "those are the starting values, where the fit could not start"
        else "look for covariates that are collinear or that separate the events"))
  }
  if (it$converged && q > 0L && !anyNA(var_kept))
    warn_runaway(var_kept, best, control, names_all[keep])

  coef <- rep(NA_real_, p)
  coef[keep] <- best$beta / sc[keep]
  names(coef) <- names_all
  # Aliased columns have variance 0, as in coxph.
  var <- matrix(0, p, p, dimnames = list(names_all, names_all))
  # Divided by the scales one at a time: their product can overflow.
  var[keep, keep] <- var_kept / sc[keep] / rep(sc[keep], each = q)

  delta <- best$beta - first$beta
  wald <- if (q > 0L && !anyNA(var_kept))
    tryCatch(sum(delta * solve_scaled(var_kept, delta)), error = function(e) NA_real_)
  else NA_real_
  list(coefficients = coef, var = var,
       loglik = c(first$loglik, best$loglik),
       score = if (is.null(it$first_step)) score_statistic(first$score, first$info)
               else score_from_step(first$score, it$first_step$step),
       wald.test = wald,
       iter = it$iter, converged = it$converged, engine = start$eng$kind,
       evaluations = start$counter$evaluations)
}

# One more Newton step: one that is still large compared with its
# coefficient means the likelihood flattened out on the way to infinity.
# (Below 1e-12 a step is rounding, whatever eps asks for.)
warn_runaway <- function(var_kept, best, control, knames) {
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

# Columns `cols` of X in the design's row order o, each scaled by a power
# of two (exact) to a largest absolute value in [1, 2) and centred at
# `means` (fit_means()), with their sums of squares about their own means
# for the aliasing test.  The scaling makes the information and the aliasing
# test independent of the units, and the centring keeps the linear predictor
# near zero; neither changes the fit.  Each column is made once and the
# columns are bound at the end, which is cheaper than assigning into a
# matrix column by column; no unsorted copy of X is made.
sorted_x <- function(X, o, cols, means) {
  n <- length(o)
  p <- length(cols)
  sc <- ss <- numeric(p)
  one <- function(j) {
    col <- as.double(X[o, cols[j]])
    big <- max(-min(col), max(col))
    sc[j] <<- if (big > 0) 2^floor(log2(big)) else 1
    col <- col / sc[j]
    ss[j] <<- sum((col - mean(col))^2)
    col - means[j] / sc[j]
  }
  xs <- if (p) do.call(cbind, lapply(seq_len(p), one)) else matrix(0, n, 0L)
  list(xs = xs, sc = sc, ss = ss)
}

# solve(a, b) for a symmetric positive matrix, on the system scaled to a unit
# diagonal: solve()'s singularity test depends on the units of the
# covariates, so a covariate measured on a huge scale would otherwise look
# singular next to one on a small scale.
# A diagonal that is not positive (rounding can make one negative when a few
# rows carry each risk set's weight) is no information at all: an error,
# which the callers take as a singular matrix.
solve_scaled <- function(a, b) {
  dg <- a[seq.int(1L, length(a), by = nrow(a) + 1L)]
  if (!all(is.finite(dg) & dg > 0)) stop("the matrix has a diagonal that is not positive")
  d <- sqrt(dg)
  drop(solve(a / tcrossprod(d), b / d)) / d
}

score_statistic <- function(u, info) {
  if (!length(u)) return(NA_real_)
  tryCatch(sum(u * solve_scaled(info, u)), error = function(e) NA_real_)
}

# score_statistic() from the iteration's first step, the same solve of the
# start's information (NULL when that solve failed).
score_from_step <- function(u, step) {
  if (!length(u) || is.null(step)) return(NA_real_)
  sum(u * step)
}

# Columns whose information, after the columns kept before them, is lost in
# rounding: coxph reports such columns as NA.  The reference for each column
# is its size in the data (the columns come scaled to a largest absolute
# value near 1), so the test depends on no unit.
aliased_columns <- function(info, ss, n, nevent, ref = nevent * ss / n) {
  p <- ncol(info)
  tol <- .Machine$double.eps^0.75
  # ss: the columns' sums of squares (sorted_x()); `ref`, what the
  # information of each column would be at equal risk scores if the risk
  # sets were the whole data: the events' number times the column's variance.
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

# ---------------------------------------------------------------------------
# Case weights on any scale.  Multiplying every weight by c leaves the
# coefficients as they are, divides the model-based variance by c and
# multiplies the information, the score and the score and Wald tests by c;
# the log-likelihood becomes c (loglik - log(c) sum of the events' weights).
# The fit's sums hold squares of the risk sets' totals, which leave double
# precision's range long before the weights do, and its tests compare
# quantities that scale with the weights with quantities that do not.  So
# weights whose largest is outside [2^-10, 2^10) are multiplied, for the
# fit, by the power of two that brings it into [1, 2): an exact product, so
# the fit on them is the fit on the weights as given, which the results are
# then turned back to (unscale_fit()).  Weights inside that range are used
# as they are.
weight_band <- c(2^-10, 2^10)

# The power of two the fit multiplies the case weights by (1 for none).
weight_scale <- function(weights) {
  if (is.null(weights)) return(1)
  top <- max(weights)
  if (top >= weight_band[1L] && top < weight_band[2L]) return(1)
  total <- sum(weights)
  if (!is.finite(total))
    arg_error("weights", sprintf(paste(
      "sum to more than double precision holds (the largest is %s); divide",
      "them by a constant, which changes no coefficient"), format(top, digits = 3)))
  e <- floor(log2(top))
  if (e < -1022)
    arg_error("weights", sprintf(paste(
      "are all below %s, where double precision loses their digits; multiply",
      "them by a constant, which changes no coefficient"),
      format(.Machine$double.xmin, digits = 3)))
  scale <- 2^-e
  low <- min(weights)
  if (low * scale < .Machine$double.xmin)
    arg_error("weights", sprintf(paste(
      "range from %s to %s, a ratio that double precision cannot hold in one",
      "sum; rows of weight %s count as nothing next to those of %s"),
      format(low, digits = 3), format(top, digits = 3), format(low, digits = 3),
      format(top, digits = 3)))
  scale
}

# The fit's results on weights times `scale` turned into those on the weights
# as given; `wd` is the sum of the events' weights as given.  A variance or
# log-likelihood that the given weights put out of range is an error that
# says so.
unscale_fit <- function(fit, scale, wd) {
  var <- fit$var * scale
  loglik <- fit$loglik / scale + log(scale) * wd
  lost <- (is.finite(fit$var) & !is.finite(var)) |
    (is.finite(fit$var) & fit$var != 0 & var == 0)
  if (any(lost) || any(is.finite(fit$loglik) & !is.finite(loglik)))
    arg_error("weights", sprintf(paste(
      "are on a scale (%s for the events together) at which the %s is beyond",
      "double precision's range, though the coefficients are not; multiply",
      "them by a constant, for example 1/%s to make the events' total 1,",
      "which changes no coefficient"),
      format(wd, digits = 3),
      if (any(lost)) "model-based variance" else "log-likelihood",
      format(wd, digits = 3)))
  fit$var <- var
  fit$loglik <- loglik
  fit$score <- fit$score / scale
  fit$wald.test <- fit$wald.test / scale
  fit
}

# A risk-set index built on the weights times `scale`, holding the weights
# as given (each value divided back exactly).
unscale_index <- function(ix, scale) {
  if (is.null(ix$cw)) return(ix)
  ix$cw <- ix$cw / scale
  ix$cw_ev <- ix$cw_ev / scale
  ix$mw <- ix$mw / scale
  ix
}

# The aliasing test's reference for weighted rows (aliased_columns()): the
# events' total weight times each column's weighted variance, which scales
# with the weights as the information does.  `xs` the sorted covariates,
# `w` and `status` in the same order.
aliasing_reference <- function(xs, w, status) {
  total <- sum(w)
  centre_w <- colSums(xs * w) / total
  dev <- xs - rep(centre_w, each = nrow(xs))
  sum(w[status == 1]) * colSums(w * dev * dev) / total
}

# The start's log-likelihood, score or information is not finite: an error
# that names the cause.  Starting coefficients away from 0 are the likely
# one; at 0 the risk scores are those of the offset alone, so the case
# weights (whose spread leaves some risk set's totals, or their squares,
# out of range) or the offset are.
unrepresentable_start <- function(init, design, off) {
  if (any(init != 0))
    pelisk_abort("fit", paste(
      "the log-likelihood at `init` cannot be represented in double",
      "precision; start from other values, for example 0"), arg = "init")
  w <- design$weights
  if (!is.null(w))
    pelisk_abort("fit", sprintf(paste(
      "the log-likelihood at the start cannot be represented in double",
      "precision: the case weights range from %s to %s, so that the sums",
      "over some risk sets are out of range; `weights` that span fewer",
      "orders of magnitude are needed"), format(min(w), digits = 3),
      format(max(w), digits = 3)), arg = "weights")
  if (any(off != 0))
    pelisk_abort("fit", sprintf(paste(
      "the log-likelihood at the start cannot be represented in double",
      "precision: the offset spreads the linear predictors over %s, so that",
      "the risk scores of some risk sets are out of range"),
      format(diff(range(off)), digits = 3)), term = "offset", arg = "offset")
  pelisk_abort("fit", paste(
    "the log-likelihood at the start cannot be represented in double",
    "precision"))
}

# ---------------------------------------------------------------------------
# Where a fit's time goes (pelisk_control(timing = TRUE)): a clock that each
# step of the fit marks when it is done, so that every step's time is the
# elapsed time since the mark before it.  Without the option no clock exists
# and every mark is skipped.
fit_clock <- function() {
  clock <- new.env(parent = emptyenv())
  clock$last <- clock_now()
  clock$steps <- character()
  clock$seconds <- numeric()
  clock
}

# (Sys.time() counts microseconds, where proc.time() may count milliseconds)
clock_now <- function() unclass(Sys.time())

clock_mark <- function(clock, step) {
  now <- clock_now()
  clock$steps <- c(clock$steps, step)
  clock$seconds <- c(clock$seconds, now - clock$last)
  clock$last <- now
  invisible()
}

# The steps with their seconds, a step marked more than once (the finishing,
# done partly in the fitter and partly after it) summed at its first place;
# the time since the last mark goes to `rest`.
clock_table <- function(clock, rest) {
  clock_mark(clock, rest)
  steps <- unique(clock$steps)
  secs <- vapply(steps, function(s) sum(clock$seconds[clock$steps == s]), 0,
                 USE.NAMES = FALSE)
  data.frame(step = steps, seconds = secs, stringsAsFactors = FALSE)
}
