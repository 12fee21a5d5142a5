# Likelihood-ratio tables: the sequential table of one fit and the
# comparison of nested fits, as anova() gives them for coxph fits.

anova.pelisk <- function(object, ..., test = "Chisq") {
  dots <- list(...)
  named <- if (is.null(names(dots))) rep(FALSE, length(dots)) else names(dots) != ""
  if (any(named))
    pelisk_warn("argument", paste(
      "arguments of anova() that are not fits are dropped:",
      paste(names(dots)[named], collapse = ", ")), arg = names(dots)[named])
  dots <- dots[!named]
  if (length(dots)) return(anova_fits(c(list(object), dots), test = test))
  check_not_robust(list(object), "`object`")

  X <- model.matrix(object)
  st <- fitted_state(object)
  # The fit's own control; its response has had its times merged already.
  control <- if (is.null(object$control)) pelisk_control() else object$control
  control$timefix <- FALSE
  assign <- attr(X, "assign")
  levels <- sort(unique(assign))
  nmodel <- length(levels)
  df <- integer(nmodel + 1L)
  loglik <- numeric(nmodel + 1L)
  df[nmodel + 1L] <- sum(!is.na(object$coefficients))
  loglik[nmodel + 1L] <- object$loglik[2L]
  loglik[1L] <- object$loglik[1L]
  # Each smaller model is fitted on the fit's own rows, strata and offset,
  # with the terms up to and including the one before.
  for (i in seq_len(max(nmodel - 1L, 0L))) {
    cols <- assign <= levels[i]
    sub <- suppressWarnings(cox_fit(X[, cols, drop = FALSE], fit_y(object),
                                    st$stratum, st$offset, NULL, control,
                                    weights = object$weights,
                                    ties = fit_ties(object)))
    df[i + 1L] <- sum(!is.na(sub$coefficients))
    loglik[i + 1L] <- sub$loglik[2L]
  }
  sequential_table(object, loglik, df, nmodel, test)
}

# The sequential table from the log-likelihoods and degrees of freedom of
# the null model, each smaller model and the fit.
sequential_table <- function(object, loglik, df, nmodel, test) {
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
  check_fits(fits, sprintf("argument %d", seq_along(fits)), "...")
  check_not_robust(fits, sprintf("argument %d", seq_along(fits)))
  for (k in seq_along(fits)[-1L]) check_nested(fits[[k - 1L]], fits[[k]], k - 1L, k)
  nested_table(fits, vapply(fits, final_loglik, numeric(1)), test)
}

# The likelihood-ratio table of fits found nested on the same rows, with
# their final log-likelihoods, as anova.coxph prints it.
nested_table <- function(fits, loglik, test) {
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
  if (inherits(a, "pelisk_workers") || inherits(b, "pelisk_workers"))
    return(workers_check_nested(a, b, i, j))
  pair <- sprintf("fits %d and %d", i, j)
  sa <- fitted_state(a)
  sb <- fitted_state(b)
  if (a$n != b$n)
    pelisk_abort("model", sprintf(
      "%s are not on the same rows: they have %d and %d rows", pair, a$n, b$n))
  same_rows(a, b, pair)
  if (!identical(unname(a$weights), unname(b$weights)))
    pelisk_abort("model", sprintf("%s are not nested: their case weights differ", pair))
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

# Whether two fits are on the same rows is judged by the rows themselves:
# the same response values, row by row, of rows with the same names in the
# data.  How each fit came to leave a row out (`subset`, `na.action`, or
# data already cut) does not matter, where coxph compares only the numbers
# of rows; two data sets that happen to have as many rows are refused.
same_rows <- function(a, b, pair) {
  ya <- fit_y(a)
  yb <- fit_y(b)
  if (!identical(unname(unclass(ya)), unname(unclass(yb))))
    pelisk_abort("model", sprintf(paste(
      "%s are not on the same rows: their responses differ"), pair))
  ra <- rownames(ya)
  rb <- rownames(yb)
  if (!is.null(ra) && !is.null(rb) && !identical(ra, rb)) {
    k <- which(ra != rb)[1L]
    pelisk_abort("model", sprintf(paste(
      "%s are not on the same rows: row %d is row \"%s\" of one fit's data",
      "and row \"%s\" of the other's"), pair, k, ra[k], rb[k]))
  }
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

