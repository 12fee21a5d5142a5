# Fits of shards that the workers of a cluster hold themselves, compared
# with the one-process fit of the combined data.

withr::local_package("survival")
cl <- parallel::makeCluster(3L)
withr::defer(parallel::stopCluster(cl), testthat::teardown_env())

# Puts data frame parts[[k]] on node k as `d` (and removes `d` where no
# part is given).
put_shards <- function(cl, parts, name = "d") {
  for (k in seq_along(cl)) {
    parallel::clusterCall(cl[k], function(x, name) {
      if (is.null(x)) suppressWarnings(rm(list = name, envir = globalenv()))
      else assign(name, x, envir = globalenv())
      NULL
    }, if (k <= length(parts)) parts[[k]], name)
  }
}

shard_fixture <- function() {
  d <- heavy_ties_data(n = 1500L)
  d$f <- factor(sample(c("lo", "mid", "hi"), nrow(d), TRUE), levels = c("lo", "mid", "hi"))
  d$ch <- sample(c("u", "v", "w"), nrow(d), TRUE)
  d$flag <- d$x1 > 0.5
  d$o <- 0.2 * d$x2
  d$tc <- d$time + runif(nrow(d))
  d$k <- sample.int(12L, nrow(d), TRUE)
  parts <- split(d, rep(1:3, c(400, 500, 600)))
  # A level the first shard never has, and a stratum only the third has.
  parts[[1]]$f <- droplevels(replace(parts[[1]]$f, parts[[1]]$f == "hi", "mid"))
  parts[[3]]$g[1:40] <- "e"
  # Numbered strata the first shard has only from 5 up ("k=10" sorts
  # before "k=5" as text, not as a number).
  parts[[1]]$k <- pmax(parts[[1]]$k, 5L)
  # Times of two shards that differ by rounding only, which the fit of the
  # combined data takes as tied.
  parts[[2]]$tc[1:30] <- parts[[1]]$tc[1:30] * (1 + 1e-11)
  list(parts = parts, all = do.call(rbind, parts))
}
fx <- shard_fixture()

test_that("shard fits agree with the fit of the combined data", {
  cases <- list(
    strata_factor_ties = Surv(time, status) ~ x1 + x2 + f + strata(g),
    two_strata_character_logical = Surv(time, status) ~ x1 + ch + flag + strata(g, h),
    offset_interaction = Surv(time, status) ~ x1 * f + offset(o),
    numbered_strata = Surv(time, status) ~ x1 + f + strata(k),
    factor_strata = Surv(time, status) ~ x1 + x2 + strata(f),
    continuous_times = Surv(tc, status) ~ x1 + x2 + log(abs(x1) + 1) + strata(h)
  )
  put_shards(cl, fx$parts)
  for (nm in names(cases)) {
    fo <- cases[[nm]]
    ours <- pelisk(fo, data = worker_data(cl, "d"))
    ref <- pelisk(fo, data = fx$all)
    expect_s3_class(ours, "pelisk_shards")
    expect_identical(names(coef(ours)), names(coef(ref)), info = nm)
    expect_lt(rel_diff(coef(ours), coef(ref)), 1e-12)
    expect_lt(rel_diff(vcov(ours), vcov(ref), floor = 1e-8), 1e-12)
    expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-12)
    expect_lt(rel_diff(c(ours$score, ours$wald.test), c(ref$score, ref$wald.test)), 1e-10)
    expect_equal(c(ours$n, ours$nevent, ours$iter), c(ref$n, ref$nevent, ref$iter),
                 info = nm)
    expect_identical(ours$stratum_labels, ref$stratum_labels, info = nm)
    expect_equal(ours$means, ref$means, tolerance = 1e-13, info = nm)
    expect_equal(AIC(ours), AIC(ref), tolerance = 1e-12, info = nm)
    expect_equal(confint(ours), confint(ref), tolerance = 1e-12, info = nm)
    expect_equal(summary(ours)$coefficients, summary(ref)$coefficients,
                 tolerance = 1e-11, info = nm)
    nd <- fx$all[c(1, 450, 1000, 1460), ]
    for (type in c("lp", "risk", "terms")) {
      for (se in c(FALSE, TRUE))
        expect_equal(predict(ours, nd, type = type, se.fit = se),
                     predict(ref, nd, type = type, se.fit = se),
                     tolerance = 1e-10, info = paste(nm, type, se))
    }
    expect_equal(predict(ours, nd, reference = "zero"),
                 predict(ref, nd, reference = "zero"), tolerance = 1e-10)
    expect_equal(predict(ours, nd, reference = "sample", se.fit = TRUE),
                 predict(ref, nd, reference = "sample", se.fit = TRUE),
                 tolerance = 1e-10)
  }
  expect_output(print(ours), "rows held by 3 workers")
  expect_error(residuals(ours), "stay on the workers", class = "pelisk_error_argument")
  expect_error(predict(ours), "stay on the workers", class = "pelisk_error_argument")
})

test_that("a fit of the same shards is the same to the bit whichever nodes hold them", {
  fo <- Surv(time, status) ~ x1 + x2 + f + strata(g)
  put_shards(cl, fx$parts)
  a <- pelisk(fo, data = worker_data(cl, "d"))
  # The same shards on other nodes, and the nodes in another order: the
  # replies come and are read in other orders.
  put_shards(cl, fx$parts[c(2, 3, 1)])
  b <- pelisk(fo, data = worker_data(cl, "d"))
  c <- pelisk(fo, data = worker_data(cl[c(3, 1, 2)], "d"))
  # The sums of the ties formed on the workers, as they are for many events.
  withr::local_options(pelisk.efron_spread = 0)
  e <- pelisk(fo, data = worker_data(cl[c(3, 1, 2)], "d"))
  expect_lt(rel_diff(coef(e), coef(pelisk(fo, data = fx$all))), 1e-12)
  for (other in list(b, c, e)) {
    expect_identical(coef(other), coef(a))
    expect_identical(vcov(other), vcov(a))
    expect_identical(other$loglik, a$loglik)
    expect_identical(other$score, a$score)
  }
})

# The concordance at the fit: rows of every stratum on every shard, in no
# order, so that pairs cross shards, strata, ties of failure times and ties
# of linear predictors, and the ranges of scores that the nodes count.
test_that("a shard fit counts the concordance at the fit as one process counts the combined data", {
  set.seed(31)
  d <- heavy_ties_data(n = 900L)
  d$f <- factor(sample(c("a", "b", "c"), nrow(d), TRUE))
  d$w <- sample(1:3, nrow(d), TRUE)
  d$fw <- runif(nrow(d), 0.5, 2)
  d$id <- sample.int(50L, nrow(d), TRUE)
  node <- sample(1:3, nrow(d), TRUE)
  # The third shard has no events: its rows are in pairs only with the
  # other shards' failures.
  parts <- split(d, node)
  parts[[3]]$status <- 0
  all <- do.call(rbind, parts)
  cases <- list(
    list(name = "strata, tied failure times across shards",
         args = list(Surv(time, status) ~ x1 + x2 + strata(g))),
    # Two distinct linear predictors, fewer than the nodes.
    list(name = "two scores", args = list(Surv(time, status) ~ x2 + strata(g))),
    # Twelve distinct linear predictors: most pairs are tied on them.
    list(name = "tied linear predictors, two strata variables",
         args = list(Surv(time, status) ~ x2 + f + strata(g, h))),
    list(name = "whole-number weights, an offset",
         args = list(Surv(time, status) ~ x1 + f + offset(0.2 * x2), weights = quote(w))),
    list(name = "fractional weights, strata, Breslow", exact = FALSE,
         args = list(Surv(time, status) ~ x1 + x2 + strata(h), weights = quote(fw),
                     ties = "breslow")),
    # The standard error by cluster, clusters spread over the shards.
    list(name = "clusters", exact = FALSE,
         args = list(Surv(time, status) ~ x1 + f + cluster(id))))
  counts <- c("concordant", "discordant", "tied.x", "tied.y", "tied.xy")
  seen <- list()
  for (case in cases) {
    nm <- case$name
    put_shards(cl, parts)
    ref <- do.call(pelisk, c(case$args, list(data = all)))$concordance
    ours <- do.call(pelisk, c(case$args, list(data = worker_data(cl, "d"))))
    got <- ours$concordance
    expect_identical(names(got), names(ref), label = nm)
    # Whole numbers of pairs are counted exactly.
    if (!isFALSE(case$exact)) expect_identical(got[counts], ref[counts], label = nm)
    expect_lt(rel_diff(got, ref), 1e-12, label = nm)
    seen[[nm]] <- got
    # The same shards on other nodes, and the nodes in another order.
    put_shards(cl, parts[c(3, 1, 2)])
    for (nodes in list(cl, cl[c(2, 3, 1)]))
      expect_identical(do.call(pelisk, c(case$args, list(data = worker_data(nodes, "d"))))$concordance,
                       got, label = nm)
  }
  # The cases do tie: failures on time, and pairs on their scores.
  expect_gt(seen[[1L]][["tied.y"]], 0)
  expect_gt(min(seen[[3L]][c("tied.x", "tied.xy")]), 0)
  expect_output(print(summary(ours)), "Concordance= 0\\.[0-9]+ +\\(se = 0\\.[0-9]+ \\)")
  expect_equal(unname(summary(ours)$concordance), unname(got[c("concordance", "std")]))
  skip_if_not_installed("broom")
  gl <- broom::glance(ours)
  expect_equal(c(gl$concordance, gl$std.error.concordance),
               unname(got[c("concordance", "std")]))
})

test_that("shards that would be coded differently are refused, naming worker and column", {
  fo <- Surv(time, status) ~ x1 + x2 + f + strata(g)
  no_x2 <- fx$parts
  no_x2[[2]]$x2 <- NULL
  as_number <- fx$parts
  as_number[[3]]$f <- as.integer(as_number[[3]]$f)
  cases <- list(
    list(parts = no_x2, fo = fo, class = "pelisk_error_data",
         pattern = "worker 2: its data have no column `x2`"),
    list(parts = as_number, fo = fo, class = "pelisk_error_data",
         pattern = "worker 3: column `f` is of class integer .* but of class factor"),
    list(parts = fx$parts[1:2], fo = fo, class = "pelisk_error_worker",
         pattern = "worker 3 .*no data frame `d`"),
    list(parts = fx$parts, fo = Surv(time, status) ~ poly(x1, 2) + x2,
         class = "pelisk_error_model", pattern = "`poly\\(x1, 2\\)`: its coding is computed"),
    list(parts = fx$parts, fo = Surv(time, status) ~ x2 + scale(x1),
         class = "pelisk_error_model", pattern = "`scale\\(x1\\)`"),
    list(parts = fx$parts, fo = Surv(time, status) ~ splines::ns(x1, 3),
         class = "pelisk_error_model", pattern = "`splines::ns\\(x1, 3\\)`")
  )
  for (case in cases) {
    put_shards(cl, case$parts)
    err <- expect_error(pelisk(case$fo, data = worker_data(cl, "d")), case$pattern,
                        class = case$class)
  }
  put_shards(cl, no_x2)
  err <- tryCatch(pelisk(fo, data = worker_data(cl, "d")), error = identity)
  expect_identical(list(err$worker, err$term), list(2L, "x2"))
})

test_that("a worker failing during the iterations is a classed error naming it", {
  fo <- Surv(time, status) ~ x1 + x2 + strata(g)
  put_shards(cl, fx$parts)
  before <- pelisk(fo, data = worker_data(cl, "d"))
  # Node 2 fails when it forms its part of the information.
  parallel::clusterCall(cl[2], function() {
    suppressMessages(trace("wcrossprod", quote(stop("the shard's disk went away")),
                           where = asNamespace("pelisk"), print = FALSE))
    NULL
  })
  err <- expect_error(pelisk(fo, data = worker_data(cl, "d")),
                      "worker 2 .*the shard's disk went away",
                      class = "pelisk_error_worker")
  expect_identical(err$worker, 2L)
  parallel::clusterCall(cl[2], function() {
    suppressMessages(untrace("wcrossprod", where = asNamespace("pelisk")))
    NULL
  })
  # The cluster and the session go on: the same fit again.
  expect_identical(coef(pelisk(fo, data = worker_data(cl, "d"))), coef(before))
})

test_that("strata of many terms whose levels multiply past 2^53 stay apart", {
  # Pairs of strata differ only in the last term's level, by one: keys built
  # as products of the numbers of levels would merge them in doubles.
  set.seed(11)
  L <- 2000L
  pair <- rep(seq_len(L), each = 2L)
  d <- data.frame(stratum = rep(seq_len(2L * L), each = 3L))
  for (v in c("a", "b", "c", "e")) d[[v]] <- sample(L)[pair][d$stratum]
  d$z <- ((d$stratum - 1L) %% L) + 1L
  d$x <- rnorm(nrow(d))
  d$time <- rexp(nrow(d))
  d$status <- rbinom(nrow(d), 1, 0.7)
  fo <- Surv(time, status) ~ x + strata(a) + strata(b) + strata(c) + strata(e) + strata(z)
  put_shards(cl, split(d, sample(1:3, nrow(d), TRUE)))
  ours <- pelisk(fo, data = worker_data(cl, "d"))
  ref <- coxph(Surv(time, status) ~ x + strata(stratum), data = d)
  expect_length(ours$stratum_labels, 2L * L)
  expect_identical(ours$stratum_labels, pelisk(fo, data = d)$stratum_labels)
  expect_lt(rel_diff(coef(ours), coef(ref)), 1e-12)
  expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-12)
})

test_that("the status coding is that of the combined data, and mixed codings are refused", {
  set.seed(3)
  d <- data.frame(x = rnorm(300), time = rexp(300))
  d$status <- 1L + rbinom(300, 1, 0.6)            # coded 1/2
  d$status[201:300] <- 1L                          # a site with no event
  parts <- split(d, rep(1:3, each = 100))
  put_shards(cl, parts)
  ours <- pelisk(Surv(time, status) ~ x, data = worker_data(cl, "d"))
  ref <- coxph(Surv(time, status) ~ x, data = d)
  expect_identical(ours$nevent, ref$nevent)
  expect_equal(ours$nevent, sum(d$status == 2))
  expect_lt(rel_diff(coef(ours), coef(ref)), 1e-12)
  expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-12)
  # A shard coded 0/1 next to shards coded 1/2.
  parts[[1]]$status <- parts[[1]]$status - 1L
  put_shards(cl, parts)
  err <- expect_error(pelisk(Surv(time, status) ~ x, data = worker_data(cl, "d")),
                      "`status` mixes two codings .* worker 1 .* worker 2",
                      class = "pelisk_error_data")
  expect_identical(err$term, "status")
})

test_that("data without events are a warning and NA coefficients, as in one process", {
  d <- fx$all
  d$status <- 0
  put_shards(cl, split(d, rep(1:3, c(400, 500, 600))))
  fo <- Surv(time, status) ~ x1 + f + strata(g)
  expect_warning(ref <- pelisk(fo, data = d), "no events", class = "pelisk_warning_data")
  expect_warning(ours <- pelisk(fo, data = worker_data(cl, "d")), "no events",
                 class = "pelisk_warning_data")
  expect_identical(coef(ours), coef(ref))
  expect_identical(ours$loglik, ref$loglik)
  expect_identical(c(ours$n, ours$nevent), c(ref$n, ref$nevent))
  expect_identical(ours$stratum_labels, ref$stratum_labels)
  expect_identical(ours$concordance, ref$concordance)
})

test_that("linear predictors spread over some 600 reach coxph's maximum on shards", {
  set.seed(7)
  n <- 1500
  x <- runif(n)
  d <- data.frame(x = x, z = rnorm(n), time = rank(-600 * x + log(rexp(n))),
                  status = rbinom(n, 1, 0.8))
  ref <- coxph(Surv(time, status) ~ x + z, data = d)
  # Shards each narrow (split by x) and each wide (split at random).
  splits <- list(by_x = cut(d$x, 3, labels = FALSE), random = sample(1:3, n, TRUE))
  for (nm in names(splits)) {
    put_shards(cl, split(d, splits[[nm]]))
    ours <- pelisk(Surv(time, status) ~ x + z, data = worker_data(cl, "d"))
    expect_true(ours$converged, info = nm)
    expect_lt(rel_diff(coef(ours), coef(ref)), 1e-9)
    expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-12)
  }
})

test_that("a fit of data on the workers refuses the coxph arguments it does not apply", {
  put_shards(cl, fx$parts)
  fo <- Surv(time, status) ~ x1 + x2 + strata(g)
  for (args in list(list(singular.ok = FALSE), list(nocenter = NULL))) {
    err <- tryCatch(do.call(pelisk, c(list(fo, data = worker_data(cl, "d")), args)),
                    error = identity)
    expect_s3_class(err, "pelisk_error_model")
    expect_identical(err$arg, names(args))
  }
  # strata() in an interaction is fitted in one process only.
  expect_error(pelisk(Surv(time, status) ~ x1 * strata(g), data = worker_data(cl, "d")),
               "inside an interaction in a fit on workers",
               class = "pelisk_error_argument")
  # Their defaults fit as without them.
  expect_identical(coef(pelisk(fo, data = worker_data(cl, "d"), singular.ok = TRUE,
                               nocenter = c(-1, 0, 1))),
                   coef(pelisk(fo, data = worker_data(cl, "d"))))
})

test_that("Breslow's ties on shards give the fit of the combined data", {
  put_shards(cl, fx$parts)
  fo <- Surv(time, status) ~ x1 + x2 + f + strata(g) + offset(o)
  ref <- coxph(fo, data = fx$all, ties = "breslow")
  one <- pelisk(fo, data = fx$all, ties = "breslow")
  ours <- pelisk(fo, data = worker_data(cl, "d"), ties = "breslow")
  expect_identical(ours$method, "breslow")
  expect_lt(rel_diff(coef(ours), coef(ref)), 1e-12)
  expect_lt(rel_diff(coef(ours), coef(one)), 1e-12)
  expect_lt(rel_diff(vcov(ours), vcov(one), floor = 1e-8), 1e-12)
  expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-12)
  # The tie sums formed on the workers, and the shards on other nodes.
  withr::local_options(pelisk.efron_spread = 0)
  put_shards(cl, fx$parts[c(3, 1, 2)])
  other <- pelisk(fo, data = worker_data(cl, "d"), ties = "breslow")
  expect_identical(coef(other), coef(ours))
  expect_identical(vcov(other), vcov(ours))
})

test_that("what a shard fit does not take yet is refused by name, saying why", {
  d <- fx$all
  d$start <- 0
  d$id <- seq_len(nrow(d)) %% 50
  put_shards(cl, split(d, rep(1:3, c(400, 500, 600))))
  wdat <- worker_data(cl, "d")
  d$one <- 1
  put_shards(cl, split(d, rep(1:3, c(400, 500, 600))))
  cases <- list(
    # (start, stop] rows of one subject are not independent clusters.
    counting_rows = list(call = quote(pelisk(Surv(start, time, status) ~ x1, wdat,
                                             robust = TRUE)),
                         arg = "robust", pattern = "needs `cluster` or `id`",
                         class = "pelisk_error_argument"),
    one_cluster = list(call = quote(pelisk(Surv(time, status) ~ x1 + cluster(one), wdat)),
                       arg = "cluster", pattern = "one value for all the rows",
                       class = "pelisk_error_data"))
  for (nm in names(cases)) {
    e <- expect_error(eval(cases[[nm]]$call), cases[[nm]]$pattern,
                      class = cases[[nm]]$class, info = nm)
    expect_identical(e$arg, cases[[nm]]$arg, info = nm)
  }
})

test_that("case weights on shards give the weighted fit of the combined data, the same bits on any nodes", {
  set.seed(21)
  parts <- lapply(fx$parts, function(p) transform(p, w = sample(1:4, nrow(p), TRUE)))
  all <- do.call(rbind, parts)
  put_shards(cl, parts)
  cases <- list(
    efron_strata_offset = list(Surv(time, status) ~ x1 + x2 + f + strata(g) + offset(o), "efron"),
    breslow_numbered_strata = list(Surv(time, status) ~ x1 + f + strata(k), "breslow"),
    continuous_times = list(Surv(tc, status) ~ x1 + x2, "efron"))
  for (nm in names(cases)) {
    fo <- cases[[nm]][[1]]
    ties <- cases[[nm]][[2]]
    ours <- pelisk(fo, data = worker_data(cl, "d"), weights = w, ties = ties)
    ref <- pelisk(fo, data = all, weights = w, ties = ties)
    expect_lt(rel_diff(coef(ours), coef(ref)), 1e-12, label = nm)
    expect_lt(rel_diff(vcov(ours), vcov(ref), floor = 1e-8), 1e-12, label = nm)
    expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-12, label = nm)
    expect_lt(rel_diff(ours$score, ref$score, floor = 1e-8), 1e-10, label = nm)
    # The weights are used: the unweighted fit is another.
    expect_gt(rel_diff(coef(ours), coef(pelisk(fo, data = all, ties = ties))), 1e-4,
              label = nm)
    nd <- all[c(2, 300, 1400), ]
    expect_equal(predict(ours, nd), predict(ref, nd), tolerance = 1e-12, label = nm)
    other <- pelisk(fo, data = worker_data(cl[c(3, 1, 2)], "d"), weights = w, ties = ties)
    expect_identical(coef(other), coef(ours), label = nm)
    expect_identical(vcov(other), vcov(ours), label = nm)
  }
  # The tie sums formed on the workers, as for many tied events.
  withr::local_options(pelisk.efron_spread = 0)
  fo <- cases[[1]][[1]]
  expect_identical(coef(pelisk(fo, data = worker_data(cl, "d"), weights = w)),
                   coef(pelisk(fo, data = worker_data(cl[c(2, 3, 1)], "d"), weights = w)))
})

test_that("weights a shard fit cannot use are refused, naming `weights` and the worker", {
  set.seed(22)
  parts <- lapply(fx$parts, function(p) transform(p, w = sample(1:4, nrow(p), TRUE),
                                                   fw = runif(nrow(p), 0.5, 2)))
  parts[[2]]$w[5] <- 0
  put_shards(cl, parts)
  fo <- Surv(time, status) ~ x1 + x2
  e <- expect_error(pelisk(fo, data = worker_data(cl, "d"), weights = w),
                    "finite and positive.*worker 2", class = "pelisk_error_argument")
  expect_identical(e$arg, "weights")
  # Weights that are not whole numbers make the variance robust, as in
  # one process.
  parts[[2]]$w[5] <- 1
  put_shards(cl, parts)
  ours <- pelisk(fo, data = worker_data(cl, "d"), weights = fw)
  ref <- pelisk(fo, data = do.call(rbind, parts), weights = fw)
  expect_false(is.null(ours$naive.var))
  for (part in c("var", "naive.var", "rscore", "wald.test"))
    expect_lt(rel_diff(ours[[part]], ref[[part]], floor = 1e-8), 1e-12, label = part)
  e <- expect_error(pelisk(fo, data = worker_data(cl, "d"), weights = nothere),
                    class = "pelisk_error_data")
})

# (start, stop] data: test-counting.R's cases on shards.  The episodes are
# split by subject, some subjects' rows over two shards; weights are whole
# numbers (shards take no others).
counting_shards <- local({
  ep <- episodes_data()
  set.seed(5)
  ep$w2 <- sample(1:3, nrow(ep), TRUE)
  cut <- rep(1:3, c(150, 250, nrow(ep) - 400))
  heart_cut <- rep(1:3, c(40, 70, nrow(heart) - 110))
  lung3 <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])
  ls <- survSplit(Surv(time, status) ~ ., data = lung3,
                  cut = c(90, 180, 365, 500), episode = "episode")
  # Times in days / 7 with the second shard's off by rounding: the fit of
  # the combined data merges them back (timefix).
  dbl <- split(transform(ep, start = start / 7, stop = stop / 7), cut)
  dbl[[2]] <- transform(dbl[[2]], start = start * (1 + 1e-11), stop = stop * (1 + 1e-11))
  list(episodes = split(ep, cut), heart = split(heart, heart_cut),
       lung_split = split(ls, rep(1:3, length.out = nrow(ls))), episodes_dbl = dbl)
})

test_that("(start, stop] shard fits are the fits of the combined data, the same bits on any nodes", {
  cases <- list(
    list("heart", "heart", Surv(start, stop, event) ~ age + year + surgery + transplant),
    list("heart, breslow", "heart",
         Surv(start, stop, event) ~ age + year + surgery + transplant, ties = "breslow"),
    list("lung split, strata(sex)", "lung_split",
         Surv(tstart, time, status) ~ age + ph.ecog + strata(sex)),
    list("weights, strata", "episodes",
         Surv(start, stop, event) ~ x1 + x2 + z + strata(g), weights = quote(w2)),
    list("weights, strata, breslow", "episodes",
         Surv(start, stop, event) ~ x1 + x2 + z + strata(g), weights = quote(w2),
         ties = "breslow"),
    list("offset, strata, init", "episodes",
         Surv(start, stop, event) ~ x1 + z + offset(0.3 * x2) + strata(g),
         init = c(0.2, -0.1)),
    list("times off by rounding across shards", "episodes_dbl",
         Surv(start, stop, event) ~ x1 + x2 + z, weights = quote(w2)))
  for (case in cases) {
    nm <- case[[1]]
    parts <- counting_shards[[case[[2]]]]
    args <- case[-(1:2)]
    put_shards(cl, parts)
    ref <- do.call(pelisk, c(args, list(data = do.call(rbind, parts))))
    ours <- do.call(pelisk, c(args, list(data = worker_data(cl, "d"))))
    for (part in c("coefficients", "var", "loglik", "score", "wald.test"))
      expect_lt(rel_diff(ours[[part]], ref[[part]], floor = 1e-8), 1e-12,
                label = paste(nm, part))
    expect_identical(c(ours$n, ours$nevent, ours$iter), c(ref$n, ref$nevent, ref$iter),
                     label = nm)
    nd <- do.call(rbind, parts)[c(3, 60, 170), ]
    expect_equal(predict(ours, nd, se.fit = TRUE), predict(ref, nd, se.fit = TRUE),
                 tolerance = 1e-12, label = nm)
    # The concordance at the fit: rows at risk from their entry; whole
    # numbers of pairs, counted exactly.
    counts <- c("concordant", "discordant", "tied.x", "tied.y", "tied.xy")
    expect_identical(ours$concordance[counts], ref$concordance[counts], label = nm)
    expect_lt(rel_diff(ours$concordance, ref$concordance), 1e-12, label = nm)
    other <- do.call(pelisk, c(args, list(data = worker_data(cl[c(3, 1, 2)], "d"))))
    expect_identical(coef(other), coef(ours), label = nm)
    expect_identical(vcov(other), vcov(ours), label = nm)
    expect_identical(other$loglik, ours$loglik, label = nm)
    expect_identical(other$concordance, ours$concordance, label = nm)
  }
  # The merged times matter: without timefix the fit is another.
  fo <- Surv(start, stop, event) ~ x1 + x2 + z
  put_shards(cl, counting_shards$episodes_dbl)
  expect_gt(rel_diff(coef(pelisk(fo, data = worker_data(cl, "d"))),
                     coef(pelisk(fo, data = worker_data(cl, "d"),
                                 control = pelisk_control(timefix = FALSE)))), 1e-6)
})

test_that("a (start, stop] interval that timefix leaves without length is refused, naming the worker and row", {
  parts <- counting_shards$heart
  parts[[3]]$start[1] <- parts[[3]]$stop[1] * (1 - 1e-12)
  put_shards(cl, parts)
  e <- expect_error(pelisk(Surv(start, stop, event) ~ age, data = worker_data(cl, "d")),
                    "worker 3, row 1 ", class = "pelisk_error_data")
  expect_identical(e$arg, "timefix")
  # As in one process.
  expect_error(pelisk(Surv(start, stop, event) ~ age, do.call(rbind, parts)),
               class = "pelisk_error_data")
})

test_that("robust variances on shards are those of the combined data, clusters crossing shards, the same bits on any nodes", {
  set.seed(23)
  lw <- transform(lung, w = runif(nrow(lung), 0.5, 2), w2 = sample(1:3, nrow(lung), TRUE),
                  fi = factor(inst), id2 = (seq_len(nrow(lung)) + 1L) %/% 2L)
  hw <- transform(heart, w2 = sample(1:3, nrow(heart), TRUE))
  # Consecutive rows on a shard: clusters (inst, heart's subjects) cross
  # shards, and a factor's levels are numbered differently on each.
  lung_parts <- split(lw, rep(1:3, c(70, 80, nrow(lw) - 150)))
  lung_parts <- lapply(lung_parts, function(p) transform(p, fi = droplevels(fi)))
  heart_parts <- counting_shards$heart
  heart_parts <- lapply(heart_parts, function(p) transform(p, w2 = sample(1:3, nrow(p), TRUE)))
  cases <- list(
    list("cluster(inst), NA inst left out", "lung", Surv(time, status) ~ age + sex + cluster(inst)),
    list("robust = TRUE: each row its own cluster", "lung",
         Surv(time, status) ~ age + sex + ph.ecog, robust = TRUE),
    list("fractional weights", "lung", Surv(time, status) ~ age + sex, weights = quote(w)),
    list("a factor cluster, strata, Breslow, weights", "lung",
         Surv(time, status) ~ age + ph.ecog + strata(sex) + cluster(fi),
         weights = quote(w2), ties = "breslow"),
    list("an offset, strata and init", "lung",
         Surv(time, status) ~ age + offset(0.3 * sex) + ph.karno + strata(sex) + cluster(inst),
         init = c(0.01, -0.02)),
    list("(start, stop] rows by subject, weights", "heart",
         Surv(start, stop, event) ~ age + year + surgery + transplant + cluster(id),
         weights = quote(w2)),
    list("the cluster argument", "lung", Surv(time, status) ~ age + sex,
         cluster = quote(inst)),
    # Pairs of rows, one pair over two shards: ids with two events make the
    # variance robust without `robust`.
    list("an id whose events repeat", "lung", Surv(time, status) ~ age + sex,
         id = quote(id2)),
    list("an id with robust = TRUE, (start, stop] rows, Breslow", "heart",
         Surv(start, stop, event) ~ age + year + transplant, id = quote(id),
         robust = TRUE, ties = "breslow"))
  for (case in cases) {
    nm <- case[[1]]
    parts <- if (case[[2]] == "lung") lung_parts else heart_parts
    args <- case[-(1:2)]
    put_shards(cl, parts)
    ref <- do.call(pelisk, c(args, list(data = do.call(rbind, parts))))
    ours <- do.call(pelisk, c(args, list(data = worker_data(cl, "d"))))
    expect_false(is.null(ours$naive.var), label = nm)
    expect_identical(ours$n.id, ref$n.id, label = nm)
    for (part in c("coefficients", "var", "naive.var", "loglik", "wald.test", "rscore"))
      expect_lt(rel_diff(ours[[part]], ref[[part]], floor = 1e-8), 1e-12,
                label = paste(nm, part))
    other <- do.call(pelisk, c(args, list(data = worker_data(cl[c(2, 3, 1)], "d"))))
    expect_identical(other[c("var", "rscore", "wald.test")],
                     ours[c("var", "rscore", "wald.test")], label = nm)
    # The concordance's standard error by the same clusters.
    expect_lt(rel_diff(ours$concordance, ref$concordance), 1e-12, label = nm)
    expect_identical(other$concordance, ours$concordance, label = nm)
  }
  # And coxph's robust variance.
  put_shards(cl, lung_parts)
  cx <- coxph(Surv(time, status) ~ age + sex + cluster(inst), do.call(rbind, lung_parts))
  ours <- pelisk(Surv(time, status) ~ age + sex + cluster(inst), data = worker_data(cl, "d"))
  expect_lt(rel_diff(vcov(ours), vcov(cx)), 1e-8)
})
