# Sparse input end to end: the Matrix and SparseM classes, the same model
# as from the dense matrix, prediction across dense and sparse, scaling
# without centring, wide data, files and the faults sparse input can have.

sparse_problem <- function(n = 120L, d = 25L, seed = 3L) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(n, d, 0.15)
  y <- factor(ifelse(as.vector(x %*% seq_len(d)) > 0, "pos", "neg"))
  list(x = x, dense = as.matrix(x), y = y)
}

fit_seeded <- function(x, y, ...) {
  set.seed(11)
  osmir(x, y, ...)
}

# The parts of two models that must agree bit for bit.
same_model <- function(a, b) {
  expect_identical(a$coefs, b$coefs)
  expect_identical(a$rho, b$rho)
  expect_identical(a$index, b$index)
  expect_identical(unname(as.matrix(a$SV)), unname(as.matrix(b$SV)))
}

test_that("every accepted sparse class gives the model of the dense matrix", {
  d <- sparse_problem()
  dense <- fit_seeded(d$dense, d$y, scale = FALSE)
  inputs <- list(
    dgCMatrix = d$x,
    dgRMatrix = methods::as(d$x, "RsparseMatrix"),
    dgTMatrix = methods::as(d$x, "TsparseMatrix")
  )
  if (requireNamespace("SparseM", quietly = TRUE)) {
    inputs$matrix.csr <- SparseM::as.matrix.csr(d$dense)
  }
  for (name in names(inputs)) {
    model <- fit_seeded(inputs[[name]], d$y, scale = FALSE)
    expect_true(model$sparse, label = name)
    expect_s4_class(model$SV, "dgRMatrix")
    same_model(model, dense)
    expect_identical(predict(model, d$x, type = "decision"),
                     predict(dense, d$dense, type = "decision"), label = name)
  }
})

test_that("dense and sparse newdata give the same decisions for either model", {
  d <- sparse_problem()
  for (kernel in c("radial", "linear", "polynomial")) {
    dense <- fit_seeded(d$dense, d$y, kernel = kernel, scale = FALSE)
    sparse <- fit_seeded(d$x, d$y, kernel = kernel, scale = FALSE)
    reference <- predict(dense, d$dense, type = "decision")
    expect_identical(predict(dense, d$x, type = "decision"), reference)
    expect_identical(predict(sparse, d$dense, type = "decision"), reference)
    expect_identical(predict(sparse, d$x), predict(dense, d$dense))
  }
  # A dense model that centres its columns makes sparse rows dense first.
  centred <- fit_seeded(d$dense, d$y)
  expect_equal(predict(centred, d$x, type = "decision"),
               predict(centred, d$dense, type = "decision"))
})

test_that("many classes train on sparse rows and match the dense model", {
  d <- sparse_problem(n = 150L)
  set.seed(5)
  y <- factor(sample(c("a", "b", "c"), 150L, replace = TRUE))
  y[as.vector(d$x %*% rep(1, ncol(d$x))) > 0.4] <- "a"
  sparse <- fit_seeded(d$x, y, scale = FALSE, probability = TRUE, cross = 3)
  dense <- fit_seeded(d$dense, y, scale = FALSE, probability = TRUE, cross = 3)
  same_model(sparse, dense)
  expect_identical(sparse$nSV, dense$nSV)
  expect_identical(sparse$probA, dense$probA)
  expect_identical(sparse$accuracies, dense$accuracies)
  expect_identical(predict(sparse, d$x, type = "prob"),
                   predict(dense, d$dense, type = "prob"))
  expect_identical(coef(fit_seeded(d$x, y, kernel = "linear", scale = FALSE)),
                   coef(fit_seeded(d$dense, y, kernel = "linear", scale = FALSE)))
})

test_that("scale = TRUE divides sparse columns by their spread without centring", {
  d <- sparse_problem()
  model <- fit_seeded(d$x, d$y, scale = TRUE)
  spread <- apply(d$dense, 2L, stats::sd)
  expect_equal(model$x.scale$columns, which(spread > 0))
  expect_equal(model$x.scale$scale, unname(spread[spread > 0]))
  # The same model as the dense matrix divided by those spreads.
  divided <- sweep(d$dense, 2L, spread, "/")
  reference <- fit_seeded(divided, d$y, scale = FALSE)
  expect_equal(model$coefs, reference$coefs)
  expect_equal(predict(model, d$x, type = "decision"),
               predict(reference, divided, type = "decision"))
  # predict() applies the stored spreads to dense newdata too.
  expect_equal(predict(model, d$dense, type = "decision"),
               predict(model, d$x, type = "decision"))
  # A constant column keeps its values; one logical per column is taken.
  x <- d$x
  x[, 1] <- 2
  partial <- fit_seeded(x, d$y, scale = c(FALSE, TRUE, rep(TRUE, ncol(x) - 2L)))
  expect_false(1L %in% partial$x.scale$columns)
  expect_false(1L %in% fit_seeded(x, d$y, scale = TRUE)$x.scale$columns)
})

test_that("newdata columns: for a sparse model fewer trailing columns are empty, extra ones must be", {
  d <- sparse_problem()
  model <- fit_seeded(d$x, d$y, scale = FALSE)
  narrow <- d$x[, 1:20]
  padded <- cbind(narrow, Matrix::Matrix(0, nrow(d$x), 5, sparse = TRUE))
  expect_identical(predict(model, narrow, type = "decision"),
                   predict(model, padded, type = "decision"))
  wide <- cbind(d$x, Matrix::Matrix(0, nrow(d$x), 3, sparse = TRUE))
  expect_identical(predict(model, wide, type = "decision"),
                   predict(model, d$x, type = "decision"))
  wide[2, 27] <- 1
  expect_error(predict(model, wide), "values in column 27, beyond the 25 columns")
  # Dense newdata keep the exact column count, and so does a dense model,
  # which would centre columns it took for empty.
  expect_error(predict(model, d$dense[, 1:20]), "must have 25 columns")
  dense <- fit_seeded(d$dense, d$y)
  expect_error(predict(dense, narrow), "must have 25 columns like the training data, not 20")
  expect_error(predict(dense, wide), "must have 25 columns like the training data, not 28")
  expect_error(osmir_continue(dense, narrow, d$y), "must have 25 columns")
  # Named columns are matched by name.
  named <- d$x
  colnames(named) <- paste0("t", seq_len(ncol(named)))
  by_name <- fit_seeded(named, d$y, scale = FALSE)
  expect_identical(predict(by_name, named[, rev(colnames(named))], type = "decision"),
                   predict(by_name, named, type = "decision"))
  expect_error(predict(by_name, named[, -3]), "lacks \"t3\"")
})

test_that("rows with NA in sparse newdata get NA", {
  d <- sparse_problem()
  model <- fit_seeded(d$x, d$y, scale = FALSE)
  new <- methods::as(d$x[1:6, ], "RsparseMatrix")
  new@x[new@p[3] + 1L] <- NA
  found <- predict(model, new)
  expect_true(is.na(found[[3]]))
  expect_identical(found[-3], predict(model, d$x[1:6, ])[-3])
})

test_that("a pattern matrix reads as ones", {
  d <- sparse_problem()
  pattern <- methods::as(d$x != 0, "nsparseMatrix")
  ones <- d$x
  ones@x[] <- 1
  same_model(fit_seeded(pattern, d$y, scale = FALSE),
             fit_seeded(ones, d$y, scale = FALSE))
})

test_that("sparse input faults stop with a plain error", {
  d <- sparse_problem()
  with_value <- function(v) {
    x <- d$x
    x[4, 2] <- v
    x
  }
  cases <- list(
    list(x = with_value(NA), pattern = "must not contain NA, NaN or Inf"),
    list(x = with_value(NaN), pattern = "is NaN"),
    list(x = with_value(Inf), pattern = "is Inf"),
    list(x = d$x[, 0], pattern = "at least one column"),
    list(x = d$x[0, ], pattern = "at least one row", y = factor(character()))
  )
  for (case in cases) {
    y <- if (is.null(case$y)) d$y else case$y
    expect_error(osmir(case$x, y, na.action = na.fail), case$pattern)
  }
  expect_error(osmir(with_value(NA), d$y, na.action = na.fail), "row 4, column 2 is NA")
  # A csr from SparseM with a repeated column in a row.
  bad <- SparseM::as.matrix.csr(d$dense)
  bad@ja[2] <- bad@ja[1]
  expect_error(osmir(bad, d$y), "two values in the same row and column")
})

test_that("hand-made sparse objects that break their class's rules are refused before any use", {
  d <- sparse_problem()
  sparse_model <- fit_seeded(d$x, d$y, scale = FALSE)
  dense_model <- fit_seeded(d$dense, d$y)
  edit <- function(x, name, value) {
    methods::slot(x, name, check = FALSE) <- value
    x
  }
  by_columns <- d$x
  by_rows <- methods::as(d$x, "RsparseMatrix")
  triplets <- methods::as(d$x, "TsparseMatrix")
  csr <- SparseM::as.matrix.csr(d$dense)
  n <- length(by_columns@x)
  cases <- list(
    "row far beyond" = edit(by_columns, "i", replace(by_columns@i, 2L, 5000000L)),
    "row -1" = edit(by_columns, "i", replace(by_columns@i, 2L, -1L)),
    "row NA" = edit(by_columns, "i", replace(by_columns@i, 2L, NA)),
    "rows as doubles" = edit(by_columns, "i", as.double(by_columns@i)),
    "offsets from 1" = edit(by_columns, "p", by_columns@p + 1L),
    "offsets past the end" = edit(by_columns, "p", replace(by_columns@p, 26L, n + 9L)),
    "offsets falling" = edit(by_columns, "p", replace(by_columns@p, 3L, 0L)),
    "a value short" = edit(by_columns, "x", by_columns@x[-1L]),
    "negative Dim" = edit(by_columns, "Dim", c(-120L, 25L)),
    "dgR column beyond" = edit(by_rows, "j", replace(by_rows@j, 1L, 99L)),
    "dgR offsets past the end" = edit(by_rows, "p", replace(by_rows@p, 121L, n + 1L)),
    "dgT rows short" = edit(triplets, "i", triplets@i[-1L]),
    "dgT column beyond" = edit(triplets, "j", replace(triplets@j, 3L, 25L)),
    "csr column beyond" = edit(csr, "ja", replace(csr@ja, 1L, 26L)),
    "csr column NA" = edit(csr, "ja", replace(csr@ja, 1L, NA)),
    "csr offsets from 0" = edit(csr, "ia", csr@ia - 1L),
    "csr offsets falling" = edit(csr, "ia", replace(csr@ia, 3L, 1L)),
    "csr offsets short" = edit(csr, "ia", csr@ia[-2L]),
    "csr a value short" = edit(csr, "ra", csr@ra[-1L]),
    "csr dimension NA" = edit(csr, "dimension", c(NA, 25L))
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    expect_error(osmir(x, d$y), "`x` is not a valid", label = name)
    expect_error(predict(sparse_model, x), "`newdata` is not a valid", label = name)
    expect_error(predict(dense_model, x), "`newdata` is not a valid", label = name)
  }
  expect_error(osmir(cases[["row far beyond"]], d$y),
               "`x` is not a valid dgCMatrix: 'i' slot has elements not in", fixed = TRUE)
  expect_error(osmir(cases[["csr column beyond"]], d$y),
               "`x` is not a valid matrix.csr: ja must hold column numbers from 1 to 25",
               fixed = TRUE)
  # The edited support vectors of a model are checked as well.
  broken <- sparse_model
  broken$SV <- edit(broken$SV, "j", replace(broken$SV@j, 1L, 1000L))
  expect_error(predict(broken, d$x), "The model's `SV` must have column numbers")
})

test_that("the compiled sparse entries refuse malformed compressed rows", {
  good <- list(p = c(0L, 2L, 3L), j = c(0L, 2L, 1L), x = c(1, 2, 3), ncol = 3L)
  call_with <- function(...) {
    a <- utils::modifyList(good, list(...))
    rows <- function(b) list(p = b$p, j = b$j, x = b$x, dim = c(length(b$p) - 1L, b$ncol))
    .Call("osmirR_osmirDecide", rows(a),
          list(SV = rows(good), coefs = c(1, -1), rho = 0, kernel = 2L, gamma = 0.5,
               degree = 3, coef0 = 0),
          1L, FALSE, PACKAGE = "osmirR")
  }
  expect_length(call_with()$decision, 2L)
  faults <- list(
    list(list(j = c(2L, 0L, 1L)), "out of increasing order in row 1"),
    list(list(j = c(0L, 0L, 1L)), "out of increasing order in row 1"),
    list(list(j = c(0L, 3L, 1L)), "outside 0 .. ncol - 1 in row 1"),
    list(list(p = c(1L, 2L, 3L)), "do not start at 0"),
    list(list(p = c(0L, 3L, 2L)), "decrease at row 2"),
    list(list(p = c(0L, 2L, 4L)), "end at 4"),
    list(list(x = c(1, 2)), "3 column indices for 2 values"),
    list(list(ncol = -1L), "number of columns")
  )
  for (fault in faults) {
    expect_error(do.call(call_with, fault[[1]]), fault[[2]], fixed = TRUE)
  }
})

test_that("a file reads to the matrix and labels it holds", {
  file <- test_path("fixtures", "small.svm")
  data <- read_svmlight(file)
  expected <- matrix(0, 4, 5)
  expected[1, c(1, 4)] <- c(0.5, -2)
  expected[2, c(2, 3, 5)] <- c(1.25, 3, 1e-3)
  expected[4, c(1, 5)] <- c(-1, 7)
  expect_s4_class(data$x, "dgRMatrix")
  expect_identical(as.matrix(data$x), expected)
  expect_identical(data$y, c(1, -1, 1, -1))
  expect_identical(dim(read_svmlight(file, ncol = 8)$x), c(4L, 8L))
  expect_error(read_svmlight(file, ncol = 3), "values in column 5")
  # Trained from the file, the model is that of the same dense matrix.
  same_model(fit_seeded(data$x, data$y, scale = FALSE, gamma = 0.5),
             fit_seeded(expected, data$y, scale = FALSE, gamma = 0.5))
})

test_that("wide sparse data train and keep a model of their nonzeros", {
  set.seed(8)
  n <- 2000L
  columns <- 1e6L
  per_row <- 50L
  rows <- rep(seq_len(n), each = per_row)
  cols <- sample.int(columns, n * per_row, replace = TRUE)
  x <- Matrix::sparseMatrix(i = rows, j = cols, x = 1, dims = c(n, columns))
  y <- ifelse(seq_len(n) %% 2L == 0L, 1, -1)
  # A few signal columns tell the classes apart.
  x[cbind(which(y > 0), 7L)] <- 3
  model <- fit_seeded(x, y, kernel = "linear")
  expect_identical(model$n.columns, columns)
  expect_s4_class(model$SV, "dgRMatrix")
  # The model grows with the support vectors' values, not the columns.
  expect_lt(as.numeric(utils::object.size(model)),
            40 * (length(model$SV@x) + model$tot.nSV) + 2e5)
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  saveRDS(model, file)
  expect_lt(file.size(file), 1e6)
  restored <- readRDS(file)
  expect_identical(predict(restored, x[1:50, ], type = "decision"),
                   predict(model, x[1:50, ], type = "decision"))
  expect_gt(mean(predict(restored, x) == y), 0.9)
})

test_that("a sparse model continues and streams as the dense model does", {
  d <- sparse_problem(n = 180L)
  set.seed(5)
  three <- factor(sample(c("a", "b", "c"), 180L, replace = TRUE))
  three[as.vector(d$x %*% rep(1, ncol(d$x))) > 0.4] <- "a"
  old <- 1:120
  new <- 121:180
  seeded <- function(expr) {
    set.seed(21)
    expr
  }
  for (y in list(d$y, three)) {
    k <- nlevels(y)
    dense <- fit_seeded(d$dense[old, ], y[old], scale = FALSE)
    sparse <- fit_seeded(d$x[old, ], y[old], scale = FALSE)
    reference <- seeded(osmir_continue(dense, d$dense[new, ], y[new]))
    # Sparse or dense new rows, into a sparse or a dense model.
    continued <- list(
      sparse = seeded(osmir_continue(sparse, d$x[new, ], y[new])),
      "sparse, dense rows" = seeded(osmir_continue(sparse, d$dense[new, ], y[new])),
      "dense, sparse rows" = seeded(osmir_continue(dense, d$x[new, ], y[new])))
    for (name in names(continued)) {
      model <- continued[[name]]
      label <- sprintf("%d classes, %s", k, name)
      same_model(model, reference)
      expect_identical(model$gradients, reference$gradients, label = label)
      expect_identical(model$kernel_evaluations, reference$kernel_evaluations,
                       label = label)
      expect_identical(model$nobs, 180L, label = label)
    }
    expect_s4_class(continued$sparse$SV, "dgRMatrix")
    expect_true(continued$sparse$sparse)
    expect_identical(predict(continued$sparse, d$x, type = "decision"),
                     predict(reference, d$dense, type = "decision"))
    # A stream of sparse chunks, finished over its support vectors.
    chunks <- lapply(list(1:60, 61:120, 121:180), function(rows) {
      list(x = d$x[rows, ], y = y[rows])
    })
    dense_chunks <- lapply(chunks, function(chunk) {
      list(x = as.matrix(chunk$x), y = chunk$y)
    })
    streamed <- seeded(osmir_stream(chunks, scale = FALSE))
    dense_streamed <- seeded(osmir_stream(dense_chunks, scale = FALSE))
    expect_s4_class(streamed$SV, "dgRMatrix")
    expect_identical(streamed$chunks, 3L)
    expect_identical(streamed$coefs, dense_streamed$coefs)
    expect_identical(streamed$rho, dense_streamed$rho)
    expect_identical(unname(as.matrix(streamed$SV)), unname(dense_streamed$SV))
  }
  # The model's spreads scale the new rows, whatever their form.
  scaled <- fit_seeded(d$x[old, ], d$y[old], scale = TRUE)
  by_sparse <- seeded(osmir_continue(scaled, d$x[new, ], d$y[new]))
  by_dense <- seeded(osmir_continue(scaled, d$dense[new, ], d$y[new]))
  same_model(by_sparse, by_dense)
  expect_identical(by_sparse$x.scale, scaled$x.scale)
  # New rows with a value beyond the training columns, or one that is no
  # number, are refused.
  wide <- cbind(d$x[new, ], Matrix::Matrix(1, length(new), 1, sparse = TRUE))
  expect_error(osmir_continue(sparse, wide, d$y[new]),
               "values in column 26, beyond the 25 columns")
  missing_value <- d$x[new, ]
  missing_value[2, 3] <- NA
  expect_error(osmir_continue(sparse, missing_value, d$y[new]),
               "must not contain NA, NaN or Inf; row 2, column 3 is NA")
})

test_that("sparse training counts kernel values and gives one model for any thread count", {
  d <- sparse_problem(n = 400L, d = 40L)
  one <- fit_seeded(d$x, d$y, threads = 1L, scale = FALSE)
  two <- fit_seeded(d$x, d$y, threads = 2L, scale = FALSE)
  same_model(two, one)
  expect_identical(two$gradients, one$gradients)
  expect_gt(one$kernel_evaluations, 0)
  expect_identical(two$kernel_evaluations, one$kernel_evaluations)
  expect_identical(one$kernel_evaluations,
                   fit_seeded(d$dense, d$y, threads = 1L, scale = FALSE)$kernel_evaluations)
  # The online calibration needs the first pass's values, sparse or dense.
  online <- fit_seeded(d$x, d$y, scale = FALSE, probability = TRUE,
                       calibration = "online", threads = 2L)
  dense_online <- fit_seeded(d$dense, d$y, scale = FALSE, probability = TRUE,
                             calibration = "online", threads = 1L)
  expect_identical(online$probA, dense_online$probA)
  expect_identical(online$probB, dense_online$probB)
})

test_that("sparse newdata is predicted in blocks of rows like one call", {
  set.seed(8)
  x <- Matrix::rsparsematrix(2400L, 20L, 0.3)
  y <- factor(sample(c("a", "b", "c"), 2400L, replace = TRUE))
  # At this cost nearly every row is a support vector, so that the rows
  # below fill several blocks.
  for (labels in list(y == "a", y)) {
    model <- fit_seeded(x, labels, cost = 0.01, scale = FALSE)
    rows <- osmirR:::csr_parts(x)
    expect_gt(length(osmirR:::row_blocks(nrow(x), nrow(model$SV))), 1L)
    whole <- osmirR:::scaled_decisions(model, rows)
    blocked <- predict(model, x, type = "decision")
    if (is.matrix(whole)) dimnames(whole) <- dimnames(blocked)
    expect_identical(blocked, whole)
  }
})

test_that("sparse dot products scatter or merge to the same model, also with signed zeros", {
  # Narrow rows take the scatter arrays; the same values spread over more
  # than 2^20 columns (same order of columns) take the merge.
  set.seed(12)
  n <- 700L
  d <- 30L
  x <- Matrix::rsparsematrix(n, d, 0.12)
  zeros <- sample(length(x@x), 60L)
  x@x[zeros] <- rep(c(0, -0), 30L)
  y <- factor(ifelse(as.vector(x %*% seq_len(d)) > 0, "pos", "neg"))
  spread <- function(m, by = 40000L) {
    t <- methods::as(m, "TsparseMatrix")
    Matrix::sparseMatrix(i = t@i + 1L, j = t@j * by + 1L, x = t@x,
                         dims = c(nrow(m), (ncol(m) - 1L) * by + 1L), repr = "C")
  }
  wide <- spread(x)
  expect_gt(ncol(wide), 2^20)
  expect_identical(length(wide@x), length(x@x))
  new <- 1:200
  for (kernel in c("radial", "linear")) {
    narrow_one <- fit_seeded(x, y, kernel = kernel, gamma = 0.5, scale = FALSE,
                             threads = 1L)
    narrow_two <- fit_seeded(x, y, kernel = kernel, gamma = 0.5, scale = FALSE,
                             threads = 2L)
    merged <- fit_seeded(wide, y, kernel = kernel, gamma = 0.5, scale = FALSE,
                         threads = 1L)
    expect_identical(narrow_two$coefs, narrow_one$coefs)
    expect_identical(narrow_two$rho, narrow_one$rho)
    expect_identical(merged$coefs, narrow_one$coefs)
    expect_identical(merged$rho, narrow_one$rho)
    expect_identical(merged$index, narrow_one$index)
    reference <- predict(narrow_one, x[new, ], type = "decision", threads = 1L)
    expect_identical(predict(narrow_one, x[new, ], type = "decision", threads = 2L),
                     reference)
    expect_identical(predict(merged, wide[new, ], type = "decision", threads = 1L),
                     reference)
  }
})
