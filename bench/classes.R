# Benchmark of many classes and of probabilities against e1071's svm() and
# kernlab's ksvm(), side by side in one run: letter recognition with all 26
# classes and Satellite with its 6 classes (training and prediction time,
# accuracy, support vectors), and probabilities on spam (training time with
# and without them, held-out log loss and Brier score). Every contender
# runs in a fresh R process; the sets arrive standardised, nobody rescales,
# and nobody computes fitted values or does other extra work. Kernel
# evaluations are osmirR's count of one training (its model records
# them); e1071 and kernlab keep no count, and their cells are "-".
#
# Environment: BENCH_QUICK=1 (Satellite, vehicle, iris and spam, one
# repetition, one round), BENCH_REPS=k trainings a process (default 3),
# BENCH_ROUNDS=k rounds of every contender (default 3), BENCH_OUT=dir
# (default bench/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))

quick <- nzchar(Sys.getenv("BENCH_QUICK", "")) && Sys.getenv("BENCH_QUICK") != "0"
reps <- as.integer(Sys.getenv("BENCH_REPS", if (quick) "1" else "3"))
rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", if (quick) "1" else "3"))
out_dir <- Sys.getenv("BENCH_OUT", "")
if (!nzchar(out_dir)) out_dir <- if (quick) file.path(bench_dir, "quick") else bench_dir
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
tolerance <- 0.001
cache_mb <- 256L
# Counted once, outside the timed calls (detectCores() starts a shell).
all_cores <- parallel::detectCores()

load_letter26 <- function() {
  d <- package_data("LetterRecognition", "mlbench")
  split_set("letter-26", d[, -1], d$lettr, 15000, 11, cost = 1, gamma = 1 / 16,
            note = "mlbench LetterRecognition, 26 classes, 16 features")
}

load_satellite6 <- function() {
  d <- package_data("Satellite", "mlbench")
  split_set("satellite-6", d[, -37], droplevels(d$classes), 4500, 13, cost = 1,
            gamma = 1 / 36, note = "mlbench Satellite, 6 classes, 36 features")
}

load_vehicle4 <- function() {
  d <- package_data("Vehicle", "mlbench")
  split_set("vehicle-4", d[, -19], droplevels(d$Class), 634, 14, cost = 1,
            gamma = 1 / 18, note = "mlbench Vehicle, 4 classes, 18 features")
}

load_iris3 <- function() {
  split_set("iris-3", iris[, -5], iris$Species, 112, 15, cost = 1, gamma = 1 / 4,
            note = "iris, 3 classes, 4 features")
}

load_spam_prob <- function() {
  d <- package_data("spam", "kernlab")
  split_set("spam", d[, -58], d$type, 3000, 12, cost = 1, gamma = 1 / 57,
            note = "kernlab spam, spam against non-spam, 57 features")
}

# Training and prediction of each contender; `probability` asks for the
# probability model and prediction then returns the class probabilities.
no_count <- function(model) NA_real_
contenders <- list(
  osmir = list(name = "osmirR 1 epoch + finish", package = "osmirR",
    train = function(set, probability = FALSE, calibration = "cross") {
      set.seed(1)
      osmirR::osmir(set$x_train, set$y_train, kernel = "radial", cost = set$cost,
                    gamma = set$gamma, scale = FALSE, tolerance = tolerance,
                    cachesize = cache_mb, probability = probability,
                    calibration = calibration, threads = 1L)
    },
    predict = function(model, x, probability = FALSE) {
      stats::predict(model, x, type = if (probability) "prob" else "class",
                     threads = 1L)
    },
    nsv = function(model) model$tot.nSV,
    kernel_evaluations = function(model) model$kernel_evaluations),
  # The pairs of a many-class model as one job on every core.
  osmir_all = list(name = "osmirR, all cores", package = "osmirR",
    train = function(set, probability = FALSE, calibration = "cross") {
      set.seed(1)
      osmirR::osmir(set$x_train, set$y_train, kernel = "radial", cost = set$cost,
                    gamma = set$gamma, scale = FALSE, tolerance = tolerance,
                    cachesize = cache_mb, probability = probability,
                    calibration = calibration, threads = all_cores)
    },
    predict = function(model, x, probability = FALSE) {
      stats::predict(model, x, type = if (probability) "prob" else "class",
                     threads = 1L)
    },
    nsv = function(model) model$tot.nSV,
    kernel_evaluations = function(model) model$kernel_evaluations),
  e1071 = list(name = "e1071 svm()", package = "e1071",
    train = function(set, probability = FALSE, calibration = NULL) {
      set.seed(1)
      e1071::svm(set$x_train, set$y_train, type = "C-classification",
                 kernel = "radial", cost = set$cost, gamma = set$gamma,
                 tolerance = tolerance, cachesize = cache_mb, scale = FALSE,
                 fitted = FALSE, probability = probability)
    },
    predict = function(model, x, probability = FALSE) {
      p <- stats::predict(model, x, probability = probability)
      if (probability) attr(p, "probabilities") else p
    },
    nsv = function(model) model$tot.nSV,
    kernel_evaluations = no_count),
  kernlab = list(name = "kernlab ksvm()", package = "kernlab",
    train = function(set, probability = FALSE, calibration = NULL) {
      set.seed(1)
      kernlab::ksvm(set$x_train, set$y_train, type = "C-svc", kernel = "rbfdot",
                    kpar = list(sigma = set$gamma), C = set$cost, tol = tolerance,
                    cache = cache_mb, scaled = FALSE, fit = FALSE,
                    prob.model = probability)
    },
    predict = function(model, x, probability = FALSE) {
      kernlab::predict(model, x, type = if (probability) "probabilities" else "response")
    },
    nsv = function(model) kernlab::nSV(model),
    kernel_evaluations = no_count)
)

# One contender on one set in a fresh process: the least of `reps`
# trainings and predictions, the first training of the session by itself,
# and what the last ones gave.
measure <- function(bench_dir, set_file, key, reps, probability, calibration) {
  source(file.path(bench_dir, "classes.R"), local = TRUE)
  set <- readRDS(set_file)
  contender <- contenders[[key]]
  loadNamespace(contender$package)
  train <- numeric(reps)
  for (r in seq_len(reps)) {
    train[r] <- system.time(
      model <- contender$train(set, probability, calibration))[["elapsed"]]
  }
  # A training shorter than the clock's millisecond steps is timed again
  # as the mean of a run of them.
  fine <- min(train) < 0.05
  if (fine) {
    k <- max(10L, as.integer(ceiling(0.3 / max(min(train), 0.001))))
    train_fine <- system.time(for (r in seq_len(k))
      contender$train(set, probability, calibration))[["elapsed"]] / k
  }
  predict <- numeric(reps)
  for (r in seq_len(reps)) {
    predict[r] <- system.time(
      out <- contender$predict(model, set$x_test, probability))[["elapsed"]]
  }
  # Likewise a prediction.
  if (min(predict) < 0.05) {
    k <- max(10L, as.integer(ceiling(0.3 / max(min(predict), 0.001))))
    predict <- system.time(for (r in seq_len(k))
      contender$predict(model, set$x_test, probability))[["elapsed"]] / k
  }
  result <- list(train = if (fine) train_fine else min(train), first = train[[1L]],
                 predict = min(predict),
                 nsv = contender$nsv(model),
                 kernel_evaluations = contender$kernel_evaluations(model))
  if (probability) {
    p <- as.matrix(out)[, levels(set$y_test), drop = FALSE]
    truth <- outer(as.integer(set$y_test), seq_along(levels(set$y_test)), "==")
    p_true <- pmax(p[truth], 1e-15)
    result$log_loss <- -mean(log(p_true))
    result$brier <- mean(rowSums((p - truth)^2))
    result$accuracy <- 100 * mean(levels(set$y_test)[max.col(p)] == set$y_test)
  } else {
    result$accuracy <- 100 * mean(as.character(out) == as.character(set$y_test))
  }
  result
}

run <- function() {
  stopifnot(requireNamespace("callr", quietly = TRUE))
  work <- tempfile("osmir-classes-")
  dir.create(work)
  on.exit(unlink(work, recursive = TRUE), add = TRUE)
  # The contenders take turns: every round runs each of them once in a
  # fresh process, and each figure is the least of the rounds (the
  # machine may run other work, which only ever adds time).
  jobs <- list()
  add <- function(set, key, probability = FALSE, calibration = "cross", label = NULL) {
    set_file <- file.path(work, paste0(set$name, ".rds"))
    if (!file.exists(set_file)) saveRDS(set, set_file)
    jobs[[length(jobs) + 1L]] <<- list(set = set, set_file = set_file, key = key,
                                       probability = probability, calibration = calibration,
                                       name = if (is.null(label)) contenders[[key]]$name else label)
  }
  sets <- if (quick) list(load_satellite6(), load_vehicle4(), load_iris3()) else
    list(load_letter26(), load_satellite6(), load_vehicle4(), load_iris3())
  for (set in sets) for (key in names(contenders)) add(set, key)
  spam <- load_spam_prob()
  add(spam, "osmir", label = "osmirR, no probabilities")
  add(spam, "osmir", TRUE, "cross", "osmirR probabilities, cross")
  add(spam, "osmir", TRUE, "online", "osmirR probabilities, online")
  add(spam, "e1071", label = "e1071, no probabilities")
  add(spam, "e1071", TRUE, label = "e1071 probabilities")
  add(spam, "kernlab", TRUE, label = "kernlab probabilities")
  best <- vector("list", length(jobs))
  for (round in seq_len(rounds)) {
    for (j in seq_along(jobs)) {
      job <- jobs[[j]]
      res <- tryCatch(
        callr::r(function(bench_dir, set_file, key, reps, probability, calibration) {
          source(file.path(bench_dir, "classes.R"), local = TRUE)
          measure(bench_dir, set_file, key, reps, probability, calibration)
        }, args = list(bench_dir, job$set_file, job$key, reps, job$probability, job$calibration),
        libpath = .libPaths(), env = c(callr::rcmd_safe_env(), BENCH_CHILD = "1")),
        error = function(e) list(error = conditionMessage(e)))
      if (!is.null(res$error)) {
        cat(sprintf("  %-12s %-40s FAILED: %s\n", job$set$name, job$name, substr(res$error, 1, 200)))
        next
      }
      if (is.null(best[[j]])) {
        best[[j]] <- res
      } else {
        for (part in c("train", "first", "predict")) best[[j]][[part]] <- min(best[[j]][[part]], res[[part]])
      }
    }
  }
  runs <- list()
  for (j in seq_along(jobs)) {
    job <- jobs[[j]]
    res <- best[[j]]
    set <- job$set
    if (is.null(res)) next
    probability <- job$probability
    cat(sprintf("  %-12s %-40s train %7.3f s (first %7.3f s)  predict %6.3f s  acc %6.2f%%  nSV %6d%s\n",
                set$name, job$name, res$train, res$first, res$predict, res$accuracy, as.integer(res$nsv),
                if (probability) sprintf("  log loss %.4f  Brier %.4f", res$log_loss, res$brier) else ""))
    runs[[length(runs) + 1L]] <- data.frame(
      set = set$name, contender = job$name, key = job$key, probability = probability,
      n_train = nrow(set$x_train), n_test = nrow(set$x_test),
      classes = nlevels(set$y_train), train_s = res$train, first_s = res$first,
      predict_s = res$predict,
      accuracy = res$accuracy, nsv = as.numeric(res$nsv),
      kernel_evaluations = as.numeric(res$kernel_evaluations),
      log_loss = if (probability) res$log_loss else NA,
      brier = if (probability) res$brier else NA, stringsAsFactors = FALSE)
  }
  results <- do.call(rbind, runs)
  utils::write.csv(results, file.path(out_dir, "classes.csv"), row.names = FALSE)
  write_classes_report(results, file.path(out_dir, "classes.md"))
  cat("wrote", file.path(out_dir, "classes.md"), "\n")
}

ratio <- function(a, b) if (length(a) && length(b) && is.finite(a / b)) sprintf("%.2f", a / b) else "-"
count <- function(x) if (is.na(x)) "-" else formatC(x, format = "f", digits = 0, big.mark = ",")

write_classes_report <- function(results, path) {
  cores <- parallel::detectCores()
  lines <- c("# Many classes and probabilities",
             "",
             sprintf("Measured %s on a machine with %d cores, one thread per training (\"osmirR, all cores\": the pairs of a many-class model as one job on every core; prediction on one thread), sequential future plan. Other people were running builds and tests on the machine at the same time, so its load varied: %d rounds, in each round every contender once in a fresh R process, in turns, with %d trainings and predictions; each figure is the least of them (a training or prediction under 0.05 s: the mean of a run of at least 10 of them, at least 0.3 s, in place of its least). \"first s\": the first training of a session, the least over the rounds. Tolerance %g, cache %d MB, radial kernel, cost and gamma as in the tables, standardised data, `scale = FALSE`, e1071 `fitted = FALSE`, kernlab `fit = FALSE`.",
                     format(Sys.Date()), cores, rounds, reps, tolerance, cache_mb),
             "",
             "Kernel evaluations: those of one training as osmirR's model records them (`kernel_evaluations`, summed over the pairs; the extra trainings of cross calibration are not in it); e1071 and kernlab keep no such count and expose none through R, so their cells are \"-\".",
             "")
  plain <- results[!results$probability & !grepl("no probabilities", results$contender), ]
  for (set in unique(plain$set)) {
    rows <- plain[plain$set == set, ]
    e <- rows[rows$key == "e1071", ]
    lines <- c(lines, sprintf("## %s (%d classes, %d training rows, %d test rows)", set,
                              rows$classes[[1]], rows$n_train[[1]], rows$n_test[[1]]), "",
               "| contender | train s | x e1071 | first s | x e1071 | predict s | x e1071 | accuracy % | SVs | kernel evaluations |",
               "|---|---|---|---|---|---|---|---|---|---|")
    for (i in seq_len(nrow(rows))) {
      r <- rows[i, ]
      lines <- c(lines, sprintf("| %s | %.3f | %s | %.3f | %s | %.3f | %s | %.2f | %d | %s |", r$contender,
                                r$train_s, ratio(r$train_s, e$train_s), r$first_s,
                                ratio(r$first_s, e$first_s), r$predict_s,
                                ratio(r$predict_s, e$predict_s), r$accuracy, as.integer(r$nsv),
                                count(r$kernel_evaluations)))
    }
    lines <- c(lines, "")
  }
  spam <- results[results$set == "spam", ]
  if (nrow(spam)) {
    lines <- c(lines, "## Probabilities on spam", "",
               "| contender | train s | x own plain training | log loss | x e1071 | Brier | x e1071 | accuracy % | kernel evaluations |",
               "|---|---|---|---|---|---|---|---|---|")
    e <- spam[spam$key == "e1071" & spam$probability, ]
    for (i in seq_len(nrow(spam))) {
      r <- spam[i, ]
      base <- spam[spam$key == r$key & !spam$probability, ]
      lines <- c(lines, sprintf("| %s | %.3f | %s | %s | %s | %s | %s | %.2f | %s |", r$contender,
                                r$train_s, if (r$probability) ratio(r$train_s, base$train_s) else "-",
                                if (r$probability) sprintf("%.4f", r$log_loss) else "-",
                                if (r$probability) ratio(r$log_loss, e$log_loss) else "-",
                                if (r$probability) sprintf("%.4f", r$brier) else "-",
                                if (r$probability) ratio(r$brier, e$brier) else "-", r$accuracy,
                                count(r$kernel_evaluations)))
    }
    lines <- c(lines, "")
  }
  lines <- c(lines, "## Targets", "", classes_targets(results), "")
  writeLines(lines, path)
}

# Each target of the many-class and probability work, met or not.
classes_targets <- function(results) {
  pick <- function(set, key, probability = FALSE, label = NULL) {
    rows <- results[results$set == set & results$key == key &
                      results$probability == probability, ]
    if (!is.null(label)) rows <- rows[grepl(label, rows$contender), ]
    rows[1, ]
  }
  verdict <- function(ok) if (isTRUE(ok)) "met" else "not met"
  out <- character()
  for (set in setdiff(unique(results$set), "spam")) {
    o <- pick(set, "osmir")
    e <- pick(set, "e1071")
    if (is.na(o$train_s) || is.na(e$train_s)) next
    # 26 and 6 classes at most 0.5x on one thread, every other many-class
    # set at most 0.8x; iris-sized sets within 2x, the first call of a
    # session included.
    bound <- if (o$n_train < 200) 2 else if (o$classes %in% c(6, 26)) 0.5 else 0.8
    all_cores <- pick(set, "osmir_all")$train_s / e$train_s
    out <- c(out,
      sprintf("- %s, training at most %.1fx e1071's: %.2f, %s.", set, bound,
              o$train_s / e$train_s, verdict(o$train_s / e$train_s <= bound)),
      sprintf("- %s, the first training of a session at most %.1fx e1071's first: %.2f, %s.", set,
              max(bound, 2), o$first_s / e$first_s, verdict(o$first_s / e$first_s <= max(bound, 2))),
      if (o$classes == 26) sprintf("- %s, training on all %d cores at most 0.1x e1071's: %.2f, %s.", set,
                                   parallel::detectCores(), all_cores, verdict(all_cores <= 0.1))
      else sprintf("- %s, training on all %d cores: %.2f of e1071's.", set,
                   parallel::detectCores(), all_cores),
      sprintf("- %s, accuracy within 0.3 points of e1071's: %+.2f, %s.", set,
              o$accuracy - e$accuracy, verdict(abs(o$accuracy - e$accuracy) <= 0.3)),
      sprintf("- %s, prediction at most 1x e1071's: %.2f, %s.", set,
              o$predict_s / e$predict_s, verdict(o$predict_s / e$predict_s <= 1)))
  }
  plain <- pick("spam", "osmir", FALSE)
  e <- pick("spam", "e1071", TRUE)
  for (label in c("online", "cross")) {
    p <- pick("spam", "osmir", TRUE, label)
    if (is.na(p$train_s)) next
    out <- c(out,
      sprintf("- spam, probabilities (%s): training at most 1.3x without: %.2f, %s; log loss at most 1.05x e1071's: %.3f, %s; Brier score likewise: %.3f, %s.",
              label, p$train_s / plain$train_s, verdict(p$train_s / plain$train_s <= 1.3),
              p$log_loss / e$log_loss, verdict(p$log_loss / e$log_loss <= 1.05),
              p$brier / e$brier, verdict(p$brier / e$brier <= 1.05)))
  }
  out
}

if (!nzchar(Sys.getenv("BENCH_CHILD"))) run()
