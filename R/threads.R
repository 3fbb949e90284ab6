# The number of threads of one compiled call. A value given by the user is
# checked; without one (NULL) the option osmirR.threads decides, and
# without that the cores available to this process, as future counts them
# (cgroups, scheduler affinity, mc.cores and R CMD check's limit among
# them) or else as parallel::detectCores() does, at most max_threads.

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
      return(min(available_threads(), default_threads))
    }
    name <- "osmirR.threads"
  }
  check_whole_number(threads, name, 1, Inf, "of threads")
  as.integer(min(threads, .Machine$integer.max))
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
  max(1L, as.integer(threads %/% workers))
}
