# Two builds of osmirR side by side on the jobs of bench/cross-tune.R: one
# training, `cross = 5` and the 5 x 5 grid with 5 folds, on 1 and 8
# threads, the builds and contenders in turns over the rounds, each
# measurement in a fresh R process, the least of the rounds kept.
#
# Usage: BENCH_BASE=lib Rscript bench/cross-tune-builds.R, where lib is a
# library holding the other build (for example one installed from main).
# Environment: BENCH_BASE_NAME=text what the other build is (default its
# library's path), BENCH_REPS=k rounds (default 4), BENCH_OUT=dir (default bench/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
source(file.path(bench_dir, "report.R"))
source(file.path(bench_dir, "jobs.R"))
stopifnot(requireNamespace("callr", quietly = TRUE))

base <- base_library()
base_name <- env("BENCH_BASE_NAME", base)
reps <- as.integer(env("BENCH_REPS", "4"))
out_dir <- env("BENCH_OUT", bench_dir)
cores <- parallel::detectCores()

spam <- load_spam()
set_file <- save_job_set(spam$x_train, factor(spam$y_train), NULL, 2^(-8:-4))

libs <- list(base = c(base, .libPaths()), this = .libPaths())
load_start <- load_now()
runs <- list()
for (round in seq_len(reps)) {
  for (threads in c(1L, 8L)) for (what in c("one", "cross", "tune")) for (build in names(libs)) {
    s <- callr::r(measure_job, args = list(set_file, what, threads),
                  libpath = libs[[build]], env = callr::rcmd_safe_env())
    runs[[length(runs) + 1L]] <- data.frame(build = build, what = what,
                                            threads = threads, round = round,
                                            seconds = s)
  }
}
load_end <- load_now()
runs <- do.call(rbind, runs)
utils::write.csv(runs, file.path(out_dir, "cross-tune-builds.csv"), row.names = FALSE)
best <- aggregate(seconds ~ build + what + threads, runs, min)
at <- function(build, what, threads) {
  best$seconds[best$build == build & best$what == what & best$threads == threads]
}
lines <- c("# Two builds side by side: cross-validation and a tuning grid", "",
  sprintf(paste("Written by `Rscript bench/cross-tune-builds.R` on %s. Machine: %d cores; load",
                "average (1 minute) %.1f at the start and %.1f at the end. spam, 3000 rows, as",
                "in bench/cross-tune.md; the least of %d rounds, the builds in turns.",
                "`base`: %s; `this`: this tree's build."),
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), cores, load_start,
          load_end, reps, base_name), "",
  "| build | one training s (8 threads) | cross = 5 s (8) | cross / one | grid s (1) | grid s (8) | grid efficiency (8) |",
  "|---|---|---|---|---|---|---|")
for (build in names(libs)) {
  one <- at(build, "one", 8L)
  cross <- at(build, "cross", 8L)
  lines <- c(lines, sprintf("| %s | %.3f | %.3f | %.2f | %.3f | %.3f | %.0f%% |", build, one,
                            cross, cross / one, at(build, "tune", 1L), at(build, "tune", 8L),
                            100 * at(build, "tune", 1L) / (8 * at(build, "tune", 8L))))
}
writeLines(lines, file.path(out_dir, "cross-tune-builds.md"))
cat(lines, sep = "\n")
