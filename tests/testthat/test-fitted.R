# The fitted state: made once per fit, shared by the methods, never stored in
# the fit object.

withr::local_package("survival")

count_calls <- function(name) {
  ns <- asNamespace("pelisk")
  counter <- new.env()
  counter$n <- 0L
  suppressMessages(trace(name, tracer = bquote(assign("n", get("n", envir = .(counter)) + 1L,
                                                     envir = .(counter))),
                         where = ns, print = FALSE))
  counter
}

test_that("the methods after a fit share one state: the Efron pieces are made once", {
  fit <- pelisk(Surv(time, status) ~ age + ph.ecog + strata(sex), lung)
  ref <- coxph(Surv(time, status) ~ age + ph.ecog + strata(sex), lung)
  pieces <- count_calls("efron_pieces_ix")
  index <- count_calls("riskset_index")
  on.exit({
    untrace("efron_pieces_ix", where = asNamespace("pelisk"))
    untrace("riskset_index", where = asNamespace("pelisk"))
  })
  sch <- residuals(fit, type = "schoenfeld")
  sco <- residuals(fit, type = "score")
  mar <- residuals(fit)
  zph <- cox_zph(fit)
  sf <- survfit(fit)
  pe <- predict(fit, type = "expected", se.fit = TRUE)
  expect_identical(pieces$n, 1L)
  # The risk-set index is the fit's own.
  expect_identical(index$n, 0L)
  expect_equal(unname(sco), unname(residuals(ref, type = "score")), tolerance = 1e-8)
  expect_equal(unname(mar), unname(residuals(ref)), tolerance = 1e-10)
  expect_equal(zph$table, cox.zph(ref)$table, tolerance = 1e-8)
  expect_equal(pe$se.fit, unname(predict(ref, type = "expected", se.fit = TRUE)$se.fit),
               tolerance = 1e-8, ignore_attr = TRUE)
})

test_that("the fit carries no state: saved and read back, it gives the same results", {
  # A formula whose environment holds nothing, so that what serialize()
  # writes is the fit alone.
  fml <- local(Surv(time, status) ~ age + ph.ecog + strata(sex),
               envir = new.env(parent = globalenv()))
  fit <- pelisk(fml, lung)
  before <- length(serialize(fit, NULL))
  r1 <- residuals(fit, type = "dfbeta")
  s1 <- survfit(fit, newdata = data.frame(age = 60, ph.ecog = 1, sex = 2))
  expect_identical(length(serialize(fit, NULL)), before)
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(fit, path)
  back <- readRDS(path)
  # A new process would have no state for it; here its key is forgotten.
  pelisk:::forget_state(back$cache$key)
  expect_identical(residuals(back, type = "dfbeta"), r1)
  s2 <- survfit(back, newdata = data.frame(age = 60, ph.ecog = 1, sex = 2))
  expect_identical(s2$surv, s1$surv)
  expect_identical(s2$std.err, s1$std.err)
})

test_that("the session keeps the states of the last fits used, and drops a collected fit's", {
  cache <- pelisk:::state_cache
  fits <- lapply(1:4, function(k)
    pelisk(Surv(time, status) ~ age + ph.ecog, lung[-k, ]))
  for (f in fits) residuals(f, type = "score")
  expect_lte(length(cache$keys), pelisk:::state_cache_size)
  expect_identical(cache$keys[length(cache$keys)], fits[[4]]$cache$key)
  key <- fits[[4]]$cache$key
  expect_true(exists(key, envir = cache, inherits = FALSE))
  rm(fits, f)
  invisible(gc())
  expect_false(exists(key, envir = cache, inherits = FALSE))
  expect_false(key %in% cache$keys)
})

test_that("a fit whose coefficients were changed gets a state of its own", {
  fit <- pelisk(Surv(time, status) ~ age + ph.ecog, lung)
  a <- residuals(fit, type = "dfbeta")
  other <- fit
  other$coefficients[] <- 0
  other$linear.predictors[] <- 0
  s0 <- residuals(other, type = "score")
  null <- pelisk(Surv(time, status) ~ age + ph.ecog, lung, init = c(0, 0),
                 control = pelisk_control(iter.max = 0))
  expect_equal(s0, residuals(null, type = "score"), tolerance = 1e-12)
  expect_identical(residuals(fit, type = "dfbeta"), a)
})

test_that("fits whose methods are never called leave the session nothing per fit", {
  cache <- pelisk:::state_cache
  first <- pelisk(Surv(time, status) ~ age + ph.ecog, lung)
  residuals(first, type = "score")
  held <- ls(cache, all.names = TRUE)
  keys <- cache$keys
  fits <- lapply(1:5, function(k) pelisk(Surv(time, status) ~ age + sex, lung[-k, ]))
  # No state, no key kept: only what the last fit made waits for its methods.
  expect_identical(ls(cache, all.names = TRUE), held)
  expect_identical(cache$keys, keys)
  expect_identical(cache$.seed$key, fits[[5]]$cache$key)
  expect_identical(anyDuplicated(vapply(fits, function(f) f$cache$key, "")), 0L)
  # An earlier fit makes its own index again, and its numbers are its own;
  # the last fit's methods take what it made.
  index <- count_calls("riskset_index")
  on.exit(untrace("riskset_index", where = asNamespace("pelisk")))
  for (k in c(2L, 5L)) {
    ref <- coxph(Surv(time, status) ~ age + sex, lung[-k, ])
    expect_equal(unname(residuals(fits[[k]], type = "score")),
                 unname(residuals(ref, type = "score")), tolerance = 1e-8, info = k)
  }
  expect_identical(index$n, 1L)
  expect_null(cache$.seed)
  # A collected fit's state goes once a method has made it.
  key <- fits[[5]]$cache$key
  expect_true(exists(key, envir = cache, inherits = FALSE))
  rm(fits)
  invisible(gc())
  expect_false(exists(key, envir = cache, inherits = FALSE))
  # And what a collected fit left for its methods goes with it.
  last <- pelisk(Surv(time, status) ~ age, lung)
  expect_identical(cache$.seed$key, last$cache$key)
  rm(last)
  invisible(gc())
  expect_null(cache$.seed)
})
