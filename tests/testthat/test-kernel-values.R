# Kernel values at the edge of the double range: finite rows keep the
# radial kernel finite, a decision that is no number has no class, and a
# training kernel that overflows ends the training with a plain error.

test_that("finite rows far out get the radial decision of the bias alone", {
  d <- two_clouds()
  far <- rbind(c(1e308, 0), c(-1e308, 1e308), c(1e300, -1e300))
  for (scale in c(TRUE, FALSE)) {
    model <- osmir(d$x, d$y, scale = scale)
    # Every support vector is infinitely far away: each kernel value is 0.
    decisions <- predict(model, far, type = "decision")
    expect_identical(decisions, rep(-model$rho, 3), info = paste("scale", scale))
    expected <- if (-model$rho >= 0) 1 else -1
    expect_identical(predict(model, far), rep(expected, 3),
                     info = paste("scale", scale))
  }
})

test_that("rows whose squared norms overflow train and predict by their distances", {
  # At this size every distance between two rows is huge, but a row's
  # distance to itself is 0: the kernel matrix is the identity, and each
  # training row is a support vector that classifies itself.
  d <- two_clouds()
  x <- d$x * 1e160
  expect_true(all(is.infinite(rowSums(x^2))))
  model <- osmir(x, d$y, scale = FALSE, gamma = 1)
  expect_identical(model$tot.nSV, nrow(x))
  decisions <- predict(model, x, type = "decision")
  expect_true(all(is.finite(decisions)))
  expect_identical(predict(model, x), d$y)
})

test_that("a decision that is no number gives NA, as a row with NaN does", {
  d <- two_clouds()
  model <- osmir(d$x, d$y, kernel = "polynomial", degree = 3)
  rows <- rbind(c(1e200, -1e200), c(NaN, 1), c(1e200, 1e200))
  # The first row's kernel values are +Inf and -Inf, and the support
  # vectors' coefficients have both signs: the core's sum is NaN.
  core <- osmirR:::osmir_kernel_expansion(model, rows[1, , drop = FALSE],
                                          decision = TRUE)
  expect_true(is.nan(core))
  expect_identical(predict(model, rows, type = "decision")[1:2],
                   c(NA_real_, NA_real_))
  # An infinite decision still has a sign.
  expect_identical(predict(model, rows), c(NA, NA, 1))
})

test_that("a kernel that is not finite in training is an error naming it and the rows", {
  d <- two_clouds()
  huge_row <- d$x
  huge_row[4, 1] <- 1e200
  cases <- list(
    list(args = list(d$x, d$y, kernel = "polynomial", degree = 1000, coef0 = 1),
         message = paste0("the polynomial kernel \\(degree 1000, gamma 0.5, coef0 1\\) ",
                          "gives a value that is not finite (at row|between rows) ",
                          "[0-9]+.*; lower the degree or scale the data")),
    # Only row 4 has a dot product with itself beyond the double range.
    list(args = list(huge_row, d$y, kernel = "linear", scale = FALSE),
         message = "the linear kernel gives a value that is not finite at row 4; scale the data"),
    # Opposite rows give (-50)^200, a row with itself 0^200: the rows named
    # are one of each.
    list(args = list(matrix(c(5, -5, 5, -5), ncol = 1), c(1, -1, 1, -1),
                     kernel = "polynomial", degree = 200, gamma = 1, coef0 = -25,
                     scale = FALSE),
         message = "between rows (1 and [24]|3 and [24]|2 and [13]|4 and [13]);")
  )
  set.seed(3)
  reference <- osmir(d$x, d$y)
  for (case in cases) {
    expect_error(do.call(osmir, case$args), regexp = case$message)
    # Nothing of the failed run is left over: the next training is the same
    # as one in a fresh state.
    set.seed(3)
    after <- osmir(d$x, d$y)
    expect_identical(after[c("SV", "coefs", "rho", "tot.nSV")],
                     reference[c("SV", "coefs", "rho", "tot.nSV")])
  }
})
