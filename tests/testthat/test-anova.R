# anova tables of one fit and of nested fits, against anova.coxph on the
# coxph fits of the same models.

fits <- fit_all_cases()

# The sequential table from coxph fits of the formula cut after each term,
# strata and offset kept: what anova.coxph reports, built independently for
# the one case (an offset without strata) where anova.coxph itself fails.
sequential_reference <- function(case, fit) {
  tt <- terms(fit)
  labels <- attr(tt, "term.labels")
  st <- survival::untangle.specials(tt, "strata")$terms
  held <- labels[st]
  if (length(st)) labels <- labels[-st]
  vars <- as.list(attr(tt, "variables"))[-1L]
  held <- c(held, vapply(vars[attr(tt, "offset")], deparse1, ""))
  data <- case$data[stats::complete.cases(case$data[all.vars(case$formula)]), ]
  ll <- vapply(seq_along(labels), function(k) {
    f <- reformulate(c(labels[seq_len(k)], held), response = tt[[2L]],
                     env = environment(case$formula))
    survival::coxph(f, data = data)$loglik[2L]
  }, numeric(1))
  c(fit$loglik[1L], ll)
}

test_that("anova(fit) is coxph's sequential table, strata held", {
  for (i in seq_along(fits)) {
    nm <- names(fits)[i]
    f <- fits[[i]]
    ours <- anova(f$pelisk)
    theirs <- tryCatch(anova(f$coxph), error = function(e) NULL)
    expect_identical(is.null(theirs), nm == "lung, offset", info = nm)
    if (!is.null(theirs)) {
      expect_equal(ours, theirs, tolerance = 1e-8, info = nm)
      expect_identical(attr(ours, "heading"), attr(theirs, "heading"), info = nm)
    }
    expect_s3_class(ours, c("anova", "data.frame"), exact = TRUE)
    expect_equal(ours$loglik, sequential_reference(postfit_cases[[i]], f$coxph),
                 tolerance = 1e-8, info = nm)
  }
})

test_that("anova of nested fits is anova.coxph's, and other fits are refused", {
  lung <- na.omit(survival::lung[, c("time", "status", "age", "ph.ecog", "sex",
                                     "wt.loss")])
  lung$age2 <- 2 * lung$age - 10
  fs <- lapply(list(Surv(time, status) ~ age + strata(sex),
                    Surv(time, status) ~ age + ph.ecog + strata(sex),
                    Surv(time, status) ~ age + ph.ecog + wt.loss + strata(sex)),
               surv_formula)
  ours <- do.call(anova, lapply(fs, pelisk, data = lung))
  theirs <- do.call(anova, lapply(fs, survival::coxph, data = lung))
  expect_equal(ours, theirs, tolerance = 1e-8)
  expect_identical(attr(ours, "heading"), attr(theirs, "heading"))
  # Given largest first, the same tests.
  back <- do.call(anova, lapply(rev(fs), pelisk, data = lung))
  expect_equal(back$Chisq, rev(c(NA, ours$Chisq[-1]))[c(3, 1, 2)])
  # A recoded covariate spans the same space, so the fits are nested.
  p_age <- pelisk(fs[[1]], lung)
  p_age2 <- pelisk(surv_formula(Surv(time, status) ~ age2 + ph.ecog + strata(sex)), lung)
  expect_equal(anova(p_age, p_age2)$Chisq[2], ours$Chisq[2], tolerance = 1e-8)

  # A model with strata alone: its table has the NULL row only, and it is
  # nested in every model with the same strata.
  strata_only <- pelisk(surv_formula(Surv(time, status) ~ strata(sex)), lung)
  expect_identical(dim(anova(strata_only)), c(1L, 4L))
  expect_equal(anova(strata_only, p_age)$Chisq[2],
               2 * (p_age$loglik[2] - strata_only$loglik), tolerance = 1e-12)

  errors <- list(
    "not nested: the covariates" =
      list(p_age, pelisk(surv_formula(Surv(time, status) ~ ph.ecog + strata(sex)), lung)),
    "not nested: their strata" =
      list(pelisk(surv_formula(Surv(time, status) ~ age), lung), p_age2),
    "not nested: their offsets" =
      list(p_age, pelisk(surv_formula(Surv(time, status) ~ age + offset(age / 100) +
                                        strata(sex)), lung)),
    "not on the same rows: they have 213 and 227 rows" =
      list(p_age, pelisk(fs[[2]], survival::lung)),
    "not on the same rows: their responses" =
      list(p_age, pelisk(surv_formula(Surv(time + 1, status) ~ age + ph.ecog + strata(sex)),
                         lung)))
  for (msg in names(errors))
    expect_error(do.call(anova, errors[[msg]]), msg, fixed = TRUE,
                 class = "pelisk_error_model")
  expect_error(anova(p_age, survival::coxph(fs[[2]], lung)), "`...`",
               class = "pelisk_error_argument")
})

test_that("nested fits on the same rows compare whatever left the other rows out", {
  lung <- survival::lung
  small <- surv_formula(Surv(time, status) ~ age + sex)
  big <- surv_formula(Surv(time, status) ~ age + sex + ph.ecog)
  ref <- anova(survival::coxph(small, lung, subset = !is.na(ph.ecog)),
               survival::coxph(big, lung))
  full <- pelisk(big, lung)
  # The row without ph.ecog left out by `subset`, by the data, or by
  # na.exclude; the larger fit through na.omit or na.exclude.
  smaller <- list(
    subset = pelisk(small, lung, subset = !is.na(ph.ecog)),
    data = pelisk(small, lung[!is.na(lung$ph.ecog), ]),
    na.exclude = pelisk(surv_formula(Surv(time, status) ~ age + sex + offset(0 * ph.ecog)),
                        lung, na.action = na.exclude))
  for (nm in names(smaller)) {
    for (b in list(full, pelisk(big, lung, na.action = na.exclude))) {
      ours <- anova(smaller[[nm]], b)
      expect_equal(ours, ref, tolerance = 1e-8, ignore_attr = "heading", info = nm)
      expect_identical(attr(ours, "heading")[1], attr(ref, "heading")[1], info = nm)
    }
  }
  expect_equal(ref$Chisq[2], 16.624, tolerance = 1e-4)
})

test_that("fits on as many rows but different ones are refused", {
  # Rows 3 and 4 have the same response: leaving out either gives the same
  # response vector, but not the same rows, and coxph, which counts rows
  # only, would compare them.
  d <- data.frame(time = c(1, 2, 3, 3, 5, 6, 7, 8, 9, 10),
                  status = c(1, 1, 1, 1, 0, 1, 1, 0, 1, 1),
                  x = c(0.5, -1, 2, -2, 0.3, 1, -0.4, 0.8, 0, 1.5),
                  z = c(1, 0, 1, 1, 0, 0, 1, 0, 1, 0))
  fx <- surv_formula(Surv(time, status) ~ x)
  fxz <- surv_formula(Surv(time, status) ~ x + z)
  lung <- survival::lung
  shuffled <- lung
  shuffled$time <- rev(lung$time)
  cases <- list(
    list(pelisk(fx, d, subset = -3), pelisk(fxz, d, subset = -4),
         "row 3 is row \"4\" of one fit's data and row \"3\" of the other's"),
    list(pelisk(surv_formula(Surv(time, status) ~ age), lung),
         pelisk(surv_formula(Surv(time, status) ~ age + sex), shuffled),
         "not on the same rows: their responses differ"))
  for (cs in cases) {
    expect_identical(cs[[1]]$n, cs[[2]]$n)
    expect_error(anova(cs[[1]], cs[[2]]), cs[[3]], fixed = TRUE,
                 class = "pelisk_error_model")
  }
})
