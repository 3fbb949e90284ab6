# Continued learning: a trained model goes on learning from new rows. The
# core starts from the model's support vectors and coefficients (a warm
# start), offers the new rows online and finishes over all of them, so the
# model learns without the rows it has already discarded.

osmir_continue <- function(object, x, y = NULL, epochs = 1,
                           selection = object$selection, finish = object$finish,
                           stop = c("none", "steps", "svs", "seconds"),
                           stop_value = NULL, verbose = FALSE, ...,
                           keep = NULL, threads = NULL) {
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
  check_model(object, training = TRUE)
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
  keep <- check_keep(keep %||% object$keep %||% 5000)
  threads <- resolve_threads(threads)
  if (nrow(new$x) == 0L) {
    return(object)
  }

  rows <- scaled_rows(object, new$x)
  # A row the model holds already (a support vector or a kept row of the
  # same class) is not offered again: it would be held twice.
  fresh <- !held_duplicates(object, rows, new$class)
  offered <- rows_take(rows, which(fresh))
  class <- new$class[fresh]
  extra <- kept_candidates(object)
  run <- list(epochs = as.integer(epochs), selection = selection,
              finish = finish, stop = stop, stop_value = stop_value,
              verbose = verbose, threads = threads)
  started <- proc.time()[["elapsed"]]
  model <- continue_scaled(object, rows_bind(offered, extra$x),
                           c(class, extra$class), run)
  model$nobs <- object$nobs + nrow(new$x)
  model$continued <- c(object$continued, nrow(new$x))
  # The support vectors that left the model join the kept rows.
  left <- setdiff(seq_len(object$tot.nSV), model$index)
  dropped <- list(x = rows_take(model_rows(object), left),
                  class = support_vector_classes(object)[left])
  model <- keep_rows(model, object, offered, class, keep,
                     if (length(left)) dropped)
  model$time <- proc.time()[["elapsed"]] - started
  model
}

# Continues `object` on the scaled rows `rows` of the classes `class` (the
# model's class numbers): a warm start from the support vectors, their
# coefficients and gradients, the training `run` (epochs, selection,
# finish, stop, stop_value, verbose, threads) and the model's other
# settings. `index` of the result numbers the support vectors within
# rbind(support vectors of `object`, rows). `live` keeps the training
# alive for the next continuation (two classes).
continue_scaled <- function(object, rows, class, run, live = TRUE) {
  old_class <- support_vector_classes(object)
  n_new <- length(class)
  all_class <- c(old_class, class)
  x <- rows_bind(model_rows(object), rows)
  labels <- new_labels(all_class, object$levels, object$y.type)
  # A model without stored gradients (saved by an earlier version) has
  # them computed by the warm start.
  gradients <- if (!is.null(object$gradients) &&
                   identical(dim(object$gradients), dim(object$coefs)) &&
                   length(object$gradients) == length(object$coefs)) {
    object$gradients
  }
  # Where the model marks them exact, the old rows' gradients are taken as
  # exact sums: the check over every row then adds only the changes of the
  # coefficients since.
  exact <- if (!is.null(gradients)) exact_gradients(object) else FALSE
  if (length(object$levels) == 2L) {
    start <- starting_values(object, object$coefs, old_class, n_new)
    start_gradient <- if (!is.null(gradients)) {
      starting_values(object, gradients, old_class, n_new)
    }
    start_exact <- if (exact) length(old_class) else 0L
  } else {
    starts <- pair_starting_values(object, gradients, old_class, class, exact)
    start <- starts$start
    start_gradient <- starts$gradient
    start_exact <- starts$exact
  }
  settings <- object[c("kernel", "cost", "gamma", "degree", "coef0",
                       "finish_all", "bias", "tolerance", "cachesize")]
  settings <- c(settings, run)
  # Two classes go on from the model's live training where it has one (its
  # kernel cache and solver as the last training left them) and keep their
  # own for the next continuation; a model without one (restored from a
  # file, trained by osmir(), or one whose live training a copy of it took
  # on) starts warm from its support vectors, to the same model.
  if (length(object$levels) == 2L) {
    settings$live <- object$live
    settings$keep_live <- live
  }
  fit <- fit_classes(x, labels, settings, object$class.weights, start = start,
                     start_gradient = start_gradient, progress = TRUE,
                     start_exact = start_exact)
  fit$SV <- model_support_vectors(object, fit$SV)
  names(fit$nSV) <- names(object$nSV)

  model <- object
  fields <- c("SV", "coefs", "gradients", "gradients_exact", "rho", "index",
              "nSV", "tot.nSV", "converged")
  model[fields] <- fit[fields]
  model$live <- fit$live
  # Every training that made the model counts.
  model$kernel_evaluations <- sum(object$kernel_evaluations, fit$kernel_evaluations)
  model$epochs <- run$epochs
  model$selection <- run$selection
  model$finish <- run$finish
  model$stop <- run$stop
  model["stop_value"] <- list(run$stop_value)
  model[c("cross", "folds", "accuracies", "tot.accuracy", "fitted")] <- NULL
  model
}

# The new rows in the model's columns, unscaled (a double matrix, or an
# osmir_csr for sparse rows), and the class number of each. A formula
# model takes a data frame with the formula's variables, the response
# among them; a model of the default method a matrix, data frame or
# sparse matrix `x` and the labels `y`.
continue_rows <- function(object, x, y) {
  new <- continue_columns(object, x, y)
  list(x = new$x, class = match_classes(object$levels, new$labels))
}

# The new rows in the model's columns and their labels as given, checked.
# `name` is what the messages call the rows, `what` each row's label
# ("class", or "target" for a regression).
continue_columns <- function(object, x, y, name = "`x`", what = "class") {
  if (missing(x)) {
    fail("`x` is missing: give the new rows to learn from.")
  }
  if (!is.null(object$terms)) {
    if (!is.null(y)) {
      fail("A formula model takes the new rows as one data frame `x` with the response among its variables; `y` must be NULL.")
    }
    response <- all.vars(object$terms)[[1L]]
    if (!is.data.frame(x) || !response %in% names(x)) {
      fail(sprintf("%s must be a data frame with the model's variables, the response `%s` among them.",
                   name, response))
    }
    y <- x[[response]]
  } else if (is.null(y)) {
    fail(sprintf("`y` is missing: give the %s of every new row.", what))
  }
  # The checks of prediction speak of `newdata`; here the rows are `x`.
  columns <- tryCatch(model_columns(object, x), error = function(e) {
    fail(gsub("`newdata`", name, conditionMessage(e), fixed = TRUE))
  })
  if (length(y) != nrow(columns)) {
    fail(sprintf("`y` must have one %s per new row: it has %d, `x` has %d rows.",
                 if (what == "class") "label" else what, length(y), nrow(columns)))
  }
  bad <- if (inherits(columns, "osmir_csr")) {
    csr_first_non_finite(columns)
  } else {
    first_non_finite(columns)
  }
  if (!is.null(bad)) {
    fail(sprintf("The new rows must not contain NA, NaN or Inf; %s.", bad))
  }
  list(x = columns, labels = y)
}

# The class number of each label among `levels`; a label that is no class
# of the model is an error.
match_classes <- function(levels, y) {
  text <- if (is.factor(y)) as.character(y) else as.vector(y)
  class <- match(as.character(text), as.character(levels))
  if (anyNA(class)) {
    unknown <- unique(text[is.na(class)])
    fail(sprintf("`y` holds %s, which %s not a class of the model (%s).",
                 paste(vapply(unknown, format_class, character(1)), collapse = ", "),
                 if (length(unknown) > 1L) "are" else "is",
                 paste(vapply(levels, format_class, character(1)), collapse = ", ")))
  }
  class
}

# The support vectors of a model in the form the core trains on:
# compressed rows for a sparse model, else a matrix without names.
model_rows <- function(object) {
  if (isTRUE(object$sparse)) csr_parts(object$SV, "SV") else unname(object$SV)
}

# New unscaled rows scaled as the model scales its rows, in the form the
# model trains on: a sparse model stays sparse whatever form the new rows
# take; a dense one takes sparse new rows as dense.
scaled_rows <- function(object, new_x) {
  if (isTRUE(object$sparse)) {
    return(scale_new_rows(object, new_x))
  }
  if (inherits(new_x, "osmir_csr")) {
    new_x <- csr_to_dense(new_x)
  }
  apply_scaling(new_x, object$x.scale)
}

# Rows of the form the core trains on (a matrix or an osmir_csr): two sets
# one after the other, a subset, and a set of none like `rows`.
rows_bind <- function(a, b) {
  if (is.null(b)) return(a)
  if (is.null(a)) return(b)
  if (inherits(a, "osmir_csr")) csr_rbind(a, b) else rbind(a, b)
}

rows_take <- function(rows, at) {
  rows[at, , drop = FALSE]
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

# For many classes, what the rows of each pair start from, as lists of one
# vector per pair over the pair's rows of rbind(support vectors, new rows)
# in row order (the support vectors are grouped by class, so a pair's are
# those of its first class, then of its second, then its new rows): the
# coefficients (`start`) and, where the model stores them, the gradients
# (`gradient`, else NULL), with the count of each pair's leading rows whose
# gradients are exact (`exact`: its support vectors where `exact`, the
# model's mark of each pair, holds, else 0). `class` is the class of each
# new row. A support vector of another pair starts at 0 in a pair of its
# class, where the model's training left it at its optimum; the pass
# leaves it to the check over every example, which forms its gradient
# exactly (from its exact gradient where the pair has one, else summed:
# its gradient is then NaN) and offers it only if it violates.
pair_starting_values <- function(object, gradients, old_class, class,
                                 exact = FALSE) {
  k <- length(object$levels)
  pairs <- class_pairs(k)
  of <- split(seq_along(old_class), factor(old_class, levels = seq_len(k)))
  n_new <- tabulate(class, k)
  coefs <- object$coefs
  start <- vector("list", ncol(pairs))
  gradient <- if (!is.null(gradients)) vector("list", ncol(pairs))
  exact <- rep_len(exact & !is.null(gradients), ncol(pairs))
  counts <- integer(ncol(pairs))
  for (p in seq_len(ncol(pairs))) {
    a <- pairs[1L, p]
    b <- pairs[2L, p]
    at <- c(of[[a]] + (b - 2L) * nrow(coefs), of[[b]] + (a - 1L) * nrow(coefs))
    fresh <- numeric(n_new[a] + n_new[b])
    alpha <- coefs[at]
    start[[p]] <- c(alpha, fresh)
    if (!is.null(gradients)) {
      g <- gradients[at]
      if (exact[[p]]) {
        counts[[p]] <- length(at)
      } else {
        g[alpha == 0] <- NaN
      }
      gradient[[p]] <- c(g, fresh)
    }
  }
  list(start = start, gradient = gradient, exact = counts)
}

# Whether the model's stored gradients are exact, per pair (one value for
# two classes; see fit_classes). A model without the mark (saved by an
# earlier version) or with one of another shape has none exact.
exact_gradients <- function(object) {
  k <- length(object$levels)
  pairs <- if (k == 2L) 1L else k * (k - 1L) / 2L
  mark <- object$gradients_exact
  if (is.logical(mark) && length(mark) == pairs && !anyNA(mark)) mark else logical(pairs)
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
  k <- length(object$levels)
  pairs <- class_pairs(k)
  start <- matrix(0, length(old_class) + n_new, ncol(pairs))
  # Every entry at once, by matrix indices: for each pair, the rows of its
  # first class from their column for the second, and the other way round.
  # A search of the classes for each pair took most of the time of a
  # continuation's set-up with many classes.
  of <- split(seq_along(old_class), factor(old_class, levels = seq_len(k)))
  n_of <- lengths(of)
  a <- pairs[1L, ]
  b <- pairs[2L, ]
  take <- function(class, column) {
    list(row = unlist(of[class], use.names = FALSE),
         pair = rep(seq_len(ncol(pairs)), n_of[class]),
         column = rep(column, n_of[class]))
  }
  first <- take(a, b - 1L)
  second <- take(b, a)
  row <- c(first$row, second$row)
  start[cbind(row, c(first$pair, second$pair))] <-
    values[cbind(row, c(first$column, second$column))]
  start
}
