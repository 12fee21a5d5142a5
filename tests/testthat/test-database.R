# Fits of tables that live in a database (DuckDB in memory, and a PostgreSQL
# server when PELISK_TEST_PG names the directory of its socket, as .ci/run
# sets it), each compared with the fit of the same rows from a data frame.

# The formulas name survival's functions, as a user who attached it would.
Surv <- survival::Surv
strata <- survival::strata
cluster <- survival::cluster

database_fixture <- function(n = 1500L, seed = 27L) {
  set.seed(seed)
  d <- data.frame(
    time = sample(1:40, n, replace = TRUE),
    x = rnorm(n, 50, 10), z = runif(n, 0.5, 3),
    g = sample(c("b", "a", "o'k", "C"), n, replace = TRUE),
    s = sample(1:3, n, replace = TRUE),
    w = runif(n, 0.5, 2), id = sample(1:250, n, replace = TRUE),
    stringsAsFactors = FALSE)
  d$status <- rbinom(n, 1, plogis(0.5 + 0.03 * (d$x - 50)))
  d$t0 <- pmax(0, d$time - sample(1:25, n, replace = TRUE))
  d$off <- rnorm(n, 0, 0.2)
  # A column whose name needs quoting in SQL.
  d[["dose \"mg\""]] <- rexp(n)
  d
}

# The engines to test on: each a function that gives a fresh connection.
database_engines <- function() {
  out <- list()
  # duckdb's note that Debian's dbplyr is older than its own backend wants
  # concerns translations pelisk does not use.
  have <- function(pkg) withCallingHandlers(requireNamespace(pkg, quietly = TRUE),
    warning = function(w) if (grepl("dbplyr", conditionMessage(w)))
      invokeRestart("muffleWarning"))
  if (have("duckdb") && have("dbplyr"))
    out$duckdb <- function() DBI::dbConnect(duckdb::duckdb(shared_home = FALSE))
  pg <- Sys.getenv("PELISK_TEST_PG")
  if (nzchar(pg) && requireNamespace("RPostgreSQL", quietly = TRUE) &&
      requireNamespace("dbplyr", quietly = TRUE))
    out$postgresql <- function()
      DBI::dbConnect(RPostgreSQL::PostgreSQL(), host = pg, user = "postgres",
                     dbname = "postgres")
  out
}

with_tables <- function(d, code) {
  engines <- database_engines()
  if (!nzchar(Sys.getenv("PELISK_TEST_PG")))
    message("test-database: PELISK_TEST_PG is not set, so no PostgreSQL server is tested")
  if (!length(engines)) skip("no database engine (duckdb, or a PostgreSQL server) is available")
  for (engine in names(engines)) {
    con <- engines[[engine]]()
    name <- paste0("pelisk_test_", Sys.getpid())
    DBI::dbWriteTable(con, name, d, overwrite = TRUE, row.names = FALSE)
    # dbplyr's note that RPostgreSQL's interface is old is not pelisk's.
    tb <- withCallingHandlers(dplyr::tbl(con, name), warning = function(w)
      if (grepl("old dbplyr interface", conditionMessage(w))) invokeRestart("muffleWarning"))
    tryCatch(code(tb, engine, con), finally = {
      DBI::dbRemoveTable(con, name)
      DBI::dbDisconnect(con)
    })
  }
}

tight <- pelisk_control(eps = 1e-12)

# One case of a table (formula, ties, weights, robust) fitted from the
# database table `tb` and from the data frame `d` with the same arguments.
fit_both <- function(cs, tb, d) {
  args <- list(cs$f, control = tight, ties = if (is.null(cs$ties)) "efron" else cs$ties)
  if (isTRUE(cs$weights)) args$weights <- quote(w)
  if (isTRUE(cs$robust)) args$robust <- TRUE
  list(db = do.call(pelisk, c(args, list(data = tb))),
       df = do.call(pelisk, c(args, list(data = d))))
}

test_that("a database table's fit equals the data-frame fit of the same rows", {
  d <- database_fixture()
  cases <- list(
    list(label = "right-censored, factor, strata",
         f = Surv(time, status) ~ x + z + g + strata(s)),
    list(label = "Breslow, weights, transformations",
         f = Surv(time, status) ~ log(z) + I(x / 10) + `dose "mg"`, weights = TRUE,
         ties = "breslow"),
    list(label = "(start, stop], interaction, offset",
         f = Surv(t0, time, status) ~ x * g + z + offset(off) + strata(s)),
    list(label = "(start, stop], weights, Breslow",
         f = Surv(t0, time, status) ~ x + z, weights = TRUE, ties = "breslow"),
    list(label = "robust by cluster, weights, strata",
         f = Surv(time, status) ~ x + g + strata(s) + cluster(id), weights = TRUE),
    list(label = "(start, stop], robust by cluster",
         f = Surv(t0, time, status) ~ x + z + cluster(id)),
    list(label = "no covariates, an offset, strata",
         f = Surv(time, status) ~ offset(off) + strata(s)),
    list(label = "robust = TRUE, each row its own cluster",
         f = Surv(time, status) ~ x + z, robust = TRUE))
  with_tables(d, function(tb, engine, con) {
    for (cs in cases) {
      fits <- fit_both(cs, tb, d)
      fd <- fits$db
      f0 <- fits$df
      what <- paste(engine, cs$label, sep = ": ")
      expect_s3_class(fd, "pelisk_database")
      expect_lt(rel_diff(coef(fd), coef(f0)), 1e-10, label = what)
      expect_lt(rel_diff(fd$var, f0$var), 1e-10, label = what)
      expect_lt(rel_diff(fd$loglik, f0$loglik), 1e-10, label = what)
      expect_equal(fd$n, f0$n)
      expect_equal(fd$nevent, f0$nevent)
      expect_lt(rel_diff(fd$score, f0$score), 1e-8, label = what)
      expect_lt(rel_diff(fd$wald.test, f0$wald.test), 1e-8, label = what)
      if (!is.null(f0$naive.var)) {
        expect_lt(rel_diff(fd$naive.var, f0$naive.var), 1e-10, label = what)
        expect_lt(rel_diff(fd$rscore, f0$rscore), 1e-8, label = what)
      } else {
        expect_null(fd$naive.var)
      }
      expect_identical(names(coef(fd)), names(coef(f0)))
      expect_identical(fd$stratum_labels, f0$stratum_labels)
      expect_identical(class(fd)[-1L], class(f0))
    }
  })
})

test_that("the table's sums give coxph's log-likelihood, score and information", {
  # The seam on its own: per-(stratum, failure time) sums formed in R from
  # the rows, at coefficients away from the maximum, with ties and weights.
  d <- database_fixture(400L)
  x <- cbind(d$x - 50, d$z)
  beta <- c(0.02, -0.3)
  for (ties in c("efron", "breslow")) {
    eta <- drop(x %*% beta)
    shift <- max(eta)
    r <- d$w * exp(eta - shift)
    ft <- sort(unique(d$time[d$status == 1]))
    by_time <- function(v, rows) vapply(ft, function(t) sum(v[rows(t)]), 0)
    risk <- function(t) d$time >= t
    ev <- function(t) d$time == t & d$status == 1
    tri <- pelisk:::tri_index(2L)
    xx <- x[, tri[, 1L]] * x[, tri[, 2L]]
    tab <- list(
      d = by_time(rep(1, nrow(d)), ev), wd = by_time(d$w, ev),
      etad = by_time(d$w * eta, ev), S = by_time(r, risk), Td = by_time(r, ev),
      xd = sapply(1:2, function(j) by_time(d$w * x[, j], ev)),
      A = sapply(1:2, function(j) by_time(r * x[, j], risk)),
      Bd = sapply(1:2, function(j) by_time(r * x[, j], ev)),
      C = sapply(1:3, function(j) by_time(r * xx[, j], risk)),
      Cd = sapply(1:3, function(j) by_time(r * xx[, j], ev)))
    e <- pelisk:::efron_table(tab, shift, ties)
    ref <- survival::coxph(Surv(time, status) ~ I(x - 50) + z, data = d, weights = w,
                           ties = ties, init = beta, robust = FALSE,
                           control = survival::coxph.control(iter.max = 0))
    expect_lt(rel_diff(e$loglik, ref$loglik[1L]), 1e-12, label = ties)
    expect_lt(rel_diff(solve(e$info), unname(ref$var)), 1e-10, label = ties)
    expect_lt(rel_diff(sum(e$score * solve(e$info, e$score)), ref$score), 1e-10,
              label = ties)
  }
})

test_that("a tie of more events than an integer's square root holds keeps its sums finite", {
  # One failure time of 50,000 tied events among 80,000 rows at risk, one
  # covariate: the Efron sums over l = 0 .. d - 1 need l^2 beyond 2^31.
  d <- 50000
  tab <- list(d = d, wd = d, etad = 0, S = 80000, Td = d, xd = matrix(1000, 1, 1),
              A = matrix(3000, 1, 1), C = matrix(9000, 1, 1), Bd = matrix(1000, 1, 1),
              Cd = matrix(4000, 1, 1))
  e <- pelisk:::efron_table(tab, 0, "efron")
  l <- 0:(d - 1)
  D <- 80000 - l / d * d
  expect_equal(e$loglik, -sum(log(D)), tolerance = 1e-12)
  M <- (3000 - l / d * 1000) / D
  expect_equal(e$score, 1000 - sum(M), tolerance = 1e-10)
  expect_equal(drop(e$info), sum((9000 - l / d * 4000) / D - M^2), tolerance = 1e-10)
})

test_that("missing values follow na.action and weights may not be missing", {
  d <- database_fixture(800L)
  d$x[c(3, 10, 11)] <- NA
  d$g[20] <- NA
  with_tables(d, function(tb, engine, con) {
    fd <- pelisk(Surv(time, status) ~ x + g, data = tb, control = tight)
    f0 <- pelisk(Surv(time, status) ~ x + g, data = d, control = tight)
    expect_equal(fd$n, f0$n)
    expect_lt(rel_diff(coef(fd), coef(f0)), 1e-10)
    expect_match(paste(capture.output(print(fd)), collapse = "\n"),
                 "4 observations deleted due to missingness")
    expect_error(pelisk(Surv(time, status) ~ x, data = tb, na.action = na.fail),
                 class = "pelisk_error_data")
    # Progress as the one-process fit reports it: each step's log-likelihood.
    out <- capture.output(fv <- pelisk(Surv(time, status) ~ x + g, data = tb,
                                       control = tight, verbose = TRUE))
    expect_match(out[1L], "engine database")
    expect_true(any(grepl(sprintf("loglik %.10g", fv$loglik[2L]), out, fixed = TRUE)))
  })
  d2 <- database_fixture(300L)
  d2$w[5] <- NA
  with_tables(d2, function(tb, engine, con) {
    expect_error(pelisk(Surv(time, status) ~ x, data = tb, weights = w),
                 class = "pelisk_error_argument")
  })
})

test_that("status coded 1/2, subset and dplyr verbs select the rows of a data-frame fit", {
  d <- database_fixture(900L)
  d$status2 <- d$status + 1
  with_tables(d, function(tb, engine, con) {
    f0 <- pelisk(Surv(time, status) ~ x + z, data = d, subset = s != 2 & z > 1,
                 control = tight)
    f1 <- pelisk(Surv(time, status2) ~ x + z, data = tb, subset = s != 2 & z > 1,
                 control = tight)
    f2 <- pelisk(Surv(time, status) ~ x + z,
                 data = dplyr::filter(tb, s != 2, z > 1), control = tight)
    for (f in list(f1, f2)) {
      expect_equal(f$n, f0$n)
      expect_lt(rel_diff(coef(f), coef(f0)), 1e-10)
      expect_lt(rel_diff(f$var, f0$var), 1e-10)
    }
  })
})

test_that("a database fit predicts for new data and refuses what needs its rows", {
  d <- database_fixture(900L)
  new <- data.frame(x = c(40, 55), z = c(1, 2), g = c("a", "o'k"), s = c(1, 3),
                    stringsAsFactors = FALSE)
  with_tables(d, function(tb, engine, con) {
    fd <- pelisk(Surv(time, status) ~ x + z + g + strata(s), data = tb, control = tight)
    f0 <- pelisk(Surv(time, status) ~ x + z + g + strata(s), data = d, control = tight)
    for (type in c("lp", "risk")) {
      pd <- predict(fd, newdata = new, type = type, se.fit = TRUE)
      p0 <- predict(f0, newdata = new, type = type, se.fit = TRUE)
      expect_lt(rel_diff(pd$fit, p0$fit), 1e-8, label = type)
      expect_lt(rel_diff(pd$se.fit, p0$se.fit), 1e-8, label = type)
    }
    expect_lt(rel_diff(confint(fd), confint(f0)), 1e-9)
    s <- summary(fd)
    expect_lt(rel_diff(s$coefficients, summary(f0)$coefficients), 1e-8)
    expect_error(residuals(fd), "stay in the database", class = "pelisk_error_argument")
    expect_error(predict(fd), "stay in the database", class = "pelisk_error_argument")
    expect_error(concordance(fd), class = "pelisk_error_argument")
    expect_error(anova(fd), "stay in the database", class = "pelisk_error_argument")
    # Nested fits of the same rows: the likelihood-ratio table needs no rows.
    small_d <- pelisk(Surv(time, status) ~ x + strata(s), data = tb, control = tight)
    small_0 <- pelisk(Surv(time, status) ~ x + strata(s), data = d, control = tight)
    ad <- anova(small_d, fd)
    a0 <- anova(small_0, f0)
    expect_lt(rel_diff(ad$Chisq, a0$Chisq), 1e-8)
    expect_identical(ad$Df, a0$Df)
    other <- pelisk(Surv(time, status) ~ x + z + g + strata(s), data = tb,
                    subset = z > 1, control = tight)
    expect_error(anova(small_d, other), "not on the same rows", class = "pelisk_error_model")
    expect_error(anova(small_d, f0), "not on the same rows", class = "pelisk_error_model")
  })
})

test_that("survival curves of a database fit are those of the data-frame fit", {
  d <- database_fixture(900L)
  new <- data.frame(x = c(40, 55), z = c(1, 2), g = c("a", "o'k"), s = c(1, 3),
                    stringsAsFactors = FALSE)
  cases <- list(
    list(f = Surv(time, status) ~ x + z + g + strata(s)),
    list(f = Surv(t0, time, status) ~ x + z, weights = TRUE, ties = "breslow"),
    list(f = Surv(time, status) ~ x + offset(off), weights = TRUE))
  with_tables(d, function(tb, engine, con) {
    for (cs in cases) {
      fits <- fit_both(cs, tb, d)
      fd <- fits$db
      f0 <- fits$df
      nd <- new
      nd$off <- c(0.1, -0.2)
      for (with_new in c(TRUE, FALSE)) {
        sd <- if (with_new) survfit(fd, newdata = nd) else survfit(fd)
        s0 <- if (with_new) survfit(f0, newdata = nd) else survfit(f0)
        what <- paste(engine, deparse1(cs$f), with_new)
        expect_identical(sd$time, s0$time, label = what)
        expect_equal(sd$strata, s0$strata, label = what)
        expect_lt(rel_diff(sd$n.risk, s0$n.risk), 1e-12, label = what)
        expect_lt(rel_diff(sd$n.event, s0$n.event), 1e-12, label = what)
        expect_lt(rel_diff(sd$surv, s0$surv), 1e-9, label = what)
        expect_lt(rel_diff(sd$std.err, s0$std.err), 1e-8, label = what)
      }
    }
  })
})

test_that("terms the database cannot compute are refused by name", {
  d <- database_fixture(300L)
  with_tables(d, function(tb, engine, con) {
    e <- expect_error(pelisk(Surv(time, status) ~ poly(x, 2), data = tb),
                      class = "pelisk_error_model")
    expect_identical(e$term, "poly(x, 2)")
    e <- expect_error(pelisk(Surv(time, status) ~ x + nothere, data = tb),
                      class = "pelisk_error_model")
    expect_match(conditionMessage(e), "nothere")
    expect_error(pelisk(Surv(time, status) ~ x, data = tb, x = TRUE),
                 "keeps no rows", class = "pelisk_error_argument")
    expect_error(pelisk(Surv(time, status) ~ x, data = tb, model = TRUE),
                 "keeps no rows", class = "pelisk_error_argument")
  })
})

test_that("nearly equal times are merged as a data-frame fit merges them", {
  # Stop times and entry times a rounding apart from others (and from each
  # other), in strata and on (start, stop] rows; a failure time and a
  # censoring time that merge change the risk sets.
  d <- database_fixture(600L)
  nudge <- function(v, rows, by) { v[rows] <- v[rows] * (1 + by); v }
  d$time2 <- nudge(d$time, c(7L, 30L, 31L, 200L), 3e-10)
  d$time2 <- nudge(d$time2, c(40L, 41L), -2e-9)
  d$t02 <- nudge(d$t0, which(d$t0 > 0)[1:5], 1e-11)
  cases <- list(
    list(f = Surv(time2, status) ~ x + z + strata(s)),
    list(f = Surv(t02, time2, status) ~ x + g, ties = "breslow"),
    list(f = Surv(time2, status) ~ x + cluster(id)))
  with_tables(d, function(tb, engine, con) {
    for (cs in cases) {
      ties <- if (is.null(cs$ties)) "efron" else cs$ties
      for (tf in c(TRUE, FALSE)) {
        ctl <- pelisk_control(eps = 1e-12, timefix = tf)
        fd <- pelisk(cs$f, data = tb, control = ctl, ties = ties)
        f0 <- pelisk(cs$f, data = d, control = ctl, ties = ties)
        what <- paste(engine, deparse1(cs$f), tf)
        expect_lt(rel_diff(coef(fd), coef(f0)), 1e-10, label = what)
        expect_lt(rel_diff(fd$var, f0$var), 1e-10, label = what)
        expect_lt(rel_diff(fd$loglik, f0$loglik), 1e-10, label = what)
        expect_identical(survfit(fd)$time, survfit(f0)$time, label = what)
      }
    }
    # Merging the times leaves this interval no length: refused as a
    # data-frame fit refuses it.
    d1 <- d
    d1$t02[3] <- d1$time2[3] * (1 - 1e-12)
    DBI::dbWriteTable(con, "pelisk_tf_bad", d1, overwrite = TRUE, row.names = FALSE)
    on.exit(DBI::dbRemoveTable(con, "pelisk_tf_bad"), add = TRUE)
    bad <- suppressWarnings(dplyr::tbl(con, "pelisk_tf_bad"))
    expect_error(pelisk(Surv(t02, time2, status) ~ x, data = d1), class = "pelisk_error_data")
    expect_error(pelisk(Surv(t02, time2, status) ~ x, data = bad), "no length",
                 class = "pelisk_error_data")
  })
})

test_that("the rows' residuals and predictions come by a key, as a data-frame fit gives them", {
  d <- database_fixture(700L)
  d$x[c(5, 60)] <- NA
  d$rid <- sample(nrow(d)) + 10L
  cases <- list(
    list(f = Surv(time, status) ~ x + z + g + strata(s), weights = TRUE),
    list(f = Surv(t0, time, status) ~ x + offset(off) + strata(s), ties = "breslow"),
    list(f = Surv(t0, time, status) ~ x + z, weights = TRUE),
    list(f = Surv(time, status) ~ x + offset(off)))
  kept <- !is.na(d$x)
  with_tables(d, function(tb, engine, con) {
    for (cs in cases) {
      fits <- fit_both(cs, tb, d)
      fd <- fits$db
      f0 <- fits$df
      ord <- order(d$rid[kept])
      for (type in c("martingale", "deviance", "lp", "risk", "expected")) {
        get <- if (type %in% c("martingale", "deviance")) residuals else predict
        what <- paste(engine, deparse1(cs$f), type)
        lazy <- get(fd, type = type, key = "rid")
        expect_s3_class(lazy, "tbl_sql")
        expect_warning(got <- get(fd, type = type, key = "rid", fetch = TRUE),
                       "fetching 698 rows", class = "pelisk_warning_size")
        expect_identical(names(got), c("rid", type))
        expect_identical(as.integer(got$rid), sort(d$rid[kept]))
        ref <- unname(get(f0, type = type)[ord])
        expect_lt(max(abs(got[[type]] - ref)), 1e-9, label = what)
        # The lazy table holds the same values, in the database.
        back <- dplyr::collect(lazy)
        back <- back[order(back$rid), ]
        expect_lt(max(abs(back[[type]] - got[[type]])), 1e-12, label = what)
      }
    }
    fd <- pelisk(Surv(time, status) ~ x, data = tb)
    expect_error(residuals(fd), "key", class = "pelisk_error_argument")
    expect_error(predict(fd, type = "expected"), "key", class = "pelisk_error_argument")
    e <- expect_error(residuals(fd, key = "nothere"), class = "pelisk_error_argument")
    expect_identical(e$arg, "key")
    e <- expect_error(residuals(fd, key = "id"), "distinct", class = "pelisk_error_argument")
    expect_identical(e$arg, "key")
    expect_error(residuals(fd, type = "score", key = "rid"), class = "pelisk_error_argument")
  })
})

test_that("linear predictors spread beyond double precision's range are shifted to fit it", {
  # Two columns that move together over a wide range, with coefficients of
  # opposite sign: the columns' ranges bound the linear predictor by
  # thousands while it spreads over a few units, and a shift taken from the
  # bound underflows every risk score.  A wide offset spreads it for real.
  set.seed(9)
  n <- 600L
  z <- runif(n, 0, 200)
  e <- rnorm(n, 0, 0.5)
  d <- data.frame(z = z, x2 = z + e, time = round(rexp(n, exp(-3 * e)), 2),
                  status = rbinom(n, 1, 0.8), s = rep(1:2, length.out = n),
                  off = rep(c(0, 400), each = n / 2) + runif(n))
  cases <- list(Surv(time, status) ~ z + x2, Surv(time, status) ~ z + x2 + strata(s),
                Surv(time, status) ~ e + offset(off))
  d$e <- e
  with_tables(d, function(tb, engine, con) {
    for (f in cases) {
      fd <- pelisk(f, data = tb, control = tight)
      f0 <- pelisk(f, data = d, control = tight)
      what <- paste(engine, deparse1(f))
      expect_true(fd$converged, label = what)
      expect_lt(rel_diff(coef(fd), coef(f0)), 1e-9, label = what)
      expect_lt(rel_diff(fd$var, f0$var), 1e-9, label = what)
      expect_lt(rel_diff(fd$loglik, f0$loglik), 1e-10, label = what)
    }
  })
})

test_that("cox_zph() of a database fit gives the data-frame fit's test", {
  d <- database_fixture(700L)
  cases <- list(
    list(f = Surv(time, status) ~ x + z + g + strata(s), weights = TRUE,
         transforms = c("km", "rank", "identity", "log")),
    list(f = Surv(time, status) ~ x * z, ties = "breslow", transforms = c("km", "rank")),
    list(f = Surv(t0, time, status) ~ x + g, transforms = c("km", "identity")),
    list(f = Surv(t0, time, status) ~ x + z + strata(s), weights = TRUE,
         transforms = "rank"))
  with_tables(d, function(tb, engine, con) {
    for (cs in cases) {
      fits <- fit_both(cs, tb, d)
      fd <- fits$db
      f0 <- fits$df
      for (tr in cs$transforms) for (terms in c(TRUE, FALSE)) {
        zd <- cox_zph(fd, transform = tr, terms = terms)
        z0 <- cox_zph(f0, transform = tr, terms = terms)
        what <- paste(engine, deparse1(cs$f), tr, terms)
        expect_identical(dimnames(zd$table), dimnames(z0$table), label = what)
        expect_lt(rel_diff(zd$table, z0$table), 1e-9, label = what)
      }
    }
    fw <- pelisk(Surv(t0, time, status) ~ x + strata(s), data = tb)
    expect_error(cox_zph(fw, transform = "km"), "rank", class = "pelisk_error_argument")
    expect_error(cox_zph(fw, transform = sqrt), class = "pelisk_error_argument")
  })
})

test_that("`id` groups the robust variance as it does for a data frame", {
  # The fixture's ids repeat with events, so that id alone makes the fit
  # robust; robust = FALSE keeps the model-based variance; a character id.
  d <- database_fixture(800L)
  d$idc <- paste0("p", d$id)
  cases <- list(
    list(f = Surv(t0, time, status) ~ x + z, id = quote(id)),
    list(f = Surv(time, status) ~ x + strata(s), id = quote(idc), weights = TRUE),
    list(f = Surv(t0, time, status) ~ x, id = quote(id), robust = FALSE),
    list(f = Surv(time, status) ~ x + z, id = quote(idc), robust = TRUE))
  with_tables(d, function(tb, engine, con) {
    for (cs in cases) {
      args <- list(cs$f, control = tight, id = cs$id)
      if (isTRUE(cs$weights)) args$weights <- quote(w)
      if (!is.null(cs$robust)) args$robust <- cs$robust
      fd <- do.call(pelisk, c(args, list(data = tb)))
      f0 <- do.call(pelisk, c(args, list(data = d)))
      what <- paste(engine, deparse1(cs$f), deparse1(cs$id))
      expect_identical(is.null(fd$naive.var), is.null(f0$naive.var), label = what)
      expect_lt(rel_diff(fd$var, f0$var), 1e-10, label = what)
      if (!is.null(f0$rscore)) expect_lt(rel_diff(fd$rscore, f0$rscore), 1e-8, label = what)
    }
  })
})

test_that("a database fit's concordance is NA with a note of why", {
  d <- database_fixture(300L)
  with_tables(d, function(tb, engine, con) {
    fd <- pelisk(Surv(time, status) ~ x + z, data = tb)
    f0 <- pelisk(Surv(time, status) ~ x + z, data = d)
    expect_identical(names(fd$concordance), names(f0$concordance))
    expect_true(all(is.na(fd$concordance)))
    expect_match(fd$concordance_note, "pairs of rows")
    expect_true(is.na(summary(fd)$concordance[["C"]]))
  })
})

test_that("log() of a value out of its range is an error, not a dropped row", {
  d <- database_fixture(300L)
  d$z[4] <- 0
  with_tables(d, function(tb, engine, con) {
    expect_error(pelisk(Surv(time, status) ~ log(z), data = tb), "not finite",
                 class = "pelisk_error_data")
  })
})

test_that("date columns are times in days on DuckDB", {
  skip_if_not_installed("duckdb")
  skip_if_not_installed("dbplyr")
  set.seed(3)
  n <- 400L
  d <- data.frame(entry = as.Date("2020-01-01") + sample(0:100, n, TRUE),
                  status = rbinom(n, 1, 0.7), x = rnorm(n))
  d$exit <- d$entry + sample(1:300, n, TRUE)
  con <- DBI::dbConnect(duckdb::duckdb(shared_home = FALSE))
  on.exit(DBI::dbDisconnect(con, shutdown = TRUE))
  DBI::dbWriteTable(con, "dates", d)
  fd <- pelisk(Surv(entry, exit, status) ~ x, data = dplyr::tbl(con, "dates"),
               control = tight)
  days <- transform(d, entry = as.numeric(entry), exit = as.numeric(exit))
  f0 <- pelisk(Surv(entry, exit, status) ~ x, data = days, control = tight)
  expect_lt(rel_diff(coef(fd), coef(f0)), 1e-10)
  expect_lt(rel_diff(fd$var, f0$var), 1e-10)
})
