# What the benchmarks of jobs of many trainings (cross-tune*.R) share;
# sourced after report.R, whose env() it reads.

# The 1-minute load average.
load_now <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

# The library BENCH_BASE names, which must hold another build of osmirR.
base_library <- function() {
  base <- env("BENCH_BASE", "")
  if (!nzchar(base) || !dir.exists(file.path(base, "osmirR"))) {
    stop("BENCH_BASE must name a library that holds the other build of osmirR", call. = FALSE)
  }
  base
}

# Saves the rows `x` and classes `y` of a set for measure_job(), with the
# gamma of its trainings (NULL: osmir()'s default) and the gammas of its
# grid.
save_job_set <- function(x, y, gamma, grid) {
  file <- tempfile(fileext = ".rds")
  saveRDS(list(x = x, y = y, gamma = gamma, grid = grid), file)
  file
}

# One timed call in a fresh process on a set saved by save_job_set():
# `what` is "one" (a training), "cross" (the same with `cross = 5`) or
# "tune" (the grid of costs 2^-1..2^3 and the set's gammas, 5 folds).
measure_job <- function(set_file, what, threads) {
  suppressMessages(library(osmirR))
  d <- readRDS(set_file)
  x <- d$x
  y <- d$y
  gamma <- if (is.null(d$gamma)) list() else list(gamma = d$gamma)
  invisible(osmir(x[1:100, ], y[1:100], threads = 1L))  # the package warmed up
  set.seed(1)
  system.time(switch(what,
    one = do.call(osmir, c(list(x, y, scale = FALSE, threads = threads), gamma)),
    cross = do.call(osmir, c(list(x, y, scale = FALSE, cross = 5, threads = threads),
                             gamma)),
    tune = osmir_tune(x, y, cost = 2^(-1:3), gamma = d$grid, folds = 5,
                      refit = FALSE, scale = FALSE, threads = threads)
  ))[["elapsed"]]
}
