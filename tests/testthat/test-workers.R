# Fits on worker processes (pelisk_control(workers = )): one local PSOCK
# cluster of three nodes for the file, small blocks so that small data are
# spread over many blocks, strata and ties cross block and node boundaries.

withr::local_package("survival")
cl <- tryCatch(parallel::makeCluster(3L), error = function(e) NULL)
if (is.null(cl)) skip("no local PSOCK cluster can be started")
withr::defer(try(parallel::stopCluster(cl), silent = TRUE), teardown_env())
withr::local_options(pelisk.worker_block_rows = 97L, .local_envir = teardown_env())

workers_data <- function(n = 1500L, seed = 11L) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4),
                  f = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
                  g = sample(1:4, n, replace = TRUE), o = runif(n, -0.5, 0.5))
  d$x3 <- d$x1 - 2 * d$x2
  # Grouped times: many ties, some of them longer than a block.
  d$time <- ceiling(8 * rexp(n, exp(0.5 * d$x1 - 0.4 * d$x2)))
  d$status <- rbinom(n, 1, 0.7)
  d
}
wd <- workers_data()
# A tie of 150 failures at time 1 in stratum 1, longer than a block.
wd$time[wd$g == 1][1:150] <- 1
wd$status[wd$g == 1][1:150] <- 1

on_workers <- function(formula, data, nodes = cl, ...) {
  pelisk(formula, data, control = pelisk_control(workers = nodes), ...)
}

fit_parts <- function(f) list(coef = coef(f), var = vcov(f), loglik = f$loglik,
                              score = f$score, wald = f$wald.test, iter = f$iter)

cases <- list(
  strata_ties_offset = Surv(time, status) ~ x1 + x2 + f + strata(g) + offset(o),
  no_strata = Surv(time, status) ~ x1 + f,
  aliased = Surv(time, status) ~ x1 + x2 + x3 + strata(g),
  one_covariate = Surv(time, status) ~ x2
)

test_that("fits on workers agree with the one-process fit and are the same bits on 1, 2 and 3 nodes", {
  for (nm in names(cases)) {
    f <- cases[[nm]]
    ref <- pelisk(f, wd)
    w3 <- on_workers(f, wd)
    expect_equal(w3$engine, "workers", label = nm)
    # Relative to the larger of the coefficient and its standard error: a
    # coefficient near 0 differs by rounding relative to its own size.
    expect_identical(is.na(coef(w3)), is.na(coef(ref)), label = nm)
    expect_lt(max(abs(coef(w3) - coef(ref)) /
                    pmax(abs(coef(ref)), sqrt(diag(vcov(ref)))), na.rm = TRUE),
              1e-12, label = nm)
    expect_lt(rel_diff(vcov(w3), vcov(ref)), 1e-12, label = nm)
    expect_lt(rel_diff(w3$loglik, ref$loglik), 1e-12, label = nm)
    expect_lt(rel_diff(w3$score, ref$score), 1e-10, label = nm)
    expect_identical(w3$iter, ref$iter, label = nm)
    w1 <- on_workers(f, wd, nodes = cl[1L])
    w2 <- on_workers(f, wd, nodes = cl[c(3L, 1L)])
    expect_identical(fit_parts(w1), fit_parts(w3), label = nm)
    expect_identical(fit_parts(w2), fit_parts(w3), label = nm)
  }
  # Aliased columns as the one-process fit reports them.
  a <- on_workers(cases$aliased, wd)
  expect_true(is.na(coef(a)[["x3"]]))
})

test_that("FORK nodes and parallelly's PSOCK nodes give the same bits as parallel's PSOCK nodes", {
  f <- cases$strata_ties_offset
  ref <- fit_parts(on_workers(f, wd))
  if (.Platform$OS.type == "unix") {
    # The nodes start as copies of this process, with its fitted states
    # and a stale entry of rows: none of it is left once pelisk runs there.
    invisible(residuals(pelisk(f, wd)))
    assign("stale", new.env(), envir = pelisk:::worker_store)
    on.exit(rm(list = "stale", envir = pelisk:::worker_store), add = TRUE)
    inherited <- setdiff(ls(pelisk:::state_cache), c("keys", "count"))
    expect_gt(length(inherited), 0L)
    fork <- parallel::makeCluster(2L, type = "FORK")
    on.exit(parallel::stopCluster(fork), add = TRUE)
    w <- on_workers(f, wd, nodes = fork)
    expect_identical(fit_parts(w), ref)
    left <- parallel::clusterCall(fork, function(old) list(
      states = intersect(old, ls(pelisk:::state_cache)),
      store = ls(pelisk:::worker_store)), inherited)
    for (l in left) {
      expect_identical(l$states, character(0))
      expect_identical(l$store, w$workers$handle$key)
    }
  }
  if (requireNamespace("parallelly", quietly = TRUE)) {
    pl <- parallelly::makeClusterPSOCK(2L, verbose = FALSE)
    on.exit(parallel::stopCluster(pl), add = TRUE)
    expect_identical(fit_parts(on_workers(f, wd, nodes = pl)), ref)
  }
})

test_that("fewer blocks than nodes, and one block, fit as well", {
  small <- wd[1:60, ]
  ref <- pelisk(Surv(time, status) ~ x1 + x2, small)
  withr::local_options(pelisk.worker_block_rows = 40L)
  two <- on_workers(Surv(time, status) ~ x1 + x2, small)
  withr::local_options(pelisk.worker_block_rows = 1000L)
  one <- on_workers(Surv(time, status) ~ x1 + x2, small)
  expect_lt(rel_diff(coef(two), coef(ref)), 1e-12)
  expect_lt(rel_diff(coef(one), coef(ref)), 1e-12)
  expect_lt(rel_diff(vcov(one), vcov(ref)), 1e-12)
})

test_that("each evaluation is four exchanges, and the fit holds nothing per row", {
  f <- on_workers(cases$strata_ties_offset, wd)
  expect_identical(f$trips, 4L * f$evaluations)
  n <- nrow(wd)
  lens <- unlist(rapply(unclass(f), function(v) length(v), how = "unlist"))
  expect_false(any(lens >= n))
  # Beside the baseline hazard tables (one row per distinct time of each
  # stratum) it keeps little.
  expect_lt(as.numeric(object.size(f$workers[setdiff(names(f$workers), "hazards")])), 50000)
  times <- vapply(split(wd$time, wd$g), function(t) length(unique(t)), 1L)
  expect_identical(unname(vapply(f$workers$hazards[["2"]], function(h) length(h$time), 1L)),
                   unname(times))
})

test_that("the rows of a fit that is collected, or that failed, leave the nodes", {
  held <- function(key) unlist(parallel::clusterCall(cl, function(key)
    exists(key, envir = pelisk:::worker_store, inherits = FALSE), key))
  w <- on_workers(cases$no_strata, wd)
  key <- w$workers$handle$key
  expect_identical(held(key), rep(TRUE, 3L))
  rm(w)
  gc()
  keep <- on_workers(cases$no_strata, wd)
  expect_identical(held(key), rep(FALSE, 3L))
  expect_identical(held(keep$workers$handle$key), rep(TRUE, 3L))
})

test_that("the methods after a fit on workers give the one-process results", {
  f <- cases$strata_ties_offset
  ref <- pelisk(f, wd)
  w <- on_workers(f, wd)
  expect_equal(summary(w)$coefficients, summary(ref)$coefficients, tolerance = 1e-12)
  expect_equal(summary(w)$concordance, summary(ref)$concordance, tolerance = 1e-12)
  expect_equal(logLik(w), logLik(ref), tolerance = 1e-12)
  expect_equal(AIC(w), AIC(ref), tolerance = 1e-12)
  expect_equal(confint(w), confint(ref), tolerance = 1e-12)
  expect_output(print(w), sprintf("n= 1500, number of events= %d", ref$nevent))
  # Residuals and predictions of the fitted rows, in the rows' order.
  for (type in c("martingale", "deviance"))
    expect_equal(residuals(w, type = type), residuals(ref, type = type),
                 tolerance = 1e-12, label = type)
  for (type in c("lp", "risk", "expected", "survival"))
    for (reference in c("strata", "sample"))
      expect_equal(predict(w, type = type, reference = reference),
                   predict(ref, type = type, reference = reference),
                   tolerance = 1e-12, label = paste(type, reference))
  expect_error(residuals(w, type = "score"), class = "pelisk_error_model")
  # Standard errors of the fitted rows' linear predictors come from the
  # nodes; those of the expected events need the baseline hazard there too.
  expect_equal(predict(w, se.fit = TRUE), predict(ref, se.fit = TRUE), tolerance = 1e-12)
  expect_error(predict(w, type = "expected", se.fit = TRUE), class = "pelisk_error_model")
  # New data.
  nd <- wd[c(3, 50, 700, 1200), ]
  for (type in c("lp", "risk", "expected", "survival"))
    for (reference in c("strata", "sample"))
      expect_equal(predict(w, nd, type = type, se.fit = TRUE, reference = reference),
                   predict(ref, nd, type = type, se.fit = TRUE, reference = reference),
                   tolerance = 1e-12, label = paste(type, reference))
  expect_equal(predict(w, nd, type = "terms"), predict(ref, nd, type = "terms"),
               tolerance = 1e-12)
  fields <- c("time", "n.risk", "n.event", "n.censor", "surv", "std.err",
              "cumhaz", "lower", "upper", "strata")
  expect_equal(unclass(survfit(w, nd))[fields], unclass(survfit(ref, nd))[fields],
               tolerance = 1e-12)
  expect_equal(unclass(survfit(w, nd, ctype = 1))[fields],
               unclass(survfit(ref, nd, ctype = 1))[fields], tolerance = 1e-12)
  g <- Surv(time, status) ~ x1 + strata(g)
  expect_equal(unclass(survfit(on_workers(g, wd)))[fields],
               unclass(survfit(pelisk(g, wd)))[fields], tolerance = 1e-12)
  # Sequential and nested tables; the sub-models are fitted on the nodes.
  expect_equal(anova(w), anova(ref), tolerance = 1e-10)
  small <- Surv(time, status) ~ x1 + strata(g) + offset(o)
  expect_equal(anova(on_workers(small, wd), w), anova(pelisk(small, wd), ref),
               tolerance = 1e-10)
  expect_error(anova(on_workers(Surv(time, status) ~ x1, wd), w),
               class = "pelisk_error_model")
  expect_equal(anova(pelisk(small, wd), w), anova(pelisk(small, wd), ref),
               tolerance = 1e-10)
})

test_that("nested fits on workers must be of the same rows, not only as many", {
  big <- Surv(time, status) ~ x1 + x2 + strata(g)
  small <- Surv(time, status) ~ x1 + strata(g)
  w <- on_workers(big, wd)
  # The same numbers of rows and events, but other rows; the same rows
  # with the strata or offset of another partition.
  other <- wd
  other$time <- other$time[c(2:nrow(other), 1L)]
  moved <- wd
  moved$g <- moved$g[c(2:nrow(moved), 1L)]
  cases <- list(
    rows = list(fit = on_workers(small, other), pattern = "not on the same rows"),
    strata = list(fit = on_workers(small, moved), pattern = "their strata differ"),
    offset = list(fit = on_workers(update(small, . ~ . + offset(o)), wd),
                  pattern = "their offsets differ"),
    one_process = list(fit = pelisk(small, other), pattern = "not on the same rows"))
  for (nm in names(cases)) {
    expect_identical(c(cases[[nm]]$fit$n, cases[[nm]]$fit$nevent), c(w$n, w$nevent))
    expect_error(anova(cases[[nm]]$fit, w), cases[[nm]]$pattern,
                 class = "pelisk_error_model", info = nm)
  }
  # The same partition under other labels is the same strata.
  relabel <- wd
  relabel$g <- letters[relabel$g]
  expect_equal(anova(on_workers(small, relabel), w)$Chisq,
               anova(pelisk(small, wd), pelisk(big, wd))$Chisq, tolerance = 1e-10)
})

test_that("missing values are padded as for the one-process fit", {
  d <- wd
  d$x1[c(5, 9)] <- NA
  f <- Surv(time, status) ~ x1 + x2
  ref <- pelisk(f, d, na.action = na.exclude)
  w <- on_workers(f, d, na.action = na.exclude)
  expect_equal(residuals(w), residuals(ref), tolerance = 1e-12)
  expect_equal(predict(w), predict(ref), tolerance = 1e-12)
})

test_that("linear predictors spread wider than one shift can take are fitted as in one process", {
  # At the maximum the linear predictors spread over about 600, so every
  # evaluation near it scales each failure time's risk scores by its own
  # risk set's largest.
  set.seed(3)
  n <- 600
  d <- data.frame(x = runif(n, 0, 300), z = rnorm(n), g = sample(1:2, n, replace = TRUE))
  d$time <- round((log(rexp(n)) - 5 * d$x - 0.5 * d$z) / 5)
  d$time <- d$time - min(d$time) + 1
  d$status <- rbinom(n, 1, 0.8)
  f <- Surv(time, status) ~ x + z + strata(g)
  withr::local_options(pelisk.worker_block_rows = 50L)
  ref <- pelisk(f, d)
  w <- on_workers(f, d)
  expect_gt(diff(range(predict(w))), 2 * pelisk:::riskset_band)
  expect_lt(rel_diff(coef(w), coef(ref)), 1e-12)
  expect_lt(rel_diff(w$loglik, ref$loglik), 1e-12)
  # The information is a small difference of large sums here (each risk set
  # is nearly all one row), so the two summation orders differ in more of
  # its digits.
  expect_lt(rel_diff(vcov(w), vcov(ref)), 1e-9)
  expect_identical(fit_parts(on_workers(f, d, nodes = cl[2L])), fit_parts(w))
  # Linear predictors up to 600: residuals agree to 1e-12 of that.
  expect_lt(max(abs(residuals(w) - residuals(ref))), 1e-12 * 600)
  nd <- d[1:3, ]
  expect_equal(predict(w, nd, type = "expected", se.fit = TRUE),
               predict(ref, nd, type = "expected", se.fit = TRUE), tolerance = 1e-9)
  # A start whose risk scores overflow is refused, as in one process.
  expect_error(on_workers(f, d, init = c(10, 0)), class = "pelisk_error_fit")
})

test_that("robust variances on workers take linear predictors spread wider than one shift", {
  # As above, with clusters of rows: each row's score residual is taken at
  # the shift of its last risk set.
  set.seed(3)
  n <- 600
  d <- data.frame(x = runif(n, 0, 300), z = rnorm(n), g = sample(1:2, n, replace = TRUE))
  d$time <- round((log(rexp(n)) - 5 * d$x - 0.5 * d$z) / 5)
  d$time <- d$time - min(d$time) + 1
  d$status <- rbinom(n, 1, 0.8)
  d$cl <- sample(1:40, n, TRUE)
  withr::local_options(pelisk.worker_block_rows = 50L)
  for (f in list(Surv(time, status) ~ x + z + strata(g) + cluster(cl),
                 Surv(time, status) ~ x + z)) {
    ref <- pelisk(f, d, robust = TRUE)
    w <- on_workers(f, d, robust = TRUE)
    expect_gt(diff(range(predict(w))), 2 * pelisk:::riskset_band)
    # (the information is a small difference of large sums, as above)
    for (part in c("var", "naive.var", "wald.test", "rscore"))
      expect_lt(rel_diff(w[[part]], ref[[part]]), 1e-9, label = part)
    w1 <- on_workers(f, d, nodes = cl[2L], robust = TRUE)
    parts <- c("coefficients", "var", "naive.var", "wald.test", "rscore")
    expect_identical(w1[parts], w[parts])
  }
})

test_that("the cluster is checked", {
  expect_error(pelisk_control(workers = list(1, 2)), class = "pelisk_error_argument")
  expect_error(pelisk_control(workers = "localhost"), class = "pelisk_error_argument")
})

test_that("Breslow's ties on workers give the one-process fit, the same bits on one node or three", {
  fo <- Surv(time, status) ~ x1 + x2 + f + strata(g) + offset(o)
  ref <- pelisk(fo, wd, ties = "breslow")
  cx <- coxph(fo, wd, ties = "breslow")
  w3 <- on_workers(fo, wd, ties = "breslow")
  w1 <- on_workers(fo, wd, nodes = cl[1], ties = "breslow")
  expect_identical(fit_parts(w1), fit_parts(w3))
  expect_identical(w3$method, "breslow")
  expect_lt(rel_diff(coef(w3), coef(cx)), 1e-12)
  expect_lt(rel_diff(vcov(w3), vcov(ref)), 1e-12)
  expect_lt(rel_diff(w3$loglik, cx$loglik), 1e-12)
  expect_equal(unname(residuals(w3)), unname(residuals(ref)), tolerance = 1e-10)
  expect_equal(w3$concordance, cx$concordance, tolerance = 1e-12)
  nd <- wd[c(3, 500, 1100), ]
  expect_equal(unclass(survfit(w3, nd))[c("time", "surv", "std.err")],
               unclass(survfit(ref, nd))[c("time", "surv", "std.err")], tolerance = 1e-10)
  expect_equal(predict(w3, nd, type = "expected", se.fit = TRUE),
               predict(ref, nd, type = "expected", se.fit = TRUE), tolerance = 1e-10)
  # The nodes hold Breslow's sums only.
  expect_error(survfit(w3, nd, ctype = 2), "ctype = 1", class = "pelisk_error_model")
})

test_that("what a fit on workers does not take is refused by name", {
  d <- wd[1:300, ]
  d$wt <- runif(300, 0.5, 2)
  d$start <- 0
  refused <- list(
    formula = function() on_workers(Surv(start, time, status) ~ x1 + strata(f) * x2, d))
  for (arg in names(refused)) {
    e <- expect_error(refused[[arg]](), class = "pelisk_error_argument", label = arg)
    expect_identical(e$arg, arg, label = arg)
  }
  expect_warning(f <- on_workers(Surv(time, status) ~ x1, d, x = TRUE, model = TRUE),
                 class = "pelisk_warning_argument")
  expect_false("x" %in% names(f))
  expect_false("model" %in% names(f))
})

# The one-process tests' cases of case weights and robust variances
# (test-weights.R, test-robust.R), run on the workers: lung's 228 rows are
# three blocks of 97 rows, so strata, ties and clusters cross blocks and
# nodes.
lung_w <- local({
  set.seed(11)
  transform(lung, w = runif(nrow(lung), 0.5, 2), w2 = sample(1:3, nrow(lung), TRUE),
            id2 = (seq_len(nrow(lung)) + 1L) %/% 2L)
})
worker_case <- function(name, ...) list(name = name, args = eval(substitute(alist(...))))
worker_cases <- list(
  worker_case("whole-number weights, Efron",
              Surv(time, status) ~ age + sex + ph.ecog, weights = w2),
  worker_case("whole-number weights, Breslow, strata",
              Surv(time, status) ~ age + ph.ecog + strata(sex), weights = w2,
              ties = "breslow"),
  worker_case("fractional weights: the rows are the clusters",
              Surv(time, status) ~ age + sex, weights = w),
  worker_case("cluster(inst), rows with NA inst left out",
              Surv(time, status) ~ age + sex + cluster(inst)),
  worker_case("robust = TRUE: each row its own cluster",
              Surv(time, status) ~ age + sex + ph.ecog, robust = TRUE),
  worker_case("an id of two rows each, robust",
              Surv(time, status) ~ age + sex, id = id2, robust = TRUE),
  worker_case("strata, a cluster, init and an offset",
              Surv(time, status) ~ age + offset(0.3 * sex) + ph.karno + strata(sex) +
                cluster(inst), init = c(0.01, -0.02)),
  worker_case("weights, a cluster, Breslow ties and init",
              Surv(time, status) ~ age + sex + cluster(inst), weights = w,
              ties = "breslow", init = c(0.01, -0.2)),
  worker_case("an aliased column beside the cluster",
              Surv(time, status) ~ age + sex + I(age + sex) + cluster(inst))
)
case_fit <- function(case, control = pelisk_control()) {
  eval(as.call(c(quote(pelisk), case$args, list(data = quote(lung_w),
                                                control = control))))
}
robust_parts <- function(f) c(fit_parts(f), list(naive = f$naive.var, rscore = f$rscore))

test_that("weighted and robust fits on workers are the one-process fits, the same bits on any nodes", {
  for (case in worker_cases) {
    nm <- case$name
    ref <- case_fit(case)
    w3 <- case_fit(case, pelisk_control(workers = cl))
    expect_identical(is.null(w3$naive.var), is.null(ref$naive.var), label = nm)
    for (part in c("coefficients", "var", "naive.var", "loglik", "score",
                   "wald.test", "rscore"))
      expect_lt(rel_diff(w3[[part]], ref[[part]], floor = 1e-8), 1e-12,
                label = paste(nm, part))
    expect_identical(w3$nevent, ref$nevent, label = nm)
    expect_identical(w3$iter, ref$iter, label = nm)
    w1 <- case_fit(case, pelisk_control(workers = cl[1L]))
    w2 <- case_fit(case, pelisk_control(workers = cl[c(3L, 1L)]))
    expect_identical(robust_parts(w1), robust_parts(w3), label = nm)
    expect_identical(robust_parts(w2), robust_parts(w3), label = nm)
  }
  # And coxph's numbers, on one case of each kind.
  for (case in worker_cases[c(2, 3, 7)]) {
    cx <- eval(as.call(c(quote(coxph), case$args, list(data = quote(lung_w)))))
    w3 <- case_fit(case, pelisk_control(workers = cl))
    expect_lt(rel_diff(coef(w3), coef(cx)), 1e-8, label = case$name)
    expect_lt(rel_diff(vcov(w3), vcov(cx)), 1e-7, label = case$name)
  }
})

test_that("the methods after a weighted fit on workers give the one-process results", {
  f <- Surv(time, status) ~ x1 + x2 + f + strata(g) + offset(o)
  d <- wd
  set.seed(3)
  d$w <- sample(1:4, nrow(d), TRUE)
  ref <- pelisk(f, d, weights = w)
  w <- pelisk(f, d, weights = w, control = pelisk_control(workers = cl))
  expect_equal(summary(w)$coefficients, summary(ref)$coefficients, tolerance = 1e-12)
  # The concordance counts its pairs with the case weights.
  expect_equal(w$concordance, ref$concordance, tolerance = 1e-12)
  expect_false(isTRUE(all.equal(w$concordance, pelisk(f, d)$concordance)))
  for (type in c("martingale", "deviance"))
    expect_equal(residuals(w, type = type), residuals(ref, type = type),
                 tolerance = 1e-12, label = type)
  nd <- d[c(3, 50, 700, 1200), ]
  for (type in c("lp", "expected", "survival"))
    expect_equal(predict(w, nd, type = type, se.fit = TRUE),
                 predict(ref, nd, type = type, se.fit = TRUE),
                 tolerance = 1e-12, label = type)
  fields <- c("time", "n.risk", "n.event", "n.censor", "surv", "std.err",
              "cumhaz", "lower", "upper", "strata")
  for (ctype in 1:2)
    expect_equal(unclass(survfit(w, nd, ctype = ctype))[fields],
                 unclass(survfit(ref, nd, ctype = ctype))[fields],
                 tolerance = 1e-12, label = ctype)
  expect_equal(anova(w), anova(ref), tolerance = 1e-10)
  # A weighted robust fit answers for new data once its nodes are gone,
  # with its robust variance.
  own <- parallel::makeCluster(2L)
  g0 <- Surv(time, status) ~ x1 + x2 + strata(f) + cluster(g)
  rw <- pelisk(g0, d, weights = w, control = pelisk_control(workers = own))
  parallel::stopCluster(own)
  r1 <- pelisk(g0, d, weights = w)
  expect_equal(vcov(rw), vcov(r1), tolerance = 1e-12)
  expect_equal(predict(rw, nd, type = "expected", se.fit = TRUE),
               predict(r1, nd, type = "expected", se.fit = TRUE), tolerance = 1e-12)
  expect_equal(summary(survfit(rw, nd))$table, summary(survfit(r1, nd))$table,
               tolerance = 1e-12)
  # A robust fit has no likelihood-ratio table, as in one process.
  g <- Surv(time, status) ~ x1 + x2 + cluster(g)
  expect_error(anova(pelisk(g, d, weights = w, control = pelisk_control(workers = cl))),
               class = "pelisk_error_model")
})

# Faults: the node's own namespace is changed so that a step of the fit
# fails there; each ends the fit with a classed error naming the node, and
# the nodes left are used again.
on_node <- function(k, fun, ...) parallel::clusterCall(cl[k], fun, ...)
break_on_node <- function(k, name, replacement) {
  on_node(k, function(name, replacement) {
    ns <- asNamespace("pelisk")
    if (!exists(paste0("saved_", name), globalenv()))
      assign(paste0("saved_", name), get(name, ns), globalenv())
    utils::assignInNamespace(name, replacement, "pelisk")
    TRUE
  }, name, replacement)
}
mend_on_node <- function(k, name) {
  on_node(k, function(name) {
    utils::assignInNamespace(name, get(paste0("saved_", name), globalenv()), "pelisk")
    TRUE
  }, name)
}

test_that("a reply with another node's token or blocks, or from another process, is refused", {
  f <- cases$no_strata
  w <- on_workers(f, wd)
  swapped <- w
  swapped$workers$handle$pool$cl <- w$workers$handle$pool$cl[c(2L, 1L, 3L)]
  e <- expect_error(residuals(swapped), class = "pelisk_error_worker")
  expect_identical(e$fault, "token")
  expect_identical(e$worker, 1L)
  # A reply from a process other than the one the rows were sent to.
  other <- w
  other$workers$handle$pool$pid[2L] <- other$workers$handle$pool$pid[2L] + 1L
  e <- expect_error(residuals(other), class = "pelisk_error_worker")
  expect_identical(e$fault, "token")
  expect_identical(e$worker, 2L)
  expect_match(conditionMessage(e), "came from process")
  # A node whose entry was replaced under the same key.
  key <- w$workers$handle$key
  on_node(3L, function(key) {
    e <- get(key, envir = pelisk:::worker_store)
    e$token <- "forged"
    TRUE
  }, key)
  e <- expect_error(predict(w), class = "pelisk_error_worker")
  expect_identical(e$fault, "token")
  expect_identical(e$worker, 3L)
  on_node(2L, function(key) { rm(list = key, envir = pelisk:::worker_store); TRUE }, key)
  e <- expect_error(residuals(w), class = "pelisk_error_worker")
  expect_true(e$fault %in% c("token", "missing"))
})

test_that("a node that fails, stalls or dies stops the fit with a classed error", {
  f <- cases$strata_ties_offset
  good <- on_workers(f, wd)
  # An error on node 2 while the information is formed.
  break_on_node(2L, "wcrossprod", function(...) stop("out of memory"))
  e <- expect_error(on_workers(f, wd), class = "pelisk_error_worker")
  expect_identical(e$worker, 2L)
  expect_identical(e$fault, "error")
  expect_identical(e$doing, "forming the information")
  expect_match(conditionMessage(e), "worker 2 .*out of memory")
  mend_on_node(2L, "wcrossprod")
  expect_identical(fit_parts(on_workers(f, wd)), fit_parts(good))
  # A node that does not reply in time; its late reply is dropped later.
  break_on_node(1L, "wk_cols", function(b, cols) { Sys.sleep(3); b$xs })
  withr::with_options(list(pelisk.worker_timeout = 1), {
    e <- expect_error(on_workers(f, wd), class = "pelisk_error_worker")
  })
  expect_identical(e$fault, "timeout")
  expect_identical(e$worker, 1L)
  expect_match(conditionMessage(e), "interrupted, and the cluster can be used again")
  mend_on_node(1L, "wk_cols")
  # The cluster answers the user's own calls with their own values, at
  # once and after the stalled call would have ended.
  expect_identical(parallel::parLapply(cl, 1:6, function(i) i * 10),
                   as.list(1:6 * 10))
  Sys.sleep(3)
  expect_identical(parallel::clusterCall(cl, function() "mine"), as.list(rep("mine", 3)))
  expect_identical(fit_parts(on_workers(f, wd)), fit_parts(good))
  # Node 3 ends its process in the middle of the first evaluation.
  break_on_node(3L, "wk_cols", function(b, cols) quit(save = "no"))
  e <- expect_error(on_workers(f, wd), class = "pelisk_error_worker")
  expect_identical(e$worker, 3L)
  expect_identical(e$fault, "died")
  expect_identical(e$doing, "forming the linear predictor")
  # The session and the nodes left go on: the same fit on two nodes.
  expect_identical(fit_parts(on_workers(f, wd, nodes = cl[1:2])), fit_parts(good))
  # A node killed between the fit and a method.
  w <- on_workers(f, wd, nodes = cl[1:2])
  tools::pskill(w$workers$handle$pool$pid[2L], tools::SIGKILL)
  e <- expect_error(residuals(w), class = "pelisk_error_worker")
  expect_identical(e$worker, 2L)
  expect_identical(e$fault, "died")
  expect_equal(unname(coef(on_workers(f, wd, nodes = cl[1L]))), unname(coef(good)))
})

test_that("the default blocks are fixed in rows and keep every tie of failures whole", {
  withr::local_options(pelisk.worker_block_rows = NULL)
  rows <- pelisk:::worker_block_rows()
  set.seed(5)
  n <- 3L * rows + 1000L
  # Few distinct times, so that ties of tens of thousands of failures (and
  # censored rows among them) lie across every boundary of `rows` rows.
  time <- sample.int(25L, n, replace = TRUE)
  status <- rbinom(n, 1, 0.8)
  st <- rep(1:2, length.out = n)
  des <- cox_design(time, status, st)
  ix <- pelisk:::riskset_index(des)
  starts <- pelisk:::worker_block_starts(ix, n, rows)
  expect_identical(length(starts), 4L)
  expect_identical(starts[1L], 1L)
  # Each boundary is the one every `rows` rows or later, past a tie.
  expect_true(all(starts[-1L] >= seq_len(3L) * rows + 1L))
  expect_true(all(starts[-1L] < seq_len(3L) * rows + 1L + 0.1 * rows))
  block <- findInterval(seq_len(n), starts)
  o <- des$order
  fail <- status[o] == 1
  key <- paste(st[o], time[o])[fail]
  expect_true(all(tapply(block[fail], key, function(b) length(unique(b))) == 1L))
})

test_that("data without events are a warning and NA coefficients, as in one process", {
  d <- wd
  d$status <- 0
  fo <- Surv(time, status) ~ x1 + f + strata(g)
  expect_warning(ref <- pelisk(fo, d), "no events", class = "pelisk_warning_data")
  expect_warning(ours <- on_workers(fo, d), "no events", class = "pelisk_warning_data")
  expect_identical(coef(ours), coef(ref))
  expect_identical(vcov(ours), vcov(ref))
  expect_identical(ours$loglik, ref$loglik)
  expect_identical(c(ours$n, ours$nevent), c(ref$n, ref$nevent))
})

test_that("a weighted fit without events on workers keeps the weights as given, as in one process", {
  d <- wd
  d$status <- 0
  # Weights above weight_band: the fit runs on them scaled by a power of two.
  set.seed(7)
  d$w <- runif(nrow(d), 1000, 4000)
  fo <- Surv(time, status) ~ x1 + strata(g)
  ref <- suppressWarnings(pelisk(fo, d, weights = w))
  ours <- suppressWarnings(pelisk(fo, d, weights = w,
                                  control = pelisk_control(workers = cl)))
  expect_identical(coef(ours), coef(ref))
  expect_identical(survfit(ours)$n.risk, survfit(ref)$n.risk)
})

test_that("a node whose late reply cannot be drained leaves a cluster pelisk refuses", {
  own <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(own))
  f <- Surv(time, status) ~ x1 + strata(g)
  good <- on_workers(f, wd, nodes = own)
  # Node 2 runs past the timeout with interrupts held off, so that neither
  # the interrupt nor a probe reaches it in time.
  parallel::clusterCall(own[2], function() {
    suppressMessages(trace("wk_cols", quote(suspendInterrupts({
      until <- Sys.time() + 4
      while (Sys.time() < until) NULL
    })),
                           where = asNamespace("pelisk"), print = FALSE))
    NULL
  })
  withr::with_options(list(pelisk.worker_timeout = 1, pelisk.worker_drain_wait = 1), {
    e <- expect_error(on_workers(f, wd, nodes = own), class = "pelisk_error_worker")
  })
  expect_identical(e$fault, "timeout")
  expect_true(isTRUE(e$restart))
  expect_match(conditionMessage(e), "the cluster must be restarted")
  # pelisk uses it no more, for a fit or for a fit made on it before.
  e <- expect_error(on_workers(f, wd, nodes = own), "restart the cluster",
                    class = "pelisk_error_worker")
  expect_identical(e$fault, "restart")
  expect_error(residuals(good), "restart the cluster", class = "pelisk_error_worker")
  Sys.sleep(3)
})

test_that("a fit on workers stands alone once its cluster has stopped, and in another session", {
  own <- parallel::makeCluster(2L)
  fo <- Surv(time, status) ~ x1 + x2 + f + strata(g)
  w <- on_workers(fo, wd, nodes = own)
  small <- on_workers(Surv(time, status) ~ x1 + strata(g), wd, nodes = own)
  parallel::stopCluster(own)
  ref <- pelisk(fo, wd)
  cx <- coxph(fo, wd)
  nd <- wd[c(1, 40, 700, 1200), ]
  # What it answers from itself: compared with the one-process fit here and
  # with what a fresh R process makes of the saved fit.
  answers <- function(fit, nd) {
    out <- list(summary = summary(fit)$coefficients, confint = confint(fit),
                concordance = fit$concordance,
                survfit = unclass(survfit(fit, nd))[c("time", "surv", "std.err",
                                                       "cumhaz", "n.risk")])
    for (type in c("lp", "risk", "expected", "terms", "survival"))
      for (se in c(FALSE, TRUE))
        out[[paste(type, se)]] <- predict(fit, nd, type = type, se.fit = se)
    out
  }
  here <- answers(w, nd)
  expect_equal(here, answers(ref, nd), tolerance = 1e-10)
  expect_equal(w$concordance, cx$concordance, tolerance = 1e-12)
  expect_output(print(summary(w)), "Concordance= 0")
  expect_equal(anova(small, w), anova(pelisk(Surv(time, status) ~ x1 + strata(g), wd), ref),
               tolerance = 1e-10)
  # What has a value per row needs the nodes, and says so.
  for (call in list(quote(residuals(w)), quote(predict(w)), quote(cox_zph(w)),
                    quote(anova(w)))) {
    e <- expect_error(eval(call), "needs the nodes that hold the rows",
                      class = "pelisk_error_worker")
    expect_identical(e$fault, "gone")
  }
  saved <- tempfile(fileext = ".rds")
  got <- tempfile(fileext = ".rds")
  on.exit(unlink(c(saved, got)))
  saveRDS(list(fit = w, nd = nd, answers = answers), saved)
  code <- sprintf(paste(
    "suppressMessages(library(survival)); x <- readRDS('%s');",
    "e <- tryCatch(residuals(x$fit), error = function(e) e);",
    "saveRDS(list(answers = x$answers(x$fit, x$nd), fault = e$fault,",
    "class = class(e)), '%s')"), saved, got)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                    stdout = FALSE, stderr = FALSE, timeout = 120)
  expect_identical(status, 0L)
  there <- readRDS(got)
  expect_identical(there$answers, here)
  expect_identical(there$fault, "gone")
  expect_true("pelisk_error_worker" %in% there$class)
})

# (start, stop] data: a table of test-counting.R's cases, each fitted on the
# workers and in one process.  Blocks of 97 rows cut every data set into
# several, so that strata, ties and the rows at risk at a time (which reach
# back over earlier blocks through their starts) cross blocks and nodes.
# A cluster of their own: the tests of faults above leave `cl` with nodes
# that were stopped.
ccl <- parallel::makeCluster(3L)
withr::defer(try(parallel::stopCluster(ccl), silent = TRUE), teardown_env())
local({
  lung3 <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])
  lung_split <<- survSplit(Surv(time, status) ~ ., data = lung3,
                           cut = c(90, 180, 365, 500), episode = "episode")
  episodes <<- episodes_data()
  episodes_dbl <<- transform(episodes, start = start / 7, stop = stop / 7)
  episodes_na <<- episodes
  episodes_na$z[c(3, 40, 41, 200)] <<- NA
  episodes_na$x1[c(77, 150)] <<- NA
})
counting_case <- function(name, data, ...)
  list(name = name, data = data, args = eval(substitute(alist(...))))
counting_cases <- list(
  counting_case("heart", quote(heart),
                Surv(start, stop, event) ~ age + year + surgery + transplant),
  counting_case("heart, breslow", quote(heart),
                Surv(start, stop, event) ~ age + year + surgery + transplant,
                ties = "breslow"),
  counting_case("lung split, strata(sex)", quote(lung_split),
                Surv(tstart, time, status) ~ age + ph.ecog + strata(sex)),
  counting_case("episodes, weights, strata, integer days", quote(episodes),
                Surv(start, stop, event) ~ x1 + x2 + z + strata(g), weights = w,
                robust = FALSE),
  counting_case("episodes, weights, strata, breslow", quote(episodes),
                Surv(start, stop, event) ~ x1 + x2 + z + strata(g), weights = w,
                ties = "breslow", robust = FALSE),
  counting_case("episodes, weights, double times", quote(episodes_dbl),
                Surv(start, stop, event) ~ x1 + x2 + z, weights = w, robust = FALSE),
  counting_case("episodes, offset, strata, init", quote(episodes),
                Surv(start, stop, event) ~ x1 + z + offset(0.3 * x2) + strata(g),
                init = c(0.2, -0.1)),
  counting_case("episodes, NA rows, na.exclude, breslow", quote(episodes_na),
                Surv(start, stop, event) ~ x1 + x2 + z + strata(g), weights = w,
                na.action = na.exclude, ties = "breslow", robust = FALSE),
  counting_case("episodes, an aliased column", quote(episodes),
                Surv(start, stop, event) ~ x1 + x2 + I(x1 + x2) + strata(g)),
  counting_case("episodes, non-integer weights: coxph's robust variance by subject",
                quote(episodes), Surv(start, stop, event) ~ x1 + x2 + z + strata(g),
                weights = w, id = id),
  counting_case("heart, cluster(id), Breslow, an offset and init", quote(heart),
                Surv(start, stop, event) ~ age + year + transplant + offset(0.2 * surgery) +
                  cluster(id), ties = "breslow", init = c(0.01, 0, 0))
)
counting_fit <- function(case, control = pelisk_control()) {
  eval(as.call(c(quote(pelisk), case$args, list(data = case$data, control = control))))
}

test_that("(start, stop] fits on workers are the one-process fits, the same bits on any nodes", {
  for (case in counting_cases) {
    nm <- case$name
    ref <- counting_fit(case)
    w3 <- counting_fit(case, pelisk_control(workers = ccl))
    expect_identical(w3$engine, "workers", label = nm)
    expect_identical(is.na(coef(w3)), is.na(coef(ref)), label = nm)
    expect_identical(is.null(w3$naive.var), is.null(ref$naive.var), label = nm)
    for (part in c("coefficients", "var", "naive.var", "loglik", "score",
                   "wald.test", "rscore"))
      expect_lt(rel_diff(w3[[part]], ref[[part]], floor = 1e-8), 1e-12,
                label = paste(nm, part))
    expect_identical(c(w3$n, w3$nevent, w3$iter), c(ref$n, ref$nevent, ref$iter),
                     label = nm)
    w1 <- counting_fit(case, pelisk_control(workers = ccl[1L]))
    w2 <- counting_fit(case, pelisk_control(workers = ccl[c(3L, 1L)]))
    expect_identical(robust_parts(w1), robust_parts(w3), label = nm)
    expect_identical(robust_parts(w2), robust_parts(w3), label = nm)
  }
  # And coxph's numbers, on a case of each kind of ties.
  for (case in counting_cases[c(2, 4, 11)]) {
    cx <- eval(as.call(c(quote(coxph), case$args, list(data = case$data))))
    w3 <- counting_fit(case, pelisk_control(workers = ccl))
    expect_lt(rel_diff(coef(w3), coef(cx)), 1e-8, label = case$name)
    expect_lt(rel_diff(vcov(w3), vcov(cx)), 1e-7, label = case$name)
  }
})

test_that("the methods after a (start, stop] fit on workers give the one-process results, and stand alone", {
  own <- parallel::makeCluster(2L)
  on.exit(try(parallel::stopCluster(own), silent = TRUE))
  for (case in counting_cases[c(3, 4, 7)]) {
    nm <- case$name
    ref <- counting_fit(case)
    w <- counting_fit(case, pelisk_control(workers = own))
    expect_equal(summary(w)$coefficients, summary(ref)$coefficients,
                 tolerance = 1e-12, label = nm)
    expect_equal(w$concordance, ref$concordance, tolerance = 1e-12, label = nm)
    for (type in c("martingale", "deviance"))
      expect_equal(residuals(w, type = type), residuals(ref, type = type),
                   tolerance = 1e-12, label = paste(nm, type))
    expect_equal(predict(w, type = "expected"), predict(ref, type = "expected"),
                 tolerance = 1e-12, label = nm)
    expect_equal(anova(w), anova(ref), tolerance = 1e-10, label = nm)
  }
  case <- counting_cases[[4]]
  ref <- counting_fit(case)
  w <- counting_fit(case, pelisk_control(workers = own))
  sub <- counting_fit(list(data = case$data, args = replace(case$args, 1L,
    list(Surv(start, stop, event) ~ x1 + strata(g)))), pelisk_control(workers = own))
  expect_equal(anova(sub, w), anova(counting_fit(list(data = case$data,
    args = replace(case$args, 1L, list(Surv(start, stop, event) ~ x1 + strata(g))))), ref),
    tolerance = 1e-10)
  # Once the nodes are gone: new data, and the curves' numbers at risk
  # counted from the rows' starts and stops.
  parallel::stopCluster(own)
  nd <- episodes[c(2, 40, 300), ]
  for (type in c("lp", "risk", "expected", "survival"))
    expect_equal(predict(w, nd, type = type, se.fit = TRUE),
                 predict(ref, nd, type = type, se.fit = TRUE),
                 tolerance = 1e-12, label = type)
  fields <- c("time", "n.risk", "n.event", "n.censor", "surv", "std.err",
              "cumhaz", "strata")
  for (ctype in 1:2)
    expect_equal(unclass(survfit(w, nd, ctype = ctype))[fields],
                 unclass(survfit(ref, nd, ctype = ctype))[fields],
                 tolerance = 1e-12, label = ctype)
  expect_error(residuals(w), class = "pelisk_error_worker")
})

test_that("the curves of weighted fits with an offset are at the weighted mean offset, as in one process", {
  # (a cluster of its own: the tests above leave faulted nodes behind)
  cl2 <- parallel::makeCluster(2L)
  withr::defer(parallel::stopCluster(cl2))
  lw <- lung[!is.na(lung$ph.ecog), ]
  lw$w <- rep(1:3, length.out = nrow(lw))
  ep <- survSplit(Surv(time, status) ~ ., data = lw, cut = c(150, 400),
                  episode = "ep")
  cases <- list(
    right = list(f = Surv(time, status) ~ age + ph.ecog + strata(sex) +
                   offset(0.01 * age), d = lw),
    counting = list(f = Surv(tstart, time, status) ~ age + ph.ecog +
                      strata(sex) + offset(0.01 * age), d = ep))
  for (nm in names(cases)) {
    k <- cases[[nm]]
    one <- pelisk(k$f, k$d, weights = w)
    wk <- pelisk(k$f, k$d, weights = w, control = pelisk_control(workers = cl2))
    ref <- coxph(k$f, k$d, weights = w)
    nd <- k$d[c(3, 40), ]
    for (centered in c(TRUE, FALSE))
      expect_equal(basehaz(wk, centered = centered)$hazard,
                   basehaz(ref, centered = centered)$hazard,
                   tolerance = 1e-12, info = nm)
    expect_equal(survfit(wk, newdata = nd)$surv, survfit(one, newdata = nd)$surv,
                 tolerance = 1e-12, info = nm)
    expect_equal(survfit(wk)$cumhaz, survfit(one)$cumhaz, tolerance = 1e-12,
                 info = nm)
  }
})
