# The number of threads of one compiled call. A value given by the user is
# checked and held to the machine's cores (thread_limit); without one
# (NULL) the option osmirR.threads decides, and without that the cores
# available to this process (available_threads), at most max_threads. A
# process forked from the one that loaded the package (parallel::mclapply(),
# future's multicore plan) runs every call on one thread: the compiled
# code's thread runtime cannot be used after a fork.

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
      cores <- available_threads()
      return(structure(min(cores, default_threads), job = cores))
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
  # One thread is within any limit; the count of cores is not needed.
  limit <- if (threads > 1) thread_limit()
  if (threads > 1 && threads > limit$threads) {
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
# the like. The count is kept for the session.
machine_cores <- new.env(parent = emptyenv())

thread_limit <- function() {
  if (is.null(machine_cores$count)) {
    machine_cores$count <- hardware_cores()
  }
  cores <- machine_cores$count
  if (length(cores) != 1L || is.na(cores) || cores < 1L || cores > max_threads) {
    return(list(threads = max_threads,
                reason = sprintf("%d, the most a call uses", max_threads)))
  }
  list(threads = cores,
       reason = sprintf("the %d cores of this machine", cores))
}

# The threads of a job of many trainings: those asked for, or without a
# choice of the user's the cores available (resolve_threads(NULL) keeps
# them beside its own default). The trainings of a job are independent,
# and more threads made it faster up to the cores left by other work: on
# 15 cores at a load average of 10 to 12, letter's 325 pairs ran 2.0 times
# as fast on 2 threads as on one, 2.8 times on 4 and 5.2 times on 8, and
# 5.0 times on 15 (at a load of 7.5, 6.8 times; bench/threads-jobs.md).
job_threads <- function(threads) {
  as.integer(attr(threads, "job", exact = TRUE) %||% threads %||% 1L)
}

# The machine's logical cores as parallel::detectCores() counts them on
# Linux (the processors /proc/cpuinfo lists), read without the shell it
# starts there; parallel::detectCores() elsewhere.
hardware_cores <- function() {
  info <- "/proc/cpuinfo"
  cores <- if (file.exists(info)) {
    sum(grepl("^processor", tryCatch(readLines(info, warn = FALSE),
                                     error = function(e) character())))
  } else 0L
  if (cores < 1L) cores <- suppressWarnings(as.integer(parallel::detectCores()))
  as.integer(cores)
}

# The cores available to this process: those of its scheduler affinity
# (else the machine's), at most the CPU quota of its control group, the
# option mc.cores or the variable MC_CORES, and 2 under R CMD check's limit;
# at most max_threads. The affinity and the quota are read once a session,
# the rest on every call: none of it starts a process or loads a package.
system_cores <- new.env(parent = emptyenv())

available_threads <- function() {
  if (is.null(system_cores$count)) {
    system_cores$count <- count_system_cores()
  }
  cores <- system_cores$count
  for (limit in list(getOption("mc.cores"), Sys.getenv("MC_CORES", ""))) {
    limit <- whole_limit(limit)
    if (!is.na(limit) && limit >= 1L) cores <- min(cores, limit)
  }
  check <- tolower(Sys.getenv("_R_CHECK_LIMIT_CORES_", ""))
  if (nzchar(check) && check != "false") cores <- min(cores, 2L)
  min(as.integer(cores), max_threads)
}

# The first element of an option or variable that limits the cores as a
# whole number (as.integer()'s reading), NA if it holds none. The common
# values (unset, empty, digits, a number) are read without a coercion
# warning to silence, which costs more than the rest of a small prediction's
# thread count.
whole_limit <- function(limit) {
  if (length(limit) == 0L) return(NA_integer_)
  limit <- limit[[1L]]
  if (is.character(limit) && length(limit) == 1L) {
    if (is.na(limit) || !nzchar(limit)) return(NA_integer_)
    if (grepl("^[0-9]{1,9}$", limit)) return(as.integer(limit))
  } else if (is.numeric(limit) && length(limit) == 1L && !is.na(limit) &&
             abs(limit) < 1e9) {
    return(as.integer(limit))
  }
  suppressWarnings(as.integer(limit)[1L])
}

count_system_cores <- function() {
  cores <- affinity_cores()
  if (is.na(cores)) cores <- tryCatch(length(parallel::mcaffinity()), error = function(e) 0L)
  if (cores < 1L) {
    cores <- hardware_cores()
    if (length(cores) != 1L || is.na(cores) || cores < 1L) cores <- 1L
  }
  quota <- cgroup_cpu_quota()
  if (!is.na(quota)) cores <- min(cores, max(1L, as.integer(floor(quota))))
  cores
}

# The CPUs of the process's affinity as Linux lists them, NA elsewhere.
affinity_cores <- function() {
  status <- "/proc/self/status"
  if (!file.exists(status)) return(NA_integer_)
  line <- grep("^Cpus_allowed_list:", tryCatch(readLines(status, warn = FALSE),
                                               error = function(e) character()),
               value = TRUE)
  if (length(line) != 1L) return(NA_integer_)
  cpu_list_count(sub("^[^:]*:", "", line))
}

# The CPUs of a list such as "0-3,8,10-11" (7), NA for anything else.
cpu_list_count <- function(text) {
  parts <- strsplit(trimws(text), ",", fixed = TRUE)[[1L]]
  if (!length(parts)) return(NA_integer_)
  bounds <- lapply(strsplit(parts, "-", fixed = TRUE),
                   function(r) suppressWarnings(as.integer(r)))
  ok <- vapply(bounds, function(b) length(b) %in% 1:2 && !anyNA(b) &&
                 b[[length(b)]] >= b[[1L]], logical(1))
  if (!all(ok)) return(NA_integer_)
  as.integer(sum(vapply(bounds, function(b) b[[length(b)]] - b[[1L]] + 1L, integer(1))))
}

# The CPUs a control group's quota allows (version 2, else version 1), NA
# without one.
cgroup_cpu_quota <- function() {
  read <- function(path) {
    if (!file.exists(path)) return(NULL)
    tryCatch(scan(path, what = "", quiet = TRUE), error = function(e) NULL)
  }
  both <- read("/sys/fs/cgroup/cpu.max")
  if (length(both) != 2L) {
    both <- c(read("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"),
              read("/sys/fs/cgroup/cpu/cpu.cfs_period_us"))
  }
  values <- suppressWarnings(as.double(both))
  if (length(values) != 2L || anyNA(values) || values[[1L]] <= 0 || values[[2L]] <= 0) {
    return(NA_real_)
  }
  values[[1L]] / values[[2L]]
}

# The workers of the user's future plan, 1 for a sequential one (or
# one that cannot say). Without the future package loaded and no plan
# asked for by its option or variable, the plan is sequential, and the
# package is not loaded to learn it.
plan_workers <- function() {
  if (!isNamespaceLoaded("future") && is.null(getOption("future.plan")) &&
      !nzchar(Sys.getenv("R_FUTURE_PLAN"))) {
    return(1L)
  }
  if (inherits(tryCatch(future::plan(), error = function(e) NULL), "sequential")) {
    return(1L)
  }
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1L)
  if (length(workers) != 1L || !is.finite(workers) || workers <= 1L) 1L else workers
}

# The threads of each training that runs on a future worker: the threads
# asked for, shared among the plan's workers, so that workers and threads
# together do not ask for more cores than the threads asked for.
per_worker_threads <- function(threads) {
  workers <- plan_workers()
  if (workers <= 1L) {
    return(threads)
  }
  # Workers of the multicore plan are forks, where a call has one thread.
  if (inherits(tryCatch(future::plan(), error = function(e) NULL), "multicore")) {
    return(1L)
  }
  max(1L, as.integer(threads %/% workers))
}
