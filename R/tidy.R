# Tidy summaries for reporting, as broom gives them for a coxph fit: one row
# per coefficient from tidy(), one row per model from glance().  The generics
# belong to the generics package, which pelisk only suggests; the methods are
# registered when that package is loaded.

tidy.pelisk <- function(x, exponentiate = FALSE, conf.int = FALSE,
                        conf.level = 0.95, ...) {
  check_flag(exponentiate, "exponentiate")
  check_flag(conf.int, "conf.int")
  check_level(conf.level, "conf.level")
  tab <- coef_table(x)
  out <- data.frame(term = as.character(names(x$coefficients)),
                    estimate = unname(tab[, "coef"]),
                    std.error = unname(tab[, "se(coef)"]),
                    stringsAsFactors = FALSE)
  # A robust fit adds the robust standard error, from which z comes, as
  # broom gives it for coxph.
  if (!is.null(x$naive.var)) out$robust.se <- unname(tab[, "robust se"])
  out$statistic <- unname(tab[, "z"])
  out$p.value <- unname(tab[, "p"])
  if (conf.int) {
    ci <- confint(x, level = conf.level)
    out$conf.low <- unname(ci[, 1L])
    out$conf.high <- unname(ci[, 2L])
  }
  if (exponentiate) {
    # Only the estimate and its interval change scale, as in broom.
    for (col in intersect(c("estimate", "conf.low", "conf.high"), names(out)))
      out[[col]] <- exp(out[[col]])
  }
  as_tidy_table(out)
}

glance.pelisk <- function(x, ...) {
  s <- summary(x)
  n <- x$n
  logtest <- s$logtest[["test"]]
  # summary() rounds the Wald statistic to two decimals as coxph's does (its
  # p-value is from the exact one); broom reports those, and so does this.
  wald <- s$waldtest[["test"]]
  conc <- s$concordance
  if (is.null(conc)) conc <- glance_no_concordance(x)
  # Without coefficients there is no likelihood-ratio test, and broom
  # reports its statistic and both r.squared as NA.
  none <- !any(!is.na(x$coefficients))
  if (none) logtest <- NA_real_
  out <- data.frame(
    n = as.integer(n), nevent = as.double(x$nevent),
    statistic.log = logtest,
    p.value.log = if (none) NA_real_ else s$logtest[["pvalue"]],
    statistic.sc = s$sctest[["test"]], p.value.sc = s$sctest[["pvalue"]],
    statistic.wald = wald,
    p.value.wald = s$waldtest[["pvalue"]],
    statistic.robust = if (is.null(s$robscore)) NA_real_ else s$robscore[["test"]],
    p.value.robust = if (is.null(s$robscore)) NA_real_ else s$robscore[["pvalue"]],
    r.squared = 1 - exp(-logtest / n),
    r.squared.max = if (none) NA_real_ else 1 - exp(2 * x$loglik[1L] / n),
    concordance = unname(conc[1L]), std.error.concordance = unname(conc[2L]),
    logLik = as.numeric(logLik(x)), AIC = stats::AIC(x), BIC = stats::BIC(x),
    # broom's convention, not nobs(): the rows fitted (coxph's
    # linear.predictors, one per row at risk for tt() terms), where nobs()
    # counts the events for BIC.
    nobs = as.integer(if (has_tt(x)) length(x$linear.predictors) else n))
  as_tidy_table(out)
}

# A tibble, as broom returns, when the tibble package is there; a plain data
# frame with the same columns otherwise.
as_tidy_table <- function(df) {
  rownames(df) <- NULL
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

# A fit without a concordance: NA, as broom gives for coxph, unless the fit
# has coefficients and its rows live elsewhere, where the concordance could
# not be computed at the fit; a missing value would then stand for one that
# exists.
glance_no_concordance <- function(x) {
  elsewhere <- inherits(x, c("pelisk_shards", "pelisk_workers", "pelisk_database"))
  if (elsewhere && any(!is.na(fit_coef(x))))
    rows_elsewhere_needs(x, "glance()'s concordance",
                         "fit the data in one process for it, or use tidy()")
  c(NA_real_, NA_real_)
}
