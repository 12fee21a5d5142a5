# Fits on workers of continuous times: nearly every time is a failure time
# of its own, so that a block's sums over its failure times are taken along
# short runs of rows (a failure and the censored rows after it), with a few
# ties of failures among them, and the baseline hazard table has a row per
# row of the data.  One local PSOCK cluster of three nodes, blocks of 53
# rows, so that strata and ties cross block and node boundaries.

withr::local_package("survival")
cl <- tryCatch(parallel::makeCluster(3L), error = function(e) NULL)
if (is.null(cl)) skip("no local PSOCK cluster can be started")
withr::defer(try(parallel::stopCluster(cl), silent = TRUE), teardown_env())
withr::local_options(pelisk.worker_block_rows = 53L, .local_envir = teardown_env())

continuous_data <- function(n = 1200L, seed = 21L) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4), g = sample(1:3, n, replace = TRUE),
                  o = runif(n, -0.3, 0.3), w = runif(n, 0.5, 2))
  d$time <- rexp(n, exp(0.5 * d$x1 - 0.4 * d$x2))
  d$status <- rbinom(n, 1, 0.75)
  # Ties of two and three failures, and censored rows at a failure's time.
  tied <- matrix(sample(n, 120L), ncol = 3L)
  d$status[tied[, 1:2]] <- 1L
  d$time[tied[, 2L]] <- d$time[tied[, 1L]]
  d$time[tied[1:10, 3L]] <- d$time[tied[1:10, 1L]]
  d$status[tied[1:10, 3L]] <- 1L
  d$time[tied[11:40, 3L]] <- d$time[tied[11:40, 1L]]
  d$status[tied[11:40, 3L]] <- 0L
  d
}
cd <- continuous_data()

continuous_cases <- list(
  list(name = "strata, offset", weighted = FALSE, ties = "efron",
       formula = Surv(time, status) ~ x1 + x2 + strata(g) + offset(o)),
  list(name = "weighted, strata", weighted = TRUE, ties = "efron",
       formula = Surv(time, status) ~ x1 + x2 + strata(g)),
  list(name = "Breslow", weighted = FALSE, ties = "breslow",
       formula = Surv(time, status) ~ x1 + x2),
  list(name = "weighted Breslow, strata", weighted = TRUE, ties = "breslow",
       formula = Surv(time, status) ~ x1 + strata(g))
)

fit_continuous <- function(case, nodes) {
  control <- if (is.null(nodes)) pelisk_control() else pelisk_control(workers = nodes)
  if (case$weighted) pelisk(case$formula, cd, weights = w, ties = case$ties, control = control)
  else pelisk(case$formula, cd, ties = case$ties, control = control)
}

test_that("fits of continuous times on workers are the one-process fits, the same bits on any nodes", {
  for (case in continuous_cases) {
    ref <- fit_continuous(case, NULL)
    w3 <- fit_continuous(case, cl)
    expect_equal(w3$engine, "workers", label = case$name)
    expect_lt(rel_diff(coef(w3), coef(ref)), 1e-12, label = case$name)
    expect_lt(rel_diff(vcov(w3), vcov(ref)), 1e-12, label = case$name)
    expect_lt(rel_diff(w3$loglik, ref$loglik), 1e-12, label = case$name)
    expect_identical(w3$iter, ref$iter, label = case$name)
    parts <- function(f) list(coef(f), vcov(f), f$loglik, f$score, f$workers$hazards)
    expect_identical(parts(fit_continuous(case, cl[1L])), parts(w3), label = case$name)
    expect_identical(parts(fit_continuous(case, cl[c(3L, 1L)])), parts(w3), label = case$name)
    # The curves for new data come from the hazard table the fit keeps.
    nd <- data.frame(x1 = c(-1, 0.5), x2 = c(0, 1), g = c(1, 3), o = 0)
    s1 <- survfit(ref, newdata = nd)
    s3 <- survfit(w3, newdata = nd)
    for (k in c("time", "n.risk", "n.event", "n.censor"))
      expect_equal(s3[[k]], s1[[k]], tolerance = 1e-13, label = paste(case$name, k))
    expect_lt(rel_diff(s3$surv, s1$surv), 1e-12, label = case$name)
    expect_lt(rel_diff(s3$std.err, s1$std.err), 1e-10, label = case$name)
  }
})
