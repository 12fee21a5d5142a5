# Fits of rows that the workers of a `parallel` cluster hold themselves: each
# worker reads its own shard (a site's file, a slice of a larger table) into
# a data frame of its global environment, and pelisk(formula, data =
# worker_data(cl, "d")) fits the model of all the shards together.  No row
# crosses between the processes: the workers send the coordinator their
# shard's descriptions (columns, levels, strata, column totals, distinct
# failure times, and for the merging of times equal up to rounding their
# distinct times) once, and per evaluation of the model their sums per
# failure time; the coordinator sends them coefficients and
# per-failure-time scalars.
#
# The arithmetic is the cumulative engine's (risksets.R, efron.R), split at
# the sums over risk sets.  For failure time j of a stratum (all shards),
# with risk scores w = exp(eta - c) on one shift c,
#   S_j = sum of w over the rows at risk,  A_j = sum of w x over them,
#   F_j = sum of w over the failing rows,  B_j = sum of w x over them,
# are sums over the shards, from which the coordinator forms Efron's sums
# (sumInv, sumLInv, ...), the log-likelihood, the score and the part of the
# information made of the A's and B's.  The rest of the information,
# X' diag(v) X with v_k = w_k H_k (less w_k sumLInv_j / d_j for a failing
# row of a tie), needs the cumulative sums H of all shards: a second round
# sends every worker the per-failure-time H and gets back its p x p
# cross-product.  One evaluation moves O(m p) numbers for m failure times.
#
# Every sum over the shards is taken in one fixed order of the shards (by
# their contents, not by the nodes that hold them or the order of their
# replies), so that a fit of the same shards is the same to the last bit.

# The data frames named `name` in the global environments of the workers of
# cluster `cl`, as the `data` of pelisk().
worker_data <- function(cl, name = "d") {
  if (!inherits(cl, "cluster") || !length(cl))
    arg_error("cl", "must be a cluster of the parallel package with at least one node")
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name))
    arg_error("name", "must be the name of a data frame on the workers, one string")
  structure(list(cl = cl, name = name), class = "pelisk_worker_data")
}

print.pelisk_worker_data <- function(x, ...) {
  cat(sprintf("data frame `%s` on each of %d workers\n", x$name, length(x$cl)))
  invisible(x)
}

# --- talking to the workers -------------------------------------------------
#
# Through the pool of workers.R: every node gets an entry under the fit's
# key (holding only the name of its data frame), and the description, the
# preparation and the evaluations run on that entry with workers_apply(),
# which checks that each reply comes from the node, and the node's own
# entry, it was sent to.  The functions below (shard_*) run on the nodes,
# called by name, and keep the shard's
# state in the entry.

# The shard's data frame with its logical columns as factors (FALSE, TRUE),
# coded as model.matrix() codes a logical on the combined data whatever
# values this shard holds.
shard_frame_data <- function(name, d = shard_raw_data(name)) {
  for (v in names(d)) if (is.logical(d[[v]]))
    d[[v]] <- factor(d[[v]], levels = c(FALSE, TRUE))
  d
}

shard_raw_data <- function(name) {
  if (!exists(name, envir = globalenv(), inherits = FALSE))
    stop(sprintf("no data frame `%s` in its global environment", name))
  d <- get(name, envir = globalenv(), inherits = FALSE)
  if (!is.data.frame(d)) stop(sprintf("`%s` is not a data frame", name))
  d
}

# The formula is evaluated on the worker among its global variables, with
# survival's Surv() and strata() at hand whether or not it attached survival.
shard_model_frame <- function(Terms, d, na.action, xlev = NULL, coding = NULL,
                              weights = NULL, cluster = NULL, id = NULL) {
  env <- new.env(parent = globalenv())
  env$Surv <- if (is.null(coding)) survival::Surv else shard_surv(coding)
  env$strata <- survival::strata
  environment(Terms) <- env
  # The case weights' expression (a column of the shard, as a rule) is
  # evaluated among the shard's columns, as model.frame() evaluates it.
  do.call(stats::model.frame, list(Terms, data = d,
    na.action = if (is.null(na.action)) stats::na.omit else na.action,
    xlev = xlev, weights = weights, cluster = cluster, id = id))
}

# The status argument of the response Surv(time, status) (or event =) of
# Terms, or NULL when the response is not such a call.
surv_status_expr <- function(Terms) {
  resp <- Terms[[2L]]
  if (!is.call(resp) || !deparse1(resp[[1L]]) %in% c("Surv", "survival::Surv"))
    return(NULL)
  mc <- tryCatch(match.call(survival::Surv, resp), error = function(e) NULL)
  if (is.null(mc)) return(NULL)
  if (!is.null(mc$event)) return(mc$event)
  if (!is.null(mc$time2) && (is.null(mc$type) || mc$type %in% c("right", "left")))
    return(mc$time2)
  NULL
}

# Surv() reads a numeric status as coded 1/2 when its largest value is 2,
# and as 0/1 otherwise: on the combined data, not on each shard.  What a
# shard holds of it: its largest value and whether it has zeros, twos and
# other values.  NULL when the status is not numeric (or cannot be read
# yet: shard_describe() names what is missing).
shard_status <- function(entry, Terms, name) {
  ev <- surv_status_expr(Terms)
  if (is.null(ev)) return(NULL)
  d <- shard_raw_data(name)
  env <- new.env(parent = globalenv())
  v <- tryCatch(eval(ev, d, env), error = function(e) NULL)
  if (!is.numeric(v) || is.factor(v)) return(NULL)
  v <- v[!is.na(v)]
  if (!length(v)) return(NULL)
  list(max = max(v), zero = any(v == 0), two = any(v == 2),
       one = any(v == 1), other = sum(!v %in% c(0, 1, 2)))
}

# Surv() on a shard with the coding the combined data have: with "12" the
# status is passed less one (so that Surv() reads it as 0/1 and converts a
# value other than 1 or 2 to NA), with "01" values other than 0 and 1 are
# NA before Surv() could read a shard whose largest value is 2 as 1/2.
shard_surv <- function(coding) {
  recode <- function(v) {
    if (!is.numeric(v) || is.factor(v)) return(v)
    if (coding == "12") return(v - 1)
    v[!is.na(v) & !v %in% c(0, 1)] <- NA
    v
  }
  function(time, time2, event, type, origin = 0) {
    args <- list()
    if (!missing(time)) args$time <- time
    if (!missing(time2)) args$time2 <- time2
    if (!missing(event)) args$event <- recode(event)
    else if (!missing(time2) && (missing(type) || type %in% c("right", "left")))
      args$time2 <- recode(time2)
    if (!missing(type)) args$type <- type
    args$origin <- origin
    do.call(survival::Surv, args)
  }
}

# The status coding of the combined data from the shards' shard_status():
# "12" when the largest value of all is 2, "01" otherwise, NULL when the
# status is not numeric.  A status with 0s on some rows and 2s on others
# mixes the two codings and is refused, naming the workers.
shard_status_coding <- function(info, Terms) {
  have <- !vapply(info, is.null, NA)
  if (!any(have)) return(NULL)
  var <- deparse1(surv_status_expr(Terms))
  top <- max(vapply(info[have], `[[`, 0, "max"))
  coding <- if (top == 2) "12" else "01"
  flag <- function(f) which(vapply(info, function(i) !is.null(i) && isTRUE(i[[f]]), NA))
  if (coding == "12" && length(flag("zero")))
    pelisk_abort("data", sprintf(paste(
      "`%s` mixes two codings of the status: 0 (censored, with 0/1) on",
      "worker %s and 2 (an event, with 1/2) on worker %s; code it the same",
      "way on every shard"), var, paste(flag("zero"), collapse = ", "),
      paste(flag("two"), collapse = ", ")), term = var, arg = "data")
  bad <- vapply(info, function(i) {
    if (is.null(i)) return(0)
    i$other + (if (coding == "01") i$two else 0)
  }, 0)
  if (any(bad > 0))
    pelisk_warn("data", sprintf(paste(
      "`%s` has values other than %s on worker %s; those rows are missing,",
      "as Surv() makes them"), var, if (coding == "12") "1 and 2" else "0 and 1",
      paste(which(bad > 0), collapse = ", ")), term = var)
  coding
}

# The first look at a shard: which variables it has and of what kind, the
# levels of its factors, and which terms have a coding computed from the
# data.
shard_describe <- function(entry, Terms, name, na.action, coding = NULL,
                           weights = NULL, cluster = NULL, id = NULL) {
  d <- shard_raw_data(name)
  vars <- unique(c(all.vars(Terms), all.vars(weights), all.vars(cluster),
                   all.vars(id)))
  have <- vars %in% names(d) |
    vapply(vars, exists, NA, envir = globalenv())
  columns <- lapply(vars[vars %in% names(d)], function(v) {
    x <- d[[v]]
    list(class = paste(class(x), collapse = "/"), type = typeof(x),
         levels = if (is.factor(x)) levels(x))
  })
  names(columns) <- vars[vars %in% names(d)]
  if (!all(have))
    return(list(missing = vars[!have], columns = columns))
  mf <- shard_model_frame(Terms, shard_frame_data(name, d), na.action,
                          coding = coding, weights = weights, cluster = cluster,
                          id = id)
  d <- NULL
  # The frame waits in the entry for the agreed levels (shard_prepare()).
  entry$mf <- mf
  tm <- terms(mf)
  pv <- as.list(attr(tm, "predvars"))[-1L]
  vv <- as.list(attr(tm, "variables"))[-1L]
  dependent <- if (length(pv) == length(vv))
    vapply(vv, deparse1, "")[!mapply(identical, pv, vv)] else character(0)
  lev <- lapply(mf, function(x)
    if (is.factor(x)) levels(x) else if (is.character(x)) sort(unique(x)))
  lev <- lev[!vapply(lev, is.null, NA)]
  wt <- model.weights(mf)
  list(missing = character(0), columns = columns, dependent = dependent,
       levels = lev, rows = nrow(mf), response = class(mf[[1L]]),
       type = attr(mf[[1L]], "type"), classes = attr(tm, "dataClasses"),
       weights = if (!is.null(wt)) list(numeric = is.numeric(wt),
         bad = if (is.numeric(wt)) sum(!is.finite(wt) | wt <= 0) else NA,
         fractional = is.numeric(wt) && any(is.finite(wt) & wt != floor(wt))))
}

# The model frame (shard_describe()'s) with the agreed levels `xlev`, as
# model.frame(xlev =) sets them, and the shard's response, strata and model
# matrix, kept in the node's entry.  Returns what the
# coordinator needs to agree the strata, the centring and the scaling and
# to order the shards.
shard_prepare <- function(entry, Terms, xlev, timefix) {
  mf <- entry$mf
  entry$mf <- NULL
  for (v in intersect(names(xlev), names(mf))) {
    x <- mf[[v]]
    if (is.factor(x) || is.character(x))
      mf[[v]] <- factor(as.character(x), levels = xlev[[v]])
  }
  y <- mf[[1L]]
  if (!inherits(y, "Surv")) stop("the response is not a Surv() object")
  check_response_type(y)
  check_response_values(y, deparse1(Terms[[2L]]))
  sp <- strata_parts(Terms, mf)
  xterms <- predictor_terms(Terms, sp$terms)
  MM <- model.matrix(xterms, mf)
  contrasts <- attr(MM, "contrasts")
  assign <- attr(MM, "assign")[-1L]
  MM <- MM[, -1L, drop = FALSE]
  rownames(MM) <- NULL
  if (length(MM)) check_covariates(MM, seq_len(ncol(MM)))
  offset <- model.offset(mf)
  if (is.null(offset)) offset <- numeric(nrow(MM))
  if (!all(is.finite(offset))) stop("the offset has non-finite values")
  n <- nrow(MM)
  wt <- model.weights(mf)
  if (!is.null(wt)) wt <- as.double(wt)
  # Strata: stratum_factor() numbers the combinations of this shard; each
  # is identified across shards by its levels' numbers in the agreed levels
  # (integers, exact however many strata the levels multiply to) and
  # labelled as stratum_factor() labels it.
  if (length(sp$parts)) {
    sf <- stratum_factor(sp$parts, n)
    code <- as.integer(sf)
    at <- match(seq_len(nlevels(sf)), code)
    tuples <- vapply(sp$parts, function(f) as.integer(f)[at], integer(length(at)))
    tuples <- matrix(tuples, nrow = length(at))
    labels <- part_levels(sp$parts[[1L]])[tuples[, 1L]]
    for (i in seq_along(sp$parts)[-1L])
      labels <- paste(labels, part_levels(sp$parts[[i]])[tuples[, i]], sep = ", ")
  } else {
    code <- rep.int(1L, n)
    tuples <- matrix(1L, 1L, 1L)
    labels <- "(all)"
  }
  keys <- apply(tuples, 1L, paste, collapse = ":")
  m <- unclass(y)
  # (start, stop] rows: their stop times are the times, and their starts
  # go with them.
  counting <- identical(attr(y, "type"), "counting")
  time <- m[, if (counting) "stop" else "time"]
  start <- if (counting) m[, "start"]
  status <- m[, "status"]
  coded <- vapply(seq_len(ncol(MM)), function(j)
    all(MM[, j] == 0 | MM[, j] == 1 | MM[, j] == -1), NA)
  st <- entry
  st$MM <- MM
  st$time <- time
  st$start <- start
  st$status <- status
  st$code <- code
  st$keys <- keys
  st$offset <- offset
  st$wt <- wt
  # The robust variance's clusters, by value (a factor's by its labels,
  # which may be numbered differently on another shard).
  by_value <- function(v) if (is.factor(v)) as.character(v) else v
  st$cluster <- by_value(mf[["(cluster)"]])
  st$id <- by_value(mf[["(id)"]])
  # With case weights, the sums for the centring and the strata's means are
  # weighted, as fit_means() takes them in one process.
  wm <- if (is.null(wt)) MM else MM * wt
  list(n = n, nevent = sum(status), colnames = colnames(MM),
       wsums = if (!is.null(wt)) colSums(wm), wtotal = if (!is.null(wt)) sum(wt),
       wsumsq = if (!is.null(wt)) colSums(wm * MM),
       wevent = if (!is.null(wt)) sum(wt[status == 1]),
       contrasts = contrasts, assign = assign,
       sums = colSums(MM), sumsq = colSums(MM * MM),
       maxabs = if (n) apply(abs(MM), 2L, max) else rep(0, ncol(MM)),
       coded = coded, offset_sum = sum(offset),
       keys = keys, tuples = tuples, labels = labels,
       times = if (timefix) sort(unique(c(start, time)[is.finite(c(start, time))])),
       stratum_sums = rowsum(wm, code, reorder = TRUE),
       stratum_n = if (is.null(wt)) tabulate(code, length(keys))
                   else group_total(wt, code, length(keys)),
       clusters = if (!is.null(st$cluster)) sort(unique(st$cluster)),
       ids = if (!is.null(st$id)) sort(unique(st$id)),
       event_ids = if (!is.null(st$id)) st$id[status == 1],
       fingerprint = c(n, sum(status), sum(time), if (counting) sum(start),
                       colSums(MM), sum(offset),
                       if (!is.null(wt)) sum(wt)))
}

# Sums of v within groups 1..m (0 for a group without rows).
group_total <- function(v, g, m) {
  out <- numeric(m)
  if (length(v)) {
    r <- rowsum(v, g)
    out[as.integer(rownames(r))] <- r[, 1L]
  }
  out
}

# The shard's times with the near-equal times of all shards merged (`from`
# replaced by `to`), and its distinct failure times per stratum.
shard_failure_times <- function(entry, from, to) {
  st <- entry
  if (length(from)) {
    i <- match(st$time, from)
    hit <- !is.na(i)
    st$time[hit] <- to[i[hit]]
    if (!is.null(st$start)) {
      i <- match(st$start, from)
      hit <- !is.na(i)
      st$start[hit] <- to[i[hit]]
    }
  }
  out <- lapply(seq_along(st$keys), function(s)
    sort(unique(st$time[st$code == s & st$status == 1])))
  # (start, stop] rows that the merging leaves without length (as
  # merge_times() refuses them in one process): the first, and its interval.
  if (!is.null(st$start) && any(st$start >= st$time)) {
    k <- which(st$start >= st$time)[1L]
    attr(out, "empty") <- c(row = k, start = st$start[k], stop = st$time[k])
  }
  out
}

# aeqSurv()'s merging of times that differ by rounding, on the distinct
# times of all shards: the times it moves and where to.
shard_timefix <- function(times, tolerance = sqrt(.Machine$double.eps)) {
  y <- sort(unique(unlist(times)))
  dy <- diff(y)
  tied <- (dy <= tolerance) | (dy / mean(abs(y)) <= tolerance)
  if (!any(tied)) return(list(from = numeric(0), to = numeric(0)))
  cuts <- y[c(TRUE, !tied)]
  from <- y[-1L][tied]
  list(from = from, to = cuts[findInterval(from, cuts)])
}

# The sorted, scaled and centred covariates of a shard and its place in the
# failure times of all shards: `times` lists the distinct failure times of
# every agreed stratum (all shards), `keys` the strata's keys.  The rows are
# kept by stratum and by descending time (at equal times the censored rows
# ahead of the failing ones), so that the rows at risk at any time are the
# first rows of the stratum's run and every sum over a risk set is a running
# sum read at its end; the failing rows at a time are the last rows before
# that end.  Per stratum the layout holds its run of rows, the failure
# times of all shards whose risk set holds any of its rows (jj) and where
# each risk set ends in the run (pos).  Each row gets the number g of the
# last failure time of its stratum whose risk set holds it (0 for none); a
# failing row's g is its own failure time.
shard_index <- function(entry, keys, times, means, sc, offset_mean) {
  st <- entry
  code <- match(st$keys, keys)[st$code]
  o <- order(code, -st$time, st$status, method = "radix")
  code <- code[o]
  time <- st$time[o]
  status <- st$status[o]
  start <- if (!is.null(st$start)) st$start[o]
  enter <- integer(length(o))
  p <- ncol(st$MM)
  xs <- if (p) do.call(cbind, lapply(seq_len(p), function(j)
    st$MM[o, j] / sc[j] - means[j] / sc[j])) else matrix(0, length(o), 0L)
  st$MM <- NULL
  base <- c(0L, cumsum(lengths(times)))
  g <- integer(length(o))
  sizes <- tabulate(code, length(keys))
  hi <- cumsum(sizes)
  lo <- hi - sizes + 1L
  layout <- list()
  for (s in which(sizes > 0L)) {
    r <- lo[s]:hi[s]
    ts <- times[[s]]
    if (!length(ts)) next
    g[r] <- findInterval(time[r], ts)
    g[r][g[r] > 0L] <- g[r][g[r] > 0L] + base[s]
    # (start, stop] rows: the last failure time at or before the start.
    if (!is.null(start)) {
      e <- findInterval(start[r], ts)
      enter[r] <- ifelse(e > 0L, e + base[s], 0L)
    }
    # Rows at or after each failure time: the run's length less the rows
    # before it (the run, reversed, is in ascending time).
    pos <- length(r) - findInterval(ts, rev(time[r]), left.open = TRUE)
    k <- which(pos > 0L)
    if (length(k))
      layout[[length(layout) + 1L]] <- list(lo = lo[s], hi = hi[s],
                                            jj = base[s] + k, pos = pos[k])
  }
  fail <- which(status == 1)
  st$xs <- xs
  st$off <- st$offset[o] - offset_mean
  st$g <- g
  st$fail <- fail
  st$gf <- g[fail]
  st$m <- base[length(base)]
  st$layout <- layout
  st$held <- g > 0L
  st$time_stratum <- rep.int(seq_along(times), lengths(times))
  if (!is.null(st$wt)) {
    st$wt <- st$wt[o]
    st$wfail <- st$wt[fail]
  }
  if (!is.null(st$cluster)) st$cluster <- st$cluster[o]
  if (!is.null(st$id)) st$id <- st$id[o]
  if (!is.null(start))
    st$L <- counting_block_layout(g, enter, status,
                                  rep.int(seq_along(times), lengths(times)))
  st$time <- st$status <- st$code <- st$offset <- st$start <- NULL
  list(event_x = if (is.null(st$wt)) colSums(xs[fail, , drop = FALSE])
                 else colSums(xs[fail, , drop = FALSE] * st$wfail),
       d = tabulate(st$gf, st$m),
       wd = if (!is.null(st$wt)) group_total(st$wfail, st$gf, st$m))
}

# The shard's failing rows at the ties of all shards (failure times `tied`):
# F and B are needed there only, as differences of the running sums at the
# end of the risk set and before the tie's failing rows.  Returns the
# shard's tied times.
shard_ties <- function(entry, tied) {
  st <- entry
  dl <- tabulate(st$gf, st$m)
  utf <- sort(unique(st$gf[st$gf %in% tied]))
  for (i in seq_along(st$layout)) {
    L <- st$layout[[i]]
    k <- which(L$jj %in% utf)
    L$tie <- match(L$jj[k], utf)
    L$tie_end <- L$pos[k]
    L$tie_before <- L$pos[k] - dl[L$jj[k]]
    st$layout[[i]] <- L
  }
  st$utf <- utf
  utf
}

# Sums of the rows after `before` up to `end` from their running sum.
run_between <- function(run, before, end) {
  out <- run[end]
  k <- before > 0L
  out[k] <- out[k] - run[before[k]]
  out
}

# The first round of an evaluation on a worker, at scaled coefficients
# beta: the shift c (see below), the sum of eta over its
# events, and per failure time of all shards S and, for the ties, F; with
# `full`, also A (transposed, p x m) and B (ties, rows as the shard's tied
# times).
shard_eval1 <- function(entry, beta, offset = TRUE, full = TRUE) {
  st <- entry
  eta <- drop(st$xs %*% beta)
  if (offset) eta <- eta + st$off
  n <- length(eta)
  # The shard's largest eta as its shift, or (its eta spread wider than
  # the band) the middle of its range, so that neither its largest score
  # nor the inverse square of its smallest total overflows.
  top <- if (n) max(eta) else NA_real_
  low <- if (n) min(eta) else NA_real_
  shift <- if (!n) 0 else if (top - low > riskset_band) (top + low) / 2 else top
  w <- exp(eta - shift)
  if (!is.null(st$wt)) w <- w * st$wt
  st$w <- w
  st$shift <- shift
  m <- st$m
  p <- ncol(st$xs)
  nt <- length(st$utf)
  S <- numeric(m)
  Fw <- numeric(nt)
  At <- if (full) matrix(0, p, m)
  B <- if (full) matrix(0, nt, p)
  whole <- length(st$layout) == 1L && st$layout[[1L]]$lo == 1L &&
    st$layout[[1L]]$hi == n
  for (L in st$layout) {
    r <- if (whole) NULL else L$lo:L$hi
    wr <- if (whole) w else w[r]
    run <- cumsum(wr)
    S[L$jj] <- run[L$pos]
    ties <- length(L$tie) > 0L
    if (ties) Fw[L$tie] <- run_between(run, L$tie_before, L$tie_end)
    if (full) {
      for (c in seq_len(p)) {
        run <- cumsum((if (whole) st$xs[, c] else st$xs[r, c]) * wr)
        At[c, L$jj] <- run[L$pos]
        if (ties) B[L$tie, c] <- run_between(run, L$tie_before, L$tie_end)
      }
    }
  }
  out <- list(shift = shift, top = top, low = low,
              eta_events = if (is.null(st$wt)) sum(eta[st$fail])
                           else sum(st$wfail * eta[st$fail]), S = S, F = Fw)
  if (full) {
    out$At <- At
    out$B <- B
  }
  out
}

# The second round: X' diag(v) X over the shard's rows for the cumulative
# sums of all shards, H (per failure time) and Hfail (H less sumLInv / d,
# for failing rows), on the coordinator's shift.
shard_eval2 <- function(entry, H, Hfail, shift) {
  st <- entry
  hv <- numeric(length(st$g))
  held <- st$held
  hv[held] <- H[st$g[held]]
  hv[st$fail] <- Hfail[st$gf]
  v <- st$w * exp(st$shift - shift) * hv
  wcrossprod(st$xs, v)
}

# --- the fit on the coordinator ----------------------------------------------

# The differences between the shards' descriptions that would code them
# differently, as an error naming the worker and the column.
shard_agree <- function(desc) {
  for (k in seq_along(desc)) {
    if (length(desc[[k]]$missing))
      pelisk_abort("data", sprintf(
        "worker %d: its data have no column %s", k,
        paste0("`", desc[[k]]$missing, "`", collapse = ", ")),
        worker = k, term = desc[[k]]$missing[1L])
  }
  ref <- desc[[1L]]$columns
  kind <- function(col) if (col$type %in% c("integer", "double") &&
                            !grepl("factor", col$class)) "numeric" else col$class
  for (k in seq_along(desc)[-1L]) {
    cols <- desc[[k]]$columns
    for (v in names(ref)) {
      a <- ref[[v]]
      b <- cols[[v]]
      if (!identical(kind(a), kind(b)))
        pelisk_abort("data", sprintf(paste(
          "worker %d: column `%s` is of class %s (%s) there but of class %s",
          "(%s) on worker 1; the shards must hold the same columns"),
          k, v, b$class, b$type, a$class, a$type), worker = k, term = v)
    }
  }
  for (k in seq_along(desc)) {
    dep <- desc[[k]]$dependent
    if (length(dep))
      pelisk_abort("model", sprintf(paste(
        "`%s`: its coding is computed from all the rows at once (as poly(),",
        "ns(), bs(), scale() and the like compute theirs), which no shard",
        "holds; compute such a column on the workers with coefficients",
        "agreed beforehand, or fit the combined data"), dep[1L]),
        term = dep[1L], arg = "formula")
  }
  for (k in seq_along(desc)) {
    if (!identical(desc[[k]]$response, "Surv"))
      pelisk_abort("data", sprintf(
        "worker %d: the response is not a Surv() object there", k), worker = k)
    if (!identical(desc[[k]]$type, desc[[1L]]$type))
      pelisk_abort("data", sprintf(paste(
        "worker %d: the response is of type \"%s\" there but \"%s\" on",
        "worker 1; every shard must give the same kind of response"),
        k, desc[[k]]$type, desc[[1L]]$type), worker = k, arg = "formula")
    if (!desc[[k]]$type %in% c("right", "counting"))
      pelisk_abort("model", paste(
        "a fit of data on the workers takes right-censored data,",
        "Surv(time, status), or (start, stop] data, Surv(start, stop, event)"),
        arg = "formula", worker = k)
  }
  invisible(TRUE)
}

# The levels every shard is coded with: for a factor the union of the
# shards' levels, in the order of the first shard's and then of the new
# ones of the next (as rbind() of the shards would give them); for a
# character column the sorted union (as factor() of the combined column).
# A strata() term of one variable has its levels in the order of that
# variable's values, as strata() of the combined column orders them: by
# number for a numeric variable, sorted for a character one, as the union
# of the factor's levels for a factor (strata() drops the levels a shard
# does not have); a term of several variables, in the order of the union.
shard_levels <- function(desc, Terms) {
  nm <- unique(unlist(lapply(desc, function(d) names(d$levels))))
  st <- survival::untangle.specials(Terms, "strata")$vars
  cols <- desc[[1L]]$columns
  out <- lapply(nm, function(v) {
    u <- unique(unlist(lapply(desc, function(d) d$levels[[v]])))
    if (v %in% names(cols) && cols[[v]]$type == "character") return(sort(u))
    if (!v %in% st) return(u)
    e <- str2lang(v)
    args <- as.list(e)[-1L]
    args <- args[is.null(names(args)) | !nzchar(names(args) %||% "")]
    if (length(args) != 1L || !is.name(args[[1L]])) return(u)
    col <- cols[[as.character(args[[1L]])]]
    if (is.null(col)) return(u)
    value <- sub("^[^=]*=", "", u)
    if (col$type %in% c("integer", "double") && !grepl("factor", col$class)) {
      num <- suppressWarnings(as.numeric(value))
      if (!anyNA(num)) return(u[order(num)])
    }
    if (col$type == "character") return(u[order(value)])
    if (grepl("factor", col$class)) {
      lv <- unique(unlist(lapply(desc, function(d)
        d$columns[[as.character(args[[1L]])]]$levels)))
      at <- match(value, lv)
      if (!anyNA(at)) return(u[order(at)])
    }
    u
  })
  names(out) <- nm
  out
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# On a worker: Efron's sums (efron_event_sums(), the step every fit shares)
# of the tied failure times it was dealt, from their risk totals S, mean
# failing scores T and sizes d.
shard_efron <- function(entry, S, T, d) efron_event_sums(S, T, d)

# Sums of the parts of list `parts` in the order `ord`.
shard_sum <- function(parts, ord) {
  out <- parts[[ord[1L]]]
  for (k in ord[-1L]) out <- out + parts[[k]]
  out
}

# Case weights that every shard has and that can weight a row: numeric,
# finite and positive, or an error that names `weights` and the workers.
shard_check_weights <- function(desc, weights) {
  if (is.null(weights)) return(invisible(FALSE))
  w <- lapply(desc, `[[`, "weights")
  what <- deparse1(weights)
  none <- which(vapply(w, is.null, NA) & vapply(desc, function(d) !length(d$missing), NA))
  if (length(none))
    arg_error("weights", sprintf("`%s` gives no weights on worker %s", what,
                                 paste(none, collapse = ", ")))
  num <- vapply(w, function(x) is.null(x) || isTRUE(x$numeric), NA)
  if (!all(num))
    arg_error("weights", sprintf("`%s` is not numeric on worker %s", what,
                                 paste(which(!num), collapse = ", ")))
  bad <- vapply(w, function(x) if (is.null(x)) 0 else x$bad, 0)
  if (any(bad > 0))
    arg_error("weights", sprintf(paste(
      "`%s` must be finite and positive: %d row(s) are not on worker %s"),
      what, sum(bad), paste(which(bad > 0), collapse = ", ")))
  # Whether some are not whole numbers (which make coxph's variance the
  # robust one).
  invisible(any(vapply(w, function(x) isTRUE(x$fractional), NA)))
}

# The fit of formula on the shards of `data` (worker_data()).
shards_fit <- function(call, formula, data, control, ties, init, na.action,
                       weights, unsupported, verbose, robust_args = list()) {
  cl <- data$cl
  name <- data$name
  # (formula, control, ties, verbose and robust checked by pelisk())
  breslow <- identical(ties, "breslow")
  given <- robust_args$robust
  cluster_expr <- robust_args$cluster
  id_expr <- robust_args$id
  if (any(unsupported))
    pelisk_abort("model", sprintf(paste(
      "`%s`: a fit of data on the workers takes no %s; give the formula,",
      "`init`, `control`, `weights` and `na.action` only"),
      names(unsupported)[unsupported][1L], names(unsupported)[unsupported][1L]),
      arg = names(unsupported)[unsupported][1L])
  # A cluster() term is the `cluster` argument, as in one process.
  ct <- cox_terms(formula, NULL, cluster_expr)
  Terms <- ct$Terms
  formula <- ct$formula
  cluster_expr <- ct$cluster
  if (ct$timed)
    pelisk_abort("model", paste(
      "a fit of data on the workers takes no tt() terms: they expand the",
      "rows of every risk set; fit the combined data in one process"),
      term = "tt", arg = "formula")
  if (strata_interact(Terms))
    arg_error("formula", paste(
      "may not use strata() inside an interaction in a fit on workers; fit",
      "it in this process"))
  environment(Terms) <- globalenv()
  t0 <- proc.time()[["elapsed"]]
  pool <- workers_pool(cl)
  K <- length(cl)

  # Agreement of the shards, then their frames with the agreed levels.
  handle <- workers_distribute(pool, paste0("shards:", pool$session),
                               rep(list(name), K), as.list(seq_len(K)),
                               "opening its shard")
  on.exit(workers_release(handle), add = TRUE)
  # Functions go to the nodes by name (workers.R).
  run <- function(fun, what, ...) workers_apply(handle, fun, common = list(...),
                                                what = what)
  coding <- shard_status_coding(run("shard_status", "reading its status",
                                    Terms = Terms, name = name), Terms)
  desc <- run("shard_describe", "describing its shard", Terms = Terms,
              name = name, na.action = na.action, coding = coding,
              weights = weights, cluster = cluster_expr, id = id_expr)
  shard_agree(desc)
  counting <- identical(desc[[1L]]$type, "counting")
  fractional <- shard_check_weights(desc, weights)
  xlev <- shard_levels(desc, Terms)
  prep <- run("shard_prepare", "building its model frame", Terms = Terms,
              xlev = xlev, timefix = control$timefix)
  for (k in seq_along(prep)[-1L]) {
    if (!identical(prep[[k]]$colnames, prep[[1L]]$colnames))
      pelisk_abort("data", sprintf(paste(
        "worker %d: its model matrix has the columns %s, worker 1's %s"), k,
        paste(prep[[k]]$colnames, collapse = ", "),
        paste(prep[[1L]]$colnames, collapse = ", ")), worker = k)
  }
  plan <- shards_robust_plan(given, cluster_expr, id_expr, fractional, counting, prep)
  robust <- plan$robust
  # The shards in the order of their contents (node order among equals).
  fp <- do.call(rbind, lapply(prep, `[[`, "fingerprint"))
  ord <- do.call(order, c(unname(as.data.frame(fp)), list(seq_len(K))))
  names_all <- prep[[1L]]$colnames
  p <- length(names_all)
  n <- sum(vapply(prep, `[[`, 0, "n"))
  nevent <- sum(vapply(prep, `[[`, 0, "nevent"))
  if (n == 0) pelisk_abort("data", "no rows left to fit on any worker")
  if (n == 1) pelisk_abort("data", "only one row to fit; a Cox model needs at least two")
  init <- check_init(init, p)

  # Times equal up to rounding are merged as aeqSurv() merges them in the
  # combined data: for that the distinct times of every shard (times only)
  # come to the coordinator once.
  fix <- if (control$timefix) shard_timefix(lapply(prep, `[[`, "times"))
         else list(from = numeric(0), to = numeric(0))
  ftimes <- run("shard_failure_times", "merging its tied times",
                from = fix$from, to = fix$to)
  for (k in seq_len(K)) {
    bad <- attr(ftimes[[k]], "empty")
    if (!is.null(bad))
      pelisk_abort("data", sprintf(paste(
        "worker %d, row %d of its shard: its interval has no length once",
        "nearly equal times are merged (`timefix` in pelisk_control()); give",
        "it a longer interval or set timefix = FALSE"), k, as.integer(bad[["row"]])),
        arg = "timefix", worker = k)
  }
  fix <- NULL
  for (k in seq_len(K)) prep[[k]]["times"] <- list(NULL)
  # Strata: the union of the shards' combinations, by key.
  # Strata: the union of the shards' combinations, ordered as
  # stratum_factor() orders those of the combined data (by the levels'
  # numbers, the first variable slowest) and labelled as it labels them.
  skeys <- unlist(lapply(prep, `[[`, "keys"))
  slabels <- unlist(lapply(prep, `[[`, "labels"))
  stuples <- do.call(rbind, lapply(prep, `[[`, "tuples"))
  first <- !duplicated(skeys)
  so <- do.call(order, unname(as.data.frame(stuples[first, , drop = FALSE])))
  keys <- skeys[first][so]
  labels <- make.unique(slabels[first][so])
  # Each stratum's distinct failure times over the shards.
  ft_time <- unlist(ftimes, use.names = FALSE)
  ft_stratum <- unlist(lapply(seq_len(K), function(k)
    rep.int(match(prep[[k]]$keys, keys), lengths(ftimes[[k]]))), use.names = FALSE)
  times <- unname(lapply(split(ft_time, factor(ft_stratum, levels = seq_along(keys))),
                         function(t) sort(unique(t))))
  m <- sum(lengths(times))
  time_stratum <- rep.int(seq_along(keys), lengths(times))

  # Centring and scaling as sorted_x() and fit_means() on all the rows.
  sums <- shard_sum(lapply(prep, `[[`, "sums"), ord)
  sumsq <- shard_sum(lapply(prep, `[[`, "sumsq"), ord)
  means <- sums / n
  weighted <- !is.null(weights)
  wevent <- nevent
  if (weighted) {
    wsums <- shard_sum(lapply(prep, `[[`, "wsums"), ord)
    wtotal <- shard_sum(lapply(prep, `[[`, "wtotal"), ord)
    wevent <- shard_sum(lapply(prep, `[[`, "wevent"), ord)
    # (coxph centres (start, stop] data at the unweighted means)
    if (!counting) means <- wsums / wtotal
  }
  coded <- Reduce(`&`, lapply(prep, `[[`, "coded"), rep(TRUE, p))
  means[coded] <- 0
  names(means) <- names_all
  big <- Reduce(pmax, lapply(prep, `[[`, "maxabs"), rep(0, p))
  sc <- ifelse(big > 0, 2^floor(log2(big)), 1)
  ss <- pmax((sumsq - sums * sums / n) / (sc * sc), 0)
  # The aliasing test's reference with case weights, as
  # aliasing_reference() forms it from the rows.
  ref <- if (weighted) wevent * pmax(shard_sum(lapply(prep, `[[`, "wsumsq"), ord) -
                                       wsums * wsums / wtotal, 0) / wtotal / (sc * sc)
  offset_mean <- shard_sum(lapply(prep, `[[`, "offset_sum"), ord) / n
  stratum_means <- NULL
  if (length(keys) > 1L || !identical(labels, "(all)")) {
    tot <- matrix(0, length(keys), p)
    cnt <- numeric(length(keys))
    for (k in ord) {
      i <- match(prep[[k]]$keys, keys)
      tot[i, ] <- tot[i, ] + prep[[k]]$stratum_sums
      cnt[i] <- cnt[i] + prep[[k]]$stratum_n
    }
    stratum_means <- tot / cnt
    dimnames(stratum_means) <- list(labels, names_all)
  }

  if (nevent == 0) {
    # As the fit in one process: a warning, and no coefficient.
    fit <- null_fit(NULL, matrix(0, 0L, 2L), numeric(0), means, names_all)
    fit$linear.predictors <- fit$y <- fit$design <- NULL
    # (no pair without a failure: the counts one process gives)
    fit$concordance <- concordance_counts(
      cbind(time = numeric(0), status = numeric(0)), numeric(0), factor())
    return(shards_object(fit, means, n, nevent, stratum_means, labels, control, ties,
                         call, Terms, desc, xlev, prep, offset_mean, K, ord, m,
                         proc.time()[["elapsed"]] - t0, NULL))
  }

  # Failure-time layout: d from the shards' failing rows, the ties.
  ix0 <- run("shard_index", "sorting its rows", keys = keys, times = times,
             means = means, sc = sc, offset_mean = offset_mean)
  d <- shard_sum(lapply(ix0, `[[`, "d"), ord)
  # The mean case weight of each failure time's events.
  mw <- if (weighted) shard_sum(lapply(ix0, `[[`, "wd"), ord) / d
  tied <- which(d > 1L)
  tied_at <- run("shard_ties", "finding its tied events", tied = tied)
  event_x <- shard_sum(lapply(ix0, `[[`, "event_x"), ord)
  setup <- proc.time()[["elapsed"]] - t0

  nt <- length(tied)
  # With many tied events (option pelisk.efron_spread, 2^20 by default)
  # their Efron sums are formed on the workers, each dealt a contiguous run
  # of the tied times of about equal events; every time's sums are the same
  # wherever they are formed, and they are put back in place.  (Breslow's
  # ties need no more than one product per time.)
  spread <- NULL
  if (K > 1L && !breslow && sum(d[tied]) >= getOption("pelisk.efron_spread", 2^20)) {
    cut <- findInterval(cumsum(d[tied]) - d[tied], sum(d[tied]) * (seq_len(K - 1L) / K))
    spread <- unname(split(tied, factor(cut, levels = 0:(K - 1L))))
  }

  engine <- new.env(parent = emptyenv())
  engine$keep <- rep.int(TRUE, p)
  engine$offset <- TRUE
  engine$times <- list()
  engine$time_stratum <- time_stratum

  # Round one, combined: S, F (ties), A, B (ties) of all shards.
  round1 <- function(beta, full) {
    b <- numeric(p)
    b[engine$keep] <- beta
    parts <- run("shard_eval1", "summing its risk sets", beta = b,
                 offset = engine$offset, full = full)
    # The largest of the shards' shifts; linear predictors of all shards
    # spread wider than the band, the middle of their range (as each
    # shard's own shift).
    shift <- max(vapply(parts, `[[`, 0, "shift"))
    top <- suppressWarnings(max(vapply(parts, `[[`, 0, "top"), na.rm = TRUE))
    low <- suppressWarnings(min(vapply(parts, `[[`, 0, "low"), na.rm = TRUE))
    if (top - low > riskset_band) shift <- (top + low) / 2
    f <- vapply(parts, function(r) exp(r$shift - shift), 0)
    S <- shard_sum(lapply(seq_len(K), function(k) parts[[k]]$S * f[k]), ord)
    Ft <- numeric(nt)
    Bt <- if (full) matrix(0, nt, p)
    for (k in ord) {
      i <- match(tied_at[[k]], tied)
      if (length(i)) {
        Ft[i] <- Ft[i] + parts[[k]]$F * f[k]
        if (full) Bt[i, ] <- Bt[i, , drop = FALSE] + parts[[k]]$B * f[k]
      }
    }
    out <- list(shift = shift, S = S, Ft = Ft, wide = top - low > riskset_band,
                eta_events = shard_sum(lapply(parts, `[[`, "eta_events"), ord))
    if (full) {
      out$At <- shard_sum(lapply(seq_len(K), function(k) parts[[k]]$At * f[k]), ord)
      out$Bt <- Bt
    }
    out
  }
  # Efron's sums per failure time and the log-likelihood from S and F.
  scalars <- function(r) {
    S <- r$S
    Tt <- numeric(m)
    Tt[tied] <- r$Ft / d[tied]
    if (is.null(spread)) es <- efron_event_sums(S, Tt, d, breslow)
    else {
      # Many tied events: the single events here, the ties on the workers.
      d1 <- d
      d1[tied] <- 0
      es <- efron_event_sums(S, Tt, d1)
      parts <- workers_apply(handle, "shard_efron", lapply(spread, function(tt)
        list(S = S[tt], T = Tt[tt], d = d[tt])),
        what = "forming Efron's sums of its ties")
      for (k in seq_along(spread)) {
        es$logD[spread[[k]]] <- parts[[k]]$logD
        es$sums[spread[[k]], ] <- parts[[k]]$sums
      }
    }
    if (!weighted) {
      ll <- r$eta_events - sum(es$logD) - r$shift * nevent
      return(list(loglik = ll, sums = es$sums))
    }
    ll <- r$eta_events - sum(mw * es$logD) - r$shift * wevent
    list(loglik = ll, sums = es$sums * mw)
  }
  # Linear predictors spread wider than the band: the table of all shards
  # in blocks of failure times with shifts of their own (shards_wide_table()).
  wide_at <- function(beta, loglik_only) {
    b <- numeric(p)
    b[engine$keep] <- beta
    w <- shards_wide_table(handle, engine, ord, m, p, b, ties, loglik_only)
    if (!loglik_only) {
      tt <- which(w$tab$d > 1)
      engine$pieces <- list(A = w$tab$A, Bt = if (length(tt))
        w$tab$Bd[tt, , drop = FALSE] / w$tab$d[tt], tied = tt, sums = w$r$sums,
        shift = w$bl$shift)
    }
    w$r
  }
  loglik_at <- function(beta) {
    t1 <- proc.time()[["elapsed"]]
    r <- round1(beta, FALSE)
    ll <- if (r$wide) wide_at(beta, TRUE)$loglik else scalars(r)$loglik
    engine$times$loglik <- c(engine$times$loglik, proc.time()[["elapsed"]] - t1)
    ll
  }
  full_at <- function(beta, loglik = NULL) {
    t1 <- proc.time()[["elapsed"]]
    r <- round1(beta, TRUE)
    if (r$wide) {
      w <- wide_at(beta, FALSE)
      keep <- engine$keep
      engine$times$full <- c(engine$times$full, proc.time()[["elapsed"]] - t1)
      return(list(beta = beta, eta = beta, loglik = w$loglik, score = w$score[keep],
                  info = w$info[keep, keep, drop = FALSE]))
    }
    sc1 <- scalars(r)
    sums <- sc1$sums
    At <- r$At
    keep <- engine$keep
    score <- event_x - drop(At %*% sums[, "sumInv"])
    MM <- wtcrossprod(At, sums[, "sumInv2"])
    Hfail <- H <- unlist(lapply(split(sums[, "sumInv"], time_stratum), cumsum),
                         use.names = FALSE)
    if (nt) {
      Bt <- r$Bt / d[tied]
      score <- score + drop(crossprod(Bt, sums[tied, "sumLInv"]))
      AB <- At[, tied, drop = FALSE] %*% (Bt * sums[tied, "sumLInv2"])
      MM <- MM - AB - t(AB) + crossprod(Bt * sqrt(sums[tied, "sumL2Inv2"]))
      Hfail[tied] <- H[tied] - sums[tied, "sumLInv"] / d[tied]
    }
    xvx <- run("shard_eval2", "forming its information", H = H,
               Hfail = Hfail, shift = r$shift)
    info <- shard_sum(xvx, ord) - MM
    engine$times$full <- c(engine$times$full, proc.time()[["elapsed"]] - t1)
    engine$pieces <- list(A = t(At), Bt = if (nt) Bt, tied = tied, sums = sums,
                          shift = r$shift)
    list(beta = beta, eta = beta, loglik = sc1$loglik, score = score[keep],
         info = info[keep, keep, drop = FALSE])
  }

  if (counting) {
    ce <- shards_counting_engine(handle, engine, ord, m, p, ties)
    loglik_at <- ce$loglik
    full_at <- ce$full
  }

  moved <- any(init != 0) || any(vapply(prep, function(pr) pr$offset_sum != 0, NA))
  run_fit <- remote_fit(full_at, loglik_at, init * sc, init, moved, ss, n, nevent,
                        if (weighted) ref else nevent * ss / n,
                        function(on) engine$offset <- on,
                        function(keep) engine$keep <- keep,
                        control, verbose, wevent, sc, names_all, "shards")
  fit <- run_fit$fit
  it <- run_fit$it
  if (robust)
    fit <- shards_robust(fit, handle, engine, full_at, it$best$beta, init, sc,
                         d, if (weighted) mw, time_stratum, plan$source, ord)
  if (!is.null(plan$n.id)) fit$n.id <- plan$n.id
  b <- numeric(p)
  b[engine$keep] <- it$best$beta
  fit$concordance <- shards_fit_concordance(handle, b, ord, plan$source, counting)

  shards_object(fit, means, n, nevent, stratum_means, labels, control, ties, call,
                Terms, desc, xlev, prep, offset_mean, K, ord, m, setup,
                engine$times)
}

# The start, the aliasing test, the Newton iteration and the finish of a
# fit whose evaluations run where its rows are (the closures `full` and
# `loglik` of scaled coefficients), as fit_start() and cox_fit() take them
# in one process: aliasing is judged at equal risk scores (coefficients 0,
# without the offset) when `init` or the offset moves the start.
# `offset(on)` switches the offset, `keep(k)` the columns the evaluations
# use; `ss` and `ref` are aliased_columns()'s.  Returns the fit and the
# iteration.
remote_fit <- function(full, loglik, beta0, init, moved, ss, n, nevent, ref,
                       offset, keep, control, verbose, wevent, sc, names_all,
                       kind) {
  counter <- new.env(parent = emptyenv())
  counter$evaluations <- 0L
  eng <- list(kind = "cumulative", remote = list(full = full, loglik = loglik))
  p <- length(beta0)
  cur <- evaluate(eng, counter, beta0, beta0, "start")
  if (any(init != 0) && !is.null(cur$spread) && cur$spread > log(.Machine$double.xmax))
    pelisk_abort("fit", paste0(
      "`init` gives linear predictors up to ", signif(cur$spread, 3),
      " (centred), whose risk scores overflow; start from smaller values, ",
      "for example 0"), arg = "init")
  if (!finite_eval(cur))
    pelisk_abort("fit", paste(
      "the log-likelihood at `init` cannot be represented in double",
      "precision; start from other values, for example 0"), arg = "init")
  kept <- rep.int(TRUE, p)
  if (p > 0L) {
    equal <- cur
    if (moved) {
      offset(FALSE)
      equal <- evaluate(eng, counter, numeric(p), numeric(p), "aliasing")
      offset(TRUE)
    }
    kept <- !aliased_columns(equal$info, ss, n, nevent, ref)
    if (!all(kept)) {
      keep(kept)
      cur <- evaluate(eng, counter, beta0[kept], beta0[kept], "start")
    }
  }
  start <- list(eng = eng, first = cur, keep = kept, counter = counter,
                moved = moved)
  it <- newton_iterate(start, control, verbose, wevent)
  start$eng$kind <- kind
  list(fit = finish_fit(it, start, control, list(sc = sc), names_all), it = it)
}

# The fit object of a shard fit from the fitted coefficients `fit` and what
# the shards agreed on.
shards_object <- function(fit, means, n, nevent, stratum_means, labels, control,
                          method,
                          call, Terms, desc, xlev, prep, offset_mean, K, ord, m,
                          setup, times) {
  fit$means <- means
  fit$n <- as.integer(n)
  fit$nevent <- as.integer(nevent)
  fit$method <- method
  fit$stratum_labels <- if (!is.null(stratum_means)) labels
  fit$control <- control
  fit$call <- call
  fit$formula <- formula(Terms)
  fit$terms <- shards_data_classes(Terms, desc)
  xterms <- predictor_terms(Terms, survival::untangle.specials(Terms, "strata")$terms)
  fvars <- vapply(as.list(attr(xterms, "variables"))[-1L], deparse1, "")
  # Logical columns were coded as factors on the workers, but are not
  # factors to new data.
  logical <- names(Filter(function(col) col$type == "logical", desc[[1L]]$columns))
  fvars <- setdiff(fvars, logical)
  fit$xlevels <- if (any(names(xlev) %in% fvars)) xlev[names(xlev) %in% fvars]
    else setNames(list(), character(0))
  fit$contrasts <- prep[[1L]]$contrasts
  labels_x <- attr(xterms, "term.labels")
  asg <- prep[[1L]]$assign
  fit$assign <- if (length(labels_x))
    setNames(lapply(seq_along(labels_x), function(k) which(asg == k)), labels_x)
  fit$predictor_terms <- xterms
  fit$offset_mean <- offset_mean
  fit$stratum_means <- stratum_means
  fit$shards <- list(workers = K, rows = vapply(prep, `[[`, 0, "n"),
                     order = ord, failure_times = m,
                     setup_seconds = setup,
                     step_seconds = times$full,
                     loglik_seconds = times$loglik)
  fit$timefix <- control$timefix
  fit <- coxph_class(fit, "pelisk_shards")
  fit
}

# --- methods of a fit whose rows stay on the workers --------------------------

print.pelisk_shards <- function(x, ...) {
  NextMethod()
  cat(sprintf("(rows held by %d workers)\n", x$shards$workers))
  invisible(x)
}

shards_need_rows <- function(what) {
  pelisk_abort("argument", sprintf(paste(
    "%s needs the rows of the fit, which stay on the workers; compute",
    "it there, or fit the combined data"), what), arg = "object")
}

residuals.pelisk_shards <- function(object, ...) shards_need_rows("residuals()")
survfit.pelisk_shards <- function(formula, ...) shards_need_rows("survfit()")
model.frame.pelisk_shards <- function(formula, ...) shards_need_rows("model.frame()")
concordance.pelisk_shards <- function(object, ...) shards_need_rows("concordance()")
anova.pelisk_shards <- function(object, ...) shards_need_rows("anova()")

# Predictions for new data from the coefficients, their variance and the
# means (overall or by stratum): the linear predictor, the risk score and
# the terms, with standard errors.  The fitted rows' own predictions stay
# on the workers.
predict.pelisk_shards <- function(object, newdata,
                                  type = c("lp", "risk", "terms"),
                                  se.fit = FALSE, na.action = na.pass,
                                  terms = names(object$assign),
                                  reference = c("strata", "sample", "zero"), ...) {
  if (missing(newdata) || is.null(newdata))
    shards_need_rows("predict() without `newdata`")
  if (is.character(type) && length(type) == 1L && type %in% c("expected", "survival"))
    shards_need_rows(sprintf("predict(type = \"%s\")", type))
  type <- choose_arg(type, c("lp", "risk", "terms"), "type")
  reference <- if (missing(reference) && type == "terms") "sample" else
    choose_arg(reference, c("strata", "sample", "zero"), "reference")
  check_flag(se.fit, "se.fit")
  if (type == "terms") terms <- check_terms(terms, object$assign)
  has_strata <- !is.null(object$stratum_means) && reference == "strata"
  beta <- zero_aliased(fit_coef(object))
  V <- fit_var(object)
  V[is.na(V)] <- 0
  # newdata_strata() reads the strata's names from the design.
  framer <- object
  framer$design <- list(strata = setNames(vector("list", length(object$stratum_labels)),
                                          object$stratum_labels))
  new <- newdata_frame(framer, newdata, na.action, response = FALSE,
                       strata = has_strata)
  x <- new$x
  if (has_strata) {
    s <- as.integer(new$stratum)
    x <- x - object$stratum_means[s, , drop = FALSE]
  } else if (reference != "zero") {
    x <- centre(x, fit_centres(object))
  }
  # The offset is centred at the fitted offsets' mean on the routes where
  # predict.pelisk() (and coxph) build the model matrix, and not otherwise.
  centred <- se.fit || type == "terms" || has_strata ||
    (reference == "zero" && any(fit_centres(object) != 0))
  offset <- new$offset - if (centred) object$offset_mean else 0
  if (type == "terms") {
    out <- predict_terms(object, x, beta, V, terms, se.fit)
    pred <- out$fit
    se <- out$se
  } else {
    pred <- drop(x %*% beta) + offset
    se <- if (se.fit) sqrt(rowSums((x %*% V) * x))
    if (type == "risk") {
      pred <- exp(pred)
      if (se.fit) se <- se * sqrt(pred)
    }
    names(pred) <- rownames(x)
    if (se.fit) names(se) <- rownames(x)
  }
  if (!is.null(new$na.action)) {
    pred <- napredict(new$na.action, pred)
    if (se.fit) se <- napredict(new$na.action, se)
  }
  if (se.fit) list(fit = pred, se.fit = se) else pred
}

# --- (start, stop] rows on shards ---------------------------------------------
#
# Each shard forms its part of the table of risk-set and tie sums per failure
# time of all shards (counting_block_table(), the sums every backend of
# (start, stop] rows shares) at a shift of its own; the coordinator adds the
# parts in the shards' fixed order at the common shift and takes the Efron
# step from the table (efron_table()).  One exchange per evaluation, of
# O(m p^2) numbers per shard for m failure times.

# The log-likelihood and full evaluations of a shard fit of (start, stop]
# rows, on the coordinator; `engine` holds the kept columns and whether the
# offset is used.
shards_counting_engine <- function(handle, engine, ord, m, p, ties) {
  at <- function(beta, loglik_only) {
    b <- numeric(p)
    b[engine$keep] <- beta
    parts <- workers_apply(handle, "shard_counting_eval",
                           common = list(beta = b, offset = engine$offset,
                                         loglik_only = loglik_only),
                           what = "summing its risk sets")
    if (!all(vapply(parts, `[[`, NA, "ok"))) return(NULL)
    top <- max(vapply(parts, `[[`, 0, "top"), na.rm = TRUE)
    low <- min(vapply(parts, `[[`, 0, "low"), na.rm = TRUE)
    if (top - low > riskset_band) {
      wide <- shards_wide_table(handle, engine, ord, m, p, b, ties, loglik_only)
      tab <- wide$tab
      r <- wide$r
      shift <- wide$bl$shift
    } else {
      shift <- top
      f <- exp(vapply(parts, `[[`, 0, "shift") - shift)
      tab <- counting_tables_add(lapply(parts[ord], `[[`, "tab"), m, p, f[ord],
                                 loglik_only)
      r <- efron_table(tab, shift, ties, loglik_only)
    }
    if (!loglik_only) {
      tied <- which(tab$d > 1)
      engine$pieces <- list(A = tab$A, tied = tied,
                            Bt = tab$Bd[tied, , drop = FALSE] / tab$d[tied],
                            sums = r$sums, shift = shift)
    }
    r$beta <- beta
    r
  }
  list(
    loglik = function(beta) {
      t1 <- proc.time()[["elapsed"]]
      r <- at(beta, TRUE)
      engine$times$loglik <- c(engine$times$loglik, proc.time()[["elapsed"]] - t1)
      if (is.null(r)) NA_real_ else r$loglik
    },
    full = function(beta, loglik = NULL) {
      t1 <- proc.time()[["elapsed"]]
      r <- at(beta, FALSE)
      engine$times$full <- c(engine$times$full, proc.time()[["elapsed"]] - t1)
      if (is.null(r)) return(NULL)
      keep <- engine$keep
      list(beta = beta, eta = beta, loglik = r$loglik, score = r$score[keep],
           info = r$info[keep, keep, drop = FALSE])
    })
}

# On a worker: the shard's table at scaled coefficients beta, at the
# shard's own shift (its largest eta, or the middle of their range when
# they spread wider than the band).
shard_counting_eval <- function(entry, beta, offset = TRUE, loglik_only = FALSE) {
  st <- entry
  eta <- drop(st$xs %*% beta)
  if (offset) eta <- eta + st$off
  if (!all(is.finite(eta))) return(list(ok = FALSE))
  n <- length(eta)
  top <- if (n) max(eta) else NA_real_
  low <- if (n) min(eta) else NA_real_
  shift <- if (!n) 0 else if (top - low > riskset_band) (top + low) / 2 else top
  list(ok = TRUE, top = top, low = low, shift = shift,
       tab = counting_block_table(st$L, st$xs, eta, shift, st$wt, loglik_only))
}

# The table of all shards when their linear predictors spread wider than
# the band: the blocks of failure times and their shifts agreed from every
# shard's largest eta at risk per failure time, each shard's table in the
# blocks' scales, added in the shards' fixed order (efron-table.R).
# Right-censored shards take the same table, their rows entering at the
# start.  Returns the table, its Efron step and the blocks.
shards_wide_table <- function(handle, engine, ord, m, p, beta, ties, loglik_only) {
  common <- list(beta = beta, offset = engine$offset)
  mx <- workers_apply(handle, "shard_counting_max", common = common,
                      what = "finding its largest linear predictors")
  bl <- counting_shared_blocks(counting_parts_max(mx, m), engine$time_stratum)
  parts <- workers_apply(handle, "shard_counting_wide",
                         common = c(common, list(bl = bl, loglik_only = loglik_only)),
                         what = "summing its risk sets")
  tab <- counting_tables_add(parts[ord], m, p, loglik_only = loglik_only)
  list(tab = tab, r = efron_table_shifts(tab, bl, ties, loglik_only), bl = bl)
}

shard_eta <- function(st, beta, offset) {
  eta <- drop(st$xs %*% beta)
  if (offset) eta + st$off else eta
}

# The shard's layout of (start, stop] rows; right-censored rows are held
# from their stratum's first failure time.
shard_wide_layout <- function(st) {
  if (is.null(st$L)) {
    n <- length(st$g)
    status <- integer(n)
    status[st$fail] <- 1L
    st$L <- counting_block_layout(st$g, integer(n), status, st$time_stratum)
  }
  st$L
}

# On a worker: its largest eta at risk per failure time (counting_part_max()).
shard_counting_max <- function(entry, beta, offset = TRUE) {
  counting_part_max(shard_wide_layout(entry), shard_eta(entry, beta, offset),
                    entry$time_stratum)
}

# On a worker: its table in the scales of the agreed blocks bl.
shard_counting_wide <- function(entry, beta, offset, bl, loglik_only = FALSE) {
  counting_block_table_wide(shard_wide_layout(entry), entry$xs,
                            shard_eta(entry, beta, offset), bl, entry$wt, loglik_only)
}

# --- the robust variance of a shard fit ---------------------------------------

# Whether the variance is robust and over which groups, as robust_plan()
# decides it for the combined data: `given` the robust argument (NULL when
# not given), the cluster and id expressions, whether some weights are not
# whole numbers, and the shards' preparations (their distinct clusters and
# ids, and the ids of their events).  source: "cluster", "id", or NULL for
# each row its own cluster.
shards_robust_plan <- function(given, cluster, id, fractional, counting, prep) {
  values <- function(f) sort(unique(unlist(lapply(prep, `[[`, f))))
  repeated <- !is.null(id) &&
    anyDuplicated(unlist(lapply(prep, `[[`, "event_ids"))) > 0L
  robust <- if (!is.null(given)) given else !is.null(cluster) || fractional || repeated
  source <- NULL
  if (!is.null(cluster)) {
    if (robust) source <- "cluster"
    else pelisk_warn("argument", paste(
      "`cluster` is given with robust = FALSE: the clusters are not used",
      "and the variance is the model-based one"), arg = "cluster")
  } else if (robust && !is.null(id)) source <- "id"
  if (!is.null(source) && length(values(if (source == "cluster") "clusters" else "ids")) == 1L)
    pelisk_abort("data", sprintf(paste(
      "`%s` has one value for all the rows: the robust variance of a single",
      "cluster is 0, since the cluster's score residuals sum to the score,",
      "which is 0 at the fit; give `%s` more than one value, or set",
      "robust = FALSE for the model-based variance"), source, source),
      arg = source)
  if (robust && is.null(source) && isTRUE(given) && counting)
    arg_error("robust", paste(
      "= TRUE on (start, stop] data needs `cluster` or `id`: rows of one",
      "subject are not independent, so the rows cannot be their own clusters"))
  list(robust = robust, source = source,
       n.id = if (!is.null(id)) length(values("ids")))
}
#
# Every row's score residual needs the running sums, over its stratum's
# failure times in its risk set, of the hazard terms and of their covariate
# means, and at its own failure time the events' mean: the coordinator forms
# these per failure time of all shards from the fit's sums and sends them to
# every shard (O(m p) numbers), and the shards send back the residuals
# summed by cluster, one row per cluster of theirs, which the coordinator
# adds in the shards' fixed order into one row per cluster (by the
# clusters' sorted values).  With each row its own cluster nothing crosses
# shards: each sends the cross-product of its rows' residuals.

# Per failure time, from the Efron sums at the fit (A: m x p risk-set sums,
# Bt: the ties' means of w x at the times `tied`, sums: the five weighted
# sums, d the events, mw the events' mean case weight or NULL): the running
# sums CH and CX within each stratum, the events' mean xbar, and the tied
# events' own terms tl and tm.
robust_time_pieces <- function(pc, d, mw, time_stratum) {
  sums <- pc$sums
  A <- pc$A
  B <- matrix(0, nrow(A), ncol(A))
  if (length(pc$tied)) B[pc$tied, ] <- pc$Bt
  dx <- A * sums[, "sumInv2"] - B * sums[, "sumLInv2"]
  u <- if (is.null(mw)) sums else sums / mw
  out <- list(d = d, xbar = (A * u[, "sumInv"] - B * u[, "sumLInv"]) / d,
              tl = sums[, "sumLInv"] / d,
              tm = (A * sums[, "sumLInv2"] - B * sums[, "sumL2Inv2"]) / d)
  # Sums in the scales of blocks of failure times (efron_table_shifts()):
  # no running sum goes across blocks; the rows take each block's terms at
  # its shift (rows_score_residuals()).
  bl <- attr(sums, "blocks")
  if (!is.null(bl))
    return(c(out, list(blocks = bl, dh = unname(sums[, "sumInv"]), dx = dx)))
  cs <- function(v) ave(v, time_stratum, FUN = cumsum)
  CX <- dx
  for (c in seq_len(ncol(dx))) CX[, c] <- cs(dx[, c])
  c(list(CH = cs(sums[, "sumInv"]), CX = CX), out)
}

# Score residuals of rows with scaled covariates x and linear predictor
# eta, at risk at the failure times enter < j <= seg (enter 0: from their
# stratum's first), failing at seg when in `fail`, from the pieces of
# robust_time_pieces() at risk scores exp(eta - shift), times the case
# weights cw.
rows_score_residuals <- function(x, eta, shift, seg, enter, fail, pc, cw = NULL) {
  n <- nrow(x)
  hs <- which(seg > 0L & enter < seg)
  if (!is.null(pc$blocks)) {
    U <- rows_score_blocks(x, eta, seg, enter, hs, pc)
    r <- numeric(n)
    r[fail] <- exp(eta[fail] - pc$blocks$shift[seg[fail]])
  } else {
    r <- exp(eta - shift)
    H <- numeric(n)
    HX <- matrix(0, n, ncol(x))
    H[hs] <- pc$CH[seg[hs]]
    HX[hs, ] <- pc$CX[seg[hs], , drop = FALSE]
    en <- hs[enter[hs] > 0L]
    if (length(en)) {
      H[en] <- H[en] - pc$CH[enter[en]]
      HX[en, ] <- HX[en, , drop = FALSE] - pc$CX[enter[en], , drop = FALSE]
    }
    U <- -r * (x * H - HX)
  }
  j <- seg[fail]
  U[fail, ] <- U[fail, , drop = FALSE] + x[fail, , drop = FALSE] -
    pc$xbar[j, , drop = FALSE]
  # A tied event is in its own time's risk set with weight 1 - l / d at
  # Efron's step l.
  k <- which(pc$d[j] > 1)
  if (length(k)) {
    rows <- fail[k]
    U[rows, ] <- U[rows, , drop = FALSE] + r[rows] *
      (x[rows, , drop = FALSE] * pc$tl[j[k]] - pc$tm[j[k], , drop = FALSE])
  }
  if (!is.null(cw)) U <- U * cw
  U
}

# The hazard part -r (x H - HX) of the rows' score residuals when the sums
# are in blocks of failure times (pc$blocks): each block's terms over the
# times that hold the row (counting_block_rows()), at the row's score in
# that block's scale.  hs: the rows held by any risk set.
rows_score_blocks <- function(x, eta, seg, enter, hs, pc) {
  q <- ncol(x)
  U <- matrix(0, nrow(x), q)
  L <- list(held = hs, seg = seg, enter = enter, lo = 1L, hi = length(pc$dh))
  for (piece in counting_part_pieces(L, pc$blocks)) {
    rows <- hs[piece$k]
    f <- piece$first
    l <- piece$last
    sg <- seg[rows]
    en <- enter[rows]
    tree <- block_tree(sg, en, f, l)
    H <- counting_block_rows(pc$dh[f:l], sg, en, f, l, tree)
    HX <- matrix(0, length(rows), q)
    for (c in seq_len(q)) HX[, c] <- counting_block_rows(pc$dx[f:l, c], sg, en, f, l, tree)
    r <- exp(eta[rows] - piece$shift)
    U[rows, ] <- U[rows, , drop = FALSE] - r * (x[rows, , drop = FALSE] * H - HX)
  }
  U
}

# On a worker: its rows' score residuals at scaled coefficients beta summed
# by cluster (keys: the clusters' values), or their cross-product and sums
# when each row is its own cluster.
shard_score_sums <- function(entry, beta, offset, pc, shift, by = NULL) {
  st <- entry
  eta <- drop(st$xs %*% beta)
  if (offset) eta <- eta + st$off
  enter <- if (!is.null(st$L)) st$L$enter else integer(length(eta))
  U <- rows_score_residuals(st$xs, eta, shift, st$g, enter, st$fail, pc, st$wt)
  if (is.null(by))
    return(list(cross = crossprod(U), sum = colSums(U), rows = nrow(U)))
  g <- st[[by]]
  keys <- sort(unique(g))
  list(keys = keys, s = unname(rowsum(U, match(g, keys), reorder = TRUE)))
}

# The robust variance of a shard fit, its robust score test at `init`
# (without the offset, as coxph takes it) and its Wald test.
shards_robust <- function(fit, handle, engine, full_at, beta, init, sc, d, mw,
                          time_stratum, source, ord) {
  coef <- fit$coefficients
  if (!length(coef) || all(is.na(coef))) return(fit)
  keep <- engine$keep
  times <- engine$times
  on.exit(engine$times <- times)
  p <- length(keep)
  sums_at <- function(b, offset) {
    engine$offset <- offset
    if (is.null(full_at(b))) pelisk_abort("fit", paste(
      "the score residuals of the robust variance could not be evaluated",
      "on the workers"), arg = "robust")
    engine$offset <- TRUE
    pc <- robust_time_pieces(engine$pieces, d, mw, time_stratum)
    bb <- numeric(p)
    bb[keep] <- b
    parts <- workers_apply(handle, "shard_score_sums", common = list(beta = bb,
      offset = offset, pc = pc, shift = engine$pieces$shift, by = source),
      what = "summing its score residuals")
    if (is.null(source)) {
      cross <- matrix(0, p, p)
      tot <- numeric(p)
      for (k in ord) {
        cross <- cross + parts[[k]]$cross
        tot <- tot + parts[[k]]$sum
      }
      G <- sum(vapply(parts, `[[`, 0, "rows"))
      return(list(cross = cross[keep, keep, drop = FALSE] * tcrossprod(sc[keep]),
                  sum = tot[keep] * sc[keep], G = G))
    }
    keys <- sort(unique(unlist(lapply(parts, `[[`, "keys"))))
    D <- matrix(0, length(keys), p)
    for (k in ord) {
      i <- match(parts[[k]]$keys, keys)
      D[i, ] <- D[i, , drop = FALSE] + parts[[k]]$s
    }
    D <- sweep(D[, keep, drop = FALSE], 2L, sc[keep], `*`)
    list(D = D, sum = colSums(D), G = length(keys))
  }
  V <- fit$var
  Vk <- unname(V[keep, keep, drop = FALSE])
  at_fit <- sums_at(beta, TRUE)
  rv <- V
  rv[keep, keep] <- if (!is.null(at_fit$D)) crossprod(at_fit$D %*% Vk) else {
    m <- Vk %*% at_fit$cross %*% Vk
    (m + t(m)) / 2
  }
  warn_few_clusters(at_fit$G, sum(keep), source)
  at_init <- sums_at(init[keep] * sc[keep], FALSE)
  fit$naive.var <- unname(V)
  fit$var <- rv
  fit$rscore <- ginv_quadratic(if (!is.null(at_init$D)) crossprod(at_init$D)
                               else at_init$cross, at_init$sum)
  ok <- !is.na(coef)
  fit$wald.test <- ginv_quadratic(rv[ok, ok, drop = FALSE], coef[ok] - init[ok])
  fit
}
