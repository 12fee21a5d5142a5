# Fixtures and comparisons shared by the test files.

# Largest relative difference of `a` from the reference `b`, element by
# element, each difference taken relative to |b| but never to less than
# `floor`.  Missing values must stand in the same places in both, where
# they are left out; a difference in length or in where values are missing
# gives Inf, so that no comparison passes by dropping what it should compare.
rel_diff <- function(a, b, floor = 1e-12) {
  a <- as.vector(a)
  b <- as.vector(b)
  if (length(a) != length(b) || !identical(is.na(a), is.na(b))) return(Inf)
  ok <- !is.na(b)
  if (!any(ok)) return(0)
  max(abs(a[ok] - b[ok]) / pmax(abs(b[ok]), floor))
}

# Heavily tied survival data: 2500 rows over only six distinct times, two
# covariates with real effects, four strata g and a second strata variable h.
heavy_ties_data <- function(n = 2500L, seed = 2024L) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4),
                  g = sample(c("a", "b", "c", "d"), n, replace = TRUE),
                  h = sample(1:2, n, replace = TRUE))
  rate <- exp(0.5 * d$x1 - 0.4 * d$x2)
  d$time <- pmin(ceiling(3 * rexp(n, rate)), 6)
  d$status <- rbinom(n, 1, 0.75)
  d
}

# coxph(ties = "efron") run to the rounding limit, so that differences from
# it are pelisk's and not coxph's stopping rule.
tight_coxph <- function(formula, data, na.action = na.omit, ...) {
  survival::coxph(formula, data, na.action = na.action, ties = "efron",
                  control = survival::coxph.control(eps = 1e-12, toler.chol = 1e-13),
                  ...)
}
