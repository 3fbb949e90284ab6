# Sparse data: the Matrix package's sparse matrices and SparseM's
# matrix.csr as compressed sparse rows, never made dense. Inside the
# package the rows travel as an "osmir_csr" list: p (nrow + 1 offsets from
# 0), j (0-based columns, increasing within a row), x (the values), dim and
# colnames. Training and prediction hand these arrays to the compiled core
# as they are; a row subset (one pair of classes, one fold) is taken on
# them. A sparse model keeps its support vectors as a Matrix dgRMatrix and
# its scaling as the spread of the columns it scales, so that neither
# grows with the number of columns.

is_sparse_data <- function(x) {
  # Both sparse classes are S4: the S4 test keeps dense rows off the slower
  # class search.
  inherits(x, "osmir_csr") || (isS4(x) && (methods::is(x, "sparseMatrix") ||
                                             methods::is(x, "matrix.csr")))
}

need_matrix_package <- function() {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    fail("Sparse data need the Matrix package: install.packages(\"Matrix\").")
  }
}

new_csr <- function(p, j, x, dim, colnames = NULL) {
  structure(list(p = as.integer(p), j = as.integer(j), x = as.double(x),
                 dim = as.integer(dim), colnames = colnames),
            class = "osmir_csr")
}

dim.osmir_csr <- function(x) x$dim

`[.osmir_csr` <- function(x, i, j, ..., drop = FALSE) {
  if (!missing(j)) {
    stop("sparse rows are subset by rows only", call. = FALSE)
  }
  csr_rows(x, i)
}

# The rows `rows` (1-based positions, or a logical vector) of a csr, in
# that order, in time and memory of their values.
csr_rows <- function(a, rows) {
  if (is.logical(rows)) {
    rows <- which(rows)
  }
  starts <- a$p[rows]
  lengths <- a$p[rows + 1L] - starts
  total <- sum(lengths)
  # Position of every kept value in the old arrays (1-based).
  at <- seq_len(total) + rep(starts - c(0L, cumsum(lengths)[-length(lengths)]),
                             lengths)
  if (length(rows) == 0L) at <- integer()
  new_csr(c(0L, cumsum(lengths)), a$j[at], a$x[at], c(length(rows), a$dim[[2L]]),
          a$colnames)
}

# Sparse data of any accepted class as a csr. Matrix objects are coerced
# within Matrix (compressed to compressed, never through a dense matrix): a
# pattern matrix (ngCMatrix and the like) reads as ones, a logical one as 1
# and 0, a symmetric or triangular one as the general matrix it stands for.
# `name` names the argument in messages.
as_csr <- function(x, name) {
  if (inherits(x, "osmir_csr")) {
    return(x)
  }
  check_sparse_object(x, name)
  if (methods::is(x, "matrix.csr")) {
    n <- x@dimension[[1L]]
    p <- x@ia - 1L
    j <- x@ja - 1L
    values <- x@ra
    # Within a row the columns must increase; SparseM normally keeps them so.
    rows <- rep.int(seq_len(n), diff(p))
    if (length(j) > 1L && any(diff(j) <= 0L & diff(rows) == 0L)) {
      sorted <- order(rows, j)
      j <- j[sorted]
      values <- values[sorted]
      if (any(diff(j) == 0L & diff(rows[sorted]) == 0L)) {
        fail(sprintf("`%s` holds two values in the same row and column.", name))
      }
    }
    return(new_csr(p, j, values, x@dimension))
  }
  need_matrix_package()
  converted <- tryCatch({
    x <- methods::as(x, "dMatrix")
    x <- methods::as(x, "generalMatrix")
    methods::as(x, "RsparseMatrix")
  }, error = function(e) {
    fail(sprintf("`%s` is a %s that osmirR cannot read as a sparse numeric matrix: %s",
                 name, class(x)[[1L]], conditionMessage(e)))
  })
  new_csr(converted@p, converted@j, converted@x, converted@Dim,
          converted@Dimnames[[2L]])
}

# A sparse matrix made by hand (new(..., check = FALSE), edited slots) may
# break what the code of Matrix and of this package takes for granted, an
# index within the dimensions above all, and a coercion would then read
# outside its arrays. So every one is checked first, in time of its
# values: a Matrix object by its class's own validity checks, a SparseM
# matrix.csr here (SparseM's own check stumbles over NA and refuses an
# empty matrix).
check_sparse_object <- function(x, name) {
  if (inherits(x, "osmir_csr")) {
    return(invisible())
  }
  problem <- if (methods::is(x, "matrix.csr")) {
    tryCatch(matrix_csr_problem(x), error = conditionMessage)
  } else {
    valid <- tryCatch(methods::validObject(x, test = TRUE),
                      error = conditionMessage)
    if (!isTRUE(valid)) valid[[1L]]
  }
  if (!is.null(problem)) {
    fail(sprintf("`%s` is not a valid %s: %s.", name, class(x)[[1L]],
                 sub("[.]$", "", problem)))
  }
}

# What is wrong with a matrix.csr's slots, or NULL.
matrix_csr_problem <- function(x) {
  dimension <- x@dimension
  ra <- x@ra
  ja <- x@ja
  ia <- x@ia
  if (!is.integer(dimension) || length(dimension) != 2L || anyNA(dimension) ||
      any(dimension < 0L)) {
    return("its dimension must be two whole numbers of at least 0")
  }
  if (!is.numeric(ra) || !is.integer(ja) || !is.integer(ia)) {
    return("its slots ra, ja and ia must be numeric, integer and integer")
  }
  if (length(ia) != dimension[[1L]] + 1) {
    return(sprintf("ia has %d elements for %d rows; it needs one more than the rows",
                   length(ia), dimension[[1L]]))
  }
  if (anyNA(ia) || ia[[1L]] != 1L || any(diff(ia) < 0L)) {
    return("ia must start at 1 and never decrease")
  }
  if (length(ja) != length(ra) || ia[[length(ia)]] != length(ra) + 1) {
    return(sprintf("ja has %d elements and ra %d, and ia ends at %d; all must agree",
                   length(ja), length(ra), ia[[length(ia)]]))
  }
  if (anyNA(ja) || any(ja < 1L | ja > dimension[[2L]])) {
    return(sprintf("ja must hold column numbers from 1 to %d", dimension[[2L]]))
  }
  NULL
}

# The rows of a, then those of b (of a's width), as one csr without
# column names.
csr_rbind <- function(a, b) {
  new_csr(c(a$p, b$p[-1L] + a$p[[length(a$p)]]), c(a$j, b$j), c(a$x, b$x),
          c(a$dim[[1L]] + b$dim[[1L]], a$dim[[2L]]))
}

# A dense matrix as a csr, scanned column by column, for a model or rows
# that meet sparse ones.
dense_to_csr <- function(x) {
  nonzero <- which(x != 0 | is.na(x), arr.ind = TRUE)
  nonzero <- nonzero[order(nonzero[, 1L], nonzero[, 2L]), , drop = FALSE]
  counts <- tabulate(nonzero[, 1L], nbins = nrow(x))
  new_csr(c(0L, cumsum(counts)), nonzero[, 2L] - 1L, x[nonzero], dim(x),
          colnames(x))
}

# A csr of any of the forms a model or the data may take: a csr, a Matrix
# sparse matrix or a dense matrix.
csr_parts <- function(x, name = "x") {
  if (is.matrix(x)) dense_to_csr(x) else as_csr(x, name)
}

# A csr as a dense matrix, for a dense model that centres its columns.
csr_to_dense <- function(a) {
  dense <- matrix(0, a$dim[[1L]], a$dim[[2L]])
  rows <- rep.int(seq_len(a$dim[[1L]]), diff(a$p))
  dense[cbind(rows, a$j + 1L)] <- a$x
  dense
}

# The support vectors of a sparse model, as the model stores them.
csr_to_matrix <- function(a) {
  need_matrix_package()
  methods::new("dgRMatrix", p = a$p, j = a$j, x = a$x, Dim = a$dim,
               Dimnames = list(NULL, a$colnames))
}

# The first stored value that is NA, NaN or infinite, as "row r, column c
# is v" text, or NULL.
csr_first_non_finite <- function(a) {
  bad <- which(!is.finite(a$x))
  if (length(bad) == 0L) {
    return(NULL)
  }
  k <- bad[[1L]]
  sprintf("row %d, column %d is %s", findInterval(k - 1L, a$p), a$j[[k]] + 1L,
          format(a$x[[k]]))
}

# Which rows hold a stored value that is not finite.
csr_complete_rows <- function(a) {
  complete <- rep(TRUE, a$dim[[1L]])
  bad <- which(!is.finite(a$x))
  complete[findInterval(bad - 1L, a$p)] <- FALSE
  complete
}

# Spread-only scaling of sparse rows: each scaled column is divided by its
# standard deviation over all rows (zeros included), and nothing is
# centred, which would fill in the zeros. Columns without spread (all zero
# or constant) stay as they are. Only the columns scaled are stored, as
# 1-based `columns` and their `scale`.
csr_scaling <- function(a, scaled) {
  n <- a$dim[[1L]]
  none <- list(columns = integer(), scale = double())
  if (n < 2L || !any(scaled)) {
    return(none)
  }
  column <- a$j + 1L
  keep <- if (length(scaled) == 1L) rep(TRUE, length(column)) else scaled[column]
  column <- column[keep]
  values <- a$x[keep]
  if (length(values) == 0L) {
    return(none)
  }
  present <- sort(unique(column))
  at <- match(column, present)
  count <- tabulate(at, nbins = length(present))
  mean <- as.vector(rowsum(values, at, reorder = TRUE)) / n
  # Sum of squared deviations: stored values, then the zeros.
  deviation <- as.vector(rowsum((values - mean[at])^2, at, reorder = TRUE)) +
    (n - count) * mean^2
  spread <- sqrt(deviation / (n - 1L))
  useful <- is.finite(spread) & spread > 0
  list(columns = present[useful], scale = spread[useful])
}

# The csr with every scaled column divided by its scale.
apply_csr_scaling <- function(a, x_scale) {
  if (length(x_scale$columns) == 0L || length(a$x) == 0L) {
    return(a)
  }
  at <- match(a$j + 1L, x_scale$columns)
  scaled <- !is.na(at)
  a$x[scaled] <- a$x[scaled] / x_scale$scale[at[scaled]]
  a
}

# New sparse rows in the model's columns. For a sparse model fewer columns
# are read as the missing trailing columns being empty (as a file read
# without them gives), more are accepted only when those columns hold no
# value. A dense model takes sparse rows by the rule it has for dense ones,
# exactly its column count: it may centre its columns, and a column left
# out would be taken for zeros and then centred into values. By name when
# both sides name their columns.
csr_model_columns <- function(object, newdata, width) {
  check_sparse_object(newdata, "newdata")
  training <- object$columns
  given <- colnames(newdata)
  if (methods::is(newdata, "Matrix") && !is.null(training) && !is.null(given) &&
      all(nzchar(training)) && !anyDuplicated(training)) {
    missing_columns <- setdiff(training, given)
    if (length(missing_columns) > 0L) {
      fail(sprintf("`newdata` must have the training columns %s; it lacks %s.",
                   quoted_list(training), quoted_list(missing_columns)))
    }
    newdata <- newdata[, match(training, given), drop = FALSE]
  }
  a <- as_csr(newdata, "newdata")
  d <- a$dim[[2L]]
  if (!isTRUE(object$sparse) && d != width) {
    fail(sprintf("`newdata` must have %d column%s like the training data, not %d.",
                 width, if (width == 1L) "" else "s", d))
  }
  if (d > width) {
    beyond <- a$j >= width
    if (any(beyond)) {
      fail(sprintf(paste("`newdata` has values in column %d, beyond the %d",
                         "column%s of the training data."),
                   min(a$j[beyond]) + 1L, width, if (width == 1L) "" else "s"))
    }
  }
  a$dim[[2L]] <- width
  a$colnames <- NULL
  a
}
