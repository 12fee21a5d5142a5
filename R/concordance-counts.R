# The concordance of a risk score x with a survival response, its counts of
# pairs, each row's influence on them and the two variances, in plain
# vectorised R and O(n log n): the arithmetic behind concordance() and a
# fit's $concordance.
#
# The definitions (those of survival's concordance(); see its vignette
# "concordance"): a failure i at time t is compared with every row j at risk
# at t, start_j < t <= stop_j, that is not itself a failure at t (a row
# censored at t was seen alive at t, so it is compared).  With case weights
# w and a time weight tw(t), the pair counts w_i w_j tw(t) as concordant
# when x_j > x_i (the later failure has the larger score), discordant when
# x_j < x_i and tied on x when x_j == x_i; two failures at the same time
# count w_i w_j tw(t) once, as tied on y or, with equal scores, on both.
# Row k's influence on a count is the derivative of the count in w_k.
#
# The counts come from sweeping the times from the last to the first while
# rows join the risk set at their stop time and leave it at their start
# time.  Each join or leave is an event with a slot (its place in the
# sweep; the failures at one time share a slot, so that they are not
# compared with each other) and a key (the rank of the row's score within
# its stratum).  Everything then reduces to sums over earlier slots of the
# events with a smaller key, found by pairs_before() in about log2(n)
# vectorised passes, and to sums within groups of events.  Two shortcuts
# give the same numbers in fewer operations where they apply:
# concordance_right() and concordance_right_counting() (data of up to some
# thousands of rows: one pass, every other sum a difference of running
# sums) and
# concordance_pairs() (the fit's counts for strata of a few rows: every
# pair within each stratum at once).

# For each event, the sum of each of the two columns of `cols` over the
# events of an earlier slot and a smaller key.  The events are put in the
# order of one of the two (the one with more distinct values) and the bits
# of the other are taken from the highest down; at each bit an event whose
# bit is 1 gains the earlier events of its group (equal higher bits) whose
# bit is 0, and the events are then parted stably by that bit, which keeps
# each group of the next bit together (a wavelet matrix).  Ties in the order's own variable
# are taken off after, from the sums within groups (`same_slot_less`, sums
# over the same slot with a smaller key; `same_key_before`, over the same
# key at an earlier slot).
pairs_before <- function(slot, key, cols, same_slot_less, same_key_before,
                         by_key = max(key) <= max(slot),
                         ord = if (by_key) order(slot, key, method = "radix")
                               else order(key, slot, method = "radix")) {
  m <- length(slot)
  v <- if (by_key) key[ord] else slot[ord]
  v <- v - 1L
  nc <- length(cols)
  # A column of ones (unit weights) is a count of the 0s; one of -1, 0 and 1
  # (the failures of an unweighted fit, the joining and leaving of unweighted
  # (start, stop] rows) is summed in integers: exact, and half the memory.
  kind <- vapply(cols, function(x)
    if (all(x == 1)) 1L else if (all(x == 0 | abs(x) == 1)) 2L else 0L, 0L)
  sorted <- lapply(seq_len(nc), function(j)
    switch(kind[j] + 1L, cols[[j]][ord], NULL, as.integer(cols[[j]][ord])))
  out <- lower_sums(v, sorted[[1L]], if (kind[2L] == 1L) rep.int(1L, m) else sorted[[2L]])
  tie <- if (by_key) same_slot_less else same_key_before
  lapply(seq_len(nc), function(j) {
    r <- numeric(m)
    r[ord] <- out[[j]]
    r - tie[[j]]
  })
}

# The loop of pairs_before(): for each element of a sequence, the sums of
# two columns `a` and `b` over the earlier elements with a smaller v (whole
# numbers from 0), in the order of the sequence.  The columns are in that
# order; NULL for a column of ones (a count), and each summed in its own
# type: integers exactly, doubles as doubles.
lower_sums <- function(v, a, b) {
  m <- length(v)
  count <- is.null(a)
  A <- if (is.double(a)) numeric(m) else integer(m)
  B <- if (is.double(b)) numeric(m) else integer(m)
  z <- if (is.double(b)) 0 else 0L
  # pos: each element's place in the sequence; the elements are parted level
  # by level (pos permuted), the columns read through it.  groups: the place (from
  # 1) of each event's group among the groups, which lie one after another
  # in the order of their bit-reversed higher bits.
  pos <- seq_len(m)
  nbits <- max(1L, as.integer(ceiling(log2(max(v) + 1))))
  groups <- rep.int(1L, m)
  # v keeps only the bits not yet taken
  for (l in (nbits - 1L):0L) {
    pw <- bitwShiftL(1L, l)
    ng <- bitwShiftL(1L, nbits - 1L - l)
    one <- v >= pw
    i1 <- which(one)
    n1 <- length(i1)
    # no 1 at this bit: nothing is gained and the order stays
    if (!n1) next
    i0 <- which(!one)
    g0 <- groups[i0]
    g1 <- groups[i1]
    # The 0s before each 1 (its place less the 1s before it) and before its
    # group's first place (the 0s of the groups before it), both plus one
    # to index sums that start from 0.  (The sums are updated in place:
    # vectors of their own, not elements of a list, which would be copied.)
    zb1 <- i1 - seq.int(0L, n1 - 1L)
    zf1 <- (c(0L, cumsum(tabulate(g0, ng))) + 1L)[g1]
    p0 <- pos[i0]
    p1 <- pos[i1]
    A[p1] <- A[p1] + if (count) zb1 - zf1 else {
      cz <- cumsum(c(z, a[p0]))
      cz[zb1] - cz[zf1]
    }
    cz <- cumsum(c(z, b[p0]))
    B[p1] <- B[p1] + (cz[zb1] - cz[zf1])
    v <- c(v[i0], v[i1] - pw)
    pos <- c(p0, p1)
    groups <- c(g0, g1 + ng)
  }
  list(A, B)
}

# Sums of each column within groups a, nested in groups `outer` (whose
# groups are contiguous in the order of a), split by b: for each element
# the sum over its group a of the elements with a smaller b (`less`), with
# its b (`eq`), before it among those with its b in the order (b, then
# position; `eq_before`) and over the whole group (`tot`); over the earlier
# groups a of its outer group (`outer_less`) and over the whole outer group
# (`outer_tot`); `what[[j]]` names those wanted of column j.  `a` and
# `outer` are dense ranks (1, 2, ...), so that the sums of whole groups are
# tables read through them, without a pass in sorted order.  The order
# (a, b) is returned as attribute "order".
nested_sums <- function(a, b, outer, cols, what) {
  m <- length(a)
  o <- order(a, b, method = "radix")
  as <- a[o]
  bs <- b[o]
  na <- as[m]
  # the last place of each group a (groups 1..na follow one another)
  a_new <- changed(as)
  a_last <- c(which(a_new), m)
  a_outer <- outer[o[a_last]]
  any_of <- function(...) any(c(...) %in% unlist(what))
  # Groups a of one element each (distinct scores, as most fits have) need
  # no sums within them, nor do groups (a, b) of one element.
  a_single <- na == m
  b_single <- a_single
  if (!a_single && any_of("less", "eq", "eq_before")) {
    newb <- c(TRUE, a_new | changed(bs))
    b_first <- which(newb)
    b_id <- cumsum(newb)
    b1 <- b_first[b_id]
    b2 <- c(b_first[-1L], m + 1L)[b_id]
    a1 <- c(1L, a_last[-na] + 1L)[as]
    b_single <- length(b_first) == m
  }
  rm(bs)
  if ((!a_single && any_of("less")) || (!b_single && any_of("eq", "eq_before"))) {
    inv <- integer(m)
    inv[o] <- seq_len(m)
  }
  back <- function(v) v[inv]
  if (any_of("tot", "outer_less", "outer_tot")) {
    single <- if (!a_single) which(a_last - c(0L, a_last[-na]) == 1L)
    # the groups a of each outer group, one after another
    ofirst <- c(TRUE, changed(a_outer))
    oid <- cumsum(ofirst)
    ostart <- which(ofirst)
    start <- ostart[oid]
    olast <- c(ostart[-1L] - 1L, na)
  }
  r <- lapply(seq_along(cols), function(j) {
    x <- cols[[j]]
    wj <- what[[j]]
    r <- list()
    if (a_single) {
      if ("less" %in% wj) r$less <- numeric(m)
      if ("tot" %in% wj) r$tot <- x
    }
    if (b_single) {
      if ("eq" %in% wj) r$eq <- x
      if ("eq_before" %in% wj) r$eq_before <- numeric(m)
    }
    wj <- setdiff(wj, names(r))
    if (!length(wj)) return(r)
    xs <- x[o]
    cs <- c(0, cumsum(xs))
    if ("less" %in% wj) r$less <- back(cs[b1] - cs[a1])
    # a group of one is exactly its own value
    if ("eq" %in% wj) {
      v <- cs[b2] - cs[b1]
      one <- which(b2 - b1 == 1L)
      v[one] <- xs[one]
      r$eq <- back(v)
    }
    if ("eq_before" %in% wj) r$eq_before <- back(cs[seq_len(m)] - cs[b1])
    if (any(c("tot", "outer_less", "outer_tot") %in% wj)) {
      # a group of one is exactly its own value
      if (a_single) tot <- xs else {
        ends <- cs[a_last + 1L]
        tot <- ends - c(0, ends[-na])
        tot[single] <- xs[a_last[single]]
      }
      if ("tot" %in% wj) r$tot <- tot[a]
      if (any(c("outer_less", "outer_tot") %in% wj)) {
        ctot <- if (a_single) cs[-1L] else cumsum(tot)
        ctot0 <- c(0, ctot)
        if ("outer_less" %in% wj) r$outer_less <- (ctot - tot - ctot0[start])[a]
        if ("outer_tot" %in% wj)
          r$outer_tot <- (ctot[olast] - ctot0[ostart])[oid][a]
      }
    }
    r
  })
  attr(r, "order") <- o
  r
}

# Where a sorted vector changes: v[i + 1] != v[i] (positive subscripts,
# which on long vectors cost half of v[-1] != v[-m]).
changed <- function(v) {
  m <- length(v)
  if (m < 2L) return(logical())
  v[seq.int(2L, m)] != v[seq_len(m - 1L)]
}

# Dense ranks of the rows ordered by several keys (equal keys, equal rank).
dense_rank <- function(...) {
  # a NULL key (the stratum of data without strata) changes nothing
  keys <- Filter(Negate(is.null), list(...))
  o <- do.call(order, c(keys, list(method = "radix")))
  m <- length(o)
  if (!m) return(integer())
  # where any key changes along the order
  new <- NULL
  for (k in keys) {
    ks <- k[o]
    d <- changed(ks)
    new <- if (is.null(new)) d else new | d
  }
  r <- integer(m)
  r[o] <- cumsum(c(1L, new))
  r
}

# The time weights at the failure times of one stratum: n (1), S, S/G,
# n/G2 and I, as survival defines them, with S and G the left-continuous
# Kaplan-Meier curves of the failures and of the censorings (a censoring at
# a failure time comes after the failures) and n the stratum's weight.
# `tab` has one row per distinct time, ascending, with the weight failing
# (dw), censored (cw) and at risk (nrisk) there; the weights are returned
# for its rows with failures.
failure_time_weights <- function(tab, timewt, total) {
  dead <- tab$dw > 0
  if (timewt == "n") return(rep(1, sum(dead)))
  nr <- tab$nrisk[dead]
  if (timewt == "I") return(1 / nr)
  before <- function(f) c(1, cumprod(f))[seq_along(f)]
  S <- before(ifelse(dead, 1 - tab$dw / tab$nrisk, 1))[dead]
  left <- tab$nrisk - tab$dw
  G <- before(ifelse(tab$cw > 0, 1 - tab$cw / ifelse(left > 0, left, 1), 1))[dead]
  switch(timewt,
         S = total * S / nr,
         "S/G" = total * S / (G * nr),
         "n/G2" = 1 / G^2)
}

# Per stratum and distinct stop time (ascending; `tkey` numbers them): the
# weight failing, censored and, for right-censored data, at risk there.
failure_time_table <- function(s, t, dead, w, tkey, counting) {
  first <- which(!duplicated(tkey))
  u <- first[order(tkey[first])]
  nk <- length(u)
  tab <- data.frame(s = s[u], t = t[u])
  tab$dw <- weight_bins(tkey[dead], w[dead], nk)
  tab$cw <- weight_bins(tkey[!dead], w[!dead], nk)
  if (!counting) {
    tot <- tab$dw + tab$cw
    rc <- rev(cumsum(rev(tot)))
    last <- c(which(diff(tab$s) != 0), nk)
    lastrow <- last[cumsum(c(TRUE, diff(tab$s) != 0))]
    tab$nrisk <- rc - (rc - tot)[lastrow]
  }
  tab
}

weight_bins <- function(bin, w, nbins) {
  r <- numeric(nbins)
  if (length(bin)) {
    sums <- rowsum(w, bin, reorder = TRUE)
    r[which(tabulate(bin, nbins) > 0L)] <- sums[, 1L]
  }
  r
}

# The counts, influence and variances of one set of rows.  `y` a Surv
# matrix (right or counting), `x` the scores, `s` each row's stratum
# (integers 1..S, each present), `w` the case weights, `twopt` the time
# weight of each stratum, `shift` the amount added to each stratum's times
# when they are compared with ymax and reported in the ranks.  Returns the
# counts per stratum (S x 5, survival's orientation: concordant when the
# later failure has the larger score), the numerator of the Cox variance
# per stratum (when `cvar`), the influence matrix (n x 5) and, when asked,
# the failures' ranks.
concordance_sweep <- function(y, x, s, w, twopt, ymax = NULL, shift = 0,
                              cvar = TRUE, ranks = FALSE, pairs = TRUE) {
  n <- length(x)
  ny <- ncol(y)
  counting <- ny == 3L
  stop_t <- y[, ny - 1L]
  dead <- y[, ny] > 0
  nstrat <- max(s, 0L)
  shift <- rep_len(shift, nstrat)
  one_stratum <- nstrat == 1L

  q <- which(dead)      # the failures; their joining events are the queries
  # the time weights, per stratum and failure time
  if (all(twopt == "n")) {
    twq <- rep(1, length(q))
    if (!is.null(ymax)) twq[stop_t[q] + shift[s[q]] > ymax] <- 0
  } else {
    tkey <- dense_rank(if (!one_stratum) s, stop_t)
    tab <- failure_time_table(s, stop_t, dead, w, tkey, counting)
    tw_tab <- numeric(nrow(tab))
    fail <- tab$dw > 0
    total <- weight_bins(s, w, nstrat)
    for (k in seq_len(nstrat)) {
      rows <- tab$s == k
      tw_tab[rows & fail] <- failure_time_weights(tab[rows, , drop = FALSE], twopt[k],
                                                  total[k])
    }
    if (!is.null(ymax))
      tw_tab[fail & tab$t + shift[tab$s] > ymax] <- 0
    twq <- tw_tab[tkey[q]]
  }
  # The shortcuts give the sweep's numbers (to the bit without case
  # weights, to rounding with them) when the failures' time weights are 0
  # or 1 (the fit's, with or without ymax); fractional ones, summed in
  # another order, would move in their last bits.
  if (!ranks && length(q) && pairs && all(twq == 1 | twq == 0)) {
    if (!cvar && small_strata(s, nstrat)) return(concordance_pairs(y, x, s, w, twq, nstrat))
    # (beyond some tens of thousands of rows the sweep's own choice of the
    # shorter of its two orders, and its memory, win over the fewer calls)
    if (!counting && n <= 20000L)
      return(concordance_right(stop_t, dead, x, s, w, twq, nstrat, cvar))
    if (counting && n <= 10000L)
      return(concordance_right_counting(y, x, s, w, twq, nstrat, cvar))
  }

  # Events: each row joins at its stop time (the censored before the
  # failures of that time); in (start, stop] data it leaves at its start
  # time, before anyone joins there.  The sweep runs down the times.
  if (counting) {
    ev_row <- c(seq_len(n), seq_len(n))
    ev_t <- c(stop_t, y[, 1L])
    ev_phase <- c(1L + dead, integer(n))
    ev_sw <- c(w, -w)
  } else {
    ev_row <- seq_len(n)
    ev_t <- stop_t
    ev_phase <- as.integer(dead)
    ev_sw <- w
  }
  ev_s <- if (counting) s[ev_row] else s
  slot <- dense_rank(if (!one_stratum) ev_s, -ev_t, ev_phase)

  # the key: the rank of the score within the stratum (strata in order)
  key <- dense_rank(if (!one_stratum) s, x)
  ev_key <- if (counting) key[ev_row] else key
  ev_v <- numeric(length(ev_sw))
  ev_v[q] <- w[q] * twq

  # sums within the slot (by key), the key (by slot) and the stratum
  cols <- list(ev_sw, ev_v)
  in_slot <- nested_sums(slot, ev_key, ev_s, cols,
                         list(c("less", "eq", "tot", "outer_less",
                                if (cvar || ranks) "eq_before"),
                              c("less", "eq", "tot", "outer_less")))
  in_key <- nested_sums(ev_key, slot, ev_s, cols,
                        list("less", c("less", if (!counting)
                                         c("tot", "outer_less", "outer_tot"))))
  by_key <- max(ev_key) <= max(slot)
  lower <- pairs_before(slot, ev_key, cols,
                        lapply(in_slot, `[[`, "less"),
                        lapply(in_key, `[[`, "less"), by_key = by_key,
                        ord = attr(if (by_key) in_slot else in_key, "order"))
  # every event of an earlier stratum has an earlier slot and a smaller key
  if (one_stratum) {
    SL <- lower[[1L]]
    VL <- lower[[2L]]
  } else {
    strat_before <- lapply(cols, function(a) {
      tot <- weight_bins(ev_s, a, nstrat)
      (cumsum(tot) - tot)[ev_s]
    })
    SL <- lower[[1L]] - strat_before[[1L]]
    VL <- lower[[2L]] - strat_before[[2L]]
  }
  rm(lower)
  SE <- in_key[[1L]]$less
  VE <- in_key[[2L]]$less
  ST <- in_slot[[1L]]$outer_less
  VT <- in_slot[[2L]]$outer_less
  slot_w <- in_slot[[1L]]
  slot_v <- in_slot[[2L]]

  # the failures against the rows at risk at their time, and against each
  # other
  less <- SL[q]
  eq <- SE[q]
  gt <- ST[q] - less - eq
  vq <- ev_v[q]
  teq <- slot_w$eq[q] - w[q]
  tiedy <- slot_w$tot[q] - w[q] - teq
  imat <- matrix(0, n, 5L, dimnames = list(NULL, c("concordant", "discordant",
                                                   "tied.x", "tied.y", "tied.xy")))
  imat[q, 1L] <- twq * gt
  imat[q, 2L] <- twq * less
  imat[q, 3L] <- twq * eq
  imat[q, 4L] <- twq * tiedy
  imat[q, 5L] <- twq * teq
  # each row against the failures it was at risk for: those of the slots
  # after its joining and before its leaving
  # (the joining events are the first n)
  ins <- if (counting) seq_len(n)
  joined <- function(v) if (counting) v[ins] else v
  pl <- joined(VL) + joined(slot_v$less)
  pe <- joined(VE) + joined(slot_v$eq)
  pt <- joined(VT) + joined(slot_v$tot)
  if (counting) {
    rem <- n + ins
    bl <- VL[rem] - pl
    be <- VE[rem] - pe
    bt <- VT[rem] - pt
  } else {
    # right-censored rows stay to the end of the sweep
    all_v <- in_key[[2L]]
    bl <- all_v$outer_less - pl
    be <- all_v$tot - pe
    bt <- all_v$outer_tot - pt
  }
  imat[, 1L] <- imat[, 1L] + bl
  imat[, 2L] <- imat[, 2L] + (bt - bl - be)
  imat[, 3L] <- imat[, 3L] + be

  counts <- matrix(0, nstrat, 5L)
  if (length(q)) {
    cs <- rowsum(vq * cbind(gt, less, eq, tiedy / 2, teq / 2), s[q], reorder = TRUE)
    counts[as.integer(rownames(cs)), ] <- cs
  }

  out <- list(count = counts, influence = imat)
  if (cvar || ranks) {
    # The Cox variance: at each failure time the weighted mean square of
    # z_j = sum over the risk set of w_k sign(x_j - x_k), a sum of squares
    # kept up to date as rows join and leave (each change needs only the
    # weights above, below and equal to the row in the risk set as it was,
    # the sweep taking a slot's events by key).
    u <- abs(ev_sw)
    leaving <- ev_sw < 0
    Bw <- SL + slot_w$less
    E <- SE + slot_w$eq_before - u * leaving
    A <- ST - SL - SE
    dT <- u * (2 * (A * (Bw + E) + Bw * (A + E)) + u * (A + Bw) + (Bw - A)^2)
    dT[leaving] <- -dT[leaving]
    o <- attr(in_slot, "order")
    Tcum <- cumsum(dT[o])
    so <- slot[o]
    ends <- c(changed(so), TRUE)
    Tsum <- weight_bins(ev_s, dT, nstrat)
    T_slot <- numeric(max(slot))
    sl <- slot[o][ends]
    T_slot[sl] <- Tcum[ends] - (cumsum(Tsum) - Tsum)[ev_s[o][ends]]
    nr_slot <- numeric(max(slot))
    nr_slot[slot] <- ST + slot_w$tot
    Tq <- T_slot[slot[q]]
    nrq <- nr_slot[slot[q]]
    # one term per failure time: its weight times the failures' weight
    # times the mean square
    one <- !duplicated(slot[q])
    vc <- (twq * slot_w$tot[q] * Tq / nrq)[one]
    vcox <- weight_bins(s[q][one], vc, nstrat)
    out$vcox <- vcox
    if (ranks) {
      full_gt <- gt + (slot_w$tot[q] - slot_w$less[q] - slot_w$eq[q])
      full_less <- less + slot_w$less[q]
      out$ranks <- data.frame(row = q, stratum = s[q],
                              time = stop_t[q] + shift[s[q]],
                              rank = (full_gt - full_less) / nrq,
                              timewt = twq * nrq, casewt = w[q])
    }
  }
  out
}

# survival's concordancefit(), computed by concordance_sweep(): the same
# arguments (reverse = TRUE for a Cox model's risk score) and the same
# "concordance" list: concordance, count (per stratum when kept), n, var,
# cvar, and dfbeta, influence and ranks when asked.  Arguments are checked
# by the caller, concordance.pelisk().
concordance_fit <- function(y, x, strata = NULL, weights = NULL, ymin = NULL,
                            ymax = NULL, timewt = "n", cluster = NULL,
                            influence = 0, ranks = FALSE, reverse = TRUE,
                            keepstrata = 10, cvar = TRUE) {
  if (anyNA(x) || anyNA(y)) return(NULL)
  n <- length(x)
  ny <- ncol(y)
  w <- if (length(weights)) as.double(weights) else rep(1, n)
  y <- unclass(y)
  storage.mode(y) <- "double"
  if (!is.null(ymin)) {
    censored <- y[, ny] == 0
    if (any(y[censored, ny - 1L] < ymin))
      arg_error("ymin", "is above a censored time of the data")
    y[, ny - 1L] <- pmax(y[, ny - 1L], ymin)
  }
  codes <- stratum_codes(strata, n)
  s <- codes$s
  nstrat <- codes$n
  if (!is.logical(keepstrata)) keepstrata <- nstrat <= keepstrata
  # Many strata with the weights n or I: survival counts them as one
  # stratum, each on its own stretch of a shifted time axis, so that ymax
  # and the ranks' times are on that axis, and its fallback to the weight n
  # for fewer than two failures looks at all the strata at once.
  merged <- timewt %in% c("n", "I") && nstrat > 10 && !keepstrata
  # (a status is 0 or 1)
  deaths <- if (nstrat == 1L) sum(y[, ny]) else tabulate(s[y[, ny] > 0], nstrat)
  if (merged) {
    delta <- if (ny == 3L) 2 + max(y[, 2L]) - min(y[, 1L]) else max(y[, 1L]) + 2
    shift <- (seq_len(nstrat) - 1) * delta
    twopt <- rep(if (sum(deaths) < 2) "n" else timewt, nstrat)
  } else {
    shift <- 0
    twopt <- ifelse(deaths < 2, "n", timewt)
  }
  fit <- concordance_sweep(y, x, s, w, twopt, ymax, shift, cvar = cvar, ranks = ranks)
  count <- fit$count
  count2 <- colSums(count)
  npair <- sum(count2[1:3])
  somer <- (count2[1L] - count2[2L]) / npair
  imat <- fit$influence
  dfbeta <- w * ((imat[, 1L] - imat[, 2L]) / npair -
                 (somer / npair) * (imat[, 1L] + imat[, 2L] + imat[, 3L]))
  if (length(cluster)) {
    dfbeta <- tapply(dfbeta, cluster, sum)
    dfbeta <- ifelse(is.na(dfbeta), 0, dfbeta)
  }
  count <- if (nstrat < 2L || merged || !keepstrata) count2 else count
  rval <- list(concordance = (somer + 1) / 2, count = count, n = n,
               var = sum(dfbeta^2) / 4,
               cvar = if (cvar) sum(fit$vcox) / (4 * npair^2))
  names5 <- c("concordant", "discordant", "tied.x", "tied.y", "tied.xy")
  if (is.matrix(rval$count)) colnames(rval$count) <- names5
  else names(rval$count) <- names5
  if (influence == 1 || influence == 3) rval$dfbeta <- dfbeta / 2
  if (influence >= 2) rval$influence <- imat
  if (ranks) rval$ranks <- concordance_ranks(fit$ranks, x, codes$labels(),
                                             merged || nstrat < 2L)
  if (reverse) {
    swap <- c(2L, 1L, 3L, 4L, 5L)
    rval$concordance <- 1 - rval$concordance
    if (!is.null(rval$dfbeta)) rval$dfbeta <- -rval$dfbeta
    if (!is.null(rval$influence)) {
      rval$influence <- rval$influence[, swap]
      colnames(rval$influence) <- names5
    }
    if (is.matrix(rval$count)) {
      rval$count <- rval$count[, swap, drop = FALSE]
      colnames(rval$count) <- names5
    } else {
      rval$count <- rval$count[swap]
      names(rval$count) <- names5
    }
    if (ranks) rval$ranks$rank <- -rval$ranks$rank
  }
  rval
}

# Each row's stratum as 1..S, in the order of the levels of
# droplevels(factor(strata)), their number, and a function giving those
# levels.  Codes that are whole numbers from 1 (a fit's, a factor's) are
# counted without building the factor and its labels, which for tens of
# thousands of strata cost more than the concordance itself.
stratum_codes <- function(strata, n) {
  if (!length(strata) && n)
    return(list(s = rep.int(1L, n), n = 1L, labels = function() "1"))
  if (is.factor(strata) && !anyNA(strata)) {
    present <- tabulate(strata, nlevels(strata)) > 0L
    lev <- levels(strata)
    labels <- function() lev[present]
    strata <- unclass(strata)
  } else if (is.integer(strata) && !is.object(strata) && length(strata) &&
             !anyNA(strata) && min(strata) >= 1L && max(strata) <= 2 * length(strata)) {
    present <- tabulate(strata) > 0L
    labels <- function() as.character(which(present))
  } else {
    sf <- droplevels(factor(strata))
    return(list(s = as.integer(sf), n = nlevels(sf), labels = function() levels(sf)))
  }
  k <- sum(present)
  s <- if (k == 1L) rep.int(1L, length(strata))
       else if (k == length(present)) as.vector(strata)
       else cumsum(present)[strata]
  list(s = s, n = k, labels = labels)
}

# The failures' ranks as survival lists them: by stratum, time, then
# decreasing score and position; only those with a positive time weight;
# the stratum's name beside each when there are strata.
concordance_ranks <- function(r, x, ustrat, one) {
  r <- r[order(r$stratum, r$time, -x[r$row], -r$row), , drop = FALSE]
  part <- function(d) {
    temp <- data.frame(time = d$time, rank = d$rank, timewt = d$timewt,
                       casewt = d$casewt)
    temp[temp[, 3L] > 0, ]
  }
  if (one) return(part(r))
  parts <- lapply(seq_along(ustrat), function(k) part(r[r$stratum == k, , drop = FALSE]))
  resid <- do.call("rbind", parts)
  resid$strata <- rep(ustrat, vapply(parts, nrow, 0L))
  resid
}

# Strata small enough that comparing every pair of rows within each
# stratum (K^2 per stratum of K rows, one vector operation for all of them)
# costs less than the sweep's passes over all the rows.
small_strata <- function(s, nstrat) {
  nstrat > 1L && max(tabulate(s, nstrat)) <= 8L
}

# The counts and influence of concordance_sweep() (no Cox variance, no
# ranks) for small strata, from every ordered pair of rows (i, j) of a
# stratum at once: the rows of stratum k occupy the slots (k - 1) K + 1..K
# of vectors padded to K rows a stratum (a padded slot is neither a failure
# nor at risk).  Pair (i, j) counts when i fails and j is at risk at i's
# time (alive at it: stop_j > t_i, or censored at t_i; in (start, stop]
# data also start_j < t_i) or fails at it too (tied on time).
concordance_pairs <- function(y, x, s, w, twq, nstrat) {
  n <- length(x)
  ny <- ncol(y)
  dead <- y[, ny] > 0
  size <- tabulate(s, nstrat)
  K <- max(size)
  o <- order(s, method = "radix")
  so <- s[o]
  lin <- (so - 1L) * K + seq_len(n) - (cumsum(size) - size)[so]
  m <- K * nstrat
  slot <- function(v, fill) {
    r <- rep.int(fill, m)
    r[lin] <- v[o]
    r
  }
  Tt <- slot(y[, ny - 1L], -Inf)
  Dd <- slot(dead, FALSE)
  Xx <- slot(x, 0)
  Ww <- slot(w, 0)
  tw <- numeric(n)
  tw[dead] <- twq
  TW <- slot(tw, 0)
  V <- Ww * TW
  # the pairs whose first row fails: slots ia (the failure) and ib
  base <- rep((seq_len(nstrat) - 1L) * K, each = K * K)
  ia <- rep(rep(seq_len(K), each = K), nstrat) + base
  keep <- which(Dd[ia])
  ia <- ia[keep]
  ib <- rep(rep(seq_len(K), K), nstrat)[keep] + base[keep]
  rm(base, keep)
  ti <- Tt[ia]
  tj <- Tt[ib]
  dj <- Dd[ib]
  same <- tj == ti
  risk <- tj > ti | (same & !dj)
  if (ny == 3L) risk <- risk & slot(y[, 1L], Inf)[ib] < ti
  ty <- same & dj & ia != ib
  xi <- Xx[ia]
  xj <- Xx[ib]
  gt <- risk & xj > xi
  lt <- risk & xj < xi
  eq <- risk & xj == xi
  tyeq <- ty & xj == xi
  tyne <- ty & !tyeq
  # sums over j for each failure i (weights w_j), over i for each j (v_i)
  unit <- all(w == 1) && all(twq == 1)
  by_slot <- function(idx, cond, val) {
    if (unit) as.double(tabulate(idx[cond], m))
    else weight_bins(idx[cond], val[cond], m)
  }
  wj <- if (!unit) Ww[ib]
  vi <- if (!unit) V[ia]
  fi <- cbind(by_slot(ia, gt, wj), by_slot(ia, lt, wj), by_slot(ia, eq, wj),
              by_slot(ia, tyne, wj), by_slot(ia, tyeq, wj))
  rj <- cbind(by_slot(ib, gt, vi), by_slot(ib, lt, vi), by_slot(ib, eq, vi))
  sm <- TW * fi
  sm[, 1:3] <- sm[, 1:3] + rj
  at <- integer(n)
  at[o] <- lin
  imat <- sm[at, , drop = FALSE]
  colnames(imat) <- c("concordant", "discordant", "tied.x", "tied.y", "tied.xy")
  vals <- V * fi
  vals[, 4:5] <- vals[, 4:5] / 2
  counts <- rowsum(vals, rep(seq_len(nstrat), each = K), reorder = FALSE)
  dimnames(counts) <- NULL
  list(count = counts, influence = imat)
}

# The counts and influence of concordance_sweep() (no Cox variance, no
# ranks) for right-censored data, in as few vector operations as the
# sweep's arithmetic allows: each row is a single event, so that the sums
# over earlier slots come from one pass of lower_sums() in the order of the
# slots (and, within a slot, of the keys), and every other sum is a
# difference of running sums in one of two orders, by slot and by key.
# `twq` holds the time weights of the failures, in the order of the rows.
concordance_right <- function(stop_t, dead, x, s, w, twq, nstrat, cvar = FALSE) {
  n <- length(x)
  one <- nstrat == 1L
  q <- which(dead)
  tw <- numeric(n)
  tw[q] <- twq
  v <- w * tw
  # key: the rank of the score within the stratum
  ok <- if (one) order(x, method = "radix") else order(s, x, method = "radix")
  xs <- x[ok]
  newk <- c(TRUE, xs[-1L] != xs[-n])
  if (!one) {
    sk <- s[ok]
    newk <- newk | c(TRUE, sk[-1L] != sk[-n])
  }
  kid <- cumsum(newk)
  key <- integer(n)
  key[ok] <- kid
  ties_x <- kid[n] < n
  # the slots down the times (a time's censored rows before its failures),
  # and within a slot the keys: position p holds row os[p]
  os <- if (one) order(-stop_t, dead, key, method = "radix")
        else order(s, -stop_t, dead, key, method = "radix")
  ts <- stop_t[os]
  ds <- dead[os]
  news <- c(TRUE, ts[-1L] != ts[-n] | ds[-1L] != ds[-n])
  if (!one) {
    so <- s[os]
    snew <- c(TRUE, so[-1L] != so[-n])
    news <- news | snew
  }
  sid <- cumsum(news)
  sfirst <- which(news)
  sf <- sfirst[sid]
  sl <- c(sfirst[-1L] - 1L, n)[sid]
  wo <- w[os]
  vo <- v[os]
  ko <- key[os]
  # running sums by position (cw0[p]: the positions before p)
  cw0 <- c(0, cumsum(wo))
  cv0 <- c(0, cumsum(vo))
  if (one) {
    Wb <- 0
    Vend <- cv0[n + 1L]
    st <- 1L
  } else {
    first <- which(snew)
    Wb <- cw0[first]
    Vend <- c(cv0[first[-1L]], cv0[n + 1L])
    st <- so
  }
  # the runs of one slot and one key
  if (ties_x) {
    newr <- news | c(TRUE, ko[-1L] != ko[-n])
    rid <- cumsum(newr)
    rfirst <- which(newr)
    rl <- c(rfirst[-1L] - 1L, n)[rid]
    rf <- rfirst[rid]
  } else rf <- rl <- seq_len(n)
  unit_w <- all(w == 1)
  unit_v <- unit_w && all(twq == 1)
  low <- lower_sums(ko - 1L, if (!unit_w) wo, if (unit_v) as.integer(vo) else vo)
  # over the keys: the failures' weight of the smaller keys; with tied
  # keys, the sums over a key's earlier and later slots
  cvk0 <- c(0, cumsum(v[ok]))
  CVk <- integer(n)
  CVk[ok] <- cvk0[which(newk)[kid]]
  CVk <- CVk[os]
  if (ties_x) {
    slot_row <- integer(n)
    slot_row[os] <- sid
    oks <- order(key, slot_row, method = "radix")
    kk <- key[oks]
    ss2 <- slot_row[oks]
    gnew <- c(TRUE, kk[-1L] != kk[-n])
    knew <- gnew | c(TRUE, ss2[-1L] != ss2[-n])
    gfirst <- which(gnew)
    gid <- cumsum(gnew)
    gf <- gfirst[gid]
    gl <- c(gfirst[-1L] - 1L, n)[gid]
    kfirst <- which(knew)
    kr <- cumsum(knew)
    kf <- kfirst[kr]
    kl <- c(kfirst[-1L] - 1L, n)[kr]
    cwk <- c(0, cumsum(w[oks]))
    cvk <- c(0, cumsum(v[oks]))
    EW <- EV <- numeric(n)
    EW[oks] <- cwk[kf] - cwk[gf]
    EV[oks] <- cvk[gl + 1L] - cvk[kl + 1L]
    EW <- EW[os]
    EV <- EV[os]
  }

  # the failures against the rows at risk at their time, and against each
  # other
  Fp <- which(ds)
  eq <- if (ties_x) EW[Fp] else numeric(length(Fp))
  ft <- failure_terms(low[[1L]], cw0, rf, rl, sf, sl, Fp, if (one) 1L else st[Fp],
                      Wb, eq, wo[Fp])
  less <- ft$less
  gt <- ft$gt
  teq <- ft$teq
  tiedy <- ft$tiedy
  # each row against the failures of the later slots
  bl <- CVk - low[[2L]]
  be <- if (ties_x) EV else 0
  bt <- Vend[st] - cv0[sl + 1L]

  tq <- tw[os[Fp]]
  im <- matrix(0, n, 5L)
  im[Fp, 1L] <- tq * gt
  im[Fp, 2L] <- tq * less
  im[Fp, 3L] <- tq * eq
  im[Fp, 4L] <- tq * tiedy
  im[Fp, 5L] <- tq * teq
  im[, 1L] <- im[, 1L] + bl
  im[, 2L] <- im[, 2L] + (bt - bl - be)
  im[, 3L] <- im[, 3L] + be
  at <- integer(n)
  at[os] <- seq_len(n)
  imat <- im[at, , drop = FALSE]
  colnames(imat) <- c("concordant", "discordant", "tied.x", "tied.y", "tied.xy")
  # the counts summed in the order of the rows, as the sweep sums them
  r <- order(os[Fp])
  vals <- (vo[Fp] * cbind(gt, less, eq, tiedy / 2, teq / 2))[r, , drop = FALSE]
  counts <- matrix(0, nstrat, 5L)
  cs <- rowsum(vals, s[q], reorder = TRUE)
  counts[if (one) 1L else which(tabulate(s[q], nstrat) > 0L), ] <- cs
  out <- list(count = counts, influence = imat)
  if (cvar) {
    # The Cox variance, as the sweep keeps it: rows join one by one in
    # position order, each changing the sum of squares by the weights above
    # (A), below (Bw) and equal to it (E) in the risk set as it was.
    Bw <- low[[1L]] - Wb[st]
    SSw <- cw0[rf] - cw0[sf]
    E <- cw0[seq_len(n)] - cw0[rf]
    if (ties_x) E <- E + EW
    STw <- cw0[sf] - Wb[st]
    A <- STw - (Bw - SSw) - (if (ties_x) EW else 0)
    dT <- wo * (2 * (A * (Bw + E) + Bw * (A + E)) + wo * (A + Bw) + (Bw - A)^2)
    # each stratum's total summed in the order of the rows, as the sweep does
    dTr <- numeric(n)
    dTr[os] <- dT
    Tsum <- weight_bins(s, dTr, nstrat)
    # at each slot's last position, the sum over its stratum so far
    Tslot <- cumsum(dT)[sl] - (cumsum(Tsum) - Tsum)[st]
    nr <- STw + (cw0[sl + 1L] - cw0[sf])
    # one term per failure time (its first failure in the order of the
    # rows): its weight times the failures' weight times the mean square
    ordF <- order(os[Fp])
    Fq <- Fp[ordF]
    first <- !duplicated(sid[Fq])
    slot_tot <- ft$slot_w[ordF]
    vc <- (tw[os[Fq]] * slot_tot * Tslot[Fq] / nr[Fq])[first]
    out$vcox <- weight_bins(s[os[Fq]][first], vc, nstrat)
  }
  out
}

# The failures' sums in the sweep order of concordance_right() and
# concordance_right_counting(), from the running sums `cw0` of the weights
# by position (cw0[p]: the positions before p), `low1` (the weight at
# earlier positions with a smaller key), the first and last position of
# each position's run of one slot and key (rf, rl) and of its slot (sf, sl),
# `Wb` the weight before each stratum: for the failures at positions `Fp`
# (strata `sF`, weights `wF`, the weight tied on the score `eq`), the weight
# at risk with a smaller (less) and a larger score (gt), and of the other
# failures of the slot with the same score (teq), another score (tiedy) and
# the whole slot (slot_w).
failure_terms <- function(low1, cw0, rf, rl, sf, sl, Fp, sF, Wb, eq, wF) {
  sfF <- sf[Fp]
  less <- low1[Fp] - (cw0[rf[Fp]] - cw0[sfF]) - Wb[sF]
  gt <- (cw0[sfF] - Wb[sF]) - less - eq
  # a run or slot of one row is exactly its own weight: with case weights a
  # difference of running sums would leave a rounding error for no pair
  group_w <- function(first, last) {
    r <- cw0[last + 1L] - cw0[first]
    one <- first == last
    r[one] <- wF[one]
    r
  }
  slot_w <- group_w(sfF, sl[Fp])
  teq <- group_w(rf[Fp], rl[Fp]) - wF
  list(less = less, gt = gt, teq = teq, tiedy = (slot_w - wF) - teq, slot_w = slot_w)
}

# concordance_right() for (start, stop] data: each row is two events of
# the sweep, joining at its stop
# time and leaving, with its weight taken off, at its start time, before
# anyone joins there; the row's pairs are those of the failures between
# the two.
concordance_right_counting <- function(y, x, s, w, twq, nstrat, cvar = FALSE) {
  n <- length(x)
  one <- nstrat == 1L
  dead <- y[, 3L] > 0
  q <- which(dead)
  tw <- numeric(n)
  tw[q] <- twq
  v <- w * tw
  ok <- if (one) order(x, method = "radix") else order(s, x, method = "radix")
  xs <- x[ok]
  newk <- c(TRUE, changed(xs))
  if (!one) newk <- newk | c(TRUE, changed(s[ok]))
  kid <- cumsum(newk)
  key <- integer(n)
  key[ok] <- kid
  ties_x <- kid[n] < n
  # the events: joins 1..n, leaves n + 1..2n; position p holds event os[p]
  m <- 2L * n
  et <- c(y[, 2L], y[, 1L])
  ephase <- c(1L + dead, integer(n))
  ekey <- c(key, key)
  es <- if (!one) c(s, s)
  os <- if (one) order(-et, ephase, ekey, method = "radix")
        else order(es, -et, ephase, ekey, method = "radix")
  news <- c(TRUE, changed(et[os]) | changed(ephase[os]))
  if (!one) {
    so <- es[os]
    snew <- c(TRUE, changed(so))
    news <- news | snew
  }
  sid <- cumsum(news)
  sfirst <- which(news)
  sf <- sfirst[sid]
  sl <- c(sfirst[-1L] - 1L, m)[sid]
  wo <- c(w, -w)[os]
  vo <- c(v, numeric(n))[os]
  ko <- ekey[os]
  cw0 <- c(0, cumsum(wo))
  cv0 <- c(0, cumsum(vo))
  if (one) {
    Wb <- 0
    st <- 1L
  } else {
    Wb <- cw0[which(snew)]
    st <- so
  }
  if (ties_x) {
    newr <- news | c(TRUE, changed(ko))
    rid <- cumsum(newr)
    rfirst <- which(newr)
    rl <- c(rfirst[-1L] - 1L, m)[rid]
    rf <- rfirst[rid]
  } else rf <- rl <- seq_len(m)
  unit_w <- all(w == 1)
  unit_v <- unit_w && all(twq == 1)
  low <- lower_sums(ko - 1L, if (unit_w) as.integer(wo) else wo,
                    if (unit_v) as.integer(vo) else vo)
  pos <- integer(m)
  pos[os] <- seq_len(m)
  jp <- pos[seq_len(n)]
  lp <- pos[n + seq_len(n)]
  if (ties_x) {
    # over the events of one key, by slot: the sums before each slot
    slot_ev <- integer(m)
    slot_ev[os] <- sid
    oks <- order(ekey, slot_ev, method = "radix")
    kk <- ekey[oks]
    gnew <- c(TRUE, changed(kk))
    knew <- gnew | c(TRUE, changed(slot_ev[oks]))
    gfirst <- which(gnew)
    gf <- gfirst[cumsum(gnew)]
    kfirst <- which(knew)
    kr <- cumsum(knew)
    kf <- kfirst[kr]
    kl <- c(kfirst[-1L] - 1L, m)[kr]
    cwk <- c(0, cumsum(c(w, -w)[oks]))
    cvk <- c(0, cumsum(c(v, numeric(n))[oks]))
    kpos <- integer(m)
    kpos[oks] <- seq_len(m)
    kj <- kpos[seq_len(n)]
    kv <- kpos[n + seq_len(n)]
  }

  # the failures (their joining events, in the order of the rows)
  Fp <- jp[q]
  eq <- if (ties_x) (cwk[kf] - cwk[gf])[kj[q]] else numeric(length(q))
  ft <- failure_terms(low[[1L]], cw0, rf, rl, sf, sl, Fp, if (one) 1L else st[Fp],
                      Wb, eq, w[q])
  less <- ft$less
  gt <- ft$gt
  teq <- ft$teq
  tiedy <- ft$tiedy
  # each row against the failures between its joining and its leaving
  bl <- low[[2L]][lp] - low[[2L]][jp]
  be <- if (ties_x) cvk[kf[kv]] - cvk[kl[kj] + 1L] else 0
  bt <- cv0[sf[lp]] - cv0[sl[jp] + 1L]

  imat <- matrix(0, n, 5L, dimnames = list(NULL, c("concordant", "discordant",
                                                   "tied.x", "tied.y", "tied.xy")))
  imat[q, 1L] <- twq * gt
  imat[q, 2L] <- twq * less
  imat[q, 3L] <- twq * eq
  imat[q, 4L] <- twq * tiedy
  imat[q, 5L] <- twq * teq
  imat[, 1L] <- imat[, 1L] + bl
  imat[, 2L] <- imat[, 2L] + (bt - bl - be)
  imat[, 3L] <- imat[, 3L] + be
  counts <- matrix(0, nstrat, 5L)
  cs <- rowsum(v[q] * cbind(gt, less, eq, tiedy / 2, teq / 2), s[q], reorder = TRUE)
  counts[if (one) 1L else which(tabulate(s[q], nstrat) > 0L), ] <- cs
  out <- list(count = counts, influence = imat)
  if (cvar) {
    # The Cox variance as in concordance_right(), a leaving taking its
    # change of the sum of squares off again.
    u <- abs(wo)
    leaving <- wo < 0
    Bw <- low[[1L]] - Wb[st]
    # the weight of the same key at earlier slots: without tied scores only
    # the row's own joining, seen from its leaving
    SE <- if (ties_x) (cwk[kf] - cwk[gf])[kpos[os]] else c(numeric(n), w)[os]
    SSw <- cw0[rf] - cw0[sf]
    E <- SE + (cw0[seq_len(m)] - cw0[rf]) - u * leaving
    STw <- cw0[sf] - Wb[st]
    A <- STw - (Bw - SSw) - SE
    dT <- u * (2 * (A * (Bw + E) + Bw * (A + E)) + u * (A + Bw) + (Bw - A)^2)
    dT[leaving] <- -dT[leaving]
    dTe <- numeric(m)
    dTe[os] <- dT
    Tsum <- weight_bins(c(s, s), dTe, nstrat)
    Tslot <- cumsum(dT)[sl] - (cumsum(Tsum) - Tsum)[st]
    nr <- STw + (cw0[sl + 1L] - cw0[sf])
    first <- !duplicated(sid[Fp])
    vc <- (twq * ft$slot_w * Tslot[Fp] / nr[Fp])[first]
    out$vcox <- weight_bins(s[q][first], vc, nstrat)
  }
  out
}

# A fit's concordance for right-censored data without case weights: the
# seven numbers of concordance_seven() (the counts summed over the strata,
# C and its standard error from each row's influence), the same to the bit
# as concordance_fit()'s, in fewer passes.  Every count is a whole number,
# so that the order of the sums does not matter; the influence is summed in
# the order of the rows, as concordance_fit() sums it.  `o` is the order of
# the fit's design (rows by stratum, ascending time, failures first at a
# time), which the fit has already; `s` the strata 1..S in that order.
#
# The rows are put in the order of their keys (stratum, then score), tied
# scores by decreasing slot, where the slots number the rows down the
# times, the strata last to first, a time's censored rows before its
# failures.  A row at risk at a failure's time has the smaller slot, so
# that the rows at risk with a smaller score are those before the failure
# in this order with a smaller slot: one pass of lower_sums() over the
# slots (fewer bits than the rows when times are tied) counts them, and the
# failures with a smaller slot and key for each row, while rows of another
# stratum come before with a larger slot, or after.
concordance_right_fit <- function(time, dead, x, s, nstrat, o, cluster = NULL) {
  n <- length(x)
  one <- nstrat == 1L
  p_ord <- o[n:1]
  ds <- dead[p_ord]
  new <- c(TRUE, changed(time[p_ord]) | changed(ds))
  if (!one) {
    snew <- c(TRUE, changed(s[p_ord]))
    new <- new | snew
  }
  slot <- integer(n)
  slot[p_ord] <- cumsum(new)
  # the pass first, while few other vectors of n are alive to be carried
  # through its collections of garbage
  q_ord <- if (one) order(x, -slot, method = "radix")
           else order(s, x, -slot, method = "radix")
  slq <- slot[q_ord]
  rm(slot)
  dq <- as.integer(dead[q_ord])
  low <- lower_sums(slq - 1L, NULL, dq)
  # per row, in the slots' order: the place of its slot's first and last
  # row, and of its stratum's first and last
  sid <- cumsum(new)
  sfirst <- which(new)
  rm(new)
  sf <- sfirst[sid]
  sl <- c(sfirst[-1L] - 1L, n)[sid]
  rm(sid, sfirst)
  dcum <- c(0L, cumsum(ds))
  rm(ds)
  if (one) {
    at_risk <- sf - 1L
    bt <- dcum[n + 1L] - dcum[sl + 1L]
  } else {
    stfirst <- which(snew)
    stid <- cumsum(snew)
    at_risk <- sf - stfirst[stid]
    bt <- dcum[c(stfirst[-1L], n + 1L)[stid]] - dcum[sl + 1L]
    rm(stid, snew)
  }
  rm(dcum)
  # the same, in the order of the keys
  ppos <- integer(n)
  ppos[p_ord] <- seq_len(n)
  rm(p_ord)
  qp <- ppos[q_ord]
  rm(ppos)
  xq <- x[q_ord]
  knew <- c(TRUE, changed(xq))
  rm(xq)
  if (!one) {
    qsnew <- c(TRUE, changed(s[q_ord]))
    knew <- knew | qsnew
  }
  dc <- c(0L, cumsum(dq))
  gfirst <- which(knew)
  gid <- cumsum(knew)
  gf <- gfirst[gid]
  # the failures of a smaller key in the stratum
  dless <- if (one) dc[gf] else dc[gf] - dc[which(qsnew)[cumsum(qsnew)]]
  if (length(gfirst) < n) {
    # tied scores: runs of one key and slot within each key's rows, whose
    # slots decrease
    gl <- c(gfirst[-1L] - 1L, n)[gid]
    rnew <- knew | c(TRUE, changed(slq))
    rfirst <- which(rnew)
    rid <- cumsum(rnew)
    rf <- rfirst[rid]
    rl <- c(rfirst[-1L] - 1L, n)[rid]
    eq <- gl - rl
    be <- dc[rf] - dc[gf]
    teq <- rl - rf
  } else {
    eq <- be <- teq <- integer(n)
  }
  # the failures of the row's own slot with a smaller key, where failures
  # are tied on time
  size <- (sl - sf + 1L)[qp]
  within <- integer(n)
  tied <- which(dq == 1L & size > 1L)
  if (length(tied)) {
    o2 <- tied[order(slq[tied], method = "radix")]
    g2 <- c(TRUE, changed(slq[o2]))
    k2 <- g2 | c(TRUE, changed(gid[o2]))
    first_g <- which(g2)[cumsum(g2)]
    first_k <- which(k2)[cumsum(k2)]
    within[o2] <- first_k - first_g
  }
  bl <- dless - low[[2L]] - within
  bt <- bt[qp]
  fq <- which(dq == 1L)
  less <- low[[1L]][fq]
  eqf <- eq[fq]
  gt <- at_risk[qp[fq]] - less - eqf
  teqf <- teq[fq]
  tiedy <- size[fq] - 1L - teqf
  im1 <- bl
  im2 <- bt - bl - be
  im3 <- be
  im1[fq] <- im1[fq] + gt
  im2[fq] <- im2[fq] + less
  im3[fq] <- im3[fq] + eqf
  # back to the order of the rows
  r <- integer(n)
  r[q_ord] <- seq_len(n)
  fit_concordance_seven(gt, less, eqf, tiedy, teqf, im1[r], im2[r], im3[r], cluster)
}

# The seven numbers of a fit's concordance from the failures' whole-number
# counts and each row's influence (in the order of the rows), with
# concordance_fit()'s arithmetic.
fit_concordance_seven <- function(gt, less, eq, tiedy, teq, im1, im2, im3, cluster) {
  count <- c(sum(as.double(gt)), sum(as.double(less)), sum(as.double(eq)),
             sum(tiedy / 2), sum(teq / 2))
  npair <- sum(count[1:3])
  somer <- (count[1L] - count[2L]) / npair
  dfb <- (im1 - im2) / npair - (somer / npair) * (im1 + im2 + im3)
  if (length(cluster)) {
    dfb <- tapply(dfb, cluster, sum)
    dfb <- ifelse(is.na(dfb), 0, dfb)
  }
  c(concordant = count[2L], discordant = count[1L], tied.x = count[3L],
    tied.y = count[4L], tied.xy = count[5L], concordance = 1 - (somer + 1) / 2,
    std = sqrt(sum(dfb^2) / 4))
}
