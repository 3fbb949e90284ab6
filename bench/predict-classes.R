# Prediction of many classes against e1071's predict(), side by side in one
# process on the same models' data: letter recognition with 26 classes,
# Satellite with 6, Vehicle with 4 and iris with 3, split and standardised
# as bench/classes.R splits them. Each set trains one osmirR and one e1071
# model (the same settings, e1071 `fitted = FALSE`); then, in rounds, the
# contenders predict the test rows in turns: osmirR on one thread, osmirR
# on every core, e1071 (which has no threads). A figure is the mean of a
# run of predictions filling at least 0.2 s, and the least over the
# rounds. Time per row and support vector: the time over test rows times
# the model's support vectors. Every osmirR thread count must give the
# decision values of one thread bit for bit, and its classes are compared
# with e1071's.
#
# Environment: BENCH_ROUNDS=k (default 5), BENCH_SETS=a,b (default all),
# BENCH_OUT=dir (default bench/).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))
suppressMessages({
  library(osmirR)
  library(e1071)
})

rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "5"))
out_dir <- Sys.getenv("BENCH_OUT", bench_dir)
all_cores <- parallel::detectCores()
loaders <- list(
  `letter-26` = function() {
    d <- package_data("LetterRecognition", "mlbench")
    split_set("letter-26", d[, -1], d$lettr, 15000, 11, cost = 1, gamma = 1 / 16, note = "")
  },
  `satellite-6` = function() {
    d <- package_data("Satellite", "mlbench")
    split_set("satellite-6", d[, -37], droplevels(d$classes), 4500, 13, cost = 1,
              gamma = 1 / 36, note = "")
  },
  `vehicle-4` = function() {
    d <- package_data("Vehicle", "mlbench")
    split_set("vehicle-4", d[, -19], droplevels(d$Class), 634, 14, cost = 1,
              gamma = 1 / 18, note = "")
  },
  `iris-3` = function() {
    split_set("iris-3", iris[, -5], iris$Species, 112, 15, cost = 1, gamma = 1 / 4, note = "")
  })
wanted <- Sys.getenv("BENCH_SETS", "")
if (nzchar(wanted)) loaders <- loaders[strsplit(wanted, ",")[[1]]]

# Seconds per call of f: the mean of a run of calls of at least 0.2 s.
seconds <- function(f) {
  n <- 1L
  repeat {
    t <- system.time(for (i in seq_len(n)) f())[["elapsed"]]
    if (t >= 0.2) return(t / n)
    n <- n * 4L
  }
}

load_start <- readLines("/proc/loadavg")
rows <- list()
for (name in names(loaders)) {
  set <- loaders[[name]]()
  set.seed(1)
  ours <- osmir(set$x_train, set$y_train, kernel = "radial", cost = set$cost,
                gamma = set$gamma, scale = FALSE, tolerance = 0.001, cachesize = 256L,
                threads = 1L)
  theirs <- svm(set$x_train, set$y_train, type = "C-classification", kernel = "radial",
                cost = set$cost, gamma = set$gamma, tolerance = 0.001, cachesize = 256,
                scale = FALSE, fitted = FALSE)
  x <- set$x_test
  one <- predict(ours, x, type = "decision", threads = 1L)
  same <- identical(predict(ours, x, type = "decision", threads = all_cores), one)
  agree <- mean(as.character(predict(ours, x, threads = 1L)) ==
                  as.character(predict(theirs, x)))
  contenders <- list(
    `osmirR, 1 thread` = function() predict(ours, x, threads = 1L),
    `osmirR, all cores` = function() predict(ours, x, threads = all_cores),
    `e1071` = function() predict(theirs, x))
  best <- setNames(rep(Inf, length(contenders)), names(contenders))
  for (r in seq_len(rounds)) {
    for (who in names(contenders)) best[[who]] <- min(best[[who]], seconds(contenders[[who]]))
  }
  n_sv <- c(ours$tot.nSV, ours$tot.nSV, theirs$tot.nSV)
  per <- 1e9 * best / nrow(x) / n_sv
  for (k in seq_along(best)) {
    rows[[length(rows) + 1L]] <- data.frame(
      set = name, contender = names(best)[[k]], test_rows = nrow(x), svs = n_sv[[k]],
      seconds = best[[k]], ns_per_row_sv = per[[k]], x_e1071 = per[[k]] / per[[3L]],
      same_for_every_thread_count = same, class_agreement = agree)
  }
}
table <- do.call(rbind, rows)
load_end <- readLines("/proc/loadavg")
print(table, digits = 4)

md <- c(
  "# Prediction of many classes against e1071",
  "",
  sprintf(paste("Measured %s on a machine with %d cores by bench/predict-classes.R: one process,",
                "one model of each contender per set, %d rounds of predictions of the test rows",
                "in turns, each figure the least over the rounds of the mean of a run of at",
                "least 0.2 s. Load average (1, 5, 15 min) %s at the start, %s at the end."),
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"), all_cores, rounds,
          paste(strsplit(load_start, " ")[[1]][1:3], collapse = ", "),
          paste(strsplit(load_end, " ")[[1]][1:3], collapse = ", ")),
  "",
  "| set | contender | test rows | SVs | s | ns per row and SV | x e1071 | same on every thread count | classes as e1071 |",
  "|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %s | %d | %d | %.3g | %.2f | %.2f | %s | %.4f |", table$set, table$contender,
          table$test_rows, table$svs, table$seconds, table$ns_per_row_sv, table$x_e1071,
          ifelse(table$contender == "e1071", "-", as.character(table$same_for_every_thread_count)),
          table$class_agreement))
writeLines(md, file.path(out_dir, "predict-classes.md"))
utils::write.csv(table, file.path(out_dir, "predict-classes.csv"), row.names = FALSE)
