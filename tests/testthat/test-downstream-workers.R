# The packages built around coxph on fits whose rows live elsewhere: a fit
# on workers (pelisk_control(workers = )) and a fit of shards
# (worker_data()).  Each function of the table either gives what it gives on
# the one-process fit of the same rows (1e-12 relative), or stops with
# pelisk's classed error that says where the rows are; never a quietly
# different or missing answer.  What stands alone is run again once the
# cluster has stopped, and once more in a fresh R process from saveRDS().

withr::local_package("survival")
cl <- tryCatch(parallel::makeCluster(3L), error = function(e) NULL)
if (is.null(cl)) skip("no local PSOCK cluster can be started")
withr::defer(try(parallel::stopCluster(cl), silent = TRUE), teardown_env())
# Small blocks, so that lung's rows and strata cross blocks and nodes.
withr::local_options(pelisk.worker_block_rows = 50L, .local_envir = teardown_env())

dw_data <- local({
  lung <- survival::lung
  lung$sex <- factor(lung$sex, 1:2, c("male", "female"))
  lung$ecog <- factor(pmin(lung$ph.ecog, 2))
  lung <- lung[stats::complete.cases(lung[c("time", "status", "age", "sex", "ph.ecog")]), ]
  # The shards in node order are the combined data's rows in order.
  parts <- split(lung, rep(1:3, c(80L, 70L, 77L)))
  list(parts = parts, all = do.call(rbind, unname(parts)))
})
for (k in seq_along(cl)) {
  parallel::clusterCall(cl[k], function(x) {
    assign("dw_shard", x, envir = globalenv())
    NULL
  }, dw_data$parts[[k]])
}

# The fits of one case: in one process (with x = TRUE for the packages that
# want the model matrix), on the workers and of the shards, with the data
# itself in the call wherever a package re-evaluates it.
dw_fits <- function(formula) {
  fo <- surv_formula(formula)
  fit <- function(...) eval(as.call(c(quote(pelisk::pelisk), list(formula = fo), list(...))),
                            surv_env)
  list(one = fit(data = dw_data$all, x = TRUE),
       workers = fit(data = dw_data$all, control = pelisk_control(workers = cl)),
       shards = fit(data = as.call(list(quote(pelisk::worker_data), cl, "dw_shard"))))
}
dw_cases <- list(
  lung = dw_fits(Surv(time, status) ~ age + sex + ph.ecog),
  `lung, strata(ecog)` = dw_fits(Surv(time, status) ~ age + sex + strata(ecog)))
dw_newdata <- dw_data$all[c(1, 7, 30), ]

# One row per (function, call): the package it needs, what it is run as, and
# what each kind of fit gives:
#   "same"     the one-process fit's value, whether or not the nodes are up
#   "nodes"    the one-process fit's value while the cluster runs (the rows,
#              or a refit, come from the nodes), pelisk's worker error with
#              fault "gone" once it has stopped
#   "refused"  pelisk's classed error naming where the rows are
#   "error"    an error of the package itself (emmeans turns every error of
#              the data's recovery into its own)
# `fits` names the cases it applies to (all unless given).
dw_table <- local({
  tool <- function(name, pkg, run, workers, shards, fits = NULL) {
    environment(run) <- globalenv()
    list(name = name, pkg = pkg, run = run, workers = workers, shards = shards,
         fits = fits)
  }
  list(
    tool("broom::tidy(exponentiate, conf.int)", "broom", function(fit, nd, d)
      broom::tidy(fit, exponentiate = TRUE, conf.int = TRUE), "same", "same"),
    tool("broom::glance", "broom", function(fit, nd, d) broom::glance(fit),
         "same", "same"),
    tool("broom::augment(data =)", "broom", function(fit, nd, d)
      broom::augment(fit, data = d), "nodes", "refused"),
    tool("broom::augment(newdata =, risk)", "broom", function(fit, nd, d)
      broom::augment(fit, newdata = nd, type.predict = "risk"), "same", "same"),
    tool("car::Anova(Wald, II and III)", "car", function(fit, nd, d)
      lapply(c("II", "III"), function(type)
        as.data.frame(car::Anova(fit, type = type, test.statistic = "Wald"))),
      "same", "refused"),
    # car's likelihood-ratio tests refit on the fit's rows (a stratified
    # fit gets Wald tests instead, with a warning, for coxph too).
    tool("car::Anova(LR)", "car", function(fit, nd, d)
      as.data.frame(suppressMessages(car::Anova(fit))), "refused", "refused",
      fits = "lung"),
    tool("emmeans::emmeans", "emmeans", function(fit, nd, d) {
      # (emmeans prints the error of its data's recovery before its own)
      utils::capture.output(em <- emmeans::emmeans(fit, "sex"), type = "message")
      list(as.data.frame(summary(em)),
           as.data.frame(summary(emmeans::contrast(em, "pairwise"))))
    }, "same", "error"),
    tool("emmeans::emmeans(data =)", "emmeans", function(fit, nd, d)
      as.data.frame(summary(emmeans::emmeans(fit, "sex", data = d))), "same", "refused"),
    tool("parameters::model_parameters", "parameters", function(fit, nd, d)
      lapply(c(FALSE, TRUE), function(e)
        as.data.frame(parameters::model_parameters(fit, exponentiate = e))),
      "same", "same"),
    tool("performance::model_performance", "performance", function(fit, nd, d)
      as.data.frame(suppressWarnings(performance::model_performance(fit))),
      "nodes", "refused"),
    tool("performance::model_performance(metrics =)", "performance", function(fit, nd, d)
      as.data.frame(performance::model_performance(fit, metrics = c("AIC", "BIC", "R2"))),
      "same", "same"),
    tool("insight::get_statistic, n_obs", "insight", function(fit, nd, d)
      list(insight::get_statistic(fit), insight::n_obs(fit)), "same", "same"),
    tool("lmtest::coeftest", "lmtest", function(fit, nd, d)
      unclass(lmtest::coeftest(fit)), "same", "same"),
    tool("lmtest::waldtest(. ~ . - age)", "lmtest", function(fit, nd, d)
      as.data.frame(lmtest::waldtest(fit, . ~ . - age)), "nodes", "nodes"),
    tool("stats::AIC, BIC, logLik, nobs", "stats", function(fit, nd, d)
      c(stats::AIC(fit), stats::BIC(fit), stats::logLik(fit), stats::nobs(fit)),
      "same", "same"),
    # ggforest() refuses a stratified coxph fit too.
    tool("survminer::ggforest", "survminer", function(fit, nd, d)
      ggplot2::layer_data(survminer::ggforest(fit, data = d), 1L),
      "same", "same", fits = "lung"),
    tool("survminer::ggcoxdiagnostics(martingale)", "survminer", function(fit, nd, d)
      ggplot2::layer_data(suppressMessages(
        survminer::ggcoxdiagnostics(fit, type = "martingale")), 1L),
      "nodes", "refused"),
    tool("survminer::ggcoxdiagnostics(score)", "survminer", function(fit, nd, d)
      ggplot2::layer_data(survminer::ggcoxdiagnostics(fit, type = "score"), 1L),
      "refused", "refused"),
    tool("survminer::ggadjustedcurves", "survminer", function(fit, nd, d)
      ggplot2::layer_data(survminer::ggadjustedcurves(fit, data = d, variable = "sex"), 1L),
      "refused", "refused"),
    tool("survival::cox.zph", "survival", function(fit, nd, d)
      survival::cox.zph(fit)$table, "refused", "refused"),
    tool("riskRegression::predictCox", "riskRegression", function(fit, nd, d)
      riskRegression::predictCox(fit, newdata = nd, times = c(180, 365), se = TRUE,
                                 type = c("cumhazard", "survival"))[
        c("cumhazard", "cumhazard.se", "survival", "survival.se")],
      "refused", "refused"),
    tool("riskRegression::Score", "riskRegression", function(fit, nd, d)
      riskRegression::Score(list(cox = fit), formula = Surv(time, status) ~ 1, data = d,
                            times = 365, metrics = c("auc", "brier"))$AUC$score,
      "refused", "refused", fits = "lung"),
    tool("pec::predictSurvProb", "pec", function(fit, nd, d)
      pec::predictSurvProb(fit, newdata = nd, times = c(180, 365)), "refused", "refused")
  )
})

# A value made comparable: data frames and tibbles as lists of plain
# columns, attributes other than names, dim and dimnames dropped (they
# record the model's class or call).
dw_plain <- function(v) {
  if (is.data.frame(v)) {
    out <- lapply(as.list(v), dw_plain)
    attr(out, "row.names") <- .row_names_info(v, 0L)
    return(out)
  }
  if (is.list(v) && !is.object(v)) return(lapply(v, dw_plain))
  if (is.factor(v)) return(v)
  if (is.atomic(v)) {
    keep <- attributes(v)[intersect(names(attributes(v)), c("names", "dim", "dimnames"))]
    attributes(v) <- if (length(keep)) keep
  }
  v
}

# Each call is given copies of the data: riskRegression and pec change the
# attributes of the data they are given in place (data.table's setattr()).
dw_copy <- function(x) unserialize(serialize(x, NULL))

dw_run <- function(entry, fit) {
  tryCatch(dw_plain(entry$run(fit, dw_copy(dw_newdata), dw_copy(dw_data$all))),
           error = identity)
}

# Checks one outcome against what the table expects; `gone` is TRUE once the
# cluster has stopped.
dw_expect <- function(got, want, expected, gone, info) {
  if (want == "nodes" && gone) want <- "gone"
  switch(want,
    same = , nodes = {
      if (inherits(got, "error")) fail(paste(info, "stopped:", conditionMessage(got)))
      else expect_equal(got, expected, tolerance = 1e-12, info = info)
    },
    gone = {
      expect_s3_class(got, "pelisk_error_worker")
      expect_identical(got$fault, "gone", info = info)
    },
    refused = {
      expect_s3_class(got, "pelisk_error")
      if (inherits(got, "error"))
        expect_match(conditionMessage(got), "on the workers|in the shards", info = info)
    },
    error = expect_s3_class(got, "error"))
}

dw_applies <- function(entry, case) is.null(entry$fits) || case %in% entry$fits

# The one-process answers, made once (a deprecation inside survminer, which
# lifecycle reports once a session, is left out).
dw_expected <- withCallingHandlers(lapply(dw_table, function(entry) {
  if (entry$pkg != "stats" && !requireNamespace(entry$pkg, quietly = TRUE)) return(NULL)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  lapply(stats::setNames(nm = names(dw_cases)), function(case)
    if (dw_applies(entry, case)) dw_run(entry, dw_cases[[case]]$one))
}), lifecycle_warning_deprecated = function(w) invokeRestart("muffleWarning"))

dw_check_all <- function(gone) {
  grDevices::pdf(NULL)
  withr::defer(grDevices::dev.off())
  for (i in seq_along(dw_table)) {
    entry <- dw_table[[i]]
    if (is.null(dw_expected[[i]])) next
    for (case in names(dw_cases)) {
      if (!dw_applies(entry, case)) next
      expected <- dw_expected[[i]][[case]]
      expect_false(inherits(expected, "error"), info = paste(entry$name, case, "in one process"))
      for (kind in c("workers", "shards")) {
        info <- sprintf("%s on %s, %s%s", entry$name, kind, case, if (gone) ", cluster stopped" else "")
        got <- dw_run(entry, dw_cases[[case]][[kind]])
        dw_expect(got, entry[[kind]], expected, gone, info)
      }
    }
  }
}

test_that("coxph's tools on fits on workers and of shards give the one-process answers or say where the rows are", {
  dw_check_all(gone = FALSE)
})

test_that("the fitted rows' standard errors come from the nodes for every reference", {
  # Besides the table's fits: (start, stop] rows, stratified, and case
  # weights (whose stratum means are weighted).
  lung <- survival::lung
  lung$w <- 1 + (seq_len(nrow(lung)) %% 3) / 2
  more <- list(
    heart = list(formula = Surv(start, stop, event) ~ age + year + surgery + strata(transplant),
                 data = survival::heart),
    weights = list(formula = Surv(time, status) ~ age + ph.ecog + strata(sex), data = lung,
                   weights = lung$w))
  fits <- c(lapply(dw_cases, `[`, c("one", "workers")), lapply(more, function(a)
    list(one = do.call(pelisk, a),
         workers = do.call(pelisk, c(a, list(control = pelisk_control(workers = cl)))))))
  for (case in names(fits)) {
    one <- fits[[case]]$one
    w <- fits[[case]]$workers
    for (type in c("lp", "risk")) for (reference in c("strata", "sample", "zero")) {
      info <- paste(case, type, reference)
      ours <- predict(w, type = type, se.fit = TRUE, reference = reference)
      ref <- predict(one, type = type, se.fit = TRUE, reference = reference)
      expect_identical(names(ours$se.fit), names(ref$se.fit), info = info)
      expect_lt(rel_diff(ours$se.fit, ref$se.fit), 1e-12)
      expect_lt(rel_diff(ours$fit, ref$fit), 1e-12)
    }
  }
  # Standard errors of the expected events, and terms, need the covariates
  # with the baseline hazard: refused by name.
  expect_error(predict(dw_cases$lung$workers, type = "expected", se.fit = TRUE),
               "stay on the workers", class = "pelisk_error_model")
  # A shard fit has no baseline hazard for the expected events of new rows.
  for (type in c("expected", "survival"))
    expect_error(predict(dw_cases$lung$shards, dw_newdata, type = type),
                 "stay on the workers", class = "pelisk_error_argument")
})

# The fits read back in another R process, where the cluster never was: what
# stands alone gives the same answers, what needs the nodes says they are
# gone.
test_that("the tools that stand alone give the same answers from a fit read back in a fresh R", {
  alone <- Filter(function(e) (e$workers == "same" || e$shards == "same") &&
                    (e$pkg == "stats" || requireNamespace(e$pkg, quietly = TRUE)), dw_table)
  fits <- lapply(dw_cases, `[`, c("workers", "shards"))
  saved <- tempfile(fileext = ".rds")
  got <- tempfile(fileext = ".rds")
  on.exit(unlink(c(saved, got)))
  saveRDS(list(fits = fits, table = alone, nd = dw_newdata, d = dw_data$all,
               plain = dw_plain), saved)
  code <- sprintf(paste(
    "suppressMessages(library(survival)); x <- readRDS('%s'); grDevices::pdf(NULL);",
    "dw_plain <- x$plain; environment(dw_plain) <- globalenv();",
    "out <- lapply(x$table, function(e) lapply(x$fits, function(f) lapply(f, function(fit)",
    "tryCatch(dw_plain(e$run(fit, x$nd, x$d)), error = function(err)",
    "list(class = class(err), message = conditionMessage(err))))));",
    "saveRDS(out, '%s')"), saved, got)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                    stdout = FALSE, stderr = FALSE, timeout = 300)
  expect_identical(status, 0L)
  there <- readRDS(got)
  for (i in seq_along(alone)) {
    entry <- alone[[i]]
    k <- which(vapply(dw_table, `[[`, "", "name") == entry$name)
    for (case in names(dw_cases)) {
      if (!dw_applies(entry, case)) next
      for (kind in c("workers", "shards")) {
        if (entry[[kind]] != "same") next
        expect_equal(there[[i]][[case]][[kind]], dw_expected[[k]][[case]],
                     tolerance = 1e-12, info = paste(entry$name, "read back:", kind, case))
      }
    }
  }
})

# Packages read a variable's class from the terms (ggforest() tells factors
# from numbers by it): a shard fit's terms carry the classes of the combined
# data, logical and character columns included, which the shards code as
# factors.
test_that("a shard fit's terms carry the classes of the combined data's variables", {
  set.seed(3)
  d <- data.frame(time = rexp(200), status = rbinom(200, 1, 0.7), x = rnorm(200),
                  ch = sample(c("u", "v"), 200, TRUE), flag = runif(200) > 0.5,
                  f = factor(sample(c("a", "b", "c"), 200, TRUE)), g = sample(1:2, 200, TRUE))
  for (k in seq_along(cl)) {
    parallel::clusterCall(cl[k], function(x) {
      assign("dw_classes", x, envir = globalenv())
      NULL
    }, d[rep(seq_along(cl), length.out = 200) == k, ])
  }
  fo <- Surv(time, status) ~ x + ch + flag + f + log(abs(x) + 1) + strata(g)
  ours <- pelisk(fo, data = worker_data(cl, "dw_classes"))
  expect_identical(attr(ours$terms, "dataClasses"),
                   attr(pelisk(fo, data = d)$terms, "dataClasses"))
})

# Last: the cluster stops, and every tool is run again.
test_that("once the cluster has stopped, what needs the nodes says they are gone", {
  parallel::stopCluster(cl)
  dw_check_all(gone = TRUE)
})
