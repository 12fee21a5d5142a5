# Methods for the packages built around coxph.  A pelisk fit is a coxph fit
# to them (its class, its components), so most need nothing from pelisk;
# what they learn from a table of class names, which "pelisk" is not in, is
# given here.  None of these packages is imported: the methods are
# registered in NAMESPACE as S3method(pkg::generic, pelisk), which R does
# only when that package is loaded.

# insight (hence parameters, performance and modelsummary) reads the Wald
# statistic of each coefficient through get_statistic(), and parameters'
# p_value() for a Cox model squares it and takes a chi-square tail area
# only when the statistic is marked "z-statistic"; unmarked, the z itself
# would be taken as a chi-square and every p-value would be wrong.  The
# statistic is coxph's: the coefficient over its standard error (the robust
# one for a robust fit), NA for an aliased coefficient.
get_statistic.pelisk <- function(x, ...) {
  out <- data.frame(Parameter = gsub("`", "", names(x$coefficients), fixed = TRUE),
                    Statistic = wald_z(x), stringsAsFactors = FALSE,
                    row.names = NULL)
  attr(out, "statistic") <- find_statistic.pelisk(x)
  out
}

# insight's find_statistic() is a generic in its later versions, where the
# degrees of freedom of a Wald interval follow from it: "z-statistic" gives
# the normal quantiles coxph's intervals use, not a t with n - p df.
find_statistic.pelisk <- function(x, ...) "z-statistic"

wald_z <- function(x) {
  beta <- x$coefficients
  if (!length(beta)) return(numeric())
  unname(beta / sqrt(diag(as.matrix(x$var))))
}

# riskRegression (hence pec's predictions and Score()) rebuilds the model
# frame from fit$y and fit$x, and refuses a fit without them in a message of
# its own: a fit whose rows live elsewhere has neither, and says so.
coxModelFrame.pelisk_workers <- function(object, ...) {
  rows_elsewhere_needs(object, "riskRegression's model frame (fit$y, fit$x)",
                       "fit the data in one process with x = TRUE for it")
}

coxModelFrame.pelisk_shards <- coxModelFrame.pelisk_workers

# emmeans rebuilds the data from the fit's call; the call of a shard fit
# names data that stay on the workers, so the grid's data must be given.
recover_data.pelisk_shards <- function(object, data = NULL, ...) {
  if (is.null(data))
    rows_elsewhere_needs(object, "emmeans' reference grid",
                         "give the data of the grid as `data =`")
  # emmeans calls this through do.call(), where NextMethod() finds no
  # generic: dispatch again on the classes of a fit in one process.
  class(object) <- setdiff(class(object), "pelisk_shards")
  emmeans::recover_data(object, data = data, ...)
}

# performance's RMSE is the root mean square of the fit's residuals; where
# it cannot get them it leaves the column out of its table.  A fit on
# workers gets them from its nodes, and a stopped cluster is an error before
# the table is made; a shard fit has none to give, so it is an error unless
# the metrics asked for leave the RMSE out.
model_performance.pelisk_workers <- function(model, metrics = "all", ...) {
  if (performance_wants_rmse(metrics))
    workers_rows(model, "status", "sending its residuals")
  NextMethod()
}

model_performance.pelisk_shards <- function(model, metrics = "all", ...) {
  if (performance_wants_rmse(metrics))
    rows_elsewhere_needs(model, "performance's RMSE", paste(
      "ask for the other metrics by name, for example",
      "metrics = c(\"AIC\", \"BIC\", \"R2\")"))
  NextMethod()
}

performance_wants_rmse <- function(metrics) {
  m <- toupper(metrics)
  any(m %in% c("ALL", "COMMON", "RMSE"))
}
