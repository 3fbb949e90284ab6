# Training from a stream of chunks.

stream_data <- function(n = 1200, seed = 41) {
  data <- two_clouds(n = n, shift = 0.7, seed = seed)
  order <- sample(n)
  list(x = data$x[order, ], y = factor(data$y[order], labels = c("no", "yes")))
}

chunks_of <- function(data, size) {
  starts <- seq(1, nrow(data$x), by = size)
  lapply(starts, function(s) {
    rows <- s:min(nrow(data$x), s + size - 1)
    list(x = data$x[rows, ], y = data$y[rows])
  })
}

test_that("every kind of source gives the same model, near the one of all rows", {
  data <- stream_data()
  chunks <- chunks_of(data, 300)
  paths <- vapply(seq_along(chunks), function(i) tempfile(fileext = ".rds"), "")
  on.exit(unlink(paths))
  for (i in seq_along(chunks)) saveRDS(chunks[[i]], paths[[i]])
  position <- 0
  reader <- function() {
    position <<- position + 1
    if (position > length(chunks)) NULL else chunks[[position]]
  }
  set.seed(1)
  from_list <- osmir_stream(chunks)
  set.seed(1)
  from_files <- osmir_stream(paths)
  set.seed(1)
  from_function <- osmir_stream(reader)
  fields <- c("SV", "coefs", "rho", "nSV")
  expect_identical(from_files[fields], from_list[fields])
  expect_identical(from_function[fields], from_list[fields])
  expect_identical(from_list$chunks, 4L)
  expect_identical(from_list$nobs, 1200L)
  expect_true(isTRUE(from_list$converged))
  set.seed(1)
  all_rows <- osmir(data$x, data$y)
  test <- stream_data(n = 3000, seed = 42)
  accuracy <- function(model) mean(predict(model, test$x) == test$y)
  expect_lt(abs(accuracy(from_list) - accuracy(all_rows)), 0.01)
  # Three classes.
  three <- list(x = rbind(data$x, data$x + 4),
                y = factor(c(as.character(data$y), rep("far", 1200))))
  mixed <- sample(2400)
  three <- list(x = three$x[mixed, ], y = three$y[mixed])
  set.seed(2)
  streamed <- osmir_stream(chunks_of(three, 800))
  expect_identical(streamed$levels, c("far", "no", "yes"))
  expect_gt(mean(predict(streamed, three$x) == three$y), 0.8)
})

test_that("a stream that fails or holds bad chunks is a plain error", {
  data <- stream_data(n = 300)
  chunks <- chunks_of(data, 100)
  failing <- local({
    calls <- 0
    function() {
      calls <<- calls + 1
      if (calls == 3) stop("the connection was lost")
      chunks[[calls]]
    }
  })
  numbers <- lapply(chunks, function(chunk) list(x = chunk$x, y = as.integer(chunk$y)))
  numbers[[2]]$y[1] <- 3L
  narrow <- chunks
  narrow[[2]]$x <- narrow[[2]]$x[, 1, drop = FALSE]
  cases <- list(
    list(quote(osmir_stream(failing)), "Reading chunk 3 failed: the connection was lost"),
    list(quote(osmir_stream(numbers)), "Chunk 2: `y` holds 3, which is not a class of the model \\(1, 2\\); numbers give two classes"),
    list(quote(osmir_stream(narrow)), "Chunk 2: `x` must have the columns of the first chunk \"x1\", \"x2\"; it lacks \"x2\""),
    list(quote(osmir_stream(list(chunks[[1]], data$x))), "Chunk 2 must be a list with the rows `x` and their classes `y`"),
    list(quote(osmir_stream(list())), "`source` must be a list of chunks"),
    list(quote(osmir_stream(function() NULL)), "`source` gave no chunk"),
    list(quote(osmir_stream(chunks, probability = TRUE)), "osmir_stream\\(\\) does not take `probability`"),
    list(quote(osmir_stream(chunks, cost = -1)), "Chunk 1: `cost` must be a single positive number"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})
