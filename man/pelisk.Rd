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
  \item{verbose}{\code{TRUE} to draw the compiled routine's progress bar at
    every iteration.}
}
\details{
  The log partial likelihood is maximised by Newton-Raphson with the
  covariates centred at their means, using the score
  \code{t(x) \%*\% (status + grad_term)} and the information
  \code{t(x) \%*\% wx} from \code{\link{efron_terms}}.  A step that lowers the
  log-likelihood is halved.  Columns that are linear combinations of earlier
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
    centred as \code{coxph} centres it: at \code{means}, with the offset
    (if any) less its mean.}
  \item{means}{the column means of the model matrix, 0 for columns holding
    only -1, 0 and 1 (indicators), as \code{coxph} reports them.}
  \item{model}{the model frame.}
  \item{design}{the stratum descriptor of the fitted rows
    (\code{\link{cox_design}}).}
  \item{assign}{a list giving, for each term, its columns of the model
    matrix.}
  \item{predictor_terms}{the terms of the covariates and offsets alone,
    with the coding of data-dependent terms (\code{poly()} and the like).}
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
