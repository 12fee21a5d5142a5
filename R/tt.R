# Time-transformed covariates, tt() terms, fitted as coxph fits them: every
# risk set of the data becomes a stratum of its own, holding one row per
# row at risk at that event time (the rows that fail there with status 1,
# the others censored at it), and the tt function turns the covariate of
# each such row into its value at that time.  The partial likelihood of
# these rows is the original one, with covariates that may change at every
# event time.  The fit's linear predictors, residuals and response then
# have one value per expanded row, as coxph's do.

# The functions of the tt() terms: one function for every term, a list of
# one per term, or none, for coxph's default (each covariate's ranks
# within the risk set, on a scale from 0 to 1).
tt_functions <- function(tt, nterms) {
  if (is.null(tt)) {
    tt <- function(x, time, riskset, weights) {
      obrien <- function(x) {
        r <- rank(x)
        (r - 0.5) / (0.5 + length(r) - r)
      }
      unlist(tapply(x, riskset, obrien), use.names = FALSE)
    }
  }
  if (is.function(tt)) tt <- list(tt)
  if (!is.list(tt) || !all(vapply(tt, is.function, NA)))
    arg_error("tt", "must be a function, or a list of one function per tt() term")
  if (length(tt) == 1L && nterms > 1L) tt <- rep(tt, nterms)
  if (length(tt) != nterms)
    arg_error("tt", sprintf(
      "has %d functions for %d tt() terms; give one, or one per term",
      length(tt), nterms))
  tt
}

# A formula's terms whose environment evaluates tt(x) as x, so that the
# model frame holds each tt() term's covariate as it is, to be transformed
# once the rows are expanded.
tt_identity_terms <- function(Terms) {
  env <- new.env(parent = environment(Terms))
  assign("tt", function(x) x, envir = env)
  environment(Terms) <- env
  Terms
}

# The rows at risk at each event time, risk set by risk set: the strata in
# order, within each the event times from the last to the first, and
# within each risk set the rows in the order coxph lists them (right-
# censored data: by decreasing time, those failing at that time last;
# (start, stop] data: in the data's order, those failing last).
#   y        the response, after timefix
#   stratum  NULL, or a factor: the rows' strata
# Value: `rows` (indices into y), `time` (the event time of each expanded
# row), `status` (1 for a row that fails at that time) and `riskset` (the
# risk set of each expanded row, numbered 1, 2, ...).
tt_risksets <- function(y, stratum) {
  m <- unclass(y)
  n <- nrow(m)
  counting <- identical(attr(y, "type"), "counting")
  stop_t <- m[, if (counting) "stop" else "time"]
  status <- m[, "status"]
  s <- if (is.null(stratum)) rep.int(1L, n) else as.integer(stratum)
  rows <- times <- fails <- vector("list", 0L)
  k <- 0L
  for (g in sort(unique(s))) {
    here <- which(s == g)
    if (counting) {
      start <- m[here, "start"]
    } else {
      here <- here[order(-stop_t[here], status[here])]
    }
    event_times <- sort(unique(stop_t[here][status[here] == 1]), decreasing = TRUE)
    for (t in event_times) {
      at <- if (counting) here[start < t & stop_t[here] >= t]
            else here[stop_t[here] >= t]
      fail <- stop_t[at] == t & status[at] == 1
      at <- c(at[!fail], at[fail])
      k <- k + 1L
      rows[[k]] <- at
      times[[k]] <- rep.int(t, length(at))
      fails[[k]] <- rep.int(c(0, 1), c(sum(!fail), sum(fail)))
    }
  }
  sizes <- lengths(rows)
  list(rows = unlist(rows, use.names = FALSE),
       time = unlist(times, use.names = FALSE),
       status = unlist(fails, use.names = FALSE),
       riskset = rep.int(seq_len(k), sizes))
}

# The model frame expanded to the rows at risk at each event time, the tt()
# terms' columns transformed, and the expanded response and risk sets.
#   mf       the model frame (tt(x) evaluated as x), its rows the fit's
#   Terms    its terms
#   y        its response, after timefix
#   stratum  NULL or the rows' strata
#   tt       the user's `tt` argument (NULL when not given)
tt_expand <- function(mf, Terms, y, stratum, tt) {
  terms_tt <- survival::untangle.specials(Terms, "tt")
  funs <- tt_functions(tt, length(terms_tt$vars))
  rs <- tt_risksets(y, stratum)
  if (!length(rs$rows))
    pelisk_abort("data", paste(
      "a model with tt() terms needs events: every row is censored, so",
      "there are no risk sets at which to evaluate them"), arg = "formula")
  big <- mf[rs$rows, , drop = FALSE]
  weights <- model.weights(big)
  for (i in seq_along(terms_tt$vars)) {
    v <- terms_tt$vars[i]
    value <- funs[[i]](big[[v]], rs$time, rs$riskset, weights)
    if (NROW(value) != nrow(big))
      pelisk_abort("model", sprintf(paste(
        "the tt function of `%s` returned %d values for %d rows at risk; it",
        "must return one value (or matrix row) per row it is given"),
        v, NROW(value), nrow(big)), arg = "tt", term = v)
    big[[v]] <- value
  }
  ynew <- survival::Surv(rs$time, rs$status)
  # The frame's response is the expanded one, so that the fit's frame
  # gives its y (coxph's frame keeps each row's own).
  big[[1L]] <- ynew
  attr(big, "terms") <- Terms
  list(mf = big, y = ynew, riskset = rs$riskset, rows = rs$rows)
}

# The fit of the expanded rows as coxph reports it: n counts the data's
# rows; the risk sets are strata to the methods only where the formula has
# strata() (predictions are then centred within them, as coxph's are); the
# tt functions are kept to expand a frame rebuilt from the call.
tt_finish <- function(fit, ex, n_data, formula_strata) {
  fit$n <- n_data
  fit$tt_functions <- ex$tt
  if (!formula_strata) fit$stratum_labels <- NULL
  fit
}

# A frame rebuilt from a tt() fit's call (model.frame()) expanded again as
# the fit expanded its own, with the fit's tt functions.
tt_reframe <- function(object, mf) {
  Terms <- terms(object)
  y <- model.response(mf)
  control <- object[["control"]]
  if (is.null(control) || isTRUE(control$timefix)) y <- merge_times(y)
  parts <- strata_parts(Terms, mf, fitting = FALSE)$parts
  stratum <- if (length(parts)) stratum_factor(parts, nrow(y))
  tt_expand(mf, Terms, y, stratum, object[["tt_functions"]])$mf
}

# Does the fit have tt() terms?
has_tt <- function(object) {
  tt <- object[["terms"]]
  !is.null(tt) && length(attr(tt, "specials")[["tt"]]) > 0L
}

# What coxph refuses for a model with tt() terms, refused here as well: a
# tt() covariate has a value only at the event times of the fitted data.
refuse_tt <- function(object, what, arg = "object") {
  if (has_tt(object))
    pelisk_abort("model", sprintf(paste(
      "%s is not defined for a model with tt() terms: their covariates have",
      "values only in the fitted risk sets, as for coxph"), what), arg = arg)
  invisible()
}

# pelisk()'s rows for a model with tt() terms: the model frame expanded and
# transformed (tt_expand()), with nearly equal times merged first, as coxph
# merges them before it expands, and the risk sets as the strata of the
# fit.  The control returned fits without merging again.
tt_prepare <- function(mf, Terms, y, parts, control, tt) {
  if (!is.null(control$workers))
    pelisk_abort("model", paste(
      "a model with tt() terms is fitted in this process only; fit it",
      "without `workers`"), arg = "formula")
  if (control$timefix) y <- merge_times(y)
  stratum <- if (length(parts)) stratum_factor(parts, nrow(y))
  ex <- tt_expand(mf, Terms, y, stratum, tt)
  control$timefix <- FALSE
  list(mf = ex$mf, y = ex$y, parts = list(ex$riskset), control = control,
       tt = tt)
}
