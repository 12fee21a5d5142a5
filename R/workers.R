# Fits whose rows live in other R processes: the communication layer.
#
# A pool is a cluster of base R's parallel package (PSOCK or FORK nodes from
# parallel::makeCluster(), or parallelly::makeClusterPSOCK() nodes), opened
# once with workers_pool(): every node loads pelisk and reports its process
# id and host, which every later reply must repeat.  Data go to the nodes
# once, under a key, with workers_distribute(); each node keeps its part in
# an entry of its own store (worker_store) together with a token made for
# that node and the ids of the blocks it was given.  workers_apply() runs a
# function on every node holding a key and checks, in each reply, the
# process id, the token and the block ids: a reply from another process, or
# one carrying another node's blocks, is a fault.
#
# The interface (coordinator side):
#
#   workers_pool(cl)                       handshake; a "pelisk_pool"
#   workers_call(pool, fun, args, what, nodes)
#                                          fun(args[[k]]...) on node nodes[k]
#                                          (fun: a function, or the name of
#                                          one of pelisk's, which is faster),
#                                          values in node order; no key
#   workers_distribute(pool, key, parts, blocks, what)
#                                          parts[[k]] stored on node k under
#                                          key; a "pelisk_remote" handle
#   workers_apply(handle, fun, each, common, what)
#                                          fun(entry, each[[k]]..., common...)
#                                          on every node of the handle, its
#                                          values in node order, verified
#   workers_release(handle)                drops the key on every live node
#   workers_release_later(handle)          an environment whose garbage
#                                          collection has the key dropped
#                                          when a pool is next opened
#
# `what` names what the nodes are doing, for the messages of faults.  Every
# fault is a condition of class "pelisk_error_worker" (conditions.R) with
# fields `worker` (the node's index in the cluster), `pid`, `doing` (what)
# and `fault`, one of "died" (the process is gone or its connection
# closed), "error" (the function raised an error there; `remote` holds its
# message), "timeout" (no reply within workers_timeout() seconds), "token"
# (the reply came from another process or carried another node's token or
# blocks) and "missing" (the node no longer holds the key).  When one node
# fails, the replies still owed by the others are read before the error is
# raised, so that the live nodes can be used again; a node that timed out is
# interrupted and drained (workers_drain()), or its cluster is refused from
# then on, with a fault that says it must be restarted.  Stall detection
# needs socket connections (socketSelect()): PSOCK and FORK nodes and
# parallelly's have them; on nodes without (MPI) a reply is awaited without
# a timeout.
#
# On the node, the function runs inside worker_run(), which catches its
# errors and wraps its value with the node's process id, token and block
# ids; an entry is an environment (fields data, token, blocks, node, key),
# so that the functions run on it can keep results there between calls.

# Seconds to wait for a reply: getOption("pelisk.worker_timeout"), 3600 by
# default.  A node whose process ends is noticed at once whatever the
# timeout: its connection closes.
workers_timeout <- function() {
  t <- getOption("pelisk.worker_timeout", 3600)
  if (!is.numeric(t) || length(t) != 1L || is.na(t) || t <= 0) 3600 else t
}

worker_poll <- 0.5

worker_store <- new.env(parent = emptyenv())

workers_pool <- function(cl) {
  check_workers(cl)
  workers_release_pending()
  here <- Sys.info()[["nodename"]]
  lib <- dirname(find.package("pelisk"))
  # The handshake function has the global environment, so that it can be
  # unserialized on a node that has not loaded pelisk yet.
  hello <- function(lib) {
    ok <- suppressWarnings(requireNamespace("pelisk", quietly = TRUE))
    if (!ok) ok <- suppressWarnings(requireNamespace("pelisk", lib.loc = lib,
                                                     quietly = TRUE))
    list(pid = Sys.getpid(), host = Sys.info()[["nodename"]],
         version = if (ok) as.character(utils::packageVersion("pelisk")) else NA_character_)
  }
  environment(hello) <- globalenv()
  pool <- structure(list(cl = cl, pid = rep(NA_integer_, length(cl)),
                         host = rep(NA_character_, length(cl)),
                         local = logical(length(cl))),
                    class = "pelisk_pool")
  info <- workers_exchange(pool, seq_along(cl), lapply(seq_along(cl), function(k)
    list(fun = hello, args = list(lib))), "starting pelisk", raw = TRUE)
  mine <- as.character(utils::packageVersion("pelisk"))
  for (k in seq_along(cl)) {
    v <- info[[k]]
    if (!is.list(v) || is.null(v$pid))
      worker_fault(pool, k, "starting pelisk", "error",
                   "it did not answer the handshake")
    if (!identical(v$version, mine))
      worker_fault(pool, k, "starting pelisk", "error", if (is.na(v$version))
        "it cannot load pelisk; install pelisk there or set its .libPaths()"
        else sprintf("it has pelisk %s, this session %s", v$version, mine))
    pool$pid[k] <- as.integer(v$pid)
    pool$host[k] <- v$host
  }
  pool$local <- pool$host == here
  if (anyDuplicated(paste(pool$host, pool$pid))) {
    k <- which(duplicated(paste(pool$host, pool$pid)))[1L]
    worker_fault(pool, k, "starting pelisk", "token",
                 "it is the same process as another node of the cluster")
  }
  pool$session <- worker_session()
  pool
}

# A label unique to this coordinator session and call.
worker_session <- function() {
  state_cache$worker_count <- (if (is.null(state_cache$worker_count)) 0
                               else state_cache$worker_count) + 1
  sprintf("%s:%d:%.6f:%d", Sys.info()[["nodename"]], Sys.getpid(),
          as.numeric(Sys.time()), state_cache$worker_count)
}

# fun(args[[k]]...) on node nodes[k] (through worker_run()), values in the
# order of `nodes`.
workers_call <- function(pool, fun, args, what, nodes = seq_along(pool$cl)) {
  calls <- lapply(seq_along(nodes), function(k)
    list(fun = worker_entry, args = list(fun, args[[k]])))
  replies <- workers_exchange(pool, nodes, calls, what)
  lapply(seq_along(nodes), function(k) worker_value(pool, nodes[k], replies[[k]], what))
}

workers_distribute <- function(pool, key, parts, blocks, what = "receiving its rows") {
  nodes <- seq_along(parts)
  tokens <- vapply(nodes, function(k)
    sprintf("%s|%s|node %d|pid %d|blocks %s", pool$session, key, k,
            pool$pid[k], paste(range(c(blocks[[k]], 0L)), collapse = "-")),
    character(1))
  calls <- lapply(nodes, function(k)
    list(fun = worker_entry,
         args = list("worker_keep", list(key, parts[[k]], tokens[k], blocks[[k]], k))))
  replies <- workers_exchange(pool, nodes, calls, what)
  handle <- structure(list(pool = pool, key = key, nodes = nodes,
                           tokens = tokens, blocks = blocks),
                      class = "pelisk_remote")
  for (k in nodes) {
    v <- worker_value(pool, k, replies[[k]], what)
    if (!identical(v, list(token = tokens[k], blocks = blocks[[k]])))
      worker_fault(pool, k, what, "token", "it did not keep the rows sent to it")
  }
  handle
}

workers_apply <- function(handle, fun, each = NULL, common = list(), what) {
  nodes <- handle$nodes
  pool <- handle$pool
  calls <- lapply(seq_along(nodes), function(k)
    list(fun = worker_entry,
         args = list(fun, c(if (!is.null(each)) each[[k]], common),
                     handle$key, handle$tokens[nodes[k]])))
  replies <- workers_exchange(pool, nodes, calls, what)
  lapply(seq_along(nodes), function(k)
    worker_check(handle, nodes[k], replies[[k]], what))
}

# The rows of fits that were garbage collected: their handles wait here
# (a finalizer only queues, it never talks to a node, since it may run in
# the middle of an exchange) and are released on the nodes when a pool is
# next opened.
worker_pending <- new.env(parent = emptyenv())
worker_pending$handles <- list()

# An environment whose collection queues the release of `handle`.
workers_release_later <- function(handle) {
  env <- new.env(parent = emptyenv())
  env$handle <- handle
  reg.finalizer(env, function(e) {
    worker_pending$handles <- c(worker_pending$handles, list(e$handle))
  })
  env
}

workers_release_pending <- function() {
  pending <- worker_pending$handles
  worker_pending$handles <- list()
  for (h in pending) tryCatch(workers_release(h), error = function(e) NULL)
  invisible()
}

workers_release <- function(handle) {
  pool <- handle$pool
  for (k in handle$nodes) {
    node <- pool$cl[[k]]
    ok <- tryCatch({
      tag <- worker_tag()
      worker_send(node, list(fun = worker_entry,
                             args = list("worker_drop", list(), handle$key, handle$tokens[k])),
                  tag)
      tryCatch(worker_receive(pool, k, 5, "releasing its rows", tag),
               pelisk_error_worker = function(e)
                 if (identical(e$fault, "timeout")) workers_drain(pool, k, e))
    }, error = function(e) NULL)
  }
  invisible()
}

# On the node: drop the entry.
worker_drop <- function(entry) {
  rm(list = entry$key, envir = worker_store)
  TRUE
}

# On the node: keep `data` under `key`.
worker_keep <- function(key, data, token, blocks, node) {
  entry <- new.env(parent = emptyenv())
  entry$key <- key
  entry$data <- data
  entry$token <- token
  entry$blocks <- blocks
  entry$node <- node
  assign(key, entry, envir = worker_store)
  list(token = token, blocks = blocks)
}

# What the node is sent to run: a small function of the global environment
# that calls worker_run() of the node's own pelisk.  (A message of a few
# hundred bytes: a function of the package's namespace would be sent with
# its byte code, and a large message waits for the acknowledgement of its
# last packet.)
worker_entry <- function(...) get("worker_run", envir = asNamespace("pelisk"))(...)
environment(worker_entry) <- globalenv()

# On the node: fun (a function, or the name of one of pelisk's) run on the
# entry `key` (when given) and its arguments, errors caught, the value
# wrapped with what identifies the node.
worker_run <- function(fun, args, key = NULL, token = NULL) {
  worker_fresh()
  if (is.character(fun)) fun <- get(fun, envir = asNamespace("pelisk"))
  reply <- list(pid = Sys.getpid(), token = NULL, blocks = NULL)
  if (!is.null(key)) {
    entry <- if (exists(key, envir = worker_store, inherits = FALSE))
      get(key, envir = worker_store, inherits = FALSE)
    if (is.null(entry)) return(c(reply, list(missing = TRUE)))
    reply$token <- entry$token
    reply$blocks <- entry$blocks
    if (!identical(entry$token, token)) return(c(reply, list(mismatch = TRUE)))
    args <- c(list(entry), args)
  }
  reply$value <- tryCatch(do.call(fun, args, quote = TRUE), error = function(e)
    structure(list(message = conditionMessage(e), class = class(e)),
              class = "pelisk_remote_error"))
  reply
}

# A FORK node starts as a copy of its parent, with the parent's fitted
# states (state_cache), rows held for fits (worker_store) and counters.  The
# first call in a process drops them all, so that nothing a node computes
# can come from what its parent had computed or held.
worker_fresh <- function() {
  if (identical(worker_store$.pid, Sys.getpid())) return(invisible())
  rm(list = ls(worker_store, all.names = TRUE), envir = worker_store)
  rm(list = ls(state_cache, all.names = TRUE), envir = state_cache)
  state_cache$keys <- character(0)
  state_cache$count <- 0
  worker_store$.pid <- Sys.getpid()
  invisible()
}

# The value of a reply without a key, or the fault it shows.
worker_value <- function(pool, k, reply, what) {
  if (!is.list(reply) || !identical(as.integer(reply$pid), pool$pid[k]))
    worker_fault(pool, k, what, "token", sprintf(
      "the reply came from process %s, not from the node's process %d",
      if (is.list(reply) && length(reply$pid)) reply$pid else "?", pool$pid[k]))
  v <- reply$value
  if (inherits(v, "pelisk_remote_error"))
    worker_fault(pool, k, what, "error", v$message, remote = v$message)
  v
}

# The value of a reply on a key, checked against the handle's record of
# what node k holds.
worker_check <- function(handle, k, reply, what) {
  pool <- handle$pool
  if (is.list(reply) && isTRUE(reply$missing))
    worker_fault(pool, k, what, "missing", paste(
      "it no longer holds its rows (they were released, or its process",
      "was restarted)"))
  if (!is.list(reply) || isTRUE(reply$mismatch) ||
      !identical(reply$token, handle$tokens[k]) ||
      !identical(reply$blocks, handle$blocks[[k]]))
    worker_fault(pool, k, what, "token", sprintf(paste(
      "it replied with the token or blocks of another node (blocks %s, not",
      "%s)"), block_label(if (is.list(reply)) reply$blocks),
      block_label(handle$blocks[[k]])))
  worker_value(pool, k, reply, what)
}

block_label <- function(b) {
  if (!length(b)) return("none")
  if (length(b) > 1L && all(diff(b) == 1L)) sprintf("%d-%d", b[1L], b[length(b)])
  else paste(b, collapse = ", ")
}

# Sends calls[[k]] (a list of fun and args) to node nodes[k] and reads every
# reply; `raw` returns the replies as they came (the handshake), otherwise
# each reply is what worker_run() returned.  When a node fails, the replies
# the other nodes still owe are read (those that can give them) and the
# first fault is raised.
workers_exchange <- function(pool, nodes, calls, what, raw = FALSE) {
  workers_check_usable(pool$cl[nodes])
  sent <- logical(length(nodes))
  fault <- NULL
  tag <- worker_tag()
  for (k in seq_along(nodes)) {
    if (!node_connected(pool$cl[[nodes[k]]])) {
      fault <- worker_condition(pool, nodes[k], what, "gone", paste(
        "its connection is closed: its cluster was stopped, or the fit was",
        "made in another session.  A fit on workers holds what is of the size",
        "of its coefficients, strata and failure times; what has a value per",
        "row (residuals, predictions without `newdata`, cox_zph(), a",
        "sequential anova()) needs the nodes that hold the rows: refit for it"))
      break
    }
    fault <- tryCatch({
      worker_send(pool$cl[[nodes[k]]], calls[[k]], tag)
      NULL
    }, error = function(e) worker_condition(pool, nodes[k], what, "died",
      sprintf("its connection could not take the call (%s)", conditionMessage(e))))
    if (!is.null(fault)) break
    sent[k] <- TRUE
  }
  replies <- vector("list", length(nodes))
  timeout <- workers_timeout()
  owed <- integer(0)
  for (k in which(sent)) {
    r <- tryCatch(list(ok = worker_receive(pool, nodes[k], timeout, what, tag)),
                  pelisk_error_worker = function(e) e)
    if (inherits(r, "pelisk_error_worker")) {
      if (is.null(fault)) fault <- r
      if (r$fault != "timeout") next
      # The others are read quickly and the fault raised.
      owed <- c(owed, nodes[k])
      timeout <- min(timeout, 5)
      next
    }
    replies[k] <- list(r$ok)
  }
  # A node that did not answer in time still owes its reply, which the
  # user's next call on the cluster would read as its own: it is drained
  # here, or the cluster is marked as one that must be restarted.
  if (length(owed)) fault <- workers_drain(pool, owed, fault)
  if (!is.null(fault)) stop(fault)
  for (k in seq_along(nodes)) {
    r <- replies[[k]]
    if (!is.list(r) || !identical(r$type, "VALUE"))
      worker_fault(pool, nodes[k], what, "error", "it sent a message that is not a reply")
    if (!isTRUE(r$success))
      worker_fault(pool, nodes[k], what, "error", as.character(r$value),
                   remote = as.character(r$value))
    replies[k] <- list(r$value)
  }
  replies
}

# Nodes `owed` (of the pool) each owe the reply to a call that timed out.
# A node on this machine is interrupted (SIGINT: parallel's worker loop
# drops the call it was running and sends nothing); then every owed node
# is sent a probe, and whatever it sends before the probe's reply (the late
# reply, if the call finished before the interrupt) is read and dropped, so
# that the next reply on its connection answers the next call.  A node that
# does not answer the probe within worker_drain_wait() seconds (a node on
# another machine still running the call, or one that cannot be
# interrupted) leaves its cluster unusable: the fault says that the cluster
# must be restarted, and pelisk refuses it from then on.  Returns the
# fault, its message completed.
worker_drain_wait <- function() {
  t <- getOption("pelisk.worker_drain_wait", 10)
  if (!is.numeric(t) || length(t) != 1L || is.na(t) || t <= 0) 10 else t
}
workers_drain <- function(pool, owed, fault) {
  local <- owed[pool$local[owed] & !is.na(pool$pid[owed])]
  for (k in local) try(tools::pskill(pool$pid[k], tools::SIGINT), silent = TRUE)
  # The interrupt lands before the probe is on its way.
  if (length(local)) Sys.sleep(0.5)
  drained <- vapply(owed, function(k) {
    ok <- tryCatch({
      tag <- worker_tag()
      worker_send(pool$cl[[k]], list(fun = worker_entry,
                                     args = list("worker_probe", list())), tag)
      r <- worker_receive(pool, k, worker_drain_wait(), "answering a probe", tag)
      is.list(r) && isTRUE(r$success)
    }, error = function(e) FALSE)
    isTRUE(ok)
  }, NA)
  if (all(drained)) {
    fault$message <- paste0(fault$message, if (length(local) == length(owed))
      "; it was interrupted, and the cluster can be used again"
      else "; its late reply was dropped, and the cluster can be used again")
    return(fault)
  }
  workers_mark_broken(pool$cl)
  fault$restart <- TRUE
  fault$message <- paste0(fault$message, sprintf(paste(
    "; worker %s still owes that reply, which the next call on the cluster",
    "would take for its own: the cluster must be restarted",
    "(parallel::stopCluster(), then a new cluster), and pelisk will not use",
    "it again"), paste(owed[!drained], collapse = ", ")))
  fault
}

# Is the node's connection open in this session?  A connection read back
# with a saved fit is a number that may name another connection here (or
# none): its identity (an external pointer, nil once saved) must be that of
# the connection the number names now.
node_connected <- function(node) {
  if (worker_mpi(node))
    # (MPI aborts the process on a call with a freed communicator: its
    # state is asked first.)
    return(requireNamespace("Rmpi", quietly = TRUE) && isTRUE(tryCatch(
      !Rmpi::mpi.comm.is.null(node$comm) &&
        Rmpi::mpi.comm.size(node$comm) > node$rank, error = function(e) FALSE)))
  con <- node$con
  if (is.null(con) || !inherits(con, "connection")) return(FALSE)
  live <- tryCatch(getConnection(as.integer(con)), error = function(e) NULL)
  if (is.null(live)) return(FALSE)
  id <- attr(con, "conn_id")
  !is.null(id) && identical(id, attr(live, "conn_id")) &&
    !identical(utils::capture.output(print(id)), "<pointer: (nil)>") &&
    isTRUE(tryCatch(isOpen(con), error = function(e) FALSE))
}

# On the node: the answer to a probe.
worker_probe <- function() TRUE

# Clusters that must be restarted, by their nodes' connections.
worker_broken <- new.env(parent = emptyenv())

node_key <- function(node) {
  con <- node$con
  if (is.null(con) || !inherits(con, "connection")) return(NA_character_)
  id <- attr(con, "conn_id")
  paste(tryCatch(summary(con)$description, error = function(e) "?"),
        if (is.null(id)) "" else utils::capture.output(print(id)))
}

workers_mark_broken <- function(cl) {
  for (node in cl) {
    key <- node_key(node)
    if (!is.na(key)) assign(key, TRUE, envir = worker_broken)
  }
  invisible()
}

workers_check_usable <- function(cl) {
  keys <- vapply(cl, node_key, "")
  bad <- which(!is.na(keys) & vapply(keys, function(k)
    !is.na(k) && exists(k, envir = worker_broken, inherits = FALSE), NA))
  if (length(bad))
    pelisk_abort("worker", sprintf(paste(
      "worker %d of this cluster failed to drain a reply it owed an earlier",
      "call, so its replies no longer answer their calls: restart the",
      "cluster (parallel::stopCluster(), then a new cluster)"), bad[1L]),
      worker = bad[1L], fault = "restart", arg = "workers")
  invisible(TRUE)
}

# The parallel package's protocol: a list of type "EXEC" serialized to the
# node's connection; the node answers with a list of type "VALUE" that
# carries the call's tag back.
worker_send <- function(node, call, tag = NULL) {
  msg <- list(type = "EXEC", data = list(fun = call$fun, args = call$args,
                                         return = TRUE, tag = tag))
  if (worker_mpi(node)) {
    # MPI nodes (snow's) through parallel's own transport for them.
    utils::getFromNamespace("sendData", "parallel")(node, msg)
    return(invisible())
  }
  con <- node$con
  if (is.null(con) || !inherits(con, "connection"))
    stop("the node has no connection to send on")
  serialize(msg, con, xdr = FALSE)
  invisible()
}

# A node of snow's MPI clusters: messages go through Rmpi, with no
# connection to wait on with a timeout.
worker_mpi <- function(node) inherits(node, "MPInode")

# A tag for one exchange, unique in this session.
worker_tag <- function() {
  state_cache$worker_tags <- (if (is.null(state_cache$worker_tags)) 0
                              else state_cache$worker_tags) + 1
  paste0("pelisk:", Sys.getpid(), ":", state_cache$worker_tags)
}

# The reply of node k to the exchange `tag`, waiting at most `timeout`
# seconds; replies to earlier exchanges (late ones) are dropped.  A node
# whose process has ended is a fault at once (its connection is closed).
worker_receive <- function(pool, k, timeout, what = "replying", tag = NULL) {
  con <- pool$cl[[k]]$con
  waited <- 0
  repeat {
    msg <- worker_read(pool, k, timeout - waited, what)
    waited <- waited + msg$waited
    if (is.null(tag) || identical(msg$value$tag, tag)) return(msg$value)
  }
}

worker_read <- function(pool, k, timeout, what) {
  node <- pool$cl[[k]]
  if (worker_mpi(node)) {
    # parallel's receive blocks until the reply comes: no stall detection.
    value <- tryCatch(utils::getFromNamespace("recvData", "parallel")(node),
                      error = function(e) worker_fault(pool, k, what, "died", sprintf(
                        "its MPI communicator failed (%s)", conditionMessage(e))))
    return(list(value = value, waited = 0))
  }
  con <- node$con
  waited <- 0
  repeat {
    ready <- tryCatch(socketSelect(list(con), timeout = worker_poll),
                      error = function(e) TRUE)
    if (isTRUE(ready)) break
    waited <- waited + worker_poll
    if (waited >= timeout)
      worker_fault(pool, k, what, "timeout", sprintf(
        "it did not reply within %g seconds (option pelisk.worker_timeout)",
        timeout))
  }
  value <- tryCatch(unserialize(con), error = function(e)
    worker_fault(pool, k, what, "died", sprintf(
      "its connection closed (%s)", conditionMessage(e))))
  list(value = value, waited = waited)
}

worker_condition <- function(pool, k, what, fault, detail, remote = NULL) {
  pid <- pool$pid[k]
  who <- if (is.na(pid)) sprintf("worker %d", k)
  else sprintf("worker %d (process %d on %s)", k, pid, pool$host[k])
  pelisk_condition("worker", sprintf("%s failed while %s: %s", who, what, detail),
                   "error", worker = k, pid = pid, doing = what, fault = fault,
                   remote = remote)
}

worker_fault <- function(pool, k, what, fault, detail, remote = NULL) {
  stop(worker_condition(pool, k, what, fault, detail, remote))
}

# ---------------------------------------------------------------------------
# (start, stop] data on workers.  The rows go out as for right-censored
# data (sorted by stratum and stop time, in contiguous blocks of
# worker_block_rows() rows), each with the numbers of the failure times
# that hold it (seg, enter: counting_block_layout()).  An evaluation is one
# exchange: every block forms its part of the table of risk-set and tie
# sums per failure time (counting_block_table()) at a shift of its own, and
# the coordinator adds the parts in block order at the common shift and
# takes the Efron step from the table (efron_table()).  Blocks are fixed by
# the data and the block size, so the fit is the same to the bit on any
# number of nodes.  After the fit the nodes are sent the running sums of
# the hazard terms, and keep every row's linear predictor and martingale
# term for the methods; the coordinator keeps the per-time table.

workers_counting_fit <- function(x, s, control, verbose, cols) {
  design <- s$design
  prepared <- start_sorted(x, s, cols)
  x <- NULL
  pool <- workers_pool(control$workers)
  remote <- workers_send_counting(pool, design, riskset_index(design),
                                  prepared$xs, s$off[design$order], unclass(s$y),
                                  worker_block_rows())
  prepared$xs <- NULL
  fit <- workers_fit_held(remote, s, prepared, prepared$ref, NULL, function()
    workers_counting_rows(remote, prepared, s$init, control, verbose, s$nevent,
                          s$names_all, s$n, offset_used = any(s$off != 0),
                          ref = prepared$ref, wevent = s$wevent,
                          ties = design$ties))
  fit$workers$counting <- TRUE
  fit$workers$times <- fit$times
  fit$times <- NULL
  fit
}

# The sorted rows to the nodes in contiguous runs of blocks (as
# workers_send_rows() cuts them), each block with its layout of failure
# times.  The layout: per block its node and first and last row, the
# number of failure times and the stratum of each.
workers_send_counting <- function(pool, design, ix, xs, off, ymat, rows) {
  n <- design$n
  starts <- worker_block_starts(ix, n, rows)
  ends <- c(starts[-1L] - 1L, n)
  nb <- length(starts)
  W <- length(pool$cl)
  node <- floor((seq_len(nb) - 1L) * min(W, nb) / nb) + 1L
  row_stratum <- rep.int(seq_along(design_sizes(design)), design_sizes(design))
  o <- design$order
  time <- unname(ymat[, "stop"][o])
  start <- unname(ymat[, "start"][o])
  status <- ymat[, "status"][o]
  cw <- design$weights
  blocks <- lapply(seq_len(nb), function(b) {
    r <- starts[b]:ends[b]
    rs <- row_stratum[r]
    list(id = b, a = starts[b], z = ends[b], xs = xs[r, , drop = FALSE],
         off = off[r], time = time[r], start = start[r], status = status[r],
         orig = o[r], stratum = rs, part_stratum = unique(rs),
         wt = if (!is.null(cw)) cw[r],
         L = counting_block_layout(ix$seg[r], ix$enter[r], status[r], ix$stratum))
  })
  layout <- list(node = node, a = starts, z = ends, rows = rows,
                 m = length(ix$a0), time_stratum = ix$stratum)
  ids <- split(seq_len(nb), node)
  parts <- lapply(ids, function(bb) list(blocks = blocks[bb]))
  handle <- workers_distribute(pool, paste0("fit:", pool$session), parts, unname(ids))
  list(handle = handle, layout = layout)
}

# Start, Newton iteration and finish on the rows the nodes hold, for the
# columns `cols` of the rows sent; with `keep_pieces`, the rows' pieces are
# kept on the nodes and the table at the fit comes back as `times`.
workers_counting_rows <- function(remote, prepared, init, control, verbose,
                                  nevent, names_all, n, offset_used = TRUE,
                                  cols = seq_along(prepared$sc),
                                  keep_pieces = TRUE, ref = NULL,
                                  wevent = nevent, ties = "efron") {
  p <- length(cols)
  counter <- new.env(parent = emptyenv())
  counter$trips <- 0L
  state <- new.env(parent = emptyenv())
  state$cols <- cols
  state$use_offset <- TRUE
  ev <- function(beta, loglik_only = FALSE)
    workers_counting_evaluate(remote, state, counter, beta, ties, loglik_only)
  if (verbose)
    cat(sprintf("engine workers, %d (start, stop] rows in %d blocks on %d node(s), %d events, %d coefficient(s)\n",
                n, length(remote$layout$a), length(remote$handle$nodes),
                as.integer(nevent), p))
  run <- remote_fit(function(beta, loglik = NULL) ev(beta),
                    function(beta) { r <- ev(beta, TRUE); if (is.null(r)) NA_real_ else r$loglik },
                    as.double(init) * prepared$sc[cols], init,
                    any(init != 0) || offset_used, prepared$ss[cols], n, nevent,
                    if (is.null(ref)) nevent * prepared$ss[cols] / n else ref[cols],
                    function(on) state$use_offset <- on,
                    function(keep) state$cols <- cols[keep],
                    control, verbose, wevent, prepared$sc[cols], names_all, "workers")
  fit <- run$fit
  it <- run$it
  fit$trips <- counter$trips
  if (keep_pieces) {
    last <- workers_counting_evaluate(remote, state, counter, it$best$beta, ties)
    if (is.null(last))
      pelisk_abort("fit", "the fit's final coefficients could not be evaluated on the workers")
    fit$times <- workers_counting_keep(remote, last)
  }
  fit
}

# One evaluation: every block's table at its own shift, added in block
# order at the common shift (the largest linear predictor, or the middle of
# their range when it spreads wider than riskset_band), and the Efron step.
# NULL where the linear predictors are not finite.
workers_counting_evaluate <- function(remote, state, counter, beta, ties,
                                      loglik_only = FALSE) {
  counter$trips <- counter$trips + 1L
  parts <- unlist(workers_apply(remote$handle, "wk_counting_table",
    common = list(beta = beta, cols = state$cols, use_offset = state$use_offset,
                  loglik_only = loglik_only),
    what = "summing its risk sets"), recursive = FALSE)
  if (!all(vapply(parts, `[[`, NA, "ok"))) return(NULL)
  top <- max(vapply(parts, `[[`, 0, "top"))
  low <- min(vapply(parts, `[[`, 0, "low"))
  bl <- NULL
  if (top - low > riskset_band) {
    # Blocks of failure times with shifts of their own, agreed from every
    # block's largest eta at risk per failure time (efron-table.R).
    lay <- remote$layout
    mx <- unlist(workers_apply(remote$handle, "wk_counting_max",
                               common = list(time_stratum = lay$time_stratum),
                               what = "finding its largest linear predictors"),
                 recursive = FALSE)
    bl <- counting_shared_blocks(counting_parts_max(mx, lay$m), lay$time_stratum)
    wide <- unlist(workers_apply(remote$handle, "wk_counting_wide",
      common = list(cols = state$cols, bl = bl, loglik_only = loglik_only),
      what = "summing its risk sets"), recursive = FALSE)
    tab <- counting_tables_add(wide, lay$m, length(state$cols),
                               loglik_only = loglik_only)
    r <- efron_table_shifts(tab, bl, ties, loglik_only)
    shift <- bl$shift
  } else {
    shift <- top
    f <- exp(vapply(parts, `[[`, 0, "shift") - shift)
    tab <- counting_tables_add(lapply(parts, `[[`, "tab"), remote$layout$m,
                               length(state$cols), f, loglik_only)
    r <- efron_table(tab, shift, ties, loglik_only)
  }
  if (!is.finite(r$loglik)) return(NULL)
  if (loglik_only) return(list(loglik = r$loglik))
  out <- list(beta = beta, eta = c(low, top), loglik = r$loglik,
              score = r$score, info = r$info,
              spread = max(vapply(parts, `[[`, 0, "spread")))
  if (!finite_eval(out)) return(NULL)
  out$shift <- shift
  out$blocks <- bl
  out$tab <- tab
  out$sums <- r$sums
  out
}

# The hazard terms' running sums within each stratum to the nodes, which
# keep every row's linear predictor and martingale term; the table at the
# fit comes back for the methods (workers_counting_hazards()).
workers_counting_keep <- function(remote, ev) {
  lay <- remote$layout
  ts <- lay$time_stratum
  tl <- ev$sums[, "sumLInv"] / ev$tab$d
  tl[ev$tab$d <= 1] <- 0
  # Sums in blocks of their own scales add up within each block only.
  bl <- ev$blocks
  H <- if (is.null(bl)) ave(ev$sums[, "sumInv"], ts, FUN = cumsum)
       else unname(ev$sums[, "sumInv"])
  workers_apply(remote$handle, "wk_counting_final",
                common = list(H = H, tl = tl, shift = ev$shift, bl = bl),
                what = "keeping the fitted rows")
  list(shift = ev$shift, d = ev$tab$d, wd = ev$tab$wd, S = ev$tab$S,
       A = ev$tab$A, Bd = ev$tab$Bd, sums = ev$sums, stratum = ts)
}

# On the node: per block, its table at its own shift (the largest linear
# predictor of its rows, or the middle of their range when they spread
# wider than riskset_band), the range of its linear predictors and whether
# they are finite.
wk_counting_table <- function(e, beta, cols, use_offset, loglik_only) {
  bl <- e$data$blocks
  e$eta <- vector("list", length(bl))
  lapply(seq_along(bl), function(i) {
    b <- bl[[i]]
    x <- wk_cols(b, cols)
    xb <- if (length(cols)) drop(x %*% beta) else numeric(length(b$off))
    eta <- if (use_offset) xb + b$off else xb
    e$eta[[i]] <- eta
    if (!all(is.finite(eta))) return(list(ok = FALSE))
    top <- max(eta)
    low <- min(eta)
    shift <- if (top - low > riskset_band) (top + low) / 2 else top
    list(ok = TRUE, top = top, low = low, shift = shift, spread = max(abs(xb)),
         tab = counting_block_table(b$L, x, eta, shift, b$wt, loglik_only))
  })
}

# On the node: per block of rows, its largest eta at risk per failure time,
# from the linear predictors of the evaluation just made.
wk_counting_max <- function(e, time_stratum) {
  lapply(seq_along(e$data$blocks), function(i)
    counting_part_max(e$data$blocks[[i]]$L, e$eta[[i]], time_stratum))
}

# On the node: per block of rows, its table in the scales of the agreed
# blocks of failure times bl, at the linear predictors of the evaluation.
wk_counting_wide <- function(e, cols, bl, loglik_only) {
  lapply(seq_along(e$data$blocks), function(i) {
    b <- e$data$blocks[[i]]
    counting_block_table_wide(b$L, wk_cols(b, cols), e$eta[[i]], bl, b$wt,
                              loglik_only)
  })
}

# On the node, after the fit: every row's martingale term -u (H_seg -
# H_enter) (plus u sumLInv / d at its own time for a failing row of a tie)
# at the risk score u = exp(eta - shift), kept with the linear predictor.
# With blocks of failure times in scales of their own (fb), H holds the
# hazard terms per time and each block's part is taken at its own shift.
wk_counting_final <- function(e, H, tl, shift, bl = NULL) {
  fb <- bl
  bl <- e$data$blocks
  e$fit <- lapply(seq_along(bl), function(i) {
    b <- bl[[i]]
    eta <- e$eta[[i]]
    L <- b$L
    grad <- numeric(length(eta))
    hr <- L$held
    if (length(hr) && !is.null(fb)) {
      for (pc in counting_part_pieces(L, fb)) {
        rows <- hr[pc$k]
        grad[rows] <- grad[rows] - exp(eta[rows] - pc$shift) *
          counting_block_rows(H[pc$first:pc$last], L$seg[rows], L$enter[rows],
                              pc$first, pc$last)
      }
      fl <- L$fail
      if (length(fl))
        grad[fl] <- grad[fl] + exp(eta[fl] - shift[L$seg[fl]]) * tl[L$seg[fl]]
    } else if (length(hr)) {
      u <- exp(eta[hr] - shift)
      en <- L$enter[hr]
      hin <- numeric(length(hr))
      hin[en > 0L] <- H[en[en > 0L]]
      grad[hr] <- -u * (H[L$seg[hr]] - hin)
      fl <- L$fail
      if (length(fl))
        grad[fl] <- grad[fl] + exp(eta[fl] - shift) * tl[L$seg[fl]]
    }
    list(eta = eta, grad = grad)
  })
  e$eta <- NULL
  TRUE
}

# The hazard table of a stratum without rows, for p covariates.
empty_hazard <- function(p) {
  list(n = 0L, time = numeric(0), n.risk = numeric(0), n.event = numeric(0),
       n.censor = numeric(0), hazard = numeric(0), varhaz = numeric(0),
       xbar = matrix(0, 0L, p))
}

# The per-stratum hazard tables of a (start, stop] fit on workers: the
# increments from the table at the fit, the numbers at risk, of events and
# of censored rows from the nodes' counts by stop and start time of each
# stratum.
workers_counting_hazards <- function(w, ctype) {
  tm <- w$times
  p <- length(w$sc)
  scale <- exp(-tm$shift)
  d <- tm$d
  nt <- length(d)
  weighted <- isTRUE(w$weighted)
  sums <- tm$sums
  if (ctype == 2) {
    dh <- sums[, "sumInv"] * scale
    dv <- sums[, "sumInv2"] * scale^2
    dq <- tm$A * sums[, "sumInv2"]
    tj <- which(d > 1)
    if (length(tj)) dq[tj, ] <- dq[tj, , drop = FALSE] -
      tm$Bd[tj, , drop = FALSE] / d[tj] * sums[tj, "sumLInv2"]
    dq <- dq * scale
  } else {
    wd <- if (weighted) tm$wd else d
    dh <- wd / tm$S * scale
    dv <- wd / tm$S^2 * scale^2
    dq <- tm$A / tm$S * dh
  }
  dx <- matrix(0, nt, p)
  if (length(w$cols)) dx[, w$cols] <- sweep(dq, 2L, w$sc[w$cols], `*`)
  got <- unlist(workers_apply(w$handle, "wk_counting_counts",
                              what = "tabulating the baseline hazard"),
                recursive = FALSE)
  nm <- w$strata_names
  cum <- c(0L, cumsum(tabulate(tm$stratum, length(nm))))
  out <- lapply(seq_along(nm), function(s) {
    ps <- Filter(Negate(is.null), lapply(got, function(g) if (s <= length(g)) g[[s]]))
    if (!length(ps)) return(empty_hazard(p))
    stop_t <- unlist(lapply(ps, `[[`, "stop"))
    total <- unlist(lapply(ps, `[[`, "total"))
    nev <- unlist(lapply(ps, `[[`, "event"))
    ut <- sort(unique(stop_t))
    k <- match(stop_t, ut)
    ntotal <- group_total(total, k, length(ut))
    nevent <- group_total(nev, k, length(ut))
    nrisk <- rev(cumsum(rev(ntotal)))
    st <- unlist(lapply(ps, `[[`, "start"))
    sw <- unlist(lapply(ps, `[[`, "start_w"))
    so <- order(st)
    cs <- c(0, cumsum(sw[so]))
    nrisk <- nrisk - (cs[length(cs)] -
                        cs[findInterval(ut, st[so], left.open = TRUE) + 1L])
    j <- if (cum[s + 1L] > cum[s]) (cum[s] + 1L):cum[s + 1L] else integer(0)
    ft <- unlist(lapply(ps, `[[`, "ftime"))
    ft <- sort(unique(ft))
    at <- match(ft, ut)
    hazard <- varhaz <- numeric(length(ut))
    hazard[at] <- dh[j]
    varhaz[at] <- dv[j]
    xbar <- matrix(0, length(ut), p)
    xbar[at, ] <- dx[j, , drop = FALSE]
    list(n = sum(vapply(ps, `[[`, 0, "n")), time = ut, n.risk = nrisk,
         n.event = nevent, n.censor = ntotal - nevent, hazard = hazard,
         varhaz = varhaz, xbar = xbar)
  })
  names(out) <- nm
  out
}

# On the node: per block and stratum, the total (case) weight and the
# events' weight at each distinct stop time, the weight at each distinct
# start time, the failure times and the number of rows.
wk_counting_counts <- function(e) {
  lapply(e$data$blocks, function(b) {
    wt <- if (is.null(b$wt)) rep.int(1, length(b$time)) else b$wt
    out <- vector("list", max(b$stratum))
    for (s in b$part_stratum) {
      r <- which(b$stratum == s)
      t <- b$time[r]
      out[[s]] <- list(n = length(r),
        stop = sort(unique(t)),
        total = as.vector(rowsum(wt[r], t)),
        event = as.vector(rowsum(wt[r] * b$status[r], t)),
        start = sort(unique(b$start[r])),
        start_w = as.vector(rowsum(wt[r], b$start[r])),
        ftime = unique(t[b$status[r] == 1]))
    }
    out
  })
}
