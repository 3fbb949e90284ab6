# The formula forms of osmir_tune() and osmir_cascade(), and what a
# cascade says when its workers lack the package.

test_that("osmir_tune() takes a formula and data as osmir() does", {
  set.seed(4)
  frame <- data.frame(size = stats::rnorm(90, 10, 3),
                      grade = factor(sample(c("lo", "mid", "hi"), 90, TRUE)))
  frame$class <- factor(ifelse(frame$size + 3 * (frame$grade == "hi") > 11, "yes", "no"))
  frame$size[5] <- NA
  x <- stats::model.matrix(~ size + grade - 1, stats::na.omit(frame))
  y <- stats::na.omit(frame)$class
  set.seed(9)
  by_formula <- osmir_tune(class ~ size + grade, data = frame, cost = c(1, 8),
                           gamma = c(0.2, 1), folds = 3, threads = 1)
  set.seed(9)
  by_matrix <- osmir_tune(x, y, cost = c(1, 8), gamma = c(0.2, 1), folds = 3,
                          threads = 1, scale = colnames(x) == "size")
  expect_identical(by_formula$results, by_matrix$results)
  expect_identical(by_formula$folds, by_matrix$folds)
  model <- by_formula$model
  expect_s3_class(model, c("osmir.formula", "osmir"), exact = TRUE)
  expect_identical(model$coefs, by_matrix$model$coefs)
  expect_identical(unname(c(model$na.action)), 5L)
  # The refitted model is the osmir() formula model of the best point.
  best <- by_formula$best
  direct <- quote(osmir(formula = class ~ size + grade, data = frame, cost = 8, gamma = 1,
                        threads = 1))
  expect_identical(predict(model, frame, type = "decision"),
                   unname(predict(by_matrix$model, x, type = "decision")[
                     match(rownames(frame), rownames(x))]))
  expect_identical(c(best$cost, best$gamma), c(8, 1))
  expect_identical(model$call[c("formula", "data", "cost", "gamma", "threads")],
                   direct[c("formula", "data", "cost", "gamma", "threads")])
  set.seed(9)
  refit <- eval(update(model, evaluate = FALSE))
  expect_identical(refit$SV, model$SV)
  expect_error(osmir_tune(class ~ ., data = frame, y = frame$class),
               "`y` must be left out when osmir_tune\\(\\) is given a formula")
  expect_error(osmir_tune(~ size, data = frame), "`formula` must name the classes")
})

test_that("osmir_cascade() takes a formula and data as osmir() does", {
  set.seed(5)
  frame <- data.frame(a = stats::rnorm(120), b = stats::rnorm(120),
                      kind = factor(sample(c("p", "q"), 120, TRUE)))
  frame$class <- factor(ifelse(frame$a + frame$b + (frame$kind == "q") > 0.5, "up", "down"))
  x <- stats::model.matrix(~ a + b + kind - 1, frame)
  set.seed(3)
  by_formula <- osmir_cascade(class ~ a + b + kind, data = frame, parts = 3)
  set.seed(3)
  by_matrix <- osmir_cascade(x, frame$class, parts = 3, scale = c(TRUE, TRUE, FALSE, FALSE))
  for (field in c("SV", "coefs", "rho", "index", "cascade")) {
    expect_identical(by_formula[[field]], by_matrix[[field]], info = field)
  }
  expect_s3_class(by_formula, "osmir.formula")
  expect_identical(predict(by_formula, frame), unname(predict(by_matrix, x)))
  expect_identical(by_formula$call[[1L]], as.name("osmir_cascade"))
  one <- osmir_cascade(class ~ a, data = frame, subset = kind == "p", parts = 2)
  expect_identical(one$nobs, sum(frame$kind == "p"))
  expect_identical(one$columns, "a")
})

test_that("a cascade whose workers lack the package says so first", {
  skip_if_children_unchecked()
  # The libraries of this session, each one that holds osmirR replaced
  # by a copy of its other packages.
  libraries <- vapply(.libPaths(), function(library) {
    if (!dir.exists(file.path(library, "osmirR"))) {
      return(library)
    }
    without <- tempfile("lib")
    dir.create(without)
    for (package in setdiff(list.files(library), "osmirR")) {
      file.symlink(file.path(library, package), file.path(without, package))
    }
    without
  }, character(1))
  on.exit(unlink(setdiff(libraries, .libPaths()), recursive = TRUE), add = TRUE)
  cluster <- parallelly::makeClusterPSOCK(1L, rscript_libs = libraries, verbose = FALSE)
  on.exit(parallel::stopCluster(cluster), add = TRUE)
  old <- future::plan(future::cluster, workers = cluster)
  on.exit(future::plan(old), add = TRUE)
  # The future backend warns of the failed launch as well.
  # Both parts, one job on the one worker, meet the cause; it is said once.
  e <- expect_error(suppressWarnings(osmir_cascade(as.matrix(iris[, 1:4]), iris$Species, parts = 2)),
                    paste0("^There is no package called 'osmirR' on the worker running part 1 ",
                           "and part 2 \\(the first layer\\): install it where the workers run"))
  expect_length(gregexpr("no package called", conditionMessage(e))[[1L]], 1L)
})
