\name{pelisk-methods}
\alias{pelisk-methods}
\alias{print.pelisk}
\alias{summary.pelisk}
\alias{print.summary.pelisk}
\alias{coef.pelisk}
\alias{vcov.pelisk}
\alias{logLik.pelisk}
\alias{nobs.pelisk}
\title{Methods for Fitted pelisk Models}
\description{
  Printing, summaries, coefficients, variances and log-likelihood of a model
  fitted by \code{\link{pelisk}}.
}
\usage{
\method{print}{pelisk}(x, digits = max(1L, getOption("digits") - 3L),
  signif.stars = FALSE, \dots)
\method{summary}{pelisk}(object, conf.int = 0.95, \dots)
\method{print}{summary.pelisk}(x, digits = max(getOption("digits") - 3L, 3L),
  signif.stars = getOption("show.signif.stars"), \dots)
\method{coef}{pelisk}(object, \dots)
\method{vcov}{pelisk}(object, \dots)
\method{logLik}{pelisk}(object, \dots)
\method{nobs}{pelisk}(object, \dots)
}
\arguments{
  \item{x, object}{a \code{"pelisk"} fit (or its summary, for printing).}
  \item{digits}{significant digits to print.}
  \item{signif.stars}{show significance stars, as \code{coxph}'s print
    methods do by default: not in \code{print}, in the summary's.}
  \item{conf.int}{level of the confidence intervals for \code{exp(coef)}.}
  \item{\dots}{passed to \code{\link{printCoefmat}} by the print methods,
    otherwise ignored.}
}
\details{
  \code{print} shows the coefficient table (coef, exp(coef), se(coef), z, p)
  and the likelihood-ratio test; \code{summary} adds confidence intervals for
  \code{exp(coef)} and the Wald and score tests.  A fit with a robust
  variance shows, as \code{coxph} does, both standard errors (se(coef) the
  model-based one, robust se the robust one, from which z, p and the
  confidence intervals come), the robust score test after the score test
  (\code{summary}'s \code{robscore}, with \code{used.robust}) and a note
  that the likelihood-ratio and score tests assume independent rows within
  a cluster; \code{vcov} and \code{confint} use the robust variance.
  Both print character for character as \code{coxph}'s methods print the
  same model (the p-values of the coefficient table are the chi-square tail
  of z^2, as \code{coxph}'s).  \code{summary} has the components of
  \code{coxph}'s summary, in its order, and \code{strata} and \code{iter};
  its \code{waldtest} statistic is rounded to two decimals as
  \code{coxph}'s is (its p-value is from the exact statistic, which the fit
  keeps as \code{wald.test}).

  \code{logLik} returns the final log partial likelihood with \code{df} the
  number of estimated coefficients and \code{nobs} the number of events, so
  \code{AIC} and \code{BIC} agree with those of \code{coxph}; \code{nobs}
  likewise returns the number of events.

  The methods that follow a fit (predictions, residuals, survival curves,
  the concordance, \code{anova()}, \code{cox_zph()}) draw from one fitted
  state: the model matrix rebuilt from the fit's model frame, the
  covariates sorted and centred at \code{means}, the linear predictor, the
  risk-set index (taken over from the fit) and the Efron terms of every
  failure time.  Each part is made on first use and kept for the fit in a
  small cache of the R session (the states of the last two fits used), so
  that a second method does not make it again; the fit object itself holds
  no copy of the covariates.  The state goes when the fit is garbage
  collected, and a fit read back with \code{readRDS()} or sent to another
  process makes its state again on first use.
}
\value{
  \code{coef}: named coefficients.  \code{vcov}: their variance matrix.
  \code{logLik}: a \code{"logLik"} object.  \code{nobs}: an integer.
  \code{summary}: an object of class
  \code{c("summary.pelisk", "summary.coxph")}.
}
\seealso{\code{\link{pelisk}}, \code{\link{predict.pelisk}}}
\examples{
library(survival)
fit <- pelisk(Surv(time, status) ~ age + sex, data = lung)
summary(fit)
coef(fit)
AIC(fit)
}
\keyword{survival}
