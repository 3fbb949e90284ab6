# The frameworks osmirR plugs into: the parsnip engine inside a workflow and
# tune_grid(), the caret model list, and osmir_tune() on every future plan.
# The frameworks are test dependencies (`make test` installs them), so
# these tests load them rather than skip.

# lubridate (loaded by recipes) asks the system for its time zone when TZ
# is unset, and warns on a machine without systemd.
if (!nzchar(Sys.getenv("TZ"))) Sys.setenv(TZ = "UTC")
suppressPackageStartupMessages({
  library(parsnip)
  library(workflows)
  library(recipes)
})

pima <- MASS::Pima.tr

test_that("a workflow with a recipe fits and predicts as osmir() does on the same rows", {
  svm_model <- svm_rbf(cost = 4, rbf_sigma = 0.05) |>
    set_engine("osmirR", epochs = 2) |>
    set_mode("classification")
  rec <- recipe(type ~ ., data = pima) |> step_normalize(all_numeric_predictors())
  wf <- workflow() |> add_recipe(rec) |> add_model(svm_model)
  set.seed(4)
  fitted_wf <- fit(wf, data = pima)
  test_rows <- MASS::Pima.te[1:60, ]
  probs <- predict(fitted_wf, test_rows, type = "prob")
  classes <- predict(fitted_wf, test_rows)

  expect_named(probs, c(".pred_No", ".pred_Yes"))
  expect_equal(rowSums(probs), rep(1, 60), tolerance = 1e-12)
  expect_identical(levels(classes$.pred_class), c("No", "Yes"))

  # The same training by hand: the recipe's columns, the mapped settings.
  baked <- bake(prep(rec), new_data = NULL)
  x <- as.matrix(baked[setdiff(names(baked), "type")])
  set.seed(4)
  direct <- osmir(x, baked$type, kernel = "radial", cost = 4, gamma = 0.05,
                  epochs = 2, probability = TRUE)
  new_x <- as.matrix(bake(prep(rec), new_data = test_rows)[colnames(x)])
  engine <- extract_fit_engine(fitted_wf)
  expect_identical(engine$SV, direct$SV)
  expect_equal(unname(as.matrix(probs)), unname(predict(direct, new_x, type = "prob")))
  expect_identical(as.character(classes$.pred_class),
                   as.character(predict(direct, new_x)))
})

test_that("every model maps its arguments to the kernel's settings", {
  cases <- list(
    list(svm_model = svm_rbf(cost = 2, rbf_sigma = 0.3),
         expect = list(kernel = "radial", cost = 2, gamma = 0.3)),
    list(svm_model = svm_poly(cost = 0.5, degree = 2, scale_factor = 0.2),
         expect = list(kernel = "polynomial", cost = 0.5, degree = 2, gamma = 0.2)),
    list(svm_model = svm_linear(cost = 8), expect = list(kernel = "linear", cost = 8))
  )
  for (case in cases) {
    set.seed(1)
    model <- case$svm_model |> set_engine("osmirR") |> set_mode("classification") |>
      fit(Species ~ ., data = iris)
    expect_s3_class(model$fit, "osmir")
    expect_equal(model$fit[names(case$expect)], case$expect)
    expect_true(mean(predict(model, iris)$.pred_class == iris$Species) > 0.8)
  }
})

test_that("regression mode trains a regression with margin as its epsilon", {
  cases <- list(
    list(svm_model = svm_rbf(cost = 2, rbf_sigma = 0.1, margin = 0.2),
         expect = list(kernel = "radial", cost = 2, gamma = 0.1, epsilon = 0.2)),
    list(svm_model = svm_poly(cost = 1, degree = 2, scale_factor = 0.1),
         expect = list(kernel = "polynomial", degree = 2, epsilon = 0.1)),
    list(svm_model = svm_linear(cost = 0.5, margin = 0.05),
         expect = list(kernel = "linear", cost = 0.5, epsilon = 0.05))
  )
  for (case in cases) {
    model <- case$svm_model |> set_engine("osmirR") |> set_mode("regression") |>
      fit(mpg ~ ., data = mtcars)
    expect_identical(model$fit$type, "eps-regression")
    expect_equal(model$fit[names(case$expect)], case$expect)
    predicted <- predict(model, mtcars)$.pred
    expect_type(predicted, "double")
    expect_equal(predicted, unname(predict(model$fit, as.matrix(mtcars[, -1]))))
    # Even the homogeneous quadratic kernel follows the targets.
    expect_gt(stats::cor(predicted, mtcars$mpg)^2, 0.3)
  }
})

test_that("arguments the engine does not have are refused in plain words", {
  expect_error(
    svm_linear(margin = 0.1) |> set_engine("osmirR") |> set_mode("classification") |>
      fit(Species ~ ., data = iris),
    "`margin` is the epsilon of support vector regression")
})

test_that("the engine is registered once, and when parsnip loads after osmirR", {
  expect_false(osmirR:::register_parsnip_engine())
  engines <- parsnip::get_model_env()$svm_rbf
  expect_equal(sum(engines$engine == "osmirR"), 2L)
  expect_setequal(engines$mode[engines$engine == "osmirR"],
                  c("classification", "regression"))

  skip_if_children_unchecked()
  out <- callr::r(function() {
    library(osmirR)
    before <- isNamespaceLoaded("parsnip")
    model <- parsnip::svm_rbf(cost = 1) |> parsnip::set_engine("osmirR") |>
      parsnip::set_mode("classification") |> parsnip::fit(Species ~ ., data = iris)
    list(before = before, class = class(model$fit))
  }, libpath = .libPaths())
  expect_false(out$before)
  expect_identical(out$class, "osmir")
})

test_that("tune_grid() tunes cost and rbf_sigma over two folds within osmirR's ranges", {
  suppressPackageStartupMessages(library(tune))
  svm_model <- svm_rbf(cost = tune(), rbf_sigma = tune()) |>
    set_engine("osmirR") |> set_mode("classification")
  ranges <- extract_parameter_set_dials(svm_model)
  # On dials' transformed scales: log2 for cost, log10 for rbf_sigma.
  expect_equal(ranges$object[[1]]$range, list(lower = -5, upper = 10))
  expect_equal(ranges$object[[2]]$range, list(lower = -3, upper = 1))

  wf <- workflow() |> add_formula(type ~ .) |> add_model(svm_model)
  set.seed(6)
  folds <- rsample::vfold_cv(pima, v = 2, strata = type)
  grid <- expand.grid(cost = c(1, 16), rbf_sigma = c(0.01, 0.5))
  tuned <- tune_grid(wf, resamples = folds, grid = grid,
                     metrics = yardstick::metric_set(yardstick::accuracy,
                                                     yardstick::roc_auc),
                     control = control_grid(extract = function(x)
                       extract_fit_engine(x)[c("cost", "gamma")]))
  metrics <- collect_metrics(tuned)
  expect_equal(nrow(metrics), 8L)
  expect_true(all(metrics$n == 2L))
  expect_true(all(metrics$mean[metrics$.metric == "accuracy"] > 0.5))
  # Every grid point reached osmir() as cost and gamma.
  reached <- do.call(rbind, lapply(tuned$.extracts[[1]]$.extracts, as.data.frame))
  expect_equal(reached[order(reached$cost, reached$gamma), ],
               data.frame(cost = c(1, 1, 16, 16), gamma = c(0.01, 0.5, 0.01, 0.5)),
               ignore_attr = TRUE)
  best <- select_best(tuned, metric = "roc_auc")
  final <- fit(finalize_workflow(wf, best), data = pima)
  expect_equal(extract_fit_engine(final)$cost, best$cost)
})

test_that("caret::train() takes the model lists for both kernels", {
  suppressPackageStartupMessages(library(caret))
  set.seed(7)
  radial <- train(type ~ ., data = pima, method = osmirModelInfo("radial"),
                  trControl = trainControl(method = "cv", number = 2, classProbs = TRUE),
                  tuneGrid = expand.grid(sigma = c(0.05, 0.2), C = c(0.5, 4)))
  expect_s3_class(radial$finalModel, "osmir")
  expect_equal(nrow(radial$results), 4L)
  expect_equal(radial$finalModel$cost, radial$bestTune$C)
  expect_equal(radial$finalModel$gamma, radial$bestTune$sigma)
  probs <- predict(radial, MASS::Pima.te, type = "prob")
  expect_named(probs, c("No", "Yes"))
  expect_equal(rowSums(probs), rep(1, nrow(MASS::Pima.te)), ignore_attr = TRUE)
  expect_true(mean(predict(radial, MASS::Pima.te) == MASS::Pima.te$type) > 0.7)

  set.seed(7)
  linear <- train(pima[, -8], pima$type, method = osmirModelInfo("linear"),
                  trControl = trainControl(method = "cv", number = 2), tuneLength = 3)
  expect_equal(linear$results$C, c(0.25, 0.5, 1))
  expect_identical(linear$finalModel$kernel, "linear")
  expect_false(linear$finalModel$probability)

  set.seed(7)
  regression <- train(mpg ~ ., data = mtcars, method = osmirModelInfo("radial"),
                      trControl = trainControl(method = "cv", number = 3),
                      tuneGrid = expand.grid(sigma = 0.1, C = c(1, 4)))
  expect_identical(regression$finalModel$type, "eps-regression")
  expect_true(all(is.finite(regression$results$RMSE)))
  expect_type(predict(regression, mtcars), "double")

  info <- osmirModelInfo("radial")
  expect_equal(dim(info$grid(pima[, -8], pima$type, len = 3)), c(9L, 2L))
  expect_error(info$fit(pima[, -8], pima$type, wts = rep(1, 200),
                        param = data.frame(sigma = 0.1, C = 1)),
               "no case weights")
  expect_error(osmirModelInfo("sigmoid"), "kernel")
})

test_that("osmir_tune() gives the same table and model under every future plan", {
  tune_once <- function() {
    set.seed(8)
    osmir_tune(pima[, -8], pima$type, cost = c(0.5, 8), gamma = c(0.02, 0.3),
               kernel = c("radial", "linear"), epochs = c(1, 2), folds = 3)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  sequential <- tune_once()
  future::plan(future::multisession, workers = 2)
  parallel <- tune_once()
  expect_identical(parallel$results, sequential$results)
  expect_identical(parallel$folds, sequential$folds)
  expect_identical(parallel$model$SV, sequential$model$SV)

  r <- sequential$results
  # Radial: 2 costs x 2 gammas x 2 epochs; linear: 2 costs x 2 epochs.
  expect_equal(nrow(r), 12L)
  expect_true(all(is.na(r$gamma[r$kernel == "linear"])))
  expect_identical(sequential$best, r[which.max(r$accuracy), ])
  expect_equal(sequential$model$cost, sequential$best$cost)
  expect_equal(as.vector(table(sequential$folds, pima$type)[, "Yes"]), c(23, 23, 22))
})


test_that("a grid's folds in one job score as a job per fold does, scaled or not", {
  cases <- list(
    list(x = as.matrix(pima[, -8]), y = pima$type, scale = TRUE),
    list(x = as.matrix(iris[, 1:4]), y = iris$Species, scale = TRUE),
    list(x = as.matrix(iris[, 1:4]), y = iris$Species, scale = c(TRUE, FALSE, TRUE, FALSE)),
    list(x = scale(as.matrix(pima[, -8])), y = pima$type, scale = FALSE)
  )
  for (case in cases) {
    labels <- osmirR:::check_labels(case$y, nrow(case$x))
    grid <- osmirR:::tuning_grid(c(0.5, 8), c(0.05, 0.5), "radial", 1, ncol(case$x))
    fold_of <- osmirR:::stratified_folds(labels$class, 3)
    score <- function(stack_bytes) {
      set.seed(4)
      osmirR:::tune_jobs(case$x, labels, grid, fold_of, 3,
                         list(scale = case$scale, threads = 2L), stack_bytes)
    }
    one_job <- score(Inf)
    expect_identical(score(0), one_job)
    # The held rows classified in the job or by the decision entry (with
    # products through R's BLAS) score alike.
    old <- options(osmirR.blas = TRUE)
    expect_identical(score(Inf), one_job)
    options(old)
    # Held rows classified correctly: a count for each fold and point.
    expect_length(one_job, 3L * nrow(grid))
    expect_true(all(one_job >= 0 & one_job <= max(tabulate(fold_of))))
    expect_gt(sum(one_job), 0.6 * 4 * length(labels$class))
  }
})
test_that("osmir_tune() scores the held-out rows: a line cannot split XOR, a radial kernel can", {
  centres <- rbind(c(-2, -2), c(2, 2), c(-2, 2), c(2, -2))
  x <- centres[rep(1:4, each = 10), ] + rep(seq(-0.3, 0.3, length.out = 10), 4)
  y <- factor(rep(c("a", "a", "b", "b"), each = 10))
  set.seed(1)
  tuned <- osmir_tune(x, y, cost = 10, gamma = 1, kernel = c("radial", "linear"),
                      folds = 4)
  r <- tuned$results
  expect_equal(r$accuracy[r$kernel == "radial"], 100)
  expect_equal(r$sd[r$kernel == "radial"], 0)
  expect_lte(r$accuracy[r$kernel == "linear"], 75)
  expect_identical(tuned$best$kernel, "radial")
  expect_identical(predict(tuned$model, centres), factor(c("a", "a", "b", "b")))
  set.seed(1)
  expect_null(osmir_tune(x, y, cost = 1, folds = 2, refit = FALSE)$model)
})

test_that("osmir_tune() refuses a grid or folds it cannot use", {
  x <- pima[1:30, -8]
  y <- pima$type[1:30]
  expect_error(osmir_tune(x, y, cost = -1), "`cost` must be")
  expect_error(osmir_tune(x, y, cost = numeric()), "`cost` must be a vector of at least one value")
  expect_error(osmir_tune(x, y, gamma = 0), "`gamma` must be")
  expect_error(osmir_tune(x, y, kernel = "tree"), "`kernel`")
  expect_error(osmir_tune(x, y, epochs = 1.5), "`epochs`")
  expect_error(osmir_tune(x, y, folds = 1), "`folds`")
  expect_error(osmir_tune(x, y, cross = 3), "`cross` cannot be passed")
  expect_error(osmir_tune(x, factor(c("a", rep("b", 29))), folds = 3),
               "needs at least 2 rows of every class")
  expect_error(osmir_tune(x, y, selection = "best"), "selection")
  # Settings passed on are checked before the folds are drawn, not by each
  # task on the workers: the random stream is left as it was.
  for (case in list(list(cachesize = -1), list(tolerance = 0), list(bias = NA),
                    list(class.weights = c(z = 1)))) {
    set.seed(5)
    before <- .Random.seed
    expect_error(do.call(osmir_tune, c(list(x, y), case)), sprintf("`%s`", names(case)))
    expect_identical(.Random.seed, before, label = names(case))
  }
})

test_that("the tuning heat map draws the grid and refuses a kernel without gamma", {
  set.seed(2)
  tuned <- osmir_tune(pima[, -8], pima$type, cost = c(1, 4), gamma = c(0.05, 0.2),
                      kernel = c("radial", "linear"), folds = 2, refit = FALSE)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_invisible(plot(tuned, kernel = "radial"))
  expect_error(plot(tuned, kernel = "linear"), "no point with a gamma")
  expect_output(print(tuned), "Cross-validated grid of 6 settings, 2 folds")
})
