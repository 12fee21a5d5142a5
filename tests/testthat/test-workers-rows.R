# How a fit on workers sends its rows (shared files on one machine, or the
# nodes' connections) and the concordance it counts where the rows are: one
# local PSOCK cluster of three nodes, blocks of 61 rows, so that strata,
# ties of failure times and ties of linear predictors cross block and node
# boundaries.

withr::local_package("survival")
cl <- tryCatch(parallel::makeCluster(3L), error = function(e) NULL)
if (is.null(cl)) skip("no local PSOCK cluster can be started")
withr::defer(try(parallel::stopCluster(cl), silent = TRUE), teardown_env())
withr::local_options(pelisk.worker_block_rows = 61L, .local_envir = teardown_env())

rows_data <- function(n = 900L, seed = 5L) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.5),
                  f = factor(sample(c("a", "b", "c"), n, replace = TRUE)),
                  g = sample(1:3, n, replace = TRUE), o = runif(n, -0.3, 0.3),
                  w = sample(1:3, n, replace = TRUE))
  # Few distinct times: censored rows share their times with failures, and
  # the stratum of each block goes on in the next ones.
  d$time <- ceiling(6 * rexp(n, exp(0.4 * d$x1 - 0.5 * d$x2)))
  d$status <- rbinom(n, 1, 0.6)
  d
}
rd <- rows_data()
# A tie of 80 failures in stratum 2, longer than a block.
rd$time[rd$g == 2][1:80] <- 2
rd$status[rd$g == 2][1:80] <- 1

fit_on <- function(formula, weighted, nodes = cl, share = TRUE) {
  withr::local_options(pelisk.worker_share = share)
  control <- if (!is.null(nodes)) pelisk_control(workers = nodes) else pelisk_control()
  if (weighted) pelisk(formula, rd, weights = w, control = control)
  else pelisk(formula, rd, control = control)
}

rows_cases <- list(
  list(name = "strata, offset, a factor", weighted = FALSE,
       formula = Surv(time, status) ~ x1 + x2 + f + strata(g) + offset(o)),
  list(name = "weighted, strata", weighted = TRUE,
       formula = Surv(time, status) ~ x1 + f + strata(g)),
  # Linear predictors of six values only: most pairs are tied on them.
  list(name = "tied linear predictors, strata", weighted = FALSE,
       formula = Surv(time, status) ~ x2 + f + strata(g)),
  list(name = "tied linear predictors, weighted, no strata", weighted = TRUE,
       formula = Surv(time, status) ~ x2 + f)
)

test_that("rows sent through files or through the nodes' connections give the same fit", {
  for (case in rows_cases) {
    files <- fit_on(case$formula, case$weighted)
    sockets <- fit_on(case$formula, case$weighted, share = FALSE)
    for (part in c("coefficients", "var", "loglik", "score", "iter", "concordance"))
      expect_identical(sockets[[part]], files[[part]], label = paste(case$name, part))
    ref <- fit_on(case$formula, case$weighted, nodes = NULL)
    # Relative to the larger of the coefficient and its standard error.
    expect_lt(max(abs(coef(files) - coef(ref)) /
                    pmax(abs(coef(ref)), sqrt(diag(vcov(ref))))), 1e-12, label = case$name)
    expect_equal(residuals(files), residuals(ref), tolerance = 1e-12, label = case$name)
  }
})

test_that("the concordance at the fit counts the pairs across blocks and nodes as one process does", {
  for (case in rows_cases) {
    ref <- fit_on(case$formula, case$weighted, nodes = NULL)$concordance
    fits <- list(fit_on(case$formula, case$weighted),
                 fit_on(case$formula, case$weighted, nodes = cl[1L]),
                 fit_on(case$formula, case$weighted, nodes = cl[c(3L, 1L)]))
    got <- fits[[1L]]$concordance
    counts <- c("concordant", "discordant", "tied.x", "tied.y", "tied.xy")
    # Whole-number weights: the counts are exact.
    expect_identical(got[counts], ref[counts], label = case$name)
    expect_lt(rel_diff(got, ref), 1e-12, label = case$name)
    # From the rows fetched back, as concordance() counts them.
    expect_lt(rel_diff(got, pelisk:::concordance_seven(concordance(fits[[1L]]))), 1e-12,
              label = case$name)
    expect_identical(fits[[2L]]$concordance, got, label = case$name)
    expect_identical(fits[[3L]]$concordance, got, label = case$name)
  }
  # The tied case does tie: its counts are not all of distinct scores.
  expect_gt(fit_on(rows_cases[[3L]]$formula, FALSE)$concordance[["tied.x"]], 0)
})

test_that("the rows shared through files stay private to the user and are removed after the fit", {
  share <- tempfile("share-")
  dir.create(share)
  withr::defer(unlink(share, recursive = TRUE))
  private <- private_dir(share)
  expect_true(dir.exists(private))
  expect_identical(format(file.info(private)$mode), "700")
  unlink(private, recursive = TRUE)
  # The fit's own directory goes where the nodes of this machine read.
  used <- worker_share_dir(list(local = TRUE))
  before <- list.files(used, pattern = "^pelisk-rows-")
  fit <- fit_on(Surv(time, status) ~ x1 + x2 + strata(g), FALSE)
  ref <- fit_on(Surv(time, status) ~ x1 + x2 + strata(g), FALSE, nodes = NULL)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-12)
  expect_equal(fit$loglik, ref$loglik, tolerance = 1e-12)
  expect_identical(list.files(used, pattern = "^pelisk-rows-"), before)
})
