# The Efron (or Breslow) step from a table of sums, one row per stratum and
# failure time: the seam for backends whose rows pelisk cannot see (a
# database table), which form those sums where the rows are and send only
# the table.  It computes what efron_sums() and engine_full() compute from
# the rows, with the same definitions (efron.R): D_jl = S_j - l T_j with T_j
# the tie's mean risk score, the five sums over the events of a failure time
# (efron_sum_names) multiplied by the tie's mean case weight, and the
# log-likelihood with the risk scores' shift given back once per (weighted)
# event.
#
#   tab   a list, every element with one entry (row) per failure time:
#         d     number of events
#         wd    sum of the events' case weights (d without weights)
#         etad  sum over the events of w eta
#         xd    m x p: sum over the events of w x
#         S     sum over the risk set of w exp(eta - shift)
#         A     m x p: the same sums of w exp(eta - shift) x
#         C     m x p(p+1)/2: the same of w exp(eta - shift) x x', the upper
#               triangle column by column (tri_index())
#         Td, Bd, Cd   the sums S, A and C over the failure time's events
#               alone (needed only for ties; may be absent for Breslow)
#   shift the risk scores' log shift (one number)
#   ties  "efron" or "breslow"
#   loglik_only  TRUE for the log-likelihood alone (S, Td, d, wd, etad)
#
# Value: list(loglik, score, info, sums), sums the m x 5 matrix of the
# weighted sums over the events.
efron_table <- function(tab, shift, ties = "efron", loglik_only = FALSE) {
  d <- as.double(tab$d)
  m <- length(d)
  S <- tab$S
  mw <- tab$wd / d
  breslow <- identical(ties, "breslow")
  T <- if (breslow || is.null(tab$Td)) numeric(m) else tab$Td / d
  es <- efron_event_sums(S, T, d, breslow, loglik_only)
  loglik <- sum(tab$etad) - sum(mw * es$logD) - shift * sum(tab$wd)
  if (loglik_only) return(list(loglik = loglik))
  sums <- es$sums * mw
  A <- tab$A
  p <- ncol(A)
  # B: the tie's mean of w exp(eta - shift) x; Cd / d likewise.
  score <- colSums(tab$xd) - drop(crossprod(A, sums[, "sumInv"]))
  Cfull <- drop(crossprod(tab$C, sums[, "sumInv"]))
  MM <- crossprod(A * sqrt(sums[, "sumInv2"]))
  if (!breslow && any(d > 1)) {
    tied <- which(d > 1)
    B <- tab$Bd[tied, , drop = FALSE] / d[tied]
    score <- score + drop(crossprod(B, sums[tied, "sumLInv"]))
    Cfull <- Cfull - drop(crossprod(tab$Cd[tied, , drop = FALSE] / d[tied],
                                    sums[tied, "sumLInv"]))
    AB <- crossprod(A[tied, , drop = FALSE], B * sums[tied, "sumLInv2"])
    MM <- MM - AB - t(AB) + crossprod(B * sqrt(sums[tied, "sumL2Inv2"]))
  }
  info <- tri_unpack(Cfull, p) - MM
  list(loglik = loglik, score = unname(score), info = unname(info), sums = sums)
}

# Per failure time, the sum of log D_l over its events and the five sums
# over them (efron_sum_names, unweighted), for risk totals S, tie means T and
# event counts d.  Failure times are taken by their number of events, a
# matrix of (times x d) at a time in chunks, so that memory stays bounded
# by the chunk whatever the number of events.  Breslow's ties are Efron's
# with every l = 0.
efron_event_sums <- function(S, T, d, breslow = FALSE, loglik_only = FALSE,
                             chunk = 1e6) {
  m <- length(d)
  logD <- numeric(m)
  sums <- matrix(0, m, 5L, dimnames = list(NULL, efron_sum_names))
  one <- d == 1 | (breslow & d >= 1)
  if (any(one)) {
    k <- which(one)
    logD[k] <- d[k] * log(S[k])
    iu <- 1 / S[k]
    sums[k, "sumInv"] <- d[k] * iu
    sums[k, "sumInv2"] <- d[k] * iu * iu
  }
  rest <- which(!one & d > 1)
  # (one split for all the sizes: the times of each size in their order)
  for (times in split(rest, d[rest])) {
    dv <- d[times[1L]]
    # As doubles: l^2 of a tie of more than 46,340 events is no integer.
    l <- as.double(seq.int(0, dv - 1))
    lw <- cbind(1, l, l * l)
    by <- max(1L, floor(chunk / dv))
    for (a in seq.int(1L, length(times), by = by)) {
      tt <- times[a:min(length(times), a + by - 1L)]
      D <- S[tt] - outer(T[tt], l)
      logD[tt] <- rowSums(log(D))
      if (loglik_only) next
      V <- 1 / D
      sums[tt, 1:2] <- V %*% lw[, 1:2, drop = FALSE]
      sums[tt, 3:5] <- (V * V) %*% lw
    }
  }
  list(logD = logD, sums = sums)
}

# Positions of the upper triangle of a p x p matrix, column by column: the
# order in which a table's C and Cd columns hold x_a x_b, a <= b.
tri_index <- function(p) {
  if (p == 0L) return(matrix(integer(0), 0L, 2L))
  a <- sequence(seq_len(p))
  b <- rep.int(seq_len(p), seq_len(p))
  cbind(a = a, b = b)
}

tri_unpack <- function(v, p) {
  out <- matrix(0, p, p)
  if (p == 0L) return(out)
  ab <- tri_index(p)
  out[ab] <- v
  out[ab[, 2:1, drop = FALSE]] <- v
  out
}
