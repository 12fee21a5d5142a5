# The parts of a fit that code written for coxph reads by name.  A pelisk fit
# is a "coxph" object as well, so survival's own functions and the packages
# built on coxph read its components as coxph's; every name coxph uses holds
# what coxph's holds, and pelisk's own parts have names coxph never uses
# (the stratum names are `stratum_labels`, since coxph's `strata` is the
# per-row strata factor of an x = TRUE fit; a name that begins with "strata"
# would be returned by a partially matched fit$strata).

# The stratum of every row of the model frame `mf` as coxph keeps it with
# x = TRUE: the strata() variable itself when there is one, otherwise the
# combination of them labelled as survival's strata(shortlabel = TRUE).
row_strata <- function(mf, vars) {
  if (length(vars) == 1L) return(mf[[vars]])
  survival::strata(mf[, vars], shortlabel = TRUE)
}
