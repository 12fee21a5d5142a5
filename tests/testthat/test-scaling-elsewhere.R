# Fits of rows held on shards and on workers whose linear predictors spread
# far wider than one risk-score shift can hold: the blocks of failure times
# and their shifts agreed by all the parts, against the fit of the same rows
# in one process, and the same bits whatever nodes hold the rows.

withr::local_package("survival")
cl <- tryCatch(parallel::makeCluster(3L), error = function(e) NULL)
if (is.null(cl)) skip("no local PSOCK cluster can be started")
withr::defer(try(parallel::stopCluster(cl), silent = TRUE), teardown_env())

put_parts <- function(cl, parts) {
  for (k in seq_along(cl))
    parallel::clusterCall(cl[k], function(x) {
      assign("d", x, envir = globalenv())
      NULL
    }, parts[[k]])
}

# Failure times ordered by 2,000 x plus an offset spread over 1,000, tied in
# pairs: the linear predictors spread over about 2,900 at the fit, and over
# 1,000 from the first step.  Subjects, and their episodes cut at
# a few times, so that rows enter the risk sets late.
spread_data <- function(n = 1200L, seed = 7L) {
  set.seed(seed)
  d <- data.frame(x = runif(n), v = runif(n), z = rnorm(n),
                  g = rep(1:2, length.out = n), w = runif(n, 0.5, 2),
                  cl = sample(1:30, n, TRUE))
  d$o <- 1000 * d$v
  d$time <- ceiling(rank(-2000 * d$x - d$o + log(rexp(n))) / 2)
  d$status <- rbinom(n, 1, 0.8)
  d$id <- seq_len(n)
  cut <- c(50, 150, 300)
  list(subjects = d,
       episodes = survSplit(Surv(time, status) ~ ., data = d, cut = cut, episode = "ep"))
}
dd <- spread_data()

spread_cases <- data.frame(
  lhs = c("Surv(time, status)", "Surv(time, status)",
          "Surv(tstart, time, status)", "Surv(tstart, time, status)"),
  rhs = c("x + z + offset(o)", "x + z + strata(g) + offset(o)",
          "x + z + strata(g) + offset(o)", "x + z + offset(o)"),
  data = c("subjects", "subjects", "episodes", "episodes"),
  ties = c("efron", "breslow", "efron", "efron"),
  weighted = c(FALSE, TRUE, TRUE, FALSE),
  stringsAsFactors = FALSE)

spread_fit <- function(cs, where, nodes = cl, ...) {
  dat <- dd[[cs$data]]
  f <- as.formula(paste(cs$lhs, "~", cs$rhs))
  # Iterated to a tight tolerance: the fits' coefficients then differ by
  # their sums' rounding, not by where each run's last step stopped.
  ctl <- pelisk_control(eps = 1e-12, iter.max = 60)
  if (where == "workers") ctl$workers <- nodes
  args <- list(f, data = if (where == "shards") worker_data(nodes, "d") else dat,
               ties = cs$ties, control = ctl, ...)
  if (cs$weighted) args$weights <- if (where == "shards") quote(w) else dat$w
  do.call(pelisk, args)
}

fit_bits <- function(fit) fit[c("coefficients", "var", "loglik", "score", "iter")]

test_that("shards and workers fit linear predictors spread over 2,900 as one process does", {
  withr::local_options(pelisk.worker_block_rows = 300L)
  for (i in seq_len(nrow(spread_cases))) {
    cs <- spread_cases[i, ]
    info <- paste(cs$lhs, "~", cs$rhs, cs$ties, if (cs$weighted) "weighted")
    one <- spread_fit(cs, "one")
    expect_true(one$converged, label = info)
    spread <- diff(range(one$linear.predictors))
    expect_gt(spread, 2500)
    dat <- dd[[cs$data]]
    parts <- split(dat, rep(1:3, length.out = nrow(dat)))
    put_parts(cl, parts)
    sh <- spread_fit(cs, "shards")
    where <- list(shards = sh)
    # The same shards on other nodes, read in another order.
    put_parts(cl, parts[c(2, 3, 1)])
    expect_identical(fit_bits(spread_fit(cs, "shards", cl[c(3, 1, 2)])), fit_bits(sh),
                     label = info)
    if (grepl("tstart", cs$lhs)) {
      wk <- spread_fit(cs, "workers")
      where$workers <- wk
      expect_identical(fit_bits(spread_fit(cs, "workers", cl[2L])), fit_bits(wk),
                       label = info)
      expect_lt(max(abs(residuals(wk) - residuals(one))), 1e-12 * spread, label = info)
      # The hazard at the fit, from the per-time table in its blocks' scales,
      # for a row whose curve stays within double range.
      nd <- dat[1000L, ]
      s1 <- survfit(one, newdata = nd)
      s2 <- survfit(wk, newdata = nd)
      ok <- s1$cumhaz > 1e-300 & s1$cumhaz < 1e300
      expect_gt(sum(ok), 100)
      expect_lt(rel_diff(s2$cumhaz[ok], s1$cumhaz[ok]), 1e-9, label = info)
    }
    for (w in names(where)) {
      fit <- where[[w]]
      lab <- paste(w, info)
      expect_true(fit$converged, label = lab)
      expect_lt(rel_diff(coef(fit), coef(one)), 1e-12, label = lab)
      expect_lt(rel_diff(fit$loglik, one$loglik), 1e-12, label = lab)
      # (the information is a small difference of large sums: each risk set
      # is nearly all one row)
      expect_lt(rel_diff(vcov(fit), vcov(one)), 1e-9, label = lab)
    }
  }
})

test_that("robust variances of shards and workers take the blocks' scales", {
  withr::local_options(pelisk.worker_block_rows = 300L)
  for (i in c(2L, 3L)) {
    cs <- spread_cases[i, ]
    info <- paste(cs$lhs, "~", cs$rhs)
    cs$rhs <- paste(cs$rhs, "+ cluster(cl)")
    one <- spread_fit(cs, "one")
    dat <- dd[[cs$data]]
    put_parts(cl, split(dat, rep(1:3, length.out = nrow(dat))))
    where <- list(shards = spread_fit(cs, "shards"))
    if (grepl("tstart", cs$lhs)) where$workers <- spread_fit(cs, "workers")
    for (w in names(where))
      for (part in c("var", "naive.var", "wald.test", "rscore"))
        expect_lt(rel_diff(where[[w]][[part]], one[[part]]), 1e-9,
                  label = paste(w, info, part))
  }
})
