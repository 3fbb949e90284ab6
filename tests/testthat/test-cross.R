# Cross-validation as one job with the model's own training, and the held
# rows of a job's tasks classified on its threads.

cross_fields <- c("folds", "accuracies", "tot.accuracy", "cross")

# The model without what cross-validation adds or what a run cannot repeat.
model_part <- function(m) m[setdiff(names(m), c(cross_fields, "call", "time"))]

test_that("a cross-validated model is the model trained without `cross`, by every route", {
  two <- two_clouds(n = 120, d = 3, shift = 0.8, seed = 3)
  three <- list(x = as.matrix(iris[, 1:4]), y = iris$Species)
  sparse <- Matrix::Matrix(ifelse(abs(two$x) < 0.6, 0, two$x), sparse = TRUE)
  cases <- list(
    two = list(x = two$x, y = two$y),
    online = list(x = two$x, y = two$y, probability = TRUE, calibration = "online"),
    calibrated = list(x = two$x, y = two$y, probability = TRUE, calibration = "cross",
                      class.weights = c("-1" = 2, "1" = 1)),
    sparse = list(x = sparse, y = two$y, selection = "violation"),
    three = list(x = three$x, y = three$y, probability = TRUE, calibration = "cross"),
    auto = list(x = three$x, y = three$y, probability = TRUE, kernel = "polynomial")
  )
  fit <- function(args, ...) {
    set.seed(11)
    m <- do.call(osmir, c(args, list(...)))
    list(model = m, after = stats::runif(1))
  }
  for (name in names(cases)) {
    args <- cases[[name]]
    plain <- fit(args)
    crossed <- fit(args, cross = 4, threads = 1L)
    expect_identical(model_part(crossed$model), model_part(plain$model), label = name)
    expect_identical(crossed$model$cross, 4L)
    # Every thread count, and the route of a training reported on its own,
    # give the same folds and accuracies.
    for (route in list(list(threads = 4L), list(verbose = TRUE, threads = 2L))) {
      capture.output(other <- do.call(fit, c(list(args, cross = 4), route)))
      expect_identical(model_part(other$model), model_part(plain$model), label = name)
      expect_identical(other$model[cross_fields], crossed$model[cross_fields], label = name)
      expect_identical(other$after, crossed$after, label = name)
    }
    # Two classes leave R's stream where the model alone leaves it.
    if (nlevels(args$y) == 2L) expect_identical(crossed$after, plain$after, label = name)
  }
  # A training that fails says so as it does without `cross`.
  failing <- function(...) {
    osmir(two$x, two$y, kernel = "sigmoid", coef0 = -5, gamma = 5, cost = 1e6, ...)
  }
  message <- tryCatch(failing(), error = conditionMessage)
  expect_match(message, "not positive")
  expect_error(failing(cross = 3), message, fixed = TRUE)
})

test_that("the folds score their held rows as the decision entry classifies them", {
  two <- two_clouds(n = 150, d = 4, shift = 0.6, seed = 8)
  for (x in list(two$x, osmirR:::dense_to_csr(two$x))) {
    fit <- function() {
      set.seed(2)
      osmir(x, two$y, cross = 3, scale = FALSE, kernel = "polynomial", degree = 2, coef0 = 1)
    }
    in_job <- fit()
    # With products through R's BLAS the held rows go to the decision entry.
    old <- options(osmirR.blas = TRUE)
    by_entry <- fit()
    options(old)
    expect_identical(in_job[cross_fields], by_entry[cross_fields])
    expect_gt(in_job$tot.accuracy, 60)
  }
})

test_that("the pairs of many-class folds classify their held rows as the folds' models do", {
  # Four noisy classes whose rows first show class 3, so that many rows tie
  # in the votes and the ties go by the training rows' order, not level order.
  set.seed(6)
  x <- matrix(stats::rnorm(240 * 3), 240)
  y <- factor(c(3, sample(1:4, 239, TRUE)), levels = 1:4, labels = c("a", "b", "c", "d"))
  x[, 1] <- x[, 1] + as.integer(y)
  labels <- osmirR:::check_labels(y, nrow(x))
  sparse <- osmirR:::dense_to_csr(ifelse(abs(x) < 0.5, 0, x))
  for (kernel in list(list("radial", 0.7, 3, 0), list("polynomial", 0.5, 2, 1))) {
    settings <- c(osmirR:::training_settings(kernel[[1]], 4, kernel[[2]], kernel[[3]],
                                             kernel[[4]], 1L, "random", TRUE, TRUE, NULL,
                                             TRUE, 0.001, 40L, "none", NULL),
                  list(verbose = FALSE, threads = 2L))
    weights <- c(1, 1, 1, 1)
    for (rows in list(x, sparse)) {
      set.seed(1)
      in_job <- osmirR:::cross_plan(rows, labels, settings, weights, 4)
      expect_true(in_job$held)
      by_model <- in_job
      by_model$held <- FALSE
      by_model$fold_tasks <- lapply(in_job$fold_tasks, function(tasks) {
        lapply(tasks, function(task) task[setdiff(names(task), c("held", "negatives_first"))])
      })
      by_model$tasks <- unlist(by_model$fold_tasks, recursive = FALSE)
      fits <- osmirR:::run_job(rows, in_job$tasks, 2L)
      # Each pair's values are the fold model's, bit for bit: the model from
      # the same tasks giving their whole fits.
      whole <- lapply(in_job$fold_tasks[[1]], function(task) {
        task[setdiff(names(task), "decision_only")]
      })
      of_fold <- osmirR:::run_job(rows, whole, 2L)
      expect_identical(lapply(fits[seq_along(whole)], names),
                       rep(list(c("decision", "converged")), length(whole)))
      model <- c(osmirR:::pairs_fit(of_fold, in_job$fold_tasks[[1]],
                                    rows[in_job$trains[[1]], , drop = FALSE],
                                    in_job$fold_labels[[1]], settings, FALSE, FALSE),
                 settings, list(levels = labels$levels))
      decisions <- osmirR:::scaled_decisions(model, rows[in_job$folds == 1, , drop = FALSE])
      expect_identical(do.call(cbind, lapply(fits[seq_along(whole)], `[[`, "decision")),
                       unname(decisions))
      scored <- osmirR:::cross_finish(in_job, fits, rows, labels)
      expect_identical(scored, osmirR:::cross_finish(by_model, osmirR:::run_job(rows, by_model$tasks, 2L),
                                                     rows, labels))
      expect_gt(scored$tot.accuracy, 35)
    }
  }
})

test_that("a job's task gives the decision values of its held rows as the decision entry does", {
  set.seed(3)
  x <- matrix(stats::rnorm(300 * 4), 300)
  x[abs(x) < 0.4] <- 0
  y <- ifelse(x[, 1] + x[, 2]^2 > 0.5, 1, -1)
  train <- 1:200
  held <- c(250:201, 300:251)
  job <- function(rows, tasks) {
    .Call("osmirR_osmirJob", rows, tasks, 3L, PACKAGE = "osmirR")
  }
  decide <- function(rows, fit, s) {
    sv <- fit$SV
    if (!is.matrix(sv)) sv$dim <- c(length(fit$alpha), ncol(x))
    .Call("osmirR_osmirDecide", rows[held, , drop = FALSE],
          list(SV = sv, coefs = fit$alpha, rho = fit$bias, kernel = s$kernel,
               gamma = s$gamma, degree = s$degree, coef0 = s$coef0),
          1L, FALSE, PACKAGE = "osmirR")$decision
  }
  for (kernel in list(list(kernel = 2L), list(kernel = 1L, degree = 3, coef0 = 1),
                      list(kernel = 0L))) {
    s <- do.call(entry_settings, kernel)
    task <- list(rows = train, y = y[train], settings = s, seed = c(5, 6),
                 start = NULL, name = "point", held = held)
    # A task whose model is not wanted gives the same values and its
    # convergence, and nothing else.
    only <- c(task, list(decision_only = TRUE))
    for (rows in list(x, osmirR:::dense_to_csr(x))) {
      fits <- job(rows, list(task, task, only))
      expect_identical(fits[[1]]$decision, decide(rows, fits[[1]], s))
      expect_identical(fits[[2]], fits[[1]])
      expect_identical(fits[[3]], fits[[1]][c("decision", "converged")])
    }
  }
  bad <- task
  bad$held <- c(1, 301)
  expect_error(job(x, list(bad)), "^point: held must be row numbers of x \\(1 to 300\\), not 301$")
  bad <- task
  bad$settings <- entry_settings(type = 1L)
  expect_error(job(x, list(bad)), "^point: held rows go with a classification task only$")
})

test_that("an interrupt stops a cross-validated training and leaves a working session", {
  skip_if_children_unchecked()
  rs <- child_session()
  on.exit(close_child(rs), add = TRUE)
  started <- tempfile()
  on.exit(unlink(started), add = TRUE)
  rs$call(function(started) {
    set.seed(1)
    n <- 4000
    x <- matrix(stats::rnorm(n * 5), n)
    y <- factor(ifelse(x[, 1] * x[, 2] + stats::rnorm(n) > 0, "a", "b"))
    writeLines("training", started)
    tryCatch({
      osmir(x, y, epochs = 300L, cost = 100, cross = 5, threads = 3L)
      "returned"
    }, interrupt = function(e) "interrupt", error = function(e) conditionMessage(e))
  }, list(started = started))
  deadline <- Sys.time() + 60
  while (!file.exists(started) && Sys.time() < deadline) Sys.sleep(0.05)
  Sys.sleep(1)
  expect_identical(rs$get_state(), "busy")
  rs$interrupt()
  expect_identical(rs$poll_process(30000), "ready")
  expect_identical(rs$read()$result, "interrupt")
  after <- rs$run(function() {
    m <- osmir(as.matrix(iris[, 1:4]), iris$Species, cross = 3)
    c(m$tot.accuracy, mean(predict(m, as.matrix(iris[, 1:4])) == iris$Species))
  })
  expect_gt(after[[1]], 85)
  expect_gt(after[[2]], 0.9)
})
