# Robust (sandwich) variances, as coxph computes them.  With groups of
# rows (the clusters), the robust variance is the cross-product of the
# dfbeta residuals summed within each group,
#   D = (w * U) %*% V,   var = crossprod(rowsum(D, group)),
# U the score residuals at the fit, w the case weights and V the
# model-based variance (the inverse information), which the fit keeps as
# naive.var.  The Wald test then uses the robust variance, and the robust
# score test is the score at the starting coefficients against the
# cross-product of its own per-group sums.
#
# pelisk() asks for a robust variance as coxph does: with a cluster() term
# or a `cluster` argument, with case weights that are not whole numbers,
# with an `id` that has more than one event, or with `robust = TRUE`.  The
# groups are the clusters, else the ids, else the rows themselves; on
# (start, stop] data one row per group would treat the rows of a subject as
# independent, so `robust = TRUE` alone is refused there.

# ---------------------------------------------------------------------------
# The cluster() term of a formula.

# The model's terms, alike for every backend: a cluster() term becomes the
# `cluster` argument, as in coxph (with both given the term is dropped, with
# a warning), and a response is required.  `data` is what a `.` in the
# formula is read from; `cluster` the `cluster` argument's expression, if
# given.  Value: the terms, the formula as fitted (without its cluster()
# term, `.` expanded), the cluster expression, whether a term was moved, and
# whether the formula has tt() terms.
cox_terms <- function(formula, data = NULL, cluster = NULL) {
  specials <- c("strata", "cluster", "tt")
  Terms <- terms(formula, specials = specials, data = data)
  clustered <- formula_cluster(formula, Terms)
  if (!is.null(clustered)) {
    if (is.null(cluster)) cluster <- clustered$expr
    else pelisk_warn("argument", paste(
      "a cluster() term and the `cluster` argument are both given; the",
      "term is dropped"), arg = "cluster")
    Terms <- terms(clustered$formula, specials = specials, data = data)
    formula <- formula(Terms)
  }
  if (attr(Terms, "response") == 0L)
    arg_error("formula", "needs a response, Surv(time, status) ~ ...")
  list(Terms = Terms, formula = formula, cluster = cluster,
       moved = !is.null(clustered),
       timed = !is.null(attr(Terms, "specials")[["tt"]]))
}

# The formula without its cluster() term and the term's variable (an
# expression), or NULL when the formula has no such term.  `Terms` are the
# formula's terms with "cluster" among their specials.
formula_cluster <- function(formula, Terms) {
  k <- attr(Terms, "specials")$cluster
  if (is.null(k)) return(NULL)
  vars <- as.list(attr(Terms, "variables"))[-1L]
  labels <- vapply(vars[k], deparse1, "")
  if (length(k) > 1L)
    pelisk_abort("model", sprintf(
      "`%s`: a formula may have only one cluster() term", labels[2L]),
      term = labels[2L], arg = "formula")
  factors <- attr(Terms, "factors")
  if (length(factors) && sum(factors[k, ] != 0) > 1L)
    pelisk_abort("model", sprintf(
      "`%s`: cluster() may not be in an interaction", labels),
      term = labels, arg = "formula")
  term <- vars[[k]]
  if (length(term) != 2L)
    pelisk_abort("model", sprintf(
      "`%s`: cluster() takes one variable", labels), term = labels,
      arg = "formula")
  rhs <- drop_cluster(formula[[length(formula)]])
  formula[[length(formula)]] <- if (is.null(rhs)) 1 else rhs
  list(formula = formula, expr = term[[2L]])
}

# An expression of summed terms less its cluster() calls (NULL when nothing
# is left).
drop_cluster <- function(e) {
  if (is.call(e) && identical(e[[1L]], as.name("cluster"))) return(NULL)
  if (is.call(e) && identical(e[[1L]], as.name("(")) && length(e) == 2L) {
    inner <- drop_cluster(e[[2L]])
    if (is.null(inner)) return(NULL)
    e[[2L]] <- inner
    return(e)
  }
  if (is.call(e) && identical(e[[1L]], as.name("+")) && length(e) == 3L) {
    left <- drop_cluster(e[[2L]])
    right <- drop_cluster(e[[3L]])
    if (is.null(left)) return(right)
    if (is.null(right)) return(left)
    e[[2L]] <- left
    e[[3L]] <- right
    return(e)
  }
  if (is.call(e) && identical(e[[1L]], as.name("-")) && length(e) == 3L) {
    left <- drop_cluster(e[[2L]])
    e[[2L]] <- if (is.null(left)) 1 else left
    return(e)
  }
  e
}

# ---------------------------------------------------------------------------
# Before the fit: whether the variance is robust, and over which groups.

# `robust`: TRUE, FALSE or NULL (not given); `cluster`, `id`: the model
# frame's columns (NULL when not given); `y` the response; `weights` the
# case weights (NULL when none).  The value: `robust`, `groups` (NULL for
# the rows themselves, otherwise one integer code per row) and the number
# of ids.
robust_plan <- function(robust, cluster, id, y, weights = NULL) {
  given <- !is.null(robust)
  if (given) check_flag(robust, "robust")
  if (!is.null(cluster) && anyNA(cluster))
    pelisk_abort("argument", paste(
      "`cluster` has missing values that `na.action` kept; every fitted row",
      "needs a cluster (the default na.action omits such rows)"), arg = "cluster")
  if (!is.null(id) && anyNA(id))
    pelisk_abort("argument", paste(
      "`id` has missing values that `na.action` kept; every fitted row",
      "needs an id (the default na.action omits such rows)"), arg = "id")
  status <- unclass(y)[, "status"]
  id_code <- if (!is.null(id)) group_codes(id)
  if (!given) {
    fractional <- !is.null(weights) && any(weights != floor(weights))
    repeated <- !is.null(id) && anyDuplicated(id_code[status == 1]) > 0L
    robust <- !is.null(cluster) || fractional || repeated
  }
  groups <- NULL
  source <- NULL
  if (!is.null(cluster)) {
    if (robust) {
      groups <- group_codes(cluster)
      source <- "cluster"
    } else pelisk_warn("argument", paste(
      "`cluster` is given with robust = FALSE: the clusters are not used",
      "and the variance is the model-based one"), arg = "cluster")
  } else if (robust && !is.null(id)) {
    groups <- id_code
    source <- "id"
  }
  if (!is.null(groups) && length(groups) && max(groups) == 1L)
    # The score residuals summed over all the rows are the score, which is
    # 0 at the maximum: what is left is rounding, not a variance.
    pelisk_abort("data", sprintf(paste(
      "`%s` has one value for all the rows: the robust variance of a single",
      "cluster is 0, since the cluster's score residuals sum to the score,",
      "which is 0 at the fit; give `%s` more than one value, or set",
      "robust = FALSE for the model-based variance"), source, source),
      arg = source)
  if (robust && is.null(groups) && given && attr(y, "type") == "counting")
    arg_error("robust", paste(
      "= TRUE on (start, stop] data needs `cluster` or `id`: rows of one",
      "subject are not independent, so the rows cannot be their own clusters"))
  list(robust = robust, groups = groups, source = source,
       n.id = if (!is.null(id)) max(0L, id_code))
}

# Integer codes of a grouping vector, one per distinct value.
group_codes <- function(g) {
  if (is.factor(g)) g <- as.integer(droplevels(g))
  match(g, unique(g))
}

# ---------------------------------------------------------------------------
# After the fit: the robust variance and its tests.

# The fit with the robust variance in `var`, the model-based one in
# `naive.var`, the robust score test in `rscore` and the Wald test on the
# robust variance; `init` the starting coefficients (NULL for zeros).  A
# fit with no estimated coefficient keeps its model-based variance, as in
# coxph.
robust_fit <- function(fit, plan, init = NULL) {
  beta <- fit$coefficients
  if (!plan$robust || !length(beta) || all(is.na(beta))) return(fit)
  state <- fitted_state(fit)
  V <- fit$var
  weights <- fit$weights
  D <- cluster_sums(weighted_rows(score_residuals(state), weights) %*% unname(V),
                  plan$groups)
  rv <- crossprod(D)
  dimnames(rv) <- dimnames(V)
  warn_few_clusters(nrow(D), sum(!is.na(beta)), plan$source)
  # coxph's naive.var has no dimnames.
  fit$naive.var <- unname(V)
  fit$var <- rv
  # The groups summed over (integer codes, one per row; none when each row
  # is its own), which the fit's concordance uses too.
  if (!is.null(plan$groups)) fit$cluster <- plan$groups

  if (is.null(init)) init <- numeric(length(beta))
  U0 <- cluster_sums(weighted_rows(score_residuals(init_state(state, init)),
                                 weights), plan$groups)
  fit$rscore <- ginv_quadratic(crossprod(U0), colSums(U0))
  ok <- !is.na(beta)
  fit$wald.test <- ginv_quadratic(rv[ok, ok, drop = FALSE], beta[ok] - init[ok])
  fit
}

# The clusters' sums of the score residuals add up to the score, which is 0
# at the fit, so the sandwich of G clusters has rank at most G - 1: with
# fewer clusters than coefficients plus one it is singular, and some
# combination of the coefficients has a robust variance of 0.
warn_few_clusters <- function(nclusters, ncoef, source) {
  if (nclusters >= ncoef + 1L) return(invisible())
  what <- if (is.null(source)) "rows (each its own cluster)"
          else sprintf("clusters of `%s`", source)
  pelisk_warn("fit", sprintf(paste(
    "the robust variance comes from %d %s for %d coefficients: with fewer",
    "clusters than coefficients plus one (%d) the sandwich is singular, and",
    "some combination of the coefficients has a robust variance of 0"),
    nclusters, what, ncoef, ncoef + 1L), arg = if (is.null(source)) "robust" else source,
    clusters = nclusters, coefficients = ncoef)
}

weighted_rows <- function(m, weights) {
  if (is.null(weights)) m else m * weights
}

# Sums of the rows of m within groups (NULL: each row its own group).
cluster_sums <- function(m, groups) {
  if (is.null(groups)) m else rowsum(m, groups, reorder = FALSE)
}

# The fitted state at the starting coefficients, where coxph takes the
# robust score test: the risk scores of x %*% init, without the offset, as
# coxph computes them.  A common shift of the linear predictor changes no
# risk set's shares, so the covariates centred as the fit's give the same
# residuals.
init_state <- function(state, init) {
  eta_sorted <- if (any(init != 0)) drop(state$xs %*% init) else numeric(state$n)
  eta <- numeric(state$n)
  eta[state$order] <- eta_sorted
  s <- state_of(state$design, state$time, state$status, state$offset, eta,
                init, state$means, state$x, state$index, state$stratum)
  assign("xs", state$xs, envir = s)
  if (!is.null(state$start)) s$start <- state$start
  s
}

# The quadratic form b' V^- b, with V^- a generalised inverse that leaves
# out the directions in which V is singular: the elimination runs on V
# scaled to a unit diagonal (so that no unit matters) and drops each column
# whose pivot is below `toler`, as coxph's tests do with their own
# tolerance.  NA when V or b is not finite.
ginv_quadratic <- function(V, b, toler = 1e-9) {
  b <- as.double(b)
  p <- length(b)
  if (!p) return(NA_real_)
  V <- matrix(as.double(V), p, p)
  if (!all(is.finite(V)) || !all(is.finite(b))) return(NA_real_)
  d <- sqrt(pmax(V[seq.int(1L, p * p, by = p + 1L)], 0))
  keep <- d > 0
  if (!any(keep)) return(0)
  A <- V[keep, keep, drop = FALSE] / tcrossprod(d[keep])
  z <- b[keep] / d[keep]
  m <- length(z)
  total <- 0
  for (i in seq_len(m)) {
    pivot <- A[i, i]
    if (!(pivot >= toler)) next
    total <- total + z[i]^2 / pivot
    if (i < m) {
      j <- (i + 1L):m
      t <- A[j, i] / pivot
      z[j] <- z[j] - t * z[i]
      A[j, j] <- A[j, j] - tcrossprod(t) * pivot
    }
  }
  total
}

# anova() tables are likelihood-ratio tests, which take the rows as
# independent: as for coxph, a fit with a robust variance has none.
check_not_robust <- function(fits, labels) {
  robust <- vapply(fits, function(f) !is.null(f$rscore), logical(1))
  if (!any(robust)) return(invisible(fits))
  k <- which(robust)[1L]
  pelisk_abort("model", sprintf(paste(
    "%s has a robust variance: anova() gives likelihood-ratio tests, which",
    "assume independent rows within each cluster; compare robust fits by",
    "their Wald tests instead"), labels[k]), arg = labels[k])
}
