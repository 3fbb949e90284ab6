# Regression and novelty detection: the optimality conditions of the
# finished model checked from its coefficients and an independent kernel
# matrix, e1071 as a peer on the same rows, the choice of the problem, the
# errors, cross-validation, threads and saved models.

radial <- function(u, v, gamma) {
  exp(-gamma * (outer(rowSums(u^2), rowSums(v^2), "+") - 2 * u %*% t(v)))
}

# Every row's coefficient (0 for the rows that are no support vector).
all_coefficients <- function(model, n) {
  beta <- double(n)
  beta[model$index] <- model$coefs
  beta
}

regression_rows <- function(n = 80, seed = 3) {
  set.seed(seed)
  x <- matrix(stats::runif(n * 3, -2, 2), n)
  list(x = x, z = sin(x[, 1]) + x[, 2] * x[, 3] / 2 + stats::rnorm(n, sd = 0.1))
}

test_that("a regression meets its optimality conditions and e1071's objective over a grid", {
  rows <- regression_rows()
  x <- rows$x
  z <- rows$z
  n <- nrow(x)
  grid <- expand.grid(cost = c(2^-5, 1, 2^7), epsilon = c(0.01, 0.3, 1),
                      gamma = c(2^-6, 2^1))
  objective <- function(beta, K, epsilon) {
    sum(z * beta) - epsilon * sum(abs(beta)) - 0.5 * drop(beta %*% K %*% beta)
  }
  for (g in seq_len(nrow(grid))) {
    cost <- grid$cost[[g]]
    epsilon <- grid$epsilon[[g]]
    gamma <- grid$gamma[[g]]
    label <- sprintf("cost %g, epsilon %g, gamma %g", cost, epsilon, gamma)
    K <- radial(x, x, gamma)
    model <- osmir(x, z, type = "eps-regression", cost = cost, epsilon = epsilon,
                   gamma = gamma, scale = FALSE)
    beta <- all_coefficients(model, n)
    expect_lt(abs(sum(beta)), 1e-9 * max(1, cost) * n)
    expect_true(all(abs(beta) <= cost * (1 + 1e-9)), label = label)
    # Each row's two coefficients: the upper one (beta > 0) has gradient
    # z - epsilon - K beta and may rise while beta < cost, fall while
    # beta > 0; the lower one (beta < 0) has z + epsilon - K beta and may
    # rise while beta < 0, fall while beta > -cost. -rho lies between the
    # largest gradient that may rise and the smallest that may fall.
    f <- drop(K %*% beta)
    at_top <- beta >= cost * (1 - 1e-9)
    at_bottom <- beta <= -cost * (1 - 1e-9)
    upper <- z - epsilon - f
    lower <- z + epsilon - f
    rise <- c(upper[!at_top], lower[beta < 0 & !at_bottom])
    fall <- c(upper[beta > 0 & !at_top | at_top], lower[!at_bottom])
    slack <- 2 * model$tolerance
    expect_lte(max(rise, -Inf), -model$rho + slack, label = label)
    expect_gte(min(fall, Inf), -model$rho - slack, label = label)
    peer <- e1071::svm(x, z, type = "eps-regression", cost = cost,
                       epsilon = epsilon, gamma = gamma, scale = FALSE,
                       fitted = FALSE)
    peer_beta <- all_coefficients(list(index = peer$index, coefs = drop(peer$coefs)), n)
    expect_gte(objective(beta, K, epsilon), 0.999 * objective(peer_beta, K, epsilon) - 1e-12,
               label = label)
  }
})

test_that("a one class model meets its optimality conditions and e1071's objective over a grid", {
  set.seed(5)
  n <- 90
  x <- matrix(stats::rnorm(n * 2), n)
  grid <- expand.grid(nu = c(0.01, 0.2, 0.5, 0.9), gamma = c(2^-6, 2^-2, 2^1))
  for (g in seq_len(nrow(grid))) {
    nu <- grid$nu[[g]]
    gamma <- grid$gamma[[g]]
    label <- sprintf("nu %g, gamma %g", nu, gamma)
    K <- radial(x, x, gamma)
    model <- osmir(x, nu = nu, gamma = gamma, scale = FALSE)
    expect_identical(model$type, "one-classification")
    alpha <- all_coefficients(model, n)
    expect_equal(sum(alpha), nu * n, tolerance = 1e-9, label = label)
    expect_true(all(alpha >= 0 & alpha <= 1 + 1e-9), label = label)
    # Gradient -K alpha; -rho lies between the largest gradient of a
    # coefficient below 1 and the smallest of one above 0.
    gradient <- -drop(K %*% alpha)
    rise <- gradient[alpha < 1 - 1e-9]
    fall <- gradient[alpha > 0]
    slack <- 2 * model$tolerance
    expect_lte(max(rise, -Inf), -model$rho + slack, label = label)
    expect_gte(min(fall, Inf), -model$rho - slack, label = label)
    peer <- e1071::svm(x, type = "one-classification", nu = nu, gamma = gamma,
                       scale = FALSE, fitted = FALSE)
    peer_alpha <- all_coefficients(list(index = peer$index, coefs = drop(peer$coefs)), n)
    # Both minimise 1/2 alpha'K alpha over the same set.
    expect_lte(drop(alpha %*% K %*% alpha),
               1.001 * drop(peer_alpha %*% K %*% peer_alpha) + 1e-12, label = label)
  }
})

test_that("predictions are e1071's at its defaults, and one class calls agree on 99% of rows", {
  model <- osmir(mpg ~ ., data = mtcars)
  peer <- e1071::svm(mpg ~ ., data = mtcars, fitted = FALSE)
  expect_identical(model$type, "eps-regression")
  predicted <- predict(model, mtcars)
  expect_type(predicted, "double")
  expect_identical(names(predicted), rownames(mtcars))
  expect_lt(max(abs(predicted - predict(peer, mtcars))), 0.02)
  # The decision values are in scaled units: the targets' scaling undone
  # gives the predictions.
  decision <- predict(model, mtcars, type = "decision")
  expect_equal(decision * model$y.scale$scale + model$y.scale$center, predicted)
  expect_equal(model$y.scale$center, mean(mtcars$mpg))

  # Rows on the boundary (free coefficients) have decision values within
  # the tolerance of 0 and fall either way; with 2000 rows they are few.
  set.seed(11)
  x <- matrix(stats::rnorm(4000), ncol = 2)
  novelty <- osmir(x, nu = 0.2)
  peer <- e1071::svm(x, type = "one-classification", nu = 0.2, fitted = FALSE)
  calls <- predict(novelty, x)
  expect_type(calls, "logical")
  expect_gte(mean(calls == predict(peer, x)), 0.99)
  expect_equal(mean(calls), 0.8, tolerance = 0.03)
  expect_identical(calls, predict(novelty, x, type = "decision") >= 0)
})

test_that("the problem follows type and y as in e1071", {
  x <- matrix(stats::rnorm(60), 20)
  cases <- list(
    list(y = rep(c(0, 1), 10), type = NULL, expected = "C-classification"),
    list(y = rep(c(0, 1), 10), type = "eps-regression", expected = "eps-regression"),
    list(y = stats::rnorm(20), type = NULL, expected = "eps-regression"),
    list(y = factor(rep(c("a", "b"), 10)), type = NULL, expected = "C-classification"),
    list(y = NULL, type = NULL, expected = "one-classification")
  )
  for (case in cases) {
    model <- osmir(x, case$y, type = case$type)
    expect_identical(model$type, case$expected)
  }
  expect_identical(osmir(x)$type, "one-classification")
  expect_identical(osmir(~ ., data = as.data.frame(x))$type, "one-classification")
  novelty <- osmir(~ ., data = as.data.frame(x), nu = 0.3)
  expect_type(predict(novelty, as.data.frame(x)), "logical")
  expect_output(print(novelty), "Nu: +0.3")
  expect_output(print(summary(osmir(x, stats::rnorm(20), epsilon = 0.2))),
                "Epsilon: +0.2.*Rho")
})

test_that("misuse of the regression and one class arguments is a plain error", {
  x <- matrix(stats::rnorm(60), 20)
  z <- stats::rnorm(20)
  cases <- list(
    list(args = list(x, factor(rep(c("a", "b"), 10)), type = "eps-regression"),
         error = "`y` must be a numeric vector for `type = \"eps-regression\"`, not a factor"),
    list(args = list(x, type = "eps-regression"), error = "needs the targets as `y`"),
    list(args = list(x, z, type = "one-classification"), error = "learns from `x` alone"),
    list(args = list(x, type = "C-classification"), error = "`y` is missing"),
    list(args = list(x, z, epsilon = -0.1), error = "`epsilon` must be a finite number of at least 0, not -0.1"),
    list(args = list(x, z, epsilon = NA), error = "`epsilon` must be"),
    list(args = list(x, nu = 0), error = "`nu` must be a number above 0 and at most 1, not 0"),
    list(args = list(x, nu = 1.5), error = "`nu` must be a number above 0 and at most 1"),
    list(args = list(x, c(NA, z[-1]), na.action = na.fail), error = "`y` must not contain NA, NaN or Inf; element 1 is NA"),
    list(args = list(x, c(z[-1], Inf)), error = "element 20 is Inf"),
    list(args = list(x, z[-1], type = "eps-regression"), error = "one target per row"),
    list(args = list(x, z, type = "nu-regression"), error = "is not offered"),
    list(args = list(x, z, type = "regression"), error = "`type` must be"),
    list(args = list(x, z, class.weights = c(a = 1)), error = "`class.weights` is for classification"),
    list(args = list(x, z, probability = TRUE), error = "`probability = TRUE` is for classification"),
    list(args = list(x, z, cross = 1), error = "`cross` must be 0")
  )
  for (case in cases) {
    expect_error(do.call(osmir, case$args), case$error, fixed = TRUE)
  }
  model <- osmir(x, z)
  expect_error(predict(model, x, type = "prob"), "has no probabilities")
  broken <- model
  broken$rho <- c(1, 2)
  expect_error(predict(broken, x), "`rho` is not one finite number")
})

test_that("leave-one-out cross-validation is the held-out error of the trainings by hand", {
  rows <- regression_rows(n = 25, seed = 8)
  x <- rows$x
  z <- rows$z
  # The folds train on the rows as the whole set scaled them, so the rows
  # here are not scaled at all.
  model <- osmir(x, z, cross = nrow(x), scale = FALSE)
  held_out <- vapply(seq_len(nrow(x)), function(i) {
    predict(osmir(x[-i, ], z[-i], scale = FALSE), x[i, , drop = FALSE]) - z[[i]]
  }, double(1))
  expect_equal(model$tot.MSE, mean(held_out^2), tolerance = 1e-3)
  expect_length(model$MSE, nrow(x))
  expect_gt(model$tot.scorrcoeff, 0)
  expect_output(print(model), "mean squared error")

  set.seed(4)
  w <- matrix(stats::rnorm(200), ncol = 2)
  novelty <- osmir(w, nu = 0.25, cross = 5)
  expect_length(novelty$accuracies, 5)
  expect_equal(novelty$tot.accuracy, 75, tolerance = 0.15)
})

test_that("thread counts, sparse rows and a saved model give the same regression", {
  rows <- regression_rows(n = 120, seed = 9)
  x <- rows$x
  z <- rows$z
  set.seed(1)
  one <- osmir(x, z, threads = 1)
  set.seed(1)
  four <- osmir(x, z, threads = 4)
  expect_identical(one$coefs, four$coefs)
  expect_identical(one$rho, four$rho)
  set.seed(1)
  sparse <- osmir(Matrix::Matrix(x, sparse = TRUE), z, scale = FALSE)
  set.seed(1)
  dense <- osmir(x, z, scale = FALSE)
  expect_equal(predict(sparse, x), predict(dense, x), tolerance = 1e-6)
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(one, path)
  expect_identical(predict(readRDS(path), x), predict(one, x))
})

test_that("osmir_tune() picks the lowest cross-validated mean squared error", {
  rows <- regression_rows(n = 60, seed = 12)
  set.seed(3)
  tuned <- osmir_tune(rows$x, rows$z, cost = c(2^-4, 4), gamma = c(0.05, 1), folds = 3)
  expect_true(all(is.finite(tuned$results$MSE)))
  expect_identical(tuned$best$MSE, min(tuned$results$MSE))
  expect_identical(tuned$model$type, "eps-regression")
  expect_equal(tuned$model$cost, tuned$best$cost)
  # A cost of 2^-4 barely leaves the mean: worse than a cost of 4.
  expect_gt(max(tuned$results$MSE[tuned$results$cost < 1]),
            min(tuned$results$MSE[tuned$results$cost > 1]))
  expect_output(print(tuned), "MSE")
  expect_error(osmir_tune(rows$x, rows$z, cross = 2), "cannot be passed")
})

test_that("plot() draws a one class model's region for two predictors", {
  set.seed(6)
  d <- data.frame(a = stats::rnorm(80), b = stats::rnorm(80))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  novelty <- osmir(~ a + b, data = d, nu = 0.2)
  expect_identical(plot(novelty, d, grid = 20), novelty)
  matrix_model <- osmir(as.matrix(d), nu = 0.2)
  expect_identical(plot(matrix_model, as.matrix(d)), matrix_model)
  expect_error(plot(osmir(as.matrix(d), d$a + d$b), d), "not a model of `type = \"eps-regression\"`")
  expect_error(plot(osmir(cbind(d, c = d$a)), d), "two predictors")
})

test_that("the trainings of classifiers only refuse a regression or one class in plain words", {
  x <- as.matrix(mtcars[, -1])
  expect_error(osmir_stream(list(list(x = x[1:16, ], y = NULL))),
               "osmir_stream\\(\\) trains classifiers and regressions")
})

test_that("a continued regression and a stream are the SVM of the kept rows and the new ones", {
  rows <- regression_rows(n = 300, seed = 14)
  x <- rows$x
  z <- rows$z
  first <- osmir(x[1:150, ], z[1:150])
  continued <- osmir_continue(first, x[151:300, ], z[151:300])
  expect_identical(continued$nobs, 300L)
  expect_lt(abs(sum(continued$coefs)), 1e-9)
  # The same problem trained at once: the first model's support vectors and
  # the new rows, in the first model's scaling.
  scaled <- sweep(sweep(x, 2L, first$x.scale$center), 2L, first$x.scale$scale, "/")
  targets <- (z - first$y.scale$center) / first$y.scale$scale
  kept <- c(first$index, 151:300)
  direct <- osmir(scaled[kept, ], targets[kept], scale = FALSE)
  expect_lt(max(abs(predict(continued, x, type = "decision") -
                    predict(direct, scaled, type = "decision"))), 0.01)
  expect_error(osmir_continue(first, x[1:5, ], factor(1:5)), "`y` must be a numeric vector")
  expect_error(osmir_continue(osmir(x), x), "a model of `type = \"one-classification\"`")

  chunks <- lapply(split(seq_len(300), rep(1:3, each = 100)), function(r) {
    list(x = x[r, ], y = z[r])
  })
  streamed <- osmir_stream(chunks)
  expect_identical(streamed$type, "eps-regression")
  expect_identical(streamed$chunks, 3L)
  expect_true(isTRUE(streamed$converged))
  expect_gt(stats::cor(predict(streamed, x), z)^2, 0.8)
})

test_that("a one class model drops rows with missing values as a classifier does", {
  set.seed(11)
  x <- matrix(stats::rnorm(200), 100, 2)
  holed <- x
  holed[c(3, 50), 1] <- NA
  set.seed(1)
  dropped <- osmir(holed, nu = 0.3)
  set.seed(1)
  complete <- osmir(x[-c(3, 50), ], nu = 0.3)
  expect_identical(dropped$coefs, complete$coefs)
  expect_identical(unname(as.integer(dropped$na.action)), c(3L, 50L))
  expect_error(osmir(holed, nu = 0.3, na.action = na.fail), "NA")
})

test_that("fitted values, residuals and the training MSE are kept when asked, and dropped by a continuation", {
  holed <- mtcars
  holed$mpg[4] <- NA
  model <- osmir(mpg ~ ., data = holed, fitted = TRUE)
  kept <- holed[-4, ]
  expect_identical(names(fitted(model)), rownames(kept))
  expect_equal(fitted(model), predict(model, kept))
  expect_identical(predict(model), fitted(model))
  expect_equal(residuals(model), kept$mpg - fitted(model))
  # e1071's residuals on the same rows: the same model to the tolerance.
  peer <- e1071::svm(mpg ~ ., data = kept)
  expect_equal(mean(residuals(model)^2), mean(residuals(peer)^2), tolerance = 0.01)
  shown <- capture.output(summary(model))
  mse <- grep("^Training MSE:", shown, value = TRUE)
  expect_identical(as.numeric(sub(".*: *", "", mse)),
                   signif(mean(residuals(model)^2), 4))
  expect_length(grep("^(Cost|Epsilon|Support vectors):", shown), 3L)

  plain <- osmir(mpg ~ ., data = kept)
  expect_length(grep("Training MSE", capture.output(summary(plain))), 0L)
  expect_error(residuals(plain), "kept no residuals: train it with `fitted = TRUE`")
  expect_error(predict(plain), "`newdata` is missing")

  rows <- regression_rows(n = 60, seed = 5)
  first <- osmir(rows$x[1:40, ], rows$z[1:40], fitted = TRUE)
  continued <- osmir_continue(first, rows$x[41:60, ], rows$z[41:60])
  expect_null(continued$fitted)
  expect_null(continued$residuals)

  # One class: the inlier calls of the training rows, and their share.
  set.seed(2)
  x <- matrix(stats::rnorm(400), ncol = 2)
  novelty <- osmir(x, nu = 0.25, fitted = TRUE)
  expect_identical(fitted(novelty), setNames(predict(novelty, x), seq_len(200)))
  share <- grep("^Training inliers:", capture.output(summary(novelty)), value = TRUE)
  expect_match(share, sprintf("%d of 200 rows", sum(fitted(novelty))), fixed = TRUE)
  expect_length(grep("^Nu:", capture.output(print(novelty))), 1L)
})
