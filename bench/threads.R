# Thread scaling of one training: one epoch with the finishing over every
# example, on 1, 2, 4, 8 and 15 threads (at most the machine's cores), each
# run in a fresh R process, the counts in turns round by round, the median
# of the rounds; beside them the machine's ceiling for perfectly divided
# work at each count. Parallel efficiency is t(1) / (k t(k)). Every count
# must give the model of one thread bit for bit; the table says so.
# twonorm with 100k rows is the largest set; its wide form (20k rows, 200
# features) is the one where kernel values take most of one thread's time
# (about two thirds in a profile), as they do on wide data.
#
# Environment: BENCH_QUICK=1 (spam only, one repetition, into bench/quick/),
# BENCH_REPS=k, BENCH_SETS=a,b, BENCH_THREADS=1,2,4, BENCH_OUT=dir.

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
source(file.path(bench_dir, "report.R"))
source(file.path(bench_dir, "floor.R"))

quick <- env("BENCH_QUICK", "0") != "0"
reps <- as.integer(env("BENCH_REPS", if (quick) "1" else "5"))
info <- machine_info()
counts <- thread_counts(info)
sets <- strsplit(env("BENCH_SETS", if (quick) "spam" else "spam,satellite,letter,shuttle,twonorm,twonorm-wide"), ",")[[1]]
out_dir <- env("BENCH_OUT", if (quick) file.path(bench_dir, "quick") else bench_dir)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# One child: reps trainings on `threads` threads; the times and the model.
train_child <- function(set_file, threads, reps) {
  set <- readRDS(set_file)
  train <- function(finish_all, rows = seq_len(nrow(set$x_train))) {
    set.seed(1)
    osmirR:::native_train(
      set$x_train[rows, , drop = FALSE], set$y_train[rows],
      list(kernel = 2L, gamma = set$gamma, degree = 3, coef0 = 0,
           cost = set$cost, weights = c(1, 1), finish = TRUE,
           finish_all = finish_all, selection = 0L, stop = 3L,
           stop_value = 1e8, cachesize = 256L, bias = TRUE, epochs = 1L,
           tolerance = 0.001, threads = threads, verbose = FALSE,
           online = FALSE, progress = NULL))
  }
  # A first training on a few rows loads the code and starts the threads,
  # which the timed ones then find ready.
  train(TRUE, seq_len(min(500L, nrow(set$x_train))))
  times <- held <- numeric(reps)
  for (r in seq_len(reps)) {
    times[r] <- system.time(model <- train(TRUE))[["elapsed"]]
    held[r] <- system.time(train(FALSE))[["elapsed"]]
  }
  list(times = times, held = held, model = model)
}

# The machine's ceiling: the efficiency of perfectly divided work (the
# floor's tiles of kernel values) at each count, measured before each set
# in three rounds of every count, so that each set's efficiency can be
# read against what the machine gave at about the same time.
ceiling_code <- new.env()
has_ceiling <- load_thread_ceiling(ceiling_code)
ceiling_tiles <- if (has_ceiling) {
  # About half a second on one thread.
  probe <- max(ceiling_code$kernel_tiles_seconds(20L, 2000L, 1L), 1e-3)
  as.integer(max(1000, 2000 * 0.5 / probe))
}
machine_ceiling <- function() {
  if (!has_ceiling) return(rep(NA_real_, length(counts)))
  seconds <- matrix(replicate(3, vapply(counts, function(k)
    ceiling_code$kernel_tiles_seconds(20L, ceiling_tiles, as.integer(k)), double(1))),
    nrow = length(counts))
  t <- apply(seconds, 1, stats::median)
  t[1] / (counts * t)
}

work <- tempfile("osmir-threads-")
dir.create(work)
rows <- list()
for (name in sets) {
  set <- switch(name, spam = load_spam(), satellite = load_satellite(),
                letter = load_letter(), shuttle = load_shuttle(),
                twonorm = load_twonorm(100000),
                `twonorm-wide` = load_twonorm(20000, d = 200))
  set_file <- file.path(work, paste0(name, ".rds"))
  saveRDS(set, set_file)
  ceiling <- machine_ceiling()
  # The thread counts take turns, one training each per round, so that a
  # drift of the machine's speed over minutes falls on every count alike.
  # Every run's model is compared with the first run's on one thread.
  runs <- lapply(counts, function(k) list(times = numeric(), held = numeric()))
  same <- rep(TRUE, length(counts))
  reference <- NULL
  for (round in seq_len(reps)) {
    for (c in seq_along(counts)) {
      res <- callr::r(train_child, args = list(set_file, counts[c], 1L),
                      libpath = .libPaths())
      runs[[c]]$times <- c(runs[[c]]$times, res$times)
      runs[[c]]$held <- c(runs[[c]]$held, res$held)
      if (is.null(reference)) reference <- res$model
      same[c] <- same[c] && identical(res$model, reference)
    }
  }
  for (c in seq_along(counts)) {
    r <- runs[[c]]
    rows[[length(rows) + 1L]] <- data.frame(
      set = name, n_train = nrow(set$x_train), features = ncol(set$x_train),
      threads = counts[c], train_s = stats::median(r$times),
      held_s = stats::median(r$held),
      # Each run's two trainings follow each other in one process, so their
      # difference is taken run by run.
      check_s = stats::median(r$times - r$held),
      runs = paste(format(r$times, digits = 4), collapse = " "),
      same_model = same[c], nsv = length(reference$alpha),
      ceiling = ceiling[c], stringsAsFactors = FALSE)
    cat(sprintf("%-12s %2d threads: %7.3f s  (%s)  same model: %s\n", name,
                counts[c], stats::median(r$times), rows[[length(rows)]]$runs,
                rows[[length(rows)]]$same_model))
  }
}
unlink(work, recursive = TRUE)
results <- do.call(rbind, rows)
one <- ave(results$train_s, results$set, FUN = function(t) t[1])
results$speedup <- one / results$train_s
results$efficiency <- results$speedup / results$threads
# The exact check of every example (the difference from the finishing of
# the held examples alone) is the part made of long runs of kernel values.
# A check that the machine's drift hides (no longer than the held-only
# training) has no efficiency.
check_one <- ave(results$check_s, results$set, FUN = function(t) t[1])
results$check_efficiency <- ifelse(results$check_s > 0 & check_one > 0,
                                   check_one / (results$threads * results$check_s),
                                   NA_real_)
utils::write.csv(results, file.path(out_dir, "threads.csv"), row.names = FALSE)

lines <- c(
  "# osmirR thread scaling",
  "",
  sprintf("Written by bench/threads.R on %s.", format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
  "",
  sprintf("- machine: %d cores (%s); %s", info$cores, info$cpu, info$r),
  sprintf("- one training per run: radial kernel, the set's cost and gamma, tolerance 0.001, 256 MB cache, one epoch with the finishing over every example; median of %d rounds, in each round every thread count once, each run in a fresh R process; the machine may run other work at the same time", reps),
  "- efficiency: time on one thread over (threads x time on that many threads)",
  "- held-only s: the same training with the finishing of the held examples only; check s: the difference, the time of the exact check of every example (whole passes of kernel values over the training rows), and its efficiency",
  "- machine ceiling: the efficiency of perfectly divided work at that count (tiles of kernel values in a compiled loop, nothing shared, nothing serial), median of 3 rounds just before the set's runs: about the most any code could show then",
  "- a job of many trainings (the pairs of a many-class model on a pool of threads) scales on its own: bench/threads-jobs.md (bench/threads-jobs.R)",
  "")
for (name in unique(results$set)) {
  r <- results[results$set == name, ]
  lines <- c(lines, sprintf("## %s (%d training rows, %d features, %d support vectors)",
                            name, r$n_train[1], r$features[1], r$nsv[1]), "",
             "| threads | train s | speed-up | efficiency | held-only s | check s | check efficiency | machine ceiling | same model as 1 thread |",
             "|---|---|---|---|---|---|---|---|---|",
             sprintf("| %d | %.3f | %.2f | %.0f%% | %.3f | %.3f | %s | %s | %s |", r$threads, r$train_s,
                     r$speedup, 100 * r$efficiency, r$held_s, r$check_s,
                     ifelse(is.na(r$check_efficiency), "-",
                            sprintf("%.0f%%", 100 * r$check_efficiency)),
                     ifelse(is.na(r$ceiling), "-", sprintf("%.0f%%", 100 * r$ceiling)),
                     ifelse(r$same_model, "yes", "NO")), "")
}
# Speed-up against threads on log-log axes, with the line of perfect
# scaling and the line of 70% efficiency.
plot_threads <- function(results, file) {
  grDevices::png(file, width = 900, height = 650, res = 110)
  on.exit(grDevices::dev.off())
  sets <- unique(results$set)
  cols <- seq_along(sets) + 1L
  top <- max(results$threads)
  graphics::plot(range(results$threads), c(min(results$speedup, 0.5), top),
                 log = "xy", type = "n", xlab = "threads", ylab = "speed-up over one thread",
                 main = sprintf("osmirR training, %d cores", info$cores))
  graphics::lines(c(1, top), c(1, top), lty = 2, col = "grey40")
  graphics::lines(c(1, top), 0.7 * c(1, top), lty = 3, col = "grey40")
  for (k in seq_along(sets)) {
    r <- results[results$set == sets[k], ]
    graphics::lines(r$threads, r$speedup, type = "b", pch = 19, col = cols[k])
  }
  graphics::legend("topleft", c(sets, "perfect", "70% efficiency"),
                   col = c(cols, "grey40", "grey40"), lty = c(rep(1, length(sets)), 2, 3),
                   pch = c(rep(19, length(sets)), NA, NA), bty = "n")
}
plot_threads(results, file.path(out_dir, "threads.png"))
lines <- c(lines, "![speed-up against threads](threads.png)", "", "## Target", "",
           thread_target_lines(file.path(out_dir, "threads.csv"), ""), "")
writeLines(lines, file.path(out_dir, "threads.md"))
cat(sprintf("wrote %s\n", file.path(out_dir, "threads.md")))
