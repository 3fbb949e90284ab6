# Printing, summaries and the plot of a trained model. They read only what
# the model stores.

print.osmir <- function(x, ...) {
  print_call(x$call)
  print_fields(model_fields(x, full = FALSE))
  invisible(x)
}

summary.osmir <- function(object, ...) {
  structure(list(model = object, fields = model_fields(object, full = TRUE)),
            class = "summary.osmir")
}

print.summary.osmir <- function(x, ...) {
  print_call(x$model$call)
  print_fields(x$fields)
  invisible(x)
}

print_call <- function(call) {
  cat("Call:\n")
  cat(paste(deparse(call, width.cutoff = 70L), collapse = "\n"), "\n\n", sep = "")
}

# Each field on a line of its own, the values aligned after the labels
# and wrapped to the console width, continuation lines indented to the
# values.
print_fields <- function(fields) {
  indent <- max(nchar(names(fields))) + 2L
  labels <- formatC(paste0(names(fields), ":"), width = -indent)
  width <- max(getOption("width", 80L) - indent, 20L)
  values <- vapply(fields, function(value) {
    paste(wrap_value(value, width), collapse = paste0("\n", strrep(" ", indent)))
  }, character(1))
  cat(paste0(labels, values, "\n"), sep = "")
}

# `text` in lines of at most `width` characters, broken after its commas
# so that a class stays beside its count; a part longer than a line is
# broken at its spaces.
wrap_value <- function(text, width) {
  if (nchar(text) <= width) {
    return(text)
  }
  parts <- strsplit(text, "(?<=,) ", perl = TRUE)[[1L]]
  parts <- unlist(lapply(parts, function(part) {
    if (nchar(part) <= width) part else strwrap(part, width)
  }))
  lines <- character()
  line <- ""
  for (part in parts) {
    if (!nzchar(line)) {
      line <- part
    } else if (nchar(line) + 1L + nchar(part) <= width) {
      line <- paste(line, part)
    } else {
      lines <- c(lines, line)
      line <- part
    }
  }
  c(lines, line)
}

number <- function(value, digits = 6L) {
  format(signif(value, digits), digits = digits)
}

kernel_text <- function(model) {
  gamma <- paste("gamma", number(model$gamma))
  coef0 <- paste("coef0", number(model$coef0))
  switch(model$kernel,
    linear = "linear",
    radial = paste0("radial, ", gamma),
    polynomial = paste0("polynomial, degree ", number(model$degree), ", ",
                        gamma, ", ", coef0),
    sigmoid = paste0("sigmoid, ", gamma, ", ", coef0)
  )
}

# "15 (2: 7, 10: 8)": each class formatted on its own, so that numbers get
# no padding, and the colon keeps class and count apart.
class_counts_text <- function(model) {
  classes <- vapply(model$levels, format_class, character(1))
  parts <- paste0(classes, ": ", model$nSV)
  sprintf("%d (%s)", model$tot.nSV, paste(parts, collapse = ", "))
}

model_fields <- function(model, full) {
  if (is_job_model(model)) {
    return(job_fields(model, full))
  }
  fields <- c(
    "Kernel" = kernel_text(model),
    "Cost" = number(model$cost),
    "Support vectors" = class_counts_text(model)
  )
  if (full) {
    epochs <- sprintf("%d epoch%s, %s selection", model$epochs,
                      if (model$epochs == 1L) "" else "s", model$selection)
    finishing <- if (model$finish) {
      paste("finishing to tolerance", number(model$tolerance))
    } else {
      paste("no finishing, tolerance", number(model$tolerance))
    }
    stop_rule <- switch(model$stop,
      none = "none",
      steps = paste("after", number(model$stop_value), "steps"),
      svs = paste("at", number(model$stop_value), "support vectors"),
      seconds = paste("after", number(model$stop_value), "seconds")
    )
    n_columns <- model_width(model)
    scaling <- if (isTRUE(model$sparse)) {
      sprintf("spread of %d of %d columns, not centred",
              length(model$x.scale$columns), n_columns)
    } else {
      sprintf("%d of %d columns", sum(model$scaled), n_columns)
    }
    fields <- c(fields,
      "Training" = paste(epochs, finishing, sep = ", "),
      "Stop rule" = stop_rule,
      "Bias" = if (!model$bias) {
        "not used"
      } else if (length(model$rho) == 1L) {
        number(model$rho, 4L)
      } else {
        sprintf("one per pair of classes, from %s to %s",
                number(min(model$rho), 4L), number(max(model$rho), 4L))
      },
      "Scaling" = scaling,
      "Cache" = paste(model$cachesize, "MB"),
      "Classes" = classes_text(model),
      "Training size" = sprintf("%d examples, %d columns%s", model$nobs,
                                n_columns,
                                if (isTRUE(model$sparse)) ", sparse" else "")
    )
    if (!is.null(model$kernel_evaluations)) {
      fields <- c(fields, "Kernel evaluations" = format(model$kernel_evaluations,
                                                       big.mark = ",", scientific = FALSE))
    }
  }
  if (isTRUE(model$probability)) {
    fields <- c(fields, "Probabilities" = calibration_text(model))
  }
  if (!is.null(model$cross)) {
    fields <- c(fields, "Cross-validation" = sprintf(
      "%d-fold, accuracy %s%% (folds %s%% to %s%%)", model$cross,
      number(model$tot.accuracy, 4L), number(min(model$accuracies), 4L),
      number(max(model$accuracies), 4L)))
  }
  if (length(model$continued) > 0L) {
    fields <- c(fields, "Continued" = continued_text(model))
  }
  c(fields, "Training time" = paste(number(model$time, 3L), "s"))
}

# "2 times, with 120 and 80 new rows".
continued_text <- function(model) {
  times <- length(model$continued)
  rows <- format(model$continued, big.mark = ",", scientific = FALSE, trim = TRUE)
  sprintf("%s, with %s new rows", if (times == 1L) "once" else paste(times, "times"),
          if (times == 1L) rows else paste(paste(rows[-times], collapse = ", "),
                                           "and", rows[[times]]))
}

# update() refits from the model's call. A continued model's call is that
# of its first training, so the refit learns only from the first data:
# said before it runs.
update.osmir <- function(object, ..., evaluate = TRUE) {
  if (length(object$continued) > 0L) {
    warning(sprintf(paste(
      "This model was continued by osmir_continue() %s; update() refits it",
      "from the call of its first training alone, without the %s rows added",
      "later. Continue the refitted model again to add them."),
      continued_text(object), format(sum(object$continued), big.mark = ",",
                                     scientific = FALSE)), call. = FALSE)
  }
  call <- stats::update.default(object, ..., evaluate = FALSE)
  if (evaluate) eval(call, parent.frame()) else call
}

# Two classes: which is -1 and which +1 in the core; more: how many pairs.
classes_text <- function(model) {
  levels <- model$levels
  if (length(levels) == 2L) {
    return(sprintf("-1 %s, +1 %s", format_class(levels[[1L]]),
                   format_class(levels[[2L]])))
  }
  sprintf("%d (%s), one model per pair: %d pairs", length(levels),
          paste(vapply(levels, format_class, character(1)), collapse = ", "),
          length(model$rho))
}

# The weights of a linear model in scaled units: the decision value of a
# scaled row z is sum(coef * z) - rho. Other kernels have no weights in the
# input space.
coef.osmir <- function(object, ...) {
  check_no_extra_arguments(match.call(expand.dots = FALSE)$...,
                           where = "coef()", unnamed_ok = TRUE)
  check_model(object)
  if (object$kernel != "linear") {
    fail(sprintf(paste("coef() gives weights only for a linear kernel; a %s",
                       "kernel reaches the input space only through the",
                       "support vectors: see `model$coefs` and `model$SV`."),
                 object$kernel))
  }
  if (length(object$levels) == 2L) {
    weights <- sv_crossprod(object$SV, object$coefs)
    names(weights) <- colnames(object$SV)
    return(weights)
  }
  # One column per pair a/b: the support vectors of a with their
  # coefficients against b, and those of b with theirs against a.
  k <- length(object$levels)
  pairs <- class_pairs(k)
  class <- rep(seq_len(k), object$nSV)
  weights <- vapply(seq_len(ncol(pairs)), function(p) {
    a <- pairs[1L, p]
    b <- pairs[2L, p]
    of_a <- class == a
    of_b <- class == b
    sv_crossprod(object$SV[of_a, , drop = FALSE], object$coefs[of_a, b - 1L]) +
      sv_crossprod(object$SV[of_b, , drop = FALSE], object$coefs[of_b, a])
  }, double(ncol(object$SV)))
  weights <- matrix(weights, ncol = ncol(pairs))
  dimnames(weights) <- list(colnames(object$SV), pair_names(object$levels))
  weights
}

# The support vectors' rows weighed by coefficients, summed, for dense and
# sparse (Matrix) support vectors alike.
sv_crossprod <- function(sv, coefs) {
  if (is.matrix(sv)) {
    return(drop(crossprod(sv, coefs)))
  }
  as.vector(Matrix::crossprod(sv, coefs))
}

# The classes of the training rows, kept by a training with `fitted = TRUE`.
fitted.osmir <- function(object, ...) {
  check_no_extra_arguments(match.call(expand.dots = FALSE)$...,
                           where = "fitted()", unnamed_ok = TRUE)
  stored <- object[["fitted"]]
  if (is.null(stored)) {
    fail(paste("This model kept no fitted values: train it with `fitted = TRUE`,",
               "or use predict(model, x) on the training rows."))
  }
  stored
}

# A regression trained with `fitted = TRUE` keeps its residuals, target
# minus fitted value, as e1071's does.
residuals.osmir <- function(object, ...) {
  if (!is.null(object[["residuals"]])) {
    return(object[["residuals"]])
  }
  if (identical(object$type, "eps-regression")) {
    fail(paste("This regression kept no residuals: train it with `fitted = TRUE`,",
               "or compare predict(model, x) on the training rows with the targets."))
  }
  fail(paste("An osmir model does not store residuals;",
             "compare predict(model, x) on the training data with the labels."))
}

# Draws the two predictors, the decision regions of the model over a grid
# of `grid` × `grid` points in one colour per class, the decision boundary
# of a two-class model and the support vectors (crosses). `y` holds the data to draw; for a formula model it is a data
# frame with the model's variables, and the response, when present, gives
# the colours of the points. Otherwise `labels` does.
plot.osmir <- function(x, y, labels = NULL, grid = 50, col = NULL,
                       formula = NULL, slice = list(), ...) {
  model <- x
  if (is_job_model(model)) {
    return(plot_job(model, y, grid, col, ...))
  }
  check_model(model)
  k <- length(model$levels)
  n_columns <- model_width(model)
  if (isTRUE(model$sparse)) {
    fail("plot() draws models trained on dense data; this one was trained on sparse data.")
  }
  # e1071's plot() takes the formula third, where this one takes `labels`.
  if (inherits(labels, "formula") && is.null(formula)) {
    formula <- labels
    labels <- NULL
  }
  if (!is.null(formula) || length(slice) > 0L ||
      (n_columns != 2L && !is.null(model$terms))) {
    return(plot_slice(model, y, labels, grid, col, formula, slice, ...))
  }
  if (n_columns != 2L) {
    fail(sprintf(paste("plot() draws models with two predictors; this model has %d:",
                       "give `formula`, as in plot(model, data, formula = %s ~ %s), to",
                       "draw two of them with the others held by `slice`%s."),
                 n_columns, model$columns[[2L]] %||% "x2", model$columns[[1L]] %||% "x1",
                 if (is.null(model$columns)) " (the columns need names)" else ""))
  }
  if (missing(y) || is.null(y)) {
    fail(paste("plot() needs the data to draw, as in plot(model, data):",
               "a matrix or a data frame with the model's columns."))
  }
  col <- plot_colours(col, k, grid)
  points_x <- model_columns(model, y)
  labels <- plot_labels(model, labels, y, nrow(points_x))

  finite <- points_x[rowSums(!is.finite(points_x)) == 0L, , drop = FALSE]
  sv <- sweep(sweep(model$SV, 2L, model$x.scale$scale, "*"), 2L,
              model$x.scale$center, "+")
  range_1 <- range(finite[, 1L], sv[, 1L])
  range_2 <- range(finite[, 2L], sv[, 2L])
  axis_1 <- seq(range_1[[1L]], range_1[[2L]], length.out = grid)
  axis_2 <- seq(range_2[[1L]], range_2[[2L]], length.out = grid)
  mesh <- as.matrix(expand.grid(axis_1, axis_2))
  decision <- osmir_kernel_expansion(model, unname(mesh), decision = TRUE)
  region <- matrix(classes_from_decisions(decision, k, model$vote_order), nrow = grid)

  names_axes <- colnames(points_x)
  if (is.null(names_axes)) {
    names_axes <- c("x1", "x2")
  }
  regions <- grDevices::adjustcolor(col, alpha.f = 0.25)
  graphics::image(axis_1, axis_2, region, col = regions,
                  breaks = seq(0.5, k + 0.5), xlab = names_axes[[1L]],
                  ylab = names_axes[[2L]], ...)
  if (k == 2L && any(decision > 0) && any(decision <= 0)) {
    graphics::contour(axis_1, axis_2, matrix(decision, nrow = grid), levels = 0,
                      drawlabels = FALSE, add = TRUE)
  }
  point_col <- if (is.null(labels)) {
    "black"
  } else {
    class <- label_classes(model, labels)
    ifelse(is.na(class), "grey50", col[class])
  }
  graphics::points(points_x[, 1L], points_x[, 2L], col = point_col, pch = 19,
                   cex = 0.7)
  if (nrow(sv) > 0L) {
    graphics::points(sv[, 1L], sv[, 2L], pch = 4, cex = 1.1)
  }
  invisible(model)
}

# The position of each label among the model's classes, NA for a label
# that is none of them.
label_classes <- function(model, labels) {
  values <- if (is.factor(labels)) as.character(labels) else labels
  match(as.character(values), as.character(model$levels))
}

# The plot of two predictors of a model with more, the others held at
# the values of `slice` (0 for a number, the first level for a factor, as
# e1071 holds them): the decision regions over the grid of the two, the
# points of `data` and, when `data` are the training rows, the support
# vectors among them (crosses). The predictors are the variables of a
# formula model or the named columns of another; `formula` is
# `vertical ~ horizontal`.
plot_slice <- function(model, data, labels, grid, col, formula, slice, ...) {
  k <- length(model$levels)
  formula_model <- !is.null(model$terms)
  variables <- if (formula_model) {
    all.vars(stats::delete.response(model$terms))
  } else {
    model$columns
  }
  if (length(variables) == 0L || any(!nzchar(variables))) {
    fail("plot() with `formula` needs a model whose columns have names.")
  }
  if (missing(data) || is.null(data)) {
    fail(paste("plot() needs the data to draw, as in plot(model, data):",
               "a matrix or a data frame with the model's columns."))
  }
  data <- as.data.frame(data)
  if (is.null(formula)) {
    if (length(variables) != 2L) {
      fail(sprintf(paste("plot() needs `formula`, such as %s ~ %s, to choose two",
                         "of the model's %d predictors."),
                   variables[[2L]], variables[[1L]], length(variables)))
    }
    axes <- variables
  } else {
    parts <- if (inherits(formula, "formula") && length(formula) == 3L) {
      list(formula[[3L]], formula[[2L]])
    }
    if (is.null(parts) || !all(vapply(parts, is.name, logical(1)))) {
      fail(sprintf("`formula` must name two predictors, as in `%s ~ %s`, not %s.",
                   variables[[min(2L, length(variables))]], variables[[1L]],
                   if (inherits(formula, "formula")) {
                     paste0("`", paste(deparse(formula), collapse = " "), "`")
                   } else {
                     describe_value(formula)
                   }))
    }
    axes <- vapply(parts, as.character, character(1))
  }
  unknown <- setdiff(axes, variables)
  if (length(unknown) > 0L || axes[[1L]] == axes[[2L]]) {
    fail(sprintf("`formula` must name two different predictors of the model (%s); %s.",
                 quoted_list(variables),
                 if (length(unknown) > 0L) paste("not", quoted_list(unknown))
                 else "it names one twice"))
  }
  for (axis in axes) {
    if (!axis %in% names(data) || !is.numeric(data[[axis]])) {
      fail(sprintf("`y` must hold the predictor `%s` as a numeric column to draw it.", axis))
    }
  }
  held <- setdiff(variables, axes)
  if (length(slice) > 0L && (!is.list(slice) || is.null(names(slice)) ||
                             any(!nzchar(names(slice))))) {
    fail(sprintf("`slice` must be a named list of values, such as list(%s = 0), not %s.",
                 if (length(held) > 0L) held[[1L]] else "x3", describe_value(slice)))
  }
  stray <- setdiff(names(slice), held)
  if (length(stray) > 0L) {
    fail(sprintf("`slice` names %s, which %s not a predictor held constant (%s).",
                 quoted_list(stray), if (length(stray) > 1L) "are" else "is",
                 if (length(held) > 0L) quoted_list(held) else "none"))
  }
  col <- plot_colours(col, k, grid)
  regions <- slice_regions(model, data, axes, held, slice, grid)
  axis_1 <- regions$axis_1
  axis_2 <- regions$axis_2
  decision <- regions$decision
  region <- regions$region

  fills <- grDevices::adjustcolor(col, alpha.f = 0.25)
  graphics::image(axis_1, axis_2, region, col = fills,
                  breaks = seq(0.5, k + 0.5), xlab = axes[[1L]], ylab = axes[[2L]], ...)
  if (k == 2L && any(decision > 0, na.rm = TRUE) && any(decision <= 0, na.rm = TRUE)) {
    graphics::contour(axis_1, axis_2, matrix(decision, nrow = grid), levels = 0,
                      drawlabels = FALSE, add = TRUE)
  }
  labels <- plot_labels(model, labels, data, nrow(data))
  point_col <- if (is.null(labels)) {
    "black"
  } else {
    class <- label_classes(model, labels)
    ifelse(is.na(class), "grey50", col[class])
  }
  graphics::points(data[[axes[[1L]]]], data[[axes[[2L]]]], col = point_col,
                   pch = 19, cex = 0.7)
  # The support vectors are rows of the training data: marked when `data`
  # has as many rows as the training had before `na.action`.
  omitted <- as.integer(model$na.action)
  if (nrow(data) == model$nobs + length(omitted) && length(model$index) > 0L) {
    rows <- setdiff(seq_len(nrow(data)), omitted)[model$index]
    graphics::points(data[[axes[[1L]]]][rows], data[[axes[[2L]]]][rows], pch = 4,
                     cex = 1.1)
  }
  invisible(model)
}

# The grid of a sliced plot: `grid` points over the range of each of the
# two `axes` in `data`, the `held` predictors at their `slice` values, and
# the decision values and class of every point (first axis fastest).
slice_regions <- function(model, data, axes, held, slice, grid) {
  k <- length(model$levels)
  formula_model <- !is.null(model$terms)
  range_of <- function(axis) {
    values <- data[[axis]][is.finite(data[[axis]])]
    if (length(values) == 0L) {
      fail(sprintf("`y` has no finite value of `%s` to draw.", axis))
    }
    seq(min(values), max(values), length.out = grid)
  }
  axis_1 <- range_of(axes[[1L]])
  axis_2 <- range_of(axes[[2L]])
  mesh <- expand.grid(axis_1, axis_2)
  names(mesh) <- axes
  for (name in held) {
    levels <- model$xlevels[[name]]
    value <- if (!is.null(slice[[name]])) slice[[name]] else if (!is.null(levels)) levels[[1L]] else 0
    if (length(value) != 1L) {
      fail(sprintf("`slice` must give `%s` one value, not %s.", name, describe_value(value)))
    }
    # A level as text: prediction names a level training did not have.
    mesh[[name]] <- if (!is.null(levels)) {
      rep(as.character(value), nrow(mesh))
    } else if (is.logical(value)) {
      rep(value, nrow(mesh))
    } else {
      rep(as.double(value), nrow(mesh))
    }
  }
  if (!formula_model) {
    mesh <- as.matrix(mesh[model$columns])
  }
  decision <- predict(model, mesh, type = "decision")
  list(axis_1 = axis_1, axis_2 = axis_2, decision = decision,
       region = matrix(classes_from_decisions(decision, k, model$vote_order), nrow = grid))
}

# The classes of the plotted rows: `labels` as given, else, for a formula
# model, the response among the columns of `data`; one per row.
plot_labels <- function(model, labels, data, n_rows) {
  if (is.null(labels) && !is.null(model$terms) && is.data.frame(data)) {
    response <- all.vars(model$terms)[[1L]]
    if (response %in% names(data)) {
      labels <- data[[response]]
    }
  }
  if (!is.null(labels) && length(labels) != n_rows) {
    fail(sprintf("`labels` must have one label per row of `y`: it has %d, `y` has %d rows.",
                 length(labels), n_rows))
  }
  labels
}

# The plot's colours, one per class (a default palette when NULL), after
# the check of its grid's points per axis.
plot_colours <- function(col, k, grid) {
  check_whole_number(grid, "grid", 2, 1000, "of points per axis")
  if (is.null(col)) {
    col <- if (k == 2L) c("#1b9e77", "#d95f02") else grDevices::hcl.colors(k, "Dark 3")
  }
  if (!is.character(col) || length(col) != k) {
    fail(sprintf("`col` must hold %d colours, one per class, not %s.", k,
                 describe_value(col)))
  }
  col
}
