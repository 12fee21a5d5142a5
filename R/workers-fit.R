# A fit whose rows are held by worker processes (control = pelisk_control(
# workers = cl)).  The coordinator builds the model frame and the design as
# for any fit, cuts the sorted rows into blocks of worker_block_rows() rows
# (a boundary moved forward so that no tie of failures is cut) and sends
# each node the rows of a contiguous run of blocks, once; the node sorts,
# scales and centres them and builds its blocks itself (workers_send_rows(),
# wk_build_blocks()).  The Newton
# iteration stays here (newton_iterate(), finish_fit()); each evaluation of
# the log-likelihood, score and information is four exchanges with the
# nodes (three for the log-likelihood alone):
#
#   1. eta = xs beta + offset on every block; each block's largest and
#      smallest eta come back, and the largest of all is the evaluation's
#      one shift of the risk scores w = exp(eta - shift) (see wk_totals()
#      for linear predictors spread too widely for one shift);
#   2. per block, the sums of w and w x over every risk set within each of
#      its strata, kept there; what comes back is the total of the block's
#      first stratum, from which the coordinator makes, in block order, the
#      total of the later blocks of the same stratum that every risk set of
#      a block's last stratum lacks;
#   3. with those totals, every failure time's risk-set sums, the Efron
#      sums, the block's part of the log-likelihood and score, the
#      cross-product of its failure times' means, and the running sum H of
#      the hazard terms within the block;
#   4. with the H of the earlier blocks of each block's first stratum
#      (accumulated here in block order), every row's weight of
#      X' diag(v) X and that cross-product per block.
#
# Everything a block computes depends on the block and on the totals it is
# sent, never on which node holds it, and the coordinator adds the blocks'
# parts in block order: the fit is the same to the bit for any number of
# nodes.  After the fit, the evaluation at the fit is made once more, and
# its last exchange keeps on every node what the methods need from its rows
# (linear predictors, martingale residuals, the pieces of the baseline
# hazard); see workers-methods.R.

# Rows per block: getOption("pelisk.worker_block_rows"), 131072 by default.
# The fit depends on it in its last bits, so it is kept with the fit.  The
# work on a node is a few passes of R over each of its blocks, so the cost
# of a block beyond its rows is paid once per block per exchange: with
# blocks of 2^17 rows it is small against the rows' work, while a fit of a
# million rows still has a block for each of 8 nodes and one of ten
# million rows is spread over 8 nodes to within a block (1 in 10).
worker_block_rows_default <- 131072L
worker_block_rows <- function() {
  b <- getOption("pelisk.worker_block_rows", worker_block_rows_default)
  if (!is.numeric(b) || length(b) != 1L || is.na(b) || b < 1)
    worker_block_rows_default
  else as.integer(b)
}

# The rows of a right-censored fit on control$workers, from cox_fit()'s
# start `s` (cox_start()): the nodes scale and centre their rows themselves
# (as sorted_x() does) and send back the columns' sums that the fit needs.
workers_cox_fit <- function(x, s, control, verbose, cols) {
  design <- s$design
  pool <- workers_pool(control$workers)
  remote <- workers_send_rows(pool, design, riskset_index(design), x, cols,
                              s$means, s$off[design$order], unclass(s$y),
                              worker_block_rows(), verbose)
  x <- NULL
  workers_fit_held(remote, s, remote$prepared, remote$ref,
                   list(event_x = remote$event_x), function() workers_fit_rows(
                     remote, remote$prepared, remote$event_x, s$init, control,
                     verbose, s$nevent, s$names_all, s$n,
                     offset_used = any(s$off != 0), ref = remote$ref,
                     wevent = s$wevent))
}

# The fit on rows sent to the nodes (`remote`), by `rows()`, and the fit's
# tail that every kind of data shares: the results back on the weights as
# given, what the methods need to find the rows again (with `extra`, the
# data kind's own pieces), and the parts of the start that are the size of
# the coefficients and strata.  A fit that fails leaves its rows to be
# dropped from the nodes when a pool is next opened.
workers_fit_held <- function(remote, s, prepared, ref, extra, rows) {
  done <- FALSE
  on.exit(if (!done) worker_pending$handles <-
            c(worker_pending$handles, list(remote$handle)))
  fit <- rows()
  weighted <- !is.null(s$fw)
  wd <- sum(s$weights[s$status == 1])
  if (s$wscale != 1) fit <- unscale_fit(fit, s$wscale, wd)
  fit$workers <- c(list(handle = remote$handle, layout = remote$layout), extra,
                   list(sc = prepared$sc, ss = prepared$ss,
                        cols = which(!is.na(fit$coefficients)),
                        weighted = weighted, ref = ref,
                        wevent = if (weighted) s$wevent,
                        wscale = s$wscale, wd = wd))
  fit$means <- s$means
  fit$n <- s$n
  fit$nevent <- as.integer(s$nevent)
  fit$strata_names <- design_labels(s$design)
  fit$order <- s$design$order
  fit$offset_mean <- mean(s$offset)
  fit$has_offset <- any(s$offset != 0)
  # Curves of a weighted fit are at the weighted mean offset, as in one
  # process (survfit()).
  if (weighted && fit$has_offset)
    fit$woffset_mean <- sum(s$offset * s$weights) / sum(s$weights)
  done <- TRUE
  fit
}

# The fit on rows the nodes hold (a "pelisk_remote" handle with its layout):
# start, Newton iteration, finish and the kept pieces.  `cols` selects the
# columns of the rows sent, the `prepared` scales and sums of squares are
# those of these columns.
workers_fit_rows <- function(remote, prepared, event_x, init, control, verbose,
                             nevent, names_all, n, offset_used = TRUE,
                             cols = seq_along(prepared$sc), keep_pieces = TRUE,
                             ref = NULL, wevent = nevent) {
  trips <- new.env(parent = emptyenv())
  trips$trips <- 0L
  # What an evaluation needs (workers_evaluate()); the aliasing test and
  # the columns it keeps change use_offset, cols and event_x.
  eng <- list(remote = remote, cols = cols, event_x = event_x[cols],
              use_offset = TRUE, trips = trips)
  if (verbose)
    cat(sprintf("engine workers, %d rows in %d blocks on %d node(s), %d events, %d coefficient(s)\n",
                n, length(remote$layout$cont_in), length(remote$handle$nodes),
                as.integer(nevent), length(cols)))
  run <- remote_fit(function(beta, loglik = NULL) workers_full(eng, beta),
                    function(beta) workers_full(eng, beta, loglik_only = TRUE),
                    as.double(init) * prepared$sc[cols], init,
                    any(init != 0) || offset_used, prepared$ss[cols], n, nevent,
                    if (is.null(ref)) nevent * prepared$ss[cols] / n else ref[cols],
                    function(on) eng$use_offset <<- on,
                    function(keep) {
                      eng$cols <<- cols[keep]
                      eng$event_x <<- event_x[cols[keep]]
                    },
                    control, verbose, wevent, prepared$sc[cols], names_all, "workers")
  fit <- run$fit
  fit$trips <- trips$trips
  if (keep_pieces) workers_keep_fit(eng, run$it$best$beta)
  fit
}

# One evaluation on the workers, as remote_fit() takes it: NULL (full) or NA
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
  nb <- ncol(r1)
  byblock <- function(v) lapply(split(seq_len(nb), lay$node), function(bb) v[bb])
  # One shift for the evaluation, or (a spread wider than riskset_band) one
  # per failure time, with the largest eta of the later blocks of each
  # block's last stratum.
  maxcarry <- NULL
  if (top - low > riskset_band) {
    maxcarry <- rep(-Inf, nb)
    run <- -Inf
    for (b in rev(seq_len(nb))) {
      if (lay$cont_out[b]) maxcarry[b] <- run
      run <- max(r1[5L, b], if (lay$single[b] && lay$cont_out[b]) run else -Inf)
    }
  }
  r2 <- unlist(trip("wk_totals", each = lapply(byblock(maxcarry), function(v)
                      list(maxcarry = v)),
                    common = list(shift = top, cols = cols),
                    what = "summing the risk scores"), recursive = FALSE)
  # The totals that each block's last stratum gets from the later blocks,
  # accumulated from the last block back, in block order whatever the nodes.
  carry <- vector("list", nb)
  run <- NULL
  for (b in rev(seq_len(nb))) {
    if (lay$cont_out[b]) carry[b] <- list(run)
    own <- if (!is.na(r2[[b]]$fm)) list(c = r2[[b]]$fm, s = r2[[b]]$total)
    run <- shift_add(own, if (lay$single[b] && lay$cont_out[b]) run)
  }
  # The shift of the last failure time before each block in its first
  # stratum.
  mprev <- rep(NA_real_, nb)
  run <- NA_real_
  for (b in seq_len(nb)) {
    if (lay$cont_in[b]) mprev[b] <- run
    run <- if (!is.na(r2[[b]]$mlast)) r2[[b]]$mlast
           else if (lay$single[b] && lay$cont_in[b]) run else NA_real_
  }
  each <- lapply(split(seq_len(nb), lay$node), function(bb)
    list(carry = carry[bb]))
  r3 <- unlist(trip("wk_sums", each = each,
                    common = list(cols = cols, loglik_only = loglik_only),
                    what = "summing over the risk sets"), recursive = FALSE)
  ll <- 0
  for (b in seq_len(nb)) ll <- ll + r3[[b]]$ll
  if (!is.finite(ll)) return(NULL)
  if (loglik_only) return(list(loglik = ll))
  # The running sum of the hazard terms of the earlier blocks of a stratum,
  # at the shift mprev, from the first block on.
  hc <- numeric(nb)
  run <- 0
  for (b in seq_len(nb)) {
    if (lay$cont_in[b]) hc[b] <- run
    carried <- lay$single[b] && lay$cont_in[b] && hc[b] != 0
    run <- if (!is.na(r2[[b]]$mlast))
      r3[[b]]$hend + (if (carried) hc[b] * exp(r2[[b]]$mlast - mprev[b]) else 0)
    else if (carried) hc[b] else 0
  }
  each <- lapply(split(seq_len(nb), lay$node), function(bb)
    list(hc = hc[bb], mprev = mprev[bb]))
  r4 <- unlist(trip("wk_info", each = each,
                    common = list(cols = cols, final = final),
                    what = if (final) "keeping the fitted rows"
                           else "forming the information"), recursive = FALSE)
  score <- eng$event_x
  info <- matrix(0, q, q)
  for (b in seq_len(nb)) {
    score <- score + r3[[b]]$score
    info <- info + (r4[[b]] - r3[[b]]$mm)
  }
  ev <- list(beta = beta, eta = c(low, top), loglik = ll, score = drop(score),
             info = info, spread = max(r1[3L, ]))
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
# Each node is sent its run of rows as they are (the covariates unscaled,
# gathered in sorted order, and the per-row parts of the design) with a
# small description of each of its blocks, and builds the blocks itself
# (wk_build_blocks()): the scaling and centring of sorted_x(), the tie and
# stratum bookkeeping of each block, and the blocks' column sums and sums of
# squares, from which the coordinator forms, in block order, the columns'
# sums of squares about their means for the aliasing test and, with case
# weights, its weighted reference (as aliasing_reference()).  Returns the handle, the
# blocks' layout (per block its node and whether its first stratum began in
# an earlier block, cont_in, its last stratum goes on in a later block,
# cont_out, and it holds one stratum only, single), event_x and `prepared`
# (sc and ss as sorted_x() gives them).
workers_send_rows <- function(pool, design, ix, X, cols, means, off, ymat, rows,
                              verbose) {
  n <- design$n
  o <- design$order
  p <- length(cols)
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
  time <- ymat[, "time"][o]
  status <- ymat[, "status"][o]
  ids <- split(seq_len(nb), node)
  # Each node's rows of the covariates, gathered in their order in the data
  # (close to a sequential read of each column: cheap), which the node puts
  # in sorted order itself.  Nodes of this machine read them, and the rest
  # of their rows, from files (worker_share_dir()), all at the same time,
  # rather than each in its turn from its connection.
  share <- worker_share_dir(pool)
  if (!is.null(share)) {
    # The rows are the user's data: they go in a directory of this user's
    # alone (other accounts of the machine cannot list or read it), removed
    # with everything in it when the rows have been read.
    private <- private_dir(share)
    if (is.null(private)) share <- NULL
    else {
      on.exit(unlink(private, recursive = TRUE), add = TRUE)
      stem <- file.path(private, "rows")
    }
  }
  lo <- rep.int(Inf, p)
  hi <- rep.int(-Inf, p)
  # Each node's rows, in their order in the data.
  row_node <- integer(n)
  row_node[o] <- rep.int(seq_along(ids), ends[vapply(ids, max, 0L)] -
                           starts[vapply(ids, min, 0L)] + 1L)
  data_rows <- split(seq_len(n), row_node)
  row_node <- NULL
  gathered <- lapply(seq_along(ids), function(k) {
    at <- data_rows[[k]]
    data_rows[k] <<- list(NULL)
    if (!is.null(share)) con <- file(paste0(stem, "-", k, "x"), "wb")
    cols_k <- lapply(seq_len(p), function(j) {
      v <- as.double(X[at, cols[j]])
      lo[j] <<- min(lo[j], v)
      hi[j] <<- max(hi[j], v)
      if (is.null(share)) return(v)
      writeBin(v, con)
      NULL
    })
    if (!is.null(share)) {
      close(con)
      return(NULL)
    }
    matrix(unlist(cols_k, use.names = FALSE), length(at), p)
  })
  # The powers of two of sorted_x(), from the columns' extremes.
  big <- pmax(-lo, hi)
  sc <- ifelse(big > 0, 2^floor(log2(pmax(big, .Machine$double.xmin))), 1)
  # Case weights (sorted rows), and their running total for the weight of
  # each block's stratum rows in later blocks (the weighted number at risk).
  cw <- design$weights
  if (!is.null(cw)) {
    wcum <- cumsum(cw)
    wsen <- wcum[sen]
  }
  meta <- lapply(seq_len(nb), function(b) {
    a <- starts[b]
    z <- ends[b]
    jj <- which(ix$first >= a & ix$first <= z)
    j0 <- if (length(jj)) jj[1L] - 1L else 0L
    sa <- row_stratum[a]
    sz <- row_stratum[z]
    list(id = b, a = a, z = z, j0 = j0, cont_in = a > sst[sa], cont_out = z < sen[sz],
         after = sen[sz] - z, ft_first = ix$first[jj] - a + 1L, ft_d = ix$d[jj],
         after_w = if (!is.null(cw)) wsen[sz] - wcum[z])
  })
  layout <- list(node = node,
                 cont_in = vapply(meta, `[[`, NA, "cont_in"),
                 cont_out = vapply(meta, `[[`, NA, "cont_out"),
                 single = row_stratum[starts] == row_stratum[ends],
                 a = starts, z = ends, rows = rows)
  parts <- lapply(seq_along(ids), function(k) {
    bb <- ids[[k]]
    A <- starts[bb[1L]]
    R <- A:ends[bb[length(bb)]]
    # (An offset of zeros is not sent, the status goes as integers and the
    # strata as runs: fewer bytes to write and read.)
    offR <- off[R]
    sr <- rle(row_stratum[R])
    run <- list(A = A, meta = meta[bb], X = gathered[[k]], p = p,
                off = if (any(offR != 0)) offR, time = unname(time[R]),
                status = as.integer(status[R]), orig = o[R],
                stratum = list(values = sr$values, lengths = sr$lengths),
                seg = ix$seg[R], held = ix$held[R],
                ftr = ftr[R], ev_l = ev_l[R], wt = if (!is.null(cw)) cw[R])
    gathered[k] <<- list(NULL)
    if (is.null(share)) return(list(run = run))
    rfile <- paste0(stem, "-", k)
    saveRDS(run, rfile, compress = FALSE)
    list(run = list(file = rfile, xfile = paste0(rfile, "x")))
  })
  key <- paste0("fit:", pool$session)
  handle <- workers_distribute(pool, key, parts, unname(ids))
  parts <- NULL
  fail <- function(e) {
    worker_pending$handles <- c(worker_pending$handles, list(handle))
    stop(e)
  }
  st <- tryCatch(unlist(workers_apply(handle, "wk_build_blocks",
                                      common = list(sc = sc, means = means),
                                      what = "building its blocks of rows"),
                        recursive = FALSE), error = fail)
  add <- function(field) {
    v <- numeric(p)
    for (b in seq_len(nb)) v <- v + st[[b]][[field]]
    v
  }
  # The failing rows' column sums as failing_colsums() forms them from the
  # sorted rows, one running sum down the rows (the one-process fit's score
  # starts from them, and a sum in another order would move the fit in its
  # last bits): each node goes on from the total of the nodes before it,
  # in node order, a row of the total before its own failing rows.
  event_x <- numeric(p)
  if (p) for (k in seq_along(ids)) {
    hk <- handle
    hk$nodes <- k
    event_x <- tryCatch(workers_apply(hk, "wk_event_sums", common = list(prev = event_x),
                                      what = "summing its failing rows")[[1L]],
                        error = fail)
  }
  # The sums of squares about the mean from the sums and the sums of
  # squares, as the shard fit forms them: the columns come centred, so
  # that nothing cancels, and they serve only as the aliasing test's scale.
  sums <- add("sum")
  ss <- pmax(add("sumsq") - sums * sums / n, 0)
  ref <- if (!is.null(cw)) {
    wt <- sum(cw)
    wsums <- add("wsum")
    sum(cw[status == 1]) * pmax(add("wsumsq") - wsums * wsums / wt, 0) / wt
  }
  list(handle = handle, layout = layout, event_x = event_x,
       prepared = list(sc = sc, ss = ss), ref = ref)
}

# rowsum(v, key, reorder = FALSE) of a vector or matrix whose keys come in
# runs (key nondecreasing; `first` marks each run's first element), as a
# vector for a vector: the same sums, added only where a run has more than
# one element (a time that two blocks share), so that the tables of
# continuous times, one row per time, cost no grouping.
sum_by_run <- function(v, key, first) {
  # (no time shared: the table as it is, not a copy of it)
  if (all(first)) return(v)
  m <- is.matrix(v)
  out <- if (m) v[first, , drop = FALSE] else v[first]
  many <- tabulate(key)[key] > 1L
  ks <- unique(key[many])
  if (m) out[ks, ] <- rowsum(v[many, , drop = FALSE], key[many], reorder = FALSE)
  else out[ks] <- as.vector(rowsum(v[many], key[many], reorder = FALSE))
  out
}

# A directory that every node of the pool shares with this session, for
# the rows sent to them: the machine's shared memory (else the session's
# temporary directory) when every node runs on this machine, and
# getOption("pelisk.worker_share", TRUE) is TRUE; otherwise NULL, and the
# rows go through the nodes' connections.
# A new directory in `share` that only this user can list, read or write
# (NULL when none can be made there).
private_dir <- function(share) {
  private <- tempfile("pelisk-rows-", tmpdir = share)
  if (!dir.create(private, showWarnings = FALSE, mode = "0700")) return(NULL)
  Sys.chmod(private, "0700", use_umask = FALSE)
  if (file.access(private, 2L) != 0L) {
    unlink(private, recursive = TRUE)
    return(NULL)
  }
  private
}

worker_share_dir <- function(pool) {
  if (!isTRUE(getOption("pelisk.worker_share", TRUE)) || !all(pool$local)) return(NULL)
  if (dir.exists("/dev/shm") && file.access("/dev/shm", 2L) == 0L) "/dev/shm"
  else tempdir()
}

# On the node: the running sum of the failing rows' covariates (times their
# case weights) from `prev` through its blocks in order, as one crossprod()
# down all the sorted rows forms it.
wk_event_sums <- function(e, prev) {
  for (b in e$data$blocks) {
    ind <- if (is.null(b$wt)) rep.int(1, length(b$ev)) else b$wt[b$ev]
    prev <- drop(crossprod(rbind(prev, b$xs[b$ev, , drop = FALSE], deparse.level = 0),
                           c(1, ind)))
  }
  prev
}

# On the node: the blocks from the run of rows it was sent (or the files it
# was pointed to).
wk_build_blocks <- function(e, sc, means) {
  run <- e$data$run
  e$data$run <- NULL
  if (!is.null(run$file)) {
    xfile <- run$xfile
    run <- readRDS(run$file)
  }
  A <- run$A
  p <- run$p
  nr <- length(run$orig)
  wk_heap_room(nr * (p + 8) * 64)
  if (is.null(run$off)) run$off <- numeric(nr)
  run$status <- as.double(run$status)
  run$stratum <- rep.int(run$stratum$values, run$stratum$lengths)
  shift <- means / sc
  # The covariates come in the rows' order in the data: put in sorted
  # order, scaled and centred as sorted_x() does.
  oo <- order(run$orig, method = "radix")
  X <- matrix(0, nr, p)
  if (p) {
    if (is.null(run$X)) {
      con <- file(xfile, "rb")
      on.exit(close(con), add = TRUE)
    }
    for (j in seq_len(p)) {
      v <- if (is.null(run$X)) readBin(con, "double", nr) else run$X[, j]
      X[oo, j] <- v / sc[j] - shift[j]
    }
  }
  run$X <- NULL
  e$data$blocks <- lapply(run$meta, function(m) {
    r <- (m$a - A + 1L):(m$z - A + 1L)
    xs <- X[r, , drop = FALSE]
    rs <- run$stratum[r]
    newp <- c(TRUE, rs[-1L] != rs[-length(rs)])
    pf <- which(newp)
    pl <- c(pf[-1L] - 1L, length(r))
    j0 <- m$j0
    # (the failure times of earlier blocks are 0 here)
    seg <- run$seg[r] - j0
    seg[seg < 0L] <- 0L
    if (!length(m$ft_first)) seg <- integer(length(r))
    status <- run$status[r]
    ev <- which(status == 1)
    list(id = m$id, a = m$a, z = m$z, xs = xs, off = run$off[r],
         time = run$time[r], status = status, orig = run$orig[r], stratum = rs,
         part_first = pf, part_last = pl, part_stratum = rs[pf],
         cont_in = m$cont_in, cont_out = m$cont_out, after = m$after,
         ft_first = m$ft_first, ft_d = m$ft_d,
         ft_part = findInterval(m$ft_first, pf),
         seg = seg, held = run$held[r],
         ev = ev, ev_time = run$ftr[r][ev] - j0, ev_l = run$ev_l[r][ev],
         wt = if (!is.null(run$wt)) run$wt[r], after_w = m$after_w)
  })
  X <- NULL
  lapply(e$data$blocks, function(b) {
    out <- list(sum = colSums(b$xs), sumsq = colSums(b$xs * b$xs))
    if (!is.null(b$wt)) {
      wx <- b$xs * b$wt
      out$wsum <- colSums(wx)
      out$wsumsq <- colSums(wx * b$xs)
    }
    out
  })
}

# On the node: room in R's heap for the temporaries of an evaluation (its
# vectors of one value per row and per failure time), up to `bytes`, at
# most 256 MB.  A node starts with the small heap of a new process, and the
# collector grows it only a little beyond what is in use: each evaluation
# then filled it several times over, and a collection of the young objects
# that frees too little goes on to a full one, which marks every object of
# the loaded namespaces (survival's and Matrix's: 0.15 s on the machine of
# bench/scale.R, most of a node's time with continuous times).  One
# allocation of that size, dropped at once, has the collector set its
# threshold above it; nothing stays allocated.  A node whose heap has the
# room already (an earlier fit's) is left as it is.
wk_heap_room <- function(bytes) {
  bytes <- min(bytes, 2^28)
  heap <- gc(full = FALSE)
  if ((heap["Vcells", 3L] - heap["Vcells", 1L]) * 8 >= bytes) return(invisible())
  room <- numeric(bytes %/% 8)
  room <- NULL
  invisible()
}

# ---------------------------------------------------------------------------
# On the nodes.  Each function runs on an entry (workers.R) whose data are
# the node's blocks, and keeps what the next exchange needs in the entry.

# Round 1: per block, max and min of eta, max |xs beta|, whether every eta
# is finite, and the largest eta of the block's first stratum part.
wk_eta <- function(e, beta, cols, use_offset) {
  bl <- e$data$blocks
  e$eta <- vector("list", length(bl))
  out <- matrix(0, 5L, length(bl))
  for (i in seq_along(bl)) {
    b <- bl[[i]]
    xb <- if (length(cols)) drop(wk_cols(b, cols) %*% beta) else numeric(length(b$off))
    eta <- if (use_offset) xb + b$off else xb
    e$eta[[i]] <- eta
    out[, i] <- if (all(is.finite(eta)))
      c(max(eta), min(eta), max(abs(xb)), 1,
        max(eta[b$part_first[1L]:b$part_last[1L]]))
    else c(0, 0, 0, 0, 0)
  }
  out
}

wk_cols <- function(b, cols) {
  if (length(cols) == ncol(b$xs) && all(cols == seq_along(cols))) b$xs
  else b$xs[, cols, drop = FALSE]
}

# Risk scores are scaled per failure time: w = exp(eta - m_j) for the rows
# whose last risk set is failure time j's (seg), and every sum of time j is
# in that scale.  In the usual case m_j is the evaluation's one shift for
# every j; when the linear predictors spread over more than riskset_band,
# m_j is the largest eta of j's risk set (with the later blocks' largest,
# `maxcarry`), so that every risk total lies between 1 and the number of
# rows whatever the spread.  Within a stratum m_j does not increase with j;
# the sums over failure times go in bands of m within riskset_band of the
# band's first, each a plain running sum, so that the usual case is one
# band and one cumsum.

# Sums over j' >= j of a[j', ] exp(m_j' - m_j), for the failure times of one
# stratum part in order (a: matrix, one row per time).
band_suffix <- function(a, m) {
  J <- length(m)
  out <- a
  if (!J) return(out)
  # (column by column into one new matrix: assigning the columns of v in
  # turn would copy v at each; each column taken in reverse order at once,
  # rev(cumsum(rev(v[, c]))) with one copy fewer)
  rc <- function(v) {
    if (!nrow(v) || !ncol(v)) return(v)
    back <- nrow(v):1
    out <- vapply(seq_len(ncol(v)), function(c) cumsum(v[back, c])[back], numeric(nrow(v)))
    dim(out) <- dim(v)
    dimnames(out) <- dimnames(v)
    out
  }
  if (m[1L] == m[J]) return(rc(a))
  bnd <- floor((m[1L] - m) / riskset_band)
  run <- NULL
  for (B in rev(unique(bnd))) {
    jj <- which(bnd == B)
    tB <- m[jj[1L]]
    v <- a[jj, , drop = FALSE]
    if (any(m[jj] != tB)) v <- v * exp(m[jj] - tB)
    cs <- rc(v)
    if (!is.null(run)) cs <- cs + rep(run$v * exp(run$t - tB), each = length(jj))
    run <- list(v = cs[1L, ], t = tB)
    out[jj, ] <- if (any(m[jj] != tB)) cs * exp(tB - m[jj]) else cs
  }
  out
}

# Sums over j' <= j of s[j'] exp(m_j - m_j'), for the failure times of one
# stratum part in order.
band_prefix <- function(s, m) {
  J <- length(m)
  out <- s
  if (!J) return(out)
  if (m[1L] == m[J]) return(cumsum(s))
  bnd <- floor((m[1L] - m) / riskset_band)
  run <- NULL
  for (B in unique(bnd)) {
    jj <- which(bnd == B)
    tB <- m[jj[1L]]
    flat <- all(m[jj] == tB)
    cs <- cumsum(if (flat) s[jj] else s[jj] * exp(tB - m[jj]))
    if (!is.null(run)) cs <- cs + run$v * exp(tB - run$t)
    run <- list(v = cs[length(cs)], t = tB)
    out[jj] <- if (flat) cs else cs * exp(m[jj] - tB)
  }
  out
}

# Totals combined at the larger shift: (c, s) stands for exp(c) s.
shift_add <- function(x, y) {
  if (is.null(x)) return(y)
  if (is.null(y)) return(x)
  c <- max(x$c, y$c)
  list(c = c, s = x$s * exp(x$c - c) + y$s * exp(y$c - c))
}

# rowsum(v, key) for keys that never decrease (the rows' failure times
# along the sorted rows), as a matrix without names: the same sums, each
# added from 0 in the order of the rows.  When every run of equal keys is
# short (continuous times: a failure time's rows are its failure and the
# few censored rows after it) the sums are taken position by position along
# the runs, a few vectorised passes, instead of by grouping; long runs
# (grouped times) go to rowsum().  The plan of the passes depends on the
# keys alone, which are the same at every evaluation of a block, so it is
# made once (run_plan()) and kept with the block's state.
run_plan <- function(key) {
  n <- length(key)
  first <- c(TRUE, key[-1L] != key[-n])
  start <- which(first)
  id <- cumsum(first)
  pos <- seq_len(n) - start[id] + 1L
  top <- max(pos, 0L)
  plan <- list(g = key[start])
  if (top > 8L || is.unsorted(key)) return(c(plan, list(key = key)))
  plan$first <- start
  plan$steps <- lapply(seq_len(top)[-1L], function(k) {
    at <- which(pos == k)
    list(at = at, id = id[at])
  })
  plan
}
plan_sums <- function(v, plan) {
  if (!is.null(plan$key)) {
    out <- rowsum(as.matrix(v), plan$key)
    dimnames(out) <- NULL
    return(out)
  }
  # (every run's first element, added to 0 in one step: 0 + a is a + 0)
  if (is.matrix(v)) {
    out <- v[plan$first, , drop = FALSE] + 0
    dimnames(out) <- NULL
    for (s in plan$steps)
      out[s$id, ] <- out[s$id, , drop = FALSE] + v[s$at, , drop = FALSE]
  } else {
    out <- v[plan$first] + 0
    for (s in plan$steps) out[s$id] <- out[s$id] + v[s$at]
    dim(out) <- c(length(out), 1L)
  }
  out
}

# The plans of a block's sums over its failure times (wk_totals()): the
# rows in some risk set (seg > 0) are keyed 2 j for failure time j, or
# 2 j - 1 for the failures of a tie, whose sum the Efron terms need apart;
# a second plan adds the two keys of each tied time.
wk_sum_plans <- function(b) {
  seg <- b$seg
  ok <- seg > 0L
  key <- 2L * seg
  tf <- b$ev[b$ft_d[b$ev_time] > 1L]
  key[tf] <- key[tf] - 1L
  if (!all(ok)) key <- key[ok]
  rows <- run_plan(key)
  odd <- rows$g %% 2L == 1L
  k2 <- (rows$g + 1L) %/% 2L
  list(rows = rows, odd = odd, times = if (any(odd)) run_plan(k2))
}

# Round 2: the shifts m_j, the risk scores, and per stratum part of each
# block the sums of w and w x over every risk set within the block; back
# come the totals of the block's first part (at the shift fm, the part's
# largest eta, or the one shift) and the shift of its last failure time.
wk_totals <- function(e, shift, cols, maxcarry = NULL) {
  bl <- e$data$blocks
  q <- length(cols)
  e$w <- e$S <- e$A <- e$m <- e$tw <- e$tx <- e$u <- vector("list", length(bl))
  if (is.null(e$plans)) e$plans <- vector("list", length(bl))
  lapply(seq_along(bl), function(i) {
    b <- bl[[i]]
    eta <- e$eta[[i]]
    x <- wk_cols(b, cols)
    nt <- length(b$ft_first)
    np <- length(b$part_first)
    m <- rep.int(shift, nt)
    if (!is.null(maxcarry)) {
      for (k in seq_len(np)) {
        j <- which(b$ft_part == k)
        if (!length(j)) next
        r <- b$part_first[k]:b$part_last[k]
        sm <- rev(cummax(rev(eta[r])))
        m[j] <- sm[b$ft_first[j] - b$part_first[k] + 1L]
        if (k == np && b$cont_out) m[j] <- pmax(m[j], maxcarry[i])
      }
    }
    seg <- b$seg
    ok <- seg > 0L
    all_ok <- all(ok)
    w <- if (all_ok && is.null(maxcarry)) exp(eta - shift) else {
      w <- numeric(length(eta))
      w[ok] <- exp(eta[ok] - m[seg[ok]])
      w
    }
    # With case weights, w is the weighted risk score; the methods read the
    # score itself (wk_final()).
    if (!is.null(b$wt)) {
      e$u[[i]] <- w
      w <- w * b$wt
    }
    S <- numeric(nt)
    A <- NULL
    if (nt) {
      # seg increases along the rows, so the groups come in order.
      # One pass over the rows gives the sums of w and w x of every failure
      # time's rows, split into the failures of a tie (key 2 j - 1) and
      # the rest (key 2 j): the first part is also the tie's sum that the
      # Efron terms need (wk_sums()).  Every column is summed on its own,
      # so w and w x are summed apart, without an n x (q + 1) copy, and go
      # on apart: the sums over the failure times are column by column too.
      if (is.null(e$plans[[i]])) e$plans[[i]] <- wk_sum_plans(b)
      pl <- e$plans[[i]]
      r1 <- plan_sums(if (all_ok) w else w[ok], pl$rows)
      rx <- if (q) plan_sums(if (all_ok) x * w else x[ok, , drop = FALSE] * w[ok], pl$rows)
      odd <- pl$odd
      e$tw[[i]] <- r1[odd, 1L]
      e$tx[[i]] <- if (q) rx[odd, , drop = FALSE] else matrix(0, sum(odd), 0L)
      if (!is.null(pl$times)) {
        r1 <- plan_sums(r1, pl$times)
        if (q) rx <- plan_sums(rx, pl$times)
      }
      if (!q) rx <- matrix(0, nt, 0L)
      if (all(b$ft_part == 1L)) {
        # (one stratum part holds every failure time: no copy into place)
        S <- band_suffix(r1, m)[, 1L]
        A <- band_suffix(rx, m)
      } else {
        A <- matrix(0, nt, q)
        for (k in seq_len(np)) {
          j <- which(b$ft_part == k)
          if (!length(j)) next
          S[j] <- band_suffix(r1[j, , drop = FALSE], m[j])[, 1L]
          A[j, ] <- band_suffix(rx[j, , drop = FALSE], m[j])
        }
      }
    }
    if (is.null(A)) A <- matrix(0, nt, q)
    e$w[[i]] <- w
    e$S[[i]] <- S
    e$A[[i]] <- unname(A)
    e$m[[i]] <- m
    # The first part's total over its rows in some risk set.  At the one
    # shift, that is the sums of its first failure time's risk set within
    # the block, plus the rows whose risk sets all lie in earlier blocks
    # (seg 0: before the part's first failure time here), few in general.
    r <- b$part_first[1L]:b$part_last[1L]
    r <- r[b$held[r]]
    fm <- if (!length(r)) NA_real_ else if (is.null(maxcarry)) shift else max(eta[r])
    j1 <- which(b$ft_part == 1L)
    total <- if (length(r) && is.null(maxcarry) && length(j1)) {
      j1 <- j1[1L]
      r0 <- r[seg[r] == 0L]
      tw <- exp(eta[r0] - fm)
      if (!is.null(b$wt)) tw <- tw * b$wt[r0]
      c(S[j1] + sum(tw), A[j1, ] + drop(crossprod(tw, x[r0, , drop = FALSE])))
    } else {
      tw <- if (length(r)) exp(eta[r] - fm) else numeric(0)
      if (!is.null(b$wt)) tw <- tw * b$wt[r]
      c(sum(tw), drop(crossprod(tw, x[r, , drop = FALSE])))
    }
    lastj <- which(b$ft_part == np)
    list(fm = fm, total = total,
         mlast = if (length(lastj)) m[lastj[length(lastj)]] else NA_real_)
  })
}

# Round 3: each block's risk-set sums completed with the later blocks'
# totals (`carry`, list(c, s) or NULL, for its last part), the Efron sums,
# and the block's parts of the log-likelihood, score and information; the
# running sum of the hazard terms of the last part (hend, at the shift of
# its last failure time) and, for a block whose first part goes on from an
# earlier block, the cross-product that the earlier blocks' running sum
# (at the shift mprev of the last failure time before the block) multiplies.
wk_sums <- function(e, carry, cols, loglik_only) {
  bl <- e$data$blocks
  q <- length(cols)
  e$pieces <- e$v <- vector("list", length(bl))
  lapply(seq_along(bl), function(i) {
    b <- bl[[i]]
    w <- e$w[[i]]
    eta <- e$eta[[i]]
    m <- e$m[[i]]
    S <- e$S[[i]]
    A <- e$A[[i]]
    nt <- length(S)
    np <- length(b$part_first)
    if (b$cont_out && nt && !is.null(carry[[i]])) {
      last <- b$ft_part == np
      f <- exp(carry[[i]]$c - m[last])
      S[last] <- S[last] + f * carry[[i]]$s[1L]
      if (q) {
        if (all(last)) A <- A + f * rep(carry[[i]]$s[-1L], each = nt)
        else A[last, ] <- A[last, , drop = FALSE] + f * rep(carry[[i]]$s[-1L], each = sum(last))
      }
    }
    ev <- b$ev
    et <- b$ev_time
    l <- as.double(b$ev_l)
    d <- b$ft_d
    # A tie's T is the mean of its failing scores (a single failure's is
    # unused); Efron's step, or Breslow's (the design gives every tied
    # event the step 0), is the one every fit shares (efron_event_sums()).
    tev <- which(d[et] > 1L)
    tiedj <- which(d > 1L)
    T <- numeric(nt)
    if (length(tiedj)) T[tiedj] <- e$tw[[i]] / d[tiedj]
    breslow <- length(tev) > 0L && all(l[tev] == 0)
    es <- efron_event_sums(S, T, d, breslow, loglik_only)
    if (is.null(b$wt)) {
      ll <- sum(eta[ev]) - sum(es$logD) - sum(d * m)
      if (loglik_only) return(list(ll = ll))
      sums <- es$sums
    } else {
      # Case weights: each failure time's terms times the mean weight of
      # its events, as efron_table() takes them.
      wev <- b$wt[ev]
      wd <- numeric(nt)
      wd[unique(et)] <- rowsum(wev, et, reorder = FALSE)[, 1L]
      mw <- wd / d
      ll <- sum(wev * eta[ev]) - sum(mw * es$logD) - sum(wd * m)
      if (loglik_only) return(list(ll = ll))
      sums <- es$sums * mw
    }
    H <- numeric(nt)
    for (k in seq_len(np)) {
      j <- which(b$ft_part == k)
      if (length(j)) H[j] <- band_prefix(sums[j, 1L], m[j])
    }
    lastj <- which(b$ft_part == np)
    hend <- if (length(lastj)) H[lastj[length(lastj)]] else 0
    x <- wk_cols(b, cols)
    seg <- b$seg
    hv <- if (all(seg > 0L)) H[seg] else {
      hv <- numeric(length(w))
      hv[seg > 0L] <- H[seg[seg > 0L]]
      hv
    }
    tr <- ev[tev]
    if (length(tr)) hv[tr] <- hv[tr] - (sums[, "sumLInv"] / d)[et[tev]]
    e$v[[i]] <- w * hv
    e$pieces[[i]] <- list(S = S, T = T, A = A, sums = sums, H = H, m = m,
                          wd = if (!is.null(b$wt)) wd)
    if (!q) return(list(ll = ll, hend = hend, score = numeric(0),
                        mm = matrix(0, 0L, 0L)))
    score <- -drop(crossprod(A, sums[, "sumInv"]))
    MM <- crossprod(A * sqrt(sums[, "sumInv2"]))
    if (length(tiedj)) {
      Bt <- e$tx[[i]] / d[tiedj]
      score <- score + drop(crossprod(Bt, sums[tiedj, "sumLInv"]))
      AB <- crossprod(A[tiedj, , drop = FALSE], Bt * sums[tiedj, "sumLInv2"])
      MM <- MM - AB - t(AB) + crossprod(Bt * sqrt(sums[tiedj, "sumL2Inv2"]))
      e$pieces[[i]]$Bt <- Bt
    }
    list(ll = ll, hend = hend, score = score, mm = MM)
  })
}

# Round 4: the rows' weights v of X' diag(v) X with the earlier blocks'
# running sum of the hazard terms (hc, at the shift mprev) for the rows of a
# block's first part, and the cross-product per block; with `final`, the
# rows' pieces are kept for the methods (wk_final()).
wk_info <- function(e, hc, mprev, cols, final = FALSE) {
  bl <- e$data$blocks
  out <- lapply(seq_along(bl), function(i) {
    b <- bl[[i]]
    v <- e$v[[i]]
    if (b$cont_in && !is.na(mprev[i]) && hc[i] != 0) {
      r <- b$part_first[1L]:b$part_last[1L]
      v[r] <- v[r] + hc[i] * exp(e$eta[[i]][r] - mprev[i]) * b$held[r] *
        (if (is.null(b$wt)) 1 else b$wt[r])
    }
    if (length(cols)) wcrossprod(wk_cols(b, cols), v) else matrix(0, 0L, 0L)
  })
  if (final) wk_final(e, hc, mprev)
  out
}

# Round 4 (after the fit): the rows' H with the earlier blocks' part (hc),
# their martingale terms, and the pieces the methods read, kept on the node.
wk_final <- function(e, hc, mprev) {
  bl <- e$data$blocks
  e$fit <- lapply(seq_along(bl), function(i) {
    b <- bl[[i]]
    pc <- e$pieces[[i]]
    # The martingale terms are of the risk score itself, not weighted.
    w <- if (is.null(b$wt)) e$w[[i]] else e$u[[i]]
    seg <- b$seg
    H <- numeric(length(w))
    H[seg > 0L] <- pc$H[seg[seg > 0L]]
    grad <- -w * H
    if (b$cont_in && !is.na(mprev[i]) && hc[i] != 0) {
      r <- b$part_first[1L]:b$part_last[1L]
      grad[r] <- grad[r] - hc[i] * exp(e$eta[[i]][r] - mprev[i]) * b$held[r]
    }
    d <- b$ft_d
    tev <- which(d[b$ev_time] > 1L)
    tr <- b$ev[tev]
    if (length(tr))
      grad[tr] <- grad[tr] + w[tr] * (pc$sums[, "sumLInv"] / d)[b$ev_time[tev]]
    list(eta = e$eta[[i]], grad = grad, times = pc)
  })
  # What the evaluations kept is not needed any more.
  e$w <- e$S <- e$A <- e$m <- e$pieces <- e$eta <- e$v <- e$tw <- e$tx <- e$u <- NULL
  e$plans <- NULL
  TRUE
}

# ---------------------------------------------------------------------------
# The robust variance of a fit on workers.  Each row's score residual needs
# the running sums over its stratum's failure times of the hazard terms and
# of their covariate means, which cross blocks: the nodes send those terms
# per failure time, the coordinator forms the running sums in block order and
# sends each block its part back, and the nodes send the residuals summed by
# cluster, which the coordinator adds in block order.  The coordinator holds
# one row per failure time and one per cluster (per row when the rows are
# their own clusters).  Only the single shift of the risk scores is taken
# (linear predictors spread within riskset_band).

# On the node: per block, the stratum and the hazard terms of each failure
# time (dh, and dx, their covariate means' share), and the shift.
wk_robust_times <- function(e) {
  lapply(seq_along(e$data$blocks), function(i) {
    b <- e$data$blocks[[i]]
    pc <- e$fit[[i]]$times
    dx <- pc$A * pc$sums[, "sumInv2"]
    tj <- which(b$ft_d > 1L)
    if (length(tj) && ncol(dx))
      dx[tj, ] <- dx[tj, , drop = FALSE] - pc$Bt * pc$sums[tj, "sumLInv2"]
    list(first = b$part_stratum[1L], stratum = b$part_stratum[b$ft_part],
         dh = pc$sums[, "sumInv"], dx = dx, m = if (length(pc$m)) range(pc$m),
         mj = pc$m)
  })
}

# On the node: each block's rows' score residuals (times their case
# weights) summed by cluster; `run` holds the block's running sums at its
# failure times (CH, CX) and before its first (prev, prevx), `groups` the
# rows' clusters.
wk_robust_rows <- function(e, run, groups, cols, shift) {
  lapply(seq_along(e$data$blocks), function(i) {
    b <- e$data$blocks[[i]]
    f <- e$fit[[i]]
    pc <- f$times
    rr <- run[[i]]
    x <- wk_cols(b, cols)
    n <- nrow(x)
    seg <- b$seg
    # Linear predictors spread wider than one shift: each row's score at
    # the shift of its last risk set, or of the last one before the block.
    r <- if (is.null(rr$prevm)) exp(f$eta - shift)
         else exp(f$eta - ifelse(seg > 0L, pc$m[pmax(seg, 1L)],
                                 if (is.na(rr$prevm)) f$eta else rr$prevm))
    H <- numeric(n)
    HX <- matrix(0, n, ncol(x))
    on <- seg > 0L
    H[on] <- rr$CH[seg[on]]
    HX[on, ] <- rr$CX[seg[on], , drop = FALSE]
    if (b$cont_in) {
      # Rows of the first stratum whose risk sets all lie in earlier blocks.
      k <- which(!on & b$held & seq_len(n) <= b$part_last[1L])
      H[k] <- rr$prev
      HX[k, ] <- rep(rr$prevx, each = length(k))
    }
    U <- -r * (x * H - HX)
    ev <- b$ev
    et <- b$ev_time
    d <- b$ft_d
    # The events' own term, x less the mean over Efron's steps of the risk
    # sets' covariate means (unweighted steps).
    mw <- if (is.null(pc$wd)) rep.int(1, length(d)) else pc$wd / d
    u <- pc$sums / mw
    xbar <- pc$A * u[, "sumInv"]
    tj <- which(d > 1L)
    if (length(tj)) xbar[tj, ] <- xbar[tj, , drop = FALSE] - pc$Bt * u[tj, "sumLInv"]
    xbar <- xbar / d
    U[ev, ] <- U[ev, , drop = FALSE] + x[ev, , drop = FALSE] - xbar[et, , drop = FALSE]
    # A tied event is in its own time's risk set with weight 1 - l / d at
    # Efron's step l.
    te <- which(d[et] > 1L)
    if (length(te)) {
      rows <- ev[te]
      j <- et[te]
      U[rows, ] <- U[rows, , drop = FALSE] + r[rows] * (
        x[rows, , drop = FALSE] * (pc$sums[j, "sumLInv"] / d[j]) -
          (pc$A[j, , drop = FALSE] * pc$sums[j, "sumLInv2"] -
             pc$Bt[match(j, tj), , drop = FALSE] * pc$sums[j, "sumL2Inv2"]) / d[j])
    }
    if (!is.null(b$wt)) U <- U * b$wt
    s <- rowsum(U, groups[[i]], reorder = FALSE)
    list(g = as.integer(rownames(s)), s = unname(s))
  })
}

# ---------------------------------------------------------------------------
# The concordance at the fit (fit$concordance) where the rows are.  Sorted by
# stratum, time and failures first, a failure is compared with the rows after
# its tie in its stratum (the rows at risk that do not fail with it), so that
# the pairs of two blocks are those of a failure of the earlier block and any
# row of the later one, of the same stratum; two failures of one time are
# always in one block (no block boundary cuts a tie of failures).  Each block
# counts its own pairs and every row's influence with concordance_sweep(), as
# one process does for all rows, and the pairs across blocks by ranking each
# block's failures among the sorted scores of every later block of their
# stratum and each block's rows among the earlier blocks' failures.  Counts,
# influence and the sums of squares of the rows' dfbeta are added in block
# order: the result is the same for any number of nodes, and equals the
# one-process one (unweighted counts exactly).  Three exchanges; what crosses
# is the blocks' sorted scores, never kept by the coordinator.
workers_fit_concordance_rows <- function(fit) {
  w <- fit$workers
  h <- w$handle
  lay <- w$layout
  r1 <- unlist(workers_apply(h, "wk_conc_local", what = "counting its concordant pairs"),
               recursive = FALSE)
  nb <- length(r1)
  count <- numeric(5L)
  for (b in seq_len(nb)) count <- count + r1[[b]]$count
  if (!any(vapply(r1, `[[`, 0, "nevent") > 0)) return(NULL)
  # Every block's parts, for the nodes that rank against them.
  recs <- unlist(lapply(r1, `[[`, "parts"), recursive = FALSE)
  rb <- vapply(recs, `[[`, 0L, "block")
  rs <- vapply(recs, `[[`, 0L, "stratum")
  nodes_blocks <- split(seq_len(nb), lay$node)
  each <- lapply(nodes_blocks, function(bb) {
    own_s <- unique(rs[rb %in% bb])
    later <- which(!rb %in% bb & rb > min(bb) & rs %in% own_s)
    earlier <- which(!rb %in% bb & rb < max(bb) & rs %in% own_s)
    list(later = lapply(recs[later], `[`, c("block", "stratum", "xr", "wr")),
         earlier = lapply(recs[earlier], `[`, c("block", "stratum", "xf", "wf")))
  })
  recs <- r1 <- NULL
  r2 <- unlist(workers_apply(h, "wk_conc_cross", each = unname(each),
                             what = "counting its concordant pairs across blocks"),
               recursive = FALSE)
  each <- NULL
  for (b in seq_len(nb)) count[1:3] <- count[1:3] + r2[[b]]
  npair <- sum(count[1:3])
  somer <- (count[1L] - count[2L]) / npair
  r3 <- unlist(workers_apply(h, "wk_conc_var", common = list(npair = npair, somer = somer),
                             what = "summing the concordance's influence"))
  ss <- 0
  for (b in seq_len(nb)) ss <- ss + r3[b]
  # As concordance_fit(reverse = TRUE): a higher risk score predicts an
  # earlier failure.
  count <- count[c(2L, 1L, 3L, 4L, 5L)]
  names(count) <- c("concordant", "discordant", "tied.x", "tied.y", "tied.xy")
  c(count, concordance = 1 - (somer + 1) / 2, std = sqrt(ss / 4))
}

# On the node, per block: the pairs within the block (counts in survival's
# orientation, and each row's influence, kept) and the block's parts by
# stratum with their scores sorted, of all rows (xr) and of the failures
# (xf), with the case weights in that order (wr, wf; NULL without).
wk_conc_local <- function(e) {
  bl <- e$data$blocks
  e$conc <- vector("list", length(bl))
  lapply(seq_along(bl), function(i) {
    b <- bl[[i]]
    x <- e$fit[[i]]$eta
    n <- length(x)
    w <- if (is.null(b$wt)) rep.int(1, n) else b$wt
    s <- match(b$stratum, b$part_stratum)
    np <- length(b$part_first)
    dead <- b$status == 1
    # (b$start: the start times of (start, stop] rows, NULL without)
    sw <- concordance_sweep(cbind(b$start, b$time, b$status), x, s, w, rep.int("n", np),
                            cvar = FALSE)
    parts <- lapply(seq_len(np), function(k) {
      r <- b$part_first[k]:b$part_last[k]
      o <- order(x[r], method = "radix")
      f <- r[dead[r]]
      of <- order(x[f], method = "radix")
      list(block = b$id, stratum = b$part_stratum[k], xr = x[r][o],
           wr = if (!is.null(b$wt)) w[r][o], xf = x[f][of],
           wf = if (!is.null(b$wt)) w[f][of], rows = r[o], fails = f[of])
    })
    e$conc[[i]] <- list(imat = sw$influence[, 1:3, drop = FALSE], w = w,
                        parts = parts)
    parts <- lapply(parts, `[`, c("block", "stratum", "xr", "wr", "xf", "wf"))
    list(count = colSums(sw$count), nevent = sum(dead), parts = parts)
  })
}

# Sums of the weights `wv` (sorted scores v; NULL: ones) below, equal to and
# above each of q.
rank_sums <- function(q, v, wv) {
  lt <- findInterval(q, v, left.open = TRUE)
  le <- findInterval(q, v)
  if (is.null(wv)) return(list(lt = lt, eq = le - lt, gt = length(v) - le))
  cw <- c(0, cumsum(wv))
  list(lt = cw[lt + 1L], eq = cw[le + 1L] - cw[lt + 1L], gt = cw[length(cw)] - cw[le + 1L])
}

# The weights below (L), above (G) and equal to (E) each of q summed over
# the blocks `recs`, whose sorted scores and weights are their `v` and `wv`:
# a matrix of columns G, L, E.
ranks_across <- function(q, recs, v, wv) {
  G <- L <- E <- numeric(length(q))
  for (rec in recs) {
    rk <- rank_sums(q, rec[[v]], rec[[wv]])
    G <- G + rk$gt
    L <- L + rk$lt
    E <- E + rk$eq
  }
  cbind(G, L, E)
}

# On the node, per block: the pairs with the other blocks.  `later` holds the
# sorted scores of the rows of other nodes' blocks, `earlier` those of their
# failures; the node's own blocks are ranked against from what it kept.  Each
# row's influence gains its pairs across blocks, and back come the block's
# failures' counts across blocks (concordant, discordant, tied on x in
# survival's orientation).
wk_conc_cross <- function(e, later, earlier) {
  bl <- e$data$blocks
  own <- lapply(e$conc, `[[`, "parts")
  own <- unlist(own, recursive = FALSE)
  pick <- function(recs) {
    if (!length(recs)) return(list())
    recs[order(vapply(recs, `[[`, 0L, "block"))]
  }
  later <- pick(c(later, own))
  earlier <- pick(c(earlier, own))
  lb <- vapply(later, `[[`, 0L, "block")
  ls <- vapply(later, `[[`, 0L, "stratum")
  eb <- vapply(earlier, `[[`, 0L, "block")
  es <- vapply(earlier, `[[`, 0L, "stratum")
  lapply(seq_along(bl), function(i) {
    b <- bl[[i]]
    cc <- e$conc[[i]]
    out <- numeric(3L)
    for (k in seq_along(cc$parts)) {
      p <- cc$parts[[k]]
      s <- p$stratum
      # The part's failures (their scores sorted, for findInterval()) against
      # every later block of the stratum.
      f <- p$fails
      if (length(f)) {
        rk <- ranks_across(p$xf, later[lb > b$id & ls == s], "xr", "wr")
        cc$imat[f, ] <- cc$imat[f, ] + rk
        out <- out + colSums(cc$w[f] * rk)
      }
      # The part's rows against the failures of every earlier block.
      r <- p$rows
      rk <- ranks_across(p$xr, earlier[eb < b$id & es == s], "xf", "wf")
      cc$imat[r, ] <- cc$imat[r, ] + rk[, c(2L, 1L, 3L), drop = FALSE]
    }
    cc$parts <- NULL
    e$conc[[i]] <- cc
    out
  })
}

# On the node, per block: the sum of squares of the rows' dfbeta of the
# concordance; the kept influence goes.
wk_conc_var <- function(e, npair, somer) {
  out <- vapply(e$conc, function(cc) sum(conc_dfbeta(cc, npair, somer)^2), 0)
  e$conc <- NULL
  out
}

# The rows' dfbeta of the concordance from a block's kept influence, as
# concordance_fit() forms them.
conc_dfbeta <- function(cc, npair, somer) {
  im <- cc$imat
  cc$w * ((im[, 1L] - im[, 2L]) / npair -
            (somer / npair) * (im[, 1L] + im[, 2L] + im[, 3L]))
}
