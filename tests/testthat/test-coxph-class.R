# A pelisk fit is a coxph fit: its class, the components coxph has (with
# coxph's meanings), survival's own functions on it, and a fitted state that
# serves only the fit it was made for.

withr::local_package("survival")

class_data <- local({
  d <- survival::lung
  d$w <- (seq_len(nrow(d)) %% 5 + 1) / 3
  d$ecog <- factor(d$ph.ecog)
  d
})

# Each case fitted by coxph and by pelisk with the same arguments.
class_fits <- local({
  cases <- list(
    plain = quote(f(Surv(time, status) ~ age + sex + ph.ecog, data = class_data)),
    strata = quote(f(Surv(time, status) ~ age + ph.ecog + strata(sex), data = class_data)),
    counting = quote(f(Surv(start, stop, event) ~ age + year + surgery + transplant,
                       data = survival::heart)),
    weighted = quote(f(Surv(time, status) ~ age + sex, data = class_data, weights = w)),
    robust = quote(f(Surv(time, status) ~ age + sex + cluster(inst), data = class_data)),
    x_strata = quote(f(Surv(time, status) ~ age + strata(ph.ecog) + strata(sex),
                       data = class_data, x = TRUE)),
    model_factor = quote(f(Surv(time, status) ~ age + ecog, data = class_data,
                           model = TRUE, ties = "breslow")),
    exclude_offset = quote(f(Surv(time, status) ~ age + offset(ph.karno / 100) + strata(sex),
                             data = class_data, na.action = na.exclude)),
    no_y = quote(f(Surv(time, status) ~ age + ph.ecog, data = class_data, y = FALSE)),
    interaction = quote(f(Surv(time, status) ~ strata(sex) * age, data = class_data)),
    tt_x = quote(f(Surv(time, status) ~ age + tt(ph.karno) + strata(sex),
                   data = class_data, x = TRUE, tt = function(x, t, ...) x * log(t + 20))),
    null = quote(f(Surv(time, status) ~ 1, data = class_data)),
    null_strata = quote(f(Surv(time, status) ~ strata(sex), data = class_data))
  )
  lapply(cases, function(cl) {
    cl[[1L]] <- quote(survival::coxph)
    ref <- eval(cl)
    cl[[1L]] <- quote(pelisk)
    list(ref = ref, fit = eval(cl))
  })
})

test_that("a fit is a coxph fit, a model without covariates a coxph.null one", {
  for (nm in names(class_fits)) {
    f <- class_fits[[nm]]
    expect_identical(class(f$fit), c("pelisk", class(f$ref)), info = nm)
    expect_true(inherits(f$fit, "coxph"), info = nm)
  }
  null <- class_fits$null$fit
  expect_null(coef(null))
  expect_length(null$loglik, 1L)
  expect_equal(null$loglik, class_fits$null$ref$loglik, tolerance = 1e-12)
  expect_identical(null$assign, class_fits$null$ref$assign)
})

test_that("every component of coxph's fit is there, with coxph's value", {
  # call, terms and formula are the calls' own, compared below.
  skip_names <- c("call", "terms", "formula")
  for (nm in names(class_fits)) {
    ref <- class_fits[[nm]]$ref
    fit <- class_fits[[nm]]$fit
    theirs <- names(ref)
    expect_identical(setdiff(theirs, names(fit)), character(0), info = nm)
    for (k in setdiff(theirs, skip_names)) {
      a <- fit[[k]]
      b <- ref[[k]]
      info <- paste(nm, k)
      # coxph's var has no dimnames; pelisk's has the coefficients' names.
      if (k == "var") a <- unname(a)
      # The expanded rows of a tt() fit keep their row names in y, where
      # coxph's y has none.
      if (k == "y" && nm == "tt_x") rownames(a) <- NULL
      # The iteration's summary is coxph's where it is not the iteration's
      # own (the number of halvings differs between the two).
      if (k == "info") {
        a <- a[c("rank", "convergence")]
        b <- b[c("rank", "convergence")]
      }
      # The model frame's terms list pelisk's specials (cluster(), and not
      # survival's penalised terms, which pelisk refuses).
      if (k == "model") {
        attr(a, "terms") <- attr(b, "terms") <- NULL
        expect_equal(a, b, info = info)
        expect_identical(attr(a, "row.names"), attr(b, "row.names"), info = info)
        next
      }
      if (k == "first") {
        expect_lt(max(abs(a - b)), 1e-6)
        next
      }
      expect_identical(class(a), class(b), info = info)
      if (is.numeric(b) || inherits(b, "Surv"))
        expect_equal(a, b, tolerance = 1e-8, info = info)
      else expect_identical(a, b, info = info)
    }
    expect_identical(deparse(formula(fit)), deparse(formula(ref)), info = nm)
    expect_identical(attr(fit$terms, "term.labels"), attr(ref$terms, "term.labels"),
                     info = nm)
  }
})

test_that("coxph's names that pelisk's own parts might shadow stay coxph's", {
  # No pelisk part begins with a name coxph's code reads with `$`, which
  # matches partially: fit$strata of a fit without x = TRUE is NULL.
  fit <- class_fits$strata$fit
  expect_null(fit$strata)
  expect_null(fit$offset)
  expect_identical(fit$stratum_labels, c("sex=1", "sex=2"))
  expect_null(class_fits$plain$fit$xlevels)
  # The offset is coxph's, centred; new data are predicted from the offset
  # as given.
  off <- class_fits$exclude_offset
  nd <- class_data[c(2, 30, 100), ]
  expect_equal(predict(off$fit, newdata = nd), predict(off$ref, newdata = nd),
               tolerance = 1e-8)
  # A stratum the fit does not have is still refused by name.
  bad <- transform(nd, sex = 3)
  expect_error(predict(class_fits$strata$fit, newdata = bad, type = "expected"),
               class = "pelisk_error_argument")
})

curve_parts <- function(s) unclass(s)[c("time", "surv", "std.err", "cumhaz", "n.risk",
                                        "n.event", "strata")]

test_that("survival's own functions on a fit give coxph's numbers", {
  curve <- curve_parts
  for (nm in setdiff(names(class_fits), c("interaction", "tt_x"))) {
    ref <- class_fits[[nm]]$ref
    fit <- class_fits[[nm]]$fit
    nd <- if (nm == "counting") survival::heart[c(3, 20, 40), ] else class_data[c(3, 20, 40), ]
    expect_equal(basehaz(fit), basehaz(ref), tolerance = 1e-8, info = nm)
    expect_equal(basehaz(fit, centered = FALSE), basehaz(ref, centered = FALSE),
                 tolerance = 1e-8, info = nm)
    expect_equal(fitted(fit), fitted(ref), tolerance = 1e-8, info = nm)
    expect_equal(weights(fit), weights(ref), info = nm)
    expect_equal(curve(survival:::survfit.coxph(fit)), curve(survfit(ref)),
                 tolerance = 1e-8, info = nm)
    # (survfit.coxph() itself takes no new data for a model without
    # covariates, whoever fitted it.)
    if (!is.null(ref$coefficients))
      expect_equal(curve(survival:::survfit.coxph(fit, newdata = nd)),
                   curve(survfit(ref, newdata = nd)), tolerance = 1e-8, info = nm)
    if (is.null(ref$coefficients)) {
      # As on coxph's fit, coxph.detail() and cox.zph() need covariates.
      expect_error(coxph.detail(fit))
      expect_error(survival::cox.zph(fit))
      next
    }
    d1 <- coxph.detail(fit)
    d2 <- coxph.detail(ref)
    for (k in c("time", "nevent", "nrisk", "hazard", "means", "score", "imat"))
      expect_equal(d1[[k]], d2[[k]], tolerance = 1e-8, info = paste(nm, k))
    z1 <- survival::cox.zph(fit)
    z2 <- survival::cox.zph(ref)
    for (k in c("table", "x", "time", "y", "var"))
      expect_equal(z1[[k]], z2[[k]], tolerance = 1e-8, info = paste(nm, "zph", k))
  }
})

test_that("survival's functions take or refuse interactions with strata and tt() as for coxph", {
  # strata(x) * z: no curve at the means, whoever fitted it; curves for new
  # rows and the proportional-hazards test as coxph's.
  f <- class_fits$interaction
  nd <- class_data[c(3, 20, 40), ]
  for (fit in list(f$fit, f$ref))
    expect_error(suppressWarnings(basehaz(fit)), "newdata")
  expect_equal(curve_parts(survival:::survfit.coxph(f$fit, newdata = nd)),
               curve_parts(survfit(f$ref, newdata = nd)), tolerance = 1e-8)
  expect_equal(survival::cox.zph(f$fit)$table, survival::cox.zph(f$ref)$table,
               tolerance = 1e-8)
  # tt(): survival refuses curves and the test for either fit.
  f <- class_fits$tt_x
  for (fit in list(f$fit, f$ref)) {
    expect_error(survival:::survfit.coxph(fit))
    expect_error(survival::cox.zph(fit))
  }
  expect_equal(fitted(f$fit), fitted(f$ref), tolerance = 1e-8)
})

test_that("survival's coxph methods called directly on a fit give coxph's numbers", {
  # Packages built on coxph call these by name, skipping pelisk's methods.
  for (nm in c("plain", "strata", "counting", "weighted", "robust", "exclude_offset")) {
    ref <- class_fits[[nm]]$ref
    fit <- class_fits[[nm]]$fit
    nd <- if (nm == "counting") survival::heart[1:5, ] else class_data[1:5, ]
    for (type in c("lp", "risk", "expected", "terms", "survival")) {
      info <- paste(nm, type)
      expect_equal(survival:::predict.coxph(fit, type = type, se.fit = TRUE),
                   predict(ref, type = type, se.fit = TRUE), tolerance = 1e-7, info = info)
      expect_equal(survival:::predict.coxph(fit, newdata = nd, type = type),
                   predict(ref, newdata = nd, type = type), tolerance = 1e-7, info = info)
    }
    for (type in c("martingale", "deviance", "score", "schoenfeld", "dfbeta",
                   "dfbetas", "scaledsch", "partial"))
      # (dfbeta takes its column names from fit$var, which has them.)
      expect_equal(survival:::residuals.coxph(fit, type = type),
                   residuals(ref, type = type), tolerance = 1e-7,
                   ignore_attr = type == "dfbeta", info = paste(nm, type))
    expect_equal(survival:::summary.coxph(fit)$coefficients, summary(ref)$coefficients,
                 tolerance = 1e-7, info = nm)
    expect_equal(survival:::model.matrix.coxph(fit), model.matrix(ref), info = nm)
  }
})

test_that("yates() and survexp() take a fit as coxph's", {
  for (nm in c("plain", "weighted")) {
    ref <- class_fits[[nm]]$ref
    fit <- class_fits[[nm]]$fit
    for (type in c("linear", "risk")) {
      # The standard errors of the risk are simulated: the same draws for both.
      a <- withr::with_seed(3, yates(fit, "sex", levels = 1:2, predict = type))
      b <- withr::with_seed(3, yates(ref, "sex", levels = 1:2, predict = type))
      expect_equal(a$estimate, b$estimate, tolerance = 1e-8, info = paste(nm, type))
      expect_equal(a$test, b$test, tolerance = 1e-8, info = paste(nm, type))
    }
  }
  a <- yates(class_fits$model_factor$fit, ~ ecog)
  b <- yates(class_fits$model_factor$ref, ~ ecog)
  expect_equal(a$estimate, b$estimate, tolerance = 1e-8)

  d <- class_data[!is.na(class_data$ph.ecog), ]
  for (nm in c("plain", "strata")) {
    ref <- class_fits[[nm]]$ref
    fit <- class_fits[[nm]]$fit
    for (f in list(~ 1, ~ sex)) {
      a <- survexp(f, data = d, ratetable = fit)
      b <- survexp(f, data = d, ratetable = ref)
      expect_equal(a$surv, b$surv, tolerance = 1e-8, info = nm)
      expect_equal(a$time, b$time, info = nm)
    }
    expect_equal(survexp(time ~ 1, data = d, ratetable = fit, method = "individual.s"),
                 survexp(time ~ 1, data = d, ratetable = ref, method = "individual.s"),
                 tolerance = 1e-8, info = nm)
  }
})

test_that("a state is keyed per process, with the random-number stream untouched", {
  set.seed(11)
  before <- .Random.seed
  a <- pelisk:::new_state_key()$key
  b <- pelisk:::new_state_key()$key
  expect_identical(.Random.seed, before)
  expect_false(identical(a, b))
  expect_identical(as.integer(sub(":.*", "", a)), Sys.getpid())
})

test_that("a state serves only the fit it was made from: response and strata too", {
  # Two models without covariates on rows of the same number: neither
  # coefficients nor linear predictors tell them apart.
  d1 <- class_data
  d2 <- class_data[nrow(class_data):1, ]
  d2$time <- rev(class_data$time) * 2
  f1 <- pelisk(Surv(time, status) ~ 1, d1)
  f2 <- pelisk(Surv(time, status) ~ 1, d2)
  s1 <- survfit(f1)
  # A copy of the first fit that carries the second's key.
  f2$cache <- f1$cache
  expect_equal(survfit(f2)$time, survfit(coxph(Surv(time, status) ~ 1, d2))$time)
  expect_identical(survfit(f1)$surv, s1$surv)

  # The same response, other strata.
  d1$half <- rep(c("a", "b"), length.out = nrow(d1))
  g1 <- pelisk(Surv(time, status) ~ strata(sex), d1)
  g2 <- pelisk(Surv(time, status) ~ strata(half), d1)
  survfit(g1)
  g2$cache <- g1$cache
  ref <- survfit(coxph(Surv(time, status) ~ strata(half), d1))
  got <- survfit(g2)
  expect_identical(names(got$strata), names(ref$strata))
  expect_equal(got$surv, ref$surv, tolerance = 1e-10)
})

test_that("fits made in forked children each get their own curve", {
  skip_on_os("windows")
  # The parent fits and uses its state first, so that the children inherit
  # its cache and counter.
  data_k <- function(k) {
    d <- class_data
    d$time <- d$time * k
    d$status[seq_len(20 * k)] <- 1
    d
  }
  parent <- pelisk(Surv(time, status) ~ 1, data_k(1))
  invisible(survfit(parent))
  one <- function(k) {
    fit <- pelisk(Surv(time, status) ~ 1, data_k(k))
    list(fit = fit, surv = survfit(fit)$surv)
  }
  got <- parallel::mclapply(2:4, one, mc.cores = 2L)
  # FORK nodes, forked from this process as it is now.
  cl <- parallel::makeForkCluster(2L)
  got <- c(got, parallel::parLapply(cl, 5:6, one))
  parallel::stopCluster(cl)
  after <- pelisk(Surv(time, status) ~ 1, data_k(7))
  invisible(survfit(after))
  for (i in seq_along(got)) {
    k <- i + 1L
    ref <- survfit(coxph(Surv(time, status) ~ 1, data_k(k)))
    expect_equal(got[[i]]$surv, ref$surv, tolerance = 1e-10, info = k)
    # Back in the parent, next to the parent's own fits.
    expect_equal(survfit(got[[i]]$fit)$surv, ref$surv, tolerance = 1e-10, info = k)
  }
  keys <- c(parent$cache$key, after$cache$key,
            vapply(got, function(g) g$fit$cache$key, ""))
  expect_identical(anyDuplicated(keys), 0L)
  expect_equal(survfit(parent)$surv, survfit(coxph(Surv(time, status) ~ 1, data_k(1)))$surv,
               tolerance = 1e-10)
})

test_that("fits whose rows stay on workers give coxph's numbers or say why they cannot", {
  cl <- tryCatch(parallel::makeCluster(2L), error = function(e) NULL)
  if (is.null(cl)) skip("no local PSOCK cluster can be started")
  on.exit(parallel::stopCluster(cl))
  d <- class_data[!is.na(class_data$ph.ecog), ]
  fml <- Surv(time, status) ~ age + ph.ecog
  ref <- coxph(fml, d)
  w <- pelisk(fml, d, control = pelisk_control(workers = cl))
  expect_identical(class(w), c("pelisk_workers", "pelisk", "coxph"))
  # coxph's components but the per-row ones (the concordance of a fit on
  # workers is fetched through `$` when first asked for).
  lacking <- setdiff(names(ref), names(w))
  expect_true(all(c("y", "linear.predictors", "residuals") %in% lacking))
  expect_true(all(lacking %in% c("y", "linear.predictors", "residuals", "concordance")))
  expect_equal(w$concordance, ref$concordance, tolerance = 1e-10)
  expect_identical(w$timefix, TRUE)
  expect_equal(basehaz(w), basehaz(ref), tolerance = 1e-8)
  expect_equal(unname(fitted(w)), unname(fitted(ref)), tolerance = 1e-8)
  y1 <- yates(w, "age", levels = c(50, 60))
  y2 <- yates(ref, "age", levels = c(50, 60))
  expect_equal(y1$estimate, y2$estimate, tolerance = 1e-8)
  # What reads the rows from the fit itself stops, naming the component.
  rowwise <- list(
    cox.zph = function() survival::cox.zph(w),
    survfit.coxph = function() survival:::survfit.coxph(w),
    coxph.detail = function() coxph.detail(w),
    survexp = function() survexp(~ 1, data = d, ratetable = w),
    dollar = function() w$linear.predictors,
    brackets = function() w[["y"]])
  for (nm in names(rowwise)) {
    e <- tryCatch(rowwise[[nm]](), error = identity)
    expect_s3_class(e, "pelisk_error_model")
    expect_true(e$component %in% c("y", "linear.predictors", "residuals"), info = nm)
    expect_match(conditionMessage(e), "rows stay on the workers", info = nm)
  }
  # Its own methods still read what they need from the nodes.
  expect_equal(unname(residuals(w)), unname(residuals(ref)), tolerance = 1e-8)
  expect_false(any(c("y", "linear.predictors", "residuals") %in% names(w)))
  expect_output(str(w))
  # fit$offset is coxph's: absent without an offset, never pelisk's mean of
  # it by partial matching; with one, it is the rows' and stays there.
  expect_null(w$offset)
  wo <- pelisk(Surv(time, status) ~ age + offset(ph.karno / 100), d,
               control = pelisk_control(workers = cl))
  expect_error(wo$offset, class = "pelisk_error_model")
  expect_equal(coef(wo), coef(coxph(Surv(time, status) ~ age + offset(ph.karno / 100), d)),
               tolerance = 1e-8)

  # A model without covariates on workers is a coxph.null fit as well.
  fml0 <- Surv(time, status) ~ strata(sex)
  ref0 <- coxph(fml0, d)
  w0 <- pelisk(fml0, d, control = pelisk_control(workers = cl))
  expect_identical(class(w0), c("pelisk_workers", "pelisk", "coxph.null", "coxph"))
  expect_null(coef(w0))
  expect_equal(w0$loglik, ref0$loglik, tolerance = 1e-12)
  expect_equal(survfit(w0)$surv, survfit(ref0)$surv, tolerance = 1e-10)
  expect_equal(basehaz(w0), basehaz(ref0), tolerance = 1e-8)
  expect_equal(predict(w0, newdata = d[1:3, ], type = "risk"),
               predict(ref0, newdata = d[1:3, ], type = "risk"), tolerance = 1e-10)
})

test_that("shard fits are coxph fits that refuse what needs their rows, by class", {
  cl <- tryCatch(parallel::makeCluster(2L), error = function(e) NULL)
  if (is.null(cl)) skip("no local PSOCK cluster can be started")
  on.exit(parallel::stopCluster(cl))
  d <- class_data[!is.na(class_data$ph.ecog), ]
  parts <- split(d, rep(1:2, length.out = nrow(d)))
  for (k in 1:2)
    parallel::clusterCall(cl[k], function(x) {
      assign("d", x, envir = globalenv())
      NULL
    }, parts[[k]])
  fml <- Surv(time, status) ~ age + ph.ecog + strata(sex)
  s <- pelisk(fml, data = worker_data(cl, "d"))
  ref <- coxph(fml, d)
  expect_identical(class(s), c("pelisk_shards", "pelisk", "coxph"))
  expect_equal(coef(s), coef(ref), tolerance = 1e-8)
  expect_error(fitted(s), class = "pelisk_error_argument")
  expect_error(basehaz(s), class = "pelisk_error_argument")
  for (f in list(function() survival::cox.zph(s), function() s$y,
                 function() survival:::survfit.coxph(s)))
    expect_error(f(), "in the shards", class = "pelisk_error_model")
})

test_that("stats' model selection takes a fit as it takes coxph's", {
  d <- class_data[complete.cases(class_data[c("age", "sex", "ph.ecog")]), ]
  fml <- Surv(time, status) ~ age + sex + ph.ecog
  fit <- pelisk(fml, d)
  ref <- coxph(fml, d)
  expect_equal(as.data.frame(drop1(fit, test = "Chisq")),
               as.data.frame(drop1(ref, test = "Chisq")), tolerance = 1e-8)
  smaller <- update(fit, . ~ . - sex)
  expect_s3_class(smaller, "pelisk")
  expect_equal(as.data.frame(add1(smaller, ~ . + sex, test = "Chisq")),
               as.data.frame(add1(update(ref, . ~ . - sex), ~ . + sex, test = "Chisq")),
               tolerance = 1e-8)
  expect_identical(names(coef(step(fit, trace = 0))), names(coef(step(ref, trace = 0))))
})
