\name{get_statistic.pelisk}
\alias{get_statistic.pelisk}
\alias{find_statistic.pelisk}
\title{A pelisk Fit in the Packages Built Around coxph}
\description{
  A pelisk fit is of class \code{c("pelisk", "coxph")} with the components
  of a \code{coxph} fit, so survminer, riskRegression, pec, car, emmeans,
  broom, forestmodel, finalfit and the like take it as they take a
  \code{coxph} fit.  insight, which parameters, performance and
  modelsummary read models through, also needs to be told what the
  coefficients' test statistic is; these two methods tell it, and are
  registered when insight is loaded (pelisk does not depend on it).
}
\usage{
\method{get_statistic}{pelisk}(x, \dots)
\method{find_statistic}{pelisk}(x, \dots)
}
\arguments{
  \item{x}{a \code{"pelisk"} fit.}
  \item{\dots}{ignored.}
}
\value{
  \code{get_statistic}: a data frame with one row per coefficient,
  \code{Parameter} (the coefficient's name) and \code{Statistic} (its Wald
  z: the coefficient over its standard error, the robust one for a robust
  fit; \code{NA} for an aliased coefficient), with attribute
  \code{"statistic"} equal to \code{"z-statistic"}, as insight gives for a
  \code{coxph} fit.  parameters' p-values for a Cox model square the
  statistic so marked and take a chi-square tail area on one degree of
  freedom, the normal two-sided p-value of \code{summary()}.

  \code{find_statistic}: \code{"z-statistic"}, so that insight's Wald
  intervals take normal quantiles (in insight versions where
  \code{find_statistic} is a generic).
}
\seealso{
  \code{vignette("coxph-tools", package = "pelisk")}, which takes one fit
  through a forest plot, adjusted curves, risks at fixed times and model
  tables.
}
\examples{
fit <- pelisk(survival::Surv(time, status) ~ age + sex + ph.ecog,
              data = survival::lung)
if (requireNamespace("insight", quietly = TRUE))
  print(insight::get_statistic(fit))
if (requireNamespace("parameters", quietly = TRUE))
  print(parameters::model_parameters(fit, exponentiate = TRUE))
}
