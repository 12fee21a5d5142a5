# The descriptor is checked against a small hand-made fixture and against the
# right-censored risk sets worked out row by row.

test_that("a small fixture gives the records the native routine reads", {
  # Stratum "a": times 2, 2 (one censored), 5, 5 (both fail), 7 censored.
  # Stratum "b": times 1 (fails), 3 censored.
  time <- c(5, 2, 3, 2, 7, 1, 5)
  status <- c(1, 0, 0, 1, 0, 1, 1)
  g <- c("a", "a", "b", "a", "a", "b", "a")
  d <- cox_design(time, status, g)

  expect_s3_class(d, "pelisk_design")
  expect_identical(d$n, 7L)
  expect_identical(d$total_fails, 4L)
  # Sorted rows: a: 4 (t2 fail), 2 (t2 cens), 1, 7 (t5 fail), 5 (t7 cens);
  #              b: 6 (t1 fail), 3 (t3 cens).
  expect_identical(d$order, c(4L, 2L, 1L, 7L, 5L, 6L, 3L))
  expect_identical(d$strata$a, list(start = 1L, end = 5L, label = "a", J = 2L,
                                    nfails = c(1, 2), start0 = c(1, 3),
                                    start1 = c(1, 3), stop1 = c(1, 4)))
  expect_identical(d$strata$b, list(start = 6L, end = 7L, label = "b", J = 1L,
                                    nfails = 1, start0 = 6, start1 = 6,
                                    stop1 = 6))
})

test_that("every failure time's records match the risk set defined by time >= t", {
  set.seed(11)
  n <- 400
  time <- sample(1:30, n, replace = TRUE)
  status <- rbinom(n, 1, 0.6)
  g1 <- sample(c("x", "y"), n, replace = TRUE)
  g2 <- factor(sample(1:3, n, replace = TRUE))
  d <- cox_design(time, status, list(g1, g2))
  st <- interaction(g1, g2, drop = TRUE)

  expect_length(d$strata, nlevels(st))
  for (rec in d$strata) {
    rows <- d$order[rec$start:rec$end]
    expect_length(unique(as.character(st[rows])), 1L)
    fail_times <- sort(unique(time[rows][status[rows] == 1]))
    expect_identical(rec$J, length(fail_times))
    for (j in seq_len(rec$J)) {
      t <- fail_times[j]
      at_risk <- d$order[rec$start0[j]:rec$end]
      failing <- d$order[rec$start1[j]:rec$stop1[j]]
      expect_setequal(at_risk, rows[time[rows] >= t])
      expect_setequal(failing, rows[time[rows] == t & status[rows] == 1])
      expect_identical(rec$nfails[j], as.double(length(failing)))
    }
  }
  expect_identical(d$total_fails, as.integer(sum(status)))
})

test_that("strata without failures keep their rows with J = 0", {
  d <- cox_design(c(1, 2, 3, 4), c(0, 0, 1, 1), c(1, 1, 2, 2))
  expect_identical(d$strata[[1]]$J, 0L)
  expect_identical(d$strata[[1]]$nfails, double(0))
  expect_identical(d$strata[[2]][c("start", "end", "J")],
                   list(start = 3L, end = 4L, J = 2L))
})

test_that("logical status and a named list of strata are accepted", {
  d <- cox_design(c(2, 1, 3), c(TRUE, FALSE, TRUE),
                  list(sex = c(1, 1, 2), arm = c("p", "p", "q")))
  expect_identical(names(d$strata), c("sex=1, arm=p", "sex=2, arm=q"))
  expect_identical(d$strata[[2]]$label, "sex=2, arm=q")
  expect_identical(d$total_fails, 2L)
})

test_that("an NA level of a factor is a stratum, alone or in an interaction", {
  arm <- addNA(factor(c("p", NA, "q", NA, "p", "q")))
  d <- cox_design(c(4, 3, 5, 1, 2, 6), c(1, 1, 0, 1, 1, 0),
                  list(sex = c(1, 2, 1, 2, 2, 1), arm = arm))
  expect_identical(names(d$strata), c("sex=1, arm=p", "sex=1, arm=q",
                                      "sex=2, arm=p", "sex=2, arm=NA"))
  expect_identical(d$order, c(1L, 3L, 6L, 5L, 4L, 2L))
  expect_identical(d$strata[[4]][c("start", "end", "J", "nfails")],
                   list(start = 5L, end = 6L, J = 2L, nfails = c(1, 1)))
})

test_that("bad inputs are refused with an error naming the argument", {
  cases <- list(
    list(args = list("a", 1), arg = "time"),
    list(args = list(numeric(0), numeric(0)), arg = "time"),
    list(args = list(c(1, NA), c(1, 0)), arg = "time"),
    list(args = list(c(1, Inf), c(1, 0)), arg = "time"),
    list(args = list(c(1, 2), 1), arg = "status"),
    list(args = list(c(1, 2), c(1, 2)), arg = "status"),
    list(args = list(c(1, 2), c(1, NA)), arg = "status"),
    list(args = list(c(1, 2), c("1", "0")), arg = "status"),
    list(args = list(c(1, 2), c(1, 0), c("a", NA)), arg = "strata"),
    list(args = list(c(1, 2), c(1, 0), 1:3), arg = "strata"),
    list(args = list(c(1, 2), c(1, 0), list(1:2, matrix(1:4, 2))), arg = "strata")
  )
  for (case in cases) {
    cnd <- expect_error(do.call(cox_design, case$args), paste0("`", case$arg, "`"),
                        class = "pelisk_error_argument", info = deparse(case$args))
    expect_identical(cnd$arg, case$arg)
  }
})

test_that("a fit's design builds the native records only when asked, and they are cox_design()'s", {
  withr::local_package("survival")
  # Strata with and without failures, ties within a stratum, one stratum
  # of one row: every shape of record.
  time <- c(3, 1, 1, 2, 5, 4, 4, 6, 2, 7)
  status <- c(1, 1, 1, 0, 0, 1, 1, 0, 0, 1)
  g <- c("b", "b", "b", "a", "a", "c", "c", "c", "a", "d")
  x <- c(0.2, -1, 0.5, 1.1, 0.3, -0.4, 0.9, 0.1, -0.7, 0.6)
  fit <- pelisk(Surv(time, status) ~ x + strata(g))
  expect_null(fit$design$strata)
  ref <- cox_design(time, status, g)
  expect_identical(pelisk:::design_records(fit$design), ref$strata)
  expect_identical(pelisk:::design_labels(fit$design), names(ref$strata))
  expect_output(print(fit$design), "10 rows, 6 failures, 4 strata")
  # The native routine reads the records built on demand: both engines agree.
  nat <- pelisk(Surv(time, status) ~ x + strata(g),
                control = pelisk_control(engine = "native"))
  expect_equal(nat$coefficients, fit$coefficients, tolerance = 1e-12)
  expect_equal(nat$loglik, fit$loglik, tolerance = 1e-12)
  expect_equal(nat$loglik, survival::coxph(Surv(time, status) ~ x + strata(g))$loglik,
               tolerance = 1e-10)
})
