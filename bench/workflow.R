# bench/workflow.R - a whole analysis, the fit and every usual step after it,
# pelisk's methods on a pelisk() fit against survival's on the coxph() fit of
# the same model.
#
#   Rscript bench/workflow.R [--reps=1] [--only=REGEX] [--small] [--limit=120]
#                            [--mem-limit=8000] [--no-record]
#
# Run from the package root against an installed pelisk (R_LIBS).  For every
# shape, in one R process, a repetition is one whole analysis by each
# package: both fits, then every step in turn, pelisk's call and survival's
# call one after the other.  A step's time is the median over repetitions;
# its memory is the largest R heap use during the step above what was in use
# before it (gc()'s "max used", reset before each step), the largest over
# repetitions.  pelisk builds the state its methods share on the first step
# that needs it, so that step carries the cost for the rest; "all of it" is
# the sum of the steps that both packages completed.
#
# Each step's result is compared with survival's: "rel. diff" is the largest
# difference relative to the largest value (for the fit, the largest
# relative difference of a coefficient, which must be below 1e-9).
#
# A step that fails is reported as such, and the run goes on.  A step past
# --limit seconds stops at its first check for an interrupt and is reported
# as over the limit; one in compiled code that never checks runs to its end
# and keeps its time, marked "(over N s)".  Before a shape's full run both
# packages run the whole analysis on the same shape at 1/20 and 1/10 of its
# rows; a step whose memory or time, extrapolated from the two, would pass
# --mem-limit MB or twice --limit is skipped with a message (survival's
# compiled routines do not look for interrupts, so the limit alone would not
# stop them).  --small runs every shape at a tenth of its size, for a quick
# check.  The tables are printed and appended to bench/RESULTS.md with the
# date and CPU.

source("bench/args.R")
reps <- as.integer(opt("reps", "1"))
only <- opt("only", "")
small <- flag("small")
limit <- as.numeric(opt("limit", "120"))
mem_limit <- as.numeric(opt("mem-limit", "8000"))
stopifnot(reps >= 1L, limit > 0, mem_limit > 0)
options(width = 200)

suppressPackageStartupMessages({
  library(survival)
  library(pelisk)
})

# --- shapes -----------------------------------------------------------------

# n rows, p standard normal covariates (the first three with effects), times
# from an exponential model rounded to `unit` days (0: continuous), about 20%
# censored, `strata` strata of random sizes; with `pairs`, n / 2 strata of
# two rows each.  As bench/fit.R's simulate(), with matched pairs added.
simulate <- function(n, p, unit, strata = 1, seed = 1, pairs = FALSE) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  beta <- c(0.5, -0.3, 0.2, rep(0.05, max(p - 3, 0)))[seq_len(p)]
  if (pairs) {
    strata <- n %/% 2
    g <- rep(seq_len(strata), each = 2L, length.out = n)
  } else {
    g <- sample.int(strata, n, replace = TRUE)
  }
  days <- rexp(n, exp(drop(x %*% beta)) * (0.5 + g / strata) / 365)
  time <- if (unit > 0) ceiling(days / unit) else days
  d <- data.frame(time = time, status = rbinom(n, 1, 0.8), x)
  if (strata > 1) d$g <- g
  d
}

scale_n <- if (small) 0.1 else 1
big <- function(n) format(n, big.mark = ",", scientific = FALSE, trim = TRUE)

# name(n) and the data at n rows; data are made only when their shape runs.
shapes <- list(
  list(n = 1e6, name = function(n) sprintf("n = %s, 10 covariates, days, 4 strata", big(n)),
       data = function(n) simulate(n, 10, 1, 4)),
  list(n = 2e5, name = function(n) sprintf("continuous, n = %s, 8 covariates", big(n)),
       data = function(n) simulate(n, 8, 0)),
  list(n = 1e6, name = function(n) sprintf("continuous, n = %s, 8 covariates", big(n)),
       data = function(n) simulate(n, 8, 0)),
  list(n = 2e5, name = function(n) sprintf("continuous, n = %s, 40 covariates", big(n)),
       data = function(n) simulate(n, 40, 0)),
  list(n = 8e4, name = function(n) sprintf("%s matched pairs (n = %s), 5 covariates",
                                           big(n / 2), big(n)),
       data = function(n) simulate(n, 5, 0, pairs = TRUE)))

# The formula's environment holds the data as `d`, and both fits are called
# with data = d, so that survival's methods, which rebuild the model frame
# of a coxph fit from its call, find the data as they would in a session.
model_env <- function(data) {
  env <- new.env(parent = globalenv())
  rhs <- paste(grep("^x", names(data), value = TRUE), collapse = " + ")
  if (!is.null(data$g)) rhs <- paste(rhs, "+ strata(g)")
  env$f <- as.formula(paste("Surv(time, status) ~", rhs), env = env)
  env$d <- data
  env
}

# --- steps ------------------------------------------------------------------

# Each step: pelisk's call on the pelisk fit, survival's on the coxph fit,
# and the numbers of the result that are compared.
quiet_print <- function(x) invisible(utils::capture.output(print(x)))
step <- function(name, pelisk, survival, numbers) {
  list(name = name, pelisk = pelisk, survival = survival, numbers = numbers)
}
steps <- list(
  step("fit",
       function(env) eval(quote(pelisk(f, data = d)), env),
       function(env) eval(quote(coxph(f, data = d, ties = "efron")), env),
       coef),
  step("summary() and print",
       function(fit) { s <- summary(fit); quiet_print(s); s },
       function(fit) { s <- summary(fit); quiet_print(s); s },
       function(s) s$coefficients),
  step("survfit()",
       function(fit) survfit(fit), function(fit) survfit(fit),
       function(s) c(s$surv, s$std.err)),
  step("residuals(type = \"martingale\")",
       function(fit) residuals(fit, type = "martingale"),
       function(fit) residuals(fit, type = "martingale"),
       unname),
  step("residuals(type = \"schoenfeld\")",
       function(fit) residuals(fit, type = "schoenfeld"),
       function(fit) residuals(fit, type = "schoenfeld"),
       unname),
  step("residuals(type = \"score\")",
       function(fit) residuals(fit, type = "score"),
       function(fit) residuals(fit, type = "score"),
       unname),
  step("cox_zph() / cox.zph()",
       function(fit) cox_zph(fit), function(fit) cox.zph(fit),
       function(z) z$table),
  step("concordance()",
       function(fit) concordance(fit), function(fit) concordance(fit),
       function(k) c(k$concordance, k$count, k$var)),
  step("predict(se.fit = TRUE)",
       function(fit) predict(fit, se.fit = TRUE),
       function(fit) predict(fit, se.fit = TRUE),
       function(p) c(unname(p$fit), unname(p$se.fit))),
  step("predict(type = \"expected\")",
       function(fit) predict(fit, type = "expected"),
       function(fit) predict(fit, type = "expected"),
       unname))
step_names <- vapply(steps, `[[`, "", "name")

# Largest difference of a result's numbers from survival's, relative to the
# largest of survival's; NA when the two are not of one shape.
rel_diff <- function(a, b) {
  a <- as.array(a); b <- as.array(b)
  if (!identical(dim(a), dim(b))) return(NA_real_)
  a <- as.numeric(a); b <- as.numeric(b)
  if (!identical(is.na(a), is.na(b))) return(NA_real_)
  ok <- !is.na(b)
  if (!any(ok)) return(0)
  max(abs(a[ok] - b[ok])) / max(max(abs(b[ok])), .Machine$double.xmin)
}
coef_diff <- function(a, b) {
  if (length(a) != length(b)) return(NA_real_)
  max(abs(a - b) / pmax(abs(b), 1e-12), na.rm = TRUE)
}

# One call of a step: its result (or its error), elapsed time and peak R
# heap above what was in use before it.  A call running past `limit`
# seconds stops with R's time-limit error at its next check for an interrupt;
# one that never checks runs to its end and is marked `over`.
measure <- function(fun, arg, limit) {
  gc()
  before <- sum(gc(reset = TRUE)[, 2L])
  t0 <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = limit)
  out <- tryCatch(list(value = fun(arg), error = NULL),
                  error = function(e) list(value = NULL, error = conditionMessage(e)))
  setTimeLimit(elapsed = Inf)
  t <- proc.time()[["elapsed"]] - t0
  peak <- sum(gc()[, 6L]) - before
  if (!is.null(out$error)) {
    out$error <- if (t >= limit || grepl("time limit", out$error))
      sprintf("over %g s", limit) else paste("failed:", out$error)
  }
  c(out, list(time = t, peak = peak, over = is.null(out$error) && t > limit))
}

# One analysis by both packages on the data of `env`: for every step, its
# times, peaks, errors and the difference of the results.  `skip` names the
# calls not to make ("pelisk:step" or "survival:step"), with the reason.
analysis <- function(env, limit, skip = character()) {
  pkgs <- c("pelisk", "survival")
  res <- lapply(pkgs, function(k) data.frame(step = step_names, time = NA_real_,
                                             peak = NA_real_, error = NA_character_,
                                             over = FALSE))
  names(res) <- pkgs
  diff <- rep(NA_real_, length(steps))
  fits <- list()
  for (i in seq_along(steps)) {
    st <- steps[[i]]
    vals <- list()
    for (k in pkgs) {
      key <- paste0(k, ":", st$name)
      if (key %in% names(skip)) { res[[k]]$error[i] <- skip[[key]]; next }
      if (i > 1L && is.null(fits[[k]])) { res[[k]]$error[i] <- "no fit"; next }
      m <- measure(st[[k]], if (i == 1L) env else fits[[k]], limit)
      res[[k]]$time[i] <- m$time
      res[[k]]$peak[i] <- m$peak
      res[[k]]$over[i] <- m$over
      res[[k]]$error[i] <- if (is.null(m$error)) NA_character_ else m$error
      if (i == 1L) fits[[k]] <- m$value
      if (is.null(m$error)) vals[[k]] <- st$numbers(m$value)
      rm(m)
    }
    if (length(vals) == 2L)
      diff[i] <- (if (i == 1L) coef_diff else rel_diff)(vals$pelisk, vals$survival)
    rm(vals)
  }
  # What each fit holds once the analysis is done (pelisk's fit with the
  # state its methods keep), as the heap freed when it is dropped.
  kept <- c(pelisk = NA_real_, survival = NA_real_)
  for (k in pkgs) {
    if (is.null(fits[[k]])) next
    gc()
    before <- sum(gc()[, 2L])
    fits[[k]] <- NULL
    gc(); gc()
    kept[[k]] <- before - sum(gc()[, 2L])
  }
  list(res = res, diff = diff, kept = kept)
}

# Steps whose memory or time at n rows, extrapolated from analyses at 1/20
# and 1/10 of the rows (growth between n^1 and n^2, as the two show), would
# pass the limits: a named vector of reasons, as analysis() takes them.  A
# fit is never skipped for its time, only for its memory.
probe <- function(s, n, limit) {
  small_runs <- lapply(c(n / 20, n / 10), function(m) {
    m <- max(2 * round(m / 2), 200)
    env <- model_env(s$data(m))
    a <- analysis(env, limit)
    rm(env); gc()
    list(n = m, a = a)
  })
  grow <- function(y1, y2, n1, n2) {
    if (is.na(y1) || is.na(y2)) return(NA_real_)
    k <- if (y1 > 0.05 * max(y2, 1) && y2 > y1) log(y2 / y1) / log(n2 / n1) else 1
    max(y2, 0) * (n / n2)^min(max(k, 1), 2)
  }
  skip <- character()
  for (k in c("pelisk", "survival")) {
    r1 <- small_runs[[1]]$a$res[[k]]
    r2 <- small_runs[[2]]$a$res[[k]]
    n1 <- small_runs[[1]]$n
    n2 <- small_runs[[2]]$n
    for (i in seq_along(steps)) {
      mb <- grow(r1$peak[i], r2$peak[i], n1, n2)
      sec <- grow(r1$time[i], r2$time[i], n1, n2)
      why <- NULL
      if (!is.na(mb) && mb > mem_limit)
        why <- sprintf("skipped: would need about %.1f GB", mb / 1024)
      else if (i > 1L && !is.na(sec) && sec > 2 * limit)
        why <- sprintf("skipped: would take about %.0f s", sec)
      if (!is.null(why)) {
        skip[[paste0(k, ":", steps[[i]]$name)]] <- why
        message(sprintf("  %s %s: %s (%.0f MB, %.2f s at n = %s)", k, steps[[i]]$name,
                        why, r2$peak[i], r2$time[i], big(n2)))
      }
    }
  }
  skip
}

# --- runs -------------------------------------------------------------------

# A step that finished past the limit keeps its time, with a mark.
cell_time <- function(t, e, over) {
  ifelse(!is.na(e), e, ifelse(over, sprintf("%.3f (over %g s)", t, limit), sprintf("%.3f", t)))
}
cell_mb <- function(m, e) ifelse(is.na(e) & !is.na(m), sprintf("%.1f", m), "")
ratio <- function(a, b) ifelse(is.na(a) | is.na(b) | b <= 0, "", sprintf("%.2f", a / b))

tables <- list()
for (s in shapes) {
  n <- s$n * scale_n
  name <- s$name(n)
  if (nzchar(only) && !grepl(only, name)) next
  cat(sprintf("\n%s\n", name))
  skip <- probe(s, n, limit)
  env <- model_env(s$data(n))
  runs <- lapply(seq_len(reps), function(r) analysis(env, limit, skip))
  rm(env); gc()

  # Medians of the times, largest peaks; a step counts as failed when any
  # repetition failed.
  pick <- function(k, field, f) {
    m <- sapply(runs, function(a) a$res[[k]][[field]])
    apply(matrix(m, nrow = length(steps)), 1L, f)
  }
  err <- function(k) {
    e <- sapply(runs, function(a) a$res[[k]]$error)
    apply(matrix(e, nrow = length(steps)), 1L, function(x) x[!is.na(x)][1L])
  }
  tp <- pick("pelisk", "time", median); ts <- pick("survival", "time", median)
  mp <- pick("pelisk", "peak", max); ms <- pick("survival", "peak", max)
  ep <- err("pelisk"); es <- err("survival")
  op <- pick("pelisk", "over", any); os <- pick("survival", "over", any)
  diff <- runs[[reps]]$diff
  kept <- runs[[reps]]$kept
  both <- is.na(ep) & is.na(es)
  left_out <- step_names[!both]
  tab <- data.frame(step = step_names,
                    pelisk = cell_time(tp, ep, op), survival = cell_time(ts, es, os),
                    ratio = ifelse(both, ratio(tp, ts), ""),
                    mem_p = cell_mb(mp, ep), mem_s = cell_mb(ms, es),
                    mem_ratio = ifelse(both, ratio(pmax(mp, 0), pmax(ms, 0)), ""),
                    diff = ifelse(is.na(diff), "", sprintf("%.1e", diff)))
  if (!is.na(diff[1L]) && diff[1L] > 1e-9) tab$diff[1L] <- paste(tab$diff[1L], "(differs)")
  allp <- sum(tp[both]); alls <- sum(ts[both])
  peakp <- max(mp[both], 0); peaks <- max(ms[both], 0)
  tab <- rbind(tab, data.frame(
    step = if (length(left_out)) sprintf("all of it (without %s)", paste(left_out, collapse = ", "))
           else "all of it",
    pelisk = sprintf("%.3f", allp), survival = sprintf("%.3f", alls), ratio = ratio(allp, alls),
    mem_p = sprintf("%.1f", peakp), mem_s = sprintf("%.1f", peaks),
    mem_ratio = ratio(peakp, peaks), diff = ""))
  tab <- rbind(tab, data.frame(
    step = "kept by the fit after it", pelisk = "", survival = "", ratio = "",
    mem_p = cell_mb(kept[["pelisk"]], NA), mem_s = cell_mb(kept[["survival"]], NA),
    mem_ratio = "", diff = ""))
  print(tab, right = FALSE, row.names = FALSE)
  tables[[name]] <- tab
}

# --- record -----------------------------------------------------------------

cpu <- tryCatch({
  m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
  paste0(trimws(sub(".*:", "", m)), " (", parallel::detectCores(), " cores)")
}, error = function(e) "unknown CPU")
md <- c(
  sprintf("## %s, %s, %s, workflow.R, median of %d%s, limit %g s", format(Sys.time(), "%Y-%m-%d %H:%M"),
          cpu, R.version.string, reps, if (small) ", --small (a tenth of the rows)" else "", limit),
  "",
  paste("A whole analysis: each step by pelisk on its fit and by survival on the coxph(ties = \"efron\")",
        "fit, in one process; seconds, and peak R memory of the step above what was in use before it",
        "(\"all of it\": the sum of the times, the largest step's memory); \"rel. diff\": the largest",
        "difference from survival's result relative to its largest value (fit: of a coefficient)."))
for (name in names(tables)) {
  tab <- tables[[name]]
  md <- c(md, "", sprintf("%s:", name), "",
          "| step | pelisk s | survival s | ratio | pelisk MB | survival MB | MB ratio | rel. diff |",
          "|---|---:|---:|---:|---:|---:|---:|---:|",
          sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", tab$step, tab$pelisk,
                  tab$survival, tab$ratio, tab$mem_p, tab$mem_s, tab$mem_ratio, tab$diff))
}
md <- c(md, "")
cat("\n", md, sep = "\n")
if (!flag("no-record") && length(tables)) {
  f <- "bench/RESULTS.md"
  cat(c("", md), file = f, sep = "\n", append = TRUE)
}
