# Console output of the routine, byte for byte, reached through ComputeCox.

# One stratum whose failure times have the given tie counts and empty risk
# sets, so only the progress bookkeeping runs.
progress_run <- function(nfails, totalFails, verbose = 1L) {
  m <- length(nfails)
  st <- list(stratum_record(end = 1L, nfails = as.double(nfails),
                            start0 = rep(2, m), start1 = rep(2, m),
                            stop1 = rep(2, m)))
  rawToChar(console_bytes(
    native_cox(st, matrix(1, 1, 1), 1, 0, matrix(0, 1, 1),
               totalFails = totalFails, verbose = verbose)))
}

test_that("the progress bar is drawn exactly", {
  cases <- list(
    list(nfails = 1, total = 4, out = bar_line(25, 5, 15)),
    list(nfails = rep(1, 4), total = 4,
         out = paste0(bar_line(25, 5, 15), bar_line(50, 10, 10),
                      bar_line(75, 15, 5), bar_line(100, 20, 0, TRUE))),
    list(nfails = c(1, 1, 1), total = 3,
         out = paste0(bar_line(33, 6, 14), bar_line(66, 13, 7),
                      bar_line(100, 20, 0, TRUE))),
    list(nfails = 5, total = 4, out = bar_line(125, 25, 0)),
    list(nfails = 101, total = 100, out = bar_line(101, 20, 0)),
    list(nfails = 1001, total = 1000, out = bar_line(100, 20, 0)),
    # Single precision: 67108900 rounds to 67108896, so the end shows 99.
    list(nfails = 671089, total = 671089, out = bar_line(99, 20, 0, TRUE)),
    list(nfails = c(671088, 1), total = 671089, out = bar_line(99, 19, 1)),
    list(nfails = 3355445, total = 3355445, out = bar_line(100, 19, 1, TRUE)),
    # A percentage that does not rise prints nothing.
    list(nfails = c(1, 1, 1), total = 1000, out = ""),
    list(nfails = c(1, 0, 1), total = 2,
         out = paste0(bar_line(50, 10, 10), bar_line(100, 20, 0, TRUE))),
    # Without a positive total nothing is printed after the initial line.
    list(nfails = c(1, 2), total = 0, out = ""),
    list(nfails = c(1, 2), total = -5, out = "")
  )
  for (cs in cases) {
    expect_identical(progress_run(cs$nfails, cs$total),
                     paste0(initial_line, cs$out),
                     label = paste(c(cs$nfails, "/", cs$total), collapse = " "))
  }
})

test_that("an empty stratum list and J of 0 print only the initial line", {
  for (st in list(list(), list(stratum_record(1L, 1, 1, 1, 1, J = 0L)))) {
    out <- console_bytes(native_cox(st, matrix(1, 1, 1), 1, 0, matrix(0, 1, 1),
                                    totalFails = 1L, verbose = 1L))
    expect_identical(rawToChar(out), initial_line)
  }
})

test_that("the error lines are printed exactly and only with verbose 1", {
  bad <- list(list(1, 2))
  good <- list(stratum_record(1L, 1, 1, 1, 1))
  err <- console_bytes(native_cox(bad, matrix(1, 1, 1), 1, 0, matrix(0, 1, 1),
                                  verbose = 1L))
  expect_identical(rawToChar(err), "ERROR IN STRATA\n")
  alloc <- console_bytes(native_cox(list(), matrix(1, 1, 1), 1, 0,
                                    matrix(0, 1, 1), verbose = 1L, nRows = -1L))
  expect_identical(rawToChar(alloc), "Error allocating memory\n")
  for (v in c(0L, 2L, -1L)) {
    for (st in list(bad, good)) {
      out <- console_bytes(native_cox(st, matrix(1, 1, 1), 1, 0,
                                      matrix(0, 1, 1), verbose = v))
      expect_length(out, 0)
    }
    out <- console_bytes(native_cox(list(), matrix(1, 1, 1), 1, 0,
                                    matrix(0, 1, 1), verbose = v, nCols = -1L))
    expect_length(out, 0)
  }
})

test_that("results do not depend on the verbosity flag", {
  cs <- random_case(3)
  runs <- lapply(c(1L, 0L, 2L, -1L), function(v) {
    res <- NULL
    console_bytes(res <- native_cox(cs$strata, cs$x, cs$riskScore, cs$gradTerm,
                                    cs$wx, totalFails = 50L, verbose = v))
    res
  })
  for (r in runs[-1]) expect_identical(r, runs[[1]])
})
