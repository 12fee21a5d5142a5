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
