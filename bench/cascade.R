# Cascade training, measured: osmir_cascade() against one training in one
# process, side by side in one run, on mlbench's twonorm (20 features,
# cost 1, gamma 1/20, standardised, `scale = FALSE`):
# - in memory under plan(sequential), every step one job of the core on
#   `threads` threads (P = 15 parts, 15 threads);
# - on plan(multisession, workers = 4) with P = 4 and 4 threads (the
#   parts' jobs on the workers, the rest here), against one process on one
#   thread, and on plan(cluster) of 4 local R processes that read their
#   parts from .rds files themselves (standing in for several machines).
# Every run gets the same data, split, settings and seed; one run each.
#
# Environment: BENCH_QUICK=1 (twonorm 20k only), BENCH_CASCADE_LONG=1 (adds
# 1e6 rows in memory on 15 threads, compared with full trainings of 200k
# and 500k rows, as one full training of 1e6 rows takes far longer),
# BENCH_OUT=dir (default bench/). Writes cascade.md and cascade.csv.
#
# OpenMP's threads wait for work by spinning unless OMP_WAIT_POLICY says
# otherwise; on this machine, loaded by other people's builds, one training
# on 15 spinning threads took 312 s where it took 11 s with passive waits.
# The bench runs with passive waits unless the variable is given. R itself
# links the OpenMP runtime, which reads the variable once as R starts, so
# setting it from within the script does nothing (the check of 200k rows
# on 15 threads took 171 s and 1742 processor-seconds that way, spinning):
# the script runs itself again with the variable set.

if (!nzchar(Sys.getenv("OMP_WAIT_POLICY"))) {
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
  status <- system2(file.path(R.home("bin"), "Rscript"), shQuote(c(script, commandArgs(TRUE))),
                    env = "OMP_WAIT_POLICY=passive")
  quit(save = "no", status = status)
}
file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
library(osmirR)
quick <- nzchar(Sys.getenv("BENCH_QUICK", "")) && Sys.getenv("BENCH_QUICK") != "0"
long <- nzchar(Sys.getenv("BENCH_CASCADE_LONG", "")) && Sys.getenv("BENCH_CASCADE_LONG") != "0"
out_dir <- Sys.getenv("BENCH_OUT", "")
if (!nzchar(out_dir)) out_dir <- if (quick) file.path(bench_dir, "quick") else bench_dir
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
cores <- parallel::detectCores()
load_text <- function() paste(readLines("/proc/loadavg", warn = FALSE)[1], collapse = " ")
load_before <- load_text()
sizes <- if (quick) 20000 else if (long) c(200000, 500000, 1000000) else 200000

rows <- list()
work <- tempfile("osmir-cascade-")
dir.create(work)
for (n in sizes) {
  set <- load_twonorm(n)
  y <- factor(set$y_train)
  test_y <- factor(set$y_test, levels = levels(y))
  cat(sprintf("%s: %d training rows, %d test rows\n", set$name, nrow(set$x_train),
              nrow(set$x_test)))
  record <- function(run, parts, workers, threads, plan, seconds, model) {
    r <- data.frame(set = set$name, rows = n, run = run, parts = parts, workers = workers,
                    threads = threads, plan = plan, seconds = seconds,
                    accuracy = 100 * mean(predict(model, set$x_test) == test_y),
                    svs = model$tot.nSV, kernel_evaluations = model$kernel_evaluations,
                    rounds = if (is.null(model$cascade)) NA else model$cascade$rounds,
                    load = load_text(), stringsAsFactors = FALSE)
    cat(sprintf("  %-44s %8.2f s  accuracy %6.2f%%  SVs %6d  load %s\n", run, seconds,
                r$accuracy, r$svs, r$load))
    rows[[length(rows) + 1L]] <<- r
  }
  cascade <- function(parts, threads) {
    set.seed(1)
    osmir_cascade(set$x_train, y, parts = parts, cost = set$cost, gamma = set$gamma,
                  scale = FALSE, threads = threads)
  }
  future::plan(future::sequential)
  if (n <= 500000) {
    # One full training, one thread: the reference of time and accuracy.
    set.seed(1)
    seconds <- system.time(single <- osmir(set$x_train, y, cost = set$cost, gamma = set$gamma,
                                           scale = FALSE, threads = 1L))[["elapsed"]]
    record("one process, osmir(), 1 thread", 1L, 1L, 1L, "sequential", seconds, single)
  }
  seconds <- system.time(model <- cascade(15L, 15L))[["elapsed"]]
  record("cascade P = 15, in memory, 15 threads", 15L, 1L, 15L, "sequential", seconds, model)
  if (n > 200000) next

  future::plan(future::multisession, workers = 4)
  invisible(future::value(lapply(1:4, function(i) future::future(loadNamespace("osmirR")))))
  seconds <- system.time(model <- cascade(4L, 4L))[["elapsed"]]
  record("cascade P = 4, multisession, 4 threads", 4L, 4L, 4L, "multisession", seconds, model)
  future::plan(future::sequential)

  # The parts as files that the workers read.
  set.seed(99)
  part_of <- sample(rep_len(1:4, nrow(set$x_train)))
  paths <- file.path(work, sprintf("%s-%d.rds", set$name, 1:4))
  for (p in 1:4) {
    saveRDS(list(x = set$x_train[part_of == p, , drop = FALSE], y = y[part_of == p]),
            paths[[p]])
  }
  cluster <- parallel::makePSOCKcluster(4)
  parallel::clusterEvalQ(cluster, {
    library(osmirR)
    NULL
  })
  future::plan(future::cluster, workers = cluster)
  set.seed(1)
  seconds <- system.time(
    model <- osmir_cascade(as.list(paths), cost = set$cost, gamma = set$gamma,
                           scale = FALSE, threads = 4L))[["elapsed"]]
  future::plan(future::sequential)
  parallel::stopCluster(cluster)
  record("cascade P = 4, cluster, parts from files", 4L, 4L, 4L, "cluster", seconds, model)
}
unlink(work, recursive = TRUE)
results <- do.call(rbind, rows)
utils::write.csv(results, file.path(out_dir, "cascade.csv"), row.names = FALSE)

lines <- c("# Cascade training", "",
           sprintf(paste("Measured %s on a machine with %d cores, shared: other people ran",
                         "builds and tests on it meanwhile (load average before the run: %s;",
                         "each row gives the load after its run). R %s, OMP_WAIT_POLICY=%s.",
                         "mlbench twonorm, 20 features, standardised, cost 1, gamma 1/20,",
                         "`scale = FALSE`, tolerance 0.001, 256 MB cache, `set.seed(1)` before",
                         "every training, one run each, the same 5000 test rows for every size.",
                         "The one-process training is `osmir()` on one thread. The cascade in",
                         "memory runs every step as one job of the core over the rows shared",
                         "once, then one training of all rows from the cascade's model whose",
                         "finishing checks every row; on `plan(multisession)` the first layer's",
                         "parts go to the workers in chunks; on `plan(cluster)` every worker",
                         "reads its part from an .rds file for the first layer and every",
                         "feedback round."),
                   format(Sys.Date()), cores, load_before, getRversion(),
                   Sys.getenv("OMP_WAIT_POLICY")), "",
           "| set | run | time s | x one process | accuracy % | SVs | kernel evaluations | load after |",
           "|---|---|---|---|---|---|---|---|")
reference <- function(name) {
  r <- results[results$set == name & results$run == "one process, osmir(), 1 thread", ]
  if (nrow(r)) r else NULL
}
for (i in seq_len(nrow(results))) {
  r <- results[i, ]
  single <- reference(r$set)
  lines <- c(lines, sprintf("| %s | %s | %.2f | %s | %.2f | %d | %.3g | %s |", r$set, r$run,
                            r$seconds, if (is.null(single)) "-" else
                              sprintf("%.2f", r$seconds / single$seconds),
                            r$accuracy, r$svs, r$kernel_evaluations,
                            sub(" .*", "", sub("^(\\S+ \\S+ \\S+).*", "\\1", r$load))))
}
lines <- c(lines, "", "## Targets", "")
for (name in unique(results$set)) {
  r <- results[results$set == name, ]
  single <- reference(name)
  for (k in which(r$plan == "multisession")) {
    ratio <- r$seconds[k] / single$seconds
    lines <- c(lines, sprintf(
      "- %s, 4 workers of plan(multisession): %.2fx of one process (target at most 0.4x: %s), accuracy %+.2f points.",
      name, ratio, if (ratio <= 0.4) "met" else "not met", r$accuracy[k] - single$accuracy))
  }
  for (k in which(r$run == "cascade P = 15, in memory, 15 threads")) {
    # At 1e6 rows no full training ran: the largest one that did is the
    # reference of accuracy.
    full <- results[results$run == "one process, osmir(), 1 thread", ]
    full <- if (!is.null(single)) single else full[which.max(full$rows), ]
    lines <- c(lines, sprintf(
      "- %s, in memory on 15 threads: %.1f s%s, accuracy %+.2f points against the full training of %s (within 0.1: %s).",
      name, r$seconds[k],
      if (r$rows[k] >= 1e6) sprintf(" (target at most 120 s: %s)",
                                    if (r$seconds[k] <= 120) "met" else "not met") else
        sprintf(", %.2fx of one process on one thread", r$seconds[k] / single$seconds),
      r$accuracy[k] - full$accuracy, full$set,
      if (abs(r$accuracy[k] - full$accuracy) <= 0.1) "met" else "not met"))
  }
}
writeLines(lines, file.path(out_dir, "cascade.md"))
cat("wrote", file.path(out_dir, "cascade.md"), "\n")
