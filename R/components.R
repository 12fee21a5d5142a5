# The parts of a fit that code written for coxph reads by name.  A pelisk fit
# is a "coxph" object as well, so survival's own functions and the packages
# built on coxph read its components as coxph's; every name coxph uses holds
# what coxph's holds, and pelisk's own parts have names coxph never uses
# (the stratum names are `stratum_labels`, since coxph's `strata` is the
# per-row strata factor of an x = TRUE fit; a name that begins with "strata"
# would be returned by a partially matched fit$strata).

# The stratum of every row of the model frame `mf` as coxph keeps it with
# x = TRUE: the strata() variable itself when there is one, otherwise the
# combination of them labelled as survival's strata(shortlabel = TRUE).
row_strata <- function(mf, vars) {
  if (length(vars) == 1L) return(mf[[vars]])
  survival::strata(mf[, vars], shortlabel = TRUE)
}

# coxph's components from a fit that pelisk() has assembled, given the
# model frame `mf` and its terms: what differs from pelisk's working parts is
# set here, in one place.
#   nevent     a double, the number of events (not weighted)
#   offset     the offset less its mean, and only when it is not all zero
#              (pelisk's own parts read the offset as given, `raw_offset`)
#   xlevels    the levels of every factor of the model, strata() terms
#              included, NULL when there are none
#   first,     for (start, stop] data: the score vector at the estimate, and
#   info       the iteration's summary (rank, rescale, step halving,
#              convergence), where coxph's (start, stop] fitter keeps them
#   class      c("pelisk", "coxph"), or for a model without covariates
#              c("pelisk", "coxph.null", "coxph"), which has no
#              coefficients, var, score, wald.test, iter or means and a
#              log-likelihood of length 1, as coxph's
coxph_components <- function(fit, mf, Terms) {
  off <- fit$offset
  fit$offset <- NULL
  if (!is.null(off)) {
    fit$raw_offset <- off
    if (any(off != 0)) fit$offset <- off - mean(off)
  }
  # (only factors and character columns have levels)
  xlevels <- if (any(vapply(mf, is.factor, NA)) || any(vapply(mf, is.character, NA)))
    .getXlevels(Terms, mf)
  fit$xlevels <- if (length(xlevels)) xlevels
  first <- fit$first
  fit$first <- NULL
  if (identical(attr(fit$y, "type"), "counting") && length(fit$coefficients)) {
    fit$first <- if (is.null(first)) rep(NA_real_, length(fit$coefficients)) else first
    ok <- !is.na(fit$coefficients)
    fit$info <- c(rank = sum(ok), rescale = 0L, `step halving` = NA_integer_,
                  convergence = if (isTRUE(fit$converged)) 0L else 1L)
  }
  coxph_class(fit, character(0))
}

# coxph's Wald statistic carries the coefficient's name when a single
# coefficient is estimated (it is b^2 / var of the named coefficient).
name_wald <- function(fit) {
  beta <- fit$coefficients
  ok <- !is.na(beta)
  if (sum(ok) == 1L && length(fit$wald.test) == 1L)
    names(fit$wald.test) <- names(beta)[ok]
  fit
}

# The fit's log-likelihood at its estimate (a model without covariates keeps
# one value, as coxph's).
final_loglik <- function(fit) fit$loglik[length(fit$loglik)]

# The coefficients, an empty vector for a model without covariates.
fit_coef <- function(fit) {
  beta <- fit$coefficients
  if (is.null(beta)) numeric(0) else beta
}

# The score vector at the estimate in the covariates' own units, from the
# iteration's score on the scaled columns `keep` (0 for aliased columns).
final_score <- function(score, keep, sc) {
  u <- numeric(length(keep))
  u[keep] <- score * sc[keep]
  u
}

# The levels of the covariates' factors alone (fit$xlevels holds the strata
# terms' too, as coxph's): new data with a stratum the fit does not have
# are then refused by name where the strata are matched.  A strata term
# that codes an interaction (strata(x) * z) is one of the covariates' terms
# and keeps its levels.
predictor_xlevels <- function(object) {
  xl <- object$xlevels
  if (is.null(xl)) return(NULL)
  st <- survival::untangle.specials(object$terms, "strata")$vars
  coding <- vapply(as.list(attr(object$predictor_terms, "variables"))[-1L], deparse1, "")
  xl[setdiff(names(xl), setdiff(st, coding))]
}

# The variance and centring of the coefficients, empty for a model without
# covariates (which has neither, as coxph's).
fit_var <- function(fit) {
  V <- fit$var
  if (is.null(V)) matrix(0, 0L, 0L) else V
}

fit_centres <- function(fit) {
  m <- fit$means
  if (is.null(m)) numeric(0) else m
}

# A test statistic without its name, NA where the fit has none (a model
# without covariates).
or_na <- function(v) if (is.null(v)) NA_real_ else unname(v)

# coxph's class and the components it implies, for a fit assembled under
# the classes `own` (a fit on workers or of shards, whose other components
# are their own): nevent a double, and a model without covariates a
# coxph.null fit.
coxph_class <- function(fit, own) {
  fit$nevent <- as.double(fit$nevent)
  if (!length(fit$coefficients)) {
    fit$loglik <- fit$loglik[length(fit$loglik)]
    fit[c("coefficients", "var", "score", "wald.test", "iter", "means")] <- NULL
    fit$assign <- setNames(list(), character(0))
    class(fit) <- c(own, "pelisk", "coxph.null", "coxph")
  } else {
    class(fit) <- c(own, "pelisk", "coxph")
  }
  fit
}
