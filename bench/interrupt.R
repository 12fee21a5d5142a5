# bench/interrupt.R - how long an interrupt waits during a long native fit.
#
#   Rscript bench/interrupt.R [--n=300000] [--one-call]
#
# Run from the package root against an installed pelisk (R_LIBS).  Starts a
# child Rscript that fits n rows with continuous times (so one native
# evaluation is tens of seconds of work) with the native engine forced and
# verbose = TRUE; once its progress bar shows it inside the first
# evaluation, sends it SIGINT and prints the delay until the child had
# caught the interrupt.  --one-call does the same with the whole evaluation
# in one call of the routine (no bar until the call ends, so the signal goes
# --after seconds after the fit started), as a comparison.

source("bench/args.R")
n <- as.integer(opt("n", "300000"))
one_call <- flag("one-call")
after <- as.numeric(opt("after", "8"))

dir <- tempfile("interrupt")
dir.create(dir)
child <- file.path(dir, "child.R")
writeLines(c(
  "suppressPackageStartupMessages({library(survival); library(pelisk)})",
  sprintf("set.seed(1); n <- %d", n),
  "x <- matrix(rnorm(n * 8), n)",
  "d <- data.frame(t = rexp(n, exp(0.3 * x[, 1])), s = 1, x)",
  if (one_call) "assignInNamespace('native_call_work', Inf, 'pelisk')",
  sprintf("out <- '%s'", dir),
  "writeLines(as.character(Sys.getpid()), file.path(out, 'pid'))",
  "writeLines(format(as.numeric(Sys.time()), digits = 17), file.path(out, 'started'))",
  "r <- tryCatch({",
  "  pelisk(Surv(t, s) ~ ., d, control = pelisk_control(engine = 'native'), verbose = TRUE)",
  "  'finished'",
  "}, interrupt = function(e) {",
  "  writeLines(format(as.numeric(Sys.time()), digits = 17), file.path(out, 'caught'))",
  "  'interrupted'",
  "})",
  "writeLines(r, file.path(out, 'result'))"), child)

rscript <- file.path(R.home("bin"), "Rscript")
console <- file.path(dir, "console")
system2(rscript, child, wait = FALSE, stdout = console, stderr = FALSE)
wait_for <- function(f, limit) {
  t0 <- Sys.time()
  while (!file.exists(f)) {
    if (as.numeric(Sys.time() - t0, units = "secs") > limit) return(FALSE)
    Sys.sleep(0.01)
  }
  TRUE
}
if (!wait_for(file.path(dir, "started"), 120)) stop("the child did not start")
if (one_call) {
  Sys.sleep(after)
} else {
  t0 <- Sys.time()
  repeat {
    txt <- if (file.exists(console)) readChar(console, 1e6, useBytes = TRUE) else ""
    if (length(txt) && grepl("W*X", txt, fixed = TRUE)) break
    if (as.numeric(Sys.time() - t0, units = "secs") > 120) stop("no progress shown")
    Sys.sleep(0.05)
  }
  Sys.sleep(0.5)
}
pid <- as.integer(readLines(file.path(dir, "pid")))
sent <- as.numeric(Sys.time())
tools::pskill(pid, tools::SIGINT)
ok <- wait_for(file.path(dir, "result"), 300)
result <- if (ok) readLines(file.path(dir, "result")) else "no answer"
delay <- if (file.exists(file.path(dir, "caught")))
  as.numeric(readLines(file.path(dir, "caught"))) - sent else NA
bar <- readChar(console, 1e6, useBytes = TRUE)
bar <- regmatches(bar, gregexpr("[0-9]+%", bar))[[1]]
cat(sprintf("n = %d, %s: %s at %s of the first evaluation, interrupt honoured after %.3f s\n", n,
            if (one_call) "one native call per evaluation" else "bounded native calls",
            result, if (length(bar)) bar[length(bar)] else "an unknown point", delay))
unlink(dir, recursive = TRUE)
