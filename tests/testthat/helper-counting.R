# (start, stop] data shared by the tests of the fit in one process, on
# workers and on shards.

# Subjects followed in days, each follow-up cut into one to four (start, stop]
# rows at whole days, with a covariate that changes from row to row.  With
# times on a coarse grid many rows start at a day on which other rows fail or
# are censored, and failures are tied.  Weights are non-integer, one per
# subject; g gives three strata.
episodes_data <- function(m = 240L, seed = 7L) {
  set.seed(seed)
  x1 <- rnorm(m)
  x2 <- rbinom(m, 1, 0.4)
  g <- sample(c("a", "b", "c"), m, replace = TRUE)
  w <- round(runif(m, 0.25, 3), 3)
  follow <- pmax(2L, pmin(60L, as.integer(ceiling(rexp(m, exp(0.4 * x1 - 0.5 * x2)) * 25))))
  rows <- lapply(seq_len(m), function(i) {
    k <- min(follow[i] - 1L, sample(0:3, 1L))
    cuts <- sort(sample.int(follow[i] - 1L, k))
    stop <- c(cuts, follow[i])
    data.frame(id = i, start = c(0L, cuts), stop = stop,
               event = c(rep(0L, k), rbinom(1L, 1L, 0.75)),
               x1 = x1[i], x2 = x2[i], z = round(rnorm(k + 1L, x1[i] / 2), 2),
               g = g[i], w = w[i])
  })
  do.call(rbind, rows)
}
