# The batched accumulation against the plain loops (helper-plain.R).
#
# The library picks its kernel from the CPU (AVX-512, AVX2 or portable) and
# takes small batches through the plain loops; CI runs this file once per
# build variant (tools/*.mk), so each kernel is compared in turn.  The cases
# are sized so that every batch of failure times has thousands of rows at
# risk and is taken by the batched kernel.

# Equal bits, except that where both hold a NaN its payload may differ (an NA
# may come out as NaN): zeros must agree in sign, too.
expect_same_bits <- function(got, want, label) {
  expect_identical(is.na(got), is.na(want), label = label)
  ok <- !is.na(want)
  expect_true(identical(got[ok], want[ok], num.eq = FALSE), label = label)
}

# One stratum of `rows` rows starting at row `first`, with J failure times
# laid out as `layout` says:
#   nested  risk sets that shrink as failure times go on, the failing rows
#           at the head of each (the usual order);
#   random  the same handed over in random order;
#   shared  a few groups of failure times with one first row each;
#   wild    empty risk sets, failing rows before the risk set or past its
#           end, no failing rows, and nfails of 0.5, 0, -1 and 2.7.
kernel_stratum <- function(first, rows, J, layout) {
  last <- first + rows - 1L
  ties <- sample(c(1, 1, 1, 2, 3), J, replace = TRUE)
  if (layout == "shared") {
    a0 <- sort(sample(first:last, 3))[sample(3, J, replace = TRUE)]
  } else if (layout == "wild") {
    a0 <- first - 1L + sample.int(rows + 3L, J, replace = TRUE)
  } else {
    a0 <- sort(first - 1L + sample.int(rows, J, replace = TRUE))
  }
  a1 <- a0
  b1 <- pmin(a0 + ties - 1, last)
  if (layout == "wild") {
    a1 <- a0 + sample(c(-4, -1, 0, 0, 1), J, replace = TRUE)
    b1 <- a1 - 1 + sample(c(0, 1, 2, 3, 40, 500), J, replace = TRUE)
    ties <- sample(c(1, 2, 3, 0.5, 0, -1, 2.7), J, replace = TRUE)
  }
  o <- if (layout == "nested") seq_len(J) else sample.int(J)
  stratum_record(end = as.integer(last), nfails = as.double(ties[o]),
                 start0 = as.double(a0[o]), start1 = as.double(a1[o]),
                 stop1 = as.double(b1[o]), J = J, start = first)
}

kernel_case <- function(seed, layout, nCols, strata = 2L, rows = 160L,
                        J = 70L, special = FALSE) {
  set.seed(seed)
  n <- strata * rows
  st <- lapply(seq_len(strata), function(s)
    kernel_stratum((s - 1L) * rows + 1L, rows, J, layout))
  x <- matrix(rnorm(n * nCols), n, nCols)
  w <- exp(rnorm(n))
  g <- rnorm(n)
  wx <- matrix(rnorm(n * nCols), n, nCols)
  g[1:3] <- c(-0, 0, -0)
  if (nCols > 0) wx[1:3, 1] <- c(-0, 0, -0)
  if (special) {
    # Non-finite values in one column only, so that finite and non-finite
    # column blocks meet in one batch; and a few odd risk scores.
    if (nCols > 0) x[sample(n, 4), nCols] <- c(Inf, -Inf, NaN, NA)
    w[sample(n, 3)] <- c(0, 1e-300, 1e300)
    w[n - 2L] <- Inf
  }
  list(strata = st, x = x, riskScore = w, gradTerm = g, wx = wx,
       nRows = n, nCols = nCols)
}

check_case <- function(cs, label) {
  got <- native_cox(cs$strata, cs$x, cs$riskScore, cs$gradTerm, cs$wx,
                    nRows = cs$nRows, nCols = cs$nCols)
  want <- plain_cox(cs$strata, cs$x, cs$riskScore, cs$gradTerm, cs$wx,
                    cs$nRows, cs$nCols)
  expect_same_bits(got$gradTerm, want$gradTerm, paste(label, "gradTerm"))
  expect_same_bits(got$wx, want$wx, paste(label, "wx"))
}

test_that("batched failure times give the plain loops' bits, for every layout", {
  # nCols 0, 1, odd, one block of eight, a block and a bit, several blocks.
  cases <- expand.grid(layout = c("nested", "random", "shared", "wild"),
                       nCols = c(0L, 1L, 3L, 8L, 9L, 17L),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- kernel_case(i, cases$layout[i], cases$nCols[i],
                      rows = if (cases$nCols[i] == 0) 400L else 120L)
    check_case(cs, paste(cases$layout[i], cases$nCols[i], "columns"))
  }
})

test_that("batch boundaries and the last rows of a stratum do not matter", {
  # J just above one batch, many batches; risk sets whose lengths leave a
  # partial vector at the end; a stratum that starts at an odd row.
  cases <- list(
    list(J = 33L, rows = 97L, strata = 1L, nCols = 5L),
    list(J = 150L, rows = 203L, strata = 1L, nCols = 2L),
    list(J = 65L, rows = 61L, strata = 3L, nCols = 33L),
    list(J = 40L, rows = 331L, strata = 2L, nCols = 0L)
  )
  for (i in seq_along(cases)) {
    p <- cases[[i]]
    for (layout in c("nested", "random")) {
      cs <- kernel_case(100 + i, layout, p$nCols, strata = p$strata,
                        rows = p$rows, J = p$J)
      check_case(cs, sprintf("J %d rows %d %s", p$J, p$rows, layout))
    }
  }
})

test_that("infinite and NaN inputs give the same non-finite results", {
  for (layout in c("nested", "random", "wild")) {
    for (nCols in c(1L, 4L, 11L)) {
      cs <- kernel_case(200 + nCols, layout, nCols, special = TRUE)
      check_case(cs, paste(layout, nCols, "columns, non-finite"))
    }
  }
  # The Inf risk score makes every risk set that holds it undefined.
  cs <- kernel_case(211, "nested", 11L, special = TRUE)
  got <- native_cox(cs$strata, cs$x, cs$riskScore, cs$gradTerm, cs$wx)
  expect_true(anyNA(got$wx) && !all(is.na(got$wx)))
})

test_that("no multiply is fused with an add in any kernel", {
  # Fusing would change the rounding of every update; the AVX2 and AVX-512
  # kernels could use FMA, so the machine code is checked directly.
  skip_if_not(nzchar(Sys.which("objdump")), "objdump is not available")
  so <- system.file("libs", paste0("pelisk", .Platform$dynlib.ext),
                    package = "pelisk")
  skip_if_not(nzchar(so) && file.exists(so), "installed library not found")
  code <- system2("objdump", c("-d", shQuote(so)), stdout = TRUE)
  skip_if(length(code) < 100, "objdump could not read the library")
  expect_false(any(grepl("\\bv?fn?m(add|sub|addsub|subadd)[0-9]*[ps][sd]\\b", code,
                         perl = TRUE)))
})

test_that("risk sets with negative totals keep the signs of their zeros", {
  # Negative risk scores make the Efron sums negative, so 0 times a sum is
  # -0 and the kernel may not drop it as it drops a +0.  Rows with a zero
  # score receive only zeros; with positive x (so negative column sums) and
  # wx starting at -0, a single wrong sign among a row's terms turns its -0
  # into +0 or back.
  for (layout in c("nested", "random")) {
    for (nCols in c(3L, 9L)) {
      cs <- kernel_case(300 + nCols, layout, nCols)
      n <- cs$nRows
      cs$riskScore <- -exp(rnorm(n))
      cs$riskScore[sample(n, n %/% 4)] <- 0
      cs$x <- abs(cs$x)
      cs$wx[] <- -0
      check_case(cs, paste(layout, nCols, "columns, negative sums"))
    }
  }
})
