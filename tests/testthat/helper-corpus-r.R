# Broken and edge-case arguments to efron_terms() and pelisk(), built on
# seeded data sets (one per 200 inputs of the native corpus, at least one).
# Every case states its outcome:
#   expect = "error":   an R error whose message matches `pattern` (for a bad
#                       argument, the argument's name in backquotes);
#   expect = "warning": a warning matching `pattern`, and a fit;
#   expect = "value":   a result that passes `check`.
# Valid results are checked against identities that hold for any correct
# Efron computation, or against survival::coxph, never against recorded
# numbers.

r_corpus_sets <- function(n = corpus_size()) max(1L, ceiling(n / 200))

r_corpus_data <- function(set, n = 60L) {
  set.seed(corpus_seed + 100000L + set)
  data.frame(time = sample(1:8, n, replace = TRUE),
             status = rbinom(n, 1, 0.7),
             g = sample(c("a", "b", "c"), n, replace = TRUE),
             x1 = rnorm(n), x2 = rbinom(n, 1, 0.5))
}

err <- function(name, f, pattern) list(name = name, f = f, expect = "error", pattern = pattern)
val <- function(name, f, check) list(name = name, f = f, expect = "value", check = check)
warns <- function(name, f, pattern) list(name = name, f = f, expect = "warning", pattern = pattern)

# What any correct result of efron_terms() satisfies: every failure time
# adds -1 per tied failure to the sum of the gradient terms, the rows of the
# second-derivative matrix sum to zero, so do the columns of wx, and
# t(x) %*% wx is symmetric.
efron_identities <- function(des, x) function(res) {
  expect_true(all(is.finite(res$grad_term)) && all(is.finite(res$wx)))
  expect_equal(sum(res$grad_term), -des$total_fails, tolerance = 1e-10)
  scale <- 1 + max(abs(res$wx), 0)
  expect_lt(max(abs(colSums(res$wx)), 0) / scale, 1e-10)
  info <- crossprod(x, res$wx)
  expect_lt(max(abs(info - t(info)), 0) / (1 + max(abs(info), 0)), 1e-10)
}

# A design changed by `f`, which efron_terms() must refuse as `design`.
broken_design <- function(name, des, x, eta, f) {
  force(f)
  err(paste("design:", name), function() efron_terms(f(des), x, eta), "`design`")
}
# Changes one record that has at least one failure time.
with_record <- function(f) {
  force(f)
  function(des) {
  timed <- which(vapply(des$strata, function(r) r$J >= 1L, TRUE))
  s <- timed[sample(length(timed), 1)]
  des$strata[s] <- list(f(des$strata[[s]]))
  des
  }
}

efron_terms_cases <- function(set) {
  d <- r_corpus_data(set)
  n <- nrow(d)
  des <- cox_design(d$time, d$status, d$g)
  x <- as.matrix(d[c("x1", "x2")])
  eta <- rnorm(n)
  at <- sample(n, 1)
  ok <- efron_identities(des, x)
  cases <- list(
    val("valid", function() efron_terms(des, x, eta), ok),
    val("x as a plain vector", function() efron_terms(des, d$x1, eta),
        efron_identities(des, matrix(d$x1))),
    val("integer and logical x", function() efron_terms(des, cbind(1:n, d$x2 == 1), eta),
        efron_identities(des, cbind(1:n, d$x2))),
    val("x with no columns", function() efron_terms(des, x[, 0, drop = FALSE], eta),
        efron_identities(des, x[, 0, drop = FALSE])),
    val("huge linear predictors, one shift per stratum", function() {
      shift <- c(a = 1e5, b = -1e5, c = 700)[d$g]
      list(moved = efron_terms(des, x, eta + shift), base = efron_terms(des, x, eta))
    }, function(res) {
      ok(res$moved)
      expect_equal(res$moved, res$base, tolerance = 1e-9)
    }),
    # Risk scores are shifted by their stratum's largest eta, so a risk set
    # of the smallest ones has a total near exp(-spread) and wx takes its
    # inverse square: a spread within a stratum up to about 350 stays finite.
    val("wide spread of linear predictors", function() {
      efron_terms(des, x, sample(c(-170, 0, 170), n, replace = TRUE))
    }, ok),
    val("one row", function() {
      efron_terms(cox_design(5, 1), matrix(2), 3)
    }, function(res) {
      expect_identical(res$grad_term, -1)
      expect_identical(unname(res$wx), matrix(0))
    }),
    val("all rows censored", function() {
      efron_terms(cox_design(d$time, 0 * d$status, d$g), x, eta)
    }, function(res) {
      expect_identical(res$grad_term, numeric(n))
      expect_identical(unname(res$wx), matrix(0, n, 2))
    }),
    val("all rows failing together", function() {
      efron_terms(cox_design(rep(4, n), rep(1, n)), x, eta)
    }, efron_identities(cox_design(rep(4, n), rep(1, n)), x)),
    val("a covariate that separates the failures", function() {
      efron_terms(des, cbind(sep = ifelse(d$status == 1, 1e3, -1e3)), eta)
    }, efron_identities(des, cbind(ifelse(d$status == 1, 1e3, -1e3)))),
    err("x: character", function() efron_terms(des, array(as.character(x), dim(x)), eta), "`x`"),
    err("x: list", function() efron_terms(des, as.list(d$x1), eta), "`x`"),
    err("x: NULL", function() efron_terms(des, NULL, eta), "`x`"),
    err("x: complex", function() efron_terms(des, x + 0i, eta), "`x`"),
    err("x: factor", function() efron_terms(des, factor(d$g), eta), "`x`"),
    err("x: three dimensions", function() efron_terms(des, array(0, c(n, 2, 2)), eta), "`x`"),
    err("x: a row short", function() efron_terms(des, x[-at, ], eta), "`x`"),
    err("x: a row over", function() efron_terms(des, rbind(x, 0), eta), "`x`"),
    err("x: no rows", function() efron_terms(des, x[0, ], eta), "`x`"),
    err("eta: character", function() efron_terms(des, x, as.character(eta)), "`eta`"),
    err("eta: list", function() efron_terms(des, x, as.list(eta)), "`eta`"),
    err("eta: NULL", function() efron_terms(des, x, NULL), "`eta`"),
    err("eta: logical", function() efron_terms(des, x, eta > 0), "`eta`"),
    err("eta: two columns", function() efron_terms(des, x, cbind(eta, eta)), "`eta`"),
    err("eta: one short", function() efron_terms(des, x, eta[-at]), "`eta`"),
    err("eta: one over", function() efron_terms(des, x, c(eta, 0)), "`eta`"),
    err("eta: empty", function() efron_terms(des, x, numeric(0)), "`eta`"),
    err("verbose: NA", function() efron_terms(des, x, eta, verbose = NA), "`verbose`"),
    err("verbose: a number", function() efron_terms(des, x, eta, verbose = 1), "`verbose`"),
    err("verbose: two values", function() efron_terms(des, x, eta, verbose = c(TRUE, FALSE)), "`verbose`"),
    err("verbose: NULL", function() efron_terms(des, x, eta, verbose = NULL), "`verbose`")
  )
  non_finite <- function(v) {
    force(v)
    list(err(paste("x:", v), function() { x[at, sample(2, 1)] <- v; efron_terms(des, x, eta) }, "`x`"),
         err(paste("eta:", v), function() { eta[at] <- v; efron_terms(des, x, eta) }, "`eta`"))
  }
  for (v in list(NA, NaN, Inf, -Inf)) cases <- c(cases, non_finite(v))
  designs <- list(
    "class removed" = function(des) unclass(des),
    "NULL" = function(des) NULL,
    "a list of strata alone" = function(des) des$strata,
    "n one over" = function(des) { des$n <- des$n + 1L; des },
    "n a double" = function(des) { des$n <- as.double(des$n); des },
    "n NA" = function(des) { des$n <- NA_integer_; des },
    "order with a repeat" = function(des) { des$order[1:2] <- des$order[1]; des },
    "order one short" = function(des) { des$order <- des$order[-1]; des },
    "order as doubles" = function(des) { des$order <- as.double(des$order); des },
    "total_fails off by one" = function(des) { des$total_fails <- des$total_fails + 1L; des },
    "total_fails NA" = function(des) { des$total_fails <- NA_integer_; des },
    "strata not a list" = function(des) { des$strata <- 1:3; des },
    "a stratum dropped" = function(des) { des$strata <- des$strata[-1]; des },
    "strata out of order" = function(des) { des$strata <- rev(des$strata); des },
    "a record NULL" = with_record(function(rec) NULL),
    "end as a double" = with_record(function(rec) { rec$end <- as.double(rec$end); rec }),
    "J as a double" = with_record(function(rec) { rec$J <- as.double(rec$J); rec }),
    "J one over" = with_record(function(rec) { rec$J <- rec$J + 1L; rec }),
    "label a number" = with_record(function(rec) { rec$label <- 1; rec }),
    "nfails as integers" = with_record(function(rec) { rec$nfails <- as.integer(rec$nfails); rec }),
    "start0 NULL" = with_record(function(rec) { rec["start0"] <- list(NULL); rec }),
    "start0 below the stratum" = with_record(function(rec) { rec$start0[1] <- rec$start - 1; rec }),
    "stop1 past the stratum" = with_record(function(rec) { rec$stop1[rec$J] <- rec$end + 1; rec }),
    "start1 after stop1" = with_record(function(rec) { rec$start1[1] <- rec$stop1[1] + 1; rec }),
    "end past the rows" = with_record(function(rec) { rec$end <- rec$end + 100L; rec }),
    "a start0 NA" = with_record(function(rec) { rec$start0[1] <- NA; rec }),
    "a stop1 NaN" = with_record(function(rec) { rec$stop1[1] <- NaN; rec }),
    # nfails must agree with the failing rows; a changed value, NA or NaN
    # would otherwise reach the routine.
    "an nfails NA" = with_record(function(rec) { rec$nfails[1] <- NA; rec }),
    "an nfails NaN" = with_record(function(rec) { rec$nfails[1] <- NaN; rec }),
    "nfails moved between failure times" = function(des) {
      s <- which(vapply(des$strata, function(r) r$J >= 2L, TRUE))[1]
      des$strata[[s]]$nfails[1:2] <- des$strata[[s]]$nfails[1:2] + c(0.5, -0.5)
      des
    }
  )
  for (k in names(name_breaks)) {
    designs[[paste("record names:", k)]] <- with_record(name_breaks[[k]])
  }
  for (k in names(designs)) cases <- c(cases, list(broken_design(k, des, x, eta, designs[[k]])))
  cases
}

pelisk_cases <- function(set) {
  d <- r_corpus_data(set)
  n <- nrow(d)
  f <- Surv(time, status) ~ x1 + x2 + strata(g)
  agrees <- function(fit) {
    ref <- survival::coxph(f, d, ties = "efron")
    expect_lt(max(abs(coef(fit) - coef(ref)) / pmax(abs(coef(ref)), 1e-3)), 1e-6)
  }
  at <- sample(n, 1)
  cases <- list(
    val("valid", function() pelisk(f, d), agrees),
    val("a constant huge offset changes nothing", function() {
      list(moved = pelisk(Surv(time, status) ~ x1 + x2 + strata(g) + offset(o),
                          transform(d, o = rep(1e6, n))),
           base = pelisk(f, d))
    }, function(res) expect_equal(coef(res$moved), coef(res$base), tolerance = 1e-7)),
    val("a covariate on a huge scale", function() {
      pelisk(Surv(time, status) ~ big + x2 + strata(g), transform(d, big = x1 * 1e8))
    }, function(fit) {
      expect_equal(unname(coef(fit)[1]) * 1e8, unname(coef(survival::coxph(f, d))[1]),
                   tolerance = 1e-6)
    }),
    val("a NaN covariate is dropped as missing", function() {
      d$x1[at] <- NaN
      pelisk(f, d)
    }, function(fit) expect_identical(fit$n, n - 1L)),
    val("an NA time is dropped as missing", function() {
      d$time[at] <- NA
      pelisk(f, d)
    }, function(fit) expect_identical(fit$n, n - 1L)),
    val("all rows failing together", function() {
      pelisk(Surv(time, status) ~ x1, transform(d, time = 3, status = 1))
    }, function(fit) expect_equal(unname(coef(fit)), 0, tolerance = 1e-9)),
    warns("a covariate that separates the failures", function() {
      pelisk(Surv(time, status) ~ sep, data.frame(time = seq_len(n), status = 1,
                                                    sep = rev(seq_len(n)) > n / 2))
    }, "infinite"),
    # Surv() itself warns about taking the maximum of no values.
    err("empty data", function() suppressWarnings(pelisk(f, d[0, ])), "no rows"),
    err("one row", function() pelisk(f, d[at, ]), "only one row"),
    err("all rows censored", function() pelisk(f, transform(d, status = 0)), "no events"),
    err("an Inf covariate", function() { d$x1[at] <- Inf; pelisk(f, d) }, "`x1`"),
    err("an Inf time", function() { d$time[at] <- Inf; pelisk(f, d) }, "`formula`"),
    err("NA under na.fail", function() { d$x1[at] <- NA; pelisk(f, d, na.action = na.fail) },
        "missing values"),
    err("formula: a string", function() pelisk("Surv(time, status) ~ x1", d), "`formula`"),
    err("formula: a number", function() pelisk(1, d), "`formula`"),
    err("formula: no response", function() pelisk(~ x1, d), "`formula`"),
    err("formula: not a Surv response", function() pelisk(time ~ x1, d), "`formula`"),
    err("formula: counting-process data", function() {
      pelisk(Surv(time - 1, time, status) ~ x1, d)
    }, "`formula`"),
    err("data: a string", function() pelisk(f, "d"), "data"),
    err("data: without the variables", function() pelisk(f, d[c("g", "x2")]), "not found"),
    err("init: character", function() pelisk(f, d, init = c("0", "0")), "`init`"),
    err("init: one too many", function() pelisk(f, d, init = c(0, 0, 0)), "`init`"),
    err("init: one too few", function() pelisk(f, d, init = 0), "`init`"),
    err("init: NA", function() pelisk(f, d, init = c(0, NA)), "`init`"),
    err("init: Inf", function() pelisk(f, d, init = c(Inf, 0)), "`init`"),
    err("init: a list", function() pelisk(f, d, init = list(0, 0)), "`init`"),
    err("control: a list without its fields", function() pelisk(f, d, control = list(1)), "`control`"),
    err("control: a string", function() pelisk(f, d, control = "x"), "`control`"),
    err("control: eps NA", function() pelisk(f, d, control = list(eps = NA, iter.max = 5)), "`eps`"),
    err("control: eps negative", function() pelisk(f, d, control = pelisk_control(eps = -1)), "`eps`"),
    err("control: eps a string", function() pelisk(f, d, control = pelisk_control(eps = "a")), "`eps`"),
    err("control: iter.max negative", function() pelisk(f, d, control = pelisk_control(iter.max = -1)), "`iter.max`"),
    err("control: iter.max fractional", function() pelisk(f, d, control = pelisk_control(iter.max = 2.5)), "`iter.max`"),
    err("control: iter.max Inf", function() pelisk(f, d, control = pelisk_control(iter.max = Inf)), "`iter.max`"),
    err("verbose: NA", function() pelisk(f, d, verbose = NA), "`verbose`"),
    err("verbose: a string", function() pelisk(f, d, verbose = "yes"), "`verbose`"),
    err("verbose: two values", function() pelisk(f, d, verbose = c(TRUE, TRUE)), "`verbose`")
  )
  cases
}

run_r_case <- function(case) {
  if (case$expect == "error") {
    expect_error(case$f(), case$pattern)
  } else if (case$expect == "warning") {
    expect_warning(case$f(), case$pattern)
  } else {
    res <- case$f()
    case$check(res)
  }
}
