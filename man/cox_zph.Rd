\name{cox_zph}
\alias{cox_zph}
\title{Test of Proportional Hazards for a pelisk Fit}
\description{
  The score test of whether the effect of each term changes with time, and
  the scaled Schoenfeld residuals to plot it, as survival's
  \code{\link[survival]{cox.zph}} gives them for a \code{coxph} fit.
}
\usage{
cox_zph(fit, transform = "km", terms = TRUE, global = TRUE)
}
\arguments{
  \item{fit}{a \code{"pelisk"} fit with at least one covariate.}
  \item{transform}{the time scale \eqn{g(t)}: \code{"km"} (one minus the
    Kaplan-Meier estimate of all rows just before \eqn{t}), \code{"rank"},
    \code{"identity"}, \code{"log"}, or a function of the times.}
  \item{terms}{test each term of the formula as a whole (\code{TRUE}) or
    each coefficient on its own.}
  \item{global}{add the test of all terms together.}
}
\details{
  For each term the covariates \eqn{x g(t)} are added to the model, with
  \eqn{g} centred at its mean over the events, and their score test is
  computed at the fitted coefficients: the score is the sum over failures of
  \eqn{g} times the Schoenfeld residual, and the information is built from
  the Efron-weighted covariances of the risk sets of every failure time.
  Aliased coefficients are left out.

  For a fit of \code{(start, stop]} data the times are the stop times, the
  \code{"km"} scale is that of the rows at risk in their intervals, and
  tied failures are listed in reverse data order, as \code{cox.zph} lists
  them.  With case weights each failure's residual and its share of the
  information count with the weights, as in the fit.

  A fit on workers (\code{pelisk_control(workers = )}) is tested where its
  rows are, with the numbers of the fit in one process (to rounding: about
  1e-13 in the tests, less where the risk sets' covariances keep fewer
  digits) and the same bits on any number of nodes: the nodes form the table of
  risk-set and tie sums of every failure time at the fitted coefficients,
  from which this session takes each time's information and score, and
  send each failing row's covariates for the residuals; the \code{"km"}
  and \code{"rank"} scales come from the nodes' counts of rows at each
  distinct failure time.  A function \code{transform} is applied there to
  the failures' times alone (in data order), so it must give each time's
  value from the time itself, as \code{sqrt} or \code{log} do; one that
  looks at all the times (such as \code{rank}) gives another scale than in
  one process.  \code{survival::cox.zph()} reads the rows from the fit and
  refuses such a fit.

  The scaled Schoenfeld residuals are the residuals multiplied by the
  inverse of the average information per event, plus the coefficient; a
  covariate constant within a stratum has \code{NA} residuals in that
  stratum.
}
\value{
  An object of survival's class \code{"cox.zph"}, so that its
  \code{print}, \code{plot} and \code{[} methods apply: \code{table}
  (chisq, df and p per term, and GLOBAL), \code{x} (the transformed times of
  the events), \code{time}, \code{strata} (for stratified fits), \code{y}
  (scaled Schoenfeld residuals, one row per event, ordered by stratum and
  time), \code{var}, \code{transform} and \code{call}.
}
\seealso{\code{\link[survival]{cox.zph}}, \code{\link[survival]{plot.cox.zph}}}
\examples{
library(survival)
fit <- pelisk(Surv(time, status) ~ age + ph.ecog + strata(sex), data = lung)
zp <- cox_zph(fit)
zp
plot(zp[2])
cox_zph(fit, transform = "rank")$table
}
\keyword{survival}
