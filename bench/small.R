# Small and medium real data sets through the interface users call:
# osmir(y ~ ., data = df) and predict(model, newdata) against e1071's
# svm(y ~ ., data = df) and predict(), each with its defaults (scale = TRUE,
# cost 1, gamma 1 / the model matrix's columns; e1071 `fitted = FALSE`).
# Every set is split once at random, 75% training rows and 25% held out;
# rows with NA stay in the training part (both drop them with na.omit) and
# only the held rows without NA are predicted, so both predict the same
# rows. osmirR is given e1071's default gamma (they differ only where a
# factor level has no training row: e1071 keeps its column, osmirR drops
# it); the gammas of the models are compared to the 6 digits osmirR keeps.
#
# The first training call of a session pays for loading code: it is timed
# on iris in fresh processes, one contender each (see first_call()). Then,
# in rounds, the contenders run in turns on
# every set: training with osmirR's default threads, training on one
# thread, e1071's training; prediction of the held rows by osmirR (default
# threads) and by e1071. A figure is the mean of a run of calls filling at
# least 0.1 s, and the least over the rounds.
#
# Environment: BENCH_ROUNDS=k (default 3), BENCH_SETS=a,b (default all),
# BENCH_OUT=dir (default bench/), BENCH_TAG=text (a label for the run,
# default "now").

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
suppressMessages({
  library(osmirR)
  library(e1071)
})

rounds <- as.integer(Sys.getenv("BENCH_ROUNDS", "3"))
out_dir <- Sys.getenv("BENCH_OUT", bench_dir)
tag <- Sys.getenv("BENCH_TAG", "now")

from <- function(name, package) {
  e <- new.env()
  utils::data(list = name, package = package, envir = e)
  e[[name]]
}

# Each loader gives a data frame whose column `y` is the class.
loaders <- list(
  iris = function() {
    d <- iris
    names(d)[5] <- "y"
    d
  },
  Pima.tr = function() {
    d <- from("Pima.tr", "MASS")
    names(d)[names(d) == "type"] <- "y"
    d
  },
  Sonar = function() {
    d <- from("Sonar", "mlbench")
    names(d)[names(d) == "Class"] <- "y"
    d
  },
  Glass = function() {
    d <- from("Glass", "mlbench")
    names(d)[names(d) == "Type"] <- "y"
    d$y <- droplevels(d$y)
    d
  },
  Ionosphere = function() {
    d <- from("Ionosphere", "mlbench")
    # V2 is one constant level: no contrast can be made of it.
    d$V2 <- NULL
    names(d)[names(d) == "Class"] <- "y"
    d
  },
  PimaIndiansDiabetes2 = function() {
    d <- from("PimaIndiansDiabetes2", "mlbench")
    names(d)[names(d) == "diabetes"] <- "y"
    d
  },
  BreastCancer = function() {
    d <- from("BreastCancer", "mlbench")
    d$Id <- NULL
    # Plain factors: e1071 and osmirR expand them alike.
    for (v in setdiff(names(d), "Class")) d[[v]] <- factor(as.character(d[[v]]))
    names(d)[names(d) == "Class"] <- "y"
    d
  },
  Vehicle = function() {
    d <- from("Vehicle", "mlbench")
    names(d)[names(d) == "Class"] <- "y"
    d
  },
  Vowel = function() {
    d <- from("Vowel", "mlbench")
    names(d)[names(d) == "Class"] <- "y"
    d
  })
wanted <- Sys.getenv("BENCH_SETS", "")
if (nzchar(wanted)) loaders <- loaders[strsplit(wanted, ",")[[1]]]

split_frame <- function(d, seed = 7) {
  set.seed(seed)
  order <- sample.int(nrow(d))
  n_train <- round(0.75 * nrow(d))
  train <- d[order[seq_len(n_train)], , drop = FALSE]
  test <- d[order[-seq_len(n_train)], , drop = FALSE]
  keep <- stats::complete.cases(test)
  # Held rows with a level no training row has are left out: osmirR
  # predicts NA for them, e1071 a class.
  for (v in setdiff(names(d), "y")) {
    if (is.factor(d[[v]])) keep <- keep & test[[v]] %in% train[[v]][stats::complete.cases(train)]
  }
  list(train = train, test = test[keep, , drop = FALSE], rows = nrow(d))
}

seconds <- function(f, fill = 0.1) {
  n <- 1L
  repeat {
    t <- system.time(for (i in seq_len(n)) f())[["elapsed"]]
    if (t >= fill) return(t / n)
    n <- n * 4L
  }
}

load_start <- readLines("/proc/loadavg")
sets <- lapply(loaders, function(load) split_frame(load()))

# The first training call of a session on iris, each contender in fresh
# processes of its own with both packages loaded (so neither loads code
# of R's that the other then finds loaded), in turns, least of rounds.
first_call <- function(call) {
  code <- sprintf(paste0(
    "suppressMessages({library(osmirR); library(e1071)}); d <- iris; names(d)[5] <- 'y';",
    "set.seed(7); d <- d[sample.int(150)[1:112], ];",
    "cat(system.time(%s)[['elapsed']])"), call)
  as.numeric(system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
                     stdout = TRUE))
}
first_osmir <- first_e1071 <- Inf
for (r in seq_len(max(3L, rounds))) {
  first_osmir <- min(first_osmir, first_call("osmir(y ~ ., data = d)"))
  first_e1071 <- min(first_e1071, first_call("svm(y ~ ., data = d, fitted = FALSE)"))
}

rows <- list()
for (name in names(sets)) {
  s <- sets[[name]]
  m_e <- svm(y ~ ., data = s$train, fitted = FALSE)
  # e1071 keeps the levels that no training row has as columns, osmirR
  # drops them, so their default gammas may differ: osmirR gets e1071's.
  g <- m_e$gamma
  m_o <- osmir(y ~ ., data = s$train, gamma = g)
  p_o <- predict(m_o, s$test)
  p_e <- predict(m_e, s$test)
  if (abs(m_o$gamma - m_e$gamma) > 1e-5 * m_e$gamma) {
    stop(sprintf("%s: gammas differ (%g, %g)", name, m_o$gamma, m_e$gamma))
  }
  x_cols <- length(m_o$columns)
  times <- list(train_osmir = Inf, train_osmir_1 = Inf, train_e1071 = Inf,
                predict_osmir = Inf, predict_e1071 = Inf)
  for (r in seq_len(rounds)) {
    times$train_osmir <- min(times$train_osmir,
                             seconds(function() osmir(y ~ ., data = s$train, gamma = g)))
    times$train_osmir_1 <- min(times$train_osmir_1,
                               seconds(function() osmir(y ~ ., data = s$train, gamma = g, threads = 1)))
    times$train_e1071 <- min(times$train_e1071,
                             seconds(function() svm(y ~ ., data = s$train, fitted = FALSE)))
    times$predict_osmir <- min(times$predict_osmir,
                               seconds(function() predict(m_o, s$test)))
    times$predict_e1071 <- min(times$predict_e1071,
                               seconds(function() predict(m_e, s$test)))
  }
  rows[[name]] <- data.frame(
    tag = tag, set = name, rows = s$rows,
    train_rows = sum(stats::complete.cases(s$train)), test_rows = nrow(s$test),
    columns = x_cols, classes = nlevels(s$train$y), gamma = m_o$gamma,
    sv_osmir = nrow(m_o$SV), sv_e1071 = m_e$tot.nSV,
    agree = mean(as.character(p_o) == as.character(p_e)),
    train_osmir = times$train_osmir, train_osmir_1 = times$train_osmir_1,
    train_e1071 = times$train_e1071,
    train_ratio = times$train_osmir / times$train_e1071,
    train_ratio_1 = times$train_osmir_1 / times$train_e1071,
    predict_osmir = times$predict_osmir, predict_e1071 = times$predict_e1071,
    predict_ratio = times$predict_osmir / times$predict_e1071)
  message(sprintf("%s done", name))
}
table <- do.call(rbind, rows)
rownames(table) <- NULL
load_end <- readLines("/proc/loadavg")

csv <- file.path(out_dir, "small.csv")
old <- if (file.exists(csv)) utils::read.csv(csv) else NULL
if (!is.null(old)) old <- old[old$tag != tag, , drop = FALSE]
utils::write.csv(rbind(old, table), csv, row.names = FALSE)

ms <- function(t) sprintf("%.2f", 1000 * t)
lines <- c(
  sprintf("## Run `%s` (%s)", tag, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC")),
  "",
  sprintf(paste("%d cores; load average %s at the start, %s at the end; least of %d rounds;",
                "times in ms."), parallel::detectCores(),
          paste(strsplit(load_start, " ")[[1]][1:3], collapse = " "),
          paste(strsplit(load_end, " ")[[1]][1:3], collapse = " "), rounds),
  sprintf(paste("First training call of a fresh session (iris, both packages loaded):",
                "osmirR %s ms, e1071 %s ms (%.2fx)."),
          ms(first_osmir), ms(first_e1071), first_osmir / first_e1071),
  "",
  paste("| set | rows (training rows without NA / held rows predicted) | columns | classes | SVs osmirR/e1071 | agree |",
        "train osmirR | 1 thread | e1071 | ratio | ratio 1 thread |",
        "predict osmirR | e1071 | ratio |"),
  "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|",
  sprintf("| %s | %d (%d/%d) | %d | %d | %d/%d | %.3f | %s | %s | %s | %.2f | %.2f | %s | %s | %.2f |",
          table$set, table$rows, table$train_rows, table$test_rows, table$columns,
          table$classes, table$sv_osmir, table$sv_e1071, table$agree,
          ms(table$train_osmir), ms(table$train_osmir_1), ms(table$train_e1071),
          table$train_ratio, table$train_ratio_1, ms(table$predict_osmir),
          ms(table$predict_e1071), table$predict_ratio),
  "")

cat(lines, sep = "\n")
