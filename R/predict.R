# Prediction: new data are brought into the model's columns (through the
# terms for a formula model), scaled as the training data were, and handed
# to the compiled core with the kernel exactly as training used it. Rows
# with NA, NaN or Inf get NA instead of a made-up class.

predict.osmir <- function(object, newdata, type = c("class", "decision", "prob"),
                          decision.values = FALSE, probability = FALSE, ...,
                          threads = NULL) {
  type <- check_choice(type, c("class", "decision", "prob"), "type")
  check_flag(decision.values, "decision.values")
  check_flag(probability, "probability")
  if (...length() > 0L) {
    check_no_extra_arguments(match.call(expand.dots = FALSE)$...,
                             where = "predict()", unnamed_ok = TRUE)
  }
  if (is_job_model(object)) {
    if (missing(newdata) || is.null(newdata)) {
      if (!is.null(object[["fitted"]]) && type == "class") {
        return(object[["fitted"]])
      }
      fail(paste("`newdata` is missing: give the rows to predict, as a matrix",
                 "or a data frame (a model trained with `fitted = TRUE` gives",
                 "its training rows' values without it)."))
    }
    return(predict_job(object, newdata, type, resolve_threads(threads)))
  }
  check_model(object)
  if ((type == "prob" || probability) && !isTRUE(object$probability)) {
    fail(sprintf(paste("This model has no probability model: train it with",
                       "`probability = TRUE` to get %s."),
                 if (type == "prob") "`type = \"prob\"`" else "probabilities"))
  }
  if (missing(newdata) || is.null(newdata)) {
    return(stored_fitted(object, type, decision.values, probability))
  }
  threads <- resolve_threads(threads)
  newdata <- vector_as_row(object, newdata)
  x <- model_columns(object, newdata)
  names_out <- output_names(newdata, nrow(x))

  k <- length(object$levels)
  complete <- if (inherits(x, "osmir_csr")) {
    csr_complete_rows(x)
  } else if (all(is.finite(x))) {
    rep.int(TRUE, nrow(x))
  } else {
    rowSums(!is.finite(x)) == 0L
  }
  # Classes come from the decision values, not from the core's signs,
  # which would count a decision that is no number as -1.
  if (nrow(x) > 0L && all(complete)) {
    values <- osmir_kernel_expansion(object, x, decision = TRUE, threads = threads)
  } else {
    values <- if (k == 2L) {
      rep(NA_real_, nrow(x))
    } else {
      matrix(NA_real_, nrow(x), k * (k - 1L) / 2L,
             dimnames = list(NULL, pair_names(object$levels)))
    }
    if (any(complete)) {
      found <- osmir_kernel_expansion(object, x[complete, , drop = FALSE],
                                      decision = TRUE, threads = threads)
      if (k == 2L) values[complete] <- found else values[complete, ] <- found
    }
  }
  # A decision that is no number (the kernel overflowed) is as unknown as
  # that of a row with NA.
  values[is.nan(values)] <- NA_real_
  probabilities <- if (type == "prob" || probability) {
    structure(class_probabilities(values, object$probA, object$probB, k),
              dimnames = list(names_out, as.character(object$levels)))
  }
  result <- if (type == "decision") {
    if (k == 2L) names(values) <- names_out else rownames(values) <- names_out
    values
  } else if (type == "prob") {
    probabilities
  } else {
    classes <- labels_from_classes(object, classes_from_decisions(values, k, object$vote_order))
    names(classes) <- names_out
    classes
  }
  if (decision.values) {
    attr(result, "decision.values") <- decision_values_attribute(values, object$levels,
                                                                 names_out)
  }
  if (probability) {
    attr(result, "probabilities") <- probabilities
  }
  result
}

# The decision values as the attribute "decision.values" that e1071's
# callers read: a matrix with one column per pair, also for two classes.
# The values keep osmirR's sign, positive for the pair's second class, so
# each column is named "second/first": the class named first is the one
# the value favours when positive, as e1071's names read. A caller that
# looks a column up by e1071's name "first/second" finds none, rather than
# the opposite sign.
decision_values_attribute <- function(values, levels, names_out) {
  pairs <- class_pairs(length(levels))
  text <- as.character(levels)
  matrix(values, ncol = ncol(pairs),
         dimnames = list(names_out, paste(text[pairs[2L, ]], text[pairs[1L, ]], sep = "/")))
}

# predict(model) without new data: the classes of the training rows, when
# the model kept them.
stored_fitted <- function(object, type, decision.values, probability) {
  stored <- object[["fitted"]]
  if (is.null(stored)) {
    fail(paste("`newdata` is missing and the model kept no fitted values:",
               "give `newdata`, or train with `fitted = TRUE`."))
  }
  if (type != "class" || decision.values || probability) {
    fail(paste("The model keeps the classes of its training rows only: give",
               "the training rows as `newdata` for decision values or",
               "probabilities."))
  }
  stored
}

# A plain numeric vector as new data: one row when it has names (matched to
# the training columns) or as many values as the model has columns; for a
# model of one column, one value per row, as e1071 reads a vector.
vector_as_row <- function(object, newdata) {
  if (!is.numeric(newdata) || is.factor(newdata) || is.object(newdata) ||
      !is.null(dim(newdata))) {
    return(newdata)
  }
  given <- names(newdata)
  width <- model_width(object)
  if (!is.null(given)) {
    return(matrix(newdata, nrow = 1L, dimnames = list(NULL, given)))
  }
  if (width == 1L && is.null(object$terms)) {
    return(matrix(newdata, ncol = 1L))
  }
  if (length(newdata) == width && is.null(object$terms)) {
    return(matrix(newdata, nrow = 1L))
  }
  fail(sprintf(paste("`newdata` is a vector of %d numbers without names: give one",
                     "row as a vector named by the model's columns (%s), or the rows",
                     "as a matrix or a data frame."),
               length(newdata), if (is.null(object$columns)) {
                 sprintf("%d of them", width)
               } else {
                 quoted_list(object$columns)
               }))
}

# Decision values (or, for two classes, their signs) of unscaled rows in
# the model's columns on `threads` threads. All rows must be finite. Large
# predictions run in blocks of rows, so that an interrupt ends them
# between blocks, within a fraction of a second. The callers have checked
# the model (check_model).
osmir_kernel_expansion <- function(object, x, decision, threads = 1L) {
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
# a block takes about as long on any number of threads, but of at least
# 1024 rows: every block pays again for preparing the support vectors,
# about as much as the kernel values of 60 rows (for letter's 26 classes,
# 5 ms a block). Blocks are whole multiples of the core's chunks of 64
# rows, so a row meets the same neighbours in a chunk whatever the thread
# count.
row_blocks <- function(n_rows, n_sv, values = 2e6, threads = 1L) {
  chunk <- 64L
  size <- max(1024, values * min(threads, max_threads) / max(1L, n_sv))
  size <- as.integer(min(ceiling(size / chunk) * chunk, 2^30))
  if (n_rows <= size) {
    return(list(seq_len(n_rows)))
  }
  starts <- seq.int(1L, n_rows, by = size)
  lapply(starts, function(first) first:min(n_rows, first + size - 1L))
}

expand_rows <- function(object, x, decision, threads = 1L) {
  values <- scaled_decisions(object, x, threads)
  if (decision || is.matrix(values)) {
    return(values)
  }
  # The signs of two classes: a decision of 0 counts as +1, NaN as -1.
  ifelse(!is.na(values) & values >= 0, 1, -1)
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
    factor = factor_of_classes(index, levels, FALSE),
    ordered = factor_of_classes(index, levels, TRUE),
    character = as.character(levels[index]),
    logical = levels[index],
    levels[index]
  )
}

# factor(levels[index], levels = levels, ordered = ordered): its codes are
# the class numbers themselves, so the factor is made from them without
# matching the classes' text back to the levels. Levels with NA, which
# factor() leaves out, go through factor().
factor_of_classes <- function(index, levels, ordered) {
  if (anyNA(levels)) {
    return(factor(levels[index], levels = levels, ordered = ordered))
  }
  structure(as.integer(index), levels = as.character(levels),
            class = if (ordered) c("ordered", "factor") else "factor")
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
  # Columns already in training order need no choosing.
  if (by_name && !identical(given, training)) {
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
  plain <- plain_columns(object, terms, needed, newdata)
  if (!is.null(plain)) {
    return(plain)
  }
  environment <- environment(object$terms)
  if (is.null(environment)) {
    environment <- globalenv()
  }
  outside <- needed[!needed %in% names(newdata)]
  absent <- outside[!vapply(outside, exists, logical(1), envir = environment)]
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

# The columns of new data for a formula of plain numeric variables, as in
# `y ~ .` on numeric columns, taken straight from the data frame: the model
# frame and model matrix would give the same numbers at many times the
# cost on small data. NULL when the formula or the data are anything else
# (factors, text, transformed or interacting terms, variables outside the
# data, columns that are not plain numbers), which the general path
# handles and checks.
plain_columns <- function(object, terms, needed, newdata) {
  columns <- object$columns
  if (!identical(needed, columns) || length(object$xlevels) > 0L ||
      !identical(attr(terms, "term.labels"), columns) ||
      !is.null(attr(terms, "offset"))) {
    return(NULL)
  }
  classes <- attr(terms, "dataClasses")[columns]
  if (anyNA(classes) || any(classes != "numeric")) {
    return(NULL)
  }
  given <- names(newdata)
  found <- match(columns, given)
  if (anyNA(found) || sum(given %in% columns) != length(columns)) {
    return(NULL)
  }
  values <- .subset(newdata, found)
  plain <- vapply(values, function(v) {
    (is.double(v) || is.integer(v)) && !is.object(v) && is.null(dim(v))
  }, logical(1))
  if (!all(plain)) {
    return(NULL)
  }
  matrix(as.double(unlist(values, use.names = FALSE)), nrow = .row_names_info(newdata, 2L),
         ncol = length(columns), dimnames = list(NULL, columns))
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

# What a model holds is checked before any use, so that a model edited by
# hand (or damaged on the way) gives a message naming the field, not a
# wrong answer or a failure of the core. The checks cost time in the size
# of the fields: the shapes, the scaling and the settings, with one pass
# over the support vectors' values. `training` adds the settings a
# continued training hands to the core.
check_model <- function(object, training = FALSE) {
  problem <- model_problem(object, training)
  if (!is.null(problem)) {
    fail(sprintf("The model's %s. Was the model edited?", problem))
  }
  invisible(object)
}

model_problem <- function(object, training) {
  if (!is.list(object)) {
    return(sprintf("fields must be a list; it is %s", describe_value(object)))
  }
  # Fields are read from the plain list: `$` on a classed object looks for
  # a method each time.
  object <- unclass(object)
  levels <- object$levels
  if (!is.atomic(levels) || length(levels) < 2L || anyNA(levels) ||
      anyDuplicated(levels)) {
    return(sprintf("`levels` must hold two or more distinct classes; it is %s",
                   describe_value(levels)))
  }
  k <- length(levels)
  n_pairs <- k * (k - 1L) / 2L
  if (!is.character(object$y.type) || length(object$y.type) != 1L ||
      !object$y.type %in% c("factor", "ordered", "character", "logical", "numeric",
                            "none")) {
    return(sprintf("`y.type` must be the type of the training labels; it is %s",
                   describe_value(object$y.type)))
  }
  if (!is.character(object$kernel) || length(object$kernel) != 1L ||
      !object$kernel %in% names(osmir_code_table$kernel)) {
    return(sprintf("`kernel` must be one of %s; it is %s",
                   paste0("\"", names(osmir_code_table$kernel), "\"", collapse = ", "),
                   describe_value(object$kernel)))
  }
  # The common case, three plain finite numbers in range, is told at once;
  # anything else goes through the checks that name the fault.
  gamma <- object$gamma
  degree <- object$degree
  coef0 <- object$coef0
  if (!(is.double(gamma) && is.double(degree) && is.double(coef0) &&
        length(gamma) == 1L && length(degree) == 1L && length(coef0) == 1L &&
        is.null(attributes(gamma)) && is.null(attributes(degree)) &&
        is.null(attributes(coef0)) && is.finite(gamma) && gamma > 0 &&
        is.finite(degree) && degree >= 1 && degree == round(degree) &&
        is.finite(coef0))) {
    problem <- setting_problem(object, "gamma", "a single positive number",
                               function(v) v > 0) %||%
      setting_problem(object, "degree", "a whole number of at least 1",
                      function(v) v >= 1 && v == round(v)) %||%
      setting_problem(object, "coef0", "a single finite number", function(v) TRUE)
    if (!is.null(problem)) {
      return(problem)
    }
  }

  sparse <- isTRUE(object$sparse)
  sv <- object$SV
  if (sparse) {
    if (!methods::is(sv, "dgRMatrix")) {
      return(sprintf("`SV` must be a dgRMatrix in a model trained on sparse data; it is %s",
                     describe_value(sv)))
    }
    width <- object$n.columns
    if (!is_single_number(width) || !is.finite(width) || width < 1 ||
        width != round(width)) {
      return(sprintf("`n.columns` must be the number of training columns; it is %s",
                     describe_value(width)))
    }
    problem <- sparse_rows_problem(sv, width)
  } else {
    if (!is.matrix(sv) || !is.double(sv)) {
      return(sprintf("`SV` must be a numeric matrix; it is %s", describe_value(sv)))
    }
    width <- ncol(sv)
    problem <- finite_problem("SV", sv)
  }
  if (!is.null(problem)) {
    return(problem)
  }
  n_sv <- nrow(sv)

  coefs <- object$coefs
  if (k == 2L) {
    if (!is.double(coefs) || !is.null(dim(coefs)) || length(coefs) != n_sv) {
      return(sprintf("`coefs` must hold one number per row of `SV` (%d); it is %s",
                     n_sv, describe_value(coefs)))
    }
  } else {
    if (!is.matrix(coefs) || !is.double(coefs) || nrow(coefs) != n_sv ||
        ncol(coefs) != k - 1L) {
      return(sprintf(paste("`coefs` must be a matrix with one row per row of `SV` (%d)",
                           "and one column per other class (%d); it is %s"),
                     n_sv, k - 1L, describe_shape(coefs)))
    }
    n_class <- object$nSV
    if (!is.numeric(n_class) || length(n_class) != k || anyNA(n_class) ||
        any(n_class < 0) || sum(n_class) != n_sv) {
      return(sprintf(paste("`nSV` must count the rows of `SV` of each of the %d classes",
                           "(%d in all); it is %s"), k, n_sv, describe_value(n_class)))
    }
  }
  problem <- finite_problem("coefs", coefs) %||%
    if (!plain_finite(object$rho, n_pairs)) {
      vector_problem(object, "rho", n_pairs, "finite numbers, one per pair of classes",
                     function(v) is.finite(v))
    }
  if (!is.null(problem)) {
    return(problem)
  }

  x_scale <- object$x.scale
  if (!is.list(x_scale)) {
    return(sprintf("`x.scale` must be a list of the training scaling; it is %s",
                   describe_value(x_scale)))
  }
  if (sparse) {
    columns <- x_scale$columns
    if (!is.numeric(columns) || !is.null(dim(columns)) ||
        length(columns) > width) {
      return(sprintf("`x.scale$columns` must be column numbers of the %d training columns; it is %s",
                     width, describe_value(columns)))
    }
    bad <- which(is.na(columns) | columns < 1 | columns > width | columns != round(columns))
    if (length(bad) > 0L) {
      return(sprintf("`x.scale$columns` must be column numbers from 1 to %d; element %d is %s",
                     width, bad[[1L]], format(columns[[bad[[1L]]]])))
    }
    problem <- vector_problem(x_scale, "scale", length(columns),
                              "positive finite numbers, one per scaled column",
                              function(v) is.finite(v) & v > 0, "x.scale$scale")
  } else if (!plain_finite(x_scale$center, width) ||
             !plain_finite(x_scale$scale, width, positive = TRUE)) {
    problem <- vector_problem(x_scale, "center", width,
                              "finite numbers, one per column of `SV`",
                              function(v) is.finite(v), "x.scale$center") %||%
      vector_problem(x_scale, "scale", width,
                     "positive finite numbers, one per column of `SV`",
                     function(v) is.finite(v) & v > 0, "x.scale$scale")
  }
  if (!is.null(problem)) {
    return(problem)
  }

  if (isTRUE(object$probability)) {
    problem <- vector_problem(object, "probA", n_pairs,
                              "finite numbers, one per pair of classes",
                              function(v) is.finite(v)) %||%
      vector_problem(object, "probB", n_pairs, "finite numbers, one per pair of classes",
                     function(v) is.finite(v))
    if (!is.null(problem)) {
      return(problem)
    }
  }
  if (training) training_problem(object, k) else NULL
}

# The settings a continued training hands to the core as they are.
training_problem <- function(object, k) {
  flag <- function(name) {
    value <- object[[name]]
    if (!is.logical(value) || length(value) != 1L || is.na(value)) {
      sprintf("`%s` must be TRUE or FALSE; it is %s", name, describe_value(value))
    }
  }
  problem <- setting_problem(object, "cost", "a single positive number",
                             function(v) v > 0) %||%
    setting_problem(object, "tolerance", "a single positive number",
                    function(v) v > 0) %||%
    setting_problem(object, "cachesize", "a whole number of megabytes from 1 to 2047",
                    function(v) v >= 1 && v <= 2047 && v == round(v)) %||%
    setting_problem(object, "epochs", "a whole number of passes of at least 0",
                    function(v) v >= 0 && v <= .Machine$integer.max && v == round(v)) %||%
    flag("bias") %||% flag("finish") %||% flag("finish_all")
  if (!is.null(problem)) {
    return(problem)
  }
  selection <- object$selection
  choices <- names(osmir_code_table$selection)
  if (!is.character(selection) || length(selection) != 1L || !selection %in% choices) {
    return(sprintf("`selection` must be one of %s; it is %s",
                   paste0("\"", choices, "\"", collapse = ", "),
                   describe_value(selection)))
  }
  problem <- vector_problem(object, "class.weights", k,
                            "positive finite numbers, one per class",
                            function(v) is.finite(v) & v > 0)
  if (!is.null(problem)) {
    return(problem)
  }
  gradients <- object$gradients
  if (!is.null(gradients) && (!is.double(gradients) ||
                              !identical(dim(gradients), dim(object$coefs)) ||
                              length(gradients) != length(object$coefs))) {
    return(sprintf("`gradients` must have the shape of `coefs`; it is %s",
                   describe_shape(gradients)))
  }
  if (!is.null(gradients)) finite_problem("gradients", gradients) else NULL
}

# A single number of `object` meeting `ok`.
setting_problem <- function(object, name, must, ok) {
  value <- object[[name]]
  if (!is_single_number(value) || !is.finite(value) || !isTRUE(ok(value))) {
    sprintf("`%s` must be %s; it is %s", name, must, describe_value(value))
  }
}

# Whether `value` is a plain vector of `n` finite doubles (positive ones
# with `positive`), which vector_problem() would pass: one cheap test for
# the common case.
plain_finite <- function(value, n, positive = FALSE) {
  is.double(value) && length(value) == n && !is.object(value) && is.null(dim(value)) &&
    is.finite(sum(value)) && (!positive || all(value > 0))
}

# A vector of `n` numbers of `holder` meeting `ok` element by element.
vector_problem <- function(holder, name, n, must, ok, label = name) {
  value <- holder[[name]]
  if (!is.numeric(value) || is.factor(value) || !is.null(dim(value)) ||
      length(value) != n) {
    return(sprintf("`%s` must be %s (%d); it is %s", label, must, n,
                   describe_value(value)))
  }
  bad <- which(!ok(value))
  if (length(bad) > 0L) {
    sprintf("`%s` must be %s; element %d is %s", label, must, bad[[1L]],
            format(value[[bad[[1L]]]]))
  }
}

# Every value finite; one sum over them finds out, unless it overflows.
finite_problem <- function(name, values) {
  if (length(values) == 0L || is.finite(sum(values))) {
    return(NULL)
  }
  bad <- which(!is.finite(values))
  if (length(bad) > 0L) {
    sprintf("`%s` must hold finite numbers; element %d is %s", name, bad[[1L]],
            format(values[[bad[[1L]]]]))
  }
}

# The compressed rows of a sparse model's support vectors: row starts from
# 0 that never fall, column numbers within the training columns, and
# finite values.
sparse_rows_problem <- function(sv, width) {
  p <- sv@p
  j <- sv@j
  n <- sv@Dim[[1L]]
  if (sv@Dim[[2L]] != width) {
    return(sprintf("`SV` must have the %d training columns (`n.columns`); it has %d",
                   width, sv@Dim[[2L]]))
  }
  if (length(p) != n + 1L || p[[1L]] != 0L || is.unsorted(p) ||
      p[[length(p)]] != length(j) || length(j) != length(sv@x)) {
    return("`SV` must be a well-formed dgRMatrix; its row starts `p` do not match its values")
  }
  if (length(j) > 0L && (min(j) < 0L || max(j) >= width)) {
    return(sprintf("`SV` must have column numbers from 0 to %d; it has %d",
                   width - 1L, if (min(j) < 0L) min(j) else max(j)))
  }
  finite_problem("SV@x", sv@x)
}

describe_shape <- function(value) {
  if (is.matrix(value)) {
    sprintf("%s with %d rows and %d columns", describe_value(value), nrow(value),
            ncol(value))
  } else {
    describe_value(value)
  }
}
