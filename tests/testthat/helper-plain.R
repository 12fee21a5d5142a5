# A deliberately plain transcription, in R, of the loops the native routine
# runs.  Every sum is an explicit loop in the documented order (R's sum()
# accumulates in long double and would not match), so identical() against
# the routine checks its order of operations bit for bit.
plain_cox <- function(strata, x, riskScore, gradTerm, wx, nRows, nCols) {
  failShare <- numeric(max(nRows, 0))
  riskSumX <- numeric(max(nCols, 0))
  failSumX <- numeric(max(nCols, 0))
  cols <- seq_len(max(nCols, 0))
  for (s in seq_along(strata)) {
    rec <- strata[[s]]
    end <- trunc(as.double(rec$end[1]))
    J <- trunc(as.double(rec$J[1]))
    if (J <= 0) next
    for (j in seq_len(J)) {
      d <- trunc(as.double(rec$nfails[j]))
      a0 <- trunc(as.double(rec$start0[j]) - 1)
      a1 <- trunc(as.double(rec$start1[j]) - 1)
      b1 <- trunc(as.double(rec$stop1[j]))
      rows <- if (a0 < end) seq(a0, end - 1) else integer(0)
      S <- 0
      T <- 0
      for (k in rows) {
        S <- S + riskScore[k + 1]
        if (a1 <= k && k < b1) {
          failShare[k + 1] <- riskScore[k + 1] / d
          T <- T + failShare[k + 1]
        } else {
          failShare[k + 1] <- 0
        }
      }
      sumInv <- 0; sumLInv <- 0; sumInv2 <- 0; sumLInv2 <- 0; sumL2Inv2 <- 0
      l <- 0
      while (l < d) {
        D <- S - l * T
        r <- 1 / D
        r2 <- r / D
        sumInv <- sumInv + r
        sumLInv <- sumLInv + l * r
        sumInv2 <- sumInv2 + r2
        sumLInv2 <- sumLInv2 + l * r2
        sumL2Inv2 <- sumL2Inv2 + (l * l) * r2
        l <- l + 1
      }
      riskSumX[cols] <- 0
      failSumX[cols] <- 0
      for (k in rows) {
        w <- riskScore[k + 1]
        p <- failShare[k + 1]
        for (c in cols) {
          xkc <- x[k + 1, c]
          riskSumX[c] <- riskSumX[c] + xkc * w
          failSumX[c] <- failSumX[c] + xkc * p
        }
        gradTerm[k + 1] <- (p * sumLInv - w * sumInv) + gradTerm[k + 1]
      }
      for (c in cols) {
        a <- riskSumX[c]
        b <- failSumX[c]
        for (k in rows) {
          w <- riskScore[k + 1]
          p <- failShare[k + 1]
          t1 <- (p * sumLInv2 - w * sumInv2) * a
          t2 <- (w * sumLInv2 - p * sumL2Inv2) * b
          t3 <- (w * sumInv - p * sumLInv) * x[k + 1, c]
          wx[k + 1, c] <- ((t1 + t2) + t3) + wx[k + 1, c]
        }
      }
    }
  }
  list(gradTerm = gradTerm, wx = wx)
}

# One stratum record with the eight fields in their order.
stratum_record <- function(end, nfails, start0, start1, stop1, J = length(nfails),
                           start = 1L, label = "s") {
  list(start = start, end = end, label = label, J = J, nfails = nfails,
       start0 = start0, start1 = start1, stop1 = stop1)
}

# Calls the registered routine on fresh copies of the starting values and
# returns the results together with the routine's value.
native_cox <- function(strata, x, riskScore, gradTerm, wx, totalFails = 1L,
                       verbose = 0L, nRows = nrow(wx), nCols = ncol(wx)) {
  g <- gradTerm * 1  # fresh objects (the routine writes into them); * 1 keeps -0
  w <- wx * 1
  value <- .Call("ComputeCox", strata, x, riskScore, g, w, as.integer(nRows),
                 as.integer(nCols), as.integer(totalFails), as.integer(verbose),
                 PACKAGE = "pelisk")
  list(gradTerm = g, wx = w, value = value)
}

# The progress line drawn before the first failure time.
initial_line <- "Processing W*X               :   0%|....................|\r"

# The progress line the routine draws when the percentage done rises to
# `pct`, with `hashes` cells filled and `blanks` empty; the last one, at
# the total, is followed by an empty line.
bar_head <- function(pct) sprintf("Processing W*X               : %3d%%|", pct)
bar_line <- function(pct, hashes, blanks, done = FALSE) {
  paste0(bar_head(pct), strrep("#", hashes), strrep(" ", blanks), "|\r",
         if (done) "\n\n" else "")
}

# Everything the expression prints to the console, as raw bytes, so that
# carriage returns and line feeds are compared exactly.
console_bytes <- function(expr) {
  f <- tempfile()
  on.exit(unlink(f))
  con <- file(f, open = "wb")
  sink(con)
  tryCatch(force(expr), finally = {
    sink()
    close(con)
  })
  readBin(f, "raw", n = file.size(f))
}

# One stratum over rows first..last with J failure times: risk sets that
# start anywhere in the stratum or past its end (empty), failing rows that
# may reach outside the risk set, ties, and fractional, zero or negative
# nfails.  `count` stores end and J, `position` the four per-time fields.
random_stratum <- function(first, last, J, label = "s", count = identity,
                           position = as.double) {
  m <- max(J, 0L)
  a0 <- sample(first:(last + 2L), m, replace = TRUE)
  a1 <- a0 + sample(-2:3, m, replace = TRUE)
  b1 <- a1 + sample(-1:4, m, replace = TRUE)
  nf <- sample(c(1, 2, 3, 2.5, 0.5, 0, -1, 4.9), m, replace = TRUE)
  stratum_record(end = count(last), nfails = position(nf),
                 start0 = position(a0), start1 = position(a1),
                 stop1 = position(b1), J = count(J), start = first,
                 label = label)
}

# A random descriptor over n rows in several strata: failure times in any
# order, ties, fractional and zero or negative nfails, empty risk sets,
# failing rows outside the risk set, and strata with J of 0 or below.
random_case <- function(seed, nCols = 3L) {
  set.seed(seed)
  sizes <- sample(c(1L, 2L, 5L, 9L, 14L), sample(2:4, 1), replace = TRUE)
  n <- sum(sizes)
  ends <- cumsum(sizes)
  starts <- ends - sizes + 1L
  strata <- lapply(seq_along(sizes), function(s) {
    J <- if (runif(1) < 0.15) sample(c(0L, -1L), 1) else sample(1:7, 1)
    random_stratum(starts[s], ends[s], J, paste0("s", s))
  })
  list(strata = strata[sample(length(strata))],
       x = matrix(rnorm(n * nCols), n, nCols),
       riskScore = exp(rnorm(n)),
       gradTerm = rnorm(n),
       wx = matrix(rnorm(n * nCols), n, nCols),
       nRows = n, nCols = nCols)
}
