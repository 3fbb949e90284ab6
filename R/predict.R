# Prediction: new data are brought into the model's columns (through the
# terms for a formula model), scaled as the training data were, and handed
# to the compiled core with the kernel exactly as training used it. Rows
# with NA, NaN or Inf get NA instead of a made-up class.

predict.osmir <- function(object, newdata, type = c("class", "decision", "prob"),
                          ..., threads = NULL) {
  type <- check_choice(type, c("class", "decision", "prob"), "type")
  if (missing(newdata) || is.null(newdata)) {
    fail("`newdata` is missing: give the data to classify, as a matrix or a data frame.")
  }
  check_no_extra_arguments(match.call(expand.dots = FALSE)$...,
                           where = "predict()", unnamed_ok = TRUE)
  threads <- resolve_threads(threads)
  if (is_job_model(object)) {
    return(predict_job(object, newdata, type, threads))
  }
  if (type == "prob" && !isTRUE(object$probability)) {
    fail(paste("This model has no probability model: train it with",
               "`probability = TRUE` to get `type = \"prob\"`."))
  }
  x <- model_columns(object, newdata)
  names_out <- output_names(newdata, nrow(x))

  k <- length(object$levels)
  complete <- if (inherits(x, "osmir_csr")) {
    csr_complete_rows(x)
  } else {
    rowSums(!is.finite(x)) == 0L
  }
  values <- if (k == 2L) {
    rep(NA_real_, nrow(x))
  } else {
    matrix(NA_real_, nrow(x), k * (k - 1L) / 2L,
           dimnames = list(NULL, pair_names(object$levels)))
  }
  if (any(complete)) {
    # Classes come from the decision values, not from the core's signs,
    # which would count a decision that is no number as -1.
    found <- osmir_kernel_expansion(object, x[complete, , drop = FALSE],
                                    decision = TRUE, threads = threads)
    if (k == 2L) values[complete] <- found else values[complete, ] <- found
  }
  # A decision that is no number (the kernel overflowed) is as unknown as
  # that of a row with NA.
  values[is.nan(values)] <- NA_real_
  if (type == "decision") {
    if (k == 2L) names(values) <- names_out else rownames(values) <- names_out
    return(values)
  }
  if (type == "prob") {
    probabilities <- class_probabilities(values, object$probA, object$probB, k)
    dimnames(probabilities) <- list(names_out, as.character(object$levels))
    return(probabilities)
  }
  result <- labels_from_classes(object, classes_from_decisions(values, k))
  names(result) <- names_out
  result
}

# Decision values (or, for two classes, their signs) of unscaled rows in
# the model's columns on `threads` threads. All rows must be finite. Large
# predictions run in blocks of rows, so that an interrupt ends them
# between blocks, within a fraction of a second.
osmir_kernel_expansion <- function(object, x, decision, threads = 1L) {
  check_model(object)
  x <- scale_new_rows(object, x)
  blocks <- row_blocks(nrow(x), nrow(object$SV), threads = threads)
  if (length(blocks) == 1L) {
    return(expand_rows(object, x, decision, threads))
  }
  parts <- with_progress_steps(length(blocks), function(step) {
    parts <- vector("list", length(blocks))
    for (b in seq_along(blocks)) {
      parts[[b]] <- expand_rows(object, x[blocks[[b]], , drop = FALSE],
                                decision, threads)
      step()
    }
    parts
  })
  if (is.matrix(parts[[1L]])) do.call(rbind, parts) else unlist(parts)
}

# Row ranges of about `values` kernel values per thread each against
# `n_sv` support vectors (one block when everything fits in one), so that
# a block takes about as long on any number of threads. Blocks are whole
# multiples of the core's chunks of 64 rows, so a row meets the same
# neighbours in a chunk whatever the thread count.
row_blocks <- function(n_rows, n_sv, values = 2e6, threads = 1L) {
  chunk <- 64L
  size <- max(256, values * min(threads, max_threads) / max(1L, n_sv))
  size <- as.integer(min(ceiling(size / chunk) * chunk, 2^30))
  if (n_rows <= size) {
    return(list(seq_len(n_rows)))
  }
  starts <- seq.int(1L, n_rows, by = size)
  lapply(starts, function(first) first:min(n_rows, first + size - 1L))
}

expand_rows <- function(object, x, decision, threads = 1L) {
  if (decision || length(object$levels) > 2L || inherits(x, "osmir_csr")) {
    return(scaled_decisions(object, x, threads))
  }
  result <- run_core(function() {
    native_predict(x, object$SV, object$coefs,
                   object$gamma, object$degree, object$coef0, object$rho,
                   osmir_code("kernel", object$kernel), FALSE)
  }, "Prediction")
  result$predictions
}

# Whether dense rows take their kernel values' dot products from matrix
# products through R's BLAS (option osmirR.blas, off by default). With
# R's reference BLAS the direct loop is faster; an optimised BLAS that
# runs each product on one thread is faster than the loop, one that
# starts threads of its own inside ours much slower (bench/predict.md).
blas_products <- function() {
  use <- getOption("osmirR.blas", FALSE)
  if (!is.logical(use) || length(use) != 1L || is.na(use)) {
    fail(sprintf("The option `osmirR.blas` must be TRUE or FALSE, not %s.",
                 describe_value(use)))
  }
  use
}

# New rows in the model's columns scaled as the training rows were. Rows
# meeting a sparse model become sparse; sparse rows stay sparse, unless the
# model (trained on dense data) centres its columns: centred rows are dense
# by nature, so they are made dense.
scale_new_rows <- function(object, x) {
  if (isTRUE(object$sparse)) {
    return(apply_csr_scaling(csr_parts(x), object$x.scale))
  }
  if (!inherits(x, "osmir_csr")) {
    return(apply_scaling(x, object$x.scale))
  }
  if (any(object$x.scale$center != 0)) {
    return(apply_scaling(csr_to_dense(x), object$x.scale))
  }
  scaled <- which(object$x.scale$scale != 1)
  apply_csr_scaling(x, list(columns = scaled,
                            scale = unname(object$x.scale$scale[scaled])))
}

# The number of columns the model was trained on.
model_width <- function(object) {
  if (isTRUE(object$sparse)) object$n.columns else length(object$x.scale$center)
}

# The classes of the class numbers (positions in the levels), in the type
# of the training labels, NA where the number is NA.
labels_from_classes <- function(object, index) {
  levels <- object$levels
  switch(object$y.type,
    factor = factor(levels[index], levels = levels),
    ordered = factor(levels[index], levels = levels, ordered = TRUE),
    character = as.character(levels[index]),
    logical = levels[index],
    levels[index]
  )
}

output_names <- function(newdata, n_rows) {
  if (is.data.frame(newdata)) {
    if (.row_names_info(newdata) > 0L) row.names(newdata) else NULL
  } else if (is.matrix(newdata) || methods::is(newdata, "Matrix")) {
    rownames(newdata)
  } else {
    NULL
  }
}

# The new data as a double matrix with the training columns in training
# order.
model_columns <- function(object, newdata) {
  if (!is.null(object$terms)) {
    return(formula_columns(object, newdata))
  }
  if (is_sparse_data(newdata)) {
    return(csr_model_columns(object, newdata, model_width(object)))
  }
  if (!is.data.frame(newdata) && !is.matrix(newdata)) {
    check_numeric_data(newdata, "newdata")
  }
  training <- object$columns
  given <- colnames(newdata)
  # Columns are matched by name only when the training names tell the
  # columns apart; other columns of `newdata` are left out.
  by_name <- !is.null(training) && !is.null(given) &&
    all(nzchar(training)) && !anyDuplicated(training)
  if (by_name) {
    missing_columns <- setdiff(training, given)
    if (length(missing_columns) > 0L) {
      fail(sprintf("`newdata` must have the training columns %s; it lacks %s.",
                   quoted_list(training), quoted_list(missing_columns)))
    }
    repeated <- intersect(training, given[duplicated(given)])
    if (length(repeated) > 0L) {
      fail(sprintf("`newdata` must have each training column once; it repeats %s.",
                   quoted_list(repeated)))
    }
    newdata <- newdata[, training, drop = FALSE]
  }
  check_numeric_data(newdata, "newdata")
  x <- as_double_matrix(newdata)
  n_training <- model_width(object)
  if (ncol(x) != n_training) {
    fail(sprintf("`newdata` must have %d column%s like the training data, not %d.",
                 n_training, if (n_training == 1L) "" else "s", ncol(x)))
  }
  x
}

quoted_list <- function(names) {
  shown <- utils::head(names, 10L)
  text <- paste0("\"", shown, "\"", collapse = ", ")
  if (length(names) > length(shown)) paste0(text, ", ...") else text
}

formula_columns <- function(object, newdata) {
  if (is.matrix(newdata)) {
    newdata <- as.data.frame(newdata)
  }
  if (!is.data.frame(newdata)) {
    fail(sprintf("`newdata` must be a data frame or a matrix with the model's variables, not %s.",
                 describe_value(newdata)))
  }
  terms <- stats::delete.response(object$terms)
  needed <- all.vars(terms)
  environment <- environment(object$terms)
  if (is.null(environment)) {
    environment <- globalenv()
  }
  absent <- needed[!needed %in% names(newdata) &
                     !vapply(needed, exists, logical(1), envir = environment)]
  if (length(absent) > 0L) {
    fail(sprintf("`newdata` lacks the variable%s %s that the model's formula uses.",
                 if (length(absent) > 1L) "s" else "", quoted_list(absent)))
  }
  does_not_fit <- function(e) {
    fail(sprintf("`newdata` does not fit the model's formula: %s",
                 conditionMessage(e)))
  }
  frame <- tryCatch(
    stats::model.frame(terms, newdata, na.action = stats::na.pass),
    error = does_not_fit
  )
  frame <- training_levels(object, frame)
  classes <- attr(terms, "dataClasses")
  if (!is.null(classes)) {
    tryCatch(stats::.checkMFClasses(classes, frame), error = does_not_fit)
  }
  x <- stats::model.matrix(terms, frame, contrasts.arg = object$contrasts)
  if (!identical(colnames(x), object$columns)) {
    fail(sprintf("`newdata` gives the columns %s, not the training columns %s.",
                 quoted_list(colnames(x)), quoted_list(object$columns)))
  }
  as_double_matrix(x)
}

# The factors of a new model frame with the levels training used, so that
# they expand to the training columns. A level that the training factor
# declared but no training row had turns into NA, with a warning: the model
# knows nothing of it. A level the training factor did not declare is an
# error. Variables that are neither factors nor text are left to the class
# check.
training_levels <- function(object, frame) {
  unseen_rows <- rep(FALSE, nrow(frame))
  unseen_text <- character()
  for (name in names(object$xlevels)) {
    value <- frame[[name]]
    used <- object$xlevels[[name]]
    if (is.null(used) || !(is.factor(value) || is.character(value))) {
      next
    }
    declared <- object$xlevels.all[[name]]
    if (is.null(declared)) {
      declared <- used
    }
    text <- as.character(value)
    unseen <- !is.na(text) & !text %in% used
    unknown <- unique(text[unseen & !text %in% declared])
    if (length(unknown) > 0L) {
      fail(sprintf("`newdata` has the level%s %s of `%s` that the training data did not have.",
                   if (length(unknown) > 1L) "s" else "", quoted_list(unknown), name))
    }
    if (any(unseen)) {
      unseen_rows <- unseen_rows | unseen
      unseen_text <- c(unseen_text, sprintf("`%s` %s", name,
                                            quoted_list(unique(text[unseen]))))
    }
    frame[[name]] <- factor(text, levels = used, ordered = is.ordered(value))
  }
  if (any(unseen_rows)) {
    n <- sum(unseen_rows)
    warning(sprintf("%d row%s of `newdata` %s NA: no training row had %s.",
                    n, if (n > 1L) "s" else "", if (n > 1L) "get" else "gets",
                    paste(unseen_text, collapse = " or ")),
            call. = FALSE)
  }
  frame
}

# A model altered by hand must not send inconsistent shapes to the core.
check_model <- function(object) {
  sv <- object$SV
  k <- length(object$levels)
  sparse <- isTRUE(object$sparse)
  sparse_sv <- sparse && methods::is(sv, "dgRMatrix")
  n_sv <- if (is.matrix(sv) || sparse_sv) nrow(sv) else NA
  width <- model_width(object)
  problem <- if (sparse && !sparse_sv) {
    "`SV` of a sparse model is not a dgRMatrix"
  } else if (!sparse && (!is.matrix(sv) || !is.double(sv))) {
    "`SV` is not a numeric matrix"
  } else if (k < 2L) {
    "`levels` does not hold two or more classes"
  } else if (k == 2L && (!is.double(object$coefs) || !is.null(dim(object$coefs)) ||
                         n_sv != length(object$coefs))) {
    "`coefs` does not have one value per row of `SV`"
  } else if (k > 2L && (!is.matrix(object$coefs) || !is.double(object$coefs) ||
                        nrow(object$coefs) != n_sv || ncol(object$coefs) != k - 1L)) {
    "`coefs` is not a matrix with one row per row of `SV` and one column per other class"
  } else if (k > 2L && (!is.numeric(object$nSV) || length(object$nSV) != k ||
                        anyNA(object$nSV) || any(object$nSV < 0) ||
                        sum(object$nSV) != n_sv)) {
    "`nSV` does not count the rows of `SV` of each class"
  } else if (!is.double(object$rho) || length(object$rho) != k * (k - 1L) / 2L ||
             !all(is.finite(object$rho))) {
    "`rho` does not hold one finite bias per pair of classes"
  } else if (!sparse && (ncol(sv) != length(object$x.scale$center) ||
                         length(object$x.scale$scale) != ncol(sv))) {
    "`SV` and `x.scale` disagree on the number of columns"
  } else if (sparse && (!is_single_number(width) || ncol(sv) != width ||
                        !is.numeric(object$x.scale$columns) ||
                        !is.double(object$x.scale$scale) ||
                        length(object$x.scale$columns) != length(object$x.scale$scale) ||
                        anyNA(object$x.scale$columns) ||
                        any(object$x.scale$columns < 1 | object$x.scale$columns > width) ||
                        !all(is.finite(object$x.scale$scale) & object$x.scale$scale > 0))) {
    "`SV`, `n.columns` and `x.scale` do not describe the same columns"
  } else if (!all(is.finite(if (sparse) sv@x else sv)) || !all(is.finite(object$coefs))) {
    "`SV` or `coefs` holds values that are not finite"
  } else if (!all(vapply(object[c("gamma", "degree", "coef0")],
                         function(v) is_single_number(v) && is.finite(v),
                         logical(1)))) {
    "`gamma`, `degree` and `coef0` must be single finite numbers"
  } else if (!is.character(object$kernel) || length(object$kernel) != 1L ||
             !object$kernel %in% names(osmir_code_table$kernel)) {
    "`kernel` is not a kernel name"
  } else if (isTRUE(object$probability) &&
             (!is.double(object$probA) || !is.double(object$probB) ||
              length(object$probA) != length(object$rho) ||
              length(object$probB) != length(object$rho) ||
              !all(is.finite(c(object$probA, object$probB))))) {
    "`probA` and `probB` do not hold one finite sigmoid per pair of classes"
  }
  if (!is.null(problem)) {
    fail(sprintf("`object` is not a usable osmir model: %s.", problem))
  }
}
