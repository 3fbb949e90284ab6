# Two overlapping classes in two columns, labels alternating; row 3 is all
# zeros and row 5 starts with a negative zero.
blobs <- local({
  set.seed(2)
  x <- rbind(matrix(rnorm(24, 0.5), 12), matrix(rnorm(24, -0.5), 12))
  x[3, ] <- 0
  x[5, 1] <- -0
  colnames(x) <- c("a", "b")
  list(x = x, y = rep(c(1, -1), 12))
})

train_blobs <- function(..., seed = 1) {
  set.seed(seed)
  call_train(train_args(blobs$x, blobs$y, ...))
}

test_that("the model holds the +1 support vectors first, in training order", {
  # With a tiny cost every coefficient sits at its bound, so every row is a
  # support vector.
  model <- train_blobs(cost = 0.001)
  expect_named(model, c("SV", "alpha", "bias"))
  expect_identical(dim(model$SV), c(24L, 2L))
  expect_null(dimnames(model$SV))
  expect_null(attributes(model$alpha))
  expect_type(model$bias, "double")
  expect_length(model$bias, 1)

  order <- c(which(blobs$y > 0), which(blobs$y < 0))
  expect_identical(model$SV, unname(blobs$x[order, ]))
  expect_identical(model$alpha, rep(c(0.001, -0.001), each = 12))
  # Row 3 (a +1 row) is all zeros; the negative zero comes back as 0.
  expect_identical(model$SV[2, ], c(0, 0))
  expect_identical(1 / model$SV[3, 1], Inf)
})

test_that("with a larger cost each support vector is its own training row", {
  model <- train_blobs(cost = 10)
  nsv <- length(model$alpha)
  expect_gt(nsv, 0)
  expect_lt(nsv, 24)
  expect_identical(dim(model$SV), c(nsv, 2L))
  rows <- match(apply(model$SV, 1, paste, collapse = " "),
                apply(blobs$x + 0, 1, paste, collapse = " "))
  expect_false(anyNA(rows))
  labels <- blobs$y[rows]
  expect_identical(labels, sort(labels, decreasing = TRUE))
  expect_false(is.unsorted(rows[labels > 0], strictly = TRUE))
  expect_false(is.unsorted(rows[labels < 0], strictly = TRUE))
  expect_true(all(model$alpha * labels > 0))
})

test_that("labels are rounded half away from zero", {
  given <- blobs$y
  given[blobs$y > 0] <- rep(c(1.4, 0.5, 1.49), 4)
  given[blobs$y < 0] <- rep(c(-0.5, -1.4, -1.49), 4)
  set.seed(1)
  model <- call_train(train_args(blobs$x, given))
  expect_identical(model, train_blobs())
})

test_that("a label that rounds to 0 ends the call with the solver's error", {
  y <- replace(blobs$y, 1, 0.49)
  out <- capture.output(
    err <- tryCatch(call_train(train_args(blobs$x, y)), error = identity)
  )
  expect_identical(out, c("osmir_process(): argument y must be +1 or -1", ""))
  expect_identical(conditionMessage(err), "error.")
  expect_identical(class(err)[1], "Rcpp::exception")
  # The draws made before the error were written back to R's stream.
  set.seed(5)
  direct <- runif(1)
  set.seed(5)
  capture.output(try(call_train(train_args(blobs$x, y)), silent = TRUE))
  expect_false(runif(1) == direct)
  # Nothing of the failed call is left behind.
  expect_identical(train_blobs(cost = 3), train_blobs(cost = 3))
})

test_that("same arguments and seed give the same model, whatever ran between", {
  other <- function() {
    set.seed(99)
    call_train(train_args(blobs$x[1:10, ], blobs$y[1:10], gamma = 3,
                          cost = 50, kernel_code = 1L, epoch_count = 3L,
                          with_bias = 0L, selection_mode = 2L))
  }
  first <- train_blobs(cost = 2, selection_mode = 1L)
  other_after_first <- other()
  call_predict(model_args(blobs$x, other_after_first$SV,
                          other_after_first$alpha, gamma = 3,
                          bias = other_after_first$bias, kernel_code = 1L))
  expect_identical(train_blobs(cost = 2, selection_mode = 1L), first)
  expect_identical(other(), other_after_first)
})

test_that("training continues R's random stream and writes it back", {
  set.seed(5)
  direct <- runif(1)
  train_blobs(seed = 5, epoch_count = 2L)
  after_one <- runif(1)
  expect_false(after_one == direct)
  train_blobs(seed = 5, epoch_count = 2L)
  expect_identical(runif(1), after_one)
})

test_that("verbose prints exactly the two training lines", {
  out <- capture.output(model <- train_blobs(cost = 10, verbose = TRUE))
  expect_identical(out, c("Parameters:",
                          paste(length(model$alpha), "support vectors found.")))
  expect_silent(train_blobs(cost = 10))
  expect_silent(train_blobs(cost = 10, verbose = 0))
})

test_that("integer and logical values are accepted for every number", {
  x <- round(blobs$x * 4)
  storage.mode(x) <- "integer"
  plain <- train_args(x * 1, blobs$y, gamma = 1, cost = 1, poly_degree = 2,
                      kernel_offset = 1, optimizer_mode = 1L, kernel_code = 1L,
                      selection_mode = 0L, termination_mode = 0L,
                      stop_value = 100, cache_mb = 16L, with_bias = 1L,
                      epoch_count = 1L, tolerance = 1, verbose = FALSE)
  coerced <- train_args(x, as.integer(blobs$y), gamma = TRUE, cost = 1L,
                        poly_degree = 2L, kernel_offset = TRUE,
                        optimizer_mode = TRUE, kernel_code = 1.8,
                        selection_mode = FALSE, termination_mode = -0.5,
                        stop_value = 100L, cache_mb = 16.9, with_bias = TRUE,
                        epoch_count = 1.99, tolerance = TRUE, verbose = 0L)
  set.seed(3)
  expected <- call_train(plain)
  set.seed(3)
  expect_identical(call_train(coerced), expected)
})

test_that("malformed arguments are reported from the last one back", {
  good <- train_args(blobs$x, blobs$y)
  single <- "expecting a single value"
  incompatible <- "not compatible with requested type"
  cases <- list(
    list(arg = "verbose", value = c(TRUE, TRUE), text = single),
    list(arg = "tolerance", value = "0.1", text = incompatible),
    list(arg = "epoch_count", value = integer(0), text = single),
    list(arg = "cache_mb", value = list(16), text = incompatible),
    list(arg = "kernel_offset", value = NULL, text = single),
    list(arg = "gamma", value = expression(1), text = incompatible),
    list(arg = "y", value = as.character(blobs$y), text = incompatible),
    list(arg = "x", value = as.vector(blobs$x), text = "not a matrix"),
    list(arg = "x", value = as.data.frame(blobs$x), text = incompatible)
  )
  for (case in cases) {
    args <- good
    args[case$arg] <- list(case$value)
    err <- expect_error(call_train(args))
    expect_identical(conditionMessage(err), case$text, info = case$arg)
    expect_identical(class(err)[1], "Rcpp::not_compatible", info = case$arg)
  }
  bad <- modifyList(good, list(x = 1:3, cost = "1", cache_mb = c(1L, 2L)))
  expect_error(call_train(bad), "^expecting a single value$")
  bad$cache_mb <- 16L
  expect_error(call_train(bad), "^not compatible with requested type$")
  bad$cost <- 1
  expect_error(call_train(bad), "^not a matrix$")
})

test_that("kernel_offset reaches the driver as a real number, to six digits", {
  poly <- function(offset) {
    train_blobs(kernel_code = 1L, gamma = 0.5, poly_degree = 2,
                kernel_offset = offset, cost = 10)
  }
  expect_false(identical(poly(0.7), poly(0)))
  expect_false(identical(poly(0.7), poly(1)))
  expect_identical(poly(0.7000001), poly(0.7))
})

test_that("gamma -1 means one over the number of columns", {
  x <- cbind(blobs$x, blobs$x[, 2:1] / 2)
  set.seed(4)
  default <- call_train(train_args(x, blobs$y, gamma = -1, cost = 10))
  set.seed(4)
  expect_identical(call_train(train_args(x, blobs$y, gamma = 0.25, cost = 10)),
                   default)
})

test_that("y must have a label for every row; surplus labels are not read", {
  short <- train_args(blobs$x, blobs$y[1:3])
  expect_error(call_train(short), "^y has 3 labels but x has 24 rows$")
  expect_error(call_train(modifyList(short, list(y = 1))),
               "^y has 1 label but x has 24 rows$")
  long <- train_args(blobs$x, c(blobs$y, 0.2, NaN, 7))
  set.seed(1)
  expect_identical(call_train(long), train_blobs())
})

test_that("real settings must be finite numbers", {
  for (arg in c("gamma", "cost", "poly_degree", "kernel_offset", "stop_value",
                "tolerance")) {
    values <- list("NaN" = NaN, "NA" = NA_real_, "Inf" = Inf, "-Inf" = -Inf)
    for (shown in names(values)) {
      args <- train_args(blobs$x, blobs$y)
      args[[arg]] <- values[[shown]]
      err <- expect_error(call_train(args))
      expect_identical(conditionMessage(err),
                       paste(arg, "must be a finite number, not", shown))
    }
  }
  # A logical NA is the real NA once converted.
  expect_error(call_train(train_args(blobs$x, blobs$y, cost = NA)),
               "cost must be a finite number, not NA", fixed = TRUE)
})

test_that("a tolerance of 0 or less is refused instead of finishing forever", {
  for (tolerance in c(0, -1e-3)) {
    expect_error(call_train(train_args(blobs$x, blobs$y, tolerance = tolerance)),
                 paste("tolerance must be a positive number, not", tolerance),
                 fixed = TRUE)
  }
})

test_that("a training whose coefficients are all 0 returns no support vectors", {
  # No example is ever offered (no epochs; no label is +1 or -1, so none is
  # seeded), whatever the labels: no number, beyond the int range.
  y <- c(2, 0.3, -3, NaN, 1e300, 7.6, -1e300, 0)
  x <- matrix(seq_len(16) * 1, 8)
  model <- call_train(train_args(x, y, epoch_count = 0L))
  expect_identical(model$SV, matrix(0, 0, 2))
  expect_identical(model$alpha, numeric(0))
})

test_that("an interrupt during training becomes R's interrupt", {
  skip_if_not_installed("callr")
  session <- callr::r_session$new(
    options = callr::r_session_options(libpath = .libPaths(), stdout = "|",
                                       stderr = "|")
  )
  on.exit(session$close(), add = TRUE)
  session$call(function(args, small) {
    library(osmirR)
    run <- function(a) do.call(.Call, c(list("osmirR_osmirTrainWrapper"),
                                        unname(a), list(PACKAGE = "osmirR")))
    set.seed(5)
    direct <- runif(1)
    set.seed(5)
    outcome <- tryCatch(run(args), interrupt = function(e) "interrupted")
    # The draws of the interrupted run were written back to R's stream.
    written_back <- runif(1) != direct
    set.seed(5)
    list(outcome = outcome, written_back = written_back, model = run(small))
  }, list(
    # Endless: a hundred million passes, announced by "Parameters:".
    args = train_args(blobs$x, blobs$y, epoch_count = 100000000L,
                      verbose = TRUE),
    small = train_args(blobs$x, blobs$y, cost = 0.001)
  ))
  started <- ""
  for (i in 1:200) {
    started <- paste0(started, session$read_output())
    if (grepl("Parameters:", started, fixed = TRUE)) break
    Sys.sleep(0.05)
  }
  expect_match(started, "Parameters:", fixed = TRUE)
  session$interrupt()
  expect_identical(session$poll_process(20000), "ready")
  result <- session$read()
  expect_null(result$error)
  expect_identical(result$result$outcome, "interrupted")
  expect_true(result$result$written_back)
  expect_identical(result$result$model, train_blobs(cost = 0.001, seed = 5))
})

test_that("a model trained with finishing predicts Pima as well as e1071", {
  skip_if_not_installed("e1071")
  skip_if_not_installed("MASS")
  train <- MASS::Pima.tr
  test <- MASS::Pima.te
  centre <- colMeans(train[, 1:7])
  spread <- apply(train[, 1:7], 2, sd)
  x_train <- scale(train[, 1:7], centre, spread)
  x_test <- scale(test[, 1:7], centre, spread)
  y_train <- ifelse(train$type == "Yes", 1, -1)
  y_test <- ifelse(test$type == "Yes", 1, -1)

  set.seed(1)
  model <- call_train(train_args(x_train, y_train, gamma = 1 / 7, cost = 1,
                                 kernel_code = 2L, optimizer_mode = 1L,
                                 tolerance = 0.001))
  ours <- call_predict(model_args(x_test, model$SV, model$alpha,
                                  gamma = 1 / 7, bias = model$bias,
                                  kernel_code = 2L))$predictions
  reference <- e1071::svm(x_train, factor(y_train), kernel = "radial",
                          cost = 1, gamma = 1 / 7, tolerance = 0.001,
                          scale = FALSE)
  theirs <- as.numeric(as.character(predict(reference, x_test)))

  accuracy <- mean(ours == y_test)
  expect_gt(accuracy, 0.7)
  expect_lt(abs(accuracy - mean(theirs == y_test)), 0.02)
  expect_gt(mean(ours == theirs), 0.95)
  # The model's decision values are its kernel expansion.
  args <- model_args(x_test[1:20, ], model$SV, model$alpha, gamma = 1 / 7,
                     bias = model$bias, kernel_code = 2L)
  expect_equal(call_decision(args)$decision, r_decision(args),
               tolerance = 1e-10)
})

test_that("the model entry keeps the first pass's decision values when asked", {
  data <- two_clouds(n = 200, shift = 0.8, seed = 21)
  args <- c(train_args(data$x, data$y, gamma = 0.5, epoch_count = 2L),
            list(finish_all = TRUE, weights = c(1, 1)))
  set.seed(1)
  without <- call_entry(model_entry, c(args, list(online = FALSE, threads = 1L, progress = NULL)))
  set.seed(1)
  with <- call_entry(model_entry, c(args, list(online = TRUE, threads = 1L, progress = NULL)))
  expect_identical(without$online, numeric())
  # Recording leaves the training as it was.
  expect_identical(with[c("SV", "alpha", "bias", "index")],
                   without[c("SV", "alpha", "bias", "index")])
  # The first five rows of each class seed the expansion and have none;
  # every other row has the value the first pass gave it.
  seeds <- c(which(data$y < 0)[1:5], which(data$y > 0)[1:5])
  expect_length(with$online, 200L)
  expect_true(all(is.nan(with$online[seeds])))
  expect_true(all(is.finite(with$online[-seeds])))
  expect_gt(mean(sign(with$online[-seeds]) == data$y[-seeds]), 0.7)
})

test_that("the named training entry reads its settings by name and names what is wrong", {
  data <- two_clouds(n = 40, seed = 5)
  settings <- entry_settings()
  train <- function(settings, start = NULL) {
    .Call("osmirR_osmirTrain", data$x, data$y, settings, start, PACKAGE = "osmirR")
  }
  set.seed(1)
  fit <- train(settings)
  # The order of the settings does not matter.
  set.seed(1)
  expect_identical(train(rev(settings)), fit)
  cases <- list(
    list(c(settings, list(costs = 2)), "^unknown settings: costs$"),
    list(settings[setdiff(names(settings), c("gamma", "epochs"))],
         "^missing settings: gamma, epochs$"),
    list(c(settings, list(cost = 2)), "^settings given twice: cost$"),
    list(unname(settings), "^unknown settings: \\(unnamed\\)"),
    list(utils::modifyList(settings, list(cost = "a")),
         "^setting `cost`: not compatible with requested type$"),
    list(utils::modifyList(settings, list(weights = 1)), "weights must hold two numbers"),
    list(c(settings, list(check_batch = -1L)),
         "^setting `check_batch` must be a whole number of at least 0, not -1$"),
    list(1:3, "^settings must be a named list"))
  for (case in cases) expect_error(train(case[[1]]), case[[2]])
  expect_error(train(settings, start = 0), "start must be NULL or a list")
})
