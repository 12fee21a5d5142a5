# The stratum descriptor check: names, types, lengths and values.

good_record <- function() {
  stratum_record(end = 3L, nfails = c(1, 2), start0 = c(1, 2),
                 start1 = c(1, 2), stop1 = c(1, 3), start = 1L)
}
fx <- matrix(c(1, 2, 3, 4, 5, 6), 3, 2)

# Calls the routine with verbose 1 on starting values that must survive.
expect_rejected <- function(strata, label, nRows = 3L) {
  res <- NULL
  out <- console_bytes(
    res <- native_cox(strata, fx, c(1, 2, 3), c(1, 2, 3), fx, totalFails = 3L,
                      verbose = 1L, nRows = nRows))
  expect_identical(rawToChar(out), "ERROR IN STRATA\n", label = label)
  expect_identical(res$gradTerm, c(1, 2, 3), label = label)
  expect_identical(res$wx, fx, label = label)
  expect_null(res$value, label = label)
}

with_field <- function(field, value, rec = good_record()) {
  rec[field] <- list(value)
  rec
}

test_that("field names must be exactly the eight, in order", {
  renamed <- function(nms) {
    rec <- good_record()
    names(rec) <- nms
    rec
  }
  nms <- names(good_record())
  cases <- list(
    "no names" = unname(good_record()),
    "seven names" = good_record()[1:7],
    "nine names" = c(good_record(), extra = 1),
    "another order" = good_record()[c(2, 1, 3:8)],
    "capital S" = renamed(replace(nms, 1, "Start")),
    "trailing blank" = renamed(replace(nms, 3, "label ")),
    "cut short" = renamed(replace(nms, 8, "stop")),
    "NA name" = renamed(replace(nms, 2, NA))
  )
  for (nm in names(cases)) {
    expect_rejected(list(cases[[nm]]), nm)
    expect_rejected(list(good_record(), cases[[nm]]), paste(nm, "(last)"))
    expect_rejected(list(cases[[nm]], good_record()), paste(nm, "(first)"))
  }
})

test_that("wrong types, lengths and values are rejected before anything is written", {
  cases <- list(
    "strata not a list" = 1:3,
    "strata a character vector" = "start",
    "element not a list" = list(structure(1:8, names = names(good_record()))),
    "element NULL" = list(NULL),
    "end a character" = list(with_field("end", "3")),
    "end logical" = list(with_field("end", TRUE)),
    "end empty" = list(with_field("end", integer(0))),
    "end NA" = list(with_field("end", NA_integer_)),
    "end NaN" = list(with_field("end", NaN)),
    "end Inf" = list(with_field("end", Inf)),
    "end past the int range" = list(with_field("end", 2^31)),
    "J NA" = list(with_field("J", NA_integer_)),
    "J NULL" = list(with_field("J", NULL)),
    "J past the vectors" = list(with_field("J", 3L)),
    "J past the vectors (double)" = list(with_field("J", 3)),
    "nfails a list" = list(with_field("nfails", list(1, 2))),
    "start0 a character" = list(with_field("start0", c("1", "2"))),
    "start1 too short" = list(with_field("start1", 1)),
    "stop1 NULL" = list(with_field("stop1", NULL)),
    "nfails NaN" = list(with_field("nfails", c(1, NaN))),
    "nfails NA" = list(with_field("nfails", c(NA, 1))),
    "nfails integer NA" = list(with_field("nfails", c(1L, NA))),
    "nfails -Inf" = list(with_field("nfails", c(-Inf, 1))),
    "nfails too large" = list(with_field("nfails", c(1, 3e9))),
    "start0 Inf" = list(with_field("start0", c(1, Inf))),
    "start0 minus one below the int range" = list(with_field("start0", c(1, -2^31 + 0.5))),
    "start1 NaN" = list(with_field("start1", c(NaN, 1))),
    "stop1 too large" = list(with_field("stop1", c(1, 2^31))),
    "stop1 -Inf" = list(with_field("stop1", c(1, -Inf))),
    "risk set starts before row 1" = list(with_field("start0", c(0, 2))),
    "risk set ends past the data" = list(with_field("end", 4L)),
    "bad stratum with J of 0" = list(with_field("nfails", "x",
                                                with_field("J", 0L))),
    "bad second stratum" = list(good_record(), with_field("J", NA_real_))
  )
  for (nm in names(cases)) expect_rejected(cases[[nm]], nm)
  expect_rejected(list(good_record()), "nRows below the risk set", nRows = 2L)
  expect_rejected(list(good_record()), "negative nRows", nRows = -1L)
})

test_that("values the check must accept", {
  accepted <- list(
    "doubles for end and J" = with_field("J", 2, with_field("end", 3)),
    "fractional end" = with_field("end", 3.9),
    "start0 past the end (empty risk set)" = with_field("start0", c(1, 9)),
    "empty risk set far outside the data" =
      with_field("start0", c(1, 2e9), with_field("end", -5L)),
    "failing rows far outside" = with_field("stop1", c(1, 2e9)),
    "start0 0.5 truncates to row 1" = with_field("start0", c(0.5, 2)),
    "J negative with empty vectors" =
      stratum_record(3L, numeric(0), numeric(0), numeric(0), numeric(0), J = -4L),
    "integer nfails" = with_field("nfails", c(1L, 2L))
  )
  for (nm in names(accepted)) {
    st <- list(accepted[[nm]])
    got <- native_cox(st, fx, c(1, 2, 3), c(1, 2, 3), fx, totalFails = 3L)
    want <- plain_cox(st, fx, c(1, 2, 3), c(1, 2, 3), fx, 3, 2)
    expect_identical(got[1:2], want, label = nm)
  }
})
