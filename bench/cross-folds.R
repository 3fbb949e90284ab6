# Where the time of five folds side by side goes: the folds of `cross = 5`
# on spam (3000 rows, as in bench/cross-tune.R), each trained alone on one
# thread against five at once, with kernel caches of several sizes, as
# threads of one job and as processes of their own, and one fold beside
# four processes that load the cores or the memory in known ways. All in
# one R process (forks for the processes), the cases in turns over the
# rounds, the least of the rounds kept (the median beside it).
#
# Usage: Rscript bench/cross-folds.R
# Environment: BENCH_REPS=k rounds (default 7), BENCH_OUT=dir (default bench/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
source(file.path(bench_dir, "report.R"))
source(file.path(bench_dir, "jobs.R"))
suppressMessages(library(osmirR))

reps <- as.integer(env("BENCH_REPS", "7"))
out_dir <- env("BENCH_OUT", bench_dir)
cores <- parallel::detectCores()
ns <- asNamespace("osmirR")

spam <- load_spam()
x <- spam$x_train
y <- factor(spam$y_train)

# The tasks of the five folds, as osmir(cross = 5) makes them: its
# settings are taken from the call itself.
captured <- NULL
suppressMessages(trace("fit_with_cross", quote(captured <<- list(
  x = x, labels = labels, settings = settings, weights = weights)),
  print = FALSE, where = ns))
invisible(osmir(x, y, scale = FALSE, cross = 5, threads = 5L))
suppressMessages(untrace("fit_with_cross", where = ns))
set.seed(3)
plan <- ns$cross_plan(captured$x, captured$labels, captured$settings, captured$weights, 5L)
rows <- captured$x
with_cache <- function(tasks, megabytes) {
  lapply(tasks, function(task) {
    task$settings$cachesize <- megabytes
    task
  })
}
job <- function(tasks, threads) ns$native_job(rows, tasks, threads)
elapsed <- function(expr) system.time(expr)[["elapsed"]]

# Runs body(k) for k in 1..n in n forked processes from a common start,
# each returning its own time: the time of the slowest and the mean.
forked <- function(n, body) {
  start <- as.numeric(Sys.time()) + 0.2
  times <- unlist(parallel::mclapply(seq_len(n), function(k) {
    while (as.numeric(Sys.time()) < start) {}
    body(k)
  }, mc.cores = n))
  c(max(times), mean(times))
}

# Background load on `n` forked processes for `seconds`: "compute" a loop
# over 512 values (in the first level of cache), or repeated sums over a
# vector of `megabytes` per process (0.5: within a core's second level;
# 4: four of them in the shared L3; 48: out to memory).
background <- function(n, what, megabytes, seconds) {
  lapply(seq_len(n), function(k) parallel::mcparallel({
    end <- as.numeric(Sys.time()) + seconds
    v <- if (what == "compute") stats::runif(512) else stats::runif(megabytes * 2^20 / 8)
    s <- 0
    while (as.numeric(Sys.time()) < end) {
      s <- s + if (what == "compute") sum(sqrt(v + s * 1e-12)) else sum(v)
    }
    s
  }, silent = TRUE))
}
beside <- function(what, megabytes) {
  jobs <- background(4L, what, megabytes, 1.5)
  Sys.sleep(0.2)
  t <- min(replicate(5, elapsed(job(plan$tasks[1], 1L))))
  parallel::mccollect(jobs)
  t
}

cases <- list(
  "one fold alone, 1 thread" = function() c(elapsed(f <- job(plan$tasks[1], 1L)), f[[1]]$kcalcs),
  "one fold alone, 2 threads" = function() c(elapsed(f <- job(plan$tasks[1], 2L)), f[[1]]$kcalcs),
  "one fold alone, 4 threads" = function() c(elapsed(f <- job(plan$tasks[1], 4L)), f[[1]]$kcalcs),
  "the model's training (3000 rows), 1 thread" = function() {
    c(elapsed(osmir(x, y, scale = FALSE, threads = 1L)), NA)
  },
  "the model's training (3000 rows), 3 threads" = function() {
    c(elapsed(osmir(x, y, scale = FALSE, threads = 3L)), NA)
  },
  "the model's training (3000 rows), 8 threads" = function() {
    c(elapsed(osmir(x, y, scale = FALSE, threads = 8L)), NA)
  },
  "five folds one after another, 1 thread (per fold)" = function() {
    t <- elapsed(f <- job(plan$tasks, 1L))
    c(t / 5, mean(vapply(f, `[[`, 1, "kcalcs")))
  },
  "five folds, one job on 5 threads, cache 2 MB a fold" = function() {
    t <- elapsed(f <- job(with_cache(plan$tasks, 10L), 5L))
    c(t, mean(vapply(f, `[[`, 1, "kcalcs")))
  },
  "five folds, one job on 5 threads, cache 8 MB a fold" = function() {
    t <- elapsed(f <- job(with_cache(plan$tasks, 40L), 5L))
    c(t, mean(vapply(f, `[[`, 1, "kcalcs")))
  },
  "five folds, one job on 5 threads, cache 51 MB a fold (the default share)" = function() {
    t <- elapsed(f <- job(plan$tasks, 5L))
    c(t, mean(vapply(f, `[[`, 1, "kcalcs")))
  },
  "five folds as five processes, default cache (slowest)" = function() {
    c(forked(5L, function(k) elapsed(job(plan$tasks[k], 1L)))[1], NA)
  },
  "five folds as five processes, cache 2 MB (slowest)" = function() {
    small <- with_cache(plan$tasks, 2L)
    c(forked(5L, function(k) elapsed(job(small[k], 1L)))[1], NA)
  },
  "one fold beside 4 processes computing in the first-level cache" = function() c(beside("compute", 0), NA),
  "one fold beside 4 processes reading 0.5 MB each (second level)" = function() c(beside("read", 0.5), NA),
  "one fold beside 4 processes reading 4 MB each (shared L3)" = function() c(beside("read", 4), NA),
  "one fold beside 4 processes reading 48 MB each (memory)" = function() c(beside("read", 48), NA)
)

invisible(job(plan$tasks, 5L))  # warmed
load_start <- load_now()
runs <- list()
for (round in seq_len(reps)) {
  for (name in names(cases)) {
    r <- cases[[name]]()
    runs[[length(runs) + 1L]] <- data.frame(case = name, round = round, seconds = r[1],
                                            kernel_values = r[2])
  }
}
load_end <- load_now()
runs <- do.call(rbind, runs)
utils::write.csv(runs, file.path(out_dir, "cross-folds.csv"), row.names = FALSE)

lines <- c("# Five folds side by side: where their time goes", "",
  sprintf(paste("Written by `Rscript bench/cross-folds.R` on %s. Machine: %d cores; load average",
                "(1 minute) %.1f at the start and %.1f at the end. The five folds of `cross = 5`",
                "on spam (3000 rows, 57 standardised features, radial, cost 1, gamma 1/57), each",
                "fold a task of 2400 rows whose 600 held rows it classifies; least (and median)",
                "of %d rounds, the cases in turns, in one R process and its forks."),
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), cores, load_start, load_end,
          reps), "",
  "| case | least s | median s | kernel values per fold |", "|---|---|---|---|")
for (name in names(cases)) {
  r <- runs[runs$case == name, ]
  kv <- if (all(is.na(r$kernel_values))) "" else format(round(mean(r$kernel_values)), big.mark = ",")
  lines <- c(lines, sprintf("| %s | %.3f | %.3f | %s |", name, min(r$seconds),
                            stats::median(r$seconds), kv))
}
writeLines(lines, file.path(out_dir, "cross-folds.md"))
cat(lines, sep = "\n")
