# The stratum descriptor: rows sorted by stratum, then by ascending time with
# failures ahead of censored rows at equal times.  With that order the rows at
# risk at a failure time t (the rows of the stratum with time >= t) are one
# contiguous run starting at the first failure at t and reaching the last row
# of the stratum, which is the layout the native routine walks.

cox_design <- function(time, status, strata = NULL) {
  design <- design_runs(time, status, strata)
  structure(list(order = design$order, strata = design_records(design),
                 total_fails = design$total_fails, n = design$n),
            class = "pelisk_design", runs = attr(design, "runs"))
}

# cox_design() without its per-stratum records: the sorted order and the
# strata's rows and failure-time runs as whole vectors (attribute "runs"),
# all that the cumulative engine and the methods after the fit read.  The
# records, one small list per stratum, are built by design_records() only
# for the native routine; with tens of thousands of strata they cost more
# than the rest of the design.
design_runs <- function(time, status, strata = NULL) {
  n <- check_time_status(time, status)
  group <- stratum_factor(strata, n)
  status <- as.integer(status)
  code <- as.integer(group)
  # Every row in exactly one stratum; the records below would leave any
  # other row out of every risk set.  (Without strata, the one stratum
  # above holds every row.)
  if (!is.null(strata) &&
      (length(code) != n || anyNA(code) || any(code < 1L | code > nlevels(group))))
    arg_error("strata", "does not put every row into a stratum")
  one <- nlevels(group) == 1L
  order <- if (one) order(time, -status, method = "radix")
  else order(code, time, -status, method = "radix")
  time <- time[order]
  status <- status[order]

  # Stratum boundaries from the run lengths of the sorted codes (one
  # stratum: every row).
  if (one) {
    sizes <- n
    present <- 1L
  } else {
    code <- code[order]
    sizes <- tabulate(code, nbins = nlevels(group))
    present <- which(sizes > 0L)
    sizes <- sizes[present]
  }
  last_row <- cumsum(sizes)
  first_row <- last_row - sizes + 1L

  # Tied failures of one stratum and time are adjacent after sorting, so each
  # failure time is one run of the failing rows.
  fail_rows <- which(status == 1L)
  nf <- length(fail_rows)
  starts_run <- logical(nf)
  if (nf > 0L) {
    ft <- time[fail_rows]
    starts_run <- ft[-1L] != ft[-nf]
    if (length(present) > 1L) {
      fc <- code[fail_rows]
      starts_run <- fc[-1L] != fc[-nf] | starts_run
    }
    starts_run <- c(TRUE, starts_run)
  }
  run_first <- fail_rows[starts_run]
  run_last <- fail_rows[c(which(starts_run)[-1L] - 1L, nf)[seq_along(run_first)]]
  # The runs come in stratum order: each stratum's runs are one range.
  nrun <- if (one) length(run_first)
          else tabulate(match(code[run_first], present), length(present))
  structure(list(order = order, total_fails = as.integer(nf), n = as.integer(n)),
            class = "pelisk_design",
            runs = list(start = as.integer(first_row), end = as.integer(last_row),
                        J = as.integer(nrun), a0 = as.integer(run_first),
                        last = as.integer(run_last),
                        labels = levels(group)[present]))
}

# The per-stratum records of the native routine (?cox_design), from a
# design's runs; a design that has them already returns its own.
design_records <- function(design) {
  if (!is.null(design$strata)) return(design$strata)
  runs <- attr(design, "runs")
  nrun <- runs$J
  run_hi <- cumsum(nrun)
  run_lo <- run_hi - nrun
  labels <- runs$labels
  records <- lapply(seq_along(labels), function(s) {
    k <- run_lo[s] + seq_len(nrun[s])
    a <- runs$a0[k]
    b <- runs$last[k]
    list(start = runs$start[s],
         end = runs$end[s],
         label = labels[s],
         J = length(a),
         nfails = as.double(b - a + 1L),
         # The first row at risk is the first failure at that time: every
         # earlier row of the stratum left before it.
         start0 = as.double(a),
         start1 = as.double(a),
         stop1 = as.double(b))
  })
  names(records) <- labels
  records
}

# The strata's labels, in the design's order, without its records.
design_labels <- function(design) {
  runs <- attr(design, "runs")
  if (!is.null(runs$labels)) runs$labels else names(design$strata)
}

print.pelisk_design <- function(x, ...) {
  x$strata <- design_records(x)
  nfail <- vapply(x$strata, function(s) sum(s$nfails), numeric(1))
  ntime <- vapply(x$strata, function(s) s$J, integer(1))
  size <- vapply(x$strata, function(s) s$end - s$start + 1L, integer(1))
  cat(sprintf("Cox risk-set design: %d rows, %d failures, %d strata\n",
              x$n, x$total_fails, length(x$strata)))
  if (length(x$strata) > 1L || !identical(names(x$strata), "(all)")) {
    tab <- data.frame(rows = size, failures = nfail, times = ntime,
                      row.names = names(x$strata))
    print(tab)
  }
  invisible(x)
}


# The design of a Surv response: one constructor per kind of response, each
# giving a "pelisk_design" whose risk sets the engines and the methods after
# the fit read through the operations below.  Right-censored data,
# Surv(time, status), are cox_design()'s; (start, stop] data,
# Surv(start, stop, event), are counting_design()'s.  Case weights (in the
# rows' own order) and the handling of ties ("efron" or "breslow") go with
# the design, which keeps the weights in its sorted order.
design_for <- function(y, strata = NULL, weights = NULL, ties = "efron") {
  check_response_type(y)
  m <- unclass(y)
  design <- if (identical(attr(y, "type"), "counting"))
    counting_design(m[, "start"], m[, "stop"], m[, "status"], strata)
  else design_runs(m[, "time"], m[, "status"], strata)
  if (!is.null(weights)) design$weights <- as.double(weights)[design$order]
  design$ties <- ties
  design
}

# (start, stop] data: the rows sorted as cox_design() sorts them by their
# stop times, so that the rows with stop >= t are the same suffix of each
# stratum; a row is at risk at a failure time t when start < t <= stop.
# `enter` gives for every sorted row the last failure time of its stratum
# at or before its start (numbered as the design's failure times, all
# strata in order; 0 when there is none): the risk sets that hold the row
# are those of the failure times after `enter`, up to the last at or before
# its stop.
counting_design <- function(start, stop, status, strata = NULL) {
  design <- design_runs(stop, status, strata)
  o <- design$order
  runs <- attr(design, "runs")
  J <- runs$J
  ns <- length(J)
  row_s <- rep.int(seq_len(ns), runs$end - runs$start + 1L)
  time_s <- rep.int(seq_len(ns), J)
  stop_sorted <- stop[o]
  ftime <- stop_sorted[runs$a0]
  entry <- start[o]
  nt <- length(ftime)
  n <- length(o)
  # Failure times and row starts merged in (stratum, time) order, a failure
  # time ahead of a start at the same time (t <= start: not at risk at t);
  # the number of failure times up to a row's start is its `enter`, unless
  # all of them belong to earlier strata.
  key <- order(c(time_s, row_s), c(ftime, entry), rep(0:1, c(nt, n)),
               method = "radix")
  is_time <- key <= nt
  count <- cumsum(is_time)
  enter <- integer(n)
  enter[key[!is_time] - nt] <- count[!is_time]
  before <- c(0L, cumsum(J))[row_s]
  enter[enter <= before] <- 0L
  design$kind <- "counting"
  design$enter <- enter
  design
}

# Operations on a design, the same for every kind of data:
#   design_index(design)      the risk-set index of the engines and the
#                             per-failure-time pieces (risksets.R)
#   design_row_strata(design) the stratum of every row, in the caller's
#                             order, as a factor labelled by the strata
#   design_sizes(design)      the number of rows of each stratum
#   design_time_table(design, time, status)
#                             per stratum and distinct time (failure or
#                             censoring): the numbers at risk, of events
#                             and of censored rows
design_index <- function(design) riskset_index(design)

design_sizes <- function(design) {
  runs <- attr(design, "runs")
  if (!is.null(runs$labels) || (!is.null(runs) && length(runs$end) == length(design$strata)))
    return(runs$end - runs$start + 1L)
  vapply(design$strata, function(s) s$end - s$start + 1L, integer(1),
         USE.NAMES = FALSE)
}

design_row_strata <- function(design) {
  code <- integer(design$n)
  labels <- design_labels(design)
  code[design$order] <- rep.int(seq_along(labels), design_sizes(design))
  structure(code, levels = labels, class = "factor")
}

#                             (for (start, stop] data, given the start
#                             times, the rows at risk are those with
#                             start < t <= stop; with case weights, the
#                             numbers are sums of the weights), all strata
#                             in one table: `strata` (each stratum's number
#                             of times), `n` (its rows) and `first` (each
#                             time's first row in the design's order)
design_time_table <- function(design, time, status, start = NULL) {
  o <- design$order
  ts <- unname(time[o])
  ss <- status[o]
  cw <- design$weights
  sizes <- design_sizes(design)
  n <- length(ts)
  row_s <- rep.int(seq_along(sizes), sizes)
  # Rows of one stratum and time are adjacent in the design's order.
  new_time <- c(TRUE, row_s[-1L] != row_s[-n] | ts[-1L] != ts[-n])
  first <- which(new_time)
  key <- cumsum(new_time)
  time_s <- row_s[first]
  ntimes <- tabulate(time_s, length(sizes))
  names(ntimes) <- design_labels(design)
  last <- cumsum(sizes)
  if (is.null(start) && is.null(cw)) {
    count <- diff(c(first, n + 1L))
    nevent <- as.vector(rowsum(as.double(ss), key, reorder = FALSE))
    return(list(strata = ntimes, n = sizes, first = first, time = ts[first],
                n.risk = as.double(last[time_s] - first + 1L), n.event = nevent,
                n.censor = count - nevent))
  }
  w <- if (is.null(cw)) rep.int(1, n) else cw
  nevent <- as.vector(rowsum(w * ss, key, reorder = FALSE))
  ntotal <- as.vector(rowsum(w, key, reorder = FALSE))
  # Rows with stop >= t, less (start, stop] rows with start >= t.
  nrisk <- rev(run_cumsum(rev(ntotal), rev(ntimes)))
  if (!is.null(start)) {
    start <- unname(start[o])
    ut <- ts[first]
    so <- order(row_s, start, method = "radix")
    cum <- run_cumsum(w[so], sizes)
    # The starts of a time's stratum before it (start < t): the starts and
    # the times merged in (stratum, value) order, a time ahead of a start
    # at the same value.
    nt <- length(first)
    merged <- order(c(row_s, time_s), c(start, ut), rep(1:0, c(n, nt)),
                    method = "radix")
    is_start <- merged <= n
    seen <- cumsum(is_start)
    below <- integer(nt)
    below[merged[!is_start] - n] <- seen[!is_start]
    # (the starts of earlier strata are counted too: a time without starts
    # of its own stratum before it takes 0)
    own <- below > last[time_s] - sizes[time_s]
    before <- c(0, cum)[ifelse(own, below + 1L, 1L)]
    nrisk <- nrisk - (cum[last[time_s]] - before)
  }
  list(strata = ntimes, n = sizes, first = first, time = ts[first], n.risk = nrisk,
       n.event = nevent, n.censor = ntotal - nevent)
}
