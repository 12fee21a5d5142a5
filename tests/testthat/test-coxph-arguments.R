# coxph's arguments singular.ok, y and nocenter, each against coxph.

withr::local_package("survival")

test_that("nocenter leaves uncentred the columns whose values it lists, as coxph", {
  d <- lung
  d$g <- d$sex + 1                  # 2 and 3
  d$ecog <- factor(d$ph.ecog)
  f <- Surv(time, status) ~ age + sex + g + ecog + strata(inst)
  for (nc in list(c(-1, 0, 1), NULL, c(1, 2), 0:1, c(2, 3, 0, 1))) {
    info <- deparse1(nc)
    ours <- pelisk(f, d, nocenter = nc)
    theirs <- coxph(f, d, nocenter = nc)
    expect_equal(ours$means, theirs$means, tolerance = 1e-12, info = info)
    expect_equal(coef(ours), coef(theirs), tolerance = 1e-9, info = info)
    expect_equal(ours$linear.predictors, unname(theirs$linear.predictors),
                 tolerance = 1e-9, info = info)
    expect_equal(predict(ours, type = "terms"), predict(theirs, type = "terms"),
                 tolerance = 1e-8, ignore_attr = TRUE, info = info)
  }
  # (start, stop] data centre at the unweighted means, nocenter as well.
  h <- heart
  h$sg <- h$surgery + 1
  ours <- pelisk(Surv(start, stop, event) ~ age + sg + transplant, h, nocenter = c(1, 2))
  theirs <- coxph(Surv(start, stop, event) ~ age + sg + transplant, h, nocenter = c(1, 2))
  expect_equal(ours$means, theirs$means, tolerance = 1e-12)
  expect_equal(ours$linear.predictors, theirs$linear.predictors, tolerance = 1e-9)
  expect_error(pelisk(f, d, nocenter = "0"), "`nocenter`", class = "pelisk_error_argument")
  expect_error(pelisk(f, d, nocenter = c(0, NA)), "`nocenter`",
               class = "pelisk_error_argument")
})

test_that("singular.ok = FALSE makes an aliased column an error naming it", {
  d <- lung
  d$sex2 <- 2 * d$sex - 1
  d$age3 <- d$age + d$sex
  f <- Surv(time, status) ~ age + sex + sex2 + age3 + ph.ecog
  expect_error(coxph(f, d, singular.ok = FALSE), "singular")
  expect_error(pelisk(f, d, singular.ok = FALSE),
               "`sex2`, `age3` are aliased", class = "pelisk_error_model")
  # The default, and a model with no aliased column, fit as before.
  expect_identical(coef(pelisk(f, d, singular.ok = TRUE)), coef(pelisk(f, d)))
  g <- Surv(time, status) ~ age + sex
  expect_identical(coef(pelisk(g, d, singular.ok = FALSE)), coef(pelisk(g, d)))
  expect_error(pelisk(g, d, singular.ok = NA), "`singular.ok`",
               class = "pelisk_error_argument")
})

test_that("y = FALSE leaves fit$y out and every method still gives coxph's numbers", {
  cases <- list(
    list(Surv(time, status) ~ age + sex + strata(ph.ecog), lung),
    list(Surv(start, stop, event) ~ age + year + surgery + transplant, heart))
  for (cs in cases) {
    info <- deparse1(cs[[1]])
    ours <- pelisk(cs[[1]], cs[[2]], y = FALSE)
    theirs <- coxph(cs[[1]], cs[[2]], y = FALSE)
    kept <- pelisk(cs[[1]], cs[[2]])
    expect_false("y" %in% names(ours), info = info)
    expect_identical(setdiff(names(kept), names(ours)), "y", info = info)
    expect_identical(coef(ours), coef(kept), info = info)
    for (type in c("martingale", "deviance", "score", "schoenfeld"))
      expect_equal(residuals(ours, type), residuals(theirs, type),
                   tolerance = 1e-8, info = paste(info, type))
    expect_equal(predict(ours, type = "expected"), predict(theirs, type = "expected"),
                 tolerance = 1e-8, info = info)
    expect_equal(survfit(ours)$surv, survfit(theirs)$surv, tolerance = 1e-8,
                 info = info)
    expect_equal(concordance(ours)$concordance, concordance(theirs)$concordance,
                 tolerance = 1e-10, info = info)
  }
  small <- pelisk(Surv(time, status) ~ age + strata(ph.ecog), lung, y = FALSE)
  big <- pelisk(Surv(time, status) ~ age + sex + strata(ph.ecog), lung)
  expect_equal(anova(small, big),
               anova(coxph(Surv(time, status) ~ age + strata(ph.ecog), lung),
                     coxph(Surv(time, status) ~ age + sex + strata(ph.ecog), lung)),
               tolerance = 1e-8)
  expect_error(pelisk(Surv(time, status) ~ age, lung, y = "no"), "`y`",
               class = "pelisk_error_argument")
})
