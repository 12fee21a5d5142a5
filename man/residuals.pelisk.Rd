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
    \code{coxph}) to multiply each row's residual by its case weight (the
    deviance residual by the square root of it, see Details); a fit
    without case weights is not changed.  The dfbeta residuals are on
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

  A row whose only risk set is that of its own failure time, when that
  risk set holds nothing but the time's failing rows and they share one
  risk score (an event alone in its risk set, or every row at risk failing
  together), expects exactly one event: its martingale residual is exactly
  0, not a rounding error of the order of 1e-16.

  The deviance residual of a row with martingale residual \eqn{m} and
  \eqn{k} events is \eqn{\mathrm{sign}(m)\sqrt{-2(m + k\log((k - m)/k))}}{sign(m) sqrt(-2 (m + k log((k - m) / k)))},
  the signed root of the Poisson deviance of \eqn{k} events against
  \eqn{k - m} expected; for \eqn{k} of 0 or 1 (every row, and collapsed
  rows with at most one event) this is \code{coxph}'s.  For collapsed
  rows with more events \code{coxph} takes \eqn{k \log(k - m)}{k log(k - m)}, which
  leaves out \eqn{k \log k}{k log k} and can be \code{NaN}.

  Weighted deviance residuals (\code{weighted = TRUE}) are the unweighted
  ones times the square root of the case weight, as \code{glm}'s weighted
  deviance residuals are: their squares add up to the weighted deviance,
  and each is defined whatever the weight.  (\code{coxph} takes instead the
  deviance of the weighted martingale residual, which is \code{NaN} for
  every failing row whose weight times martingale residual is 1 or more.)
  Collapsed, the weight of a group is the mean weight of its rows, which
  is the weight of a subject whose rows share one.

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
