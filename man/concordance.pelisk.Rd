\name{concordance.pelisk}
\alias{concordance.pelisk}
\title{Concordance of a pelisk Fit}
\description{
  Harrell's concordance between the linear predictor of a
  \code{\link{pelisk}} fit and the survival times, with its variance: the
  method for survival's \code{\link[survival]{concordance}} generic, giving
  what that generic gives for the \code{coxph} fit of the same model.
}
\usage{
\method{concordance}{pelisk}(object, \dots, newdata = NULL, cluster = NULL,
  ymin = NULL, ymax = NULL, timewt = c("n", "S", "S/G", "n/G2", "I"), influence = 0,
  ranks = FALSE, timefix = TRUE, keepstrata = 10)
}
\arguments{
  \item{object}{a \code{"pelisk"} fit.}
  \item{\dots}{further \code{"pelisk"} fits on the same rows, to compare
    their concordances (their covariance comes from the per-row influence of
    each).}
  \item{newdata}{optional data frame holding the response, the covariates
    and the strata, in which to compute the concordance instead of the
    fitting data; rows with missing values are left out.}
  \item{cluster}{optional clusters, one per row used: the variance then
    counts each cluster as one unit.  By default, as for \code{coxph}, the
    clusters of the fit's call (a \code{cluster()} term or the
    \code{cluster} argument), and none on \code{newdata}.  The case weights
    of a weighted fit count too.}
  \item{ymin, ymax, timewt, influence, ranks, keepstrata}{as for
    \code{\link[survival]{concordancefit}}: a lower and an upper limit of
    the times compared, the weight of each failure time (the number at
    risk \code{"n"}, \code{"S"}, \code{"S/G"}, \code{"n/G2"} or equal
    weights \code{"I"}), the influence returned (1 each row's
    \code{dfbeta}, 2 its influence on each count, 3 both), the failures'
    rank residuals, and whether to keep the counts per stratum (\code{TRUE},
    \code{FALSE} or the largest number of strata kept).  For fits of
    \code{(start, stop]} data \code{timewt} must be \code{"n"}, and
    \code{"I"} with more than ten strata needs \code{keepstrata = TRUE}
    (survival counts them as one stratum of \code{(start, stop]} rows).}
  \item{timefix}{apply survival's \code{\link[survival]{aeqSurv}} rule for
    nearly tied times to the response of \code{newdata}.}
}
\details{
  A larger linear predictor predicts an earlier failure, so pairs are
  counted as concordant when the row with the larger predictor fails first
  (\code{reverse = TRUE} in \code{concordancefit}).  Pairs are formed within
  strata.  The counts, the statistic, the infinitesimal-jackknife
  variance \code{var} (from each row's influence on the counts) and the
  Cox-model variance \code{cvar} are pelisk's own, computed as survival
  defines them (vignette "concordance" of survival): a sweep down the
  failure times keeps the rows at risk, and the sums of the pairs come
  from about \eqn{\log_2 n} vectorised passes over the rows, so that the
  cost grows as \eqn{n \log n}.  The fit computes its own concordance
  (\code{fit$concordance}) the same way.  A fit with case weights counts
  its pairs with them, as \code{coxph} does (not for \code{newdata}, whose
  rows have no weights of the fit); fits compared together must have the
  same weights.

  \code{summary()} of a fit shows the concordance and its standard error as
  \code{summary()} of a \code{coxph} fit does, and keeps them as
  \code{summary(fit)$concordance}, a vector with names \code{"C"} and
  \code{"se(C)"}.
}
\value{
  An object of survival's class \code{"concordance"}: \code{concordance},
  \code{count} (concordant, discordant, tied pairs, one row per stratum
  when \code{keepstrata} keeps them), \code{n}, \code{var}, \code{cvar},
  \code{dfbeta}, \code{influence} and \code{ranks} when asked, and the
  call; with several fits, \code{concordance} has one value per fit and
  \code{var} is their covariance matrix.  The counts of pairs tied on
  time in \code{(start, stop]} data with \code{ymax} are those up to
  \code{ymax}, as each row's influence on them is, where survival's count
  differs from its own influence matrix.
}
\seealso{\code{\link[survival]{concordance}}, \code{\link{pelisk}}}
\examples{
library(survival)
fit <- pelisk(Surv(time, status) ~ age + ph.ecog + strata(sex), data = lung)
concordance(fit)
summary(fit)$concordance
small <- pelisk(Surv(time, status) ~ age + strata(sex),
                data = lung[!is.na(lung$ph.ecog), ])
concordance(fit, small)
}
\keyword{survival}
