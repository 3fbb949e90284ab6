# Training from R: label mapping, scaling, the formula and data-frame
# paths, the stored settings, reproducibility and the printed views.

test_that("labels of every type map to the two classes and back", {
  data <- two_clouds(n = 40, shift = 3)
  second <- data$y > 0
  cases <- list(
    factor = factor(ifelse(second, "yes", "no")),
    "factor, reversed levels" = factor(ifelse(second, "yes", "no"), levels = c("yes", "no")),
    ordered = factor(ifelse(second, "hi", "lo"), levels = c("lo", "hi"), ordered = TRUE),
    logical = second,
    numeric = ifelse(second, 7, -3),
    integer = ifelse(second, 1L, 0L)
  )
  for (name in names(cases)) {
    y <- cases[[name]]
    set.seed(1)
    model <- osmir(data$x, y, cost = 10)
    predicted <- predict(model, data$x)
    expect_identical(predicted, y, info = name)
    # The +1 class, with positive decision values, is the second level.
    decision <- predict(model, data$x, type = "decision")
    plus <- if (is.factor(y)) levels(y)[[2L]] else max(y)
    expect_true(all((decision > 0) == (y == plus)), info = name)
    expect_identical(names(model$nSV), as.character(model$levels), info = name)
    expect_identical(sum(model$nSV), model$tot.nSV, info = name)
  }
})

test_that("the support vectors per class follow the signs of the coefficients", {
  data <- two_clouds(n = 60, shift = 0.5, seed = 3)
  set.seed(2)
  model <- osmir(data$x, factor(data$y, labels = c("a", "b")))
  expect_equal(unname(model$nSV), c(sum(model$coefs < 0), sum(model$coefs > 0)))
  expect_identical(names(model$nSV), c("a", "b"))
  # The +1 class comes first.
  expect_true(all(model$coefs[seq_len(model$nSV[["b"]])] > 0))
  expect_identical(model$nobs, 60L)
})

test_that("the training rows at index are the support vectors, +1 class first", {
  data <- two_clouds(n = 60, d = 3, shift = 0.5, seed = 4)
  data$x[1:10, 2] <- 0  # zeros are not stored in the core's rows
  for (scale in c(TRUE, FALSE)) {
    set.seed(3)
    model <- osmir(data$x, data$y, scale = scale)
    scaled <- osmirR:::apply_scaling(data$x, model$x.scale)
    expect_identical(scaled[model$index, , drop = FALSE], model$SV, info = scale)
    expect_identical(sign(model$coefs), data$y[model$index], info = scale)
    plus <- model$index[model$coefs > 0]
    expect_identical(model$index, c(plus, model$index[model$coefs < 0]))
    expect_false(is.unsorted(plus, strictly = TRUE))
  }
  expect_identical(data$x[model$index, , drop = FALSE], model$SV)
})

test_that("a training whose coefficients all stay 0 has no support vectors", {
  # Each row's squared norm, 1e40, overflows the single-precision kernel
  # cache: every step meets an infinite curvature and has length 0.
  x <- diag(8) * 1e20
  colnames(x) <- paste0("v", 1:8)
  y <- factor(rep(c("a", "b"), 4))
  # The finishing over every example works in double precision and
  # trains; without it, or with the held-only finishing, nothing moves.
  full <- osmir(x, y, kernel = "linear", scale = FALSE)
  expect_true(full$converged)
  expect_identical(full$tot.nSV, 8L)
  for (finish in c(FALSE, TRUE)) {
    model <- suppressWarnings(osmir(x, y, kernel = "linear", scale = FALSE,
                                    finish = finish, finish_all = FALSE))
    expect_identical(model$SV, x[0, ], info = finish)
    expect_identical(model$coefs, numeric(0))
    expect_identical(model$index, integer(0))
    expect_identical(model$nSV, c(a = 0L, b = 0L))
    expect_identical(model$tot.nSV, 0L)
    # The decision of every row is then -rho.
    expect_identical(predict(model, x, type = "decision"), rep(-model$rho, 8))
    expect_identical(predict(model, x),
                     factor(rep(if (model$rho <= 0) "b" else "a", 8), levels = c("a", "b")))
    expect_identical(coef(model), setNames(rep(0, 8), colnames(x)))
    expect_output(print(model), "Support vectors: 0 (\"a\": 0, \"b\": 0)", fixed = TRUE)
  }
})

test_that("real settings are stored as the core received them", {
  data <- two_clouds(n = 30, d = 3)
  set.seed(1)
  model <- osmir(data$x, data$y, kernel = "poly", cost = 1 / 7, coef0 = 1 / 3,
                 tolerance = 2 / 3 * 1e-3, epochs = 2, cachesize = 10,
                 stop = "seconds", stop_value = 100 / 3)
  expect_identical(model$kernel, "polynomial")
  expect_identical(model$gamma, 0.333333)
  expect_identical(model$cost, 0.142857)
  expect_identical(model$coef0, 0.333333)
  expect_identical(model$tolerance, 0.000666667)
  expect_identical(model$stop_value, 33.3333)
  expect_identical(model$epochs, 2L)
  expect_identical(model$cachesize, 10L)
  expect_identical(model$degree, 3)
  expect_equal(interface_decision(model, data$x), predict(model, data$x, type = "decision"),
               tolerance = 1e-12)
})

test_that("passes, selection and stop rules reach the training loop", {
  # Each step of a random selection makes one uniform draw; a violation or
  # margin selection makes one more than it has candidates. 40 examples, 10
  # of them seeded, leave 30 steps for the first pass and 40 for the next.
  data <- two_clouds(n = 40)
  cases <- list(
    list(args = list(), draws = 30L),
    list(args = list(epochs = 2), draws = 70L),
    list(args = list(epochs = 0), draws = 0L),
    list(args = list(stop = "steps", stop_value = 5), draws = 5L),
    list(args = list(stop = "steps", stop_value = 5, epochs = 3), draws = 7L),
    list(args = list(stop = "steps", stop_value = 1000), draws = 30L),
    list(args = list(selection = "violation"), draws = sum(seq_len(30) + 1L)),
    list(args = list(selection = "margin", stop = "steps", stop_value = 2),
         draws = 31L + 30L)
  )
  for (case in cases) {
    draws <- uniform_draws(do.call(osmir, c(list(data$x, data$y), case$args)))
    expect_identical(draws, case$draws, info = deparse(case$args))
  }
})

test_that("a stop at a support-vector count ends the pass early", {
  data <- two_clouds(n = 200, shift = 0.3)
  set.seed(5)
  full <- osmir(data$x, data$y, finish = FALSE)
  set.seed(5)
  stopped <- osmir(data$x, data$y, finish = FALSE, stop = "svs", stop_value = 15)
  expect_lt(stopped$tot.nSV, full$tot.nSV)
  expect_identical(stopped$stop, "svs")
  expect_identical(stopped$stop_value, 15)
})

test_that("without a bias term the bias is zero", {
  data <- two_clouds(n = 40, shift = 1)
  set.seed(1)
  model <- osmir(data$x, data$y + 5, bias = FALSE)
  expect_identical(model$rho, 0)
  expect_false(model$bias)
  set.seed(1)
  expect_false(osmir(data$x, data$y + 5)$rho == 0)
})

test_that("scaling uses the training means and deviations, constant columns only centred", {
  data <- two_clouds(n = 30, d = 2, shift = 1)
  x <- cbind(data$x, flat = 5)
  set.seed(1)
  model <- osmir(x, data$y, kernel = "linear")
  # Bit for bit: saved models and their predictions depend on it.
  expect_identical(model$x.scale$center, colMeans(x))
  expect_identical(model$x.scale$scale, c(x1 = sd(x[, 1]), x2 = sd(x[, 2]), flat = 1))
  expect_identical(osmirR:::apply_scaling(x, model$x.scale),
                   sweep(sweep(x, 2L, model$x.scale$center), 2L, model$x.scale$scale, "/"))
  expect_true(all(model$scaled))
  # The support vectors are training rows in scaled units; undoing the
  # scaling gives the rows back.
  unscaled <- sweep(sweep(model$SV, 2L, model$x.scale$scale, "*"), 2L,
                    model$x.scale$center, "+")
  expect_true(all(model$SV[, "flat"] == 0))
  found <- apply(unscaled, 1L, function(row) {
    any(rowSums(abs(sweep(x, 2L, row))) < 1e-12)
  })
  expect_true(all(found))
  expect_equal(predict(model, x, type = "decision"), interface_decision(model, x),
               tolerance = 1e-12)
})

test_that("scale = FALSE and a per-column choice leave unscaled columns alone", {
  data <- two_clouds(n = 30, d = 2, shift = 1)
  set.seed(1)
  raw <- osmir(data$x, data$y, scale = FALSE)
  expect_equal(raw$x.scale, list(center = c(x1 = 0, x2 = 0), scale = c(x1 = 1, x2 = 1)))
  expect_true(all(apply(raw$SV, 1L, function(row) {
    any(rowSums(abs(sweep(data$x, 2L, row))) == 0)
  })))
  set.seed(1)
  first <- osmir(data$x, data$y, scale = c(TRUE, FALSE))
  expect_identical(first$scaled, c(TRUE, FALSE))
  expect_equal(first$x.scale$center, c(x1 = mean(data$x[, 1]), x2 = 0))
  expect_equal(first$x.scale$scale, c(x1 = sd(data$x[, 1]), x2 = 1))
  expect_equal(predict(first, data$x, type = "decision"), interface_decision(first, data$x),
               tolerance = 1e-12)
})

test_that("columns near the ends of the double range scale like ordinary ones", {
  data <- two_clouds(n = 40, shift = 1)
  set.seed(1)
  plain <- osmir(data$x, data$y)
  for (factor in c(1e-200, 1e-300, 1e200, 1e300)) {
    x <- data$x * factor
    set.seed(1)
    model <- osmir(x, data$y)
    expect_equal(model$x.scale$center / factor, plain$x.scale$center,
                 tolerance = 1e-12, info = factor)
    expect_equal(model$x.scale$scale / factor, plain$x.scale$scale,
                 tolerance = 1e-12, info = factor)
    expect_equal(model$coefs, plain$coefs, tolerance = 1e-8, info = factor)
    expect_equal(predict(model, x, type = "decision"),
                 predict(plain, data$x, type = "decision"),
                 tolerance = 1e-8, info = factor)
  }
  # Values of both signs near the largest double: neither the centre nor
  # the difference to it overflows.
  wide <- cbind(huge = c(-1, 1, -0.5, 0.9) * .Machine$double.xmax, other = 1:4)
  set.seed(1)
  model <- osmir(wide, c(-1, 1, -1, 1), kernel = "linear")
  expect_true(all(is.finite(unlist(model$x.scale))))
  expect_identical(predict(model, wide), c(-1, 1, -1, 1))
})

test_that("matrix, data-frame and formula paths train the same model", {
  data <- two_clouds(n = 40, d = 3, shift = 1)
  frame <- data.frame(data$x, class = factor(data$y, labels = c("neg", "pos")))
  fit <- function(expr) {
    set.seed(11)
    model <- expr
    model[c("SV", "coefs", "rho", "gamma", "x.scale", "levels", "nSV")]
  }
  from_matrix <- fit(osmir(data$x, frame$class))
  expect_identical(fit(osmir(frame[1:3], frame$class)), from_matrix)
  expect_identical(fit(osmir(class ~ ., data = frame)), from_matrix)
  via_matrix <- fit(osmir(class ~ ., data = cbind(data$x, class = data$y)))
  expect_identical(via_matrix$levels, c(-1, 1))
  expect_identical(via_matrix$coefs, from_matrix$coefs)
})

test_that("the formula method expands factors without an intercept column", {
  set.seed(3)
  frame <- data.frame(size = rnorm(45),
                      colour = factor(rep(c("red", "green", "blue"), 15)))
  frame$class <- factor(ifelse(frame$colour == "red" | frame$size > 1, "b", "a"))
  set.seed(1)
  model <- osmir(class ~ colour + size, data = frame, kernel = "linear", cost = 10)
  expect_identical(model$columns, c("colourblue", "colourgreen", "colourred", "size"))
  expect_identical(model$gamma, 0.25)
  expect_s3_class(model, c("osmir.formula", "osmir"), exact = TRUE)
  expect_identical(model$xlevels, list(colour = c("blue", "green", "red")))
  # New data with only some of the levels, given as text, go through the
  # stored levels.
  new <- data.frame(size = c(0, 0, 2), colour = c("red", "blue", "blue"))
  expected <- interface_decision(model, cbind(c(0, 1, 1), c(0, 0, 0), c(1, 0, 0), new$size))
  expect_equal(predict(model, new, type = "decision"), expected, tolerance = 1e-12)
})

test_that("the formula method honours subset and na.action", {
  data <- two_clouds(n = 40, shift = 1)
  frame <- data.frame(data$x, class = data$y > 0)
  frame$x1[c(3, 30)] <- NA
  set.seed(1)
  omitted <- osmir(class ~ ., data = frame)
  expect_identical(omitted$nobs, 38L)
  expect_identical(unname(c(omitted$na.action)), c(3L, 30L))
  set.seed(1)
  by_hand <- osmir(as.matrix(frame[-c(3, 30), 1:2]), frame$class[-c(3, 30)])
  expect_identical(omitted$coefs, by_hand$coefs)

  set.seed(1)
  part <- osmir(class ~ ., data = frame, subset = x2 > -3 & !is.na(x1))
  expect_identical(part$nobs, sum(frame$x2 > -3 & !is.na(frame$x1)))
  expect_error(osmir(class ~ ., data = frame, na.action = na.fail), "missing values")
})

test_that("a subset with two of three classes trains on those two", {
  two <- subset(iris, Species != "setosa")
  set.seed(1)
  model <- osmir(Species ~ ., data = two)
  expect_identical(model$levels, c("versicolor", "virginica"))
  expect_gt(mean(as.character(predict(model, two)) == two$Species), 0.9)
})

test_that("a saved and restored model predicts identically", {
  data <- two_clouds(n = 40, shift = 1)
  frame <- data.frame(data$x, class = factor(data$y))
  set.seed(1)
  models <- list(default = osmir(data$x, data$y, kernel = "polynomial", coef0 = 1.5),
                 formula = osmir(class ~ ., data = frame, gamma = 0.7))
  for (name in names(models)) {
    path <- tempfile(fileext = ".rds")
    saveRDS(models[[name]], path)
    restored <- readRDS(path)
    unlink(path)
    # The terms keep their environment by reference; compare the rest.
    kept <- setdiff(names(restored), "terms")
    expect_identical(restored[kept], models[[name]][kept], info = name)
    newdata <- if (name == "formula") frame else data$x
    for (type in c("class", "decision")) {
      expect_identical(predict(restored, newdata, type = type),
                       predict(models[[name]], newdata, type = type),
                       info = paste(name, type))
    }
  }
})

test_that("the same seed trains the same model", {
  data <- two_clouds(n = 60, shift = 0.5)
  train <- function(seed) {
    set.seed(seed)
    osmir(data$x, data$y, selection = "margin")[c("SV", "coefs", "rho")]
  }
  expect_identical(train(4), train(4))
  expect_false(identical(train(4)$coefs, train(5)$coefs))
})

test_that("print and summary show the call, kernel, support vectors and time", {
  data <- two_clouds(n = 40, shift = 1)
  frame <- data.frame(data$x, class = factor(data$y, labels = c("down", "up")))
  set.seed(1)
  model <- osmir(class ~ ., data = frame, cost = 2.5, epochs = 2)
  printed <- capture.output(result <- print(model))
  expect_identical(result, model)
  expect_identical(printed[1:2], c("Call:", "osmir(formula = class ~ ., data = frame, cost = 2.5, epochs = 2)"))
  expect_match(printed, "^Kernel: +radial, gamma 0.5$", all = FALSE)
  expect_match(printed, "^Cost: +2.5$", all = FALSE)
  expect_match(printed, sprintf("^Support vectors: +%d \\(\"down\": %d, \"up\": %d\\)$",
                                model$tot.nSV, model$nSV[[1]], model$nSV[[2]]), all = FALSE)
  expect_match(printed, "^Training time: +[0-9.e-]+ s$", all = FALSE)
  # The values line up after the labels.
  fields <- printed[-(1:2)][nzchar(printed[-(1:2)])]
  expect_length(unique(attr(regexpr("^[^:]+: +", fields), "match.length")), 1L)

  summary_text <- capture.output(print(summary(model)))
  for (pattern in c("^Training: +2 epochs, random selection, finishing to tolerance 0.001$",
                    "^Stop rule: +none$", "^Bias: +-?[0-9.e-]+$",
                    "^Scaling: +2 of 2 columns$", "^Cache: +256 MB$",
                    "^Classes: +-1 \"down\", \\+1 \"up\"$",
                    "^Training size: +40 examples, 2 columns$")) {
    expect_match(summary_text, pattern, all = FALSE)
  }
  set.seed(1)
  numbers <- osmir(data$x, ifelse(data$y > 0, 10, 2))
  expect_match(capture.output(numbers),
               sprintf("^Support vectors: +%d \\(2: %d, 10: %d\\)$", numbers$tot.nSV,
                       numbers$nSV[[1]], numbers$nSV[[2]]), all = FALSE)
  set.seed(1)
  other <- osmir(data$x, data$y > 0, kernel = "polynomial", degree = 2, bias = FALSE,
                 finish = FALSE, stop = "steps", stop_value = 3)
  other_text <- capture.output(summary(other))
  for (pattern in c("^Kernel: +polynomial, degree 2, gamma 0.5, coef0 0$",
                    "^Stop rule: +after 3 steps$", "^Bias: +not used$",
                    "no finishing", "^Classes: +-1 FALSE, \\+1 TRUE$")) {
    expect_match(other_text, pattern, all = FALSE)
  }
})

test_that("coef gives the weights of a linear kernel in scaled units", {
  data <- two_clouds(n = 40, d = 3, shift = 1)
  x <- data$x * c(1, 100, 1)
  set.seed(1)
  model <- osmir(x, data$y, kernel = "linear", scale = c(TRUE, TRUE, FALSE))
  w <- coef(model)
  expect_named(w, c("x1", "x2", "x3"))
  z <- sweep(sweep(x, 2L, model$x.scale$center, "-"), 2L, model$x.scale$scale, "/")
  expect_equal(drop(z %*% w) - model$rho, predict(model, x, type = "decision"),
               tolerance = 1e-10)
  set.seed(1)
  radial <- osmir(x, data$y)
  expect_error(coef(radial),
               "^coef\\(\\) gives weights only for a linear kernel; a radial kernel .*`model\\$coefs` and `model\\$SV`")
  expect_error(fitted(model), "kept no fitted values: train it with `fitted = TRUE`, or use predict\\(model, x\\)")
  expect_error(residuals(model), "does not store residuals")
  expect_error(coef(model, scale = "raw"), "Unknown argument to coef\\(\\): `scale`")
})

test_that("verbose training reports its settings once and each binary model by its pair", {
  data <- two_clouds(n = 30)
  set.seed(1)
  printed <- capture.output(model <- osmir(data$x, data$y, verbose = TRUE))
  expect_length(printed, 2L)
  expect_identical(printed[[1L]], paste(
    "Training with kernel radial, gamma 0.5, cost 1 on 30 rows and 2 columns",
    "of 2 classes; 1 epoch, random selection, then finishing."))
  expect_match(printed[[2L]], sprintf(
    "^30 rows: %d support vectors, converged( after [0-9]+ rounds? of violators offered again)?, [0-9,]+ kernel evaluations, [0-9.e-]+ s[.]$",
    model$tot.nSV))
  expect_silent(osmir(data$x, data$y))

  set.seed(1)
  printed <- capture.output(three <- osmir(Species ~ ., data = iris, kernel = "linear",
                                           finish = FALSE, epochs = 2, verbose = TRUE))
  expect_identical(printed[[1L]], paste(
    "Training with kernel linear, cost 1 on 150 rows and 4 columns of 3 classes,",
    "one model for each of 3 pairs; 2 epochs, random selection."))
  expect_length(printed, 4L)
  for (p in 1:3) {
    expect_match(printed[[p + 1L]], sprintf(
      "^Pair %s, 100 rows: [0-9]+ support vectors, no finishing, [0-9,]+ kernel evaluations",
      c("setosa/versicolor", "setosa/virginica", "versicolor/virginica")[[p]]))
  }
  # A continued training reports its pairs too; no bare line of the core.
  continued <- capture.output(invisible(osmir_continue(three, iris[1:10, ], verbose = TRUE)))
  expect_length(continued, 3L)
  expect_match(continued, "^Pair [a-z]+/[a-z]+, [0-9]+ rows: ", all = TRUE)
})

test_that("plot draws a model with two predictors", {
  data <- two_clouds(n = 40, shift = 1)
  frame <- data.frame(data$x, class = factor(data$y))
  set.seed(1)
  model <- osmir(class ~ ., data = frame)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_identical(plot(model, frame, grid = 20), model)
  set.seed(1)
  plain <- osmir(data$x, data$y)
  expect_identical(plot(plain, data$x, labels = data$y, main = "plain"), plain)
})

test_that("citation() names the developers and the year", {
  cited <- expect_silent(utils::citation("osmirR"))
  expect_identical(format(cited$author, include = "given"), "The osmirR developers")
  expect_match(cited$year, "^[0-9]{4}$")
  expect_match(format(cited, style = "text"), "^The osmirR developers \\([0-9]{4}\\)\\.")
})

test_that("update() refits with changed arguments, for both methods", {
  data <- two_clouds(n = 30, shift = 1)
  frame <- data.frame(data$x, class = data$y)
  fits <- list(
    function(...) osmir(data$x, data$y, ...),
    function(...) osmir(class ~ ., data = frame, ...))
  for (fit in fits) {
    set.seed(5)
    model <- fit()
    # Evaluated where only the exported functions are found, as a user's
    # session would.
    user <- new.env(parent = globalenv())
    user$osmir <- osmirR::osmir
    user$data <- data
    user$frame <- frame
    set.seed(6)
    updated <- eval(update(model, cost = 10, evaluate = FALSE), user)
    set.seed(6)
    direct <- fit(cost = 10)
    expect_identical(updated$cost, 10)
    expect_identical(updated$coefs, direct$coefs)
    expect_identical(updated$rho, direct$rho)
  }
})

test_that("class weights scale each class's cost", {
  set.seed(1)
  x <- matrix(stats::rnorm(400), 200)
  y <- factor(ifelse(x[, 1] + stats::rnorm(200) > 0.8, "a", "b"))
  fit <- function(...) {
    set.seed(2)
    osmir(x, y, ...)
  }
  plain <- fit()
  expect_identical(plain$class.weights, c(a = 1, b = 1))
  # A heavier class wins rows the boundary gave to the other.
  heavy <- fit(class.weights = c(a = 5))
  expect_identical(heavy$class.weights, c(a = 5, b = 1))
  expect_gt(sum(predict(heavy, x) == "a"), sum(predict(plain, x) == "a") + 20)
  # The same weight for both classes is a larger cost.
  both <- fit(class.weights = c(b = 2, a = 2))
  doubled <- fit(cost = 2)
  expect_identical(both$coefs, doubled$coefs)
  expect_identical(both$rho, doubled$rho)
  # "inverse": n / (2 n_class), the smaller class weighing more.
  inverse <- fit(class.weights = "inverse")
  sizes <- as.vector(table(y))
  expect_equal(unname(inverse$class.weights), 200 / (2 * sizes),
               tolerance = 1e-5)
})

test_that("the formula method leaves indicator columns unscaled", {
  set.seed(3)
  frame <- data.frame(size = stats::rnorm(60, 10, 3),
                      grade = factor(sample(c("lo", "mid", "hi"), 60, TRUE)),
                      flag = stats::runif(60) > 0.5)
  frame$class <- factor(frame$size + 4 * (frame$grade == "hi") > 11)
  set.seed(1)
  model <- osmir(class ~ size + grade + flag + size:grade, data = frame)
  x <- stats::model.matrix(~ size + grade + flag + size:grade - 1, frame)
  numeric_only <- colnames(x) == "size"
  expect_identical(unname(model$scaled), numeric_only)
  expect_identical(unname(model$x.scale$scale[!numeric_only]),
                   rep(1, sum(!numeric_only)))
  set.seed(1)
  direct <- osmir(unname(x), frame$class, scale = numeric_only)
  expect_identical(model$coefs, direct$coefs)
  # An explicit `scale` is taken as given.
  set.seed(1)
  every <- osmir(class ~ size + grade, data = frame, scale = c(TRUE, TRUE, TRUE, FALSE))
  expect_identical(unname(every$scaled), c(TRUE, TRUE, TRUE, FALSE))
  expect_false(any(osmir(class ~ ., data = frame, scale = FALSE)$scaled))
})

test_that("a formula model keeps nothing of its caller's frame but what it uses", {
  d <- two_clouds(n = 60, shift = 1, seed = 37)
  frame <- data.frame(d$x, class = factor(d$y))
  fit_here <- function(frame) {
    big <- runif(5e5)  # a large object the model must not carry
    half <- 0.5
    set.seed(1)
    osmir(class ~ I(x1 * half) + x2, data = frame)
  }
  model <- fit_here(frame)
  expect_lt(length(serialize(model, NULL)), 100000)
  expect_identical(ls(environment(model$terms)), "half")
  # Prediction still finds the caller's variable.
  set.seed(1)
  reference <- osmir(class ~ I(x1 / 2) + x2, data = frame)
  expect_identical(predict(model, frame), predict(reference, frame))
})

test_that("fitted = TRUE keeps the classes of the training rows, named as e1071 names them", {
  data <- two_clouds(n = 40, shift = 0.5)
  named <- data$x
  rownames(named) <- paste0("r", 1:40)
  frame <- iris[c(1:30, 51:80, 101:130), ]
  frame$Sepal.Width[c(2, 40)] <- NA
  sparse <- Matrix::Matrix(data$x * (abs(data$x) > 0.5), sparse = TRUE)
  cases <- list(
    list(fit = quote(osmir(data$x, data$y, fitted = TRUE)), data = data$x,
         names = as.character(1:40)),
    list(fit = quote(osmir(named, factor(data$y), fitted = TRUE)), data = named,
         names = rownames(named)),
    list(fit = quote(osmir(Species ~ ., data = frame, fitted = TRUE)),
         data = frame[-c(2, 40), ], names = rownames(frame)[-c(2, 40)]),
    list(fit = quote(osmir(sparse, data$y > 0, fitted = TRUE, threads = 2)), data = sparse,
         names = as.character(1:40)))
  for (case in cases) {
    set.seed(1)
    model <- eval(case$fit)
    expect_identical(model$fitted, setNames(predict(model, case$data), case$names),
                     info = deparse(case$fit))
  }
  expect_gt(mean(model$fitted == (data$y > 0)), 0.6)
  set.seed(1)
  expect_null(osmir(data$x, data$y)$fitted)
  # A continued model's rows are no longer the training rows.
  set.seed(1)
  kept <- osmir(data$x, data$y, fitted = TRUE)
  expect_null(osmir_continue(kept, data$x[1:5, ], data$y[1:5])$fitted)
  expect_error(osmir(data$x, data$y, fitted = NA), "`fitted` must be TRUE or FALSE")
})

test_that("the default method drops rows with missing values as na.omit does", {
  data <- two_clouds(n = 40, shift = 0.5)
  x <- data$x
  x[3, 1] <- NA
  x[7, 2] <- NaN
  y <- factor(data$y)
  y[12] <- NA
  gone <- c(3L, 7L, 12L)
  set.seed(1)
  reference <- osmir(data$x[-gone, ], factor(data$y)[-gone], fitted = TRUE)
  frame <- as.data.frame(x)
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  fits <- list(matrix = quote(osmir(x, y, fitted = TRUE)),
               "data frame" = quote(osmir(frame, y, fitted = TRUE)),
               sparse = quote(osmir(sparse, y, scale = TRUE, fitted = TRUE)),
               "by name" = quote(osmir(x, y, na.action = "na.omit", fitted = TRUE)))
  for (name in names(fits)) {
    set.seed(1)
    model <- eval(fits[[name]])
    expect_identical(model$nobs, 37L, info = name)
    expect_identical(unname(c(model$na.action)), gone, info = name)
    expect_s3_class(model$na.action, "omit")
    expect_identical(names(model$fitted), as.character(setdiff(1:40, gone)), info = name)
    if (name != "sparse") {
      expect_identical(model$coefs, reference$coefs, info = name)
      expect_identical(unname(model$fitted), unname(reference$fitted), info = name)
    }
  }
  set.seed(1)
  expect_s3_class(osmir(x, y, na.action = na.exclude)$na.action, "exclude")
  # Complete data record nothing.
  expect_null(osmir(data$x, data$y)$na.action)
  cases <- list(
    list(quote(osmir(x, y, na.action = na.fail)), "`x` must not contain NA, NaN or Inf; row 3, column 1 is NA"),
    list(quote(osmir(x, y, na.action = na.pass)), "`x` must not contain NA, NaN or Inf; row 3, column 1 is NA"),
    list(quote(osmir(replace(data$x, 5, Inf), data$y)), "`x` must not contain NA, NaN or Inf; row 5, column 1 is Inf"),
    list(quote(osmir(data$x, replace(y, 1:40, NA))), "Every row has a missing value in `x` or `y`"),
    list(quote(osmir(x, y, na.action = "omit_them")), "`na.action` must be a function such as na.omit or na.fail, or its name, not \"omit_them\""),
    list(quote(osmir(x, y, na.action = function(d) 1)), "`na.action` must return the rows it keeps"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})

test_that("sparse rows are left unscaled unless `scale` is given", {
  data <- two_clouds(n = 60, d = 4, shift = 0.5)
  x <- sweep(data$x * (abs(data$x) > 0.4), 2L, c(1, 2, 3, 4), "*")
  sparse <- Matrix::Matrix(x, sparse = TRUE)
  fit <- function(...) {
    set.seed(1)
    osmir(..., kernel = "linear")
  }
  plain <- fit(sparse, data$y)
  expect_identical(plain$x.scale, list(columns = integer(), scale = double()))
  expect_identical(plain$coefs, fit(sparse, data$y, scale = FALSE)$coefs)
  expect_identical(plain$coefs, fit(x, data$y, scale = FALSE)$coefs)
  spread <- fit(sparse, data$y, scale = TRUE)
  expect_identical(spread$x.scale$columns, 1:4)
  expect_false(identical(spread$coefs, plain$coefs))
  # Dense rows keep their default.
  expect_true(all(fit(x, data$y)$scaled))
})

test_that("printed fields wrap to the console width with the values aligned", {
  set.seed(2)
  classes <- paste0("class_", letters[1:15])
  frame <- data.frame(matrix(stats::rnorm(15 * 12 * 2), ncol = 2),
                      kind = factor(rep(classes, each = 12)))
  set.seed(1)
  model <- osmir(kind ~ ., data = frame, epochs = 0)
  flat <- function(lines) gsub("\\s+", " ", paste(lines, collapse = " "))
  wide <- withr::with_options(list(width = 500), capture.output(print(summary(model))))
  expect_gt(max(nchar(wide)), 200)
  for (width in c(40, 60, 80)) {
    lines <- withr::with_options(list(width = width), capture.output(print(summary(model))))
    fields <- lines[-(1:2)][nzchar(lines[-(1:2)])]
    expect_lte(max(nchar(fields)), width)
    # The same text, broken only between fields' parts.
    expect_identical(flat(lines), flat(wide), info = width)
    # Continuation lines start at the values' column; a class stays with
    # its count.
    column <- regexpr("[^ ]", sub("^[^:]+: +", "", fields[[1L]]))
    value_at <- attr(regexpr("^[^:]+: +", fields[[1L]]), "match.length")
    continued <- fields[!grepl("^[A-Z][a-z ]+: ", fields)]
    expect_gt(length(continued), 3L)
    expect_true(all(startsWith(continued, strrep(" ", value_at))), info = width)
    expect_false(any(grepl("\"class_[a-o]\":$", fields)), info = width)
  }
})

test_that("update() on a continued model says it refits from the first data", {
  data <- two_clouds(n = 40, shift = 1)
  first <- c(1:10, 21:30)
  set.seed(1)
  model <- osmir(data$x[first, ], data$y[first])
  expect_silent(update(model, evaluate = FALSE))
  continued <- osmir_continue(osmir_continue(model, data$x[11:20, ], data$y[11:20]),
                              data$x[31:40, ], data$y[31:40])
  expect_identical(continued$continued, c(10L, 10L))
  expect_warning(call <- update(continued, cost = 2, evaluate = FALSE),
                 "continued by osmir_continue\\(\\) 2 times, with 10 and 10 new rows; update\\(\\) refits it from the call of its first training alone, without the 20 rows")
  expect_identical(call, update(model, cost = 2, evaluate = FALSE))
  expect_output(print(summary(continued)), "Continued: +2 times, with 10 and 10 new rows")
})

test_that("plot draws two predictors of many with the others held by slice", {
  set.seed(1)
  frame <- transform(iris, group = factor(rep(c("u", "v"), 75)))
  model <- osmir(Species ~ Petal.Width + Petal.Length + Sepal.Width + group, data = frame)
  plain <- osmir(as.matrix(iris[, 1:4]), iris$Species)
  # The regions are the model's classes on the slice.
  regions <- function(model, data, slice, grid = 6) {
    osmirR:::slice_regions(model, data, c("Petal.Length", "Petal.Width"),
                           setdiff(names(data), c("Petal.Length", "Petal.Width", "Species")),
                           slice, grid)
  }
  cases <- list(
    list(model = model, slice = list(Sepal.Width = 3, group = "v"),
         held = list(Sepal.Width = 3, group = "v")),
    list(model = model, slice = list(), held = list(Sepal.Width = 0, group = "u")),
    list(model = plain, slice = list(Sepal.Width = 3, Sepal.Length = 6),
         held = list(Sepal.Width = 3, Sepal.Length = 6)))
  for (case in cases) {
    data <- if (identical(case$model, plain)) iris[, 1:4] else frame
    drawn <- regions(case$model, data, case$slice)
    expect_identical(range(drawn$axis_1), range(iris$Petal.Length))
    expect_identical(range(drawn$axis_2), range(iris$Petal.Width))
    grid <- expand.grid(Petal.Length = drawn$axis_1, Petal.Width = drawn$axis_2)
    for (name in names(case$held)) grid[[name]] <- case$held[[name]]
    if (identical(case$model, plain)) grid <- as.matrix(grid[colnames(iris)[1:4]])
    expect_identical(as.vector(drawn$region), as.integer(predict(case$model, grid)),
                     info = deparse(case$slice))
  }
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  # The formula third, as e1071 takes it, or by name.
  expect_identical(plot(model, frame, Petal.Width ~ Petal.Length,
                        slice = list(Sepal.Width = 3, group = "v"), grid = 7), model)
  expect_identical(plot(plain, iris[, 1:4], formula = Petal.Width ~ Petal.Length,
                        labels = iris$Species, grid = 7), plain)
  cases <- list(
    list(quote(plot(plain, iris[, 1:4])), "this model has 4: give `formula`, as in plot\\(model, data, formula = Sepal.Width ~ Sepal.Length\\)"),
    list(quote(plot(model, frame)), "plot\\(\\) needs `formula`, such as Petal.Length ~ Petal.Width"),
    list(quote(plot(model, frame, formula = Petal.Width ~ Nope)), "`formula` must name two different predictors of the model .*; not \"Nope\""),
    list(quote(plot(model, frame, formula = ~ Petal.Width)), "`formula` must name two predictors, as in `Petal.Length ~ Petal.Width`, not `~Petal.Width`"),
    list(quote(plot(model, frame, formula = Petal.Width ~ Petal.Length, slice = list(Petal.Width = 1))),
         "`slice` names \"Petal.Width\", which is not a predictor held constant \\(\"Sepal.Width\", \"group\"\\)"),
    list(quote(plot(model, frame, formula = Petal.Width ~ Petal.Length, slice = list(3))), "`slice` must be a named list"),
    list(quote(plot(model, frame, formula = Petal.Width ~ Petal.Length, slice = list(group = "w"))),
         "`newdata` has the level \"w\" of `group`"),
    list(quote(plot(model, frame, formula = group ~ Petal.Length)), "`y` must hold the predictor `group` as a numeric column"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})
