# Concordance, anova tables and the proportional-hazards test of a fit,
# against survival's functions on the coxph fit of the same model.

fits <- lapply(postfit_cases, fit_both)
names(fits) <- vapply(postfit_cases, `[[`, "", "name")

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
               2 * (p_age$loglik[2] - strata_only$loglik[2]), tolerance = 1e-12)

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

test_that("cox_zph gives cox.zph's table and the fields its print and plot use", {
  transforms <- c("km", "rank", "identity", "log")
  worst <- 0
  for (i in seq_along(fits)) {
    nm <- names(fits)[i]
    f <- fits[[i]]
    for (tr in transforms) for (terms in c(TRUE, FALSE)) {
      if (tr != "km" && !terms) next
      ours <- cox_zph(f$pelisk, transform = tr, terms = terms)
      theirs <- survival::cox.zph(f$coxph, transform = tr, terms = terms)
      info <- paste(nm, tr, terms)
      expect_s3_class(ours, "cox.zph")
      expect_identical(dimnames(ours$table), dimnames(theirs$table), info = info)
      expect_equal(ours$table, theirs$table, tolerance = 1e-6, info = info)
      worst <- max(worst, abs(ours$table[, "chisq"] / theirs$table[, "chisq"] - 1))
      for (field in c("x", "time", "y", "var", "strata", "transform"))
        expect_equal(ours[[field]], theirs[[field]], tolerance = 1e-6,
                     info = paste(info, field))
    }
  }
  expect_lt(worst, 1e-6)
  f <- fits[["lung, strata(sex)"]]
  no_global <- cox_zph(f$pelisk, global = FALSE)
  expect_identical(rownames(no_global$table), c("age", "ph.ecog"))
  user <- cox_zph(f$pelisk, transform = sqrt)
  expect_equal(user$table, survival::cox.zph(f$coxph, transform = sqrt)$table,
               tolerance = 1e-6)
  expect_identical(user$transform, "sqrt")
  expect_output(print(user), "GLOBAL")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(cox_zph(f$pelisk)[1]))
})

test_that("a covariate constant within a stratum has no residuals there", {
  lung <- na.omit(survival::lung[, c("time", "status", "age", "ph.ecog", "sex")])
  lung$z <- ifelse(lung$sex == 1, lung$age, 50)
  f <- surv_formula(Surv(time, status) ~ z + ph.ecog + strata(sex))
  ours <- cox_zph(pelisk(f, lung))
  theirs <- survival::cox.zph(survival::coxph(f, lung, model = TRUE))
  expect_equal(ours$table, theirs$table, tolerance = 1e-6)
  expect_equal(ours$y, theirs$y, tolerance = 1e-6)
  expect_equal(ours$var, theirs$var, tolerance = 1e-6)
})

test_that("cox_zph does not depend on where a covariate's values lie", {
  lung <- na.omit(survival::lung[, c("time", "status", "age", "ph.ecog", "sex")])
  lung$age_far <- lung$age + 1e6
  near <- cox_zph(pelisk(surv_formula(Surv(time, status) ~ age + ph.ecog + strata(sex)), lung))
  far <- cox_zph(pelisk(surv_formula(Surv(time, status) ~ age_far + ph.ecog + strata(sex)), lung))
  expect_equal(unname(far$table), unname(near$table), tolerance = 1e-8)
})

test_that("cox_zph refuses what it cannot test", {
  f <- fits[["lung"]]$pelisk
  expect_error(cox_zph(fits[["lung"]]$coxph), "`fit`", class = "pelisk_error_argument")
  expect_error(cox_zph(f, transform = "hazard"), "`transform`",
               class = "pelisk_error_argument")
  expect_error(cox_zph(f, terms = NA), "`terms`", class = "pelisk_error_argument")
  null <- pelisk(surv_formula(Surv(time, status) ~ 1), survival::lung)
  expect_error(cox_zph(null), "`fit`", class = "pelisk_error_argument")
})
