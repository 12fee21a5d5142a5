# The test of proportional hazards, cox_zph(), with cox.zph()'s result.

# Per failure time of a fit (in the design's order, stratum by stratum, time
# ascending): the information the time contributes, the sum over the d steps
# of a tie of the Efron-weighted covariance of the covariates `keep` in the
# risk set.  The covariates are the state's, centred: a covariance taken as
# a mean square less a squared mean loses the digits the two have in
# common.  The means at each step are the events' M of the fit's pieces; the
# mean squares are formed by the same Efron step, from sums over each risk
# set in its block's scale.
failure_time_moments <- function(state, keep) {
  xs <- state$xs[, keep, drop = FALSE]
  ix <- state$index
  p <- ncol(xs)
  pc <- state_pieces(state)
  ev <- pc$events
  M <- ev$M[, keep, drop = FALSE]
  pairs <- as.matrix(expand.grid(seq_len(p), seq_len(p)))
  xx <- xs[, pairs[, 1L], drop = FALSE] * xs[, pairs[, 2L], drop = FALSE]
  w <- pc$rows$w
  at_risk <- t(suffix_sums_t(xx, state$blocks, ix, w))
  failing <- group_sums(xx[ev$row, , drop = FALSE] * w[ev$row], ev$time) /
    pc$times$d
  sq <- efron_step(at_risk, failing, ev, ix$tied_ev)
  var_l <- sq - M[, pairs[, 1L], drop = FALSE] * M[, pairs[, 2L], drop = FALSE]
  list(d = pc$times$d, fail_rows = state$order[ev$row], fail_time = ev$time,
       info = group_sums(var_l, ev$time))
}

# Time scales of the test.  "km" is one minus the Kaplan-Meier estimate of
# all rows just before each time, so that the scale moves with the events.
zph_time_scale <- function(transform, time, status) {
  switch(transform,
         identity = time,
         rank = rank(time),
         log = log(time),
         km = {
           ut <- sort(unique(time))
           nrisk <- length(time) - findInterval(ut, sort(time), left.open = TRUE)
           nevent <- tabulate(match(time[status == 1], ut), length(ut))
           surv <- cumprod(1 - nevent / nrisk)
           1 - c(1, surv)[findInterval(time, ut, left.open = TRUE) + 1L]
         },
         arg_error("transform", sprintf(paste(
           "must be \"km\", \"rank\", \"identity\", \"log\" or a function,",
           "not \"%s\""), transform)))
}

# The score test of adding x * g(t) to the model, term by term and for all
# terms together, evaluated at the fitted coefficients; g is the chosen time
# scale centred at its mean over the events.  The scaled Schoenfeld residuals
# are those survival's plot method draws.
cox_zph <- function(fit, transform = "km", terms = TRUE, global = TRUE) {
  Call <- match.call()
  check_fits(list(fit), "fit")
  check_flag(terms, "terms")
  check_flag(global, "global")
  fcoef <- fit$coefficients
  if (!length(fcoef))
    arg_error("fit", "has no covariates, so there is nothing to test")
  st <- fitted_state(fit)
  time <- st$time
  status <- st$status
  if (is.character(transform) && length(transform) == 1L) {
    tname <- transform
    ttimes <- zph_time_scale(transform, time, status)
  } else if (is.function(transform)) {
    tname <- deparse(substitute(transform))
    if (length(tname) > 1L) tname <- "user"
    ttimes <- transform(time)
    if (!is.numeric(ttimes) || length(ttimes) != length(time))
      arg_error("transform", "must return one number per time")
  } else {
    arg_error("transform", "must be one of \"km\", \"rank\", \"identity\", \"log\" or a function")
  }

  keep <- !is.na(fcoef)
  X <- st$x[, keep, drop = FALSE]
  fcoef <- fcoef[keep]
  nvar <- length(fcoef)
  varnames <- names(fcoef)
  if (terms) {
    asgn <- lapply(fit$assign, function(cols) match(cols, which(keep), 0L))
    asgn <- lapply(asgn, function(k) k[k > 0L])
    asgn <- asgn[lengths(asgn) > 0L]
  } else {
    asgn <- as.list(seq_len(nvar))
    names(asgn) <- varnames
  }
  nterm <- length(asgn)

  mom <- failure_time_moments(st, keep)
  gtime <- ttimes - mean(ttimes[status == 1])
  g <- gtime[mom$fail_rows[!duplicated(mom$fail_time)]]
  # Schoenfeld residuals, one per failure, in the design's order.
  schoen <- residuals(fit, type = "schoenfeld")
  schoen <- matrix(schoen, ncol = length(keep))[, keep, drop = FALSE]
  info <- function(wt) matrix(colSums(mom$info * wt), nvar, nvar)
  imat <- rbind(cbind(info(1), info(g)), cbind(info(g), info(g^2)))
  u <- c(numeric(nvar), colSums(schoen * g[mom$fail_time]))

  test <- numeric(nterm + 1L)
  df <- integer(nterm + 1L)
  for (i in seq_len(nterm)) {
    kk <- c(seq_len(nvar), asgn[[i]] + nvar)
    test[i] <- sum(u[kk] * solve(imat[kk, kk], u[kk]))
    df[i] <- length(asgn[[i]])
  }
  test[nterm + 1L] <- sum(u * solve(imat, u))
  df[nterm + 1L] <- nvar
  tbl <- cbind(chisq = test, df = df, p = pchisq(test, df, lower.tail = FALSE))
  rownames(tbl) <- c(names(asgn), "GLOBAL")
  if (!global) tbl <- tbl[seq_len(nterm), , drop = FALSE]

  # The failures in the order survival lists them: by stratum, then time,
  # rows of equal time in data order.  That is the design's order too.
  rows <- mom$fail_rows
  rval <- list(table = tbl, x = unname(ttimes[rows]), time = unname(time[rows]))
  if (!is.null(fit$strata)) rval$strata <- st$stratum[rows]

  # A covariate that is constant within a stratum tells nothing there: its
  # residuals in that stratum are NA, and its average information counts
  # only the failures of strata where it varies.
  fstrat <- st$stratum[rows]
  used <- t(vapply(levels(st$stratum), function(s) {
    inside <- st$stratum == s
    varies <- apply(X[inside, , drop = FALSE], 2L, function(z) any(z != z[1L]))
    sum(fstrat == s) * varies
  }, numeric(nvar)))
  if (nvar == 1L) used <- matrix(used, ncol = 1L)
  for (cols in asgn) {
    if (length(cols) > 1L && any(used[, cols] == 0))
      used[, cols] <- apply(used[, cols, drop = FALSE], 1L, max)
  }
  wtmat <- matrix(0, nvar, nvar)
  for (s in seq_len(nrow(used))) wtmat <- wtmat + outer(used[s, ], used[s, ], pmin)
  vmean <- imat[seq_len(nvar), seq_len(nvar), drop = FALSE] /
    ifelse(wtmat == 0, 1, wtmat)
  sresid <- schoen
  if (terms && any(lengths(asgn) > 1L)) {
    # A term of several columns is drawn as one curve, the columns combined
    # by their coefficients.
    comb <- matrix(0, nvar, nterm)
    for (i in seq_len(nterm)) {
      j <- asgn[[i]]
      comb[j, i] <- if (length(j) == 1L) 1 else fcoef[j]
    }
    sresid <- sresid %*% comb
    vmean <- t(comb) %*% vmean %*% comb
    used <- used[, vapply(asgn, `[`, integer(1), 1L), drop = FALSE]
  }
  dimnames(sresid) <- list(signif(rval$time, 4), names(asgn))
  group <- as.integer(fstrat)
  for (s in seq_len(nrow(used))) {
    k <- which(used[s, ] > 0)
    j <- which(group == s)
    if (length(k) && length(j)) {
      sresid[j, k] <- t(solve(vmean[k, k, drop = FALSE],
                              t(sresid[j, k, drop = FALSE])))
      sresid[j, -k] <- NA
    }
  }
  for (i in seq_len(nterm)) {
    j <- asgn[[i]]
    sresid[, i] <- sresid[, i] + if (length(j) == 1L) fcoef[j] else 1
  }
  rval$y <- sresid
  rval$var <- unname(solve(vmean))
  rval$transform <- tname
  rval$call <- Call
  class(rval) <- "cox.zph"
  rval
}
