# efron_terms() is checked against derivatives of sum(log D_l) written out
# directly in R, one failure time at a time, in the caller's row order.

brute_efron <- function(time, status, strata, x, eta) {
  n <- length(time)
  w <- exp(eta)
  grad <- numeric(n)
  hess <- matrix(0, n, n)
  ll <- sum(eta[status == 1])
  for (s in unique(strata)) {
    ins <- strata == s
    for (t in unique(time[ins & status == 1])) {
      risk <- ins & time >= t
      fail <- risk & time == t & status == 1
      d <- sum(fail)
      for (l in 0:(d - 1)) {
        cvec <- ifelse(risk, w * (1 - (l / d) * fail), 0)
        D <- sum(cvec)
        ll <- ll - log(D)
        grad <- grad - cvec / D
        hess <- hess + diag(cvec / D) - tcrossprod(cvec) / D^2
      }
    }
  }
  list(grad_term = grad, wx = hess %*% x, loglik = ll)
}

make_data <- function(n, seed) {
  set.seed(seed)
  list(time = sample(1:6, n, replace = TRUE), status = rbinom(n, 1, 0.7),
       strata = sample(1:3, n, replace = TRUE),
       x = cbind(a = rnorm(n), b = rbinom(n, 1, 0.5)), eta = rnorm(n))
}

test_that("results agree with the derivatives of the Efron sum, in caller order", {
  for (seed in 1:3) {
    dat <- make_data(40, seed)
    des <- cox_design(dat$time, dat$status, dat$strata)
    got <- efron_terms(des, dat$x, dat$eta)
    ref <- brute_efron(dat$time, dat$status, dat$strata, dat$x, dat$eta)
    expect_equal(got$grad_term, ref$grad_term, tolerance = 1e-12)
    expect_equal(unname(got$wx), unname(ref$wx), tolerance = 1e-12)
    expect_equal(pelisk:::efron_loglik(des, dat$eta), ref$loglik,
                 tolerance = 1e-12)
  }
})

test_that("the two worked single-failure-time cases come out exactly", {
  # Three rows, risk scores (1, 1, 2), x = (1, 2, 3); rows 1 (and 2) fail.
  des1 <- cox_design(c(1, 2, 3), c(1, 0, 0))
  r1 <- efron_terms(des1, matrix(c(1, 2, 3)), log(c(1, 1, 2)))
  expect_equal(r1$grad_term, c(-0.25, -0.25, -0.5))
  expect_equal(r1$wx[, 1], c(-0.3125, -0.0625, 0.375))
  des2 <- cox_design(c(1, 1, 3), c(1, 1, 0))
  r2 <- efron_terms(des2, matrix(c(1, 2, 3)), log(c(1, 1, 2)))
  expect_equal(r2$grad_term, c(-5 / 12, -5 / 12, -7 / 6))
  expect_equal(r2$wx[, 1], c(-9 / 16, -7 / 48, 17 / 24))
})

test_that("huge linear predictors do not overflow and do not change results", {
  dat <- make_data(30, 7)
  des <- cox_design(dat$time, dat$status, dat$strata)
  shift <- c(900, -900, 5000)[dat$strata]
  base <- efron_terms(des, dat$x, dat$eta)
  moved <- efron_terms(des, dat$x, dat$eta + shift)
  expect_true(all(is.finite(moved$grad_term)) && all(is.finite(moved$wx)))
  expect_equal(moved, base, tolerance = 1e-12)
  expect_equal(pelisk:::efron_loglik(des, dat$eta + shift),
               pelisk:::efron_loglik(des, dat$eta), tolerance = 1e-12)
})

test_that("results are fresh on every call and the inputs stay untouched", {
  dat <- make_data(25, 3)
  des <- cox_design(dat$time, dat$status, dat$strata)
  x <- dat$x
  eta <- dat$eta
  x_copy <- x + 0
  eta_copy <- eta + 0
  first <- efron_terms(des, x, eta)
  second <- efron_terms(des, x, eta)
  expect_identical(second, first)
  expect_identical(x, x_copy)
  expect_identical(eta, eta_copy)
})

test_that("a matrix with no columns still gives the gradient term", {
  dat <- make_data(20, 5)
  des <- cox_design(dat$time, dat$status, dat$strata)
  full <- efron_terms(des, dat$x, dat$eta)
  none <- efron_terms(des, dat$x[, 0, drop = FALSE], dat$eta)
  expect_identical(none$grad_term, full$grad_term)
  expect_identical(dim(none$wx), c(20L, 0L))
})

test_that("verbose = TRUE draws the progress bar and FALSE prints nothing", {
  dat <- make_data(20, 2)
  des <- cox_design(dat$time, dat$status, dat$strata)
  expect_silent(quiet <- efron_terms(des, dat$x, dat$eta))
  out <- rawToChar(console_bytes(loud <- efron_terms(des, dat$x, dat$eta,
                                                    verbose = TRUE)))
  expect_identical(loud, quiet)
  expect_identical(substr(out, 1, nchar(initial_line)), initial_line)
  expect_true(endsWith(out, bar_line(100, 20, 0, done = TRUE)))
  # Stratum a fails 2 then 1 of its rows, stratum b 1 and 1: of 5 failures,
  # 40%, 60%, 80% and 100% are done after each failure time.
  des <- cox_design(c(1, 1, 2, 3, 1, 2), c(1, 1, 1, 0, 1, 1),
                    c("a", "a", "a", "a", "b", "b"))
  out <- console_bytes(efron_terms(des, matrix(1:6), numeric(6), verbose = TRUE))
  expect_identical(rawToChar(out),
                   paste0(initial_line, bar_line(40, 8, 12), bar_line(60, 12, 8),
                          bar_line(80, 16, 4), bar_line(100, 20, 0, done = TRUE)))
})
