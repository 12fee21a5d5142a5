# What the library exports, and what R can reach of it.

test_that("the library exports exactly its six routines, unmangled", {
  skip_if_not(nzchar(Sys.which("nm")), "nm is not available")
  so <- system.file("libs", paste0("pelisk", .Platform$dynlib.ext),
                    package = "pelisk")
  skip_if_not(nzchar(so) && file.exists(so), "installed library not found")
  # `nm -D` lists the dynamic symbols of an ELF library; other formats
  # (Mach-O, PE) keep their exports elsewhere.
  magic <- readBin(so, "raw", n = 4L)
  skip_if_not(identical(magic, as.raw(c(0x7f, 0x45, 0x4c, 0x46))),
              "the installed library is not an ELF file")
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
