# Threads: how many a call gets, and that the model does not depend on it.

test_that("a thread count is a whole number of at least 1, from the call, the option or the cores", {
  expect_identical(osmirR:::resolve_threads(2), 2L)
  expect_identical(osmirR:::resolve_threads(1L), 1L)
  for (bad in list(0, -1, 1.5, NA, NA_integer_, Inf, "2", c(1, 2), TRUE)) {
    expect_error(osmirR:::resolve_threads(bad),
                 "^`threads` must be a whole number of threads of at least 1, not ",
                 info = deparse(bad))
  }
  withr_option <- function(value, code) {
    old <- options(osmirR.threads = value)
    on.exit(options(old))
    code
  }
  expect_identical(withr_option(2, osmirR:::resolve_threads(NULL)), 2L)
  expect_identical(withr_option(2, osmirR:::resolve_threads(1)), 1L)
  expect_error(withr_option(0, osmirR:::resolve_threads(NULL)),
               "^`osmirR.threads` must be a whole number of threads of at least 1, not 0")
  cores <- withr_option(NULL, osmirR:::resolve_threads(NULL))
  expect_true(is.integer(cores) && length(cores) == 1L && cores >= 1L &&
                cores <= 64L)
})

# Rows of more than one block of kernel values and many support vectors,
# so that kernel rows, the check of every example and the polishing are
# shared out when there are threads to share them.
threaded_problem <- function() {
  set.seed(31)
  n <- 1600
  x <- matrix(stats::rnorm(n * 4), n, 4)
  y <- ifelse(x[, 1] * x[, 2] + stats::rnorm(n, sd = 0.8) > 0, 1, -1)
  list(x = x, y = y)
}

train_threaded <- function(d, threads, kernel = 2L, gamma = 0.25, cost = 10,
                           degree = 3, cachesize = 256L) {
  set.seed(7)
  osmirR:::native_train(d$x, d$y, entry_settings(
    kernel = kernel, gamma = gamma, cost = cost, degree = degree,
    cachesize = cachesize, threads = threads))
}

test_that("one and two threads give the same model bit for bit", {
  d <- threaded_problem()
  for (cachesize in c(256L, 1L)) {
    one <- train_threaded(d, 1L, cachesize = cachesize)
    two <- train_threaded(d, 2L, cachesize = cachesize)
    expect_gt(length(one$alpha), 512)
    expect_identical(two, one, label = paste("cache", cachesize, "MB"))
  }
  linear_one <- train_threaded(d, 1L, kernel = 0L, cost = 0.1)
  expect_identical(train_threaded(d, 2L, kernel = 0L, cost = 0.1), linear_one)
})

test_that("a cache of many rows, shared out among threads, gives the same model", {
  # 9000 examples make the cache's range 16384 positions, enough for each
  # exchange of positions to share the rows between two threads; the pass
  # stops after 3000 examples, and the check of every example offers the
  # rest. The small cache cuts rows in those exchanges too.
  set.seed(37)
  n <- 9000
  x <- matrix(stats::rnorm(n * 2), n, 2)
  y <- ifelse(x[, 1]^2 - x[, 2] + stats::rnorm(n, sd = 0.6) > 0, 1, -1)
  train <- function(threads, cachesize) {
    set.seed(5)
    osmirR:::native_train(x, y, entry_settings(
      stop = 0L, stop_value = 3000, cachesize = cachesize, threads = threads))
  }
  for (cachesize in c(256L, 1L)) {
    one <- train(1L, cachesize)
    expect_gt(length(one$alpha), 1000)
    expect_identical(train(2L, cachesize), one,
                     label = paste("cache", cachesize, "MB"))
  }
})

test_that("a kernel value that is not finite is the same error on two threads", {
  d <- threaded_problem()
  d$x[900, ] <- d$x[900, ] * 1e80
  messages <- vapply(1:2, function(threads) {
    tryCatch({
      train_threaded(d, threads, kernel = 1L, gamma = 1, degree = 5)
      "no error"
    }, error = conditionMessage)
  }, character(1))
  expect_match(messages[1], "polynomial kernel .* not finite .*row")
  expect_identical(messages[2], messages[1])
})

test_that("predictions on one and two threads are the same bit for bit", {
  set.seed(41)
  n <- 1000
  x <- matrix(stats::rnorm(n * 5), n, 5)
  x[abs(x) < 0.4] <- 0
  y <- factor(ifelse(x[, 1] > 0.5, "a", ifelse(x[, 2] > 0, "b", "c")))
  # Many chunks of rows of the core, in several blocks of rows.
  new <- matrix(stats::rnorm(9000 * 5), 9000, 5)
  new[abs(new) < 0.4] <- 0
  sparse_new <- Matrix::Matrix(new, sparse = TRUE)
  for (labels in list(y == "a", y)) {
    set.seed(3)
    # At this cost nearly every row is a support vector.
    dense <- osmir(x, labels, cost = 0.01, threads = 1L)
    set.seed(3)
    sparse <- osmir(Matrix::Matrix(x, sparse = TRUE), labels, cost = 0.01,
                    threads = 1L)
    expect_gt(length(osmirR:::row_blocks(nrow(new), nrow(dense$SV), threads = 2L)), 1L)
    for (model in list(dense, sparse)) {
      for (data in list(new, sparse_new)) {
        one <- predict(model, data, type = "decision", threads = 1L)
        expect_identical(predict(model, data, type = "decision", threads = 2L),
                         one)
        expect_identical(predict(model, data, threads = 2L),
                         predict(model, data, threads = 1L))
      }
    }
  }
})

test_that("decisions that overflow are the same on two threads; no threads is refused", {
  d <- threaded_problem()
  sv <- d$x[1:200, ]
  coefs <- ifelse(d$y[1:200] > 0, 0.5, -0.5)
  x <- d$x[201:500, ]
  x[c(150, 250), ] <- 1e80
  # The polynomial kernel overflows at these rows; their decisions say so.
  values <- lapply(1:2, function(threads) {
    osmirR:::native_decision(x, sv, coefs, 1, 5, 0, 0.1, 1L, FALSE,
                             threads)$decision
  })
  expect_true(all(!is.finite(values[[1]][c(150, 250)])))
  expect_identical(values[[2]], values[[1]])
  expect_error(osmirR:::native_decision(x, sv, coefs, 1, 5, 0, 0.1, 1L, FALSE, 0L),
               "^threads must be a whole number of at least 1, not 0$")
})
