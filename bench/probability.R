# Benchmark of the probability model against e1071's svm(probability = TRUE):
# held-out log loss and training time of osmirR's calibrations ("online",
# "cross" and the default "auto") and of e1071, on the many-class and
# probability sets of the main benchmark, on small sets from installed
# packages (two to 15 classes, factors and NAs) and on spam cut to a series
# of training sizes. Both get the same split, the same standardised
# numbers (no rescaling by either), radial kernel, cost 1, gamma 1 / number
# of columns, tolerance 0.001, and one thread; e1071 with `fitted = FALSE`.
# Small sets are split several times (stratified, 75% for training), each
# split with its own seed; the tables give means over the splits. Last, a
# check of the multi-class coupling: e1071's own pairwise sigmoids and
# decision values coupled by osmirR's coupling, against e1071's
# probabilities.
#
# Environment: BENCH_QUICK=1 (small sets only, two splits), BENCH_SEEDS=k
# (splits of the small sets, default 10), BENCH_OUT=dir (default bench/),
# BENCH_PART=small|cuts|bench|report (one part; the parts can run side by
# side, each in its own process, and "report" then writes the tables).

file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
bench_dir <- normalizePath(if (length(file_arg)) dirname(sub("^--file=", "", file_arg[1])) else "bench")
source(file.path(bench_dir, "data.R"))

quick <- nzchar(Sys.getenv("BENCH_QUICK", "")) && Sys.getenv("BENCH_QUICK") != "0"
n_seeds <- as.integer(Sys.getenv("BENCH_SEEDS", if (quick) "2" else "10"))
out_dir <- Sys.getenv("BENCH_OUT", "")
if (!nzchar(out_dir)) out_dir <- if (quick) file.path(bench_dir, "quick") else bench_dir
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
tolerance <- 0.001
cache_mb <- 256L

suppressPackageStartupMessages({
  library(osmirR)
  library(e1071)
})

# The numbers of a data frame's predictors: unordered factors as 0/1
# columns (treatment coding), ordered factors as their level number,
# numbers as they are; rows with an NA go first, as svm()'s formula
# method drops them.
frame_matrix <- function(frame, outcome) {
  frame <- stats::na.omit(frame)
  y <- droplevels(as.factor(frame[[outcome]]))
  predictors <- frame[setdiff(names(frame), outcome)]
  for (name in names(predictors)) {
    if (is.ordered(predictors[[name]])) predictors[[name]] <- as.integer(predictors[[name]])
    if (is.factor(predictors[[name]])) predictors[[name]] <- droplevels(predictors[[name]])
  }
  # A factor left with one level says nothing.
  predictors <- predictors[vapply(predictors, function(v) length(unique(v)) > 1L, logical(1))]
  x <- stats::model.matrix(~ . - 1, predictors)
  list(x = x, y = y)
}

# A stratified split: 75% of each class's rows (at least one) for
# training. Columns constant on the training rows go.
stratified_split <- function(name, x, y, seed, note, n_train = NULL) {
  set.seed(seed)
  train <- unlist(lapply(split(seq_along(y), y), function(rows) {
    rows[sample.int(length(rows), max(1L, round(0.75 * length(rows))))]
  }))
  if (!is.null(n_train)) {
    # A cut of the set: n_train training rows drawn from the whole set.
    train <- sample.int(length(y), n_train)
  }
  test <- setdiff(seq_along(y), train)
  keep <- apply(x[train, , drop = FALSE], 2, function(v) length(unique(v)) > 1L)
  x <- x[, keep, drop = FALSE]
  storage.mode(x) <- "double"
  parts <- standardise(x[train, , drop = FALSE], x[test, , drop = FALSE])
  list(name = name, note = note, seed = seed,
       x_train = strip(parts$train), y_train = droplevels(y[train]),
       x_test = strip(parts$test), y_test = factor(y[test], levels = levels(droplevels(y[train]))),
       cost = 1, gamma = 1 / ncol(x))
}

small_sources <- function() {
  glass <- package_data("Glass", "mlbench")
  vehicle <- package_data("Vehicle", "mlbench")
  vowel <- package_data("Vowel", "mlbench")
  soybean <- package_data("Soybean", "mlbench")
  sonar <- package_data("Sonar", "mlbench")
  ionosphere <- package_data("Ionosphere", "mlbench")
  cancer <- package_data("BreastCancer", "mlbench")
  cancer$Id <- NULL
  dna <- package_data("DNA", "mlbench")
  pima <- rbind(package_data("Pima.tr", "MASS"), package_data("Pima.te", "MASS"))
  crabs <- package_data("crabs", "MASS")
  crabs <- data.frame(kind = interaction(crabs$sp, crabs$sex), crabs[c("FL", "RW", "CL", "CW", "BD")])
  # DNA cut to 150 rows and the 57 positions around the junction: a small
  # two-class set of factors only.
  set.seed(99)
  dna2 <- dna[dna$Class != "n", c(62:118, 181)]
  dna2 <- dna2[sample.int(nrow(dna2), 150), ]
  dna3 <- dna[sample.int(nrow(dna), 400), ]
  list(
    iris = list(frame_matrix(datasets::iris, "Species"), "datasets iris, 3 classes, 4 features"),
    crabs = list(frame_matrix(crabs, "kind"), "MASS crabs, species x sex, 4 classes, 5 features"),
    glass = list(frame_matrix(glass, "Type"), "mlbench Glass, 6 classes, 9 features"),
    vehicle = list(frame_matrix(vehicle, "Class"), "mlbench Vehicle, 4 classes, 18 features"),
    vowel = list(frame_matrix(vowel, "Class"), "mlbench Vowel, 11 classes, a 15-level factor and 9 numbers"),
    soybean = list(frame_matrix(soybean, "Class"), "mlbench Soybean, NA rows dropped: 15 classes, 35 factors"),
    sonar = list(frame_matrix(sonar, "Class"), "mlbench Sonar, 2 classes, 60 features"),
    ionosphere = list(frame_matrix(ionosphere, "Class"), "mlbench Ionosphere, 2 classes, 34 features"),
    breastcancer = list(frame_matrix(cancer, "Class"), "mlbench BreastCancer, NA rows dropped, 2 classes, 9 ordered factors"),
    pima = list(frame_matrix(pima, "type"), "MASS Pima.tr + Pima.te, 2 classes, 7 features"),
    `dna-2` = list(frame_matrix(dna2, "Class"), "mlbench DNA, 150 rows of ei/ie, 57 factors"),
    `dna-3` = list(frame_matrix(dna3, "Class"), "mlbench DNA, 400 rows, 3 classes, 180 factors")
  )
}

# The sets of the main benchmark that carry probabilities or many classes,
# split as there.
bench_sets <- function() {
  letter <- package_data("LetterRecognition", "mlbench")
  satellite <- package_data("Satellite", "mlbench")
  spam <- package_data("spam", "kernlab")
  list(
    split_set("spam", spam[, -58], spam$type, 3000, 12, cost = 1, gamma = 1 / 57,
              note = "kernlab spam, 2 classes, 57 features"),
    split_set("satellite-6", satellite[, -37], droplevels(satellite$classes), 4500, 13,
              cost = 1, gamma = 1 / 36, note = "mlbench Satellite, 6 classes, 36 features"),
    split_set("letter-26", letter[, -1], letter$lettr, 15000, 11, cost = 1, gamma = 1 / 16,
              note = "mlbench LetterRecognition, 26 classes, 16 features"))
}

# spam with n training rows drawn from all 4601, the rest held out.
spam_cuts <- function(sizes, seed) {
  spam <- package_data("spam", "kernlab")
  x <- as.matrix(spam[, -58])
  lapply(sizes, function(n) {
    stratified_split(sprintf("spam-%d", n), x, spam$type, seed + n,
                     sprintf("kernlab spam, %d training rows", n), n_train = n)
  })
}

has_auto <- "auto" %in% eval(formals(osmirR:::osmir.default)$calibration)

contenders <- c(list(
  "osmirR, no probabilities" = function(set) {
    osmir(set$x_train, set$y_train, cost = set$cost, gamma = set$gamma, scale = FALSE,
          tolerance = tolerance, cachesize = cache_mb, threads = 1L)
  }),
  if (has_auto) list("osmirR auto" = function(set) {
    osmir(set$x_train, set$y_train, cost = set$cost, gamma = set$gamma, scale = FALSE,
          tolerance = tolerance, cachesize = cache_mb, probability = TRUE,
          calibration = "auto", threads = 1L)
  }),
  list(
  "osmirR online" = function(set) {
    osmir(set$x_train, set$y_train, cost = set$cost, gamma = set$gamma, scale = FALSE,
          tolerance = tolerance, cachesize = cache_mb, probability = TRUE,
          calibration = "online", threads = 1L)
  },
  "osmirR cross" = function(set) {
    osmir(set$x_train, set$y_train, cost = set$cost, gamma = set$gamma, scale = FALSE,
          tolerance = tolerance, cachesize = cache_mb, probability = TRUE,
          calibration = "cross", threads = 1L)
  },
  "e1071, no probabilities" = function(set) {
    svm(set$x_train, set$y_train, type = "C-classification", kernel = "radial",
        cost = set$cost, gamma = set$gamma, tolerance = tolerance, cachesize = cache_mb,
        scale = FALSE, fitted = FALSE)
  },
  "e1071" = function(set) {
    svm(set$x_train, set$y_train, type = "C-classification", kernel = "radial",
        cost = set$cost, gamma = set$gamma, tolerance = tolerance, cachesize = cache_mb,
        scale = FALSE, fitted = FALSE, probability = TRUE)
  }))

probabilities <- function(model, x) {
  if (inherits(model, "osmir")) {
    predict(model, x, type = "prob", threads = 1L)
  } else {
    attr(predict(model, x, probability = TRUE), "probabilities")
  }
}

log_loss <- function(p, y) {
  p <- as.matrix(p)[, levels(y), drop = FALSE]
  -mean(log(pmax(p[cbind(seq_along(y), as.integer(y))], 1e-15)))
}

# Every contender on one set: the median training time of `reps` runs and
# the held-out log loss of the last model.
measure_set <- function(set, reps) {
  rows <- lapply(names(contenders), function(name) {
    train <- contenders[[name]]
    times <- numeric(reps)
    for (r in seq_len(reps)) {
      set.seed(set$seed %||% 1)
      times[r] <- system.time(model <- train(set))[["elapsed"]]
    }
    probability <- !grepl("no probabilities", name)
    data.frame(set = set$name, seed = set$seed %||% NA, contender = name,
               n_train = nrow(set$x_train), classes = nlevels(set$y_train),
               smallest_class = min(table(set$y_train)),
               train_s = stats::median(times),
               log_loss = if (probability) log_loss(probabilities(model, set$x_test), set$y_test) else NA,
               calibrated = if (inherits(model, "osmir") && probability && !is.null(model$calibrated))
                 sprintf("%d of %d cross", sum(model$calibrated == "cross"), length(model$calibrated)) else "",
               stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, rows)
  shown <- out[!is.na(out$log_loss), ]
  cat(sprintf("%-14s seed %-4s n %5d k %2d: %s\n", set$name, format(set$seed %||% ""),
              nrow(set$x_train), nlevels(set$y_train),
              paste(sprintf("%s %.4f", sub("osmirR ", "", shown$contender), shown$log_loss),
                    collapse = "  ")))
  out
}

# e1071's pairwise sigmoids and decision values, coupled by osmirR's
# coupling, against e1071's own probabilities: the largest difference.
coupling_check <- function(set) {
  set.seed(1)
  model <- contenders[["e1071"]](set)
  predicted <- predict(model, set$x_test, probability = TRUE, decision.values = TRUE)
  decisions <- attr(predicted, "decision.values")
  theirs <- attr(predicted, "probabilities")[, levels(set$y_train), drop = FALSE]
  levels <- levels(set$y_train)
  k <- length(levels)
  pairs <- osmirR:::class_pairs(k)
  second <- matrix(0, nrow(decisions), ncol(pairs))
  for (p in seq_len(ncol(pairs))) {
    a <- levels[pairs[1L, p]]
    b <- levels[pairs[2L, p]]
    column <- match(c(paste(a, b, sep = "/"), paste(b, a, sep = "/")), colnames(decisions))
    # e1071's sigmoid gives the probability of the first class of its column.
    j <- if (!is.na(column[[1L]])) column[[1L]] else column[[2L]]
    first <- 1 / (1 + exp(decisions[, j] * model$probA[[j]] + model$probB[[j]]))
    first <- pmin(pmax(first, 1e-7), 1 - 1e-7)
    second[, p] <- if (!is.na(column[[1L]])) 1 - first else first
  }
  ours <- t(apply(second, 1, osmirR:::couple_pairs, pairs = pairs, k = k))
  colnames(ours) <- levels
  data.frame(set = set$name, classes = k, rows = nrow(ours),
             max_difference = max(abs(ours - theirs)),
             log_loss_e1071 = log_loss(theirs, set$y_test),
             log_loss_coupled = log_loss(ours, set$y_test))
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# Many-class sets cut to fewer training rows (smaller pairs), the rest
# held out.
class_cuts <- function(seed) {
  satellite <- package_data("Satellite", "mlbench")
  letter <- package_data("LetterRecognition", "mlbench")
  c(lapply(c(1500L, 3000L), function(n) {
    stratified_split(sprintf("satellite-6-%d", n), as.matrix(satellite[, -37]),
                     droplevels(satellite$classes), seed + n,
                     sprintf("mlbench Satellite, 6 classes, %d training rows", n), n_train = n)
  }), list(stratified_split("letter-26-5200", as.matrix(letter[, -1]), letter$lettr,
                            seed + 5200L, "mlbench LetterRecognition, 26 classes, 5200 training rows",
                            n_train = 5200L)))
}

# The parts of the run: each writes probability-PART.csv; "report" reads
# them and writes probability.md. BENCH_PART names one part; without it
# every part runs in turn.
parts <- list(
  small = function(sources) {
    unlist(lapply(names(sources), function(name) {
      lapply(seq_len(n_seeds), function(s) {
        measure_set(stratified_split(name, sources[[name]][[1]]$x, sources[[name]][[1]]$y,
                                     s, sources[[name]][[2]]), reps = 3L)
      })
    }), recursive = FALSE)
  },
  cuts = function(sources) {
    unlist(lapply(seq_len(3L), function(s) {
      lapply(c(spam_cuts(c(100L, 200L, 400L, 800L, 1600L), s), class_cuts(s)),
             measure_set, reps = 3L)
    }), recursive = FALSE)
  },
  bench = function(sources) {
    lapply(bench_sets(), function(set) {
      set$seed <- 1L
      measure_set(set, reps = 1L)
    })
  })

run <- function() {
  started <- Sys.time()
  sources <- small_sources()
  part <- Sys.getenv("BENCH_PART", "")
  chosen <- if (nzchar(part)) intersect(part, names(parts)) else
    if (quick) "small" else names(parts)
  for (name in chosen) {
    results <- do.call(rbind, parts[[name]](sources))
    utils::write.csv(results, file.path(out_dir, sprintf("probability-%s.csv", name)),
                     row.names = FALSE)
  }
  if (nzchar(part) && part != "report") return(invisible())
  files <- file.path(out_dir, sprintf("probability-%s.csv", names(parts)))
  results <- do.call(rbind, lapply(files[file.exists(files)], utils::read.csv,
                                   stringsAsFactors = FALSE))
  coupling <- do.call(rbind, lapply(c("iris", "glass", "vowel", "soybean"), function(name) {
    coupling_check(stratified_split(name, sources[[name]][[1]]$x, sources[[name]][[1]]$y,
                                    1L, sources[[name]][[2]]))
  }))
  write_report(results, coupling, sources, file.path(out_dir, "probability.md"),
               difftime(Sys.time(), started, units = "mins"))
  cat("wrote", file.path(out_dir, "probability.md"), "\n")
}

write_report <- function(results, coupling, sources, path, took) {
  lines <- c("# Probabilities on small and many-class data",
    "",
    sprintf(paste("Measured %s on a machine with %d cores, one thread per training, sequential",
                  "future plan. Radial kernel, cost 1, gamma 1 / columns,",
                  "tolerance %g, cache %d MB, standardised data, `scale = FALSE` for both;",
                  "e1071 `svm(..., probability = TRUE, fitted = FALSE)` and",
                  "`predict(..., probability = TRUE)`. Small sets: %d stratified 75/25 splits",
                  "(seeds 1 to %d), training times the median of 3 runs; log loss and times",
                  "are means over the splits. Cuts (spam, Satellite, LetterRecognition cut to",
                  "fewer training rows, the rest held out): 3 draws of each size, times the",
                  "median of 3 runs. Main benchmark sets: their split, one run. The parts ran",
                  "side by side, each in its own process."),
            format(Sys.Date()), parallel::detectCores(), tolerance,
            cache_mb, n_seeds, n_seeds),
    "",
    "Columns: log loss held out (x e1071: the ratio of the means); train s and its ratio",
    "to osmirR's own training without probabilities; `auto` chose cross for the pairs counted.",
    "")
  names <- unique(results$contender)
  shown <- setdiff(names, c("osmirR, no probabilities", "e1071, no probabilities"))
  header <- c("set", "rows", "classes", "smallest class",
              unlist(lapply(shown, function(n) c(paste(n, "log loss"), "x e1071", "train s", "x plain"))),
              "e1071 plain s", "auto chose")
  lines <- c(lines, paste0("| ", paste(header, collapse = " | "), " |"),
             paste0("|", strrep("---|", length(header))))
  summary <- list()
  for (set in unique(results$set)) {
    rows <- results[results$set == set, ]
    mean_of <- function(name, column) mean(rows[rows$contender == name, column])
    e <- mean_of("e1071", "log_loss")
    plain <- mean_of("osmirR, no probabilities", "train_s")
    e_plain <- mean_of("e1071, no probabilities", "train_s")
    cells <- c(set, sprintf("%.0f", mean(rows$n_train)), rows$classes[[1]],
               sprintf("%.0f", mean(rows$smallest_class[rows$contender == names[[1]]])))
    for (n in shown) {
      ll <- mean_of(n, "log_loss")
      t <- mean_of(n, "train_s")
      own_plain <- if (grepl("^e1071", n)) e_plain else plain
      cells <- c(cells, sprintf("%.4f", ll), sprintf("%.3f", ll / e), sprintf("%.3f", t),
                 sprintf("%.2f", t / own_plain))
      summary[[length(summary) + 1L]] <- data.frame(set = set, contender = n, ratio = ll / e,
                                                   time_ratio = t / own_plain)
    }
    chose <- unique(rows$calibrated[rows$contender == "osmirR auto"])
    cells <- c(cells, sprintf("%.3f", e_plain), paste(chose, collapse = "; "))
    lines <- c(lines, paste0("| ", paste(cells, collapse = " | "), " |"))
  }
  summary <- do.call(rbind, summary)
  lines <- c(lines, "", "## Target: log loss at most 1.02x e1071's on every set", "")
  for (n in intersect(c("osmirR auto", "osmirR online", "osmirR cross"), shown)) {
    s <- summary[summary$contender == n, ]
    worst <- s[which.max(s$ratio), ]
    lines <- c(lines, sprintf("- %s: %d of %d sets within 1.02x; worst %s at %.3fx; training %.2fx to %.2fx its plain training.",
                              n, sum(s$ratio <= 1.02), nrow(s), worst$set, worst$ratio,
                              min(s$time_ratio), max(s$time_ratio)))
  }
  # The rule's grounds: where the online values lose, by pair size.
  online <- summary[summary$contender == "osmirR online", ]
  pair_rows <- vapply(online$set, function(set) {
    r <- results[results$set == set, ][1, ]
    2 * mean(results$n_train[results$set == set]) / r$classes
  }, double(1))
  losing <- online$ratio > 1.02
  lines <- c(lines, "", "## The rule of \"auto\"", "",
    paste("`auto` takes the online values for a pair of at least 1500 rows with at least",
          "100 of each class and cross-validates the others. Sets where the online values",
          "lose more than 2% against e1071 (mean rows per pair, 2 x rows / classes):"),
    "", sprintf("- %s: %.3fx (%.0f rows per pair)", online$set[losing], online$ratio[losing],
                pair_rows[losing]),
    "", sprintf("The largest pairs where they lose have %.0f rows. Within 2%%: %s.",
                max(pair_rows[losing]),
                paste(sprintf("%s (%.0f)", online$set[!losing], pair_rows[!losing]),
                      collapse = ", ")))
  auto <- summary[summary$contender == "osmirR auto", ]
  if (nrow(auto)) {
    fast <- auto$time_ratio <= 1.3
    lines <- c(lines, "", sprintf(paste("Training time of `auto`, at most 1.3x its plain training",
                                        "on %d of %d sets: %s. The others cross-validate some",
                                        "pairs and take what e1071's probabilities take over its",
                                        "plain training (column \"e1071 x plain\")."),
                                  sum(fast), nrow(auto), paste(auto$set[fast], collapse = ", ")))
  }
  lines <- c(lines, "", "## Coupling",
    "",
    "e1071's pairwise sigmoids and decision values (its split-1 model of each set) coupled by",
    "osmirR's coupling against e1071's own probabilities on the held-out rows:",
    "",
    "| set | classes | rows | largest difference | e1071 log loss | coupled by osmirR |",
    "|---|---|---|---|---|---|",
    sprintf("| %s | %d | %d | %.2g | %.4f | %.4f |", coupling$set, coupling$classes, coupling$rows,
            coupling$max_difference, coupling$log_loss_e1071, coupling$log_loss_coupled),
    "", "## Sets", "",
    sprintf("- %s: %s.", names(sources), vapply(sources, `[[`, "", 2L)))
  writeLines(lines, path)
}

run()
