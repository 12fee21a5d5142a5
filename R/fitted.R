# The fitted state: what every method after the fit draws from (predictions,
# residuals, survival curves, tests), built once per fit and reused, and the
# one helper that centres the covariates.
#
# A fit object holds its model frame, its design and its results, but no
# copy of the covariates.  The state (model matrix, sorted and centred
# covariates, linear predictor, risk-set index and the per-failure-time
# Efron pieces) is kept for the fit in a small cache of this session,
# indexed by a key that the fit carries in an environment of its own: the
# risk-set index comes from the fit itself (the session holds the last
# fit's until a method takes it), the other parts are made on first use.
# When the fit is garbage collected its state goes with it; the cache holds
# the states of the last few fits used.  A fit read back with
# readRDS() or sent to another process carries only its key, so its state
# is made again there on first use.

# Centring as coxph centres: at the column means (with case weights on
# right-censored data, the weighted means), except that columns holding
# only -1, 0 and 1 (indicators, factor codes; coxph's `nocenter`) are left
# as they are.
# fit$means is this, everywhere.
fit_means <- function(X, cols = seq_len(ncol(X)), weights = NULL,
                      nocenter = c(-1, 0, 1)) {
  means <- if (is.null(weights)) colMeans(X)[cols]
           else drop(crossprod(weights, X[, cols, drop = FALSE])) / sum(weights)
  coded <- if (identical(nocenter, c(-1, 0, 1))) vapply(cols, function(j) {
    # A look at the first rows settles most columns.
    head <- X[seq_len(min(nrow(X), 64L)), j]
    if (!all(head == 0 | head == 1 | head == -1)) return(FALSE)
    z <- X[, j]
    all(z == 0 | z == 1 | z == -1)
  }, logical(1)) else vapply(cols, function(j) uncentred_column(X[, j], nocenter), NA)
  means[coded] <- 0
  names(means) <- colnames(X)[cols]
  means
}

# x less the centring `means`, column by column.
centre <- function(x, means) {
  sweep(x, 2L, means, check.margin = FALSE)
}

# The fit's handling of ties ("efron" or "breslow").
fit_ties <- function(fit) if (is.null(fit$method)) "efron" else fit$method

zero_aliased <- function(beta) {
  beta[is.na(beta)] <- 0
  beta
}

state_cache <- new.env(parent = emptyenv())
state_cache$keys <- character(0)
state_cache$count <- 0
state_cache_size <- 2L

# A new key for a fit that no other fit can have, in this process or any
# other: the process id and the time to the microsecond at this process's
# first key (a later process may reuse an id), with a counter.  The prefix
# is made again when the process id changes (a forked child inherits this
# cache and its counter from the parent).  Nothing is drawn from the
# random-number stream, which is the user's.  The environment that holds
# the key removes the fit's state, and what the fit left for its methods
# (seed_state()), when it is collected: for a fit whose methods are never
# called that is one comparison.
new_state_key <- function() {
  count <- state_cache$count + 1
  state_cache$count <- count
  pid <- Sys.getpid()
  prefix <- state_cache$.prefix
  was <- state_cache$.prefix_pid
  if (is.null(was) || was != pid) {
    prefix <- sprintf("%d:%.6f", pid, as.numeric(Sys.time()))
    state_cache$.prefix <- prefix
    state_cache$.prefix_pid <- pid
  }
  env <- new.env(parent = emptyenv())
  env$key <- sprintf("%s:%.0f", prefix, count)
  reg.finalizer(env, forget_key)
  env
}

forget_key <- function(e) {
  key <- e$key
  seed <- state_cache$.seed
  if (!is.null(seed) && identical(seed$key, key)) state_cache$.seed <- NULL
  # (a state is kept only under a key in state_cache$keys)
  if (is.character(key) && key %in% state_cache$keys) forget_state(key)
  invisible()
}

forget_state <- function(key) {
  if (!is.character(key)) return(invisible())
  if (exists(key, envir = state_cache, inherits = FALSE))
    rm(list = key, envir = state_cache)
  state_cache$keys <- setdiff(state_cache$keys, key)
  seed <- state_cache$.seed
  if (!is.null(seed) && identical(seed$key, key)) state_cache$.seed <- NULL
  invisible()
}

keep_state <- function(key, state) {
  assign(key, state, envir = state_cache)
  keys <- state_cache$keys
  keys <- c(keys[keys != key], key)
  if (length(keys) > state_cache_size) {
    old <- keys[seq_len(length(keys) - state_cache_size)]
    # (a collection during rm() can run an old fit's finalizer, which
    # removes the same state first)
    for (k in old)
      if (exists(k, envir = state_cache, inherits = FALSE))
        suppressWarnings(rm(list = k, envir = state_cache))
    keys <- keys[-seq_along(old)]
  }
  state_cache$keys <- keys
  state
}

# The fitted state of a fit (an environment; see new_state() for its
# fields), from the cache when it holds the state of this fit: the key
# finds it, and what it was made from (state_matches()) must be the fit's.
fitted_state <- function(fit) {
  if (inherits(fit, "pelisk_workers")) return(workers_state(fit))
  if (inherits(fit, "pelisk_database")) database_needs_rows("this method")
  if (is.null(fit$model) || is.null(fit$design))
    arg_error("object", "does not hold its model frame; refit it with this version of pelisk")
  key <- if (is.environment(fit$cache)) fit$cache$key
  index <- scalars <- NULL
  if (is.character(key)) {
    if (exists(key, envir = state_cache, inherits = FALSE)) {
      state <- get(key, envir = state_cache, inherits = FALSE)
      if (state_matches(state, fit)) {
        if (!identical(state_cache$keys[length(state_cache$keys)], key))
          keep_state(key, state)
        return(state)
      }
    }
    seed <- state_cache$.seed
    if (!is.null(seed) && identical(seed$key, key) && state_matches(seed$source, fit)) {
      # What the fit made is used once, by the state made from it.
      state_cache$.seed <- NULL
      index <- seed$index
      scalars <- seed$scalars
    }
  }
  state <- new_state(fit, index)
  if (!is.null(index)) state$pieces_0 <- scalars
  if (is.character(key)) keep_state(key, state)
  state
}

# Starts the state of the fit just made from what the fit made (its
# risk-set index and Efron scalars), so that the first method called does
# not make them again.  The session holds this for the last fit only, and
# no state: a loop of fits whose methods are never called adds nothing to
# the cache, and the collection of each fit has nothing to remove.
seed_state <- function(fit, index, scalars = NULL) {
  state_cache$.seed <- list(key = fit$cache$key, index = index, scalars = scalars,
                            source = state_source(fit))
  invisible()
}

# What a state is made from and must agree with the fit on: the estimate
# and linear predictor (a copy of a fit with other coefficients), and the
# response, strata, weights and offset (a model without covariates has no
# coefficients and linear predictors of 0 whatever its data).  The state
# holds these vectors themselves, not copies: R shares them with the fit.
state_source <- function(fit) {
  list(coefficients = fit$coefficients, linear.predictors = fit$linear.predictors,
       y = fit$y, design = fit$design, weights = fit$weights,
       raw_offset = fit$raw_offset)
}

state_matches <- function(state, fit) {
  src <- state_source(fit)
  for (k in names(src))
    if (!identical(state[[k]], src[[k]])) return(FALSE)
  TRUE
}

# The fitted state, with each part made on first use:
#   design, order  the fit's design and its row order
#   index          the design's risk-set index (design_index())
#   x              the model matrix, every column, rows in model-frame order
#   xs             x centred at fit$means, rows in the design's order
#   time, status   the response (after timefix), model-frame order (for
#                  (start, stop] data, time is the stop time and `start`
#                  the start time)
#   stratum        each row's stratum, a factor labelled as the fit's strata
#   weights        the case weights (model-frame order), NULL without
#   offset         the offset of every row, zeros when the model has none
#   coef           the coefficients, aliased ones set to 0
#   means          fit$means
#   eta            coxph's linear predictor (fit$linear.predictors),
#                  x %*% coef + offset - mean(offset) - sum(coef * means)
#   eta_sorted     eta in the design's order
#   blocks         the risk-set blocks of eta_sorted (riskset_blocks())
# and the Efron pieces at the fit through state_pieces().
new_state <- function(fit, index = NULL) {
  y <- fit_y(fit)
  m <- unclass(y)
  counting <- identical(attr(y, "type"), "counting")
  s <- state_of(fit$design, m[, if (counting) "stop" else "time"], m[, "status"],
                if (is.null(fit$raw_offset)) numeric(fit$design$n) else fit$raw_offset,
                fit$linear.predictors, zero_aliased(fit_coef(fit)),
                if (is.null(fit$means)) numeric(0) else fit$means,
                model_x(fit, fit$model), index)
  if (counting) s$start <- m[, "start"]
  src <- state_source(fit)
  for (k in names(src)) assign(k, src[[k]], envir = s)
  s
}

# A state from its parts; `x` (the model matrix), the risk-set index, the
# centred sorted covariates, the strata and the blocks are made on first use.
state_of <- function(design, time, status, offset, eta, coef, means, x,
                     index = NULL, stratum = NULL) {
  s <- new.env(parent = emptyenv())
  s$design <- design
  s$order <- design$order
  s$n <- design$n
  s$time <- time
  s$status <- status
  s$offset <- offset
  s$offset_mean <- mean(offset)
  s$eta <- eta
  s$eta_sorted <- eta[design$order]
  s$coef <- coef
  s$means <- means
  delayedAssign("x", x, assign.env = s)
  if (!is.null(index)) s$index <- index
  else delayedAssign("index", design_index(design), assign.env = s)
  if (!is.null(stratum)) s$stratum <- stratum
  else delayedAssign("stratum", design_row_strata(design), assign.env = s)
  delayedAssign("xs", centre(s$x, s$means)[s$order, , drop = FALSE],
                assign.env = s)
  delayedAssign("blocks", riskset_blocks(s$index, s$eta_sorted), assign.env = s)
  s
}

# The Efron pieces at the fit (efron_pieces_ix()), with the covariates or
# (x = FALSE) without, made once: pieces with covariates serve both.
state_pieces <- function(state, x = TRUE) {
  if (!is.null(state$pieces_x)) return(state$pieces_x)
  if (!x && !is.null(state$pieces_0)) return(state$pieces_0)
  pc <- efron_pieces_ix(state$index, if (x) state$xs, state$eta_sorted)
  if (x) state$pieces_x <- pc else state$pieces_0 <- pc
  pc
}

# The martingale residuals of the fitted rows: status + grad_term, with
# grad_term in the design's order `o`.
martingale_residuals <- function(status, o, grad_term) {
  status[o] <- status[o] + grad_term
  status
}

state_martingale <- function(state) {
  martingale_residuals(state$status, state$order,
                       state_pieces(state, x = FALSE)$rows$grad_term)
}

# The fit's martingale residuals: those it keeps, or (fits made before it
# kept them) from its state.
fit_martingale <- function(object, state) {
  if (is.null(object$residuals)) state_martingale(state) else object$residuals
}

# The model matrix of the fit's covariates for a model frame (the fit's own or
# one built from new data with the fit's terms), intercept column dropped.
model_x <- function(fit, mf) {
  X <- model.matrix(fit$predictor_terms, mf, contrasts.arg = fit$contrasts)
  X[, !coding_only_columns(attr(X, "assign"), fit$predictor_terms), drop = FALSE]
}

# The predictor terms are rebuilt from the term labels, which loses the
# "predvars" that hold the data-dependent coding (poly() coefficients,
# ns() knots, scale() centres); copy them over from the model frame's terms,
# matched by variable, so that new data are coded as the fitting data were.
carry_predvars <- function(to, from) {
  pv <- attr(from, "predvars")
  # Plain variables need no coding carried over.
  if (is.null(pv) || identical(pv, attr(from, "variables"))) return(to)
  vars_from <- vapply(as.list(attr(from, "variables"))[-1L], deparse1, "")
  vars_to <- vapply(as.list(attr(to, "variables"))[-1L], deparse1, "")
  k <- match(vars_to, vars_from)
  if (anyNA(k)) return(to)
  attr(to, "predvars") <- as.call(c(list(as.name("list")), as.list(pv)[-1L][k]))
  dc <- attr(from, "dataClasses")
  if (!is.null(dc)) attr(to, "dataClasses") <- dc[vars_to]
  to
}
