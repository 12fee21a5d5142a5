# Fits on the nodes of an MPI cluster (snow::makeMPIcluster(), Rmpi), which
# parallel's interface accepts as it accepts socket clusters.  They need
# OpenMPI and run in a CI stage of their own, under a timeout of their own:
# PELISK_MPI_TESTS=true Rscript tools/run-tests.R '^mpi$'.

if (!identical(Sys.getenv("PELISK_MPI_TESTS"), "true"))
  skip("MPI tests run in their own stage (PELISK_MPI_TESTS=true)")
skip_if_not_installed("snow")
skip_if_not_installed("Rmpi")
withr::local_package("survival")

mpi <- snow::makeMPIcluster(2L)
pids <- unlist(parallel::clusterCall(mpi, Sys.getpid))
# parallel::stopCluster() waits for the MPI communicator to be released,
# which can hang with OpenMPI's singleton start; the nodes are told to stop
# and their processes ended by id instead.
withr::defer({
  for (node in mpi) try(parallel:::postNode(node, "DONE"), silent = TRUE)
  Sys.sleep(1)
  tools::pskill(pids, tools::SIGTERM)
}, teardown_env())

mpi_data <- function(n = 800L, seed = 4L) {
  set.seed(seed)
  d <- data.frame(x1 = rnorm(n), x2 = rbinom(n, 1, 0.4), g = sample(1:3, n, TRUE))
  d$time <- ceiling(8 * rexp(n, exp(0.5 * d$x1 - 0.4 * d$x2)))
  d$status <- rbinom(n, 1, 0.7)
  d
}
md <- mpi_data()
fo <- Surv(time, status) ~ x1 + x2 + strata(g)

test_that("a fit on MPI nodes has the bits of one on socket nodes, and its methods work", {
  withr::local_options(pelisk.worker_block_rows = 97L)
  psock <- parallel::makeCluster(2L)
  on.exit(parallel::stopCluster(psock))
  a <- pelisk(fo, md, control = pelisk_control(workers = mpi))
  b <- pelisk(fo, md, control = pelisk_control(workers = psock))
  ref <- pelisk(fo, md)
  expect_identical(coef(a), coef(b))
  expect_identical(vcov(a), vcov(b))
  expect_identical(a$loglik, b$loglik)
  expect_lt(rel_diff(coef(a), coef(ref)), 1e-12)
  expect_equal(unname(residuals(a)), unname(residuals(ref)), tolerance = 1e-10)
  expect_equal(a$concordance, ref$concordance, tolerance = 1e-12)
  # The user's own calls on the cluster get their own answers.
  expect_identical(parallel::parLapply(mpi, 1:6, function(i) i * 10), as.list(1:6 * 10))
})

test_that("shards held by MPI nodes fit as the combined data", {
  parts <- split(md, rep(1:2, c(300, 500)))
  for (k in 1:2)
    parallel::clusterCall(mpi[k], function(x) { assign("d", x, globalenv()); NULL },
                          parts[[k]])
  ours <- pelisk(fo, data = worker_data(mpi, "d"))
  ref <- pelisk(fo, md)
  expect_lt(rel_diff(coef(ours), coef(ref)), 1e-12)
  expect_lt(rel_diff(ours$loglik, ref$loglik), 1e-12)
})

test_that("an error on an MPI node is a classed fault, and the cluster goes on", {
  parallel::clusterCall(mpi[2], function() {
    suppressMessages(trace("wk_cols", quote(stop("the node ran out of memory")),
                           where = asNamespace("pelisk"), print = FALSE))
    NULL
  })
  e <- expect_error(pelisk(fo, md, control = pelisk_control(workers = mpi)),
                    "worker 2 .*ran out of memory", class = "pelisk_error_worker")
  expect_identical(e$fault, "error")
  parallel::clusterCall(mpi[2], function() {
    suppressMessages(untrace("wk_cols", where = asNamespace("pelisk")))
    NULL
  })
  expect_identical(parallel::clusterCall(mpi, function() "mine"), list("mine", "mine"))
  expect_lt(rel_diff(coef(pelisk(fo, md, control = pelisk_control(workers = mpi))),
                     coef(pelisk(fo, md))), 1e-12)
})
