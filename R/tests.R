# What is tested or compared after a fit: the concordance of the linear
# predictor with the survival times, likelihood-ratio tables of nested fits,
# and the test of proportional hazards.

# ---------------------------------------------------------------------------
# Concordance

# The rows of a fit as concordancefit() takes them: the response, the linear
# predictor and the stratum of every row used in the fit.
concordance_data <- function(object, newdata = NULL, timefix = TRUE) {
  if (is.null(newdata)) {
    y <- object$y
    x <- object$linear.predictors
    strata <- fit_row_strata(object, model.frame(object))
  } else {
    if (!is.data.frame(newdata)) arg_error("newdata", "must be a data frame")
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
    strata <- fit_row_strata(object, mf)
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
  timewt <- match.arg(timewt)
  fits <- list(object, ...)
  names_fits <- vapply(as.list(substitute(list(object, ...)))[-1L], deparse1, "")
  notok <- !vapply(fits, inherits, logical(1), "pelisk")
  if (any(notok))
    arg_error(names_fits[which(notok)[1L]], "is not a pelisk fit")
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
fit_concordance <- function(object) {
  cf <- tryCatch(concordance.pelisk(object), error = function(e) NULL)
  if (is.null(cf)) return(NULL)
  c(C = cf$concordance, `se(C)` = sqrt(cf$var))
}

# ---------------------------------------------------------------------------
# Likelihood-ratio tables

anova.pelisk <- function(object, ..., test = "Chisq") {
  dots <- list(...)
  named <- if (is.null(names(dots))) rep(FALSE, length(dots)) else names(dots) != ""
  if (any(named))
    warning("arguments of anova() that are not fits are dropped: ",
            paste(names(dots)[named], collapse = ", "), call. = FALSE)
  dots <- dots[!named]
  if (length(dots)) return(anova_fits(c(list(object), dots), test = test))

  X <- model.matrix(object)
  st <- fit_state(object)
  assign <- attr(X, "assign")
  levels <- sort(unique(assign))
  nmodel <- length(levels)
  df <- integer(nmodel + 1L)
  loglik <- numeric(nmodel + 1L)
  df[nmodel + 1L] <- sum(!is.na(object$coefficients))
  loglik[nmodel + 1L] <- object$loglik[2L]
  loglik[1L] <- object$loglik[1L]
  # Each smaller model is fitted on the fit's own sorted rows, strata and
  # offset, with the terms up to and including the one before.
  for (i in seq_len(max(nmodel - 1L, 0L))) {
    cols <- assign <= levels[i]
    sub <- suppressWarnings(newton_fit(st$design, X[, cols, drop = FALSE],
                                       st$status, st$offset,
                                       numeric(sum(cols)), pelisk_control(), FALSE))
    df[i + 1L] <- sum(!is.na(sub$coefficients))
    loglik[i + 1L] <- sub$loglik[2L]
  }
  table <- data.frame(loglik = loglik, Chisq = c(NA, 2 * diff(loglik)),
                      Df = c(NA, diff(df)))
  if (nmodel == 0L) table <- table[1L, , drop = FALSE]
  if (length(test) && test[1L] == "Chisq")
    table[["Pr(>|Chi|)"]] <- pchisq(table$Chisq, table$Df, lower.tail = FALSE)
  labels <- attr(object$terms, "term.labels")
  strata_terms <- survival::untangle.specials(object$terms, "strata")$terms
  if (length(strata_terms)) labels <- labels[-strata_terms]
  row.names(table) <- c("NULL", labels)
  title <- paste0("Analysis of Deviance Table\n Cox model: response is ",
                  deparse(object$terms[[2L]]),
                  "\nTerms added sequentially (first to last)\n")
  structure(table, heading = title, class = c("anova", "data.frame"))
}

# Several fits, each nested in the next or the next in it, on the same rows.
anova_fits <- function(fits, test = "Chisq") {
  ok <- vapply(fits, inherits, logical(1), "pelisk")
  if (!all(ok))
    arg_error("...", sprintf("must be pelisk fits; argument %d is not",
                             which(!ok)[1L]))
  for (k in seq_along(fits)[-1L]) check_nested(fits[[k - 1L]], fits[[k]], k - 1L, k)
  loglik <- vapply(fits, function(f) f$loglik[2L], numeric(1))
  df <- vapply(fits, function(f) sum(!is.na(f$coefficients)), numeric(1))
  table <- data.frame(loglik, Chisq = c(NA, abs(2 * diff(loglik))),
                      Df = abs(c(NA, diff(df))))
  dimnames(table) <- list(seq_along(fits), c("loglik", "Chisq", "Df"))
  response <- deparse(formula(fits[[1L]])[[2L]])
  title <- paste("Analysis of Deviance Table\n Cox model: response is ", response)
  rhs <- vapply(fits, function(f)
    paste(as.character(delete.response(terms(formula(f)))), collapse = " "), "")
  topnote <- paste(" Model ", format(seq_along(fits)), ": ", rhs, sep = "",
                   collapse = "\n")
  if (!is.null(test))
    table[["Pr(>|Chi|)"]] <- pchisq(table$Chisq, table$Df, lower.tail = FALSE)
  structure(table, heading = c(title, topnote), class = c("anova", "data.frame"))
}

# A likelihood-ratio test compares two fits of one response on the same rows
# whose partial likelihoods share their risk sets (same strata, same offset)
# and one of which spans the other's covariates.
check_nested <- function(a, b, i, j) {
  pair <- sprintf("fits %d and %d", i, j)
  sa <- fit_state(a)
  sb <- fit_state(b)
  if (a$n != b$n)
    pelisk_abort("model", sprintf(
      "%s are not on the same rows: they have %d and %d rows", pair, a$n, b$n))
  if (!identical(unname(unclass(a$y)), unname(unclass(b$y))) ||
      !identical(as.integer(a$na.action), as.integer(b$na.action)))
    pelisk_abort("model", sprintf(paste(
      "%s are not on the same rows: their responses or the rows they left",
      "out differ"), pair))
  if (!identical(as.integer(sa$stratum), as.integer(sb$stratum)) &&
      !same_partition(sa$stratum, sb$stratum))
    pelisk_abort("model", sprintf("%s are not nested: their strata differ", pair))
  if (!isTRUE(all.equal(sa$offset, sb$offset, tolerance = 1e-12)))
    pelisk_abort("model", sprintf("%s are not nested: their offsets differ", pair))
  xa <- sa$x[, !is.na(a$coefficients), drop = FALSE]
  xb <- sb$x[, !is.na(b$coefficients), drop = FALSE]
  if (!(spans(xb, xa, sa$stratum) || spans(xa, xb, sa$stratum)))
    pelisk_abort("model", sprintf(paste(
      "%s are not nested: the covariates of neither lie within those of",
      "the other"), pair))
  invisible(TRUE)
}

same_partition <- function(f, g) {
  tab <- table(f, g)
  all(rowSums(tab > 0) == 1L) && all(colSums(tab > 0) == 1L)
}

# Do the columns of `big`, with a constant per stratum, span those of `small`?
spans <- function(big, small, stratum) {
  if (!ncol(small)) return(TRUE)
  base <- if (nlevels(stratum) > 1L) stats::model.matrix(~ stratum) else
    matrix(1, nrow(small), 1L)
  q <- qr(cbind(base, big))
  r <- qr.resid(q, small)
  scale <- sqrt(colSums(sweep(small, 2L, colMeans(small))^2))
  all(sqrt(colSums(r^2)) <= 1e-8 * pmax(scale, 1e-300))
}

# ---------------------------------------------------------------------------
# The test of proportional hazards

# Per failure time of a fit (in the design's order, stratum by stratum, time
# ascending): the information the time contributes, the sum over the d steps
# of a tie of the Efron-weighted covariance of the covariates in the risk
# set.  The covariates are centred first: a covariance taken as a mean
# square less a squared mean loses the digits the two have in common.  The
# means at each step are the events' M of efron_pieces(); the mean squares
# are formed the same way, from sums over each risk set in its block's scale.
failure_time_moments <- function(design, x, eta) {
  o <- design$order
  xs <- sweep(x, 2L, colMeans(x), check.margin = FALSE)[o, , drop = FALSE]
  es <- eta[o]
  p <- ncol(xs)
  ix <- riskset_index(design)
  pc <- efron_pieces(design, xs, es, index = ix)
  ev <- pc$events
  pairs <- as.matrix(expand.grid(seq_len(p), seq_len(p)))
  xx <- xs[, pairs[, 1L], drop = FALSE] * xs[, pairs[, 2L], drop = FALSE]
  w <- pc$rows$w
  at_risk <- t(suffix_sums_t(xx, riskset_blocks(ix, es), ix, w))
  failing <- group_sums(xx[ev$row, , drop = FALSE] * w[ev$row], ev$time) /
    pc$times$d
  # Efron's step l of a tie of d removes l/d of the tied rows' weight.
  sq <- (at_risk[ev$time, , drop = FALSE] -
           ev$l * failing[ev$time, , drop = FALSE]) / ev$D
  var_l <- sq - ev$M[, pairs[, 1L], drop = FALSE] * ev$M[, pairs[, 2L], drop = FALSE]
  list(d = pc$times$d, fail_rows = o[ev$row], fail_time = ev$time,
       info = group_sums(var_l, ev$time))
}

# Time scales of the test.  "km" is one minus the Kaplan-Meier estimate of
# all rows just before each time, so that the scale moves with the events.
zph_time_scale <- function(transform, time, status) {
  switch(transform,
         identity = time,
         rank = rank(time),
         log = log(time),
         km = {
           ut <- sort(unique(time))
           nrisk <- length(time) - findInterval(ut, sort(time), left.open = TRUE)
           nevent <- tabulate(match(time[status == 1], ut), length(ut))
           surv <- cumprod(1 - nevent / nrisk)
           1 - c(1, surv)[findInterval(time, ut, left.open = TRUE) + 1L]
         },
         arg_error("transform", sprintf(paste(
           "must be \"km\", \"rank\", \"identity\", \"log\" or a function,",
           "not \"%s\""), transform)))
}

# The score test of adding x * g(t) to the model, term by term and for all
# terms together, evaluated at the fitted coefficients; g is the chosen time
# scale centred at its mean over the events.  The scaled Schoenfeld residuals
# are those survival's plot method draws.
cox_zph <- function(fit, transform = "km", terms = TRUE, global = TRUE) {
  Call <- match.call()
  if (!inherits(fit, "pelisk")) arg_error("fit", "must be a pelisk fit")
  check_flag(terms, "terms")
  check_flag(global, "global")
  fcoef <- fit$coefficients
  if (!length(fcoef))
    arg_error("fit", "has no covariates, so there is nothing to test")
  st <- fit_state(fit)
  time <- st$time
  status <- st$status
  if (is.character(transform) && length(transform) == 1L) {
    tname <- transform
    ttimes <- zph_time_scale(transform, time, status)
  } else if (is.function(transform)) {
    tname <- deparse(substitute(transform))
    if (length(tname) > 1L) tname <- "user"
    ttimes <- transform(time)
    if (!is.numeric(ttimes) || length(ttimes) != length(time))
      arg_error("transform", "must return one number per time")
  } else {
    arg_error("transform", "must be one of \"km\", \"rank\", \"identity\", \"log\" or a function")
  }

  keep <- !is.na(fcoef)
  X <- st$x[, keep, drop = FALSE]
  fcoef <- fcoef[keep]
  nvar <- length(fcoef)
  varnames <- names(fcoef)
  if (terms) {
    asgn <- lapply(fit$assign, function(cols) match(cols, which(keep), 0L))
    asgn <- lapply(asgn, function(k) k[k > 0L])
    asgn <- asgn[lengths(asgn) > 0L]
  } else {
    asgn <- as.list(seq_len(nvar))
    names(asgn) <- varnames
  }
  nterm <- length(asgn)

  mom <- failure_time_moments(st$design, X, st$eta)
  gtime <- ttimes - mean(ttimes[status == 1])
  g <- gtime[mom$fail_rows[!duplicated(mom$fail_time)]]
  # Schoenfeld residuals, one per failure, in the design's order.
  schoen <- residuals(fit, type = "schoenfeld")
  schoen <- matrix(schoen, ncol = length(keep))[, keep, drop = FALSE]
  info <- function(wt) matrix(colSums(mom$info * wt), nvar, nvar)
  imat <- rbind(cbind(info(1), info(g)), cbind(info(g), info(g^2)))
  u <- c(numeric(nvar), colSums(schoen * g[mom$fail_time]))

  test <- numeric(nterm + 1L)
  df <- integer(nterm + 1L)
  for (i in seq_len(nterm)) {
    kk <- c(seq_len(nvar), asgn[[i]] + nvar)
    test[i] <- sum(u[kk] * solve(imat[kk, kk], u[kk]))
    df[i] <- length(asgn[[i]])
  }
  test[nterm + 1L] <- sum(u * solve(imat, u))
  df[nterm + 1L] <- nvar
  tbl <- cbind(chisq = test, df = df, p = pchisq(test, df, lower.tail = FALSE))
  rownames(tbl) <- c(names(asgn), "GLOBAL")
  if (!global) tbl <- tbl[seq_len(nterm), , drop = FALSE]

  # The failures in the order survival lists them: by stratum, then time,
  # rows of equal time in data order.  That is the design's order too.
  rows <- mom$fail_rows
  rval <- list(table = tbl, x = unname(ttimes[rows]), time = unname(time[rows]))
  if (!is.null(fit$strata)) rval$strata <- st$stratum[rows]

  # A covariate that is constant within a stratum tells nothing there: its
  # residuals in that stratum are NA, and its average information counts
  # only the failures of strata where it varies.
  fstrat <- st$stratum[rows]
  used <- t(vapply(levels(st$stratum), function(s) {
    inside <- st$stratum == s
    varies <- apply(X[inside, , drop = FALSE], 2L, function(z) any(z != z[1L]))
    sum(fstrat == s) * varies
  }, numeric(nvar)))
  if (nvar == 1L) used <- matrix(used, ncol = 1L)
  for (cols in asgn) {
    if (length(cols) > 1L && any(used[, cols] == 0))
      used[, cols] <- apply(used[, cols, drop = FALSE], 1L, max)
  }
  wtmat <- matrix(0, nvar, nvar)
  for (s in seq_len(nrow(used))) wtmat <- wtmat + outer(used[s, ], used[s, ], pmin)
  vmean <- imat[seq_len(nvar), seq_len(nvar), drop = FALSE] /
    ifelse(wtmat == 0, 1, wtmat)
  sresid <- schoen
  if (terms && any(lengths(asgn) > 1L)) {
    # A term of several columns is drawn as one curve, the columns combined
    # by their coefficients.
    comb <- matrix(0, nvar, nterm)
    for (i in seq_len(nterm)) {
      j <- asgn[[i]]
      comb[j, i] <- if (length(j) == 1L) 1 else fcoef[j]
    }
    sresid <- sresid %*% comb
    vmean <- t(comb) %*% vmean %*% comb
    used <- used[, vapply(asgn, `[`, integer(1), 1L), drop = FALSE]
  }
  dimnames(sresid) <- list(signif(rval$time, 4), names(asgn))
  group <- as.integer(fstrat)
  for (s in seq_len(nrow(used))) {
    k <- which(used[s, ] > 0)
    j <- which(group == s)
    if (length(k) && length(j)) {
      sresid[j, k] <- t(solve(vmean[k, k, drop = FALSE],
                              t(sresid[j, k, drop = FALSE])))
      sresid[j, -k] <- NA
    }
  }
  for (i in seq_len(nterm)) {
    j <- asgn[[i]]
    sresid[, i] <- sresid[, i] + if (length(j) == 1L) fcoef[j] else 1
  }
  rval$y <- sresid
  rval$var <- unname(solve(vmean))
  rval$transform <- tname
  rval$call <- Call
  class(rval) <- "cox.zph"
  rval
}
