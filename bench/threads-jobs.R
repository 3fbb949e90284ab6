# Thread scaling of a job of many trainings: the pairs of a many-class
# model (letter with its 26 classes, 325 pairs; Satellite with its 6, 15
# pairs) as one compiled job on 1, 2, 4, 8 and 15 threads (at most the
# machine's cores), beside e1071's svm() on the same split in the same
# run (`fitted = FALSE`). Every contender runs in a fresh R process after a
# warming training on a few rows; the contenders take turns round by
# round, and each figure is the least of its rounds (the machine may run
# other work, which only ever adds time). Every count must give the model
# of one thread bit for bit; the table says so. The machine's ceiling
# (bench/floor.R) is measured before each set.
#
# Environment: BENCH_QUICK=1 (Satellite only, one round, into
# bench/quick/), BENCH_REPS=k rounds (default 3), BENCH_THREADS=1,2,4,
# BENCH_OUT=dir (default bench/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
source(file.path(bench_dir, "report.R"))
source(file.path(bench_dir, "floor.R"))
Sys.setenv(BENCH_CHILD = "1")
source(file.path(bench_dir, "classes.R"))  # the many-class sets
Sys.unsetenv("BENCH_CHILD")

quick <- env("BENCH_QUICK", "0") != "0"
reps <- as.integer(env("BENCH_REPS", if (quick) "1" else "3"))
info <- machine_info()
counts <- thread_counts(info)
out_dir <- env("BENCH_OUT", if (quick) file.path(bench_dir, "quick") else bench_dir)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# One child: a warming training on a few rows of each class, then one
# timed training; its time and (for osmirR) the model.
job_child <- function(set_file, who, threads) {
  set <- readRDS(set_file)
  train <- if (who == "e1071") {
    function(x, y) e1071::svm(x, y, type = "C-classification", kernel = "radial",
                              cost = set$cost, gamma = set$gamma, tolerance = 0.001,
                              cachesize = 256, scale = FALSE, fitted = FALSE)
  } else {
    function(x, y) {
      set.seed(1)
      osmirR::osmir(x, y, kernel = "radial", cost = set$cost, gamma = set$gamma,
                    scale = FALSE, tolerance = 0.001, cachesize = 256L,
                    threads = threads)
    }
  }
  few <- unlist(lapply(split(seq_along(set$y_train), set$y_train), utils::head, 10L))
  train(set$x_train[few, , drop = FALSE], droplevels(set$y_train[few]))
  timed <- system.time(model <- train(set$x_train, set$y_train))
  # Processor time of every thread of the process: preemption by other
  # work on the machine does not add to it, as it does to the elapsed time.
  list(seconds = timed[["elapsed"]], cpu = timed[["user.self"]] + timed[["sys.self"]],
       model = if (who != "e1071") model[setdiff(names(model), c("call", "time"))])
}

ceiling_code <- new.env()
has_ceiling <- load_thread_ceiling(ceiling_code)
machine_ceiling <- function() {
  if (!has_ceiling) return(rep(NA_real_, length(counts)))
  probe <- max(ceiling_code$kernel_tiles_seconds(20L, 2000L, 1L), 1e-3)
  tiles <- as.integer(max(1000, 2000 * 0.5 / probe))
  seconds <- matrix(replicate(3, vapply(counts, function(k)
    ceiling_code$kernel_tiles_seconds(20L, tiles, as.integer(k)), double(1))),
    nrow = length(counts))
  t <- apply(seconds, 1, stats::median)
  t[1] / (counts * t)
}

# The machine's load (the 1-minute average of runnable processes), read
# at the start and the end of each set: other people's work shares the
# cores.
load_average <- function() {
  text <- tryCatch(readLines("/proc/loadavg", n = 1L, warn = FALSE), error = function(e) "")
  suppressWarnings(as.double(strsplit(text, " ", fixed = TRUE)[[1]][1]))
}

work <- tempfile("osmir-jobs-")
dir.create(work)
rows <- list()
for (set in if (quick) list(load_satellite6()) else list(load_letter26(), load_satellite6())) {
  set_file <- file.path(work, paste0(set$name, ".rds"))
  saveRDS(set, set_file)
  load_start <- load_average()
  ceiling <- machine_ceiling()
  who <- c("e1071", rep("osmirR", length(counts)))
  threads <- c(NA, counts)
  times <- cpu <- matrix(NA_real_, reps, length(who))
  same <- rep(TRUE, length(counts))
  reference <- NULL
  for (round in seq_len(reps)) {
    for (c in seq_along(who)) {
      res <- callr::r(job_child, args = list(set_file, who[c], threads[c]),
                      libpath = .libPaths())
      times[round, c] <- res$seconds
      cpu[round, c] <- res$cpu
      if (who[c] == "e1071") next
      # The thread count is a setting of its own; the rest must agree.
      model <- res$model[names(res$model) != "threads"]
      if (is.null(reference)) reference <- model
      same[c - 1L] <- same[c - 1L] && identical(model, reference)
    }
  }
  load_end <- load_average()
  least <- apply(times, 2, min)
  e1071 <- least[1]
  one <- least[2]
  least_cpu <- apply(cpu, 2, min)
  for (c in seq_along(counts)) {
    rows[[length(rows) + 1L]] <- data.frame(
      set = set$name, n_train = nrow(set$x_train), classes = nlevels(set$y_train),
      threads = counts[c], train_s = least[c + 1L], e1071_s = e1071,
      x_e1071 = least[c + 1L] / e1071, speedup = one / least[c + 1L],
      efficiency = one / (counts[c] * least[c + 1L]), ceiling = ceiling[c],
      cpu_s = least_cpu[c + 1L], cpu_x_one = least_cpu[c + 1L] / least_cpu[2],
      cpu_efficiency = least_cpu[2] / (counts[c] * least[c + 1L]),
      runs = paste(format(times[, c + 1L], digits = 3), collapse = " "),
      e1071_runs = paste(format(times[, 1], digits = 3), collapse = " "),
      same_model = same[c], load_start = load_start, load_end = load_end,
      stringsAsFactors = FALSE)
    cat(sprintf("%-12s %2d threads: %6.3f s (%s)  e1071 %6.3f s  x %.2f  efficiency %3.0f%%  same model: %s\n",
                set$name, counts[c], least[c + 1L], rows[[length(rows)]]$runs, e1071,
                least[c + 1L] / e1071, 100 * one / (counts[c] * least[c + 1L]), same[c]))
  }
}
unlink(work, recursive = TRUE)
results <- do.call(rbind, rows)
utils::write.csv(results, file.path(out_dir, "threads-jobs.csv"), row.names = FALSE)

lines <- c(
  "# osmirR thread scaling of a job of many trainings",
  "",
  sprintf("Written by bench/threads-jobs.R on %s.", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
  "",
  sprintf("- machine: %d cores (%s); %s; other people were running builds and tests on it at the same time, so the load varied from run to run", info$cores, info$cpu, info$r),
  sprintf("- one many-class training per run (the pairs as one job): radial kernel, the set's cost and gamma, tolerance 0.001, 256 MB cache shared among the pairs running at once, one epoch with the finishing over every example; e1071's svm() on the same split in the same rounds (`fitted = FALSE`, its cache 256 MB); %d rounds, in each round every contender once in a fresh R process after a warming training on a few rows, the least of the rounds", reps),
  "- efficiency: time on one thread over (threads x time on that many threads)",
  "- processor s: the processor time of the training (every thread of the process, the least of the rounds); x one thread: over that of one thread; efficiency by processor time: one thread's processor time over (threads x time on that many threads), which preemption by other work on the machine inflates less than it does one thread's elapsed time",
  "- machine ceiling: the efficiency of perfectly divided work at that count (tiles of kernel values in a compiled loop, nothing shared), median of 3 rounds just before the set's runs",
  "")
for (name in unique(results$set)) {
  r <- results[results$set == name, ]
  lines <- c(lines, sprintf("## %s (%d classes, %d training rows; e1071 %.3f s, rounds %s)",
                            name, r$classes[1], r$n_train[1], r$e1071_s[1], r$e1071_runs[1]), "",
             sprintf("Load average (1 minute) of the %d-core machine at the start of the set: %.1f; at its end: %.1f.",
                     info$cores, r$load_start[1], r$load_end[1]), "",
             "| threads | train s | x e1071 | speed-up | efficiency | processor s | x one thread | efficiency by processor time | machine ceiling | rounds | same model as 1 thread |",
             "|---|---|---|---|---|---|---|---|---|---|---|",
             sprintf("| %d | %.3f | %.2f | %.2f | %.0f%% | %.3f | %.2f | %.0f%% | %s | %s | %s |", r$threads, r$train_s,
                     r$x_e1071, r$speedup, 100 * r$efficiency, r$cpu_s, r$cpu_x_one,
                     100 * r$cpu_efficiency,
                     ifelse(is.na(r$ceiling), "-", sprintf("%.0f%%", 100 * r$ceiling)),
                     r$runs, ifelse(r$same_model, "yes", "NO")), "")
}
writeLines(lines, file.path(out_dir, "threads-jobs.md"))
cat(sprintf("wrote %s\n", file.path(out_dir, "threads-jobs.md")))
