# Many classes: one model per pair, the compact layout, votes, the
# decision columns, probabilities, cross-validation and future plans.

# Three Gaussian clouds in the plane, one per class, overlapping a little.
three_clouds <- function(n = 150, spread = 1, seed = 1) {
  set.seed(seed)
  centres <- rbind(c(0, 0), c(3, 0), c(1.5, 2.5))
  class <- rep(1:3, length.out = n)
  x <- centres[class, ] + matrix(stats::rnorm(2 * n, sd = spread), ncol = 2)
  colnames(x) <- c("x1", "x2")
  list(x = x, y = factor(c("left", "right", "top")[class]))
}

test_that("many classes agree with e1071 on held-out rows of real data", {
  data(fgl, package = "MASS", envir = environment())
  set.seed(11)
  train <- sample(nrow(fgl), 150)
  cases <- list(
    glass = list(formula = type ~ ., data = fgl, train = train),
    iris = list(formula = Species ~ ., data = iris, train = seq(1, 150, by = 2)))
  for (name in names(cases)) {
    case <- cases[[name]]
    set.seed(1)
    model <- osmir(case$formula, data = case$data[case$train, ], cost = 10)
    reference <- e1071::svm(case$formula, data = case$data[case$train, ], cost = 10,
                            tolerance = 0.001, fitted = FALSE)
    held <- case$data[-case$train, ]
    agreement <- mean(as.character(predict(model, held)) ==
                        as.character(predict(reference, held)))
    expect_gte(agreement, 0.97, label = name)
    expect_identical(levels(predict(model, held)), model$levels)
  }
})

test_that("the compact layout holds each support vector once, by class", {
  d <- three_clouds()
  set.seed(2)
  model <- osmir(d$x, d$y)
  k <- 3L
  expect_identical(dim(model$coefs), c(model$tot.nSV, k - 1L))
  expect_false(anyDuplicated(model$index) > 0L)
  scaled <- osmirR:::apply_scaling(d$x, model$x.scale)
  expect_identical(unname(model$SV), unname(scaled[model$index, ]))
  # Grouped by class in level order, with the counts of nSV.
  class <- as.integer(d$y[model$index])
  expect_identical(class, rep(1:3, model$nSV))
  expect_identical(names(model$nSV), levels(d$y))
  expect_length(model$rho, 3L)
  # Each pair's coefficients sum to 0 (its bias constraint) and have the
  # sign of their side: the first class of the pair is negative.
  pairs <- list(c(1, 2), c(1, 3), c(2, 3))
  for (p in pairs) {
    first <- model$coefs[class == p[1], p[2] - 1]
    second <- model$coefs[class == p[2], p[1]]
    expect_true(all(first <= 0) && all(second >= 0))
    expect_equal(sum(first) + sum(second), 0, tolerance = 1e-8)
  }
  # Each pair on its own rows: the training of those rows alone, with the
  # pair's own random stream (drawn for every pair, in order, before any
  # training), is the pair's part of the layout.
  rows <- which(as.integer(d$y) %in% c(1, 3))
  set.seed(2)
  seeds <- lapply(1:3, function(i) floor(stats::runif(2) * 2^31))
  settings <- osmirR:::native_settings(model, c(1, 1))
  settings$verbose <- FALSE
  task <- list(rows = rows, y = ifelse(as.integer(d$y[rows]) == 3, 1, -1),
               settings = settings, seed = seeds[[2]], start = NULL, name = "a/c")
  pair <- osmirR:::native_job(unname(osmirR:::apply_scaling(d$x, model$x.scale)),
                              list(task), 1L)[[1]]
  expect_identical(pair$bias, model$rho[[2]])
  at <- match(rows[pair$index], model$index)
  expect_identical(pair$alpha, ifelse(class[at] == 1, model$coefs[cbind(at, 2)],
                                      model$coefs[cbind(at, 1)]))
})

test_that("decision columns are the pairs, and votes pick the class", {
  d <- three_clouds(seed = 3)
  set.seed(3)
  model <- osmir(d$x, d$y, kernel = "linear")
  decision <- predict(model, d$x, type = "decision")
  expect_identical(colnames(decision), c("left/right", "left/top", "right/top"))
  # The decision of a pair a/b is the expansion over both classes' support
  # vectors, positive on b's side, as in a two-class model.
  z <- osmirR:::apply_scaling(d$x, model$x.scale)
  class <- rep(1:3, model$nSV)
  k <- interface_kernel(model, z, model$SV)
  by_hand <- cbind(
    k[, class == 1] %*% model$coefs[class == 1, 1] + k[, class == 2] %*% model$coefs[class == 2, 1],
    k[, class == 1] %*% model$coefs[class == 1, 2] + k[, class == 3] %*% model$coefs[class == 3, 1],
    k[, class == 2] %*% model$coefs[class == 2, 2] + k[, class == 3] %*% model$coefs[class == 3, 2])
  expect_equal(unname(decision), unname(sweep(by_hand, 2, model$rho)), tolerance = 1e-10)
  votes <- cbind(left = (decision[, 1] < 0) + (decision[, 2] < 0),
                 right = (decision[, 1] >= 0) + (decision[, 3] < 0),
                 top = (decision[, 2] >= 0) + (decision[, 3] >= 0))
  expect_identical(as.character(predict(model, d$x)),
                   colnames(votes)[max.col(votes, ties.method = "first")])
  expect_gt(mean(predict(model, d$x) == d$y), 0.85)
})

test_that("votes break ties toward the class that comes first", {
  pairs_of <- function(...) matrix(c(...), nrow = 1)
  cases <- list(
    list(pairs_of(-1, -1, -1), 1L),  # 1 beats 2 and 3
    list(pairs_of(1, 1, 1), 3L),     # 2 beats 1, 3 beats 1 and 2
    list(pairs_of(-1, 1, -1), 1L),   # 1 > 2, 3 > 1, 2 > 3: a cycle
    list(pairs_of(1, -1, 1), 1L),    # the other cycle
    list(pairs_of(0, 0, 0), 3L),     # 0 counts for the second class
    list(pairs_of(NA, -1, -1), NA_integer_))
  for (case in cases) {
    expect_identical(osmirR:::classes_from_decisions(case[[1]], 3L), case[[2]],
                     info = paste(case[[1]], collapse = " "))
  }
  # Four classes, the first and the last with two votes each.
  four <- matrix(c(-1, -1, 1, 1, -1, 1), nrow = 1)  # 1/2 1/3 1/4 2/3 2/4 3/4
  expect_identical(osmirR:::classes_from_decisions(four, 4L), 1L)
  # A tie goes to the class that comes first in the order given; an order
  # that does not hold every class once leaves level order.
  cycle <- pairs_of(-1, 1, -1)
  orders <- list(list(c(3L, 1L, 2L), 3L), list(c(2L, 3L, 1L), 2L),
                 list(c(2L, 2L, 1L), 1L), list(c(3L, 1L), 1L))
  for (case in orders) {
    expect_identical(osmirR:::classes_from_decisions(rbind(cycle, pairs_of(1, 1, 1)), 3L,
                                                     case[[1]]),
                     c(case[[2]], 3L), info = paste(case[[1]], collapse = " "))
  }
})

test_that("labels of many classes keep their type, levels and order", {
  d <- three_clouds(n = 90, seed = 4)
  text <- as.character(d$y)
  cases <- list(
    character = list(y = text, levels = c("left", "right", "top")),
    "factor with an unused level" = list(
      y = factor(text, levels = c("top", "none", "left", "right")),
      levels = c("top", "left", "right")),
    ordered = list(y = factor(text, levels = c("right", "left", "top"), ordered = TRUE),
                   levels = c("right", "left", "top")))
  for (name in names(cases)) {
    set.seed(1)
    model <- osmir(d$x, cases[[name]]$y)
    predicted <- predict(model, d$x)
    expect_identical(as.character(model$levels), cases[[name]]$levels, info = name)
    if (name == "character") {
      expect_type(predicted, "character")
    } else {
      expect_identical(levels(predicted), cases[[name]]$levels, info = name)
      expect_identical(is.ordered(predicted), name == "ordered", info = name)
    }
    expect_gt(mean(as.character(predicted) == text), 0.9)
  }
})

test_that("probabilities sum to 1 and are calibrated on held-out rows", {
  # Two overlapping clouds: the true probability of the second class
  # varies smoothly, so the held-out frequency of the class among rows
  # given probability near p must be near p.
  overlap <- function(n, seed) {
    data <- two_clouds(n = n, shift = 0.6, seed = seed)
    list(x = data$x, y = factor(data$y, labels = c("no", "yes")))
  }
  train <- overlap(1200, 5)
  test <- overlap(3000, 6)
  for (calibration in c("cross", "online")) {
    set.seed(1)
    model <- osmir(train$x, train$y, probability = TRUE, calibration = calibration)
    p <- predict(model, test$x, type = "prob")
    expect_identical(colnames(p), c("no", "yes"))
    expect_equal(unname(rowSums(p)), rep(1, nrow(p)))
    bins <- cut(p[, "yes"], seq(0, 1, by = 0.2), include.lowest = TRUE)
    observed <- tapply(test$y == "yes", bins, mean)
    predicted <- tapply(p[, "yes"], bins, mean)
    counts <- table(bins)
    big <- counts >= 100
    expect_gte(sum(big), 3)
    expect_lt(max(abs(observed[big] - predicted[big])), 0.1, label = calibration)
    # The class of the higher probability is nearly always the predicted class.
    agree <- mean((p[, "yes"] > 0.5) == (predict(model, test$x) == "yes"))
    expect_gt(agree, 0.97, label = calibration)
  }
  # Three classes: coupled probabilities, calibrated in their largest value.
  d <- three_clouds(n = 900, spread = 1.3, seed = 7)
  held <- three_clouds(n = 1500, spread = 1.3, seed = 8)
  set.seed(2)
  model <- osmir(d$x, d$y, probability = TRUE)
  p <- predict(model, held$x, type = "prob")
  expect_identical(colnames(p), levels(d$y))
  expect_equal(unname(rowSums(p)), rep(1, nrow(p)))
  expect_true(all(p >= 0))
  top <- apply(p, 1, max)
  hit <- colnames(p)[max.col(p)] == as.character(held$y)
  bins <- cut(top, c(1 / 3, 0.6, 0.8, 0.9, 1), include.lowest = TRUE)
  big <- table(bins) >= 100
  gap <- abs(tapply(hit, bins, mean) - tapply(top, bins, mean))[big]
  expect_gte(length(gap), 2)
  expect_lt(max(gap), 0.1)
})

# Gaussian clouds of one spread around a circle, one per class, with the
# true probability of each class at every row.
circle_clouds <- function(n, k, seed, spread = 1) {
  set.seed(seed)
  angle <- 2 * pi * seq_len(k) / k
  centres <- 2.5 * cbind(cos(angle), sin(angle))
  class <- rep(seq_len(k), length.out = n)
  x <- centres[class, ] + matrix(stats::rnorm(2 * n, sd = spread), ncol = 2)
  distance <- sapply(seq_len(k), function(c) colSums((t(x) - centres[c, ])^2))
  truth <- exp(-(distance - apply(distance, 1, min)) / (2 * spread^2))
  list(x = x, y = factor(paste0("c", class), levels = paste0("c", seq_len(k))),
       truth = truth / rowSums(truth))
}

test_that("\"auto\" calibration cross-validates small pairs and takes online values for large ones", {
  # Two large classes and a small one: only the pair of the large classes
  # has the rows for online values.
  set.seed(3)
  sizes <- c(800, 800, 40)
  class <- rep(1:3, sizes)
  x <- rbind(c(0, 0), c(2, 0), c(1, 2))[class, ] + matrix(stats::rnorm(2 * sum(sizes)), ncol = 2)
  y <- factor(c("a", "b", "c")[class])
  set.seed(1)
  mixed <- osmir(x, y, probability = TRUE)
  expect_identical(mixed$calibration, "auto")
  expect_identical(mixed$calibrated, c("online", "cross", "cross"))
  # Printing wraps to the console's width: the words are matched across
  # the breaks.
  printed <- function(model) gsub("\\s+", " ", paste(capture.output(print(model)), collapse = " "))
  expect_match(printed(mixed), paste("Probabilities: sigmoids fitted to 5-fold cross-validated",
                                     "decision values for 2 of the 3 pairs, the online pass's"))
  held <- matrix(stats::runif(2000, -3, 5), ncol = 2)
  p <- predict(mixed, held, type = "prob")
  expect_false(anyNA(p))
  expect_true(all(p >= 0 & p <= 1))
  expect_equal(unname(rowSums(p)), rep(1, nrow(p)))
  # Where every pair gets one calibration, "auto" is that calibration.
  small <- three_clouds(n = 90, seed = 15)
  large <- two_clouds(n = 2400, shift = 0.6, seed = 16)
  for (case in list(list(data = small, as = "cross"), list(data = large, as = "online"))) {
    set.seed(2)
    auto <- osmir(case$data$x, case$data$y, probability = TRUE)
    set.seed(2)
    fixed <- osmir(case$data$x, case$data$y, probability = TRUE, calibration = case$as)
    expect_true(all(auto$calibrated == case$as), label = case$as)
    expect_identical(auto[c("probA", "probB")], fixed[c("probA", "probB")], label = case$as)
  }
  expect_match(printed(auto), "Probabilities: sigmoids fitted to the online pass's out-of-sample decision values (\"auto\")",
               fixed = TRUE)
})

test_that("the default probabilities of a small many-class set close most of the gap to the true ones", {
  # Six classes of ten rows each: the held-out log loss must lie below the
  # class prior's by at least three quarters of the way from the prior's
  # to that of the true probabilities.
  train <- circle_clouds(60, 6, seed = 1)
  test <- circle_clouds(3000, 6, seed = 2)
  rows <- cbind(seq_along(test$y), as.integer(test$y))
  true_loss <- -mean(log(test$truth[rows]))
  prior_loss <- -mean(log(as.vector(table(train$y) / length(train$y))[as.integer(test$y)]))
  set.seed(1)
  model <- osmir(train$x, train$y, probability = TRUE)
  p <- predict(model, test$x, type = "prob")
  expect_true(all(p >= 0 & p <= 1))
  expect_equal(unname(rowSums(p)), rep(1, nrow(p)))
  loss <- -mean(log(p[rows]))
  expect_lt(loss, true_loss + 0.25 * (prior_loss - true_loss))
  expect_gt(loss, true_loss)
})

test_that("class weights move the boundary toward the lighter class", {
  d <- three_clouds(n = 300, spread = 1.4, seed = 9)
  share <- function(model) mean(predict(model, d$x) == "top")
  set.seed(1)
  plain <- osmir(d$x, d$y)
  set.seed(1)
  heavy <- osmir(d$x, d$y, class.weights = c(top = 5))
  set.seed(1)
  light <- osmir(d$x, d$y, class.weights = c(top = 0.2))
  expect_gt(share(heavy), share(plain))
  expect_lt(share(light), share(plain))
  expect_identical(heavy$class.weights, c(left = 1, right = 1, top = 5))
  # "inverse": n / (k n_class).
  small <- d$y != "top" | seq_along(d$y) %% 4 == 0
  set.seed(1)
  inverse <- osmir(d$x[small, ], d$y[small], class.weights = "inverse")
  sizes <- table(d$y[small])
  expect_equal(inverse$class.weights,
               c(sum(sizes) / (3 * sizes))[names(sizes)], tolerance = 1e-6,
               ignore_attr = TRUE)
})

test_that("cross-validation folds partition the rows and leave the model alone", {
  d <- three_clouds(n = 100, seed = 10)
  set.seed(4)
  plain <- osmir(d$x, d$y)
  set.seed(4)
  model <- osmir(d$x, d$y, cross = 4)
  expect_identical(model[c("SV", "coefs", "rho")], plain[c("SV", "coefs", "rho")])
  expect_identical(sort(unique(model$folds)), 1:4)
  sizes <- table(model$folds)
  expect_lte(max(sizes) - min(sizes), 1)
  # Every fold holds each class (its share, within one row).
  by_class <- table(model$folds, d$y)
  expect_true(all(by_class > 0))
  expect_length(model$accuracies, 4L)
  expect_equal(model$tot.accuracy, sum(model$accuracies * sizes) / 100)
  expect_true(model$tot.accuracy > 80 && model$tot.accuracy <= 100)
  expect_output(print(model), "Cross-validation: 4-fold, accuracy")
  # Two classes likewise.
  two <- two_clouds(n = 60, shift = 1, seed = 2)
  set.seed(5)
  binary <- osmir(two$x, two$y, cross = 3)
  expect_identical(sort(unique(binary$folds)), 1:3)
  expect_length(binary$accuracies, 3L)
})

test_that("the same model under every future plan", {
  d <- three_clouds(n = 120, seed = 12)
  fit <- function() {
    set.seed(9)
    osmir(d$x, d$y, probability = TRUE, calibration = "cross", cross = 2)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  sequential <- fit()
  future::plan(future::multisession, workers = 2)
  parallel <- fit()
  fields <- c("SV", "coefs", "rho", "index", "probA", "probB", "folds", "accuracies")
  expect_identical(parallel[fields], sequential[fields])
})

test_that("print, summary and plot show every class", {
  d <- three_clouds(n = 90, seed = 13)
  set.seed(1)
  model <- osmir(d$x, d$y, probability = TRUE, calibration = "online")
  expect_output(print(model), "Support vectors: +\\d+ \\(\"left\": \\d+, \"right\": \\d+, \"top\": \\d+\\)")
  expect_output(print(model), "Probabilities: +sigmoids fitted to the online pass's out-of-sample decision\\s+values")
  set.seed(1)
  crossed <- osmir(d$x, d$y, probability = TRUE, calibration = "cross")
  expect_output(print(crossed), "Probabilities: +sigmoids fitted to 5-fold cross-validated")
  expect_output(print(summary(model)),
                "Classes: +3 \\(\"left\", \"right\", \"top\"\\), one model per pair: 3 pairs")
  # Each pair's kernel evaluations count, at least one row of each pair's
  # rows against the first support vectors.
  expect_output(print(summary(model)), "Kernel evaluations: +[0-9,]+\n")
  expect_gt(model$kernel_evaluations, 90)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off(), add = TRUE)
  expect_identical(plot(model, d$x, labels = d$y), model)
  expect_error(plot(model, d$x, col = c("red", "blue")),
               "`col` must hold 3 colours, one per class")
})

test_that("mistakes with classes, probabilities and folds are plain errors", {
  d <- three_clouds(n = 30, seed = 14)
  one_row <- d$y
  one_row[1] <- "top"
  levels(one_row) <- c(levels(one_row), "lone")
  one_row[2] <- "lone"
  few <- factor(c(rep("a", 20), rep("b", 6), rep("c", 4)))
  set.seed(1)
  plain <- osmir(d$x, d$y)
  cases <- list(
    list(quote(osmir(d$x, rep(1:3, 10), type = "C-classification")),
         "`y` has 3 distinct values \\(1, 2, 3\\); numbers give two classes. For more classes give a factor, as in `factor\\(y\\)`"),
    list(quote(osmir(d$x, d$y, cross = 1)), "`cross` must be 0 \\(no cross-validation\\) or a whole number of folds from 2 to the number of rows \\(30\\), not 1"),
    list(quote(osmir(d$x, d$y, cross = 31)), "not 31"),
    list(quote(osmir(d$x, d$y, cross = 2.5)), "not 2.5"),
    list(quote(osmir(d$x, d$y, cross = TRUE)), "not TRUE"),
    list(quote(osmir(d$x, one_row, cross = 3)),
         "`cross = 3` needs at least 2 rows of every class so that every fold trains on every class; the class \"lone\" has 1"),
    list(quote(osmir(d$x, one_row, probability = TRUE, calibration = "cross")),
         "`probability = TRUE` needs at least 2 rows of every class for its internal cross-validation; the class \"lone\" has 1"),
    list(quote(osmir(d$x, few, probability = TRUE, calibration = "online")),
         "`probability = TRUE` with `calibration = \"online\"` needs at least 6 rows of every class .*; the class \"c\" has 4"),
    list(quote(osmir(d$x, d$y, probability = NA)), "`probability` must be TRUE or FALSE, not NA"),
    list(quote(osmir(d$x, d$y, calibration = "bayes")), "`calibration` must be one of \"auto\", \"online\", \"cross\", not \"bayes\""),
    list(quote(osmir(d$x, d$y, class.weights = c(middle = 2))),
         "`class.weights` names \"middle\", which is not a class of `y` \\(\"left\", \"right\", \"top\"\\)"),
    list(quote(predict(plain, d$x, type = "prob")),
         "This model has no probability model: train it with `probability = TRUE` to get `type = \"prob\"`"),
    list(quote(predict(plain, d$x, type = "votes")),
         "`type` must be one of \"class\", \"decision\", \"prob\", not \"votes\""))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
  # A class emptied by a subset is dropped with its level.
  set.seed(1)
  two <- osmir(Species ~ ., data = iris, subset = Species != "setosa")
  expect_identical(two$levels, c("versicolor", "virginica"))
  expect_length(two$rho, 1L)
})

test_that("a hand-altered many-class model is refused before the core", {
  d <- three_clouds(n = 60, seed = 15)
  set.seed(1)
  model <- osmir(d$x, d$y)
  broken <- list(
    coefs = function(m) { m$coefs <- m$coefs[, 1, drop = FALSE]; m },
    nSV = function(m) { m$nSV[[1]] <- m$nSV[[1]] + 1; m },
    rho = function(m) { m$rho <- m$rho[1:2]; m })
  for (name in names(broken)) {
    expect_error(predict(broken[[name]](model), d$x),
                 "^The model.s `.*Was the model edited", info = name)
  }
})

test_that("tied votes go to the class the training rows show first, as e1071 breaks them", {
  # Three classes around a centre, the rows of "c" first: near the centre
  # each class wins one pair.
  set.seed(4)
  centres <- rbind(c(0, 1), c(-0.87, -0.5), c(0.87, -0.5))
  class <- rep(c(3, 1, 2), each = 40)
  x <- centres[class, ] + matrix(stats::rnorm(240, sd = 0.6), ncol = 2)
  y <- factor(c("a", "b", "c")[class])
  set.seed(1)
  model <- osmir(x, y, cost = 1, gamma = 1, scale = FALSE)
  expect_identical(model$vote_order, c(3L, 1L, 2L))
  peer <- e1071::svm(x, y, cost = 1, gamma = 1, scale = FALSE, fitted = FALSE)
  centre <- as.matrix(expand.grid(seq(-0.3, 0.3, length.out = 30),
                                  seq(-0.3, 0.3, length.out = 30)))
  decisions <- predict(model, centre, type = "decision")
  wins <- cbind(a = (decisions[, "a/b"] < 0) + (decisions[, "a/c"] < 0),
                b = (decisions[, "a/b"] >= 0) + (decisions[, "b/c"] < 0),
                c = (decisions[, "a/c"] >= 0) + (decisions[, "b/c"] >= 0))
  tied <- rowSums(wins == apply(wins, 1, max)) > 1
  expect_gt(sum(tied), 0)
  expect_identical(as.character(predict(model, centre)), as.character(predict(peer, centre)))
  expect_true(all(predict(model, centre)[tied] == "c"))
})

test_that("every way of training builds its model in the one layout", {
  d <- three_clouds(n = 90, seed = 5)
  two <- d$y != "top"
  set.seed(2)
  reference <- osmir(d$x[two, ], droplevels(d$y[two]))
  chunks <- lapply(split(seq_len(nrow(d$x)), rep(1:3, length.out = nrow(d$x))),
                   function(rows) list(x = d$x[rows, ], y = d$y[rows]))
  set.seed(2)
  models <- list(
    two = reference,
    many = osmir(d$x, d$y),
    continued = osmir_continue(osmir(d$x[1:45, ], d$y[1:45]), d$x[46:90, ], d$y[46:90]),
    stream = osmir_stream(chunks),
    cascade = osmir_cascade(d$x, d$y, parts = 2))
  for (name in names(models)) {
    model <- models[[name]]
    expect_s3_class(model, "osmir")
    expect_identical(setdiff(names(reference), names(model)), character(), label = name)
    expect_identical(model$type, "C-classification", label = name)
    expect_identical(dim(model$gradients), dim(model$coefs), label = name)
    expect_length(model$gradients, length(model$coefs))
    expect_gt(model$kernel_evaluations, 0)
  }
})
