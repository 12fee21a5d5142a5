# The two engines that give pelisk() the Efron log-likelihood, score and
# information at a coefficient vector:
#
#   native      the registered routine, called on groups of failure times
#               (bounded calls, each with its own risk-score shift), with the
#               score and information formed from its grad_term and W*X;
#   cumulative  efron_scalars() and risk_colsums() (risksets.R): running
#               sums over the sorted rows or their groups, two
#               cross-products.
#
# Both take the covariates once, in the design's sorted order, already
# scaled and centred by the fit.  The log-likelihood alone (all that a step
# halving needs) always comes from the cumulative sums, without columns.

# Seconds for one evaluation, as measured on the machine the package was
# tuned on (AMD EPYC, R's reference BLAS) over shapes from lung size to
# 400,000 rows, each engine with its log-likelihood: native, the rows at
# risk of every failure time times (2p + 1) in the routine, the crossprod()
# of x with W*X, R's passes of n p around the call and its fixed cost;
# cumulative, its symmetric cross-products (n p^2), its passes of n p (more
# of them when the risk-set sums go by rows, see row_groups()), its passes
# over the rows and over the tied events, and its fixed cost (less for a
# small design of one stratum summed by rows); and the native routine's walk
# over the stratum records, about 1.6 us a record beyond the first thousand
# (measured at 10,000 and 40,000 strata; nothing to speak of below).  Only
# the ratio of the two decides.
engine_cost <- function(ix, p) {
  n <- ix$n
  np <- n * max(p, 1)
  by_rows <- !isTRUE(ix$groups$use)
  small <- by_rows && ix$nstrata == 1L && n <= wcrossprod_rows &&
    p > 0L && p < wcrossprod_wide && length(ix$a0) > 0L
  fixed <- if (small) 0.06e-3 else 0.12e-3
  c(native = 0.13e-9 * ix$atrisk * (2 * p + 1) + 1.3e-9 * n * p * p +
      32e-9 * np + 0.1e-3 + 1.6e-6 * max(ix$nstrata - 1000, 0),
    cumulative = 0.65e-9 * n * p * p + (if (by_rows) 25e-9 else 8e-9) * np +
      80e-9 * n + 43e-9 * length(ix$tied_ev) + fixed)
}

choose_engine <- function(ix, p, engine = "auto") {
  # The native routine sums Efron's terms over risk sets that are suffixes
  # of a stratum, without case weights.
  why <- c(if (isTRUE(ix$counting)) "(start, stop] data",
           if (!is.null(ix$cw)) "case weights",
           if (isTRUE(ix$breslow)) "Breslow's handling of ties")
  if (length(why)) {
    if (engine == "native")
      pelisk_abort("argument", sprintf(paste(
        "`engine = \"native\"`: the native routine fits right-censored,",
        "unweighted data with Efron's handling of ties; this model has %s,",
        "which the cumulative engine fits (engine = \"auto\" chooses it)"),
        paste(why, collapse = " and ")), arg = "engine")
    return("cumulative")
  }
  if (engine != "auto") return(engine)
  cost <- engine_cost(ix, p)
  if (cost[["native"]] <= cost[["cumulative"]]) "native" else "cumulative"
}

# Work units (rows at risk times (2p + 1)) one native call may take: about a
# tenth of a second on the machine the package was tuned on, so that an
# interrupt waits no longer than that.
native_call_work <- 2.5e8

# The groups of failure times that native_terms() passes to the routine one
# call at a time: consecutive failure times, a new call when the work so far
# passes native_call_work or when the risk-score shift changes within a
# stratum.  Within one call, each stratum's part is one stratum record.
native_plan <- function(ix, design, p, bl = NULL) {
  nt <- length(ix$a0)
  if (nt == 0L) return(list())
  work <- (as.double(ix$end[ix$stratum]) - ix$a0 + 1) * (2 * p + 1) + 10
  if (sum(work) <= native_call_work && (is.null(bl) || !bl$multi))
    return(list(list(strata = design_records(design), first_time = NULL,
                     fails = sum(ix$d))))
  chunk <- floor(cumsum(work) / native_call_work)
  newcall <- c(TRUE, chunk[-1L] != chunk[-nt])
  if (!is.null(bl) && bl$multi) {
    newb <- logical(nt)
    newb[bl$bfirst] <- TRUE
    newcall <- newcall | newb
  }
  call <- cumsum(newcall)
  part <- cumsum(c(TRUE, newcall[-1L] | ix$stratum[-1L] != ix$stratum[-nt]))
  pf <- which(!duplicated(part))
  pl <- c(pf[-1L] - 1L, nt)
  st <- design_records(design)
  recs <- lapply(seq_along(pf), function(k) {
    tt <- pf[k]:pl[k]
    s <- st[[ix$stratum[pf[k]]]]
    list(start = s$start, end = s$end, label = s$label, J = length(tt),
         nfails = as.double(ix$d[tt]), start0 = as.double(ix$a0[tt]),
         start1 = as.double(ix$first[tt]), stop1 = as.double(ix$last[tt]))
  })
  pcall <- call[pf]
  lapply(split(seq_along(pf), pcall), function(k)
    list(strata = recs[k], first_time = pf[k],
         fails = sum(ix$d[pf[k[1L]]:pl[k[length(k)]]])))
}

# grad_term and W*X for sorted covariates xs and linear predictor eta, in
# sorted order, from calls of the routine on groups of failure times.  The
# routine adds into its results in place, so the calls add every term in the
# order one call would; each group's risk scores are shifted by the largest
# linear predictor of its first risk set (risksets.R), which leaves its terms
# unchanged and keeps every risk total representable.
native_terms <- function(ix, design, xs, eta, verbose = FALSE, plan = NULL,
                         progress = NULL) {
  n <- ix$n
  p <- ncol(xs)
  bl <- riskset_blocks(ix, eta)
  if (bl$multi || is.null(plan)) plan <- native_plan(ix, design, p, bl)
  score <- risk_scores(ix, bl, eta)$w
  grad <- numeric(n)
  wx <- matrix(0, n, p)
  total <- sum(ix$d)
  done <- 0
  for (cl in plan) {
    rs <- score
    if (bl$multi) {
      for (k in seq_along(cl$strata)) {
        j <- cl$first_time[k]
        r <- ix$a0[j]:ix$end[ix$stratum[j]]
        rs[r] <- exp(eta[r] - bl$shift[j])
      }
    }
    .Call(ComputeCox, cl$strata, xs, rs, grad, wx, as.integer(n),
          as.integer(p), as.integer(total), if (verbose) 1L else 0L)
    done <- done + cl$fails
    if (!is.null(progress)) progress(done, total)
    # R looks for a pending interrupt only every so many loop steps; ask
    # between calls, so that Ctrl-C waits for one call at most.
    Sys.sleep(0)
  }
  list(grad = grad, wx = wx)
}

# An engine for one fit: the sorted, centred covariates, the design's layout
# and the way to evaluate.  `cols` selects the columns of xs in use.
fit_engine <- function(design, xs, offset, engine, verbose) {
  ix <- riskset_index(design)
  p <- ncol(xs)
  kind <- choose_engine(ix, p, engine)
  env <- list(ix = ix, design = design, xs = xs, offset = offset,
              kind = kind, verbose = verbose,
              event_x = failing_colsums(xs, ix),
              plan = if (kind == "native") native_plan(ix, design, p) else NULL,
              nevals = 0L,
              big = as.double(design$n) * max(p, 1L) >= release_cells)
  env
}

# On large data an evaluation leaves hundreds of megabytes of temporaries
# behind; collecting them before the next large allocation keeps the peak
# heap near what is live, at the cost of a young-generation collection.
release_cells <- 4e6
release <- function(eng) {
  if (isTRUE(eng$big)) invisible(gc(verbose = FALSE, full = FALSE))
}

# Column sums of xs over the failing rows (times their case weights),
# without a copy of those rows.
failing_colsums <- function(xs, ix) {
  ind <- numeric(ix$n)
  ind[ix$ev_row] <- if (is.null(ix$cw_ev)) 1 else ix$cw_ev
  drop(crossprod(xs, ind))
}

engine_eta <- function(eng, beta) {
  # An engine on rows held elsewhere (workers, shards) forms eta where the
  # rows are.
  if (!is.null(eng$remote)) return(beta)
  drop(eng$xs %*% beta) + eng$offset
}

# Log-likelihood alone.
engine_loglik <- function(eng, eta) {
  if (!all(is.finite(eta))) return(NA_real_)
  if (!is.null(eng$remote)) return(eng$remote$loglik(eta))
  efron_scalars(eng$ix, eta, loglik_only = TRUE)$loglik
}

# Log-likelihood, score and information.
engine_full <- function(eng, beta, eta, label = "", loglik = NULL) {
  if (!all(is.finite(eta))) return(NULL)
  if (!is.null(eng$remote)) return(eng$remote$full(beta, loglik))
  xs <- eng$xs
  release(eng)
  if (eng$kind == "cumulative") {
    # Per failure time, sum_l M_jl = A sumInv - B sumLInv and
    # sum_l M_jl M_jl' = A A' sumInv2 - (A B' + B A') sumLInv2 + B B' sumL2Inv2,
    # so the events need not be expanded; the B terms exist for ties only.
    ix <- eng$ix
    sc <- efron_scalars(ix, eta, weights = TRUE)
    cs <- risk_colsums(ix, sc$blocks, xs, sc$w, sc$v)
    sums <- sc$sums
    ll <- sc$loglik
    # (kept for the Efron pieces at the fit: the last evaluation is at the
    # estimate, and efron_pieces_sc() then has nothing to sum again; wide
    # (start, stop] strata keep no running sums to form the rows' H from)
    sc <- if (is.null(sc[["cum_inv"]])) NULL else { sc$v <- NULL; sc }
    At <- cs$At
    score <- eng$event_x - drop(At %*% sums[, "sumInv"])
    MM <- wtcrossprod(At, sums[, "sumInv2"])
    tied <- ix$tied
    if (length(tied)) {
      Bt <- cs$B_tied / ix$d[tied]
      score <- score + drop(crossprod(Bt, sums[tied, "sumLInv"]))
      AB <- At[, tied, drop = FALSE] %*% (Bt * sums[tied, "sumLInv2"])
      MM <- MM - AB - t(AB) + crossprod(Bt * sqrt(sums[tied, "sumL2Inv2"]))
    }
    info <- cs$xvx - MM
    cs <- At <- NULL
    release(eng)
    return(list(beta = beta, eta = eta, loglik = ll, score = drop(score),
                info = info, scalars = sc))
  } else {
    ll <- if (is.null(loglik))
      efron_scalars(eng$ix, eta, loglik_only = TRUE)$loglik else loglik
    bar <- if (eng$verbose) progress_bar(label) else NULL
    tr <- native_terms(eng$ix, eng$design, xs, eta, plan = eng$plan,
                       progress = bar)
    score <- drop(crossprod(xs, tr$grad)) + eng$event_x
    info <- crossprod(xs, tr$wx)
    info <- (info + t(info)) / 2
  }
  list(beta = beta, eta = eta, loglik = ll, score = drop(score), info = info)
}

# crossprod(x * sqrt(w)) for w >= 0, taken over blocks of rows so that the
# weighted copy of a tall x is never made whole.  R's reference BLAS forms
# t(a) %*% a from dot products of whole columns, and a %*% t(a) by updates
# that stay in cache; from wcrossprod_wide columns on, the second, on the
# transposed rows of blocks small enough to stay in cache, is the faster
# (by a quarter to a half at 50 to 80 columns on the machine the package
# was tuned on; below that, no faster).  The two differ by rounding only.
wcrossprod_rows <- 65536L
wcrossprod_wide <- 32L
wcrossprod_wide_rows <- 16384L
wcrossprod <- function(x, w) {
  n <- nrow(x)
  wide <- ncol(x) >= wcrossprod_wide
  step <- if (wide) wcrossprod_wide_rows else wcrossprod_rows
  one <- if (wide) function(a) tcrossprod(t(a)) else crossprod
  if (n <= step) return(one(x * sqrt(w)))
  out <- 0
  for (a in seq.int(1L, n, by = step)) {
    r <- a:min(n, a + step - 1L)
    out <- out + one(x[r, , drop = FALSE] * sqrt(w[r]))
  }
  out
}

# tcrossprod(x * sqrt(w)[col(x)]) for w >= 0: the weighted cross-product of
# the columns of a wide x, over blocks of columns.
wtcrossprod <- function(x, w) {
  m <- ncol(x)
  p <- nrow(x)
  step <- if (p >= wcrossprod_wide) wcrossprod_wide_rows else wcrossprod_rows
  if (m <= step) return(tcrossprod(x * rep(sqrt(w), each = p)))
  out <- 0
  for (a in seq.int(1L, m, by = step)) {
    r <- a:min(m, a + step - 1L)
    out <- out + tcrossprod(x[, r, drop = FALSE] * rep(sqrt(w[r]), each = p))
  }
  out
}

# One bar per native evaluation, drawn from R while the calls stay quiet.
progress_bar <- function(label) {
  last <- -1L
  function(done, total) {
    pct <- if (total > 0) as.integer(floor(100 * done / total)) else 100L
    if (pct == last) return(invisible())
    last <<- pct
    cells <- pct %/% 5L
    cat(sprintf("\r%-12s W*X %3d%%|%s%s|", label, pct, strrep("#", cells),
                strrep(" ", 20L - cells)))
    if (done >= total) cat("\n")
  }
}
