\name{pelisk_workers}
\alias{pelisk_workers}
\title{Fits whose rows are held by worker processes}
\description{
  \code{pelisk(formula, data, control = pelisk_control(workers = cl))} fits
  the model with its rows spread over the nodes of a cluster \code{cl} of
  the \pkg{parallel} package: each node holds a contiguous run of the rows
  and does the risk-set arithmetic on them, while this session runs the
  Newton iteration on the nodes' totals.  The fit is that of
  \code{pelisk()} without workers to rounding, and the same to the last bit
  whatever the number of nodes.
}
\section{Starting the workers}{
  On one machine, \code{cl <- parallel::makeCluster(4)} (PSOCK; or
  \code{type = "FORK"} on Unix).  On several machines,
  \code{cl <- parallelly::makeClusterPSOCK(c("host1", "host2"))} or
  \code{parallel::makeCluster(c("host1", "host2"))}.  An MPI cluster,
  \code{snow::makeMPIcluster(2)} (snow, Rmpi and OpenMPI), serves too;
  parallel's calls on its nodes block without a timeout, so a stalled MPI
  node is not detected (see Faults).  Every node must have
  the same version of pelisk installed where its R finds it (a node on
  the same machine also looks in the library this session loaded pelisk
  from).  A cluster serves any number of fits; stop it with
  \code{parallel::stopCluster(cl)} when done.
}
\section{What is computed where}{
  This session builds the model frame, the response, the strata and the
  design and sorts the rows by stratum and time, as every pelisk fit does
  (terms coded from all the rows, such as \code{poly()} or \code{scale()},
  are coded here from all of them).  The sorted rows are cut into blocks of
  \code{getOption("pelisk.worker_block_rows", 131072)} rows (a boundary is
  moved forward so that no tie of failures is cut) and each node is sent a
  contiguous run of blocks, once: its rows of the covariates as they are
  (gathered in their order in the data), the times, status, offset and the
  per-row parts of the design, and a few numbers per block.  Each node puts
  its rows in sorted order, scales and centres its covariates and builds its
  blocks' layout (strata parts, failure times, ties) itself, and sends back
  its blocks' column sums, from which this session forms the failing rows'
  column sums and the columns' sums of squares, in block order.  When every
  node runs on this machine, the rows go through files in its shared memory
  (\file{/dev/shm}, else the session's temporary directory), removed once the
  nodes have read them, so that the nodes read at the same time rather than
  each in its turn from its connection; \code{options(pelisk.worker_share =
  FALSE)} sends them through the connections, with the same fit to the
  bit.  Beyond the model frame and the design, this session keeps nothing
  that grows with the rows.

  Each evaluation of the log-likelihood, score and information is four
  exchanges with every node (three for the log-likelihood alone, which a
  shortened Newton step asks for first): (1) the linear predictor of its
  rows and each block's largest and smallest value, from which one shift of
  the risk scores is agreed; (2) the sums of the risk scores and of the
  risk-score-weighted covariates over every risk set within each block,
  whose first stratum's totals come back; (3) with the totals of the later
  blocks of each stratum (accumulated here, in block order), the Efron sums
  of every failure time and each block's part of the log-likelihood and
  score, with the cross-product of its failure times' covariate means and
  the running sum of its hazard terms; (4) with the running sum of the
  earlier blocks of each block's first stratum, the cross-product
  \eqn{X' diag(v) X}{X' diag(v) X} of each block (one
  \eqn{p \times p}{p x p} matrix per block).
  The parts are added here
  in block order.  What a block computes depends on the block and on what it
  is sent, never on which node holds it, so the fit is the same bits on
  any number of nodes (for a fixed block size).  When the linear
  predictors spread over more than 300, each failure time's risk scores are
  scaled by the largest linear predictor of its risk set instead (the
  largest of the later blocks comes from the first exchange), so that no
  risk total underflows or overflows; the exchanges stay the same.  After
  the fit, its evaluation is made once more and the last exchange keeps on
  each node what the methods read: every row's linear predictor and
  martingale residual and every failure time's hazard increments.

  The concordance of the fit (\code{fit$concordance}) is counted where the
  rows are: each block counts the pairs within it and each row's influence
  on the counts, and the pairs of two blocks (a failure of the earlier and
  any row of the later, of the same stratum) come from ranking each block's
  failures among the sorted linear predictors of the later blocks of their
  stratum and each block's rows among the earlier blocks' failures; the
  sorted linear predictors of the blocks pass through this session in
  three exchanges and are not kept.  Counts, the statistic and its standard
  error are those of the fit in one process (unweighted counts exactly) and
  the same bits on any number of nodes.

  With continuous times each block has about as many failure times as
  rows, and every evaluation's per-failure-time work runs in R on the
  nodes, while the totals that cross between blocks stay a few numbers per
  block; the baseline hazard tables (one row per distinct time) are
  gathered once, after the fit.

  Each node keeps its rows under a key with a token made for it and the ids
  of its blocks; every reply must carry them and come from the process that
  was sent the rows, or the call fails.
}
\section{Data and options}{
  Right-censored data, \code{Surv(time, status)}, with strata, offsets,
  Efron's or Breslow's ties, \code{timefix}, case weights
  (\code{weights}) and the robust variance (\code{cluster()} terms, the
  \code{cluster} and \code{id} arguments, \code{robust = TRUE}, and the
  robust variance that fractional weights imply), with the numbers of the
  fit in one process.  The nodes send each row's score residual (times its
  case weight) summed by cluster: this session holds one row per cluster
  (per fitted row when the rows are their own clusters) and adds them in
  block order, so that the robust variance too is the same bits on any
  number of nodes.  Linear predictors spread wider than one scale of the
  risk scores (300) take each row's score residual at the shift of its
  last risk set, as the fit itself scales each failure time's sums.

  (start, stop] data, \code{Surv(start, stop, event)}, with the same
  options (strata, offsets, both ties, \code{timefix}, case weights,
  \code{cluster()} and \code{id} robust variances), with the numbers of the
  fit in one process: a row is at risk at the failure times \eqn{t} with
  start \eqn{< t \le}{< t <=} stop.  Each evaluation is one exchange: every
  block forms, for the failure times its rows are at risk at, the sums over
  its rows at risk (the running sums over the rows by stop time less those
  over the rows by start time, within each stratum) of the risk scores,
  the risk scores times the covariates and times their products, and the
  same sums over its failing rows; this session adds the blocks' tables in
  block order and takes the Efron (or Breslow) step from the table.  That
  is of the order of \eqn{p^2}{p^2} numbers per failure time and block for
  \eqn{p} coefficients, so this session holds a few rows per distinct
  failure time.  After the fit the nodes keep every row's linear predictor
  and martingale residual and this session the table at the fit, from
  which the baseline hazard is formed (numbers at risk counted from the
  rows' start and stop times on the nodes).  The robust variance sends
  every node the running sums of the hazard terms per failure time and
  adds the clusters' sums of score residuals in block order.
  When the linear predictors spread over more than 300, two more exchanges
  precede the table: every block sends the largest linear predictor of its
  rows at risk at each of its failure times, from which this session cuts
  the failure times of each stratum into blocks of one shift (the largest
  of the block's), and sends them to the nodes; every block then forms its
  table with each row's risk score at the shift of each block of failure
  times that holds it, so that no risk score overflows and no risk total
  underflows however far the linear predictors spread.
}
\section{What each method moves}{
  The fit object holds the coefficients, variance, log-likelihoods, tests,
  terms, factor levels, the blocks' layout (a few numbers per block), the
  covariate means of each stratum, the baseline hazard tables (both
  estimators), the concordance, a fingerprint of its rows (for
  \code{anova()}) and the handle of the nodes: nothing with one value per
  row (no \code{y}, \code{linear.predictors}, \code{residuals}, model
  frame or design row order).  Everything of the size of its coefficients,
  strata and failure times works without the nodes: once the cluster has
  stopped, and in another session after \code{saveRDS()} and
  \code{readRDS()} (print, summary, confint, predict and survfit for new
  data, anova of nested fits).  What has one value per row goes to the
  nodes, and without them is an error of class
  \code{"pelisk_error_worker"} with \code{fault = "gone"}.  It is of class \code{c("pelisk_workers", "pelisk", "coxph")}:
  code outside pelisk that reads one of the per-row components from it
  stops with an error of class \code{"pelisk_error_model"} naming the
  component (see the value of \code{\link{pelisk}}).
  \describe{
    \item{\code{fitted}}{the linear predictor of every row, one value per
      row.}
    \item{\code{print}, \code{coef}, \code{vcov}, \code{logLik}, \code{AIC},
      \code{extractAIC}, \code{confint}, \code{nobs}, \code{tidy}}{nothing:
      they read the fit object.}
    \item{\code{summary}, \code{glance}, \code{fit$concordance}}{nothing:
      at the fit, the times, status, linear predictors and strata of all
      rows come here once (four values per row), and the concordance is
      computed and kept with the fit.  \code{concordance(fit)} fetches them
      again.}
    \item{\code{residuals(type = "martingale")}, \code{"deviance"}}{the
      residuals, status and row names, one of each per row, put in the rows'
      order (with \code{na.action} padding).  Other types need the covariates
      of the rows and are an error (class \code{"pelisk_error_model"}).}
    \item{\code{predict} without new data}{\code{"lp"}, \code{"risk"},
      \code{"expected"} and \code{"survival"}: one value per row (with a
      stratified fit's default \code{reference = "strata"}, also the
      stratum of every row and the covariate means of each stratum).
      Standard errors and \code{"terms"} for the fitted rows need their
      covariates and are an error.}
    \item{\code{predict} with \code{newdata}}{for \code{"lp"}, \code{"risk"}
      and \code{"terms"}, nothing unless centred at the strata (then the
      covariate means of each stratum, \eqn{p} numbers per stratum); for
      \code{"expected"} and \code{"survival"}, and their standard errors,
      the baseline hazard table below.}
    \item{\code{survfit}}{the baseline hazard table: per stratum and
      distinct time of the fitted rows, the numbers at risk, of events and
      of censored rows and the hazard and variance increments, with
      \eqn{p} numbers per failure time for the coefficients' part of the
      variance.  Each node makes the table of its blocks; the tables are
      joined here.  It is fetched at the fit and kept with it.
      \code{start.time}: every risk set of a failure time at or after it
      holds only rows that end at or after it, so the curves are the kept
      tables from that time on; the nodes count the rows and events left
      in each stratum (two numbers per stratum and block).  After a fit with
      Breslow's ties the nodes hold Breslow's sums only, and Efron's
      increments (\code{ctype = 2}) are an error.}
    \item{\code{anova(fit)}}{each smaller model of the sequential table is
      fitted on the nodes, from the columns of its terms among those the
      nodes hold: four exchanges per evaluation, no rows moved.
      \code{anova(fit1, fit2)} of nested fits needs no node: the rows of the
      two fits are compared by a fingerprint of each fit's response, strata
      (as a partition), offset and rows left out, made at the fit, and the
      covariates by name.}
    \item{\code{cox_zph}}{one evaluation at the fitted coefficients on the
      nodes (one exchange, three when the linear predictors spread wider
      than 300), whose table of sums per failure time comes here, as in a
      Newton step; then each failing row's covariates, time and row number,
      and per stratum and block the range of each covariate (to find those
      constant within a stratum); for \code{"km"} and \code{"rank"} the
      distinct failure times go to the nodes and two counts per time and
      block come back.  A right-censored fit's nodes are first sent the
      failure times (stratum and time) to place their rows among them, as
      (start, stop] rows that entered before the first.  This session holds
      a few rows per failure time and one per failure, which the result
      lists.}
    \item{\code{model.frame}, \code{model.matrix}}{not available for such
      fits: they need the rows.}
  }
}
\section{Faults}{
  A node that dies (its connection closes), raises an error, or does not
  reply within \code{getOption("pelisk.worker_timeout", 3600)} seconds
  stops the fit or method with an error of class
  \code{"pelisk_error_worker"} whose message names the node (its index in
  the cluster, process id and host) and what it was doing, with fields
  \code{worker}, \code{pid}, \code{doing}, \code{fault} (\code{"died"},
  \code{"error"}, \code{"timeout"}, \code{"token"}, \code{"missing"},
  \code{"gone"} (the connection is closed) or \code{"restart"}) and
  \code{remote} (the node's error message).  No fit object is made from a
  partial evaluation.  The replies the other nodes owe are read first, so
  they can be used again (for example in a cluster of the nodes that are
  left, \code{cl[-2]}).  A node that timed out still owes its reply, which
  the next call on the cluster (pelisk's or the user's own
  \code{parLapply()}) would take for its own: a node on this machine is
  interrupted, and every such node is sent a probe whose reply shows that
  nothing is owed any more (the late reply is read and dropped), so that
  the cluster answers its calls correctly again.  A node that does not
  answer the probe within \code{getOption("pelisk.worker_drain_wait", 10)}
  seconds (a node on another machine still running the call, or one that
  cannot be interrupted) leaves the cluster unusable: the error says the
  cluster must be restarted (field \code{restart = TRUE}), and pelisk
  refuses it from then on (\code{fault = "restart"}).  Stall detection
  needs socket connections: PSOCK and FORK nodes and parallelly's have it,
  MPI nodes do not (a reply is awaited as long as it takes).  The rows a fit
  sent stay on its nodes for the fit's methods until the cluster is
  stopped.
}
\seealso{\code{\link{pelisk_control}}, \code{\link{pelisk}}}
\examples{
\donttest{
library(survival)
cl <- parallel::makeCluster(2)
fit <- pelisk(Surv(time, status) ~ age + sex + strata(inst), lung,
              control = pelisk_control(workers = cl))
fit
head(residuals(fit))
survfit(fit, newdata = data.frame(age = 60, sex = 1, inst = 1))
parallel::stopCluster(cl)
}
}
\keyword{survival}
