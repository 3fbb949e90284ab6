# Prediction from R: decision values against the kernel expansion computed
# in R, the class labels, the matching of columns and missing values.

test_that("decision values equal the kernel expansion computed in R", {
  data <- two_clouds(n = 30, d = 3, shift = 1)
  set.seed(9)
  new <- matrix(rnorm(24, sd = 2), ncol = 3, dimnames = list(NULL, colnames(data$x)))
  cases <- list(
    linear = list(kernel = "linear"),
    polynomial = list(kernel = "polynomial", degree = 2, gamma = 0.3, coef0 = 0.5),
    radial = list(kernel = "radial", gamma = 0.7),
    sigmoid = list(kernel = "sigmoid", gamma = 0.2, coef0 = -0.5)
  )
  for (name in names(cases)) {
    set.seed(1)
    model <- do.call(osmir, c(list(data$x, data$y, cost = 3), cases[[name]]))
    expect_gt(model$tot.nSV, 0L)
    decision <- predict(model, new, type = "decision")
    expect_equal(decision, interface_decision(model, new), tolerance = 1e-10, info = name)
    classes <- predict(model, new)
    expect_identical(classes, ifelse(decision >= 0, 1, -1), info = name)
  }
})

test_that("a fully optimised model agrees with e1071 on the same problem", {
  data <- two_clouds(n = 60, d = 2, shift = 0.7, seed = 4)
  y <- factor(data$y, labels = c("a", "b"))
  set.seed(1)
  model <- osmir(data$x, y, kernel = "linear", cost = 0.5, tolerance = 1e-6,
                 epochs = 3)
  reference <- e1071::svm(data$x, y, kernel = "linear", cost = 0.5,
                          tolerance = 1e-6)
  reference_decision <- attr(predict(reference, data$x, decision.values = TRUE),
                             "decision.values")[, 1]
  # e1071's decision values are positive for its first level.
  sign <- if (colnames(attr(predict(reference, data$x, decision.values = TRUE),
                            "decision.values")) == "a/b") -1 else 1
  expect_equal(unname(predict(model, data$x, type = "decision")),
               unname(sign * reference_decision), tolerance = 1e-3)
})

test_that("newdata columns are matched by name, or by position without names", {
  data <- two_clouds(n = 30, d = 3, shift = 1)
  set.seed(1)
  model <- osmir(data$x, data$y)
  expected <- predict(model, data$x, type = "decision")
  shuffled <- data.frame(data$x[, c(3, 1, 2)])
  expect_identical(predict(model, shuffled, type = "decision"), expected)
  # Other columns, numeric or not, are left out.
  wider <- data.frame(note = "any", shuffled, extra = 1)
  expect_identical(predict(model, wider, type = "decision"), expected)
  expect_identical(predict(model, cbind(z = 0, data$x), type = "decision"), expected)
  expect_identical(predict(model, unname(data$x), type = "decision"), expected)
  integers <- round(data$x * 10)
  storage.mode(integers) <- "integer"
  expect_equal(predict(model, integers, type = "decision"),
               predict(model, integers / 1, type = "decision"))
  set.seed(1)
  anonymous <- osmir(unname(data$x), data$y)
  expect_identical(predict(anonymous, data$x, type = "decision"), expected)
  # Names that do not tell the columns apart are matched by position.
  repeated <- data$x
  colnames(repeated) <- c("a", "a", "")
  set.seed(1)
  ambiguous <- osmir(repeated, data$y)
  expect_identical(predict(ambiguous, repeated, type = "decision"), expected)
})

test_that("rows with NA, NaN or Inf get NA and leave the others alone", {
  data <- two_clouds(n = 30, shift = 1)
  y <- factor(data$y, labels = c("a", "b"))
  set.seed(1)
  model <- osmir(data$x, y)
  new <- data$x[1:6, ]
  new[2, 1] <- NA
  new[4, 2] <- NaN
  new[5, 1] <- -Inf
  clean <- predict(model, data$x[1:6, ], type = "decision")
  decision <- predict(model, new, type = "decision")
  expect_identical(which(is.na(decision)), c(2L, 4L, 5L))
  expect_identical(decision[-c(2, 4, 5)], clean[-c(2, 4, 5)])
  classes <- predict(model, new)
  expect_identical(levels(classes), c("a", "b"))
  expect_identical(which(is.na(classes)), c(2L, 4L, 5L))
  all_missing <- predict(model, new[c(2, 4), ])
  expect_true(all(is.na(all_missing)))
  expect_s3_class(all_missing, "factor")
  expect_length(predict(model, new[0, ]), 0L)
})

test_that("a formula model predicts through its terms, NA rows included", {
  set.seed(2)
  frame <- data.frame(a = rexp(40), b = rnorm(40), group = factor(rep(c("u", "v"), 20)))
  frame$class <- log(frame$a) + frame$b > 0
  set.seed(1)
  model <- osmir(class ~ log(a) + b + group, data = frame)
  expect_identical(model$columns, c("log(a)", "b", "groupu", "groupv"))
  x <- cbind(log(frame$a), frame$b, frame$group == "u", frame$group == "v")
  expect_equal(unname(predict(model, frame, type = "decision")),
               interface_decision(model, x), tolerance = 1e-10)
  # A matrix goes through the terms as well; the response is not needed.
  as_matrix <- cbind(a = frame$a, b = frame$b)
  without_group <- osmir(class ~ log(a) + b, data = frame)
  expect_identical(predict(without_group, as_matrix),
                   unname(predict(without_group, frame)))
  gaps <- frame[1:4, c("a", "b", "group")]
  gaps$group[2] <- NA
  gaps$a[3] <- NA
  predicted <- predict(model, gaps)
  expect_identical(unname(is.na(predicted)), c(FALSE, TRUE, TRUE, FALSE))
})

test_that("a level the training factor had but no training row gets NA", {
  set.seed(4)
  frame <- data.frame(size = rnorm(40),
                      grade = factor(rep(c("1", "2", "10"), length.out = 40),
                                     levels = c("1", "2", "6", "10")),
                      kind = factor(rep(c("a", "b"), 20)))
  frame$class <- frame$size + (frame$grade == "10") > 0.5
  set.seed(1)
  model <- osmir(class ~ grade + size + kind, data = frame)
  expect_identical(model$xlevels$grade, c("1", "2", "10"))
  new <- data.frame(size = c(0, 1, 2), kind = c("a", "b", "a"),
                    grade = factor(c("2", "6", "10"), levels = c("1", "2", "6", "10")))
  expect_warning(decision <- predict(model, new, type = "decision"),
                 "^1 row of `newdata` gets NA: no training row had `grade` \"6\"\\.$")
  expect_identical(is.na(decision), c(FALSE, TRUE, FALSE))
  expect_identical(decision[-2], unname(predict(model, new[-2, ], type = "decision")))
  # Given as text the level is known as well.
  new$grade <- as.character(new$grade)
  expect_warning(classes <- predict(model, new), "1 row of `newdata` gets NA")
  expect_identical(is.na(classes), c(FALSE, TRUE, FALSE))
  # A single row that gets NA is one NA, not one per class.
  expect_warning(one <- predict(model, new[2, ]), "gets NA")
  expect_identical(length(one), 1L)
  expect_true(is.na(one))
})

test_that("predictions carry the row names of newdata", {
  data <- two_clouds(n = 30, shift = 1)
  set.seed(1)
  model <- osmir(data$x, data$y)
  named <- data$x[1:3, ]
  rownames(named) <- c("p", "q", "r")
  expect_named(predict(model, named), c("p", "q", "r"))
  expect_named(predict(model, as.data.frame(named), type = "decision"), c("p", "q", "r"))
  expect_null(names(predict(model, data.frame(data$x[1:3, ]))))
})

test_that("predict takes its threads like osmir and the BLAS option as a flag", {
  set.seed(5)
  x <- matrix(rnorm(300), ncol = 3)
  model <- osmir(x, factor(ifelse(x[, 1] > 0, "u", ifelse(x[, 2] > 0, "v", "w"))))
  for (bad in list(0, 1.5, NA, "2")) {
    expect_error(predict(model, x, threads = bad),
                 "^`threads` must be a whole number of threads of at least 1, not ",
                 info = deparse(bad))
  }
  old <- options(osmirR.threads = 0, osmirR.blas = FALSE)
  on.exit(options(old), add = TRUE)
  expect_error(predict(model, x), "^`osmirR.threads` must be a whole number")
  options(osmirR.threads = 2L, osmirR.blas = TRUE)
  by_products <- predict(model, x, type = "decision")
  options(osmirR.blas = FALSE)
  expect_equal(by_products, predict(model, x, type = "decision"), tolerance = 1e-13)
  options(osmirR.blas = "yes")
  expect_error(predict(model, x), "^The option `osmirR.blas` must be TRUE or FALSE")
})

test_that("predict() without newdata and fitted() return the kept training classes", {
  set.seed(1)
  model <- osmir(Species ~ ., data = iris)
  expect_error(fitted(model), "^This model kept no fitted values: train it with `fitted = TRUE`")
  # What a training with `fitted = TRUE` keeps: the classes of its rows.
  model$fitted <- predict(model, iris)
  expect_identical(predict(model), model$fitted)
  expect_identical(fitted(model), model$fitted)
  expect_s3_class(fitted(model), "factor")
  expect_error(predict(model, type = "decision"),
               "^The model keeps the classes of its training rows only: give the training rows as `newdata`")
  expect_error(fitted(model, type = "x"), "Unknown argument to fitted\\(\\): `type`")
})

test_that("e1071's decision.values and probability attach its attributes beside `type`", {
  set.seed(1)
  many <- osmir(Species ~ ., data = iris, probability = TRUE)
  rows <- iris[c(1, 51, 101, 120), ]
  plain <- predict(many, rows)
  both <- predict(many, rows, decision.values = TRUE, probability = TRUE)
  expect_identical(as.vector(both), as.vector(plain))
  decision <- predict(many, rows, type = "decision")
  values <- attr(both, "decision.values")
  # The same values and sign, the names turned round: "b/a" for the pair a/b.
  expect_identical(unname(values), unname(decision))
  expect_identical(colnames(values), c("versicolor/setosa", "virginica/setosa",
                                       "virginica/versicolor"))
  expect_identical(rownames(values), rownames(rows))
  expect_identical(attr(both, "probabilities"), predict(many, rows, type = "prob"))
  expect_equal(unname(rowSums(attr(both, "probabilities"))), rep(1, 4))
  # Under e1071's reading the class named first in a column wins when the
  # value is positive; the votes of those columns give the classes.
  winners <- apply(values, 1, function(v) {
    named <- strsplit(colnames(values), "/")
    votes <- table(factor(ifelse(v >= 0, vapply(named, `[`, "", 1), vapply(named, `[`, "", 2)),
                          levels = levels(iris$Species)))
    names(votes)[which.max(votes)]
  })
  expect_identical(unname(winners), as.character(plain))
  # Attributes also go with another `type`.
  expect_identical(attr(predict(many, rows, type = "decision", decision.values = TRUE),
                        "decision.values"), values)

  data <- two_clouds(n = 30, shift = 1)
  y <- factor(data$y, labels = c("a", "b"))
  set.seed(1)
  two <- osmir(data$x, y)
  one <- attr(predict(two, data$x[1:5, ], decision.values = TRUE), "decision.values")
  expect_identical(dim(one), c(5L, 1L))
  expect_identical(colnames(one), "b/a")
  expect_identical(one[, 1], predict(two, data$x[1:5, ], type = "decision"))
})

test_that("a named numeric vector is one row, matched to the columns by name", {
  set.seed(1)
  model <- osmir(iris[, 1:4], iris$Species)
  row <- unlist(iris[1, 1:4])
  expected <- predict(model, iris[1, 1:4], type = "decision")
  rownames(expected) <- NULL
  expect_identical(predict(model, row, type = "decision"), expected)
  expect_identical(predict(model, rev(row), type = "decision"), expected)
  expect_identical(predict(model, unname(row), type = "decision"), expected)
  set.seed(1)
  formula_model <- osmir(Species ~ ., data = iris)
  expect_identical(predict(formula_model, row), unname(predict(formula_model, iris[1, ])))
  # A model of one column reads a vector as one value per row, as e1071 does.
  set.seed(1)
  narrow <- osmir(iris[, 1, drop = FALSE], iris$Species)
  expect_identical(predict(narrow, iris[1:5, 1]),
                   unname(predict(narrow, iris[1:5, 1, drop = FALSE])))
})

test_that("the decision.values attribute reads as e1071's names read", {
  set.seed(1)
  model <- osmir(Species ~ ., data = iris, tolerance = 1e-5)
  reference <- e1071::svm(Species ~ ., data = iris, tolerance = 1e-5, fitted = FALSE)
  ours <- attr(predict(model, iris, decision.values = TRUE), "decision.values")
  theirs <- attr(predict(reference, iris, decision.values = TRUE), "decision.values")
  # A column "b/a" here is e1071's column "a/b" with the sign turned: in
  # both the class named first is the one a positive value favours.
  turned <- vapply(strsplit(colnames(ours), "/"),
                   function(pair) paste(rev(pair), collapse = "/"), "")
  expect_setequal(turned, colnames(theirs))
  expect_equal(unname(ours), -unname(theirs[, turned]), tolerance = 1e-3)
})

test_that("votes of many rows pick the class a row-by-row count picks", {
  # More rows than one block of the compiled count, ties made likely by
  # decisions of a few values with 0 among them, NA and NaN rows.
  set.seed(8)
  k <- 7L
  pairs <- osmirR:::class_pairs(k)
  decisions <- matrix(sample(c(-1, 0, 1, 2), 700 * ncol(pairs), TRUE), 700)
  decisions[c(5, 300), 4] <- c(NA, NaN)
  order <- sample(k)
  by_row <- apply(decisions, 1, function(d) {
    if (anyNA(d)) return(NA_integer_)
    votes <- tabulate(ifelse(d >= 0, pairs[2, ], pairs[1, ]), k)
    order[which.max(votes[order])]
  })
  expect_identical(osmirR:::classes_from_decisions(decisions, k, order), by_row)
  expect_identical(osmirR:::classes_from_decisions(decisions[0, , drop = FALSE], k),
                   integer(0))
  expect_error(.Call("osmirR_osmirVotes", decisions, k, c(1L, 1:6), PACKAGE = "osmirR"),
               "^order must hold every class once$")
  expect_error(.Call("osmirR_osmirVotes", decisions[, -1], k, 1:7, PACKAGE = "osmirR"),
               "one column per pair of classes \\(21\\), not 20")
})

test_that("plain numeric columns give the model matrix the terms would give", {
  set.seed(3)
  frame <- data.frame(a = rnorm(30), b = rnorm(30), counts = sample(1:5, 30, TRUE))
  frame$class <- factor(ifelse(frame$a + frame$b > 0, "p", "q"))
  model <- osmir(class ~ ., data = frame)
  general <- function(newdata) {
    terms <- stats::delete.response(model$terms)
    x <- stats::model.matrix(terms, stats::model.frame(terms, newdata,
                                                       na.action = stats::na.pass))
    matrix(as.double(x), nrow(x), ncol(x), dimnames = list(NULL, colnames(x)))
  }
  new <- frame[1:6, c("counts", "b", "a")]
  new$a[2] <- NA
  new$extra <- letters[1:6]
  cases <- list(
    "reordered, with NA and an extra column" = new,
    "integer column as double" = transform(new, counts = as.double(counts)),
    "no rows" = new[0, ],
    "response present" = frame[7:9, ]
  )
  for (name in names(cases)) {
    expect_identical(osmirR:::formula_columns(model, cases[[name]]), general(cases[[name]]),
                     info = name)
  }
  # Data that are no plain numbers go through the general path and its checks.
  expect_error(predict(model, transform(new, counts = factor(counts))), "does not fit the model's formula")
  expect_error(predict(model, new[, c("a", "b")]), "lacks the variable \"counts\"")
  as_dates <- transform(new, a = as.Date("2020-01-01") + 1:6)
  expect_error(predict(model, as_dates), "does not fit the model's formula")
  # Transformed terms are not plain columns.
  logged <- osmir(class ~ log(counts) + b, data = frame)
  expect_null(osmirR:::plain_columns(logged, stats::delete.response(logged$terms),
                                     c("counts", "b"), frame))
})

test_that("training keeps a factor whose levels are all used as it is, and drops unused ones", {
  plain <- factor(c("a", "b", "a"))
  cases <- list(
    plain = plain,
    ordered = factor(c("lo", "hi", "lo"), levels = c("lo", "hi"), ordered = TRUE),
    unused = factor(c("a", "a"), levels = c("a", "b")),
    "with contrasts" = `contrasts<-`(plain, value = contr.sum(2)),
    "with NA" = factor(c("a", NA, "b"))
  )
  for (name in names(cases)) {
    frame <- data.frame(v = 1:length(cases[[name]]))
    frame$f <- cases[[name]]
    expect_identical(osmirR:::drop_unused_levels(frame)$f, cases[[name]][, drop = TRUE],
                     info = name)
  }
})
