# Regression and novelty detection beside e1071, both at their defaults
# (radial kernel, gamma 1 / columns, cost 1, epsilon 0.1, nu 0.5, tolerance
# 0.001, the columns and targets scaled by each package itself), on the
# same split of each set, one thread. The contenders take turns, `reps`
# rounds; the median time of each is kept. e1071 runs with fitted = FALSE.
# Writes bench/regression.csv; bench/regression.md reads it.
#
#   Rscript bench/regression.R [reps] [library]

args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[[1L]]) else 3L
if (length(args) >= 2L) .libPaths(c(args[[2L]], .libPaths()))
suppressPackageStartupMessages({
  library(osmirR)
  library(e1071)
})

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
utils::write.csv(result, file.path("bench", "regression.csv"), row.names = FALSE)
