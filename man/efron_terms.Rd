\name{efron_terms}
\alias{efron_terms}
\title{Efron Risk-Set Terms from the Compiled Routine}
\description{
  Computes, for a linear predictor \code{eta}, the per-row gradient term and
  the product of the second-derivative matrix with the covariates for the
  sum of the log Efron denominators over all failure times, by one call of
  the package's compiled routine.
}
\usage{
efron_terms(design, x, eta, verbose = FALSE)
}
\arguments{
  \item{design}{a \code{"pelisk_design"} object from \code{\link{cox_design}}.}
  \item{x}{finite numeric matrix with one row per row of the data, in the
    caller's original order (a numeric vector is taken as one column).}
  \item{eta}{finite numeric vector, the linear predictor of every row, in the
    same order.}
  \item{verbose}{\code{TRUE} to draw the routine's progress bar.}
}
\details{
  With \eqn{w_k = \exp(\eta_k)} and, at a failure time with \eqn{d} tied
  failures, \eqn{D_l = S - l T} (\eqn{S} the sum of \eqn{w} over the rows at
  risk, \eqn{T} the mean \eqn{w} of the failing rows, \eqn{l = 0, \dots, d-1}),
  \code{grad_term} is minus the gradient of \eqn{\sum \log D_l} with respect to
  \code{eta} and \code{wx} is its Hessian times \code{x}.  The Cox score is
  therefore \code{crossprod(x, status + grad_term)} and the information
  \code{crossprod(x, wx)}.

  The routine is called on consecutive groups of failure times, one after
  another into the same results, each call doing at most about a tenth of a
  second of work, so that an interrupt is honoured promptly; the terms are
  added in the same order as by one call.  Each group's risk scores are
  \code{exp(eta)} shifted by the largest \code{eta} of its first risk set
  (a new group begins where the linear predictors at risk fall far below
  that), so no risk score overflows and no risk total underflows, whatever
  the spread of \code{eta}; the results do not depend on the shifts.
  Results that still cannot be represented in double precision (columns of
  \code{x} near the largest double) are an error naming \code{x}.
}
\value{
  A list with \code{grad_term} (numeric vector) and \code{wx} (numeric matrix
  of the shape of \code{x}), both in the caller's row order.
}
\seealso{\code{\link{cox_design}}, \code{\link{pelisk}}}
\examples{
d <- cox_design(c(1, 2, 3), c(1, 0, 0))
r <- efron_terms(d, matrix(c(1, 2, 3)), log(c(1, 1, 2)))
r$grad_term   # -0.25 -0.25 -0.50
r$wx
# Linear predictors far apart: every risk set still counts.
efron_terms(cox_design(1:3, c(1, 1, 1)), matrix(1:3), c(360, 0, 0))$wx
}
\keyword{survival}
