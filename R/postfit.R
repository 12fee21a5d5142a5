# What a fit keeps for the methods that follow it (predictions, residuals,
# survival curves, tests), and the one path by which those methods rebuild
# the fitted data.  The fit keeps the model frame and the stratum descriptor
# it already made, not a copy of the model matrix: the matrix is rebuilt from
# the frame when a method needs it.

store_postfit <- function(fit, mf, means, assign, design) {
  beta <- zero_aliased(fit$coefficients)
  # The fit's linear predictor is centred at the column means; coxph's is
  # centred at its own means and at the offset's mean.
  offset <- model.offset(mf)
  shift <- sum(beta * (fit$means - means)) -
    if (is.null(offset)) 0 else mean(offset)
  fit$linear.predictors <- fit$linear.predictors + shift
  fit$means <- means
  fit$model <- mf
  fit$design <- design
  labels <- attr(fit$predictor_terms, "term.labels")
  fit$assign <- if (length(labels))
    setNames(lapply(seq_along(labels), function(k) which(assign == k)), labels)
  fit$predictor_terms <- carry_predvars(fit$predictor_terms, fit$terms)
  class(fit) <- "pelisk"
  fit
}

# Centring as coxph centres: at the column means, except that columns holding
# only -1, 0 and 1 (indicators, factor codes) are left as they are.
coxph_means <- function(X, cols = seq_len(ncol(X))) {
  means <- colMeans(X)[cols]
  coded <- vapply(cols, function(j) {
    # A look at the first rows settles most columns.
    head <- X[seq_len(min(nrow(X), 64L)), j]
    if (!all(head == 0 | head == 1 | head == -1)) return(FALSE)
    z <- X[, j]
    all(z == 0 | z == 1 | z == -1)
  }, logical(1))
  means[coded] <- 0
  means
}

zero_aliased <- function(beta) {
  beta[is.na(beta)] <- 0
  beta
}

# The predictor terms are rebuilt from the term labels, which loses the
# "predvars" that hold the data-dependent coding (poly() coefficients,
# ns() knots, scale() centres); copy them over from the model frame's terms,
# matched by variable, so that new data are coded as the fitting data were.
carry_predvars <- function(to, from) {
  pv <- attr(from, "predvars")
  # Plain variables need no coding carried over.
  if (is.null(pv) || identical(pv, attr(from, "variables"))) return(to)
  vars_from <- vapply(as.list(attr(from, "variables"))[-1L], deparse1, "")
  vars_to <- vapply(as.list(attr(to, "variables"))[-1L], deparse1, "")
  k <- match(vars_to, vars_from)
  if (anyNA(k)) return(to)
  attr(to, "predvars") <- as.call(c(list(as.name("list")), as.list(pv)[-1L][k]))
  dc <- attr(from, "dataClasses")
  if (!is.null(dc)) attr(to, "dataClasses") <- dc[vars_to]
  to
}

# The fitted data as every method after the fit needs them, rebuilt from the
# fit alone:
#   design   the stratum descriptor of the fit (rows sorted by stratum, time)
#   x        the model matrix, every column, rows in model-frame order
#   time, status
#   stratum  a factor giving each row's stratum, levels as names(design$strata)
#   offset   the offset of every row, zeros when the model has none
#   coef     the coefficients, aliased ones set to 0
#   means    coxph's centring (fit$means)
#   eta      coxph's linear predictor (fit$linear.predictors),
#            x %*% coef + offset - mean(offset) - sum(coef * means)
fit_state <- function(fit) {
  if (is.null(fit$model) || is.null(fit$design))
    arg_error("object", "does not hold its model frame; refit it with this version of pelisk")
  mf <- fit$model
  design <- fit$design
  n <- design$n
  x <- model_x(fit, mf)
  offset <- model.offset(mf)
  if (is.null(offset)) offset <- numeric(n)
  sizes <- vapply(design$strata, function(s) s$end - s$start + 1L, integer(1),
                  USE.NAMES = FALSE)
  code <- integer(n)
  code[design$order] <- rep.int(seq_along(sizes), sizes)
  stratum <- structure(code, levels = names(design$strata), class = "factor")
  beta <- zero_aliased(fit$coefficients)
  list(design = design, x = x, time = fit$y[, "time"],
       status = fit$y[, "status"], stratum = stratum, offset = offset,
       coef = beta, means = fit$means,
       eta = as.vector(x %*% beta) + offset - mean(offset) - sum(beta * fit$means))
}

# The model matrix of the fit's covariates for a model frame (the fit's own or
# one built from new data with the fit's terms), intercept column dropped.
model_x <- function(fit, mf) {
  X <- model.matrix(fit$predictor_terms, mf, contrasts.arg = fit$contrasts)
  X[, -1L, drop = FALSE]
}
