# The per-failure-time pieces of the Efron computation (efron_pieces()) and
# the two engines built on them, checked against the native routine, against
# a loop over failure times written out here, and against coxph.

withr::local_package("survival")

# One failure time at a time, in the scale the pieces report: risk scores
# exp(eta - shift_j) over the rows at risk a0_j .. end_j.
loop_pieces <- function(tm, xs, eta) {
  nt <- length(tm$a0)
  out <- list(S = numeric(nt), T = numeric(nt), sums = matrix(0, nt, 5),
              A = matrix(0, nt, ncol(xs)), B = matrix(0, nt, ncol(xs)),
              grad = numeric(length(eta)))
  for (j in seq_len(nt)) {
    risk <- tm$a0[j]:tm$end[j]
    fail <- tm$first[j]:tm$last[j]
    w <- exp(eta[risk] - tm$shift[j])
    wf <- exp(eta[fail] - tm$shift[j])
    d <- tm$d[j]
    out$S[j] <- sum(w)
    out$T[j] <- sum(wf) / d
    l <- 0:(d - 1)
    D <- out$S[j] - l * out$T[j]
    out$sums[j, ] <- c(sum(1 / D), sum(l / D), sum(1 / D^2), sum(l / D^2),
                       sum(l^2 / D^2))
    out$A[j, ] <- colSums(xs[risk, , drop = FALSE] * w)
    out$B[j, ] <- colSums(xs[fail, , drop = FALSE] * wf) / d
    out$grad[risk] <- out$grad[risk] - w * out$sums[j, 1]
    out$grad[fail] <- out$grad[fail] + wf * out$sums[j, 2] / d
  }
  out
}

pieces_data <- function(n, seed, spread = 1) {
  set.seed(seed)
  list(time = sample(1:25, n, replace = TRUE), status = rbinom(n, 1, 0.7),
       strata = sample(1:3, n, replace = TRUE),
       x = cbind(a = rnorm(n), b = rbinom(n, 1, 0.5)),
       eta = spread * rnorm(n))
}

test_that("efron_pieces gives the native routine's terms and the loop's sums", {
  # spread 1: one block per stratum; 400: risk sets whose scores span far
  # more than exp() represents, so strata split into blocks of own shifts;
  # 1 with strata thousands apart: one block per stratum, each its own shift.
  for (spread in c(1, 400, -1)) {
    dat <- pieces_data(200, 11, abs(spread))
    if (spread < 0) dat$eta <- dat$eta + c(900, -900, 5000)[dat$strata]
    des <- cox_design(dat$time, dat$status, dat$strata)
    o <- des$order
    xs <- dat$x[o, ]
    es <- dat$eta[o]
    pc <- pelisk:::efron_pieces(des, xs, es)
    tm <- pc$times
    ref <- loop_pieces(tm, xs, es)
    info <- paste("spread", spread)
    expect_equal(tm$S, ref$S, tolerance = 1e-13, info = info)
    expect_equal(tm$T, ref$T, tolerance = 1e-13, info = info)
    expect_equal(cbind(tm$sumInv, tm$sumLInv, tm$sumInv2, tm$sumLInv2,
                       tm$sumL2Inv2), ref$sums, tolerance = 1e-13, info = info)
    expect_equal(unname(pc$A), unname(ref$A), tolerance = 1e-13, info = info)
    expect_equal(unname(pc$B), unname(ref$B), tolerance = 1e-13, info = info)
    expect_true(all(tm$S >= exp(-300) & tm$S <= nrow(xs)), info = info)
    ev <- pc$events
    expect_identical(ev$time, rep(seq_along(tm$d), tm$d))
    expect_equal(ev$D, tm$S[ev$time] - ev$l * tm$T[ev$time])
    expect_equal(ev$M, (pc$A[ev$time, ] - ev$l * pc$B[ev$time, ]) / ev$D)
    expect_equal(pc$rows$grad_term, ref$grad, tolerance = 1e-13, info = info)
    expect_equal(pc$rows$w * pc$rows$H, -pc$rows$grad_term +
                   replace(numeric(length(es)), ev$row,
                           (pc$rows$w * tm$sumLInv[pc$rows$last_time] / tm$d[pc$rows$last_time])[ev$row]),
                 tolerance = 1e-13)
    if (abs(spread) == 1) {
      tr <- efron_terms(des, dat$x, dat$eta)
      expect_equal(pc$rows$grad_term, tr$grad_term[o], tolerance = 1e-13)
      v <- -pc$rows$grad_term
      expect_equal(crossprod(xs, xs * v) - crossprod(ev$M),
                   crossprod(dat$x, tr$wx), tolerance = 1e-12)
      expect_equal(pc$loglik, pelisk:::efron_loglik(des, dat$eta), tolerance = 1e-13)
    }
  }
})

# pieces_data() with a fourth stratum written out: rows censored before its
# first failure (in no risk set), a tie of 3 that is the whole of its risk
# set's first group of rows, and a tie of 12 (padded in its size class).
pieces_fixture <- function(n, seed, spread = 1) {
  dat <- pieces_data(n, seed, spread)
  t4 <- c(0.5, 0.5, 1, 1, 1, 2, 2, 2.5, rep(3, 12), 4, 5, 5)
  s4 <- c(0, 0, 1, 1, 1, 1, 0, 0, rep(1, 12), 0, 1, 1)
  k <- length(t4)
  set.seed(seed + 1)
  list(time = c(dat$time, t4), status = c(dat$status, s4),
       strata = c(dat$strata, rep(4, k)),
       x = rbind(dat$x, cbind(a = rnorm(k), b = rbinom(k, 1, 0.5))),
       eta = c(dat$eta, spread * rnorm(k)))
}

test_that("risk-set sums by rows, by row groups and by chunks of rows agree", {
  ways <- list(rows = list(use = FALSE), groups = list(use = TRUE),
               chunks = list(use = TRUE, chunk = 16L))
  for (spread in c(1, 400)) {
    dat <- pieces_fixture(300, 7, spread)
    des <- cox_design(dat$time, dat$status, dat$strata)
    o <- des$order
    xs <- dat$x[o, ]
    es <- dat$eta[o]
    ix <- pelisk:::riskset_index(des)
    beta <- c(0.3, -0.2)
    nat <- pelisk:::fit_engine(des, xs, es - drop(xs %*% beta), "native", FALSE)
    ref_full <- pelisk:::engine_full(nat, beta, es)
    for (way in names(ways)) {
      info <- paste("spread", spread, way)
      ixw <- ix
      ixw$groups <- do.call(pelisk:::row_groups,
                            c(list(ix, ix$key1 - 1L), ways[[way]]))
      expect_identical(isTRUE(ixw$groups$use), way != "rows", info = info)
      if (way == "chunks") expect_gt(length(ixw$groups$chunks), 20L)
      pc <- pelisk:::efron_pieces(des, xs, es, index = ixw)
      ref <- loop_pieces(pc$times, xs, es)
      expect_equal(pc$times$S, ref$S, tolerance = 1e-13, info = info)
      expect_equal(cbind(pc$times$sumInv, pc$times$sumLInv, pc$times$sumInv2,
                         pc$times$sumLInv2, pc$times$sumL2Inv2), ref$sums,
                   tolerance = 1e-13, info = info)
      expect_equal(unname(pc$A), unname(ref$A), tolerance = 1e-13, info = info)
      expect_equal(unname(pc$B), unname(ref$B), tolerance = 1e-13, info = info)
      expect_equal(pc$rows$grad_term, ref$grad, tolerance = 1e-13, info = info)
      # The engine's score and information from the same sums, against the
      # native routine's.
      cum <- pelisk:::fit_engine(des, xs, es - drop(xs %*% beta), "cumulative",
                                 FALSE)
      cum$ix <- ixw
      e <- pelisk:::engine_full(cum, beta, es)
      # With spread 400 the information is a difference of terms many
      # orders larger, so it is compared at the scale of one, not its own.
      near <- function(a, b) max(abs(a - b)) / max(1, abs(b))
      expect_equal(e$loglik, ref_full$loglik, tolerance = 1e-13, info = info)
      expect_lt(near(e$score, ref_full$score), 1e-12)
      expect_lt(near(unname(e$info), ref_full$info), 1e-12)
    }
  }
})

test_that("running sums over many small strata, all at once, are each stratum's own", {
  set.seed(12)
  n <- 400
  x <- cbind(a = rnorm(n), b = rbinom(n, 1, 0.5), c = runif(n))
  time <- sample(1:8, n, replace = TRUE)
  status <- rbinom(n, 1, 0.7)
  beta <- c(0.4, -0.3, 0.2)
  # pairs; strata of 1 to 6 rows; short strata beside long ones (taken one
  # by one); strata without failures among them
  strata_cases <- list(pairs = rep(1:200, each = 2),
                       small = rep(1:200, sample(1:6, 200, replace = TRUE))[1:n],
                       mixed = c(rep(1:60, each = 3), rep(61:62, each = 110)))
  for (nm in names(strata_cases)) {
    st <- strata_cases[[nm]]
    des <- cox_design(time, status, st)
    ix <- pelisk:::riskset_index(des)
    xs <- x[des$order, ]
    eta <- drop(xs %*% beta)
    bl <- pelisk:::riskset_blocks(ix, eta)
    loop <- bl
    loop$single <- FALSE
    w <- pelisk:::risk_scores(ix, bl, eta)$w
    S <- vapply(seq_along(ix$a0), function(j) sum(w[ix$a0[j]:ix$end[ix$stratum[j]]]), 0)
    A <- vapply(seq_along(ix$a0), function(j) {
      r <- ix$a0[j]:ix$end[ix$stratum[j]]
      colSums(xs[r, , drop = FALSE] * w[r])
    }, numeric(3))
    expect_equal(pelisk:::suffix_sums_t(NULL, bl, ix, w), S, tolerance = 1e-14, info = nm)
    expect_equal(pelisk:::suffix_sums_t(xs, bl, ix, w), unname(A), tolerance = 1e-14,
                 info = nm)
    # Per failure time, forward within each stratum.
    v <- runif(length(ix$a0))
    H <- ave(v, ix$stratum, FUN = cumsum)
    expect_equal(pelisk:::block_cumsum(v, bl, ix), H, tolerance = 1e-14, info = nm)
    # Sums of two terms are rounded once either way.
    if (nm == "pairs") {
      expect_identical(pelisk:::suffix_sums_t(NULL, bl, ix, w),
                       pelisk:::suffix_sums_t(NULL, loop, ix, w))
      expect_identical(pelisk:::block_cumsum(v, bl, ix), H)
    }
  }
  # The fit on many small strata is coxph's.
  d <- data.frame(time, status, x, g = strata_cases$small)
  f <- Surv(time, status) ~ a + b + c + strata(g)
  for (engine in c("native", "cumulative")) {
    ours <- pelisk(f, d, control = pelisk_control(engine = engine))
    ref <- coxph(f, d, ties = "efron")
    expect_lt(rel_diff(coef(ours), coef(ref)), 1e-10)
    expect_lt(rel_diff(ours$var, ref$var), 1e-10)
  }
})

test_that("the strata's running sums read from the index are the block loop's, bit for bit", {
  set.seed(11)
  n <- 150
  x <- cbind(a = rnorm(n), b = rbinom(n, 1, 0.5), c = runif(n))
  cases <- list(
    "ties, all rows at risk" = list(time = c(1, ceiling(rexp(n - 1, 0.1))),
                                    status = c(1, rbinom(n - 1, 1, 0.7))),
    "ties, censored rows first" = list(time = c(0.5, 0.5, ceiling(rexp(n - 2, 0.1))),
                                       status = c(0, 0, rbinom(n - 2, 1, 0.7))),
    "no ties" = list(time = rexp(n), status = rbinom(n, 1, 0.8)),
    "many tied times" = list(time = sample(1:60, n, replace = TRUE),
                             status = rbinom(n, 1, 0.9)))
  beta <- c(0.4, -0.3, 0.2)
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    for (strata in list(NULL, rep(1:3, length.out = n))) {
      des <- cox_design(cs$time, cs$status, strata)
      ix <- pelisk:::riskset_index(des)
      xs <- x[des$order, ]
      for (off in list(numeric(n), 3 * rnorm(n))) {
        info <- paste(nm, length(des$strata), "strata", max(abs(off)))
        eta <- drop(xs %*% beta) + off
        bl <- pelisk:::riskset_blocks(ix, eta)
        expect_true(bl$single, info = info)
        loop <- bl
        loop$single <- FALSE
        w <- pelisk:::risk_scores(ix, bl, eta)$w
        expect_identical(pelisk:::suffix_sums_t(xs, bl, ix, w),
                         pelisk:::suffix_sums_t(xs, loop, ix, w), info = info)
        expect_identical(pelisk:::suffix_sums_t(NULL, bl, ix, w),
                         pelisk:::suffix_sums_t(NULL, loop, ix, w), info = info)
        # And both are the sums over each risk set, row by row.
        S <- vapply(seq_along(ix$a0), function(j)
          sum(w[ix$a0[j]:ix$end[ix$stratum[j]]]), 0)
        expect_equal(pelisk:::suffix_sums_t(NULL, bl, ix, w), S, tolerance = 1e-13,
                     info = info)
      }
    }
  }
})

engine_cases <- c(postfit_cases, local({
  d <- heavy_ties_data()
  # Wide: the information's weighted cross-product in its transposed form,
  # on grouped times (row groups) and on continuous ones (rows).
  wide <- function(n, p, unit) {
    x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("w", 1:p)))
    w <- data.frame(x, g = sample(1:2, n, replace = TRUE))
    days <- rexp(n, exp(0.4 * x[, 1] - 0.3 * x[, 2] + 0.1 * rowSums(x[, 3:6])) / 100)
    w$time <- if (unit > 0) ceiling(days / unit) else days
    w$status <- rbinom(n, 1, 0.8)
    w
  }
  rhs <- function(p) paste(paste0("w", 1:p), collapse = " + ")
  list(list(name = "heavy ties, strata(g)",
            formula = surv_formula(Surv(time, status) ~ x1 + x2 + strata(g)),
            data = d, na.action = na.omit),
       list(name = "36 covariates, weeks, strata(g)",
            formula = as.formula(paste("Surv(time, status) ~", rhs(36), "+ strata(g)")),
            data = wide(3000, 36, 7), na.action = na.omit),
       list(name = "34 covariates, continuous",
            formula = as.formula(paste("Surv(time, status) ~", rhs(34))),
            data = wide(1500, 34, 0), na.action = na.omit))
}))

test_that("the weighted cross-products agree with the plain product, in blocks too", {
  set.seed(7)
  # narrow and wide, in one block and in several
  for (shape in list(c(500, 3), c(70000, 3), c(600, 40), c(40000, 33))) {
    x <- matrix(rnorm(shape[1] * shape[2]), shape[1], shape[2])
    w <- rexp(shape[1])
    w[1:5] <- 0
    ref <- crossprod(x * sqrt(w))
    info <- paste(shape, collapse = " x ")
    expect_equal(pelisk:::wcrossprod(x, w), ref, tolerance = 1e-12, info = info)
    expect_equal(pelisk:::wtcrossprod(t(x), w), ref, tolerance = 1e-12, info = info)
  }
})

test_that("both engines agree with coxph to 1e-10 on every data set", {
  ctl <- function(e) pelisk_control(eps = 1e-12, engine = e)
  for (cs in engine_cases) {
    ref <- tight_coxph(cs$formula, cs$data, cs$na.action)
    fits <- lapply(c(native = "native", cumulative = "cumulative"), function(e)
      pelisk(cs$formula, cs$data, na.action = cs$na.action, control = ctl(e)))
    for (e in names(fits)) {
      f <- fits[[e]]
      info <- paste(cs$name, e)
      expect_identical(f$engine, e, info = info)
      expect_true(f$converged, info = info)
      expect_lt(rel_diff(coef(f), coef(ref)), 1e-10)
      expect_lt(rel_diff(sqrt(diag(vcov(f))), sqrt(diag(vcov(ref)))), 1e-10)
      expect_lt(rel_diff(f$loglik, ref$loglik), 1e-10)
    }
    expect_lt(rel_diff(coef(fits$native), coef(fits$cumulative)), 1e-10)
  }
})

test_that("predictors spread far beyond exp()'s range give coxph's fit", {
  # Risk sets late in a stratum hold only rows whose linear predictors lie
  # hundreds below the stratum's largest.
  r <- efron_terms(cox_design(1:3, c(1, 1, 1)), matrix(1:3), c(360, 0, 0))
  expect_equal(r$wx[, 1], c(0, -0.25, 0.25))
  expect_equal(r$grad_term, c(-1, -0.5, -1.5))
  set.seed(3)
  x <- runif(300, 0, 100)
  t <- rank(rexp(300, exp(10 * (x - 50))), ties.method = "first")
  s <- rbinom(300, 1, 0.8)
  d <- data.frame(t, s, x)
  ref <- tight_coxph(Surv(t, s) ~ x, d)
  for (e in c("native", "cumulative")) {
    for (start in list(0, coef(ref))) {
      f <- pelisk(Surv(t, s) ~ x, d, init = start,
                  control = pelisk_control(eps = 1e-12, engine = e))
      expect_true(f$converged)
      expect_lt(rel_diff(coef(f), coef(ref)), 1e-10)
      expect_lt(rel_diff(sqrt(vcov(f)), sqrt(vcov(ref))), 1e-10)
    }
  }
})

test_that("the engine is chosen by the cost model unless forced", {
  # lung: one stratum of 228 rows, nearly every time its own, where the
  # fixed cost of the calls to the routine outweighs the sums over the rows.
  lung_fit <- pelisk(Surv(time, status) ~ age + sex, survival::lung)
  expect_identical(lung_fit$engine, "cumulative")
  set.seed(1)
  n <- 3000
  cont <- data.frame(t = rexp(n), s = 1, x = rnorm(n))
  expect_identical(pelisk(Surv(t, s) ~ x, cont)$engine, "cumulative")
  grouped <- data.frame(t = sample(1:3, n, TRUE), s = 1, x = rnorm(n))
  expect_identical(pelisk(Surv(t, s) ~ x, grouped)$engine, "native")
  # Grouped times on larger data: the sums between failure times make the
  # cumulative engine the cheaper one.
  months <- cox_design(sample(1:60, 2e4, TRUE), rbinom(2e4, 1, 0.8))
  expect_identical(pelisk:::choose_engine(pelisk:::riskset_index(months), 10L),
                   "cumulative")
  expect_error(pelisk_control(engine = "fast"), class = "pelisk_error_argument")
  expect_error(pelisk_control(engine = "fast"), "`engine`")
})

test_that("native evaluations split into many calls add up to one call", {
  dat <- pieces_data(400, 5)
  des <- cox_design(dat$time, dat$status, dat$strata)
  o <- des$order
  ix <- pelisk:::riskset_index(des)
  xs <- dat$x[o, ]
  one <- pelisk:::native_terms(ix, des, xs, dat$eta[o])
  ns <- asNamespace("pelisk")
  old <- get("native_call_work", ns)
  on.exit(assignInNamespace("native_call_work", old, "pelisk"))
  assignInNamespace("native_call_work", 500, "pelisk")
  plan <- pelisk:::native_plan(ix, des, ncol(xs))
  expect_gt(length(plan), 20L)
  many <- pelisk:::native_terms(ix, des, xs, dat$eta[o], plan = plan)
  expect_identical(many, one)
})

test_that("verbose prints a line per iteration and a bar per native evaluation", {
  f <- Surv(time, status) ~ age + ph.ecog + strata(sex)
  for (e in c("native", "cumulative")) {
    out <- capture.output(fit <- pelisk(f, survival::lung, verbose = TRUE,
                                        control = pelisk_control(engine = e)))
    text <- paste(out, collapse = "\n")
    iters <- regmatches(text, gregexpr("iter +[0-9]+ +[a-z]+ +loglik", text))[[1]]
    expect_length(iters, fit$iter)
    expect_true(all(grepl(e, iters)))
    bars <- regmatches(text, gregexpr("W\\*X 100%", text))[[1]]
    expect_length(bars, if (e == "native") fit$evaluations else 0L)
  }
})

test_that("a native evaluation in many calls redraws its bar as the percentage rises", {
  old <- get("native_call_work", asNamespace("pelisk"))
  on.exit(assignInNamespace("native_call_work", old, "pelisk"))
  assignInNamespace("native_call_work", 2000, "pelisk")
  f <- Surv(time, status) ~ age + ph.ecog + strata(sex)
  out <- rawToChar(console_bytes(
    fit <- pelisk(f, survival::lung, verbose = TRUE,
                  control = pelisk_control(engine = "native"))))
  # One line of redraws per full evaluation, each redraw the label padded
  # to 12, the percentage in 3 and one cell per 5%; the last at 100%.
  bars <- regmatches(out, gregexpr("\r[^\n]*\n", out))[[1]]
  expect_length(bars, fit$evaluations)
  labels <- c("start", paste("iter", seq_len(fit$evaluations - 1L)))
  for (k in seq_along(bars)) {
    draws <- regmatches(bars[k], gregexpr("\r[^\r\n]*", bars[k]))[[1]]
    expect_gt(length(draws), 10L)
    form <- "^\r(.{12}) W\\*X ([ 0-9]{3})%\\|(#*)( *)\\|$"
    expect_true(all(grepl(form, draws)), info = labels[k])
    parts <- regmatches(draws, regexec(form, draws))
    expect_identical(unique(vapply(parts, `[`, "", 2L)),
                     formatC(labels[k], width = -12), info = labels[k])
    pct <- as.integer(vapply(parts, `[`, "", 3L))
    expect_true(all(diff(pct) > 0), info = labels[k])
    expect_identical(pct[length(pct)], 100L, info = labels[k])
    expect_identical(nchar(vapply(parts, `[`, "", 4L)), pct %/% 5L, info = labels[k])
    expect_identical(nchar(vapply(parts, `[`, "", 5L)), 20L - pct %/% 5L,
                     info = labels[k])
  }
  quiet <- pelisk(f, survival::lung, control = pelisk_control(engine = "native"))
  expect_identical(coef(fit), coef(quiet))
})

test_that("terms that cannot be represented are an error naming x, never NaN", {
  # The column sums over a risk set pass the largest double.
  des <- cox_design(c(1, 2, 3, 4), c(1, 1, 0, 1))
  x <- matrix(c(1, 0.9, 0.8, 0.7) * 1.5e308)
  err <- tryCatch(efron_terms(des, x, c(0, 0, 0, 0)), error = identity)
  expect_s3_class(err, "pelisk_error_fit")
  expect_identical(err$arg, "x")
  # The same column at a representable scale is fine.
  r <- efron_terms(des, x / 1e300, c(0, 0, 0, 0))
  expect_true(all(is.finite(r$wx)))
})
