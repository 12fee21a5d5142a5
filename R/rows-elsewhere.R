# Fits whose rows live elsewhere: on the nodes of a cluster (class
# "pelisk_workers") or in the shards the nodes hold (class "pelisk_shards").
# They are coxph fits like any other, but keep none of coxph's per-row
# components.  Code outside pelisk that reads one of them (survival's
# coxph.getdata() reads fit[["y"]], fitted.coxph() fit$linear.predictors,
# and so on) stops with a classed error that says where the rows are,
# rather than going on with NULL and giving another answer; pelisk's own
# methods read what they need from the nodes.

rows_elsewhere_components <- c("y", "linear.predictors", "residuals", "concordance")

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

# The standard errors of the fitted rows' linear predictors of a fit on
# workers, as predict(se.fit = TRUE) gives them in one process: each node
# forms its rows' covariates less the reference (the means of the row's
# stratum, the sample means or zero) and sends x' V x per row; the
# coordinator sends the variance and the reference values, one row per
# stratum.
workers_row_se <- function(object, reference) {
  w <- object$workers
  V <- fit_var(object)
  V[is.na(V)] <- 0
  centres <- fit_centres(object)
  strata_ref <- length(object$stratum_labels) && reference == "strata"
  ref <- if (strata_ref) {
    if (!is.null(w$stratum_means)) w$stratum_means else workers_stratum_means(object)
  } else if (reference == "zero") {
    matrix(0, 1L, length(centres))
  } else matrix(centres, 1L)
  got <- workers_apply(w$handle, "wk_row_se",
                       common = list(V = V, ref = unname(ref), by_stratum = strata_ref,
                                     sc = w$sc, centres = centres),
                       what = "sending the standard errors of its predictions")
  got <- unlist(got, recursive = FALSE)
  orig <- unlist(lapply(got, `[[`, "orig"), use.names = FALSE)
  se <- unlist(lapply(got, `[[`, "se"), use.names = FALSE)
  se[orig] <- se
  se
}

wk_row_se <- function(e, V, ref, by_stratum, sc, centres) {
  lapply(e$data$blocks, function(b) {
    x <- sweep(sweep(b$xs, 2L, sc, `*`), 2L, centres, `+`)
    x <- x - ref[if (by_stratum) b$stratum else rep.int(1L, nrow(x)), , drop = FALSE]
    list(orig = b$orig, se = sqrt(rowSums((x %*% V) * x)))
  })
}

# What a package built on coxph cannot compute from a fit whose rows live
# elsewhere: a classed error naming the function and where the rows are.
rows_elsewhere_needs <- function(x, what, hint) {
  where <- if (inherits(x, "pelisk_shards")) "in the shards the workers hold"
           else "on the workers"
  pelisk_abort("model", sprintf(paste(
    "%s needs the rows of the fit, which stay %s; %s"), what, where, hint),
    arg = "object")
}

# The terms of a shard fit with the classes of its variables, as the terms
# of a model frame carry them (packages built on coxph read them to tell
# factors from numbers): the shards' own, except for logical and character
# columns, which the shards code as factors.
shards_data_classes <- function(Terms, desc) {
  dc <- desc[[1L]]$classes
  if (is.null(dc)) return(Terms)
  cols <- desc[[1L]]$columns
  for (v in intersect(names(dc), names(cols))) {
    if (cols[[v]]$type %in% c("logical", "character") && !grepl("factor", cols[[v]]$class))
      dc[[v]] <- cols[[v]]$type
  }
  attr(Terms, "dataClasses") <- dc
  Terms
}
