# Argument checks for the exported functions.  Each names the argument it
# rejects (arg_error() in conditions.R) and returns the value in the form the
# caller goes on with.

check_time_status <- function(time, status) {
  if (!is.numeric(time) || !is.null(dim(time)))
    arg_error("time", "must be a numeric vector")
  n <- length(time)
  if (n == 0L) arg_error("time", "must have at least one value")
  if (!all(is.finite(time)))
    arg_error("time", "must be finite (no NA, NaN or Inf)")
  if (is.logical(status)) status <- as.integer(status)
  if (!is.numeric(status) || !is.null(dim(status)))
    arg_error("status", "must be a numeric or logical vector")
  if (length(status) != n)
    arg_error("status", sprintf("must have the length of time (%d), not %d",
                                n, length(status)))
  if (anyNA(status) || !all(status == 0 | status == 1))
    arg_error("status", "must be 0 (censored) or 1 (failure) in every row")
  if (n > .Machine$integer.max) arg_error("time", "has too many rows")
  n
}

check_design <- function(design) {
  if (!inherits(design, "pelisk_design"))
    arg_error("design", "must be a \"pelisk_design\" made by cox_design()")
  n <- design$n
  if (!is.integer(n) || length(n) != 1L || is.na(n) || n < 1L)
    arg_error("design", "has an invalid row count `n`")
  if (!is.integer(design$order) || length(design$order) != n ||
      !identical(sort(design$order, method = "radix"), seq_len(n)))
    arg_error("design", "has an `order` that is not a permutation of its rows")
  if (!is.integer(design$total_fails) || length(design$total_fails) != 1L ||
      is.na(design$total_fails))
    arg_error("design", "has an invalid `total_fails`")
  fields <- c("start", "end", "label", "J", "nfails", "start0", "start1", "stop1")
  if (!is.list(design$strata))
    arg_error("design", "has no list of strata")
  covered <- 0L
  fails <- 0
  for (s in design$strata) {
    ok <- is.list(s) && identical(names(s), fields) &&
      is.integer(s$start) && is.integer(s$end) && is.integer(s$J) &&
      length(s$start) == 1L && length(s$end) == 1L && length(s$J) == 1L &&
      is.character(s$label) &&
      all(vapply(s[5:8], function(v) is.double(v) && length(v) == s$J,
                 logical(1))) &&
      s$start == covered + 1L && s$end >= s$start && s$end <= n &&
      all(s$start0 >= s$start & s$start0 <= s$start1 &
            s$start1 <= s$stop1 & s$stop1 <= s$end) &&
      # Each failure time's count is its run of failing rows; a count moved
      # between failure times would keep the total and change the result.
      all(s$nfails == s$stop1 - s$start1 + 1)
    if (!isTRUE(ok))
      arg_error("design", "has a malformed stratum record; build it with cox_design()")
    covered <- s$end
    fails <- fails + sum(s$nfails)
  }
  if (covered != n || fails != design$total_fails)
    arg_error("design", "strata do not cover its rows and failures")
  invisible(design)
}

check_matrix <- function(x, n) {
  if (is.data.frame(x)) x <- as.matrix(x)
  if (!is.null(x) && is.null(dim(x)) && is.numeric(x)) x <- matrix(x, ncol = 1L)
  if (!is.matrix(x) || !(is.numeric(x) || is.logical(x)))
    arg_error("x", "must be a numeric matrix")
  if (nrow(x) != n)
    arg_error("x", sprintf("must have one row per design row (%d), not %d",
                           n, nrow(x)))
  if (!all(is.finite(x)))
    arg_error("x", "must be finite (no NA, NaN or Inf)")
  x
}

check_eta <- function(eta, n) {
  if (is.matrix(eta) && ncol(eta) == 1L) eta <- eta[, 1L]
  if (!is.numeric(eta) || !is.null(dim(eta)))
    arg_error("eta", "must be a numeric vector")
  eta <- as.double(eta)
  if (length(eta) != n)
    arg_error("eta", sprintf("must have one value per design row (%d), not %d",
                             n, length(eta)))
  if (!all(is.finite(eta)))
    arg_error("eta", "must be finite (no NA, NaN or Inf)")
  eta
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    arg_error(arg, "must be TRUE or FALSE")
  x
}

check_eps <- function(eps) {
  if (!is.numeric(eps) || length(eps) != 1L || !is.finite(eps) || eps <= 0)
    arg_error("eps", "must be one positive number")
  as.double(eps)
}

# The count is kept as an integer, so it must fit one.
check_iter_max <- function(iter.max) {
  if (!is.numeric(iter.max) || length(iter.max) != 1L || !is.finite(iter.max) ||
      iter.max < 0 || iter.max != round(iter.max) ||
      iter.max > .Machine$integer.max)
    arg_error("iter.max", sprintf("must be one whole number from 0 to %d",
                                  .Machine$integer.max))
  as.integer(iter.max)
}

check_engine <- function(engine) {
  choices <- eval(formals(pelisk_control)$engine)
  if (!is.character(engine) || length(engine) < 1L || anyNA(engine) ||
      !engine[1L] %in% choices)
    arg_error("engine", "must be \"auto\", \"native\" or \"cumulative\"")
  engine[1L]
}

# A cluster of the parallel package (workers.R), or NULL.
check_workers <- function(workers) {
  if (is.null(workers)) return(NULL)
  if (!inherits(workers, "cluster") || !length(workers) ||
      !all(vapply(unclass(workers), function(node)
        is.list(node) && (inherits(node$con, "connection") ||
                          inherits(node, "MPInode")), NA)))
    arg_error("workers", paste(
      "must be a cluster of the parallel package, from",
      "parallel::makeCluster(), parallelly::makeClusterPSOCK() or",
      "snow::makeMPIcluster()"))
  workers
}

# A control list is rebuilt through pelisk_control(), so that its settings
# are checked again and settings it lacks take their defaults.
check_control <- function(control) {
  # The defaults, as pelisk_control() gives them, need no second look.
  if (identical(control, default_control)) return(control)
  if (!is.list(control) || is.null(names(control)) ||
      !all(c("eps", "iter.max") %in% names(control)))
    arg_error("control", "must come from pelisk_control()")
  known <- intersect(names(control), names(formals(pelisk_control)))
  do.call(pelisk_control, control[known])
}

check_formula <- function(formula) {
  if (!inherits(formula, "formula"))
    arg_error("formula", "must be a formula such as Surv(time, status) ~ x")
  if (length(formula) != 3L)
    arg_error("formula", "needs a response, Surv(time, status) ~ ...")
  formula
}

check_data <- function(data) {
  if (!is.null(data) && !is.list(data) && !is.environment(data))
    arg_error("data", "must be a data frame (or a list or environment of variables)")
  data
}

check_init <- function(init, p) {
  if (is.null(init)) return(numeric(p))
  if (!is.numeric(init) || !is.null(dim(init)) || length(init) != p ||
      !all(is.finite(init)))
    arg_error("init", sprintf("must be %d finite starting coefficient(s), one per column of the model matrix", p))
  as.double(init)
}

# The variables that define strata, as a list with one vector or factor per
# variable.  A missing value has no stratum; a factor level NA (addNA()) is
# a stratum like any other.
check_strata <- function(strata, n) {
  parts <- if (is.list(strata)) as.list(strata) else list(strata)
  if (!length(parts))
    arg_error("strata", "has no variables; use strata = NULL for a single stratum")
  for (p in parts) {
    if (!is.atomic(p) || !is.null(dim(p)))
      arg_error("strata", "must be a vector, a factor or a list of them")
    if (length(p) != n)
      arg_error("strata", sprintf("must have one value per row (%d), not %d",
                                  n, length(p)))
    if (is.factor(p) && any(unclass(p) < 1L | unclass(p) > nlevels(p), na.rm = TRUE))
      arg_error("strata", "is a factor with codes outside its levels")
    if (anyNA(p))
      arg_error("strata", paste("must not contain missing values; give them",
                                "a stratum of their own with addNA()"))
  }
  parts
}

# pelisk() fits Efron's handling of ties; coxph's `ties` (or `method`) is
# accepted when it asks for that.
check_ties <- function(ties, arg = "ties") {
  choices <- c("efron", "breslow", "exact")
  if (identical(ties, choices)) return("efron")
  value <- choose_arg(ties, choices, arg)
  if (value == "exact")
    pelisk_abort("model", sprintf(paste(
      "`%s = \"exact\"`: pelisk fits Efron's and Breslow's handling of tied",
      "failure times (\"efron\", \"breslow\"); use survival::coxph for the",
      "exact partial likelihood"), arg), arg = arg, term = value)
  value
}

# coxph's arguments that pelisk does not fit (yet), and any argument that is
# neither pelisk's nor coxph's: an error naming the first.
check_not_fitted <- function(args, ndots) {
  if (!length(args)) return(invisible())
  coxph_only <- c(robust = "a robust variance",
                  tt = "time-transformed terms", id = "subject identifiers",
                  cluster = "clustered data", istate = "multi-state models",
                  statedata = "multi-state models")
  a <- args[1L]
  if (!nzchar(a))
    arg_error("...", "has an unnamed argument; pelisk() takes no further arguments")
  if (a %in% names(coxph_only))
    pelisk_abort("argument", sprintf(paste(
      "`%s`: pelisk does not fit %s; use survival::coxph for it"), a,
      coxph_only[[a]]), arg = a)
  arg_error(a, "is not an argument of pelisk()")
}

# The kinds of Surv() response a design can be built for.
check_response_type <- function(y) {
  if (!attr(y, "type") %in% c("right", "counting"))
    arg_error("formula", sprintf(paste(
      "has a Surv() response of type \"%s\"; pelisk fits right-censored",
      "data, Surv(time, status), and (start, stop] data,",
      "Surv(start, stop, event), only"), attr(y, "type")))
  invisible(y)
}

check_response_values <- function(y, response) {
  if (anyNA(unclass(y)))
    pelisk_abort("data", sprintf(paste(
      "the response `%s` has missing values that `na.action` kept;",
      "a row without a time or status cannot be fitted"), response),
      term = response)
  m <- unclass(y)
  if (identical(attr(y, "type"), "counting")) {
    # A start of -Inf is a row at risk from the beginning, as in coxph.
    if (any(m[, "start"] == Inf))
      pelisk_abort("data", sprintf(paste(
        "the response `%s` has a start time of Inf (row %d); a start may be",
        "-Inf (at risk from the beginning) but not Inf"), response,
        which(m[, "start"] == Inf)[1L]), term = response)
    if (!all(is.finite(m[, "stop"])))
      pelisk_abort("data", sprintf(
        "the response `%s` has infinite stop times (row %d)", response,
        which(!is.finite(m[, "stop"]))[1L]), term = response)
    # Surv() makes such rows missing; a response built otherwise may hold them.
    bad <- which(m[, "start"] >= m[, "stop"])
    if (length(bad))
      pelisk_abort("data", sprintf(paste(
        "the response `%s` has a row whose start time is not before its stop",
        "time (row %d: (%s, %s]); every (start, stop] interval must have",
        "positive length"), response, bad[1L], format(m[bad[1L], "start"]),
        format(m[bad[1L], "stop"])), term = response, arg = "formula")
  } else if (!all(is.finite(m[, "time"])))
    pelisk_abort("data", sprintf("the response `%s` has infinite times", response),
                 term = response)
  invisible(y)
}

# Case weights, as coxph takes them: positive finite numbers, one per row.
check_weights <- function(w, n) {
  if (is.null(w)) return(NULL)
  if (!is.numeric(w) || !is.null(dim(w)))
    arg_error("weights", "must be a numeric vector, one positive weight per row")
  if (length(w) != n)
    arg_error("weights", sprintf("has %d values for %d rows", length(w), n))
  bad <- which(is.na(w))
  if (length(bad))
    arg_error("weights", sprintf(paste(
      "has missing values (row %d); every row needs a positive weight"), bad[1L]))
  bad <- which(!is.finite(w))
  if (length(bad))
    arg_error("weights", sprintf("must be finite; row %d has %s", bad[1L], w[bad[1L]]))
  bad <- which(w <= 0)
  if (length(bad))
    arg_error("weights", sprintf(paste(
      "must be positive (> 0); row %d has %s"), bad[1L], format(w[bad[1L]])))
  as.double(w)
}

# The covariate columns `cols` of a model matrix must be finite.
check_covariates <- function(MM, cols) {
  if (is.finite(min(MM)) && is.finite(max(MM))) return(invisible(MM))
  bad <- colnames(MM)[cols][colSums(!is.finite(MM[, cols, drop = FALSE])) > 0]
  pelisk_abort("data", sprintf(
    "covariate %s has non-finite values (NA, NaN or Inf)",
    paste0("`", bad, "`", collapse = ", ")), term = bad)
}

check_level <- function(level, arg = "level") {
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) ||
      level <= 0 || level >= 1)
    arg_error(arg, "must be one number between 0 and 1, such as 0.95")
  level
}

# match.arg() with the package's argument error.
choose_arg <- function(value, choices, arg) {
  if (identical(value, choices)) return(choices[1L])
  if (!is.character(value) || length(value) != 1L || is.na(value))
    arg_error(arg, sprintf("must be one of %s", paste0("\"", choices, "\"", collapse = ", ")))
  k <- pmatch(value, choices)
  if (is.na(k))
    arg_error(arg, sprintf("must be one of %s, not \"%s\"",
                           paste0("\"", choices, "\"", collapse = ", "), value))
  choices[k]
}

# Fits that must be pelisk's, named by `labels` in the error.
check_fits <- function(fits, labels, arg = NULL) {
  ok <- vapply(fits, inherits, logical(1), "pelisk")
  if (all(ok)) return(invisible(fits))
  k <- which(!ok)[1L]
  if (is.null(arg)) arg_error(labels[k], "is not a pelisk fit")
  arg_error(arg, sprintf("must be pelisk fits; %s is not", labels[k]))
}

# New data as a data frame; with `lists`, a list of variables is taken too,
# with `named_numbers` a named numeric vector (one row).
check_data_frame <- function(newdata, lists = FALSE, named_numbers = FALSE) {
  if (named_numbers && is.vector(newdata, "numeric") && !is.null(names(newdata)))
    return(data.frame(as.list(newdata)))
  if (is.data.frame(newdata)) return(newdata)
  if (lists && is.list(newdata)) return(as.data.frame(newdata))
  arg_error("newdata", "must be a data frame")
}

check_collapse <- function(collapse, n, what) {
  if (length(collapse) != n)
    arg_error("collapse", sprintf("must have one value per %s (%d), not %d",
                                  what, n, length(collapse)))
  invisible(collapse)
}

check_number <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x))
    arg_error(arg, "must be one number")
  x
}
