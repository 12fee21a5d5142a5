\name{pelisk}
\alias{pelisk}
\title{Stratified Cox Regression with Efron Ties}
\description{
  Fits a Cox proportional-hazards model to right-censored data, with
  optional strata and offsets, using Efron's approximation for tied failure
  times.  The risk-set sums are computed by the package's compiled routine.
}
\usage{
pelisk(formula, data, subset, na.action, init,
       control = pelisk_control(), verbose = FALSE)
}
\arguments{
  \item{formula}{a formula with a \code{\link[survival]{Surv}} response of the
    right-censored kind, \code{Surv(time, status)}, and covariates on the
    right; \code{\link[survival]{strata}()} terms define strata and
    \code{offset()} terms offsets.}
  \item{data}{a data frame in which to find the variables.}
  \item{subset}{an optional expression selecting the rows to use.}
  \item{na.action}{a function for rows with missing values, as in
    \code{\link{model.frame}}; by default \code{getOption("na.action")}.}
  \item{init}{starting coefficients, one per column of the model matrix;
    zeros by default.}
  \item{control}{settings from \code{\link{pelisk_control}}.}
  \item{verbose}{\code{TRUE} to print one line per iteration (iteration,
    engine, log-likelihood, Newton step or halving) and, for the native
    engine, a progress bar for each full evaluation, drawn from R over the
    calls of the compiled routine (which are made quiet).}
}
\details{
  The log partial likelihood is maximised by Newton-Raphson with the
  covariates centred at their means and each scaled by a power of two, so
  that the fit does not depend on their units (a covariate of size
  \eqn{10^{300}} fits as one of size 1).  The score, information and
  log-likelihood come from one of two engines, the compiled routine of
  \code{\link{efron_terms}} or cumulative sums in R, chosen per fit by a cost
  model (see \code{\link{pelisk_control}}).  A step that lowers the
  log-likelihood, or whose log-likelihood, score or information is not
  finite, is halved toward the last point accepted; a non-finite value is
  never taken as convergence.  Starting values whose linear predictor is
  beyond what \code{exp()} represents are an error naming \code{init}.  Columns that are linear combinations of earlier
  ones within the strata (for example a covariate that is constant in every
  stratum) are aliased: their coefficients are \code{NA}, as in
  \code{coxph}.

  Failure times are compared exactly.  (\code{coxph} by default merges
  times that differ only by rounding error, see
  \code{\link[survival]{coxph.control}}; compute such times consistently, for
  example by rounding, when the two should agree.)

  A warning is given when the iteration limit is reached, and when a
  coefficient appears to run off to infinity (a further Newton step would
  still change it noticeably).  Data with no events, a single row, counting
  process or interval data, non-finite covariates and \code{cluster()} or
  \code{tt()} terms give errors.
}
\value{
  An object of class \code{"pelisk"}, a list with
  \item{coefficients}{named coefficients, \code{NA} for aliased columns.}
  \item{var}{their variance matrix, the inverse information.}
  \item{loglik}{the log partial likelihood at the starting and the final
    coefficients.}
  \item{score}{the score test statistic at the starting coefficients.}
  \item{wald.test}{the Wald statistic for the final coefficients against the
    starting ones.}
  \item{iter}{the number of iterations used.}
  \item{converged}{whether the convergence criterion was met.}
  \item{linear.predictors}{the fitted linear predictor of every row used,
    centred at the covariate means (offsets included).}
  \item{means}{the column means of the model matrix.}
  \item{engine, evaluations}{the engine used and the number of full
    evaluations (score and information) of the fit.}
  \item{n, nevent}{the number of rows used and of events.}
  \item{strata}{the stratum labels, or \code{NULL}.}
  \item{call, formula, terms, na.action, y, xlevels, contrasts}{as usual for
    a model fit.}
  See \code{\link{pelisk-methods}} for the methods.
}
\seealso{\code{\link{pelisk-methods}}, \code{\link[survival]{coxph}}}
\examples{
library(survival)
fit <- pelisk(Surv(time, status) ~ age + sex + ph.ecog, data = lung)
fit
pelisk(Surv(time, status) ~ age + ph.ecog + strata(sex), data = lung)
}
\keyword{survival}
