# bench/identical.R - the numbers of every bench/fit.R shape from one build,
# saved for comparison with another build's.
#
#   R_LIBS=LIB Rscript bench/identical.R --save=FILE.rds
#   Rscript bench/identical.R --compare=A.rds,B.rds
#
# Run from the package root.  --save fits every shape of bench/fit.R (not
# the large ones; every data set of the bootstrap and simulation loops)
# with the pelisk found in R_LIBS and keeps, per fit, the coefficients,
# variance, log-likelihood, linear predictors, residuals, score and Wald
# tests and the concordance.  --compare says, per shape and quantity,
# whether the two files hold identical() values, and the largest relative
# difference when they do not.

source("bench/args.R")
cmp <- opt("compare", "")
if (nzchar(cmp)) {
  f <- strsplit(cmp, ",", fixed = TRUE)[[1L]]
  a <- readRDS(f[1L])
  b <- readRDS(f[2L])
  stopifnot(identical(names(a), names(b)))
  worst <- 0
  for (nm in names(a)) {
    fa <- a[[nm]]
    fb <- b[[nm]]
    parts <- names(fa[[1L]])
    same <- vapply(parts, function(p)
      all(vapply(seq_along(fa), function(i) identical(fa[[i]][[p]], fb[[i]][[p]]), NA)), NA)
    rel <- vapply(parts, function(p) max(vapply(seq_along(fa), function(i) {
      x <- unlist(fa[[i]][[p]])
      y <- unlist(fb[[i]][[p]])
      if (length(x) != length(y)) return(Inf)
      if (!length(x)) return(0)
      ok <- !(is.na(x) & is.na(y))
      max(0, abs(x[ok] - y[ok]) / pmax(abs(y[ok]), 1e-300))
    }, 0)), 0)
    worst <- max(worst, rel)
    cat(sprintf("%-70s %s\n", substr(nm, 1L, 70L),
                if (all(same)) "identical"
                else paste(sprintf("%s differs (%.1e)", parts[!same], rel[!same]),
                           collapse = ", ")))
  }
  cat(sprintf("largest relative difference: %.2e\n", worst))
  quit(save = "no")
}

# The shapes of bench/fit.R, read from its source up to its timing code.
src <- readLines("bench/fit.R")
stop_at <- grep("^# --- timing", src)[1L] - 1L
args <- character()
eval(parse(text = src[seq_len(stop_at)]))

keep <- function(fit) {
  list(coefficients = fit$coefficients, var = fit$var, loglik = fit$loglik,
       linear.predictors = fit$linear.predictors, residuals = fit$residuals,
       score = fit$score, wald.test = fit$wald.test, iter = fit$iter,
       concordance = fit$concordance, naive.var = fit$naive.var)
}
one <- function(s, d) {
  cl <- as.call(c(list(quote(pelisk), s$formula, data = quote(d)), s$extra))
  keep(suppressWarnings(eval(cl, list(d = d))))
}
out <- list()
for (s in shapes) {
  if (is.null(s$data)) next
  sets <- if (is.null(s$sets)) list(s$data) else s$sets
  out[[s$name]] <- lapply(sets, function(d) one(s, d))
  cat(s$name, "\n")
}
saveRDS(out, opt("save", "identical.rds"))
