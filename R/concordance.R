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
    weights <- d$weights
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
  if (!is.null(strata) && !is.factor(strata)) strata <- as.integer(strata)
  if (!is.null(cluster) && length(cluster) != length(x))
    arg_error("cluster", sprintf("must have one value per row used (%d), not %d",
                                 length(x), length(cluster)))
  list(y = y, x = unname(x), strata = strata, weights = unname(weights),
       cluster = cluster)
}

# A higher risk score predicts an earlier failure, hence reverse = TRUE, as
# for coxph.  The statistic, its counts and variances come from
# concordance_fit() (concordance-counts.R); with several fits their
# covariance comes from the per-row influence of each, as for coxph fits.
concordance.pelisk <- function(object, ..., newdata = NULL, cluster = NULL,
                               ymin = NULL, ymax = NULL,
                               timewt = c("n", "S", "S/G", "n/G2", "I"),
                               influence = 0, ranks = FALSE, timefix = TRUE,
                               keepstrata = 10) {
  Call <- match.call()
  timewt <- choose_arg(timewt, c("n", "S", "S/G", "n/G2", "I"), "timewt")
  check_concordance_args(ymin, ymax, influence, ranks, keepstrata)
  fits <- list(object, ...)
  names_fits <- vapply(as.list(substitute(list(object, ...)))[-1L], deparse1, "")
  check_fits(fits, names_fits)
  for (k in seq_along(fits)) refuse_tt(fits[[k]], "concordance()", names_fits[k])
  data <- lapply(fits, concordance_data, newdata = newdata, timefix = timefix,
                 cluster = cluster)
  # survival's concordance weighs the pairs of (start, stop] data by the
  # number at risk only: the other weights end the R session there, as
  # they do for more than ten strata counted as one (keepstrata).
  counting <- vapply(data, function(d) identical(attr(d$y, "type"), "counting"), NA)
  if (timewt != "n" && any(counting))
    arg_error("timewt", sprintf(paste(
      "must be \"n\" for fits of (start, stop] data, not \"%s\": the other",
      "time weights are for right-censored data"), timewt))
  if (timewt == "I") {
    nstrat <- vapply(data, function(d) length(unique(d$strata)), 0L)
    kept <- if (is.logical(keepstrata)) keepstrata else nstrat <= keepstrata
    if (any(nstrat > 10 & !kept))
      arg_error("timewt", paste(
        "= \"I\" needs keepstrata = TRUE (or at least the number of strata)",
        "for fits with more than ten strata: counted as one stratum, their",
        "rows are (start, stop] data, which take the weight \"n\" only"))
  }
  one <- function(d, influence) {
    concordance_fit(d$y, d$x, d$strata, d$weights, ymin = ymin, ymax = ymax,
                    timewt = timewt, cluster = d$cluster, influence = influence,
                    ranks = ranks, reverse = TRUE, keepstrata = keepstrata)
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
    vmat <- if (is.null(wt) || nrow(dfbeta) != length(wt)) crossprod(dfbeta)
            else crossprod(wt * dfbeta, dfbeta)
    rval <- list(concordance = concordance, count = count, n = flist[[1L]]$n,
                 var = vmat,
                 cvar = vapply(flist, `[[`, numeric(1), "cvar"))
    if (influence == 1) {
      rval$dfbeta <- dfbeta
    } else if (influence == 2) {
      rval$influence <- array(unlist(lapply(flist, `[[`, "influence")),
                              dim = c(dim(flist[[1L]]$influence), length(flist)))
    }
    if (ranks) {
      each <- lapply(flist, `[[`, "ranks")
      rval$ranks <- data.frame(fit = rep(names_fits, vapply(each, nrow, 0L)),
                               do.call(rbind, each))
      row.names(rval$ranks) <- NULL
    }
  }
  rval$call <- Call
  class(rval) <- "concordance"
  rval
}

check_concordance_args <- function(ymin, ymax, influence, ranks, keepstrata) {
  for (a in c("ymin", "ymax")) {
    v <- get(a)
    if (!is.null(v) && (!is.numeric(v) || length(v) != 1L || is.na(v)))
      arg_error(a, "must be one number (or NULL)")
  }
  if (!is.numeric(influence) || length(influence) != 1L || !influence %in% 0:3)
    arg_error("influence", "must be 0, 1, 2 or 3")
  check_flag(ranks, "ranks")
  if (!(is.logical(keepstrata) || is.numeric(keepstrata)) || length(keepstrata) != 1L ||
      is.na(keepstrata))
    arg_error("keepstrata", "must be TRUE, FALSE or a number of strata")
  invisible()
}

# The two numbers summary() shows, C and its standard error, from the
# fit's concordance.
fit_concordance <- function(object) {
  cf <- tryCatch(object$concordance, error = function(e) NULL)
  if (is.null(cf)) return(NULL)
  c(C = unname(cf[["concordance"]]), `se(C)` = unname(cf[["std"]]))
}

# The concordance of a fit as coxph keeps it in the fit: the counts of
# concordant, discordant and tied pairs, the statistic and its standard
# error, for the response y (times merged already), the linear predictor and
# each row's stratum (a factor).  With clusters (the groups of a robust
# variance), the standard error treats each cluster as one unit, and case
# weights count each pair with its rows' weights, as coxph's does.
# `order`, when given, is the fit's design order of the rows (by stratum,
# ascending time, failures first), which spares the unweighted
# right-censored count a sort.
concordance_counts <- function(y, lp, stratum, cluster = NULL, weights = NULL,
                               order = NULL) {
  none <- c(concordant = 0, discordant = 0, tied.x = 0, tied.y = 0, tied.xy = 0,
            concordance = NA_real_, std = NA_real_)
  m <- unclass(y)
  if (!any(m[, "status"] == 1)) return(none)
  nstrat <- nlevels(stratum)
  strata <- if (nstrat > 1L) as.integer(stratum)
  # Right-censored rows without case weights, up to 20,000 of them: every
  # count a whole number, counted in one pass from the design's order.
  # (Beyond that, in a fit, the general sweep took no longer: both spend
  # most of their time collecting garbage.)  Strata of a few rows take
  # concordance_pairs() instead.
  if (ncol(m) == 2L && length(lp) <= 20000L && (is.null(weights) || all(weights == 1)) &&
      !anyNA(lp) && !anyNA(m) && !(nstrat > 1L && small_strata(strata, nstrat))) {
    dead <- m[, 2L] > 0
    if (length(order) != length(lp))
      order <- if (nstrat > 1L) base::order(strata, m[, 1L], !dead, method = "radix")
               else base::order(m[, 1L], !dead, method = "radix")
    return(concordance_right_fit(m[, 1L], dead, unname(lp), strata, max(nstrat, 1L),
                                 order, cluster))
  }
  cf <- concordance_fit(y, lp, strata, unname(weights), cluster = cluster,
                        reverse = TRUE, cvar = FALSE)
  concordance_seven(cf)
}

# The seven numbers a fit keeps from a "concordance" object: the counts
# summed over the strata, the statistic and its standard error.
concordance_seven <- function(cf) {
  count <- if (is.matrix(cf$count)) colSums(cf$count) else cf$count
  c(count, concordance = unname(cf$concordance), std = sqrt(unname(cf$var)))
}

# fit$concordance, computed when the fit is made, as coxph's fit does.
fit_concordance_counts <- function(fit) {
  concordance_counts(fit_y(fit), fit$linear.predictors, design_row_strata(fit$design),
                     fit$cluster, fit$weights, fit$design$order)
}
