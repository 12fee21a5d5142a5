\name{anova.pelisk}
\alias{anova.pelisk}
\title{Likelihood-Ratio Tables for pelisk Fits}
\description{
  The analysis of deviance of a \code{\link{pelisk}} fit, term by term, or
  of a sequence of nested fits, laid out as \code{anova()} lays it out for
  \code{coxph} fits.
}
\usage{
\method{anova}{pelisk}(object, \dots, test = "Chisq")
}
\arguments{
  \item{object}{a \code{"pelisk"} fit.}
  \item{\dots}{further \code{"pelisk"} fits, each nested in the one before
    it or the one before nested in it, all on the same rows.}
  \item{test}{\code{"Chisq"} for p-values of the likelihood-ratio tests;
    \code{NULL} for none.}
}
\details{
  With one fit, the terms are added one at a time in the order of the
  formula, the strata and the offset held throughout: each smaller model is
  refitted on the fit's own rows, and each row of the table gives its log
  partial likelihood and the likelihood-ratio test against the model before
  it.  The first row is the log partial likelihood at the starting values.

  With several fits, each consecutive pair is tested.  Fits must be on the
  same rows, judged by the rows themselves: the same response values, row
  by row, of rows with the same row names in the data, however each fit
  left its other rows out (\code{subset}, \code{na.action}, or data cut
  beforehand).  This is stricter than \code{coxph}, which compares only the
  numbers of rows, and accepts every pair of fits that \code{coxph}
  compares correctly.  The fits must also be nested: the same strata, offset and case weights, and the
  covariate columns of one within the span of the other's.  Fits that are
  not are refused with an error of class \code{"pelisk_error_model"} whose
  message says which pair and why.

  Fits with a robust variance (a cluster, an id with repeated events,
  fractional case weights or \code{robust = TRUE}) are refused, as
  \code{coxph}'s are, with an error of class \code{"pelisk_error_model"}:
  likelihood-ratio tests take the rows as independent.
}
\value{
  A data frame of class \code{c("anova", "data.frame")} with columns
  \code{loglik}, \code{Chisq}, \code{Df} and \code{Pr(>|Chi|)}, and a
  \code{heading} attribute.
}
\seealso{\code{\link{pelisk}}, \code{\link[survival]{anova.coxph}}}
\examples{
library(survival)
d <- na.omit(lung[, c("time", "status", "age", "ph.ecog", "sex")])
fit <- pelisk(Surv(time, status) ~ age + ph.ecog + strata(sex), data = d)
anova(fit)
small <- pelisk(Surv(time, status) ~ age + strata(sex), data = d)
anova(small, fit)
}
\keyword{survival}
