# Fits the NCCTG lung cancer data with pelisk, without and with strata, and
# prints each fit next to survival::coxph's Efron-ties coefficients.
#   Rscript inst/scripts/fit_lung.R
suppressPackageStartupMessages({
  library(survival)
  library(pelisk)
})

show <- function(title, formula) {
  cat("==", title, "\n")
  cat(deparse(formula), "\n\n")
  fit <- pelisk(formula, data = lung)
  print(fit)
  ref <- coxph(formula, data = lung, ties = "efron")
  side <- cbind(pelisk = coef(fit), coxph = coef(ref),
                `rel. diff` = abs(coef(fit) - coef(ref)) / abs(coef(ref)))
  cat("\nCoefficients side by side:\n")
  print(signif(side, 10))
  cat(sprintf("log-likelihood: pelisk %.10f, coxph %.10f\n\n",
              fit$loglik[2], ref$loglik[2]))
  invisible(fit)
}

show("Without strata", Surv(time, status) ~ age + sex + ph.ecog)
show("Stratified by sex", Surv(time, status) ~ age + ph.ecog + strata(sex))
