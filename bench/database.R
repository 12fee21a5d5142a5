# bench/database.R - fits of a table where it lives: pelisk(data = tbl) on a
# DuckDB file and on a PostgreSQL table, against the one-process pelisk fit
# and coxph() of the same rows in memory.
#
#   Rscript bench/database.R [--rows=1e7] [--large] [--no-coxph] [--no-pg]
#                            [--threads=4] [--duckdb-memory=4GB] [--dir=DIR]
#                            [--no-record]
#
# Run from the package root against an installed pelisk (R_LIBS).  The rows
# (times in days, 4 strata, 10 standard normal covariates, three with
# effects, about 20% censored) are made by DuckDB itself into a database
# file under DIR (default tempdir()), fitted there, then read into R for the
# in-memory fits and written to PostgreSQL when PELISK_BENCH_PG (or
# PELISK_TEST_PG) names the directory of a server's socket (user postgres,
# database postgres; .ci/run shows how to start one).  --large adds
# 100,000,000 rows from a DuckDB file alone, after checking that DIR has
# room (about 10 GB), a size at which the in-memory fits do not fit on a
# 24 GB machine.  DuckDB runs with --threads threads and at most
# --duckdb-memory of memory (the machine is shared).  "queries" counts the
# evaluations' queries; the setup adds about eight small ones (counts and
# means, strata, distinct times, the time table).
#
# Reported per fit: seconds of the whole pelisk()/coxph() call, R's peak heap
# during it (gc()'s "max used" less what was in use before, reset before
# the fit), and for DuckDB its own memory after the fit (duckdb_memory(),
# which DuckDB keeps apart from R's heap; it has no peak), the number of
# queries and the largest relative difference of the coefficients from the
# one-process fit.  The table is printed and appended to bench/RESULTS.md.

source("bench/args.R")
rows <- as.numeric(opt("rows", "1e7"))
large <- flag("large")
threads <- as.integer(opt("threads", "4"))
duck_memory <- opt("duckdb-memory", "4GB")
dir <- opt("dir", tempdir())
record <- !flag("no-record")
pg_dir <- Sys.getenv("PELISK_BENCH_PG", Sys.getenv("PELISK_TEST_PG"))
use_pg <- !flag("no-pg") && nzchar(pg_dir)

suppressPackageStartupMessages({
  library(survival)
  library(pelisk)
  library(DBI)
})
p <- 10L
xnames <- paste0("x", seq_len(p))
f <- as.formula(paste("Surv(time, status) ~", paste(xnames, collapse = " + "),
                      "+ strata(s)"))
ctl <- pelisk_control(eps = 1e-9)

# The rows, made by DuckDB: normal covariates by Box-Muller, exponential
# times with rate exp(0.5 x1 - 0.3 x2 + 0.2 x3) in days up to ten years.
make_rows <- function(con, n) {
  dbExecute(con, "SELECT setseed(0.27)")
  normal <- "SQRT(-2 * LN(1 - random())) * COS(2 * PI() * random())"
  xs <- paste0(normal, " AS ", xnames, collapse = ", ")
  dbExecute(con, paste0(
    "CREATE OR REPLACE TABLE d0 AS SELECT CAST(i % 4 AS INTEGER) + 1 AS s, ", xs,
    ", random() AS u, random() AS c FROM range(", format(n, scientific = FALSE), ") t(i)"))
  dbExecute(con, paste0(
    "CREATE OR REPLACE TABLE d AS SELECT s, ", paste(xnames, collapse = ", "),
    ", CAST(LEAST(3650, CEIL(-LN(1 - u) * 365 / EXP(0.5 * x1 - 0.3 * x2 + 0.2 * x3))) AS INTEGER) AS time,",
    " CAST(CASE WHEN c < 0.8 THEN 1 ELSE 0 END AS INTEGER) AS status FROM d0"))
  dbExecute(con, "DROP TABLE d0")
  invisible()
}

measure <- function(expr) {
  gc(reset = TRUE, full = TRUE)
  before <- sum(gc()[, 2L])
  t0 <- proc.time()[["elapsed"]]
  value <- force(expr)
  secs <- proc.time()[["elapsed"]] - t0
  peak <- sum(gc()[, 6L]) - before
  list(value = value, seconds = secs, heap_mb = peak)
}

duck_mb <- function(con) {
  m <- tryCatch(dbGetQuery(con, "SELECT SUM(memory_usage_bytes) AS b FROM duckdb_memory()")$b,
                error = function(e) NA)
  as.double(m) / 2^20
}

results <- list()
add <- function(shape, fit, m, ref = NULL, duck = NA, queries = NA) {
  diff <- if (!is.null(ref)) max(abs(coef(m$value) / coef(ref) - 1)) else NA
  results[[length(results) + 1L]] <<- data.frame(
    shape = shape, fit = fit, seconds = round(m$seconds, 1),
    heap_mb = round(m$heap_mb), duckdb_mb = round(duck), queries = queries,
    coef_rel_diff = signif(diff, 2))
  print(results[[length(results)]], row.names = FALSE)
}

run_shape <- function(n, in_memory) {
  shape <- sprintf("%s rows, days, 4 strata, %d covariates", format(n, big.mark = ",", scientific = FALSE), p)
  file <- file.path(dir, sprintf("pelisk-bench-%.0f.duckdb", n))
  unlink(file)
  con <- dbConnect(duckdb::duckdb(), file)
  on.exit({ dbDisconnect(con, shutdown = TRUE); unlink(file) }, add = TRUE)
  dbExecute(con, sprintf("SET threads TO %d", threads))
  # DuckDB's own memory is bounded (it spills to disk beyond it), since the
  # machine is shared.
  dbExecute(con, paste0("SET memory_limit = ", dbQuoteString(con, duck_memory)))
  t0 <- proc.time()[["elapsed"]]
  make_rows(con, n)
  cat(sprintf("%s: made in DuckDB in %.1f s (file %.2f GB)\n", shape,
              proc.time()[["elapsed"]] - t0, file.size(file) / 2^30))
  tb <- dplyr::tbl(con, "d")
  md <- measure(pelisk(f, data = tb, control = ctl))
  fd <- md$value
  if (!in_memory) {
    add(shape, "pelisk, DuckDB file", md, duck = duck_mb(con),
        queries = fd$database$queries)
    return(invisible())
  }
  duck <- duck_mb(con)
  d <- dbReadTable(con, "d")
  m1 <- measure(pelisk(f, data = d, control = ctl))
  f1 <- m1$value
  add(shape, "pelisk, DuckDB file", md, f1, duck, fd$database$queries)
  add(shape, "pelisk, one process in memory", m1, f1)
  if (!flag("no-coxph")) {
    mc <- measure(coxph(f, data = d, ties = "efron"))
    add(shape, "coxph, in memory", mc, f1)
  }
  if (use_pg) {
    pg <- dbConnect(RPostgreSQL::PostgreSQL(), host = pg_dir, user = "postgres",
                    dbname = "postgres")
    on.exit(dbDisconnect(pg), add = TRUE)
    t0 <- proc.time()[["elapsed"]]
    dbWriteTable(pg, "pelisk_bench", d, overwrite = TRUE, row.names = FALSE)
    cat(sprintf("written to PostgreSQL in %.1f s\n", proc.time()[["elapsed"]] - t0))
    # The PostgreSQL fit's heap is measured without the rows in R.
    rm(d)
    tp <- suppressWarnings(dplyr::tbl(pg, "pelisk_bench"))
    mp <- measure(pelisk(f, data = tp, control = ctl))
    add(shape, "pelisk, PostgreSQL", mp, f1, queries = mp$value$database$queries)
    dbRemoveTable(pg, "pelisk_bench")
  }
  invisible()
}

run_shape(rows, TRUE)
if (large) {
  df_line <- system2("df", c("-Pk", shQuote(dir)), stdout = TRUE)[2L]
  free_gb <- as.numeric(strsplit(df_line, " +")[[1L]][4L]) / 2^20
  if (free_gb < 15) {
    cat(sprintf("100,000,000 rows skipped: %s has %.0f GB free, about 10 GB needed\n",
                dir, free_gb))
  } else {
    # A failure at this size is reported with the table of what ran.
    tryCatch(run_shape(1e8, FALSE), error = function(e)
      cat("100,000,000 rows: the fit failed:", conditionMessage(e), "\n"))
  }
}

tab <- do.call(rbind, results)
print(tab, row.names = FALSE)
if (record) {
  cpu <- tryCatch(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"),
                                       value = TRUE)[1L]), error = function(e) "?")
  md <- c("", sprintf("## %s, bench/database.R, %s (%d cores), DuckDB %s with %d threads and %s, %s",
                      format(Sys.time(), "%Y-%m-%d %H:%M"), cpu, parallel::detectCores(),
                      as.character(packageVersion("duckdb")), threads, duck_memory,
                      R.version.string),
          "",
          "Whole-call seconds; R's peak heap above what was in use before the call; DuckDB's own memory after the fit; relative difference of the coefficients from the one-process fit (eps = 1e-9).",
          "",
          "| shape | fit | seconds | R peak heap MB | DuckDB MB | queries | coef rel. diff |",
          "|---|---|---:|---:|---:|---:|---:|",
          sprintf("| %s | %s | %.1f | %.0f | %s | %s | %s |", tab$shape, tab$fit, tab$seconds,
                  tab$heap_mb, ifelse(is.na(tab$duckdb_mb), "", tab$duckdb_mb),
                  ifelse(is.na(tab$queries), "", tab$queries),
                  ifelse(is.na(tab$coef_rel_diff), "", format(tab$coef_rel_diff))))
  cat(md, file = "bench/RESULTS.md", sep = "\n", append = TRUE)
}
