\name{pelisk_control}
\alias{pelisk_control}
\title{Settings for pelisk}
\description{Settings for the Newton-Raphson iterations of
  \code{\link{pelisk}}, for how it compares failure times, and the choice
  of the engine that evaluates the model, or of worker processes that hold
  the rows.}
\usage{
pelisk_control(eps = 1e-9, iter.max = 20, timefix = TRUE,
               engine = c("auto", "native", "cumulative"), workers = NULL,
               timing = FALSE)
}
\arguments{
  \item{eps}{positive number: the iterations stop when the relative change of
    the log partial likelihood after a full Newton step is at most \code{eps}.
    A change at the level of the log-likelihood's own rounding also ends the
    iterations, whatever \code{eps} asks for, since no step can do better.}
  \item{iter.max}{whole number from 0 to \code{.Machine$integer.max}, the
    largest number of iterations (Newton steps and shortened steps together);
    0 evaluates the model at the starting coefficients only.}
  \item{timefix}{\code{TRUE} or \code{FALSE}.  \code{TRUE} merges times
    that are equal up to rounding error (neighbouring distinct times
    whose difference is at most \code{sqrt(.Machine$double.eps)}, either
    absolutely or relative to the mean absolute time) into one time with
    \code{\link[survival]{aeqSurv}}, exactly as
    \code{\link[survival]{coxph.control}(timefix = TRUE)}, the default of
    \code{coxph}, does; \code{FALSE} compares times exactly.}
  \item{engine}{how the score, information and log-likelihood are computed:
    \code{"auto"} (the default) picks one of the two below by a cost model
    for each fit; \code{"native"} or \code{"cumulative"} forces one.  Both
    give the same fit to rounding.}
  \item{workers}{\code{NULL} (the default: the fit runs in this session), or
    a cluster of the \pkg{parallel} package
    (\code{parallel::makeCluster()}, PSOCK or FORK, or
    \code{parallelly::makeClusterPSOCK()} for other hosts) whose nodes have
    pelisk installed.  The sorted rows are then sent to the nodes once, in
    blocks, every evaluation of the model runs on them, and the fit keeps no
    per-row data in this session; \code{engine} is not used.  See
    \code{\link{pelisk_workers}} for what is computed where and what each
    method moves between the processes.  A value that is not such a cluster
    is an error of class \code{"pelisk_error_argument"}.}
  \item{timing}{\code{TRUE} or \code{FALSE} (the default).  \code{TRUE}
    records where the fit's time went, as the fit's component
    \code{timing}: a data frame of \code{step} and \code{seconds}
    (elapsed), one row each for the model frame (with the model matrix and
    the checks of the arguments), the design (sorted rows, strata, failure
    times and sorted covariates), the engine (the risk-set index and the
    choice of engine), the aliasing test, every evaluation of the model
    (\code{"evaluation 1 (start)"}, \code{"evaluation 2 (iter 1)"}, \dots, and
    \code{"log-likelihood iter k"} for those of the log-likelihood alone),
    the finish (variance, tests, residuals, robust variance) and the
    concordance.  The steps' seconds add up to the fit's elapsed time.
    \code{FALSE} records nothing and costs nothing.  Fits on workers record
    nothing.}
}
\details{
  \describe{
    \item{native}{the package's compiled routine (see
      \code{\link{efron_terms}}): for each failure time it passes over the
      rows at risk, so its work is the rows at risk of all failure times
      times \eqn{2p + 1} for \eqn{p} coefficients, plus the product of
      \eqn{X} with its result (\eqn{n p^2}).  It is the faster one on small
      data sets with few distinct failure times.  One evaluation is split into
      calls of at most about a tenth of a second each, so that an interrupt
      (Ctrl-C) is honoured promptly.}
    \item{cumulative}{written in R: every risk set is a suffix of its
      stratum, so its sums are running sums over the sorted rows (taken
      first over the rows between consecutive failure times when those are
      few), and the information is \eqn{X' diag(v) X} minus a cross-product
      of one column per failure time; \eqn{O(n p^2)} time and \eqn{O(n p)}
      memory.  It is the faster one on all but small data sets.}
  }
  The cost model estimates the seconds of one evaluation, as measured on
  the machine the package was tuned on (AMD EPYC, R's reference BLAS) over
  shapes from lung size to 400,000 rows: for the native engine
  \eqn{0.13\,\mathrm{ns} \times R (2p + 1) + 1.3\,\mathrm{ns} \times n p^2 + 32\,\mathrm{ns} \times n p + 0.1\,\mathrm{ms} + 1.6\,\mu\mathrm{s} \times \max(s - 1000, 0)},
  with \eqn{R} the rows at risk summed over all failure times and \eqn{s}
  the number of strata, and for the
  cumulative engine
  \eqn{0.65\,\mathrm{ns} \times n p^2 + c \times n p + 80\,\mathrm{ns} \times n + 43\,\mathrm{ns} \times e_t + f},
  with \eqn{e_t} the events tied with another and \eqn{c} 8 ns when the
  rows are first summed between failure times (at most a quarter as many
  groups of rows as rows) and 25 ns otherwise, and \eqn{f} 0.12 ms, or
  0.06 ms for one stratum summed by rows with at most 65,536 rows and fewer
  than 32 columns, whose running sums are read from one layout of the
  stratum made with the risk-set index; the
  constants are the fixed R overhead of an evaluation.  \code{"auto"} takes the cheaper.  Only the
  ratio of the two matters, so the choice holds on other machines as long
  as the compiled routine and R's matrix products keep their relative
  speeds.  In practice the native engine runs only for small data with
  few distinct failure times or several strata (a few hundred to a few
  thousand rows), the cumulative one for everything else: lung-size data
  in one stratum, larger data grouped or continuous, and many
  covariates.

  Either engine scales risk scores by the largest linear predictor of each
  block of failure times (a new block where the predictors at risk fall far
  below those of the block's first risk set), so that no risk total
  underflows or overflows for any finite linear predictor.

  Each setting is checked here, and an error of class
  \code{"pelisk_error_argument"} names the one that is not allowed.
}
\value{A list with elements \code{eps}, \code{iter.max}, \code{timefix},
  \code{engine} and \code{workers}.}
\seealso{\code{\link{pelisk}}, \code{\link{pelisk_workers}}}
\examples{
pelisk_control(eps = 1e-10, iter.max = 30)
pelisk_control(engine = "cumulative")

## 3 * 0.1 is not 0.3 in floating point; timefix makes them one time.
library(survival)
d <- data.frame(time = c(3 * 0.1, 0.3, 0.5, 0.7), status = c(1, 1, 1, 0),
                x = c(1, 0, 2, 1))
coef(pelisk(Surv(time, status) ~ x, d))
coef(pelisk(Surv(time, status) ~ x, d, control = pelisk_control(timefix = FALSE)))
}
\keyword{survival}
