# (start, stop] fits whose linear predictors spread far wider than one
# risk-score shift can hold: the per-block scaling of the risk sets, against
# the same rows as right-censored data and against coxph where it converges.

withr::local_package("survival")

# Subjects whose times fall with x over a spread of about `slope`, cut into
# episodes at a few times: the risk sets, and so the fit, are those of the
# right-censored subjects, and the episodes start after failure times, so
# that the risk sets take rows that enter.  Times are tied in threes.
split_spread <- function(slope, n = 3000L, seed = 5L) {
  set.seed(seed)
  x <- runif(n)
  d <- data.frame(x = x, time = ceiling(rank(-slope * x + log(rexp(n))) / 3),
                  status = rbinom(n, 1, 0.8), z = rnorm(n), id = seq_len(n),
                  g = rep(1:2, length.out = n), w = runif(n, 0.5, 2))
  list(subjects = d,
       episodes = survSplit(Surv(time, status) ~ ., data = d,
                            cut = c(100, 300, 500, 700), episode = "ep"))
}

test_that("episodes of subjects spread over 1,500 and more reach the subjects' right-censored fit", {
  dd <- split_spread(4000)
  cases <- data.frame(
    rhs = c("x + z", "x + z + strata(g)", "x + z", "x + z + strata(g)"),
    ties = c("efron", "efron", "breslow", "breslow"),
    weighted = c(FALSE, TRUE, TRUE, FALSE))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(cs$rhs, cs$ties, if (cs$weighted) "weighted")
    wts <- if (cs$weighted) "w"
    fit <- function(lhs, data) {
      f <- as.formula(paste(lhs, "~", cs$rhs, "+ cluster(id)"))
      args <- list(f, data = data, ties = cs$ties)
      if (cs$weighted) args$weights <- data$w
      do.call(pelisk, args)
    }
    ep <- fit("Surv(tstart, time, status)", dd$episodes)
    rc <- fit("Surv(time, status)", dd$subjects)
    expect_true(ep$converged, info = info)
    expect_gt(diff(range(ep$linear.predictors)), 1500)
    expect_lt(rel_diff(coef(ep), coef(rc)), 1e-10, label = info)
    expect_lt(rel_diff(ep$loglik, rc$loglik), 1e-12, label = info)
    expect_lt(rel_diff(ep$naive.var, rc$naive.var), 1e-7, label = info)
    # The robust variance adds each subject's score residuals over its rows.
    expect_lt(rel_diff(vcov(ep), vcov(rc)), 1e-7, label = info)
    id <- dd$episodes$id
    expect_lt(max(abs(rowsum(residuals(ep), id) - residuals(rc))), 1e-9,
              label = info)
    expect_lt(rel_diff(cox_zph(ep)$table, cox_zph(rc)$table), 1e-8, label = info)
  }
})

test_that("a constant offset that moves one stratum far from the other changes nothing", {
  # Stratum 2's rows sit 1,000 above stratum 1's and spread over about
  # 1,200 within; the fit is the sum of the strata's fits, each reached
  # through its own scale: moving one stratum by a constant offset changes
  # nothing.
  dd <- split_spread(1200)
  ep <- dd$episodes
  ep$off <- ifelse(ep$g == 2, 1000, 0)
  base <- pelisk(Surv(tstart, time, status) ~ x + z + strata(g), data = ep)
  moved <- pelisk(Surv(tstart, time, status) ~ x + z + strata(g) + offset(off),
                  data = ep)
  expect_true(moved$converged)
  expect_lt(rel_diff(coef(moved), coef(base)), 1e-10)
  expect_lt(rel_diff(moved$loglik, base$loglik), 1e-12)
  expect_lt(rel_diff(vcov(moved), vcov(base)), 1e-8)
  expect_lt(max(abs(residuals(moved) - residuals(base))), 1e-9)
})

test_that("one block's risk-set sums come from any rows that hold its rows at risk, split in parts or not", {
  # Rows held by failure times 3..8 of one stratum, sorted by their last
  # risk set; each sum is checked against the rows held at that time, and
  # the sums of two halves of the rows add up to those of all rows, as a
  # worker's or a shard's part would.
  set.seed(3)
  n <- 40L
  seg <- sort(sample(3:10, n, TRUE))
  enter <- pmin(seg - 1L, sample(0:7, n, TRUE))
  keep <- seg >= 3L & enter < 8L
  seg <- seg[keep]
  enter <- enter[keep]
  w <- exp(-runif(length(seg), 0, 30))
  m <- cbind(rnorm(length(seg)), runif(length(seg)))
  s <- pelisk:::counting_block_sums(NULL, w, seg, enter, 3L, 8L)
  sm <- pelisk:::counting_block_sums(m, w, seg, enter, 3L, 8L)
  direct <- vapply(3:8, function(j) sum(w[enter < j & seg >= j]), 0)
  direct_m <- vapply(3:8, function(j) colSums(m[enter < j & seg >= j, ] * w[enter < j & seg >= j]),
                     numeric(2))
  expect_lt(rel_diff(s, direct), 1e-13)
  expect_lt(rel_diff(sm, direct_m), 1e-12)
  half <- seq_along(w) %% 2L == 0L
  parts <- pelisk:::counting_block_sums(m[half, ], w[half], seg[half], enter[half], 3L, 8L) +
    pelisk:::counting_block_sums(m[!half, ], w[!half], seg[!half], enter[!half], 3L, 8L)
  expect_lt(rel_diff(parts, sm), 1e-13)
})

test_that("the largest linear predictor at risk of every failure time is the largest over the rows held", {
  set.seed(11)
  for (nt in c(1L, 7L, 64L, 100L)) {
    lo <- sample.int(nt, 200L, TRUE)
    hi <- pmin(nt, lo + sample(0:20, 200L, TRUE))
    val <- rnorm(200L)
    direct <- vapply(seq_len(nt), function(j) {
      h <- lo <= j & hi >= j
      if (any(h)) max(val[h]) else -Inf
    }, 0)
    expect_identical(pelisk:::riskset_max(lo, hi, val, nt), direct, info = nt)
  }
})

test_that("rows entering late with scores far above the risk sets before them cost no digits", {
  # Entry and hazard both rise steeply with x: each risk set's sum over the
  # stop times holds the later entrants, up to exp(beta) times its total.
  # The reference is each risk set taken on its own, through log-sum-exp,
  # for the log-likelihood, the score and the information.
  set.seed(2)
  n <- 600
  x <- runif(n)
  start <- x * 1000
  stop <- pmin(start + rexp(n) * 2000 * exp(-300 * (x - 0.5)) + 0.01, 1500)
  d <- data.frame(start, stop, status = as.integer(stop < 1500), x)
  direct <- function(b) {
    eta <- b * (d$x - mean(d$x))
    parts <- vapply(which(d$status == 1), function(i) {
      r <- d$start < d$stop[i] & d$stop >= d$stop[i]
      e <- eta[r]
      top <- max(e)
      p <- exp(e - top) / sum(exp(e - top))
      xb <- sum(p * d$x[r])
      c(eta[i] - top - log(sum(exp(e - top))), d$x[i] - xb, sum(p * (d$x[r] - xb)^2))
    }, numeric(3))
    rowSums(parts)
  }
  # Spreads of 30 and 50 stay within one shift's band; 400 and 1,000 go
  # beyond it.
  for (b in c(30, 50, 400, 1000)) {
    at <- pelisk(Surv(start, stop, status) ~ x, data = d, init = b,
                 control = pelisk_control(iter.max = 0))
    ref <- direct(b)
    expect_lt(rel_diff(at$loglik[1], ref[1]), 1e-12, label = b)
    expect_lt(rel_diff(at$score, ref[2]^2 / ref[3]), 1e-8, label = b)
  }
  fit <- pelisk(Surv(start, stop, status) ~ x, data = d)
  ref <- direct(coef(fit))
  expect_true(fit$converged)
  expect_gt(coef(fit), 600)
  expect_lt(abs(ref[2]) * sqrt(fit$var[1, 1]), 1e-9)
  expect_lt(rel_diff(fit$loglik[2], ref[1]), 1e-13)
  expect_lt(rel_diff(fit$var[1, 1], 1 / ref[3]), 1e-8)
})
