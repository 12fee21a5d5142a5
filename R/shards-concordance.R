# The concordance at the fit (fit$concordance) of a shard fit, counted
# where the rows are, with the numbers one process gives for the combined
# data.
#
# A shard holds any rows of any stratum, so its rows are not a contiguous
# run of the sorted data (as a block of a fit on workers is).  Every row is
# given a place in the order of the failure times instead: pos = 2 g +
# (censored), g the number of the last failure time of all shards in its
# stratum at or before its time (shard_index()'s g; the failure times are
# numbered stratum by stratum, so places are too).  A row is compared with a
# failure, as one process compares them, exactly when its place is after
# the failure's within the stratum: a failure's place is 2 g, a row censored
# at that time or any row of a later time has a larger one, and another
# failure of that time the same one.  A (start, stop] row has a place of
# entry too, 2 e + 1 for e the last failure time at or before its start,
# and is compared with the failures at places between the two.
#
# The pairs are then counted by ranges of the linear predictor, one range
# per node: the shards send the place, score and weight of each of their
# rows at risk of some failure (never the covariates), the coordinator cuts
# the scores into ranges of about equal rows (equal scores in one range) and
# sends each node one range's rows of all shards, with the weights of the
# other ranges per place.  A node counts the pairs within its range, and
# every row's influence on them, with wk_conc_local() (the per-block count
# of a fit on workers, on its range as one block, g as the time); a pair
# across ranges is concordant or discordant by the ranges alone, so it is
# counted from the per-place weights of the ranges below and above (of
# their rows' places, and of their entries), and the failures tied on time
# across ranges by the failure's range with those below it.  Each pair is
# counted once.  Then each node sums the squares of
# its rows' dfbeta (wk_conc_var()), or by cluster when the fit has clusters,
# added on the coordinator by the clusters' values.  The ranges' rows are
# in the shards' fixed order and the sums are added in the ranges' order,
# so that the result depends on the data alone, not on which node holds
# which shard; the coordinator holds each row at risk once as three numbers
# (one more with clusters, one more for (start, stop] rows) and per range
# one or two weights per place.

# The seven numbers of fit$concordance, as concordance_counts() gives them
# in one process, at the scaled coefficients `beta` (all columns, 0 for the
# aliased ones); `by` names the rows' clusters on the shards ("cluster",
# "id") or is NULL.
shards_fit_concordance <- function(handle, beta, ord, by = NULL, counting = FALSE) {
  pts <- workers_apply(handle, "shard_conc_points",
                       common = list(beta = beta, by = by, counting = counting),
                       what = "sending the scores of its rows at risk")[ord]
  field <- function(f) unlist(lapply(pts, `[[`, f), use.names = FALSE)
  pos <- field("pos")
  x <- field("x")
  w <- field("w")
  clusters <- if (!is.null(by)) field("cluster")
  enter <- field("enter")
  places <- pts[[1L]]$places
  pts <- NULL
  # Ranges of about equal rows, (cuts[r - 1], cuts[r]].
  K <- length(handle$nodes)
  n <- length(x)
  cuts <- unique(sort(x, method = "radix")[pmax(1L, (n * seq_len(K - 1L)) %/% K)])
  range <- findInterval(x, cuts, left.open = TRUE) + 1L
  rows <- split(seq_len(n), factor(range, levels = seq_len(K)))
  # Each range's weights per place, and the ranges' below and above each.
  bins <- function(at) {
    H <- lapply(rows, function(r) if (is.null(w)) as.double(tabulate(at[r], places))
                                  else weight_bins(at[r], w[r], places))
    below <- above <- vector("list", K)
    below[[1L]] <- above[[K]] <- numeric(places)
    for (r in seq_len(K - 1L)) below[[r + 1L]] <- below[[r]] + H[[r]]
    for (r in rev(seq_len(K - 1L))) above[[r]] <- above[[r + 1L]] + H[[r + 1L]]
    list(below = below, above = above)
  }
  out <- bins(pos)
  # (start, stop] rows: and their weights per place of entry.
  into <- if (!is.null(enter)) bins(enter)
  each <- lapply(seq_len(K), function(r) {
    i <- rows[[r]]
    list(pos = pos[i], x = x[i], w = w[i], cluster = clusters[i], enter = enter[i],
         below = out$below[[r]], above = out$above[[r]],
         below_in = into$below[[r]], above_in = into$above[[r]])
  })
  pos <- x <- w <- clusters <- enter <- rows <- out <- into <- NULL
  r2 <- workers_apply(handle, "shard_conc_range", each = each,
                      what = "counting the concordant pairs of a range of scores")
  each <- NULL
  count <- numeric(5L)
  for (r in seq_len(K)) count <- count + r2[[r]]
  npair <- sum(count[1:3])
  somer <- (count[1L] - count[2L]) / npair
  r3 <- workers_apply(handle, "shard_conc_var",
                      common = list(npair = npair, somer = somer),
                      what = "summing the concordance's influence")
  ss <- 0
  if (is.null(by)) {
    # (a node without rows of a range sends NULL, which adds 0)
    for (r in seq_len(K)) ss <- ss + sum(r3[[r]])
  } else {
    # One dfbeta per cluster, whichever ranges its rows are in.
    keys <- sort(unique(unlist(lapply(r3, `[[`, "keys"))))
    D <- numeric(length(keys))
    for (r in seq_len(K)) {
      i <- match(r3[[r]]$keys, keys)
      D[i] <- D[i] + r3[[r]]$s
    }
    ss <- sum(D^2)
  }
  # As concordance_fit(reverse = TRUE): a higher risk score predicts an
  # earlier failure.
  count <- count[c(2L, 1L, 3L, 4L, 5L)]
  names(count) <- c("concordant", "discordant", "tied.x", "tied.y", "tied.xy")
  c(count, concordance = 1 - (somer + 1) / 2, std = sqrt(ss / 4))
}

# On the shard: the place, score and case weight (NULL without) of each of
# its rows at risk of some failure, its cluster's value with `by`, and the
# number of places.
shard_conc_points <- function(entry, beta, by = NULL, counting = FALSE) {
  st <- entry
  # (right-censored rows may have a layout of (start, stop] rows too, for
  # wide linear predictors, whose entries are all 0)
  enter <- if (counting) st$L$enter
  k <- if (counting) st$L$held else which(st$g > 0L)
  censored <- rep.int(1L, length(k))
  censored[match(st$fail, k)] <- 0L
  # (start, stop] rows: the place after which a row is at risk, 2 e + 1 for
  # e the last failure time at or before its start (the place before its
  # stratum's first failure time when there is none).
  if (!is.null(enter)) {
    e <- enter[k]
    e[e == 0L] <- match(st$time_stratum, st$time_stratum)[st$g[k][e == 0L]] - 1L
  }
  list(pos = 2L * st$g[k] + censored, x = shard_eta(st, beta, TRUE)[k],
       w = if (!is.null(st$wt)) st$wt[k], cluster = if (!is.null(by)) st[[by]][k],
       enter = if (!is.null(enter)) 2L * e + 1L, places = 2L * st$m + 1L)
}

# On a node: the pairs of the rows of one range of scores (`pos`, `x`, `w`
# and `cluster` as shard_conc_points() gives them, of all shards), among
# themselves and with the other ranges, whose weights per place are `below`
# and `above`.  Each row's influence is kept in the entry; back come the
# counts in survival's orientation (concordant, discordant, tied on x, on
# time, on both).
shard_conc_range <- function(entry, pos, x, w = NULL, cluster = NULL, enter = NULL,
                             below, above, below_in = NULL, above_in = NULL) {
  st <- entry
  st$conc <- NULL
  n <- length(pos)
  if (!n) return(numeric(5L))
  o <- order(pos, method = "radix")
  pos <- pos[o]
  x <- x[o]
  if (!is.null(w)) w <- w[o]
  if (!is.null(enter)) enter <- enter[o]
  g <- pos %/% 2L
  fail <- which(pos %% 2L == 0L)
  status <- numeric(n)
  status[fail] <- 1
  ts <- st$time_stratum
  s <- ts[g]
  first <- which(c(TRUE, changed(s)))
  view <- new.env(parent = emptyenv())
  view$data <- list(blocks = list(list(
    id = 1L, start = if (!is.null(enter)) (enter - 1L) %/% 2L, time = g, status = status,
    wt = w, stratum = s, part_stratum = s[first],
    part_first = first, part_last = c(first[-1L] - 1L, n))))
  view$fit <- list(list(eta = x))
  count <- wk_conc_local(view)[[1L]]$count
  cc <- view$conc[[1L]]
  cc$parts <- NULL
  # The other ranges' weights after a failure's place and their failures'
  # weights before a row's, within its stratum (places 2 g and 2 g + 1 of
  # the stratum's failure times g).
  nt <- length(ts)
  ends <- c(which(changed(ts)), nt)
  last <- 2L * ends[match(ts, ts[ends])] + 1L
  start <- 2L * match(ts, ts)
  even <- seq_along(below) %% 2L == 0L
  p <- pos[fail]
  if (is.null(enter)) {
    after <- function(v, v_in) {
      rc <- c(rev(cumsum(rev(v))), 0)
      rc[p + 1L] - rc[last[g[fail]] + 1L]
    }
    from <- start[g]
  } else {
    # (start, stop] rows: those entered before the failure's place less
    # those out by it.
    after <- function(v, v_in) {
      s0 <- start[g[fail]]
      fe <- c(0, cumsum(v_in))
      fx <- c(0, cumsum(v))
      (fe[p] - fe[s0 - 1L]) - (fx[p + 1L] - fx[s0])
    }
    from <- enter + 1L
  }
  before <- function(v) {
    fc <- c(0, cumsum(v * even))
    fc[pos] - fc[from]
  }
  gt <- after(above, above_in)
  lt <- after(below, below_in)
  cc$imat[fail, 1L] <- cc$imat[fail, 1L] + gt
  cc$imat[fail, 2L] <- cc$imat[fail, 2L] + lt
  cc$imat[, 1L] <- cc$imat[, 1L] + before(below)
  cc$imat[, 2L] <- cc$imat[, 2L] + before(above)
  wf <- cc$w[fail]
  count <- count + c(sum(wf * gt), sum(wf * lt), 0, sum(wf * below[pos[fail]]), 0)
  view$conc[[1L]] <- cc
  st$conc <- list(view = view, cluster = if (!is.null(cluster)) cluster[o])
  count
}

# On a node: the sum of squares of its range's rows' dfbeta
# (wk_conc_var()), or with clusters their sums by cluster; the kept
# influence goes.
shard_conc_var <- function(entry, npair, somer) {
  st <- entry
  kept <- st$conc
  st$conc <- NULL
  if (is.null(kept)) return(NULL)
  if (is.null(kept$cluster)) return(wk_conc_var(kept$view, npair, somer))
  d <- conc_dfbeta(kept$view$conc[[1L]], npair, somer)
  keys <- sort(unique(kept$cluster))
  list(keys = keys, s = unname(rowsum(d, match(kept$cluster, keys), reorder = TRUE)[, 1L]))
}
