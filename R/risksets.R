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
  list(n = n, nstrata = ns, start = start, end = end, J = J,
       stratum = stratum, a0 = a0, first = first, last = last, d = d,
       seg = seg, held = held, row_stratum = row_stratum,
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
                blast = integer(0), bshift = numeric(0), multi = FALSE))
  top <- max(eta)
  if (top - min(eta) <= riskset_band) {
    # One block per stratum, all with the largest eta as shift.
    block <- ix$stratum
    run <- rle(block)
    blast <- cumsum(run$lengths)
    bfirst <- blast - run$lengths + 1L
    block <- rep.int(seq_along(blast), run$lengths)
    return(list(block = block, shift = rep.int(top, nt), bfirst = bfirst,
                blast = blast, bshift = rep.int(top, length(blast)),
                multi = FALSE))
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
       bshift = bshift, multi = length(bfirst) > length(unique(ix$stratum)))
}

# Reverse cumulative sums of the rows of m (a vector or matrix) over the
# failure times of each block, plus the carry from the later blocks of the
# same stratum rescaled to the block's shift.
block_revcumsum <- function(m, bl, ix) {
  mat <- is.matrix(m)
  if (!mat) m <- matrix(m, ncol = 1L)
  out <- m
  nb <- length(bl$bfirst)
  carry_stratum <- 0L
  for (b in rev(seq_len(nb))) {
    tt <- bl$bfirst[b]:bl$blast[b]
    k <- length(tt)
    v <- m[tt, , drop = FALSE]
    for (c in seq_len(ncol(m))) v[, c] <- rev(cumsum(rev(v[, c])))
    if (b < nb && ix$stratum[bl$bfirst[b + 1L]] == ix$stratum[tt[1L]]) {
      f <- exp(bl$bshift[b + 1L] - bl$bshift[b])
      tail <- out[bl$bfirst[b + 1L], ] * f
      v <- v + rep(tail, each = k)
    }
    out[tt, ] <- v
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

# Sums of the rows of m over consecutive groups g (sorted, 1..k all present).
group_sums <- function(m, g, k) {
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

efron_pieces_ix <- function(ix, xs, eta) {
  nt <- length(ix$a0)
  bl <- riskset_blocks(ix, eta)
  seg <- ix$seg
  held <- ix$held
  row_shift <- numeric(ix$n)
  row_shift[held] <- bl$shift[seg[held]]
  w <- numeric(ix$n)
  w[held] <- exp(eta[held] - row_shift[held])
  # Rows in no risk set keep shift 0 and weight 0.

  hs <- seg[held]
  S <- block_revcumsum(group_sums(w[held], hs, nt), bl, ix)
  fr <- ix$ev_row
  et <- ix$ev_time
  d <- ix$d
  T <- group_sums(w[fr], et, nt) / d
  l <- ix$ev_l
  D <- S[et] - l * T[et]
  inv <- 1 / D
  inv2 <- inv / D
  sums <- group_sums(cbind(inv, l * inv, inv2, l * inv2, (l * l) * inv2), et, nt)
  if (!is.matrix(sums)) sums <- matrix(sums, ncol = 5L)
  loglik <- sum(eta[fr]) - sum(log(D)) - sum(bl$shift[et])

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
    wx <- xs[held, , drop = FALSE] * w[held]
    A <- block_revcumsum(group_sums(wx, hs, nt), bl, ix)
    B <- group_sums(xs[fr, , drop = FALSE] * w[fr], et, nt) / d
    if (!is.matrix(A)) A <- matrix(A, nt, p)
    if (!is.matrix(B)) B <- matrix(B, nt, p)
    out$events$M <- (A[et, , drop = FALSE] - l * B[et, , drop = FALSE]) * inv
    out$A <- A
    out$B <- B
  }
  out
}
