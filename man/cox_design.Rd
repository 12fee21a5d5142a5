\name{cox_design}
\alias{cox_design}
\alias{print.pelisk_design}
\title{Risk-Set Design of Right-Censored, Stratified Survival Data}
\description{
  Sorts the rows of right-censored survival data by stratum, then by
  ascending time with failures ahead of censored rows at equal times, and
  describes every stratum's rows and failure times in the records that the
  package's compiled routine reads.
}
\usage{
cox_design(time, status, strata = NULL)

\method{print}{pelisk_design}(x, \dots)
}
\arguments{
  \item{time}{finite numeric vector of follow-up times.}
  \item{status}{numeric or logical vector of the same length: 1 (or
    \code{TRUE}) for a failure, 0 (or \code{FALSE}) for a censored row.}
  \item{strata}{\code{NULL} for one stratum, or a vector or factor with one
    value per row, or a list (or data frame) of at least one of them, whose
    interaction defines the strata.  Missing values are not allowed; a
    factor level \code{NA} (\code{\link{addNA}}) is a stratum like any
    other, labelled \code{"NA"}.}
  \item{x}{a \code{"pelisk_design"} object.}
  \item{\dots}{ignored.}
}
\details{
  At a failure time \eqn{t} of a stratum the rows at risk are the rows of
  that stratum with time at least \eqn{t}.  In the sorted order they form one
  run from the first failure at \eqn{t} to the stratum's last row, which is
  the layout the compiled routine walks.  Times are compared exactly
  (\code{\link{pelisk}} first merges times equal up to rounding, see
  \code{\link{pelisk_control}}).  Every row belongs to exactly one
  stratum; inputs that would leave a row out, such as an empty list or a
  data frame without columns, give an error of class
  \code{"pelisk_error_argument"} naming \code{strata}.

  Each stratum record is a list with, in this order, \code{start} and
  \code{end} (integer, 1-based positions of the stratum's first and last
  sorted rows), \code{label} (character), \code{J} (integer, the number of
  distinct failure times) and four double vectors of length \code{J}:
  \code{nfails} (tied failures at each time), \code{start0} (first row at
  risk), \code{start1} and \code{stop1} (first and last failing rows).  Row
  positions count the sorted rows of the whole data set.
}
\value{
  An object of class \code{"pelisk_design"}: a list with \code{order} (the
  permutation that puts the caller's rows into sorted order), \code{strata}
  (the list of stratum records, named by their labels; the single
  stratum of \code{strata = NULL} is labelled \code{"(all)"}), \code{total_fails}
  (integer) and \code{n} (integer, the number of rows).
}
\seealso{\code{\link{efron_terms}}, \code{\link{pelisk}}}
\examples{
time <- c(5, 2, 3, 2, 7, 1, 5)
status <- c(1, 0, 0, 1, 0, 1, 1)
group <- c("a", "a", "b", "a", "a", "b", "a")
d <- cox_design(time, status, group)
d
d$order
str(d$strata$a)
}
\keyword{survival}
