# Cascade training: one part is the ordinary training, more parts reach
# its accuracy and the SVM conditions over every row (classes, regression,
# one class), parts that workers load themselves, the same model under
# every plan and thread count, and failing parts.

pima <- function() {
  data(Pima.tr, Pima.te, package = "MASS", envir = environment())
  list(x = as.matrix(Pima.tr[, -8]), y = Pima.tr$type,
       test_x = as.matrix(Pima.te[, -8]), test_y = Pima.te$type)
}

glass <- function() {
  data(fgl, package = "MASS", envir = environment())
  set.seed(11)
  train <- sample(nrow(fgl), 150)
  list(x = as.matrix(fgl[train, -10]), y = fgl$type[train],
       test_x = as.matrix(fgl[-train, -10]), test_y = fgl$type[-train])
}

accuracy <- function(model, set) {
  100 * mean(predict(model, set$test_x) == set$test_y)
}

# The largest amount by which a training row that is no support vector
# falls short of the margin, y f(x) >= 1, in a pair of its class.
margin_shortfall <- function(model, x, y) {
  decisions <- as.matrix(predict(model, x, type = "decision"))
  class <- match(as.character(y), as.character(model$levels))
  pairs <- utils::combn(length(model$levels), 2L)
  outside <- !seq_len(nrow(x)) %in% model$index
  worst <- 0
  for (p in seq_len(ncol(pairs))) {
    rows <- outside & class %in% pairs[, p]
    sign <- ifelse(class[rows] == pairs[2L, p], 1, -1)
    worst <- max(worst, 1 - sign * decisions[rows, p])
  }
  worst
}

fields <- c("SV", "coefs", "rho", "index", "nSV", "x.scale", "cascade")

test_that("one part is the ordinary training", {
  cases <- list(two = pima(), many = glass())
  for (name in names(cases)) {
    set <- cases[[name]]
    weights <- stats::setNames(2, levels(set$y)[1])
    set.seed(3)
    ordinary <- osmir(set$x, set$y, cost = 4, gamma = 0.2, class.weights = weights)
    set.seed(3)
    cascade <- osmir_cascade(set$x, set$y, parts = 1, cost = 4, gamma = 0.2,
                             class.weights = weights)
    same <- c("type", "SV", "coefs", "gradients", "rho", "index", "nSV",
              "x.scale", "cost", "gamma", "class.weights", "levels")
    expect_identical(cascade[same], ordinary[same], label = name)
    # One constructor makes both: the same fields.
    expect_setequal(setdiff(names(ordinary), names(cascade)), character())
    expect_gt(cascade$kernel_evaluations, 0)
    expect_identical(cascade$cascade$parts, 1L)
    expect_s3_class(cascade, "osmir")
  }
})

test_that("two and four parts reach the ordinary training on real data", {
  cases <- list(two = pima(), many = glass())
  for (name in names(cases)) {
    set <- cases[[name]]
    set.seed(1)
    ordinary <- osmir(set$x, set$y, cost = 10)
    for (parts in c(2, 4)) {
      label <- sprintf("%s, %d parts", name, parts)
      set.seed(1)
      model <- osmir_cascade(set$x, set$y, parts = parts, cost = 10)
      expect_lte(abs(accuracy(model, set) - accuracy(ordinary, set)), 0.3, label = label)
      expect_lte(abs(model$tot.nSV - ordinary$tot.nSV), 0.05 * ordinary$tot.nSV,
                 label = label)
      expect_true(model$cascade$converged, label = label)
      expect_length(model$cascade$layers[[1L]], parts)
      expect_identical(model$nobs, nrow(set$x))
      # The feedback ends when every row meets the margin conditions.
      expect_lt(margin_shortfall(model, set$x, set$y), 0.002, label = label)
      expect_identical(model$levels, ordinary$levels)
    }
  }
})

test_that("regression and one class cascades meet the optimality conditions over every row", {
  boston <- MASS::Boston
  x <- as.matrix(boston[, -14])
  set.seed(4)
  ordinary <- osmir(x, boston$medv, cost = 4, epsilon = 0.2)
  set.seed(4)
  model <- osmir_cascade(x, boston$medv, parts = 4, cost = 4, epsilon = 0.2)
  expect_identical(model$type, "eps-regression")
  expect_true(model$converged)
  expect_equal(sum(model$coefs), 0, tolerance = 1e-8)
  expect_true(all(abs(model$coefs) <= 4 + 1e-9))
  # In the scaled targets' units: rows outside the model lie in the tube,
  # free support vectors on its edge, bounded ones on it or beyond.
  z <- (boston$medv - model$y.scale$center) / model$y.scale$scale
  residual <- abs(z - predict(model, x, type = "decision"))
  beta <- numeric(nrow(x))
  beta[model$index] <- model$coefs
  free <- beta != 0 & abs(beta) < 4 - 1e-6
  expect_lte(max(residual[beta == 0]), 0.2 + 0.002)
  expect_lte(max(abs(residual[free] - 0.2)), 0.002)
  expect_gte(min(residual[beta != 0 & !free]), 0.2 - 0.002)
  # Two solutions at the tolerance: a few thousandths of the targets' spread.
  expect_lt(max(abs(predict(model, x) - predict(ordinary, x))) / model$y.scale$scale, 0.006)
  expect_identical(model$targets, z[model$index])

  set <- pima()
  set.seed(4)
  novelty <- osmir_cascade(set$x, parts = 3, nu = 0.3)
  set.seed(4)
  single <- osmir(set$x, nu = 0.3)
  expect_identical(novelty$type, "one-classification")
  expect_equal(sum(novelty$coefs), 0.3 * nrow(set$x), tolerance = 1e-8)
  expect_true(all(novelty$coefs > 0 & novelty$coefs <= 1 + 1e-9))
  f <- predict(novelty, set$x, type = "decision")
  alpha <- numeric(nrow(set$x))
  alpha[novelty$index] <- novelty$coefs
  expect_gte(min(f[alpha == 0]), -0.002)
  expect_lte(max(abs(f[alpha > 0 & alpha < 1 - 1e-6])), 0.002)
  expect_lte(max(f[alpha >= 1 - 1e-6]), 0.002)
  # The same calls as one training, away from the boundary.
  clear <- abs(f) > 0.01
  expect_identical(predict(novelty, set$x)[clear], predict(single, set$x)[clear])
})

test_that("parts that workers load are trained as if given in memory", {
  set <- pima()
  rows <- split(seq_len(nrow(set$x)), rep(1:3, length.out = nrow(set$x)))
  in_memory <- lapply(rows, function(r) list(x = set$x[r, ], y = set$y[r]))
  paths <- vapply(1:2, function(p) tempfile(fileext = ".rds"), character(1))
  on.exit(unlink(paths), add = TRUE)
  for (p in 1:2) saveRDS(in_memory[[p]], paths[[p]])
  third <- in_memory[[3L]]
  loaded <- list(paths[[1L]], paths[[2L]], function() third)
  set.seed(2)
  from_memory <- osmir_cascade(in_memory, cost = 10)
  set.seed(2)
  from_sources <- osmir_cascade(loaded, cost = 10)
  expect_identical(from_sources[fields], from_memory[fields])
  # The scaling of all rows together, and the rows numbered in part order.
  order <- unlist(rows)
  expect_equal(from_sources$x.scale$center, colMeans(set$x))
  expect_equal(from_sources$x.scale$scale, apply(set$x, 2, stats::sd))
  expect_equal(from_sources$SV, scale(set$x[order, ], colMeans(set$x),
                                      apply(set$x, 2, stats::sd))[from_sources$index, ],
               ignore_attr = TRUE)
  set.seed(1)
  ordinary <- osmir(set$x, set$y, cost = 10)
  expect_lte(abs(accuracy(from_sources, set) - accuracy(ordinary, set)), 0.3)
})

test_that("column statistics of large parts combine to those of all rows", {
  set.seed(5)
  x <- cbind(stats::rnorm(3e5, 1e6, 3), stats::runif(3e5))
  pieces <- split(seq_len(nrow(x)), rep(1:3, c(1e5, 1.5e5, 0.5e5)))
  stats <- lapply(pieces, function(r) {
    osmirR:::summarise_part(list(x = x[r, ], y = rep("a", length(r))), 1L)$stats
  })
  scaling <- osmirR:::combined_scaling(Reduce(osmirR:::combine_stats, stats), c(TRUE, TRUE))
  expect_equal(scaling$center, colMeans(x), tolerance = 1e-12)
  expect_equal(scaling$scale, apply(x, 2, stats::sd), tolerance = 1e-9)
})

test_that("the same model under every plan, chunking and thread count", {
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  boston <- MASS::Boston
  set <- pima()
  halves <- split(seq_len(nrow(set$x)), rep(1:3, length.out = nrow(set$x)))
  cases <- list(
    two = function(threads) osmir_cascade(pima()$x, pima()$y, parts = 3, cost = 10,
                                          threads = threads),
    many = function(threads) osmir_cascade(glass()$x, glass()$y, parts = 5, cost = 10,
                                           threads = threads),
    regression = function(threads) osmir_cascade(as.matrix(boston[, -14]), boston$medv,
                                                 parts = 3, threads = threads),
    one_class = function(threads) osmir_cascade(set$x, parts = 3, nu = 0.3,
                                                threads = threads),
    sources = function(threads) osmir_cascade(lapply(halves, function(r) {
      list(x = set$x[r, ], y = set$y[r])
    }), cost = 10, threads = threads))
  fit <- function(case, threads) {
    set.seed(8)
    cases[[case]](threads)
  }
  fields <- c(fields, "gradients", "kernel_evaluations")
  reference <- lapply(names(cases), fit, threads = 1)
  names(reference) <- names(cases)
  for (name in names(cases)) {
    expect_identical(fit(name, 3)[fields], reference[[name]][fields], label = name)
  }
  # Two workers for three and five parts: chunks of several parts, one
  # job each.
  future::plan(future::multisession, workers = 2)
  for (name in names(cases)) {
    expect_identical(fit(name, 2)[fields], reference[[name]][fields],
                     label = paste(name, "multisession"))
  }
})

test_that("a part that fails to load or a lost worker is a clear error", {
  set <- pima()
  good <- list(x = set$x[1:100, ], y = set$y[1:100])
  rest <- list(x = set$x[101:200, ], y = set$y[101:200])
  missing_file <- file.path(tempdir(), "no-such-part.rds")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  cases <- list(
    list(list(good, missing_file), "Part 2 could not be loaded: there is no file \".*no-such-part.rds\" on the worker"),
    list(list(function() stop("the share is not mounted"), good),
         "Part 1 could not be loaded: the share is not mounted"),
    list(list(good, function() list(x = rest$x)),
         "Part 2 must be a list with `x` and `y`, the path of an .rds file"),
    list(list(good, list(x = rest$x[, 1:3], y = rest$y)),
         "Part 2 has 3 columns where part 1 has 7"),
    list(list(good, list(x = replace(rest$x, 7, NA), y = rest$y)),
         "Part 2: `x` must not contain NA, NaN or Inf; row 7, column 1 is NA"),
    list(list(good, list(x = rest$x, y = as.character(rest$y))),
         "Part 2 holds labels of type character where part 1 holds factor"),
    list(list(good, list(x = rest$x[rest$y == "No", ], y = rest$y[rest$y == "No"])),
         "Part 2 has no rows of the class \"Yes\"; every part needs rows of every class"))
  for (plan in c("sequential", "multisession")) {
    if (plan == "multisession") future::plan(future::multisession, workers = 2)
    for (case in cases) {
      expect_error(osmir_cascade(case[[1]]), case[[2]], info = paste(plan, case[[2]]))
    }
  }
  # A part that changes between its loads.
  flag <- tempfile()
  on.exit(unlink(flag), add = TRUE)
  changing <- function() {
    rows <- if (file.exists(flag)) 1:50 else 1:100
    file.create(flag)
    list(x = rest$x[rows, ], y = rest$y[rows])
  }
  expect_error(osmir_cascade(list(good, changing)),
               "Part 2 has 50 rows where it had 100 when the parts were first loaded")
  # A worker that dies while it loads its part.
  dying <- list(good, function() tools::pskill(Sys.getpid(), tools::SIGKILL))
  expect_error(osmir_cascade(dying),
               "The worker running part 2 \\(loading\\) was lost or could not be reached")
  future::plan(future::sequential)
})

test_that("mistakes in a cascade are plain errors", {
  set <- pima()
  few <- factor(c(rep("a", 20), rep("b", 3)))
  cases <- list(
    list(quote(osmir_cascade(set$x, set$y, parts = 0)), "`parts` must be a whole number of parts from 1 to 2147483647, not 0"),
    list(quote(osmir_cascade(set$x, set$y, rounds = -1)), "`rounds` must be a whole number of feedback rounds"),
    list(quote(osmir_cascade(matrix(1:46, 23), few, parts = 4)),
         "`parts = 4` needs at least 4 rows of every class so that every part holds every class; the class \"b\" has 3"),
    list(quote(osmir_cascade(list(), NULL)), "`x` is an empty list"),
    list(quote(osmir_cascade(list(list(x = set$x, y = set$y)), set$y)), "`y` must be NULL when `x` is a list of parts"),
    list(quote(osmir_cascade(list(list(x = set$x, y = set$y)), parts = 2)),
         "`parts` must be left out or equal the number of parts in `x` \\(1\\), not 2"),
    list(quote(osmir_cascade(set$x, set$y, probability = TRUE)),
         "Unknown argument to osmir_cascade\\(\\): `probability`"),
    list(quote(osmir_cascade(set$x, set$y, cost = -1)), "`cost` must be a single positive number, not -1"),
    list(quote(osmir_cascade(set$x[, 0], set$y)), "`x` must have at least one column"),
    list(quote(osmir_cascade(list(list(x = set$x, y = set$y)), type = "eps-regression")),
         "Parts given as a list train classifiers; for `type = \"eps-regression\"` give the rows as one matrix `x`"),
    list(quote(osmir_cascade(set$x[1:3, ], c(1.5, 2, 3), parts = 4)),
         "`parts = 4` needs at least 4 rows; `x` has 3"),
    list(quote(osmir_cascade(set$x, nu = 2)), "`nu` must be a number above 0 and at most 1, not 2"),
    list(quote(osmir_cascade(set$x, set$y, type = "eps-regression")),
         "`y` must be a numeric vector for `type = \"eps-regression\"`"),
    list(quote(osmir_cascade(Matrix::Matrix(set$x, sparse = TRUE), set$y)),
         "osmir_cascade\\(\\) trains dense rows"))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  }
})
