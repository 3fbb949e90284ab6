# The number of threads of one compiled call. A value given by the user is
# checked and held to the machine's cores (thread_limit); without one
# (NULL) the option osmirR.threads decides, and without that the cores
# available to this process, as future counts them (cgroups, scheduler
# affinity, mc.cores and R CMD check's limit among them) or else as
# parallel::detectCores() does, at most max_threads. A process forked from
# the one that loaded the package (parallel::mclapply(), future's multicore
# plan) runs every call on one thread: the compiled code's thread runtime
# cannot be used after a fork.

# The most threads of any call; the compiled code holds to the same bound.
max_threads <- 64L

# Without a choice of the user's, at most this many: on the benchmark's
# letter set prediction runs 3.4 times as fast on 4 threads as on one, and
# training at most 1.6 times, with nothing more on 8 or 15 (15 cores), so
# more threads by default would mostly take cores from the user's other
# work.
default_threads <- 4L

resolve_threads <- function(threads = NULL) {
  name <- "threads"
  if (is.null(threads)) {
    threads <- getOption("osmirR.threads")
    if (is.null(threads)) {
      if (native_forked_child()) {
        return(1L)
      }
      return(min(available_threads(), default_threads))
    }
    name <- "osmirR.threads"
  }
  check_whole_number(threads, name, 1, Inf, "of threads")
  if (native_forked_child()) {
    # Only a count this call asked for is worth a word; the option is a
    # default for every call.
    if (threads > 1 && name == "threads") {
      warning(sprintf(paste(
        "`threads` is %s, but this R process is a fork (as",
        "parallel::mclapply() and future's multicore plan make), where the",
        "compiled code runs on one thread: using 1 thread."),
        format(threads, scientific = FALSE)), call. = FALSE)
    }
    return(1L)
  }
  limit <- thread_limit()
  if (threads > limit$threads) {
    warning(sprintf("`%s` is %s, more than %s: using %d threads.", name,
                    format(threads, scientific = FALSE), limit$reason,
                    limit$threads), call. = FALSE)
    return(limit$threads)
  }
  as.integer(threads)
}

# The most threads a call is given, and why, in words for a warning: the
# machine's logical cores (more threads than cores only take turns on them,
# and a region then waits for the thread that is off its core), at most
# max_threads. The hardware count, not the process's share that
# available_threads() reads: a count the user gives overrides mc.cores and
# the like. Counting them starts a shell, so the count is kept.
machine_cores <- new.env(parent = emptyenv())

thread_limit <- function() {
  if (is.null(machine_cores$count)) {
    machine_cores$count <- suppressWarnings(as.integer(parallel::detectCores()))
  }
  cores <- machine_cores$count
  if (length(cores) != 1L || is.na(cores) || cores < 1L || cores > max_threads) {
    return(list(threads = max_threads,
                reason = sprintf("%d, the most a call uses", max_threads)))
  }
  list(threads = cores,
       reason = sprintf("the %d cores of this machine", cores))
}

available_threads <- function() {
  cores <- NA_integer_
  # Its reading of the system's limits can fail; the plain count is taken
  # then.
  cores <- tryCatch(suppressWarnings(future::availableCores()),
                    error = function(e) NA_integer_)
  if (is.na(cores[[1L]])) {
    cores <- parallel::detectCores()
    # R CMD check asks packages to stay within two cores.
    limit <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
    if (nzchar(limit) && limit != "false") cores <- min(cores, 2L)
  }
  cores <- suppressWarnings(as.integer(cores[[1L]]))
  if (is.na(cores) || cores < 1L) {
    return(1L)
  }
  min(cores, max_threads)
}

# The threads of each training that runs on a future worker: the threads
# asked for, shared among the plan's workers, so that workers and threads
# together do not ask for more cores than the threads asked for.
per_worker_threads <- function(threads) {
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1L)
  if (!is.finite(workers) || workers <= 1L) {
    return(threads)
  }
  # Workers of the multicore plan are forks, where a call has one thread.
  if (inherits(tryCatch(future::plan(), error = function(e) NULL), "multicore")) {
    return(1L)
  }
  max(1L, as.integer(threads %/% workers))
}
