\name{tidy.pelisk}
\alias{tidy.pelisk}
\alias{glance.pelisk}
\title{Tidy Summaries of a pelisk Fit}
\description{
  Methods for the \code{tidy()} and \code{glance()} generics of the
  generics package (which broom re-exports), with the columns broom gives
  for a \code{coxph} fit.  They are registered when the generics package is
  loaded; pelisk does not depend on it.
}
\usage{
\method{tidy}{pelisk}(x, exponentiate = FALSE, conf.int = FALSE,
  conf.level = 0.95, \dots)
\method{glance}{pelisk}(x, \dots)
}
\arguments{
  \item{x}{a \code{"pelisk"} fit.}
  \item{exponentiate}{give the hazard ratios \code{exp(coef)} (and their
    interval) instead of the coefficients.}
  \item{conf.int}{add Wald confidence limits, \code{conf.low} and
    \code{conf.high}.}
  \item{conf.level}{their level.}
  \item{\dots}{ignored.}
}
\details{
  \code{tidy} has one row per coefficient: \code{term}, \code{estimate},
  \code{std.error}, for a robust fit \code{robust.se} (then
  \code{std.error} is the model-based standard error and z comes from the
  robust one, as broom gives them for \code{coxph}), \code{statistic} (the
  Wald z), \code{p.value}, and with
  \code{conf.int = TRUE} \code{conf.low} and \code{conf.high}; with
  \code{exponentiate = TRUE} the estimate and the limits are exponentiated,
  the standard error and z are not.

  \code{glance} has one row: \code{n}, \code{nevent}, the likelihood-ratio,
  score and Wald tests with their p-values (\code{statistic.log},
  \code{p.value.log}, \code{statistic.sc}, \code{p.value.sc},
  \code{statistic.wald}, \code{p.value.wald}; the Wald statistic rounded to
  two decimals as in \code{coxph}'s summary), \code{statistic.robust} and
  \code{p.value.robust} (the robust score test of a robust fit, \code{NA}
  otherwise),
  \code{r.squared} and \code{r.squared.max}, \code{concordance} and
  \code{std.error.concordance}, \code{logLik}, \code{AIC}, \code{BIC} and
  \code{nobs}.

  The convention is broom's \code{glance.coxph} (broom 1.0): every column
  is what that method reports for the \code{coxph} fit of the same model,
  with the same types.  In particular \code{nobs} is the number of rows
  fitted (an integer, the length of \code{coxph}'s linear predictors:
  \code{n}, or for a model with \code{tt()} terms the number of rows at
  risk at the event times), not \code{nobs(fit)}, which counts the events as
  survival's \code{nobs} method for \code{coxph} does and as \code{BIC}
  uses them.

  The result is a tibble when the tibble package is installed, a data frame
  otherwise.
}
\value{A tibble or data frame, as described above.}
\seealso{\code{\link{pelisk}}, \code{\link{summary.pelisk}}}
\examples{
library(survival)
fit <- pelisk(Surv(time, status) ~ age + ph.ecog + strata(sex), data = lung)
if (requireNamespace("generics", quietly = TRUE)) {
  print(generics::tidy(fit, exponentiate = TRUE, conf.int = TRUE))
  print(generics::glance(fit))
}
}
\keyword{survival}
