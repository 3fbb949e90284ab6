# Continued learning: a trained model goes on learning from new rows. The
# core starts from the model's support vectors and coefficients (a warm
# start), offers the new rows online and finishes over all of them, so the
# model learns without the rows it has already discarded.

osmir_continue <- function(object, x, y = NULL, epochs = 1,
                           selection = object$selection, finish = object$finish,
                           stop = c("none", "steps", "svs", "seconds"),
                           stop_value = NULL, verbose = FALSE, ...,
                           threads = NULL) {
  if (!inherits(object, "osmir")) {
    fail(sprintf("`object` must be a model trained by osmir(), not %s.",
                 describe_value(object)))
  }
  check_no_extra_arguments(match.call(expand.dots = FALSE)$...,
                           where = "osmir_continue()")
  if (is_job_model(object)) {
    return(continue_job(object, x, y, epochs, selection, finish, stop,
                        stop_value, verbose, threads))
  }
  check_model(object)
  if (isTRUE(object$probability)) {
    fail(paste("osmir_continue() cannot carry a probability model over:",
               "its sigmoids were fitted to the old training. Train the",
               "model without `probability` to continue it."))
  }
  new <- continue_rows(object, x, y)
  check_whole_number(epochs, "epochs", 0, .Machine$integer.max, "of passes")
  selection <- check_choice(selection, c("random", "violation", "margin"),
                            "selection")
  check_flag(finish, "finish")
  stop <- check_choice(stop, c("none", "steps", "svs", "seconds"), "stop")
  stop_value <- check_stop_value(stop_value, stop)
  check_flag(verbose, "verbose")
  threads <- resolve_threads(threads)
  if (nrow(new$x) == 0L) {
    return(object)
  }

  k <- length(object$levels)
  old_class <- support_vector_classes(object)
  class <- c(old_class, new$class)
  x <- continue_training_rows(object, new$x)
  labels <- list(class = class, signs = ifelse(class == 2L, 1, -1),
                 levels = object$levels, type = object$y.type)
  start <- starting_values(object, object$coefs, old_class, nrow(new$x))
  # A model without stored gradients (saved by an earlier version) has
  # them computed by the warm start.
  start_gradient <- if (!is.null(object$gradients) &&
                        identical(dim(object$gradients), dim(object$coefs)) &&
                        length(object$gradients) == length(object$coefs)) {
    starting_values(object, object$gradients, old_class, nrow(new$x))
  }

  settings <- object[c("kernel", "cost", "gamma", "degree", "coef0",
                       "finish_all", "bias", "tolerance", "cachesize")]
  settings <- c(settings, list(epochs = as.integer(epochs), selection = selection,
                               finish = finish, stop = stop,
                               stop_value = stop_value, verbose = verbose,
                               threads = threads))
  started <- proc.time()[["elapsed"]]
  fit <- fit_classes(x, labels, settings, object$class.weights, start = start,
                     start_gradient = start_gradient, progress = TRUE)
  fit$SV <- model_support_vectors(object, fit$SV)
  names(fit$nSV) <- names(object$nSV)

  model <- object
  fields <- c("SV", "coefs", "gradients", "rho", "index", "nSV", "tot.nSV",
              "converged", "kernel_evaluations")
  model[fields] <- fit[fields]
  # Every training that made the model counts.
  model$kernel_evaluations <- sum(object$kernel_evaluations, fit$kernel_evaluations)
  model$epochs <- settings$epochs
  model$selection <- selection
  model$finish <- finish
  model$stop <- stop
  model$stop_value <- stop_value
  model$nobs <- object$nobs + nrow(new$x)
  model$continued <- c(object$continued, nrow(new$x))
  model$time <- proc.time()[["elapsed"]] - started
  model[c("cross", "folds", "accuracies", "tot.accuracy")] <- NULL
  model
}

# The new rows in the model's columns, unscaled (a double matrix, or an
# osmir_csr for sparse rows), and the class number of each. A formula
# model takes a data frame with the formula's variables, the response
# among them; a model of the default method a matrix, data frame or
# sparse matrix `x` and the labels `y`.
continue_rows <- function(object, x, y) {
  if (missing(x)) {
    fail("`x` is missing: give the new rows to learn from.")
  }
  if (!is.null(object$terms)) {
    if (!is.null(y)) {
      fail("A formula model takes the new rows as one data frame `x` with the response among its variables; `y` must be NULL.")
    }
    response <- all.vars(object$terms)[[1L]]
    if (!is.data.frame(x) || !response %in% names(x)) {
      fail(sprintf("`x` must be a data frame with the model's variables, the response `%s` among them.",
                   response))
    }
    y <- x[[response]]
  } else if (is.null(y)) {
    fail("`y` is missing: give the class of every new row.")
  }
  columns <- model_columns(object, x)
  if (length(y) != nrow(columns)) {
    fail(sprintf("`y` must have one label per new row: it has %d, `x` has %d rows.",
                 length(y), nrow(columns)))
  }
  bad <- if (inherits(columns, "osmir_csr")) {
    csr_first_non_finite(columns)
  } else {
    first_non_finite(columns)
  }
  if (!is.null(bad)) {
    fail(sprintf("The new rows must not contain NA, NaN or Inf; %s.", bad))
  }
  text <- if (is.factor(y)) as.character(y) else as.vector(y)
  class <- match(as.character(text), as.character(object$levels))
  if (anyNA(class)) {
    unknown <- unique(text[is.na(class)])
    fail(sprintf("`y` holds %s, which %s not a class of the model (%s).",
                 paste(vapply(unknown, format_class, character(1)), collapse = ", "),
                 if (length(unknown) > 1L) "are" else "is",
                 paste(vapply(object$levels, format_class, character(1)), collapse = ", ")))
  }
  list(x = columns, class = class)
}

# The support vectors of a model in the form the core trains on:
# compressed rows for a sparse model, else a matrix without names.
model_rows <- function(object) {
  if (isTRUE(object$sparse)) csr_parts(object$SV, "SV") else unname(object$SV)
}

# The rows a continued training runs on: the model's support vectors,
# then the new unscaled rows scaled as the model scales its rows. A sparse
# model stays sparse whatever form the new rows take; a dense one takes
# sparse new rows as dense.
continue_training_rows <- function(object, new_x) {
  if (isTRUE(object$sparse)) {
    return(csr_rbind(model_rows(object), scale_new_rows(object, new_x)))
  }
  if (inherits(new_x, "osmir_csr")) {
    new_x <- csr_to_dense(new_x)
  }
  rbind(model_rows(object), apply_scaling(new_x, object$x.scale))
}

# The support vectors of a fit as the model stores them, with its column
# names: a dgRMatrix for a sparse model, else a matrix.
model_support_vectors <- function(object, sv) {
  if (isTRUE(object$sparse)) {
    sv$colnames <- object$columns
    return(csr_to_matrix(sv))
  }
  colnames(sv) <- colnames(object$SV)
  sv
}

# The class number of each support vector: by the sign of its coefficient
# for two classes (the +1 class is the second), by the grouping of the
# compact layout for more.
support_vector_classes <- function(object) {
  if (length(object$levels) == 2L) {
    return(ifelse(object$coefs > 0, 2L, 1L))
  }
  rep(seq_along(object$levels), object$nSV)
}

# What each row of rbind(support vectors, new rows) starts from, out of
# `values` in the layout of the model's coefficients (the coefficients
# themselves or their gradients): the support vectors' own, 0 for the new
# rows; for many classes one column per pair, a support vector's value in
# the pair being its column for the pair's other class.
starting_values <- function(object, values, old_class, n_new) {
  if (length(object$levels) == 2L) {
    return(c(values, numeric(n_new)))
  }
  pairs <- class_pairs(length(object$levels))
  start <- matrix(0, length(old_class) + n_new, ncol(pairs))
  for (p in seq_len(ncol(pairs))) {
    a <- pairs[1L, p]
    b <- pairs[2L, p]
    of_a <- which(old_class == a)
    of_b <- which(old_class == b)
    start[of_a, p] <- values[of_a, b - 1L]
    start[of_b, p] <- values[of_b, a]
  }
  start
}
