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
# (start, stop] data keep one shift per stratum, the largest eta at risk,
# while the stratum's rows at risk spread within the band and its risk
# totals keep their digits (counting_lossy()); any other stratum is cut
# into blocks by the largest eta of each risk set, every row is scored
# afresh in each block that holds it, and the block's sums add positive
# terms only (counting_blocks(), counting_block_sums()).

riskset_band <- 300

# Row and failure-time layout of a design: computed once per fit.
riskset_index <- function(design) {
  runs <- attr(design, "runs")
  st <- if (is.null(runs$labels)) design$strata
  ns <- if (is.null(st)) length(runs$labels) else length(st)
  n <- design$n
  if (!is.null(runs$labels)) {
    J <- runs$J
    start <- runs$start
    end <- runs$end
    a0 <- first <- runs$a0
    last <- runs$last
  } else if (ns == 1L) {
    s1 <- st[[1L]]
    J <- s1$J
    start <- s1$start
    end <- s1$end
    a0 <- as.integer(s1$start0)
    first <- as.integer(s1$start1)
    last <- as.integer(s1$stop1)
  } else if (!is.null(runs) && length(runs$J) == ns) {
    J <- runs$J
    start <- runs$start
    end <- runs$end
    a0 <- first <- runs$a0
    last <- runs$last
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
  # seg[k]: the last failure time of k's stratum whose risk set holds row k
  # (0 for rows that left before the stratum's first failure time).
  seg <- integer(n)
  seg[a0] <- seq_len(nt)
  seg <- cummax(seg)
  held <- seg > 0L
  # (one stratum: every row from the first failure on is held)
  if (ns > 1L) {
    row_stratum <- rep.int(seq_len(ns), end - start + 1L)
    held[held] <- stratum[seg[held]] == row_stratum[held]
    seg[!held] <- 0L
  }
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
  # Breslow's handling of ties is Efron's with every tied event taken at
  # step 0: every event of a time sees the whole risk set.
  breslow <- identical(design$ties, "breslow")
  if (breslow) ix$ev_l[] <- ix$tied_l[] <- 0L
  ix$breslow <- breslow
  ix$tie_classes <- tie_classes(ix)
  # Case weights (sorted rows): their values at the events and the mean
  # weight of each failure time's failing rows.
  cw <- design$weights
  if (!is.null(cw)) {
    ix$cw <- cw
    ix$cw_ev <- cw[ev_row]
    ix$mw <- group_sums(ix$cw_ev, ev_time) / d
  }
  # Per stratum with failure times: its failure times, its rows from the
  # last up to the first failure's, and where each failure time's risk set
  # ends in that reversed run (suffix_sums_t()).
  counting <- identical(design$kind, "counting")
  ix$strata_layout <- if (ns == 1L && nt > 0L)
    list(list(tt = seq_len(nt), back = end:a0[1L], pos = end - a0 + 1L))
  else if (counting) lapply(seq_along(bfirst), function(b) {
    tt <- bfirst[b]:strata_blocks$blast[b]
    e <- end[stratum[tt[1L]]]
    list(tt = tt, back = e:a0[tt[1L]], pos = e - a0[tt] + 1L)
  })
  if (ns > 1L && !counting) {
    # The same runs laid end to end: every stratum's rows from its last up
    # to its first failure's, and where each failure time's risk set ends
    # there; the running sums of all strata then go together
    # (flat_suffix_sums()).
    e <- end[stratum[bfirst]]
    len <- e - a0[bfirst] + 1L
    off <- cumsum(len) - len
    ix$flat_layout <- list(rows = sequence(len, from = e, by = -1L),
                           read = off[strata_blocks$block] + end[stratum] - a0 + 1L,
                           runs = segment_runs(off + 1L, len))
    ix$time_runs <- segment_runs(bfirst, strata_blocks$blast - bfirst + 1L)
  }
  key <- 2L * seg
  key[ix$tied_rows] <- 2L * ix$tied_time - 1L
  ix$key1 <- key + 1L
  ix$groups <- row_groups(ix, key)
  if (counting) ix <- counting_index(ix, design, row_stratum_of(ix))
  ix
}

# Running sums within many short runs of a vector or of a matrix's rows
# (segment_cumsum()), without a loop over the runs: runs of up to
# segment_short elements go together, one step per place in a run, the
# place-k elements of every run that long at once; longer runs, few when
# the runs are many, take cumsum() one at a time.  `first` and `len` give
# each run's first element and length.
segment_short <- 16L
segment_runs <- function(first, len) {
  short <- len <= segment_short
  top <- if (any(short)) max(len[short]) else 0L
  steps <- lapply(seq_len(max(top - 1L, 0L)) + 1L, function(k) {
    hit <- short & len >= k
    first[hit] + (k - 1L)
  })
  long <- which(!short)
  list(steps = steps, long_a = first[long], long_b = first[long] + len[long] - 1L)
}

segment_cumsum <- function(v, runs) {
  if (is.matrix(v)) {
    for (i in runs$steps) v[i, ] <- v[i - 1L, , drop = FALSE] + v[i, , drop = FALSE]
    for (k in seq_along(runs$long_a)) {
      r <- runs$long_a[k]:runs$long_b[k]
      for (c in seq_len(ncol(v))) v[r, c] <- cumsum(v[r, c])
    }
  } else {
    for (i in runs$steps) v[i] <- v[i - 1L] + v[i]
    for (k in seq_along(runs$long_a)) {
      r <- runs$long_a[k]:runs$long_b[k]
      v[r] <- cumsum(v[r])
    }
  }
  v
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
  # The classes present in ascending order, by counting (1 and up: every
  # tie has two events or more); a sort of a few values costs more than
  # the classes of a small fit.
  cls <- as.integer(ceiling(log2(dt)))
  lapply(which(tabulate(cls) > 0L), function(k) {
    q <- which(cls == k)
    dq <- dt[q]
    L <- max(dq)
    li <- 0:(L - 1L)
    idx <- rep(pos1[q], each = L) + li
    idx[rep(dq, each = L) <= li] <- pad
    # As doubles: l^2 of a tie of more than 46,340 events is no integer.
    l <- if (isTRUE(ix$breslow)) numeric(L) else as.double(li)
    lw <- cbind(1, l, l * l)
    list(times = tied[q], d = dq, L = L, m = length(q),
         lw = lw, lw2 = lw[, 1:2, drop = FALSE], idx = idx)
  })
}

row_stratum_of <- function(ix) rep.int(seq_len(ix$nstrata), ix$end - ix$start + 1L)

# The layout of (start, stop] data on top of the layout by stop times: a
# row is held by the risk sets of the failure times after its `enter`
# (counting_design()) up to its last one, `seg`.  The risk set of failure
# time j is the rows of its stratum with stop >= t_j less those with
# start >= t_j (enter >= j), each a running sum in its own order: the rows
# by stop time from the stratum's last row up (as for right-censored data),
# and the entering rows by decreasing `enter`.  Rows whose interval holds no
# failure time are in no risk set.  The sums go by rows (no row groups).
counting_index <- function(ix, design, row_stratum) {
  enter <- design$enter
  held <- ix$held & enter < ix$seg
  seg <- ix$seg
  seg[!held] <- 0L
  enter[!held] <- 0L
  ix$seg <- seg
  ix$held <- held
  ix$all_held <- all(held)
  ix$enter <- enter
  ix$counting <- TRUE
  ix$row_stratum <- row_stratum
  ix$held_rows <- which(held)
  nt <- length(ix$a0)
  ent <- which(enter > 0L)
  ent <- ent[order(row_stratum[ent], -enter[ent], method = "radix")]
  # Rows entering after each failure time, and after it or later.
  count <- tabulate(enter[ent], nt)
  ent_stratum <- row_stratum[ent]
  ix$strata_layout <- lapply(ix$strata_layout, function(L) {
    s <- ix$stratum[L$tt[1L]]
    L$enter_back <- ent[ent_stratum == s]
    L$enter_pos <- rev(cumsum(rev(count[L$tt])))
    L
  })
  ix$groups <- list(use = FALSE)
  ix$atrisk <- NA_real_
  ix
}

# Sums over the risk set of every failure time for (start, stop] data, for
# the rows of m times w (m = NULL: of w alone): a vector, or a p x failure
# times matrix.  The rows of a stratum of one block share one scale; those
# of a wide stratum (counting_blocks()) are taken block by block with their
# scores in each block's scale from bl$pairs, times their case weights, in
# place of w (which holds those same risk scores in the rows' own scale).
counting_sums_t <- function(m, ix, w, bl = NULL) {
  vec <- is.null(m)
  p <- if (vec) 1L else ncol(m)
  out <- matrix(0, p, length(ix$a0))
  wide <- bl$wide
  for (L in ix$strata_layout) {
    if (!is.null(wide) && wide[ix$stratum[L$tt[1L]]]) next
    wb <- w[L$back]
    eb <- L$enter_back
    we <- w[eb]
    into <- L$enter_pos + 1L
    for (c in seq_len(p)) {
      a <- if (vec) cumsum(wb) else cumsum(m[L$back, c] * wb)
      e <- if (vec) cumsum(we) else cumsum(m[eb, c] * we)
      out[c, L$tt] <- a[L$pos] - c(0, e)[into]
    }
  }
  if (!is.null(wide)) {
    pr <- bl$pairs
    cw <- ix$cw
    for (b in which(wide[ix$stratum[bl$bfirst]])) {
      k <- pr$start[b]:pr$end[b]
      rows <- pr$row[k]
      wb <- pr$score[k]
      if (!is.null(cw)) wb <- wb * cw[rows]
      out[, bl$bfirst[b]:bl$blast[b]] <- counting_block_sums(
        if (vec) NULL else m[rows, , drop = FALSE], wb, ix$seg[rows],
        ix$enter[rows], bl$bfirst[b], bl$blast[b], pr$trees[[b]])
    }
  }
  if (vec) out[1L, ] else out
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
  # (the distinct positive keys in ascending order, by counting)
  ks <- which(tabulate(ug[ug > 0L]) > 0L)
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
# With `scores`, the blocks of (start, stop] data keep the risk scores that
# counting_lossy() made, when they are the rows' own (bl$scores), for
# risk_scores() to take.
riskset_blocks <- function(ix, eta, scores = FALSE) {
  nt <- length(ix$a0)
  if (nt == 0L)
    return(list(block = integer(0), shift = numeric(0), bfirst = integer(0),
                blast = integer(0), bshift = numeric(0), multi = FALSE,
                single = FALSE))
  top <- max(eta)
  lossy <- FALSE
  if (top - min(eta) <= riskset_band && isTRUE(ix$counting)) {
    lossy <- counting_lossy(ix, eta, rep.int(top, ix$nstrata))
    sc <- attr(lossy, "scores")
    lossy <- any(lossy)
  }
  if (top - min(eta) <= riskset_band && !lossy) {
    # One block per stratum with failures, all with the largest eta as shift.
    bl <- ix$strata_blocks
    bl$shift <- rep.int(top, nt)
    bl$bshift <- rep.int(top, length(bl$bfirst))
    bl$single <- TRUE
    if (scores && isTRUE(ix$counting)) bl$scores <- sc
    return(bl)
  }
  if (isTRUE(ix$counting)) return(counting_blocks(ix, eta, scores))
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
# (sorted rows, each row in its block's scale): suffix_sums_t() of w alone.
block_suffix_sums <- function(w, bl, ix) {
  if (isTRUE(ix$counting)) counting_sums_t(NULL, ix, w, bl)
  else suffix_sums_t(NULL, bl, ix, w)
}

# Forward cumulative sums over the failure times of each block, with the
# carry from the earlier blocks of the same stratum.
block_cumsum <- function(v, bl, ix) {
  nb <- length(bl$bfirst)
  if (nb == 1L) return(cumsum(v))
  # One block per stratum: no carry between blocks.
  if (bl$single && !is.null(ix$time_runs)) return(segment_cumsum(v, ix$time_runs))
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
    At <- if (isTRUE(ix$counting)) counting_sums_t(xs, ix, w, bl)
          else suffix_sums_t(xs, bl, ix, w)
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

# Sums over the risk set of every failure time, the one traversal of the
# risk sets for vectors and matrices: for a matrix m, a p x failure times
# matrix of column sums; for m = NULL, the sums of w alone, a vector.
# Running totals go down each block of the rows of m times w, or
# (groups = TRUE) of the row groups' sums m (risk_colsums()), and are read at
# every failure time, plus the total of the later blocks of the same stratum
# rescaled to the block's shift.  Each total is a sum of the rows it holds.
# When every stratum is one block (the usual case), the rows and places
# of each stratum's running totals come from the index (strata_layout).
suffix_sums_t <- function(m, bl, ix, w = NULL, groups = FALSE) {
  vec <- is.null(m)
  p <- if (vec) 1L else ncol(m)
  nt <- length(ix$a0)
  if (bl$single && !groups) {
    lay <- ix$strata_layout
    if (length(lay) == 1L) {
      L <- lay[[1L]]
      wb <- w[L$back]
      if (vec) return(cumsum(wb)[L$pos])
      out <- matrix(0, p, nt)
      for (c in seq_len(p)) out[c, ] <- cumsum(m[L$back, c] * wb)[L$pos]
      return(out)
    }
    fl <- ix$flat_layout
    if (!is.null(fl)) {
      wb <- w[fl$rows]
      if (vec) return(segment_cumsum(wb, fl$runs)[fl$read])
      out <- t(segment_cumsum(m[fl$rows, , drop = FALSE] * wb, fl$runs)[fl$read, , drop = FALSE])
      dimnames(out) <- NULL
      return(out)
    }
    out <- matrix(0, p, nt)
    for (L in lay) {
      wb <- w[L$back]
      if (vec) out[1L, L$tt] <- cumsum(wb)[L$pos]
      else for (c in seq_len(p)) out[c, L$tt] <- cumsum(m[L$back, c] * wb)[L$pos]
    }
    return(if (vec) out[1L, ] else out)
  }
  gr <- ix$groups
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
      if (vec) out[1L, tt] <- cumsum(wb)[pos]
      else for (c in seq_len(p)) out[c, tt] <- cumsum(m[back, c] * wb)[pos]
    }
    if (same) {
      tail <- out[, bl$bfirst[b + 1L]] * exp(bl$bshift[b + 1L] - bl$bshift[b])
      out[, tt] <- out[, tt, drop = FALSE] + tail
    }
  }
  if (vec) out[1L, ] else out
}

# Blocks of (start, stop] data.  A stratum whose rows at risk spread within
# the band keeps one block, shifted by the largest eta of its rows at risk,
# unless its running sums would lose digits (counting_lossy()).  A wider
# or lossy stratum is cut into blocks of consecutive failure times whose
# largest eta at risk, m_j, stays within one band below the stratum's
# largest: a block's shift is the largest m_j of its times, so no score of a
# row at risk in the block exceeds 1 and no risk total falls below
# exp(-band), however far the stratum's linear predictors spread.  The
# blocks of a wide stratum also list every (row, block) pair of a row held
# in one of the block's risk sets, ordered by block and row, with the row's
# score recomputed in that block's scale (bl$pairs): each block's sums come
# from its own rows (counting_block_sums()), and a row's terms from each of
# its blocks in that block's scale (counting_row_sums()), so that nothing
# is carried from one scale to another.
counting_blocks <- function(ix, eta, scores = FALSE) {
  bl <- ix$strata_blocks
  ms <- rep.int(-Inf, ix$nstrata)
  hr <- ix$held_rows
  top_s <- tapply(eta[hr], ix$row_stratum[hr], max)
  low_s <- tapply(eta[hr], ix$row_stratum[hr], min)
  s <- as.integer(names(top_s))
  ms[s] <- top_s
  bl$shift <- ms[ix$stratum]
  bl$bshift <- bl$shift[bl$bfirst]
  bl$single <- FALSE
  wide <- logical(ix$nstrata)
  wide[s] <- top_s - low_s > riskset_band
  lossy <- counting_lossy(ix, eta, ms)
  wide <- wide | lossy
  if (!any(wide)) {
    if (scores) bl$scores <- attr(lossy, "scores")
    return(bl)
  }
  nt <- length(ix$a0)
  st <- ix$stratum
  wt <- wide[st]
  hr <- hr[wide[ix$row_stratum[hr]]]
  # The first failure time that holds each row: the first after its entry,
  # or its stratum's first (enter is 0 for rows there before it).
  lo <- pmax(ix$enter[hr] + 1L, match(ix$row_stratum[hr], st))
  m <- riskset_max(lo, ix$seg[hr], eta[hr], nt)
  key <- numeric(nt)
  key[wt] <- floor((ms[st[wt]] - m[wt]) / riskset_band)
  newb <- c(TRUE, st[-1L] != st[-nt] | key[-1L] != key[-nt])
  block <- cumsum(newb)
  bfirst <- which(newb)
  blast <- c(bfirst[-1L] - 1L, nt)
  bshift <- ms[st[bfirst]]
  wb <- wt[bfirst]
  bshift[wb] <- vapply(which(wb), function(b) max(m[bfirst[b]:blast[b]]), 0)
  # Every block that holds each row: from that of the first failure time
  # after its entry to that of its last risk set.
  fb <- block[lo]
  np <- block[ix$seg[hr]] - fb + 1L
  prow <- rep.int(hr, np)
  pblock <- sequence(np, from = fb)
  o <- order(pblock, prow, method = "radix")
  prow <- prow[o]
  pblock <- pblock[o]
  cnt <- tabulate(pblock, length(bfirst))
  pend <- cumsum(cnt)
  pstart <- pend - cnt + 1L
  # Each wide block's tree of its rows' intervals, made once for every sum
  # of the evaluation.
  trees <- vector("list", length(bfirst))
  for (b in which(wb)) {
    rows <- prow[pstart[b]:pend[b]]
    trees[[b]] <- block_tree(ix$seg[rows], ix$enter[rows], bfirst[b], blast[b])
  }
  list(block = block, shift = bshift[block], bfirst = bfirst, blast = blast,
       bshift = bshift, multi = length(bfirst) > length(unique(st)),
       single = FALSE, wide = wide,
       pairs = list(row = prow, block = pblock,
                    score = exp(eta[prow] - bshift[pblock]),
                    start = pstart, end = pend, trees = trees))
}

# Intervals [lo, hi] of failure times 1..nt split over a binary tree of
# the failure times (node 1 the root, node size - 1 + j the leaf of time
# j): per interval, the fewest nodes whose leaves make it up, as pairs of
# the interval's place `id` and the `node`.  Sums over intervals then add
# positive terms only: a value given to every time of an interval goes to
# its nodes and down to their leaves (tree_down()); the sum over an
# interval of values per time is that of its nodes, each the sum of its
# leaves (tree_up()).
tree_nodes <- function(lo, hi, nt) {
  size <- 1L
  while (size < nt) size <- 2L * size
  l <- lo + size - 1L
  r <- hi + size - 1L
  id <- seq_along(lo)
  ids <- nodes <- list()
  # An interval's left end that is a right child, or right end that is a
  # left child, is one of its nodes; the rest goes up a level.
  while (length(l)) {
    a <- which(bitwAnd(l, 1L) == 1L)
    b <- which(bitwAnd(r, 1L) == 0L)
    ids[[length(ids) + 1L]] <- c(id[a], id[b])
    nodes[[length(nodes) + 1L]] <- c(l[a], r[b])
    l[a] <- l[a] + 1L
    r[b] <- r[b] - 1L
    for (up in c(FALSE, TRUE)) {
      if (up) {
        l <- bitwShiftR(l, 1L)
        r <- bitwShiftR(r, 1L)
      }
      keep <- which(l <= r)
      if (length(keep) < length(l)) {
        l <- l[keep]
        r <- r[keep]
        id <- id[keep]
      }
    }
  }
  list(id = unlist(ids, use.names = FALSE),
       node = unlist(nodes, use.names = FALSE), size = size)
}

# Every node's value added into its children's, from the root down: the
# leaves then hold the sums over the nodes above them.  `v` is a vector or a
# matrix with one row per node.
tree_down <- function(v, size) {
  k <- 1L
  mat <- is.matrix(v)
  while (k < size) {
    i <- k:(2L * k - 1L)
    for (c in 0:1) {
      ch <- 2L * i + c
      if (mat) v[ch, ] <- v[ch, , drop = FALSE] + v[i, , drop = FALSE]
      else v[ch] <- v[ch] + v[i]
    }
    k <- 2L * k
  }
  v
}

# Leaf values summed up the tree: every node the sum of its children's.
tree_up <- function(v, size) {
  k <- size %/% 2L
  while (k >= 1L) {
    i <- k:(2L * k - 1L)
    v[i] <- v[2L * i] + v[2L * i + 1L]
    k <- k %/% 2L
  }
  v
}

# Strata of (start, stop] data whose risk totals one running sum less
# another would leave with fewer than about two thirds of their digits:
# rows entering late whose scores dwarf the risk sets they were not yet in
# (every sum over the stop times holds them).  Such strata are taken block
# by block too, whatever their spread.  `shift` is per stratum; the risk
# scores exp(eta - shift) of the rows at risk (0 for the others) come back
# as attribute "scores".
counting_loss <- 2^-20
counting_lossy <- function(ix, eta, shift) {
  out <- logical(ix$nstrata)
  hr <- ix$held_rows
  r <- numeric(ix$n)
  r[hr] <- exp(eta[hr] - shift[ix$row_stratum[hr]])
  w <- if (is.null(ix$cw)) r else r * ix$cw
  for (L in ix$strata_layout) {
    if (!length(L$enter_back)) next
    a <- cumsum(w[L$back])[L$pos]
    S <- a - c(0, cumsum(w[L$enter_back]))[L$enter_pos + 1L]
    s <- ix$stratum[L$tt[1L]]
    out[s] <- !all(S >= a * counting_loss)
  }
  attr(out, "scores") <- r
  out
}

# The largest of val over the rows whose interval of failure times
# [lo, hi] holds each failure time 1..nt (-Inf for none): each node of the
# tree keeps the largest value of the intervals made up from it, and passes
# it down to its leaves.
riskset_max <- function(lo, hi, val, nt) {
  tn <- tree_nodes(lo, hi, nt)
  size <- tn$size
  got <- val[tn$id]
  top <- rep.int(-Inf, 2L * size)
  o <- order(got, method = "radix")
  # The last of repeated places wins: the largest value.
  top[tn$node[o]] <- got[o]
  k <- 1L
  while (k < size) {
    i <- k:(2L * k - 1L)
    top[2L * i] <- pmax(top[2L * i], top[i])
    top[2L * i + 1L] <- pmax(top[2L * i + 1L], top[i])
    k <- 2L * k
  }
  top[size - 1L + seq_len(nt)]
}

# The arithmetic of one block of (start, stop] data, for any set of rows
# that holds all of the block's rows at risk: one process's, or a worker's
# or a shard's own, whose results then add up time by time (or row by row).
# Rows held elsewhere need the same blocks and shifts: m_j, from which
# counting_blocks() cuts them, is the largest over the parts of each part's
# riskset_max() for its own rows.
#
# counting_block_sums(m, w, seg, enter, first, last): the sums over the risk
# sets of failure times first..last.
#
#   m      NULL, or a numeric matrix with one row per row of w
#   w      the rows' risk scores (times their case weights) in the block's
#          scale, exp(eta - shift) with the block's shift
#   seg    per row, the last failure time whose risk set holds it
#   enter  per row, the failure time after which it enters (0: before the
#          stratum's first), so that failure time j holds it when
#          enter < j <= seg
#   first, last  the block's first and last failure time; every row must be
#          held by at least one of them (seg >= first, enter < last)
#
# Value: the sums of w (m = NULL: a vector) or of the columns of m times w
# (a ncol(m) x (last - first + 1) matrix) over the rows held by each
# failure time, in the block's scale.  Every row's value goes to the times
# it is held by through the tree of the block's failure times
# (tree_nodes()), so that each sum adds the terms of the rows it holds and
# nothing is taken away: a row entering late with a score far above the
# risk sets it was not in costs no digits of theirs.
#
# `tree`, block_tree() of the same rows, may be given when it is at hand.
counting_block_sums <- function(m, w, seg, enter, first, last, tree = NULL) {
  nb <- last - first + 1L
  tn <- if (is.null(tree)) block_tree(seg, enter, first, last) else tree
  leaves <- tn$size - 1L + seq_len(nb)
  into <- tn$into
  if (is.null(m)) {
    v <- numeric(2L * tn$size)
    v[into] <- rowsum(w[tn$id], tn$node)[, 1L]
    return(tree_down(v, tn$size)[leaves])
  }
  v <- matrix(0, 2L * tn$size, ncol(m))
  v[into, ] <- rowsum(m[tn$id, , drop = FALSE] * w[tn$id], tn$node)
  out <- t(tree_down(v, tn$size)[leaves, , drop = FALSE])
  dimnames(out) <- NULL
  out
}

# The tree of a block's failure times and its rows' intervals of them
# (tree_nodes()), with the nodes that receive any (`into`).
block_tree <- function(seg, enter, first, last) {
  tn <- tree_nodes(pmax(enter + 1L, first) - first + 1L,
                   pmin(seg, last) - first + 1L, last - first + 1L)
  tn$into <- sort(unique(tn$node))
  tn
}

# counting_block_rows(v, seg, enter, first, last): per row (seg and enter
# as for counting_block_sums()), the sum of v, one value per failure time
# first..last in the block's scale, over the block's times that hold it;
# each row's sum comes from the nodes of its interval, each the sum of its
# leaves, so that no running sum is differenced.
counting_block_rows <- function(v, seg, enter, first, last, tree = NULL) {
  nb <- last - first + 1L
  tn <- if (is.null(tree)) block_tree(seg, enter, first, last) else tree
  V <- numeric(2L * tn$size)
  V[tn$size - 1L + seq_len(nb)] <- v
  V <- tree_up(V, tn$size)
  out <- numeric(length(seg))
  s <- rowsum(V[tn$node], tn$id)
  out[as.integer(rownames(s))] <- s[, 1L]
  out
}

# Per row of (start, stop] data, its score r (times its case weight cw,
# when given) times the sum of v over the failure times whose risk set
# holds it, v in each time's block scale and r in the row's (0 for rows in
# no risk set): w H when v is sumInv.  Rows of a stratum of one block take
# the difference of one running sum; rows of a wide stratum add, block by
# block, their score in the block's scale times the block's sum over the
# times that hold them (counting_block_rows()).
counting_row_sums <- function(v, bl, ix, r, cw = NULL) {
  out <- numeric(ix$n)
  held <- ix$held_rows
  wide <- bl$wide
  if (!is.null(wide)) held <- held[!wide[ix$row_stratum[held]]]
  if (length(held)) {
    Hj <- block_cumsum(v, bl, ix)
    out[held] <- Hj[ix$seg[held]] - c(0, Hj)[ix$enter[held] + 1L]
    out <- r * out
    if (!is.null(cw)) out <- out * cw
  }
  if (is.null(wide)) return(out)
  pr <- bl$pairs
  s <- numeric(length(pr$row))
  for (b in which(wide[ix$stratum[bl$bfirst]])) {
    k <- pr$start[b]:pr$end[b]
    rows <- pr$row[k]
    f <- bl$bfirst[b]
    l <- bl$blast[b]
    s[k] <- pr$score[k] * counting_block_rows(v[f:l], ix$seg[rows], ix$enter[rows],
                                              f, l, pr$trees[[b]])
  }
  if (!is.null(cw)) s <- s * cw[pr$row]
  rs <- rowsum(s, pr$row, reorder = FALSE)
  out[as.integer(rownames(rs))] <- rs[, 1L]
  out
}

# The rows' terms of (start, stop] data with wide strata (counting_blocks()):
# w H, or v, formed block by block (counting_row_sums()), since a row's H in
# its own scale may overflow where its score underflows.  rH is the
# products r H of the rows' own risk scores r (without case weights) and
# their H; H is rH / r where r is not 0.
efron_sums_wide <- function(ix, bl, eta, w, row_shift, sums, out, weights) {
  cw <- ix$cw
  r <- w
  if (!is.null(cw)) {
    held <- ix$held
    r <- numeric(ix$n)
    r[held] <- exp(eta[held] - row_shift[held])
  }
  rH <- counting_row_sums(sums[, "sumInv"], bl, ix, r)
  if (weights) {
    v <- if (is.null(cw)) rH else rH * cw
    tr <- ix$tied_rows
    if (length(tr)) {
      tied <- ix$tied
      adj <- numeric(length(ix$a0))
      adj[tied] <- sums[tied, "sumLInv"] / ix$d[tied]
      v[tr] <- v[tr] - w[tr] * adj[ix$tied_time]
    }
    out$v <- v
  } else {
    H <- numeric(ix$n)
    pos <- r > 0
    H[pos] <- rH[pos] / r[pos]
    out$H <- H
    out$rH <- rH
  }
  out
}
