\name{pelisk-model}
\alias{pelisk-model}
\alias{model.frame.pelisk}
\alias{model.matrix.pelisk}
\alias{terms.pelisk}
\alias{formula.pelisk}
\alias{confint.pelisk}
\alias{extractAIC.pelisk}
\title{Model Frame, Matrix, Terms and Intervals of a pelisk Fit}
\description{
  The model frame, the model matrix, the terms and formula, Wald confidence
  intervals for the coefficients and the AIC of a \code{\link{pelisk}} fit,
  as these functions give them for a \code{coxph} fit.
}
\usage{
\method{model.frame}{pelisk}(formula, \dots)
\method{model.matrix}{pelisk}(object, data = NULL,
  contrast.arg = object$contrasts, \dots)
\method{terms}{pelisk}(x, \dots)
\method{formula}{pelisk}(x, \dots)
\method{confint}{pelisk}(object, parm, level = 0.95, \dots)
\method{extractAIC}{pelisk}(fit, scale, k = 2, \dots)
}
\arguments{
  \item{formula, object, x, fit}{a \code{"pelisk"} fit.}
  \item{\dots}{for \code{model.frame}, \code{data}, \code{subset} or
    \code{na.action} to build the frame again from the fitting call with
    those changed; otherwise ignored.}
  \item{data}{a data frame (or a model frame of the fit) to build the model
    matrix from, instead of the fit's own frame.}
  \item{contrast.arg}{contrasts for factors, by default those of the fit.}
  \item{parm}{coefficients to give intervals for, by name or number; all by
    default.}
  \item{level}{the confidence level.}
  \item{scale}{unused, for the generic's sake.}
  \item{k}{the penalty per coefficient.}
}
\details{
  A fit keeps its model frame (\code{fit$model}), its terms and the coding
  of its factors, so \code{model.frame}, \code{model.matrix}, \code{terms}
  and \code{formula} work after the data have gone out of scope.  When
  \code{data}, \code{subset} or \code{na.action} are given, the frame is
  built again from the fitting call in the formula's environment, as for
  \code{coxph}.

  \code{model.matrix} has no intercept and no strata columns; its
  \code{"assign"} attribute numbers each column by its term among the
  formula's term labels, strata included, as \code{coxph}'s does.

  \code{confint} gives Wald intervals for the coefficients (not their
  exponentials); aliased coefficients get \code{NA}.  \code{extractAIC}
  returns the number of estimated coefficients and
  \eqn{-2 \log L + k \cdot edf}, as for \code{coxph}, so that
  \code{\link{step}}-like searches compare pelisk fits as they compare
  \code{coxph} fits.
}
\value{
  \code{model.frame}: a data frame with a \code{"terms"} attribute.
  \code{model.matrix}: a numeric matrix.  \code{terms}: a \code{"terms"}
  object.  \code{formula}: a formula.  \code{confint}: a matrix with one row
  per coefficient and the lower and upper limits.  \code{extractAIC}: a
  numeric vector of length two.
}
\seealso{\code{\link{pelisk}}, \code{\link{pelisk-methods}}}
\examples{
library(survival)
fit <- pelisk(Surv(time, status) ~ age + factor(ph.ecog) + strata(sex),
              data = lung)
head(model.matrix(fit))
dim(model.frame(fit))
formula(fit)
confint(fit, level = 0.9)
extractAIC(fit)
}
\keyword{survival}
