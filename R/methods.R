# Methods for fitted "pelisk" models, laid out as survival users read coxph.

coef.pelisk <- function(object, ...) object$coefficients

vcov.pelisk <- function(object, ...) object$var

nobs.pelisk <- function(object, ...) object$nevent

logLik.pelisk <- function(object, ...) {
  # The partial likelihood carries information through its events, so BIC
  # counts events, as it does for coxph.
  structure(final_loglik(object), df = sum(!is.na(object$coefficients)),
            nobs = object$nevent, class = "logLik")
}

# The coefficient table; a fit with a robust variance (which keeps the
# model-based one as naive.var) shows both standard errors, and z from the
# robust one, as coxph shows them.  The p-value is coxph's, the chi-square
# tail of z^2, which differs from the normal tail of z in its last bits.
coef_table <- function(object) {
  beta <- fit_coef(object)
  se <- sqrt(diag(fit_var(object)))
  z <- beta / se
  p <- pchisq(z^2, 1, lower.tail = FALSE)
  if (is.null(object$naive.var))
    return(cbind(coef = beta, `exp(coef)` = exp(beta), `se(coef)` = se, z = z,
                 p = p))
  cbind(coef = beta, `exp(coef)` = exp(beta),
        `se(coef)` = sqrt(diag(object$naive.var)), `robust se` = se, z = z,
        p = p)
}

lr_test <- function(object) {
  df <- sum(!is.na(object$coefficients))
  stat <- 2 * (object$loglik[2L] - object$loglik[1L])
  c(test = stat, df = df, pvalue = pchisq(stat, df, lower.tail = FALSE))
}

# Laid out character for character as print.coxph lays out a coxph fit, so
# that a reader (or a script that parses the output) sees no difference.
print.pelisk <- function(x, digits = max(1L, getOption("digits") - 3L),
                         signif.stars = FALSE, ...) {
  if (!is.null(x$call)) {
    cat("Call:\n")
    dput(x$call)
    cat("\n")
  }
  if (length(x$coefficients)) {
    saved <- options(digits = digits)
    on.exit(options(saved))
    printCoefmat(coef_table(x), digits = digits, P.values = TRUE,
                 has.Pvalue = TRUE, signif.stars = signif.stars, ...)
    lr <- lr_test(x)
    cat("\nLikelihood ratio test=", format(round(lr[["test"]], 2)), "  on ",
        lr[["df"]], " df,", " p=", format.pval(lr[["pvalue"]], digits = digits),
        "\n", sep = "")
  } else {
    cat("Null model\n  log likelihood=", format(final_loglik(x)), "\n", sep = "")
  }
  cat("n=", x$n)
  cat(", number of events=", x$nevent, "\n")
  if (length(x$na.action)) cat("   (", naprint(x$na.action), ")\n", sep = "")
  invisible(x)
}

# coxph's summary: its components, in its order, with the Wald statistic
# rounded to two decimals as coxph rounds it (its p-value from the exact
# statistic, which the fit keeps as wald.test); pelisk adds the strata and
# the iterations.
summary.pelisk <- function(object, conf.int = 0.95, ...) {
  check_level(conf.int, "conf.int")
  tab <- coef_table(object)
  colnames(tab)[ncol(tab)] <- "Pr(>|z|)"
  robust <- !is.null(object$naive.var)
  zq <- qnorm((1 + conf.int) / 2)
  beta <- tab[, "coef"]
  se <- sqrt(diag(fit_var(object)))
  level <- round(100 * conf.int, 2L)
  ci <- cbind(exp(beta), exp(-beta), exp(beta - zq * se), exp(beta + zq * se))
  dimnames(ci) <- list(names(beta), c("exp(coef)", "exp(-coef)",
                                      paste0("lower .", level),
                                      paste0("upper .", level)))
  df <- sum(!is.na(beta))
  test <- function(stat, shown = stat)
    c(test = shown, df = df, pvalue = pchisq(stat, df, lower.tail = FALSE))
  logtest <- lr_test(object)
  rsq <- if (df > 0L)
    c(rsq = 1 - exp(-logtest[["test"]] / object$n),
      maxrsq = 1 - exp(2 * object$loglik[1L] / object$n))
  wald <- or_na(object$wald.test)
  # Built as coxph builds its summary, so that the names and their order
  # are coxph's (fail and na.action are there even when NULL).
  out <- list(call = object$call, fail = NULL, na.action = object$na.action,
              n = object$n, loglik = object$loglik)
  out$nevent <- object$nevent
  out$coefficients <- tab
  out$conf.int <- ci
  out$logtest <- logtest
  out$sctest <- test(or_na(object$score))
  out$rsq <- rsq
  out$waldtest <- test(wald, round(wald, 2L))
  out$robscore <- if (!is.null(object$rscore)) test(object$rscore)
  out$used.robust <- robust
  out$concordance <- fit_concordance(object)
  out$strata <- object$stratum_labels
  out$iter <- object$iter
  class(out) <- c("summary.pelisk", "summary.coxph")
  out
}

# Laid out character for character as survival prints a coxph summary,
# significance stars (getOption("show.signif.stars")) included.
print.summary.pelisk <- function(x, digits = max(getOption("digits") - 3L, 3L),
                                 signif.stars = getOption("show.signif.stars"),
                                 ...) {
  if (!is.null(x$call)) {
    cat("Call:\n")
    dput(x$call)
    cat("\n")
  }
  saved <- options(digits = digits)
  on.exit(options(saved))
  cat("  n=", x$n)
  cat(", number of events=", x$nevent, "\n")
  if (length(x$na.action)) cat("   (", naprint(x$na.action), ")\n", sep = "")
  if (!NROW(x$coefficients)) {
    cat("   Null model\n")
    return(invisible(x))
  }
  cat("\n")
  printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars, ...)
  cat("\n")
  print(x$conf.int)
  cat("\n")
  if (!is.null(x$concordance))
    cat("Concordance=", format(round(x$concordance[1L], 3)), " (se =",
        format(round(x$concordance[2L], 3)), ")\n")
  pdig <- max(1L, getOption("digits") - 4L)
  line <- function(label, t, end = "\n")
    cat(label, format(round(t[["test"]], 2)), "  on ", t[["df"]], " df,",
        "   p=", format.pval(t[["pvalue"]], digits = pdig), end, sep = "")
  line("Likelihood ratio test= ", x$logtest)
  line("Wald test            = ", x$waldtest)
  rob <- x$robscore
  line("Score (logrank) test = ", x$sctest, if (is.null(rob)) "\n\n" else
    paste0(",   Robust = ", format(round(rob[["test"]], 2)), "  p=",
           format.pval(rob[["pvalue"]], digits = pdig), "\n\n"))
  if (isTRUE(x$used.robust))
    cat("  (Note: the likelihood ratio and score tests",
        "assume independence of\n     observations within a cluster,",
        "the Wald and robust score tests do not).\n")
  invisible(x)
}

# ---------------------------------------------------------------------------
# The model's frame, matrix, terms and formula, and what is built on them.

terms.pelisk <- function(x, ...) x$terms

formula.pelisk <- function(x, ...) formula(x$terms)

# The frame the fit was made from when the fit keeps it; otherwise, or when
# data, subset or na.action are given, the fitting call's frame is built
# again in the formula's environment, as for coxph.
model.frame.pelisk <- function(formula, ...) {
  dots <- list(...)
  given <- dots[match(c("data", "na.action", "subset"), names(dots), 0L)]
  if (!length(given) && !is.null(formula$model)) return(formula$model)
  fcall <- formula$call
  # The weights, clusters and ids are in the frame too, so that it has the
  # fit's rows.
  temp <- fcall[c(1L, match(c("formula", "data", "weights", "subset", "na.action",
                              "cluster", "id"), names(fcall), 0L))]
  temp[[1L]] <- quote(stats::model.frame)
  temp$formula <- terms(formula)
  temp$xlev <- formula$xlevels
  if (length(given)) temp[names(given)] <- given
  env <- environment(formula$terms)
  if (is.null(env)) env <- parent.frame()
  mf <- eval(temp, env)
  if (has_tt(formula)) mf <- tt_reframe(formula, mf)
  mf
}

# The covariate columns as the fit used them, without the intercept and the
# strata; "assign" numbers each column by its term among the formula's term
# labels, strata included, as coxph's model matrix does.
model.matrix.pelisk <- function(object, data = NULL,
                                contrast.arg = object$contrasts, ...) {
  mf <- if (is.null(data)) model.frame(object)
        else if (!is.null(attr(data, "terms"))) data
        else model.frame(delete.response(object$terms), data,
                         xlev = predictor_xlevels(object))
  xterms <- object$predictor_terms
  X <- model.matrix(xterms, mf, contrasts.arg = contrast.arg)
  term_of <- match(attr(xterms, "term.labels"), attr(object$terms, "term.labels"))
  keep <- !coding_only_columns(attr(X, "assign"), xterms)
  assign <- term_of[attr(X, "assign")[keep]]
  contrasts <- attr(X, "contrasts")
  X <- X[, keep, drop = FALSE]
  attr(X, "assign") <- assign
  attr(X, "contrasts") <- contrasts
  X
}

confint.pelisk <- function(object, parm, level = 0.95, ...) {
  check_level(level)
  stats::confint.default(object, parm, level = level, ...)
}

# Events, not rows, carry the information of a partial likelihood; the
# penalty is k per estimated coefficient, as for coxph.
extractAIC.pelisk <- function(fit, scale, k = 2, ...) {
  edf <- sum(!is.na(fit$coefficients))
  c(edf, -2 * fit$loglik[length(fit$loglik)] + k * edf)
}
