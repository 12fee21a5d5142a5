# The concordance of a fit's linear predictor with the survival times, as
# survival's concordance() gives it for a coxph fit.

# The rows of a fit as concordancefit() takes them: the response, the linear
# predictor and the stratum of every row used in the fit, and, as for a
# coxph fit, the case weights and the clusters of its call (a cluster term
# or argument; `cluster`, when given, instead).  On new data there are
# neither, unless `cluster` is given.
concordance_data <- function(object, newdata = NULL, timefix = TRUE, cluster = NULL) {
  weights <- NULL
  if (is.null(newdata) && inherits(object, "pelisk_workers")) {
    d <- concordance_rows(object)
    y <- d$y
    x <- d$x
    strata <- d$strata
  } else if (is.null(newdata)) {
    y <- fit_y(object)
    x <- object$linear.predictors
    mf <- model.frame(object)
    strata <- frame_strata(object, mf)
    # A weighted fit's pairs count with its case weights.
    weights <- object$weights
    if (is.null(cluster)) cluster <- mf[["(cluster)"]]
  } else {
    weights <- NULL
    check_data_frame(newdata)
    mf <- tryCatch(model.frame(object$terms, newdata, xlev = object$xlevels,
                               na.action = stats::na.omit),
                   error = function(e)
                     arg_error("newdata", paste("must hold the response and every",
                                                "variable of the model:",
                                                conditionMessage(e))))
    y <- model.response(mf)
    if (!inherits(y, "Surv"))
      arg_error("newdata", "must give the survival response of the model")
    if (timefix) y <- survival::aeqSurv(y)
    dropped <- attr(mf, "na.action")
    rows <- if (is.null(dropped)) newdata else newdata[-dropped, , drop = FALSE]
    x <- unname(predict(object, newdata = rows))
    strata <- frame_strata(object, mf)
  }
  if (!is.null(strata)) strata <- as.integer(strata)
  if (!is.null(cluster) && length(cluster) != length(x))
    arg_error("cluster", sprintf("must have one value per row used (%d), not %d",
                                 length(x), length(cluster)))
  list(y = y, x = unname(x), strata = strata, weights = unname(weights),
       cluster = cluster)
}

# A higher risk score predicts an earlier failure, hence reverse = TRUE, as
# for coxph.  The statistic and its variance come from survival's
# concordancefit(); with several fits their covariance comes from the
# per-row influence of each, as for coxph fits.
concordance.pelisk <- function(object, ..., newdata = NULL, cluster = NULL,
                               ymin = NULL, ymax = NULL,
                               timewt = c("n", "S", "S/G", "n/G2", "I"),
                               influence = 0, ranks = FALSE, timefix = TRUE,
                               keepstrata = 10) {
  Call <- match.call()
  timewt <- choose_arg(timewt, c("n", "S", "S/G", "n/G2", "I"), "timewt")
  fits <- list(object, ...)
  names_fits <- vapply(as.list(substitute(list(object, ...)))[-1L], deparse1, "")
  check_fits(fits, names_fits)
  for (k in seq_along(fits)) refuse_tt(fits[[k]], "concordance()", names_fits[k])
  data <- lapply(fits, concordance_data, newdata = newdata, timefix = timefix,
                 cluster = cluster)
  # survival's concordancefit() weighs the pairs of (start, stop] data by
  # the number at risk only: the other weights end the R session there.
  counting <- vapply(data, function(d) identical(attr(d$y, "type"), "counting"), NA)
  if (timewt != "n" && any(counting))
    arg_error("timewt", sprintf(paste(
      "must be \"n\" for fits of (start, stop] data, not \"%s\": the other",
      "time weights are for right-censored data"), timewt))
  one <- function(d, influence) {
    args <- list(d$y, d$x, d$strata, d$weights, ymin = ymin, ymax = ymax,
                 timewt = timewt, influence = influence, ranks = ranks,
                 reverse = TRUE, timefix = FALSE, keepstrata = keepstrata)
    if (!is.null(d$cluster)) args$cluster <- d$cluster
    do.call(survival::concordancefit, args)
  }
  if (length(fits) == 1L) {
    rval <- one(data[[1L]], influence)
  } else {
    n <- vapply(data, function(d) length(d$x), integer(1))
    if (any(n != n[1L]))
      pelisk_abort("model", "the fits are not on the same rows: their numbers of rows differ",
                   rows = n)
    wt <- data[[1L]]$weights
    if (!all(vapply(data, function(d) identical(d$weights, wt), NA)))
      pelisk_abort("model", "the fits do not have the same case weights")
    flist <- lapply(data, one, influence = if (influence == 2) 3 else 1)
    count <- do.call(rbind, lapply(flist, function(f)
      if (is.matrix(f$count)) colSums(f$count) else f$count))
    concordance <- vapply(flist, `[[`, numeric(1), "concordance")
    lens <- vapply(flist, function(f) length(f$dfbeta), integer(1))
    if (any(lens != lens[1L]))
      pelisk_abort("model", "the fits are not clustered alike", rows = lens)
    dfbeta <- do.call(cbind, lapply(flist, `[[`, "dfbeta"))
    names(concordance) <- rownames(count) <- names_fits
    # Per cluster when there are clusters; with case weights, each row's
    # influence counts with its weight, as for coxph fits.
    wt <- data[[1L]]$weights
    vmat <- if (is.null(wt) || nrow(dfbeta) != length(wt)) crossprod(dfbeta)
            else crossprod(wt * dfbeta, dfbeta)
    rval <- list(concordance = concordance, count = count, n = flist[[1L]]$n,
                 var = vmat,
                 cvar = vapply(flist, `[[`, numeric(1), "cvar"))
    if (influence == 1) rval$dfbeta <- dfbeta
  }
  rval$call <- Call
  class(rval) <- "concordance"
  rval
}

# The two numbers summary() shows, C and its standard error.
# (From the fit's concordance, fit$concordance.)
fit_concordance <- function(object) {
  cf <- tryCatch(object$concordance, error = function(e) NULL)
  if (is.null(cf)) return(NULL)
  c(C = unname(cf[["concordance"]]), `se(C)` = unname(cf[["std"]]))
}

# fit$concordance, as coxph's fit holds it: computed on first use and kept
# in the fit's own environment (fit$cache, seven numbers, saved with the
# fit), so that it is computed once per fit.  Every other field is the
# fit's own, with `$`'s partial matching.
`$.pelisk` <- function(x, name) {
  value <- .subset2(x, name, exact = FALSE)
  if (is.null(value) && identical(name, "concordance") &&
      !is.null(.subset2(x, "design")))
    value <- kept_concordance(x)
  value
}

kept_concordance <- function(fit) {
  lp <- .subset2(fit, "linear.predictors")
  # The linear predictors it was computed from, in brief, so that a copy of
  # the fit with other linear predictors (which shares the environment)
  # gets its own.
  mark <- c(length(lp), sum(lp))
  keep <- .subset2(fit, "cache")
  if (is.environment(keep) && identical(keep$concordance_of, mark))
    return(keep$concordance)
  counts <- concordance_counts(fit_y(fit), lp,
                               design_row_strata(.subset2(fit, "design")),
                               .subset2(fit, "cluster"), .subset2(fit, "weights"))
  if (is.environment(keep)) {
    keep$concordance <- counts
    keep$concordance_of <- mark
  }
  counts
}

# The concordance of a fit as coxph keeps it in the fit: the counts of
# concordant, discordant and tied pairs, the statistic and its standard
# error, for the response y (times merged already), the linear predictor and
# each row's stratum (a factor).  With clusters (the groups of a robust
# variance), the standard error treats each cluster as one unit, and case
# weights count each pair with its rows' weights, as coxph's does.
concordance_counts <- function(y, lp, stratum, cluster = NULL, weights = NULL) {
  none <- c(concordant = 0, discordant = 0, tied.x = 0, tied.y = 0, tied.xy = 0,
            concordance = NA_real_, std = NA_real_)
  if (!any(unclass(y)[, "status"] == 1)) return(none)
  strata <- if (nlevels(stratum) > 1L) as.integer(stratum)
  cf <- if (is.null(cluster))
    survival::concordancefit(y, lp, strata, unname(weights), reverse = TRUE,
                             timefix = FALSE)
  else survival::concordancefit(y, lp, strata, unname(weights), cluster = cluster,
                                reverse = TRUE, timefix = FALSE)
  count <- if (is.matrix(cf$count)) colSums(cf$count) else cf$count
  c(count, concordance = cf$concordance, std = sqrt(cf$var))
}

