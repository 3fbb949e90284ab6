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

# Two Gaussian classes 2 apart in 5 dimensions, the classes alternating.
twonorm_rows <- function(n, seed) {
  set.seed(seed)
  class <- rep(1:2, length.out = n)
  shift <- 2 / sqrt(5)
  list(x = matrix(rnorm(n * 5), n) + ifelse(class == 1, shift, -shift),
       y = factor(c("a", "b")[class]))
}

in_order <- function(data, order, size) {
  lapply(split(order, ceiling(seq_along(order) / size)),
         function(rows) list(x = data$x[rows, , drop = FALSE], y = data$y[rows]))
}

test_that("a stream sorted by class reaches the model of all rows with the rows it keeps", {
  train <- twonorm_rows(1200, 51)
  test <- twonorm_rows(3000, 52)
  three <- list(x = rbind(train$x, train$x[1:600, ] + 3),
                y = factor(c(as.character(train$y), rep("c", 600))))
  three_test <- list(x = rbind(test$x, test$x[1:1500, ] + 3),
                     y = factor(c(as.character(test$y), rep("c", 1500))))
  # The first chunk holds one class only; later classes come in later chunks.
  cases <- list(
    list(name = "two classes, a third of the rows kept", data = train, test = test,
         size = 200, keep = 400, bound = 0.01),
    list(name = "three classes", data = three, test = three_test,
         size = 300, keep = 2000, bound = 0.005))
  for (case in cases) {
    accuracy <- function(model) mean(predict(model, case$test$x) == case$test$y)
    chunks <- in_order(case$data, order(case$data$y), case$size)
    set.seed(1)
    whole <- osmir(case$data$x, case$data$y)
    set.seed(1)
    kept <- osmir_stream(chunks, keep = case$keep)
    set.seed(1)
    forgetful <- osmir_stream(chunks, keep = 0)
    expect_lt(accuracy(whole) - accuracy(kept), case$bound, label = case$name)
    # Without kept rows the same order costs several points.
    expect_gt(accuracy(whole) - accuracy(forgetful), 0.03, label = case$name)
    expect_identical(kept$levels, levels(case$data$y), label = case$name)
    expect_true(isTRUE(kept$converged), label = case$name)
    # The kept rows stay within the budget, every class among them.
    counts <- tabulate(kept$kept$class, nbins = length(kept$levels))
    expect_lte(sum(counts), case$keep, label = case$name)
    expect_true(all(counts >= min(table(case$data$y), case$keep %/% 3)),
                label = case$name)
    expect_null(forgetful$kept)
  }
})

test_that("rows offered again do not become support vectors twice", {
  data <- stream_data(n = 400)
  chunks <- chunks_of(data, 200)
  sparse_chunks <- lapply(chunks, function(chunk) {
    list(x = Matrix::Matrix(chunk$x, sparse = TRUE), y = chunk$y)
  })
  # Each chunk twice, and a chunk that holds its rows twice.
  doubled <- list(x = rbind(chunks[[2]]$x, chunks[[2]]$x),
                  y = factor(c(as.character(chunks[[2]]$y), as.character(chunks[[2]]$y))))
  sources <- list(dense = c(chunks, chunks, list(doubled)),
                  sparse = c(sparse_chunks, sparse_chunks))
  for (name in names(sources)) {
    set.seed(1)
    model <- osmir_stream(sources[[name]], cost = 10)
    sv <- as.matrix(model$SV)
    expect_identical(anyDuplicated(sv), 0L, label = name)
    expect_identical(model$nobs, length(unlist(lapply(sources[[name]], `[[`, "y"))),
                     label = name)
    expect_gt(mean(predict(model, data$x) == data$y), 0.8, label = name)
  }
  # The same for a continued model offered its own rows.
  set.seed(1)
  first <- osmir(data$x, data$y, cost = 10)
  again <- osmir_continue(first, data$x, data$y)
  expect_identical(anyDuplicated(again$SV), 0L)
  # The same problem finished again: a row on the margin may come or go
  # within the tolerance, the repeated ones add none.
  expect_lte(abs(again$tot.nSV - first$tot.nSV), 2)
})

test_that("a source that never ends stops at the chunk limit", {
  endless <- local({
    calls <- 0
    function() {
      calls <<- calls + 1
      stream_data(n = 100, seed = calls)
    }
  })
  model <- osmir_stream(endless, max_chunks = 3)
  expect_identical(model$chunks, 3L)
  expect_identical(model$nobs, 300L)
  expect_error(osmir_stream(endless, max_chunks = 0),
               "`max_chunks` must be a whole number of chunks of at least 1, not 0")
  expect_error(osmir_stream(endless, keep = -1),
               "`keep` must be a whole number of rows from 0")
})

test_that("an interrupted stream returns the model of the chunks before", {
  skip_if_children_unchecked()
  rs <- child_session()
  on.exit(close_child(rs), add = TRUE)
  started <- tempfile()
  on.exit(unlink(started), add = TRUE)
  rs$call(function(started) {
    calls <- 0
    # Endless chunks that take a while each: many support vectors.
    endless <- function() {
      calls <<- calls + 1
      if (calls == 3) writeLines("streaming", started)
      x <- matrix(rnorm(6000), ncol = 3)
      list(x = x, y = factor(x[, 1] + rnorm(2000) > 0))
    }
    set.seed(1)
    warned <- NULL
    model <- withCallingHandlers(osmir_stream(endless, cost = 100),
                                 warning = function(w) {
                                   warned <<- conditionMessage(w)
                                   invokeRestart("muffleWarning")
                                 })
    x <- matrix(rnorm(3000), ncol = 3)
    list(warned = warned, chunks = model$chunks,
         accuracy = mean(predict(model, x) == (x[, 1] > 0)))
  }, list(started = started))
  deadline <- Sys.time() + 60
  while (!file.exists(started) && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(0.5)
  expect_identical(rs$get_state(), "busy")
  rs$interrupt()
  expect_identical(rs$poll_process(60000), "ready")
  result <- rs$read()
  expect_null(result$error)
  expect_match(result$result$warned, "The stream was interrupted after [0-9]+ chunks: the model of them is returned")
  expect_gte(result$result$chunks, 2L)
  expect_gt(result$result$accuracy, 0.8)
})

test_that("a stream of data frames with factors takes a formula", {
  d <- two_clouds(n = 600, shift = 0.7, seed = 45)
  frame <- data.frame(d$x, size = factor(rep(c("s", "m", "l"), 200)),
                      class = factor(d$y, labels = c("no", "yes")))
  chunks <- split(frame[sample(600), ], rep(1:3, each = 200))
  set.seed(1)
  model <- osmir_stream(unname(chunks), formula = class ~ .)
  set.seed(1)
  whole <- osmir(class ~ ., data = frame)
  expect_identical(model$columns, whole$columns)
  expect_gt(mean(predict(model, frame) == predict(whole, frame)), 0.95)
  # A row with NA is dropped, as osmir()'s formula method drops it.
  chunks[[2]]$x1[1] <- NA
  set.seed(1)
  expect_identical(osmir_stream(unname(chunks), formula = class ~ .)$nobs, 599L)
  cases <- list(
    list(quote(osmir_stream(list(list(x = frame[, 1:3], y = frame$class)))),
         "Chunk 1: `x` holds factor or text columns; give the chunks as data frames"),
    list(quote(osmir_stream(list(frame[, 1:3]), formula = class ~ .)),
         "Chunk 1: the chunk does not hold the response of `formula`"),
    list(quote(osmir_stream(list(frame, frame[, -1]), formula = class ~ .)),
         "Chunk 2: the chunk lacks the variable \"x1\" that the model's formula uses"),
    list(quote(osmir_stream(list(frame), formula = ~ x1)),
         "`formula` must be a formula that names the classes on its left side"),
    list(quote(osmir_stream(list(d), formula = class ~ .)),
         "Chunk 1 must be a data frame with the variables of `formula`, not a list"),
    list(quote(osmir_stream(list(frame[frame$class == "no", ]), formula = class ~ .)),
         "The chunks held only the class \"no\""))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("a sorted stream that keeps every row solves the problem of all rows", {
  # Sparse rows of three classes, sorted by class: the classes arrive one
  # after the other and the model is trained again as each comes.
  set.seed(61)
  class <- rep(1:3, each = 300)
  x <- matrix(rnorm(900 * 4), 900) + cbind(class, -class, 0, 0)
  x[abs(x) < 0.5] <- 0
  y <- factor(c("u", "v", "w")[class])
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  chunks <- lapply(split(1:900, rep(1:6, each = 150)),
                   function(rows) list(x = sparse[rows, ], y = y[rows]))
  set.seed(1)
  streamed <- osmir_stream(chunks, scale = FALSE)
  set.seed(1)
  whole <- osmir(sparse, y, scale = FALSE)
  expect_s4_class(streamed$SV, "dgRMatrix")
  expect_identical(streamed$levels, c("u", "v", "w"))
  expect_true(isTRUE(streamed$converged))
  expect_equal(streamed$rho, whole$rho, tolerance = 0.01)
  expect_gt(mean(predict(streamed, sparse) == predict(whole, sparse)), 0.99)
})

test_that("screening the rows a pass offers changes no model", {
  # Enough support vectors for the pass to screen the rows it offers (the
  # counts of kernel evaluations differ); a stop rule, even one never
  # reached, turns the screening off. Every step is the same either way.
  set.seed(3)
  n <- 6000
  x <- matrix(rnorm(n * 5), n)
  y <- factor(ifelse(x[, 1] + x[, 2] + rnorm(n) > 0, "a", "b"))
  fit <- function(...) {
    set.seed(1)
    osmir(x, y, finish = FALSE, ...)
  }
  screened <- fit()
  plain <- fit(stop = "steps", stop_value = 1e9)
  expect_gt(screened$tot.nSV, 2048)
  expect_false(screened$kernel_evaluations == plain$kernel_evaluations)
  fields <- c("SV", "coefs", "rho", "index")
  expect_identical(screened[fields], plain[fields])
  expect_identical(fit(threads = 2L)[fields], screened[fields])
  # And the random stream goes on as without it.
  set.seed(1)
  osmir(x, y, finish = FALSE)
  after_screened <- runif(1)
  set.seed(1)
  osmir(x, y, finish = FALSE, stop = "steps", stop_value = 1e9)
  expect_identical(runif(1), after_screened)
})

test_that("the kernel cache's budget changes no model of a stream", {
  # 1 MB holds a few hundred of these rows, far fewer than the steps ask
  # for, so the small budget forms most rows again; the default budget
  # holds them. The steps are the same either way.
  data <- stream_data(n = 4000, seed = 7)
  chunks <- chunks_of(data, 1000)
  set.seed(1)
  small <- osmir_stream(chunks, cachesize = 1)
  set.seed(1)
  default <- osmir_stream(chunks)
  expect_gt(small$tot.nSV, 1000)
  expect_gt(small$kernel_evaluations, default$kernel_evaluations)
  fields <- c("SV", "coefs", "rho", "nSV")
  expect_identical(small[fields], default[fields])
  # A budget the user gives is the one the trainings take.
  expect_identical(small$cachesize, 1L)
})
