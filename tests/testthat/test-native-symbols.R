# What the library exports, and what R can reach of it.

test_that("the library exports exactly its six routines, unmangled", {
  skip_if_not(nzchar(Sys.which("nm")), "nm is not available")
  so <- system.file("libs", paste0("pelisk", .Platform$dynlib.ext),
                    package = "pelisk")
  skip_if_not(nzchar(so) && file.exists(so), "installed library not found")
  out <- system2("nm", c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  syms <- sort(vapply(strsplit(trimws(out), "[[:space:]]+"),
                      function(f) f[length(f)], ""))
  expect_identical(syms, sort(c("ComputeCox", "R_init_pelisk", "strata_ok",
                                "printInitialMessage", "printMessage",
                                "flush_console")))
})

test_that("only the registered name is reachable from R", {
  info <- getNativeSymbolInfo("ComputeCox", "pelisk")
  expect_identical(info$name, "ComputeCox")
  expect_identical(info$numParameters, 9L)
  for (sym in c("strata_ok", "flush_console", "printInitialMessage",
                "printMessage", "R_init_pelisk")) {
    expect_error(getNativeSymbolInfo(sym, "pelisk"), label = sym)
  }
  expect_error(.Call("strata_ok", list(), PACKAGE = "pelisk"))
})
