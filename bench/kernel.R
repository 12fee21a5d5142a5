# bench/kernel.R - the accumulation against its plain-loop transcription.
#
#   Rscript bench/kernel.R [--reps=5] [--no-portable] [--no-record]
#
# Run from the package root.  Installs the package from a copy of this
# source tree (tools/copy-sources.sh) into a temporary library, and a second
# time built with tools/portable.mk, whose only kernel is the portable one;
# nothing is built in the tree itself, which the benchmark leaves as it
# found it.  The baseline is the same sources built
# with R CMD SHLIB as a library of another name, with PELISK_UNBATCHED: every
# failure time by the plain loops, behind the very same descriptor checks,
# so that small shapes compare the loops and not the checks.  For every
# shape both run in one R process, alternating their repetitions, and the
# median is taken.  Prints ns per (row at risk x
# column) for each, the speed-up, and whether both results are identical,
# then appends the table to bench/RESULTS.md with the date and CPU model.
# Columns count as one where there are none.

source("bench/args.R")
reps <- as.integer(opt("reps", "5"))

# --- data -------------------------------------------------------------------

stratumRecord <- function(first, last, a0, d) {
  gap <- diff(c(a0, last + 1))
  d <- pmin(d, gap)
  list(start = as.double(first), end = as.integer(last), label = "s",
       J = length(a0), nfails = as.double(d), start0 = as.double(a0),
       start1 = as.double(a0), stop1 = as.double(a0 + d - 1))
}

# nStrata strata of `rows` rows each, `times` failure times per stratum
# spread evenly over it (risk sets from the whole stratum down to its last
# rows), 1 to 3 tied failures each; `shuffle` hands the failure times over
# in random order.
makeShape <- function(rows, cols, times, nStrata = 1, shuffle = FALSE) {
  n <- rows * nStrata
  x <- matrix(rnorm(n * cols), n, cols)
  w <- exp(0.3 * rnorm(n))
  strata <- vector("list", nStrata)
  for (s in seq_len(nStrata)) {
    first <- (s - 1) * rows + 1
    last <- s * rows
    a0 <- unique(round(seq(first, first + 0.98 * (rows - 1), length.out = times)))
    rec <- stratumRecord(first, last, a0, sample(c(1, 1, 1, 2, 3), length(a0), TRUE))
    if (shuffle) {
      o <- sample.int(rec$J)
      for (f in c("nfails", "start0", "start1", "stop1")) rec[[f]] <- rec[[f]][o]
    }
    strata[[s]] <- rec
  }
  atRisk <- sum(vapply(strata, function(r) sum(r$end - r$start0 + 1), 0))
  list(strata = strata, x = x, w = w, n = as.integer(n), cols = as.integer(cols),
       totalFails = as.integer(sum(vapply(strata, function(r) sum(r$nfails), 0))),
       elements = atRisk * max(cols, 1))
}

shapes <- function() {
  set.seed(20240604)
  list(
    list(label = "20000 x 16, 2000 times", data = makeShape(20000, 16, 2000)),
    list(label = "20000 x 64, 500 times", data = makeShape(20000, 64, 500)),
    list(label = "200000 x 8, 200 times", data = makeShape(200000, 8, 200)),
    list(label = "5000 x 4, 2000 times", data = makeShape(5000, 4, 2000)),
    list(label = "20000 x 16, 2000 times, random order",
         data = makeShape(20000, 16, 2000, shuffle = TRUE)),
    list(label = "5000 x 4, 2000 times, random order",
         data = makeShape(5000, 4, 2000, shuffle = TRUE)),
    list(label = "single failure time: 20000 x 16", data = makeShape(20000, 16, 1)),
    list(label = "one row: 2000 strata of 1 row x 4", data = makeShape(1, 4, 1, 2000)),
    list(label = "zero columns: 20000 x 0, 2000 times", data = makeShape(20000, 0, 2000)),
    list(label = "small strata: 2000 of 10 rows x 8, 5 times",
         data = makeShape(10, 8, 5, 2000)),
    list(label = "odd columns: 20000 x 7, 500 times", data = makeShape(20000, 7, 500))
  )
}

# --- timing -----------------------------------------------------------------

# Native symbols, looked up once (set in the child run).
pelisk <- plain <- NULL
callPelisk <- function(d, g, wx)
  .Call(pelisk, d$strata, d$x, d$w, g, wx, d$n, d$cols, d$totalFails, 0L)
callPlain <- function(d, g, wx)
  .Call(plain, d$strata, d$x, d$w, g, wx, d$n, d$cols, d$totalFails, 0L)

# Seconds for `inner` calls on fresh results (their allocation not timed).
timed <- function(f, d, inner) {
  g <- numeric(d$n)
  wx <- matrix(0, d$n, d$cols)
  t0 <- proc.time()[["elapsed"]]
  for (i in seq_len(inner)) f(d, g, wx)
  (proc.time()[["elapsed"]] - t0) / inner
}

measureShape <- function(d) {
  g1 <- rnorm(d$n)
  wx1 <- matrix(rnorm(d$n * d$cols), d$n, d$cols)
  g2 <- g1 + 0
  wx2 <- wx1 + 0
  callPlain(d, g1, wx1)
  callPelisk(d, g2, wx2)
  same <- identical(g1, g2) && identical(wx1, wx2)
  # Enough calls per timing for the plain loops to last about 0.2 s.
  inner <- 1L
  while ((t <- timed(callPlain, d, inner) * inner) < 0.05) inner <- inner * 4L
  inner <- max(1L, as.integer(ceiling(inner * 0.2 / t)))
  tp <- tk <- numeric(reps)
  for (r in seq_len(reps)) {
    tp[r] <- timed(callPlain, d, inner)
    tk[r] <- timed(callPelisk, d, inner)
  }
  c(plain = median(tp) / d$elements * 1e9, pelisk = median(tk) / d$elements * 1e9,
    same = same)
}

measureAll <- function() {
  lapply(shapes(), function(s) {
    m <- measureShape(s$data)
    cat(sprintf("  %-45s plain %6.3f  pelisk %6.3f ns  x%5.1f  %s\n", s$label,
                m[["plain"]], m[["pelisk"]], m[["plain"]] / m[["pelisk"]],
                if (m[["same"]]) "identical" else "DIFFERENT"))
    list(label = s$label, m = m)
  })
}

# --- builds -----------------------------------------------------------------

# The package's sources as library pelisk_plain, plain loops only.  R finds
# no R_init_pelisk_plain in it, so its ComputeCox is reached by name.
buildPlain <- function(dir) {
  src <- file.path(dir, "plain-src")
  dir.create(src)
  # Sources only: objects left by an earlier build must not be reused.
  file.copy(list.files("src", pattern = "[.](cpp|h)$|^Makevars$",
                       full.names = TRUE), src)
  cat("\nPKG_CPPFLAGS = -DPELISK_UNBATCHED\n", file = file.path(src, "Makevars"),
      append = TRUE)
  so <- file.path(dir, paste0("pelisk_plain", .Platform$dynlib.ext))
  old <- setwd(src)
  on.exit(setwd(old))
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "SHLIB", "-o", so, list.files(pattern = "[.]cpp$")),
                 stdout = TRUE, stderr = TRUE)
  if (!file.exists(so)) stop(paste(out, collapse = "\n"))
  so
}

# Each build from its own copy of the sources.
installPackage <- function(dir, lib, makevars = NULL) {
  pkg <- file.path(dir, paste0("src-", basename(lib)))
  status <- system2("bash", c("tools/copy-sources.sh", shQuote(pkg)))
  if (status != 0) stop("copying the sources failed")
  dir.create(lib, showWarnings = FALSE)
  env <- if (is.null(makevars)) character() else
    paste0("R_MAKEVARS_USER=", normalizePath(makevars))
  out <- system2(file.path(R.home("bin"), "R"),
                 c("CMD", "INSTALL", "--no-test-load",
                   paste0("--library=", shQuote(lib)), shQuote(pkg)),
                 env = env, stdout = TRUE, stderr = TRUE)
  if (!dir.exists(file.path(lib, "pelisk"))) stop(paste(out, collapse = "\n"))
}

# A child run measures one installed build against the plain loops.
if (flag("child")) {
  plain <- getNativeSymbolInfo("ComputeCox", dyn.load(opt("plain", "")))
  library(pelisk, lib.loc = opt("lib", ""))
  pelisk <- getNativeSymbolInfo("ComputeCox", "pelisk")
  saveRDS(measureAll(), opt("out", ""))
  quit(save = "no")
}

stopifnot(file.exists("DESCRIPTION"), dir.exists("src"))
work <- tempfile("pelisk-bench-")
dir.create(work)
plainSo <- buildPlain(work)
builds <- list(list(name = "dispatched", makevars = NULL))
if (!flag("no-portable"))
  builds[[2]] <- list(name = "portable", makevars = "tools/portable.mk")
results <- list()
for (b in builds) {
  lib <- file.path(work, paste0("lib-", b$name))
  cat("== installing", b$name, "build\n")
  installPackage(work, lib, b$makevars)
  out <- file.path(work, paste0(b$name, ".rds"))
  cat("== measuring", b$name, "build\n")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("bench/kernel.R", "--child", paste0("--reps=", reps),
                      paste0("--lib=", lib), paste0("--plain=", plainSo),
                      paste0("--out=", out)))
  if (status != 0 || !file.exists(out)) stop("measuring the ", b$name, " build failed")
  results[[b$name]] <- readRDS(out)
}

cpuModel <- function() {
  info <- tryCatch(readLines("/proc/cpuinfo"), error = function(e) character())
  model <- sub("^model name\\s*:\\s*", "", grep("^model name", info, value = TRUE))
  flags <- strsplit(sub("^flags\\s*:\\s*", "", grep("^flags", info, value = TRUE)[1]), " ")[[1]]
  path <- if (all(c("avx512f", "avx512dq", "avx512vl") %in% flags)) "AVX-512" else
    if ("avx2" %in% flags) "AVX2" else "portable"
  list(model = if (length(model)) model[[1]] else Sys.info()[["machine"]],
       cores = length(model), path = path)
}

cpu <- cpuModel()
d <- results$dispatched
p <- results$portable
fmt <- function(v) sprintf("%.3f", v)
header <- c("| shape | plain ns | pelisk ns | speed-up | identical |",
            "|---|---:|---:|---:|:---:|")
if (!is.null(p)) header <- c(
  "| shape | plain ns | pelisk ns | speed-up | identical | portable ns | portable speed-up | identical |",
  "|---|---:|---:|---:|:---:|---:|---:|:---:|")
rows <- vapply(seq_along(d), function(i) {
  m <- d[[i]]$m
  line <- sprintf("| %s | %s | %s | %.1fx | %s |", d[[i]]$label, fmt(m[["plain"]]),
                  fmt(m[["pelisk"]]), m[["plain"]] / m[["pelisk"]],
                  if (m[["same"]]) "yes" else "NO")
  if (!is.null(p)) {
    q <- p[[i]]$m
    line <- sprintf("%s %s | %.1fx | %s |", line, fmt(q[["pelisk"]]),
                    q[["plain"]] / q[["pelisk"]], if (q[["same"]]) "yes" else "NO")
  }
  line
}, "")
block <- c(sprintf("## %s, %s (%d cores), %s path, %s, median of %d",
                   format(Sys.time(), "%Y-%m-%d %H:%M"), cpu$model, cpu$cores,
                   cpu$path, R.version.string, reps),
           "", paste("ns per (row at risk x column); plain loops (the unbatched build) and pelisk",
                     "timed in one process; the portable build in a second process against its",
                     "own run of the plain loops."),
           "", header, rows, "")
cat("\n", block, sep = "\n")
if (!flag("no-record")) {
  path <- "bench/RESULTS.md"
  if (!file.exists(path))
    writeLines(c("# Kernel benchmark results", "",
                 "Appended by `Rscript bench/kernel.R`; newest last.", ""), path)
  cat(block, file = path, sep = "\n", append = TRUE)
}
unlink(work, recursive = TRUE)
