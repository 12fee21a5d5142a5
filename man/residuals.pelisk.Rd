\name{residuals.pelisk}
\alias{residuals.pelisk}
\title{Residuals of a pelisk Fit}
\description{
  Martingale, deviance, score, Schoenfeld, dfbeta, dfbetas, scaled
  Schoenfeld and partial residuals, as \code{residuals} gives them for a
  \code{\link[survival]{coxph}} fit with Efron ties.
}
\usage{
\method{residuals}{pelisk}(object,
          type = c("martingale", "deviance", "score", "schoenfeld", "dfbeta",
                   "dfbetas", "scaledsch", "partial"),
          collapse = FALSE, weighted = (type \%in\% c("dfbeta", "dfbetas")),
          \dots)
}
\arguments{
  \item{object}{a \code{"pelisk"} fit.}
  \item{type}{the kind of residual.}
  \item{collapse}{optional grouping vector, one value per row of the
    (padded) result: residuals are summed within groups, for example per
    subject.}
  \item{weighted}{\code{TRUE} (the default for dfbeta and dfbetas, as in
    \code{coxph}) to multiply each row's residual by its case weight; a
    fit without case weights is not changed.  The dfbeta residuals are on
    the model-based variance (\code{naive.var} of a robust fit), so those
    of a robust fit summed within its clusters (\code{collapse}) give the
    robust variance as their cross-product.}
  \item{\dots}{ignored.}
}
\details{
  All types come from the Efron terms of the failure times at the final
  coefficients.  The martingale residual of a row is its status plus its
  gradient term from the compiled routine, that is, its status less its
  expected number of events.  The Schoenfeld residual of a failing row is
  its covariate vector less the Efron-weighted mean over the tied events of
  the covariates at risk; the score residual adds to it the row's share of
  every risk set it belongs to; dfbeta is the score residual times the
  variance matrix, and dfbetas divides that by the coefficients' standard
  errors.  Scaled Schoenfeld residuals are \code{nevent} times the
  Schoenfeld residuals times the variance matrix, plus the coefficients.
  Partial residuals are the martingale residuals plus
  \code{predict(object, type = "terms")}.

  Martingale, deviance, score, dfbeta, dfbetas and partial residuals have a
  row per row of the data, padded with \code{NA} under
  \code{\link{na.exclude}}, and are named by the model frame's row names.
  Schoenfeld residuals have a row per event, in order of stratum and time,
  named by the event times, with an attribute \code{"strata"} giving the
  number of events per stratum for a stratified model.  Aliased
  coefficients count as zero.
}
\value{
  A vector (one covariate, or the martingale and deviance types) or a
  matrix with a column per coefficient.
}
\seealso{\code{\link{pelisk}}, \code{\link[survival]{residuals.coxph}}}
\examples{
library(survival)
fit <- pelisk(Surv(time, status) ~ age + ph.ecog + strata(sex), data = lung,
              na.action = na.exclude)
mres <- residuals(fit)
plot(lung$age, mres, xlab = "age", ylab = "martingale residual")
head(residuals(fit, type = "schoenfeld"))
head(residuals(fit, type = "dfbeta"))
}
\keyword{survival}
