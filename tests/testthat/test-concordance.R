# Concordance of a fit, against survival's concordance() on the coxph fit
# of the same model.

fits <- fit_all_cases()

test_that("concordance and its variance are coxph's, and summary shows them", {
  fields <- c("concordance", "var", "cvar", "count", "n")
  for (nm in names(fits)) {
    f <- fits[[nm]]
    ours <- survival::concordance(f$pelisk)
    theirs <- survival::concordance(f$coxph)
    expect_s3_class(ours, "concordance")
    expect_equal(unclass(ours)[fields], unclass(theirs)[fields],
                 tolerance = 1e-9, info = nm)
    expect_equal(summary(f$pelisk)$concordance, summary(f$coxph)$concordance,
                 tolerance = 1e-9, info = nm)
    line <- grep("^Concordance=", capture.output(print(summary(f$pelisk))),
                 value = TRUE)
    expect_identical(line, grep("^Concordance=", capture.output(print(summary(f$coxph))),
                                value = TRUE), info = nm)
  }
  expect_output(print(summary(fits[["lung, strata(sex)"]]$pelisk)),
                "Concordance= 0.606  (se = 0.027 )", fixed = TRUE)
})

test_that("concordance takes new data and several fits as for coxph", {
  lung <- na.omit(survival::lung[, c("time", "status", "age", "ph.ecog", "sex")])
  f1 <- surv_formula(Surv(time, status) ~ age + ph.ecog + strata(sex))
  f2 <- surv_formula(Surv(time, status) ~ age + strata(sex))
  p1 <- pelisk(f1, lung)
  p2 <- pelisk(f2, lung)
  c1 <- survival::coxph(f1, lung, model = TRUE)
  c2 <- survival::coxph(f2, lung, model = TRUE)
  new <- lung[seq(1, nrow(lung), by = 2), ]
  ours <- survival::concordance(p1, newdata = new)
  theirs <- survival::concordance(c1, newdata = new)
  expect_equal(ours$concordance, theirs$concordance, tolerance = 1e-9)
  expect_equal(ours$var, theirs$var, tolerance = 1e-9)
  both <- survival::concordance(p1, p2)
  ref <- survival::concordance(c1, c2)
  expect_equal(unname(both$concordance), unname(ref$concordance), tolerance = 1e-9)
  expect_equal(unname(both$var), unname(ref$var), tolerance = 1e-9)
  expect_identical(names(both$concordance), c("p1", "p2"))
  expect_error(survival::concordance(p1, c1), "`c1`", class = "pelisk_error_argument")
  expect_error(survival::concordance(p1, pelisk(f2, lung[-1, ])), "not on the same rows",
               class = "pelisk_error_model")
  expect_error(survival::concordance(p1, newdata = new[, -1]), "`newdata`",
               class = "pelisk_error_argument")
})

test_that("concordance takes new data for models without covariates as for coxph", {
  lung <- survival::lung
  new <- lung[seq(1, nrow(lung), by = 3), ]
  fields <- c("concordance", "var", "cvar", "count", "n")
  for (f in list(Surv(time, status) ~ 1, Surv(time, status) ~ strata(sex),
                 Surv(time, status) ~ offset(0.02 * age),
                 Surv(time, status) ~ offset(0.02 * age) + strata(sex))) {
    f <- surv_formula(f)
    ours <- survival::concordance(pelisk(f, lung), newdata = new)
    theirs <- survival::concordance(survival::coxph(f, lung, model = TRUE), newdata = new)
    expect_equal(unclass(ours)[fields], unclass(theirs)[fields], tolerance = 1e-10,
                 info = deparse1(f))
  }
})

# concordance() on pelisk fits and on coxph fits of the same models, with
# every option survival's takes: all the counts, the statistic, both
# variances, each row's influence and the failures' ranks, to 1e-10.
concordance_pairs <- local({
  lung <- survival::lung
  lung$w <- rep(c(0.5, 1.25, 2, 0.75), length.out = nrow(lung))
  heart <- survival::heart
  heart$w <- rep(c(1.5, 0.5, 2.25), length.out = nrow(heart))
  colon <- survival::colon[survival::colon$etype == 2, ]
  S <- function(f) surv_formula(f)
  both <- function(formula, data, weighted = FALSE) {
    if (weighted)
      list(pelisk = pelisk(formula, data, weights = w),
           coxph = survival::coxph(formula, data, model = TRUE, weights = w))
    else list(pelisk = pelisk(formula, data),
              coxph = survival::coxph(formula, data, model = TRUE))
  }
  list(
    "right-censored, ties in time and lp" =
      both(S(Surv(time, status) ~ ph.ecog + sex), lung),
    "continuous lp" = both(S(Surv(time, status) ~ age + ph.ecog), lung),
    "strata" = both(S(Surv(time, status) ~ age + ph.ecog + strata(sex)), lung),
    "many strata" = both(S(Surv(time, status) ~ age + strata(inst)), lung),
    "weights, strata" = both(S(Surv(time, status) ~ age + sex + strata(ph.ecog)), lung,
                             weighted = TRUE),
    "cluster" = both(S(Surv(time, status) ~ rx + nodes + cluster(id)), colon),
    "heart (start, stop]" =
      both(S(Surv(start, stop, event) ~ age + year + surgery + transplant), heart),
    "heart, weights, cluster" =
      both(S(Surv(start, stop, event) ~ age + transplant + cluster(id)), heart,
           weighted = TRUE))
})

same_concordance <- function(ours, theirs, info, skip_count = NULL) {
  fields <- c("concordance", "var", "cvar", "n", "dfbeta", "influence")
  for (f in fields)
    expect_equal(unclass(ours)[[f]], unclass(theirs)[[f]], tolerance = 1e-10,
                 info = paste(info, f))
  a <- ours$count
  b <- theirs$count
  if (!is.null(skip_count)) {
    a <- matrix(a, ncol = 5L)[, -skip_count, drop = FALSE]
    b <- matrix(b, ncol = 5L)[, -skip_count, drop = FALSE]
  }
  expect_equal(a, b, tolerance = 1e-10, info = paste(info, "count"))
  # the ranks' row names are survival's accident, their columns are not
  expect_equal(as.list(ours$ranks), as.list(theirs$ranks), tolerance = 1e-10,
               info = paste(info, "ranks"))
  expect_s3_class(ours, "concordance")
}

test_that("concordance() gives survival's numbers for every option, fit by fit", {
  options_table <- list(
    list(),
    list(influence = 1),
    list(influence = 2, ranks = TRUE),
    list(influence = 3, ranks = TRUE, keepstrata = TRUE),
    list(keepstrata = FALSE, ranks = TRUE),
    list(ymax = 500, influence = 3),
    list(ymin = 5, ymax = 700, ranks = TRUE),
    list(timewt = "S", influence = 3, ranks = TRUE),
    list(timewt = "S/G", influence = 1, ranks = TRUE),
    list(timewt = "n/G2", ymax = 600, influence = 3),
    list(timewt = "I", influence = 3, ranks = TRUE, keepstrata = TRUE))
  for (nm in names(concordance_pairs)) {
    f <- concordance_pairs[[nm]]
    counting <- attr(f$coxph$y, "type") == "counting"
    expect_equal(f$pelisk$concordance, f$coxph$concordance, tolerance = 1e-10,
                 info = paste(nm, "fit$concordance"))
    expect_identical(names(f$pelisk$concordance), names(f$coxph$concordance))
    for (opt in options_table) {
      tw <- if (is.null(opt$timewt)) "n" else opt$timewt
      if (counting && tw != "n") next
      if (!is.null(opt$ymin) && counting) next
      info <- paste(nm, deparse1(opt))
      ours <- do.call(survival::concordance, c(list(f$pelisk), opt))
      theirs <- do.call(survival::concordance, c(list(f$coxph), opt))
      # survival's count of pairs tied on time in (start, stop] data beyond
      # ymax disagrees with its own influence matrix; pelisk counts the pairs
      # up to ymax, as its influence does (and the statistic does not use it)
      skip <- if (counting && !is.null(opt$ymax)) 4L
      same_concordance(ours, theirs, info, skip)
      if (!is.null(skip))
        expect_equal(sum((if (is.null(f$pelisk$weights)) 1 else f$pelisk$weights) *
                         ours$influence[, 4L]) / 2,
                     sum(matrix(ours$count, ncol = 5L)[, 4L]), tolerance = 1e-10, info = info)
    }
  }
})

test_that("concordance() of several fits and a given cluster gives survival's numbers", {
  lung <- na.omit(survival::lung[, c("time", "status", "age", "ph.ecog", "sex", "inst")])
  lung$w <- rep(c(0.5, 1.25, 2), length.out = nrow(lung))
  f1 <- surv_formula(Surv(time, status) ~ age + ph.ecog + strata(sex))
  f2 <- surv_formula(Surv(time, status) ~ age + strata(sex))
  f3 <- surv_formula(Surv(time, status) ~ ph.ecog + strata(sex))
  for (wt in c(FALSE, TRUE)) {
    p <- lapply(list(f1, f2, f3), function(f)
      if (wt) pelisk(f, lung, weights = w) else pelisk(f, lung))
    r <- lapply(list(f1, f2, f3), function(f)
      if (wt) survival::coxph(f, lung, model = TRUE, weights = w)
      else survival::coxph(f, lung, model = TRUE))
    for (opt in list(list(), list(influence = 1, ranks = TRUE), list(influence = 2),
                     list(timewt = "S/G", ymax = 600, influence = 1))) {
      info <- paste(deparse1(wt), deparse1(opt))
      ours <- do.call(survival::concordance, c(p, opt))
      theirs <- do.call(survival::concordance, c(r, opt))
      for (fld in c("concordance", "count", "var", "cvar", "n", "dfbeta", "influence"))
        expect_equal(unname(unclass(ours)[[fld]]), unname(unclass(theirs)[[fld]]),
                     tolerance = 1e-10, info = paste(info, fld))
      expect_equal(as.list(ours$ranks)[-1L], as.list(theirs$ranks)[-1L],
                   tolerance = 1e-10, info = info)
    }
  }
  # clusters given to concordance(): the standard error counts each once
  ours <- survival::concordance(p[[1L]], cluster = lung$inst, influence = 1)
  theirs <- survival::concordance(r[[1L]], cluster = lung$inst, influence = 1)
  same_concordance(ours, theirs, "cluster =")
  expect_length(ours$dfbeta, length(unique(lung$inst)))
})

test_that("concordance() refuses what survival cannot compute, naming the argument", {
  f <- concordance_pairs[["many strata"]]$pelisk
  expect_error(survival::concordance(f, timewt = "I"), "keepstrata",
               class = "pelisk_error_argument")
  expect_error(survival::concordance(f, ymin = 1000), "`ymin`",
               class = "pelisk_error_argument")
  for (bad in list(list(influence = 4), list(ymax = "a"), list(keepstrata = NA),
                   list(ranks = NA)))
    expect_error(do.call(survival::concordance, c(list(f), bad)), names(bad),
                 class = "pelisk_error_argument")
})

test_that("a stratified fit on workers keeps the seven numbers of the one-process fit", {
  cl <- tryCatch(parallel::makeCluster(2L), error = function(e) NULL)
  if (is.null(cl)) skip("no local PSOCK cluster can be started")
  on.exit(parallel::stopCluster(cl), add = TRUE)
  lung <- na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.ecog")])
  f <- surv_formula(Surv(time, status) ~ age + ph.ecog + strata(sex))
  w <- pelisk(f, lung, control = pelisk_control(workers = cl))
  p <- pelisk(f, lung)
  expect_equal(w$concordance, p$concordance, tolerance = 1e-12)
  expect_identical(names(w$concordance), names(p$concordance))
  expect_equal(summary(w)$concordance, summary(p)$concordance, tolerance = 1e-12)
})
