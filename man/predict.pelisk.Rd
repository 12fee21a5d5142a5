\name{predict.pelisk}
\alias{predict.pelisk}
\title{Predictions from a pelisk Fit}
\description{
  Linear predictors, relative risks, terms of the linear predictor, expected
  numbers of events and survival probabilities, with standard errors, for
  the fitted rows or for new data, as \code{predict} gives them for a
  \code{\link[survival]{coxph}} fit.
}
\usage{
\method{predict}{pelisk}(object, newdata,
        type = c("lp", "risk", "expected", "terms", "survival"),
        se.fit = FALSE, na.action = na.pass, terms = names(object$assign),
        collapse, reference = c("strata", "sample", "zero"), \dots)
}
\arguments{
  \item{object}{a \code{"pelisk"} fit.}
  \item{newdata}{optional data frame of rows to predict for.  It needs the
    covariates and offset variables; the strata variables as well when the
    prediction depends on the stratum (\code{reference = "strata"} for a
    stratified model, and types \code{"expected"} and \code{"survival"}), and
    the response (time and status, or start, stop and event for a fit of
    \code{(start, stop]} data) for types \code{"expected"} and
    \code{"survival"}.
    Factors, \code{poly()}, \code{splines::ns()}, \code{scale()} and
    similar terms are coded as in the fitting data, so a single row works.}
  \item{type}{\code{"lp"}, the linear predictor; \code{"risk"}, its
    exponential; \code{"terms"}, a matrix with the part of the linear
    predictor each term contributes; \code{"expected"}, the expected number
    of events up to the row's time (for \code{(start, stop]} data, over the
    row's interval), given its covariates and stratum;
    \code{"survival"}, \code{exp(-expected)}.}
  \item{se.fit}{\code{TRUE} to return standard errors as well.}
  \item{na.action}{the missing-value rule for \code{newdata}.}
  \item{terms}{for \code{type = "terms"}, the terms to return (names or
    numbers).}
  \item{collapse}{optional grouping vector: predictions are summed within
    groups (and variances added).}
  \item{reference}{the covariate values the linear predictor is relative
    to: the means within each stratum (the default), the sample means, or
    zero.  For \code{type = "terms"} the default is \code{"sample"}.}
  \item{\dots}{ignored.}
}
\details{
  As for \code{coxph}, the fit centres covariates at their means, except
  columns holding only -1, 0 and 1 (\code{object$means}), and centres the
  offset at its mean; \code{object$linear.predictors} is the linear
  predictor so centred.  Standard errors of \code{"lp"} and \code{"terms"}
  come from the coefficients' variance; that of \code{"risk"} is the
  standard error of the linear predictor times the square root of the risk,
  as \code{coxph} reports it.  Standard errors of \code{"expected"} add the
  variance of the Efron estimate of the cumulative hazard to that of the
  coefficients (for a fit with \code{ties = "breslow"}, of the Breslow
  estimate); for \code{(start, stop]} data, the difference of the two at
  the ends of the row's interval.  With case weights, the strata means of
  \code{reference = "strata"} are weighted means.  Aliased coefficients
  count as zero.

  Without \code{newdata} the results are padded by the fit's
  \code{na.action} (for example \code{\link{na.exclude}}); with it, by
  \code{na.action}.

  Differences from \code{coxph}: for \code{type = "expected"} with new
  data and an offset, the offset is added to the linear predictor before
  the exponential is taken; and the standard error of the expected events
  of new \code{(start, stop]} rows is computed as for the fitted rows, so
  that a fitted row given as new data gets its own standard error
  (\code{coxph}'s differs from the one it gives the fitted row).
}
\value{
  A vector (a matrix for \code{type = "terms"}, with attribute
  \code{"constant"}), or with \code{se.fit = TRUE} a list with components
  \code{fit} and \code{se.fit}.
}
\seealso{\code{\link{pelisk}}, \code{\link[survival]{predict.coxph}}}
\examples{
library(survival)
fit <- pelisk(Surv(time, status) ~ age + ph.ecog + strata(sex), data = lung)
head(predict(fit))
new <- data.frame(age = c(50, 70), ph.ecog = c(0, 2), sex = c(1, 2))
predict(fit, new, type = "risk", se.fit = TRUE)
predict(fit, new, reference = "sample")
}
\keyword{survival}
