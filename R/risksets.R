# The Efron computation by failure time, from cumulative sums over the
# descriptor's sorted rows.  Every risk set is a suffix of its stratum, so its
# total S and column sums A are reverse cumulative sums read at the first row
# at risk; the failing rows of a time are one run, whose sums give T and B.
# The cumulative engine of pelisk() and the per-failure-time quantities that
# residuals and survival curves need are both built on efron_pieces().
#
# Scaling.  Risk scores are exp(eta - c) with one log shift c per block of
# consecutive failure times of a stratum.  A block holds the failure times
# whose largest linear predictor at risk lies within `band` of the largest of
# the block's first risk set, so no risk score exceeds 1 and no risk total of
# the block falls below exp(-band): nothing underflows to 0 and no squared
# total overflows, for any finite eta.  Usually every stratum is one block.

riskset_band <- 300

# Row and failure-time layout of a design: computed once per fit.
riskset_index <- function(design) {
  st <- design$strata
  ns <- length(st)
  n <- design$n
  J <- vapply(st, function(s) s$J, integer(1), USE.NAMES = FALSE)
  start <- vapply(st, function(s) s$start, integer(1), USE.NAMES = FALSE)
  end <- vapply(st, function(s) s$end, integer(1), USE.NAMES = FALSE)
  field <- function(f) as.integer(unlist(lapply(st, `[[`, f), use.names = FALSE))
  a0 <- field("start0")
  first <- field("start1")
  last <- field("stop1")
  d <- last - first + 1L
  nt <- length(a0)
  stratum <- rep.int(seq_len(ns), J)
  row_stratum <- rep.int(seq_len(ns), end - start + 1L)
  # seg[k]: the last failure time of k's stratum whose risk set holds row k
  # (0 for rows that left before the stratum's first failure time).
  seg <- integer(n)
  seg[a0] <- seq_len(nt)
  seg <- cummax(seg)
  held <- seg > 0L
  held[held] <- stratum[seg[held]] == row_stratum[held]
  seg[!held] <- 0L
  ev_time <- rep.int(seq_len(nt), d)
  ev_first <- cumsum(d) - d + 1L
  newb <- c(TRUE, stratum[-1L] != stratum[-nt])[seq_len(nt)]
  bfirst <- which(newb)
  strata_blocks <- list(block = cumsum(newb), bfirst = bfirst,
                        blast = c(bfirst[-1L] - 1L, nt)[seq_along(bfirst)],
                        multi = FALSE)
  tied <- which(d > 1L)
  tied_ev <- which(d[ev_time] > 1L)
  rm(row_stratum)
  list(n = n, nstrata = ns, start = start, end = end, J = J,
       ev_first = ev_first, tied = tied, tied_ev = tied_ev,
       strata_blocks = strata_blocks, all_held = all(held),
       stratum = stratum, a0 = a0, first = first, last = last, d = d,
       seg = seg, held = held,
       ev_time = ev_time, ev_l = sequence(d) - 1L,
       ev_row = sequence(d, from = first),
       atrisk = sum(as.double(end[stratum]) - a0 + 1))
}

# Blocks of failure times sharing one log shift, for linear predictors eta
# (sorted rows).  Returns per failure time its block and shift, and per block
# its first and last failure time.
riskset_blocks <- function(ix, eta) {
  nt <- length(ix$a0)
  if (nt == 0L)
    return(list(block = integer(0), shift = numeric(0), bfirst = integer(0),
                blast = integer(0), bshift = numeric(0), multi = FALSE,
                single = FALSE))
  top <- max(eta)
  if (top - min(eta) <= riskset_band) {
    # One block per stratum with failures, all with the largest eta as shift.
    bl <- ix$strata_blocks
    bl$shift <- rep.int(top, nt)
    bl$bshift <- rep.int(top, length(bl$bfirst))
    bl$single <- TRUE
    return(bl)
  }
  # Largest eta of every risk set: a reverse running maximum per stratum.
  m <- numeric(ix$n)
  for (s in unique(ix$stratum)) {
    r <- ix$start[s]:ix$end[s]
    m[r] <- rev(cummax(rev(eta[r])))
  }
  mj <- m[ix$a0]
  stratum_top <- mj[match(ix$stratum, ix$stratum)]
  band <- floor((stratum_top - mj) / riskset_band)
  key <- paste(ix$stratum, band)
  newb <- c(TRUE, key[-1L] != key[-nt])
  block <- cumsum(newb)
  bfirst <- which(newb)
  blast <- c(bfirst[-1L] - 1L, nt)
  bshift <- mj[bfirst]
  list(block = block, shift = bshift[block], bfirst = bfirst, blast = blast,
       bshift = bshift, multi = length(bfirst) > length(unique(ix$stratum)),
       single = FALSE)
}

# Sums over the rows at risk of every failure time, from the rows m (a
# vector, or a matrix whose rows are multiplied by the weights w; sorted
# rows, each row in its block's scale): reverse
# cumulative sums over each block's rows read at the first row at risk, plus
# the total of the later blocks of the same stratum rescaled to the block's
# shift.  Each block's sums start from its own last row, so no total is
# formed by a subtraction.
block_suffix_sums <- function(m, bl, ix, w = NULL) {
  mat <- is.matrix(m)
  p <- if (mat) ncol(m) else 1L
  nt <- length(ix$a0)
  out <- matrix(0, nt, p)
  nb <- length(bl$bfirst)
  for (b in rev(seq_len(nb))) {
    f <- bl$bfirst[b]
    tt <- f:bl$blast[b]
    same <- b < nb && ix$stratum[bl$bfirst[b + 1L]] == ix$stratum[f]
    r0 <- ix$a0[f]
    r1 <- if (same) ix$a0[bl$bfirst[b + 1L]] - 1L else ix$end[ix$stratum[f]]
    pos <- r1 - ix$a0[tt] + 1L
    back <- r1:r0
    if (mat) {
      wb <- w[back]
      for (c in seq_len(p)) out[tt, c] <- cumsum(m[back, c] * wb)[pos]
    } else {
      out[tt, 1L] <- cumsum(m[back])[pos]
    }
    if (same) {
      tail <- out[bl$bfirst[b + 1L], ] * exp(bl$bshift[b + 1L] - bl$bshift[b])
      out[tt, ] <- out[tt, , drop = FALSE] + rep(tail, each = length(tt))
    }
  }
  if (mat) out else out[, 1L]
}

# Forward cumulative sums over the failure times of each block, with the
# carry from the earlier blocks of the same stratum.
block_cumsum <- function(v, bl, ix) {
  out <- v
  nb <- length(bl$bfirst)
  for (b in seq_len(nb)) {
    tt <- bl$bfirst[b]:bl$blast[b]
    r <- cumsum(v[tt])
    if (b > 1L && ix$stratum[bl$bfirst[b - 1L]] == ix$stratum[tt[1L]])
      r <- r + out[bl$blast[b - 1L]] * exp(bl$bshift[b] - bl$bshift[b - 1L])
    out[tt] <- r
  }
  out
}

# Sums of the rows of m over consecutive groups g (sorted), one per group.
group_sums <- function(m, g) {
  r <- rowsum(m, g, reorder = FALSE)
  if (is.matrix(m)) unname(r) else unname(r[, 1L])
}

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

efron_pieces_ix <- function(ix, xs, eta, loglik_only = FALSE, events_M = TRUE) {
  nt <- length(ix$a0)
  bl <- riskset_blocks(ix, eta)
  seg <- ix$seg
  held <- ix$held
  # Rows in no risk set keep shift 0 and weight 0.
  if (bl$single && ix$all_held) {
    top <- bl$shift[1L]
    w <- exp(eta - top)
    row_shift <- if (loglik_only) NULL else rep.int(top, ix$n)
  } else {
    row_shift <- numeric(ix$n)
    row_shift[held] <- bl$shift[seg[held]]
    w <- numeric(ix$n)
    w[held] <- exp(eta[held] - row_shift[held])
  }

  hs <- seg[held]
  S <- block_suffix_sums(w, bl, ix)
  fr <- ix$ev_row
  et <- ix$ev_time
  d <- ix$d
  tied <- ix$tied
  tev <- ix$tied_ev
  # Single failures: T is the failing row's score; ties: its mean.
  T <- w[ix$first]
  if (length(tied)) T[tied] <- group_sums(w[fr[tev]], et[tev]) / d[tied]
  l <- ix$ev_l
  D <- S[et] - l * T[et]
  loglik <- sum(eta[fr]) - sum(log(D)) - sum(bl$shift[et])
  if (loglik_only) return(list(loglik = loglik))
  inv <- 1 / D
  inv2 <- inv / D
  ef <- ix$ev_first
  sums <- matrix(0, nt, 5L)
  sums[, 1L] <- inv[ef]
  sums[, 3L] <- inv2[ef]
  if (length(tied)) {
    lt <- l[tev]
    it <- inv[tev]
    i2 <- inv2[tev]
    sums[tied, ] <- group_sums(cbind(it, lt * it, i2, lt * i2, (lt * lt) * i2),
                               et[tev])
  }

  H <- numeric(ix$n)
  if (nt) H[held] <- block_cumsum(sums[, 1L], bl, ix)[hs]
  grad <- -w * H
  grad[fr] <- grad[fr] + w[fr] * sums[et, 2L] / d[et]

  out <- list(
    times = list(stratum = ix$stratum, first = ix$first, last = ix$last,
                 a0 = ix$a0, end = ix$end[ix$stratum], d = d, S = S, T = T,
                 sumInv = sums[, 1L], sumLInv = sums[, 2L],
                 sumInv2 = sums[, 3L], sumLInv2 = sums[, 4L],
                 sumL2Inv2 = sums[, 5L], shift = bl$shift),
    events = list(time = et, l = l, D = D, row = fr),
    rows = list(H = H, grad_term = grad, w = w, shift = row_shift,
                last_time = seg),
    loglik = loglik)
  if (!is.null(xs)) {
    p <- ncol(xs)
    A <- block_suffix_sums(xs, bl, ix, w)
    if (!is.matrix(A)) A <- matrix(A, nt, p)
    out$A <- A
    Bt <- if (length(tied))
      group_sums(xs[fr[tev], , drop = FALSE] * w[fr[tev]], et[tev]) / d[tied]
    else matrix(0, 0L, p)
    if (!is.matrix(Bt)) Bt <- matrix(Bt, length(tied), p)
    dimnames(Bt) <- NULL
    if (!events_M) {
      # The engine needs B of tied failure times only (B_tied, rows `tied`).
      out$B_tied <- Bt
      return(out)
    }
    B <- xs[ix$first, , drop = FALSE] * w[ix$first]
    dimnames(B) <- NULL
    if (length(tied)) B[tied, ] <- Bt
    out$B <- B
    M <- if (length(tied)) A[et, , drop = FALSE] * inv else A * inv
    if (length(tied))
      M[tev, ] <- M[tev, , drop = FALSE] -
        (l[tev] * inv[tev]) * B[et[tev], , drop = FALSE]
    out$events$M <- M
  }
  out
}
