# Prediction on threads: the time per test row and support vector of
# osmirR's predict() on 1, 2, 4, 8 and 15 threads (at most the machine's
# cores), the parallel efficiency t(1) / (k t(k)), e1071's predict() on
# the same test rows in the same run, and the dot products from matrix
# products through R's BLAS (option osmirR.blas) against the direct loop
# on one thread and on all of them. Each setting runs in a fresh R process;
# the figure is the median of the repetitions. Every thread count must give
# the decisions of one thread bit for bit; the table says so, and how far
# the matrix products' decisions are from the direct loop's.
#
# Environment: BENCH_QUICK=1 (spam only, one repetition, into bench/quick/),
# BENCH_REPS=k, BENCH_SETS=a,b, BENCH_THREADS=1,2,4, BENCH_OUT=dir.
# BENCH_ALT_BLAS=dir adds the matrix products under another BLAS: the
# directory holds its libblas.so.3 (for example OpenBLAS unpacked from its
# Debian package), which those children load in place of R's own through
# R_LD_LIBRARY_PATH, with OPENBLAS_NUM_THREADS=1 so that a thread of
# osmirR is one thread.

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
source(file.path(bench_dir, "report.R"))

quick <- env("BENCH_QUICK", "0") != "0"
reps <- as.integer(env("BENCH_REPS", if (quick) "1" else "5"))
info <- machine_info()
counts <- thread_counts(info)
all_threads <- max(counts)
sets <- strsplit(env("BENCH_SETS", if (quick) "spam" else "letter,spam,shuttle,satellite"), ",")[[1]]
out_dir <- env("BENCH_OUT", if (quick) file.path(bench_dir, "quick") else bench_dir)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
alt_blas <- env("BENCH_ALT_BLAS", "")
blas_in_use <- function() {
  sub("^BLAS:\\s*", "", grep("^BLAS", utils::capture.output(print(utils::sessionInfo())),
                             value = TRUE)[1])
}
blas <- blas_in_use()

# One child: reps timings of class predictions of the test rows by one
# contender, each the mean of as many predictions as fill about a quarter
# of a second (short predictions are below the clock's resolution and
# the machine's noise otherwise), then (untimed) the decision values to
# compare across settings.
predict_child <- function(file, contender, threads, products, reps, blas_in_use) {
  # The packages whose predict() methods the models need.
  suppressPackageStartupMessages({
    library(osmirR)
    library(e1071)
  })
  work <- readRDS(file)
  options(osmirR.blas = products)
  run <- if (contender == "e1071") {
    function() stats::predict(work$e1071, work$x_test)
  } else {
    function() stats::predict(work$osmir, work$x_test, threads = threads)
  }
  # The warm-up loads the code, touches the memory and sizes the runs.
  once <- system.time(run())[["elapsed"]]
  inner <- max(1L, as.integer(ceiling(0.25 / max(once, 1e-3))))
  times <- numeric(reps)
  for (r in seq_len(reps)) {
    times[r] <- system.time(for (i in seq_len(inner)) run())[["elapsed"]] / inner
  }
  decision <- if (contender == "osmirR") {
    stats::predict(work$osmir, work$x_test, type = "decision", threads = threads)
  }
  list(times = times, decision = unname(decision), blas = blas_in_use())
}

work_dir <- tempfile("osmir-predict-")
dir.create(work_dir)
rows <- list()
for (name in sets) {
  set <- switch(name, spam = load_spam(), satellite = load_satellite(),
                letter = load_letter(), shuttle = load_shuttle())
  set.seed(1)
  osmir_model <- osmirR::osmir(set$x_train, factor(set$y_train), kernel = "radial",
                               cost = set$cost, gamma = set$gamma, scale = FALSE,
                               tolerance = 0.001, cachesize = 256L)
  e1071_model <- e1071::svm(set$x_train, factor(set$y_train), type = "C-classification",
                            kernel = "radial", cost = set$cost, gamma = set$gamma,
                            tolerance = 0.001, cachesize = 256, scale = FALSE,
                            fitted = FALSE)
  file <- file.path(work_dir, paste0(name, ".rds"))
  saveRDS(list(x_test = set$x_test, osmir = osmir_model, e1071 = e1071_model), file)

  # Side by side, in this order: e1071, then osmirR by thread count, the
  # matrix products beside the direct loop on one and on all threads.
  setting <- function(contender, threads, products = FALSE, alt = FALSE) {
    list(contender = contender, threads = threads, products = products, alt = alt)
  }
  settings <- list(setting("e1071", 1L))
  for (k in counts) {
    settings[[length(settings) + 1L]] <- setting("osmirR", k)
    if (k %in% c(1L, all_threads)) {
      settings[[length(settings) + 1L]] <- setting("osmirR", k, TRUE)
      if (nzchar(alt_blas)) {
        settings[[length(settings) + 1L]] <- setting("osmirR", k, TRUE, TRUE)
      }
    }
  }
  # The decisions of one thread, for each way of forming kernel values.
  references <- list()
  for (s in settings) {
    child_env <- callr::rcmd_safe_env()
    if (s$alt) {
      child_env <- c(child_env, OPENBLAS_NUM_THREADS = "1",
                     R_LD_LIBRARY_PATH = paste(alt_blas, file.path(R.home(), "lib"),
                                               "/usr/lib/x86_64-linux-gnu", sep = ":"))
    }
    res <- callr::r(predict_child,
                    args = list(file, s$contender, s$threads, s$products, reps, blas_in_use),
                    libpath = .libPaths(), env = child_env)
    nsv <- if (s$contender == "e1071") e1071_model$tot.nSV else osmir_model$tot.nSV
    key <- paste(s$products, s$alt)
    if (s$contender == "osmirR" && s$threads == 1L) references[[key]] <- res$decision
    t <- stats::median(res$times)
    same <- if (s$contender == "osmirR") identical(res$decision, references[[key]]) else NA
    direct <- references[["FALSE FALSE"]]
    deviation <- if (s$contender == "osmirR") {
      max(abs(res$decision - direct) / pmax(abs(direct), 1e-300))
    } else NA_real_
    rows[[length(rows) + 1L]] <- data.frame(
      set = name, n_test = nrow(set$x_test), features = ncol(set$x_test),
      contender = s$contender,
      kernel_values = if (s$products) "BLAS products" else "direct loop",
      blas = if (s$products) res$blas else "-",
      threads = s$threads, nsv = nsv, predict_s = t,
      ns_per_value = 1e9 * t / (nrow(set$x_test) * nsv),
      runs = paste(format(res$times, digits = 4), collapse = " "),
      same_as_1_thread = same, max_rel_difference = deviation,
      stringsAsFactors = FALSE)
    r <- rows[[length(rows)]]
    cat(sprintf("%-10s %-7s %-13s %2d threads: %7.4f s  %6.2f ns/value  (%s)  same: %s\n",
                name, s$contender, r$kernel_values, s$threads, t, r$ns_per_value, r$runs, same))
  }
}
unlink(work_dir, recursive = TRUE)
results <- do.call(rbind, rows)

# Speed-up and efficiency against the direct loop on one thread; the ratio
# to e1071 per test row and support vector.
results$speedup <- NA_real_
results$efficiency <- NA_real_
results$vs_e1071 <- NA_real_
for (name in unique(results$set)) {
  here <- results$set == name
  one <- results$predict_s[here & results$contender == "osmirR" &
                             results$kernel_values == "direct loop" & results$threads == 1L]
  e1071 <- results$ns_per_value[here & results$contender == "e1071"]
  mine <- here & results$contender == "osmirR"
  results$speedup[mine] <- one / results$predict_s[mine]
  results$efficiency[mine] <- results$speedup[mine] / results$threads[mine]
  results$vs_e1071[mine] <- results$ns_per_value[mine] / e1071
}
utils::write.csv(results, file.path(out_dir, "predict.csv"), row.names = FALSE)

pct <- function(x) ifelse(is.na(x), "-", sprintf("%.0f%%", 100 * x))
lines <- c(
  "# osmirR prediction on threads",
  "",
  sprintf("Written by bench/predict.R on %s (commit %s).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), info$commit),
  "",
  sprintf("- machine: %d cores (%s); %s; BLAS: %s", info$cores, info$cpu, info$r, blas),
  sprintf("- osmirR %s, e1071 %s", info$osmirR, info$e1071),
  "- one model per set (radial kernel, the set's cost and gamma, tolerance 0.001, no rescaling) for each package; the time is `predict()` of the classes of every test row",
  sprintf("- median of %d runs after a warm-up, each run the mean of as many predictions as fill about 0.25 s; each setting in a fresh R process, the settings side by side in one run; the machine may run other work at the same time", reps),
  "- ns/value: time over (test rows x the package's own support vectors); efficiency: time on one thread (direct loop) over (threads x time)",
  "- BLAS products: the dot products of a chunk of 64 test rows with every support vector from one `dgemm` (option `osmirR.blas = TRUE`), then the same kernel formula; a BLAS named in brackets is another one loaded in place of R's own for that run (single-threaded: OPENBLAS_NUM_THREADS=1)",
  "- same as 1 thread: the decision values identical bit for bit to those of one thread formed the same way (same kernel values, same BLAS); max rel. difference: the largest relative difference to the decision values of the direct loop on one thread",
  "")
for (name in unique(results$set)) {
  r <- results[results$set == name, ]
  lines <- c(lines, sprintf("## %s (%d test rows, %d features; osmirR %d, e1071 %d support vectors)",
                            name, r$n_test[1], r$features[1],
                            r$nsv[r$contender == "osmirR"][1], r$nsv[r$contender == "e1071"][1]), "",
             "| contender | kernel values | threads | predict s | ns/value | speed-up | efficiency | vs e1071 per value | same as 1 thread | max rel. difference |",
             "|---|---|---|---|---|---|---|---|---|---|",
             sprintf("| %s | %s | %d | %.4f | %.2f | %s | %s | %s | %s | %s |",
                     r$contender,
                     ifelse(r$contender == "e1071", "-",
                            ifelse(r$blas %in% c("-", blas), r$kernel_values,
                                   paste0(r$kernel_values, " (", basename(dirname(r$blas)), ")"))),
                     r$threads, r$predict_s, r$ns_per_value,
                     ifelse(is.na(r$speedup), "-", sprintf("%.2f", r$speedup)),
                     pct(r$efficiency),
                     ifelse(is.na(r$vs_e1071), "-", sprintf("%.2f", r$vs_e1071)),
                     ifelse(is.na(r$same_as_1_thread), "-",
                            ifelse(r$same_as_1_thread, "yes", "NO")),
                     ifelse(is.na(r$max_rel_difference), "-",
                            formatC(r$max_rel_difference, format = "g", digits = 2))), "")
}
# What wins where: the matrix products' time over the direct loop's on one
# thread and on all of them, under R's BLAS and the other one.
ratio <- function(r, threads, alt) {
  direct <- r$predict_s[r$kernel_values == "direct loop" & r$threads == threads]
  products <- r$predict_s[r$kernel_values == "BLAS products" & r$threads == threads &
                            (r$blas != blas) == alt]
  if (length(direct) == 1L && length(products) == 1L) sprintf("%.2f", products / direct) else "-"
}
lines <- c(lines, "## Matrix products against the direct loop",
           "",
           "Time of the BLAS products over that of the direct loop (below 1: the products win).",
           "",
           sprintf("| set | R's BLAS, 1 thread | R's BLAS, %d threads | other BLAS, 1 thread | other BLAS, %d threads |",
                   all_threads, all_threads),
           "|---|---|---|---|---|")
for (name in unique(results$set)) {
  r <- results[results$set == name & results$contender == "osmirR", ]
  lines <- c(lines, sprintf("| %s | %s | %s | %s | %s |", name, ratio(r, 1L, FALSE),
                            ratio(r, all_threads, FALSE), ratio(r, 1L, TRUE),
                            ratio(r, all_threads, TRUE)))
}
lines <- c(lines, "")
writeLines(lines, file.path(out_dir, "predict.md"))
cat(sprintf("wrote %s\n", file.path(out_dir, "predict.md")))
