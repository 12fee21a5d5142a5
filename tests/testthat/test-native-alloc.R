# Working memory that cannot be obtained ends the call cleanly.

test_that("a failed allocation writes nothing and returns NULL", {
  st <- list()  # a negative count is only reachable with an empty list
  for (dims in list(c(-1L, 1L), c(1L, -1L), c(-5L, -5L))) {
    out <- NULL
    bytes <- console_bytes(
      out <- native_cox(st, matrix(1, 1, 1), 1, 7, matrix(8, 1, 1),
                        verbose = 1L, nRows = dims[1], nCols = dims[2]))
    expect_identical(rawToChar(bytes), "Error allocating memory\n")
    expect_null(out$value)
    expect_identical(out$gradTerm, 7)
    expect_identical(out$wx, matrix(8, 1, 1))
  }
})

test_that("zero columns or rows are not an allocation failure", {
  bytes <- console_bytes(native_cox(list(), matrix(0, 0, 0), numeric(0),
                                    numeric(0), matrix(0, 0, 0), verbose = 1L))
  expect_identical(rawToChar(bytes),
                   "Processing W*X               :   0%|....................|\r")
})
