# A dense matrix is read by the kernel in place of sparse rows: every model
# must be the one its compressed form gives, which the kernel copies from
# sparse rows, bit for bit.

fit_seeded <- function(x, y, ...) {
  set.seed(21)
  osmir(x, y, scale = FALSE, ...)
}

same_fit <- function(dense, sparse, label) {
  expect_false(isTRUE(dense$sparse), label = label)
  expect_true(sparse$sparse, label = label)
  expect_identical(dense$coefs, sparse$coefs, label = label)
  expect_identical(dense$rho, sparse$rho, label = label)
  expect_identical(dense$index, sparse$index, label = label)
  expect_identical(unname(dense$SV), unname(as.matrix(sparse$SV)), label = label)
}

# Rows with few zeros, a few of them signed, and an empty last column, so
# that the rows the kernel reads are narrower than the matrix.
dense_problem <- function(n = 240L, d = 9L) {
  set.seed(4)
  x <- matrix(rnorm(n * d), n, d)
  x[sample(length(x), 30L)] <- 0
  x[sample(length(x), 30L)] <- -0
  x[, d] <- 0
  list(x = x, sparse = Matrix::Matrix(x, sparse = TRUE),
       y = factor(ifelse(x[, 1] + x[, 2] * x[, 3] > 0, "a", "b")),
       z = x[, 1] - 2 * x[, 4])
}

test_that("a dense matrix gives the model of its compressed form for every kind of training", {
  p <- dense_problem()
  cases <- list(
    radial = list(y = p$y, args = list(gamma = 0.3)),
    linear = list(y = p$y, args = list(kernel = "linear")),
    polynomial = list(y = p$y, args = list(kernel = "polynomial", gamma = 0.2)),
    threads = list(y = p$y, args = list(gamma = 0.3, threads = 3L)),
    regression = list(y = p$z, args = list(gamma = 0.3, epsilon = 0.2)),
    novelty = list(y = NULL, args = list(type = "one-classification", nu = 0.3))
  )
  for (name in names(cases)) {
    k <- cases[[name]]
    dense <- do.call(fit_seeded, c(list(p$x, k$y), k$args))
    sparse <- do.call(fit_seeded, c(list(p$sparse, k$y), k$args))
    same_fit(dense, sparse, name)
    expect_identical(predict(dense, p$x[1:40, ], type = "decision"),
                     predict(sparse, p$sparse[1:40, ], type = "decision"),
                     label = name)
  }
})

test_that("the pairs of many classes read dense rows or sparse ones as each pair's rows need", {
  # Two classes of full rows and one of rows with a single value: the pair
  # of the full classes is read densely, the pairs with the third from
  # sparse rows made for them, all in one job.
  set.seed(8)
  d <- 20L
  full <- matrix(rnorm(60L * d), 60L, d)
  thin <- matrix(0, 240L, d)
  thin[cbind(seq_len(240L), sample(d, 240L, replace = TRUE))] <- rnorm(240L, 2)
  x <- rbind(full, thin)
  y <- factor(rep(c("a", "b", "c"), c(30L, 30L, 240L)))
  dense <- fit_seeded(x, y, gamma = 0.1)
  sparse <- fit_seeded(Matrix::Matrix(x, sparse = TRUE), y, gamma = 0.1)
  same_fit(dense, sparse, "classes")
  expect_identical(dense$nSV, sparse$nSV)
  expect_identical(predict(dense, x, type = "decision"),
                   predict(sparse, Matrix::Matrix(x, sparse = TRUE), type = "decision"))
})
