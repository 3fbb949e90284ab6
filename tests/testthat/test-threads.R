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
  osmirR:::native_train_model(d$x, d$y, gamma, cost, degree, 0, 1L, kernel,
                              0L, 3L, 1e8, cachesize, 1L, 1L, 0.001, FALSE,
                              TRUE, c(1, 1), threads = threads)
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
