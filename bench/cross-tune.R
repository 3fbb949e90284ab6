# Jobs of many trainings beyond the pairs of a model: `cross = 5` against
# one training on the same threads, and a 5 x 5 tuning grid with 5 folds
# on 1 to 15 threads (its efficiency: the time on one thread over threads
# x the time on that many). Every measurement runs in a fresh R process,
# the contenders in turns over the rounds, the least of the rounds kept.
#
# Usage: Rscript bench/cross-tune.R
# Environment: BENCH_REPS=k rounds (default 3), BENCH_THREADS=a,b,...
# (default 1,2,4,5,6,8,15), BENCH_OUT=dir (default bench/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
source(file.path(bench_dir, "report.R"))
source(file.path(bench_dir, "jobs.R"))
stopifnot(requireNamespace("callr", quietly = TRUE))

reps <- as.integer(env("BENCH_REPS", "3"))
counts <- as.integer(strsplit(env("BENCH_THREADS", "1,2,4,5,6,8,15"), ",")[[1]])
out_dir <- env("BENCH_OUT", bench_dir)
cores <- parallel::detectCores()
counts <- counts[counts <= cores]

spam <- load_spam()
set_file <- save_job_set(spam$x_train, factor(spam$y_train), NULL, 2^(-8:-4))

runs <- list()
load_start <- load_now()
for (round in seq_len(reps)) {
  for (threads in counts) for (what in c("one", "cross", "tune")) {
    s <- callr::r(measure_job, args = list(set_file, what, threads),
                  libpath = .libPaths(), env = callr::rcmd_safe_env())
    runs[[length(runs) + 1L]] <- data.frame(what = what, threads = threads,
                                            round = round, seconds = s)
    cat(sprintf("round %d, %-5s on %2d threads: %.3f s\n", round, what, threads, s))
  }
}
load_end <- load_now()
runs <- do.call(rbind, runs)
best <- aggregate(seconds ~ what + threads, runs, min)
utils::write.csv(runs, file.path(out_dir, "cross-tune.csv"), row.names = FALSE)

at <- function(what, threads) best$seconds[best$what == what & best$threads == threads]
tune1 <- at("tune", 1L)
lines <- c(
  "# Cross-validation and a tuning grid as jobs of many trainings", "",
  sprintf("Written by `Rscript bench/cross-tune.R` on %s. Machine: %d cores; load average (1 minute) %.1f at the start and %.1f at the end (other people's work shared the machine). kernlab's spam, 3000 training rows, 57 standardised features, radial kernel, cost 1 and gamma 1/57 for the single training and `cross = 5`; the grid: cost 2^-1..2^3, gamma 2^-8..2^-4 (25 points), 5 folds, `refit = FALSE` (125 trainings). Every figure the least of %d rounds, each measurement in a fresh R process after a warming training, the contenders in turns.",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), cores, load_start,
          load_end, reps), "",
  "| threads | one training s | cross = 5 s | cross / one | grid s | grid speed-up | grid efficiency |",
  "|---|---|---|---|---|---|---|")
for (threads in counts) {
  one <- at("one", threads)
  cross <- at("cross", threads)
  tune <- at("tune", threads)
  lines <- c(lines, sprintf("| %d | %.3f | %.3f | %.2f | %.3f | %.2f | %.0f%% |",
                            threads, one, cross, cross / one, tune, tune1 / tune,
                            100 * tune1 / (threads * tune)))
}
lines <- c(lines, "",
  "Targets: `cross = 5` at most 1.5x one training on 5 or more cores; the grid at least 70% efficiency.")
writeLines(lines, file.path(out_dir, "cross-tune.md"))
cat(lines, sep = "\n")
