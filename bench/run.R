# Benchmark of osmirR against e1071's svm() and kernlab's ksvm(): training
# time, prediction time, test accuracy, support vectors and peak training
# memory on real two-class sets and on a growing synthetic set. Every
# contender runs in its own fresh R process, one at a time, the contenders
# taking turns run by run.
#
# Environment:
#   BENCH_QUICK=1     small run for trying things (two small sets, n up to
#                     10k, one repetition), written to bench/quick/
#   BENCH_REPS=k      rounds for the median (default 3; 1 in quick mode)
#   BENCH_SIZES=a,b   training sizes of the scaling series (none: no series)
#   BENCH_LONG=1      long mode: the series goes on to 200k, 500k and 1e6
#                     rows, where only osmirR's default runs (once); e1071's
#                     and kernlab's times there are extrapolated from their
#                     fitted growth over 20k to 100k rows; written to
#                     bench/long/
#   BENCH_SETS=a,b    only these real sets (spam, satellite, letter, shuttle)
#   BENCH_CONTENDERS=a,b  only these contenders (osmir_1f, osmir_1w,
#                     osmir_1, osmir_2f, e1071, kernlab)
#   BENCH_OUT=dir     where results.md, results.csv and scaling.png go
#   BENCH_TIMEOUT=s   limit for one contender on one set (default 900 s;
#                     7200 s in the long mode)

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
source(file.path(bench_dir, "contenders.R"))
source(file.path(bench_dir, "report.R"))
source(file.path(bench_dir, "floor.R"))

env_num <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) as.numeric(v) else default
}
quick <- nzchar(Sys.getenv("BENCH_QUICK", "")) && Sys.getenv("BENCH_QUICK") != "0"
reps <- as.integer(env_num("BENCH_REPS", if (quick) 1 else 3))
sizes <- Sys.getenv("BENCH_SIZES", "")
env_list <- function(name) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) strsplit(v, ",")[[1]] else NULL
}
sizes <- if (identical(sizes, "none")) integer(0) else
  if (nzchar(sizes)) as.integer(strsplit(sizes, ",")[[1]]) else
  if (quick) c(2000L, 5000L, 10000L) else c(5000L, 10000L, 20000L, 50000L, 100000L)
long <- nzchar(Sys.getenv("BENCH_LONG", "")) && Sys.getenv("BENCH_LONG") != "0"
# Above this size the peers would take hours (e1071 grows as about n^2.3),
# so the long mode runs osmirR's default alone there.
peer_limit <- 100000L
if (long) sizes <- sort(unique(c(sizes, 200000L, 500000L, 1000000L)))
# A million rows on one thread takes longer than the usual limit.
timeout <- env_num("BENCH_TIMEOUT", if (long) 7200 else 900)
out_dir <- Sys.getenv("BENCH_OUT", "")
if (!nzchar(out_dir)) out_dir <- if (quick) file.path(bench_dir, "quick") else
  if (long) file.path(bench_dir, "long") else bench_dir
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
settings <- list(tolerance = 0.001, cache_mb = 256L)

stopifnot(requireNamespace("callr", quietly = TRUE))
cat(sprintf("osmirR reached through: %s\n", osmir_api()))

keys <- names(contenders())
available <- vapply(contenders(), function(c) isTRUE(c$available()), logical(1))
if (!all(available))
  cat("not available, skipped:", paste(keys[!available], collapse = ", "), "\n")
keys <- keys[available]
if (!is.null(env_list("BENCH_CONTENDERS")))
  keys <- intersect(keys, env_list("BENCH_CONTENDERS"))

work <- tempfile("osmir-bench-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE), add = TRUE)

# Runs every contender on one set and returns one row per contender. The
# timed runs go round the contenders, one run of each in a fresh process
# per round, so that a drift of the machine's speed during the set falls on
# every contender alike; each figure is the median over the rounds. With
# more than one round, the peak memory comes from one more process per
# contender with the memory run's allocator settings.
run_set <- function(set, series, set_reps, keys) {
  set_file <- file.path(work, paste0(set$name, ".rds"))
  saveRDS(set, set_file)
  child <- function(key, memory, peak = FALSE) {
    callr::r(measure,
             args = list(bench_dir, set_file, key, 1L, settings$tolerance,
                         settings$cache_mb, memory, peak),
             timeout = timeout, libpath = .libPaths(),
             env = if (memory) c(callr::rcmd_safe_env(), memory_env)
                   else callr::rcmd_safe_env())
  }
  failure <- function(e) list(error = conditionMessage(e))
  runs <- stats::setNames(rep(list(list()), length(keys)), keys)
  errors <- list()
  for (round in seq_len(set_reps)) {
    for (key in setdiff(keys, names(errors))) {
      res <- tryCatch(child(key, FALSE, peak = set_reps == 1), error = failure)
      if (!is.null(res$error)) errors[[key]] <- res$error
      else runs[[key]] <- c(runs[[key]], list(res))
    }
  }
  rows <- list()
  for (key in keys) {
    failed <- !is.null(errors[[key]])
    if (!failed && set_reps > 1) {
      memory <- tryCatch(child(key, TRUE), error = failure)
      if (!is.null(memory$error)) {
        errors[[key]] <- memory$error
        failed <- TRUE
      }
    }
    if (failed) {
      cat(sprintf("  %-34s FAILED: %s\n", key,
                  gsub("\\s+", " ", substr(errors[[key]], 1, 200))))
      res <- list(train = NA, predict = NA, accuracy = NA, nsv = NA,
                  peak_mb = NA, train_all = NA, kernel_evaluations = NA)
    } else {
      first <- runs[[key]][[1L]]
      train_all <- vapply(runs[[key]], function(r) r$train, numeric(1))
      res <- list(
        train = stats::median(train_all), train_all = train_all,
        predict = stats::median(vapply(runs[[key]], function(r) r$predict,
                                       numeric(1))),
        accuracy = first$accuracy, nsv = first$nsv,
        kernel_evaluations = first$kernel_evaluations,
        peak_mb = if (set_reps > 1) memory$peak_mb else first$peak_mb)
      cat(sprintf("  %-34s train %8.3f s  predict %7.3f s  acc %6.2f%%  nSV %6d  mem %7.1f MB  kernel evaluations %s\n",
                  contenders()[[key]]$name, res$train, res$predict,
                  res$accuracy, as.integer(res$nsv), res$peak_mb,
                  if (is.na(res$kernel_evaluations)) "-" else
                    format(res$kernel_evaluations, big.mark = ",", scientific = FALSE)))
    }
    rows[[key]] <- data.frame(
      set = set$name, series = series, key = key,
      contender = contenders()[[key]]$name,
      n_train = nrow(set$x_train), n_test = nrow(set$x_test),
      features = ncol(set$x_train), cost = set$cost, gamma = set$gamma,
      reps = set_reps, train_s = res$train, predict_s = res$predict,
      accuracy = res$accuracy, nsv = as.numeric(res$nsv),
      peak_mb = res$peak_mb,
      kernel_evaluations = as.numeric(res$kernel_evaluations),
      train_runs = paste(format(res$train_all, digits = 4), collapse = " "),
      stringsAsFactors = FALSE)
  }
  do.call(rbind, rows)
}

started <- Sys.time()
results <- list()
for (set in real_sets(quick, env_list("BENCH_SETS"))) {
  cat(sprintf("%s: %d training rows, %d test rows, %d features\n", set$name,
              nrow(set$x_train), nrow(set$x_test), ncol(set$x_train)))
  results[[set$name]] <- run_set(set, "real", reps, keys)
}
for (n in sizes) {
  set <- load_twonorm(n)
  cat(sprintf("%s: %d training rows\n", set$name, n))
  # The largest sizes take long enough that one run is a stable figure.
  run_keys <- if (n > peer_limit) intersect(keys, "osmir_1f") else keys
  results[[set$name]] <- run_set(set, "scaling", if (n > 20000) 1L else reps,
                                 run_keys)
}
results <- do.call(rbind, results)
rownames(results) <- NULL
elapsed <- as.numeric(difftime(Sys.time(), started, units = "mins"))

features <- sort(unique(results$features))
floors <- stats::setNames(as.list(kernel_floor(features)), as.character(features))
write_report(results, out_dir, settings, quick = quick, elapsed_min = elapsed,
             api = osmir_api(), floors = floors, peer_limit = peer_limit)
cat(sprintf("wrote %s (%.1f minutes)\n", file.path(out_dir, "results.md"), elapsed))
