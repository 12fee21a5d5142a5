# Survival curves after a fit, as survival's "survfit" objects: the Efron
# estimate of the baseline cumulative hazard of each stratum, scaled to the
# covariates of a curve, with the variance of the estimate (the hazard's own
# part plus the part from the coefficients' variance).

survfit.pelisk <- function(formula, newdata, se.fit = TRUE, conf.int = 0.95,
                           individual = FALSE, stype = 2, ctype,
                           conf.type = c("log", "log-log", "plain", "none",
                                         "logit", "arcsin"),
                           censor = TRUE, start.time, id, influence = FALSE,
                           na.action = na.pass, type, ...) {
  Call <- match.call()
  Call[[1L]] <- as.name("survfit")
  object <- formula
  refuse_tt(object, "survfit()", "formula")
  check_flag(se.fit, "se.fit")
  check_level(conf.int, "conf.int")
  if (!missing(type)) {
    kinds <- c("kalbfleisch-prentice", "aalen", "efron", "kaplan-meier",
               "breslow", "fleming-harrington", "greenwood", "tsiatis", "exact")
    k <- match(choose_arg(type, kinds, "type"), kinds)
    stype <- c(1, 2, 2, 1, 2, 2, 2, 2, 2)[k]
    if (stype != 1) ctype <- c(1, 1, 2, 1, 1, 2, 1, 1, 1)[k]
  }
  # Breslow increments for a fit with Breslow's ties, Efron's for Efron's.
  if (missing(ctype)) ctype <- if (identical(fit_ties(object), "breslow")) 1 else 2
  if (!identical(as.numeric(ctype), 1) && !identical(as.numeric(ctype), 2))
    arg_error("ctype", "must be 1 (Breslow increments) or 2 (Efron increments)")
  if (!identical(as.numeric(stype), 2))
    arg_error("stype", "must be 2, survival as exp(-cumulative hazard); pelisk has no Kalbfleisch-Prentice curves")
  # Curves along covariate paths: the rows of newdata are (start, stop]
  # intervals, one curve per value of id (or one for all rows).
  individual <- !missing(id) || !isFALSE(individual)
  if (individual) {
    if (!missing(id) && !missing(individual) && !isTRUE(individual))
      pelisk_warn("argument", "the `id` option supersedes `individual`", arg = "individual")
    if (!identical(attr(fit_y(object), "type"), "counting"))
      arg_error(if (missing(id)) "individual" else "id",
                "applies to fits of (start, stop] data, Surv(start, stop, event), only")
    if (missing(newdata) || is.null(newdata))
      arg_error("newdata", "must give the (start, stop] rows of the covariate paths for `id` or `individual = TRUE`")
  }
  if (!isFALSE(influence))
    arg_error("influence", "is not available for pelisk fits")
  check_flag(censor, "censor")
  conf.type <- if (!se.fit) "none" else
    choose_arg(conf.type, c("log", "log-log", "plain", "none", "logit", "arcsin"),
               "conf.type")

  state <- fitted_state(object)
  offset_mean <- state$offset_mean
  # With case weights, curves are at the weighted mean offset, as coxph's.
  ref_offset <- if (isTRUE(state$remote)) {
    if (is.null(state$woffset_mean)) offset_mean else state$woffset_mean
  } else if (is.null(state$weights) || is.null(object$raw_offset)) offset_mean
  else sum(state$offset * state$weights) / sum(state$weights)
  strata_names <- design_labels(state$design)
  if (!missing(start.time)) state <- if (isTRUE(state$remote))
    workers_state_from(state, start.time) else state_from(state, start.time)
  has_strata <- length(object$stratum_labels) > 0L
  beta <- state$coef
  V <- fit_var(object)
  V[is.na(V)] <- 0
  p <- length(beta)

  # The curves' covariates, centred as the fit is.  Without new data, one
  # curve at the means: its risk score is 1.
  found_strata <- FALSE
  if (missing(newdata) || is.null(newdata)) {
    # As coxph: the strata's curves at the means mix the interaction's
    # columns of every stratum.
    if (strata_interact(object$terms))
      arg_error("newdata", paste(
        "is needed: a model with strata in an interaction (strata(x) * z)",
        "has no curve at the means; give the covariates and strata of the",
        "curves in `newdata`"))
    if (any(attr(object$terms, "order") > 1))
      pelisk_warn("model", paste(
        "the model contains interactions; the default curve based on the",
        "column means of the X matrix is almost certainly not useful.",
        "Consider adding a newdata argument."))
    x2 <- matrix(0, 1L, p)
    risk2 <- exp(ref_offset - offset_mean)
  } else if (individual) {
    newdata <- check_data_frame(newdata)
    idv <- if (missing(id)) rep.int(1, nrow(newdata))
           else eval(substitute(id), newdata, parent.frame())
    if (is.null(idv) || length(idv) != nrow(newdata))
      arg_error("id", "must give one value per row of `newdata`")
    new <- newdata_frame(object, newdata,
                         if (missing(na.action)) getOption("na.action") else na.action,
                         response = TRUE, strata = has_strata)
    if (!is.null(new$na.action)) idv <- idv[-new$na.action]
    x2 <- centre(new$x, fit_centres(object))
    risk2 <- exp(as.vector(x2 %*% beta) + new$offset - offset_mean)
  } else {
    newdata <- check_data_frame(newdata, named_numbers = TRUE)
    if (has_strata) {
      sv <- all.vars(strata_terms(object))
      found_strata <- all(sv %in% names(newdata))
    }
    # coxph's survfit() passes na.action on only when it is given, so rows
    # with missing values are otherwise dropped, by getOption("na.action").
    new <- newdata_frame(object, newdata,
                         if (missing(na.action)) getOption("na.action") else na.action,
                         response = FALSE, strata = found_strata)
    if (p == 0L && is.null(object$raw_offset)) {
      # Without covariates or an offset every row has the baseline's
      # curves, which coxph gives once.
      x2 <- matrix(0, 1L, 0L)
      risk2 <- 1
    } else {
      x2 <- centre(new$x, fit_centres(object))
      # Relative to the baseline at the means and the mean offset.
      risk2 <- exp(as.vector(x2 %*% beta) + new$offset - offset_mean)
    }
  }

  # Every stratum of the fit has its curves, empty for a stratum that
  # start.time leaves without rows.
  hz <- hazard_full(hazard_table(state, ctype), strata_names)
  if (individual) {
    stratum2 <- if (has_strata) new$stratum else rep.int(1L, nrow(x2))
    if (anyNA(stratum2))
      arg_error("newdata", "has rows whose stratum is missing")
    result <- survfit_paths(hz, x2, risk2, unclass(new$y), as.integer(stratum2),
                            idv, V, se.fit)
  } else {
    result <- survfit_curves(hz, x2, risk2, V, se.fit)
  }
  if (found_strata) {
    if (anyNA(new$stratum))
      arg_error("newdata", "has rows whose stratum is missing")
    result <- survfit_pick(result, new$stratum, rownames(new$x), se.fit)
  }

  result <- survfit_finish(result, censor, se.fit, conf.type, conf.int)
  if (!missing(start.time)) result$start.time <- start.time
  result$call <- Call
  class(result) <- c("survfitcox", "survfit")
  result
}

# The fitted rows still at risk at start.time, for curves conditional on
# surviving to it: the same risk scores, risk sets of the later rows only.
# Its strata are those with rows left, named as the fit's.
state_from <- function(state, start.time) {
  check_number(start.time, "start.time")
  # (start, stop] rows are kept when their stop time is at or after it.
  keep <- state$time >= start.time
  if (!any(state$status[keep] == 1))
    arg_error("start.time", "leaves no events after it")
  stratum <- state$stratum[keep]
  start <- state$start
  design <- if (is.null(start))
    design_runs(state$time[keep], state$status[keep], stratum)
  else counting_design(start[keep], state$time[keep], state$status[keep], stratum)
  cw <- state$weights
  if (!is.null(cw)) design$weights <- as.double(cw[keep])[design$order]
  design$ties <- state$design$ties
  s <- state_of(design, state$time[keep], state$status[keep], state$offset[keep],
                state$eta[keep], state$coef, state$means,
                state$x[keep, , drop = FALSE])
  if (!is.null(start)) s$start <- start[keep]
  if (!is.null(cw)) s$weights <- cw[keep]
  s
}

# A hazard table (hazard_table()) over the strata `labels`, a stratum that
# it lacks (start.time left it no rows) taking its place with no times.
hazard_full <- function(hz, labels) {
  if (length(hz$strata) == length(labels)) return(hz)
  k <- match(names(hz$strata), labels)
  times <- integer(length(labels))
  times[k] <- hz$strata
  names(times) <- labels
  n <- integer(length(labels))
  n[k] <- hz$n
  hz$strata <- times
  hz$n <- n
  hz
}

column_cumsum <- function(m) {
  for (k in seq_len(ncol(m))) m[, k] <- cumsum(m[, k])
  m
}

# cumsum() restarted at each of the consecutive runs of x whose lengths are
# `sizes`, to the last bit what cumsum() of each run gives: one cumsum() of
# x with a pair (+big, -big) ahead of every run but the first.  cumsum()
# accumulates in extended precision; adding big, a power of two far above
# any partial sum, rounds the accumulator to exactly big, and taking it
# away leaves exactly the 0 that a new cumsum() starts from.  Runs holding
# a value that is not finite (which would carry into the runs after it) or
# partial sums too large for that have cumsum() of their own.
run_cumsum <- function(x, sizes) {
  n <- length(x)
  cuts <- (cumsum(sizes) - sizes + 1L)[sizes > 0L][-1L]
  if (!length(cuts)) return(cumsum(x))
  run <- rep.int(seq_along(sizes), sizes)
  bad <- !is.finite(x)
  if (any(bad) || sum(abs(x)) > 2^800) {
    odd <- if (any(bad)) unique(run[bad]) else seq_along(sizes)
    keep <- !(run %in% odd)
    out <- numeric(n)
    if (any(keep)) out[keep] <- run_cumsum(x[keep], sizes[-odd])
    for (s in odd) out[run == s] <- cumsum(x[run == s])
    return(out)
  }
  mark <- integer(n)
  mark[cuts] <- 1L
  at <- seq_len(n) + 2L * cumsum(mark)
  y <- numeric(n + 2L * length(cuts))
  y[at] <- x
  sep <- cuts + 2L * (seq_along(cuts) - 1L)
  y[sep] <- 2^1000
  y[sep + 1L] <- -2^1000
  cumsum(y)[at]
}

# column_cumsum() restarted at each run of rows (run_cumsum()).
run_column_cumsum <- function(m, sizes) {
  for (k in seq_len(ncol(m))) m[, k] <- run_cumsum(m[, k], sizes)
  m
}

# One table for all strata, one row per stratum and distinct time (failure
# or censoring) of the fitted rows, strata one after the other: numbers at
# risk, of events and of censored rows (design_time_table()), and the
# increments of the baseline cumulative hazard (risk score
# exp(linear.predictors)), of its variance, and of the sum of hazard
# increments times the mean covariate (centred at the fit's means) that the
# coefficients' part of the variance needs.  `strata` holds each stratum's
# number of times, named by the strata, and `n` its number of rows.
# ctype 2: Efron increments, sum over l of 1/D_jl, 1/D_jl^2 and M_jl/D_jl;
# ctype 1: Breslow increments d/S, d/S^2 and (A/S) d/S.
hazard_table <- function(state, ctype = 2) {
  if (isTRUE(state$remote)) return(hazard_flat(workers_hazards(state, ctype)))
  pc <- state_pieces(state)
  tm <- pc$times
  ev <- pc$events
  nt <- length(tm$d)
  p <- ncol(state$xs)
  # The pieces are those of exp(eta - shift); the true 1/S is exp(-shift)/S.
  scale <- exp(-tm$shift)
  # With case weights, every time's increments count with the mean weight
  # of its failing rows (the five sums carry it already).
  mw <- tm$weight
  weighted <- !is.null(state$index$cw)
  if (ctype == 2 && isTRUE(state$index$breslow)) {
    # Efron increments after a fit with Breslow's ties: the steps l of
    # every tie, from the risk sets' and the ties' sums.
    inc <- efron_increments(pc)
    dh <- inc$h * scale
    dv <- inc$v * scale^2
    dx <- inc$x * scale
  } else if (ctype == 2) {
    dh <- tm$sumInv * scale
    dv <- tm$sumInv2 * scale^2
    dx <- event_sums(ev$M / ev$D, ev$time)
    dx <- dx * (if (weighted) scale * mw else scale)
  } else {
    dh <- (if (weighted) tm$d * mw else tm$d) / tm$S * scale
    dv <- dh * dh / (if (weighted) tm$d * mw else tm$d)
    dx <- pc$A / tm$S * dh
    if (!is.matrix(dx)) dx <- matrix(dx, nt, p)
  }

  tab <- design_time_table(state$design, state$time, state$status, state$start)
  # A failure time's first sorted row is the first row of its distinct time.
  k <- findInterval(tm$first, tab$first)
  nd <- length(tab$time)
  hazard <- varhaz <- numeric(nd)
  hazard[k] <- dh
  varhaz[k] <- dv
  xbar <- matrix(0, nd, p)
  xbar[k, ] <- dx
  tab$first <- NULL
  c(tab, list(hazard = hazard, varhaz = varhaz, xbar = xbar))
}

# The hazard table of the lists, one per stratum, that a fit on workers or
# a database table gives.
hazard_flat <- function(haz) {
  field <- function(f) unlist(lapply(haz, `[[`, f), use.names = FALSE)
  times <- vapply(haz, function(h) length(h$time), integer(1))
  names(times) <- names(haz)
  list(strata = times, n = field("n"), time = field("time"),
       n.risk = field("n.risk"), n.event = field("n.event"),
       n.censor = field("n.censor"), hazard = field("hazard"),
       varhaz = field("varhaz"),
       xbar = do.call(rbind, lapply(haz, `[[`, "xbar")))
}

# For rows of strata `st` (numbers) at times `tt`, the place in the hazard
# table `hz` of the last time of their stratum at or before tt, 0 when there
# is none: findInterval() within each stratum, for all rows at once (the
# table's times and the rows merged in (stratum, time) order, a time ahead
# of a row at the same time).  A missing time gives NA.
hazard_place <- function(hz, st, tt) {
  nt <- length(hz$time)
  ts <- rep.int(seq_along(hz$strata), hz$strata)
  o <- order(c(ts, st), c(hz$time, tt), rep(0:1, c(nt, length(tt))),
             method = "radix")
  is_time <- o <= nt
  seen <- cumsum(is_time)
  place <- integer(length(tt))
  place[o[!is_time] - nt] <- seen[!is_time]
  place[place <= (cumsum(hz$strata) - hz$strata)[st]] <- 0L
  place[is.na(tt)] <- NA
  place
}

# Efron's increments of every failure time (in the shift of its sums) from
# the risk sets' totals S and column sums A and the ties' means T and B,
# whatever the ties of the fit: h = sum_l 1/D_l, v = sum_l 1/D_l^2 and
# x = sum_l (A - l B)/D_l^2 over l = 0 .. d - 1, D_l = S - l T, each times
# the mean case weight of the time's failing rows.
efron_increments <- function(pc) {
  tm <- pc$times
  d <- tm$d
  j <- rep.int(seq_along(d), d)
  l <- sequence(d) - 1L
  D <- tm$S[j] - l * tm$T[j]
  M <- (pc$A[j, , drop = FALSE] - l * pc$B[j, , drop = FALSE]) / D^2
  mw <- tm$weight
  list(h = mw * group_sums(1 / D, j), v = mw * group_sums(1 / D^2, j),
       x = mw * event_sums(M, j))
}

# The curves of every stratum of the hazard table `hz` for the rows of x2
# (centred covariates) with risk scores risk2, in survival's layout: the
# strata one after the other, with `strata` giving each stratum's number of
# times (one stratum: none).  Survival exp(-H risk2) and the standard error
# of H risk2.
survfit_curves <- function(hz, x2, risk2, V, se.fit) {
  sizes <- hz$strata
  one <- length(sizes) == 1L
  chaz <- run_cumsum(hz$hazard, sizes)
  surv <- exp(-chaz)
  out <- list(n = hz$n, time = hz$time, n.risk = hz$n.risk, n.event = hz$n.event,
              n.censor = hz$n.censor)
  if (!one) out$strata <- sizes
  xbar <- run_column_cumsum(hz$xbar, sizes)
  vh <- run_cumsum(hz$varhaz, sizes)
  if (nrow(x2) > 1L) {
    out$surv <- outer(surv, risk2, "^")
    dimnames(out$surv) <- list(NULL, rownames(x2))
    out$cumhaz <- outer(chaz, risk2, "*")
    if (!one) dimnames(out$cumhaz) <- NULL
    if (se.fit) {
      se <- matrix(0, length(chaz), nrow(x2))
      for (i in seq_len(nrow(x2))) {
        dt <- outer(chaz, x2[i, ], "*") - xbar
        se[, i] <- sqrt((vh + rowSums((dt %*% V) * dt)) * risk2[i]^2)
      }
      out$std.err <- se
    }
  } else {
    out$surv <- surv^risk2
    out$cumhaz <- chaz * risk2
    if (se.fit) {
      dt <- outer(chaz, c(x2)) - xbar
      out$std.err <- sqrt((vh + rowSums((dt %*% V) * dt)) * risk2^2)
    }
    if (!one)
      for (f in intersect(c("surv", "cumhaz", "std.err"), names(out)))
        names(out[[f]]) <- NULL
  }
  out
}

# Curves along covariate paths: for every id, its (start, stop] rows y2 (in
# the order given) each take the hazard increments of their stratum's times
# in (start, stop] scaled by the row's risk score, one after the other; the
# curve's times are the time elapsed within the rows' intervals from the
# first start.  The variance is the increments' own part summed along the
# path plus the coefficients' part at each time, as survival computes them.
survfit_paths <- function(hz, x2, risk2, y2, stratum2, id, V, se.fit) {
  chaz_all <- run_cumsum(hz$hazard, hz$strata)
  xbar_all <- run_column_cumsum(hz$xbar, hz$strata)
  before <- cumsum(hz$strata) - hz$strata
  one <- function(rows) {
    parts <- vector("list", length(rows))
    forward <- 0
    for (k in seq_along(rows)) {
      i <- rows[k]
      s <- stratum2[i]
      times <- hz$time[before[s] + seq_len(hz$strata[s])]
      a <- y2[i, 1L]
      b <- y2[i, 2L]
      # The stratum's times in (a, b].
      lo <- findInterval(a, times) + 1L
      hi <- findInterval(b, times)
      if (hi < lo) {
        forward <- forward + b - a
        next
      }
      idx <- before[s] + lo:hi
      dtime <- diff(c(a, hz$time[idx]))
      dtime[1L] <- dtime[1L] + forward
      forward <- b - max(hz$time[idx])
      part <- list(time = dtime, n.risk = hz$n.risk[idx], n.event = hz$n.event[idx],
                   n.censor = hz$n.censor[idx], hazard = hz$hazard[idx] * risk2[i])
      if (se.fit) {
        dt <- outer(chaz_all[idx], x2[i, ]) - xbar_all[idx, , drop = FALSE]
        part$varh1 <- hz$varhaz[idx] * risk2[i]^2
        part$varh2 <- rowSums((dt %*% V) * dt) * risk2[i]^2
      }
      parts[[k]] <- part
    }
    field <- function(f) unlist(lapply(parts, `[[`, f), use.names = FALSE)
    chaz <- cumsum(field("hazard"))
    out <- list(n = hz$n[stratum2[rows[1L]]], time = cumsum(field("time")),
                n.risk = field("n.risk"), n.event = field("n.event"),
                n.censor = field("n.censor"), surv = exp(-chaz), cumhaz = chaz)
    if (se.fit) out$std.err <- sqrt(cumsum(field("varh1")) + field("varh2"))
    # (A path whose intervals hold no time has an empty curve.)
    for (f in names(out)[-1L]) if (is.null(out[[f]])) out[[f]] <- numeric(0)
    out
  }
  uid <- unique(id)
  curves <- lapply(uid, function(u) one(which(id == u)))
  if (length(curves) == 1L) return(curves[[1L]])
  cat_field <- function(f) unlist(lapply(curves, `[[`, f), use.names = FALSE)
  fields <- c("n", "time", "n.risk", "n.event", "n.censor")
  out <- lapply(setNames(nm = fields), cat_field)
  out$strata <- vapply(curves, function(cv) length(cv$time), integer(1))
  names(out$strata) <- uid
  for (f in c("surv", "cumhaz", if (se.fit) "std.err")) out[[f]] <- cat_field(f)
  out
}

# With strata in the new data, each new row gets the curve of its own
# stratum only; the curves are then named by the rows.
survfit_pick <- function(result, stratum, rows, se.fit) {
  nr <- NROW(result$surv)
  # (An empty stratum keeps its place, with no times.)
  idx <- split(seq_len(nr), factor(rep(seq_along(result$strata), result$strata),
                                   levels = seq_along(result$strata)))
  s <- as.integer(stratum)
  pick <- idx[s]
  flat <- unlist(pick)
  cell <- if (is.matrix(result$surv))
    unlist(lapply(seq_along(pick), function(i) pick[[i]] + (i - 1L) * nr))
  else flat
  strata <- result$strata[s]
  names(strata) <- rows
  out <- list(n = result$n[s], time = result$time[flat],
              n.risk = result$n.risk[flat], n.event = result$n.event[flat],
              n.censor = result$n.censor[flat], strata = strata,
              surv = result$surv[cell], cumhaz = result$cumhaz[cell])
  if (se.fit) out$std.err <- result$std.err[cell]
  out
}

# Pointwise confidence limits for survival p with standard error `se` of the
# cumulative hazard (the standard error of log p).
survival_limits <- function(p, se, conf.type, conf.int) {
  z <- qnorm(1 - (1 - conf.int) / 2)
  switch(conf.type,
    plain = {
      h <- se * p * z
      list(lower = pmax(p - h, 0), upper = pmin(p + h, 1))
    },
    log = {
      q <- ifelse(p == 0, NA, p)
      list(lower = exp(log(q) - z * se), upper = pmin(exp(log(q) + z * se), 1))
    },
    "log-log" = {
      q <- ifelse(p == 0 | p == 1, NA, p)
      h <- z * se / log(q)
      list(lower = exp(-exp(log(-log(q)) - h)), upper = exp(-exp(log(-log(q)) + h)))
    },
    logit = {
      q <- ifelse(p == 0, NA, p)
      h <- z * se * (1 + q / (1 - q))
      list(lower = 1 - 1 / (1 + exp(log(p / (1 - p)) - h)),
           upper = 1 - 1 / (1 + exp(log(p / (1 - p)) + h)))
    },
    arcsin = {
      q <- ifelse(p == 0, NA, p)
      h <- 0.5 * z * se * sqrt(q / (1 - q))
      list(lower = sin(pmax(0, asin(sqrt(q)) - h))^2,
           upper = sin(pmin(pi / 2, asin(sqrt(q)) + h))^2)
    })
}

# The curves' last touches: without `censor`, only the times with an event;
# with se.fit, coxph's log-scale standard errors and their limits.
survfit_finish <- function(result, censor, se.fit, conf.type, conf.int) {
  if (!censor) {
    keep <- result$n.event > 0
    if (!is.null(result$strata)) {
      st <- factor(rep(names(result$strata), result$strata),
                   levels = names(result$strata))
      result$strata <- c(table(st[keep]))
    }
    result <- lapply(result, function(v) {
      if (is.matrix(v)) v[keep, , drop = FALSE]
      else if (length(v) == length(keep)) v[keep] else v
    })
  }
  if (se.fit) {
    result$logse <- TRUE
    result$std.chaz <- result$std.err
  }
  if (se.fit && conf.type != "none") {
    ci <- survival_limits(result$surv, result$std.err, conf.type, conf.int)
    result <- c(result, list(lower = ci$lower, upper = ci$upper,
                             conf.type = conf.type, conf.int = conf.int))
  }
  result
}
