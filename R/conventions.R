# coxph's arguments that shape the fit object rather than the model:
# singular.ok, y and nocenter, checked here and applied by pelisk().

# nocenter: the values a column may hold and still be left uncentred
# (indicators, contrasts), as coxph's argument of that name; NULL centres
# every column.
check_nocenter <- function(nocenter) {
  if (is.null(nocenter)) return(NULL)
  if (!is.numeric(nocenter) || anyNA(nocenter) || !is.null(dim(nocenter)))
    arg_error("nocenter", paste(
      "must be NULL or a numeric vector of the values for which a column",
      "is not centred, such as c(-1, 0, 1)"))
  as.double(nocenter)
}

# A column whose every value is among `nocenter`.
uncentred_column <- function(z, nocenter) {
  if (!length(nocenter)) return(FALSE)
  # A look at the first rows settles most columns.
  head <- z[seq_len(min(length(z), 64L))]
  all(head %in% nocenter) && all(z %in% nocenter)
}

# singular.ok = FALSE: an aliased column is an error, as in coxph, naming
# the columns.
check_singular <- function(fit, singular.ok) {
  if (singular.ok) return(invisible())
  beta <- fit$coefficients
  aliased <- names(beta)[is.na(beta)]
  if (length(aliased) && fit$nevent > 0)
    pelisk_abort("model", sprintf(paste(
      "the model matrix is singular: %s %s aliased with the columns before;",
      "drop %s or set singular.ok = TRUE to have %s reported as NA"),
      paste0("`", aliased, "`", collapse = ", "),
      if (length(aliased) > 1L) "are" else "is",
      if (length(aliased) > 1L) "them" else "it",
      if (length(aliased) > 1L) "them" else "it"),
      arg = "singular.ok", term = aliased[1L])
  invisible()
}
