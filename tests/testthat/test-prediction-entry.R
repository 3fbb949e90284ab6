new_rows <- rbind(c(1, 0, -0.5), c(0, 2, 1), c(0, 0, 0), c(-1, 1, 0.25))
support <- rbind(c(0.5, 0, 1), c(0, -1, 0), c(1, 1, 1))
small_model <- function(...) {
  model_args(new_rows, support, c(0.7, -1.2, 0.4), gamma = 0.5,
             poly_degree = 2, kernel_offset = 1, bias = 0.15, ...)
}

test_that("decisions are the kernel expansion, predictions their signs", {
  for (code in 0:3) {
    args <- small_model(kernel_code = code)
    decision <- call_decision(args)
    expect_named(decision, "decision")
    expect_equal(decision$decision, r_decision(args), tolerance = 1e-12,
                 info = paste("kernel", code))
    prediction <- call_predict(args)
    expect_named(prediction, "predictions")
    expect_identical(prediction$predictions,
                     ifelse(decision$decision >= 0, 1, -1))
  }
})

test_that("a decision value of 0 predicts +1 and NaN predicts -1", {
  x <- rbind(c(0, 5), c(NaN, 0), c(-1, 0), c(0, NaN))
  args <- model_args(x, rbind(c(1, 0)), 1, bias = 0, kernel_code = 0L)
  # The NaN of the last row meets a zero of the support vector: 0 * NaN is
  # not formed because zeros are not stored.
  expect_identical(call_decision(args)$decision, c(0, NaN, -1, 0))
  expect_identical(call_predict(args)$predictions, c(1, -1, -1, 1))
})

test_that("without kernel terms every prediction is the sign of -bias", {
  cases <- list(
    list(coefficients = numeric(0), code = 2L),
    list(coefficients = c(0.7, -1.2, 0.4), code = 9L),
    list(coefficients = c(0.7, -1.2, 0.4), code = -1L)
  )
  for (case in cases) {
    for (bias in c(-1, 0, 1)) {
      args <- model_args(new_rows, support, case$coefficients, bias = bias,
                         kernel_code = case$code)
      expect_identical(call_decision(args)$decision, rep(-bias, 4))
      expect_identical(call_predict(args)$predictions,
                       rep(if (bias <= 0) 1 else -1, 4))
    }
  }
  args <- model_args(new_rows, support, c(1, 1, 1), bias = 1,
                     kernel_code = 9L, verbose = TRUE)
  expect_output(call_predict(args), "Kernel type: 9\n", fixed = TRUE)
})

test_that("gamma -1 means one over the number of columns of x", {
  x <- cbind(new_rows, c(1, 0, 2, 0))
  sv <- cbind(support, c(0, 1, 0))
  for (code in 1:3) {
    default <- model_args(x, sv, c(0.7, -1.2, 0.4), gamma = -1,
                          kernel_code = code)
    quarter <- modifyList(default, list(gamma = 0.25))
    expect_identical(call_decision(default), call_decision(quarter))
  }
  verbose <- modifyList(default, list(verbose = TRUE, bias = 0.5))
  expect_output(call_predict(verbose),
                "^Kernel type: 3\nGamma: -1\nBias: 0.5$")
})

test_that("verbose prints exactly the three settings lines", {
  args <- model_args(new_rows, support, c(0.7, -1.2, 0.4), gamma = 1 / 3,
                     bias = -1234567, kernel_code = 2L, verbose = TRUE)
  out <- capture.output(result <- call_predict(args))
  expect_identical(out, c("Kernel type: 2", "Gamma: 0.333333",
                          "Bias: -1.23457e+06"))
  expect_identical(result$predictions, rep(1, 4))
  # The decision entry prints nothing.
  expect_silent(call_decision(args))
  quiet <- modifyList(args, list(verbose = FALSE))
  expect_silent(call_predict(quiet))
  expect_silent(call_decision(quiet))
})

test_that("x without rows gives an empty double vector", {
  args <- small_model(kernel_code = 2L)
  args$x <- new_rows[0, , drop = FALSE]
  expect_identical(call_predict(args), list(predictions = numeric(0)))
  expect_identical(call_decision(args), list(decision = numeric(0)))
})

test_that("columns that only the support vectors have count in norms only", {
  wide <- cbind(support, c(2, 0, -1))
  for (code in 0:3) {
    args <- small_model(kernel_code = code)
    args$sv <- wide
    padded <- modifyList(args, list(x = cbind(new_rows, 0)))
    expect_equal(call_decision(args)$decision, r_decision(padded),
                 tolerance = 1e-12, info = paste("kernel", code))
  }
})

test_that("only as many support vectors as coefficients are read", {
  args <- small_model(kernel_code = 2L)
  extra <- modifyList(args, list(sv = rbind(support, c(9, 9, 9))))
  expect_identical(call_decision(extra), call_decision(args))

  short <- modifyList(args, list(sv = support[1:2, ]))
  expect_error(call_predict(short), "^sv has 2 rows but coefficients has 3 entries$")
  expect_error(call_decision(short), "^SV has 2 rows but coefs has 3 entries$")
  one <- modifyList(args, list(sv = support[1, , drop = FALSE],
                               coefficients = c(1, 2)))
  expect_error(call_predict(one), "sv has 1 row but coefficients has 2 entries",
               fixed = TRUE)
})

test_that("each prediction rebuilds everything it uses", {
  first <- small_model(kernel_code = 2L)
  second <- model_args(new_rows[2:4, ], support[3:1, ], c(-2, 0.5, 1),
                       gamma = 2, bias = -0.3, kernel_code = 1L)
  alone <- list(call_decision(first), call_decision(second))
  again <- list(call_decision(second), call_decision(first))
  expect_identical(again, rev(alone))
})

test_that("integer, logical, raw and complex arguments are coerced", {
  x <- rbind(c(1L, 0L, 2L), c(0L, 3L, 1L))
  sv <- rbind(c(1L, 1L, 0L), c(2L, 0L, 1L))
  plain <- model_args(x * 1, sv * 1, c(1, -2), gamma = 1, poly_degree = 2,
                      kernel_offset = 0, bias = 1, kernel_code = 1L)
  coerced <- model_args(x, sv, c(1L, -2L), gamma = TRUE,
                        poly_degree = as.raw(2), kernel_offset = 0+0i,
                        bias = 1L, kernel_code = 1.9, verbose = 0L)
  expect_identical(call_decision(coerced), call_decision(plain))
  # kernel_code TRUE is 1; NA as the flag counts as true.
  expect_identical(call_decision(modifyList(plain, list(kernel_code = TRUE))),
                   call_decision(plain))
  expect_output(call_predict(modifyList(plain, list(verbose = NA))),
                "Kernel type: 1")
  expect_output(call_predict(modifyList(plain, list(verbose = 0.5))),
                "Kernel type: 1")
})

test_that("malformed arguments are reported from the last one back", {
  good <- small_model(kernel_code = 2L)
  single <- "expecting a single value"
  incompatible <- "not compatible with requested type"
  cases <- list(
    list(arg = "verbose", value = logical(0), text = single),
    list(arg = "verbose", value = c(TRUE, FALSE), text = single),
    list(arg = "kernel_code", value = "2", text = incompatible),
    list(arg = "bias", value = NULL, text = single),
    list(arg = "gamma", value = list(1), text = incompatible),
    list(arg = "coefficients", value = list(1, 2, 3), text = incompatible),
    list(arg = "coefficients", value = mean, text = incompatible),
    list(arg = "sv", value = c(1, 2, 3), text = "not a matrix"),
    list(arg = "sv", value = array(1, c(3, 3, 1)), text = "not a matrix"),
    list(arg = "x", value = as.data.frame(new_rows), text = incompatible),
    list(arg = "x", value = letters, text = incompatible)
  )
  for (case in cases) {
    args <- good
    args[case$arg] <- list(case$value)
    err <- expect_error(call_predict(args), class = "Rcpp::not_compatible")
    expect_identical(conditionMessage(err), case$text, info = case$arg)
    expect_identical(class(err)[1], "Rcpp::not_compatible")
  }

  # Several malformed arguments: the one nearest the end is reported. The
  # decision entry names the model's entry at fault, and reads the rows last.
  bad <- modifyList(good, list(x = "x", sv = 1:3, kernel_code = c(1L, 2L)))
  expect_error(call_predict(bad), "^expecting a single value$")
  expect_error(call_decision(bad), "^model entry `kernel`: expecting a single value$")
  bad$kernel_code <- 2L
  expect_error(call_decision(bad), "^model entry `SV`: not a matrix$")
  bad$sv <- support
  expect_error(call_decision(bad), "^not compatible with requested type$")
})

test_that("errors keep the random-number state and the session intact", {
  set.seed(7)
  expected <- runif(3)
  set.seed(7)
  bad <- modifyList(small_model(), list(coefficients = c(1, 2, 3, 4)))
  expect_error(call_predict(bad))
  expect_identical(call_predict(small_model()), call_predict(small_model()))
  expect_identical(runif(3), expected)

  # A coercion warning turned into an error leaves through R's own jump.
  old_options <- options(warn = 2)
  on.exit(options(old_options), add = TRUE)
  out_of_range <- modifyList(small_model(), list(kernel_code = 1e10))
  expect_error(call_predict(out_of_range),
               "NAs introduced by coercion to integer range")
  options(old_options)
  expect_warning(out <- call_predict(out_of_range), "NAs introduced")
  # The code is NA: no kernel terms, so every prediction is the sign of -0.15.
  expect_identical(out$predictions, rep(-1, 4))
})

test_that("matrix products give the direct loop's decisions to rounding", {
  set.seed(12)
  sv <- matrix(round(rnorm(60 * 4), 1), 60, 4)
  sv[sv == 0.3] <- 0
  # Rows equal or nearly equal to support vectors (where a distance from
  # norms and a dot product cancels), rows with zeros, and many rows.
  x <- rbind(sv[1:5, ], sv[6:10, ] + 1e-9, matrix(rnorm(200 * 4), 200, 4))
  x[x > 1.5] <- 0
  for (code in 0:3) {
    args <- model_args(x, sv, rnorm(60), gamma = 0.3, poly_degree = 3,
                       kernel_offset = 0.5, bias = 0.2, kernel_code = code)
    direct <- call_decision(args)$decision
    for (threads in 1:2) {
      products <- call_decision(args, threads, products = TRUE)$decision
      expect_equal(products, direct, tolerance = 1e-13,
                   info = paste("kernel", code, "threads", threads))
    }
    expect_equal(direct, r_decision(args), tolerance = 1e-12)
  }
})

test_that("matrix products leave rows and dot products that are not finite to the direct loop", {
  # A NaN meets the zeros of the support vector only in a product; the
  # direct loop never forms 0 * NaN.
  x <- rbind(c(0, 5), c(NaN, 0), c(-1, 0), c(0, NaN))
  args <- model_args(x, rbind(c(1, 0)), 1, bias = 0, kernel_code = 0L)
  expect_identical(call_decision(args, 2L, products = TRUE)$decision,
                   c(0, NaN, -1, 0))
  # Dot products that overflow, for a kernel that keeps them and for the
  # radial one, whose distance is then summed over the rows.
  huge <- rbind(c(1e300, 1e300), c(1e300, -1e300), c(1, 2))
  for (code in c(0L, 2L)) {
    args <- model_args(huge, huge[c(1, 3), ], c(1, -1), gamma = 1e-300,
                       bias = 0, kernel_code = code)
    expect_identical(call_decision(args, 1L, products = TRUE),
                     call_decision(args), info = paste("kernel", code))
  }
})

# The named decision entry: rows and one model list.

# A matrix as the named entries' compressed rows.
compressed_rows <- function(m) {
  a <- csr_of(m)
  list(p = a$p, j = a$j, x = a$x, dim = dim(m))
}

decide <- function(x, model, threads = 1L, products = FALSE) {
  .Call("osmirR_osmirDecide", x, model, threads, products, PACKAGE = "osmirR")$decision
}

test_that("the decision entry is the kernel expansion, dense or compressed, on any thread count", {
  set.seed(3)
  sparse_values <- function(n, d) {
    v <- matrix(round(rnorm(n * d), 2), n, d)
    v[abs(v) < 0.5] <- 0
    v
  }
  sv <- sparse_values(12, 4)
  # More rows than one chunk of the core, so that three threads share them.
  x <- sparse_values(150, 4)
  n_sv <- c(4, 3, 5)
  class <- rep(1:3, n_sv)
  pair_coefs <- matrix(rnorm(24), 12, 2)
  for (code in 0:3) {
    kernel <- list(kernel = code, gamma = 0.3, degree = 2, coef0 = 0.5)
    k <- outer(seq_len(nrow(x)), seq_len(nrow(sv)), Vectorize(function(r, j) {
      r_kernel(x[r, ], sv[j, ], code, 0.3, 2, 0.5)
    }))
    two <- c(list(SV = sv, coefs = pair_coefs[, 1], rho = 0.2), kernel)
    pairs <- c(list(SV = sv, coefs = pair_coefs, rho = c(0.1, -0.2, 0.3),
                    nSV = n_sv), kernel)
    # Pair (a, b): a's coefficients against b in column b - 1, b's against a
    # in column a.
    expected_pairs <- sapply(list(c(1, 2), c(1, 3), c(2, 3)), function(ab) {
      a <- class == ab[1]
      b <- class == ab[2]
      k[, a, drop = FALSE] %*% pair_coefs[a, ab[2] - 1] +
        k[, b, drop = FALSE] %*% pair_coefs[b, ab[1]]
    }) - rep(c(0.1, -0.2, 0.3), each = nrow(x))
    cases <- list(list(model = two, expected = drop(k %*% pair_coefs[, 1]) - 0.2),
                  list(model = pairs, expected = expected_pairs))
    for (case in cases) {
      info <- sprintf("kernel %d, %s", code, if (is.null(case$model$nSV)) "two classes" else "pairs")
      dense <- decide(x, case$model)
      expect_equal(unname(dense), case$expected, tolerance = 1e-12, info = info)
      compressed_model <- modifyList(case$model, list(SV = compressed_rows(sv)))
      for (threads in c(1L, 3L)) {
        expect_identical(decide(x, case$model, threads), dense, info = info)
        expect_identical(decide(compressed_rows(x), compressed_model, threads), dense,
                         info = info)
        expect_identical(decide(x, compressed_model, threads), dense, info = info)
        expect_equal(decide(x, case$model, threads, products = TRUE), dense,
                     tolerance = 1e-13, info = info)
      }
    }
  }
})

test_that("the decision entry reads its model by name and says what is wrong with it", {
  model <- list(SV = support, coefs = c(0.7, -1.2, 0.4), rho = 0.15, kernel = 2L,
                gamma = 0.5, degree = 2, coef0 = 1)
  pairs <- modifyList(model, list(coefs = matrix(1, 3, 2), rho = c(0, 0.1, -0.1),
                                  nSV = c(1, 1, 1)))
  expect_identical(decide(new_rows, model[rev(names(model))]), decide(new_rows, model))
  cases <- list(
    list(c(model, cost = 1, list(2)), "^unknown model entries: cost, \\(unnamed\\)$"),
    list(model[c("SV", "coefs", "kernel", "gamma", "degree")],
         "^missing model entries: rho, coef0$"),
    list(c(model, rho = 1), "^model entries given twice: rho$"),
    list(c(model[-1], list(3)), "unknown model entries: \\(unnamed\\); missing model entries: SV$"),
    list(unlist(model[-1]), "^model must be a named list, not an object of type double$"),
    list(modifyList(model, list(rho = c(1, 2))), "^model entry `rho`: expecting a single value$"),
    list(modifyList(model, list(gamma = "wide")), "^model entry `gamma`: not compatible"),
    list(c(model, nSV = 3), "`nSV` goes with a matrix of coefficients"),
    list(pairs[names(pairs) != "nSV"], "^missing model entries: nSV$"),
    list(modifyList(pairs, list(nSV = c(1, 2, 1))), "`nSV` must add up to the rows of SV \\(3\\)"),
    list(modifyList(pairs, list(nSV = c(1, NA, 2))), "`nSV` must hold whole numbers"),
    list(modifyList(pairs, list(nSV = 3)), "at least two classes, not 1 class"),
    list(modifyList(pairs, list(rho = 0)), "`rho` must hold one bias per pair of classes \\(3\\), not 1"),
    list(modifyList(pairs, list(coefs = matrix(1, 3, 3))), "one column per other class \\(2 columns\\), not 3"),
    list(modifyList(pairs, list(coefs = matrix(1, 2, 2), nSV = c(1, 1, 1))),
         "one row per row of SV \\(3\\), not 2"),
    list(modifyList(model, list(SV = list(p = 0L, j = integer(), x = numeric()))),
         "^model entry `SV`: SV in compressed form lacks \"dim\"$"))
  for (case in cases) {
    expect_error(decide(new_rows, case[[1]]), case[[2]], info = case[[2]])
  }
  expect_error(decide(new_rows, model, threads = 0L),
               "^threads must be a whole number of at least 1, not 0$")
})

test_that("a decision inside a training's progress function changes neither", {
  d <- toy_problem(60L)
  model <- list(SV = d$x[1:5, ], coefs = c(0.5, -0.5, 0.3, -0.3, 0.1), rho = 0.1,
                kernel = 1L, gamma = 0.5, degree = 2, coef0 = 1)
  alone <- decide(d$x, model)
  inside <- list()
  settings <- entry_settings(epochs = 3L)
  set.seed(5)
  plain <- .Call("osmirR_osmirTrain", d$x, d$y, settings, NULL, PACKAGE = "osmirR")
  settings$progress <- function(...) inside[[length(inside) + 1L]] <<- decide(d$x, model, 2L)
  set.seed(5)
  watched <- .Call("osmirR_osmirTrain", d$x, d$y, settings, NULL, PACKAGE = "osmirR")
  expect_gt(length(inside), 0L)
  for (values in inside) expect_identical(values, alone)
  expect_identical(watched, plain)
})
