# Every mistake a user can make in a call is caught in R with a message
# that names the argument, before the compiled core is reached.

check_data <- function() {
  set.seed(1)
  x <- matrix(rnorm(40), ncol = 2, dimnames = list(NULL, c("a", "b")))
  list(x = x, y = rep(c(0, 1), 10), frame = data.frame(x, class = factor(rep(c("n", "p"), 10))))
}

test_that("training arguments are checked with plain messages", {
  d <- check_data()
  x <- d$x
  y <- d$y
  with_na <- x
  with_na[3, 2] <- NA
  with_inf <- x
  with_inf[5, 1] <- Inf
  cases <- list(
    list(quote(osmir(iris[1:20, ], y)), "`x` must be a numeric matrix or a data frame of numeric columns; column \"Species\" is a factor"),
    list(quote(osmir(matrix(letters[1:20], 10), y[1:10])), "`x` must be a numeric matrix .*, not a character matrix"),
    list(quote(osmir(x[, 1], y)), "`x` must be a numeric matrix .*, not a numeric vector of length 20"),
    list(quote(osmir(x[, 0], y)), "`x` must have at least one column"),
    list(quote(osmir(with_na, y, na.action = na.fail)), "`x` must not contain NA, NaN or Inf; row 3, column 2 is NA"),
    list(quote(osmir(with_inf, y)), "row 5, column 1 is Inf"),
    list(quote(osmir(x, matrix(y, ncol = 2))), "`y` must be a factor, a character vector, a logical vector or a numeric vector of two classes, not a numeric matrix"),
    list(quote(osmir(x, as.list(y))), "`y` must be a factor, .*, not a list of length 20"),
    list(quote(osmir(x, replace(y, 4, NaN), na.action = na.fail)), "`y` must not contain NA, NaN or Inf; element 4 is NaN"),
    list(quote(osmir(x, c(y, 1))), "`y` must have one label per row of `x`: it has 21, `x` has 20 rows"),
    list(quote(osmir(x, rep(1, 20))), "`y` holds only the class 1; osmirR needs examples of at least two classes"),
    list(quote(osmir(x, rep(TRUE, 20))), "`y` holds only the class TRUE; osmirR needs examples of at least two classes"),
    list(quote(osmir(x, factor(rep("a", 20), levels = c("a", "b")))), "`y` holds only the class \"a\""),
    list(quote(osmir(x, factor(rep("a", 20), levels = c("a", "b", "c")))), "`y` holds only the class \"a\"; osmirR needs examples of at least two classes"),
    list(quote(osmir(class ~ ., data = d$frame[d$frame$class == "n", ])), "`y` holds only the class \"n\"; osmirR needs examples of at least two classes"),
    list(quote(osmir(x, rep(1:4, 5), type = "C-classification")), "`y` has 4 distinct values \\(1, 2, 3, 4\\); numbers give two classes. For more classes give a factor"),
    list(quote(osmir(x, rep(c("a", NA), 10), na.action = na.fail)), "`y` must not contain NA, NaN or Inf; element 2 is NA"),
    list(quote(osmir(x, y, kernel = "gaussian")), "`kernel` must be one of \"radial\", \"linear\", \"polynomial\", \"sigmoid\", not \"gaussian\""),
    list(quote(osmir(x, y, kernel = NA)), "`kernel` must be one of .*, not NA"),
    list(quote(osmir(x, y, cost = -1)), "`cost` must be a single positive number, not -1"),
    list(quote(osmir(x, y, cost = c(1, 2))), "`cost` must be a single positive number, not a numeric vector of length 2"),
    list(quote(osmir(x, y, cost = "1")), "`cost` must be a single positive number, not \"1\""),
    list(quote(osmir(x, y, gamma = 0)), "`gamma` must be a single positive number, not 0"),
    list(quote(osmir(x, y, gamma = Inf)), "`gamma` must be a single positive number, not Inf"),
    list(quote(osmir(x, y, degree = 2.5)), "`degree` must be a whole number of at least 1, not 2.5"),
    list(quote(osmir(x, y, coef0 = NaN)), "`coef0` must be a single finite number, not NaN"),
    list(quote(osmir(x, y, scale = "yes")), "`scale` must be TRUE, FALSE or one logical value per column of `x` \\(2\\), not \"yes\""),
    list(quote(osmir(x, y, epochs = -1)), "`epochs` must be a whole number of passes from 0 to 2147483647, not -1"),
    list(quote(osmir(x, y, epochs = 1.5)), "`epochs` must be a whole number of passes .*, not 1.5"),
    list(quote(osmir(x, y, selection = "best")), "`selection` must be one of \"random\", \"violation\", \"margin\", not \"best\""),
    list(quote(osmir(x, y, finish = NA)), "`finish` must be TRUE or FALSE, not NA"),
    list(quote(osmir(x, y, bias = 1)), "`bias` must be TRUE or FALSE, not 1"),
    list(quote(osmir(x, y, tolerance = 0)), "`tolerance` must be a single positive number, not 0"),
    list(quote(osmir(x, y, tolerance = NA_real_)), "`tolerance` must be a single positive number, not NA"),
    list(quote(osmir(x, y, cachesize = 0)), "`cachesize` must be a whole number of megabytes from 1 to 2047, not 0"),
    list(quote(osmir(x, y, cachesize = 2048)), "`cachesize` must be a whole number of megabytes from 1 to 2047, not 2048"),
    list(quote(osmir(x, y, stop = "time")), "`stop` must be one of \"none\", \"steps\", \"svs\", \"seconds\", not \"time\""),
    list(quote(osmir(x, y, stop = "steps")), "`stop_value` is needed when `stop` is \"steps\": give a number of steps"),
    list(quote(osmir(x, y, stop = "svs")), "`stop_value` is needed when `stop` is \"svs\""),
    list(quote(osmir(x, y, stop = "seconds")), "`stop_value` is needed when `stop` is \"seconds\""),
    list(quote(osmir(x, y, stop = "steps", stop_value = 0)), "`stop_value` must be a whole number of steps from 1 to 2147483647, not 0"),
    list(quote(osmir(x, y, stop = "svs", stop_value = 2.5)), "`stop_value` must be a whole number of support vectors .*, not 2.5"),
    list(quote(osmir(x, y, stop = "seconds", stop_value = -2)), "`stop_value` must be a single positive number, not -2"),
    list(quote(osmir(x, y, verbose = "no")), "`verbose` must be TRUE or FALSE, not \"no\""),
    list(quote(osmir(x, y, costs = 10)), "Unknown argument: `costs`"),
    list(quote(osmir(x, y, class.weights = "equal")), "`class.weights` must be a named numeric vector of weights per class, or \"inverse\", not \"equal\""),
    list(quote(osmir(x, y, class.weights = c(2, 1))), "`class.weights` must name the class of every weight"),
    list(quote(osmir(x, y, class.weights = c(`0` = 2, `2` = 1))), "`class.weights` names \"2\", which is not a class of `y` \\(\"0\", \"1\"\\)"),
    list(quote(osmir(x, y, class.weights = c(`1` = 2, `1` = 3))), "`class.weights` names \"1\" more than once"),
    list(quote(osmir(x, y, class.weights = c(`0` = 1, `1` = 0))), "`class.weights` must be positive finite numbers; the weight of \"1\" is 0"),
    list(quote(osmir(x, y, class.weights = c(`0` = Inf))), "the weight of \"0\" is Inf"),
    list(quote(osmir(x, y, "radial", 1, 0.5, 3, 0, TRUE, 1, "random", TRUE, TRUE, 0.001, 256, "none", NULL, FALSE, 99)),
         "osmir\\(\\) takes no further unnamed arguments after `y`; 1 given"),
    list(quote(osmir(~ a + b, data = d$frame, type = "C-classification")), "`y` is missing: give the classes of the rows"),
    list(quote(osmir(class ~ ., data = d$frame, epochs = "2")), "`epochs` must be a whole number"),
    list(quote(osmir(class ~ ., data = transform(d$frame, class = 1:20), type = "C-classification")), "`y` has 20 distinct values")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("errors carry no call and never the core's bare message", {
  d <- check_data()
  condition <- tryCatch(osmir(d$x, d$y, cost = 0), error = identity)
  expect_null(conditionCall(condition))
  expect_false(grepl("^error\\.$", conditionMessage(condition)))
})

test_that("a failure inside the core is reported with its reason", {
  data <- two_clouds(n = 40, shift = 1)
  set.seed(1)
  expect_error(osmir(data$x, data$y, kernel = "sigmoid", coef0 = -0.5),
               "^Training failed in the compiled core: .*not positive.*; the sigmoid kernel is not positive semi-definite")
})

test_that("an edited model is refused with the field named, wherever it is used", {
  d <- check_data()
  set.seed(1)
  model <- osmir(d$x, d$y)
  edit <- function(change) {
    edited <- model
    change(edited)
  }
  # Each edit once gave a wrong answer, an NA or a failure of the core.
  prediction_cases <- list(
    list(function(m) { m$x.scale$scale[2] <- 0; m },
         "`x.scale\\$scale` must be positive finite numbers, one per column of `SV`; element 2 is 0"),
    list(function(m) { m$x.scale$center[1] <- NA; m },
         "`x.scale\\$center` must be finite numbers, one per column of `SV`; element 1 is NA"),
    list(function(m) { m$x.scale$center <- m$x.scale$center[1]; m },
         "`x.scale\\$center` must be finite numbers, one per column of `SV` \\(2\\); it is"),
    list(function(m) { m$coefs <- c(m$coefs, 1); m },
         "`coefs` must hold one number per row of `SV`"),
    list(function(m) { m$coefs[1] <- Inf; m }, "`coefs` must hold finite numbers; element 1 is Inf"),
    list(function(m) { m$SV <- cbind(m$SV, 0); m }, "`x.scale\\$center` must be .* \\(3\\)"),
    list(function(m) { m$SV[2, 1] <- NaN; m }, "`SV` must hold finite numbers; element 2 is NaN"),
    list(function(m) { m$rho <- "0.1"; m }, "`rho` must be finite numbers, one per pair of classes \\(1\\); it is \"0.1\""),
    list(function(m) { m$kernel <- "rbf"; m }, "`kernel` must be one of \"linear\", .*; it is \"rbf\""),
    list(function(m) { m$gamma <- -1; m }, "`gamma` must be a single positive number; it is -1"),
    list(function(m) { m$degree <- 2.5; m }, "`degree` must be a whole number of at least 1; it is 2.5"),
    list(function(m) { m$coef0 <- NaN; m }, "`coef0` must be a single finite number; it is NaN"),
    list(function(m) { m$rho <- NA_real_; m },
         "`rho` must be finite numbers, one per pair of classes; element 1 is NA"),
    list(function(m) { m$levels <- m$levels[1]; m }, "`levels` must hold two or more distinct classes"),
    list(function(m) { m$y.type <- NULL; m }, "`y.type` must be the type of the training labels; it is NULL"),
    list(function(m) { m$probability <- TRUE; m }, "`probA` must be finite numbers, one per pair of classes \\(1\\); it is NULL")
  )
  for (case in prediction_cases) {
    edited <- case[[1]](model)
    pattern <- paste0("^The model's ", case[[2]], ".*\\. Was the model edited\\?$")
    expect_error(predict(edited, d$x), pattern, info = case[[2]])
    expect_error(osmir_continue(edited, d$x, d$y), pattern, info = case[[2]])
  }
  # Settings that only a training hands to the core are checked where a
  # model trains on.
  training_cases <- list(
    list(function(m) { m$cachesize <- -5; m },
         "`cachesize` must be a whole number of megabytes from 1 to 2047; it is -5"),
    list(function(m) { m$cost <- "a"; m }, "`cost` must be a single positive number; it is \"a\""),
    list(function(m) { m$tolerance <- 0; m }, "`tolerance` must be a single positive number; it is 0"),
    list(function(m) { m$bias <- NA; m }, "`bias` must be TRUE or FALSE; it is NA"),
    list(function(m) { m$selection <- "best"; m }, "`selection` must be one of \"random\", .*; it is \"best\""),
    list(function(m) { m$class.weights <- c(1, -1); m },
         "`class.weights` must be positive finite numbers, one per class; element 2 is -1"),
    list(function(m) { m$gradients <- m$gradients[-1]; m }, "`gradients` must have the shape of `coefs`; it is a numeric vector of length [0-9]+")
  )
  for (case in training_cases) {
    edited <- case[[1]](model)
    expect_error(osmir_continue(edited, d$x, d$y),
                 paste0("^The model's ", case[[2]], "\\. Was the model edited\\?$"),
                 info = case[[2]])
    # Prediction does not use them.
    expect_identical(predict(edited, d$x), predict(model, d$x), info = case[[2]])
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(prediction_cases[[1]][[1]](model), d$x), "The model's `x.scale\\$scale`")
  expect_error(coef(prediction_cases[[1]][[1]](model)), "The model's `x.scale\\$scale`")
})

test_that("an edited sparse model is refused before its rows reach the core", {
  d <- check_data()
  x <- Matrix::Matrix(round(d$x, 1), sparse = TRUE)
  set.seed(1)
  model <- osmir(x, d$y, scale = TRUE)
  expect_true(isTRUE(model$sparse))
  cases <- list(
    list(function(m) { m$SV@j[1] <- 7L; m }, "`SV` must have column numbers from 0 to 1; it has 7"),
    list(function(m) { m$SV@p[2] <- 99L; m }, "`SV` must be a well-formed dgRMatrix"),
    list(function(m) { m$SV@x[1] <- NA; m }, "`SV@x` must hold finite numbers; element 1 is NA"),
    list(function(m) { m$n.columns <- 0; m }, "`n.columns` must be the number of training columns; it is 0"),
    list(function(m) { m$x.scale$columns <- 3; m }, "`x.scale\\$columns` must be column numbers from 1 to 2; element 1 is 3"),
    list(function(m) { m$x.scale$scale[1] <- 0; m }, "`x.scale\\$scale` must be positive finite numbers, one per scaled column; element 1 is 0")
  )
  for (case in cases) {
    expect_error(predict(case[[1]](model), x), paste0("^The model's ", case[[2]]),
                 info = case[[2]])
  }
})

test_that("a stop value without a stop rule is ignored with a warning", {
  d <- check_data()
  set.seed(1)
  expect_warning(model <- osmir(d$x, d$y, stop_value = 10),
                 "`stop_value` is ignored because `stop` is \"none\"")
  expect_null(model$stop_value)
})

test_that("the limits of every range are accepted", {
  d <- check_data()
  set.seed(1)
  cases <- list(list(cachesize = 1), list(cachesize = 2047), list(epochs = 0),
                list(degree = 1, kernel = "polynomial"), list(epochs = 2L, cachesize = 5L),
                list(kernel = "lin", selection = "viol", stop = "sec", stop_value = 1e-9),
                list(stop = "steps", stop_value = 1), list(cost = 1e-8, gamma = 1e6))
  for (args in cases) {
    model <- do.call(osmir, c(list(d$x, d$y), args))
    expect_s3_class(model, "osmir")
    expect_length(predict(model, d$x), 20L)
  }
})

test_that("prediction arguments are checked with plain messages", {
  d <- check_data()
  set.seed(1)
  model <- osmir(d$x, d$y)
  set.seed(1)
  formula_model <- osmir(class ~ a + b, data = d$frame)
  frame_with_letters <- d$frame
  frame_with_letters$a <- as.character(frame_with_letters$a)
  cases <- list(
    list(quote(predict(model)), "^`newdata` is missing and the model kept no fitted values: give `newdata`, or train with `fitted = TRUE`\\.$"),
    list(quote(predict(model, d$x, decision.values = 1)), "`decision.values` must be TRUE or FALSE, not 1"),
    list(quote(predict(model, d$x, probability = TRUE)), "This model has no probability model: train it with `probability = TRUE` to get probabilities"),
    list(quote(predict(model, c(1, 2, 3))), "`newdata` is a vector of 3 numbers without names: give one row as a vector named by the model's columns \\(\"a\", \"b\"\\)"),
    list(quote(predict(model, c(a = 1))), "`newdata` must have the training columns \"a\", \"b\"; it lacks \"b\""),
    list(quote(predict(model, d$x, type = "prob")), "This model has no probability model: train it with `probability = TRUE`"),
    list(quote(predict(model, d$x, type = "response")), "`type` must be one of \"class\", \"decision\", \"prob\", not \"response\""),
    list(quote(predict(model, d$x, decision = TRUE, values = 1)), "Unknown argument to predict\\(\\): `values`"),
    list(quote(predict(model, d$x[, 1, drop = FALSE])), "`newdata` must have the training columns \"a\", \"b\"; it lacks \"b\""),
    list(quote(predict(model, cbind(d$x, c = 1)[, -2])), "`newdata` must have the training columns \"a\", \"b\"; it lacks \"b\".$"),
    list(quote(predict(model, cbind(d$x, a = 1))), "`newdata` must have each training column once; it repeats \"a\""),
    list(quote(predict(model, unname(cbind(d$x, 1)))), "`newdata` must have 2 columns like the training data, not 3"),
    list(quote(predict(model, d$x[, c(1, 1)])), "it lacks \"b\""),
    list(quote(predict(model, letters)), "`newdata` must be a numeric matrix or a data frame of numeric columns, not a character vector"),
    list(quote(predict(model, frame_with_letters[1:2])), "column \"a\" is a character"),
    list(quote(predict(formula_model, d$frame["a"])), "`newdata` lacks the variable \"b\" that the model's formula uses"),
    list(quote(predict(formula_model, list(a = 1, b = 2))), "`newdata` must be a data frame or a matrix with the model's variables, not a list"),
    list(quote(predict(formula_model, frame_with_letters)), "`newdata` does not fit the model's formula: variable 'a' was fitted with type \"numeric\" but type \"character\" was supplied")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("a formula model refuses factor levels the training factor did not have", {
  frame <- data.frame(v = rep(1:10, 2), g = factor(rep(c("x", "y"), 10)),
                      class = rep(c(TRUE, FALSE), each = 10))
  set.seed(1)
  model <- osmir(class ~ v + g, data = frame)
  expect_error(predict(model, data.frame(v = 1:3, g = c("z", "x", "q"))),
               "^`newdata` has the levels \"z\", \"q\" of `g` that the training data did not have\\.$")
})

test_that("plot refuses models and data it cannot draw", {
  d <- check_data()
  set.seed(1)
  three <- osmir(cbind(d$x, c = d$x[, 1]), d$y)
  set.seed(1)
  model <- osmir(d$x, d$y)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_error(plot(three, d$x), "plot\\(\\) draws models with two predictors; this model has 3")
  expect_error(plot(model), "^plot\\(\\) needs the data to draw, as in plot\\(model, data\\)")
  expect_error(plot(model, NULL), "plot\\(\\) needs the data to draw")
  expect_error(plot(model, d$x, grid = 1), "`grid` must be a whole number of points per axis from 2 to 1000, not 1")
  expect_error(plot(model, d$x, labels = d$y[-1]), "`labels` must have one label per row of `y`: it has 19, `y` has 20 rows")
  expect_error(plot(model, d$x, col = "red"), "`col` must hold 2 colours, one per class, not \"red\"")
})

test_that("the core's warnings reach the user in the user's terms", {
  settings <- list(tolerance = 0.001, cost = 1024)
  stalled <- "osmir_finish(): stopped after 10000000 steps; the gradient gap stays above epsgr=0.001"
  raised <- function(converged, warnings, pair = NULL) {
    seen <- character()
    withCallingHandlers(
      osmirR:::raise_fit_warnings(list(converged = converged, warnings = warnings),
                                  settings, pair),
      warning = function(w) {
        seen <<- c(seen, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    seen
  }
  # Where the check over every row then completed the finishing, the model
  # converged and nothing is said.
  expect_identical(raised(TRUE, stalled), character())
  said <- raised(NA, c(stalled, stalled), pair = "a/b")
  expect_length(said, 1L)
  expect_match(said, paste0("^Pair a/b: The finishing stopped after 10,000,000 steps, its limit, ",
                            ".*`tolerance` 0.001 at `cost` 1024; the model may not be the SVM solution"))
  expect_false(grepl("osmir_finish|epsgr|gradient gap", said))
  # A model that did not converge is said once, by the finishing's warning.
  expect_match(raised(FALSE, stalled), "^The finishing stopped before every training row")
  expect_identical(raised(TRUE, "cache too small"), "The compiled core warned: cache too small.")
})
