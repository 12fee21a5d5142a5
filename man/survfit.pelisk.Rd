\name{survfit.pelisk}
\alias{survfit.pelisk}
\title{Survival Curves after a pelisk Fit}
\description{
  Predicted survival curves for the covariate means or for each row of new
  data, one per stratum, as \code{survfit} gives them for a
  \code{\link[survival]{coxph}} fit with Efron ties, in survival's
  \code{"survfit"} class so that its \code{print}, \code{summary},
  \code{quantile}, \code{plot} and \code{lines} methods apply.
}
\usage{
\method{survfit}{pelisk}(formula, newdata, se.fit = TRUE, conf.int = 0.95,
        individual = FALSE, stype = 2, ctype,
        conf.type = c("log", "log-log", "plain", "none", "logit", "arcsin"),
        censor = TRUE, start.time, id, influence = FALSE,
        na.action = na.pass, type, \dots)
}
\arguments{
  \item{formula}{a \code{"pelisk"} fit (the name is that of the generic).}
  \item{newdata}{optional data frame (or named numeric vector) of covariate
    values, one curve per row.  If it holds the strata variables, each row
    gets the curve of its own stratum; otherwise each row gets a curve in
    every stratum.  A model without covariates or offset has one curve
    whatever the rows of \code{newdata}.}
  \item{se.fit}{\code{TRUE} for standard errors and confidence limits.}
  \item{conf.int}{the level of the confidence limits.}
  \item{conf.type}{the scale on which the limits are symmetric.}
  \item{ctype}{2 (the default for an Efron fit): Efron increments of the
    cumulative hazard; 1 (the default for a fit with
    \code{ties = "breslow"}): Breslow (Nelson-Aalen type) increments.}
  \item{stype}{must be 2: survival is \code{exp(-cumulative hazard)}.}
  \item{censor}{\code{FALSE} to keep only the times with events.}
  \item{start.time}{optional time: curves conditional on survival to it,
    from the rows still at risk then (for \code{(start, stop]} data, the
    rows whose stop time is at or after it).  A stratum left without rows gets an
    empty curve (\code{strata} 0, \code{n} 0), as for \code{coxph}.}
  \item{id}{for a fit of \code{Surv(start, stop, event)} data: a variable
    of \code{newdata} naming the subject of each row.  The rows of
    \code{newdata} are then \code{(start, stop]} intervals with their
    covariates, and each subject gets one curve along its covariate path,
    as \code{survfit.coxph} gives it: through each row's interval, the
    hazard of the fit's times in it scaled by that row's risk score, on the
    time elapsed within the rows' intervals.}
  \item{individual}{\code{TRUE}: as \code{id}, with all rows of
    \code{newdata} one subject.}
  \item{influence}{not available for pelisk fits; giving it is an error.}
  \item{na.action}{missing-value rule for \code{newdata}; when not given,
    rows with missing values are dropped, as \code{coxph}'s method does.}
  \item{type}{an older way of choosing \code{stype} and \code{ctype}, as
    for \code{coxph}.}
  \item{\dots}{ignored.}
}
\details{
  The baseline cumulative hazard of each stratum is the Efron estimate at
  the covariate means (\code{formula$means}) and the mean offset: at a
  failure time with \eqn{d} tied events it increases by
  \eqn{\sum_{l=0}^{d-1} 1/D_l}, \eqn{D_l = S - l T}, with \eqn{S} the sum of
  the risk scores at risk and \eqn{T} the mean risk score of the tied rows.
  A curve for covariates \eqn{z} scales it by \eqn{\exp((z - \bar x)\beta)}.
  The variance of the curve's cumulative hazard is that of the estimate for
  fixed coefficients, \eqn{\sum 1/D_l^2}, plus \eqn{d' V d}, where \eqn{V}
  is the coefficients' variance and \eqn{d} the cumulative sum of the
  increments times \eqn{z} less the Efron mean covariates at risk.
  \code{std.err} is the standard error of the cumulative hazard, which is
  that of \code{log(surv)}.

  For \code{(start, stop]} data a row is at risk at the times \eqn{t}
  with start \eqn{< t \le} stop, and \code{n.risk} counts those rows.
  With case weights the sums over the risk sets are weighted, each time's
  increments count with the mean weight of its failing rows, and
  \code{n.risk}, \code{n.event} and \code{n.censor} are sums of weights,
  as for \code{coxph}; the curve without \code{newdata} is at the weighted
  mean offset.

  \code{survival::basehaz()} does not accept a pelisk fit, because it
  checks for class \code{"coxph"}; \code{survfit(fit, se.fit = FALSE)} gives
  the same cumulative hazard, in its \code{cumhaz} and \code{time}
  components.
}
\value{
  An object of class \code{c("survfitcox", "survfit")} with the components
  of survival's \code{survfit} object for a Cox model: \code{n},
  \code{time}, \code{n.risk}, \code{n.event}, \code{n.censor}, \code{surv},
  \code{cumhaz}, \code{strata} (for several strata), and with
  \code{se.fit = TRUE} \code{std.err}, \code{std.chaz}, \code{logse},
  \code{lower}, \code{upper}, \code{conf.type} and \code{conf.int}; and
  \code{call}.  For several curves \code{surv}, \code{cumhaz} and
  \code{std.err} are matrices with a column per row of \code{newdata}.
}
\seealso{\code{\link{pelisk}}, \code{\link[survival]{survfit.coxph}},
  \code{\link[survival]{survfit.object}}}
\examples{
library(survival)
fit <- pelisk(Surv(time, status) ~ age + ph.ecog + strata(sex), data = lung)
sf <- survfit(fit)
sf
summary(sf, times = c(180, 365))
plot(sf, col = 1:2, xlab = "days", ylab = "survival")
new <- data.frame(age = c(55, 70), ph.ecog = c(0, 2), sex = c(1, 2))
lines(survfit(fit, newdata = new), col = 3:4, lty = 2)
quantile(survfit(fit, newdata = new))
}
\keyword{survival}
