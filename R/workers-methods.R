# A fit on workers after the fit: the object of class c("pelisk_workers",
# "pelisk") holds what does not grow with the rows (coefficients, variance,
# tests, terms, levels, the blocks' layout and the handle of the rows on the
# nodes); whatever has one value per row (the response, linear predictors,
# residuals, row names) stays on the nodes and is fetched when a method
# needs it.  What each method moves is listed in ?pelisk_workers.

# The fit object from cox_fit()'s result and the frame of pelisk() (`env`).
workers_object <- function(fit, env) {
  if (isTRUE(env$plan$robust)) {
    fit <- tryCatch(workers_robust(fit, env$plan, env$init, fit$order, env$ties),
                    error = function(e) {
      worker_pending$handles <- c(worker_pending$handles, list(fit$workers$handle))
      stop(e)
    })
  }
  asked <- c(x = isTRUE(env$x), model = isTRUE(env$model))
  if (any(asked))
    pelisk_warn("argument", sprintf(paste(
      "%s: a fit on workers keeps no per-row data (the model matrix and",
      "frame stay out of it); the argument is dropped"),
      paste0("`", names(asked)[asked], " = TRUE`", collapse = " and ")),
      arg = names(asked)[asked])
  mf <- env$mf
  Terms <- env$Terms
  xterms <- env$xterms
  order <- fit$order
  fit$order <- NULL
  # The rows' names go to the nodes that hold the rows.
  rn <- as.character(attr(mf, "row.names"))
  h <- fit$workers$handle
  lay <- fit$workers$layout
  each <- lapply(split(seq_along(lay$node), lay$node), function(bb)
    list(names = lapply(bb, function(b) rn[order[lay$a[b]:lay$z[b]]])))
  workers_apply(h, "wk_names", each = each, what = "keeping the row names")
  rn <- order <- NULL
  out <- fit[c("coefficients", "var", "loglik", "score", "wald.test", "iter",
               "converged", "engine", "evaluations", "trips", "means", "n",
               "nevent", if (!is.null(fit$naive.var)) c("naive.var", "rscore"))]
  out$stratum_labels <- if (length(env$sp$parts)) fit$strata_names
  out$method <- env$ties
  out$na.action <- attr(mf, "na.action")
  out$has_offset <- fit$has_offset
  out$offset_mean <- fit$offset_mean
  out$woffset_mean <- fit$woffset_mean
  out$control <- env$control
  out$call <- env$call
  out$formula <- formula(Terms)
  out$terms <- Terms
  out$xlevels <- if (any(vapply(mf, function(v) is.factor(v) || is.character(v), NA)))
    .getXlevels(xterms, mf) else setNames(list(), character(0))
  out$contrasts <- env$contrasts
  labels <- attr(xterms, "term.labels")
  out$assign <- if (length(labels))
    setNames(lapply(seq_along(labels), function(k) which(env$assign == k)), labels)
  out$predictor_terms <- carry_predvars(xterms, Terms)
  out$workers <- fit$workers
  # When the fit is collected, its rows are dropped from the nodes.
  out$workers$release <- workers_release_later(fit$workers$handle)
  out$workers$strata_names <- fit$strata_names
  out$workers$rows <- rows_fingerprint(env$y, env$sp$parts, env$offset,
                                       attr(mf, "na.action"))
  # The strata's names, where the methods look for them; no rows.
  out$design <- list(strata = setNames(vector("list", length(fit$strata_names)),
                                       fit$strata_names))
  out$cache <- new_state_key()
  out$timefix <- env$control$timefix
  out <- coxph_class(out, "pelisk_workers")
  # What the methods for new data need, of the size of the strata and the
  # distinct times, is fetched now, so that the fit stands alone once its
  # cluster has stopped or in another session: the covariates' means by
  # stratum, the baseline hazard tables and the concordance.
  if (length(out$stratum_labels))
    out$workers$stratum_means <- workers_stratum_means(out)
  out$workers$ties <- env$ties
  out$workers$hazards <- list(`1` = workers_hazards(list(fit_workers = out$workers), 1))
  if (!identical(env$ties, "breslow"))
    out$workers$hazards[["2"]] <- workers_hazards(list(fit_workers = out$workers), 2)
  out$concordance <- workers_fit_concordance(out)
  out
}

# fit$concordance as coxph's: the counts over all strata, the concordance
# and its standard error.
workers_fit_concordance <- function(fit) {
  # (right-censored rows: counted where they are, workers-fit.R)
  if (!isTRUE(fit$workers$counting))
    return(tryCatch(workers_fit_concordance_rows(fit), pelisk_error = function(e) NULL))
  value <- tryCatch(concordance(fit), pelisk_error = function(e) NULL)
  if (is.null(value)) NULL else concordance_seven(value)
}

wk_names <- function(e, names) {
  for (i in seq_along(e$fit)) e$fit[[i]]$names <- names[[i]]
  TRUE
}

# The fit's rows on the nodes, fields of every row in the model frame's
# order: "lp" (linear predictor), "martingale", "status", "time",
# "stratum" (index), "names".
workers_rows <- function(object, fields, what = "sending its rows") {
  w <- object$workers
  got <- workers_apply(w$handle, "wk_rows", common = list(fields = fields),
                       what = what)
  got <- unlist(got, recursive = FALSE)
  orig <- unlist(lapply(got, `[[`, "orig"), use.names = FALSE)
  out <- lapply(fields, function(f) {
    v <- unlist(lapply(got, `[[`, f), use.names = FALSE)
    v[orig] <- v
    v
  })
  names(out) <- fields
  out
}

wk_rows <- function(e, fields) {
  bl <- e$data$blocks
  lapply(seq_along(bl), function(i) {
    b <- bl[[i]]
    f <- e$fit[[i]]
    out <- list(orig = b$orig)
    for (k in fields) out[[k]] <- switch(k,
      lp = f$eta, martingale = b$status + f$grad, status = b$status,
      weights = if (is.null(b$wt)) rep.int(1, length(b$status)) else b$wt,
      time = b$time, start = b$start, stratum = b$stratum, names = f$names)
    out
  })
}

# The fit's state for the methods that share it with one-process fits
# (predict and survfit for new data): small fields at once; the per-row
# fields fetched from the nodes on first use; the covariates never.
workers_state <- function(fit) {
  s <- new.env(parent = emptyenv())
  s$remote <- TRUE
  s$fit_workers <- fit$workers
  s$offset_mean <- fit$offset_mean
  s$woffset_mean <- fit$woffset_mean
  s$coef <- zero_aliased(fit_coef(fit))
  s$coefficients <- fit$coefficients
  s$means <- fit_centres(fit)
  s$n <- fit$n
  nm <- fit$workers$strata_names
  s$design <- list(strata = setNames(vector("list", length(nm)), nm))
  delayedAssign("rows", workers_rows(fit, c("lp", "status", "time", "stratum")),
                assign.env = s)
  delayedAssign("eta", s$rows$lp, assign.env = s)
  delayedAssign("status", s$rows$status, assign.env = s)
  delayedAssign("time", s$rows$time, assign.env = s)
  delayedAssign("stratum", structure(s$rows$stratum, levels = nm, class = "factor"),
                assign.env = s)
  for (f in c("x", "xs", "offset", "index", "order", "blocks"))
    eval(substitute(delayedAssign(f, workers_refuse(f), assign.env = s),
                    list(f = f)))
  delayedAssign("stratum_xmeans", if (!is.null(fit$workers$stratum_means))
    fit$workers$stratum_means else workers_stratum_means(fit), assign.env = s)
  s
}

workers_refuse <- function(what) {
  pelisk_abort("model", sprintf(paste(
    "this needs the rows' %s, which stay on the workers of a fit made with",
    "pelisk_control(workers = ); refit without workers for it"), what))
}

# Per stratum, the column means of the covariates (in their own units) over
# the rows the nodes hold, one row per stratum.
workers_stratum_means <- function(fit) {
  w <- fit$workers
  got <- unlist(workers_apply(w$handle, "wk_stratum_sums", what = "summing its covariates by stratum"),
                recursive = FALSE)
  ns <- length(w$strata_names)
  p <- length(fit$coefficients)
  tot <- matrix(0, ns, p)
  cnt <- numeric(ns)
  for (g in got) {
    tot[g$stratum, ] <- tot[g$stratum, , drop = FALSE] + g$sums
    cnt[g$stratum] <- cnt[g$stratum] + g$count
  }
  # Covariates in their own units: xs * sc + means.
  m <- sweep(tot / cnt, 2L, w$sc, `*`)
  m <- sweep(m, 2L, fit_centres(fit), `+`)
  dimnames(m) <- list(w$strata_names, names(fit$coefficients))
  m
}

wk_stratum_sums <- function(e) {
  lapply(e$data$blocks, function(b) {
    # (weighted means with case weights, as in one process)
    if (is.null(b$wt)) {
      sums <- rowsum(b$xs, b$stratum, reorder = FALSE)
      count <- as.vector(table(factor(b$stratum, levels = b$part_stratum)))
    } else {
      sums <- rowsum(b$xs * b$wt, b$stratum, reorder = FALSE)
      count <- as.vector(rowsum(b$wt, b$stratum, reorder = FALSE))
    }
    list(stratum = b$part_stratum, sums = unname(sums), count = count)
  })
}

# The per-stratum hazard tables of a fit on workers: each node makes the table of its
# blocks' strata (distinct times, numbers at risk with the later blocks'
# rows, events, censored rows, the hazard increments); the coordinator joins
# the tables of each stratum in block order, adding the counts of a time that
# two blocks share.  Moves one row per distinct time.
workers_hazards <- function(state, ctype = 2) {
  w <- state$fit_workers
  if (!is.null(state$from))
    return(hazards_from(workers_hazards(list(fit_workers = w), ctype), state$from))
  kept <- w$hazards[[as.character(ctype)]]
  if (!is.null(kept)) return(kept)
  if (isTRUE(w$counting) && !(identical(w$ties, "breslow") && ctype == 2))
    return(workers_counting_hazards(w, ctype))
  # The nodes keep the sums of the fit's own handling of ties: after a
  # Breslow fit, those of Breslow's increments only.
  if (identical(w$ties, "breslow") && ctype == 2)
    pelisk_abort("model", paste(
      "Efron's hazard increments (ctype = 2) of a fit with Breslow's ties",
      "on workers are not available: use ctype = 1, the default after a",
      "Breslow fit, or fit without workers"), arg = "ctype")
  p <- length(w$sc)
  got <- unlist(workers_apply(w$handle, "wk_hazards",
                              common = list(ctype = ctype, sc = w$sc, cols = w$cols,
                                            p = p),
                              what = "tabulating the baseline hazard"),
                recursive = FALSE)
  nm <- w$strata_names
  parts <- split(unlist(got, recursive = FALSE),
                 factor(unlist(lapply(got, function(g)
                   vapply(g, `[[`, 1L, "stratum"))), levels = seq_along(nm)))
  out <- lapply(parts, function(ps) {
    time <- unlist(lapply(ps, `[[`, "time"))
    key <- cumsum(c(TRUE, time[-1L] != time[-length(time)]))
    first <- !duplicated(key)
    add <- function(f) sum_by_run(unlist(lapply(ps, `[[`, f)), key, first)
    xbar <- do.call(rbind, lapply(ps, `[[`, "xbar"))
    list(n = sum(vapply(ps, `[[`, 1, "n")), time = time[first],
         n.risk = unlist(lapply(ps, `[[`, "n.risk"))[first],
         n.event = add("n.event"), n.censor = add("n.censor"),
         hazard = add("hazard"), varhaz = add("varhaz"),
         xbar = unname(sum_by_run(xbar, key, first)))
  })
  names(out) <- nm
  out
}

# survfit(start.time = ) of a fit on workers: the rows with a stop time at
# or after start.time.  Every risk set of a failure time at or after it
# holds only such rows, so their hazard tables are the fit's from that time
# on; the nodes count the rows (and events) left in each stratum.
workers_state_from <- function(state, start.time) {
  check_number(start.time, "start.time")
  w <- state$fit_workers
  ns <- length(w$strata_names)
  got <- unlist(workers_apply(w$handle, "wk_count_from",
                              common = list(from = start.time, ns = ns),
                              what = "counting its rows after start.time"),
                recursive = FALSE)
  if (sum(vapply(got, function(g) sum(g$events), 0)) == 0)
    arg_error("start.time", "leaves no events after it")
  state$from <- list(time = start.time,
                     n = Reduce(`+`, lapply(got, `[[`, "n")))
  state
}

wk_count_from <- function(e, from, ns) {
  lapply(e$data$blocks, function(b) {
    left <- b$time >= from
    list(n = tabulate(b$stratum[left], ns),
         events = tabulate(b$stratum[left & b$status == 1], ns))
  })
}

# Per-stratum hazard tables cut to the times at or after from$time, with
# from$n rows in each stratum.
hazards_from <- function(haz, from) {
  out <- lapply(seq_along(haz), function(s) {
    h <- haz[[s]]
    k <- h$time >= from$time
    list(n = from$n[s], time = h$time[k], n.risk = h$n.risk[k],
         n.event = h$n.event[k], n.censor = h$n.censor[k],
         hazard = h$hazard[k], varhaz = h$varhaz[k],
         xbar = h$xbar[k, , drop = FALSE])
  })
  names(out) <- names(haz)
  out
}

wk_hazards <- function(e, ctype, sc, cols, p) {
  bl <- e$data$blocks
  lapply(seq_along(bl), function(i) {
    b <- bl[[i]]
    f <- e$fit[[i]]
    pc <- f$times
    scale <- exp(-pc$m)
    nt <- length(pc$S)
    dx <- matrix(0, nt, p)
    if (ctype == 2) {
      dh <- pc$sums[, "sumInv"] * scale
      dv <- pc$sums[, "sumInv2"] * scale^2
      dq <- pc$A * pc$sums[, "sumInv2"]
      tj <- which(b$ft_d > 1L)
      if (length(tj)) dq[tj, ] <- dq[tj, , drop = FALSE] -
        pc$Bt * pc$sums[tj, "sumLInv2"]
      dq <- dq * scale
    } else if (is.null(pc$wd)) {
      dh <- b$ft_d / pc$S * scale
      dv <- dh * dh / b$ft_d
      dq <- pc$A / pc$S * dh
    } else {
      # Case weights: the events' total weight over the risk set's.
      dh <- pc$wd / pc$S * scale
      dv <- pc$wd / pc$S^2 * scale^2
      dq <- pc$A / pc$S * dh
    }
    if (length(cols)) dx[, cols] <- sweep(dq, 2L, sc[cols], `*`)
    lapply(seq_along(b$part_first), function(k) {
      r <- b$part_first[k]:b$part_last[k]
      t <- b$time[r]
      first <- which(!duplicated(t))
      count <- diff(c(first, length(r) + 1L))
      last <- k == length(b$part_first) && b$cont_out
      # (the times are sorted: counts by their runs, and weighted sums by
      # rowsum() of the runs, whose integer names cost little where the
      # times' own would be formatted one by one)
      tk <- rep.int(seq_along(first), count)
      if (is.null(b$wt)) {
        nev <- as.double(tabulate(tk[b$status[r] == 1], length(first)))
        after <- if (last) b$after else 0
        risk <- as.double(length(r) - first + 1L + after)
        ncen <- count - nev
      } else {
        # Weighted counts, as survfit() gives them for a weighted fit.
        wr <- b$wt[r]
        nev <- as.vector(rowsum(wr * b$status[r], tk, reorder = FALSE))
        ncen <- as.vector(rowsum(wr * (1 - b$status[r]), tk, reorder = FALSE))
        risk <- rev(cumsum(rev(wr)))[first] + (if (last) b$after_w else 0)
      }
      j <- which(b$ft_part == k)
      m <- match(b$time[b$ft_first[j]], t[first])
      hz <- vh <- numeric(length(first))
      hz[m] <- dh[j]
      vh[m] <- dv[j]
      xb <- matrix(0, length(first), p)
      xb[m, ] <- dx[j, , drop = FALSE]
      list(stratum = b$part_stratum[k], n = length(r), time = t[first],
           n.risk = risk,
           n.event = nev, n.censor = ncen, hazard = hz, varhaz = vh,
           xbar = xb)
    })
  })
}

# ---------------------------------------------------------------------------
# Methods.

`$.pelisk_workers` <- function(x, name) {
  rows_elsewhere_get(x, name, parent.frame())
  # The response stays on the nodes; its kind is what methods read of it
  # here, so fit$y is a response of that kind without rows.
  if (identical(name, "y")) {
    counting <- isTRUE(.subset2(x, "workers")$counting)
    cols <- if (counting) c("start", "stop", "status") else c("time", "status")
    return(structure(matrix(numeric(0), 0L, length(cols),
                            dimnames = list(NULL, cols)),
                     type = if (counting) "counting" else "right", class = "Surv"))
  }
  rows_elsewhere_dollar(x, name)
}

residuals.pelisk_workers <- function(object, type = c("martingale", "deviance"),
                                     collapse = FALSE, ...) {
  type <- if (missing(type)) "martingale" else choose_arg(type, residual_types, "type")
  if (!type %in% c("martingale", "deviance"))
    pelisk_abort("model", sprintf(paste(
      "residuals of type \"%s\" need the rows' covariates, which stay on the",
      "workers; a fit on workers gives martingale and deviance residuals"), type),
      arg = "type")
  r <- workers_rows(object, c("martingale", "status", "names"),
                    "sending its residuals")
  rr <- r$martingale
  if (type == "deviance") {
    s <- r$status
    rr <- sign(rr) * sqrt(-2 * (rr + ifelse(s == 0, 0, s * log(s - rr))))
  }
  names(rr) <- r$names
  if (!is.null(object$na.action)) rr <- naresid(object$na.action, rr)
  if (!missing(collapse) && !isFALSE(collapse)) {
    check_collapse(collapse, length(rr), "row")
    rr <- drop(rowsum(rr, collapse))
  }
  rr
}

# Predictions: for new data as for any fit (the stratum means and the
# baseline hazard come from the nodes); for the fitted rows, the values
# the nodes hold.
predict.pelisk_workers <- function(object, newdata, type = c("lp", "risk",
                                   "expected", "terms", "survival"),
                                   se.fit = FALSE, na.action = na.pass,
                                   terms = names(object$assign), collapse,
                                   reference = c("strata", "sample", "zero"),
                                   ...) {
  if (!missing(newdata) && !is.null(newdata)) return(NextMethod())
  type <- choose_arg(type, c("lp", "risk", "expected", "terms", "survival"), "type")
  reference <- choose_arg(reference, c("strata", "sample", "zero"), "reference")
  if ((isTRUE(se.fit) && !type %in% c("lp", "risk")) || type == "terms")
    pelisk_abort("model", paste(
      "predictions for the fitted rows by term, or of the expected number",
      "of events with standard errors, need the rows' covariates, which stay",
      "on the workers; give `newdata`"),
      arg = if (type == "terms") "type" else "se.fit")
  r <- workers_rows(object, c("lp", "martingale", "status", "names"),
                    "sending its predictions")
  check_flag(se.fit, "se.fit")
  lp <- r$lp
  beta <- zero_aliased(fit_coef(object))
  if (type %in% c("lp", "risk")) {
    # The stored linear predictor is centred at fit$means; coxph's
    # predictions of a stratified fit are centred at the stratum's means.
    if (length(object$stratum_labels) && reference == "strata") {
      xm <- if (!is.null(object$workers$stratum_means)) object$workers$stratum_means
            else workers_stratum_means(object)
      lp <- lp - drop(sweep(xm, 2L, fit_centres(object)) %*% beta)[
        workers_rows(object, "stratum")$stratum]
    } else if (reference == "zero") {
      lp <- lp + sum(fit_centres(object) * beta)
    }
  }
  pred <- switch(type, lp = lp, risk = exp(lp),
                 expected = r$status - r$martingale,
                 survival = exp(-(r$status - r$martingale)))
  # Named as the one-process fit names them: the stored linear predictor
  # (used when no centring other than fit$means is asked for) has no names.
  named <- type %in% c("expected", "survival") || isTRUE(se.fit) ||
    (length(object$stratum_labels) && reference == "strata") ||
    (reference == "zero" && any(fit_centres(object) != 0))
  if (named) names(pred) <- r$names
  se <- if (isTRUE(se.fit)) workers_row_se(object, reference)
  if (isTRUE(se.fit)) {
    if (type == "risk") se <- se * sqrt(pred)
    names(se) <- names(pred)
  }
  if (!is.null(object$na.action)) {
    pred <- napredict(object$na.action, pred)
    if (isTRUE(se.fit)) se <- napredict(object$na.action, se)
  }
  if (!missing(collapse) && !is.null(collapse)) {
    check_collapse(collapse, length(pred), "prediction")
    pred <- drop(rowsum(pred, collapse))
    if (isTRUE(se.fit)) se <- drop(sqrt(rowsum(se^2, collapse)))
  }
  if (isTRUE(se.fit)) list(fit = pred, se.fit = se) else pred
}

concordance_rows <- function(object) {
  r <- workers_rows(object, c("time", "status", "lp", "stratum"),
                    "sending its times and linear predictors")
  w <- if (isTRUE(object$workers$weighted))
    workers_rows(object, "weights", "sending its case weights")$weights
  y <- if (isTRUE(object$workers$counting))
    survival::Surv(workers_rows(object, "start", "sending its start times")$start,
                   r$time, r$status)
  else survival::Surv(r$time, r$status)
  list(y = y, x = r$lp, weights = w,
       strata = if (length(object$workers$strata_names) > 1L) r$stratum)
}

# The sequential table of one fit: each smaller model fitted on the nodes'
# rows with the columns of its terms.  Nested fits on workers: compared by
# their rows' counts, strata and covariate names.
anova.pelisk_workers <- function(object, ..., test = "Chisq") {
  dots <- list(...)
  if (length(dots)) return(NextMethod())
  check_not_robust(list(object), "`object`")
  w <- object$workers
  control <- object$control
  control$timefix <- FALSE
  assign <- rep(seq_along(object$assign), lengths(object$assign))
  if (length(assign)) assign[unlist(object$assign)] <- assign
  levels <- sort(unique(assign))
  nmodel <- length(levels)
  df <- integer(nmodel + 1L)
  loglik <- numeric(nmodel + 1L)
  df[nmodel + 1L] <- sum(!is.na(object$coefficients))
  loglik[nmodel + 1L] <- object$loglik[2L]
  loglik[1L] <- object$loglik[1L]
  prepared <- list(sc = w$sc, ss = w$ss)
  remote <- list(handle = w$handle, layout = w$layout)
  for (i in seq_len(max(nmodel - 1L, 0L))) {
    cols <- which(assign <= levels[i])
    sub <- if (isTRUE(w$counting)) suppressWarnings(workers_counting_rows(
      remote, prepared, numeric(length(cols)), control, FALSE, object$nevent,
      names(object$coefficients)[cols], object$n, offset_used = object$has_offset,
      cols = cols, keep_pieces = FALSE, ref = w$ref,
      wevent = if (is.null(w$wevent)) object$nevent else w$wevent, ties = w$ties))
    else suppressWarnings(workers_fit_rows(
      remote, prepared, w$event_x, numeric(length(cols)), control, FALSE,
      object$nevent, names(object$coefficients)[cols], object$n,
      offset_used = object$has_offset, cols = cols, keep_pieces = FALSE,
      ref = w$ref, wevent = if (is.null(w$wevent)) object$nevent else w$wevent))
    if (!is.null(w$wscale) && w$wscale != 1)
      sub <- unscale_fit(sub, w$wscale, w$wd)
    df[i + 1L] <- sum(!is.na(sub$coefficients))
    loglik[i + 1L] <- sub$loglik[2L]
  }
  sequential_table(object, loglik, df, nmodel, test)
}

# A summary of the rows a fit was made from, for telling whether two fits
# are of the same rows without keeping them: the count, and sums weighted
# by a fixed sequence over the rows of the response, of the strata (as a
# partition: numbered by first appearance), of the offset and of the rows
# left out.  Two fits of the same rows have the same fingerprint to the
# bit; rows that differ anywhere change it.
rows_fingerprint <- function(y, strata, offset, omitted) {
  n <- nrow(y)
  r <- sin(seq_len(n))
  m <- unclass(y)
  code <- if (length(strata)) {
    s <- as.integer(stratum_factor(strata, n))
    match(s, unique(s))
  } else rep.int(1L, n)
  c(n = n, response = unname(colSums(m * r)), strata = sum(code * r),
    offset = if (length(offset)) sum(offset * r) else 0,
    omitted = length(omitted),
    omitted_at = if (length(omitted)) sum(sin(as.double(omitted))) else 0)
}

# The fingerprint of the rows of a fit on workers, or of one in this
# process (from its own rows).
workers_fingerprint <- function(f) {
  if (inherits(f, "pelisk_workers")) {
    if (is.null(f$workers$rows))
      pelisk_abort("model", paste(
        "a fit on workers made by an older pelisk has no record of its rows",
        "to compare; refit it"))
    return(f$workers$rows)
  }
  mf <- f$model
  if (is.null(mf))
    arg_error("object", "does not hold its model frame; refit it with this version of pelisk")
  rows_fingerprint(mf[[1L]], strata_parts(terms(f), mf, fitting = FALSE)$parts,
                   model.offset(mf), f$na.action)
}

# check_nested() for two fits of which one or both are on workers.
workers_check_nested <- function(a, b, i, j) {
  pair <- sprintf("fits %d and %d", i, j)
  if (a$n != b$n || a$nevent != b$nevent)
    pelisk_abort("model", sprintf(
      "%s are not on the same rows: they have %d and %d rows", pair, a$n, b$n))
  fa <- workers_fingerprint(a)
  fb <- workers_fingerprint(b)
  if (!identical(fa[c("n", "response1", "response2", "omitted", "omitted_at")],
                 fb[c("n", "response1", "response2", "omitted", "omitted_at")]))
    pelisk_abort("model", sprintf(paste(
      "%s are not on the same rows: their responses or the rows they left",
      "out differ"), pair))
  if (!identical(fa[["strata"]], fb[["strata"]]))
    pelisk_abort("model", sprintf("%s are not nested: their strata differ", pair))
  if (!identical(fa[["offset"]], fb[["offset"]]))
    pelisk_abort("model", sprintf("%s are not nested: their offsets differ", pair))
  na <- names(a$coefficients)[!is.na(a$coefficients)]
  nb <- names(b$coefficients)[!is.na(b$coefficients)]
  if (!(all(na %in% nb) || all(nb %in% na)))
    pelisk_abort("model", sprintf(paste(
      "%s are not nested: the covariates of neither are among those of",
      "the other"), pair))
  invisible(TRUE)
}

# The robust variance of a fit on workers (see wk_robust_times()), its
# robust score test at `init` and its Wald test, as robust_fit() gives them
# in one process.  `order` maps the sorted rows to the frame's.
workers_robust <- function(fit, plan, init, order, ties = "efron") {
  beta <- fit$coefficients
  if (!plan$robust || !length(beta) || all(is.na(beta))) return(fit)
  w <- fit$workers
  if (isTRUE(w$counting)) return(workers_counting_robust(fit, plan, init, order, ties))
  start <- workers_robust_start(fit, plan, order)
  h <- start$h
  lay <- start$lay
  kept <- start$kept
  byblock <- start$byblock
  gparts <- start$gparts
  eng <- list(kind = "workers", remote = list(handle = h, layout = lay),
              cols = kept, event_x = w$event_x[kept], use_offset = TRUE,
              trips = new.env(parent = emptyenv()), nevent = fit$nevent,
              verbose = FALSE)
  eng$trips$trips <- 0L
  sums_at <- function() {
    tm <- unlist(workers_apply(h, "wk_robust_times", what = "sending its hazard terms"),
                 recursive = FALSE)
    m <- range(unlist(lapply(tm, `[[`, "m")))
    # Linear predictors spread wider than one shift: each failure time's
    # sums are at its own shift m_j, which does not increase along a
    # stratum, and the running sums are taken at the later time's shift
    # (band_prefix()), so that no term grows.
    wide <- m[2L] != m[1L]
    # Running sums within each stratum over its failure times, in block order.
    q <- length(kept)
    run <- vector("list", length(tm))
    last <- list()
    none <- list(h = 0, x = numeric(q), m = NA_real_)
    for (b in seq_along(tm)) {
      t <- tm[[b]]
      s1 <- as.character(t$first)
      prev <- if (!is.null(last[[s1]])) last[[s1]] else none
      CH <- numeric(length(t$dh))
      CX <- matrix(0, length(t$dh), q)
      for (s in unique(t$stratum)) {
        j <- which(t$stratum == s)
        st <- as.character(s)
        base <- if (!is.null(last[[st]])) last[[st]] else none
        if (!wide) {
          CH[j] <- base$h + cumsum(t$dh[j])
          CX[j, ] <- rep(base$x, each = length(j)) + apply(t$dx[j, , drop = FALSE], 2L, cumsum)
        } else {
          mj <- t$mj[j]
          f <- if (is.na(base$m)) 0 else exp(mj - base$m)
          CH[j] <- band_prefix(t$dh[j], mj) + base$h * f
          for (c in seq_len(q))
            CX[j, c] <- band_prefix(t$dx[j, c], mj) + base$x[c] * f
        }
        last[[st]] <- list(h = CH[j[length(j)]], x = CX[j[length(j)], ],
                           m = if (wide) t$mj[j[length(j)]] else NA_real_)
      }
      run[[b]] <- list(CH = CH, CX = CX, prev = prev$h, prevx = prev$x,
                       prevm = if (wide) prev$m)
    }
    parts <- unlist(workers_apply(h, "wk_robust_rows", each = lapply(seq_along(gparts), function(k)
      list(run = byblock(run)[[k]], groups = gparts[[k]])),
      common = list(cols = kept, shift = m[1L]), what = "summing its score residuals"),
      recursive = FALSE)
    workers_cluster_sums(parts, start)
  }
  workers_robust_finish(fit, plan, init, sums_at(), function(init) {
    # At `init`, without the offset, as coxph takes the robust score test;
    # then the fit's own pieces again.
    e0 <- eng
    e0$use_offset <- FALSE
    workers_keep_fit(e0, init[kept] * w$sc[kept])
    U0 <- sums_at()
    workers_keep_fit(eng, beta[kept] * w$sc[kept])
    U0
  })
}

# What the robust variances of both kinds of data start from: the fit's
# nodes and blocks, the cluster of every sorted row (the row itself without
# clusters) cut into the blocks' runs and grouped by node, and the number of
# clusters G.
workers_robust_start <- function(fit, plan, order) {
  w <- fit$workers
  lay <- w$layout
  groups <- if (is.null(plan$groups)) order else plan$groups[order]
  byblock <- function(v) lapply(split(seq_along(lay$node), lay$node), function(bb) v[bb])
  list(h = w$handle, lay = lay, kept = w$cols, sc = w$sc,
       G = if (is.null(plan$groups)) length(order) else max(plan$groups),
       byblock = byblock,
       gparts = byblock(lapply(seq_along(lay$a), function(b) groups[lay$a[b]:lay$z[b]])))
}

# The nodes' score residuals summed by cluster (parts of g and s), added in
# block order into one row per cluster, in the covariates' own units.
workers_cluster_sums <- function(parts, start) {
  D <- matrix(0, start$G, length(start$kept))
  for (pt in parts) D[pt$g, ] <- D[pt$g, , drop = FALSE] + pt$s
  sweep(D, 2L, start$sc[start$kept], `*`)
}

# The robust variance from the clusters' score residuals at the fit (S),
# the robust score test from those at `init` (score_at(init), taken after
# the variance) and the robust Wald test, as robust_fit() gives them in one
# process.
workers_robust_finish <- function(fit, plan, init, S, score_at) {
  beta <- fit$coefficients
  kept <- fit$workers$cols
  V <- fit$var
  D <- S %*% unname(V[kept, kept, drop = FALSE])
  rv <- V
  rv[kept, kept] <- crossprod(D)
  warn_few_clusters(nrow(D), length(kept), plan$source)
  if (is.null(init)) init <- numeric(length(beta))
  U0 <- score_at(init)
  fit$naive.var <- unname(V)
  fit$var <- rv
  fit$rscore <- ginv_quadratic(crossprod(U0), colSums(U0))
  ok <- !is.na(beta)
  fit$wald.test <- ginv_quadratic(rv[ok, ok, drop = FALSE], beta[ok] - init[ok])
  fit
}


# The robust variance of a (start, stop] fit on workers: each evaluation's
# table gives the per-time running sums (robust_time_pieces()), which every
# node is sent; the nodes send their rows' score residuals summed by
# cluster, which the coordinator adds in block order.  The coordinator holds
# one row per failure time and one per cluster.
workers_counting_robust <- function(fit, plan, init, order, ties) {
  beta <- fit$coefficients
  w <- fit$workers
  start <- workers_robust_start(fit, plan, order)
  h <- start$h
  lay <- start$lay
  kept <- start$kept
  gparts <- start$gparts
  remote <- list(handle = h, layout = lay)
  state <- new.env(parent = emptyenv())
  state$cols <- kept
  counter <- new.env(parent = emptyenv())
  counter$trips <- 0L
  sums_at <- function(b, use_offset) {
    state$use_offset <- use_offset
    ev <- workers_counting_evaluate(remote, state, counter, b, ties)
    if (is.null(ev))
      pelisk_abort("fit", paste(
        "the score residuals of the robust variance could not be evaluated",
        "on the workers"), arg = "robust")
    tab <- ev$tab
    tied <- which(tab$d > 1)
    pc <- robust_time_pieces(list(A = tab$A, tied = tied, sums = ev$sums,
                                  Bt = tab$Bd[tied, , drop = FALSE] / tab$d[tied]),
                             tab$d, if (isTRUE(w$weighted)) tab$wd / tab$d,
                             lay$time_stratum)
    parts <- unlist(workers_apply(h, "wk_counting_scores",
      each = lapply(gparts, function(g) list(groups = g)),
      common = list(beta = b, cols = kept, use_offset = use_offset, pc = pc,
                    shift = ev$shift),
      what = "summing its score residuals"), recursive = FALSE)
    workers_cluster_sums(parts, start)
  }
  workers_robust_finish(fit, plan, init, sums_at(beta[kept] * w$sc[kept], TRUE),
                        function(init) sums_at(init[kept] * w$sc[kept], FALSE))
}

# On the node: each block's rows' score residuals (rows_score_residuals())
# summed by cluster, from the linear predictors of the last evaluation.
wk_counting_scores <- function(e, groups, beta, cols, use_offset, pc, shift) {
  out <- lapply(seq_along(e$data$blocks), function(i) {
    b <- e$data$blocks[[i]]
    U <- rows_score_residuals(wk_cols(b, cols), e$eta[[i]], shift, b$L$seg,
                              b$L$enter, b$L$fail, pc, b$wt)
    s <- rowsum(U, groups[[i]], reorder = FALSE)
    list(g = as.integer(rownames(s)), s = unname(s))
  })
  e$eta <- NULL
  out
}

# ---------------------------------------------------------------------------
# cox_zph() of a fit on workers.  The test needs, per failure
# time j, the information I_j and the score U_j at the fitted coefficients,
# and per failure the Schoenfeld residual x - M_j (M_j the mean over the
# tie's steps of (A_j - l B_j) / D_jl): all of them come from the table of
# risk-set and tie sums that an evaluation adds up from the blocks in block
# order (workers_counting_evaluate()), so the nodes form their per-time sums
# and send each failing row's covariates; the coordinator holds one row per
# failure time and one per failure, which the result lists anyway.  The
# time scale of each failure comes from counts of the rows by failure time
# ("km", "rank"), or from the failures' own times.  Covariates are those on
# the nodes, x / sc less the centres: the information is scaled back by
# sc sc' and the score and residuals by sc, and case weights scaled for the
# fit (wscale) are taken back out.
workers_cox_zph <- function(fit, transform, tname, keep, asgn, terms, global,
                            Call) {
  w <- fit$workers
  kept <- which(keep)
  sc <- w$sc[kept]
  fcoef <- fit$coefficients[keep]
  counting <- isTRUE(w$counting)
  lay <- if (counting) w$layout else workers_zph_layout(w)
  remote <- list(handle = w$handle, layout = lay)
  ev <- workers_at_fit(fit, remote, kept)
  ts <- lay$time_stratum
  got <- unlist(workers_apply(w$handle, "wk_zph_rows",
                              common = list(cols = kept, drop = !counting),
                              what = "sending its failures' covariates"),
                recursive = FALSE)
  field <- function(f) unlist(lapply(got, `[[`, f), use.names = FALSE)
  orig <- field("orig")
  seg <- field("seg")
  time <- field("time")
  xf <- do.call(rbind, lapply(got, `[[`, "x"))
  # survival's order: by failure time (hence stratum), the tied failures of
  # a time in data order, or in reverse data order for (start, stop] rows.
  o <- order(seg, if (counting) -orig else orig, method = "radix")
  # The failures' time scale, taken in data order as in one process.
  byrow <- order(orig, method = "radix")
  tt <- numeric(length(time))
  tt[byrow] <- workers_zph_scale(w, transform, time[byrow])
  gf <- tt - mean(tt)
  g <- numeric(length(ts))
  g[seg] <- gf
  tab <- ev$tab
  sums <- ev$sums
  breslow <- identical(w$ties, "breslow")
  d <- tab$d
  tied <- if (breslow) integer(0) else which(d > 1)
  B <- matrix(0, length(d), ncol(tab$A))
  if (length(tied)) B[tied, ] <- tab$Bd[tied, , drop = FALSE] / d[tied]
  # The failures' weighted mean of M per time, and the per-time score.
  AM <- tab$A * sums[, "sumInv"] - B * sums[, "sumLInv"]
  U <- tab$xd - AM
  M <- AM / tab$wd
  wscale <- if (is.null(w$wscale)) 1 else w$wscale
  info <- lapply(list(rep.int(1, length(g)), g, g * g), function(cw)
    zph_table_info(tab, sums, cw, tied, B) * tcrossprod(sc) / wscale)
  imat <- rbind(cbind(info[[1L]], info[[2L]]), cbind(info[[2L]], info[[3L]]))
  u <- c(numeric(length(kept)), drop(crossprod(U, g)) * sc / wscale)
  schoen <- sweep(xf[o, , drop = FALSE] - M[seg[o], , drop = FALSE], 2L, sc, `*`)
  # used[s, c]: the failures of stratum s when column c varies there.
  ns <- length(w$strata_names)
  lo <- matrix(Inf, ns, length(kept))
  hi <- matrix(-Inf, ns, length(kept))
  for (b in got) {
    lo[b$stratum, ] <- pmin(lo[b$stratum, , drop = FALSE], b$low)
    hi[b$stratum, ] <- pmax(hi[b$stratum, , drop = FALSE], b$high)
  }
  group <- ts[seg[o]]
  used <- tabulate(group, ns) * (hi > lo)
  strata <- if (!is.null(fit$stratum_labels))
    structure(group, levels = w$strata_names, class = "factor")
  zph_result(fcoef, asgn, terms, imat, u, unname(schoen), used, group,
             unname(tt[o]), unname(time[o]), strata, tname, Call, global)
}

# The evaluation of a fit on workers at its coefficients: the per-time table
# and the Efron sums of every failure time.
workers_at_fit <- function(fit, remote, kept) {
  w <- fit$workers
  state <- new.env(parent = emptyenv())
  state$cols <- kept
  state$use_offset <- TRUE
  counter <- new.env(parent = emptyenv())
  counter$trips <- 0L
  ev <- workers_counting_evaluate(remote, state, counter,
                                  fit$coefficients[kept] * w$sc[kept], w$ties)
  if (is.null(ev))
    pelisk_abort("fit", paste(
      "the fit's coefficients could not be evaluated again on the workers"),
      arg = "fit")
  ev
}

# sum_j c_j I_j over the failure times of a table (efron_table()'s
# information with every time's sums times c_j, which may be negative).
# tied: the times whose ties count; B their mean column sums of the ties.
zph_table_info <- function(tab, sums, cw, tied, B) {
  A <- tab$A
  Cfull <- drop(crossprod(tab$C, cw * sums[, "sumInv"]))
  MM <- crossprod(A, A * (cw * sums[, "sumInv2"]))
  if (length(tied)) {
    Bt <- B[tied, , drop = FALSE]
    ct <- cw[tied]
    Cfull <- Cfull - drop(crossprod(tab$Cd[tied, , drop = FALSE] / tab$d[tied],
                                    ct * sums[tied, "sumLInv"]))
    AB <- crossprod(A[tied, , drop = FALSE], Bt * (ct * sums[tied, "sumLInv2"]))
    MM <- MM - AB - t(AB) + crossprod(Bt, Bt * (ct * sums[tied, "sumL2Inv2"]))
  }
  tri_unpack(Cfull, ncol(A)) - MM
}

# The time scale of the failures at times `time` (in data order), as
# zph_time_scale() gives it from all rows: "km" and "rank" from the nodes'
# counts of rows at each distinct failure time.
workers_zph_scale <- function(w, transform, time) {
  if (is.function(transform)) {
    out <- transform(time)
    if (!is.numeric(out) || length(out) != length(time))
      arg_error("transform", "must return one number per time")
    return(out)
  }
  if (!transform %in% c("km", "rank", "identity", "log"))
    zph_unknown_transform(transform)
  if (transform %in% c("identity", "log")) return(zph_time_scale(transform, time))
  ut <- sort(unique(time))
  got <- unlist(workers_apply(w$handle, "wk_zph_counts",
                              common = list(at = ut, kind = transform),
                              what = "counting its rows by failure time"),
                recursive = FALSE)
  add <- function(f) Reduce(`+`, lapply(got, `[[`, f))
  if (transform == "rank") {
    # rank()'s average rank of a tied run of the sorted times.
    r <- (add("before") + add("upto") + 1) / 2
    return(r[match(time, ut)])
  }
  # At risk at t: start < t <= stop, over all rows.
  nrisk <- add("stop_from") - add("start_from")
  nevent <- tabulate(match(time, ut), length(ut))
  surv <- cumprod(1 - nevent / nrisk)
  1 - c(1, surv)[findInterval(time, ut, left.open = TRUE) + 1L]
}

# Right-censored rows on workers take the (start, stop] blocks' arithmetic
# for the test: a row is at risk at every failure time of its stratum up to
# its own time, as a row that entered before the first.  The nodes send their
# failure times (stratum and time, in block order, hence sorted), and each
# block is given the layout of its rows among all of them (kept on the node
# until wk_zph_rows() drops it).  The layout of workers_counting_evaluate().
workers_zph_layout <- function(w) {
  got <- unlist(workers_apply(w$handle, "wk_failure_times",
                              what = "sending its failure times"), recursive = FALSE)
  s <- unlist(lapply(got, `[[`, "stratum"), use.names = FALSE)
  t <- unlist(lapply(got, `[[`, "time"), use.names = FALSE)
  first <- !duplicated(cbind(s, t))
  s <- s[first]
  t <- t[first]
  o <- order(s, t, method = "radix")
  ts <- s[o]
  workers_apply(w$handle, "wk_zph_layout", common = list(ft = t[o], ts = ts),
                what = "placing its rows among the failure times")
  list(m = length(ts), time_stratum = ts)
}

wk_failure_times <- function(e) {
  lapply(e$data$blocks, function(b) {
    ev <- b$status == 1
    first <- !duplicated(cbind(b$stratum[ev], b$time[ev]))
    list(stratum = b$stratum[ev][first], time = b$time[ev][first])
  })
}

# On the node: each row's last failure time (numbered over all strata) is
# the last of its stratum at or before its time.
wk_zph_layout <- function(e, ft, ts) {
  for (i in seq_along(e$data$blocks)) {
    b <- e$data$blocks[[i]]
    seg <- integer(length(b$time))
    for (s in b$part_stratum) {
      j <- which(ts == s)
      if (!length(j)) next
      r <- which(b$stratum == s)
      k <- findInterval(b$time[r], ft[j])
      seg[r[k > 0L]] <- j[k[k > 0L]]
    }
    e$data$blocks[[i]]$L <- counting_block_layout(seg, integer(length(seg)),
                                                  b$status, ts)
  }
  TRUE
}

# On the node: each block's failing rows (their row in the frame, failure
# time, stop time and covariates `cols`) and, per stratum of the block, the
# smallest and largest value of each covariate over its rows.  `drop`: the
# blocks' layouts were made for this (wk_zph_layout()).
wk_zph_rows <- function(e, cols, drop = FALSE) {
  e$eta <- NULL
  on.exit(if (drop) for (i in seq_along(e$data$blocks)) e$data$blocks[[i]]$L <- NULL)
  lapply(e$data$blocks, function(b) {
    x <- wk_cols(b, cols)
    fl <- b$L$fail
    ranges <- lapply(b$part_stratum, function(s) {
      xr <- x[b$stratum == s, , drop = FALSE]
      apply(xr, 2L, range)
    })
    list(orig = b$orig[fl], seg = b$L$seg[fl], time = b$time[fl],
         x = x[fl, , drop = FALSE], stratum = b$part_stratum,
         low = do.call(rbind, lapply(ranges, function(r) r[1L, ])),
         high = do.call(rbind, lapply(ranges, function(r) r[2L, ])))
  })
}

# On the node: per block, for the distinct failure times `at`, the number
# of rows with stop time before and at or before each ("rank"), or with
# stop and start time at or after each ("km").
wk_zph_counts <- function(e, at, kind) {
  lapply(e$data$blocks, function(b) {
    stop_s <- sort(b$time)
    if (kind == "rank")
      return(list(before = findInterval(at, stop_s, left.open = TRUE),
                  upto = findInterval(at, stop_s)))
    n <- length(stop_s)
    list(stop_from = n - findInterval(at, stop_s, left.open = TRUE),
         start_from = if (is.null(b$start)) 0L
                      else n - findInterval(at, sort(b$start), left.open = TRUE))
  })
}
