# Cascade training, measured: osmir_cascade() with P = 1, 2, 4 and 8 parts
# against one training in one process, side by side in one run, on
# mlbench's twonorm with 200k training rows and on the largest real set of
# the benchmark (Shuttle, 43500 training rows). P = 2, 4, 8 run on a
# plan(cluster) of P local R processes that read their parts from .rds
# files themselves (standing in for several machines); P = 4 also on
# plan(multisession, workers = 4) with the parts shipped from memory.
# Every run gets the same standardised data, split, settings and seed.
# Memory per worker is the peak resident size of each cluster process.
#
# Environment: BENCH_QUICK=1 (twonorm 20k and Shuttle, P up to 4),
# BENCH_OUT=dir (default bench/). Writes cascade.md, cascade.csv and
# cascade.png.

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
library(osmirR)
quick <- nzchar(Sys.getenv("BENCH_QUICK", "")) && Sys.getenv("BENCH_QUICK") != "0"
out_dir <- Sys.getenv("BENCH_OUT", "")
if (!nzchar(out_dir)) out_dir <- if (quick) file.path(bench_dir, "quick") else bench_dir
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
counts <- if (quick) c(1L, 2L, 4L) else c(1L, 2L, 4L, 8L)
cores <- parallel::detectCores()
`%||%` <- function(a, b) if (is.null(a)) b else a
load_text <- function() paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")
load_before <- load_text()

# Peak and current resident size of this process in MB (Linux).
memory_mb <- function() {
  status <- readLines("/proc/self/status")
  value <- function(key) {
    as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", key, ":"), status, value = TRUE))) / 1024
  }
  c(peak = value("VmHWM"), now = value("VmRSS"))
}

sets <- list(
  twonorm = function() load_twonorm(if (quick) 20000 else 200000),
  shuttle = function() {
    s <- load_shuttle()
    s$y_train <- factor(s$y_train)
    s$y_test <- factor(s$y_test)
    s
  })

rows <- list()
work <- tempfile("osmir-cascade-")
dir.create(work)
for (name in names(sets)) {
  set <- sets[[name]]()
  set$y_train <- factor(set$y_train)
  set$y_test <- factor(set$y_test, levels = levels(set$y_train))
  cat(sprintf("%s: %d training rows, %d test rows, %d columns\n", set$name,
              nrow(set$x_train), nrow(set$x_test), ncol(set$x_train)))
  accuracy <- function(model) 100 * mean(predict(model, set$x_test) == set$y_test)
  record <- function(label, parts, workers, plan, seconds, model, memory = c(NA, NA)) {
    r <- data.frame(set = set$name, run = label, parts = parts, workers = workers,
                    plan = plan, seconds = seconds, accuracy = accuracy(model),
                    svs = model$tot.nSV, rounds = model$cascade$rounds %||% 0L,
                    new = paste(model$cascade$new %||% integer(), collapse = "/"),
                    worker_base_mb = memory[[1]], worker_peak_mb = memory[[2]],
                    stringsAsFactors = FALSE)
    cat(sprintf("  %-34s %8.2f s  acc %6.2f%%  SVs %6d  rounds %s (%s)  worker peak %s MB\n",
                label, seconds, r$accuracy, r$svs, r$rounds, r$new,
                format(round(memory[[2]]))))
    rows[[length(rows) + 1L]] <<- r
  }
  train_single <- function() {
    set.seed(1)
    osmir(set$x_train, set$y_train, cost = set$cost, gamma = set$gamma, scale = FALSE,
          threads = 1L)
  }
  # One process: the ordinary training and osmir_cascade(parts = 1).
  future::plan(future::sequential)
  seconds <- system.time(single <- train_single())[["elapsed"]]
  record("one process, osmir()", 1L, 1L, "sequential", seconds, single)

  # The parts as files, one split for every P.
  for (parts in counts[counts > 1L]) {
    set.seed(99)
    part_of <- sample(rep_len(seq_len(parts), nrow(set$x_train)))
    paths <- file.path(work, sprintf("%s-%d-%d.rds", set$name, parts, seq_len(parts)))
    for (p in seq_len(parts)) {
      keep <- part_of == p
      saveRDS(list(x = set$x_train[keep, , drop = FALSE], y = set$y_train[keep]), paths[[p]])
    }
    cluster <- parallel::makePSOCKcluster(parts)
    parallel::clusterEvalQ(cluster, {
      library(osmirR)
      NULL
    })
    base <- parallel::clusterCall(cluster, memory_mb)
    future::plan(future::cluster, workers = cluster)
    set.seed(1)
    seconds <- system.time(
      model <- osmir_cascade(as.list(paths), cost = set$cost, gamma = set$gamma,
                             scale = FALSE))[["elapsed"]]
    peak <- parallel::clusterCall(cluster, memory_mb)
    future::plan(future::sequential)
    parallel::stopCluster(cluster)
    record(sprintf("cascade P = %d, cluster, files", parts), parts, parts, "cluster", seconds,
           model, c(max(vapply(base, `[[`, 0, "peak")), max(vapply(peak, `[[`, 0, "peak"))))
    if (parts == 4L) {
      future::plan(future::multisession, workers = 4)
      invisible(future::value(lapply(1:4, function(i) future::future(loadNamespace("osmirR")))))
      set.seed(1)
      seconds <- system.time(
        model <- osmir_cascade(set$x_train, set$y_train, parts = 4, cost = set$cost,
                               gamma = set$gamma, scale = FALSE))[["elapsed"]]
      future::plan(future::sequential)
      record("cascade P = 4, multisession, memory", 4L, 4L, "multisession", seconds, model)
    }
  }
  set.seed(1)
  seconds <- system.time(
    one <- osmir_cascade(set$x_train, set$y_train, parts = 1, cost = set$cost,
                         gamma = set$gamma, scale = FALSE))[["elapsed"]]
  record("cascade P = 1 (one process)", 1L, 1L, "sequential", seconds, one)
}
unlink(work, recursive = TRUE)
load_after <- load_text()
results <- do.call(rbind, rows)
utils::write.csv(results, file.path(out_dir, "cascade.csv"), row.names = FALSE)

# Speed-up over the one-process training, per set and P.
grDevices::png(file.path(out_dir, "cascade.png"), width = 720, height = 480)
plot(NULL, xlim = c(1, max(counts)), ylim = c(0, max(counts)), log = "",
     xlab = "parts P (= workers)", ylab = "speed-up over one process",
     main = sprintf("osmir_cascade(), plan(cluster) of local processes, %d cores", cores))
abline(0, 1, lty = 3)
abline(h = 2.5, lty = 2, col = "grey50")
colours <- c("firebrick", "steelblue")
for (s in seq_along(unique(results$set))) {
  name <- unique(results$set)[[s]]
  r <- results[results$set == name, ]
  single <- r$seconds[r$run == "one process, osmir()"]
  r <- r[r$plan == "cluster" | r$run == "cascade P = 1 (one process)", ]
  r <- r[order(r$parts), ]
  lines(r$parts, single / r$seconds, type = "b", col = colours[[s]], pch = 19)
}
legend("topleft", legend = c(unique(results$set), "P x", "0.4x time (2.5x speed-up)"),
       col = c(colours[seq_along(unique(results$set))], "black", "grey50"),
       lty = c(rep(1, length(unique(results$set))), 3, 2), bty = "n")
grDevices::dev.off()

lines <- c("# Cascade training", "",
           sprintf(paste("Measured %s on a machine with %d cores (load average before the run: %s;",
                         "after: %s; other work ran beside it), R %s. One thread per training;",
                         "radial kernel, cost and gamma as in the main benchmark, standardised",
                         "data, `scale = FALSE`, tolerance 0.001, 256 MB cache, `set.seed(1)`",
                         "before every training, one run each. The one-process training is",
                         "`osmir()` under `plan(sequential)`; P = 2, 4, 8 run on",
                         "`plan(cluster)` of P local R processes that read their parts from",
                         ".rds files (one random split per P), and P = 4 also on",
                         "`plan(multisession, workers = 4)` with the rows shipped from memory.",
                         "Worker memory is the largest peak resident size of the cluster's",
                         "processes (`VmHWM`), before the run (R with osmirR loaded) and",
                         "after it."),
                   format(Sys.Date()), cores, load_before, load_after, getRversion()), "",
           "| set | run | time s | x one process | accuracy % | SVs | feedback rounds (rows added per round) | worker MB before / peak |",
           "|---|---|---|---|---|---|---|---|")
for (name in unique(results$set)) {
  r <- results[results$set == name, ]
  single <- r[r$run == "one process, osmir()", ]
  for (i in seq_len(nrow(r))) {
    lines <- c(lines, sprintf("| %s | %s | %.2f | %.2f | %.2f | %d | %s | %s |", name, r$run[i],
                              r$seconds[i], r$seconds[i] / single$seconds, r$accuracy[i],
                              r$svs[i], if (r$rounds[i] > 0) sprintf("%d (%s)", r$rounds[i], r$new[i]) else "-",
                              if (is.na(r$worker_peak_mb[i])) "-" else
                                sprintf("%.0f / %.0f", r$worker_base_mb[i], r$worker_peak_mb[i])))
  }
}
lines <- c(lines, "", "## Targets (4 workers on one machine)", "")
for (name in unique(results$set)) {
  r <- results[results$set == name, ]
  single <- r[r$run == "one process, osmir()", ]
  for (plan in c("cluster", "multisession")) {
    c4 <- r[r$parts == 4L & r$plan == plan, ]
    if (!nrow(c4)) next
    ratio <- c4$seconds / single$seconds
    lines <- c(lines, sprintf(
      "- %s, %s: time %.2fx (target at most 0.4x: %s), accuracy %+.2f points (within 0.3: %s), support vectors %+.1f%% (within 5%%: %s).",
      name, plan, ratio, if (ratio <= 0.4) "met" else "not met",
      c4$accuracy - single$accuracy, if (abs(c4$accuracy - single$accuracy) <= 0.3) "met" else "not met",
      100 * (c4$svs / single$svs - 1), if (abs(c4$svs / single$svs - 1) <= 0.05) "met" else "not met"))
  }
}
lines <- c(lines, "", "The speed-up for P = 1, 2, 4, 8 is plotted in `cascade.png`.")
writeLines(lines, file.path(out_dir, "cascade.md"))
cat("wrote", file.path(out_dir, "cascade.md"), "\n")
