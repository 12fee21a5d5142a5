# Efron's steps of a table of failure times (efron_steps()): as the
# one-process fit takes them from its risk-set index, and as the backends
# whose rows are elsewhere take them from a table's S, T and d
# (efron_event_sums()), against the definition and against each other.

# The definition, one failure time at a time: D_l = S - l T for
# l = 0 .. d - 1 (every l = 0 for Breslow's ties); per time the sum of
# log D_l and the five sums of efron_sum_names.
steps_by_time <- function(S, T, d, breslow = FALSE) {
  out <- matrix(0, length(d), 6L)
  for (j in seq_along(d)) if (d[j] >= 1) {
    l <- if (breslow) numeric(d[j]) else seq_len(d[j]) - 1
    D <- S[j] - l * T[j]
    out[j, ] <- c(sum(log(D)), sum(1 / D), sum(l / D), sum(1 / D^2),
                  sum(l / D^2), sum(l^2 / D^2))
  }
  out
}

test_that("a table's Efron and Breslow sums follow the definition, however it is cut", {
  set.seed(11)
  cases <- list(
    untied = list(d = rep(1, 40), chunk = 1e6),
    # times without events, sizes out of order
    mixed = list(d = c(3, 1, 0, 7, 2, 1, 0, 12, 3, 5, 2), chunk = 1e6),
    # a tie larger than a run, between smaller ones
    big_tie = list(d = c(2, 40, 1, 3), chunk = 10),
    many_runs = list(d = sample(0:9, 300, TRUE), chunk = 25))
  for (nm in names(cases)) for (breslow in c(FALSE, TRUE)) {
    d <- cases[[nm]]$d
    T <- runif(length(d), 0.2, 2)
    S <- T * d + runif(length(d), 0.5, 3)
    info <- paste(nm, if (breslow) "breslow" else "efron")
    ref <- steps_by_time(S, T, d, breslow)
    es <- pelisk:::efron_event_sums(S, T, d, breslow, chunk = cases[[nm]]$chunk)
    expect_equal(es$logD, ref[, 1L], tolerance = 1e-14, info = info)
    expect_equal(unname(es$sums), ref[, -1L], tolerance = 1e-14, info = info)
    expect_identical(colnames(es$sums), pelisk:::efron_sum_names)
    expect_identical(
      pelisk:::efron_event_sums(S, T, d, breslow, loglik_only = TRUE,
                                chunk = cases[[nm]]$chunk)$logD,
      es$logD, info = info)
  }
})

test_that("the one-process step and a table's step agree on the same risk sets", {
  # What efron_scalars() forms from the rows (its S and T per failure
  # time), taken through the table's path: the same sums and
  # log-likelihood, with ties, strata, case weights and Breslow's ties.
  set.seed(3)
  n <- 600
  time <- sample.int(40L, n, TRUE)
  status <- rbinom(n, 1, 0.7)
  st <- rep(1:3, length.out = n)
  w <- runif(n, 0.5, 2)
  eta <- rnorm(n)
  for (ties in c("efron", "breslow")) for (weighted in c(FALSE, TRUE)) {
    info <- paste(ties, if (weighted) "weights")
    des <- pelisk:::design_for(survival::Surv(time, status), st,
                               if (weighted) w else NULL, ties)
    ix <- pelisk:::riskset_index(des)
    es_rows <- eta[des$order]
    sc <- pelisk:::efron_scalars(ix, es_rows)
    tab <- pelisk:::efron_event_sums(sc$S, sc$T, ix$d, ties == "breslow")
    mw <- if (weighted) ix$mw else rep(1, length(ix$d))
    cw <- if (weighted) ix$cw_ev else 1
    expect_equal(unname(tab$sums * mw), unname(sc$sums), tolerance = 1e-14,
                 info = info)
    ll <- sum(es_rows[ix$ev_row] * cw) - sum(mw * tab$logD) -
      sum(sc$blocks$shift * mw * ix$d)
    expect_equal(ll, sc$loglik, tolerance = 1e-13, info = info)
  }
})

test_that("a tie of a million events and a table of a million failure times", {
  # Memory is bounded by the run of about `chunk` events or by the largest
  # tie; the sums stay those of the definition.
  d <- 1e6
  l <- seq_len(d) - 1
  D <- 3e6 - l * 1.5
  es <- pelisk:::efron_event_sums(3e6, 1.5, d, chunk = 1e5)
  expect_equal(es$logD, sum(log(D)), tolerance = 1e-13)
  expect_equal(unname(es$sums[1L, ]),
               c(sum(1 / D), sum(l / D), sum(1 / D^2), sum(l / D^2), sum(l^2 / D^2)),
               tolerance = 1e-12)
  m <- 1e6
  set.seed(5)
  T <- runif(m, 0.5, 1)
  S <- 2 * T + runif(m, 1, 2)
  dd <- rep(2, m)
  dd[c(7, m)] <- c(1, 3)
  es <- pelisk:::efron_event_sums(S, T, dd)
  k <- c(1:3, 7, m)
  expect_equal(es$sums[k, ], steps_by_time(S[k], T[k], dd[k])[, -1L],
               tolerance = 1e-14, ignore_attr = TRUE)
  expect_equal(es$logD[-c(7, m)], (log(S) + log(S - T))[-c(7, m)], tolerance = 1e-14)
})
