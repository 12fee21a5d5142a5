# bench/scale.R - fits on 1, 2, 4 and 8 local worker processes against the
# one-process fit: pelisk(data = worker_data(cl, "d")) on rows the workers
# made themselves (shards.R), pelisk(control = pelisk_control(workers = cl))
# on rows the coordinator sends them, the one-process pelisk() and coxph().
#
#   Rscript bench/scale.R [--small] [--large] [--workers=1,2,4,8]
#                         [--only=REGEX] [--mem-limit=GB] [--no-record]
#
# Run from the package root against an installed pelisk (R_LIBS; the
# workers inherit it).  Shapes: 1,000,000 and 10,000,000 rows in days with 4
# strata and 10 covariates, and 1,000,000 rows with continuous times (with
# --small: 20,000 and 100,000 rows, a quick check of the script).  The data
# are 8 blocks of rows, each simulated from its own seed; worker k of K
# makes blocks k, k + K, ... itself, so that every number of workers fits
# the same rows, which the coordinator makes too for the fits that need
# them.  coxph() runs at 10,000,000 rows only with --large.  --mem-limit
# skips a shape whose estimated coordinator memory (the data and the
# one-process fit, about 12 copies of the covariates) is over GB gigabytes
# (default: three quarters of the memory available now).
#
# Reported per fit: the whole fit's seconds; the one-time setup within it
# (for the shard fit the shards' descriptions, model frames and sorting; for
# the workers = fit the sending of the rows and the nodes' building of their
# blocks, workers_send_rows()) and
# the seconds of one Newton step (a full evaluation: for the shard fit two
# rounds with the workers; for the workers = fit a call of workers_full()),
# the one-process fit's Newton step timed on its own engine; the peak memory of the coordinator (R heap above what was in
# use before the fit: gc()'s "max used", reset before it) and of every
# worker (the same on each, and its peak resident size, VmHWM of
# /proc/<pid>/status, reset before the fit through /proc/<pid>/clear_refs);
# the shard fit is coordinated from a fresh process (shards_run()).
# The table is printed and appended to bench/RESULTS.md with the date and
# CPU.

source("bench/args.R")
# The machine may be shared: its load average is recorded with the table.
load_average <- function() tryCatch(paste(strsplit(readLines("/proc/loadavg"), " ")[[1L]][1:3],
                                          collapse = " "), error = function(e) "unknown")
load_start <- load_average()
small <- flag("small")
large <- flag("large")
only <- opt("only", "")
nworkers <- as.integer(strsplit(opt("workers", "1,2,4,8"), ",")[[1]])
avail_gb <- tryCatch({
  m <- readLines("/proc/meminfo")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^MemAvailable", m, value = TRUE))) / 2^20
}, error = function(e) 8)
mem_limit <- as.numeric(opt("mem-limit", format(0.75 * avail_gb)))

suppressPackageStartupMessages({
  library(survival)
  library(pelisk)
  library(parallel)
})

nblocks <- 8L
p <- 10L
xnames <- paste0("x", seq_len(p))

# Block b of a shape: n rows, standard normal covariates (the first three
# with effects), exponential times rounded to days (unit 1) or continuous
# (unit 0), about 20% censored, `strata` strata.  Defined in the global
# environment so that the workers can run it.
simulate_block <- function(b, n, unit, strata) {
  set.seed(1000L + b)
  x <- matrix(rnorm(n * 10L), n, 10L, dimnames = list(NULL, paste0("x", 1:10)))
  beta <- c(0.5, -0.3, 0.2, rep(0.05, 7L))
  g <- sample.int(strata, n, replace = TRUE)
  days <- rexp(n, exp(drop(x %*% beta)) * (0.5 + g / strata) / 365)
  time <- if (unit > 0) ceiling(days / unit) else days
  d <- data.frame(time = time, status = rbinom(n, 1, 0.8), x)
  if (strata > 1) d$g <- g
  d
}
environment(simulate_block) <- globalenv()

make_blocks <- function(blocks, s) {
  do.call(rbind, lapply(blocks, simulate_block, n = s$n / nblocks,
                        unit = s$unit, strata = s$strata))
}

shape <- function(name, n, unit, strata) {
  rhs <- paste(xnames, collapse = " + ")
  if (strata > 1) rhs <- paste(rhs, "+ strata(g)")
  list(name = name, n = n, unit = unit, strata = strata,
       formula = as.formula(paste("Surv(time, status) ~", rhs), env = globalenv()))
}
shapes <- if (small) list(
  shape("n = 20,000, 10 covariates, days, 4 strata", 2e4, 1, 4),
  shape("continuous, n = 100,000, 10 covariates", 1e5, 0, 1)
) else list(
  shape("n = 1,000,000, 10 covariates, days, 4 strata", 1e6, 1, 4),
  shape("n = 10,000,000, 10 covariates, days, 4 strata", 1e7, 1, 4),
  shape("continuous, n = 1,000,000, 10 covariates", 1e6, 0, 1)
)

# --- measuring --------------------------------------------------------------

heap_reset <- function() {
  gc()
  sum(gc(reset = TRUE)[, 2L])
}
heap_peak <- function(before) sum(gc()[, 6L]) - before

# On a worker: reset its heap and resident peaks; later, read them.
worker_reset <- function() {
  try(cat("5", file = "/proc/self/clear_refs"), silent = TRUE)
  gc()
  sum(gc(reset = TRUE)[, 2L])
}
worker_peaks <- function(before) {
  st <- readLines("/proc/self/status")
  hwm <- as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", st, value = TRUE))) / 1024
  c(heap = sum(gc()[, 6L]) - before, hwm = hwm)
}
environment(worker_reset) <- environment(worker_peaks) <- globalenv()

with_workers <- function(cl, fit) {
  before <- unlist(clusterCall(cl, worker_reset))
  coord <- heap_reset()
  t <- system.time(f <- fit())[["elapsed"]]
  cp <- heap_peak(coord)
  wp <- do.call(rbind, clusterApply(cl, before, worker_peaks))
  list(fit = f, time = t, coord = cp, worker_heap = max(wp[, "heap"]),
       worker_hwm = max(wp[, "hwm"]))
}

# The shard fit on k workers, coordinated from a process of its own started
# for it (a node of a one-node cluster), so that the coordinator's memory
# is that fit's alone and not what the earlier fits of this process left
# for the collector; the workers make their blocks of the data themselves.
shards_run <- function(k, s) {
  co <- fresh_cluster(1L)
  on.exit(stopCluster(co))
  clusterExport(co, c("fresh_cluster", "with_workers", "heap_reset",
                      "heap_peak", "worker_reset", "worker_peaks"))
  clusterCall(co, function(k, s) {
    suppressPackageStartupMessages({ library(parallel); library(survival) })
    cl <- fresh_cluster(k)
    on.exit(stopCluster(cl))
    clusterApply(cl, seq_len(k), function(w, K, s) {
      assign("d", make_blocks(seq(w, nblocks, by = K), s), envir = globalenv())
      NULL
    }, K = k, s = s[c("n", "unit", "strata")])
    r <- with_workers(cl, function() pelisk(s$formula, data = worker_data(cl, "d")))
    r$fit <- r$fit[c("coefficients", "shards")]
    r
  }, k, s)[[1L]]
}

# One Newton step of the one-process fit: a full evaluation (eta, score,
# information) on the engine its fit uses, at coefficients near the answer.
one_process_step <- function(s, d, beta) {
  y <- survival::aeqSurv(Surv(d$time, d$status))
  design <- pelisk:::design_for(y, d$g)
  X <- as.matrix(d[xnames])
  means <- pelisk:::fit_means(X)
  prep <- pelisk:::sorted_x(X, design$order, seq_len(p), means)
  X <- NULL
  eng <- pelisk:::fit_engine(design, prep$xs, numeric(nrow(d)), "auto", FALSE)
  b <- beta * prep$sc
  t <- system.time({
    eta <- pelisk:::engine_eta(eng, b)
    pelisk:::engine_full(eng, b, eta)
  })[["elapsed"]]
  c(step = t, engine = eng$kind)
}

# pelisk_control(workers =) is taken as distributing the fit when a small
# fit with it records its workers in the fit object.
distributed_fit <- function(cl) {
  if (!"workers" %in% names(formals(pelisk_control))) return(FALSE)
  f <- tryCatch(pelisk(Surv(time, status) ~ x1, simulate_block(1, 200, 1, 1),
                       control = pelisk_control(workers = cl)),
                error = function(e) NULL)
  !is.null(f) && any(grepl("worker", names(unclass(f))))
}
distributed <- NA

# Seconds spent in pelisk's function `name` during a fit of the workers =
# kind, call by call (traced; the tracing costs microseconds): the one-time
# sending of the rows with the nodes' building of their blocks, and each
# full evaluation.
bench_timer <- new.env()
time_calls <- function(name, skip = quote(FALSE)) {
  ns <- asNamespace("pelisk")
  if (!exists(name, envir = ns, inherits = FALSE)) return(invisible(FALSE))
  start <- bquote(assign(.(paste0(name, ".start")), proc.time()[[3L]], envir = bench_timer))
  stop <- bquote(if (!.(skip)) assign(.(name), c(get0(.(name), bench_timer),
    proc.time()[[3L]] - get(.(paste0(name, ".start")), bench_timer)), envir = bench_timer))
  suppressMessages(trace(name, tracer = start, exit = stop, where = ns, print = FALSE))
  invisible(TRUE)
}
traced_seconds <- function(name) {
  v <- get0(name, bench_timer)
  if (exists(name, envir = bench_timer, inherits = FALSE)) rm(list = name, envir = bench_timer)
  v
}

rows <- list()
add <- function(s, fit, k, r, extra = list()) {
  row <- data.frame(shape = s$name, fit = fit, workers = k, seconds = r$time,
                    setup = NA_real_, step = NA_real_, coord_mb = r$coord,
                    worker_mb = NA_real_, worker_hwm = NA_real_,
                    coef_diff = NA_real_)
  for (nm in names(extra)) row[[nm]] <- extra[[nm]]
  rows[[length(rows) + 1L]] <<- row
  cat(sprintf("%-46s %-22s %d  %8.2f s  setup %6.2f  step %6.3f  coord %7.1f MB  worker %7.1f MB (rss %7.1f)  coef %.1e\n",
              s$name, fit, k, row$seconds, row$setup, row$step, row$coord_mb,
              row$worker_mb, row$worker_hwm, row$coef_diff))
  flush.console()
}

# Every fit gets workers of its own, started for it: what an earlier fit
# left in a worker (its heap's collection thresholds, its resident peak)
# would count in the next one's memory.  Loading pelisk there is not part
# of any fit.
# The workers answer in native binary (useXDR = FALSE, as suits a cluster of
# one machine): XDR's conversion costs more than the transfer of the
# replies.
fresh_cluster <- function(k) {
  cl <- makeCluster(k, useXDR = FALSE)
  clusterExport(cl, c("simulate_block", "make_blocks", "nblocks"))
  clusterEvalQ(cl, suppressPackageStartupMessages(library(pelisk)))
  cl
}
for (s in shapes) {
  if (nzchar(only) && !grepl(only, s$name)) next
  need <- s$n * (p + 3) * 8 * 12 / 2^30
  if (need > mem_limit) {
    cat(sprintf("%s: skipped, needs about %.1f GB, limit %.1f GB\n", s$name, need, mem_limit))
    next
  }
  d <- make_blocks(seq_len(nblocks), s)
  before <- heap_reset()
  t <- system.time(ref <- pelisk(s$formula, d))[["elapsed"]]
  mem <- heap_peak(before)
  st <- one_process_step(s, d, coef(ref))
  add(s, "pelisk, one process", 0L, list(time = t, coord = mem),
      list(step = as.numeric(st[["step"]])))
  if (s$n < 1e7 || large) {
    before <- heap_reset()
    t <- system.time(fc <- coxph(s$formula, d, ties = "efron"))[["elapsed"]]
    add(s, "coxph", 0L, list(time = t, coord = heap_peak(before)),
        list(coef_diff = max(abs(coef(fc) - coef(ref)) / abs(coef(ref)))))
    rm(fc)
  }
  if (is.na(distributed)) {
    cl <- fresh_cluster(1L)
    distributed <- distributed_fit(cl)
    parallel::stopCluster(cl)
    if (!distributed)
      cat("pelisk_control(workers =) does not distribute the fit in this build: its fits are left out\n")
    if (distributed) {
      time_calls("workers_send_rows")
      time_calls("workers_full", quote(isTRUE(loglik_only)))
    }
  }
  if (distributed) {
    for (k in nworkers) {
      cl <- fresh_cluster(k)
      traced_seconds("workers_send_rows")
      traced_seconds("workers_full")
      r <- tryCatch(with_workers(cl, function()
        pelisk(s$formula, d, control = pelisk_control(workers = cl))),
        error = function(e) { cat("distributed fit failed:", conditionMessage(e), "\n"); NULL })
      dist <- traced_seconds("workers_send_rows")
      steps <- traced_seconds("workers_full")
      if (!is.null(r))
        add(s, "pelisk, workers =", k, r, list(
          setup = if (length(dist)) sum(dist) else NA_real_,
          step = if (length(steps)) mean(steps) else NA_real_,
          worker_mb = r$worker_heap, worker_hwm = r$worker_hwm,
          coef_diff = max(abs(coef(r$fit) - coef(ref)) / abs(coef(ref)))))
      r <- NULL
      gc()
      stopCluster(cl)
    }
  }
  ref_coef <- coef(ref)
  rm(d, ref)
  gc()
  for (k in nworkers) {
    r <- shards_run(k, s)
    add(s, "pelisk, worker_data()", k, r, list(
      setup = r$fit$shards$setup_seconds, step = mean(r$fit$shards$step_seconds),
      worker_mb = r$worker_heap, worker_hwm = r$worker_hwm,
      coef_diff = max(abs(coef(r$fit) - ref_coef) / abs(ref_coef))))
  }
}
tab <- do.call(rbind, rows)

# --- record -----------------------------------------------------------------

cpu <- tryCatch({
  m <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1L]
  paste0(trimws(sub(".*:", "", m)), " (", parallel::detectCores(), " cores)")
}, error = function(e) "unknown CPU")
num <- function(x, f) ifelse(is.na(x), "", sprintf(f, x))
md <- c(
  sprintf("## %s, %s, %s, scale.R%s%s", format(Sys.time(), "%Y-%m-%d %H:%M"),
          cpu, R.version.string, if (small) " --small" else "",
          if (large) " --large" else ""),
  "",
  paste("Fits on local PSOCK workers against the one-process fit, one run each:",
        "whole fit (s), of it the shard fit's one-time setup (s), one Newton",
        "step (s: a full evaluation), peak R heap above the start of the fit",
        "of the coordinator and of the largest worker (MB), the largest",
        "worker's peak resident size (MB), and the largest coefficient",
        "difference from the one-process pelisk fit."),
  "",
  sprintf("Load average (1, 5, 15 minutes) at the start %s, at the end %s.",
          load_start, load_average()),
  "",
  "| shape | fit | workers | seconds | setup | step | coordinator MB | worker MB | worker RSS MB | coef rel. diff |",
  "|---|:---|---:|---:|---:|---:|---:|---:|---:|---:|",
  sprintf("| %s | %s | %s | %.2f | %s | %s | %.1f | %s | %s | %s |",
          tab$shape, tab$fit, ifelse(tab$workers > 0, tab$workers, ""),
          tab$seconds, num(tab$setup, "%.2f"), num(tab$step, "%.3f"),
          tab$coord_mb, num(tab$worker_mb, "%.1f"), num(tab$worker_hwm, "%.1f"),
          num(tab$coef_diff, "%.1e")),
  "")
cat("\n", md, sep = "\n")
if (!flag("no-record")) cat(c("", md), file = "bench/RESULTS.md", sep = "\n", append = TRUE)
