# The finished model must be the SVM solution over every training row, at
# every setting of a usual tuning grid: the optimality conditions hold to
# the tolerance by gradients recomputed here in double precision, the
# coefficients sum to 0, and the dual objective is e1071's on the same rows.

radial_gram <- function(x, gamma) {
  squares <- rowSums(x^2)
  exp(-gamma * pmax(outer(squares, squares, "+") - 2 * tcrossprod(x), 0))
}

# Coefficients over all rows (0 outside the model), in the model's sign
# convention: positive for the second class, whose label is +1.
full_coefficients <- function(model, n) {
  a <- numeric(n)
  a[model$index] <- model$coefs
  a
}

dual_objective <- function(a, gram) {
  sum(abs(a)) - 0.5 * drop(crossprod(a, gram %*% a))
}

# The largest gradient among coefficients that may grow and the smallest
# among those that may shrink; at the optimum the bias lies between them.
gradient_extremes <- function(a, labels, gram, cost) {
  g <- labels - drop(gram %*% a)
  slack <- 1e-9 * cost
  up <- ifelse(labels > 0, a < cost - slack, a < -slack)
  down <- ifelse(labels > 0, a > slack, a > -cost + slack)
  c(high = max(g[up]), low = min(g[down]))
}

test_that("every point of a cost and gamma grid reaches the SVM optimum", {
  pima <- MASS::Pima.tr
  x <- scale(as.matrix(pima[, 1:7]))
  y <- pima$type
  labels <- ifelse(y == levels(y)[2], 1, -1)
  tolerance <- 0.001
  for (cost in 2^seq(-5, 15, by = 4)) {
    for (gamma in 2^c(seq(-15, 1, by = 4), 3)) {
      where <- sprintf("cost 2^%d, gamma 2^%d", log2(cost), log2(gamma))
      gram <- radial_gram(x, gamma)
      set.seed(1)
      model <- osmir(x, y, cost = cost, gamma = gamma, scale = FALSE,
                     tolerance = tolerance)
      expect_true(model$converged, label = where)
      a <- full_coefficients(model, nrow(x))
      expect_lt(abs(sum(a)), 1e-9 * max(1, cost))
      e <- gradient_extremes(a, labels, gram, cost)
      slack <- 1e-6 * max(1, cost)
      expect_lte(e[["high"]] - e[["low"]], tolerance + slack, label = where)
      # The bias is the one the conditions allow: f = K a - rho.
      expect_gte(-model$rho, e[["high"]] - tolerance - slack, label = where)
      expect_lte(-model$rho, e[["low"]] + tolerance + slack, label = where)

      peer <- e1071::svm(x, y, cost = cost, gamma = gamma, scale = FALSE,
                         tolerance = tolerance, fitted = FALSE)
      b <- numeric(nrow(x))
      b[peer$index] <- peer$coefs
      expect_gte(dual_objective(a, gram), 0.999 * dual_objective(b, gram),
                 label = where)
    }
  }
})

test_that("the check over every row mends what one pass left out", {
  # At a tiny cost nearly every coefficient sits at its bound, and one pass
  # drops examples that belong in the solution; the written finishing only
  # looks at the examples it still holds.
  pima <- MASS::Pima.tr
  x <- scale(as.matrix(pima[, 1:7]))
  labels <- ifelse(pima$type == levels(pima$type)[2], 1, -1)
  gram <- radial_gram(x, 1 / 7)
  runs <- lapply(c(TRUE, FALSE), function(finish_all) {
    set.seed(2)
    osmir(x, pima$type, cost = 2^-5, gamma = 1 / 7, scale = FALSE,
          finish_all = finish_all)
  })
  gaps <- vapply(runs, function(model) {
    e <- gradient_extremes(full_coefficients(model, nrow(x)), labels, gram,
                           2^-5)
    e[["high"]] - e[["low"]]
  }, numeric(1))
  expect_lte(gaps[[1]], 0.001 + 1e-9)
  expect_gt(gaps[[2]], 0.01)
  # The written finishing is the old entry's, support vector for support
  # vector.
  set.seed(2)
  written <- .Call("osmirR_osmirTrainWrapper", x, labels, 1 / 7, 2^-5, 3, 0,
                   1L, 2L, 0L, 3L, 0, 256L, 1L, 1L, 0.001, FALSE,
                   PACKAGE = "osmirR")
  expect_identical(unname(runs[[2]]$coefs), written$alpha)
  expect_identical(unname(runs[[2]]$SV), unname(written$SV))
  expect_identical(unname(x[runs[[2]]$index, ]), unname(written$SV))
  expect_true(runs[[2]]$converged)
  expect_true(is.na(osmir(x, pima$type, finish = FALSE)$converged))
})

test_that("a finishing that stops at its limit warns and records it", {
  # A tolerance below the rounding of gradients near 1 cannot be met.
  pima <- MASS::Pima.tr
  x <- scale(as.matrix(pima[, 1:7]))
  set.seed(1)
  expect_warning(
    model <- osmir(x, pima$type, cost = 2^15, gamma = 2, scale = FALSE,
                   tolerance = 1e-16),
    "stopped before every training row met the optimality conditions.*`cost` 32768")
  expect_false(model$converged)
})

test_that("at a huge cost the finishing reaches the optimum in double precision", {
  # Coefficients near 2^15 times single-precision kernel rows leave the
  # solver's own steps a gap of rounding above the tolerance.
  rows <- rbind(MASS::Pima.tr, MASS::Pima.te)
  x <- scale(as.matrix(rows[, 1:7]))
  labels <- ifelse(rows$type == levels(rows$type)[2], 1, -1)
  cost <- 2^15
  set.seed(1)
  model <- osmir(x, rows$type, cost = cost, gamma = 2^-7, scale = FALSE)
  expect_true(model$converged)
  e <- gradient_extremes(full_coefficients(model, nrow(x)), labels,
                         radial_gram(x, 2^-7), cost)
  expect_lte(e[["high"]] - e[["low"]], 0.001 + 1e-6 * cost)
})

# Two clouds in 9 dimensions: at gamma 1 the rows barely see each other, so
# at a small cost every coefficient sits at its bound and only the interval
# of the optimality conditions fixes the bias.
far_clouds <- function(n, k = 2, seed = 1) {
  set.seed(seed)
  x <- do.call(rbind, lapply(seq_len(k), function(c)
    matrix(rnorm(n * 9), n) + 0.8 * (c - 1)))
  list(x = x, y = factor(rep(letters[seq_len(k)], each = n)))
}

# The pair's coefficients, signed labels and rows in the model's layout.
bias_interval_problems <- function(model, y) {
  k <- nlevels(y)
  if (k == 2L) {
    return(list(list(rows = seq_along(y), a = full_coefficients(model, length(y)),
                     labels = ifelse(y == levels(y)[2], 1, -1), rho = model$rho)))
  }
  class <- as.integer(y)
  pairs <- combn(k, 2)
  lapply(seq_len(ncol(pairs)), function(p) {
    i <- pairs[1L, p]; j <- pairs[2L, p]
    rows <- which(class == i | class == j)
    a <- numeric(length(y))
    of_i <- model$index[class[model$index] == i]
    of_j <- model$index[class[model$index] == j]
    a[of_i] <- model$coefs[match(of_i, model$index), j - 1L]
    a[of_j] <- model$coefs[match(of_j, model$index), i]
    list(rows = rows, a = a[rows], labels = ifelse(class[rows] == j, 1, -1),
         rho = model$rho[[p]], pair = paste(levels(y)[c(i, j)], collapse = "/"))
  })
}

test_that("the bias lies in the optimality interval when coefficients sit at their bounds", {
  cases <- expand.grid(seed = 1:3, cost = c(0.1, 0.3, 4), gamma = c(1, 0.05),
                       classes = c(2L, 4L))
  for (r in seq_len(nrow(cases))) {
    case <- cases[r, ]
    where <- sprintf("seed %d, cost %g, gamma %g, %d classes", case$seed,
                     case$cost, case$gamma, case$classes)
    data <- far_clouds(if (case$classes == 2L) 90 else 45, case$classes,
                       case$seed)
    set.seed(case$seed)
    model <- osmir(data$x, data$y, cost = case$cost, gamma = case$gamma,
                   scale = FALSE)
    gram <- radial_gram(data$x, case$gamma)
    for (problem in bias_interval_problems(model, data$y)) {
      label <- paste(where, problem$pair)
      e <- gradient_extremes(problem$a, problem$labels,
                             gram[problem$rows, problem$rows], case$cost)
      slack <- 1e-6 * max(1, case$cost)
      expect_gte(-problem$rho, e[["high"]] - 0.001 - slack, label = label)
      expect_lte(-problem$rho, e[["low"]] + 0.001 + slack, label = label)
      # With no free coefficient every point of the interval is optimal, and
      # its middle is the one that classifies: an end puts the boundary on
      # the rows of one class.
      a <- problem$a
      free <- abs(a) > slack & abs(a) < case$cost - slack
      if (!any(free)) {
        expect_lte(abs(-problem$rho - mean(e)), 0.001, label = label)
      }
    }
    peer <- e1071::svm(data$x, data$y, cost = case$cost, gamma = case$gamma,
                       scale = FALSE, fitted = FALSE)
    expect_equal(mean(predict(model, data$x) == data$y),
                 mean(predict(peer, data$x) == data$y), tolerance = 0.02,
                 label = where)
  }
})

test_that("rows the check puts off are up to date and optimal when it ends", {
  # On thousands of rows most lie far outside the margin, and the check
  # leaves their gradients behind while it finishes the others: the model
  # must still meet the conditions over every row, for each kernel whose
  # Gram matrix is formed here and at costs where few or most coefficients
  # sit at a bound.
  set.seed(7)
  d <- mlbench::mlbench.twonorm(3000, 20)
  x <- d$x
  labels <- ifelse(d$classes == levels(d$classes)[2], 1, -1)
  cases <- list(
    list(kernel = "radial", cost = 1, gram = radial_gram(x, 1 / 20)),
    list(kernel = "radial", cost = 2^-5, gram = radial_gram(x, 1 / 20)),
    list(kernel = "radial", cost = 100, gram = radial_gram(x, 1 / 20)),
    list(kernel = "linear", cost = 0.01, gram = tcrossprod(x)))
  for (case in cases) {
    where <- paste(case$kernel, "kernel, cost", case$cost)
    for (threads in c(1L, 3L)) {
      set.seed(3)
      model <- osmir(x, d$classes, kernel = case$kernel, cost = case$cost,
                     gamma = 1 / 20, scale = FALSE, threads = threads)
      expect_true(model$converged, label = where)
      e <- gradient_extremes(full_coefficients(model, nrow(x)), labels,
                             case$gram, case$cost)
      slack <- 1e-6 * max(1, case$cost)
      expect_lte(e[["high"]] - e[["low"]], 0.001 + slack, label = where)
      expect_gte(-model$rho, e[["high"]] - 0.001 - slack, label = where)
      expect_lte(-model$rho, e[["low"]] + 0.001 + slack, label = where)
      if (threads == 1L) {
        single <- model
      } else {
        # On several threads the rows the check offers are formed ahead,
        # each counted once, when the solver takes it.
        expect_identical(model$coefs, single$coefs, label = where)
        expect_identical(model$kernel_evaluations, single$kernel_evaluations,
                         label = where)
      }
    }
  }
})

test_that("a check that offers its violators a batch at a time still reaches the optimum", {
  # With no pass the check finds nearly every row violating. Offered a few
  # at a time, the most violating first, it takes far more rounds than its
  # cap on rounds, which such rounds do not count towards.
  set.seed(11)
  d <- mlbench::mlbench.twonorm(1500, 20)
  x <- d$x
  labels <- ifelse(d$classes == levels(d$classes)[2], 1, -1)
  gram <- radial_gram(x, 1 / 20)
  for (batch in c(0L, 1L, 25L)) {
    set.seed(3)
    fit <- osmirR:::native_train(x, labels, entry_settings(gamma = 1 / 20, epochs = 0L,
                                                           check_batch = batch))
    where <- paste("batches of", batch)
    expect_identical(fit$converged, 1L, label = where)
    if (batch == 1L) expect_gt(fit$rounds, 100L)
    a <- numeric(nrow(x))
    a[fit$index] <- fit$alpha
    e <- gradient_extremes(a, labels, gram, 1)
    expect_lte(e[["high"]] - e[["low"]], 0.001 + 1e-6, label = where)
    expect_gte(-fit$bias, e[["high"]] - 0.001 - 1e-6, label = where)
    expect_lte(-fit$bias, e[["low"]] + 0.001 + 1e-6, label = where)
  }
})

test_that("a warm start without gradients reaches the optimum whether or not its rows fit the cache", {
  # Every row starts inside its bounds with no gradient given and no pass:
  # the finishing of the held rows alone must end at the optimum over all,
  # from gradients summed over cache rows (64 MB) or, where those rows
  # would not fit (1 MB), summed exactly beforehand.
  set.seed(12)
  d <- mlbench::mlbench.twonorm(1200, 20)
  x <- d$x
  labels <- ifelse(d$classes == levels(d$classes)[2], 1, -1)
  gram <- radial_gram(x, 1 / 20)
  n <- length(labels)
  start <- ifelse(labels > 0, 0.5 * sum(labels < 0) / n, -0.5 * sum(labels > 0) / n)
  for (cache in c(1L, 64L)) {
    set.seed(3)
    fit <- osmirR:::native_train(x, labels,
                                 entry_settings(gamma = 1 / 20, epochs = 0L, finish_all = FALSE,
                                                cachesize = cache),
                                 list(alpha = start, gradient = numeric()))
    where <- paste(cache, "MB cache")
    expect_identical(fit$converged, 1L, label = where)
    a <- numeric(n)
    a[fit$index] <- fit$alpha
    e <- gradient_extremes(a, labels, gram, 1)
    expect_lte(e[["high"]] - e[["low"]], 0.001 + 1e-6, label = where)
    expect_gte(-fit$bias, e[["high"]] - 0.001 - 1e-6, label = where)
    expect_lte(-fit$bias, e[["low"]] + 0.001 + 1e-6, label = where)
  }
})
