# The model fit's formula interface: pelisk() builds the model frame, the
# response, the strata, the model matrix and the offset, and fits them with
# cox_fit() (fitter.R).

pelisk_control <- function(eps = 1e-9, iter.max = 20, timefix = TRUE,
                           engine = c("auto", "native", "cumulative"),
                           workers = NULL, timing = FALSE) {
  list(eps = check_eps(eps), iter.max = check_iter_max(iter.max),
       timefix = check_flag(timefix, "timefix"), engine = check_engine(engine),
       workers = check_workers(workers), timing = check_flag(timing, "timing"))
}

default_control <- list(eps = 1e-9, iter.max = 20L, timefix = TRUE,
                        engine = "auto", workers = NULL, timing = FALSE)

pelisk <- function(formula, data, weights, subset, na.action, init,
                   control = pelisk_control(), ties = c("efron", "breslow", "exact"),
                   robust, model = FALSE, x = FALSE, tt, method = ties,
                   id, cluster, verbose = FALSE, singular.ok = TRUE, y = TRUE,
                   nocenter = c(-1, 0, 1), ...) {
  call <- match.call()
  # The arguments are checked alike wherever the rows are: here, on workers
  # (worker_data()) or in a database table.
  if (missing(formula))
    arg_error("formula", "must be a formula such as Surv(time, status) ~ x")
  check_formula(formula)
  # (the default control needs no checking; pelisk_control() costs more
  # than some steps of a small fit)
  control <- if (missing(control)) default_control else check_control(control)
  check_flag(verbose, "verbose")
  ties <- check_ties(if (missing(ties)) method else ties,
                     if (missing(ties) && !missing(method)) "method" else "ties")
  check_flag(model, "model")
  check_flag(x, "x")
  check_flag(singular.ok, "singular.ok")
  keep_y <- check_flag(y, "y")
  centred_default <- identical(nocenter, c(-1, 0, 1))
  control["nocenter"] <- list(check_nocenter(nocenter))
  robust <- if (missing(robust)) NULL else robust
  if (!is.null(robust)) check_flag(robust, "robust")
  if (!missing(data) && inherits(data, "pelisk_worker_data"))
    return(shards_fit(call, formula, data, control, ties,
      if (missing(init)) NULL else init,
      if (missing(na.action)) NULL else na.action,
      if (!missing(weights)) substitute(weights),
      c(subset = !missing(subset), tt = !missing(tt), model = model, x = x,
        singular.ok = !singular.ok, nocenter = !centred_default,
        `...` = ...length() > 0L), verbose,
      list(robust = robust,
           cluster = if (!missing(cluster)) substitute(cluster),
           id = if (!missing(id)) substitute(id))))
  if (!missing(data) && is_database_table(data))
    return(database_fit(call, formula, data, control, ties,
      if (missing(init)) NULL else init,
      if (missing(na.action)) NULL else na.action, robust, verbose,
      c(model = model, x = x, tt = !missing(tt), `...` = ...length() > 0L,
        singular.ok = !singular.ok, nocenter = !centred_default),
      parent.frame()))
  if (!missing(data)) check_data(data)
  # (the clock of pelisk_control(timing = TRUE): from here, the model frame)
  clock <- if (isTRUE(control$timing) && is.null(control$workers)) fit_clock()
  check_not_fitted(names(list(...)), ...length())

  # A cluster() term is the `cluster` argument, as in coxph: the fit's
  # call and formula show it so (with a `.` expanded, as coxph keeps it).
  ct <- cox_terms(formula, if (!missing(data)) data, call$cluster)
  Terms <- ct$Terms
  if (ct$moved) {
    call$cluster <- ct$cluster
    formula <- call$formula <- ct$formula
  }
  timed <- ct$timed
  if (timed) Terms <- tt_identity_terms(Terms)

  mf <- match.call(expand.dots = FALSE)
  mf <- mf[c(1L, match(c("formula", "data", "weights", "subset", "na.action",
                         "cluster", "id"), names(mf), 0L))]
  mf$formula <- frame_terms(Terms)
  if (!is.null(call$cluster)) mf$cluster <- call$cluster
  mf[[1L]] <- quote(stats::model.frame)
  has_weights <- !missing(weights)
  if (has_weights)
    check_weights_given(mf, parent.frame(), environment(formula))
  # Surv() makes an interval with start >= stop missing, with a warning,
  # and na.action would then drop the row unseen.
  mf <- withCallingHandlers(eval(mf, parent.frame()), error = function(e) {
    if (has_weights && grepl("(weights)", conditionMessage(e), fixed = TRUE))
      arg_error("weights", "must have one value per row of the data")
  }, warning = function(w) {
    if (grepl("Stop time must be > start time", conditionMessage(w), fixed = TRUE))
      pelisk_abort("data", sprintf(paste(
        "the response `%s` has rows whose start time is not before their",
        "stop time; every (start, stop] interval must have positive length"),
        deparse1(formula[[2L]])), arg = "formula")
  })
  mf <- frame_restore(mf, environment(Terms))
  Terms <- terms(mf)

  # survival's penalised terms (pspline(), ridge(), frailty() and the like)
  # evaluate to a matrix or vector of class "coxph.penalty"; fitted as plain
  # columns they would give a different, unpenalised model.
  penalised <- names(mf)[vapply(mf, inherits, NA, what = "coxph.penalty")]
  if (length(penalised))
    pelisk_abort("model", sprintf(paste(
      "`%s` is a penalised term; pelisk fits no penalised terms (pspline(),",
      "ridge(), frailty()); use survival::coxph for them"), penalised[1L]),
      term = penalised[1L], arg = "formula")

  # The response without row names: model.response() would name its rows
  # after the data's, a character vector as long as the data that the fit
  # itself never reads (carried through aeqSurv() and every sort and subset
  # of the times, and held through the evaluations, it would cost time and,
  # at a million rows, some 60 MB).  fit$y gets them at the end.
  # (.subset2(): the data frame method of [[ costs more than the column)
  y <- .subset2(mf, 1L)
  if (!inherits(y, "Surv"))
    arg_error("formula", "needs a Surv() object as its response")
  check_response_type(y)
  delayedAssign("response", deparse1(formula[[2L]]))  # for messages only
  n <- nrow(y)
  if (n == 0L) {
    if (!missing(subset) && is.null(attr(mf, "na.action")))
      pelisk_abort("data", "the `subset` leaves no rows to fit")
    pelisk_abort("data", "no rows left to fit after removing missing values")
  }
  if (n == 1L)
    pelisk_abort("data", "only one row to fit; a Cox model needs at least two")
  check_response_values(y, response)

  sp <- strata_parts(Terms, mf, interactions = is.null(control$workers))
  fit_control <- control
  if (timed) {
    # The rows at risk at each event time, each risk set a stratum.
    ex <- tt_prepare(mf, Terms, y, sp$parts, control, if (!missing(tt)) tt)
    mf <- ex$mf
    y <- ex$y
    sp$parts <- ex$parts
    fit_control <- ex$control
    n_data <- n
    n <- nrow(y)
  }
  xterms <- predictor_terms(Terms, sp$terms)
  # The model matrix keeps its intercept column here: the fit reads the
  # covariate columns straight from it into sorted order, so that no second
  # unsorted copy of the covariates is made.
  MM <- model.matrix(xterms, mf)
  # Without its row names, each column read from MM is a plain vector.
  if (!is.null(rownames(MM))) rownames(MM) <- NULL
  contrasts <- attr(MM, "contrasts")
  cols <- which(!coding_only_columns(attr(MM, "assign"), xterms))
  assign <- attr(MM, "assign")[cols]
  check_covariates(MM, cols)
  offset <- model.offset(mf)
  if (!is.null(offset) && !all(is.finite(offset)))
    pelisk_abort("data", "the offset has non-finite values (NA, NaN or Inf)",
                 term = "offset")
  p <- length(cols)
  init <- check_init(if (missing(init)) NULL else init, p)
  xkept <- if (x) MM[, cols, drop = FALSE] else NULL

  cw <- check_weights(model.weights(mf), n)
  plan <- robust_plan(robust, .subset2(mf, "(cluster)"), .subset2(mf, "(id)"), y, cw)

  if (!is.null(clock)) {
    clock_mark(clock, "model frame")
    fit_control$clock <- clock
  }
  fit <- cox_fit(MM, y, sp$parts, offset, init, fit_control, verbose, cols = cols,
                 weights = cw, ties = ties)
  check_singular(fit, singular.ok)
  if (!is.null(fit$workers)) return(workers_object(fit, environment()))
  MM <- NULL
  fit$stratum_labels <- if (length(sp$parts)) design_labels(fit$design)
  fit$method <- ties
  fit$na.action <- attr(mf, "na.action")
  fit$offset <- offset
  fit$control <- control
  fit$timefix <- control$timefix
  # Row names as model.response() gives them, and coxph's y has them.
  rows <- attr(mf, "row.names")
  if (length(rows) == n && !length(rownames(fit$y)))
    dimnames(fit$y) <- list(rows, colnames(fit$y))
  fit$call <- call
  fit$formula <- formula(Terms)
  fit$terms <- Terms
  fit$contrasts <- contrasts
  fit$model <- mf
  labels <- attr(xterms, "term.labels")
  fit$assign <- if (length(labels))
    setNames(lapply(seq_along(labels), function(k) which(assign == k)), labels)
  if (length(attr(xterms, "coding_only")))
    fit$assign <- fit$assign[-attr(xterms, "coding_only")]
  fit$predictor_terms <- carry_predvars(xterms, Terms)
  if (x) {
    if (length(rows) == n) rownames(xkept) <- rows
    # coxph's x numbers each column by its term, strata terms counted.
    attr(xkept, "assign") <- as.double(match(labels, attr(Terms, "term.labels"))[assign])
    fit$x <- xkept
    # (with tt() terms, as coxph's: each expanded row's risk set)
    if (timed) fit$strata <- as.integer(sp$parts[[1L]])
    else if (length(sp$parts)) fit$strata <- row_strata(mf, sp$vars)
  }
  # What coxph keeps in the fit: the martingale residuals (from the Efron
  # pieces at the fit, which the fitted state keeps too) and the
  # concordance (concordance.R).
  index <- fit$index
  sums <- fit$scalars
  fit$index <- fit$scalars <- NULL
  scalars <- NULL
  res <- unclass(fit$y)[, "status"]
  if (!is.null(index)) {
    scalars <- if (!is.null(sums)) efron_pieces_sc(index, NULL, sums)
      else efron_pieces_ix(index, NULL, fit$linear.predictors[fit$design$order])
    res <- martingale_residuals(res, fit$design$order, scalars$rows$grad_term)
  }
  names(res) <- rownames(fit$y)
  fit$residuals <- res
  fit$cache <- new_state_key()
  fit <- coxph_components(fit, mf, Terms)
  seed_state(fit, index, scalars)
  if (!is.null(plan$n.id)) fit$n.id <- plan$n.id
  fit <- name_wald(robust_fit(fit, plan, init))
  if (!is.null(clock)) clock_mark(clock, "finish")
  fit$concordance <- fit_concordance_counts(fit)
  if (!is.null(clock)) clock_mark(clock, "concordance")
  if (timed) fit <- tt_finish(fit, ex, n_data, length(sp$vars) > 0L)
  if (!keep_y) fit$y <- NULL
  if (!is.null(clock)) fit$timing <- clock_table(clock, "finish")
  fit
}

# Missing case weights are an error, not rows for na.action to drop: the
# weights of the rows the model frame keeps (after `subset`) are looked at
# before it is built.
check_weights_given <- function(mf, env, formula_env) {
  call <- mf
  call$na.action <- quote(stats::na.pass)
  # The weights are found where the model frame finds them: in the data,
  # then in the formula's environment.
  one <- ~ 1
  environment(one) <- formula_env
  call$formula <- one
  frame <- tryCatch(eval(call, env), error = function(e) {
    if (grepl("(weights)", conditionMessage(e), fixed = TRUE))
      arg_error("weights", "must have one value per row of the data")
    stop(e)
  })
  w <- model.weights(frame)
  if (is.null(w)) return(invisible())
  if (!is.numeric(w) || !is.null(dim(w)))
    arg_error("weights", "must be a numeric vector, one positive weight per row")

  bad <- which(is.na(w))
  if (length(bad))
    arg_error("weights", sprintf(paste(
      "has missing values (row %s); every row needs a positive weight"),
      rownames(frame)[bad[1L]]))
  invisible()
}

# Terms for the covariates alone: the formula's terms less the strata, plus
# its offsets, always with an intercept so that factors are coded as coxph
# codes them (the intercept column is then dropped).
predictor_terms <- function(Terms, strata_terms) {
  labels <- attr(Terms, "term.labels")
  # With strata in an interaction the strata terms stay, so that the
  # interaction is coded as coxph codes it, and their own columns are
  # dropped (coding_only_columns()).
  coding <- length(strata_terms) && strata_interact(Terms)
  held <- if (coding) labels[strata_terms]
  if (length(strata_terms) && !coding) labels <- labels[-strata_terms]
  vars <- as.list(attr(Terms, "variables"))[-1L]
  offsets <- vapply(vars[attr(Terms, "offset")], deparse1, "")
  rhs <- c(labels, offsets)
  if (!length(rhs)) rhs <- "1"
  f <- reformulate(rhs, intercept = TRUE, env = environment(Terms))
  out <- terms(f)
  if (coding) attr(out, "coding_only") <- match(held, attr(out, "term.labels"))
  out
}
