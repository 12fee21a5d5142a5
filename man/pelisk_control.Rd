\name{pelisk_control}
\alias{pelisk_control}
\title{Settings for pelisk}
\description{Settings for the Newton-Raphson iterations of
  \code{\link{pelisk}} and for how it compares failure times.}
\usage{
pelisk_control(eps = 1e-9, iter.max = 20, timefix = TRUE,
               engine = c("auto", "native", "cumulative"))
}
\arguments{
  \item{eps}{positive number: the iterations stop when the relative change of
    the log partial likelihood after a full Newton step is at most \code{eps}.}
  \item{iter.max}{whole number from 0 to \code{.Machine$integer.max}, the
    largest number of iterations (Newton steps and step halvings together);
    0 evaluates the model at the starting coefficients only.}
  \item{timefix}{\code{TRUE} or \code{FALSE}.  \code{TRUE} merges times
    that are equal up to rounding error (neighbouring distinct times
    whose difference is at most \code{sqrt(.Machine$double.eps)}, either
    absolutely or relative to the mean absolute time) into one time with
    \code{\link[survival]{aeqSurv}}, exactly as
    \code{\link[survival]{coxph.control}(timefix = TRUE)}, the default of
    \code{coxph}, does; \code{FALSE} compares times exactly.}
  \item{engine}{how the score, information and log-likelihood are
    computed: \code{"native"} through the package's compiled risk-set
    routine, \code{"cumulative"} from cumulative sums over the sorted rows,
    or \code{"auto"} (the default) to choose per fit by their cost.}
}
\details{Each setting is checked here, and an error of class
  \code{"pelisk_error_argument"} names the one that is not allowed.}
\value{A list with elements \code{eps}, \code{iter.max}, \code{timefix}
  and \code{engine}.}
\seealso{\code{\link{pelisk}}}
\examples{
pelisk_control(eps = 1e-10, iter.max = 30)

## 3 * 0.1 is not 0.3 in floating point; timefix makes them one time.
library(survival)
d <- data.frame(time = c(3 * 0.1, 0.3, 0.5, 0.7), status = c(1, 1, 1, 0),
                x = c(1, 0, 2, 1))
coef(pelisk(Surv(time, status) ~ x, d))
coef(pelisk(Surv(time, status) ~ x, d, control = pelisk_control(timefix = FALSE)))
}
\keyword{survival}
