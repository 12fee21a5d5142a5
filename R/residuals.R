# Residuals of a fit, with coxph's types, names, dimensions and padding.
# Every type comes from the Efron terms of the failure times (efron_pieces()):
# the martingale residuals are status + grad_term; the Schoenfeld residual of
# a failing row is its x less the mean over l of M_jl; the score residual of
# a row adds to that its share of every risk set it is in.

residual_types <- c("martingale", "deviance", "score", "schoenfeld", "dfbeta",
                    "dfbetas", "scaledsch", "partial")

residuals.pelisk <- function(object, type = c("martingale", "deviance", "score",
                                              "schoenfeld", "dfbeta", "dfbetas",
                                              "scaledsch", "partial"),
                             collapse = FALSE,
                             weighted = (type %in% c("dfbeta", "dfbetas")), ...) {
  type <- choose_arg(type, residual_types, "type")
  check_flag(weighted, "weighted")
  p <- length(object$coefficients)
  if (p == 0L && !type %in% c("martingale", "deviance", "partial"))
    arg_error("type", sprintf("\"%s\" needs covariates, and the model has none", type))
  # The row names, made on first use: for a million rows they cost more
  # than the martingale residuals, which the fit keeps named.
  delayedAssign("rn", rownames(object$model))
  # dfbeta residuals are on the model-based variance, which a fit with a
  # robust variance keeps as naive.var.
  V <- if (is.null(object$naive.var)) fit_var(object) else object$naive.var
  V[is.na(V)] <- 0
  dimnames(V) <- NULL

  # The martingale residuals are the fit's own; every other type draws from
  # the fitted state.
  martingale <- type %in% c("martingale", "deviance", "partial")
  state <- if (!martingale || is.null(object$residuals)) fitted_state(object)
  cw <- object$weights
  if (type %in% c("schoenfeld", "scaledsch"))
    return(schoenfeld_residuals(object, state, V, scaled = type == "scaledsch",
                                weights = if (weighted && !is.null(cw)) cw))

  delayedAssign("status", unname(unclass(fit_y(object))[, "status"]))  # deviance only
  if (martingale) {
    rr <- object$residuals
    if (is.null(rr)) {
      rr <- state_martingale(state)
      names(rr) <- rn
    }
  } else {
    rr <- score_residuals(state)
    if (p > 1L) {
      dimnames(rr) <- list(rn, names(object$coefficients))
    } else {
      rr <- setNames(rr[, 1L], rn)
    }
    if (type == "dfbeta") {
      rr <- if (is.matrix(rr)) rr %*% V else rr * drop(V)
    } else if (type == "dfbetas") {
      rr <- if (is.matrix(rr)) (rr %*% V) %*% diag(sqrt(1 / diag(V)))
            else rr * sqrt(drop(V))
    }
  }
  # With case weights, `weighted` residuals are multiplied by them; weighted
  # deviance residuals are the unweighted ones times the square root of the
  # weight (deviance_weights()).
  dw <- NULL
  if (weighted && !is.null(cw)) {
    if (type == "deviance") dw <- cw else rr <- rr * cw
  }
  if (!is.null(object$na.action)) {
    rr <- naresid(object$na.action, rr)
    if (type == "deviance") status <- naresid(object$na.action, status)
    if (!is.null(dw)) dw <- naresid(object$na.action, dw)
  }
  if (type == "partial") rr <- rr + predict(object, type = "terms")
  if (!missing(collapse)) {
    check_collapse(collapse, NROW(rr), "row")
    rr <- drop(rowsum(rr, collapse))
    if (type == "deviance") status <- drop(rowsum(status, collapse))
    if (!is.null(dw)) dw <- deviance_weights(dw, collapse)
  }
  if (type == "deviance") {
    rr <- deviance_residuals(rr, status)
    if (!is.null(dw)) rr <- sqrt(dw) * rr
  }
  rr
}

# Deviance residuals from martingale residuals m and event counts k
# (status, or its sums over collapsed rows): the signed root of the Poisson
# deviance of k events against k - m expected,
#   sign(m) sqrt(-2 (m + k log((k - m) / k))),
# which for k of 0 or 1 is coxph's formula.  (coxph writes k log(k - m),
# which for collapsed rows with more than one event leaves out k log k and
# can be negative under the root.)  log1p() keeps the digits of the log term
# when m is near 0, where the sum is about -m^2 / (2 k); it is never
# positive in exact arithmetic, and where rounding makes it so (m within
# rounding of 0) the residual is 0.
deviance_residuals <- function(m, status) {
  inner <- m
  ev <- which(status > 0)
  inner[ev] <- m[ev] + status[ev] * log1p(-m[ev] / status[ev])
  out <- sign(m) * sqrt(pmax(-2 * inner, 0))
  attributes(out) <- attributes(m)
  out
}

# The weights of collapsed weighted deviance residuals: each group's mean
# case weight (its rows' weight when, as for the rows of one subject, they
# share one).
deviance_weights <- function(w, collapse) {
  drop(rowsum(w, collapse)) / drop(rowsum(rep.int(1, length(w)), collapse))
}

# Sums of the rows of an events x p matrix over the events of each failure
# time (events come in order of failure time, every time has one), as a
# failure times x p matrix.
event_sums <- function(m, time) {
  unname(rowsum(m, time, reorder = FALSE))
}

# Mean over the tied events l of a failure time of M_jl: the Efron
# expected covariate of each of its failing rows.
event_means <- function(pc) {
  event_sums(pc$events$M, pc$events$time) / pc$times$d
}

# Schoenfeld residuals: one row per event, in the order of the sorted rows,
# named by event time.
schoenfeld_residuals <- function(object, state, V, scaled, weights = NULL) {
  pc <- state_pieces(state)
  ev <- pc$events
  xbar <- event_means(pc)
  rr <- state$xs[ev$row, , drop = FALSE] - xbar[ev$time, , drop = FALSE]
  o <- state$design$order
  if (!is.null(weights)) rr <- rr * weights[o][ev$row]
  time <- state$time[o][ev$row]
  p <- ncol(rr)
  if (p == 1L) rr <- rr[, 1L] else rr <- unname(rr)
  if (length(object$stratum_labels))
    attr(rr, "strata") <- table(state$stratum[o][ev$row])
  if (is.matrix(rr)) dimnames(rr) <- list(time, names(object$coefficients))
  else names(rr) <- time
  if (scaled) {
    nevent <- length(ev$row)
    beta <- zero_aliased(object$coefficients)
    if (p == 1L) {
      rr <- rr * drop(V) * nevent + beta
    } else {
      cname <- colnames(rr)
      rr <- drop(rr %*% V * nevent + rep(beta, each = nrow(rr)))
      colnames(rr) <- cname
    }
  }
  rr
}

# Score residuals, rows in model-frame order:
#   L_i = status_i (x_i - xbar_j(i)) + x_i grad_term_i
#         + w_i (G_i - status_i GL_j(i) / d_j(i)),
# with G_i the sum over the failure times whose risk set holds i of
# sum_l M_jl / D_jl and GL_j = sum_l l M_jl / D_jl: the covariate-weighted
# counterpart of grad_term = -w_i H_i + status_i w_i sumLInv_j / d_j.
score_residuals <- function(state) {
  pc <- state_pieces(state)
  ev <- pc$events
  tm <- pc$times
  rows <- pc$rows
  ix <- state$index
  xs <- state$xs
  p <- ncol(xs)
  # With case weights, each failure time's terms count with the mean weight
  # of its failing rows.
  inv <- tm$weight[ev$time] / ev$D
  Q <- event_sums(ev$M * inv, ev$time)
  QL <- event_sums(ev$M * (ev$l * inv), ev$time)
  xbar <- event_means(pc)
  held <- ix$held
  seg <- ix$seg[held]
  # (start, stop] data: less the running sum at the failure time the row
  # entered after.
  enter <- if (isTRUE(ix$counting)) ix$enter[held] + 1L
  out <- xs * rows$grad_term
  for (k in seq_len(p)) {
    fr <- ev$row
    if (!is.null(state$blocks$pairs)) {
      # Wide (start, stop] strata: w G block by block (counting_row_sums()).
      wG <- counting_row_sums(Q[, k], state$blocks, ix, rows$w)
      wG[fr] <- wG[fr] - rows$w[fr] * QL[ev$time, k] / tm$d[ev$time]
      out[, k] <- out[, k] + wG
    } else {
      G <- numeric(ix$n)
      Gk <- block_cumsum(Q[, k], state$blocks, ix)
      G[held] <- if (is.null(enter)) Gk[seg] else Gk[seg] - c(0, Gk)[enter]
      G[fr] <- G[fr] - QL[ev$time, k] / tm$d[ev$time]
      out[, k] <- out[, k] + rows$w * G
    }
    out[fr, k] <- out[fr, k] + xs[fr, k] - xbar[ev$time, k]
  }
  res <- matrix(0, ix$n, p)
  res[state$design$order, ] <- out
  res
}

# Rows whose expected number of events is exactly 1, so that their
# martingale residual is exactly 0 (and their grad_term exactly -1), where
# rounding of grad_term would leave some 1e-16: a failing row whose only
# risk set is that of its own failure time, when that risk set holds
# nothing but the time's failing rows and they share one risk score (a
# lone event in its risk set always does).  With Efron's or Breslow's
# handling of the tie, such a row expects r d mw / S, S the tie's total of
# case weight times risk score r, mw its mean case weight: 1 in exact
# arithmetic.  `r` the rows' risk scores (sorted rows, without case
# weights); the value indexes sorted rows.
settled_rows <- function(ix, r) {
  nt <- length(ix$a0)
  if (!nt) return(integer(0))
  # The first failure time of each stratum (NA for none).
  first_time <- match(seq_len(ix$nstrata), ix$stratum)
  if (!isTRUE(ix$counting)) {
    # Right-censored rows are in every risk set of their stratum up to their
    # own time: only a stratum's first failure time can be a row's only one,
    # when every row still in the stratum fails at it.
    j <- first_time[!is.na(first_time)]
    whole <- j[ix$end[ix$stratum[j]] - ix$a0[j] + 1L == ix$d[j]]
    if (!length(whole)) return(integer(0))
    rows <- sequence(ix$d[whole], from = ix$first[whole])
    time <- rep.int(whole, ix$d[whole])
    ok <- rep.int(TRUE, length(rows))
  } else {
    held <- ix$held
    seg <- ix$seg
    # The first risk set that holds each row: its stratum's first, or the
    # first after its entry.
    lo <- pmax(first_time[row_stratum_of(ix)], ix$enter + 1L)
    lo[!held] <- 0L
    # Rows at risk at each failure time: those with lo <= j <= seg.
    at_risk <- cumsum(tabulate(lo[held], nt + 1L) - tabulate(seg[held] + 1L, nt + 1L))
    whole <- which(at_risk[seq_len(nt)] == ix$d)
    if (!length(whole)) return(integer(0))
    rows <- sequence(ix$d[whole], from = ix$first[whole])
    time <- rep.int(whole, ix$d[whole])
    ok <- lo[rows] == seg[rows] & seg[rows] == time
  }
  # A tie's rows count only when every one of them has the first's score.
  same <- r[rows] == r[ix$first[time]]
  alike <- as.vector(rowsum(as.integer(!same), time, reorder = FALSE)) == 0L
  names(alike) <- unique(time)
  rows[ok & alike[as.character(time)]]
}
