# Fits of a table that lives in a database: pelisk(formula, data = tbl) with
# tbl a dbplyr lazy table (dplyr::tbl(con, "name"), possibly after
# filter(), mutate() and the like, which become part of its SQL).  No row
# comes into R: the formula's columns are turned into SQL expressions, one
# query gives the counts, means and ranges, and each evaluation of the
# log-likelihood is one query whose result has one row per stratum and
# failure time (GROUP BY stratum and time, running sums by window
# functions), from which efron_table() (efron-table.R) takes the Efron or
# Breslow step.  The SQL uses GROUP BY, UNION ALL, SUM() OVER (PARTITION BY
# ... ORDER BY ... ROWS UNBOUNDED PRECEDING), CASE, CAST(... AS DOUBLE
# PRECISION), EXP, LN, SQRT, ABS, POWER, GREATEST, LEAST, COUNT, MIN, MAX,
# AVG and VAR_POP: DuckDB and PostgreSQL have them all.  Every identifier
# goes through DBI::dbQuoteIdentifier() and every value through
# DBI::dbQuoteString() or DBI::dbQuoteLiteral().

is_database_table <- function(data) inherits(data, "tbl_sql")

# ---------------------------------------------------------------------------
# The table: its connection, its SQL and a frame of no rows with its columns'
# R types.

db_source <- function(tbl) {
  if (!requireNamespace("DBI", quietly = TRUE) ||
      !requireNamespace("dbplyr", quietly = TRUE))
    pelisk_abort("argument", paste(
      "`data` is a database table; fitting it needs the DBI and dbplyr",
      "packages"), arg = "data")
  con <- dbplyr::remote_con(tbl)
  sql <- as.character(dbplyr::sql_render(tbl))
  src <- paste0("(", sql, ") AS ", qi(con, "pelisk_src"))
  proto <- DBI::dbGetQuery(con, paste("SELECT * FROM", src, "LIMIT 0"))
  list(con = con, src = src, proto = proto, columns = names(proto))
}

qi <- function(con, name)
  if (!length(name)) character(0) else as.character(DBI::dbQuoteIdentifier(con, name))

# A double as SQL: its shortest exact decimal form, quoted as a string and
# cast, so that every bit reaches the database (a numeric literal would be
# printed to 15 digits).
sql_num <- function(con, x) {
  stopifnot(is.numeric(x), length(x) == 1L, is.finite(x))
  paste0("CAST(", DBI::dbQuoteString(con, sprintf("%.17g", x)),
         " AS DOUBLE PRECISION)")
}

db_query <- function(con, sql) {
  fail <- function(msg)
    pelisk_abort("data", paste0("the database could not run pelisk's query: ", msg),
                 arg = "data")
  # Some drivers (RPostgreSQL) report a failed query as a warning and a NULL.
  res <- withCallingHandlers(
    tryCatch(DBI::dbGetQuery(con, sql), error = function(e) fail(conditionMessage(e))),
    warning = function(w) {
      if (grepl("Could not create execute", conditionMessage(w), fixed = TRUE))
        invokeRestart("muffleWarning")
    })
  if (!is.data.frame(res)) fail("the driver returned no result")
  res
}

# ---------------------------------------------------------------------------
# R expressions as SQL.  What the database computes with R's meaning:
# columns (numbers as doubles, so that division does not truncate; logical
# columns as 0/1; dates as days since 1970-01-01), numbers, + - * / ^, (),
# I(), log() (with a base too), log2(), log10(), exp(), sqrt() and abs().
# Where R would give a non-finite value (log of a number <= 0, a square root
# of a negative, division by zero) the SQL gives NULL and the condition is
# kept as a guard, so that the fit can count such rows and refuse them as a
# data-frame fit refuses non-finite covariates; PostgreSQL would raise an
# error there instead.

db_translator <- function(con, proto) {
  guards <- character(0)
  col <- function(name, term) {
    if (!name %in% names(proto))
      pelisk_abort("model", sprintf(
        "`%s`: the table has no column `%s`", term, name), term = term,
        arg = "formula")
    v <- proto[[name]]
    q <- qi(con, name)
    if (is.logical(v)) return(paste0("(CASE WHEN ", q, " THEN 1.0 WHEN NOT ", q,
                                     " THEN 0.0 END)"))
    if (inherits(v, "Date"))
      return(paste0("CAST((", q, " - DATE '1970-01-01') AS DOUBLE PRECISION)"))
    if (!is.numeric(v))
      pelisk_abort("model", sprintf(
        "`%s`: column `%s` is not numeric (it is %s in R) and cannot be used here",
        term, name, class(v)[1L]), term = term, arg = "formula")
    paste0("CAST(", q, " AS DOUBLE PRECISION)")
  }
  refuse <- function(term) {
    pelisk_abort("model", sprintf(paste(
      "`%s` cannot be computed in the database: a fit of a database table",
      "takes columns, numbers, arithmetic (+ - * / ^), I(), log(), log2(),",
      "log10(), exp(), sqrt(), abs(), factor() of a column and character",
      "columns; terms that need all rows in R (poly(), ns(), scale(),",
      "pspline() and the like) need the rows in a data frame"), term),
      term = term, arg = "formula")
  }
  guard <- function(cond, expr) {
    guards <<- c(guards, cond)
    paste0("(CASE WHEN ", cond, " THEN NULL ELSE ", expr, " END)")
  }
  tr <- function(e, term) {
    if (is.name(e)) return(col(as.character(e), term))
    if (is.numeric(e) && length(e) == 1L && is.finite(e)) return(sql_num(con, e))
    if (is.logical(e) && length(e) == 1L && !is.na(e)) return(if (e) "1.0" else "0.0")
    if (!is.call(e) || !is.name(e[[1L]])) refuse(term)
    f <- as.character(e[[1L]])
    a <- as.list(e)[-1L]
    if (!is.null(names(a)) && !(f == "log" && all(names(a) %in% c("", "x", "base"))))
      refuse(term)
    n <- length(a)
    arg <- function(k) tr(a[[k]], term)
    switch(f,
      "(" = , "I" = if (n == 1L) paste0("(", arg(1L), ")") else refuse(term),
      "+" = if (n == 1L) arg(1L) else paste0("(", arg(1L), " + ", arg(2L), ")"),
      "-" = if (n == 1L) paste0("(-", arg(1L), ")")
            else paste0("(", arg(1L), " - ", arg(2L), ")"),
      "*" = paste0("(", arg(1L), " * ", arg(2L), ")"),
      "/" = { b <- arg(2L); guard(paste0(b, " = 0"), paste0("(", arg(1L), " / ", b, ")")) },
      "^" = paste0("POWER(", arg(1L), ", ", arg(2L), ")"),
      "exp" = if (n == 1L) paste0("EXP(", arg(1L), ")") else refuse(term),
      "sqrt" = if (n == 1L) { x <- arg(1L); guard(paste0(x, " < 0"), paste0("SQRT(", x, ")")) }
               else refuse(term),
      "abs" = if (n == 1L) paste0("ABS(", arg(1L), ")") else refuse(term),
      "log" = {
        if (n < 1L || n > 2L) refuse(term)
        x <- arg(1L)
        out <- guard(paste0(x, " <= 0"), paste0("LN(", x, ")"))
        if (n == 2L) {
          b <- arg(2L)
          out <- guard(paste0(b, " <= 0 OR ", b, " = 1"),
                       paste0("(", out, " / LN(", b, "))"))
        }
        out
      },
      "log2" = , "log10" = {
        if (n != 1L) refuse(term)
        x <- arg(1L)
        base <- if (f == "log2") 2 else 10
        guard(paste0(x, " <= 0"), paste0("(LN(", x, ") / LN(", sql_num(con, base), "))"))
      },
      refuse(term))
  }
  list(expr = function(e, term = deparse1(e)) tr(e, term),
       guards = function() unique(guards))
}

# ---------------------------------------------------------------------------
# The model: the response, strata, offset, weights, cluster and the model
# matrix's columns, each as SQL over the table's columns.

# A factor variable of the formula: a character, factor or logical column, or
# factor() / as.factor() of a column.  NULL when the variable is not one.
db_factor_var <- function(e, proto) {
  if (is.call(e) && as.character(e[[1L]]) %in% c("factor", "as.factor") &&
      length(e) == 2L && is.name(e[[2L]]) && as.character(e[[2L]]) %in% names(proto))
    return(list(column = as.character(e[[2L]]), coerce = TRUE))
  if (is.name(e) && as.character(e) %in% names(proto)) {
    v <- proto[[as.character(e)]]
    if (is.character(v) || is.factor(v) || is.logical(v))
      return(list(column = as.character(e), coerce = FALSE))
  }
  NULL
}

db_levels <- function(con, src, column) {
  q <- qi(con, column)
  v <- db_query(con, paste("SELECT DISTINCT", q, "AS v FROM", src, "WHERE", q,
                           "IS NOT NULL"))$v
  # R's sort order in this session's locale, not the database's collation.
  if (is.factor(v)) v <- as.character(v)
  sort(unique(v))
}

db_model <- function(src, Terms, tr) {
  con <- src$con
  proto <- src$proto
  vars <- as.list(attr(Terms, "variables"))[-1L]
  labels <- vapply(vars, deparse1, "")

  # Response.
  resp <- vars[[attr(Terms, "response")]]
  if (!is.call(resp) || !identical(resp[[1L]], as.name("Surv")))
    arg_error("formula", "needs a Surv() response, Surv(time, status) ~ ...")
  rc <- match.call(survival::Surv, resp)
  rargs <- as.list(rc)[-1L]
  if (!is.null(rargs$type) || !is.null(rargs$origin))
    arg_error("formula", "takes Surv(time, status) or Surv(start, stop, event) for a database table")
  # Surv(time, status) matches status to time2, as Surv() itself reads it.
  if (is.null(rargs$event) && !is.null(rargs$time2)) {
    rargs$event <- rargs$time2
    rargs$time2 <- NULL
  }
  counting <- !is.null(rargs$time2)
  if (is.null(rargs$event))
    arg_error("formula", "needs the event of the Surv() response, Surv(time, status)")
  response <- deparse1(resp)
  ev_raw <- tr$expr(rargs$event, response)
  time <- tr$expr(if (counting) rargs$time2 else rargs$time, response)
  start <- if (counting) tr$expr(rargs$time, response)

  # Strata: each strata() term's variables, as columns of their own.
  st <- survival::untangle.specials(Terms, "strata")
  strata <- list()
  if (length(st$vars)) {
    fac <- attr(Terms, "factors")
    if (any(fac[st$vars, -st$terms, drop = FALSE] != 0))
      arg_error("formula", "may not use strata() inside an interaction")
    for (v in st$vars) {
      e <- str2lang(v)
      inner <- as.list(e)[-1L]
      nm <- names(inner)
      if (!is.null(nm) && any(nzchar(nm) & !nm %in% ""))
        pelisk_abort("model", sprintf(paste(
          "`%s`: strata() of a database table takes columns only, without",
          "options"), v), term = v, arg = "formula")
      for (a in inner) {
        if (!is.name(a) || !as.character(a) %in% names(proto))
          pelisk_abort("model", sprintf(
            "`%s`: strata() of a database table takes columns of the table",
            v), term = v, arg = "formula")
      }
      strata[[v]] <- vapply(inner, as.character, "")
    }
  }

  # Offsets.
  offs <- attr(Terms, "offset")
  offset <- if (length(offs)) {
    parts <- vapply(vars[offs], function(e) tr$expr(e[[2L]], deparse1(e)), "")
    paste0("(", paste(parts, collapse = " + "), ")")
  }

  # Covariates: the model matrix of a frame of a few rows that holds every
  # level of every factor gives the columns' names, the assignment and the
  # contrasts; each column is then the product of its variables' SQL (a
  # number, or the indicator of a level), which must give the same names.
  xterms <- predictor_terms(Terms, st$terms)
  xvars <- as.list(attr(xterms, "variables"))[-1L]
  # The variables as terms() names them (the rows of its factors matrix).
  xlab <- vapply(xvars, deparse1, "")
  fac_rows <- rownames(attr(xterms, "factors"))
  if (length(fac_rows) == length(xlab)) xlab <- fac_rows
  xoff <- attr(xterms, "offset")
  factors <- list()
  numeric_sql <- list()
  for (k in setdiff(seq_along(xvars), xoff)) {
    e <- xvars[[k]]
    fv <- db_factor_var(e, proto)
    if (!is.null(fv)) {
      lv <- db_levels(con, src$src, fv$column)
      if (is.logical(proto[[fv$column]]) && !fv$coerce) lv <- c(FALSE, TRUE)
      factors[[xlab[k]]] <- c(fv, list(values = lv))
    } else {
      numeric_sql[[xlab[k]]] <- tr$expr(e, xlab[k])
    }
  }
  proto_frame <- db_proto_frame(proto, xvars, factors)
  MM <- tryCatch(model.matrix(xterms, model.frame(xterms, proto_frame)),
                 error = function(e) pelisk_abort("model", paste0(
                   "the formula's covariates cannot be coded for a database ",
                   "table: ", conditionMessage(e)), arg = "formula"))
  contrasts <- attr(MM, "contrasts")
  if (length(contrasts) && !all(vapply(contrasts, identical, NA, "contr.treatment")))
    pelisk_abort("model", sprintf(paste(
      "`%s`: a fit of a database table codes factors by treatment contrasts",
      "only (contr.treatment)"), names(contrasts)[1L]), term = names(contrasts)[1L],
      arg = "formula")
  cols <- db_columns(con, xterms, factors, numeric_sql)
  names_mm <- colnames(MM)[-1L]
  if (!identical(as.character(names(cols)), as.character(names_mm)))
    pelisk_abort("model", paste(
      "the formula's covariates cannot be coded in the database as R codes",
      "them; fit the rows from a data frame"), arg = "formula")
  list(counting = counting, response = response, ev_raw = ev_raw, time = time,
       start = start, strata = strata, offset = offset, x = unname(cols),
       names = names_mm, assign = attr(MM, "assign")[-1L], contrasts = contrasts,
       xterms = xterms, factors = factors,
       xlevels = .getXlevels(xterms, model.frame(xterms, proto_frame)))
}

# A data frame of a few rows for model.frame(): each factor's column holds
# every level, the others small positive numbers.
db_proto_frame <- function(proto, xvars, factors) {
  L <- max(2L, vapply(factors, function(f) length(f$values), 1L))
  used <- unique(unlist(lapply(xvars, all.vars)))
  out <- list()
  for (v in used) {
    if (!v %in% names(proto)) next
    f <- Filter(function(f) f$column == v, factors)
    out[[v]] <- if (length(f)) rep_len(f[[1L]]$values, L)
                else if (is.character(proto[[v]])) rep_len("a", L)
                else rep_len(c(1.5, 2.5), L)
  }
  as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
}

# SQL of every model-matrix column, named as model.matrix() names them under
# treatment contrasts: a term's columns vary its first variable fastest; a
# factor contributes its levels but the first (factor code 1) or all of
# them (code 2).
db_columns <- function(con, xterms, factors, numeric_sql) {
  fac <- attr(xterms, "factors")
  labels <- attr(xterms, "term.labels")
  out <- list()
  for (t in seq_along(labels)) {
    vs <- rownames(fac)[fac[, t] > 0]
    pieces <- lapply(vs, function(v) {
      if (!is.null(numeric_sql[[v]]))
        return(list(name = v, sql = numeric_sql[[v]]))
      f <- factors[[v]]
      lv <- f$values
      if (fac[v, t] == 1L) lv <- lv[-1L]
      q <- qi(con, f$column)
      sql <- vapply(lv, function(l) {
        cond <- if (is.logical(l)) paste0(if (l) "" else "NOT ", q)
                else paste(q, "=", as.character(DBI::dbQuoteLiteral(con, l)))
        paste0("(CASE WHEN ", q, " IS NULL THEN NULL WHEN ", cond,
               " THEN 1.0 ELSE 0.0 END)")
      }, "")
      list(name = paste0(v, as.character(lv)), sql = sql)
    })
    names_t <- ""
    sql_t <- ""
    first <- TRUE
    for (pc in pieces) {
      # Earlier variables vary fastest: expand as expand.grid() does.
      nn <- outer(names_t, pc$name, function(a, b)
        if (first) b else paste(a, b, sep = ":"))
      ss <- outer(sql_t, pc$sql, function(a, b)
        if (first) b else paste0(a, " * ", b))
      names_t <- as.vector(nn)
      sql_t <- as.vector(ss)
      first <- FALSE
    }
    out[names_t] <- as.list(sql_t)
  }
  unlist(out)
}

# ---------------------------------------------------------------------------
# The fit.

database_fit <- function(call, formula, data, control, ties, init, na.action,
                         robust, verbose, flags, env) {
  # (formula, control, ties, verbose and robust checked by pelisk())
  for (a in c("model", "x")) {
    if (isTRUE(flags[[a]]))
      pelisk_abort("argument", sprintf(paste(
        "`%s = TRUE`: a fit of a database table keeps no rows in R; leave",
        "`%s` FALSE"), a, a), arg = a)
  }
  if (isTRUE(flags[["singular.ok"]]) || isTRUE(flags[["nocenter"]])) {
    a <- if (isTRUE(flags[["singular.ok"]])) "singular.ok" else "nocenter"
    pelisk_abort("argument", sprintf(paste(
      "`%s`: a fit of a database table takes its default (aliased columns",
      "reported as NA; columns coded -1/0/1 not centred)"), a), arg = a)
  }
  if (isTRUE(flags[["tt"]]))
    pelisk_abort("model", "`tt`: pelisk fits no tt() terms", arg = "tt")
  if (isTRUE(flags[["..."]]))
    arg_error("...", "takes no further arguments for a database table")
  if (!is.null(control$workers))
    pelisk_abort("argument", paste(
      "`control`: a database table is fitted by its database, not on",
      "workers; leave `workers` NULL"), arg = "control")

  src <- db_source(data)
  con <- src$con
  ct <- cox_terms(formula, src$proto, call$cluster)
  Terms <- ct$Terms
  cluster_expr <- ct$cluster
  if (ct$moved) {
    call$cluster <- cluster_expr
    formula <- call$formula <- ct$formula
  }
  if (ct$timed)
    pelisk_abort("model", "pelisk fits no tt() terms", arg = "formula")
  tr <- db_translator(con, src$proto)
  mod <- db_model(src, Terms, tr)
  weights <- if (!is.null(call$weights)) tr$expr(call$weights, "weights")
  subset <- if (!is.null(call$subset)) db_condition(con, src$proto, call$subset, tr)
  cluster <- if (!is.null(cluster_expr)) tr$expr(cluster_expr, deparse1(cluster_expr))
  # `id`, as for a data frame: the groups of the robust variance when there
  # is no cluster and the fit is robust (robust = TRUE, non-integer
  # weights, or an id with more than one event).
  from_id <- FALSE
  if (!is.null(call$id) && is.null(cluster)) {
    e <- call$id
    cluster <- if (is.name(e) && as.character(e) %in% src$columns &&
                   !is.numeric(src$proto[[as.character(e)]])) qi(con, as.character(e))
               else tr$expr(e, deparse1(e))
    from_id <- TRUE
  }

  base <- db_base(con, src, mod, weights, subset, cluster, tr$guards(),
                  na.action_name(na.action, env))
  base <- db_timefix(con, base, control)
  if (from_id) base$cluster <- db_id_groups(con, base, robust)
  setup <- db_setup(con, base, mod, weights, cluster, control, ties)
  fit <- db_iterate(con, base, setup, init, control, verbose, ties)
  fit$init <- if (is.null(init)) numeric(setup$p) else init
  robust_init <- fit$init
  fit$init <- NULL
  fit <- db_finish(fit, call, formula, Terms, mod, setup, control, ties,
                   base, con)
  if (db_wants_robust(robust, cluster, setup, con, base))
    fit <- db_robust(fit, con, base, setup, ties, robust_init)
  if (!is.null(fit$database))
    fit$database$rows <- list(src = src, mod = mod, weights = weights, subset = subset,
                              cluster = cluster, guards = tr$guards(),
                              na_name = base$na_name, timefix = base$timefix,
                              setup = setup)
  fit
}

# Whether the rows' ids group the robust variance: with robust = TRUE, or
# (robust not given) when an id has more than one event or the weights are
# not whole numbers.
db_id_groups <- function(con, base, robust) {
  if (!is.null(robust)) return(isTRUE(robust))
  q <- function(v) qi(con, v)
  rep_ev <- db_query(con, paste0(
    "SELECT COUNT(*) AS k FROM (SELECT ", q("p_cl"), " FROM ", base$sql, " WHERE ", q("p_ev"),
    " > 0 AND ", q("p_ev"), " = (SELECT MAX(", q("p_ev"), ") FROM ", base$sql, ") GROUP BY ", q("p_cl"), " HAVING COUNT(*) > 1) AS ", q("pelisk_id")))$k
  if (as.double(rep_ev) > 0) return(TRUE)
  if (!base$weighted) return(FALSE)
  w <- q("p_w")
  frac <- db_query(con, paste0("SELECT COUNT(*) AS k FROM ", base$sql, " WHERE ", w,
                               " <> FLOOR(", w, ")"))$k
  as.double(frac) > 0
}

na.action_name <- function(na.action, env) {
  f <- if (is.null(na.action)) getOption("na.action", "na.omit") else na.action
  if (is.function(f)) {
    for (nm in c("na.omit", "na.exclude", "na.fail", "na.pass"))
      if (identical(f, get(nm, envir = asNamespace("stats")))) return(nm)
    arg_error("na.action", paste(
      "must be na.omit, na.exclude or na.fail for a database table"))
  }
  if (is.character(f) && length(f) == 1L &&
      f %in% c("na.omit", "na.exclude", "na.fail", "na.pass")) return(f)
  arg_error("na.action", "must be na.omit, na.exclude or na.fail for a database table")
}

# A subset condition as SQL: comparisons, &, |, ! and %in% of values over
# the translator's expressions and character columns.
db_condition <- function(con, proto, e, tr) {
  term <- deparse1(e)
  cond <- function(e) {
    if (is.call(e) && is.name(e[[1L]])) {
      f <- as.character(e[[1L]])
      if (f == "(") return(paste0("(", cond(e[[2L]]), ")"))
      if (f %in% c("&", "&&")) return(paste0("(", cond(e[[2L]]), " AND ", cond(e[[3L]]), ")"))
      if (f %in% c("|", "||")) return(paste0("(", cond(e[[2L]]), " OR ", cond(e[[3L]]), ")"))
      if (f == "!") return(paste0("(NOT ", cond(e[[2L]]), ")"))
      if (f %in% c("==", "!=", "<", "<=", ">", ">=")) {
        op <- if (f == "==") "=" else if (f == "!=") "<>" else f
        return(paste0("(", value(e[[2L]]), " ", op, " ", value(e[[3L]]), ")"))
      }
      if (f == "%in%") {
        vals <- eval(e[[3L]], baseenv())
        return(paste0("(", value(e[[2L]]), " IN (",
                      paste(vapply(vals, function(v) lit(v), ""), collapse = ", "), "))"))
      }
    }
    pelisk_abort("argument", sprintf(paste(
      "`subset = %s` cannot be computed in the database: it takes",
      "comparisons, &, |, ! and %%in%% of columns and values"), term), arg = "subset")
  }
  lit <- function(v) {
    if (is.character(v)) return(as.character(DBI::dbQuoteString(con, v)))
    if (is.numeric(v) && length(v) == 1L && is.finite(v)) return(sql_num(con, v))
    pelisk_abort("argument", sprintf("`subset = %s`: values must be numbers or strings",
                                     term), arg = "subset")
  }
  value <- function(e) {
    if (is.character(e)) return(lit(e))
    if (is.name(e) && is.character(proto[[as.character(e)]]))
      return(qi(con, as.character(e)))
    tr$expr(e, term)
  }
  cond(e)
}

# The rows of the fit as SQL: one column per model part, the rows that
# na.action keeps (its NOT NULL conditions), and the counts of the rows
# it drops.
db_base <- function(con, src, mod, weights, subset, cluster, guards, na_name,
                    key = NULL) {
  sel <- c(
    if (length(mod$strata)) {
      sc <- unique(unlist(mod$strata))
      paste(vapply(sc, qi, "", con = con), "AS",
            vapply(paste0("s_", sc), qi, "", con = con))
    },
    paste(mod$time, "AS", qi(con, "p_t")),
    if (mod$counting) paste(mod$start, "AS", qi(con, "p_t0")),
    paste(mod$ev_raw, "AS", qi(con, "p_ev")),
    paste(if (is.null(weights)) "1.0" else weights, "AS", qi(con, "p_w")),
    paste(if (is.null(mod$offset)) "0.0" else mod$offset, "AS", qi(con, "p_off")),
    if (!is.null(cluster)) paste(cluster, "AS", qi(con, "p_cl")),
    if (length(mod$x)) paste(mod$x, "AS", vapply(paste0("p_x", seq_along(mod$x)),
                                                 qi, "", con = con)),
    if (!is.null(key)) paste(qi(con, key), "AS", qi(con, "p_key")))
  strata_cols <- if (length(mod$strata)) paste0("s_", unique(unlist(mod$strata)))
  where <- if (!is.null(subset)) paste("WHERE", subset) else ""
  inner <- paste("SELECT", paste(sel, collapse = ", "), "FROM", src$src, where)
  inner_name <- qi(con, "pelisk_rows")
  from_inner <- paste0("(", inner, ") AS ", inner_name)
  needed <- c(strata_cols, "p_t", if (mod$counting) "p_t0", "p_ev", "p_off",
              if (!is.null(cluster)) "p_cl", if (length(mod$x)) paste0("p_x", seq_along(mod$x)))
  nn <- vapply(needed, function(v) paste(qi(con, v), "IS NOT NULL"), "")
  complete <- paste(nn, collapse = " AND ")
  # Guards that a value R would not hold as finite made NULL: such rows
  # are refused, not dropped, unless the raw value itself was missing.
  counts <- db_query(con, paste0(
    "SELECT COUNT(*) AS n, SUM(CASE WHEN ", complete, " THEN 0 ELSE 1 END) AS dropped, ",
    "SUM(CASE WHEN ", qi(con, "p_w"), " IS NULL THEN 1 ELSE 0 END) AS wmiss FROM ",
    from_inner))
  counts[] <- lapply(counts, function(v) as.double(if (is.na(v)) 0 else v))
  if (counts$wmiss > 0)
    arg_error("weights", sprintf(paste(
      "has missing values (%d rows); every row needs a positive weight"),
      as.integer(counts$wmiss)))
  if (length(guards)) {
    bad <- db_query(con, paste0("SELECT COUNT(*) AS k FROM ", src$src, " ",
                                where, if (nzchar(where)) " AND (" else " WHERE (",
                                paste(guards, collapse = " OR "), ")"))$k
    if (as.double(bad) > 0)
      pelisk_abort("data", sprintf(paste(
        "%d rows of the table have covariates or times that are not finite",
        "numbers in R (a log or square root of a value out of its range, or",
        "a division by zero)"), as.integer(bad)), arg = "formula")
  }
  if (counts$dropped > 0 && na_name == "na.fail")
    pelisk_abort("data", "missing values in the table's rows (`na.action = na.fail`)",
                 arg = "na.action")
  if (counts$dropped > 0 && na_name == "na.pass")
    pelisk_abort("data", sprintf(paste(
      "%d rows have missing values that `na.action = na.pass` kept; a row",
      "without a time, status, stratum or covariate cannot be fitted"),
      as.integer(counts$dropped)), arg = "na.action")
  # What decides the rows and their risk sets, whatever the covariates: a
  # fit with other covariates on the same rows has the same key (rows that
  # a covariate's missing values drop show in the counts).
  rows_key <- c(src = src$src, subset = if (is.null(subset)) "" else subset,
                strata = paste(unlist(mod$strata), collapse = ", "), time = mod$time,
                start = if (is.null(mod$start)) "" else mod$start, event = mod$ev_raw,
                weights = if (is.null(weights)) "" else weights,
                offset = if (is.null(mod$offset)) "" else mod$offset,
                dropped = format(counts$dropped))
  unaliased <- paste0("(SELECT * FROM ", from_inner, " WHERE ", complete, ")")
  list(sql = paste0(unaliased, " AS ", qi(con, "pelisk_base")), sql_unaliased = unaliased,
       columns = c(strata_cols, "p_t", if (mod$counting) "p_t0", "p_ev", "p_w", "p_off",
                   if (!is.null(cluster)) "p_cl", if (length(mod$x)) paste0("p_x", seq_along(mod$x)),
                   if (!is.null(key)) "p_key"),
       rows_key = rows_key, key = !is.null(key),
       strata = strata_cols, counting = mod$counting, p = length(mod$x),
       cluster = !is.null(cluster), weighted = !is.null(weights),
       total = counts$n, dropped = counts$dropped, na_name = na_name)
}

# One query over the rows: their number, the status coding, the events, the
# weights' range, the covariates' means, ranges, sums of squares and
# whether each is coded -1/0/1 (such columns are not centred, as in a
# data-frame fit), and the offset's mean and range; then the strata present.
db_setup <- function(con, base, mod, weights, cluster, control, ties) {
  q <- function(v) qi(con, v)
  p <- base$p
  xs <- if (p) paste0("p_x", seq_len(p)) else character(0)
  counting <- base$counting
  w <- q("p_w")
  parts <- c(
    "COUNT(*) AS n",
    paste0("MIN(", q("p_ev"), ") AS ev_min"), paste0("SUM(", q("p_ev"), ") AS ev_sum"), paste0("MAX(", q("p_ev"), ") AS ev_max"),
    paste0("SUM(CASE WHEN ", q("p_ev"), " IN (0, 1, 2) THEN 0 ELSE 1 END) AS ev_bad"),
    paste0("MIN(", w, ") AS w_min"), paste0("SUM(", w, ") AS w_sum"),
    paste0("MAX(", w, ") AS w_max"),
    paste0("AVG(", q("p_off"), ") AS off_mean"),
    paste0("SUM(", w, " * ", q("p_off"), ") AS woff_sum"),
    paste0("MIN(", q("p_off"), ") AS off_min"), paste0("MAX(", q("p_off"), ") AS off_max"),
    paste0("MIN(", q("p_t"), ") AS t_min"), paste0("MAX(", q("p_t"), ") AS t_max"),
    if (counting) paste0("SUM(CASE WHEN ", q("p_t0"), " >= ", q("p_t"),
                         " THEN 1 ELSE 0 END) AS bad_interval"),
    if (p) c(
      paste0("AVG(", q(xs), ") AS mean_", seq_len(p)),
      paste0("SUM(", w, " * ", q(xs), ") AS wsum_", seq_len(p)),
      paste0("MIN(", q(xs), ") AS min_", seq_len(p)),
      paste0("MAX(", q(xs), ") AS max_", seq_len(p)),
      paste0("SUM(CASE WHEN ", q(xs), " IN (-1, 0, 1) THEN 0 ELSE 1 END) AS notcoded_",
             seq_len(p))))
  s <- db_query(con, paste("SELECT", paste(parts, collapse = ", "), "FROM", base$sql))
  s[] <- lapply(s, as.double)
  n <- s$n
  if (n == 0)
    pelisk_abort("data", "no rows left to fit after removing missing values")
  if (n == 1)
    pelisk_abort("data", "only one row to fit; a Cox model needs at least two")
  if (s$ev_bad > 0 || (s$ev_min < 1 && s$ev_max > 1))
    pelisk_abort("data", sprintf(paste(
      "the status of `%s` must be 0/1 (or TRUE/FALSE, or 1/2 for censored/event)"),
      mod$response), term = mod$response)
  ev_shift <- if (s$ev_max == 2) 1 else 0
  if (base$weighted && !(s$w_min > 0 && is.finite(s$w_max)))
    arg_error("weights", "must be positive and finite")
  if (counting && s$bad_interval > 0)
    pelisk_abort("data", sprintf(paste(
      "the response `%s` has rows whose start time is not before their",
      "stop time; every (start, stop] interval must have positive length"),
      mod$response), arg = "formula")

  # Strata present, labelled as a data-frame fit labels them.
  strata <- NULL
  if (length(base$strata)) {
    sq <- vapply(base$strata, q, "")
    combos <- db_query(con, paste("SELECT DISTINCT", paste(sq, collapse = ", "),
                                  "FROM", base$sql))
    frame <- combos
    names(frame) <- sub("^s_", "", names(combos))
    parts <- lapply(names(mod$strata), function(v)
      eval(str2lang(v), frame, list2env(list(strata = survival::strata))))
    f <- stratum_factor(parts, nrow(frame))
    strata <- list(columns = base$strata, key = db_key(combos), code = as.integer(f),
                   labels = levels(f), combos = combos)
  }

  # Each stratum's mean covariates (weighted as the fit's means are), the
  # reference of predictions by stratum.
  stratum_means <- NULL
  if (!is.null(strata) && p) {
    xs_q <- q(paste0("p_x", seq_len(p)))
    sq <- vapply(base$strata, q, "")
    mq <- paste0("SUM(", w, " * ", xs_q, ") / SUM(", w, ") AS ", q(paste0("m", seq_len(p))))
    sm <- db_query(con, paste("SELECT", paste(c(sq, mq), collapse = ", "), "FROM", base$sql,
                              "GROUP BY", paste(sq, collapse = ", ")))
    code <- strata$code[match(db_key(sm[base$strata]), strata$key)]
    stratum_means <- matrix(0, length(strata$labels), p,
                            dimnames = list(strata$labels, mod$names))
    stratum_means[code, ] <- as.matrix(sm[paste0("m", seq_len(p))])
  }

  means <- if (p) {
    m <- if (!counting && base$weighted) unlist(s[paste0("wsum_", seq_len(p))]) / s$w_sum
         else unlist(s[paste0("mean_", seq_len(p))])
    m[unlist(s[paste0("notcoded_", seq_len(p))]) == 0] <- 0
    setNames(unname(m), mod$names)
  } else setNames(numeric(0), character(0))
  lo <- if (p) unlist(s[paste0("min_", seq_len(p))]) else numeric(0)
  hi <- if (p) unlist(s[paste0("max_", seq_len(p))]) else numeric(0)
  big <- pmax(-lo, hi)
  sc <- ifelse(big > 0, 2^floor(log2(big)), 1)
  ss <- numeric(p)
  if (p) {
    vq <- paste0("VAR_POP(", q(xs), " / ", vapply(sc, sql_num, "", con = con),
                 ") AS v_", seq_len(p))
    v <- db_query(con, paste("SELECT", paste(vq, collapse = ", "), "FROM", base$sql))
    ss <- unname(unlist(lapply(v, as.double))) * n
  }
  list(n = n, nevent = s$ev_sum - ev_shift * n, ev_shift = ev_shift, means = means, sc = unname(sc),
       ss = ss, lo = unname((lo - means) / sc), hi = unname((hi - means) / sc),
       off_mean = s$off_mean, woff_mean = s$woff_sum / s$w_sum, off_lo = s$off_min - s$off_mean,
       off_hi = s$off_max - s$off_mean, strata = strata, names = mod$names,
       p = p, counting = counting, weighted = base$weighted,
       stratum_means = stratum_means)
}

# A key per combination of strata values, the same for the setup's distinct
# combinations and every query's groups.
db_key <- function(frame) {
  do.call(paste, c(lapply(frame, function(v) {
    if (is.factor(v)) v <- as.character(v)
    if (is.double(v)) sprintf("%.17g", v) else as.character(v)
  }), sep = "\r"))
}

# Nearly equal times, which a data-frame fit merges by default (timefix):
# the distinct times (stop and entry times together, as survival::aeqSurv()
# takes them) come from the database, are merged in R by aeqSurv()'s rule
# (shard_timefix()), and the times that move are sent back as a table of
# (from, to) pairs that the rows' times are looked up in.  Only the moved
# times travel, not the rows.  Value: `base` with its times merged, and
# the pairs in base$timefix.
db_timefix <- function(con, base, control) {
  if (!isTRUE(control$timefix)) return(base)
  q <- function(v) qi(con, v)
  tcols <- c("p_t", if (base$counting) "p_t0")
  sel <- paste(paste("SELECT DISTINCT", q(tcols), "AS", q("v"), "FROM", base$sql),
               collapse = " UNION ")
  tt <- as.double(db_query(con, sel)$v)
  if (length(unique(tt)) < 2L) return(base)
  moved <- shard_timefix(tt)
  if (!length(moved$from)) return(base)
  db_timefix_apply(con, base, moved)
}

db_timefix_apply <- function(con, base, moved) {
  q <- function(v) qi(con, v)
  num <- function(x) vapply(as.double(x), sql_num, "", con = con)
  pairs <- paste0("(", num(moved$from), ", ", num(moved$to), ")", collapse = ", ")
  map <- function(alias) paste0("(VALUES ", pairs, ") AS ", q(alias), " (",
                                q("f"), ", ", q("to"), ")")
  b <- function(v) paste0(q("pelisk_unmerged"), ".", q(v))
  fixed <- function(col, alias) paste0("COALESCE(", q(alias), ".", q("to"), ", ", b(col),
                                       ") AS ", q(col))
  others <- setdiff(base$columns, c("p_t", "p_t0"))
  joins <- paste0(" LEFT JOIN ", map("pelisk_m1"), " ON ", b("p_t"), " = ",
                  q("pelisk_m1"), ".", q("f"))
  sel <- c(b(others), fixed("p_t", "pelisk_m1"))
  if (base$counting) {
    joins <- paste0(joins, " LEFT JOIN ", map("pelisk_m0"), " ON ", b("p_t0"), " = ",
                    q("pelisk_m0"), ".", q("f"))
    sel <- c(sel, fixed("p_t0", "pelisk_m0"))
  }
  rows <- paste0("SELECT ", paste(sel, collapse = ", "), " FROM ", base$sql_unaliased,
                 " AS ", q("pelisk_unmerged"), joins)
  if (base$counting) {
    # A data-frame fit refuses an interval that merging leaves without length.
    bad <- db_query(con, paste0(
      "SELECT COUNT(*) AS k, MIN(", q("p_t0"), ") AS a, MIN(", q("p_t"), ") AS b FROM (",
      rows, ") AS ", q("pelisk_m"), " WHERE ", q("p_t0"), " >= ", q("p_t")))
    if (as.double(bad$k) > 0)
      pelisk_abort("data", sprintf(paste(
        "%d rows have an interval that has no length once nearly equal times",
        "are merged (`timefix` in pelisk_control()), for example (%s, %s]; give",
        "them longer intervals or set timefix = FALSE"), as.integer(bad$k),
        format(as.double(bad$a), digits = 15), format(as.double(bad$b), digits = 15)),
        arg = "timefix")
  }
  base$sql <- paste0("(", rows, ") AS ", q("pelisk_base"))
  base$timefix <- moved
  base
}

# ---------------------------------------------------------------------------
# One evaluation: the query of the per-(stratum, failure time) sums at
# scaled coefficients b (of the columns `use`), and its Efron step.

db_eval_sql <- function(con, base, setup, b, use, offset = TRUE,
                        loglik_only = FALSE) {
  # OFFSET 0 keeps each row's values computed once on PostgreSQL, which
  # would otherwise expand every reference to them into its whole
  # expression; DuckDB computes them once without it (and with it would
  # materialise the rows).
  barrier <- if (inherits(con, "duckdb_connection")) "" else " OFFSET 0"
  q <- function(v) qi(con, v)
  num <- function(x) sql_num(con, x)
  sc <- setup$sc
  lo <- setup$lo
  hi <- setup$hi
  k <- length(use)
  xs <- paste0("x", seq_len(k))
  scaled <- vapply(seq_len(k), function(i) {
    j <- use[i]
    paste0("(", q(paste0("p_x", j)), " * ", num(1 / sc[j]), " - ",
           num(setup$means[j] / sc[j]), ")")
  }, "")
  off <- if (offset) paste0("(", q("p_off"), " - ", num(setup$off_mean), ")") else "0.0"
  # The shift: the largest linear predictor the rows' ranges allow, so that
  # no risk score exceeds 1; exp() is clamped against underflow, where
  # PostgreSQL would raise an error.
  shift <- (if (offset) setup$off_hi else 0) +
    sum(pmax(b * lo[use], b * hi[use]))
  low <- (if (offset) setup$off_lo else 0) + sum(pmin(b * lo[use], b * hi[use]))
  eta <- if (k) paste0("(", paste0(vapply(b, num, ""), " * ", q(xs), collapse = " + "),
                       " + ", q("p_off_c"), ")")
         else q("p_off_c")
  strata <- base$strata
  sq <- if (length(strata)) vapply(strata, q, "") else character(0)
  ev <- paste0("(", q("p_ev"), " - ", num(setup$ev_shift), ")")
  inner <- paste0(
    "SELECT ", paste(c(sq, paste(q("p_t"), "AS", q("t")),
                      if (base$counting) paste(q("p_t0"), "AS", q("t0")),
                      paste(ev, "AS", q("ev")), paste(q("p_w"), "AS", q("w")),
                      if (k) paste(scaled, "AS", q(xs)),
                      if (base$cluster) q("p_cl"), if (isTRUE(base$key)) q("p_key"),
                      paste(off, "AS", q("p_off_c"))), collapse = ", "),
    " FROM ", base$sql)
  # The columns' ranges bound the linear predictors; when the bounds spread
  # wider than the band (coefficients of columns that move together, or a
  # wide offset), the linear predictors' own largest and smallest values
  # are read (one more query), and beyond the band the shift is the middle
  # of their range, as the one-process fit takes it, so that neither end
  # leaves double precision.
  if (shift - low > riskset_band) {
    rng <- db_query(con, paste0("SELECT MAX(", eta, ") AS top, MIN(", eta, ") AS low FROM (",
                                inner, barrier, ") AS ", q("pelisk_x")))
    top <- as.double(rng$top)
    bottom <- as.double(rng$low)
    if (length(top) == 1L && is.finite(top) && is.finite(bottom))
      shift <- if (top - bottom > riskset_band) (top + bottom) / 2 else top
  }
  r <- paste0(
    "SELECT ", paste(c(sq, q("t"), if (base$counting) q("t0"), q("ev"), q("w"),
                      if (k) q(xs), if (base$cluster) q("p_cl"),
                      if (isTRUE(base$key)) q("p_key"),
                      paste(eta, "AS", q("eta")),
                      paste0("EXP(GREATEST(LEAST(", eta, " - ", num(shift),
                             ", 700.0), -708.0)) AS ", q("e"))), collapse = ", "),
    " FROM (", inner, barrier, ") AS ", q("pelisk_x"))
  r <- paste0("SELECT ", q("pelisk_e"), ".*, ", q("w"), " * ", q("e"), " AS ", q("r"),
              " FROM (", r, barrier, ") AS ", q("pelisk_e"), barrier)
  tri <- tri_index(k)
  risk <- c(c0 = q("r"),
            if (!loglik_only && k) setNames(paste(q("r"), "*", q(xs)), paste0("a", seq_len(k))),
            if (!loglik_only && k) setNames(paste(q("r"), "*", q(xs[tri[, 1L]]), "*", q(xs[tri[, 2L]])),
                                            paste0("c", seq_len(nrow(tri)))))
  # The rows are summed by stratum, time and status first, so that each
  # row enters one set of sums; the events' sums are then the status-1
  # groups' (a second GROUP BY over a table of at most two rows per time).
  evq <- q("ev")
  own <- c(n = "1.0", wsum = q("w"), weta = paste(q("w"), "*", q("eta")),
           if (!loglik_only && k) setNames(paste(q("w"), "*", q(xs)), paste0("wx", seq_len(k))))
  events <- c(d = "n", wd = "wsum", etad = "weta", td = "c0",
              if (!loglik_only && k) c(
                setNames(paste0("wx", seq_len(k)), paste0("xd", seq_len(k))),
                setNames(paste0("a", seq_len(k)), paste0("bd", seq_len(k))),
                setNames(paste0("c", seq_len(nrow(tri))), paste0("cd", seq_len(nrow(tri))))))
  rname <- q("pelisk_r")
  sums <- function(exprs, sign = "") paste0(sign, "SUM(", exprs, ") AS ", q(names(exprs)))
  group <- paste(c(sq, q("t")), collapse = ", ")
  by_status <- paste0("SELECT ", paste(c(sq, q("t"), evq, sums(risk), sums(own)), collapse = ", "),
                      " FROM (", r, ") AS ", rname, " GROUP BY ", group, ", ", evq)
  stop_g <- paste0("SELECT ", paste(c(sq, q("t"), paste0("SUM(", q(names(risk)), ") AS ", q(names(risk))),
                                      paste0("SUM(CASE WHEN ", evq, " = 1 THEN ", q(events),
                                             " ELSE 0.0 END) AS ", q(names(events)))),
                                    collapse = ", "),
                   " FROM (", by_status, ") AS ", q("pelisk_b"), " GROUP BY ", group)
  if (base$counting) {
    zero <- paste0("0.0 AS ", q(names(events)))
    entry_g <- paste0("SELECT ", paste(c(sq, paste(q("t0"), "AS", q("t")), sums(risk, "-"), zero),
                                       collapse = ", "),
                      " FROM (", r, ") AS ", rname, " GROUP BY ",
                      paste(c(sq, q("t0")), collapse = ", "))
    all_cols <- c(names(risk), names(events))
    g <- paste0("SELECT ", paste(c(sq, q("t"), paste0("SUM(", q(all_cols), ") AS ", q(all_cols))),
                                 collapse = ", "),
                " FROM (", stop_g, " UNION ALL ", entry_g, ") AS ", q("pelisk_u"),
                " GROUP BY ", group)
  } else g <- stop_g
  win <- paste0("(", if (length(sq)) paste("PARTITION BY", paste(sq, collapse = ", ")),
                " ORDER BY ", q("t"), " DESC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)")
  running <- paste0("SUM(", q(names(risk)), ") OVER ", win, " AS ", q(toupper(names(risk))))
  cum <- paste0("SELECT ", paste(c(sq, q("t"), q(names(events)), running), collapse = ", "),
                " FROM (", g, ") AS ", q("pelisk_g"))
  sql <- paste0("SELECT * FROM (", cum, ") AS ", q("pelisk_c"), " WHERE ", q("d"),
                " > 0 ORDER BY ", group)
  list(sql = sql, shift = shift, k = k, rows = r, xs = xs)
}

db_table <- function(res, k) {
  mat <- function(prefix, m) {
    if (m == 0L) return(matrix(0, nrow(res), 0L))
    out <- as.matrix(res[paste0(prefix, seq_len(m))])
    storage.mode(out) <- "double"
    dimnames(out) <- NULL
    out
  }
  nc <- k * (k + 1L) / 2L
  num <- function(v) as.double(res[[v]])
  list(d = num("d"), wd = num("wd"), etad = num("etad"), S = num("C0"),
       Td = num("td"), xd = mat("xd", k), A = mat("A", k), C = mat("C", nc),
       Bd = mat("bd", k), Cd = mat("cd", nc))
}

# An engine for newton_iterate() (fitter.R) whose evaluations are queries:
# each evaluation is one query, which gives the log-likelihood, score and
# information together, so that the log-likelihood asked for first is kept
# for the full evaluation of the same point.
db_engine <- function(con, base, setup, ties, verbose) {
  state <- new.env(parent = emptyenv())
  state$use <- seq_len(setup$p)
  state$offset <- TRUE
  state$last <- NULL
  state$queries <- 0L
  state$seconds <- numeric(0)
  at <- function(beta) {
    if (!is.null(state$last) && identical(state$last$beta, beta) &&
        identical(state$last$use, state$use) && identical(state$last$offset, state$offset))
      return(state$last$value)
    t1 <- proc.time()[["elapsed"]]
    qs <- db_eval_sql(con, base, setup, beta, state$use, state$offset)
    res <- db_query(con, qs$sql)
    state$queries <- state$queries + 1L
    tab <- db_table(res, qs$k)
    ok <- nrow(res) > 0L && all(is.finite(tab$S)) && all(tab$S > 0) &&
      all(tab$S - (if (ties == "breslow") 0 else tab$Td * (tab$d - 1) / tab$d) > 0)
    value <- if (!ok) NULL else {
      e <- efron_table(tab, qs$shift, ties)
      list(beta = beta, eta = beta, loglik = e$loglik, score = e$score,
           info = e$info, table = tab, keys = res[base$strata], times = as.double(res$t),
           sums = e$sums, shift = qs$shift)
    }
    state$seconds <- c(state$seconds, proc.time()[["elapsed"]] - t1)
    state$last <- list(beta = beta, use = state$use, offset = state$offset,
                       value = value)
    value
  }
  list(kind = "database", state = state,
       remote = list(loglik = function(beta) {
         v <- at(beta)
         if (is.null(v)) NA_real_ else v$loglik
       }, full = function(beta, loglik = NULL) at(beta)))
}

db_iterate <- function(con, base, setup, init, control, verbose, ties) {
  p <- setup$p
  init <- check_init(init, p)
  if (is.null(init)) init <- numeric(p)
  sc <- setup$sc
  if (setup$nevent == 0) {
    pelisk_warn("data", paste(
      "no events in the data: every row is censored, so no coefficient can",
      "be estimated; the coefficients are NA"))
    nm <- setup$names
    return(list(coefficients = setNames(rep(NA_real_, p), nm),
                var = matrix(NA_real_, p, p, dimnames = list(nm, nm)),
                loglik = c(0, 0), score = NA_real_, wald.test = NA_real_,
                iter = 0L, converged = FALSE, engine = "none", evaluations = 0L,
                nevent = 0L, keep = rep.int(TRUE, p), queries = 0L))
  }
  eng <- db_engine(con, base, setup, ties, verbose)
  counter <- new.env(parent = emptyenv())
  counter$evaluations <- 0L
  beta0 <- init * sc
  cur <- evaluate(eng, counter, beta0, beta0, "start")
  if (!finite_eval(cur))
    pelisk_abort("fit", paste(
      "the log-likelihood at `init` cannot be represented in double",
      "precision; start from other values, for example 0"), arg = "init")
  nevent <- sum(cur$table$d)
  if (verbose)
    cat(sprintf("engine database, %s rows, %d events, %d coefficient(s)\n",
                format(setup$n, big.mark = ","), as.integer(nevent), p))
  moved <- any(init != 0) || setup$off_lo != 0 || setup$off_hi != 0
  keep <- rep.int(TRUE, p)
  if (p > 0L) {
    equal <- cur
    if (moved) {
      eng$state$offset <- FALSE
      equal <- evaluate(eng, counter, numeric(p), numeric(p), "aliasing")
      eng$state$offset <- TRUE
    }
    keep <- !aliased_columns(equal$info, setup$ss, setup$n, nevent)
    if (!all(keep)) {
      eng$state$use <- which(keep)
      cur <- evaluate(eng, counter, beta0[keep], beta0[keep], "start")
    }
  }
  start <- list(eng = eng, first = cur, keep = keep, counter = counter, moved = moved)
  it <- newton_iterate(start, control, verbose, nevent)
  fit <- finish_fit(it, start, control, list(sc = sc), setup$names)
  fit$nevent <- as.integer(nevent)
  fit$best <- it$best
  fit$keep <- keep
  fit$queries <- eng$state$queries
  fit$query_seconds <- eng$state$seconds
  fit
}

# ---------------------------------------------------------------------------
# The fit object: everything of the size of the coefficients, strata and
# failure times; nothing per row.

db_finish <- function(fit, call, formula, Terms, mod, setup, control, ties, base, con) {
  fit$means <- setup$means
  fit$n <- setup$n
  fit$method <- ties
  fit$stratum_labels <- if (!is.null(setup$strata)) setup$strata$labels
  fit$timefix <- control$timefix
  fit$na.action <- if (base$dropped > 0)
    structure(base$dropped, class = c("pelisk_rows_dropped",
                                      if (base$na_name == "na.exclude") "exclude" else "omit"))
  fit$control <- control
  fit$call <- call
  fit$formula <- formula(Terms)
  fit$terms <- Terms
  fit$xlevels <- if (length(mod$factors)) mod$xlevels else setNames(list(), character(0))
  fit$contrasts <- mod$contrasts
  labels <- attr(mod$xterms, "term.labels")
  fit$assign <- if (length(labels))
    setNames(lapply(seq_along(labels), function(k) which(mod$assign == k)), labels)
  fit$predictor_terms <- mod$xterms
  fit$offset_mean <- setup$off_mean
  fit$stratum_means <- setup$stratum_means
  # The baseline hazard's pieces at the fit, one row per stratum and
  # failure time, for curves of new data.
  best <- fit$best
  fit$best <- NULL
  if (!is.null(best$table)) {
    key <- if (!is.null(setup$strata)) db_key(best$keys)
    fit$database <- list(
      times = best$times,
      stratum = if (is.null(key)) rep.int(1L, length(best$times))
                else setup$strata$code[match(key, setup$strata$key)],
      d = best$table$d, wd = best$table$wd, S = best$table$S,
      sums = best$sums, shift = best$shift, keep = fit$keep, keys = best$keys,
      table = best$table,
      queries = fit$queries, query_seconds = fit$query_seconds,
      rows_dropped = base$dropped, sc = setup$sc, rows_key = base$rows_key,
      woff_mean = if (base$weighted) setup$woff_mean else setup$off_mean,
      times_table = db_time_table(con, base, setup))
  }
  fit$keep <- fit$queries <- fit$query_seconds <- NULL
  # The concordance is a count over pairs of rows, not a sum over risk sets:
  # the fit keeps coxph's seven numbers as NA and says why.
  fit$concordance <- c(concordant = NA_real_, discordant = NA_real_, tied.x = NA_real_,
                       tied.y = NA_real_, tied.xy = NA_real_, concordance = NA_real_,
                       std = NA_real_)
  fit$concordance_note <- paste(
    "not computed: the concordance counts pairs of rows, which a fit of a",
    "database table does not bring into R; fit the rows from a data frame for it")
  coxph_class(fit, "pelisk_database")
}

naprint.pelisk_rows_dropped <- function(x, ...) {
  sprintf("%s observation%s deleted due to missingness",
          format(unclass(x)[1L], big.mark = ","), if (unclass(x)[1L] == 1) "" else "s")
}

# ---------------------------------------------------------------------------
# Methods: what needs no rows works as for any fit; what has one value per
# row is refused by name.

print.pelisk_database <- function(x, ...) {
  NextMethod()
  cat("(rows in a database table)\n")
  invisible(x)
}

database_needs_rows <- function(what) {
  pelisk_abort("argument", sprintf(paste(
    "%s needs the fit's rows, which stay in the database; fit the rows from",
    "a data frame for it"), what), arg = "object")
}

model.frame.pelisk_database <- function(formula, ...) database_needs_rows("model.frame()")
model.matrix.pelisk_database <- function(object, ...) database_needs_rows("model.matrix()")
concordance.pelisk_database <- function(object, ...) database_needs_rows("concordance()")

predict.pelisk_database <- function(object, newdata, type = c("lp", "risk", "expected"),
                                    key = NULL, fetch = FALSE, ...) {
  if (!missing(newdata) && !is.null(newdata)) {
    if (!is.null(key)) arg_error("key", "is for predictions of the fit's own rows, without `newdata`")
    return(predict.pelisk_shards(object, newdata, type = type, ...))
  }
  type <- choose_arg(type, c("lp", "risk", "expected"), "type")
  if (is.null(key))
    database_needs_rows(paste0("predict() without `newdata` (unless a `key` column is ",
                               "named, which gives a table of the rows' predictions)"))
  extra <- names(list(...))
  if (length(extra))
    pelisk_abort("argument", sprintf(paste(
      "`%s`: predict() of a database fit's own rows takes type, key and fetch"),
      extra[1L]), arg = extra[1L])
  db_row_results(object, key, type, fetch)
}

residuals.pelisk_database <- function(object, type = c("martingale", "deviance"),
                                      key = NULL, fetch = FALSE, ...) {
  type <- choose_arg(type, c("martingale", "deviance"), "type")
  if (is.null(key))
    database_needs_rows(paste0("residuals() (unless a `key` column is named, which ",
                               "gives a table of the rows' residuals)"))
  extra <- names(list(...))
  if (length(extra))
    pelisk_abort("argument", sprintf(paste(
      "`%s`: residuals() of a database fit takes type (martingale or deviance),",
      "key and fetch"), extra[1L]), arg = extra[1L])
  db_row_results(object, key, type, fetch)
}

# One value per row of the fit, by the row's key (a column of the table
# whose values are unique among the fitted rows): the martingale or
# deviance residual, or the prediction (lp, risk, expected) for the row.
# The result is a lazy table of the database (key, value), made by one
# query that runs where the rows are; fetch = TRUE brings it into R, in
# the key's order, with a warning of its size.  Rows that na.action left
# out of the fit have no row in it.  Per row, with e = exp(eta - shift) and
# the fit's hazard increments h_j (sumInv_j) in the same shift, the expected
# number of events is e (H(t) - H(t0) - status sumLInv_j / d_j), H the
# running sum of h over the stratum's failure times (Efron's share of a
# failing row in its own tie, as residuals() of a data-frame fit has it).
db_row_results <- function(object, key, what, fetch) {
  db <- object$database
  if (is.null(db) || is.null(db$rows))
    database_needs_rows(sprintf("`%s` of a fit without events", what))
  rows <- db$rows
  src <- rows$src
  con <- src$con
  if (!is.character(key) || length(key) != 1L || is.na(key) || !key %in% src$columns)
    arg_error("key", "must name one column of the fit's table")
  check_flag(fetch, "fetch")
  # RPostgreSQL has no dbIsValid() method.
  valid <- tryCatch(DBI::dbIsValid(con), error = function(e) TRUE)
  if (!isTRUE(valid)) arg_error("object", "is a fit whose database connection is closed")
  q <- function(v) qi(con, v)
  num <- function(x) sql_num(con, x)
  base <- db_base(con, src, rows$mod, rows$weights, rows$subset, rows$cluster,
                  rows$guards, rows$na_name, key = key)
  if (length(rows$timefix$from)) base <- db_timefix_apply(con, base, rows$timefix)
  chk <- db_query(con, paste0("SELECT COUNT(*) AS n, COUNT(DISTINCT ", q("p_key"),
                              ") AS k FROM ", base$sql))
  if (as.double(chk$n) != as.double(chk$k))
    arg_error("key", sprintf(paste(
      "= \"%s\" must have a distinct, non-missing value in every fitted row",
      "(%s rows, %s distinct values)"), key, format(as.double(chk$n)),
      format(as.double(chk$k))))
  setup <- rows$setup
  use <- which(db$keep)
  beta <- zero_aliased(object$coefficients)
  b <- unname(beta[use]) * setup$sc[use]
  qs <- db_eval_sql(con, base, setup, b, use, TRUE)
  strata <- base$strata
  sq <- if (length(strata)) q(strata) else character(0)
  lit <- function(v) if (is.numeric(v)) num_all(v)
                     else as.character(DBI::dbQuoteLiteral(con, as.character(v)))
  num_all <- function(v) vapply(as.double(v), num, "")
  rq <- function(v) if (length(v)) paste0(q("pelisk_r"), ".", q(v)) else character(0)
  fq <- function(v) if (length(v)) paste0(q("pelisk_ft"), ".", q(v)) else character(0)
  # The hazard pieces are at the fit's shift; the rows' e at this query's,
  # which is the same number up to rounding of the coefficients' scaling.
  rescale <- exp(db$shift - qs$shift)
  h <- db$sums[, "sumInv"] * rescale
  el <- db$sums[, "sumLInv"] / db$table$d * rescale
  cols <- c(lapply(db$keys, lit), list(lit(db$times), lit(h), lit(el)))
  values <- paste0("(", do.call(paste, c(cols, sep = ", ")), ")", collapse = ", ")
  ft <- paste0("(VALUES ", values, ") AS ", q("pelisk_ft"), " (",
               paste(q(c(strata, "t", "h", "el")), collapse = ", "), ")")
  on <- paste(c(if (length(strata)) paste(fq(strata), "=", rq(strata)),
                paste(fq("t"), "=", rq("t")), paste(rq("ev"), "= 1")), collapse = " AND ")
  # Predictions are centred as predict() centres a data-frame fit's: at
  # each stratum's means when the fit has strata.
  adj <- "0.0"
  if (length(strata) && length(use) && !is.null(setup$stratum_means)) {
    cm <- setup$strata$combos
    code <- setup$strata$code
    shift_s <- drop((setup$stratum_means[code, use, drop = FALSE] -
                       rep(setup$means[use], each = length(code))) %*% beta[use])
    conds <- vapply(seq_len(nrow(cm)), function(i)
      paste(paste(rq(strata), "=", vapply(cm[i, ], function(v) lit(v), "")),
            collapse = " AND "), "")
    adj <- paste0("(CASE ", paste0("WHEN ", conds, " THEN ", num_all(shift_s), collapse = " "),
                  " ELSE 0.0 END)")
  }
  row_part <- function(time, sign, own) paste0(
    "SELECT ", paste(c(rq(strata), paste(rq(time), "AS", q("t")), "1 AS kind", "0.0 AS h",
                       paste(rq("e"), "AS", q("e")), paste(sign, "AS sign"),
                       paste(rq("p_key"), "AS", q("p_key")),
                       if (own) c(paste(rq("ev"), "AS", q("ev")),
                                  paste0("(", rq("eta"), " - ", adj, ") AS ", q("lp")),
                                  paste0("COALESCE(", fq("el"), ", 0.0) AS ", q("el")))
                       else c("0.0 AS ev", "0.0 AS lp", "0.0 AS el")), collapse = ", "),
    " FROM (", qs$rows, ") AS ", q("pelisk_r"),
    if (own) paste0(" LEFT JOIN ", ft, " ON ", on))
  ft_part <- paste0("SELECT ", paste(c(fq(strata), fq("t"), "0 AS kind", fq("h"), "0.0 AS e",
                                       "1.0 AS sign", paste("NULL AS", q("p_key")),
                                       "0.0 AS ev", "0.0 AS lp", "0.0 AS el"), collapse = ", "),
                    " FROM ", ft)
  stream <- paste(c(ft_part, row_part("t", "1.0", TRUE),
                    if (base$counting) row_part("t0", "-1.0", FALSE)), collapse = " UNION ALL ")
  win <- paste0("(", if (length(sq)) paste("PARTITION BY", paste(sq, collapse = ", ")),
                " ORDER BY ", q("t"), ", kind ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)")
  cum <- paste0("SELECT kind, ", q("p_key"), ", ev, lp, sign * e * (SUM(h) OVER ", win,
                " - ev * el) AS ", q("expected"), " FROM (", stream, ") AS ", q("pelisk_s"))
  per_row <- paste0("SELECT ", q("p_key"), ", ", if (base$counting)
    paste0("SUM(ev) AS ev, SUM(lp) AS lp, SUM(", q("expected"), ") AS ", q("expected"))
    else paste0("ev, lp, ", q("expected")),
    " FROM (", cum, ") AS ", q("pelisk_w"), " WHERE kind = 1",
    if (base$counting) paste0(" GROUP BY ", q("p_key")))
  m <- paste0("(ev - ", q("expected"), ")")
  # m + log(1 - m) loses its digits for small m: its series there.
  small <- paste0("(-(", paste0("POWER(", m, ", ", 2:7, ") / ", 2:7, ".0", collapse = " + "), "))")
  value <- switch(what,
    lp = "lp",
    risk = "EXP(LEAST(lp, 700.0))",
    expected = q("expected"),
    martingale = m,
    deviance = paste0(
      "CASE WHEN ev = 0 THEN -SQRT(GREATEST(-2.0 * ", m, ", 0.0)) ELSE SIGN(", m,
      ") * SQRT(GREATEST(-2.0 * (CASE WHEN ABS(", m, ") < 0.001 THEN ", small, " ELSE ", m,
      " + LN(GREATEST(1.0 - ", m, ", 1e-300)) END), 0.0)) END"))
  sql <- paste0("SELECT ", q("p_key"), " AS ", q(key), ", ", value, " AS ", q(what),
                " FROM (", per_row, ") AS ", q("pelisk_p"))
  if (fetch) {
    pelisk_warn("size", sprintf(paste(
      "fetching %s rows of `%s` into R; leave `fetch` FALSE to keep them in",
      "the database as a lazy table"), format(as.double(chk$n), big.mark = ","), what),
      arg = "fetch")
    out <- db_query(con, paste0(sql, " ORDER BY ", q(key)))
    out[[what]] <- as.double(out[[what]])
    return(out)
  }
  dplyr::tbl(con, dbplyr::sql(sql))
}

# anova() of nested fits of one table: the likelihood-ratio table needs
# only the fits' log-likelihoods.  Fits are on the same rows when they read
# the same table through the same query (its SQL, the subset, the response,
# strata, weights and offset) and kept the same number of rows and events;
# one is nested in the next when its coefficients' names are among the
# next one's.  The sequential table of one fit would refit each smaller
# model, which needs the rows.
anova.pelisk_database <- function(object, ..., test = "Chisq") {
  dots <- list(...)
  named <- if (is.null(names(dots))) rep(FALSE, length(dots)) else names(dots) != ""
  dots <- dots[!named]
  if (!length(dots)) database_needs_rows("anova() of a single fit (its sequential table)")
  fits <- c(list(object), dots)
  check_fits(fits, sprintf("argument %d", seq_along(fits)), "...")
  check_not_robust(fits, sprintf("argument %d", seq_along(fits)))
  for (k in seq_along(fits)[-1L]) {
    a <- fits[[k - 1L]]
    b <- fits[[k]]
    pair <- sprintf("fits %d and %d", k - 1L, k)
    if (!inherits(a, "pelisk_database") || !inherits(b, "pelisk_database"))
      pelisk_abort("model", sprintf(paste(
        "%s are not on the same rows: one is a fit of a database table and",
        "the other is not"), pair))
    if (!identical(a$database$rows_key, b$database$rows_key) || a$n != b$n ||
        a$nevent != b$nevent)
      pelisk_abort("model", sprintf(paste(
        "%s are not on the same rows: they read different rows of the",
        "database (table, subset, response, strata, weights, offset or the",
        "rows that missing values left out differ)"), pair))
    na <- names(a$coefficients)
    nb <- names(b$coefficients)
    if (!all(na %in% nb) && !all(nb %in% na))
      pelisk_abort("model", sprintf(paste(
        "%s are not nested: neither's covariates are among the other's"), pair))
  }
  nested_table(fits, vapply(fits, function(f) f$loglik[2L], numeric(1)), test)
}


# Whether the fit takes a robust variance, as robust_plan() decides for a
# data frame: with a cluster, with case weights that are not whole numbers,
# or with robust = TRUE (the rows their own clusters, right-censored only).
db_wants_robust <- function(robust, cluster, setup, con, base) {
  if (!is.null(robust) && !robust) {
    if (base$cluster)
      pelisk_warn("argument", paste(
        "`cluster` is given with robust = FALSE: the clusters are not used",
        "and the variance is the model-based one"), arg = "cluster")
    return(FALSE)
  }
  if (isTRUE(robust) && !base$cluster && base$counting)
    arg_error("robust", paste(
      "= TRUE on (start, stop] data needs `cluster` or `id`: rows of one",
      "subject are not independent, so the rows cannot be their own clusters"))
  if (isTRUE(robust) || base$cluster) return(TRUE)
  if (!base$weighted) return(FALSE)
  w <- qi(con, "p_w")
  frac <- db_query(con, paste0("SELECT COUNT(*) AS k FROM ", base$sql, " WHERE ", w,
                               " <> FLOOR(", w, ")"))$k
  as.double(frac) > 0
}

# ---------------------------------------------------------------------------
# The robust variance, as robust_fit() forms it from a data frame: the
# score residuals L_i (residuals.R) of the rows, times their weights,
# summed within each cluster (each row its own without one), U_c; then
# V (sum_c U_c U_c') V.  Per row,
#   L_i = status_i (x_i - xbar_j + e_i (x_i sumLInv_j / d_j - GL_j / d_j))
#         - e_i (x_i H(t_i) - G(t_i)),
# with H and G the running sums over the failure times of the row's stratum
# up to its time (less those up to its entry) of sumInv_j and of
# sum_l M_jl / D_jl.  The per-failure-time pieces go to the database as a
# VALUES list; the running sums are window sums over those pieces and the
# rows in time order, and the database returns only the p(p+1)/2 sums of
# U_c U_c'.
db_cluster_crossprod <- function(con, base, setup, b, use, offset, ev_tab) {
  q <- function(v) qi(con, v)
  num <- function(x) sql_num(con, x)
  qs <- db_eval_sql(con, base, setup, b, use, offset)
  k <- qs$k
  xs <- qs$xs
  tab <- ev_tab$table
  sums <- ev_tab$sums
  d <- tab$d
  A <- tab$A
  B <- if (k && !is.null(tab$Bd)) tab$Bd / d else A * 0
  g <- A * sums[, "sumInv2"] - B * sums[, "sumLInv2"]
  gl <- (A * sums[, "sumLInv2"] - B * sums[, "sumL2Inv2"]) / d
  xbar <- (A * sums[, "sumInv"] - B * sums[, "sumLInv"]) / tab$wd
  eL <- sums[, "sumLInv"] / d
  strata <- base$strata
  sq <- if (length(strata)) vapply(strata, q, "") else character(0)
  keys <- ev_tab$keys
  m <- length(d)
  nm <- c(strata, "t", "h", paste0("g", seq_len(k)), paste0("xbar", seq_len(k)), "el",
          paste0("gl", seq_len(k)))
  lit <- function(v) if (is.numeric(v)) vapply(as.double(v), num, "")
                     else as.character(DBI::dbQuoteLiteral(con, as.character(v)))
  cols <- c(lapply(keys, lit), list(lit(ev_tab$times), lit(sums[, "sumInv"])),
            lapply(seq_len(k), function(j) lit(g[, j])),
            lapply(seq_len(k), function(j) lit(xbar[, j])), list(lit(eL)),
            lapply(seq_len(k), function(j) lit(gl[, j])))
  values <- paste0("(", do.call(paste, c(cols, sep = ", ")), ")", collapse = ", ")
  ft <- paste0("(VALUES ", values, ") AS ", q("pelisk_ft"), " (",
               paste(q(nm), collapse = ", "), ")")
  fq <- function(v) if (length(v)) paste0(q("pelisk_ft"), ".", q(v)) else character(0)
  rq <- function(v) if (length(v)) paste0(q("pelisk_r"), ".", q(v)) else character(0)
  # (start, stop] rows each their own cluster: a row's two entries (at its
  # stop and its start) are matched by a row number in an order of all the
  # columns that enter its residual, so that rows it cannot tell apart,
  # whose residuals are equal, may trade numbers.
  by_row <- base$counting && !base$cluster
  rows_sql <- qs$rows
  if (by_row) {
    ord <- paste(c(q(strata), q(c("t", "t0", "ev", "w", "e")), q(xs)), collapse = ", ")
    rows_sql <- paste0("SELECT ", q("pelisk_n"), ".*, ROW_NUMBER() OVER (ORDER BY ", ord,
                       ") AS ", q("p_cl"), " FROM (", rows_sql, ") AS ", q("pelisk_n"))
  }
  grouped <- base$cluster || by_row
  cl <- if (grouped) rq("p_cl") else "NULL"
  zero_k <- function(prefix) if (k) paste0("0.0 AS ", q(paste0(prefix, seq_len(k))))
  ev_terms <- if (k) paste0(
    "CASE WHEN ", rq("ev"), " = 1 THEN ", rq("w"), " * (", rq(xs), " - ",
    fq(paste0("xbar", seq_len(k))), " + ", rq("e"), " * (", rq(xs), " * ", fq("el"),
    " - ", fq(paste0("gl", seq_len(k))), ")) ELSE 0.0 END AS ", q(paste0("u", seq_len(k))))
  on <- paste(c(if (length(strata)) paste(fq(strata), "=", rq(strata)),
                paste(fq("t"), "=", rq("t")),
                paste(rq("ev"), "= 1")), collapse = " AND ")
  ft_part <- paste0("SELECT ", paste(c(fq(strata), fq("t"), "0 AS kind", fq("h"),
                                       if (k) fq(paste0("g", seq_len(k))),
                                       "0.0 AS w", "0.0 AS e", zero_k("x"),
                                       "NULL AS cl", "1.0 AS sign", zero_k("u")),
                                     collapse = ", "), " FROM ", ft)
  row_part <- function(time, sign, events) paste0(
    "SELECT ", paste(c(rq(strata), paste(rq(time), "AS", q("t")), "1 AS kind", "0.0 AS h",
                       zero_k("g"), rq("w"), rq("e"),
                       if (k) paste(rq(xs), "AS", q(paste0("x", seq_len(k)))),
                       paste(cl, "AS cl"), paste(sign, "AS sign"),
                       if (events) ev_terms else zero_k("u")), collapse = ", "),
    " FROM (", rows_sql, ") AS ", q("pelisk_r"),
    if (events) paste0(" LEFT JOIN ", ft, " ON ", on))
  stream <- paste(c(ft_part, row_part("t", "1.0", TRUE),
                    if (base$counting) row_part("t0", "-1.0", FALSE)), collapse = " UNION ALL ")
  win <- paste0("(", if (length(sq)) paste("PARTITION BY", paste(sq, collapse = ", ")),
                " ORDER BY ", q("t"), ", kind ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)")
  running <- c(paste0("SUM(h) OVER ", win, " AS ", q("hc")),
               if (k) paste0("SUM(", q(paste0("g", seq_len(k))), ") OVER ", win, " AS ",
                             q(paste0("gc", seq_len(k)))))
  cum <- paste0("SELECT kind, w, e, sign, cl, ",
                paste(c(if (k) q(paste0("x", seq_len(k))), if (k) q(paste0("u", seq_len(k))),
                        running), collapse = ", "),
                " FROM (", stream, ") AS ", q("pelisk_s"))
  v <- paste0(q(paste0("u", seq_len(k))), " - sign * w * e * (", q(paste0("x", seq_len(k))),
              " * ", q("hc"), " - ", q(paste0("gc", seq_len(k))), ")")
  per_row <- paste0("SELECT cl, ", paste(v, "AS", q(paste0("v", seq_len(k))), collapse = ", "),
                    " FROM (", cum, ") AS ", q("pelisk_w"), " WHERE kind = 1")
  vq <- q(paste0("v", seq_len(k)))
  per_cluster <- if (grouped)
    paste0("SELECT ", paste0("SUM(", vq, ") AS ", vq, collapse = ", "), " FROM (", per_row,
           ") AS ", q("pelisk_v"), " GROUP BY cl")
  else per_row
  tri <- tri_index(k)
  prods <- paste0("SUM(", vq[tri[, 1L]], " * ", vq[tri[, 2L]], ") AS ",
                  q(paste0("uu", seq_len(nrow(tri)))))
  sumsq <- paste0("SELECT ", paste(c(prods, paste0("SUM(", vq, ") AS ", q(paste0("us", seq_len(k))))),
                                   collapse = ", "),
                  " FROM (", per_cluster, ") AS ", q("pelisk_u"))
  res <- db_query(con, sumsq)
  uu <- as.double(unlist(res[paste0("uu", seq_len(nrow(tri)))]))
  list(crossprod = tri_unpack(uu, k),
       total = as.double(unlist(res[paste0("us", seq_len(k))])))
}

db_robust <- function(fit, con, base, setup, ties, init) {
  beta <- fit$coefficients
  if (!length(beta) || all(is.na(beta))) return(fit)
  db <- fit$database
  keep <- db$keep
  use <- which(keep)
  sc <- setup$sc[use]
  V <- fit$var
  b <- unname(beta[use]) * sc
  at_fit <- db_cluster_crossprod(con, base, setup, b, use, TRUE,
                                 list(table = db$table, sums = db$sums, keys = db$keys,
                                      times = db$times))
  # In the covariates' own units: U is scaled by sc.
  M <- at_fit$crossprod * tcrossprod(sc)
  Vk <- V[use, use, drop = FALSE]
  rv <- matrix(0, length(beta), length(beta), dimnames = dimnames(V))
  rv[use, use] <- Vk %*% M %*% Vk
  fit$naive.var <- unname(V)
  fit$var <- rv
  # The robust score test at the starting coefficients, without the offset
  # (as robust_fit() takes it): the pieces there, then the same sums.
  b0 <- unname(init[use]) * sc
  eng <- db_engine(con, base, setup, ties, FALSE)
  eng$state$use <- use
  eng$state$offset <- FALSE
  e0 <- eng$remote$full(b0)
  if (!is.null(e0)) {
    at0 <- db_cluster_crossprod(con, base, setup, b0, use, FALSE,
                                list(table = e0$table, sums = e0$sums, keys = e0$keys,
                                     times = e0$times))
    fit$rscore <- ginv_quadratic(at0$crossprod * tcrossprod(sc), at0$total * sc)
  }
  ok <- !is.na(beta)
  fit$wald.test <- ginv_quadratic(rv[ok, ok, drop = FALSE], beta[ok] - init[ok])
  fit
}

# ---------------------------------------------------------------------------
# Survival curves for new data (or at the means), from the pieces kept at
# the fit: per stratum and distinct time of the rows, the (weighted) numbers
# at risk, of events and censored (one query, at the fit), and at the
# failure times the increments of the baseline hazard, of its variance and
# of the hazard times the mean covariates, one list per stratum (hazard_flat()
# makes them hazard_table()'s one table).

db_time_table <- function(con, base, setup) {
  q <- function(v) qi(con, v)
  sq <- vapply(base$strata, q, "")
  ev <- paste0("(", q("p_ev"), " - ", sql_num(con, setup$ev_shift), ")")
  w <- q("p_w")
  stop_g <- paste0("SELECT ", paste(c(sq, paste(q("p_t"), "AS", q("t")),
                                      "COUNT(*) AS n", paste0("SUM(", w, ") AS tot"),
                                      paste0("SUM(", w, ") AS stot"),
                                      paste0("SUM(", w, " * ", ev, ") AS ev")), collapse = ", "),
                   " FROM ", base$sql, " GROUP BY ", paste(c(sq, q("p_t")), collapse = ", "))
  g <- stop_g
  if (base$counting) {
    entry_g <- paste0("SELECT ", paste(c(sq, paste(q("p_t0"), "AS", q("t")), "0 AS n",
                                         paste0("-SUM(", w, ") AS tot"), "0.0 AS stot",
                                         "0.0 AS ev"), collapse = ", "),
                      " FROM ", base$sql, " GROUP BY ", paste(c(sq, q("p_t0")), collapse = ", "))
    g <- paste0("SELECT ", paste(c(sq, q("t"), "SUM(n) AS n", "SUM(tot) AS tot",
                                   "SUM(stot) AS stot", "SUM(ev) AS ev"), collapse = ", "),
                " FROM (", stop_g, " UNION ALL ", entry_g, ") AS ", q("pelisk_u"),
                " GROUP BY ", paste(c(sq, q("t")), collapse = ", "))
  }
  win <- paste0("(", if (length(sq)) paste("PARTITION BY", paste(sq, collapse = ", ")),
                " ORDER BY ", q("t"), " DESC ROWS BETWEEN UNBOUNDED PRECEDING AND CURRENT ROW)")
  sql <- paste0("SELECT * FROM (SELECT ", paste(c(sq, q("t"), "n", "stot", "ev",
                                                  paste("SUM(tot) OVER", win, "AS nrisk")),
                                                collapse = ", "),
                " FROM (", g, ") AS ", q("pelisk_g"), ") AS ", q("pelisk_c"),
                " WHERE n > 0 ORDER BY ", paste(c(sq, q("t")), collapse = ", "))
  res <- db_query(con, sql)
  code <- if (length(sq)) setup$strata$code[match(db_key(res[base$strata]), setup$strata$key)]
          else rep.int(1L, nrow(res))
  list(stratum = code, time = as.double(res$t), n = as.double(res$n),
       n.risk = as.double(res$nrisk), n.event = as.double(res$ev),
       n.censor = as.double(res$stot) - as.double(res$ev))
}

db_hazards <- function(object, ctype) {
  db <- object$database
  tab <- db$table
  sums <- db$sums
  p <- length(object$coefficients)
  use <- which(db$keep)
  scale <- exp(-db$shift)
  sc <- db$sc[use]
  A <- tab$A
  B <- if (length(use) && !is.null(tab$Bd)) tab$Bd / tab$d else A * 0
  if (ctype == 2) {
    dh <- sums[, "sumInv"] * scale
    dv <- sums[, "sumInv2"] * scale^2
    dq <- (A * sums[, "sumInv2"] - B * sums[, "sumLInv2"]) * scale
  } else {
    dh <- tab$wd / tab$S * scale
    dv <- dh * dh / tab$wd
    dq <- A / tab$S * dh
  }
  dx <- matrix(0, length(dh), p)
  if (length(use)) dx[, use] <- sweep(dq, 2L, sc, "*")
  tt <- db$times_table
  labels <- if (length(object$stratum_labels)) object$stratum_labels else "(all)"
  out <- lapply(seq_along(labels), function(s) {
    r <- which(tt$stratum == s)
    j <- which(db$stratum == s)
    k <- match(db$times[j], tt$time[r])
    hazard <- varhaz <- numeric(length(r))
    hazard[k] <- dh[j]
    varhaz[k] <- dv[j]
    xbar <- matrix(0, length(r), p)
    xbar[k, ] <- dx[j, , drop = FALSE]
    list(n = sum(tt$n[r]), time = tt$time[r], n.risk = tt$n.risk[r],
         n.event = tt$n.event[r], n.censor = tt$n.censor[r], hazard = hazard,
         varhaz = varhaz, xbar = xbar)
  })
  names(out) <- labels
  out
}

survfit.pelisk_database <- function(formula, newdata, se.fit = TRUE, conf.int = 0.95,
                                    ctype, conf.type = c("log", "log-log", "plain",
                                                         "none", "logit", "arcsin"),
                                    censor = TRUE, na.action = na.pass, ...) {
  Call <- match.call()
  Call[[1L]] <- as.name("survfit")
  object <- formula
  extra <- names(list(...))
  if (length(extra))
    pelisk_abort("argument", sprintf(paste(
      "`%s`: survfit() of a fit of a database table takes newdata, se.fit,",
      "conf.int, ctype, conf.type, censor and na.action"), extra[1L]), arg = extra[1L])
  check_flag(se.fit, "se.fit")
  check_level(conf.int, "conf.int")
  check_flag(censor, "censor")
  if (is.null(object$database)) database_needs_rows("survfit() of a fit without events")
  fit_ctype <- if (identical(object$method, "breslow")) 1 else 2
  if (missing(ctype)) ctype <- fit_ctype
  if (!identical(as.numeric(ctype), as.numeric(fit_ctype)))
    arg_error("ctype", sprintf(paste(
      "must be %d for this fit of a database table: its hazard increments",
      "follow the fit's handling of ties"), fit_ctype))
  conf.type <- if (!se.fit) "none" else
    choose_arg(conf.type, c("log", "log-log", "plain", "none", "logit", "arcsin"),
               "conf.type")
  beta <- zero_aliased(object$coefficients)
  V <- object$var
  V[is.na(V)] <- 0
  p <- length(beta)
  has_strata <- length(object$stratum_labels) > 0L
  offset_mean <- object$offset_mean
  found_strata <- FALSE
  if (missing(newdata) || is.null(newdata)) {
    x2 <- matrix(0, 1L, p)
    risk2 <- exp(object$database$woff_mean - offset_mean)
  } else {
    newdata <- check_data_frame(newdata, named_numbers = TRUE)
    if (has_strata) found_strata <- all(all.vars(strata_terms(object)) %in% names(newdata))
    framer <- object
    framer$design <- list(strata = setNames(vector("list", length(object$stratum_labels)),
                                            object$stratum_labels))
    new <- newdata_frame(framer, newdata,
                         if (missing(na.action)) getOption("na.action") else na.action,
                         response = FALSE, strata = found_strata)
    x2 <- centre(new$x, object$means)
    risk2 <- exp(as.vector(x2 %*% beta) + new$offset - offset_mean)
  }
  haz <- db_hazards(object, ctype)
  result <- survfit_curves(hazard_flat(haz), x2, risk2, V, se.fit)
  if (found_strata) {
    if (anyNA(new$stratum)) arg_error("newdata", "has rows whose stratum is missing")
    result <- survfit_pick(result, new$stratum, rownames(new$x), se.fit)
  }
  result <- survfit_finish(result, censor, se.fit, conf.type, conf.int)
  result$call <- Call
  class(result) <- c("survfitcox", "survfit")
  result
}

# ---------------------------------------------------------------------------
# cox_zph() of a database fit: the score test of adding x g(t) at the fitted
# coefficients needs, per failure time j, the score's piece u_j (the events'
# Schoenfeld residuals summed, with their weights) and the information's
# piece I_j, both from the per-(stratum, failure time) table of the fit, and
# g at the failure times: km (one less the Kaplan-Meier curve of all rows
# just before t), rank (the times' ranks among all rows), identity or log,
# from the per-time counts of rows kept at the fit.  The test is that of a
# data-frame fit; the per-event residuals (x, y, time) are not formed, so
# the result holds the table only.
db_cox_zph <- function(fit, transform, terms, global, Call) {
  db <- fit$database
  if (is.null(db)) database_needs_rows("cox_zph() of a fit without events")
  if (!is.character(transform) || length(transform) != 1L ||
      !transform %in% c("km", "rank", "identity", "log"))
    arg_error("transform", paste(
      "must be \"km\", \"rank\", \"identity\" or \"log\" for a fit of a",
      "database table (a function would need every row's time)"))
  tab <- db$table
  sums <- db$sums
  d <- tab$d
  tt <- db$times_table
  times <- db$times
  # Per distinct time of all strata: rows ending there and events there.
  ut <- sort(unique(tt$time))
  n_at <- as.vector(rowsum(tt$n, match(tt$time, ut), reorder = TRUE))
  ev_at <- numeric(length(ut))
  ev_k <- rowsum(d, match(times, ut))
  ev_at[as.integer(rownames(ev_k))] <- ev_k[, 1L]
  gt <- switch(transform,
    identity = ut,
    log = log(ut),
    rank = sum(n_at) - rev(cumsum(rev(n_at))) + (n_at + 1) / 2,
    km = {
      setup <- db$rows$setup
      if (setup$counting) {
        # The per-time table has each stratum's numbers at risk at the
        # times its rows end; the number at risk of all strata at a time
        # needs one stratum and the unweighted counts.
        if (setup$weighted || length(fit$stratum_labels) > 1L)
          arg_error("transform", paste(
            "= \"km\" of a (start, stop] fit of a database table with weights or",
            "strata needs the rows' unweighted numbers at risk, which the fit does",
            "not keep; use \"rank\" or \"identity\""))
        nr <- numeric(length(ut))
        nr[match(tt$time, ut)] <- tt$n.risk
      } else nr <- rev(cumsum(rev(n_at)))
      s <- cumprod(ifelse(ev_at > 0, 1 - ev_at / nr, 1))
      1 - c(1, s)[seq_along(ut)]
    })
  g <- gt[match(times, ut)]
  g <- g - sum(d * g) / sum(d)
  keep <- db$keep
  fcoef <- fit$coefficients[keep]
  nvar <- length(fcoef)
  use <- which(keep)
  A <- tab$A
  k <- ncol(A)
  Bd <- if (!is.null(tab$Bd) && ncol(tab$Bd)) tab$Bd / d else A * 0
  Cd <- if (!is.null(tab$Cd) && ncol(tab$Cd)) tab$Cd / d else tab$C * 0
  breslow <- identical(fit$method, "breslow")
  if (breslow) { Bd <- Bd * 0; Cd <- Cd * 0 }
  # Per time: u_j and the sums that make I_j (efron_table(), one time at a
  # time).
  u_j <- tab$xd - A * sums[, "sumInv"] + Bd * sums[, "sumLInv"]
  info_c <- function(cw) {
    Cf <- drop(crossprod(tab$C, sums[, "sumInv"] * cw)) -
      drop(crossprod(Cd, sums[, "sumLInv"] * cw))
    AB <- crossprod(A, Bd * sums[, "sumLInv2"] * cw)
    MM <- crossprod(A, A * sums[, "sumInv2"] * cw) - AB - t(AB) +
      crossprod(Bd, Bd * sums[, "sumL2Inv2"] * cw)
    tri_unpack(Cf, k) - MM
  }
  I0 <- info_c(rep.int(1, length(d)))
  I1 <- info_c(g)
  I2 <- info_c(g * g)
  imat <- rbind(cbind(I0, I1), cbind(I1, I2))
  u <- c(numeric(k), drop(crossprod(u_j, g)))
  varnames <- names(fcoef)
  if (terms) {
    asgn <- lapply(fit$assign, function(cols) match(cols, use, 0L))
    asgn <- lapply(asgn, function(j) j[j > 0L])
    asgn <- asgn[lengths(asgn) > 0L]
  } else {
    asgn <- as.list(seq_len(nvar))
    names(asgn) <- varnames
  }
  tbl <- zph_tests(u, imat, asgn, k, global)
  structure(list(table = tbl, transform = transform, call = Call,
                 note = paste("the per-event residuals (x, y, time, var) are not formed",
                              "for a fit of a database table: the test alone")),
            class = c("pelisk_zph_table", "cox.zph"))
}

print.pelisk_zph_table <- function(x, digits = max(options()$digits - 4, 3), ...) {
  print(signif(x$table, digits))
  invisible(x)
}
