\name{pelisk}
\alias{pelisk}
\title{Stratified Cox Regression with Efron Ties}
\description{
  Fits a Cox proportional-hazards model to right-censored data, with
  optional strata and offsets, using Efron's approximation for tied failure
  times.  The risk-set sums are computed by the package's compiled routine.
}
\usage{
pelisk(formula, data, weights, subset, na.action, init,
       control = pelisk_control(), ties = c("efron", "breslow", "exact"),
       robust = FALSE, model = FALSE, x = FALSE, tt, method = ties, id,
       verbose = FALSE, ...)
}
\arguments{
  \item{formula}{a formula with a \code{\link[survival]{Surv}} response of the
    right-censored kind, \code{Surv(time, status)}, and covariates on the
    right; \code{\link[survival]{strata}()} terms define strata and
    \code{offset()} terms offsets.  A level \code{NA} of a strata factor
    (see \code{\link{addNA}}) is one more stratum, as in \code{coxph};
    missing values of a strata variable go through \code{na.action} like
    those of any other variable.}
  \item{data}{a data frame in which to find the variables, or
    \code{\link{worker_data}(cl, name)} for data frames that the nodes of a
    cluster hold themselves, fitted without their rows leaving the nodes.}
  \item{subset}{an optional expression selecting the rows to use.}
  \item{na.action}{a function for rows with missing values, as in
    \code{\link{model.frame}}; by default \code{getOption("na.action")}.}
  \item{init}{starting coefficients, one per column of the model matrix;
    zeros by default.}
  \item{control}{settings from \code{\link{pelisk_control}}: the
    iteration settings, \code{timefix} and the engine.  The fit keeps
    them (\code{control}), and \code{anova()} fits its smaller models with
    them.}
  \item{ties, method}{as for \code{coxph}: \code{"efron"}, what pelisk
    fits, is accepted; \code{"breslow"} and \code{"exact"} are an error of
    class \code{"pelisk_error_model"} naming the argument.}
  \item{model, x}{as for \code{coxph}.  The fit always keeps its model
    frame (\code{model}), which its methods use; \code{x = TRUE} adds the
    model matrix of the covariates as \code{x}.}
  \item{weights, robust, tt, id}{\code{coxph}'s arguments for case weights,
    a robust variance, time-transformed terms and subject identifiers, which
    pelisk does not fit: giving one (or \code{robust = TRUE}) is an error of
    class \code{"pelisk_error_argument"} naming it.}
  \item{...}{no further arguments are taken: any other, such as
    \code{coxph}'s \code{cluster} or \code{singular.ok}, is an error naming
    it.}
  \item{verbose}{\code{TRUE} to print one line per iteration (iteration,
    engine, log-likelihood, Newton step or shortened step) and, for the native
    engine, a progress bar for each full evaluation, drawn from R over the
    calls of the compiled routine (which are made quiet).}
}
\details{
  The log partial likelihood is maximised by Newton-Raphson with the
  covariates centred at \code{means} and each scaled by a power of two, so
  that the fit does not depend on their units (a covariate of size
  \eqn{10^{300}} fits as one of size 1).  The score, information and
  log-likelihood come from one of two engines, the compiled routine of
  \code{\link{efron_terms}} or cumulative sums in R, chosen per fit by a cost
  model (see \code{\link{pelisk_control}}).  A step that lowers the
  log-likelihood, or whose log-likelihood, score or information is not
  finite, is shortened toward the last point accepted, by half on the first
  retry and by a growing factor on each further one (as \code{coxph} does),
  so that a start far from the maximum costs a few retries; a non-finite
  value is never taken as convergence.  Starting values whose linear predictor is
  beyond what \code{exp()} represents are an error naming \code{init}.
  Columns that are linear combinations of earlier ones within the risk sets
  (for example a covariate that is constant in every stratum) are aliased:
  their coefficients are \code{NA} and their variances 0, as in
  \code{coxph}.  Aliasing is judged at equal risk scores (no offset, all
  coefficients 0), where it depends on the columns alone and not on the
  starting point or the offset.

  Data without events give a fit as \code{coxph} gives it (coefficients
  \code{NA}, log-likelihood 0, \code{converged = FALSE}) with a warning of
  class \code{"pelisk_warning_data"}, so that loops over resampled data go
  on.  Several \code{strata()} terms define one stratum per combination of
  their values that occurs.

  Times that are equal up to rounding error (\code{0.1 + 0.2} and
  \code{0.3}) are one failure time: with \code{pelisk_control(timefix =
  TRUE)}, the default, the response goes through
  \code{\link[survival]{aeqSurv}} first, which is what \code{coxph} does
  under its default \code{coxph.control(timefix = TRUE)}, so the two see the
  same ties.  With \code{timefix = FALSE} times are compared exactly.  The
  \code{y} of the fit holds the times as they were used.

  A warning is given when the iteration limit is reached, and when a
  coefficient appears to run off to infinity (a further Newton step would
  still change it noticeably).

  Errors and warnings carry condition classes, so that code can catch them
  by class: all have \code{"pelisk_condition"} and \code{"pelisk_error"} or
  \code{"pelisk_warning"}, and one class for their kind.
  \code{"pelisk_error_argument"} is a bad argument, named in the message and
  in the field \code{arg}.  \code{"pelisk_error_model"} is a model pelisk
  does not fit: survival's penalised terms (\code{pspline()},
  \code{ridge()}, \code{frailty()} and any other term whose value has class
  \code{"coxph.penalty"}), \code{cluster()} and \code{tt()} terms; the
  field \code{term} names the term.  \code{"pelisk_error_data"} is data that
  cannot be fitted: no rows (a \code{subset} that leaves none is named), a
  single row, or missing or
  infinite values that \code{na.action} kept (\code{na.pass}) in the
  response, a covariate, the offset or a strata variable (the field
  \code{term} names it).  Counting process or interval data and
  \code{strata()} inside an interaction are refused as a bad
  \code{formula}.  Conditions show the call the user made (for a method,
  the generic's call), not the internal function that raised them.
}
\value{
  An object of class \code{"pelisk"}, a list with
  \item{coefficients}{named coefficients, \code{NA} for aliased columns.}
  \item{var}{their variance matrix, the inverse information (rows and
    columns of aliased coefficients 0).}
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
    only -1, 0 and 1 (indicators), as \code{coxph} reports them; the fit,
    its linear predictors and every method after it centre at these.}
  \item{control}{the \code{\link{pelisk_control}} settings of the fit.}
  \item{residuals}{the martingale residuals, named by row, as
    \code{coxph} keeps them.}
  \item{concordance}{\code{fit$concordance} gives \code{coxph}'s vector
    (concordant, discordant, tied.x, tied.y, tied.xy, concordance, std),
    computed on first use and kept with the fit (in \code{cache}); the
    fit itself does not compute it, since on continuous times it costs
    about as much as the fit.}
  \item{x}{with \code{x = TRUE}, the model matrix of the covariates.}
  \item{cache}{an environment holding the key under which this session
    keeps the fit's state for its methods (see
    \code{\link{pelisk-methods}}) and, once computed, the concordance.}
  \item{model}{the model frame.}
  \item{design}{the stratum descriptor of the fitted rows
    (\code{\link{cox_design}}).}
  \item{assign}{a list giving, for each term, its columns of the model
    matrix.}
  \item{predictor_terms}{the terms of the covariates and offsets alone,
    with the coding of data-dependent terms (\code{poly()} and the like).}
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

## A term pelisk does not fit is refused with a classed error.
tryCatch(pelisk(Surv(time, status) ~ pspline(age), data = lung),
         pelisk_error_model = function(e) conditionMessage(e))
}
\keyword{survival}
