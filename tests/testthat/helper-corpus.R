# A corpus of inputs to the native routine, generated from a seed.  Every
# input carries the outcome it was built to have:
#   "valid"      the routine gives the same bits as plain_cox();
#   "malformed"  a broken descriptor: "ERROR IN STRATA\n" with verbose 1,
#                silence otherwise, results untouched, NULL;
#   "alloc"      a valid descriptor with a negative row or column count, which
#                reaches the real allocator as an impossible size: "Error
#                allocating memory\n" with verbose 1, results untouched, NULL.
# Each input is built from its own seed, so `corpus_case(i)` rebuilds input i
# alone, and a smaller corpus is the first part of a larger one.  The kinds
# are taken in turn, so any corpus of at least length(corpus_kinds()) inputs
# holds every kind.
#
# Vectors of more than 16 doubles get a heap block of their own in R (shorter
# ones share R's pages), so a read or write past one of them lands in a red
# zone under valgrind and AddressSanitizer.  Descriptor fields and data of
# that length are made on purpose.

corpus_seed <- 20261220L

# Inputs to run: PELISK_CORPUS_SIZE when set (the memory-checking runs use a
# smaller corpus), otherwise the full corpus.
corpus_size <- function(full = 600L) {
  v <- Sys.getenv("PELISK_CORPUS_SIZE")
  if (!nzchar(v)) return(full)
  n <- suppressWarnings(as.integer(v))
  if (is.na(n) || n < 1L) stop("PELISK_CORPUS_SIZE must be a positive integer")
  n
}

corpus_cases <- function(n = corpus_size()) lapply(seq_len(n), corpus_case)

corpus_case <- function(i) {
  kinds <- corpus_kinds()
  k <- (i - 1L) %% length(kinds) + 1L
  set.seed(corpus_seed + i)
  case <- kinds[[k]]()
  case$name <- sprintf("case %d (%s: %s)", i, case$expect, names(kinds)[k])
  case
}

int_max <- 2147483647
int_min <- -2147483648

# ---- valid inputs --------------------------------------------------------

# Covariates, risk scores and starting values for n rows.  `extreme` draws
# them from huge, tiny, subnormal, signed-zero and non-finite values: the
# routine does not check them, it only has to agree with the plain loops.
corpus_data <- function(n, nCols, extreme = FALSE) {
  pick <- function(m, pool) sample(pool, m, replace = TRUE)
  if (extreme) {
    pool <- c(1e308, -1e308, 1e-308, 5e-324, -5e-324, 0, -0, 1, -2.5, Inf,
              -Inf, NaN, NA)
    x <- matrix(pick(n * nCols, pool), n, nCols)
    riskScore <- pick(n, c(1e308, 1e-308, 5e-324, 0, 1, 1e150, 3, Inf, NaN, -1))
    gradTerm <- pick(n, pool)
  } else {
    x <- matrix(rnorm(n * nCols), n, nCols)
    riskScore <- exp(rnorm(n))
    gradTerm <- rnorm(n)
  }
  list(x = x, riskScore = riskScore, gradTerm = gradTerm,
       wx = matrix(rnorm(n * nCols), n, nCols), nRows = n, nCols = nCols)
}

# Integer storage for a field whose values are whole and in range, half the
# time: both storages must be read alike.
maybe_integer <- function(v) {
  whole <- length(v) > 0 && all(is.finite(v) & v == trunc(v) & abs(v) <= int_max)
  if (whole && runif(1) < 0.5) as.integer(v) else as.double(v)
}

# random_stratum() (helper-plain.R) with every field stored as integer or
# double at random.
corpus_stratum <- function(first, last, J, label = "s") {
  random_stratum(first, last, J, label, count = maybe_integer,
                 position = maybe_integer)
}

# A valid input with one to four strata, every J at least 1.  `overlap`
# lets a stratum reach back over the rows of earlier ones; the list order
# is shuffled half the time (the routine takes strata in any order).
corpus_valid <- function(nCols = sample(0:3, 1), extreme = FALSE,
                         overlap = runif(1) < 0.3) {
  sizes <- sample(c(1L, 3L, 6L, 12L, 20L), sample(1:4, 1), replace = TRUE)
  ends <- cumsum(sizes)
  firsts <- ends - sizes + 1L
  if (overlap) firsts <- vapply(ends, function(e) sample(e, 1), 1L)
  strata <- lapply(seq_along(sizes), function(s) {
    corpus_stratum(firsts[s], ends[s], sample(c(1:6, 20L), 1), paste0("s", s))
  })
  if (runif(1) < 0.5) strata <- strata[sample(length(strata))]
  case <- corpus_data(sum(sizes), nCols, extreme)
  case$strata <- strata
  case$totalFails <- corpus_total(strata)
  case$verbose <- sample(c(0L, 1L, 2L, -1L), 1)
  case$expect <- "valid"
  case
}

corpus_total <- function(strata) {
  d <- sum(unlist(lapply(strata, function(s) trunc(s$nfails[seq_len(max(s$J, 0))]))))
  sample(c(if (abs(d) <= int_max) as.integer(d), 1L, 0L, -3L, 100000L), 1)
}

valid_kinds <- list(
  "random descriptor" = function() corpus_valid(),
  "huge, tiny and non-finite data" = function() corpus_valid(extreme = TRUE),
  "overlapping strata" = function() corpus_valid(overlap = TRUE),
  "zero columns" = function() corpus_valid(nCols = 0L),
  "strata with J of 0 or below" = function() {
    case <- corpus_valid()
    # Types are checked for these strata, values are not read at all.
    junk <- function() sample(list(numeric(0), c(NaN, Inf), NA_integer_, 1e300), 1)[[1]]
    skipped <- stratum_record(end = sample(c(-5L, 0L, 3L), 1), nfails = junk(),
                              start0 = junk(), start1 = junk(), stop1 = junk(),
                              J = sample(list(0L, -1L, -4.5, int_min), 1)[[1]])
    case$strata <- append(case$strata, list(skipped), sample(0:length(case$strata), 1))
    case
  },
  "values past J are not read" = function() {
    case <- corpus_valid()
    for (s in seq_along(case$strata)) {
      for (f in c("nfails", "start0", "start1", "stop1")) {
        tail <- sample(c(NaN, NA, Inf, -Inf, 1e300, -1e300, 3e9), sample(1:20, 1), TRUE)
        case$strata[[s]][[f]] <- c(as.double(case$strata[[s]][[f]]), tail)
      }
    }
    case
  },
  "fields that are never read hold anything" = function() {
    case <- corpus_valid()
    odd <- list(NULL, NaN, "x", list(1, "a"), function() 1, new.env(), NA)
    for (s in seq_along(case$strata)) {
      case$strata[[s]]["start"] <- list(sample(odd, 1)[[1]])
      case$strata[[s]]["label"] <- list(sample(odd, 1)[[1]])
    }
    case
  },
  "records with extra attributes, or as one-row data frames" = function() {
    case <- corpus_valid()
    s <- sample(length(case$strata), 1)
    rec <- case$strata[[s]]
    case$strata[[s]] <- if (rec$J == 1 && runif(1) < 0.7) {
      as.data.frame(rec)
    } else {
      structure(rec, class = "descriptor_record", note = "kept")
    }
    case
  },
  "conversions at the edges of the int range" = function() {
    n <- sample(c(3L, 18L), 1)
    case <- corpus_data(n, sample(0:2, 1))
    case$strata <- list(
      # a0 and end are both the smallest int: an empty risk set.
      stratum_record(end = int_min, J = 2,
                     nfails = c(int_min - 0.5, 0.9),
                     start0 = c(int_min + 1, int_max + 1),
                     start1 = c(int_max + 1.5, int_min + 0.5),
                     stop1 = c(int_max + 0.5, int_min - 0.5)),
      # Failing rows from far below to far above: the whole risk set fails.
      stratum_record(end = n, nfails = c(2, 1), start0 = c(1, n),
                     start1 = c(int_min + 1, int_min + 1),
                     stop1 = c(int_max, int_max), J = 2L),
      # The largest end, with a risk set starting there: empty.
      stratum_record(end = .Machine$integer.max, nfails = 1,
                     start0 = int_max + 1, start1 = 1, stop1 = 1),
      # Positions that truncate toward zero: 0.5 - 1 gives row 0.
      stratum_record(end = n + 0.9, nfails = 1.99, start0 = 0.5, start1 = 0.5,
                     stop1 = 2.9))
    case$totalFails <- 4L
    case$verbose <- 0L  # a done count near the int limits draws a huge bar
    case$expect <- "valid"
    case
  },
  "zero rows" = function() {
    nCols <- sample(0:2, 1)
    case <- corpus_data(0L, nCols)
    # Risk sets are all empty: a0 at or past end.
    case$strata <- sample(list(
      list(), NULL,
      list(stratum_record(end = 0L, nfails = 1, start0 = 1, start1 = 1, stop1 = 1)),
      list(stratum_record(end = -3, nfails = c(2, 1), start0 = c(-2, 5),
                          start1 = c(1, 1), stop1 = c(2, 2)),
           stratum_record(end = 0L, nfails = numeric(0), start0 = numeric(0),
                          start1 = numeric(0), stop1 = numeric(0)))), 1)[[1]]
    case$totalFails <- 3L
    case$verbose <- sample(c(0L, 1L), 1)
    case$expect <- "valid"
    case
  },
  "empty or NULL stratum list" = function() {
    case <- corpus_data(sample(c(2L, 20L), 1), sample(0:2, 1))
    case$strata <- if (runif(1) < 0.5) list() else NULL
    case$totalFails <- 0L
    case$verbose <- sample(c(0L, 1L), 1)
    case$expect <- "valid"
    case
  }
)

# ---- malformed descriptors -----------------------------------------------

# A valid input with one stratum broken by `f(record)`; the broken stratum
# may be any of them, also the last.
break_stratum <- function(f, case = corpus_valid()) {
  s <- sample(length(case$strata), 1)
  case$strata[s] <- list(f(case$strata[[s]]))  # keeps a NULL element
  as_malformed(case)
}

as_malformed <- function(case) {
  case$expect <- "malformed"
  # Mostly verbose 1, to see the message; sometimes another value, which
  # must keep the rejection silent.
  case$verbose <- sample(c(1L, 1L, 1L, 0L, 2L, -1L), 1)
  case
}

rename <- function(f) function(rec) {
  names(rec) <- f(names(rec))
  rec
}
one_name <- function(f) rename(function(nms) {
  i <- sample(8, 1)
  nms[i] <- f(nms[i])
  nms
})

name_breaks <- list(
  "no names" = function(rec) unname(rec),
  "seven fields" = function(rec) rec[-sample(8, 1)],
  "nine fields" = function(rec) append(rec, list(extra = 1), sample(0:8, 1)),
  "two names swapped" = rename(function(nms) {
    i <- sample(8, 2)
    replace(nms, i, nms[rev(i)])
  }),
  "a name in another case" = one_name(function(nm) {
    first <- substr(nm, 1, 1)
    flipped <- if (toupper(first) == first) tolower(first) else toupper(first)
    paste0(flipped, substring(nm, 2))
  }),
  "a name with a trailing blank" = one_name(function(nm) paste0(nm, " ")),
  "a name with a leading blank" = one_name(function(nm) paste0(" ", nm)),
  "a name cut short" = one_name(function(nm) substr(nm, 1, nchar(nm) - 1)),
  "a name run on" = one_name(function(nm) paste0(nm, "1")),
  "an NA name" = one_name(function(nm) NA_character_),
  "an empty name" = one_name(function(nm) ""),
  "a name twice" = rename(function(nms) {
    i <- sample(8, 2)
    replace(nms, i[1], nms[i[2]])
  }),
  "a non-ASCII look-alike name" = one_name(function(nm) {
    sub("[aeo]", "\u0430", paste0(nm, "a"))
  })
)

# Values whose conversion fails for a field read with offset `o` (1 for the
# start positions, 0 otherwise): non-finite, or a truncation outside the
# 32-bit range by the smallest step.
bad_values <- function(o) {
  list(NaN, NA_real_, Inf, -Inf, 1e300, -1e300, int_max + 1 + o,
       int_min - 1 + o)
}
bad_types <- list("a", TRUE, NA, 1i, as.raw(1), list(1), NULL,
                  function() 1)

set_value <- function(rec, f, j, v) {
  rec[[f]] <- as.double(rec[[f]])
  rec[[f]][j] <- v
  rec
}

numeric_fields <- c("nfails", "start0", "start1", "stop1")

malformed_kinds <- list(
  "stratum list of another type" = function() {
    case <- corpus_valid()
    keep <- case$strata
    case$strata <- sample(list(
      1:3, c(start = 1), "start", NA, as.pairlist(keep), expression(keep),
      function() keep, new.env(), TRUE), 1)[[1]]
    as_malformed(case)
  },
  "element that is not a list" = function() {
    break_stratum(function(rec) {
      sample(list(
        NULL, unlist(rec[c("start", "end", "J")]),
        structure(as.double(1:8), names = names(rec)),
        structure(as.character(1:8), names = names(rec)),
        as.pairlist(rec), new.env()), 1)[[1]]
    })
  },
  "broken names" = function() {
    k <- sample(length(name_breaks), 1)
    case <- break_stratum(name_breaks[[k]])
    case$detail <- names(name_breaks)[k]
    case
  },
  "end or J of a wrong type" = function() {
    break_stratum(function(rec) {
      rec[sample(c("end", "J"), 1)] <- list(sample(bad_types, 1)[[1]])
      rec
    })
  },
  "end or J empty" = function() {
    break_stratum(function(rec) {
      rec[[sample(c("end", "J"), 1)]] <- sample(list(integer(0), numeric(0)), 1)[[1]]
      rec
    })
  },
  "end or J not convertible" = function() {
    break_stratum(function(rec) {
      f <- sample(c("end", "J"), 1)
      rec[[f]] <- sample(c(list(NA_integer_), bad_values(0)), 1)[[1]]
      rec
    })
  },
  "a numeric field of a wrong type" = function() {
    break_stratum(function(rec) {
      rec[sample(numeric_fields, 1)] <- list(sample(bad_types, 1)[[1]])
      rec
    })
  },
  "wrong type in a stratum with J of 0 or below" = function() {
    break_stratum(function(rec) {
      rec$J <- sample(list(0L, -1L, -3.5, int_min), 1)[[1]]
      f <- sample(c("end", numeric_fields), 1)
      rec[f] <- list(sample(bad_types, 1)[[1]])
      rec
    })
  },
  "a numeric field shorter than J" = function() {
    break_stratum(function(rec) {
      f <- sample(numeric_fields, 1)
      rec[[f]] <- rec[[f]][seq_len(sample(0:(rec$J - 1), 1))]
      rec
    })
  },
  "J past the vectors" = function() {
    break_stratum(function(rec) {
      m <- min(lengths(rec[numeric_fields]))
      rec$J <- sample(list(as.integer(m + 1), m + 2, .Machine$integer.max,
                           int_max + 0.5), 1)[[1]]
      rec
    })
  },
  "NaN, Inf or out-of-range value in a numeric field" = function() {
    break_stratum(function(rec) {
      f <- sample(numeric_fields, 1)
      o <- if (f %in% c("start0", "start1")) 1 else 0
      set_value(rec, f, sample(rec$J, 1), sample(bad_values(o), 1)[[1]])
    })
  },
  "integer NA in a numeric field" = function() {
    break_stratum(function(rec) {
      f <- sample(numeric_fields, 1)
      rec[[f]] <- as.integer(rec[[f]])
      rec[[f]][sample(rec$J, 1)] <- NA_integer_
      rec
    })
  },
  "risk set starting before the first row" = function() {
    break_stratum(function(rec) {
      # trunc(v - 1) is below 0 while end is at least 1: a non-empty risk set.
      set_value(rec, "start0", sample(rec$J, 1), sample(c(0, -0.5, -1, -1e6, int_min + 1), 1))
    })
  },
  "risk set ending past the data" = function() {
    case <- corpus_valid()
    s <- sample(length(case$strata), 1)
    rec <- case$strata[[s]]
    rec$end <- case$nRows + sample(c(1, 2, 1e6), 1)
    case$strata[[s]] <- set_value(rec, "start0", sample(rec$J, 1), case$nRows)
    as_malformed(case)
  },
  "nRows below a risk set" = function() {
    case <- corpus_valid()
    s <- sample(length(case$strata), 1)
    rec <- case$strata[[s]]
    case$strata[[s]] <- set_value(rec, "start0", sample(rec$J, 1), 1)
    # Checked before anything is allocated, so a negative count is reported
    # as a broken descriptor, not as a failed allocation.
    case$nRows <- sample(c(0, trunc(rec$end) - 1, -1, int_min + 1), 1)
    as_malformed(case)
  },
  "zero rows with a non-empty risk set" = function() {
    case <- corpus_data(0L, sample(0:2, 1))
    case$strata <- list(stratum_record(end = 1L, nfails = 1, start0 = 1,
                                       start1 = 1, stop1 = 1))
    case$totalFails <- 1L
    as_malformed(case)
  }
)

# ---- working memory that cannot be obtained ------------------------------

alloc_kinds <- list(
  "negative column count" = function() {
    case <- corpus_valid()
    case$nCols <- sample(c(-1L, -7L, -.Machine$integer.max, NA_integer_), 1)
    case$verbose <- sample(c(1L, 1L, 0L), 1)
    case$expect <- "alloc"
    case
  },
  "negative row count with empty risk sets" = function() {
    case <- corpus_data(sample(c(2L, 20L), 1), sample(0:2, 1))
    case$strata <- sample(list(
      list(), NULL,
      list(stratum_record(end = 2L, nfails = c(1, 1), start0 = c(3, 9),
                          start1 = c(1, 1), stop1 = c(2, 2)))), 1)[[1]]
    case$nRows <- sample(c(-1L, -20L, -.Machine$integer.max), 1)
    case$totalFails <- 2L
    case$verbose <- sample(c(1L, 1L, 0L), 1)
    case$expect <- "alloc"
    case
  }
)

corpus_kinds <- function() c(valid_kinds, malformed_kinds, alloc_kinds)

# ---- running one input ---------------------------------------------------

# Runs one input through .Call and checks the outcome it was built to have.
check_corpus_case <- function(case) {
  res <- NULL
  out <- rawToChar(console_bytes(
    res <- native_cox(case$strata, case$x, case$riskScore, case$gradTerm,
                      case$wx, totalFails = case$totalFails,
                      verbose = case$verbose, nRows = case$nRows,
                      nCols = case$nCols)))
  label <- case$name
  expect_null(res$value, label = label)
  if (case$expect == "valid") {
    want <- plain_cox(case$strata, case$x, case$riskScore, case$gradTerm,
                      case$wx, case$nRows, case$nCols)
    expect_identical(res$gradTerm, want$gradTerm, label = label)
    expect_identical(res$wx, want$wx, label = label)
    if (case$verbose == 1L) {
      expect_identical(substr(out, 1, nchar(initial_line)), initial_line,
                       label = label)
    } else {
      expect_identical(out, "", label = label)
    }
  } else {
    message <- if (case$expect == "malformed") "ERROR IN STRATA\n"
               else "Error allocating memory\n"
    expect_identical(out, if (case$verbose == 1L) message else "", label = label)
    expect_identical(res$gradTerm, case$gradTerm, label = label)
    expect_identical(res$wx, case$wx, label = label)
  }
}
