# bench/efron-table.R - Efron's step of a table of failure times, as the
# backends whose rows are elsewhere take it (efron_event_sums(): the dense
# layout by size, in runs of about a million events), against the same
# step in the layout of the one-process fit's risk-set index (the tied
# events gathered by tie class), on the same S, T and d in this process.
#
#   R_LIBS=LIB Rscript bench/efron-table.R [--reps=5]
#
# Run from the package root.  Per shape: seconds of each (median of reps),
# their ratio, and the largest relative difference of their sums.

source("bench/args.R")
library(pelisk)
reps <- as.integer(opt("reps", "5"))
ns <- asNamespace("pelisk")
set.seed(1)
shapes <- list(
  "1,000,000 untied times" = list(d = rep(1, 1e6)),
  "14,600 times of about 500 events (days)" = list(d = rpois(14600, 500)),
  "same, Breslow" = list(d = rpois(14600, 500), breslow = TRUE),
  "1,000,000 pairs" = list(d = rep(2, 1e6)),
  "ties of 2 to 3,000 events, one of each" = list(d = sample(2:3000)),
  "one tie of 1,000,000 events" = list(d = 1e6))
med <- function(f) median(vapply(seq_len(reps), function(i)
  system.time(f())[["elapsed"]], 0))
cat(sprintf("%-42s %9s %9s %7s %9s\n", "shape", "table s", "index s", "ratio", "rel diff"))
for (nm in names(shapes)) {
  s <- shapes[[nm]]
  d <- s$d
  br <- isTRUE(s$breslow)
  m <- length(d)
  T <- runif(m, 0.5, 1)
  S <- T * d + runif(m, 1, 5) * d
  # The index's layout of the same events (riskset_index()'s fields).
  tied <- which(d > 1)
  lay <- list(d = as.integer(d), tied = tied, breslow = br, untied = which(d == 1),
              tied_time = rep.int(tied, d[tied]),
              tied_l = if (br) integer(sum(d[tied])) else sequence(d[tied]) - 1L)
  lay$tie_classes <- ns$tie_classes(lay)
  a <- ns$efron_event_sums(S, T, d, br)
  b <- ns$efron_steps(S, T, lay)$sums
  ta <- med(function() ns$efron_event_sums(S, T, d, br))
  tb <- med(function() ns$efron_steps(S, T, lay))
  cat(sprintf("%-42s %9.3f %9.3f %7.2f %9.1e\n", nm, ta, tb, ta / tb,
              max(abs(a$sums - b) / pmax(abs(b), 1e-300))))
}
