# Strata: one stratum per combination present, one label everywhere.

withr::local_package("survival")

na_level_data <- function() {
  d <- survival::lung
  d$arm <- addNA(factor(ifelse(d$age > 70, NA, ifelse(d$sex == 1, "m", "f"))))
  d
}

test_that("a stratum whose level is NA is one stratum in the fit, predict and survfit", {
  d <- na_level_data()
  # The reference: coxph on the same strata with the NA level given a name
  # (coxph's own predict(type = "expected") stops on an NA level).
  d$named <- factor(ifelse(is.na(as.character(d$arm)), "none", as.character(d$arm)))
  fit <- pelisk(Surv(time, status) ~ age + ph.ecog + strata(arm), d)
  ref <- survival::coxph(Surv(time, status) ~ age + ph.ecog + strata(named), d,
                         ties = "efron")
  expect_identical(fit$stratum_labels, c("f", "m", "NA"))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-10)
  rows <- which(is.na(as.character(d$arm)))[1:4]
  new <- d[rows, ]
  for (type in c("expected", "lp", "risk", "survival")) {
    got <- predict(fit, newdata = new, type = type, reference = "strata", se.fit = TRUE)
    want <- predict(ref, newdata = new, type = type, reference = "strata", se.fit = TRUE)
    expect_false(anyNA(got$fit), info = type)
    expect_equal(unname(got$fit), unname(want$fit), tolerance = 1e-8, info = type)
    expect_equal(unname(got$se.fit), unname(want$se.fit), tolerance = 1e-7, info = type)
  }
  expect_equal(unname(predict(fit, type = "lp", reference = "strata")),
               unname(predict(ref, type = "lp", reference = "strata")), tolerance = 1e-8)
  sf <- survfit(fit, newdata = new[1:2, ])
  sr <- survfit(ref, newdata = new[1:2, ])
  expect_equal(sf$surv, sr$surv, tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(unname(sf$strata), unname(sr$strata))
  expect_equal(sf$std.err, sr$std.err, tolerance = 1e-7, ignore_attr = TRUE)
})

test_that("strata whose level counts multiply past 2^53 stay one stratum per combination", {
  set.seed(3)
  n <- 40000
  # Five strata terms of 2,000 to 4,000 levels each: the counts multiply to
  # about 1e17, past the integers a double holds exactly.
  lv <- c(2000, 3000, 4000, 2500, 3500)
  d <- as.data.frame(lapply(setNames(lv, paste0("s", 1:5)),
                            function(k) sample.int(k, n, replace = TRUE)))
  d$x <- rnorm(n)
  d$time <- rexp(n)
  d$status <- rbinom(n, 1, 0.7)
  fit <- pelisk(Surv(time, status) ~ x + strata(s1) + strata(s2) + strata(s3) +
                  strata(s4) + strata(s5), d)
  combos <- nrow(unique(d[paste0("s", 1:5)]))
  expect_length(fit$stratum_labels, combos)
  expect_identical(anyDuplicated(fit$stratum_labels), 0L)
  # Every row's stratum is its own combination: rows of one stratum agree on
  # all five variables.
  st <- pelisk:::design_row_strata(fit$design)
  agree <- vapply(d[paste0("s", 1:5)], function(v)
    all(tapply(v, st, function(z) all(z == z[1L]))), NA)
  expect_true(all(agree))
  # The same grouping as one interaction of the five.
  key <- do.call(paste, d[paste0("s", 1:5)])
  expect_identical(unname(table(table(st))), unname(table(table(key))))
  expect_identical(as.integer(factor(key, levels = unique(key))),
                   as.integer(factor(as.integer(st), levels = unique(as.integer(st)))))
})

test_that("stratum labels combine the strata terms as coxph's strata() does", {
  d <- survival::lung
  fit <- pelisk(Surv(time, status) ~ age + strata(sex) + strata(ph.ecog), d)
  lab <- levels(survival::strata(d$sex, d$ph.ecog, shortlabel = TRUE))
  expect_true(all(fit$stratum_labels %in% gsub("^(.*), (.*)$", "sex=\\1, ph.ecog=\\2", lab) |
                    fit$stratum_labels %in% lab))
  expect_length(fit$stratum_labels, nrow(unique(na.omit(d[c("sex", "ph.ecog")]))))
})

test_that("the fit's model frame holds the strata column that survival's strata() makes", {
  set.seed(11)
  n <- 60
  d <- data.frame(time = rexp(n), status = rbinom(n, 1, 0.7), x = rnorm(n))
  d$id <- sample(c(5L, -2L, 0L, 1000L, 17L), n, replace = TRUE)
  d$dbl <- sample(c(0.5, 2, 1e5, -3.25), n, replace = TRUE)
  # Two doubles that print alike: factor() gives them one level.
  d$near <- sample(c(0.1 + 0.2, 0.3, 7), n, replace = TRUE)
  d$chr <- sample(c("b", "a", "c d"), n, replace = TRUE)
  d$fac <- factor(sample(c("lo", "hi"), n, replace = TRUE), levels = c("lo", "unused", "hi"))
  d$ord <- factor(sample(c("x", "y"), n, replace = TRUE), levels = c("y", "x"), ordered = TRUE)
  d$na_id <- replace(d$id, c(3, 9, 20), NA)
  d$na_fac <- addNA(factor(replace(d$chr, 4, NA)))
  d$lgl <- d$x > 0
  cases <- c("strata(id)", "strata(dbl)", "strata(near)", "strata(chr)", "strata(fac)",
             "strata(ord)", "strata(na_id)", "strata(na_id, na.group = TRUE)",
             "strata(na_fac)", "strata(lgl)", "strata(id, chr)", "strata(site = chr)",
             "strata(id, shortlabel = TRUE)", "strata(id %% 3)", "strata(id) + strata(fac)")
  for (term in cases) {
    f <- as.formula(paste("Surv(time, status) ~ x +", term))
    fit <- pelisk(f, data = d)
    ref <- stats::model.frame(f, data = d)
    expect_identical(names(fit$model), names(ref), info = term)
    for (k in grep("^strata", names(ref), value = TRUE))
      expect_identical(fit$model[[k]], ref[[k]], info = paste(term, k))
    expect_identical(environment(terms(fit)), environment(f), info = term)
    expect_identical(environment(attr(model.frame(fit), "terms")), environment(f), info = term)
  }
  # A strata() of the user's own is what the model frame calls.
  local({
    strata <- function(...) survival::strata(..., shortlabel = TRUE)
    f <- Surv(time, status) ~ x + strata(id)
    fit <- pelisk(f, data = d)
    expect_identical(levels(fit$model[["strata(id)"]]), c("-2", "0", "5", "17", "1000"))
  })
})

test_that("new rows find their stratum of strata(a, b) whatever the labels' padding", {
  # strata(a, b) pads "b=1" to "b=1 " beside "b=10"; new rows holding only
  # the shorter value label it without the padding.
  d <- survival::lung
  d$a <- d$sex
  d$b <- ifelse(is.na(d$ph.ecog) | d$ph.ecog < 2, 1, 10)
  d$ab <- factor(paste(d$a, d$b))
  f <- pelisk(Surv(time, status) ~ age + strata(a, b), data = d)
  g <- survival::coxph(Surv(time, status) ~ age + strata(ab), data = d)
  nd <- d[c(1, 5, 20, 33), ]
  expect_equal(predict(f, nd, type = "expected"),
               unname(predict(g, nd, type = "expected")), tolerance = 1e-10)
  for (i in seq_len(nrow(nd))) {
    sf <- survfit(f, newdata = nd[i, ])
    sg <- survfit(g, newdata = nd[i, ])
    expect_equal(sf$surv, sg$surv, tolerance = 1e-10)
    expect_equal(sf$time, sg$time)
  }
  nd$b[1] <- 5
  expect_error(predict(f, nd, type = "expected"), class = "pelisk_error_argument")
})
