\name{worker_data}
\alias{worker_data}
\alias{print.pelisk_worker_data}
\alias{print.pelisk_shards}
\alias{predict.pelisk_shards}
\alias{residuals.pelisk_shards}
\alias{survfit.pelisk_shards}
\alias{model.frame.pelisk_shards}
\alias{concordance.pelisk_shards}
\alias{anova.pelisk_shards}
\title{Fitting Rows That the Workers of a Cluster Hold Themselves}
\description{
  \code{worker_data(cl, "d")} names a data frame \code{d} that every node of
  the \pkg{parallel} cluster \code{cl} holds in its own global environment
  (a site's file, a shard of a larger table, read there by the node
  itself).  Given as the \code{data} of \code{\link{pelisk}}, it fits the
  model of all the shards together, as \code{pelisk} would fit the combined
  data \code{rbind(d_1, d_2, ...)}, without any row's covariates leaving
  its node (what does cross is said under Details: sums per failure time,
  small matrices, and for the concordance at the fit each row at risk's
  place among the failure times, linear predictor and weight).
}
\usage{
worker_data(cl, name = "d")

\method{predict}{pelisk_shards}(object, newdata, type = c("lp", "risk", "terms"),
        se.fit = FALSE, na.action = na.pass, terms = names(object$assign),
        reference = c("strata", "sample", "zero"), \dots)
}
\arguments{
  \item{cl}{a cluster from \code{\link[parallel]{makeCluster}} (or
    \code{parallelly::makeClusterPSOCK()}, or \code{snow::makeMPIcluster()})
    whose nodes can load pelisk.}
  \item{name}{the name of the data frame in the global environment of every
    node.}
  \item{object}{a fit made with \code{data = worker_data(...)}.}
  \item{newdata, type, se.fit, na.action, terms, reference, \dots}{as for
    \code{\link{predict.pelisk}}; \code{newdata} is required.}
}
\details{
  Before the first iteration every node builds its model frame, and the
  shards are checked against each other: a column missing on a node, or of
  another class there (a factor on one node and a number on another), is
  an error of class \code{"pelisk_error_data"} that names the node (field
  \code{worker}) and the column (field \code{term}).  Integer and double
  columns count as the same kind.  The levels of factors and strata are
  agreed across the shards, so that every shard is coded as the combined
  data would be: for a factor the union of the shards' levels (those of the
  first node, then the new ones of the next, as \code{rbind()} of the
  shards gives them), for a character column the sorted union; a level
  that one shard never has costs nothing.  A term whose coding is computed
  from all the rows at once (\code{poly()}, \code{splines::ns()},
  \code{splines::bs()}, \code{scale()} and the like: terms whose
  \code{predvars} differ from their variables) cannot be coded the same on
  every shard and is an error of class \code{"pelisk_error_model"} naming
  the term.  With \code{pelisk_control(timefix = TRUE)} (the default) times
  that differ by rounding are merged as \code{\link[survival]{aeqSurv}}
  merges them in the combined data, across shards; for that the distinct
  times of every shard are sent to the coordinator once.  The coding of a
  numeric status is that of the combined data, as \code{Surv()} reads it:
  1/2 when its largest value over all shards is 2, 0/1 otherwise, so a
  shard whose rows are all censored (all 1 in a 1/2 coding) is read as
  censored; a status with 0 on some shards and 2 on others mixes the two
  codings and is an error of class \code{"pelisk_error_data"} naming the
  variable and the nodes.  Strata are identified across the shards by the
  numbers of their levels, however many strata the levels of several
  \code{strata()} terms multiply to, and named as in the fit of the
  combined data.  Data without events give a warning and \code{NA}
  coefficients, as the fit in one process does.

  Every evaluation exchanges sums over all failure times, so shards are
  made for grouped times (days, weeks): with continuous times every
  evaluation moves a few numbers per row (each node's sums at every
  failure time of every node), and the coordinator adds them at each
  time.  For continuous times of rows that this session holds, a fit with
  \code{pelisk_control(workers = )} (\code{\link{pelisk_workers}}) sends
  each node a contiguous run of the sorted rows instead, and its
  evaluations exchange a few numbers per block.

  (start, stop] data, \code{Surv(start, stop, event)}, are fitted with
  strata, offsets, both ties, case weights and \code{timefix} (which merges
  start and stop times alike, across shards, as \code{aeqSurv()} does; an
  interval it leaves without length is an error of class
  \code{"pelisk_error_data"} naming the node and its row, with
  \code{arg = "timefix"}).  Each evaluation is then one round: every node
  returns, per failure time of all shards, the sums over its rows at risk
  (start \eqn{< t \le}{< t <=} stop) of the risk scores, the risk scores
  times the covariates and times their pairwise products, and the same
  sums over its failing rows, of the order of \eqn{m p^2}{m p^2} numbers;
  the coordinator adds them in the shards' fixed order and takes the Efron
  step from that table.  As the fit in one process, (start, stop] data are
  centred at the unweighted means.

  The fit itself moves no rows: the distinct failure times of every
  stratum are gathered once, and each evaluation of the model is two
  rounds with the nodes.  In the first the coordinator sends the
  coefficients, and each node returns, for every failure time, the sum of
  its risk scores over its rows at risk and of the risk scores times the
  covariates (and over its failing rows at the tied times); in the second
  it sends the per-failure-time cumulative hazard sums, and each node
  returns its part of the information matrix, a \eqn{p \times p}{p x p}
  matrix.  One evaluation thus moves of the order of \eqn{m p} numbers for
  \eqn{m} distinct failure times and \eqn{p} coefficients.  Every sum over
  the nodes is taken in one order of the shards fixed by their contents,
  so the same shards give the same fit to the last bit whichever nodes hold
  them and in whatever order they answer.  Coefficients, variance and
  log-likelihood agree with the fit of the combined data to rounding
  (about \eqn{10^{-13}}{1e-13} relative).

  When the linear predictors of all shards spread over more than 300, the
  risk scores are scaled per block of failure times, as in one process:
  each shard sends its largest linear predictor at risk at every failure
  time, the coordinator cuts each stratum's failure times into blocks of
  one shift (the largest of the block's) and sends them back, and each
  shard returns its table of sums (as for (start, stop] data, its rows of
  right-censored data held from their stratum's first failure time) with
  each row scored at the shift of every block that holds it.  Such an
  evaluation is three rounds, each of the order of \eqn{m p^2}{m p^2}
  numbers.

  A node that fails, dies or does not answer in time during the fit ends
  it with an error of class \code{"pelisk_error_worker"} whose field
  \code{worker} is the node's index in \code{cl}; the other nodes are left
  ready for the next call.

  The fit (class \code{c("pelisk_shards", "pelisk")}) has the
  coefficients, variance, log-likelihoods, tests and means of a
  \code{pelisk} fit, the means of every stratum, and \code{$shards}: the
  number of nodes, their rows, the seconds of the one-time setup and of
  each full evaluation.  \code{print}, \code{summary}, \code{coef},
  \code{vcov}, \code{logLik}, \code{AIC}, \code{confint} and
  \code{predict} for new data work on it as on any fit.  The fit counts
  its concordance at the fit, where the rows are (\code{fit$concordance}, the Concordance line of \code{summary()}
  and \code{glance()}'s; \code{coxph}'s numbers for the combined data,
  by cluster when the variance is robust over clusters): each shard sends
  the place among the failure times (and of its entry, for (start,
  stop] rows), the linear predictor and the weight of each of its rows at
  risk, each node counts the pairs of one range of linear predictors from
  all shards, and the pairs across ranges come from the ranges' weights
  per failure time (so the coordinator holds three or four numbers per row
  at risk, not its covariates, and a few per range and failure time).
  What needs the fitted rows
  (residuals, survival curves, \code{concordance()}, \code{anova},
  \code{model.frame}, predictions without \code{newdata}) is an error:
  the rows stay on the nodes.  Case weights (\code{weights}, evaluated
  among each shard's columns) are taken; weights that are not whole
  numbers make the variance the robust one, as in \code{coxph}.

  The robust variance (a \code{cluster()} term or the \code{cluster}
  argument, an \code{id} whose events repeat or given with \code{robust =
  TRUE}, \code{robust = TRUE}, or weights that are not whole numbers, as
  \code{coxph} decides it on the combined data; the clusters' and ids'
  distinct values and the events' ids come to the coordinator once for
  that) is that of the combined data.  The
  coordinator sends every node, per failure time of all shards, the running
  sums of the hazard terms and of their covariate means and the events'
  means (of the order of \eqn{m p} numbers), and each node returns its
  rows' score residuals summed by cluster, one row per cluster value it
  holds; the coordinator adds them by the clusters' values (a factor's by
  its labels), in the shards' fixed order, so that it holds one row per
  cluster: clusters whose rows lie on several nodes need those
  per-cluster sums there.  With each row its own cluster (\code{robust =
  TRUE} without a cluster, or fractional weights) nothing crosses the
  nodes but each node's \eqn{p \times p}{p x p} cross-product of its
  residuals, and the coordinator's memory does not grow with the rows;
  for (start, stop] rows a cluster is needed (rows of one subject are not
  independent), as in one process.  The robust score test is taken at
  \code{init} without the offset, as \code{coxph} takes it.

  \code{subset}, \code{x}, \code{model} and \code{tt()} terms are not
  taken (each refused by name); \code{init}, \code{control}, \code{ties}
  (\code{"efron"} or \code{"breslow"}), \code{cluster}, \code{id},
  \code{robust} and \code{na.action} (applied on every node) are.
}
\value{
  \code{worker_data} returns an object of class \code{"pelisk_worker_data"}
  for the \code{data} argument of \code{pelisk}.
}
\seealso{\code{\link{pelisk}}, \code{\link{pelisk_control}}.}
\examples{
\donttest{
library(parallel)
cl <- makeCluster(2)
# Each node reads its own shard; here, half of survival's lung data each.
clusterApply(cl, 1:2, function(k) {
  lung <- survival::lung
  d <- lung[seq(k, nrow(lung), by = 2), ]
  assign("d", d, envir = globalenv())
  NULL
})
fit <- pelisk(Surv(time, status) ~ age + sex + strata(ph.ecog > 1),
              data = worker_data(cl, "d"))
summary(fit)
predict(fit, newdata = survival::lung[1:3, ], se.fit = TRUE)
stopCluster(cl)
}
}
