# Continued learning, measured: a model trained on A and continued on B
# against one trained on A and B together, where B is a tenth of A, on
# kernlab's spam (two classes) and mlbench's letter recognition (26
# classes), in time and in kernel evaluations (the models count them). One
# R process; the training on all rows and the continuation run in turns,
# the least of BENCH_REPS (default 5) runs each (the continuations of a
# continued model: medians); writes
# continue.md into BENCH_OUT (default bench/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
library(osmirR)
quick <- nzchar(Sys.getenv("BENCH_QUICK", "")) && Sys.getenv("BENCH_QUICK") != "0"
reps <- as.integer(Sys.getenv("BENCH_REPS", if (quick) "1" else "5"))
out_dir <- Sys.getenv("BENCH_OUT", "")
if (!nzchar(out_dir)) out_dir <- if (quick) file.path(bench_dir, "quick") else bench_dir
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

sets <- list(
  spam = function() {
    d <- package_data("spam", "kernlab")
    split_set("spam", d[, -58], d$type, 3000, 12, cost = 1, gamma = 1 / 57, note = "")
  },
  "letter-26" = function() {
    d <- package_data("LetterRecognition", "mlbench")
    split_set("letter-26", d[, -1], d$lettr, 15000, 11, cost = 1, gamma = 1 / 16, note = "")
  })
if (quick) sets <- sets["spam"]

rows <- list()
load <- numeric()
for (name in names(sets)) {
  set <- sets[[name]]()
  n <- nrow(set$x_train)
  a <- seq_len(round(n * 10 / 11))
  b <- setdiff(seq_len(n), a)
  fit <- function(rows) osmir(set$x_train[rows, ], set$y_train[rows], gamma = set$gamma,
                              cost = set$cost, scale = FALSE, threads = 1L)
  set.seed(1)
  part <- fit(a)
  # The training on all rows and the continuation in turns, so that both
  # meet the same load; the least of the runs of each.
  full <- list(seconds = Inf)
  continued <- list(seconds = Inf)
  for (r in seq_len(reps)) {
    set.seed(r)
    seconds <- system.time(value <- fit(seq_len(n)))[["elapsed"]]
    if (seconds < full$seconds) full <- list(value = value, seconds = seconds)
    set.seed(r)
    seconds <- system.time(value <- osmir_continue(part, set$x_train[b, ], set$y_train[b],
                                                   threads = 1L))[["elapsed"]]
    if (seconds < continued$seconds) continued <- list(value = value, seconds = seconds)
  }
  load <- c(load, utils::read.table("/proc/loadavg")[[1]])
  # A model that was itself continued holds its live training (two
  # classes): A in two steps, the first 9/10 of it and then the rest, and
  # on to B from that live training, or from the same model read back from
  # a file, which starts warm. Each run takes a fresh copy, as the first
  # continuation takes the live training over.
  a1 <- a[seq_len(round(length(a) * 9 / 10))]
  a2 <- setdiff(a, a1)
  steps <- function() {
    set.seed(1)
    first <- fit(a1)
    osmir_continue(first, set$x_train[a2, ], set$y_train[a2], threads = 1L)
  }
  path <- tempfile(fileext = ".rds")
  chained <- lapply(c(live = TRUE, warm = FALSE), function(live) {
    times <- numeric(reps)
    for (r in seq_len(reps)) {
      start <- steps()
      if (!live) {
        saveRDS(start, path)
        start <- readRDS(path)
      }
      set.seed(r)
      times[r] <- system.time(value <- osmir_continue(start, set$x_train[b, ], set$y_train[b],
                                                      threads = 1L))[["elapsed"]]
    }
    list(seconds = stats::median(times), live = !is.null(start$live),
         evaluations = value$kernel_evaluations - start$kernel_evaluations)
  })
  unlink(path)
  accuracy <- function(model) 100 * mean(predict(model, set$x_test) == set$y_test)
  rows[[name]] <- data.frame(set = name, a = length(a), b = length(b),
                             full_s = full$seconds, continue_s = continued$seconds,
                             full_acc = accuracy(full$value), part_acc = accuracy(part),
                             continue_acc = accuracy(continued$value),
                             full_kernel_evaluations = full$value$kernel_evaluations,
                             # A continued model counts every training that
                             # made it; the continuation's own are the rest.
                             continue_kernel_evaluations = continued$value$kernel_evaluations -
                               part$kernel_evaluations,
                             chained_live = chained$live$live,
                             chained_live_s = chained$live$seconds,
                             chained_warm_s = chained$warm$seconds,
                             chained_live_kernel_evaluations = chained$live$evaluations,
                             chained_warm_kernel_evaluations = chained$warm$evaluations)
  print(rows[[name]])
}
results <- do.call(rbind, rows)
lines <- c("# Continued learning", "",
           sprintf("Measured %s on a machine with %d cores (shared with other builds and test runs at the time: load average %s after each set), one thread, sequential future plan, one R process; the training on all rows and the continuation in turns, the least of %d runs each. A model trained on A (10/11 of the training rows) is continued on B (the other 1/11) with `osmir_continue()`, against a training on A and B together; radial kernel, standardised data, `scale = FALSE`.",
                   format(Sys.Date()), parallel::detectCores(),
                   paste(sprintf("%.1f", load), collapse = " / "), reps), "",
           "Kernel evaluations are those each training made, as the models record them (`kernel_evaluations`; for the continuation, the continued model's count less that of the model on A).", "",
           "| set | rows A + B | all rows: train s | continue on B: s | x all | kernel evaluations all / continue on B | x all | accuracy % all / A only / continued | target |",
           "|---|---|---|---|---|---|---|---|---|")
count <- function(x) formatC(x, format = "f", digits = 0, big.mark = ",")
for (i in seq_len(nrow(results))) {
  r <- results[i, ]
  ok <- r$continue_s / r$full_s <= 0.3 && abs(r$continue_acc - r$full_acc) <= 0.3
  lines <- c(lines, sprintf("| %s | %d + %d | %.3f | %.3f | %.2f | %s / %s | %.2f | %.2f / %.2f / %.2f | %s |",
                            r$set, r$a, r$b, r$full_s, r$continue_s, r$continue_s / r$full_s,
                            count(r$full_kernel_evaluations),
                            count(r$continue_kernel_evaluations),
                            r$continue_kernel_evaluations / r$full_kernel_evaluations,
                            r$full_acc, r$part_acc, r$continue_acc,
                            if (ok) "met" else "not met"))
}
lines <- c(lines, "", "Target: continuing costs at most 0.3x the training on all rows, at accuracy within 0.3 points of it.",
           "", "## A continuation of a continued model", "",
           "A model trained on 9/10 of A and continued on the rest of A, then continued on B: from its live training (its kernel cache and solver kept from the last continuation; two classes only) or, read back from a file, warm from its support vectors. Medians of as many runs; seconds and kernel evaluations of the continuation on B.", "",
           "| set | live training | from it: s | read back (warm): s | x warm | kernel evaluations live / warm | x all rows |",
           "|---|---|---|---|---|---|---|")
for (i in seq_len(nrow(results))) {
  r <- results[i, ]
  lines <- c(lines, sprintf("| %s | %s | %.3f | %.3f | %.2f | %s / %s | %.2f |",
                            r$set, if (r$chained_live) "yes" else "none (many classes)",
                            r$chained_live_s, r$chained_warm_s,
                            r$chained_live_s / r$chained_warm_s,
                            count(r$chained_live_kernel_evaluations),
                            count(r$chained_warm_kernel_evaluations),
                            r$chained_live_s / r$full_s))
}
writeLines(lines, file.path(out_dir, "continue.md"))
utils::write.csv(results, file.path(out_dir, "continue.csv"), row.names = FALSE)
cat("wrote", file.path(out_dir, "continue.md"), "\n")
