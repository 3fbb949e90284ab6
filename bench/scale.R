# One large training, measured: twonorm (mlbench, 20 features, cost 1,
# gamma 1/20) at 50k, 200k and 500k rows, on one thread and on every core,
# with the check over every example (the default finishing) and with the
# held examples only (finish_all = FALSE). Each run is a fresh R process,
# the settings in turns; it reports the training time (elapsed, and the
# processor time of all threads, which other load on a shared machine
# disturbs less than the elapsed time), the kernel values,
# the support vectors, whether the model converged, and the peak resident
# memory (VmHWM) after each phase: R started with the package loaded, the
# rows made, the model trained; and runs for the memory by phase (below).
#
# Several builds of the package may be compared in one run, side by side:
# BENCH_LIBS=name=path,name=path (default: the installed package, "this").
# Environment: BENCH_ROWS (default 50000,200000,500000), BENCH_THREADS
# (default 1 and the machine's cores), BENCH_REPS (default 1), BENCH_CACHE
# (megabytes, default 256), BENCH_TIMEOUT (seconds a run may take, default
# 1200), BENCH_OUT (default bench/), BENCH_QUICK=1 (50k rows only, into
# bench/quick/).

args <- commandArgs(TRUE)
peak_mb <- function() {
  status <- readLines("/proc/self/status")
  line <- grep("^VmHWM:", status, value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024
}

if (length(args) && args[1] == "child") {
  # rows threads finish_all cache epochs
  n <- as.numeric(args[2])
  threads <- as.integer(args[3])
  finish_all <- args[4] == "TRUE"
  cache <- as.integer(args[5])
  epochs <- as.integer(args[6])
  suppressPackageStartupMessages(library(osmirR))
  loaded <- peak_mb()
  set.seed(1)
  d <- mlbench::mlbench.twonorm(n, 20)
  x <- d$x
  y <- d$classes
  rm(d)
  invisible(gc())
  made <- peak_mb()
  set.seed(2)
  started <- proc.time()
  model <- osmir(x, y, cost = 1, gamma = 1 / 20, scale = FALSE,
                 threads = threads, finish_all = finish_all, cachesize = cache,
                 epochs = epochs)
  used <- proc.time() - started
  seconds <- used[["elapsed"]]
  cpu <- used[["user.self"]] + used[["sys.self"]]
  trained <- peak_mb()
  model_mb <- as.numeric(object.size(model)) / 2^20
  cat(sprintf("RESULT,%g,%d,%s,%d,%d,%.2f,%.4g,%d,%s,%.0f,%.0f,%.0f,%.1f,%.1f,%.2f\n",
              n, threads, finish_all, cache, epochs, seconds, model$kernel_evaluations,
              model$tot.nSV, model$converged, loaded, made, trained,
              as.numeric(object.size(x)) / 2^20, model_mb, cpu))
  quit(save = "no")
}

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
script <- normalizePath(sub("^--file=", "", file_arg[1]))
bench_dir <- dirname(script)
env <- function(name, default) {
  v <- Sys.getenv(name, "")
  if (nzchar(v)) v else default
}
quick <- env("BENCH_QUICK", "0") != "0"
rows <- as.numeric(strsplit(env("BENCH_ROWS", if (quick) "50000" else "50000,200000,500000"), ",")[[1]])
cores <- parallel::detectCores()
threads <- as.integer(strsplit(env("BENCH_THREADS", paste(1, cores, sep = ",")), ",")[[1]])
reps <- as.integer(env("BENCH_REPS", "1"))
cache <- as.integer(env("BENCH_CACHE", "256"))
out_dir <- env("BENCH_OUT", if (quick) file.path(bench_dir, "quick") else bench_dir)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
libs <- strsplit(strsplit(env("BENCH_LIBS", "this="), ",")[[1]], "=")
libs <- setNames(vapply(libs, function(p) if (length(p) > 1) p[2] else "", ""),
                 vapply(libs, `[`, "", 1))

# The timed runs; then, for the memory by phase, a set-up without a pass
# (epochs = 0: the rows in the core and the kernel's copy, no cache to
# speak of) and a pass with a 16 MB cache, at every size up to 200k rows.
runs <- expand.grid(rep = seq_len(reps), finish_all = c(TRUE, FALSE),
                    build = names(libs), threads = threads, rows = rows,
                    stringsAsFactors = FALSE)
runs$cache <- cache
runs$epochs <- 1L
phases <- expand.grid(build = names(libs), rows = rows, stringsAsFactors = FALSE)
phases <- rbind(
  data.frame(rep = 1L, finish_all = FALSE, build = phases$build, threads = 4L,
             rows = phases$rows, cache = cache, epochs = 0L),
  data.frame(rep = 1L, finish_all = FALSE, build = phases$build, threads = 4L,
             rows = phases$rows, cache = 16L, epochs = 1L)[phases$rows <= 2e5, ])
runs <- rbind(runs, phases)
timeout <- env("BENCH_TIMEOUT", "1200")
results <- list()
for (k in seq_len(nrow(runs))) {
  r <- runs[k, ]
  lib <- libs[[r$build]]
  renv <- if (nzchar(lib)) c(paste0("R_LIBS=", lib, ":", Sys.getenv("R_LIBS"))) else character()
  # Passive OpenMP waits unless given: the runtime reads the variable as
  # the child's R starts (spinning teams starve on a shared machine).
  if (!nzchar(Sys.getenv("OMP_WAIT_POLICY"))) renv <- c(renv, "OMP_WAIT_POLICY=passive")
  out <- system2("timeout", c(timeout, file.path(R.home("bin"), "Rscript"),
                 shQuote(script), "child", format(r$rows, scientific = FALSE),
                 r$threads, r$finish_all, r$cache, r$epochs),
                 stdout = TRUE, stderr = TRUE, env = renv)
  line <- grep("^RESULT,", out, value = TRUE)
  if (!length(line)) {
    message(paste(c(sprintf("run %d gave no result", k), out), collapse = "\n"))
    next
  }
  f <- strsplit(line, ",")[[1]][-1]
  results[[length(results) + 1]] <- data.frame(
    build = r$build, rows = as.numeric(f[1]), threads = as.integer(f[2]),
    finishing = if (f[3] == "TRUE") "every example" else "held only",
    cache_mb = as.integer(f[4]), epochs = as.integer(f[5]),
    seconds = as.numeric(f[6]), kernel_values = as.numeric(f[7]),
    svs = as.integer(f[8]), converged = f[9],
    peak_loaded_mb = as.numeric(f[10]), peak_rows_mb = as.numeric(f[11]),
    peak_trained_mb = as.numeric(f[12]), rows_mb = as.numeric(f[13]),
    model_mb = as.numeric(f[14]), cpu_seconds = as.numeric(f[15]))
  message(line, " [", r$build, "]")
  write.csv(do.call(rbind, results), file.path(out_dir, "scale.csv"),
            row.names = FALSE)
}
print(do.call(rbind, results))
