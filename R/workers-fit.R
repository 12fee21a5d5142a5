# A fit whose rows are held by worker processes (control = pelisk_control(
# workers = cl)).  The coordinator builds the model frame and the design as
# for any fit, sorts and scales the covariates (sorted_x()), cuts the sorted
# rows into blocks of worker_block_rows() rows (a boundary moved forward so
# that no tie of failures is cut) and sends each node a contiguous run of
# blocks, once; it then drops its copy of the covariates.  The Newton
# iteration stays here (newton_iterate(), finish_fit()); each evaluation of
# the log-likelihood, score and information is three exchanges with the
# nodes:
#
#   1. eta = xs beta + offset on every block; each block's largest and
#      smallest eta come back, and the largest of all is the evaluation's
#      one shift of the risk scores w = exp(eta - shift);
#   2. per block, the running sums of w and w x over the rows of each of its
#      strata (from the last row up), kept there; what comes back is the
#      total of the block's first stratum, from which the coordinator makes,
#      in block order, the total of the later blocks of the same stratum
#      that every risk set of a block's last stratum lacks;
#   3. with those totals, every failure time's risk-set sums, the Efron
#      sums, the block's part of the log-likelihood, score and information,
#      and the running sum H of the hazard terms within the block; the H of
#      the earlier blocks of the stratum enters the information as a
#      multiple of a cross-product the block sends with it.
#
# Everything a block computes depends on the block and on the totals it is
# sent, never on which node holds it, and the coordinator adds the blocks'
# parts in block order: the fit is the same to the bit for any number of
# nodes.  After the fit, one more exchange keeps on every node what the
# methods need from its rows (linear predictors, martingale residuals, the
# pieces of the baseline hazard); see workers-methods.R.

# Rows per block: getOption("pelisk.worker_block_rows"), 16384 by default.
# The fit depends on it in its last bits, so it is kept with the fit.
worker_block_rows <- function() {
  b <- getOption("pelisk.worker_block_rows", 16384L)
  if (!is.numeric(b) || length(b) != 1L || is.na(b) || b < 1) 16384L
  else as.integer(b)
}

# cox_fit()'s work when control$workers is a cluster.
workers_cox_fit <- function(x, y, strata = NULL, offset = NULL, init = NULL,
                            control = pelisk_control(), verbose = FALSE,
                            cols = seq_len(ncol(x))) {
  n <- nrow(y)
  if (control$timefix) y <- survival::aeqSurv(y)
  design <- design_for(y, strata)
  status <- unclass(y)[, "status"]
  p <- length(cols)
  names_all <- colnames(x)[cols]
  means <- fit_means(x, cols)
  if (is.null(offset)) offset <- numeric(n)
  if (is.null(init)) init <- numeric(p)
  nevent <- sum(status)
  if (nevent == 0)
    pelisk_abort("data", paste(
      "no events in the data: every row is censored, so there is nothing",
      "to fit on the workers"))
  prepared <- sorted_x(x, design$order, cols, means)
  x <- NULL
  off <- offset - mean(offset)
  ix <- riskset_index(design)
  pool <- workers_pool(control$workers)
  remote <- workers_send_rows(pool, design, ix, prepared$xs, off[design$order],
                              unclass(y), worker_block_rows(), verbose)
  prepared$xs <- NULL
  event_x <- remote$event_x
  fit <- workers_fit_rows(remote, prepared, event_x, init, control, verbose,
                          nevent, names_all, n, offset_used = any(off != 0))
  fit$workers <- list(handle = remote$handle, layout = remote$layout,
                      event_x = event_x, sc = prepared$sc, ss = prepared$ss,
                      cols = which(!is.na(fit$coefficients)))
  fit$means <- means
  fit$n <- n
  fit$nevent <- as.integer(nevent)
  fit$strata_names <- names(design$strata)
  fit$order <- design$order
  fit$offset_mean <- mean(offset)
  fit$has_offset <- any(offset != 0)
  fit
}

# The fit on rows the nodes hold (a "pelisk_remote" handle with its layout):
# start, Newton iteration, finish and the kept pieces.  `cols` selects the
# columns of the rows sent, the `prepared` scales and sums of squares are
# those of these columns.
workers_fit_rows <- function(remote, prepared, event_x, init, control, verbose,
                             nevent, names_all, n, offset_used = TRUE,
                             cols = seq_along(prepared$sc), keep_pieces = TRUE) {
  p <- length(cols)
  counter <- new.env(parent = emptyenv())
  counter$evaluations <- 0L
  counter$trips <- 0L
  eng <- list(kind = "workers", remote = remote, cols = cols,
              event_x = event_x[cols], use_offset = TRUE, trips = counter,
              nevent = nevent, verbose = verbose)
  beta0 <- as.double(init) * prepared$sc[cols]
  if (verbose)
    cat(sprintf("engine workers, %d rows in %d blocks on %d node(s), %d events, %d coefficient(s)\n",
                n, length(remote$layout$cont_in), length(remote$handle$nodes),
                as.integer(nevent), p))
  cur <- evaluate(eng, counter, beta0, beta0, "start")
  if (is.null(cur) && any(init != 0))
    pelisk_abort("fit", paste(
      "`init` gives linear predictors whose risk scores cannot be represented",
      "(or are spread too widely for a fit on workers); start from smaller",
      "values, for example 0"), arg = "init")
  if (!finite_eval(cur))
    pelisk_abort("fit", paste(
      "the log-likelihood at `init` cannot be represented in double",
      "precision; start from other values, for example 0"), arg = "init")
  keep <- rep.int(TRUE, p)
  moved <- any(init != 0) || offset_used
  if (p > 0L) {
    equal <- if (!moved) cur else {
      e0 <- eng
      e0$use_offset <- FALSE
      evaluate(e0, counter, numeric(p), numeric(p), "aliasing")
    }
    keep <- !aliased_columns(equal$info, prepared$ss[cols], n, nevent)
    equal <- NULL
    if (!all(keep)) {
      eng$cols <- cols[keep]
      eng$event_x <- event_x[cols[keep]]
      cur <- evaluate(eng, counter, beta0[keep], beta0[keep], "start")
    }
  }
  start <- list(eng = eng, first = cur, keep = keep, counter = counter,
                moved = moved)
  it <- newton_iterate(start, control, verbose, nevent)
  sub <- list(sc = prepared$sc[cols])
  fit <- finish_fit(it, start, control, sub, names_all)
  fit$trips <- counter$trips
  if (keep_pieces) workers_keep_fit(eng, it$best$beta)
  fit
}

# engine_eta() for the workers: the coefficients themselves stand for the
# linear predictor, which only the nodes form.
workers_eta <- function(eng, beta) beta

# engine_full() and engine_loglik() for the workers; NULL (full) or NA
# (loglik) where the evaluation cannot be represented.
workers_full <- function(eng, beta, loglik_only = FALSE) {
  ev <- workers_evaluate(eng, beta, loglik_only)
  if (loglik_only) return(if (is.null(ev)) NA_real_ else ev$loglik)
  ev
}

# The exchanges of one evaluation (see the top of the file).  `final` also
# keeps the rows' pieces on the nodes (workers_keep_fit()).
workers_evaluate <- function(eng, beta, loglik_only = FALSE, final = FALSE) {
  remote <- eng$remote
  h <- remote$handle
  lay <- remote$layout
  cols <- eng$cols
  q <- length(cols)
  trip <- function(fun, each = NULL, common, what) {
    eng$trips$trips <- eng$trips$trips + 1L
    out <- workers_apply(h, fun, each = each, common = common, what = what)
    out
  }
  r1 <- do.call(cbind, trip("wk_eta", common = list(beta = beta, cols = cols,
                                                  use_offset = eng$use_offset),
                            what = "forming the linear predictor"))
  if (!all(r1[4L, ] == 1)) return(NULL)
  top <- max(r1[1L, ])
  low <- min(r1[2L, ])
  if (top - low > riskset_band) return(NULL)
  shift <- top
  tot <- do.call(cbind, trip("wk_totals", common = list(shift = shift, cols = cols),
                             what = "summing the risk scores"))
  # The totals that each block's last stratum gets from the later blocks,
  # accumulated from the last block back, in block order whatever the nodes.
  nb <- ncol(tot)
  carry <- matrix(0, q + 1L, nb)
  run <- numeric(q + 1L)
  for (b in rev(seq_len(nb))) {
    if (lay$cont_out[b]) carry[, b] <- run
    run <- tot[, b] + if (lay$single[b] && lay$cont_out[b]) run else 0
  }
  each <- lapply(split(seq_len(nb), lay$node), function(bb)
    list(carry = carry[, bb, drop = FALSE]))
  r3 <- unlist(trip("wk_sums", each = each,
                    common = list(shift = shift, cols = cols,
                                  loglik_only = loglik_only),
                    what = "summing over the risk sets"), recursive = FALSE)
  ll <- 0
  for (b in seq_len(nb)) ll <- ll + r3[[b]]$ll
  ll <- ll - shift * eng$nevent
  if (!is.finite(ll)) return(NULL)
  if (loglik_only) return(list(loglik = ll))
  # H of the earlier blocks of a stratum, from the first block on.
  hc <- numeric(nb)
  run <- 0
  for (b in seq_len(nb)) {
    if (lay$cont_in[b]) hc[b] <- run
    run <- r3[[b]]$hend + if (lay$single[b] && lay$cont_in[b]) run else 0
  }
  score <- eng$event_x
  info <- matrix(0, q, q)
  for (b in seq_len(nb)) {
    score <- score + r3[[b]]$score
    info <- info + r3[[b]]$info
    if (lay$cont_in[b] && q > 0L) info <- info + hc[b] * r3[[b]]$q2
  }
  if (final) {
    each <- lapply(split(seq_len(nb), lay$node), function(bb) list(hc = hc[bb]))
    trip("wk_final", each = each, common = list(shift = shift),
         what = "keeping the fitted rows")
  }
  ev <- list(beta = beta, eta = c(low, top), loglik = ll, score = drop(score),
             info = info)
  if (!finite_eval(ev)) return(NULL)
  ev
}

# The evaluation at the fit again (the same exchanges, so the same numbers),
# with the rows' pieces kept on the nodes.
workers_keep_fit <- function(eng, beta) {
  ev <- workers_evaluate(eng, beta, final = TRUE)
  if (is.null(ev))
    pelisk_abort("fit", "the fit's final coefficients could not be evaluated on the workers")
  invisible(ev)
}

# ---------------------------------------------------------------------------
# Distribution.

# Block boundaries: every `rows` rows, each moved forward past the tie of
# failures it would cut.  They depend on the design and `rows` only.
worker_block_starts <- function(ix, n, rows) {
  starts <- seq.int(1L, n, by = rows)[-1L]
  if (length(starts)) {
    ft <- integer(n)
    ft[ix$ev_row] <- ix$ev_time
    cut <- ft[starts] > 0L & ft[starts] == ft[starts - 1L]
    starts[cut] <- ix$last[ft[starts[cut]]] + 1L
  }
  starts <- sort(unique(c(1L, starts)))
  starts[starts <= n]
}

# Sends the sorted rows to the pool's nodes in contiguous runs of blocks.
# Returns the handle and the blocks' layout: per block its node and whether
# its first stratum began in an earlier block (cont_in), its last stratum
# goes on in a later block (cont_out) and it holds one stratum only
# (single); and the column sums of xs over the failing rows.
workers_send_rows <- function(pool, design, ix, xs, off, ymat, rows, verbose) {
  n <- design$n
  starts <- worker_block_starts(ix, n, rows)
  ends <- c(starts[-1L] - 1L, n)
  nb <- length(starts)
  W <- length(pool$cl)
  node <- floor((seq_len(nb) - 1L) * min(W, nb) / nb) + 1L
  sizes <- design_sizes(design)
  sst <- cumsum(sizes) - sizes + 1L
  sen <- cumsum(sizes)
  row_stratum <- rep.int(seq_along(sizes), sizes)
  ev_l <- ftr <- integer(n)
  ev_l[ix$ev_row] <- ix$ev_l
  ftr[ix$ev_row] <- ix$ev_time
  time <- ymat[, "time"][design$order]
  status <- ymat[, "status"][design$order]
  blocks <- lapply(seq_len(nb), function(b) {
    a <- starts[b]
    z <- ends[b]
    r <- a:z
    rs <- row_stratum[r]
    newp <- c(TRUE, rs[-1L] != rs[-length(rs)])
    pf <- which(newp)
    pl <- c(pf[-1L] - 1L, length(r))
    jj <- which(ix$first >= a & ix$first <= z)
    j0 <- if (length(jj)) jj[1L] - 1L else 0L
    seg <- ix$seg[r]
    seg <- if (length(jj)) ifelse(seg > j0, seg - j0, 0L) else integer(length(r))
    ev <- which(status[r] == 1)
    list(id = b, a = a, z = z,
         xs = xs[r, , drop = FALSE], off = off[r],
         time = unname(time[r]), status = status[r], orig = design$order[r],
         stratum = rs,
         part_first = pf, part_last = pl, part_stratum = rs[pf],
         cont_in = a > sst[rs[1L]], cont_out = z < sen[rs[length(rs)]],
         after = sen[rs[length(rs)]] - z,
         ft_first = ix$first[jj] - a + 1L, ft_d = ix$d[jj],
         ft_part = findInterval(ix$first[jj] - a + 1L, pf),
         seg = seg, held = ix$held[r],
         ev = ev, ev_time = ftr[r][ev] - j0, ev_l = ev_l[r][ev])
  })
  layout <- list(node = node,
                 cont_in = vapply(blocks, `[[`, NA, "cont_in"),
                 cont_out = vapply(blocks, `[[`, NA, "cont_out"),
                 single = vapply(blocks, function(b) length(b$part_first) == 1L, NA),
                 a = starts, z = ends, rows = rows)
  ids <- split(seq_len(nb), node)
  parts <- lapply(ids, function(bb) list(blocks = blocks[bb]))
  key <- paste0("fit:", pool$session)
  handle <- workers_distribute(pool, key, parts, unname(ids))
  list(handle = handle, layout = layout, event_x = failing_colsums(xs, ix))
}

# ---------------------------------------------------------------------------
# On the nodes.  Each function runs on an entry (workers.R) whose data are
# the node's blocks, and keeps what the next exchange needs in the entry.

# Round 1: per block, max and min of eta, max |xs beta| and whether every
# eta is finite.
wk_eta <- function(e, beta, cols, use_offset) {
  bl <- e$data$blocks
  e$eta <- vector("list", length(bl))
  out <- matrix(0, 4L, length(bl))
  for (i in seq_along(bl)) {
    b <- bl[[i]]
    xb <- if (length(cols)) drop(wk_cols(b, cols) %*% beta) else numeric(length(b$off))
    eta <- if (use_offset) xb + b$off else xb
    e$eta[[i]] <- eta
    out[, i] <- if (all(is.finite(eta))) c(max(eta), min(eta), max(abs(xb)), 1)
                else c(0, 0, 0, 0)
  }
  out
}

wk_cols <- function(b, cols) {
  if (length(cols) == ncol(b$xs) && all(cols == seq_along(cols))) b$xs
  else b$xs[, cols, drop = FALSE]
}

# Round 2: risk scores, and per stratum of each block the running sums of w
# and w x from its last row up, read at every failure time's first row at
# risk; the totals of the block's first stratum come back.
wk_totals <- function(e, shift, cols) {
  bl <- e$data$blocks
  q <- length(cols)
  e$w <- e$S <- e$A <- vector("list", length(bl))
  out <- matrix(0, q + 1L, length(bl))
  for (i in seq_along(bl)) {
    b <- bl[[i]]
    w <- exp(e$eta[[i]] - shift)
    w[!b$held] <- 0
    x <- wk_cols(b, cols)
    nt <- length(b$ft_first)
    S <- numeric(nt)
    A <- matrix(0, nt, q)
    for (k in seq_along(b$part_first)) {
      r <- b$part_last[k]:b$part_first[k]
      j <- which(b$ft_part == k)
      pos <- b$part_last[k] - b$ft_first[j] + 1L
      cw <- cumsum(w[r])
      S[j] <- cw[pos]
      if (k == 1L) out[1L, i] <- cw[length(r)]
      for (c in seq_len(q)) {
        cx <- cumsum(x[r, c] * w[r])
        A[j, c] <- cx[pos]
        if (k == 1L) out[c + 1L, i] <- cx[length(r)]
      }
    }
    e$w[[i]] <- w
    e$S[[i]] <- S
    e$A[[i]] <- A
  }
  out
}

# Round 3: each block's risk-set sums completed with the later blocks'
# totals (carry, for its last stratum), the Efron sums, and the block's
# parts of the log-likelihood, score and information.
wk_sums <- function(e, carry, shift, cols, loglik_only) {
  bl <- e$data$blocks
  q <- length(cols)
  e$pieces <- vector("list", length(bl))
  lapply(seq_along(bl), function(i) {
    b <- bl[[i]]
    w <- e$w[[i]]
    eta <- e$eta[[i]]
    S <- e$S[[i]]
    A <- e$A[[i]]
    nt <- length(S)
    if (b$cont_out && nt) {
      last <- b$ft_part == length(b$part_first)
      S[last] <- S[last] + carry[1L, i]
      if (q) A[last, ] <- A[last, , drop = FALSE] + rep(carry[-1L, i], each = sum(last))
    }
    ev <- b$ev
    et <- b$ev_time
    l <- b$ev_l
    d <- b$ft_d
    T <- if (nt) as.vector(rowsum(w[ev], et, reorder = FALSE)) / d else numeric(0)
    D <- S[et] - l * T[et]
    ll <- sum(eta[ev]) - sum(log(D))
    if (loglik_only) return(list(ll = ll))
    inv <- 1 / D
    sums <- if (nt) rowsum(cbind(inv, l * inv, inv * inv, l * inv * inv,
                                 l * l * inv * inv), et, reorder = FALSE)
            else matrix(0, 0L, 5L)
    dimnames(sums) <- list(NULL, efron_sum_names)
    H <- numeric(nt)
    for (k in seq_along(b$part_first)) {
      j <- which(b$ft_part == k)
      H[j] <- cumsum(sums[j, 1L])
    }
    lastj <- which(b$ft_part == length(b$part_first))
    hend <- if (length(lastj)) H[lastj[length(lastj)]] else 0
    x <- wk_cols(b, cols)
    seg <- b$seg
    hv <- numeric(length(w))
    hv[seg > 0L] <- H[seg[seg > 0L]]
    tiedj <- which(d > 1L)
    tev <- which(d[et] > 1L)
    tr <- ev[tev]
    if (length(tr)) hv[tr] <- hv[tr] - (sums[, "sumLInv"] / d)[et[tev]]
    v <- w * hv
    e$pieces[[i]] <- list(S = S, T = T, A = A, sums = sums, H = H)
    if (!q) return(list(ll = ll, hend = hend, score = numeric(0),
                        info = matrix(0, 0L, 0L), q2 = NULL))
    score <- -drop(crossprod(A, sums[, "sumInv"]))
    MM <- crossprod(A * sqrt(sums[, "sumInv2"]))
    if (length(tiedj)) {
      Bt <- rowsum(x[tr, , drop = FALSE] * w[tr], et[tev], reorder = FALSE) /
        d[tiedj]
      dimnames(Bt) <- NULL
      score <- score + drop(crossprod(Bt, sums[tiedj, "sumLInv"]))
      AB <- crossprod(A[tiedj, , drop = FALSE], Bt * sums[tiedj, "sumLInv2"])
      MM <- MM - AB - t(AB) + crossprod(Bt * sqrt(sums[tiedj, "sumL2Inv2"]))
      e$pieces[[i]]$Bt <- Bt
    }
    info <- wcrossprod(x, v) - MM
    q2 <- NULL
    if (b$cont_in) {
      r <- b$part_first[1L]:b$part_last[1L]
      q2 <- wcrossprod(x[r, , drop = FALSE], w[r])
    }
    list(ll = ll, hend = hend, score = score, info = info, q2 = q2)
  })
}

# Round 4 (after the fit): the rows' H with the earlier blocks' part (hc),
# their martingale terms, and the pieces the methods read, kept on the node.
wk_final <- function(e, hc, shift) {
  bl <- e$data$blocks
  e$fit <- lapply(seq_along(bl), function(i) {
    b <- bl[[i]]
    pc <- e$pieces[[i]]
    w <- e$w[[i]]
    seg <- b$seg
    H <- numeric(length(w))
    H[seg > 0L] <- pc$H[seg[seg > 0L]]
    if (b$cont_in) {
      r <- b$part_first[1L]:b$part_last[1L]
      H[r] <- H[r] + hc[i] * b$held[r]
    }
    grad <- -w * H
    d <- b$ft_d
    tev <- which(d[b$ev_time] > 1L)
    tr <- b$ev[tev]
    if (length(tr))
      grad[tr] <- grad[tr] + w[tr] * (pc$sums[, "sumLInv"] / d)[b$ev_time[tev]]
    list(eta = e$eta[[i]], grad = grad, w = w, shift = shift, times = pc)
  })
  TRUE
}
