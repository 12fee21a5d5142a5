# The Efron computation by failure time, from cumulative sums over the
# descriptor's sorted rows.  Every risk set is a suffix of its stratum, so its
# total S and column sums A are reverse cumulative sums read at the first row
# at risk; the failing rows of a time are one run, whose sums give T and B.
# On grouped times the rows are first summed between consecutive failure
# times (row_groups()), so that the running sums go over one row per group.
# The cumulative engine of pelisk() (efron_scalars(), risk_colsums()) and
# the per-failure-time quantities that residuals and survival curves need
# (efron_pieces()) share these sums.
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
  if (ns == 1L) {
    s1 <- st[[1L]]
    J <- s1$J
    start <- s1$start
    end <- s1$end
    a0 <- as.integer(s1$start0)
    first <- as.integer(s1$start1)
    last <- as.integer(s1$stop1)
  } else {
    J <- vapply(st, function(s) s$J, integer(1), USE.NAMES = FALSE)
    start <- vapply(st, function(s) s$start, integer(1), USE.NAMES = FALSE)
    end <- vapply(st, function(s) s$end, integer(1), USE.NAMES = FALSE)
    field <- function(f) as.integer(unlist(lapply(st, `[[`, f), use.names = FALSE))
    a0 <- field("start0")
    first <- field("start1")
    last <- field("stop1")
  }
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
  ev_l <- sequence(d) - 1L
  ev_row <- sequence(d, from = first)
  row_stratum <- NULL
  ix <- list(n = n, nstrata = ns, start = start, end = end, J = J,
             ev_first = ev_first, tied = tied, tied_ev = tied_ev,
             strata_blocks = strata_blocks, all_held = all(held),
             stratum = stratum, a0 = a0, first = first, last = last, d = d,
             seg = seg, held = held,
             ev_time = ev_time, ev_l = ev_l, ev_row = ev_row,
             untied = which(d == 1L), nevent = length(ev_row),
             tied_rows = ev_row[tied_ev], tied_time = ev_time[tied_ev],
             tied_l = ev_l[tied_ev],
             atrisk = sum(as.double(end[stratum]) - a0 + 1))
  ix$tie_classes <- tie_classes(ix)
  key <- 2L * seg
  key[ix$tied_rows] <- 2L * ix$tied_time - 1L
  ix$key1 <- key + 1L
  ix$groups <- row_groups(ix, key)
  ix
}

# The tied failure times by size class (sizes 2, 3-4, 5-8, ...): per class an
# L x m matrix of positions in the vector of tied events (ix$tied_rows order)
# whose column i holds the events of the class's i-th time, padded with the
# position one past the last event (where the callers put a 0), so that the
# sums over the events of every time are column sums of one gathered matrix.
tie_classes <- function(ix) {
  tied <- ix$tied
  if (!length(tied)) return(list())
  dt <- ix$d[tied]
  pos1 <- cumsum(dt) - dt + 1L
  pad <- sum(dt) + 1L
  cls <- ceiling(log2(dt))
  lapply(sort(unique(cls)), function(k) {
    q <- which(cls == k)
    dq <- dt[q]
    L <- max(dq)
    l <- 0:(L - 1L)
    idx <- rep(pos1[q], each = L) + l
    idx[rep(dq, each = L) <= l] <- pad
    list(times = tied[q], d = dq, L = L, m = length(q),
         lw = cbind(1, l, l * l), idx = idx)
  })
}

# Rows grouped for the sums over risk sets (key, also kept as ix$key1 =
# key + 1): group 2j holds the rows whose last risk set is that of failure
# time j (rows a0_j up to the next time's a0, or the stratum's end) less the
# failing rows of a tie at j, which form group 2j - 1; rows in no risk set
# are group 0.  Going down the groups from
# a block's last, their running total read at time j's lowest group is the
# sum over the risk set of j, and group 2j - 1 is the sum over j's tie.
# Groups are numbered by rowsum()'s order (first appearance, the same for
# key and key1, which rowsum() is given); `seq` lists
# them by ascending key without group 0, and lo/hi are time j's lowest and
# highest place in `seq`.  Designs with more groups than a quarter of
# their rows (nearly untied data) are summed by rows instead (use = FALSE):
# rowsum() over them would cost as much, and hold a second copy of the sums.
row_group_chunk <- 65536L
row_groups <- function(ix, key, use = NULL, chunk = row_group_chunk) {
  nt <- length(ix$a0)
  if (nt == 0L) return(list(use = FALSE))
  ug <- unique(key)
  if (is.null(use)) use <- length(ug) <= ix$n / 4
  if (!use) return(list(use = FALSE))
  ks <- sort(ug[ug > 0L])
  tj <- logical(nt)
  tj[ix$tied] <- TRUE
  lo <- match(2L * seq_len(nt) - tj, ks)
  hi <- match(2L * seq_len(nt), ks)
  hi[is.na(hi)] <- lo[is.na(hi)]
  out <- list(use = TRUE, ng = length(ug), seq = match(ks, ug),
              lo = lo, hi = hi, tie = match(2L * ix$tied - 1L, ug))
  if (ix$n > chunk) {
    a <- seq.int(1L, ix$n, by = chunk)
    b <- c(a[-1L] - 1L, ix$n)
    out$chunks <- lapply(seq_along(a), function(k)
      list(a = a[k], b = b[k], map = match(unique(key[a[k]:b[k]]), ug)))
  }
  out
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

# Sums of the risk scores w over the rows at risk of every failure time
# (sorted rows, each row in its block's scale): reverse cumulative sums over
# each block's rows read at the first row at risk, plus the total of the
# later blocks of the same stratum rescaled to the block's shift.  Each
# block's sums start from its own last row, so no total is formed by a
# subtraction.  (Column sums of a matrix are suffix_sums_t()'s.)
block_suffix_sums <- function(w, bl, ix) {
  nt <- length(ix$a0)
  out <- numeric(nt)
  nb <- length(bl$bfirst)
  for (b in rev(seq_len(nb))) {
    f <- bl$bfirst[b]
    tt <- f:bl$blast[b]
    same <- b < nb && ix$stratum[bl$bfirst[b + 1L]] == ix$stratum[f]
    r0 <- ix$a0[f]
    r1 <- if (same) ix$a0[bl$bfirst[b + 1L]] - 1L else ix$end[ix$stratum[f]]
    out[tt] <- cumsum(w[r1:r0])[r1 - ix$a0[tt] + 1L]
    if (same)
      out[tt] <- out[tt] + out[bl$bfirst[b + 1L]] * exp(bl$bshift[b + 1L] - bl$bshift[b])
  }
  out
}

# Forward cumulative sums over the failure times of each block, with the
# carry from the earlier blocks of the same stratum.
block_cumsum <- function(v, bl, ix) {
  nb <- length(bl$bfirst)
  if (nb == 1L) return(cumsum(v))
  out <- v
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

efron_pieces_ix <- function(ix, xs, eta, loglik_only = FALSE) {
  sc <- efron_scalars(ix, eta, loglik_only)
  if (loglik_only) return(list(loglik = sc$loglik))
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
  grad <- -w * sc$H
  tr <- ix$tied_rows
  if (length(tr)) grad[tr] <- grad[tr] + w[tr] * (sums[, 2L] / d)[ix$tied_time]
  out <- list(
    times = list(stratum = ix$stratum, first = ix$first, last = ix$last,
                 a0 = ix$a0, end = ix$end[ix$stratum], d = d, S = S, T = T,
                 sumInv = sums[, 1L], sumLInv = sums[, 2L],
                 sumInv2 = sums[, 3L], sumLInv2 = sums[, 4L],
                 sumL2Inv2 = sums[, 5L], shift = bl$shift),
    events = list(time = et, l = l, D = D, row = fr),
    rows = list(H = sc$H, grad_term = grad, w = w,
                shift = if (is.null(sc$row_shift)) rep.int(bl$shift[1L], ix$n)
                        else sc$row_shift,
                last_time = ix$seg),
    loglik = sc$loglik)
  if (!is.null(xs)) {
    cs <- risk_colsums(ix, bl, xs, w)
    A <- t(cs$At)
    out$A <- A
    B <- xs[ix$first, , drop = FALSE] * w[ix$first]
    dimnames(B) <- NULL
    if (length(tied)) B[tied, ] <- cs$B_tied / d[tied]
    out$B <- B
    inv <- 1 / D
    M <- if (length(tied)) A[et, , drop = FALSE] * inv else A * inv
    if (length(tied))
      M[tev, ] <- M[tev, , drop = FALSE] -
        (l[tev] * inv[tev]) * B[et[tev], , drop = FALSE]
    out$events$M <- M
  }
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
efron_scalars <- function(ix, eta, loglik_only = FALSE, weights = FALSE) {
  bl <- riskset_blocks(ix, eta)
  rs <- risk_scores(ix, bl, eta)
  S <- block_suffix_sums(rs$w, bl, ix)
  efron_sums(ix, eta, bl, rs$w, S, rs$row_shift, rs$shift_sum, loglik_only,
             weights)
}

# Risk scores w = exp(eta - shift) in each row's block scale, the rows'
# shifts (NULL when every row has the one shift) and the sum of the shifts
# over the events.  Rows in no risk set keep shift 0 and weight 0.
risk_scores <- function(ix, bl, eta) {
  if (bl$single && ix$all_held) {
    top <- bl$shift[1L]
    return(list(w = exp(eta - top), row_shift = NULL,
                shift_sum = top * ix$nevent))
  }
  held <- ix$held
  row_shift <- numeric(ix$n)
  row_shift[held] <- bl$shift[ix$seg[held]]
  w <- numeric(ix$n)
  w[held] <- exp(eta[held] - row_shift[held])
  list(w = w, row_shift = row_shift, shift_sum = sum(bl$shift * ix$d))
}

# The rest of efron_scalars() from the risk scores w, their totals S over
# every risk set and the sum of the shifts over the events: T, the
# log-likelihood and the sums over the events of every failure time, and w
# H or v.  (lean_sums() in engines.R takes S its own way.)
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
  loglik <- sum(eta[ix$ev_row]) - sum(log(Su)) -
    (if (length(tc)) sum(log(Dt)) else 0) - shift_sum
  if (loglik_only) return(list(loglik = loglik))

  sums <- matrix(0, nt, 5L)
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
      sums[k$times, 1:2] <- crossprod(V, k$lw[, 1:2, drop = FALSE])
      sums[k$times, 3:5] <- crossprod(V * V, k$lw)
    }
  }
  Hj <- if (nt) block_cumsum(sums[, 1L], bl, ix) else numeric(0)
  out <- list(blocks = bl, w = w, S = S, T = T, sums = sums,
              row_shift = row_shift, loglik = loglik)
  if (weights) {
    # v_k / w_k is one value per row group (row_groups()): H_j for group
    # 2j, H_j - sumLInv_j / d_j for the tie's group 2j - 1, 0 for group 0.
    hv <- numeric(2L * nt + 1L)
    hv[2L * seq_len(nt) + 1L] <- Hj
    tied <- ix$tied
    hv[2L * tied] <- Hj[tied] - sums[tied, 2L] / ix$d[tied]
    out$v <- w * hv[ix$key1]
  } else if (ix$all_held) {
    out$H <- Hj[ix$seg]
  } else {
    H <- numeric(ix$n)
    held <- ix$held
    H[held] <- Hj[ix$seg[held]]
    out$H <- H
  }
  out
}

# Sums of w x over the risk set of every failure time, transposed (At,
# p x failure times: tcrossprod() of a short wide matrix is the faster
# product), and over the failing rows of every tie (B_tied, rows ix$tied;
# sums, not means), for sorted covariates xs and risk scores w in their
# blocks' scale.  With v, also X' diag(v) X, from the same pass over the rows.
risk_colsums <- function(ix, bl, xs, w, v = NULL) {
  gr <- ix$groups
  p <- ncol(xs)
  xvx <- NULL
  if (!isTRUE(gr$use)) {
    At <- suffix_sums_t(xs, bl, ix, w)
    if (!is.null(v)) xvx <- wcrossprod(xs, v)
    return(list(At = At, B_tied = tied_colsums(ix, xs, w), xvx = xvx))
  }
  # Sums over the row groups, the rows taken in chunks on tall data so that
  # no n x p temporary is made whole; the chunk's copy of x also serves
  # X' diag(v) X.
  if (is.null(gr$chunks)) {
    R <- rowsum(xs * w, ix$key1, reorder = FALSE)
    if (!is.null(v)) xvx <- wcrossprod(xs, v)
  } else {
    R <- matrix(0, gr$ng, p)
    if (!is.null(v)) xvx <- 0
    for (ch in gr$chunks) {
      r <- ch$a:ch$b
      xr <- xs[r, , drop = FALSE]
      R[ch$map, ] <- R[ch$map, , drop = FALSE] +
        rowsum(xr * w[r], ix$key1[r], reorder = FALSE)
      if (!is.null(v)) xvx <- xvx + wcrossprod(xr, v[r])
    }
  }
  Bt <- R[gr$tie, , drop = FALSE]
  dimnames(Bt) <- NULL
  list(At = suffix_sums_t(R, bl, ix, groups = TRUE), B_tied = Bt, xvx = xvx)
}

# Sums of w x over the failing rows of every tie (rows ix$tied; sums, not
# means), from the rows themselves.
tied_colsums <- function(ix, xs, w) {
  if (!length(ix$tied)) return(matrix(0, 0L, ncol(xs)))
  tr <- ix$tied_rows
  group_sums(xs[tr, , drop = FALSE] * w[tr], ix$tied_time)
}

# Column sums over the risk set of every failure time, as a p x failure
# times matrix: running totals down each block of the rows of m times w, or
# (groups = TRUE) of the row groups' sums m (risk_colsums()), read at every
# failure time, plus the total of the later blocks of the same stratum
# rescaled to the block's shift.  Each total is a sum of the rows it holds.
suffix_sums_t <- function(m, bl, ix, w = NULL, groups = FALSE) {
  gr <- ix$groups
  p <- ncol(m)
  nt <- length(ix$a0)
  out <- matrix(0, p, nt)
  nb <- length(bl$bfirst)
  for (b in rev(seq_len(nb))) {
    f <- bl$bfirst[b]
    tt <- f:bl$blast[b]
    same <- b < nb && ix$stratum[bl$bfirst[b + 1L]] == ix$stratum[f]
    if (groups) {
      hi <- gr$hi[bl$blast[b]]
      src <- gr$seq[hi:gr$lo[f]]
      pos <- hi - gr$lo[tt] + 1L
      for (c in seq_len(p)) out[c, tt] <- cumsum(m[src, c])[pos]
    } else {
      r0 <- ix$a0[f]
      r1 <- if (same) ix$a0[bl$bfirst[b + 1L]] - 1L else ix$end[ix$stratum[f]]
      back <- r1:r0
      pos <- r1 - ix$a0[tt] + 1L
      wb <- w[back]
      for (c in seq_len(p)) out[c, tt] <- cumsum(m[back, c] * wb)[pos]
    }
    if (same) {
      tail <- out[, bl$bfirst[b + 1L]] * exp(bl$bshift[b + 1L] - bl$bshift[b])
      out[, tt] <- out[, tt, drop = FALSE] + tail
    }
  }
  out
}
