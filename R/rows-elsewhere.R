# Fits whose rows live elsewhere: on the nodes of a cluster (class
# "pelisk_workers") or in the shards the nodes hold (class "pelisk_shards").
# They are coxph fits like any other, but keep none of coxph's per-row
# components.  Code outside pelisk that reads one of them (survival's
# coxph.getdata() reads fit[["y"]], fitted.coxph() fit$linear.predictors,
# and so on) stops with a classed error that says where the rows are,
# rather than going on with NULL and giving another answer; pelisk's own
# methods read what they need from the nodes.

rows_elsewhere_components <- c("y", "linear.predictors", "residuals")

# TRUE when the frame `env` belongs to pelisk's own code.
called_from_pelisk <- function(env) {
  identical(topenv(env), asNamespace("pelisk"))
}

rows_elsewhere_error <- function(x, name) {
  where <- if (inherits(x, "pelisk_shards")) "in the shards the workers hold"
           else "on the workers"
  pelisk_abort("model", sprintf(paste(
    "fit$%s: the fit's rows stay %s, so it has no `%s`; pelisk's methods",
    "(residuals(), predict(), survfit(), cox_zph(), concordance()) fetch what",
    "they need there, but code that reads the rows from the fit itself",
    "cannot run on it; fit the data in one process for that"),
    name, where, name), arg = "object", component = name)
}

# Stops when code outside pelisk reads a per-row component the fit does not
# keep: y, linear.predictors, residuals, and the offset of a model that has
# one (coxph's fit$offset is the offset of every row).
rows_elsewhere_get <- function(x, name, caller) {
  if (!is.character(name) || length(name) != 1L || called_from_pelisk(caller))
    return(invisible())
  rowwise <- name %in% rows_elsewhere_components ||
    (name == "offset" && !is.null(attr(.subset2(x, "terms"), "offset")))
  if (rowwise && is.null(.subset2(x, name))) rows_elsewhere_error(x, name)
  invisible()
}

# `$` as for a list, except that fit$offset is not a partial match of
# pelisk's own offset_mean: a fit without an offset has none, as coxph's.
rows_elsewhere_dollar <- function(x, name) {
  .subset2(x, name, exact = identical(name, "offset"))
}

`[[.pelisk_workers` <- function(x, i, ...) {
  rows_elsewhere_get(x, i, parent.frame())
  NextMethod()
}

`[[.pelisk_shards` <- `[[.pelisk_workers`

`$.pelisk_shards` <- function(x, name) {
  rows_elsewhere_get(x, name, parent.frame())
  rows_elsewhere_dollar(x, name)
}

# coxph's fitted() is the linear predictor of each fitted row: the nodes
# send theirs.
fitted.pelisk_workers <- function(object, ...) {
  workers_rows(object, "lp", "sending its linear predictors")$lp
}

fitted.pelisk_shards <- function(object, ...) shards_need_rows("fitted()")
