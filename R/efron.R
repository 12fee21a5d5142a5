# The Efron computation of every failure time from the risk-set sums
# (risksets.R): the risk scores, the scalar sums of each failure time's
# Efron steps and the log-likelihood (efron_scalars(), efron_sums()), the
# Efron step of a tie (efron_step()), and the per-failure-time pieces that
# residuals, curves and tests draw from (efron_pieces()).

# efron_pieces(design, xs, eta_sorted): the Efron terms of every failure time.
#
#   design      a "pelisk_design" (cox_design())
#   xs          numeric matrix, rows in the design's sorted order
#               (x[design$order, ]); may have 0 columns, or be NULL when only
#               the scalar pieces are wanted
#   eta_sorted  linear predictor in the same sorted order
#   index       riskset_index(design), to reuse across calls
#
# Value: a list
#   times   per failure time j, all strata in descriptor order:
#           stratum, first, last (failing rows), a0 (first row at risk),
#           end (last row at risk, the stratum's last row), d,
#           S, T, sumInv, sumLInv, sumInv2, sumLInv2, sumL2Inv2, shift
#   events  per event (j, l), j in order and l = 0 .. d_j - 1:
#           time (j), l, D, M (events x p, (A_j - l B_j) / D_jl; only
#           with xs), row (the failing row counted by the event)
#   rows    per sorted row k: H, grad_term, w, shift, last_time (the last
#           failure time whose risk set holds k, 0 for none: a failing row's
#           own failure time)
#   loglik  the Efron log partial likelihood at eta_sorted
#   A, B    per failure time, the column sums of w x over the risk set and
#           over the failing rows / d (only with xs)
#
# Shift convention.  S, T, D, A, B and the five sums of failure time j are
# those of the risk scores w = exp(eta - times$shift[j]); the true S is
# exp(shift) times the one given (the sums of inverses are divided by it).
# Per row, w = exp(eta - rows$shift) and H is the sum of sumInv over the
# failure times whose risk set holds the row, in the same scale, so w * H is
# the row's expected count (the cumulative hazard times its risk score) and
# grad_term = -w H + [row fails at j] w sumLInv_j / d_j needs no shift: it is
# the native routine's grad_term, and the martingale residual is
# status + grad_term.  M and grad_term are free of any shift.
efron_pieces <- function(design, xs, eta_sorted, index = NULL) {
  ix <- if (is.null(index)) riskset_index(design) else index
  efron_pieces_ix(ix, xs, eta_sorted)
}

efron_pieces_ix <- function(ix, xs, eta, loglik_only = FALSE) {
  sc <- efron_scalars(ix, eta, loglik_only)
  if (loglik_only) return(list(loglik = sc$loglik))
  efron_pieces_sc(ix, xs, sc)
}

# efron_pieces_ix() from efron_scalars()' result at the same eta, which a
# fit's last evaluation has made already (with `weights`, its rows' H are
# formed here from the running sums it keeps).
efron_pieces_sc <- function(ix, xs, sc) {
  if (is.null(sc[["H"]])) sc$H <- efron_row_H(ix, sc[["cum_inv"]])
  bl <- sc$blocks
  w <- sc$w
  S <- sc$S
  T <- sc$T
  sums <- sc$sums
  fr <- ix$ev_row
  et <- ix$ev_time
  l <- ix$ev_l
  d <- ix$d
  tied <- ix$tied
  tev <- ix$tied_ev
  D <- S[et] - l * T[et]
  # The rows' own risk scores, without their case weights: residuals are
  # coxph's unweighted ones.
  r <- if (is.null(sc[["r"]])) w else sc[["r"]]
  # Wide (start, stop] strata give the products r H themselves.
  grad <- if (is.null(sc$rH)) -r * sc$H else -sc$rH
  tr <- ix$tied_rows
  if (length(tr)) grad[tr] <- grad[tr] + r[tr] * (sums[, "sumLInv"] / d)[ix$tied_time]
  # Rows that expect exactly one event (settled_rows(), residuals.R).
  grad[settled_rows(ix, r)] <- -1
  out <- list(
    times = list(stratum = ix$stratum, first = ix$first, last = ix$last,
                 a0 = ix$a0, end = ix$end[ix$stratum], d = d, S = S, T = T,
                 sumInv = sums[, "sumInv"], sumLInv = sums[, "sumLInv"],
                 sumInv2 = sums[, "sumInv2"], sumLInv2 = sums[, "sumLInv2"],
                 sumL2Inv2 = sums[, "sumL2Inv2"], shift = bl$shift),
    events = list(time = et, l = l, D = D, row = fr),
    rows = list(H = sc$H, grad_term = grad, w = r,
                shift = if (is.null(sc$row_shift)) rep.int(bl$shift[1L], ix$n)
                        else sc$row_shift,
                last_time = ix$seg,
                first_time = if (is.null(ix$enter)) integer(0) else ix$enter),
    loglik = sc$loglik)
  # The mean case weight of each failure time's failing rows, by which its
  # sums are multiplied (1 without weights).
  out$times$weight <- if (is.null(ix$mw)) rep.int(1, length(d)) else ix$mw
  if (!is.null(xs)) {
    cs <- risk_colsums(ix, bl, xs, w)
    A <- t(cs$At)
    out$A <- A
    B <- xs[ix$first, , drop = FALSE] * w[ix$first]
    dimnames(B) <- NULL
    if (length(tied)) B[tied, ] <- cs$B_tied / d[tied]
    out$B <- B
    out$events$M <- efron_step(A, B, out$events, tev)
  }
  out
}

# Efron's step l of a tie of d, for sums over the risk set `risk` and means
# over the tie's failing rows `tied_mean` (one row per failure time): the
# risk set less l/d of the tie, (risk - l tied_mean) / D_l, one row per event
# of `ev` (time, l, D).  Only the events of ties (`tied_ev`) have l > 0.
efron_step <- function(risk, tied_mean, ev, tied_ev) {
  inv <- 1 / ev$D
  if (!length(tied_ev)) return(risk * inv)
  out <- risk[ev$time, , drop = FALSE] * inv
  out[tied_ev, ] <- out[tied_ev, , drop = FALSE] -
    (ev$l[tied_ev] * inv[tied_ev]) * tied_mean[ev$time[tied_ev], , drop = FALSE]
  out
}

# Risk scores and the scalar Efron sums at eta (sorted rows): per failure
# time S, T and the five sums over its events (columns sumInv, sumLInv,
# sumInv2, sumLInv2, sumL2Inv2), per row w and H (see efron_pieces()), and
# the log-likelihood; row_shift is NULL when every row has the one shift.
# With `weights`, the weights v of X' diag(v) X in the information instead
# of H: v_k = w_k H_k less, for a failing row of a tie, w_k sumLInv_j / d_j.
# v >= 0 holds in floating point too: H_j is a running sum of positive
# terms that includes sumInv_j, which exceeds sumLInv_j / d_j by a factor of
# at least d_j / (d_j - 1).
efron_sum_names <- c("sumInv", "sumLInv", "sumInv2", "sumLInv2", "sumL2Inv2")

#
# With case weights (ix$cw), w is the weighted risk score, the weight times
# exp(eta - shift), and r the risk score alone; the sums over the events of
# a failure time are multiplied by the mean weight of its failing rows, as
# the weighted Efron log-likelihood multiplies its log terms.
efron_scalars <- function(ix, eta, loglik_only = FALSE, weights = FALSE) {
  bl <- riskset_blocks(ix, eta, scores = TRUE)
  rs <- risk_scores(ix, bl, eta)
  bl$scores <- NULL
  cw <- ix$cw
  w <- if (is.null(cw)) rs$w else rs$w * cw
  S <- block_suffix_sums(w, bl, ix)
  out <- efron_sums(ix, eta, bl, w, S, rs$row_shift, rs$shift_sum, loglik_only,
                    weights)
  if (!is.null(cw) && !loglik_only) out$r <- rs$w
  out
}

# Risk scores w = exp(eta - shift) in each row's block scale, the rows'
# shifts (NULL when every row has the one shift) and the sum of the shifts
# over the events.  Rows in no risk set keep shift 0 and weight 0.
risk_scores <- function(ix, bl, eta) {
  # The shifts' sum over the events, each event counted with its weight.
  dw <- if (is.null(ix$cw)) ix$d else ix$mw * ix$d
  # bl$scores: the same scores, made with the blocks (riskset_blocks()).
  if (bl$single && ix$all_held) {
    top <- bl$shift[1L]
    return(list(w = if (is.null(bl$scores)) exp(eta - top) else bl$scores,
                row_shift = NULL,
                shift_sum = top * (if (is.null(ix$cw)) ix$nevent else sum(dw))))
  }
  held <- ix$held
  row_shift <- numeric(ix$n)
  row_shift[held] <- bl$shift[ix$seg[held]]
  w <- numeric(ix$n)
  w[held] <- if (is.null(bl$scores)) exp(eta[held] - row_shift[held]) else bl$scores[held]
  list(w = w, row_shift = row_shift, shift_sum = sum(bl$shift * dw))
}

# The rest of efron_scalars() from the risk scores w, their totals S over
# every risk set and the sum of the shifts over the events: T, the
# log-likelihood and the sums over the events of every failure time, and w
# H or v.
efron_sums <- function(ix, eta, bl, w, S, row_shift, shift_sum,
                       loglik_only = FALSE, weights = FALSE) {
  nt <- length(ix$a0)
  # Single failures: T is the failing row's score; ties: its mean.
  T <- w[ix$first]
  tc <- ix$tie_classes
  if (length(tc)) {
    wt <- c(w[ix$tied_rows], 0)
    for (k in tc) T[k$times] <- .colSums(wt[k$idx], k$L, k$m) / k$d
    tt <- ix$tied_time
    Dt <- S[tt] - ix$tied_l * T[tt]
  }
  u <- ix$untied
  Su <- S[u]
  mw <- ix$mw
  loglik <- if (is.null(mw))
    sum(eta[ix$ev_row]) - sum(log(Su)) -
      (if (length(tc)) sum(log(Dt)) else 0) - shift_sum
  else
    sum(eta[ix$ev_row] * ix$cw_ev) - sum(mw[u] * log(Su)) -
      (if (length(tc)) sum(mw[tt] * log(Dt)) else 0) - shift_sum
  if (loglik_only) return(list(loglik = loglik))

  # The five sums over the events l of a failure time, as a matrix with
  # named columns: sum 1/D_l, sum l/D_l, sum 1/D_l^2, sum l/D_l^2 and
  # sum l^2/D_l^2.
  sums <- matrix(0, nt, 5L, dimnames = list(NULL, efron_sum_names))
  iu <- 1 / Su
  sums[u, 1L] <- iu
  sums[u, 3L] <- iu / Su
  if (length(tc)) {
    # Column sums of 1/D and 1/D^2 with weights 1, l, l^2 as products with
    # the class's L x 3 matrix of weights; every term is >= 0.
    i1 <- c(1 / Dt, 0)
    for (k in tc) {
      V <- i1[k$idx]
      dim(V) <- c(k$L, k$m)
      sums[k$times, 1:2] <- crossprod(V, if (is.null(k$lw2)) k$lw[, 1:2, drop = FALSE] else k$lw2)
      sums[k$times, 3:5] <- crossprod(V * V, k$lw)
    }
  }
  if (!is.null(mw)) sums <- sums * mw
  out <- list(blocks = bl, w = w, S = S, T = T, sums = sums,
              row_shift = row_shift, loglik = loglik)
  if (!is.null(bl$pairs))
    return(efron_sums_wide(ix, bl, eta, w, row_shift, sums, out, weights))
  Hj <- if (nt) block_cumsum(sums[, "sumInv"], bl, ix) else numeric(0)
  # (the running sums, from which efron_pieces_sc() forms the rows' H)
  out$cum_inv <- Hj
  if (isTRUE(ix$counting)) {
    if (weights) {
      H <- efron_row_H(ix, Hj)
      v <- w * H
      tr <- ix$tied_rows
      if (length(tr)) {
        tied <- ix$tied
        adj <- numeric(nt)
        adj[tied] <- sums[tied, "sumLInv"] / ix$d[tied]
        v[tr] <- v[tr] - w[tr] * adj[ix$tied_time]
      }
      out$v <- v
    } else {
      out$H <- efron_row_H(ix, Hj)
    }
    return(out)
  }
  if (weights) {
    # v_k / w_k is one value per row group (row_groups()): H_j for group
    # 2j, H_j - sumLInv_j / d_j for the tie's group 2j - 1, 0 for group 0.
    hv <- numeric(2L * nt + 1L)
    hv[2L * seq_len(nt) + 1L] <- Hj
    tied <- ix$tied
    hv[2L * tied] <- Hj[tied] - sums[tied, "sumLInv"] / ix$d[tied]
    out$v <- w * hv[ix$key1]
  } else {
    out$H <- efron_row_H(ix, Hj)
  }
  out
}

# Every row's H (efron_pieces()) from the running sums Hj of sumInv over
# the failure times: Hj at the row's last risk set, less, for (start, stop]
# data, Hj at the failure time it entered after.
efron_row_H <- function(ix, Hj) {
  if (isTRUE(ix$counting)) {
    held <- ix$held_rows
    H <- numeric(ix$n)
    ent <- ix$enter[held]
    H[held] <- Hj[ix$seg[held]] - c(0, Hj)[ent + 1L]
    return(H)
  }
  if (ix$all_held) return(Hj[ix$seg])
  H <- numeric(ix$n)
  held <- ix$held
  H[held] <- Hj[ix$seg[held]]
  H
}
