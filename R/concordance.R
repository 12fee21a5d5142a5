# The concordance of a fit's linear predictor with the survival times, as
# survival's concordance() gives it for a coxph fit.

# The rows of a fit as concordancefit() takes them: the response, the linear
# predictor and the stratum of every row used in the fit.
concordance_data <- function(object, newdata = NULL, timefix = TRUE) {
  if (is.null(newdata) && inherits(object, "pelisk_workers"))
    return(concordance_rows(object))
  if (is.null(newdata)) {
    y <- object$y
    x <- object$linear.predictors
    strata <- frame_strata(object, model.frame(object))
  } else {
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
  list(y = y, x = unname(x), strata = strata)
}

# A higher risk score predicts an earlier failure, hence reverse = TRUE, as
# for coxph.  The statistic and its variance come from survival's
# concordancefit(); with several fits their covariance comes from the
# per-row influence of each, as for coxph fits.
concordance.pelisk <- function(object, ..., newdata = NULL, ymin = NULL,
                               ymax = NULL,
                               timewt = c("n", "S", "S/G", "n/G2", "I"),
                               influence = 0, ranks = FALSE, timefix = TRUE,
                               keepstrata = 10) {
  Call <- match.call()
  timewt <- choose_arg(timewt, c("n", "S", "S/G", "n/G2", "I"), "timewt")
  fits <- list(object, ...)
  names_fits <- vapply(as.list(substitute(list(object, ...)))[-1L], deparse1, "")
  check_fits(fits, names_fits)
  data <- lapply(fits, concordance_data, newdata = newdata, timefix = timefix)
  one <- function(d, influence) {
    survival::concordancefit(d$y, d$x, d$strata, ymin = ymin, ymax = ymax,
                             timewt = timewt, influence = influence,
                             ranks = ranks, reverse = TRUE, timefix = FALSE,
                             keepstrata = keepstrata)
  }
  if (length(fits) == 1L) {
    rval <- one(data[[1L]], influence)
  } else {
    n <- vapply(data, function(d) length(d$x), integer(1))
    if (any(n != n[1L]))
      pelisk_abort("model", "the fits are not on the same rows: their numbers of rows differ",
                   rows = n)
    flist <- lapply(data, one, influence = if (influence == 2) 3 else 1)
    count <- do.call(rbind, lapply(flist, function(f)
      if (is.matrix(f$count)) colSums(f$count) else f$count))
    concordance <- vapply(flist, `[[`, numeric(1), "concordance")
    dfbeta <- vapply(flist, function(f) f$dfbeta, numeric(n[1L]))
    names(concordance) <- rownames(count) <- names_fits
    rval <- list(concordance = concordance, count = count, n = flist[[1L]]$n,
                 var = crossprod(dfbeta),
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
  counts <- concordance_counts(.subset2(fit, "y"), lp,
                               design_row_strata(.subset2(fit, "design")))
  if (is.environment(keep)) {
    keep$concordance <- counts
    keep$concordance_of <- mark
  }
  counts
}

# The concordance of a fit as coxph keeps it in the fit: the counts of
# concordant, discordant and tied pairs, the statistic and its standard
# error, for the response y (times merged already), the linear predictor and
# each row's stratum (a factor).
concordance_counts <- function(y, lp, stratum) {
  none <- c(concordant = 0, discordant = 0, tied.x = 0, tied.y = 0, tied.xy = 0,
            concordance = NA_real_, std = NA_real_)
  if (!any(unclass(y)[, "status"] == 1)) return(none)
  strata <- if (nlevels(stratum) > 1L) as.integer(stratum)
  cf <- survival::concordancefit(y, lp, strata, reverse = TRUE, timefix = FALSE)
  count <- if (is.matrix(cf$count)) colSums(cf$count) else cf$count
  c(count, concordance = cf$concordance, std = sqrt(cf$var))
}

