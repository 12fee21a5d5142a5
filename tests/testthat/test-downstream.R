# The packages built around coxph give on a pelisk fit what they give on the
# same coxph fit: the same numbers, labels, p-values and plots' data.  Each
# function of the table below runs on five fits (lung with and without
# strata, heart as (start, stop] rows, lung with case weights and with a
# cluster), each made by pelisk() and by coxph() from the same call, and its
# two outputs, warnings included, are compared whole.
#
# finalfit, forestmodel and modelsummary are not Debian packages and their
# CRAN versions want newer insight, parameters and performance than
# Debian's; they live in a library of their own (tools/install-extra.R,
# named by PELISK_EXTRA_LIB) and are run in a child process that puts it
# first, so that every other package here is the one installed system-wide.

downstream_fits <- local({
  lung <- survival::lung
  lung$sex <- factor(lung$sex, 1:2, c("male", "female"))
  # Three groups of performance status: the one patient scored 3 joins 2,
  # and the one without a score stays missing (dropped by na.omit).
  lung$ecog <- factor(pmin(lung$ph.ecog, 2))
  # Case weights that are not all one and not frequencies.
  lung$w <- 1 + (seq_len(nrow(lung)) %% 3) / 2
  heart <- survival::heart
  fit <- function(name, formula, data, times, args = list(), variable = NULL) {
    list(name = name, formula = surv_formula(formula), data = data,
         times = times, args = args, variable = variable,
         newdata = data[stats::complete.cases(data[all.vars(formula)]), ][c(1, 7, 30), ])
  }
  list(
    fit("lung", Surv(time, status) ~ age + sex + ph.ecog, lung,
        c(180, 365, 540), variable = "sex"),
    fit("lung, strata(ecog)", Surv(time, status) ~ age + sex + strata(ecog), lung,
        c(180, 365, 540), variable = "sex"),
    fit("heart, (start, stop]", Surv(start, stop, event) ~ age + year + surgery + transplant,
        heart, c(30, 100, 300), variable = "transplant"),
    fit("lung, case weights", Surv(time, status) ~ age + sex + ph.ecog, lung,
        c(180, 365, 540), args = list(weights = quote(w)), variable = "sex"),
    # Robust variances, which some packages read and some refuse.
    fit("lung, cluster(inst)", Surv(time, status) ~ age + sex + ph.ecog, lung,
        c(180, 365, 540), args = list(cluster = quote(inst)), variable = "sex"))
})

# The pelisk and coxph fits of one case from the same call, with the data
# itself in the call, so that the packages that re-evaluate the call or
# fit$call$data (car, emmeans, riskRegression) find it wherever they look.
downstream_pair <- function(fc, ...) {
  args <- c(list(formula = fc$formula, data = fc$data), fc$args, list(...))
  list(pelisk = eval(as.call(c(quote(pelisk::pelisk), args)), surv_env),
       coxph = eval(as.call(c(quote(survival::coxph), args)), surv_env))
}

# What a function gave, made comparable: a ggplot by the data of each of its
# layers (as drawn, after the statistics) and its labels; a data.frame,
# tibble or data.table as a plain data frame; an error by its message.
# Attributes that only say which model class or call produced the result
# are dropped; the values, names and row labels stay.
downstream_value <- function(v) {
  if (inherits(v, "downstream_error")) return(v)
  if (inherits(v, "ggplot")) {
    return(list(layers = lapply(seq_along(v$layers), function(i)
      downstream_value(ggplot2::layer_data(v, i))), labels = v$labels,
      grobs = lapply(v$layers, function(l) grob_values(l$geom_params$grob))))
  }
  if (is.data.frame(v)) {
    out <- lapply(as.list(v), downstream_value)
    attr(out, "row.names") <- .row_names_info(v, 0L)
    class(out) <- "data.frame"
    return(out)
  }
  if (is.list(v) && !is.object(v)) return(lapply(v, downstream_value))
  if (is.factor(v)) return(v)
  if (is.atomic(v)) {
    keep <- attributes(v)[intersect(names(attributes(v)), c("names", "dim", "dimnames"))]
    attributes(v) <- if (length(keep)) keep
    return(v)
  }
  v
}

# A plot drawn as one grob (survminer's ggforest(), cowplot's drawings): the
# text and the positions of what it draws, grob by grob, without the grobs'
# names, which hold a counter of the session.
grob_values <- function(g) {
  if (inherits(g, "gtable")) return(unlist(lapply(g$grobs, grob_values), recursive = FALSE))
  if (inherits(g, "gTree")) return(unlist(lapply(unname(g$children), grob_values), recursive = FALSE))
  if (!inherits(g, "grob")) return(list())
  fields <- list(class = class(g)[1L])
  if (!is.null(g$label)) fields$label <- as.character(g$label)
  for (k in intersect(c("x", "y", "x0", "x1", "y0", "y1"), names(g)))
    if (!is.null(g[[k]])) fields[[k]] <- as.numeric(g[[k]])
  list(fields)
}

# A function's value and the warnings it gave, which must be coxph's too
# (a deprecation inside the package itself, which lifecycle reports only
# once a session, is left out).
downstream_run <- function(f, fit, fc) {
  warnings <- character()
  value <- withCallingHandlers(
    tryCatch(downstream_value(f(fit, fc)), error = function(e)
      structure(list(message = conditionMessage(e)), class = "downstream_error")),
    warning = function(w) {
      if (!inherits(w, "lifecycle_warning_deprecated"))
        warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warnings)
}

# One row per function: the package it needs, what it is run as, and the
# fits it applies to (all of them unless named); `x` marks the functions that
# need the fit's model matrix (x = TRUE), as they do for coxph, and
# `refused` the fits that the function refuses for coxph too.
downstream_table <- local({
  fn <- function(name, pkg, run, fits = NULL, x = FALSE, refused = character())
    list(name = name, pkg = pkg, run = run, fits = fits, x = x, refused = refused)
  # riskRegression refuses weighted and clustered coxph fits alike.
  rr_refused <- c("lung, case weights", "lung, cluster(inst)")
  right_censored <- c("lung", "lung, strata(ecog)", "lung, case weights", "lung, cluster(inst)")
  list(
    fn("broom::augment(data =)", "broom",
       function(fit, fc) broom::augment(fit, data = fc$data)),
    fn("broom::augment(newdata =, risk)", "broom",
       function(fit, fc) broom::augment(fit, newdata = fc$newdata, type.predict = "risk")),
    fn("broom::tidy(exponentiate, conf.int)", "broom",
       function(fit, fc) broom::tidy(fit, exponentiate = TRUE, conf.int = TRUE)),
    fn("survminer::ggforest", "survminer",
       function(fit, fc) survminer::ggforest(fit, data = fc$data),
       refused = "lung, strata(ecog)"),
    fn("survminer::ggcoxzph", "survminer",
       function(fit, fc) unclass(survminer::ggcoxzph(survival::cox.zph(fit)))),
    fn("survminer::ggadjustedcurves", "survminer",
       function(fit, fc) survminer::ggadjustedcurves(fit, data = fc$data,
                                                     variable = fc$variable)),
    fn("survminer::ggcoxdiagnostics", "survminer", function(fit, fc)
      lapply(c("martingale", "deviance", "score", "schoenfeld", "dfbeta", "dfbetas",
               "scaledsch"), function(type)
        survminer::ggcoxdiagnostics(fit, type = type, linear.predictions = type %in%
                                      c("martingale", "deviance")))),
    fn("riskRegression::predictCox", "riskRegression", function(fit, fc) {
      pr <- riskRegression::predictCox(fit, newdata = fc$newdata, times = fc$times,
                                       se = TRUE, type = c("cumhazard", "survival"))
      pr[c("cumhazard", "cumhazard.se", "survival", "survival.se", "times")]
    }, x = TRUE, refused = rr_refused),
    fn("riskRegression::Score", "riskRegression", function(fit, fc) {
      sc <- riskRegression::Score(list(cox = fit), formula = Surv(time, status) ~ 1,
                                  data = fc$data[stats::complete.cases(fc$data[all.vars(fc$formula)]), ],
                                  times = fc$times[2L], metrics = c("auc", "brier"))
      list(auc = sc$AUC$score, brier = sc$Brier$score)
    }, fits = right_censored, x = TRUE, refused = rr_refused),
    fn("pec::predictSurvProb", "pec", function(fit, fc)
      pec::predictSurvProb(fit, newdata = fc$newdata, times = fc$times), x = TRUE,
      refused = rr_refused),
    fn("emmeans::emmeans", "emmeans", function(fit, fc) {
      em <- emmeans::emmeans(fit, fc$variable)
      list(as.data.frame(summary(em)), as.data.frame(summary(emmeans::contrast(em, "pairwise"))))
    }),
    fn("parameters::model_parameters", "parameters", function(fit, fc)
      list(parameters::model_parameters(fit),
           parameters::model_parameters(fit, exponentiate = TRUE))),
    fn("performance::model_performance", "performance", function(fit, fc)
      performance::model_performance(fit)),
    fn("car::Anova", "car", function(fit, fc) {
      # The heading names the test (likelihood-ratio or Wald) and its type;
      # where car falls back on Wald tests it warns, for coxph too.
      lapply(c("II", "III"), function(type) {
        a <- suppressMessages(car::Anova(fit, type = type))
        list(table = as.data.frame(a), heading = attr(a, "heading"))
      })
    }),
    fn("lmtest::coeftest", "lmtest", function(fit, fc)
      unclass(lmtest::coeftest(fit)))
  )
})

skip_without <- function(pkg) {
  skip_if_not(requireNamespace(pkg, quietly = TRUE),
              sprintf("%s is not installed: its functions are not compared on a pelisk fit", pkg))
}

# Each case's pair of fits, made once for the whole file.
downstream_pairs <- new.env()
downstream_pair_of <- function(fc, x) {
  key <- paste(fc$name, x)
  if (is.null(downstream_pairs[[key]]))
    downstream_pairs[[key]] <- if (x) downstream_pair(fc, x = TRUE) else downstream_pair(fc)
  downstream_pairs[[key]]
}

for (entry in downstream_table) {
  test_that(paste(entry$name, "gives on a pelisk fit what it gives on coxph's"), {
    skip_without(entry$pkg)
    # survminer draws some of its plots into grobs: on a null device, so
    # that no Rplots.pdf is left behind.
    grDevices::pdf(NULL)
    withr::defer(grDevices::dev.off())
    for (fc in downstream_fits) {
      if (!is.null(entry$fits) && !fc$name %in% entry$fits) next
      p <- downstream_pair_of(fc, entry$x)
      info <- paste0(entry$name, " on ", fc$name)
      ours <- downstream_run(entry$run, p$pelisk, fc)
      theirs <- downstream_run(entry$run, p$coxph, fc)
      # Where coxph's fit is refused, pelisk's must be refused for the same
      # reason; anywhere else an error is a fault of the comparison itself.
      expect_identical(inherits(theirs$value, "downstream_error"), fc$name %in% entry$refused,
                       info = info)
      expect_equal(ours, theirs, tolerance = 1e-8, info = info)
    }
  })
}

# The packages that are not Debian's, run in a child process whose library
# path starts with their own library.
downstream_extra_table <- list(
  # forestmodel counts person-time from a right-censored response only.
  list(name = "forestmodel::forest_model", pkg = "forestmodel", run = function(fit, fc)
    forestmodel::forest_model(fit), refused = "heart, (start, stop]"),
  list(name = "finalfit::fit2df", pkg = "finalfit", run = function(fit, fc)
    list(finalfit::fit2df(fit), finalfit::fit2df(fit, condense = FALSE))),
  list(name = "modelsummary::modelsummary", pkg = "modelsummary", run = function(fit, fc)
    list(modelsummary::get_estimates(fit), modelsummary::get_gof(fit),
         modelsummary::modelsummary(list(model = fit), output = "data.frame",
                                    exponentiate = TRUE,
                                    statistic = c("std.error", "p.value", "conf.int"))))
)

extra_library <- function() {
  lib <- Sys.getenv("PELISK_EXTRA_LIB")
  if (nzchar(lib) && dir.exists(lib)) normalizePath(lib) else character()
}

# Every (function, fit) of the table above, run once in one child process;
# a package the child cannot load is reported as missing.
downstream_extra_results <- local({
  results <- NULL
  function() {
    if (!is.null(results)) return(results)
    helpers <- list(downstream_pair = downstream_pair, downstream_run = downstream_run,
                    downstream_value = downstream_value, grob_values = grob_values,
                    surv_env = surv_env)
    results <<- callr::r(function(table, fits, helpers) {
      env <- new.env()
      for (nm in names(helpers)) {
        f <- helpers[[nm]]
        if (is.function(f)) environment(f) <- env
        assign(nm, f, envir = env)
      }
      grDevices::pdf(NULL)
      lapply(table, function(entry) {
        if (!requireNamespace(entry$pkg, quietly = TRUE))
          return(list(missing = TRUE))
        lapply(fits, function(fc) {
          p <- env$downstream_pair(fc)
          list(pelisk = env$downstream_run(entry$run, p$pelisk, fc),
               coxph = env$downstream_run(entry$run, p$coxph, fc),
               version = as.character(utils::packageVersion(entry$pkg)))
        })
      })
    }, args = list(table = downstream_extra_table, fits = downstream_fits,
                   helpers = helpers),
    libpath = c(extra_library(), .libPaths()))
    results
  }
})

for (i in seq_along(downstream_extra_table)) {
  entry <- downstream_extra_table[[i]]
  test_that(paste(entry$name, "gives on a pelisk fit what it gives on coxph's"), {
    skip_if_not(requireNamespace("callr", quietly = TRUE),
                sprintf("callr is not installed: %s is not run in a process of its own", entry$pkg))
    res <- downstream_extra_results()[[i]]
    skip_if(isTRUE(res$missing), sprintf(paste(
      "%s is not installed (in PELISK_EXTRA_LIB or the library path; see",
      "tools/install-extra.R): its functions are not compared on a pelisk fit"), entry$pkg))
    for (j in seq_along(downstream_fits)) {
      info <- paste0(entry$name, " on ", downstream_fits[[j]]$name)
      r <- res[[j]]
      expect_identical(inherits(r$coxph$value, "downstream_error"),
                       downstream_fits[[j]]$name %in% entry$refused, info = info)
      expect_equal(r$pelisk, r$coxph, tolerance = 1e-8, info = info)
    }
  })
}
