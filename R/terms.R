# The one place that calls the native routine.  Everything it needs is checked
# here, because the routine itself trusts its arguments' types and lengths.

efron_terms <- function(design, x, eta, verbose = FALSE) {
  check_design(design)
  n <- design$n
  x <- check_matrix(x, n)
  eta <- check_eta(eta, n)
  if (!is.logical(verbose) || length(verbose) != 1L || is.na(verbose))
    arg_error("verbose", "must be TRUE or FALSE")
  if (as.double(n) * max(ncol(x), 1L) >= 2^31)
    arg_error("x", "has 2^31 or more elements, more than the native routine indexes")

  o <- design$order
  xs <- x[o, , drop = FALSE]
  storage.mode(xs) <- "double"
  dimnames(xs) <- NULL
  score <- risk_scores(design, eta[o])

  # Fresh objects made here and bound to nothing else: the routine adds into
  # their memory in place.
  grad <- numeric(n)
  wx <- matrix(0, n, ncol(xs))
  .Call(ComputeCox, design$strata, xs, score, grad, wx,
        as.integer(n), as.integer(ncol(xs)), as.integer(design$total_fails),
        if (verbose) 1L else 0L)

  grad_term <- numeric(n)
  grad_term[o] <- grad
  wx_out <- matrix(0, n, ncol(xs), dimnames = dimnames(x))
  wx_out[o, ] <- wx
  list(grad_term = grad_term, wx = wx_out)
}

# exp(eta) shifted by each stratum's largest eta, so no risk score exceeds 1
# and none overflows.  Within a failure time every Efron quantity is a ratio
# of risk scores of one stratum (D_l, its shares and their sums all scale by
# the same constant), so the shift leaves gradTerm and wx unchanged; the log
# partial likelihood gets the shift added back in efron_loglik().
risk_scores <- function(design, eta_sorted) {
  exp(eta_sorted - rep.int(stratum_max(design, eta_sorted), stratum_sizes(design)))
}

stratum_sizes <- function(design) {
  vapply(design$strata, function(s) s$end - s$start + 1L, integer(1),
         USE.NAMES = FALSE)
}

# The stratum of every sorted row, as a factor built directly (the codes are
# already 1, 2, ... in order) so that split() need not sort them again.
stratum_groups <- function(design) {
  k <- length(design$strata)
  structure(rep.int(seq_len(k), stratum_sizes(design)),
            levels = as.character(seq_len(k)), class = "factor")
}

stratum_max <- function(design, eta_sorted) {
  vapply(split(eta_sorted, stratum_groups(design)), max, numeric(1),
         USE.NAMES = FALSE)
}

# Log partial likelihood with Efron's handling of ties:
#   sum over failures of eta  -  sum over failure times of sum_{l<d} log(D_l),
# D_l = S - l*T, S the risk scores at risk, T the mean score of the tied
# failures.  Computed in R from the same descriptor the native routine reads.
efron_loglik <- function(design, eta) {
  o <- design$order
  es <- eta[o]
  if (design$total_fails == 0L) return(0)
  shift <- stratum_max(design, es)
  sizes <- stratum_sizes(design)
  w <- exp(es - rep.int(shift, sizes))
  g <- stratum_groups(design)
  # Sums over "this row to the end of its stratum", each formed from its own
  # rows so that late, small risk sets do not lose digits to a subtraction.
  tail_sum <- unlist(lapply(split(w, g), function(v) rev(cumsum(rev(v)))),
                     use.names = FALSE)

  start0 <- unlist(lapply(design$strata, `[[`, "start0"), use.names = FALSE)
  start1 <- unlist(lapply(design$strata, `[[`, "start1"), use.names = FALSE)
  stop1 <- unlist(lapply(design$strata, `[[`, "stop1"), use.names = FALSE)
  d <- as.integer(unlist(lapply(design$strata, `[[`, "nfails"), use.names = FALSE))
  J <- vapply(design$strata, `[[`, integer(1), "J", USE.NAMES = FALSE)

  S <- tail_sum[start0]
  fail_rows <- sequence(stop1 - start1 + 1, from = start1)
  fail_time <- rep.int(seq_along(start1), stop1 - start1 + 1)
  tbar <- rowsum(w[fail_rows], fail_time, reorder = FALSE)[, 1L] / d
  l <- sequence(d) - 1L
  logD <- log(rep.int(S, d) - l * rep.int(tbar, d))
  fail_eta <- es[fail_rows]
  sum(fail_eta) - sum(logD) - sum(rep.int(shift, J) * d)
}
