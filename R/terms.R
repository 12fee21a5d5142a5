# efron_terms(): the checked, exported way to the native routine.  The
# routine trusts its arguments' types and lengths, so everything is checked
# here, once; the fit calls native_terms() (engines.R) directly afterwards.

efron_terms <- function(design, x, eta, verbose = FALSE) {
  check_design(design)
  n <- design$n
  x <- check_matrix(x, n)
  eta <- check_eta(eta, n)
  check_flag(verbose, "verbose")
  if (as.double(n) * max(ncol(x), 1L) >= 2^31)
    arg_error("x", "has 2^31 or more elements, more than the native routine indexes")

  o <- design$order
  xs <- x[o, , drop = FALSE]
  storage.mode(xs) <- "double"
  dimnames(xs) <- NULL
  ix <- riskset_index(design)
  tr <- native_terms(ix, design, xs, eta[o], verbose = verbose)
  if (!all(is.finite(tr$grad)) || !all(is.finite(tr$wx)))
    pelisk_abort("fit", paste(
      "the Efron terms of `x` overflow double precision; rescale the",
      "columns of `x`"), arg = "x")

  grad_term <- numeric(n)
  grad_term[o] <- tr$grad
  wx_out <- matrix(0, n, ncol(xs), dimnames = dimnames(x))
  wx_out[o, ] <- tr$wx
  list(grad_term = grad_term, wx = wx_out)
}

# Log partial likelihood with Efron's handling of ties, for eta in the
# caller's row order:
#   sum over failures of eta  -  sum over failure times of sum_{l<d} log(D_l),
# D_l = S - l*T, from the same descriptor the native routine reads.
efron_loglik <- function(design, eta) {
  if (design$total_fails == 0L) return(0)
  efron_pieces(design, NULL, eta[design$order])$loglik
}
