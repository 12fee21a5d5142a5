# The accumulation: worked examples, edge cases, and bit-for-bit agreement
# with the plain transcription in helper-plain.R.

three_rows <- function(nfails, stop1) {
  list(stratum_record(end = 3L, nfails = nfails, start0 = 1, start1 = 1,
                      stop1 = stop1))
}
x3 <- matrix(c(1, 2, 3), 3, 1)
w3 <- c(1, 1, 2)

test_that("one failure time gives the worked Efron terms", {
  res <- native_cox(three_rows(1, 1), x3, w3, numeric(3), matrix(0, 3, 1))
  expect_null(res$value)
  expect_identical(res$gradTerm, c(-0.25, -0.25, -0.5))
  expect_identical(res$wx, matrix(c(-0.3125, -0.0625, 0.375), 3, 1))
})

test_that("two tied failures use Efron's denominators", {
  res <- native_cox(three_rows(2, 2), x3, w3, numeric(3), matrix(0, 3, 1),
                    totalFails = 2L)
  expect_equal(res$gradTerm, c(-5/12, -5/12, -7/6), tolerance = 1e-15)
  expect_equal(res$wx, matrix(c(-9/16, -7/48, 17/24), 3, 1), tolerance = 1e-15)
})

test_that("results are added into the starting values, and twice when called twice", {
  g <- c(10, 20, 30)
  w <- matrix(c(1, 2, 3), 3, 1)
  for (i in 1:2) {
    .Call("ComputeCox", three_rows(1, 1), x3, w3, g, w, 3L, 1L, 1L, 0L,
          PACKAGE = "pelisk")
  }
  expect_identical(g, c(10, 20, 30) + 2 * c(-0.25, -0.25, -0.5))
  expect_identical(w, matrix(c(1, 2, 3) + 2 * c(-0.3125, -0.0625, 0.375), 3, 1))
})

test_that("the registered symbol object reaches the same routine", {
  g <- numeric(3)
  w <- matrix(0, 3, 1)
  value <- .Call(pelisk:::ComputeCox, three_rows(1, 1), x3, w3, g, w, 3L, 1L,
                 1L, 0L)
  expect_null(value)
  expect_identical(g, c(-0.25, -0.25, -0.5))
})

test_that("rows outside every risk set keep their values", {
  # Rows 1-2 form a stratum with no failure time; rows 3-5 one with risk set
  # 4..5 only.
  st <- list(stratum_record(end = 2L, nfails = numeric(0), start0 = numeric(0),
                            start1 = numeric(0), stop1 = numeric(0)),
             stratum_record(end = 5L, nfails = 1, start0 = 4, start1 = 4,
                            stop1 = 4))
  g0 <- c(1, 2, 3, 4, 5)
  w0 <- matrix(-(1:10) + 0, 5, 2)
  res <- native_cox(st, matrix(1:10 / 3, 5, 2), c(1, 2, 3, 4, 5), g0, w0)
  expect_identical(res$gradTerm[1:3], g0[1:3])
  expect_identical(res$wx[1:3, ], w0[1:3, ])
  expect_false(any(res$gradTerm[4:5] == g0[4:5]))
})

test_that("edge cases follow the plain loop order", {
  base <- list(x = matrix(c(0.5, -1, 2, 0.25), 4, 1), riskScore = c(1, 2, 0.5, 3),
               gradTerm = c(0.1, 0.2, 0.3, 0.4), wx = matrix(c(1, -1, 2, -2), 4, 1))
  cases <- list(
    "empty risk set" = stratum_record(4L, 1, 5, 5, 5),
    "failing rows outside the risk set" = stratum_record(4L, 2, 3, 1, 6),
    "d = 0 with failing rows (NaN)" = stratum_record(4L, 0.5, 1, 2, 3),
    "negative nfails" = stratum_record(4L, -3, 2, 2, 3),
    "fractional nfails" = stratum_record(4L, 2.9, 1, 3, 4),
    "J of 0" = stratum_record(4L, 1, 1, 1, 1, J = 0L),
    "J negative" = stratum_record(4L, numeric(0), numeric(0), numeric(0),
                                  numeric(0), J = -2L),
    "J shorter than the vectors" = stratum_record(4L, c(1, 1), c(1, 2), c(1, 2),
                                                  c(1, 2), J = 1L)
  )
  for (nm in names(cases)) {
    st <- list(cases[[nm]])
    got <- native_cox(st, base$x, base$riskScore, base$gradTerm, base$wx)
    want <- plain_cox(st, base$x, base$riskScore, base$gradTerm, base$wx, 4, 1)
    expect_identical(got[1:2], want, label = nm)
  }
  d0 <- native_cox(list(cases[[3]]), base$x, base$riskScore, base$gradTerm,
                   base$wx)
  expect_true(all(is.nan(d0$gradTerm[2:3])))
  expect_identical(d0$gradTerm[c(1, 4)], base$gradTerm[c(1, 4)] + 0)
  expect_true(all(is.nan(d0$wx)))
})

test_that("zero columns still update the per-row term", {
  st <- three_rows(1, 1)
  res <- native_cox(st, matrix(0, 3, 0), w3, numeric(3), matrix(0, 3, 0))
  expect_identical(res$gradTerm, c(-0.25, -0.25, -0.5))
  expect_identical(dim(res$wx), c(3L, 0L))
})

test_that("random descriptors match the plain loops bit for bit", {
  for (seed in 1:40) {
    cs <- random_case(seed, nCols = c(0L, 1L, 3L, 4L)[seed %% 4 + 1])
    got <- native_cox(cs$strata, cs$x, cs$riskScore, cs$gradTerm, cs$wx)
    want <- plain_cox(cs$strata, cs$x, cs$riskScore, cs$gradTerm, cs$wx,
                      cs$nRows, cs$nCols)
    expect_identical(got$gradTerm, want$gradTerm, label = paste("seed", seed))
    expect_identical(got$wx, want$wx, label = paste("seed", seed))
  }
})

test_that("integer fields are read exactly as the same values as doubles", {
  cs <- random_case(7)
  as_int <- lapply(cs$strata, function(s) {
    for (f in c("end", "J", "nfails", "start0", "start1", "stop1"))
      s[[f]] <- as.integer(trunc(s[[f]]))
    s
  })
  as_dbl <- lapply(as_int, function(s) {
    for (f in c("end", "J", "nfails", "start0", "start1", "stop1"))
      s[[f]] <- as.double(s[[f]])
    s
  })
  a <- native_cox(as_int, cs$x, cs$riskScore, cs$gradTerm, cs$wx)
  b <- native_cox(as_dbl, cs$x, cs$riskScore, cs$gradTerm, cs$wx)
  expect_identical(a, b)
})

test_that("an empty stratum list changes nothing", {
  for (st in list(list(), NULL)) {
    res <- native_cox(st, x3, w3, c(1, 2, 3), matrix(4:6 + 0, 3, 1))
    expect_identical(res$gradTerm, c(1, 2, 3))
    expect_identical(res$wx, matrix(4:6 + 0, 3, 1))
    expect_null(res$value)
  }
})
