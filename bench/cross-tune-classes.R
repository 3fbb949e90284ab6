# Two builds of osmirR side by side on the jobs of many classes: one
# training, `cross = 5` and a 5 x 5 tuning grid with 5 folds, on Vehicle
# (4 classes, 634 training rows) and Satellite (6 classes, 4500 rows), on
# 1 and 8 threads; the builds and contenders in turns over the rounds,
# each measurement in a fresh R process after a warming training, the
# least of the rounds kept.
#
# Usage: BENCH_BASE=lib Rscript bench/cross-tune-classes.R, where lib is a
# library holding the other build (for example one installed from main).
# Environment: BENCH_BASE_NAME=text what the other build is (default its
# library's path), BENCH_REPS=k rounds (default 3), BENCH_OUT=dir (default bench/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
source(file.path(bench_dir, "report.R"))
source(file.path(bench_dir, "jobs.R"))
stopifnot(requireNamespace("callr", quietly = TRUE))

base <- base_library()
base_name <- env("BENCH_BASE_NAME", base)
reps <- as.integer(env("BENCH_REPS", "3"))
out_dir <- env("BENCH_OUT", bench_dir)
cores <- parallel::detectCores()

sets <- list(
  "vehicle-4" = {
    d <- package_data("Vehicle", "mlbench")
    split_set("vehicle-4", d[, -19], droplevels(d$Class), 634, 14, cost = 1,
              gamma = 1 / 18, note = "")
  },
  "satellite-6" = {
    d <- package_data("Satellite", "mlbench")
    split_set("satellite-6", d[, -37], droplevels(d$classes), 4500, 13, cost = 1,
              gamma = 1 / 36, note = "")
  })
set_files <- lapply(sets, function(s) {
  save_job_set(s$x_train, s$y_train, s$gamma, s$gamma * 2^(-2:2))
})

jobs <- expand.grid(what = c("one", "cross", "tune"), set = names(sets),
                    stringsAsFactors = FALSE)
libs <- list(base = c(base, .libPaths()), this = .libPaths())
load_start <- load_now()
runs <- list()
for (round in seq_len(reps)) {
  for (threads in c(1L, 8L)) for (j in seq_len(nrow(jobs))) for (build in names(libs)) {
    s <- callr::r(measure_job, args = list(set_files[[jobs$set[[j]]]], jobs$what[[j]], threads),
                  libpath = libs[[build]], env = callr::rcmd_safe_env())
    runs[[length(runs) + 1L]] <- data.frame(build = build, set = jobs$set[[j]],
                                            what = jobs$what[[j]], threads = threads,
                                            round = round, seconds = s)
    cat(sprintf("round %d, %s %-5s %-11s on %d threads: %.3f s\n", round, build,
                jobs$what[[j]], jobs$set[[j]], threads, s))
  }
}
load_end <- load_now()
runs <- do.call(rbind, runs)
utils::write.csv(runs, file.path(out_dir, "cross-tune-classes.csv"), row.names = FALSE)
best <- aggregate(seconds ~ build + set + what + threads, runs, min)
at <- function(build, set, what, threads) {
  best$seconds[best$build == build & best$set == set & best$what == what &
                 best$threads == threads]
}
lines <- c("# Two builds side by side: cross-validation and a tuning grid of many classes", "",
  sprintf(paste("Written by `Rscript bench/cross-tune-classes.R` on %s. Machine: %d cores; load",
                "average (1 minute) %.1f at the start and %.1f at the end (other work shared",
                "the machine). mlbench's Vehicle (4 classes, 634 training rows, 18 features)",
                "and Satellite (6 classes, 4500 rows, 36 features), standardised, radial",
                "kernel, cost 1 and gamma 1/features; the grid: cost 2^-1..2^3, gamma",
                "2^-2..2^2 times 1/features (25 points), 5 folds, `refit = FALSE`. The",
                "efficiency is the grid's time on 1 thread over 8 x its time on 8. The least",
                "of %d rounds, each measurement in a fresh R process, the builds in turns.",
                "`base`: %s; `this`: this tree's build."),
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), cores, load_start,
          load_end, reps, base_name), "",
  "| build | set | threads | one training s | cross = 5 s | cross / one | grid s | grid efficiency |",
  "|---|---|---|---|---|---|---|---|")
for (set in names(sets)) for (threads in c(1L, 8L)) for (build in names(libs)) {
  one <- at(build, set, "one", threads)
  cross <- at(build, set, "cross", threads)
  tune <- at(build, set, "tune", threads)
  grid <- if (length(tune)) sprintf("%.3f", tune) else "-"
  efficiency <- if (length(tune)) {
    sprintf("%.0f%%", 100 * at(build, set, "tune", 1L) / (threads * tune))
  } else "-"
  lines <- c(lines, sprintf("| %s | %s | %d | %.3f | %.3f | %.2f | %s | %s |", build, set,
                            threads, one, cross, cross / one, grid, efficiency))
}
writeLines(lines, file.path(out_dir, "cross-tune-classes.md"))
cat(lines, sep = "\n")
