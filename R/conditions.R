# Conditions raised by the package.  Every error and warning carries the base
# class "pelisk_condition", "pelisk_error" or "pelisk_warning", and one class
# for its kind, so that callers catch them by class rather than by text:
#
#   pelisk_error_argument   an argument is not what it must be (field `arg`)
#   pelisk_error_model      a model pelisk does not fit (fields `term`, the
#                           formula term that is the cause, and `arg`)
#   pelisk_error_data       the data cannot be fitted as they are (no rows,
#                           one row, no events, values that na.action kept
#                           but no fit can use; field `term` names the
#                           variable when one is the cause)
#   pelisk_error_fit        the iteration cannot go on (for example initial
#                           values whose risk scores overflow; field `arg`)
#   pelisk_error_worker     a worker process of a fit on a cluster died,
#                           failed, did not reply in time or replied for
#                           another (fields `worker`, `pid`, `doing`,
#                           `fault`, `remote`; workers.R)
#   pelisk_warning_convergence  the fit stopped short of the maximum
#   pelisk_warning_fit          the fit ended, but a result is doubtful
#                               (infinite coefficient, no variances)
#   pelisk_warning_data         the data allow no estimate (no events)
#   pelisk_warning_model        a result that is seldom what is wanted
#                               (a curve at the means of interactions)
#   pelisk_warning_argument     an argument that is dropped
#
# Each condition shows the call the user made (the outermost call of a
# pelisk function or method on the stack), not the internal helper that
# raised it.

pelisk_condition <- function(kind, message, type = c("error", "warning"), ...) {
  type <- match.arg(type)
  fields <- list(...)
  structure(c(list(message = message, call = user_call()), fields),
            class = c(paste0("pelisk_", type, "_", kind), paste0("pelisk_", type),
                      "pelisk_condition", type, "condition"))
}

pelisk_abort <- function(kind, message, ...) {
  stop(pelisk_condition(kind, message, "error", ...))
}

pelisk_warn <- function(kind, message, ...) {
  warning(pelisk_condition(kind, message, "warning", ...))
}

# The usual case: "`arg` <what it must be>".
arg_error <- function(arg, what) {
  pelisk_abort("argument", sprintf("`%s` %s", arg, what), arg = arg)
}

# The outermost call on the stack of a function of this package: the call
# the user typed (for a method, the generic's call as dispatched).
user_call <- function() {
  ns <- topenv(environment(user_call))
  n <- sys.nframe()
  for (i in seq_len(n)) {
    fn <- sys.function(i)
    if (is.function(fn) && identical(topenv(environment(fn)), ns))
      return(dispatched_call(i))
  }
  NULL
}

# The call of frame i, or of the generic that dispatched to it when frame i
# is a method (predict.pelisk called through predict()).
dispatched_call <- function(i) {
  call <- sys.call(i - 1L)
  here <- sys.call(i)
  if (i > 1L && is.call(call) && is.call(here)) {
    name <- deparse1(here[[1L]])
    generic <- sub("^.*::", "", deparse1(call[[1L]]))
    if (startsWith(name, paste0(generic, "."))) return(call)
  }
  here
}
