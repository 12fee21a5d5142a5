\name{pelisk}
\alias{pelisk}
\title{Stratified Cox Regression with Efron Ties}
\description{
  Fits a Cox proportional-hazards model to right-censored or (start, stop]
  data, with optional strata, offsets and case weights, using Efron's
  approximation for tied failure times (or Breslow's).  The risk-set sums
  are computed by the package's compiled routine or by cumulative sums.
}
\usage{
pelisk(formula, data, weights, subset, na.action, init,
       control = pelisk_control(), ties = c("efron", "breslow", "exact"),
       robust, model = FALSE, x = FALSE, tt, method = ties, id, cluster,
       verbose = FALSE, singular.ok = TRUE, y = TRUE,
       nocenter = c(-1, 0, 1), ...)
}
\arguments{
  \item{formula}{a formula with a \code{\link[survival]{Surv}} response,
    right-censored, \code{Surv(time, status)}, or of the counting-process
    kind, \code{Surv(start, stop, event)} (time-varying covariates, delayed
    entry, recurrent events: data made by \code{\link[survival]{tmerge}} or
    \code{\link[survival]{survSplit}}), and covariates on the
    right; \code{\link[survival]{strata}()} terms define strata and
    \code{offset()} terms offsets.  A level \code{NA} of a strata factor
    (see \code{\link{addNA}}) is one more stratum, as in \code{coxph};
    missing values of a strata variable go through \code{na.action} like
    those of any other variable.}
  \item{data}{a data frame in which to find the variables, or
    \code{\link{worker_data}(cl, name)} for data frames that the nodes of a
    cluster hold themselves, fitted without their rows leaving the nodes,
    or a table of a database as a \pkg{dbplyr} lazy table
    (\code{dplyr::tbl(con, "name")}, after any \code{filter()} or
    \code{mutate()}), fitted by the database: see \sQuote{Database
    tables}.}
  \item{subset}{an optional expression selecting the rows to use.}
  \item{na.action}{a function for rows with missing values, as in
    \code{\link{model.frame}}; by default \code{getOption("na.action")}.}
  \item{init}{starting coefficients, one per column of the model matrix;
    zeros by default.}
  \item{control}{settings from \code{\link{pelisk_control}}: the
    iteration settings, \code{timefix} and the engine.  The fit keeps
    them (\code{control}), and \code{anova()} fits its smaller models with
    them.}
  \item{weights}{optional case weights, one positive finite number per row,
    found in \code{data} like the variables, as for \code{coxph}.  Missing,
    zero, negative or infinite weights, and weights of another length than
    the data, are an error of class \code{"pelisk_error_argument"} naming
    \code{weights} (missing weights are not rows for \code{na.action} to
    drop).  The weighted Efron likelihood is used, as in \code{coxph}: at a
    failure time with \eqn{d} tied deaths the risk total loses \eqn{k/d} of
    the tied deaths' weighted risk at the \eqn{k}-th step, and the log term
    is multiplied by the mean weight of the tied deaths.  Residuals are the
    unweighted ones, as \code{coxph}'s.  Weights that are not whole numbers
    make the variance robust unless \code{robust = FALSE}, as in
    \code{coxph}.  Weights on any scale give the same coefficients:
    weights times \eqn{c} divide the model-based variance by \eqn{c}
    and leave the robust one as it is.  Weights whose largest is outside
    \eqn{[2^{-10}, 2^{10})} are fitted as the weights times the power of two
    that brings it into \eqn{[1, 2)}, an exact product, and the results
    turned back to the weights as given; weights whose sum, variance or
    log-likelihood double precision cannot hold, or that span more than its
    range, are an error of class \code{"pelisk_error_argument"} naming
    \code{weights}.}
  \item{ties, method}{as for \code{coxph}: \code{"efron"} (the default) or
    \code{"breslow"}; \code{"exact"} is an error of class
    \code{"pelisk_error_model"} naming the argument.  The compiled routine is
    Efron's: Breslow fits, weighted fits and (start, stop] data are fitted
    by the cumulative engine.}
  \item{model, x}{as for \code{coxph}.  The fit always keeps its model
    frame (\code{model}), which its methods use; \code{x = TRUE} adds the
    model matrix of the covariates as \code{x}.}
  \item{tt}{the functions of the \code{tt()} terms of the formula, as for
    \code{coxph}: one function for every term or a list of one per term,
    each called as \code{tt(x, time, riskset, weights)} with the term's
    covariate, the event time, the risk set and the case weights of every
    row at risk at each event time, and returning one value (or matrix
    row) per row.  Without it, \code{coxph}'s default: the covariate's
    ranks within each risk set.  See Details.}
  \item{robust}{\code{TRUE} for a robust (sandwich) variance, \code{FALSE}
    for the model-based one.  When not given (or \code{NULL}) it is chosen
    as \code{coxph} chooses it: robust with a cluster, with case weights
    that are not whole numbers, or with an \code{id} that has more than one
    event; model-based otherwise.  See Details.}
  \item{id}{subject identifiers, one per row (a variable of \code{data}).
    With more than one event for some id the variance is robust, with the
    rows of each id as one cluster.}
  \item{cluster}{clusters of rows, one value per row (a variable of
    \code{data}), as a \code{cluster()} term in the formula gives them:
    the variance is robust with the rows of each cluster taken together.
    Rows with a missing cluster (or id) go through \code{na.action} like
    rows with a missing covariate; a missing value that \code{na.action}
    keeps is an error naming the argument.}
  \item{singular.ok}{as for \code{coxph}: with \code{TRUE} a column
    aliased with the columns before it is reported with coefficient
    \code{NA} (variance 0); with \code{FALSE} it is an error of class
    \code{"pelisk_error_model"} naming the columns.}
  \item{y}{as for \code{coxph}: with \code{FALSE} the fit does not keep
    its response \code{y}; the methods that need it rebuild it from the
    model frame.}
  \item{nocenter}{as for \code{coxph}: a column of the model matrix whose
    every value is in \code{nocenter} is not centred (its \code{means} entry
    is 0); \code{NULL} centres every column.  Centring changes neither the
    coefficients nor the tests, only \code{means}, the linear predictors
    and what is reported relative to the means.}
  \item{...}{no further arguments are taken: any other is an error naming
    it.}
  \item{verbose}{\code{TRUE} to print one line per iteration (iteration,
    engine, log-likelihood, Newton step or shortened step) and, for the native
    engine, a progress bar for each full evaluation, drawn from R over the
    calls of the compiled routine (which are made quiet).}
}
\details{
  The log partial likelihood is maximised by Newton-Raphson with the
  covariates centred at \code{means} and each scaled by a power of two, so
  that the fit does not depend on their units (a covariate of size
  \eqn{10^{300}} fits as one of size 1).  The score, information and
  log-likelihood come from one of two engines, the compiled routine of
  \code{\link{efron_terms}} or cumulative sums in R, chosen per fit by a cost
  model (see \code{\link{pelisk_control}}).  A step that lowers the
  log-likelihood, or whose log-likelihood, score or information is not
  finite, is shortened toward the last point accepted, by half on the first
  retry and by a growing factor on each further one (as \code{coxph} does),
  so that a start far from the maximum costs a few retries; a non-finite
  value is never taken as convergence.  Starting values whose linear predictor is
  beyond what \code{exp()} represents are an error naming \code{init}.
  Columns that are linear combinations of earlier ones within the risk sets
  (for example a covariate that is constant in every stratum) are aliased:
  their coefficients are \code{NA} and their variances 0, as in
  \code{coxph}.  Aliasing is judged at equal risk scores (no offset, all
  coefficients 0), where it depends on the columns alone and not on the
  starting point or the offset.

  Data without events give a fit as \code{coxph} gives it (coefficients
  \code{NA}, log-likelihood 0, \code{converged = FALSE}) with a warning of
  class \code{"pelisk_warning_data"}, so that loops over resampled data go
  on.  Several \code{strata()} terms define one stratum per combination of
  their values that occurs.

  Times that are equal up to rounding error (\code{0.1 + 0.2} and
  \code{0.3}) are one failure time: with \code{pelisk_control(timefix =
  TRUE)}, the default, the response goes through
  \code{\link[survival]{aeqSurv}} first, which is what \code{coxph} does
  under its default \code{coxph.control(timefix = TRUE)}, so the two see the
  same ties.  With \code{timefix = FALSE} times are compared exactly.  The
  \code{y} of the fit holds the times as they were used.  For (start, stop]
  data both ends are merged together; an interval that the merging leaves
  without length is an error of class \code{"pelisk_error_data"} naming its
  row and \code{timefix}.  The merging also counts times less than
  \code{sqrt(.Machine$double.eps)} apart as equal in absolute terms, so
  on times that are all small (a unit that makes them 1e-12) it merges
  times that differ by much more than rounding; it does so as
  \code{coxph} does, with a warning of class \code{"pelisk_warning_data"}
  naming \code{timefix}.  A row is at risk at a failure time \eqn{t} when
  start \eqn{< t \le} stop: a row that starts at \eqn{t} is not at risk at
  \eqn{t}, a row censored at \eqn{t} is.  Rows whose start is not before
  their stop are made missing by \code{Surv()}; pelisk makes them an error
  naming the \code{formula} rather than leave them to \code{na.action}.
  A start of \code{-Inf} is a row at risk from the beginning, as in
  \code{coxph}.

  A \code{tt()} term is fitted as \code{coxph} fits it: the rows are
  expanded to one row per row at risk at each event time (of its stratum),
  each risk set a stratum of its own, and the \code{tt} function gives the
  covariate of each such row at that time.  The partial likelihood is the
  original one; the fit's \code{y}, \code{linear.predictors},
  \code{residuals}, model frame and model matrix have one row per
  expanded row, in \code{coxph}'s order, and \code{n} and \code{nevent}
  count the data's rows and events.  Printing, \code{summary},
  \code{coef}, \code{vcov}, \code{logLik}, \code{anova} (on the risk
  sets), \code{residuals} and \code{predict} for the fitted rows give
  \code{coxph}'s numbers; \code{survfit()}, \code{cox_zph()},
  \code{concordance()} and \code{predict()} for \code{newdata} are errors
  of class \code{"pelisk_error_model"}, since a \code{tt()} covariate has
  values only in the fitted risk sets (\code{coxph} refuses the first
  three).  Fits on workers take no \code{tt()} terms.

  A \code{strata()} term inside an interaction (\code{strata(x) * z},
  \code{strata(x):z}) gives, as in \code{coxph}, the interaction's columns
  coded with the strata term present (so \code{strata(x) * z} has a
  coefficient of \code{z} and one per further stratum), while the strata
  term itself stratifies the fit.  \code{survfit()} of such a fit needs
  \code{newdata}, as \code{coxph}'s does.
  A warning is given when the iteration limit is reached, and when a
  coefficient appears to run off to infinity (a further Newton step would
  still change it noticeably).

  The robust variance is \code{coxph}'s: the cross-product of the dfbeta
  residuals (score residuals times the model-based variance, times the case
  weights) summed within each cluster.  The clusters are those of
  \code{cluster} (or of a \code{cluster()} term), else the ids, else each
  row is its own cluster; \code{robust = TRUE} on (start, stop] data needs
  \code{cluster} or \code{id} (an error naming \code{robust} otherwise).
  A cluster given with \code{robust = FALSE} is not used, with a warning.
  A single cluster (a \code{cluster} or \code{id} with one value for all
  the rows) is an error of class \code{"pelisk_error_data"} naming it: its
  robust variance is 0, the sum of all the score residuals being the score,
  which is 0 at the fit.  With fewer clusters than coefficients plus one
  the sandwich is singular, which a warning of class
  \code{"pelisk_warning_fit"} says, with the counts (fields
  \code{clusters} and \code{coefficients}).
  The Wald test then uses the robust variance, and the robust score test
  (\code{rscore}, shown by \code{summary} as \code{Robust}) is the score at
  the starting coefficients against the cross-product of its per-cluster
  sums, computed, as \code{coxph} does, without the offset.  Aliased
  columns have robust variance 0.  The fit's concordance counts each
  cluster as one unit in its standard error.  A formula with a
  \code{cluster()} term is kept (in \code{call} and \code{formula}) as the
  formula without it and a \code{cluster} argument, as \code{coxph} keeps
  it.

  Errors and warnings carry condition classes, so that code can catch them
  by class: all have \code{"pelisk_condition"} and \code{"pelisk_error"} or
  \code{"pelisk_warning"}, and one class for their kind.
  \code{"pelisk_error_argument"} is a bad argument, named in the message and
  in the field \code{arg}.  \code{"pelisk_error_model"} is a model pelisk
  does not fit: survival's penalised terms (\code{pspline()},
  \code{ridge()}, \code{frailty()} and any other term whose value has class
  \code{"coxph.penalty"}), and more than one
  \code{cluster()} term or one inside an interaction; the field
  \code{term} names the term.  \code{"pelisk_error_data"} is data that
  cannot be fitted: no rows (a \code{subset} that leaves none is named), a
  single row, or missing or
  infinite values that \code{na.action} kept (\code{na.pass}) in the
  response, a covariate, the offset or a strata variable (the field
  \code{term} names it).  Interval-censored or left-censored data are
  refused as a bad \code{formula}, and so are \code{strata()} inside an
  interaction on workers.  Conditions show the call the user made (for a method,
  the generic's call), not the internal function that raised them.
}
\section{Database tables}{
  With \code{data} a \pkg{dbplyr} lazy table of a DBI connection, no row
  comes into R.  A lazy table is taken rather than a connection and a table
  name because it carries its connection and whatever \pkg{dplyr} verbs
  selected or computed its rows, all rendered as one SQL query; a plain
  table is \code{dplyr::tbl(con, "name")}.  The formula's response,
  strata, offsets, \code{weights}, \code{cluster} and covariates become SQL
  expressions over the table's columns; one query gives the counts, means
  and ranges, and each evaluation of the log-likelihood, score and
  information is one query whose result has one row per stratum and
  failure time (GROUP BY stratum and time, running sums over time by
  window functions), from which the Efron (or Breslow) step is taken in
  R.  R's memory therefore does not grow with the number of rows.  The
  numbers equal those of the fit of the same rows from a data frame to
  rounding, though the database adds its sums in its own order (measured
  on the package's tests, both fitted with \code{eps = 1e-12}, on DuckDB
  and PostgreSQL: coefficients within 1.2e-12 relative, variances 3.2e-13,
  log-likelihoods 2e-16).

  What the database computes: numeric columns (as doubles, so that
  division does not truncate), logical columns, date columns (as days
  since 1970-01-01, for times; RPostgreSQL reports PostgreSQL's dates as
  character, which is refused by name), numbers, \code{+ - * / ^}, \code{I()}, \code{log()},
  \code{log2()}, \code{log10()}, \code{exp()}, \code{sqrt()},
  \code{abs()}, interactions, character, factor and logical columns and
  \code{factor()} of a column as factors (levels in R's sort order in the
  session's locale, treatment contrasts), \code{strata()} of columns,
  \code{offset()}, and \code{subset} conditions of comparisons, \code{&},
  \code{|}, \code{!} and \code{\%in\%}.  Right-censored and (start, stop]
  data, Efron and Breslow ties, weights, and the robust variance (with a
  \code{cluster()} term, \code{cluster} or \code{id}, with non-integer
  weights, or \code{robust = TRUE}), its per-cluster sums formed in the
  database.
  \code{na.action} may be \code{na.omit} or \code{na.exclude} (rows with a
  missing value dropped and counted) or \code{na.fail}; a missing weight is
  an error.  A term that needs all rows in R (\code{poly()}, \code{ns()},
  \code{scale()}, \code{pspline()}, ...) or a column the table lacks is a
  \code{"pelisk_error_model"} error naming it, and a log, square root or
  division that R would make non-finite is an error.  Nearly equal times
  are merged as a data-frame fit merges them (\code{timefix}, by
  \code{survival::aeqSurv()}'s rule): the distinct stop and entry times
  come from the database, are merged in R, and the times that move are
  sent back as a VALUES list of (from, to) pairs that the rows' times are
  looked up in; an interval that merging leaves without length is an
  error, as it is for a data frame.  So with continuous times the session
  holds a number per distinct time, not per row, during that step;
  \code{timefix = FALSE} (in \code{pelisk_control()}) leaves it out.

  Such a fit has class \code{c("pelisk_database", "pelisk", "coxph")}
  (\code{"coxph.null"} before \code{"coxph"} without covariates) and keeps
  what is of the size of its coefficients and strata: \code{print()},
  \code{summary()}, \code{coef()}, \code{vcov()}, \code{confint()},
  \code{logLik()}, \code{predict()} for \code{newdata} (linear
  predictor, risk and terms, with standard errors) and \code{survfit()}
  for \code{newdata} or at the means (with standard errors; the hazard
  increments follow the fit's ties, and curves along covariate paths are
  not taken) work as for any fit, and so does \code{anova()} of nested
  fits of the same rows (the same table, query, subset, response, strata,
  weights and offset, and as many rows kept).

  What has one value per row needs a key: \code{residuals(fit, type, key,
  fetch = FALSE)} (\code{type} \code{"martingale"} or \code{"deviance"})
  and \code{predict(fit, type, key, fetch = FALSE)} without
  \code{newdata} (\code{type} \code{"lp"}, \code{"risk"} or
  \code{"expected"}) take \code{key}, the name of a column of the table
  whose values are distinct in the fitted rows, and return a lazy table of
  the database with two columns, the key and the value (named as
  \code{type}), computed by one query where the rows are; with
  \code{fetch = TRUE} it is brought into R as a data frame ordered by the
  key, with a \code{"pelisk_warning_size"} warning giving its number of
  rows.  The values are those of the data-frame fit (predictions centred at
  each stratum's means, as \code{predict()}'s default \code{reference =
  "strata"}); rows that \code{na.action} left out have no row.  Without a
  key these are refused by name.  The fit keeps its connection for this.
  \code{cox_zph()} gives the test table (each term and the global test)
  from the fit's per-time sums, equal to that of the data-frame fit, for
  the \code{"km"}, \code{"rank"}, \code{"identity"} and \code{"log"}
  transforms (\code{"km"} of a (start, stop] fit only without weights or
  strata); the per-event residuals (\code{x}, \code{y}, \code{time},
  \code{var}) are not formed, so it cannot be plotted.

  Such a fit lacks: other residual types (score, Schoenfeld, dfbeta),
  \code{concordance()} (a count over pairs of rows, not a sum over risk
  sets: \code{fit$concordance} holds \code{coxph}'s seven numbers as
  \code{NA} and \code{fit$concordance_note} says why),
  \code{model.frame()}, \code{model.matrix()} and the sequential
  \code{anova()} table of one fit, refused with a
  \code{"pelisk_error_argument"} error; it has no
  \code{linear.predictors}, \code{residuals} or \code{y}, and
  \code{na.action} is the number of rows dropped.
  \code{id} is taken as for a data frame: without a cluster, the ids
  group the robust variance when the fit is robust (\code{robust =
  TRUE}, non-integer weights, or an id with more than one event, counted
  in the database).  \code{x = TRUE} and \code{model = TRUE} are refused
  by name (the fit keeps no rows in R), and so are workers (the database
  does the work).

  What another engine must support: GROUP BY, UNION ALL, VALUES lists,
  window functions (\code{SUM() OVER (PARTITION BY ... ORDER BY ... ROWS
  BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)}, \code{ROW_NUMBER()}),
  \code{CASE}, \code{CAST(... AS DOUBLE PRECISION)} of a string,
  \code{EXP}, \code{LN}, \code{SQRT}, \code{ABS}, \code{POWER},
  \code{FLOOR}, \code{GREATEST}, \code{LEAST}, \code{COUNT},
  \code{SUM}, \code{MIN}, \code{MAX}, \code{AVG} and \code{VAR_POP}.
  DuckDB (the \pkg{duckdb} package) and PostgreSQL (\pkg{RPostgreSQL})
  are tested.  Risk scores are shifted by the largest linear predictor the
  covariates' ranges allow and \code{exp()} is clamped, since PostgreSQL
  raises errors on underflow where R gives 0; when those bounds spread
  over more than 300, the linear predictors' own largest and smallest
  values are read (one more query per evaluation) and the shift is the
  largest, or the middle of their range when that spreads over more than
  300, as the one-process fit takes it.
}
\value{
  An object of class \code{c("pelisk", "coxph")}, so that survival's own
  functions (\code{basehaz()}, \code{cox.zph()}, \code{survexp()} with the
  fit as rate table, \code{yates()}, \code{survfit.coxph()},
  \code{coxph.detail()}, \code{fitted()}) and code written for a
  \code{coxph} fit take it, with \code{coxph}'s numbers.  Every component
  that \code{coxph}'s fit has is there with \code{coxph}'s meaning; pelisk's
  own parts have names that \code{coxph} does not use.  A model without
  covariates is of class \code{c("pelisk", "coxph.null", "coxph")}, as
  \code{coxph}'s: it has no \code{coefficients}, \code{var},
  \code{score}, \code{wald.test}, \code{iter} or \code{means}, its
  \code{loglik} is one number and \code{coef()} is \code{NULL}.  The fit
  is a list with
  \item{coefficients}{named coefficients, \code{NA} for aliased columns.}
  \item{var}{their variance matrix, the inverse information (rows and
    columns of aliased coefficients 0), or for a robust fit the robust
    variance.}
  \item{naive.var}{a robust fit only: the model-based variance.}
  \item{rscore}{a robust fit only: the robust score test statistic.}
  \item{n.id}{with \code{id}: the number of distinct ids.}
  \item{cluster}{a robust fit with clusters or ids: the cluster of each
    row used (integer codes), which the robust variance sums over.}
  \item{loglik}{the log partial likelihood at the starting and the final
    coefficients.}
  \item{score}{the score test statistic at the starting coefficients.}
  \item{wald.test}{the Wald statistic for the final coefficients against the
    starting ones (on the robust variance for a robust fit).}
  \item{iter}{the number of iterations used.}
  \item{converged}{whether the convergence criterion was met.}
  \item{linear.predictors}{the fitted linear predictor of every row used,
    centred as \code{coxph} centres it: at \code{means}, with the offset
    (if any) less its mean.}
  \item{means}{the column means of the model matrix, 0 for columns holding
    only values of \code{nocenter} (by default -1, 0 and 1: indicators), as \code{coxph} reports them (weighted
    means for weighted right-censored fits; \code{coxph} centres (start,
    stop] data at the unweighted means); the fit, its linear predictors and
    every method after it centre at these.}
  \item{weights}{the case weights, when given.}
  \item{method}{the handling of ties, \code{"efron"} or \code{"breslow"}.}
  \item{control}{the \code{\link{pelisk_control}} settings of the fit.}
  \item{residuals}{the martingale residuals, named by row, as
    \code{coxph} keeps them.}
  \item{concordance}{\code{coxph}'s vector (concordant, discordant,
    tied.x, tied.y, tied.xy, concordance, std), computed by the fit from
    its linear predictor, response, strata, case weights and clusters, as
    \code{coxph} computes it (see \code{\link{concordance.pelisk}}).  It is
    a component like any other: a copy of the fit with other linear
    predictors keeps the fit's value, while \code{concordance()} computes
    from what it is given.}
  \item{x}{with \code{x = TRUE}, the model matrix of the covariates, its
    attribute \code{"assign"} numbering each column by its term (strata
    terms counted), as \code{coxph}'s.}
  \item{strata}{with \code{x = TRUE} and strata, the stratum of every row
    used: the \code{strata()} variable, or with several the combination
    of them as \code{strata(..., shortlabel = TRUE)} makes it, as
    \code{coxph} keeps it; otherwise absent.}
  \item{stratum_labels}{the names of the strata, in the order pelisk's
    methods number them, or \code{NULL} without strata.}
  \item{offset}{with an offset that is not all zero: the offset less its
    mean, as \code{coxph} keeps it.}
  \item{raw_offset}{with an offset: the offset of each row as given,
    which pelisk's methods read.}
  \item{first, info}{for (start, stop] data, as \code{coxph} keeps them:
    the score vector at the estimate, and the iteration's summary
    \code{c(rank, rescale, "step halving", convergence)} (the number of
    columns estimated, 0, \code{NA} since pelisk shortens its steps in
    its own way, and 0 when the iteration converged, else 1).}
  \item{timefix}{the \code{timefix} setting of \code{\link{pelisk_control}}.}
  \item{timing}{with \code{pelisk_control(timing = TRUE)}, the seconds of
    each step of the fit (see \code{\link{pelisk_control}}).}
  \item{cache}{an environment holding the key under which this session
    keeps the fit's state for its methods (see
    \code{\link{pelisk-methods}}).}
  \item{model}{the model frame.}
  \item{design}{the stratum descriptor of the fitted rows
    (\code{\link{cox_design}}).}
  \item{assign}{a list giving, for each term, its columns of the model
    matrix.}
  \item{predictor_terms}{the terms of the covariates and offsets alone,
    with the coding of data-dependent terms (\code{poly()} and the like).}
  \item{engine, evaluations}{the engine used and the number of full
    evaluations (score and information) of the fit.}
  \item{n, nevent}{the number of rows used and of events (a double, not
    weighted, as \code{coxph}'s; for a model with \code{tt()} terms, of
    the data's rows, not the expanded ones).}
  \item{tt_functions}{for a model with \code{tt()} terms, the functions
    that gave them (\code{NULL} for \code{coxph}'s default), with which a
    frame rebuilt from the call is expanded again.}
  \item{xlevels}{the levels of the model's factors, those of the
    \code{strata()} terms included, or absent when there are none, as
    \code{coxph}'s.}
  \item{call, formula, terms, na.action, y, contrasts}{as usual for a model
    fit.}

  \code{var} has the coefficients' names as dimnames, where
  \code{coxph}'s has none, and the specials of \code{terms} are pelisk's
  (\code{strata}, \code{cluster}, \code{tt}).

  Fits whose rows stay on the nodes of a cluster (class
  \code{c("pelisk_workers", "pelisk", "coxph")}, \code{\link{pelisk_workers}})
  or in the shards the nodes hold (class \code{c("pelisk_shards", "pelisk",
  "coxph")}, \code{\link{worker_data}}) keep nothing per row: they lack
  \code{y}, \code{linear.predictors}, \code{residuals}, \code{model},
  \code{weights}, \code{x} and \code{strata}, and hold no
  \code{design} of rows.  pelisk's
  methods fetch from the nodes what they need (a shard fit refuses those
  that need its rows, with a classed error).  Code outside pelisk that reads
  \code{y}, \code{linear.predictors} or \code{residuals} from such a fit
  (\code{fit$y}, \code{fit[["y"]]}; survival's \code{cox.zph()},
  \code{survfit.coxph()}, \code{coxph.detail()}, \code{survexp()}) stops
  with a \code{pelisk_error_model} error whose field \code{component}
  names it; \code{fitted()} of a fit on workers is sent by the nodes, and
  \code{basehaz()} and \code{yates()} work as on any fit.

  \strong{The fitted state.}  What the methods after the fit share (the
  model matrix, the covariates sorted and centred, the risk-set index, the
  Efron pieces at the estimate) is kept outside the fit, in a cache of the
  session, under a key that the fit's \code{cache} holds: the process id
  (read for each key, so that fits made in forked children have keys of
  their own), the time and a counter, with nothing drawn from the
  random-number stream.  A state serves a fit only when what it was made
  from (coefficients, linear predictors, response, strata, weights, offset)
  is the fit's.  Once the methods have made all of it, it holds about
  300 + 35 p bytes per row for p covariates (at 200,000 rows, 68 MB with 2
  covariates and 118 MB with 10), which \code{object.size()} of the fit does
  not show.  It is freed when the fit is garbage collected, or earlier when
  the cache, which keeps the states of the last two fits used, drops it; a
  fit read back with \code{readRDS()} or sent to another process makes it
  again on first use.

  See \code{\link{pelisk-methods}} for the methods.
}
\seealso{\code{\link{pelisk-methods}}, \code{\link[survival]{coxph}}}
\examples{
library(survival)
fit <- pelisk(Surv(time, status) ~ age + sex + ph.ecog, data = lung)
fit
pelisk(Surv(time, status) ~ age + ph.ecog + strata(sex), data = lung)

## A robust variance with the rows of each institution as one cluster.
summary(pelisk(Surv(time, status) ~ age + sex + cluster(inst), data = lung))

## A covariate whose effect changes with time, and one stratum-specific slope.
pelisk(Surv(time, status) ~ ph.ecog + tt(age), data = lung,
       tt = function(x, t, ...) x * log(t + 20))
pelisk(Surv(time, status) ~ age + strata(sex) * ph.ecog, data = lung)

## A term pelisk does not fit is refused with a classed error.
tryCatch(pelisk(Surv(time, status) ~ pspline(age), data = lung),
         pelisk_error_model = function(e) conditionMessage(e))
}
\keyword{survival}
