# Methods for fitted "pelisk" models, laid out as survival users read coxph.

coef.pelisk <- function(object, ...) object$coefficients

vcov.pelisk <- function(object, ...) object$var

nobs.pelisk <- function(object, ...) object$nevent

logLik.pelisk <- function(object, ...) {
  # The partial likelihood carries information through its events, so BIC
  # counts events, as it does for coxph.
  structure(object$loglik[2L], df = sum(!is.na(object$coefficients)),
            nobs = object$nevent, class = "logLik")
}

coef_table <- function(object) {
  beta <- object$coefficients
  se <- sqrt(diag(object$var))
  z <- beta / se
  cbind(coef = beta, `exp(coef)` = exp(beta), `se(coef)` = se, z = z,
        p = 2 * pnorm(-abs(z)))
}

lr_test <- function(object) {
  df <- sum(!is.na(object$coefficients))
  stat <- 2 * (object$loglik[2L] - object$loglik[1L])
  c(test = stat, df = df, pvalue = pchisq(stat, df, lower.tail = FALSE))
}

print.pelisk <- function(x, digits = max(1L, getOption("digits") - 3L), ...) {
  if (!is.null(x$call)) {
    cat("Call:\n")
    dput(x$call)
    cat("\n")
  }
  if (length(x$coefficients)) {
    tab <- coef_table(x)
    printCoefmat(tab, digits = digits, P.values = TRUE, has.Pvalue = TRUE,
                 signif.stars = FALSE, na.print = "NA", ...)
    lr <- lr_test(x)
    cat("\nLikelihood ratio test=", format(round(lr[["test"]], 2)), "  on ",
        lr[["df"]], " df, p=", format.pval(lr[["pvalue"]], digits = digits),
        "\n", sep = "")
  } else {
    cat("Null model\n  log likelihood=", format(x$loglik[2L]), "\n", sep = "")
  }
  cat("n= ", x$n, ", number of events= ", x$nevent, " \n", sep = "")
  if (!is.null(x$na.action)) cat("   (", naprint(x$na.action), ")\n", sep = "")
  invisible(x)
}

summary.pelisk <- function(object, conf.int = 0.95, ...) {
  check_conf_int(conf.int)
  tab <- coef_table(object)
  colnames(tab)[5L] <- "Pr(>|z|)"
  zq <- qnorm((1 + conf.int) / 2)
  beta <- tab[, "coef"]
  se <- tab[, "se(coef)"]
  level <- round(100 * conf.int, 2L)
  ci <- cbind(exp(beta), exp(-beta), exp(beta - zq * se), exp(beta + zq * se))
  dimnames(ci) <- list(names(beta), c("exp(coef)", "exp(-coef)",
                                      paste0("lower .", level),
                                      paste0("upper .", level)))
  df <- sum(!is.na(beta))
  test <- function(stat) c(test = stat, df = df,
                           pvalue = pchisq(stat, df, lower.tail = FALSE))
  structure(list(call = object$call, n = object$n, nevent = object$nevent,
                 loglik = object$loglik, coefficients = tab, conf.int = ci,
                 logtest = lr_test(object), waldtest = test(object$wald.test),
                 sctest = test(object$score), iter = object$iter,
                 na.action = object$na.action, strata = object$strata),
            class = "summary.pelisk")
}

print.summary.pelisk <- function(x, digits = max(getOption("digits") - 3L, 3L),
                                 ...) {
  if (!is.null(x$call)) {
    cat("Call:\n")
    dput(x$call)
    cat("\n")
  }
  cat("  n= ", x$n, ", number of events= ", x$nevent, "\n", sep = "")
  if (!is.null(x$na.action)) cat("   (", naprint(x$na.action), ")\n", sep = "")
  if (!is.null(x$strata))
    cat("  strata: ", paste(x$strata, collapse = "; "), "\n", sep = "")
  cat("\n")
  if (nrow(x$coefficients)) {
    printCoefmat(x$coefficients, digits = digits, P.values = TRUE,
                 has.Pvalue = TRUE, signif.stars = FALSE, na.print = "NA", ...)
    cat("\n")
    print(x$conf.int, digits = digits)
    cat("\n")
    line <- function(label, t) {
      cat(format(label, width = 26L), "= ", format(round(t[["test"]], 2)),
          "  on ", t[["df"]], " df,   p=",
          format.pval(t[["pvalue"]], digits = digits), "\n", sep = "")
    }
    line("Likelihood ratio test", x$logtest)
    line("Wald test", x$waldtest)
    line("Score (logrank) test", x$sctest)
  } else {
    cat("Null model\n  log likelihood=", format(x$loglik[2L]), "\n", sep = "")
  }
  invisible(x)
}
