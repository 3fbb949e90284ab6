# Regression and novelty detection beside e1071, both at their defaults
# (radial kernel, gamma 1 / columns, cost 1, epsilon 0.1, nu 0.5, tolerance
# 0.001, the columns and targets scaled by each package itself), on the
# same split of each set, one thread. The contenders take turns, `reps`
# rounds; the median time of each is kept. e1071 runs with fitted = FALSE.
# Writes bench/regression.csv; bench/regression.md reads it.
#
#   Rscript bench/regression.R [reps] [library]
#
# Long mode: with BENCH_REGRESSION_STREAM set to a number of rows (e.g.
# 1e6), only a regression stream of that many rows is trained with
# osmir_stream() (chunks of BENCH_REGRESSION_CHUNK rows, default 5e4), the
# resident memory recorded after every chunk, and the model compared with
# a training in memory on the first 1e5 rows; into
# bench/regression-stream.csv.

args <- commandArgs(trailingOnly = TRUE)
# BENCH_QUICK=1 (make bench's short run): one round of the sets of at most
# 6000 training rows, into bench/quick/.
quick <- nzchar(Sys.getenv("BENCH_QUICK", "")) && Sys.getenv("BENCH_QUICK") != "0"
reps <- if (length(args) >= 1L) as.integer(args[[1L]]) else if (quick) 1L else 3L
if (length(args) >= 2L) .libPaths(c(args[[2L]], .libPaths()))
suppressPackageStartupMessages({
  library(osmirR)
  library(e1071)
})

stream_rows <- as.numeric(Sys.getenv("BENCH_REGRESSION_STREAM", "0"))
if (is.finite(stream_rows) && stream_rows > 0) {
  chunk_rows <- as.numeric(Sys.getenv("BENCH_REGRESSION_CHUNK", "5e4"))
  # A smooth target of three predictors with noise inside the tube, so that
  # the support vectors (all a regression stream holds besides one chunk)
  # level off as the stream grows.
  smooth <- function(n) {
    x <- matrix(stats::runif(n * 3), n)
    list(x = x, y = sin(2 * pi * x[, 1]) + x[, 2]^2 + 0.5 * x[, 3] +
           stats::runif(n, -0.05, 0.05))
  }
  resident_mb <- function() {
    line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024
  }
  source_of <- function(n, log = NULL) {
    done <- 0
    number <- 0
    function() {
      if (done >= n) return(NULL)
      number <<- number + 1
      take <- min(chunk_rows, n - done)
      set.seed(7000 + number)
      part <- smooth(take)
      done <<- done + take
      if (!is.null(log)) log(done)
      part
    }
  }
  set.seed(99)
  test <- smooth(20000)
  rmse <- function(model) sqrt(mean((predict(model, test$x) - test$y)^2))
  memory <- data.frame(rows = numeric(), resident_mb = numeric(), seconds = numeric())
  started <- proc.time()[["elapsed"]]
  log_memory <- function(done) {
    gc(FALSE)
    memory[nrow(memory) + 1L, ] <<- c(done, resident_mb(),
                                      proc.time()[["elapsed"]] - started)
    cat(sprintf("  %9.0f rows  resident %7.1f MB  %7.1f s\n", done, resident_mb(),
                proc.time()[["elapsed"]] - started))
  }
  set.seed(1)
  streamed <- osmir_stream(source_of(stream_rows, log_memory), threads = 1L)
  stream_seconds <- proc.time()[["elapsed"]] - started
  compare <- min(1e5, stream_rows)
  gather <- source_of(compare)
  parts <- list()
  while (!is.null(part <- gather())) parts[[length(parts) + 1L]] <- part
  x <- do.call(rbind, lapply(parts, `[[`, "x"))
  y <- unlist(lapply(parts, `[[`, "y"))
  set.seed(1)
  part_seconds <- system.time(part_stream <- osmir_stream(source_of(compare), threads = 1L))[["elapsed"]]
  set.seed(1)
  whole_seconds <- system.time(whole <- osmir(x, y, threads = 1L))[["elapsed"]]
  memory$phase <- "stream"
  summary_rows <- data.frame(
    rows = c(stream_rows, compare, compare), resident_mb = NA_real_,
    seconds = c(stream_seconds, part_seconds, whole_seconds),
    phase = c("stream total", "stream of the first rows", "in memory, the first rows"))
  summary_rows$nsv <- c(streamed$tot.nSV, part_stream$tot.nSV, whole$tot.nSV)
  summary_rows$test_rmse <- c(rmse(streamed), rmse(part_stream), rmse(whole))
  memory$nsv <- NA_integer_
  memory$test_rmse <- NA_real_
  result <- rbind(memory, summary_rows)
  result$cores <- parallel::detectCores()
  print(result, digits = 4)
  utils::write.csv(result, file.path("bench", "regression-stream.csv"), row.names = FALSE)
  quit(save = "no")
}

data_of <- function(name, package) {
  e <- new.env()
  utils::data(list = name, package = package, envir = e)
  e[[name]]
}

# Each set: predictors, target, and the rows it trains on (the rest test).
split_rows <- function(n, n_train, seed) {
  set.seed(seed)
  sample.int(n, n_train)
}

sets <- list(
  local({
    d <- data_of("BostonHousing", "mlbench")
    x <- stats::model.matrix(medv ~ . - 1, d)
    list(name = "BostonHousing", x = x, y = d$medv, train = split_rows(nrow(x), 400, 1))
  }),
  local({
    d <- data_of("cpus", "MASS")
    x <- as.matrix(d[, c("syct", "mmin", "mmax", "cach", "chmin", "chmax")])
    list(name = "cpus (log perf)", x = log1p(x), y = log(d$perf),
         train = split_rows(nrow(x), 150, 2))
  }),
  # diamonds (ggplot2, where installed): log price from the four Cs (the
  # ordered grades as their ranks), depth, table and the three sizes.
  if (requireNamespace("ggplot2", quietly = TRUE)) local({
    d <- data_of("diamonds", "ggplot2")
    x <- cbind(carat = d$carat, cut = as.integer(d$cut), color = as.integer(d$color),
               clarity = as.integer(d$clarity), depth = d$depth, table = d$table,
               x = d$x, y = d$y, z = d$z)
    keep <- split_rows(nrow(x), 24000, 7)
    list(name = "diamonds (log price)", x = x[keep, ], y = log(d$price[keep]),
         train = seq_len(20000))
  }),
  local({
    set.seed(3)
    f <- mlbench::mlbench.friedman3(8000, sd = 0.1)
    list(name = "friedman3", x = f$x, y = f$y, train = split_rows(8000, 6000, 4))
  }),
  local({
    set.seed(5)
    f <- mlbench::mlbench.friedman1(24000, sd = 1)
    list(name = "friedman1", x = f$x, y = f$y, train = split_rows(24000, 20000, 6))
  })
)

elapsed <- function(expr) {
  gc(FALSE)
  start <- proc.time()[["elapsed"]]
  value <- force(expr)
  list(value = value, seconds = proc.time()[["elapsed"]] - start)
}

sets <- Filter(Negate(is.null), sets)
if (quick) sets <- Filter(function(set) length(set$train) <= 6000L, sets)
rows <- list()
for (set in sets) {
  xtr <- set$x[set$train, , drop = FALSE]
  ytr <- set$y[set$train]
  xte <- set$x[-set$train, , drop = FALSE]
  yte <- set$y[-set$train]
  times <- list()
  for (r in seq_len(reps)) {
    for (who in c("osmirR", "e1071")) {
      set.seed(r)
      fit <- elapsed(if (who == "osmirR") {
        osmir(xtr, ytr, threads = 1L)
      } else {
        svm(xtr, ytr, fitted = FALSE)
      })
      pred <- elapsed(predict(fit$value, xte))
      novelty <- elapsed(if (who == "osmirR") {
        osmir(xtr, threads = 1L)
      } else {
        svm(xtr, type = "one-classification", fitted = FALSE)
      })
      inlier <- predict(novelty$value, xtr)
      times[[length(times) + 1L]] <- data.frame(
        set = set$name, n_train = nrow(xtr), n_test = nrow(xte), columns = ncol(xtr),
        package = who, rep = r, train_s = fit$seconds, predict_s = pred$seconds,
        rmse = sqrt(mean((pred$value - yte)^2)), nsv = fit$value$tot.nSV,
        oneclass_s = novelty$seconds, oneclass_nsv = novelty$value$tot.nSV,
        inlier_share = mean(inlier))
      if (who == "osmirR") ours <- inlier else theirs <- inlier
    }
  }
  block <- do.call(rbind, times)
  agreement <- mean(ours == theirs)
  summary_rows <- lapply(split(block, block$package), function(b) {
    data.frame(set = b$set[[1L]], n_train = b$n_train[[1L]], n_test = b$n_test[[1L]],
               columns = b$columns[[1L]], package = b$package[[1L]],
               train_s = stats::median(b$train_s), predict_s = stats::median(b$predict_s),
               rmse = b$rmse[[1L]], nsv = b$nsv[[1L]],
               oneclass_s = stats::median(b$oneclass_s),
               oneclass_nsv = b$oneclass_nsv[[1L]], inlier_share = b$inlier_share[[1L]],
               inlier_agreement = agreement)
  })
  rows <- c(rows, summary_rows)
  cat(sprintf("%s done\n", set$name))
}
result <- do.call(rbind, rows)
result$cores <- parallel::detectCores()
print(result, digits = 4)
out_dir <- if (quick) file.path("bench", "quick") else "bench"
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
utils::write.csv(result, file.path(out_dir, "regression.csv"), row.names = FALSE)
