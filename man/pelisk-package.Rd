\name{pelisk-package}
\alias{pelisk-package}
\docType{package}
\title{Stratified Cox Regression with Efron Ties}
\description{
  Fits stratified Cox proportional-hazards models with Efron's handling of
  tied failure times.  \code{\link{cox_design}} sorts the data and describes
  the risk sets, \code{\link{efron_terms}} calls the compiled routine that
  accumulates the risk-set sums, and \code{\link{pelisk}} fits the model by
  Newton-Raphson.
}
\seealso{\code{\link{pelisk}}}
\keyword{package}
