# Broken and edge-case arguments to efron_terms() and pelisk(), built on
# seeded data sets (one per 200 inputs of the native corpus, at least one;
# the refused arguments on the first only).
# Every case states its outcome:
#   expect = "error":   an error of condition class `class` (a bad argument
#                       unless said otherwise; NULL for an error of base R)
#                       whose message matches `pattern`, with no warning
#                       before it.  A bad argument's pattern is its name in
#                       backquotes, and the condition's `arg` field names it
#                       too; `fields` lists other fields the condition
#                       carries (the `term` of a model pelisk does not fit);
#   expect = "warning": a warning matching `pattern`, and a fit;
#   expect = "value":   a result that passes `check`.
# hostile_cases() adds inputs a user may well give: strata with missing
# values, times equal up to rounding, survival's penalised terms and
# out-of-range settings, and (hard_fit_cases()) starting values, scales and
# settings that push the iterations, with either engine; each with coxph's
# answer or a classed error.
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

err <- function(name, f, pattern, class = "pelisk_error_argument", fields = list()) {
  list(name = name, f = f, expect = "error", pattern = pattern, class = class,
       fields = fields)
}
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
    err("x: a string", function() efron_terms(des, "a", eta), "`x`"),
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
  first_set_only(cases, set)
}

# A refused argument is refused whatever the data: such cases run on the
# first data set only, the results of valid calls on every one.
first_set_only <- function(cases, set) {
  if (set == 1L) return(cases)
  Filter(function(case) case$expect != "error", cases)
}

pelisk_cases <- function(set) {
  d <- r_corpus_data(set)
  n <- nrow(d)
  f <- Surv(time, status) ~ x1 + x2 + strata(g)
  agrees <- function(fit) {
    ref <- survival::coxph(f, d, ties = "efron")
    expect_lt(rel_diff(coef(fit), coef(ref), floor = 1e-3), 1e-10)
  }
  at <- sample(n, 1)
  cases <- list(
    val("valid", function() pelisk(f, d), agrees),
    val("a constant huge offset changes nothing", function() {
      list(moved = pelisk(Surv(time, status) ~ x1 + x2 + strata(g) + offset(o),
                          transform(d, o = rep(1e6, n))),
           base = pelisk(f, d))
    }, function(res) expect_equal(coef(res$moved), coef(res$base), tolerance = 1e-10)),
    val("a covariate on a huge scale", function() {
      pelisk(Surv(time, status) ~ big + x2 + strata(g), transform(d, big = x1 * 1e8))
    }, function(fit) {
      expect_equal(unname(coef(fit)[1]) * 1e8, unname(coef(survival::coxph(f, d))[1]),
                   tolerance = 1e-10)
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
    err("empty data", function() suppressWarnings(pelisk(f, d[0, ])), "no rows",
        "pelisk_error_data"),
    err("one row", function() pelisk(f, d[at, ]), "only one row", "pelisk_error_data"),
    err("an Inf covariate", function() { d$x1[at] <- Inf; pelisk(f, d) }, "`x1`",
        "pelisk_error_data", list(term = "x1")),
    err("an Inf time", function() { d$time[at] <- Inf; pelisk(f, d) },
        "`Surv\\(time, status\\)` has infinite times", "pelisk_error_data",
        list(term = "Surv(time, status)")),
    err("NA under na.fail", function() { d$x1[at] <- NA; pelisk(f, d, na.action = na.fail) },
        "missing values", NULL),
    err("formula: a string", function() pelisk("Surv(time, status) ~ x1", d), "`formula`"),
    err("formula: a number", function() pelisk(1, d), "`formula`"),
    err("formula: no response", function() pelisk(~ x1, d), "`formula`"),
    err("formula: not a Surv response", function() pelisk(time ~ x1, d), "`formula`"),
    val("counting-process data, every row at risk at its own time only", function() {
      pelisk(Surv(time - 1, time, status) ~ x1 + x2 + strata(g), d)
    }, function(fit) {
      ref <- survival::coxph(Surv(time - 1, time, status) ~ x1 + x2 + strata(g), d)
      expect_lt(rel_diff(coef(fit), coef(ref), floor = 1e-3), 1e-10)
      expect_lt(rel_diff(fit$loglik, ref$loglik), 1e-12)
    }),
    err("formula: left-censored data", function() {
      pelisk(Surv(time, status, type = "left") ~ x1, d)
    }, "`formula`"),
    like_coxph("formula: strata() in an interaction",
               function() pelisk(Surv(time, status) ~ x1 * strata(g), d),
               function() survival::coxph(Surv(time, status) ~ x1 * strata(g), d)),
    err("data: a string", function() pelisk(f, "d"), "`data`"),
    err("data: without the variables", function() pelisk(f, d[c("g", "x2")]), "not found",
        NULL),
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
  first_set_only(cases, set)
}

# A fit that gives coxph's model: the same coefficients (NA where coxph has
# NA) to 1e-8 relative, with the same rows and events.  With `strict`, the
# fit also raises no warning, every coefficient (however small its scale) is
# compared relative to itself, and the standard errors agree to 1e-6 where
# coxph's variance is not subnormal (below that it keeps few digits).
like_coxph <- function(name, f, ref, strict = FALSE) {
  val(name, function() {
    list(fit = if (strict) expect_no_warning(f()) else f(), ref = ref())
  }, function(res) {
    a <- coef(res$fit)
    b <- coef(res$ref)
    expect_identical(names(a), names(b))
    expect_identical(is.na(a), is.na(b))
    ok <- !is.na(b)
    expect_lt(rel_diff(a, b, floor = if (strict) 0 else 1e-3), 1e-8)
    expect_equal(c(res$fit$n, res$fit$nevent), c(res$ref$n, res$ref$nevent))
    expect_true(res$fit$converged)
    if (strict) {
      expect_true(all(is.finite(c(a[ok], vcov(res$fit)[ok, ok], res$fit$loglik))))
      se <- sqrt(diag(vcov(res$fit)))[ok]
      se_ref <- sqrt(diag(vcov(res$ref)))[ok]
      keep <- se_ref^2 > 1e-312
      expect_lt(rel_diff(se[keep], se_ref[keep], floor = 0), 1e-6)
    }
  })
}

# The term in backquotes, then what pelisk does not fit.
model_err <- function(name, f, term) {
  esc <- gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", term)
  err(name, f, paste0("`", esc, "`.*pelisk fits no"), "pelisk_error_model",
      list(term = term, arg = "formula"))
}

hostile_cases <- function() {
  lung <- survival::lung
  coxph <- survival::coxph
  f <- Surv(time, status) ~ age + sex + strata(ecog)
  # Strata of ph.ecog 0 and 1, and one stratum of the rest (2, 3 and NA)
  # as the NA level of the factor, which holds 52 rows and 46 events.
  na_level <- transform(lung, ecog = addNA(factor(ifelse(ph.ecog >= 2, NA, ph.ecog))))
  # Times of which some are computed (k * 0.1) and some written (k / 10):
  # 3 * 0.1 and 0.3 differ in the last bit.  The computed ones have larger
  # x, so splitting the ties moves the coefficient (0.125 against 0.174).
  set.seed(corpus_seed + 7L)
  k <- sample(1:12, 80, replace = TRUE)
  computed <- seq_along(k) %% 2 == 0
  near <- data.frame(time = ifelse(computed, k * 0.1, k / 10),
                     status = rbinom(80, 1, 0.75), x = rnorm(80) / 2 + computed,
                     g = rep(c("a", "a", "b", "b"), 20))
  big <- transform(near, time = 1e6 + k + ifelse(seq_along(k) %% 3 == 0, 1e-4, 0))
  fix <- function(tf) survival::coxph.control(timefix = tf)
  fitted <- pelisk(Surv(time, status) ~ age, lung)
  conf <- function(v) function() summary(fitted, conf.int = v)
  ctl <- function(...) { force(list(...)); function() pelisk_control(...) }
  des <- function(strata) { force(strata); function() cox_design(1:3, c(1, 0, 1), strata) }

  cases <- list(
    # An NA level of a strata factor is a stratum.
    like_coxph("strata: a factor with an NA level",
               function() pelisk(f, na_level), function() coxph(f, na_level)),
    like_coxph("strata: an NA level in one of two strata terms",
               function() pelisk(Surv(time, status) ~ age + strata(ecog) + strata(sex), na_level),
               function() coxph(Surv(time, status) ~ age + strata(ecog) + strata(sex), na_level)),
    like_coxph("strata: an NA level in strata(a, b)",
               function() pelisk(Surv(time, status) ~ age + strata(ecog, sex), na_level),
               function() coxph(Surv(time, status) ~ age + strata(ecog, sex), na_level)),
    like_coxph("strata: na.group = TRUE",
               function() pelisk(Surv(time, status) ~ age + strata(ph.ecog, na.group = TRUE), lung),
               function() coxph(Surv(time, status) ~ age + strata(ph.ecog, na.group = TRUE), lung)),
    # Plain missing values go through na.action, as for any variable.
    like_coxph("strata: NA values dropped by na.omit",
               function() pelisk(Surv(time, status) ~ age + strata(ph.ecog), lung),
               function() coxph(Surv(time, status) ~ age + strata(ph.ecog), lung)),
    like_coxph("strata: NA values dropped by na.exclude",
               function() pelisk(Surv(time, status) ~ age + strata(ph.ecog), lung,
                                 na.action = na.exclude),
               function() coxph(Surv(time, status) ~ age + strata(ph.ecog), lung,
                                na.action = na.exclude)),
    err("strata: NA values kept by na.pass",
        function() pelisk(Surv(time, status) ~ age + strata(ph.ecog), lung, na.action = na.pass),
        "`strata\\(ph\\.ecog\\)`.*na.action", "pelisk_error_data",
        list(term = "strata(ph.ecog)")),
    err("covariate: NA values kept by na.pass",
        function() pelisk(Surv(time, status) ~ ph.ecog, lung, na.action = na.pass),
        "`ph.ecog`", "pelisk_error_data", list(term = "ph.ecog")),
    err("response: an NA status kept by na.pass",
        function() pelisk(Surv(time, s) ~ age, transform(lung, s = replace(status, 3, NA)),
                          na.action = na.pass),
        "`Surv\\(time, s\\)`.*missing", "pelisk_error_data", list(term = "Surv(time, s)")),
    val("cox_design: an NA level covers its rows as one more stratum", function() {
      cox_design(c(3, 1, 2, 5, 4), c(1, 1, 0, 1, 1), addNA(factor(c("a", NA, "a", NA, "b"))))
    }, function(des) {
      expect_identical(names(des$strata), c("a", "b", "NA"))
      expect_identical(des$strata$`NA`[c("start", "end", "J")],
                       list(start = 4L, end = 5L, J = 2L))
    }),
    err("cox_design: a data frame of no columns", des(data.frame(row.names = 1:3)), "`strata`"),
    err("cox_design: an empty list", des(list()), "`strata`"),
    err("cox_design: a factor with NA values", des(factor(c("a", NA, "a"))), "`strata`"),
    err("cox_design: NA in one of two variables", des(list(1:3, c("a", NA, "b"))), "`strata`"),
    err("cox_design: a factor with a code past its levels",
        des(structure(c(1L, 3L, 1L), levels = c("a", "b"), class = "factor")), "`strata`"),

    # Times equal up to rounding are one time unless timefix = FALSE.
    like_coxph("timefix: k * 0.1 and k / 10 are one time by default",
               function() pelisk(Surv(time, status) ~ x, near),
               function() coxph(Surv(time, status) ~ x, near)),
    like_coxph("timefix: FALSE keeps them apart, as coxph's",
               function() pelisk(Surv(time, status) ~ x, near,
                                 control = pelisk_control(timefix = FALSE)),
               function() coxph(Surv(time, status) ~ x, near, control = fix(FALSE))),
    val("timefix: the two fits differ", function() {
      c(coef(pelisk(Surv(time, status) ~ x, near)),
        coef(pelisk(Surv(time, status) ~ x, near, control = pelisk_control(timefix = FALSE))))
    }, function(b) expect_gt(abs(b[1] - b[2]), 0.02)),
    like_coxph("timefix: with strata",
               function() pelisk(Surv(time, status) ~ x + strata(g), near),
               function() coxph(Surv(time, status) ~ x + strata(g), near)),
    like_coxph("timefix: times near 1e6 equal to a relative 1e-10",
               function() pelisk(Surv(time, status) ~ x, big),
               function() coxph(Surv(time, status) ~ x, big)),
    like_coxph("timefix: times near 1e6, FALSE",
               function() pelisk(Surv(time, status) ~ x, big,
                                 control = pelisk_control(timefix = FALSE)),
               function() coxph(Surv(time, status) ~ x, big, control = fix(FALSE))),
    err("timefix: NA", ctl(timefix = NA), "`timefix`"),
    err("timefix: a string", ctl(timefix = "yes"), "`timefix`"),
    err("timefix: two values", ctl(timefix = c(TRUE, FALSE)), "`timefix`"),

    # survival's penalised terms, and its other specials pelisk does not fit.
    model_err("specials: pspline()", function() pelisk(Surv(time, status) ~ pspline(age, df = 3), lung),
              "pspline(age, df = 3)"),
    model_err("specials: ridge()", function() pelisk(Surv(time, status) ~ ridge(age, ph.ecog, theta = 1), lung),
              "ridge(age, ph.ecog, theta = 1)"),
    model_err("specials: frailty()", function() pelisk(Surv(time, status) ~ age + frailty(inst), lung),
              "frailty(inst)"),
    model_err("specials: frailty.gaussian()", function() pelisk(Surv(time, status) ~ frailty.gaussian(inst), lung),
              "frailty.gaussian(inst)"),
    model_err("specials: frailty(distribution = \"t\") beside strata",
              function() pelisk(Surv(time, status) ~ sex + frailty(inst, distribution = "t") + strata(ph.ecog), lung),
              "frailty(inst, distribution = \"t\")"),
    model_err("specials: a penalised term in an interaction",
              function() pelisk(Surv(time, status) ~ ridge(age, theta = 1):sex, lung),
              "ridge(age, theta = 1)"),
    err("specials: two cluster() terms",
        function() pelisk(Surv(time, status) ~ age + cluster(inst) + cluster(sex), lung),
        "`cluster\\(sex\\)`.*only one cluster", "pelisk_error_model",
        list(term = "cluster(sex)", arg = "formula")),
    err("specials: cluster() in an interaction",
        function() pelisk(Surv(time, status) ~ age * cluster(inst), lung),
        "`cluster\\(inst\\)`.*interaction", "pelisk_error_model",
        list(term = "cluster(inst)", arg = "formula")),
    like_coxph("specials: tt() with coxph's default tt",
               function() pelisk(Surv(time, status) ~ tt(age), lung),
               function() survival::coxph(Surv(time, status) ~ tt(age), lung)),

    # Settings out of range name themselves, with no coercion warning.
    err("iter.max: 1e10", ctl(iter.max = 1e10), "`iter.max`"),
    err("iter.max: 2^31", ctl(iter.max = 2^31), "`iter.max`"),
    err("iter.max: NA", ctl(iter.max = NA), "`iter.max`"),
    err("iter.max: a string", ctl(iter.max = "20"), "`iter.max`"),
    err("iter.max: two values", ctl(iter.max = c(5, 6)), "`iter.max`"),
    err("eps: 0", ctl(eps = 0), "`eps`"),
    err("eps: Inf", ctl(eps = Inf), "`eps`"),
    err("eps: a value that underflows to 0", ctl(eps = 1e-400), "`eps`"),
    err("eps: two values", ctl(eps = c(1e-9, 1e-8)), "`eps`"),
    err("control: a list without iter.max",
        function() pelisk(Surv(time, status) ~ age, lung, control = list(eps = 1e-9)), "`control`"),
    err("control: timefix NA in a list",
        function() pelisk(Surv(time, status) ~ age, lung,
                          control = list(eps = 1e-9, iter.max = 20, timefix = NA)), "`timefix`"),
    err("data: a matrix", function() pelisk(Surv(time, status) ~ age, as.matrix(lung)), "`data`"),
    err("conf.int: NA", conf(NA), "`conf.int`"),
    err("conf.int: NA_real_", conf(NA_real_), "`conf.int`"),
    err("conf.int: 1", conf(1), "`conf.int`"),
    err("conf.int: 95", conf(95), "`conf.int`"),
    err("conf.int: a string", conf("0.95"), "`conf.int`"),
    err("conf.int: two values", conf(c(0.9, 0.95)), "`conf.int`")
  )
  c(cases, hard_fit_cases())
}

# Hard starting values, scales and settings, each with either engine forced:
# coxph's answer from the same start, or an error of the package's "fit" class that names `init`.
hard_fit_cases <- function() {
  lung <- survival::lung
  coxph <- survival::coxph
  set.seed(3)
  x <- runif(300, 0, 100)
  strong <- data.frame(x = x, s = rbinom(300, 1, 0.8),
                       t = rank(rexp(300, exp(10 * (x - 50))), ties.method = "first"))
  strong_coef <- coef(coxph(Surv(t, s) ~ x, strong))
  set.seed(5)
  d <- data.frame(t = rexp(200), s = rbinom(200, 1, 0.7), x = rnorm(200),
                  z = rnorm(200))
  scaled <- function(k) transform(d, big = z * k)
  f_lung <- Surv(time, status) ~ age + sex
  case <- function(name, formula, data, init = NULL, control = pelisk_control(),
                   error = NULL) {
    list(name = name, formula = formula, data = data, init = init,
         control = control, error = error)
  }
  cases <- list(
    case("lung, init c(3, 0)", f_lung, lung, init = c(3, 0)),
    case("lung, init c(-1, 3)", f_lung, lung, init = c(-1, 3)),
    case("lung strata(sex), init c(2, 0)",
         Surv(time, status) ~ age + ph.ecog + strata(sex), lung, init = c(2, 0)),
    case("lung, init c(1e6, 0)", f_lung, lung, init = c(1e6, 0), error = "init"),
    case("lung, init c(0, -1e4)", f_lung, lung, init = c(0, -1e4), error = "init"),
    case("strong effect from coxph's answer", Surv(t, s) ~ x, strong,
         init = strong_coef),
    case("strong effect from 0", Surv(t, s) ~ x, strong),
    case("covariate z * 1e154", Surv(t, s) ~ x + big, scaled(1e154)),
    case("covariate z * 1e200", Surv(t, s) ~ x + big, scaled(1e200)),
    case("covariate z * 1e300", Surv(t, s) ~ x + big, scaled(1e300)),
    case("covariate z * 1e-150", Surv(t, s) ~ big + x, scaled(1e-150)),
    case("lung, eps 1e-16", f_lung, lung, control = pelisk_control(eps = 1e-16)),
    case("lung, eps 1e-300", Surv(time, status) ~ age + ph.ecog + strata(sex),
         lung, control = pelisk_control(eps = 1e-300))
  )
  out <- list()
  for (cs in cases) {
    for (e in c("native", "cumulative")) {
      out[[length(out) + 1L]] <- local({
        cs <- cs
        ctl <- cs$control
        ctl$engine <- e
        name <- sprintf("hard fit: %s, %s engine", cs$name, e)
        fit <- function() pelisk(cs$formula, cs$data, init = cs$init, control = ctl)
        if (!is.null(cs$error)) {
          err(name, fit, "`init`", "pelisk_error_fit", list(arg = cs$error))
        } else {
          # coxph from the same start: at the default eps two iterations
          # from different starts may end 1e-8 apart.
          ref <- function() {
            args <- list(cs$formula, cs$data, ties = "efron")
            if (!is.null(cs$init)) args$init <- cs$init
            do.call(coxph, args)
          }
          like_coxph(name, fit, ref, strict = TRUE)
        }
      })
    }
  }
  out
}

run_r_case <- function(case) {
  if (case$expect == "error") {
    warned <- character(0)
    cnd <- withCallingHandlers(
      expect_error(case$f(), case$pattern, class = case$class),
      warning = function(w) {
        warned <<- c(warned, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_identical(warned, character(0))
    arg <- sub("^`(.*)`$", "\\1", case$pattern)
    if (identical(case$class, "pelisk_error_argument") && arg != case$pattern)
      expect_identical(cnd$arg, arg)
    for (k in names(case$fields)) expect_identical(cnd[[k]], case$fields[[k]])
  } else if (case$expect == "warning") {
    expect_warning(case$f(), case$pattern)
  } else {
    res <- case$f()
    case$check(res)
  }
}
