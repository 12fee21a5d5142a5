# Case weights and Breslow's handling of ties on right-censored data, against
# coxph; and what pelisk refuses in weights, (start, stop] responses, ties
# and engines, each by its classed condition naming its argument.

withr::local_package("survival")

heavy_ties <- heavy_ties_data()
set.seed(5)
heavy_ties$w <- round(runif(nrow(heavy_ties), 0.1, 5), 2)
heavy_ties$k <- sample(1:4, nrow(heavy_ties), replace = TRUE)

test_that("weighted and Breslow fits of right-censored data are coxph's", {
  cases <- list(
    list(Surv(time, status) ~ x1 + x2 + strata(g), heavy_ties, "w"),
    list(Surv(time, status) ~ x1 + x2 + strata(g, h), heavy_ties, "k"),
    list(Surv(time, status) ~ x1 + factor(g) + offset(0.3 * x2), heavy_ties, "w"),
    list(Surv(time, status) ~ trt + karno + age + strata(celltype), veteran, NULL),
    list(Surv(time, status) ~ rx + sex + age + nodes + strata(etype), colon, NULL))
  for (cs in cases) for (ties in c("efron", "breslow"))
    for (engine in c("auto", "cumulative")) {
      wt <- if (is.null(cs[[3]])) list() else
        list(weights = cs[[2]][[cs[[3]]]], robust = FALSE)
      info <- paste(deparse1(cs[[1]]), cs[[3]], ties, engine)
      ref <- do.call(coxph, c(list(cs[[1]], cs[[2]], ties = ties), wt))
      ours <- do.call(pelisk, c(list(cs[[1]], cs[[2]], ties = ties,
                                     control = pelisk_control(engine = engine)), wt))
      expect_identical(ours$method, ties, info = info)
      expect_lt(rel_diff(coef(ours), coef(ref)), 1e-10, label = paste(info, "coef"))
      expect_lt(rel_diff(vcov(ours), vcov(ref)), 1e-10, label = paste(info, "var"))
      expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-10, label = paste(info, "loglik"))
      expect_lt(rel_diff(c(ours$score, ours$wald.test), c(ref$score, ref$wald.test)),
                1e-9, label = paste(info, "tests"))
      expect_equal(ours$means, ref$means, tolerance = 1e-12, info = info)
      expect_equal(ours$linear.predictors, ref$linear.predictors, tolerance = 1e-9,
                   info = info)
      expect_equal(unname(residuals(ours)), unname(residuals(ref)), tolerance = 1e-9,
                   info = info)
    }
})

test_that("whole-number weights under Breslow's ties are copies of the rows", {
  # With Breslow's handling of ties a row of weight k counts as k copies of
  # it; the weights must go with their rows through the sort by time.
  d <- heavy_ties[1:400, ]
  copies <- d[rep(seq_len(nrow(d)), d$k), ]
  f <- Surv(time, status) ~ x1 + x2 + strata(g)
  weighted <- pelisk(f, d, weights = k, ties = "breslow")
  copied <- pelisk(f, copies, ties = "breslow")
  expect_lt(rel_diff(coef(weighted), coef(copied)), 1e-10)
  expect_lt(rel_diff(vcov(weighted), vcov(copied)), 1e-10)
  expect_lt(rel_diff(weighted$loglik, copied$loglik), 1e-10)
  # Weights of 1 are the unweighted fit.
  d$one <- 1
  expect_lt(rel_diff(coef(pelisk(f, d, weights = one)), coef(pelisk(f, d))), 1e-12)
})

test_that("weights are found where the formula's variables are, as coxph finds them", {
  # A vector of the calling function, neither in the data nor global.
  fit_with <- function(fitter, data) {
    wt <- seq(0.5, 2, length.out = nrow(data))
    fitter(Surv(time, status) ~ age + ph.ecog, data, weights = wt)
  }
  d <- na.omit(lung[c("time", "status", "age", "ph.ecog")])
  ref <- fit_with(coxph, d)
  fit <- fit_with(pelisk, d)
  expect_lt(rel_diff(coef(fit), coef(ref)), 1e-10)
  expect_lt(rel_diff(fit$loglik, ref$loglik), 1e-10)
  expect_equal(fit$weights, ref$weights)
})

# The condition of a call, or NULL when it ran.
condition_of <- function(expr) tryCatch({ expr; NULL }, error = identity)

expect_refused <- function(err, class, arg, info, text = paste0("`", arg)) {
  expect_s3_class(err, class)
  expect_identical(err$arg, arg, info = info)
  expect_match(conditionMessage(err), text, fixed = TRUE, info = info)
}

test_that("weights that cannot weight a row are refused by name", {
  # Data without missing values, so that na.pass below keeps only the
  # missing weights.
  lung <- na.omit(lung[c("time", "status", "age", "ph.ecog")])
  f <- Surv(time, status) ~ age + ph.ecog
  n <- nrow(lung)
  bad <- list(negative = replace(rep(1, n), 7, -0.5),
              zero = replace(rep(1, n), 7, 0),
              infinite = replace(rep(1, n), 7, Inf),
              `wrong length` = rep(1, n - 3),
              `non-numeric` = rep("1", n))
  # Each as a column of the data; the wrong length as a value in the call.
  for (nm in setdiff(names(bad), "wrong length")) {
    d <- lung
    d$wt <- bad[[nm]]
    expect_refused(condition_of(pelisk(f, d, weights = wt)),
                   "pelisk_error_argument", "weights", nm)
  }
  expect_refused(condition_of(eval(bquote(pelisk(f, lung, weights = rep(1, .(n - 3)))))),
                 "pelisk_error_argument", "weights", "wrong length")
  # A missing weight is an error, not a row for na.action to drop (coxph
  # drops it), with the default na.action and with na.pass.
  d <- lung
  d$wt <- replace(rep(1.5, n), c(7, 30), NA)
  expect_refused(condition_of(pelisk(f, d, weights = wt)),
                 "pelisk_error_argument", "weights", "NA")
  expect_refused(condition_of(pelisk(f, d, weights = wt, na.action = na.pass)),
                 "pelisk_error_argument", "weights", "NA kept")
  # The weights of (start, stop] data are checked alike.
  h <- heart
  h$wt <- replace(rep(1, nrow(h)), 3, -1)
  expect_refused(condition_of(pelisk(Surv(start, stop, event) ~ age, h, weights = wt)),
                 "pelisk_error_argument", "weights", "counting")
})

test_that("(start, stop] rows without a proper interval are refused", {
  d <- data.frame(start = c(0, 0, 2, 1, 0, 3), stop = c(4, 3, 5, 6, 2, 8),
                  event = c(1, 0, 1, 1, 1, 0), x = c(0.1, 1, -0.5, 0.8, 2, -1))
  # Surv() would make a row with start >= stop missing, with a warning, for
  # na.action to drop unseen (coxph drops it); pelisk refuses the data.
  for (bad in list(replace(d$start, 3, 5), replace(d$start, 3, 7))) {
    flat <- transform(d, start = bad)
    err <- condition_of(pelisk(Surv(start, stop, event) ~ x, flat))
    expect_s3_class(err, "pelisk_error_data")
    expect_identical(err$arg, "formula")
    expect_match(conditionMessage(err), "`Surv(start, stop, event)`", fixed = TRUE)
  }
  # A missing start, kept by na.pass.
  err <- condition_of(pelisk(Surv(start, stop, event) ~ x,
                             transform(d, start = replace(start, 2, NA)),
                             na.action = na.pass))
  expect_s3_class(err, "pelisk_error_data")
  expect_identical(err$term, "Surv(start, stop, event)")
  # Responses that Surv() did not check: a start at or after its stop, a
  # start of Inf, a stop that is not finite.  (A start of -Inf is at risk
  # from the beginning.)
  made <- function(start, stop)
    structure(cbind(start = start, stop = stop, status = d$event),
              type = "counting", class = "Surv")
  responses <- list(
    `start = stop` = made(replace(d$start, 2, 3), d$stop),
    `start > stop` = made(replace(d$start, 2, 4), d$stop),
    # A failure in no risk set of its own.
    `start > stop, failing` = made(replace(d$start, 1, 5), d$stop),
    `start Inf` = made(replace(d$start, 2, Inf), d$stop),
    `stop Inf` = made(d$start, replace(d$stop, 2, Inf)),
    `start NaN` = made(replace(d$start, 2, NaN), d$stop))
  # Whether or not nearly equal times are merged: an interval without
  # length is the data's fault, not the merging's.
  for (nm in names(responses)) for (timefix in c(TRUE, FALSE)) {
    y <- responses[[nm]]
    err <- condition_of(pelisk(y ~ x, d, na.action = na.pass,
                               control = pelisk_control(timefix = timefix)))
    expect_s3_class(err, "pelisk_error_data")
    expect_identical(err$term, "y", info = paste(nm, timefix))
  }
})

test_that("an interval that timefix merges to no length names its row", {
  # Row 2's ends differ by less than the merging tolerance.
  d <- data.frame(start = c(0, 1, 0, 0, 2), stop = c(2, 1 + 1e-12, 3, 1, 4),
                  event = c(1, 1, 1, 0, 1), x = c(0.5, 1, -1, 2, 0.2))
  err <- condition_of(pelisk(Surv(start, stop, event) ~ x, d))
  expect_refused(err, "pelisk_error_data", "timefix", "timefix", "row 2")
  expect_identical(err$row, 2L)
  expect_error(coxph(Surv(start, stop, event) ~ x, d), "effective length 0")
  # Without the merging the interval is kept, as coxph keeps it.
  fit <- pelisk(Surv(start, stop, event) ~ x, d, control = pelisk_control(timefix = FALSE))
  ref <- coxph(Surv(start, stop, event) ~ x, d, control = coxph.control(timefix = FALSE))
  expect_lt(rel_diff(coef(fit), coef(ref)), 1e-8)
  expect_lt(rel_diff(fit$loglik, ref$loglik), 1e-10)
})

test_that("exact ties, and the native engine where it cannot fit, are refused by name", {
  fc <- Surv(start, stop, event) ~ age + year + surgery
  fr <- Surv(time, status) ~ age + ph.ecog
  lung$w <- 2
  for (call in list(quote(pelisk(fc, heart, ties = "exact")),
                    quote(pelisk(fr, lung, ties = "exact")),
                    quote(pelisk(fr, lung, weights = w, ties = "exact"))))
    expect_refused(condition_of(eval(call)), "pelisk_error_model", "ties",
                   deparse1(call), "`ties = \"exact\"`")
  expect_refused(condition_of(pelisk(fc, heart, method = "exact")),
                 "pelisk_error_model", "method", "method")
  native <- pelisk_control(engine = "native")
  for (call in list(quote(pelisk(fc, heart, control = native)),
                    quote(pelisk(fr, lung, weights = w, control = native)),
                    quote(pelisk(fr, lung, ties = "breslow", control = native))))
    expect_refused(condition_of(eval(call)), "pelisk_error_argument", "engine",
                   deparse1(call), "`engine = \"native\"`")
  # Left to choose, the fit goes to an engine that can fit it.
  expect_identical(pelisk(fc, heart)$engine, "cumulative")
})
