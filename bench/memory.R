# Memory of a many-class training against e1071's svm(): letter with its
# 26 classes (15000 training rows, 16 features, 325 pairs) and Satellite
# with its 6 (4500 rows, 36 features, 15 pairs), on the splits, settings
# and standardised data of bench/classes.R (radial kernel, tolerance
# 0.001, cache 256 MB, `scale = FALSE`, e1071 `fitted = FALSE`). osmirR
# runs on one thread and on every core; both also scale the rows
# themselves (`scale = TRUE`, the default of both) on one thread.
#
# Each measurement is one training in a fresh R process. The process
# reads its data set first, then loads the contender's package, collects
# R's garbage and reads its resident memory (VmRSS of /proc/self/status):
# the "loaded" session. After one training it reads VmHWM, the highest
# resident memory the process has had. VmHWM covers the whole process (R's
# heap, every library's heap, the threads' stacks and heaps, the mapped
# code), so the peak includes the session, and the growth (peak minus
# loaded) is what the training added at its highest point. R's own part of
# it is gc()'s "max used" of R's heap (vector and cons cells) during the
# training, less what was in use before. The contenders take turns round
# by round; each figure is the least of its rounds (other work on the
# machine does not change memory, but heap layouts vary a little).
#
# Environment: BENCH_QUICK=1 (Satellite only, one round, into
# bench/quick/), BENCH_REPS=k rounds (default 3), BENCH_OUT=dir (default
# bench/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
source(file.path(bench_dir, "report.R"))
Sys.setenv(BENCH_CHILD = "1")
source(file.path(bench_dir, "classes.R"))  # the many-class sets
Sys.unsetenv("BENCH_CHILD")

quick <- env("BENCH_QUICK", "0") != "0"
reps <- as.integer(env("BENCH_REPS", if (quick) "1" else "3"))
info <- machine_info()
out_dir <- env("BENCH_OUT", if (quick) file.path(bench_dir, "quick") else bench_dir)
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

# One child: the set, the package, the loaded session's memory, one
# training and the process's peak. Megabytes are 2^20 bytes.
memory_child <- function(set_file, who, threads, scale = FALSE) {
  status_mb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024
  }
  set <- readRDS(set_file)
  start <- status_mb("VmRSS")
  loadNamespace(if (who == "e1071") "e1071" else "osmirR")
  # R's heap in megabytes: cells in use now, or the most used since the
  # last reset (gc()'s columns 2 and 6, vector and cons cells).
  before <- gc(reset = TRUE)
  loaded <- status_mb("VmRSS")
  loaded_hwm <- status_mb("VmHWM")
  model <- if (who == "e1071") {
    e1071::svm(set$x_train, set$y_train, type = "C-classification", kernel = "radial",
               cost = set$cost, gamma = set$gamma, tolerance = 0.001,
               cachesize = 256, scale = scale, fitted = FALSE)
  } else {
    set.seed(1)
    osmirR::osmir(set$x_train, set$y_train, kernel = "radial", cost = set$cost,
                  gamma = set$gamma, scale = scale, tolerance = 0.001,
                  cachesize = 256L, threads = threads)
  }
  peak <- status_mb("VmHWM")
  after <- gc()
  list(start = start, loaded = loaded, loaded_hwm = loaded_hwm, peak = peak,
       after = status_mb("VmRSS"),
       r_heap_growth = sum(after[, 6]) - sum(before[, 2]),
       model_mb = as.numeric(utils::object.size(model)) / 2^20,
       nsv = model$tot.nSV)
}

run <- function() {
  stopifnot(requireNamespace("callr", quietly = TRUE))
  work <- tempfile("osmir-memory-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  sets <- if (quick) list(load_satellite6()) else list(load_letter26(), load_satellite6())
  contenders <- list(list(key = "osmir", name = "osmirR, 1 thread", who = "osmir", threads = 1L),
                     list(key = "osmir_all", name = sprintf("osmirR, %d threads", info$cores),
                          who = "osmir", threads = info$cores),
                     list(key = "e1071", name = "e1071 svm()", who = "e1071", threads = 1L),
                     # The rows scaled by the package, as by default.
                     list(key = "osmir_scaled", name = "osmirR, 1 thread, scale = TRUE",
                          who = "osmir", threads = 1L, scale = TRUE),
                     list(key = "e1071_scaled", name = "e1071 svm(), scale = TRUE",
                          who = "e1071", threads = 1L, scale = TRUE))
  # Another build of osmirR side by side (the code before a change), from
  # the library BENCH_BASE_LIB.
  base_lib <- env("BENCH_BASE_LIB", "")
  if (nzchar(base_lib)) {
    contenders <- c(contenders, list(
      list(key = "base", name = "osmirR before, 1 thread", who = "osmir", threads = 1L,
           lib = base_lib),
      list(key = "base_all", name = sprintf("osmirR before, %d threads", info$cores),
           who = "osmir", threads = info$cores, lib = base_lib),
      list(key = "base_scaled", name = "osmirR before, 1 thread, scale = TRUE", who = "osmir",
           threads = 1L, scale = TRUE, lib = base_lib)))
  }
  jobs <- list()
  for (set in sets) {
    set_file <- file.path(work, paste0(set$name, ".rds"))
    saveRDS(set, set_file)
    for (c in contenders) jobs[[length(jobs) + 1L]] <- c(c, list(set = set$name, file = set_file,
                                                                 rows = nrow(set$x_train),
                                                                 classes = nlevels(set$y_train)))
  }
  loads <- numeric()
  best <- vector("list", length(jobs))
  for (round in seq_len(reps)) {
    for (j in seq_along(jobs)) {
      job <- jobs[[j]]
      loads <- c(loads, as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1]))
      res <- callr::r(memory_child, args = list(job$file, job$who, job$threads,
                                                isTRUE(job$scale)),
                      libpath = c(job$lib, .libPaths()))
      cat(sprintf("  round %d %-12s %-20s loaded %6.1f  peak %6.1f  growth %6.1f MB\n", round,
                  job$set, job$name, res$loaded, res$peak, res$peak - res$loaded))
      res$growth <- res$peak - res$loaded
      if (is.null(best[[j]])) {
        best[[j]] <- res
      } else {
        for (part in names(res)) best[[j]][[part]] <- min(best[[j]][[part]], res[[part]])
      }
    }
  }
  rows <- lapply(seq_along(jobs), function(j) {
    job <- jobs[[j]]
    b <- best[[j]]
    data.frame(set = job$set, contender = job$name, key = job$key, threads = job$threads,
               scale = isTRUE(job$scale),
               rows = job$rows, classes = job$classes, start_mb = b$start,
               loaded_mb = b$loaded, peak_mb = b$peak, growth_mb = b$growth,
               r_heap_growth_mb = b$r_heap_growth, after_mb = b$after,
               model_mb = b$model_mb, nsv = b$nsv, stringsAsFactors = FALSE)
  })
  results <- do.call(rbind, rows)
  utils::write.csv(results, file.path(out_dir, "memory.csv"), row.names = FALSE)
  write_memory_report(results, range(loads), file.path(out_dir, "memory.md"))
  cat("wrote", file.path(out_dir, "memory.md"), "\n")
}

write_memory_report <- function(results, loads, path) {
  f1 <- function(x) sprintf("%.1f", x)
  lines <- c("# Memory of a many-class training",
             "",
             sprintf(paste("Measured %s on a machine with %d cores (load %.1f to %.1f), commit %s, %s.",
                           "Every figure is one training in a fresh R process; %d rounds, the",
                           "contenders in turns, each figure the least of its rounds.",
                           "Megabytes are 2^20 bytes."),
                     format(Sys.Date()), info$cores, loads[1], loads[2], info$commit,
                     info$r, reps),
             "",
             "What is counted:",
             "",
             "- **loaded**: resident memory (VmRSS) after the data set is read, the package loaded and R's garbage collected, before the training.",
             "- **peak**: the process's highest resident memory (VmHWM) read after the training. It covers the whole process: the session, R's heap, every library's heap, the threads.",
             "- **growth**: peak minus loaded, what the training added at its highest.",
             "- **R heap**: the most R's heap held during the training (gc()'s \"max used\") less what it held before: the R-level part of the growth.",
             "- **start**: resident memory of the session with the data set, before the package is loaded.",
             "",
             if (any(results$key %in% c("base", "base_all")))
               c(sprintf("\"osmirR before\": the build of %s, in the same run.", env("BENCH_BASE_NAME", "another commit")), ""))
  for (set in unique(results$set)) {
    d <- results[results$set == set, ]
    lines <- c(lines,
               sprintf("## %s (%d classes, %d training rows)", set, d$classes[1], d$rows[1]), "",
               "| contender | start MB | loaded MB | peak MB | peak x e1071 | growth MB | growth x e1071 | R heap MB | model MB | SVs |",
               "|---|---|---|---|---|---|---|---|---|---|")
    for (i in seq_len(nrow(d))) {
      r <- d[i, ]
      # Rows scaled by the package are set beside e1071's scaling.
      e <- d[d$key == if (r$scale) "e1071_scaled" else "e1071", ]
      lines <- c(lines, sprintf("| %s | %s | %s | %s | %.2f | %s | %.2f | %s | %s | %d |",
                                r$contender, f1(r$start_mb), f1(r$loaded_mb), f1(r$peak_mb),
                                r$peak_mb / e$peak_mb, f1(r$growth_mb),
                                r$growth_mb / e$growth_mb, f1(r$r_heap_growth_mb),
                                f1(r$model_mb), as.integer(r$nsv)))
    }
    lines <- c(lines, "")
  }
  l <- results[results$set == "letter-26", ]
  if (nrow(l)) {
    e <- l[l$key == "e1071", ]
    lines <- c(lines, "## Target", "")
    for (key in c("osmir", "osmir_all", "osmir_scaled")) {
      o <- l[l$key == key, ]
      e <- l[l$key == if (o$scale) "e1071_scaled" else "e1071", ]
      ratio <- o$peak_mb / e$peak_mb
      lines <- c(lines, sprintf(
        "- letter-26, %s: peak memory at most 0.5x e1071's: %.2f, %s (growth %.2fx).",
        o$contender, ratio, if (ratio <= 0.5) "met" else "not met", o$growth_mb / e$growth_mb))
    }
    lines <- c(lines, "")
  }
  # The hand-written account of where the growth goes, kept from the last
  # report.
  trailer <- "## Where the growth goes"
  if (file.exists(path)) {
    old <- readLines(path)
    at <- match(trailer, old)
    if (!is.na(at)) lines <- c(lines, old[at:length(old)])
  }
  writeLines(lines, path)
}

if (!nzchar(Sys.getenv("BENCH_CHILD"))) run()
