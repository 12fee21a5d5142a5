# Reads the logs of one run of tools/memcheck.sh and prints its verdict as
# one line, "<tool>: N findings (...)", followed by the findings themselves.
# Exits non-zero on any finding or when the tests failed.
#   Rscript tools/memcheck-verdict.R valgrind|sanitizers LOGDIR STATUS SRCDIR NOTE
args <- commandArgs(trailingOnly = TRUE)
tool <- args[[1]]
logdir <- args[[2]]
status <- as.integer(args[[3]])
srcdir <- args[[4]]
note <- args[[5]]

tests_line <- function() {
  out <- file.path(logdir, "tests.out")
  lines <- if (file.exists(out)) readLines(out, warn = FALSE) else character(0)
  hit <- grep("^tests: [0-9]+ passed", lines, value = TRUE)
  if (length(hit)) sub("^tests: ", "", hit[length(hit)]) else "no test summary"
}

# A frame of the library: its file name without debug information, or one of
# its source files with it.
library_frame_pattern <- function() {
  src <- basename(list.files(srcdir, pattern = "\\.(cpp|h)$"))
  paste0("pelisk\\.so|\\((", paste(gsub(".", "\\.", src, fixed = TRUE),
                                    collapse = "|"), "):[0-9]+\\)")
}

valgrind_verdict <- function() {
  files <- list.files(logdir, pattern = "^vg\\.[0-9]+\\.log$", full.names = TRUE)
  findings <- character(0)
  errors <- 0L
  leaks <- 0L
  refused <- 0L
  finished <- FALSE
  frame <- library_frame_pattern()
  for (f in files) {
    raw <- readLines(f, warn = FALSE)
    lines <- sub("^(==|--)[0-9]+(==|--) ?", "", raw)
    summary <- grep("^ERROR SUMMARY: [0-9]+ errors", lines, value = TRUE)
    if (length(summary)) {
      finished <- TRUE
      n <- as.integer(sub("^ERROR SUMMARY: ([0-9]+) errors.*", "\\1",
                          summary[length(summary)]))
      errors <- errors + n
    }
    used <- grep("used_suppression: +[0-9]+ pelisk-negative-count-reaches-malloc",
                 lines, value = TRUE)
    if (length(used))
      refused <- max(refused, as.integer(sub(".*used_suppression: +([0-9]+) .*",
                                             "\\1", used[length(used)])))
    # Records are separated by empty lines.
    block <- cumsum(lines == "")
    for (b in unique(block)) {
      rec <- lines[block == b & lines != ""]
      if (!length(rec)) next
      head <- rec[1]
      is_leak <- grepl("are (definitely|indirectly|possibly) lost in loss record", head)
      if (is_leak && any(grepl(frame, rec))) {
        leaks <- leaks + 1L
        findings <- c(findings, rec, "")
      } else if (!is_leak && grepl("^(Invalid|Mismatched|Conditional jump|Use of uninitialised|Syscall param|Source and destination|Argument .* fishy|Jump to the invalid|Process terminating)", head)) {
        findings <- c(findings, paste0(basename(f), ": ", rec), "")
      }
    }
  }
  problems <- errors + leaks
  extra <- character(0)
  if (!finished) {
    problems <- problems + 1L
    extra <- c(extra, "R did not run to its end under valgrind")
  }
  if (refused == 0L) {
    problems <- problems + 1L
    extra <- c(extra, "the allocation-failure path was not reached")
  }
  cat(sprintf("valgrind: %d findings (%d memcheck errors, %d leaks through pelisk.so; malloc refused %d impossible sizes on the allocation-failure path; tests %s; %s)\n",
              problems, errors, leaks, refused, tests_line(), note))
  list(problems = problems, detail = c(extra, findings))
}

sanitizer_verdict <- function() {
  # The runtimes write to their log files, but a report can also reach the
  # console (UBSan's does when it stops the process), so that is read too.
  files <- list.files(logdir, pattern = "^(asan|ubsan)\\.[0-9]+$", full.names = TRUE)
  console <- file.path(logdir, "tests.out")
  if (file.exists(console)) {
    lines <- readLines(console, warn = FALSE)
    hits <- grep("==[0-9]+==ERROR: |runtime error: ", lines, value = TRUE)
  } else hits <- character(0)
  reports <- length(hits)
  refused <- 0L
  findings <- if (length(hits)) paste0("console: ", hits) else character(0)
  for (f in files) {
    lines <- readLines(f, warn = FALSE)
    alloc <- grepl("WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes$", lines)
    refused <- refused + sum(alloc)
    hits <- grepl("==[0-9]+==ERROR: |runtime error: ", lines)
    reports <- reports + sum(hits)
    rest <- lines[!alloc & nzchar(lines)]
    if (length(rest)) findings <- c(findings, paste0(basename(f), ": ", rest))
  }
  problems <- reports
  extra <- character(0)
  # Output that is neither a report nor the expected refusal still counts.
  if (reports == 0L && length(findings)) {
    problems <- problems + 1L
    extra <- c(extra, "unrecognised sanitizer output")
  }
  if (refused == 0L) {
    problems <- problems + 1L
    extra <- c(extra, "the allocation-failure path was not reached")
  }
  cat(sprintf("sanitizers: %d findings (ASan+UBSan build of pelisk.so, %d reports; the allocator refused %d impossible sizes on the allocation-failure path; tests %s; %s)\n",
              problems, reports, refused, tests_line(), note))
  list(problems = problems, detail = c(extra, findings))
}

v <- switch(tool, valgrind = valgrind_verdict(), sanitizers = sanitizer_verdict(),
            stop("unknown tool: ", tool))
if (length(v$detail)) writeLines(head(v$detail, 400))
# Exit 101 is valgrind's own signal for errors, already counted above; any
# other non-zero status means the tests failed or R died.
tests_failed <- status != 0L && !(tool == "valgrind" && status == 101L)
if (tests_failed) cat(sprintf("%s: the test run exited with status %d\n", tool, status))
quit(status = if (v$problems > 0L || tests_failed) 1L else 0L)
