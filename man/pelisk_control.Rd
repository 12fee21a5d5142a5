\name{pelisk_control}
\alias{pelisk_control}
\title{Iteration Settings for pelisk}
\description{Settings for the Newton-Raphson iterations of \code{\link{pelisk}}.}
\usage{
pelisk_control(eps = 1e-9, iter.max = 20)
}
\arguments{
  \item{eps}{positive number: the iterations stop when the relative change of
    the log partial likelihood after a full Newton step is at most \code{eps}.}
  \item{iter.max}{whole number, the largest number of iterations (Newton
    steps and step halvings together); 0 evaluates the model at the starting
    coefficients only.}
}
\value{A list with elements \code{eps} and \code{iter.max}.}
\seealso{\code{\link{pelisk}}}
\examples{
pelisk_control(eps = 1e-10, iter.max = 30)
}
\keyword{survival}
