# The test of proportional hazards, cox_zph(), with cox.zph()'s result.

# The information of the fit summed over its failure times j with weights
# c_j, for the three weights c = 1, g and g^2 (g per failure time), and the
# Schoenfeld residuals, on the covariates `keep`: a list of `info` (three
# p x p matrices) and `schoen` (one row per event, in the design's order).
# The information of time j is
#   I_j = sum_l [(sum_{R_j} w x x' - (l / d_j) sum_{tie_j} w x x') / D_jl
#                - M_jl M_jl'],
# so sum_j c_j I_j = X' diag(v_c) X - sum_{events} c_j M_jl M_jl', where
# v_c of a row is its risk score times the running sum of c_j sumInv_j over
# the failure times whose risk set holds it, less c_j sumLInv_j / d_j for a
# failing row of a tie at j (for c = 1 the weights of the fit's own
# information, efron_sums()), and M_jl = (A_j - l B_j) / D_jl is made from
# the risk sets' column sums A a block of events at a time.  Nothing of size
# rows x p^2 or failure times x p^2 is formed, and of the M only a block's:
# both parts are cross-products taken over blocks of rows.  The covariates
# are the state's, centred, so that the difference of the two parts keeps
# the digits that a spread far from zero would take.  The Schoenfeld
# residual of an event is its row's x less the mean of its time's M.
zph_information <- function(state, keep, g) {
  ix <- state$index
  pc <- state_pieces(state, x = FALSE)
  tm <- pc$times
  ev <- pc$events
  w <- pc$rows$w
  nt <- length(tm$d)
  d <- tm$d
  tied <- ix$tied
  # The centred covariates in the design's order: the state's when its
  # pieces have made them, else made here a block of rows at a time from the
  # model matrix, without the state's temporaries of the whole size.
  cols <- which(keep)
  p <- length(cols)
  have <- !is.null(state$pieces_x)
  if (have) {
    xs <- if (all(keep)) state$xs else state$xs[, keep, drop = FALSE]
  } else {
    x <- state$x
    o <- state$order
    means <- state$means[cols]
    xs <- matrix(0, length(o), p)
    for (a in seq_len(ceiling(length(o) / zph_rows))) {
      r <- ((a - 1L) * zph_rows + 1L):min(length(o), a * zph_rows)
      xs[r, ] <- x[o[r], cols, drop = FALSE] - rep_each(means, length(r))
    }
    rm(x)
  }
  cw <- cbind(1, g, g * g)
  # With case weights the risk sets' sums are of the weighted risk scores,
  # and the five per-time sums (hence v_c) and each event's M M' count with
  # the mean weight of the time's failing rows.
  if (!is.null(ix$cw)) w <- w * ix$cw

  if (isTRUE(ix$counting)) {
    # (start, stop] rows: the running sum at the row's last risk set less
    # that at the failure time it entered after.
    V <- matrix(0, length(w), 3L)
    held <- ix$held_rows
    seg <- ix$seg[held]
    ent <- ix$enter[held] + 1L
    tr <- ix$tied_rows
    tt <- ix$tied_time
    for (k in 1:3) {
      if (!is.null(state$blocks$pairs)) {
        # Wide strata: w v block by block (counting_row_sums()).
        V[, k] <- counting_row_sums(cw[, k] * tm$sumInv, state$blocks, ix,
                                    pc$rows$w, ix$cw)
        if (length(tr)) V[tr, k] <- V[tr, k] - w[tr] * (cw[, k] * tm$sumLInv / d)[tt]
        next
      }
      Hc <- block_cumsum(cw[, k] * tm$sumInv, state$blocks, ix)
      v <- numeric(length(w))
      v[held] <- Hc[seg] - c(0, Hc)[ent]
      if (length(tr)) v[tr] <- v[tr] - (cw[, k] * tm$sumLInv / d)[tt]
      V[, k] <- w * v
    }
  } else {
    # v_c / w per row group (row_groups()): the running sum for group 2j,
    # less the tie's share for group 2j - 1, 0 for the rows in no risk set.
    hv <- matrix(0, 2L * nt + 1L, 3L)
    for (k in 1:3) {
      Hc <- block_cumsum(cw[, k] * tm$sumInv, state$blocks, ix)
      hv[2L * seq_len(nt) + 1L, k] <- Hc
      if (length(tied))
        hv[2L * tied, k] <- Hc[tied] - cw[tied, k] * tm$sumLInv[tied] / d[tied]
    }
    V <- w * hv[ix$key1, , drop = FALSE]
    rm(hv)
  }
  if (!is.null(ix$mw)) cw <- cw * ix$mw
  info <- rep(list(matrix(0, p, p)), 3L)
  n <- nrow(xs)
  # A wide block is taken transposed, once, for the faster product.
  wide <- p >= wcrossprod_wide
  for (a in seq_len(ceiling(n / zph_rows))) {
    r <- ((a - 1L) * zph_rows + 1L):min(n, a * zph_rows)
    xr <- if (wide) t(xs[r, , drop = FALSE]) else xs[r, , drop = FALSE]
    for (k in 1:3)
      info[[k]] <- info[[k]] + signed_crossprod(xr, V[r, k], by_cols = wide)
  }
  rm(V, xr)

  # The column sums over every risk set (p x failure times) and the means
  # over the failing rows of every tie (p x ties), from the state's pieces
  # when it has them.
  if (have) {
    pcx <- state$pieces_x
    At <- t(pcx$A[, keep, drop = FALSE])
    Bt <- t(pcx$B[tied, keep, drop = FALSE])
  } else {
    cs <- risk_colsums(ix, state$blocks, xs, w)
    At <- cs$At
    Bt <- t(cs$B_tied) * rep_each(1 / d[tied], p)
    rm(cs)
  }
  tpos <- integer(nt)
  tpos[tied] <- seq_along(tied)
  schoen <- matrix(0, length(ev$time), p)
  # Blocks of whole failure times of at most zph_rows events (or one time).
  cumd <- cumsum(d)
  t0 <- 1L
  while (t0 <= nt) {
    e0 <- cumd[t0] - d[t0]
    t1 <- max(t0, findInterval(e0 + zph_rows, cumd))
    e <- (e0 + 1L):cumd[t1]
    et <- ev$time[e]
    l <- ev$l[e]
    Mt <- At[, et, drop = FALSE]
    te <- which(l > 0L)
    if (length(te))
      Mt[, te] <- Mt[, te, drop = FALSE] -
        Bt[, tpos[et[te]], drop = FALSE] * rep_each(l[te], p)
    # M one column per event for wide blocks, else one row per event, the
    # way its weighted copies are made and multiplied the faster.
    if (wide) {
      Mt <- Mt * rep_each(1 / ev$D[e], p)
      info[[1L]] <- info[[1L]] -
        if (is.null(ix$mw)) tcrossprod(Mt) else signed_crossprod(Mt, cw[et, 1L], by_cols = TRUE)
      for (k in 2:3)
        info[[k]] <- info[[k]] - signed_crossprod(Mt, cw[et, k], by_cols = TRUE)
      M <- t(Mt)
    } else {
      M <- t(Mt) * (1 / ev$D[e])
      info[[1L]] <- info[[1L]] -
        if (is.null(ix$mw)) crossprod(M) else signed_crossprod(M, cw[et, 1L])
      for (k in 2:3)
        info[[k]] <- info[[k]] - signed_crossprod(M, cw[et, k])
    }
    rm(Mt)
    # The mean of each time's M, one row per time of the block.
    schoen[e, ] <- xs[ev$row[e], , drop = FALSE] -
      if (t1 - t0 + 1L == length(e)) M
      else (rowsum(M, et, reorder = FALSE) / d[t0:t1])[et - (t0 - 1L), , drop = FALSE]
    t0 <- t1 + 1L
  }
  list(info = lapply(info, unname), schoen = schoen)
}

# The cross-product of the rows of a (by_cols = FALSE) or of its columns,
# each weighted by its element of v: t(a) %*% diag(v) %*% a, or
# a %*% diag(v) %*% t(a).  A weight may be negative: the rows of each sign
# give their own cross-product of rows scaled by the root of |v|, and the
# negative ones' is subtracted.  Rows of a wide a are transposed first,
# which R's reference BLAS multiplies the faster (wcrossprod()).
zph_rows <- 16384L
signed_crossprod <- function(a, v, by_cols = FALSE) {
  one <- function(a, s) {
    if (by_cols) tcrossprod(a * rep_each(s, nrow(a)))
    else if (ncol(a) >= wcrossprod_wide) tcrossprod(t(a * s))
    else crossprod(a * s)
  }
  neg <- v < 0
  if (!any(neg)) return(one(a, sqrt(v)))
  if (all(neg)) return(-one(a, sqrt(-v)))
  pos <- !neg
  if (by_cols) one(a[, pos, drop = FALSE], sqrt(v[pos])) -
    one(a[, neg, drop = FALSE], sqrt(-v[neg]))
  else one(a[pos, , drop = FALSE], sqrt(v[pos])) -
    one(a[neg, , drop = FALSE], sqrt(-v[neg]))
}

# rep(x, each = k), by the faster route of rep.int() with a count per element.
rep_each <- function(x, k) rep.int(x, rep.int(k, length(x)))

# Time scales of the test.  "km" is one minus the Kaplan-Meier estimate of
# all rows just before each time, so that the scale moves with the events.
zph_time_scale <- function(transform, time, status, start = NULL) {
  if (!is.null(start) && identical(transform, "km")) {
    # (start, stop] rows: at risk at t when start < t <= stop.
    ut <- sort(unique(time[status == 1]))
    nrisk <- (length(time) - findInterval(ut, sort(time), left.open = TRUE)) -
      (length(start) - findInterval(ut, sort(start), left.open = TRUE))
    nevent <- tabulate(match(time[status == 1], ut), length(ut))
    surv <- cumprod(1 - nevent / nrisk)
    return(1 - c(1, surv)[findInterval(time, ut, left.open = TRUE) + 1L])
  }
  switch(transform,
         identity = time,
         rank = rank(time),
         log = log(time),
         km = {
           # One sort of the times: their distinct values, the rows at risk
           # and the events at each, and each row's place among them.
           n <- length(time)
           o <- sort.list(time, method = "radix")
           ts <- time[o]
           new <- c(TRUE, ts[-1L] != ts[-n])
           grp <- cumsum(new)
           nrisk <- n - which(new) + 1
           nevent <- tabulate(grp[status[o] == 1], sum(new))
           surv <- cumprod(1 - nevent / nrisk)
           out <- numeric(n)
           out[o] <- 1 - c(1, surv)[grp]
           out
         },
         zph_unknown_transform(transform))
}

zph_unknown_transform <- function(transform) {
  arg_error("transform", sprintf(paste(
    "must be \"km\", \"rank\", \"identity\", \"log\" or a function,",
    "not \"%s\""), transform))
}

# For each stratum (rows, the levels of the state's strata) and covariate of
# `keep` (columns), the number of failures of the stratum when the covariate
# takes more than one value there, else 0; `group` is the stratum of each
# failure.  One pass over each column for all strata.
zph_used <- function(st, keep, group) {
  s <- as.integer(st$stratum)
  ns <- nlevels(st$stratum)
  nfail <- tabulate(group, ns)
  first <- match(seq_len(ns), s)
  x <- st$x
  cols <- which(keep)
  used <- matrix(0, ns, length(cols))
  for (c in seq_along(cols)) {
    differ <- if (ns == 1L) {
      # One stratum: a look at the first rows settles most columns.
      head <- x[seq_len(min(nrow(x), 64L)), cols[c]]
      any(head != head[1L]) || any(x[, cols[c]] != head[1L])
    } else {
      z <- x[, cols[c]]
      tabulate(s[z != z[first][s]], ns) > 0L
    }
    used[, c] <- nfail * differ
  }
  used
}

# The score test of adding x * g(t) to the model, term by term and for all
# terms together, evaluated at the fitted coefficients; g is the chosen time
# scale centred at its mean over the events.  The scaled Schoenfeld residuals
# are those survival's plot method draws.
cox_zph <- function(fit, transform = "km", terms = TRUE, global = TRUE) {
  Call <- match.call()
  check_fits(list(fit), "fit")
  refuse_tt(fit, "cox_zph()", "fit")
  check_flag(terms, "terms")
  check_flag(global, "global")
  fcoef <- fit$coefficients
  if (!length(fcoef))
    arg_error("fit", "has no covariates, so there is nothing to test")
  # A fit of a database table: the test from its per-time sums.
  if (inherits(fit, "pelisk_database"))
    return(db_cox_zph(fit, transform, terms, global, Call))
  if (is.function(transform)) {
    tname <- deparse(substitute(transform))
    if (length(tname) > 1L) tname <- "user"
  } else if (is.character(transform) && length(transform) == 1L) {
    tname <- transform
  } else {
    arg_error("transform", "must be one of \"km\", \"rank\", \"identity\", \"log\" or a function")
  }
  keep <- !is.na(fcoef)
  asgn <- zph_assign(fit$assign, keep, terms, names(fcoef))
  # A fit on workers: the test from the nodes' per-time sums.
  if (inherits(fit, "pelisk_workers"))
    return(workers_cox_zph(fit, transform, tname, keep, asgn, terms, global, Call))
  st <- fitted_state(fit)
  # The response without its row names, which every step on the times would
  # otherwise carry along.
  time <- unname(st$time)
  status <- unname(st$status)
  if (is.character(transform)) {
    ttimes <- zph_time_scale(transform, time, status,
                             if (!is.null(st$start)) unname(st$start))
  } else {
    ttimes <- transform(time)
    if (!is.numeric(ttimes) || length(ttimes) != length(time))
      arg_error("transform", "must return one number per time")
  }

  fcoef <- fcoef[keep]
  nvar <- length(fcoef)

  ix <- st$index
  ev_row <- ix$ev_row
  ev_time <- ix$ev_time
  # The failures in the order survival lists them: by stratum, then time,
  # rows of equal time in data order.  That is the design's order too.
  rows <- st$order[ev_row]
  gtime <- ttimes - mean(ttimes[status == 1])
  g <- gtime[st$order[ix$first]]
  zi <- zph_information(st, keep, g)
  info <- zi$info
  schoen <- zi$schoen
  rm(zi)
  imat <- rbind(cbind(info[[1L]], info[[2L]]), cbind(info[[2L]], info[[3L]]))
  # The score of x g(t): each event's residual with its case weight.
  ge <- g[ev_time]
  if (!is.null(ix$cw)) ge <- ge * ix$cw_ev
  u <- c(numeric(nvar), drop(crossprod(schoen, ge)))

  if (isTRUE(ix$counting)) {
    # (start, stop] fits list the tied failures of a time in reverse data
    # order, as survival does.
    rev_ties <- order(ev_time, -seq_along(ev_time), method = "radix")
    rows <- rows[rev_ties]
    schoen <- schoen[rev_ties, , drop = FALSE]
  }
  fstrat <- st$stratum[rows]
  group <- as.integer(fstrat)
  zph_result(fcoef, asgn, terms, imat, u, schoen, zph_used(st, keep, group), group,
             unname(ttimes[rows]), unname(time[rows]),
             if (!is.null(fit$stratum_labels)) fstrat, tname, Call, global)
}

# The columns of each term among the coefficients kept (`keep`), or one
# "term" per column when terms = FALSE.
zph_assign <- function(assign, keep, terms, varnames) {
  if (terms) {
    asgn <- lapply(assign, function(cols) match(cols, which(keep), 0L))
    asgn <- lapply(asgn, function(k) k[k > 0L])
    asgn[lengths(asgn) > 0L]
  } else {
    setNames(as.list(seq_len(sum(keep))), varnames[keep])
  }
}

# The "cox.zph" object from the score u and information imat of (x, x g(t))
# at the fitted coefficients fcoef (those kept; asgn their terms, combined
# in the residuals when `terms`), the failures' Schoenfeld
# residuals (one row each, in the order listed), their strata (`group`, as
# numbers; `strata` the factor to list, or NULL), time scale x and times,
# and used[s, c]: the failures of stratum s when covariate c varies there,
# else 0.
zph_result <- function(fcoef, asgn, terms, imat, u, schoen, used, group, x,
                       time, strata, tname, Call, global) {
  nvar <- length(fcoef)
  nterm <- length(asgn)
  tbl <- zph_tests(u, imat, asgn, nvar, global)
  rval <- list(table = tbl, x = x, time = time)
  if (!is.null(strata)) rval$strata <- strata

  # A covariate that is constant within a stratum tells nothing there: its
  # residuals in that stratum are NA, and its average information counts
  # only the failures of strata where it varies.  used[s, c] is the number
  # of failures of stratum s where covariate c varies, else 0; a term of
  # several columns counts where any of its columns varies.
  for (cols in asgn) {
    if (length(cols) > 1L && any(used[, cols] == 0)) {
      m <- used[, cols[1L]]
      for (c in cols[-1L]) m <- pmax(m, used[, c])
      used[, cols] <- m
    }
  }
  # Every entry of a row of `used` is 0 or that stratum's failures, so the
  # sum over strata of pmin(used[s, a], used[s, b]) is this product.
  wtmat <- crossprod((used > 0) + 0, used)
  vmean <- imat[seq_len(nvar), seq_len(nvar), drop = FALSE] /
    ifelse(wtmat == 0, 1, wtmat)
  sresid <- schoen
  rm(schoen)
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
  # The residuals of the strata with the same columns varying are scaled
  # together: t(solve(V, t(r))) for all their rows at once, as r %*% t(V^-1).
  varies <- used > 0
  pattern <- if (nrow(varies) == 1L) 1L else {
    key <- do.call(paste0, lapply(seq_len(ncol(varies)),
                                  function(c) as.integer(varies[, c])))
    match(key, unique(key))
  }
  first <- match(seq_len(max(pattern)), pattern)
  for (j in split(seq_along(group), pattern[group])) {
    k <- which(varies[first[pattern[group[j[1L]]]], ])
    if (!length(k)) next
    scale <- t(solve(vmean[k, k, drop = FALSE]))
    if (length(j) == nrow(sresid) && length(k) == ncol(sresid)) {
      sresid <- sresid %*% scale
    } else {
      sresid[j, k] <- sresid[j, k, drop = FALSE] %*% scale
      sresid[j, -k] <- NA
    }
  }
  dimnames(sresid) <- list(signif(rval$time, 4), names(asgn))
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

# The score tests of the terms (each term's columns of x g(t)) and the
# global one, from the score u and information imat of (x, x g(t)), whose
# first nvar entries are those of x.
zph_tests <- function(u, imat, asgn, nvar, global) {
  nterm <- length(asgn)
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
  tbl
}
