# The per-failure-time pieces of the Efron computation (efron_pieces()) and
# the two engines built on them, checked against the native routine, against
# a loop over failure times written out here, and against coxph.

# One failure time at a time, in the scale the pieces report: risk scores
# exp(eta - shift_j) over the rows at risk a0_j .. end_j.
loop_pieces <- function(tm, xs, eta) {
  nt <- length(tm$a0)
  out <- list(S = numeric(nt), T = numeric(nt), sums = matrix(0, nt, 5),
              A = matrix(0, nt, ncol(xs)), B = matrix(0, nt, ncol(xs)),
              grad = numeric(length(eta)))
  for (j in seq_len(nt)) {
    risk <- tm$a0[j]:tm$end[j]
    fail <- tm$first[j]:tm$last[j]
    w <- exp(eta[risk] - tm$shift[j])
    wf <- exp(eta[fail] - tm$shift[j])
    d <- tm$d[j]
    out$S[j] <- sum(w)
    out$T[j] <- sum(wf) / d
    l <- 0:(d - 1)
    D <- out$S[j] - l * out$T[j]
    out$sums[j, ] <- c(sum(1 / D), sum(l / D), sum(1 / D^2), sum(l / D^2),
                       sum(l^2 / D^2))
    out$A[j, ] <- colSums(xs[risk, , drop = FALSE] * w)
    out$B[j, ] <- colSums(xs[fail, , drop = FALSE] * wf) / d
    out$grad[risk] <- out$grad[risk] - w * out$sums[j, 1]
    out$grad[fail] <- out$grad[fail] + wf * out$sums[j, 2] / d
  }
  out
}

pieces_data <- function(n, seed, spread = 1) {
  set.seed(seed)
  list(time = sample(1:25, n, replace = TRUE), status = rbinom(n, 1, 0.7),
       strata = sample(1:3, n, replace = TRUE),
       x = cbind(a = rnorm(n), b = rbinom(n, 1, 0.5)),
       eta = spread * rnorm(n))
}

test_that("efron_pieces gives the native routine's terms and the loop's sums", {
  # spread 1: one block per stratum; 400: risk sets whose scores span far
  # more than exp() represents, so strata split into blocks of own shifts.
  for (spread in c(1, 400)) {
    dat <- pieces_data(200, 11, spread)
    des <- cox_design(dat$time, dat$status, dat$strata)
    o <- des$order
    xs <- dat$x[o, ]
    es <- dat$eta[o]
    pc <- pelisk:::efron_pieces(des, xs, es)
    tm <- pc$times
    ref <- loop_pieces(tm, xs, es)
    info <- paste("spread", spread)
    expect_equal(tm$S, ref$S, tolerance = 1e-13, info = info)
    expect_equal(tm$T, ref$T, tolerance = 1e-13, info = info)
    expect_equal(cbind(tm$sumInv, tm$sumLInv, tm$sumInv2, tm$sumLInv2,
                       tm$sumL2Inv2), ref$sums, tolerance = 1e-13, info = info)
    expect_equal(unname(pc$A), unname(ref$A), tolerance = 1e-13, info = info)
    expect_equal(unname(pc$B), unname(ref$B), tolerance = 1e-13, info = info)
    expect_true(all(tm$S >= exp(-300) & tm$S <= nrow(xs)), info = info)
    ev <- pc$events
    expect_identical(ev$time, rep(seq_along(tm$d), tm$d))
    expect_equal(ev$D, tm$S[ev$time] - ev$l * tm$T[ev$time])
    expect_equal(ev$M, (pc$A[ev$time, ] - ev$l * pc$B[ev$time, ]) / ev$D)
    expect_equal(pc$rows$grad_term, ref$grad, tolerance = 1e-13, info = info)
    expect_equal(pc$rows$w * pc$rows$H, -pc$rows$grad_term +
                   replace(numeric(length(es)), ev$row,
                           (pc$rows$w * tm$sumLInv[pc$rows$last_time] / tm$d[pc$rows$last_time])[ev$row]),
                 tolerance = 1e-13)
    if (spread == 1) {
      tr <- efron_terms(des, dat$x, dat$eta)
      expect_equal(pc$rows$grad_term, tr$grad_term[o], tolerance = 1e-13)
      v <- -pc$rows$grad_term
      expect_equal(crossprod(xs, xs * v) - crossprod(ev$M),
                   crossprod(dat$x, tr$wx), tolerance = 1e-12)
      expect_equal(pc$loglik, pelisk:::efron_loglik(des, dat$eta), tolerance = 1e-13)
    }
  }
})
