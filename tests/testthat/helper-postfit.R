# (data set, formula) cases that every method applied to a fitted model is
# checked on, each fitted by pelisk() and by survival's coxph(ties = "efron").
# Formulas get an environment that sees Surv() and strata() without survival
# being attached for the whole test run.

surv_env <- list2env(list(Surv = survival::Surv, strata = survival::strata),
                     parent = globalenv())

surv_formula <- function(f) {
  environment(f) <- surv_env
  f
}

postfit_cases <- local({
  lung <- survival::lung
  lung$ecog <- factor(lung$ph.ecog)
  colon <- survival::colon
  veteran <- survival::veteran
  case <- function(name, formula, data, na.action = na.omit) {
    list(name = name, formula = surv_formula(formula), data = data,
         na.action = na.action)
  }
  list(
    case("lung", Surv(time, status) ~ age + ph.ecog, lung),
    case("lung, strata(sex)", Surv(time, status) ~ age + ph.ecog + strata(sex), lung),
    case("veteran, strata(celltype)",
         Surv(time, status) ~ karno + age + trt + strata(celltype), veteran),
    case("colon, strata(etype), factor rx",
         Surv(time, status) ~ rx + age + nodes + strata(etype), colon),
    case("lung, offset", Surv(time, status) ~ age + sex + offset(0.2 * ph.ecog), lung),
    case("lung, factor covariate", Surv(time, status) ~ ecog + age, lung),
    case("lung, na.exclude", Surv(time, status) ~ age + wt.loss + strata(sex), lung,
         na.exclude),
    case("lung, poly() ns() scale()",
         Surv(time, status) ~ poly(age, 2) + splines::ns(wt.loss, df = 2) +
           scale(ph.karno), lung)
  )
})

# Both fits of one case.  coxph keeps its model frame, which its methods
# would otherwise rebuild from a data argument out of their reach here.
fit_both <- function(case) {
  list(pelisk = pelisk(case$formula, data = case$data, na.action = case$na.action),
       coxph = survival::coxph(case$formula, data = case$data,
                               na.action = case$na.action, ties = "efron",
                               model = TRUE))
}

# Rows of a case's data to predict for: several rows from different strata,
# some with missing values where the data have them.
case_newdata <- function(case) case$data[c(1, 5, 14, 20, 61, 100, 130), ]

# Both fits of every case, named by case.
fit_all_cases <- function() {
  fits <- lapply(postfit_cases, fit_both)
  names(fits) <- vapply(postfit_cases, `[[`, "", "name")
  fits
}
