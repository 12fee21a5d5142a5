# Residuals of a fit, with coxph's types, names, dimensions and padding.

# Martingale residuals: status less the expected events, which is
# status + grad_term from the native routine at the final linear predictor
# (a call with no covariate columns returns just those terms).
martingale <- function(state) {
  n <- state$design$n
  tr <- efron_terms(state$design, matrix(0, n, 0L), state$eta)
  state$status + tr$grad_term
}
