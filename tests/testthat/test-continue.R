# Continued learning: a model goes on from its support vectors and
# coefficients (a warm start) and learns from new rows.

continue_args <- function(x, y, start, epochs = 0L, finish = 0L) {
  c(train_args(x, y, gamma = 0.5, optimizer_mode = finish, epoch_count = epochs),
    list(finish_all = TRUE, weights = c(1, 1), online = FALSE, start = start,
         start_gradient = numeric(), threads = 1L, progress = NULL))
}

test_that("the warm start takes exactly the rows with a coefficient", {
  data <- two_clouds(n = 60, shift = 1, seed = 31)
  set.seed(1)
  fit <- call_entry(model_entry,
                    c(train_args(data$x, data$y, gamma = 0.5),
                      list(finish_all = TRUE, weights = c(1, 1), online = FALSE,
                           threads = 1L, progress = NULL)))
  start <- numeric(60)
  start[fit$index] <- fit$alpha
  # No pass and no finishing: the model is the start itself.
  set.seed(2)
  same <- call_entry(continue_entry, continue_args(data$x, data$y, start))
  expect_setequal(same$index, fit$index)
  expect_identical(same$alpha[order(same$index)], fit$alpha[order(fit$index)])
  # A new row at the centre of the other class is taken by the pass; one
  # at the centre of its own class is not.
  x <- rbind(data$x, c(1, 1), c(-1, -1))
  y <- c(data$y, -1, -1)
  set.seed(3)
  more <- call_entry(continue_entry,
                     continue_args(x, y, c(start, 0, 0), epochs = 1L))
  expect_true(61L %in% more$index)
  expect_false(62L %in% more$index)
})

test_that("a start that does not fit its rows is refused", {
  data <- two_clouds(n = 20, seed = 32)
  start <- numeric(20)
  cases <- list(
    list(start[-1], "start must hold one coefficient per row of x \\(20 rows\\), not 19 values"),
    list(replace(start, 3, NaN), "start coefficient 3 is not a finite number"),
    list(replace(start, 1, 0.5), "start coefficient 1 does not have the sign of its row's label"),
    list(replace(start, 20, 2), "start coefficient 20 exceeds its class's bound 1"))
  for (case in cases) {
    expect_error(call_entry(continue_entry,
                            continue_args(data$x, data$y, case[[1]])),
                 case[[2]])
  }
})

test_that("continuing on new rows reaches the model trained on all of them", {
  two <- two_clouds(n = 600, shift = 0.7, seed = 33)
  three <- list(x = rbind(two$x, two$x + 3), y = factor(c(ifelse(two$y > 0, "b", "a"), rep("c", 600))))
  test <- two_clouds(n = 2000, shift = 0.7, seed = 34)
  cases <- list(
    "two classes" = list(x = two$x, y = factor(two$y), test_x = test$x, test_y = factor(test$y)),
    "three classes" = list(x = three$x, y = three$y,
                           test_x = rbind(test$x, test$x + 3),
                           test_y = factor(c(ifelse(test$y > 0, "b", "a"), rep("c", 2000)))))
  for (name in names(cases)) {
    case <- cases[[name]]
    n <- nrow(case$x)
    first <- seq_len(n) %% 5 != 0
    set.seed(1)
    all <- osmir(case$x, case$y)
    set.seed(1)
    part <- osmir(case$x[first, ], case$y[first])
    set.seed(2)
    continued <- osmir_continue(part, case$x[!first, ], case$y[!first])
    accuracy <- function(model) mean(predict(model, case$test_x) == case$test_y)
    expect_lt(abs(accuracy(continued) - accuracy(all)), 0.01, label = name)
    expect_identical(continued$nobs, n, label = name)
    expect_identical(continued$continued, sum(!first), label = name)
    expect_true(isTRUE(continued$converged), label = name)
    # The model counts the kernel evaluations of every training that made it.
    expect_gt(continued$kernel_evaluations, part$kernel_evaluations)
  }
})

test_that("no new rows change nothing; a model read back continues alike", {
  d <- two_clouds(n = 80, shift = 1, seed = 35)
  frame <- data.frame(d$x, class = factor(d$y, labels = c("no", "yes")))
  set.seed(1)
  model <- osmir(class ~ ., data = frame[1:60, ])
  expect_identical(osmir_continue(model, frame[0, ]), model)
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(model, path)
  restored <- readRDS(path)
  set.seed(4)
  direct <- osmir_continue(model, frame[61:80, ])
  set.seed(4)
  again <- osmir_continue(restored, frame[61:80, ])
  fields <- c("SV", "coefs", "rho", "index", "nSV")
  expect_identical(again[fields], direct[fields])
  expect_identical(predict(again, frame), predict(direct, frame))
})

test_that("mistakes in continuing are plain errors", {
  d <- two_clouds(n = 40, seed = 36)
  y <- factor(d$y, labels = c("no", "yes"))
  set.seed(1)
  model <- osmir(d$x, y)
  frame <- data.frame(d$x, class = y)
  set.seed(1)
  formula_model <- osmir(class ~ ., data = frame)
  set.seed(1)
  with_prob <- osmir(d$x, y, probability = TRUE)
  cases <- list(
    list(quote(osmir_continue(list(), d$x, y)), "`object` must be a model trained by osmir\\(\\), not an empty list"),
    list(quote(osmir_continue(model)), "`x` is missing: give the new rows to learn from"),
    list(quote(osmir_continue(model, d$x)), "`y` is missing: give the class of every new row"),
    list(quote(osmir_continue(model, d$x, c("no", "maybe")[1 + (d$y > 0)])),
         "`y` holds \"maybe\", which is not a class of the model \\(\"no\", \"yes\"\\)"),
    list(quote(osmir_continue(model, d$x, y[-1])), "`y` must have one label per new row: it has 39, `x` has 40 rows"),
    list(quote(osmir_continue(model, d$x[, 1, drop = FALSE], y)), "`x` must have the training columns \"x1\", \"x2\"; it lacks \"x2\""),
    list(quote(osmir_continue(model, replace(d$x, 5, NA), y)), "The new rows must not contain NA, NaN or Inf; row 5, column 1 is NA"),
    list(quote(osmir_continue(model, d$x, y, epochs = -1)), "`epochs` must be a whole number of passes"),
    list(quote(osmir_continue(model, d$x, y, cost = 2)), "Unknown argument to osmir_continue\\(\\): `cost`"),
    list(quote(osmir_continue(formula_model, frame, y)), "A formula model takes the new rows as one data frame `x`"),
    list(quote(osmir_continue(formula_model, frame[, 1:2])), "`x` must be a data frame with the model's variables, the response `class` among them"),
    list(quote(osmir_continue(with_prob, d$x, y)), "osmir_continue\\(\\) cannot carry a probability model over"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("continuations in class-skewed order keep what a later one needs", {
  # Two Gaussian classes in 5 dimensions: a first training of 270 rows of
  # one class and 30 of the other, then the rest of each class in turn.
  make <- function(n, seed) {
    set.seed(seed)
    class <- rep(1:2, length.out = n)
    list(x = matrix(rnorm(n * 5), n) + ifelse(class == 1, 0.9, -0.9),
         y = factor(c("a", "b")[class]))
  }
  train <- make(1200, 51)
  test <- make(3000, 52)
  a <- which(train$y == "a")
  b <- which(train$y == "b")
  steps <- list(c(a[1:270], b[1:30]), a[-(1:270)], b[-(1:30)])
  accuracy <- function(model) mean(predict(model, test$x) == test$y)
  set.seed(1)
  whole <- osmir(train$x, train$y)
  continued <- function(keep) {
    set.seed(1)
    model <- osmir(train$x[steps[[1]], ], train$y[steps[[1]]])
    for (rows in steps[-1]) {
      model <- osmir_continue(model, train$x[rows, ], train$y[rows], keep = keep)
    }
    model
  }
  kept <- continued(400)
  expect_lt(accuracy(whole) - accuracy(kept), 0.01)
  expect_gt(accuracy(whole) - accuracy(continued(0)), 0.05)
  expect_lte(length(kept$kept$class), 400)
  expect_identical(kept$keep, 400)
  expect_identical(kept$nobs, 1200L)
  # A continued model keeps its budget; 0 keeps nothing.
  set.seed(1)
  again <- osmir_continue(kept, test$x[1:50, ], test$y[1:50])
  expect_identical(again$keep, 400)
  expect_null(continued(0)$kept)
  expect_error(osmir_continue(kept, test$x, test$y, keep = 1.5),
               "`keep` must be a whole number of rows")
})

test_that("a continuation goes on from the live training of the model it continues", {
  data <- two_clouds(n = 900, shift = 0.7, seed = 37)
  test <- two_clouds(n = 2000, shift = 0.7, seed = 38)
  set.seed(37)
  mixed <- sample(900)
  data <- list(x = data$x[mixed, ], y = data$y[mixed])
  y <- factor(data$y)
  parts <- split(seq_len(900), rep(1:3, each = 300))
  set.seed(1)
  first <- osmir(data$x[parts[[1]], ], y[parts[[1]]])
  # osmir() keeps no live training; a continuation keeps its own.
  expect_null(first$live)
  set.seed(2)
  model <- osmir_continue(first, data$x[parts[[2]], ], y[parts[[2]]])
  expect_type(model$live, "externalptr")
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(model, path)
  restored <- readRDS(path)
  go_on <- function(object) {
    set.seed(3)
    osmir_continue(object, data$x[parts[[3]], ], y[parts[[3]]])
  }
  live <- go_on(model)
  # Read back from a file, and the copy whose live training the first
  # continuation took, both start warm from the support vectors: alike.
  warm <- go_on(restored)
  again <- go_on(model)
  fields <- c("SV", "coefs", "rho", "nSV")
  expect_identical(again[fields], warm[fields])
  # Both ways reach the optimum: the same classes, decision values within
  # what the tolerance of the optimality conditions leaves open.
  for (m in list(live, warm)) expect_true(isTRUE(m$converged))
  decision <- function(m) interface_decision(m, test$x)
  expect_lt(max(abs(decision(live) - decision(warm))), 0.02)
  expect_gt(mean(predict(live, test$x) == predict(warm, test$x)), 0.995)
  # The chain goes on live, and a model of it predicts once read back.
  set.seed(4)
  longer <- osmir_continue(live, test$x[1:300, ], factor(test$y[1:300]))
  expect_type(longer$live, "externalptr")
  saveRDS(longer, path)
  expect_identical(predict(readRDS(path), test$x), predict(longer, test$x))
  rm(first, model, restored, live, warm, again, longer)
  invisible(gc())
})

test_that("the core takes a live training only for the training it continues", {
  data <- two_clouds(n = 400, shift = 0.7, seed = 39)
  set.seed(39)
  mixed <- sample(400)
  data <- list(x = data$x[mixed, ], y = data$y[mixed])
  settings <- entry_settings()
  train <- function(x, y, start, keep = TRUE) {
    set.seed(5)
    osmirR:::native_train(x, y, utils::modifyList(settings, list(live = keep)), start)
  }
  first <- train(data$x[1:200, ], data$y[1:200], NULL)
  expect_type(first$live, "externalptr")
  expect_false(first$continued_live)
  x <- rbind(first$SV, data$x[201:400, ])
  y <- c(ifelse(first$alpha > 0, 1, -1), data$y[201:400])
  start <- function(alpha = first$alpha) {
    list(alpha = c(alpha, numeric(200)), gradient = c(first$gradient, numeric(200)),
         live = first$live)
  }
  # Other coefficients than the live training's: a warm start, and the
  # live training is gone with it.
  changed <- train(x, y, start(first$alpha * 0.5))
  expect_false(changed$continued_live)
  expect_false(train(x, y, start())$continued_live)
  first <- train(data$x[1:200, ], data$y[1:200], NULL)
  went_on <- train(x, y, start())
  expect_true(went_on$continued_live)
  # A second continuation from the same live training starts warm.
  expect_false(train(x, y, start())$continued_live)
  # Other settings than those it was trained with: warm too.
  first <- train(data$x[1:200, ], data$y[1:200], NULL)
  settings$gamma <- 0.25
  expect_false(train(x, y, start())$continued_live)
  expect_error(train(x, y, utils::modifyList(start(), list(live = "no"))),
               "start\\$live must be NULL or the live training of a model")
})

test_that("every pair of a continued many-class model is at the optimum over its rows", {
  # Four overlapping clouds: each class's support vectors of one pair start
  # at 0 in its other pairs, where the continuation must still find any
  # that the new rows make violate.
  set.seed(41)
  centres <- rbind(c(0, 0), c(1.5, 0), c(0, 1.5), c(1.5, 1.5))
  class <- rep(1:4, each = 150)
  x <- centres[class, ] + matrix(stats::rnorm(1200), 600)
  y <- factor(letters[class])
  first <- seq_len(600) %% 4 != 0
  set.seed(1)
  part <- osmir(x[first, ], y[first], gamma = 0.5, cost = 1, scale = FALSE)
  set.seed(2)
  continued <- osmir_continue(part, x[!first, ], y[!first])
  expect_true(isTRUE(continued$converged))
  # The rows each pair trained on: the support vectors of its two classes
  # in the model continued, and the new rows of those classes.
  old_class <- support_vector_classes(part)
  rows <- rbind(unname(part$SV), x[!first, ])
  row_class <- c(old_class, class[!first])
  key <- function(m) do.call(paste, as.data.frame(m))
  sv_at <- match(key(unname(continued$SV)), key(rows))
  sv_class <- support_vector_classes(continued)
  expect_false(anyNA(sv_at))
  pairs <- class_pairs(4)
  for (p in seq_len(ncol(pairs))) {
    a <- pairs[1L, p]
    b <- pairs[2L, p]
    of_pair <- which(row_class %in% c(a, b))
    labels <- ifelse(row_class[of_pair] == b, 1, -1)
    alpha <- numeric(length(of_pair))
    in_pair <- sv_class %in% c(a, b)
    column <- ifelse(sv_class[in_pair] == a, b - 1L, a)
    alpha[match(sv_at[in_pair], of_pair)] <-
      continued$coefs[cbind(which(in_pair), column)]
    z <- rows[of_pair, , drop = FALSE]
    squares <- rowSums(z^2)
    gram <- exp(-0.5 * pmax(outer(squares, squares, "+") - 2 * tcrossprod(z), 0))
    g <- labels - drop(gram %*% alpha)
    up <- ifelse(labels > 0, alpha < 1 - 1e-9, alpha < -1e-9)
    down <- ifelse(labels > 0, alpha > 1e-9, alpha > -1 + 1e-9)
    label <- paste("pair", a, b)
    expect_lt(max(g[up]) - min(g[down]), continued$tolerance + 1e-9, label = label)
    expect_lt(abs(sum(alpha)), 1e-9, label = label)
    expect_true(all(alpha * labels >= -1e-12), label = label)
  }
})
