# The Efron (or Breslow) step from a table of sums, one row per stratum and
# failure time: the seam for backends whose rows pelisk cannot see (a
# database table), which form those sums where the rows are and send only
# the table.  It computes what efron_sums() and engine_full() compute from
# the rows, with the same definitions (efron.R): D_jl = S_j - l T_j with T_j
# the tie's mean risk score, the five sums over the events of a failure time
# (efron_sum_names) multiplied by the tie's mean case weight, and the
# log-likelihood with the risk scores' shift given back once per (weighted)
# event.
#
#   tab   a list, every element with one entry (row) per failure time:
#         d     number of events
#         wd    sum of the events' case weights (d without weights)
#         etad  sum over the events of w eta
#         xd    m x p: sum over the events of w x
#         S     sum over the risk set of w exp(eta - shift)
#         A     m x p: the same sums of w exp(eta - shift) x
#         C     m x p(p+1)/2: the same of w exp(eta - shift) x x', the upper
#               triangle column by column (tri_index())
#         Td, Bd, Cd   the sums S, A and C over the failure time's events
#               alone (needed only for ties; may be absent for Breslow)
#   shift the risk scores' log shift (one number)
#   ties  "efron" or "breslow"
#   loglik_only  TRUE for the log-likelihood alone (S, Td, d, wd, etad)
#
# Value: list(loglik, score, info, sums), sums the m x 5 matrix of the
# weighted sums over the events.
efron_table <- function(tab, shift, ties = "efron", loglik_only = FALSE) {
  d <- as.double(tab$d)
  m <- length(d)
  S <- tab$S
  mw <- tab$wd / d
  breslow <- identical(ties, "breslow")
  T <- if (breslow || is.null(tab$Td)) numeric(m) else tab$Td / d
  es <- efron_event_sums(S, T, d, breslow, loglik_only)
  loglik <- sum(tab$etad) - sum(mw * es$logD) - shift * sum(tab$wd)
  if (loglik_only) return(list(loglik = loglik))
  sums <- es$sums * mw
  A <- tab$A
  p <- ncol(A)
  # B: the tie's mean of w exp(eta - shift) x; Cd / d likewise.
  score <- colSums(tab$xd) - drop(crossprod(A, sums[, "sumInv"]))
  Cfull <- drop(crossprod(tab$C, sums[, "sumInv"]))
  MM <- crossprod(A * sqrt(sums[, "sumInv2"]))
  if (!breslow && any(d > 1)) {
    tied <- which(d > 1)
    B <- tab$Bd[tied, , drop = FALSE] / d[tied]
    score <- score + drop(crossprod(B, sums[tied, "sumLInv"]))
    Cfull <- Cfull - drop(crossprod(tab$Cd[tied, , drop = FALSE] / d[tied],
                                    sums[tied, "sumLInv"]))
    AB <- crossprod(A[tied, , drop = FALSE], B * sums[tied, "sumLInv2"])
    MM <- MM - AB - t(AB) + crossprod(B * sqrt(sums[tied, "sumL2Inv2"]))
  }
  info <- tri_unpack(Cfull, p) - MM
  list(loglik = loglik, score = unname(score), info = unname(info), sums = sums)
}

# Per failure time, the sum of log D_l over its events and the five sums
# over them (efron_sum_names, unweighted), for risk totals S, tie means T and
# event counts d (0 for a time without events): Efron's steps as every fit
# takes them (efron_steps()), or Breslow's.  The times go by size in runs
# of about `chunk` events, so that memory stays bounded by the run (or by
# the largest tie) whatever the number of events.
efron_event_sums <- function(S, T, d, breslow = FALSE, loglik_only = FALSE,
                             chunk = 1e6) {
  m <- length(d)
  # One run of times, in ascending order of d (one unpadded class of ties
  # per size).
  run <- function(S, T, d) {
    lay <- efron_tie_layout(d, breslow)
    st <- efron_steps(S, T, lay, loglik_only)
    lg <- st$log_times
    lg[lay$untied] <- st$log_untied
    list(logD = lg, sums = st$sums)
  }
  has <- which(d >= 1)
  if (is.unsorted(d[has])) has <- has[order(d[has])]
  dh <- as.double(d[has])
  # (Breslow's ties take one term per time, whatever their size)
  if (breslow || sum(dh) <= chunk) {
    if (length(has) == m && identical(has, seq_len(m))) return(run(S, T, d))
    runs <- list(has)
  } else {
    # Runs of about `chunk` events, the times taken by size, so that each
    # size is in one run or a few.
    g <- (cumsum(dh) - dh) %/% chunk
    a <- which(c(TRUE, g[-1L] != g[-length(g)]))
    b <- c(a[-1L] - 1L, length(has))
    runs <- lapply(seq_along(a), function(i) has[a[i]:b[i]])
  }
  logD <- numeric(m)
  sums <- if (!loglik_only) matrix(0, m, 5L, dimnames = list(NULL, efron_sum_names))
  for (tt in runs) {
    r <- run(S[tt], T[tt], d[tt])
    logD[tt] <- r$logD
    if (!loglik_only) sums[tt, ] <- r$sums
  }
  list(logD = logD, sums = sums)
}

# Positions of the upper triangle of a p x p matrix, column by column: the
# order in which a table's C and Cd columns hold x_a x_b, a <= b.
tri_index <- function(p) {
  if (p == 0L) return(matrix(integer(0), 0L, 2L))
  a <- sequence(seq_len(p))
  b <- rep.int(seq_len(p), seq_len(p))
  cbind(a = a, b = b)
}

tri_unpack <- function(v, p) {
  out <- matrix(0, p, p)
  if (p == 0L) return(out)
  ab <- tri_index(p)
  out[ab] <- v
  out[ab[, 2:1, drop = FALSE]] <- v
  out
}

# ---------------------------------------------------------------------------
# (start, stop] rows held in blocks (fits on workers, shards): each block
# forms its part of efron_table()'s table, and the parts are added in an
# order fixed by the data.  A row is at risk at failure time j of its
# stratum when enter < j <= seg (failure times numbered over all strata in
# order): seg is the last failure time at or before its stop, enter the
# last at or before its start (0 when there is none).  Within a stratum the
# sum over the risk set of j is the sum over the rows with seg >= j less
# that over the rows with enter >= j, each a running sum from the
# stratum's last failure time down, as counting_sums_t() forms them over
# the whole stratum in one process.

# The fixed part of a block's table: which rows are at risk anywhere, the
# failure times they reach (lo..hi) and the runs of those times within one
# stratum.  `time_stratum` gives the stratum of every failure time.
counting_block_layout <- function(seg, enter, status, time_stratum) {
  held <- seg > 0L & enter < seg
  hr <- which(held)
  if (!length(hr))
    return(list(held = hr, lo = 1L, hi = 0L, runs = list(), ent = integer(0),
                fail = integer(0), seg = seg, enter = enter))
  first_of <- match(time_stratum, time_stratum)
  from <- ifelse(enter[hr] > 0L, enter[hr] + 1L, first_of[seg[hr]])
  lo <- min(from)
  hi <- max(seg[hr])
  ts <- time_stratum[lo:hi]
  cut <- which(c(TRUE, ts[-1L] != ts[-length(ts)]))
  runs <- lapply(seq_along(cut), function(k)
    cut[k]:(if (k < length(cut)) cut[k + 1L] - 1L else length(ts)))
  ent <- hr[enter[hr] > 0L]
  list(held = hr, lo = lo, hi = hi, runs = runs, ent = ent,
       fail = hr[status[hr] == 1], seg = seg, enter = enter)
}

# Sums of the rows of v by key into hi - lo + 1 rows, for the keys lo..hi
# (an entering row whose start is before the block's first failure time
# takes nothing from the block's risk sets).
keyed_rows <- function(v, key, lo, hi) {
  out <- matrix(0, hi - lo + 1L, ncol(v))
  if (any(key < lo)) {
    k <- key >= lo
    v <- v[k, , drop = FALSE]
    key <- key[k]
  }
  if (length(key)) {
    r <- rowsum(v, key)
    out[as.integer(rownames(r)) - lo + 1L, ] <- r
  }
  out
}

# Running sums from the last row up within each run of rows.
runs_revcumsum <- function(v, runs) {
  for (r in runs) {
    back <- rev(r)
    for (c in seq_len(ncol(v))) v[back, c] <- cumsum(v[back, c])
  }
  v
}

# A block's part of efron_table()'s table for failure times lo..hi (its
# layout L), at risk scores w = exp(eta - shift) (times the case weights
# cw, when given), with covariates x (rows as eta).  The products x_a x_b
# (C, Cd) are formed only for the full evaluation.
counting_block_table <- function(L, x, eta, shift, cw = NULL, loglik_only = FALSE) {
  lo <- L$lo
  hi <- L$hi
  q <- ncol(x)
  nt <- hi - lo + 1L
  hr <- L$held
  u <- exp(eta[hr] - shift)
  w <- if (is.null(cw)) u else u * cw[hr]
  fail <- L$fail
  fi <- match(fail, hr)
  fw <- w[fi]
  fseg <- L$seg[fail]
  cf <- if (is.null(cw)) rep.int(1, length(fail)) else cw[fail]
  ones <- function(v) keyed_rows(matrix(v, ncol = 1L), fseg, lo, hi)[, 1L]
  out <- list(lo = lo, hi = hi, d = ones(rep.int(1, length(fail))),
              wd = ones(cf), etad = ones(cf * eta[fail]), Td = ones(fw))
  if (loglik_only) {
    V <- matrix(w, ncol = 1L)
  } else {
    xh <- x[hr, , drop = FALSE]
    ab <- tri_index(q)
    xx <- xh[, ab[, 1L], drop = FALSE] * xh[, ab[, 2L], drop = FALSE]
    V <- cbind(w, xh * w, xx * w)
    xf <- x[fail, , drop = FALSE]
    out$xd <- keyed_rows(xf * cf, fseg, lo, hi)
    F <- keyed_rows(V[fi, , drop = FALSE], fseg, lo, hi)
    out$Bd <- F[, 1L + seq_len(q), drop = FALSE]
    out$Cd <- F[, -seq_len(1L + q), drop = FALSE]
  }
  ent <- match(L$ent, hr)
  R <- runs_revcumsum(keyed_rows(V, L$seg[hr], lo, hi), L$runs) -
    runs_revcumsum(keyed_rows(V[ent, , drop = FALSE], L$enter[L$ent], lo, hi), L$runs)
  out$S <- R[, 1L]
  if (!loglik_only) {
    out$A <- R[, 1L + seq_len(q), drop = FALSE]
    out$C <- R[, -seq_len(1L + q), drop = FALSE]
  }
  out
}

# The blocks' tables added in the order of `parts` into one table of m
# failure times, each part's risk sums times its factor f (its shift made
# the common one).
counting_tables_add <- function(parts, m, q, f = rep.int(1, length(parts)),
                                loglik_only = FALSE) {
  tab <- list(d = numeric(m), wd = numeric(m), etad = numeric(m),
              S = numeric(m), Td = numeric(m))
  scaled <- c("S", "Td", if (!loglik_only) c("A", "C", "Bd", "Cd"))
  if (!loglik_only) {
    k <- q * (q + 1L) / 2
    tab$xd <- tab$A <- tab$Bd <- matrix(0, m, q)
    tab$C <- tab$Cd <- matrix(0, m, k)
  }
  for (i in seq_along(parts)) {
    pt <- parts[[i]]
    if (pt$hi < pt$lo) next
    r <- pt$lo:pt$hi
    for (nm in names(tab)) {
      v <- pt[[nm]]
      if (nm %in% scaled && f[i] != 1) v <- v * f[i]
      if (is.matrix(tab[[nm]])) tab[[nm]][r, ] <- tab[[nm]][r, , drop = FALSE] + v
      else tab[[nm]][r] <- tab[[nm]][r] + v
    }
  }
  tab
}

# ---------------------------------------------------------------------------
# Parts whose linear predictors spread beyond the band (riskset_band): one
# shift per block of failure times, agreed by all parts.  Each part sends
# the largest eta of its rows at risk at each of its failure times
# (counting_part_max()); the coordinator takes the largest over the parts
# and cuts the blocks as counting_blocks() cuts a stratum in one process
# (counting_shared_blocks()); each part forms its table with every row
# scored in each block that holds it, at that block's shift, its sums adding
# positive terms only (counting_block_table_wide(), over counting_block_sums()).
# The table's rows are then each in its own time's scale, which the Efron
# step takes as it comes (efron_table_shifts()).

# The first failure time of the stratum of each row's last risk set: where
# a row that entered before its stratum's first failure time starts.
counting_part_from <- function(L, time_stratum) {
  hr <- L$held
  first_of <- match(time_stratum, time_stratum)
  e <- L$enter[hr]
  ifelse(e > 0L, e + 1L, first_of[L$seg[hr]])
}

# A part's largest eta at risk at each of its failure times L$lo..L$hi
# (-Inf where none of its rows is at risk).
counting_part_max <- function(L, eta, time_stratum) {
  hr <- L$held
  if (!length(hr)) return(list(lo = 1L, hi = 0L, m = numeric(0)))
  lo <- L$lo
  from <- counting_part_from(L, time_stratum)
  list(lo = lo, hi = L$hi,
       m = riskset_max(from - lo + 1L, L$seg[hr] - lo + 1L, eta[hr], L$hi - lo + 1L))
}

# The parts' maxima (counting_part_max(), in any order: the largest is the
# same) into one per failure time 1..m.
counting_parts_max <- function(parts, m) {
  M <- rep.int(-Inf, m)
  for (pt in parts) {
    if (pt$hi < pt$lo) next
    r <- pt$lo:pt$hi
    M[r] <- pmax(M[r], pt$m)
  }
  M
}

# Blocks of consecutive failure times of a stratum whose largest eta at risk
# M stays within one band below the stratum's largest, each shifted by the
# largest M of its times (as counting_blocks()), with each failure time's
# block and shift and the first failure time of its stratum (first_of).
counting_shared_blocks <- function(M, time_stratum) {
  nt <- length(M)
  st <- time_stratum
  ms <- ave(M, st, FUN = max)
  key <- floor((ms - M) / riskset_band)
  newb <- c(TRUE, st[-1L] != st[-nt] | key[-1L] != key[-nt])
  block <- cumsum(newb)
  bfirst <- which(newb)
  blast <- c(bfirst[-1L] - 1L, nt)
  bshift <- as.vector(tapply(M, block, max))
  list(block = block, bfirst = bfirst, blast = blast, bshift = bshift,
       shift = bshift[block], first_of = match(st, st))
}

# The pieces of a part's rows at risk (layout L) in the shared blocks bl:
# per block that holds any of them, the block's failure times within the
# part's (first..last), its shift and the rows held there (places in
# L$held).
counting_part_pieces <- function(L, bl) {
  hr <- L$held
  if (!length(hr)) return(list())
  e <- L$enter[hr]
  from <- ifelse(e > 0L, e + 1L, bl$first_of[L$seg[hr]])
  fb <- bl$block[from]
  np <- bl$block[L$seg[hr]] - fb + 1L
  prow <- rep.int(seq_along(hr), np)
  pblock <- sequence(np, from = fb)
  by <- split(prow, pblock)
  lapply(names(by), function(b) {
    b <- as.integer(b)
    list(first = max(bl$bfirst[b], L$lo), last = min(bl$blast[b], L$hi),
         shift = bl$bshift[b], k = by[[as.character(b)]])
  })
}

# A part's table as counting_block_table() forms it, for failure times
# L$lo..L$hi, with each time's sums in the scale of its block of bl
# (counting_shared_blocks()) and every row's terms added into the times
# that hold it (counting_block_sums()), so that no running sum is
# differenced.
counting_block_table_wide <- function(L, x, eta, bl, cw = NULL, loglik_only = FALSE) {
  lo <- L$lo
  hi <- L$hi
  q <- ncol(x)
  hr <- L$held
  fail <- L$fail
  fseg <- L$seg[fail]
  cf <- if (is.null(cw)) rep.int(1, length(fail)) else cw[fail]
  fw <- exp(eta[fail] - bl$shift[fseg]) * cf
  ones <- function(v) keyed_rows(matrix(v, ncol = 1L), fseg, lo, hi)[, 1L]
  out <- list(lo = lo, hi = hi, d = ones(rep.int(1, length(fail))),
              wd = ones(cf), etad = ones(cf * eta[fail]), Td = ones(fw))
  V <- NULL
  if (!loglik_only) {
    ab <- tri_index(q)
    xh <- x[hr, , drop = FALSE]
    V <- cbind(1, xh, xh[, ab[, 1L], drop = FALSE] * xh[, ab[, 2L], drop = FALSE])
    xf <- x[fail, , drop = FALSE]
    out$xd <- keyed_rows(xf * cf, fseg, lo, hi)
    F <- keyed_rows(V[match(fail, hr), , drop = FALSE] * fw, fseg, lo, hi)
    out$Bd <- F[, 1L + seq_len(q), drop = FALSE]
    out$Cd <- F[, -seq_len(1L + q), drop = FALSE]
  }
  R <- matrix(0, hi - lo + 1L, if (loglik_only) 1L else ncol(V))
  seg <- L$seg[hr]
  enter <- L$enter[hr]
  cwh <- if (!is.null(cw)) cw[hr]
  for (pc in counting_part_pieces(L, bl)) {
    k <- pc$k
    w <- exp(eta[hr[k]] - pc$shift)
    if (!is.null(cwh)) w <- w * cwh[k]
    s <- counting_block_sums(if (!loglik_only) V[k, , drop = FALSE], w, seg[k],
                             enter[k], pc$first, pc$last)
    R[(pc$first:pc$last) - lo + 1L, ] <- if (loglik_only) s else t(s)
  }
  out$S <- R[, 1L]
  if (!loglik_only) {
    out$A <- R[, 1L + seq_len(q), drop = FALSE]
    out$C <- R[, -seq_len(1L + q), drop = FALSE]
  }
  out
}

# efron_table() of a table whose failure time j is in the scale of its own
# shift[j]; the sums keep the blocks (attribute "blocks") so that what is
# formed from them later knows each time's scale.
efron_table_shifts <- function(tab, bl, ties = "efron", loglik_only = FALSE) {
  r <- efron_table(tab, 0, ties, loglik_only)
  r$loglik <- r$loglik - sum(bl$shift * tab$wd)
  if (!loglik_only) attr(r$sums, "blocks") <- bl
  r
}
