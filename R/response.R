# The fit's response, as the fit used it (nearly equal times merged when
# `timefix` is on).  A fit made with y = FALSE, as coxph's, does not keep
# it: it is then rebuilt from the fit's model frame, as survival's own
# functions rebuild it for a coxph fit (coxph.getdata()).
fit_y <- function(object) {
  y <- object$y
  if (!is.null(y)) return(y)
  mf <- model.frame(object)
  y <- model.response(mf)
  if (!inherits(y, "Surv"))
    pelisk_abort("model", paste(
      "the fit keeps no response (y = FALSE) and its model frame gives none;",
      "refit with y = TRUE"), arg = "y")
  control <- object[["control"]]
  if (is.null(control) || isTRUE(control$timefix)) y <- merge_times(y)
  rows <- attr(mf, "row.names")
  if (length(rows) == nrow(y))
    dimnames(y) <- list(as.character(rows), colnames(y))
  y
}
