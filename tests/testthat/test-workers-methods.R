# The proportional-hazards test and the curves after a start time of fits
# on workers, (start, stop] and right-censored, against the fits of the
# same rows in one process (which test-zph.R and test-survfit.R hold to coxph's numbers).
# Blocks of 41 rows spread strata, ties and the rows at risk at a time over
# blocks and nodes.

withr::local_package("survival")
zcl <- tryCatch(parallel::makeCluster(3L), error = function(e) NULL)
if (is.null(zcl)) skip("no local PSOCK cluster can be started")
withr::defer(try(parallel::stopCluster(zcl), silent = TRUE), teardown_env())
withr::local_options(pelisk.worker_block_rows = 41L, .local_envir = teardown_env())

local({
  ep <- episodes_data()
  # A covariate constant within stratum "a": NA residuals there, and its
  # average information from the other strata's failures only.
  ep$k <- ifelse(ep$g == "a", 1, ep$x2)
  ep$f <- factor(sample(c("u", "v", "w"), nrow(ep), replace = TRUE))
  zph_episodes <<- ep
  lung3 <- na.omit(lung[c("time", "status", "age", "sex", "ph.ecog")])
  zph_lung_rc <<- transform(lung3, w = rep(c(0.5, 1.5, 2), length.out = nrow(lung3)))
  zph_lung <<- survSplit(Surv(time, status) ~ ., data = lung3,
                         cut = c(90, 180, 365, 500), episode = "episode")
  # Linear predictors spread over about 340: the per-block shifts of the
  # risk sets (test-counting-scaling.R).
  set.seed(5)
  n <- 1200L
  x <- runif(n)
  d <- data.frame(x = x, time = ceiling(rank(-400 * x + log(rexp(n))) / 3),
                  status = rbinom(n, 1, 0.8), z = rnorm(n))
  zph_spread_rc <<- d
  zph_spread <<- survSplit(Surv(time, status) ~ ., data = d,
                           cut = c(60, 150, 250), episode = "ep")
})

# y_floor: the size below which the residuals are compared absolutely.
zph_case <- function(name, data, formula, transform = "km", terms = TRUE,
                     y_floor = 1e-6, ...)
  list(name = name, data = data, formula = formula, transform = transform,
       terms = terms, y_floor = y_floor, args = list(...))
zph_cases <- list(
  zph_case("heart", quote(heart),
           Surv(start, stop, event) ~ age + year + surgery + transplant),
  zph_case("heart, Breslow, rank", quote(heart),
           Surv(start, stop, event) ~ age + year + surgery + transplant,
           transform = "rank", ties = "breslow"),
  zph_case("lung split, strata, a factor by term, identity", quote(zph_lung),
           Surv(tstart, time, status) ~ age + factor(ph.ecog) + strata(sex),
           transform = "identity"),
  zph_case("lung split, a factor by column, log", quote(zph_lung),
           Surv(tstart, time, status) ~ age + factor(ph.ecog) + strata(sex),
           transform = "log", terms = FALSE),
  zph_case("episodes, weights, strata, constant in a stratum, a function",
           quote(zph_episodes), Surv(start, stop, event) ~ x1 + k + z + strata(g),
           transform = function(t) sqrt(t + 1), weights = quote(w)),
  zph_case("episodes, weights, Breslow, offset, aliased, cluster", quote(zph_episodes),
           Surv(start, stop, event) ~ x1 + f + I(2 * x1) + offset(0.2 * x2) +
             cluster(id), ties = "breslow", weights = quote(w)),
  zph_case("right-censored lung, strata, rank", quote(zph_lung_rc),
           Surv(time, status) ~ age + ph.ecog + strata(sex), transform = "rank"),
  zph_case("right-censored lung, weights, Breslow, a factor", quote(zph_lung_rc),
           Surv(time, status) ~ age + factor(ph.ecog) + sex, ties = "breslow",
           weights = quote(w)),
  # The risk sets hold x within a few thousandths of the failing row's, so
  # the scaled residuals (divided by that variance) keep fewer digits: those
  # of survival's cox.zph() and of the one-process fit differ by 5e-8 of
  # the smaller ones.  They are compared to their largest.
  zph_case("linear predictors spread wide", quote(zph_spread),
           Surv(tstart, time, status) ~ x + z, y_floor = 400),
  zph_case("right-censored, linear predictors spread wide", quote(zph_spread_rc),
           Surv(time, status) ~ x + z, y_floor = 400)
)
zph_fit <- function(case, nodes = NULL) {
  args <- c(list(case$formula, data = eval(case$data)), case$args)
  if (!is.null(args$weights)) args$weights <- eval(args$weights, args$data)
  if (!is.null(nodes)) args$control <- pelisk_control(workers = nodes)
  suppressWarnings(do.call(pelisk, args))
}
zph_parts <- c("table", "x", "time", "y", "var", "strata", "transform")

test_that("cox_zph() of a fit on workers is the one-process test, the same bits on 2 and 3 nodes", {
  for (case in zph_cases) {
    nm <- case$name
    ref <- cox_zph(zph_fit(case), transform = case$transform, terms = case$terms)
    w2 <- zph_fit(case, zcl[1:2])
    z2 <- cox_zph(w2, transform = case$transform, terms = case$terms)
    expect_s3_class(z2, "cox.zph")
    expect_identical(names(z2), names(ref), label = nm)
    expect_identical(dimnames(z2$table), dimnames(ref$table), label = nm)
    expect_identical(dimnames(z2$y), dimnames(ref$y), label = nm)
    expect_identical(z2$strata, ref$strata, label = nm)
    expect_identical(z2$transform, ref$transform, label = nm)
    for (part in c("table", "x", "time", "y", "var"))
      expect_lt(rel_diff(z2[[part]], ref[[part]],
                         floor = if (part == "y") case$y_floor else 1e-6), 1e-10,
                label = paste(nm, part))
    z3 <- cox_zph(zph_fit(case, zcl), transform = case$transform, terms = case$terms)
    expect_identical(unclass(z3)[zph_parts], unclass(z2)[zph_parts], label = nm)
  }
  # And survival's cox.zph() of coxph's fit, for each kind of ties.
  for (case in zph_cases[c(2, 3, 5, 8)]) {
    args <- c(list(case$formula, data = eval(case$data)), case$args)
    if (!is.null(args$weights)) args$weights <- eval(args$weights, args$data)
    cz <- cox.zph(do.call(coxph, args), transform = case$transform, terms = case$terms)
    z <- cox_zph(zph_fit(case, zcl[1:2]), transform = case$transform, terms = case$terms)
    expect_lt(rel_diff(z$table, cz$table), 1e-6, label = case$name)
    expect_lt(rel_diff(z$y, cz$y, floor = 1e-3), 1e-6, label = case$name)
  }
})

test_that("survfit(start.time = ) of fits on workers gives the one-process curves", {
  ep <- zph_episodes
  # Stratum "c" has no row left after day 25: its curve is empty.
  short <- ep[ep$g != "c" | ep$stop <= 20, ]
  right <- na.omit(lung[c("time", "status", "age", "ph.ecog", "sex")])
  cases <- list(
    list(f = Surv(start, stop, event) ~ x1 + z + strata(g), d = ep, w = ep$w, s = 12),
    list(f = Surv(start, stop, event) ~ x1 + z + strata(g), d = short, w = NULL, s = 25),
    list(f = Surv(tstart, time, status) ~ age + ph.ecog, d = zph_lung, w = NULL, s = 200),
    list(f = Surv(time, status) ~ age + ph.ecog + strata(sex), d = right, w = NULL, s = 150))
  fields <- c("n", "time", "n.risk", "n.event", "n.censor", "surv", "std.err",
              "cumhaz", "std.chaz", "strata", "lower", "upper", "start.time")
  for (i in seq_along(cases)) {
    k <- cases[[i]]
    one <- do.call(pelisk, list(k$f, k$d, weights = k$w))
    wk <- do.call(pelisk, list(k$f, k$d, weights = k$w,
                               control = pelisk_control(workers = zcl[1:2])))
    nd <- k$d[c(3, 30), ]
    for (ctype in 1:2) {
      expect_equal(unclass(survfit(wk, start.time = k$s, ctype = ctype))[fields],
                   unclass(survfit(one, start.time = k$s, ctype = ctype))[fields],
                   tolerance = 1e-12, info = paste(i, ctype))
      expect_equal(unclass(survfit(wk, nd, start.time = k$s, ctype = ctype))[fields],
                   unclass(survfit(one, nd, start.time = k$s, ctype = ctype))[fields],
                   tolerance = 1e-12, info = paste(i, ctype, "newdata"))
    }
  }
  wk <- pelisk(cases[[1]]$f, ep, control = pelisk_control(workers = zcl[1:2]))
  expect_error(survfit(wk, start.time = max(ep$stop) + 1), "leaves no events",
               class = "pelisk_error_argument")
  expect_error(survfit(wk, start.time = c(1, 2)), "start.time",
               class = "pelisk_error_argument")
})

test_that("cox_zph() and survfit(start.time = ) of a fit on workers say so when the nodes are gone", {
  own <- parallel::makeCluster(2L)
  w <- pelisk(Surv(start, stop, event) ~ age + year + surgery + transplant, heart,
              control = pelisk_control(workers = own))
  expect_error(cox_zph(w, transform = "bad"), "not \"bad\"",
               class = "pelisk_error_argument")
  expect_error(cox_zph(w, transform = function(t) t[-1]), "one number per time",
               class = "pelisk_error_argument")
  parallel::stopCluster(own)
  for (call in list(quote(cox_zph(w)), quote(survfit(w, start.time = 100)))) {
    e <- expect_error(eval(call), "needs the nodes that hold the rows",
                      class = "pelisk_error_worker")
    expect_identical(e$fault, "gone")
  }
  # What stands alone still does.
  expect_s3_class(survfit(w), "survfit")
})
