# The threaded paths under the thread sanitizer: the thread tests, then
# trainings on four threads of every kernel, with and without the check of
# every example, with a cache small enough to purge, a cache whose
# exchanges of positions are shared out, one that ends in a
# kernel error inside the threads, sparse trainings, and predictions on four threads (dense
# with and without matrix products, sparse, two classes and three).
args <- commandArgs(trailingOnly = TRUE)
.libPaths(c(args[[1L]], .libPaths()))
library(testthat)
results <- testthat::test_dir("tests/testthat", filter = "threads",
                              package = "osmirR", load_package = "installed",
                              stop_on_failure = FALSE)
summary <- as.data.frame(results)
failed <- sum(summary$failed) + sum(summary$error)

# One training through the named entry: the settings by name, the codes
# of kernel and stop rule as the core reads them.
train_named <- function(x, y, gamma, cost, degree, kernel, stop, stop_value,
                        cachesize, finish_all, threads) {
  settings <- list(kernel = kernel, gamma = gamma, degree = degree, coef0 = 0,
                   cost = cost, weights = c(1, 1), finish = TRUE,
                   finish_all = finish_all, selection = 0L, stop = stop,
                   stop_value = stop_value, cachesize = cachesize, bias = TRUE,
                   epochs = 1L, tolerance = 0.001, threads = threads,
                   verbose = FALSE, online = FALSE, progress = NULL)
  osmirR:::native_train(x, y, settings)
}

set.seed(5)
n <- 1500
x <- matrix(rnorm(n * 6), n, 6)
y <- ifelse(x[, 1] - x[, 2] * x[, 3] + rnorm(n, sd = 0.7) > 0, 1, -1)
for (kernel in 0:3) {
  for (finish_all in c(TRUE, FALSE)) {
    for (cachesize in c(256L, 1L)) {
      set.seed(1)
      fit <- tryCatch(
        train_named(x, y, 0.2, 1, 2, kernel, 3L, 1e8, cachesize, finish_all, 4L),
        error = function(e) NULL)
      cat(sprintf("kernel %d, finish_all %s, cache %d MB: %s\n", kernel,
                  finish_all, cachesize,
                  if (is.null(fit)) "error" else length(fit$alpha)))
    }
  }
}
# A cache of 16384 positions, whose exchanges of positions share the rows
# out between two threads, with rows cut in a small cache.
set.seed(6)
many <- matrix(rnorm(9000 * 2), 9000, 2)
labels_many <- ifelse(many[, 1]^2 - many[, 2] + rnorm(9000, sd = 0.6) > 0, 1, -1)
for (cachesize in c(256L, 1L)) {
  set.seed(1)
  fit <- train_named(many, labels_many, 0.5, 1, 3, 2L, 0L, 2000, cachesize, TRUE, 2L)
  cat(sprintf("9000 rows, cache %d MB: %d\n", cachesize, length(fit$alpha)))
}

x[700, ] <- x[700, ] * 1e80
err <- tryCatch(train_named(x, y, 1, 1, 5, 1L, 3L, 1e8, 256L, TRUE, 4L),
                error = conditionMessage)
cat("kernel error:", err, "\n")

# Sparse rows: a training on four threads with the check of every example,
# of two classes and of three, and a continued training.
sparse <- Matrix::rsparsematrix(800, 30, 0.2)
three <- factor(ifelse(sparse[, 1] > 0, "a", ifelse(sparse[, 2] > 0, "b", "c")))
for (classes in list(factor(three == "a"), three)) {
  set.seed(1)
  model <- osmirR::osmir(sparse[1:600, ], classes[1:600], threads = 4L)
  more <- osmirR::osmir_continue(model, sparse[601:800, ], classes[601:800],
                                 threads = 4L)
  cat(sprintf("sparse training of %d classes: %d support vectors, then %d\n",
              nlevels(classes), model$tot.nSV, more$tot.nSV))
}

# A job of many trainings on a pool of four threads: the pairs of four
# classes, each pair with rows enough for a thread of its own; the same
# model as on one thread.
set.seed(8)
wide <- matrix(rnorm(6000 * 4), 6000, 4)
four <- factor(max.col(wide + matrix(rnorm(6000 * 4, sd = 0.8), 6000, 4)))
models <- lapply(c(1L, 4L), function(threads) {
  set.seed(2)
  osmirR::osmir(wide, four, threads = threads)
})
same <- identical(models[[1L]]$coefs, models[[2L]]$coefs)
if (!same) failed <- failed + 1L
cat(sprintf("job of %d pairs on four threads: %s\n", ncol(combn(4, 2)),
            if (same) "as on one thread" else "NOT as on one thread"))

# A cross-validated training of two classes: the model on the main thread
# beside its folds, whose tasks classify their held rows on the pool; and
# a small grid, whose points do the same.
set.seed(3)
two <- factor(wide[, 1] + rnorm(6000) > 0)
crossed <- lapply(c(1L, 4L), function(threads) {
  set.seed(4)
  osmirR::osmir(wide[1:3000, ], two[1:3000], cross = 4, threads = threads)
})
same <- identical(crossed[[1L]][c("coefs", "folds", "accuracies")],
                  crossed[[2L]][c("coefs", "folds", "accuracies")])
if (!same) failed <- failed + 1L
cat(sprintf("cross-validated training on four threads: %s\n",
            if (same) "as on one thread" else "NOT as on one thread"))
tuned <- lapply(c(1L, 4L), function(threads) {
  set.seed(5)
  osmirR::osmir_tune(wide[1:2000, ], two[1:2000], cost = c(1, 4), gamma = c(0.1, 1),
                     folds = 3, refit = FALSE, threads = threads)$results
})
same <- identical(tuned[[1L]], tuned[[2L]])
if (!same) failed <- failed + 1L
cat(sprintf("grid on four threads: %s\n",
            if (same) "as on one thread" else "NOT as on one thread"))

x <- matrix(rnorm(1000 * 6), 1000, 6)
labels <- factor(ifelse(x[, 1] > 0.5, "a", ifelse(x[, 2] > 0, "b", "c")))
new <- matrix(rnorm(2000 * 6), 2000, 6)
new[abs(new) < 0.3] <- 0
for (classes in list(labels == "a", labels)) {
  model <- osmirR::osmir(x, classes, threads = 4L)
  for (data in list(new, Matrix::Matrix(new, sparse = TRUE))) {
    for (products in c(FALSE, TRUE)) {
      options(osmirR.blas = products)
      same <- identical(predict(model, data, type = "decision", threads = 4L),
                        predict(model, data, type = "decision", threads = 1L))
      if (!same) failed <- failed + 1L
      cat(sprintf("prediction of %d classes, %s, products %s: %s\n",
                  nlevels(factor(classes)), class(data)[1], products,
                  if (same) "as on one thread" else "NOT as on one thread"))
    }
  }
}
options(osmirR.blas = FALSE)
cat(sprintf("%d failed\n", failed))
quit(save = "no", status = if (failed > 0L) 1L else 0L)
