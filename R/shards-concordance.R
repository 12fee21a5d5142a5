# The concordance at the fit (fit$concordance) of a shard fit of
# right-censored rows, counted where the rows are, with the numbers one
# process gives for the combined data.
#
# A shard holds any rows of any stratum, so its rows are not a contiguous
# run of the sorted data (as a block of a fit on workers is) and the pairs
# across shards cannot be found by ranks alone.  They are found in the
# order of the failure times instead: each row has a place pos = 2 g +
# (censored), g the number of the last failure time of all shards in its
# stratum at or before its time (shard_index()'s g; failure times are
# numbered stratum by stratum), so that a row is compared with a failure,
# as one process compares them, exactly when its place is after the
# failure's (a failure's place is 2 g; a row censored at that time, or any
# row of a later time, has a larger one; another failure of that time has
# the same one).
#
# Three exchanges.  (1) Each shard counts its own pairs and each row's
# influence with wk_conc_local() (the per-block count of a fit on workers,
# on a view of the shard as one block, with g as the time) and sends its
# summary: the places and scores of its rows at risk of some failure, sorted,
# equal ones merged with their weights added.  (2) Every shard receives
# every summary (in the shards' fixed order) and counts, against the other
# shards' rows, the pairs whose failure is its own (rows at a later place),
# its rows' influence from the other shards' failures at earlier places,
# and its failures' ties on time with the failures of the shards before it
# in that order; so each pair across shards is counted once.  (3) With all
# the counts, each shard sums the squares of its rows' dfbeta
# (wk_conc_var()), or by cluster when the fit has clusters, added on the
# coordinator by the clusters' values.  What the coordinator holds is the
# summaries, one place, score and weight per distinct row at risk, never
# the covariates; the sums are added in the shards' fixed order, so that the
# result does not depend on which node holds which shard.

# The seven numbers of fit$concordance, as concordance_counts() gives them
# in one process, at the scaled coefficients `beta` (all columns, 0 for the
# aliased ones); `by` names the rows' clusters on the shards ("cluster",
# "id") or is NULL.
shards_fit_concordance <- function(handle, beta, ord, by = NULL) {
  r1 <- workers_apply(handle, "shard_conc_local", common = list(beta = beta),
                      what = "counting its concordant pairs")
  count <- numeric(5L)
  for (k in ord) count <- count + r1[[k]]$count
  summaries <- lapply(r1[ord], `[[`, "summary")
  r1 <- NULL
  rank <- match(seq_along(handle$nodes), ord)
  r2 <- workers_apply(handle, "shard_conc_cross",
                      each = lapply(rank, function(r) list(rank = r)),
                      common = list(summaries = summaries),
                      what = "counting its concordant pairs across shards")
  summaries <- NULL
  for (k in ord) count <- count + r2[[k]]
  npair <- sum(count[1:3])
  somer <- (count[1L] - count[2L]) / npair
  r3 <- workers_apply(handle, "shard_conc_var",
                      common = list(npair = npair, somer = somer, by = by),
                      what = "summing the concordance's influence")
  ss <- 0
  if (is.null(by)) {
    for (k in ord) ss <- ss + r3[[k]]
  } else {
    # One dfbeta per cluster, whichever shards its rows are on.
    keys <- sort(unique(unlist(lapply(r3, `[[`, "keys"))))
    D <- numeric(length(keys))
    for (k in ord) {
      i <- match(r3[[k]]$keys, keys)
      D[i] <- D[i] + r3[[k]]$s
    }
    ss <- sum(D^2)
  }
  # As concordance_fit(reverse = TRUE): a higher risk score predicts an
  # earlier failure.
  count <- count[c(2L, 1L, 3L, 4L, 5L)]
  names(count) <- c("concordant", "discordant", "tied.x", "tied.y", "tied.xy")
  c(count, concordance = 1 - (somer + 1) / 2, std = sqrt(ss / 4))
}

# On the shard: its own pairs and its rows' influence on them, kept in the
# entry, and its summary for the other shards.
shard_conc_local <- function(entry, beta) {
  st <- entry
  x <- shard_eta(st, beta, TRUE)
  n <- length(x)
  status <- numeric(n)
  status[st$fail] <- 1
  w <- if (is.null(st$wt)) rep.int(1, n) else st$wt
  view <- NULL
  count <- numeric(5L)
  if (n) {
    # The shard as one block of a fit on workers, its rows by stratum.
    s <- st$stratum
    first <- which(c(TRUE, changed(s)))
    view <- new.env(parent = emptyenv())
    view$data <- list(blocks = list(list(
      id = 1L, time = st$g, status = status, wt = st$wt, stratum = s,
      part_stratum = s[first], part_first = first,
      part_last = c(first[-1L] - 1L, n))))
    view$fit <- list(list(eta = x))
    count <- wk_conc_local(view)[[1L]]$count
    view$conc[[1L]]$parts <- NULL
  }
  # The rows at risk of some failure: their places, scores and weights.
  k <- which(st$g > 0L)
  pos <- 2L * st$g[k] + (1L - as.integer(status[k]))
  o <- order(pos, x[k], method = "radix")
  pos <- pos[o]
  xk <- x[k][o]
  wk <- w[k][o]
  if (length(pos)) {
    new <- c(TRUE, changed(pos) | changed(xk))
    wk <- rowsum(wk, cumsum(new), reorder = FALSE)[, 1L]
    pos <- pos[new]
    xk <- xk[new]
  }
  st$conc <- list(view = view, x = x, status = status)
  list(count = count, summary = list(pos = pos, x = xk, w = unname(wk)))
}

# On the shard: its pairs with the other shards' rows (`summaries`, the
# shards' summaries in their fixed order; this shard's is number `rank`).
# Its rows' influence gains them; back come the counts in survival's
# orientation (concordant, discordant, tied on x, on time, on both).
shard_conc_cross <- function(entry, summaries, rank) {
  st <- entry
  out <- numeric(5L)
  view <- st$conc$view
  if (is.null(view)) return(out)
  cc <- view$conc[[1L]]
  x <- st$conc$x
  g <- st$g
  ts <- st$time_stratum
  others <- summaries[-rank]
  fpos <- unlist(lapply(others, `[[`, "pos"), use.names = FALSE)
  fx <- unlist(lapply(others, `[[`, "x"), use.names = FALSE)
  fw <- unlist(lapply(others, `[[`, "w"), use.names = FALSE)
  frank <- rep.int(seq_along(summaries)[-rank], lengths(lapply(others, `[[`, "pos")))
  fs <- ts[fpos %/% 2L]
  f <- st$fail
  wf <- cc$w[f]
  # Its failures against the other shards' rows at later places.
  if (length(f) && length(fpos)) {
    pf <- 2L * g[f]
    r <- ranks_across(-pf, -ts[g[f]], x[f], -fpos, -fs, fx, fw)
    cc$imat[f, ] <- cc$imat[f, , drop = FALSE] + cbind(r$gt, r$lt, r$eq)
    out[1:3] <- c(sum(wf * r$gt), sum(wf * r$lt), sum(wf * r$eq))
  }
  # Its rows against the other shards' failures at earlier places.
  ff <- which(fpos %% 2L == 0L)
  k <- which(g > 0L)
  if (length(k) && length(ff)) {
    pk <- 2L * g[k] + (1L - as.integer(st$conc$status[k]))
    r <- ranks_across(pk, ts[g[k]], x[k], fpos[ff], fs[ff], fx[ff], fw[ff])
    cc$imat[k, ] <- cc$imat[k, , drop = FALSE] + cbind(r$lt, r$gt, r$eq)
  }
  # Its failures tied on time with those of the shards before it.
  ff <- ff[frank[ff] < rank]
  if (length(f) && length(ff)) {
    nf <- length(f)
    pf <- 2L * g[f]
    at <- dense_rank(c(pf, fpos[ff]))
    same_t <- weight_bins(at[-seq_len(nf)], fw[ff], max(at))[at[seq_len(nf)]]
    at <- dense_rank(c(pf, fpos[ff]), c(x[f], fx[ff]))
    same_tx <- weight_bins(at[-seq_len(nf)], fw[ff], max(at))[at[seq_len(nf)]]
    out[4:5] <- c(sum(wf * (same_t - same_tx)), sum(wf * same_tx))
  }
  view$conc[[1L]] <- cc
  out
}

# On the shard: the sum of squares of its rows' dfbeta (wk_conc_var()), or
# with clusters (`by`, the rows' clusters by value) their sums by cluster;
# the kept influence goes.
shard_conc_var <- function(entry, npair, somer, by = NULL) {
  st <- entry
  view <- st$conc$view
  st$conc <- NULL
  if (is.null(by)) return(if (is.null(view)) 0 else wk_conc_var(view, npair, somer))
  if (is.null(view)) return(list(keys = NULL, s = numeric(0)))
  d <- conc_dfbeta(view$conc[[1L]], npair, somer)
  keys <- sort(unique(st[[by]]))
  list(keys = keys, s = unname(rowsum(d, match(st[[by]], keys), reorder = TRUE)[, 1L]))
}

# For each query (time qt, stratum qs, score qx), the weights of the data
# (dt, ds, dx, dw) of its stratum at a strictly earlier time, with a score
# below (lt), equal to (eq) and above (gt) its own.  Times and strata
# ascend together (strata are runs of the times).  The queries and the data
# are put in one sequence by time (a query before the data of its time),
# each element keyed by the rank of its score within the strata in order,
# so that lower_sums() gives each query the data before it with a smaller
# key: those of its stratum with a smaller score, and every datum of an
# earlier stratum, taken off with the running total at its stratum's start.
ranks_across <- function(qt, qs, qx, dt, ds, dx, dw) {
  nq <- length(qt)
  m <- nq + length(dt)
  o <- order(c(qt, dt), rep.int(0:1, c(nq, length(dt))), method = "radix")
  s <- c(qs, ds)[o]
  v <- dense_rank(c(qs, ds), c(qx, dx))[o] - 1L
  w <- c(numeric(nq), dw)[o]
  kind <- if (all(w == 0 | w == 1)) 2L else 0L
  lower <- lower_sums(v, list(if (kind == 2L) as.integer(w) else w), kind)[[1L]]
  run <- c(0, cumsum(w))
  start <- run[match(s, s)]
  before <- run[seq_len(m)] - start
  # the data before each element with its key
  ov <- order(v, method = "radix")
  rv <- c(0, cumsum(w[ov]))
  vs <- v[ov]
  eq <- numeric(m)
  eq[ov] <- rv[seq_len(m)] - rv[match(vs, vs)]
  lt <- lower - start
  q <- integer(m)
  q[o] <- seq_len(m)
  q <- q[seq_len(nq)]
  list(lt = lt[q], eq = eq[q], gt = (before - lt - eq)[q])
}
