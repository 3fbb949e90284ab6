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

print_fields <- function(fields) {
  labels <- formatC(paste0(names(fields), ":"), width = -max(nchar(names(fields))) - 2L)
  cat(paste0(labels, fields, "\n"), sep = "")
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
    fields <- c(fields, "Probabilities" = paste(
      "sigmoids fitted to", if (identical(model$calibration, "online")) {
        "the online pass's out-of-sample decision values"
      } else {
        "5-fold cross-validated decision values"
      }))
  }
  if (!is.null(model$cross)) {
    fields <- c(fields, "Cross-validation" = sprintf(
      "%d-fold, accuracy %s%% (folds %s%% to %s%%)", model$cross,
      number(model$tot.accuracy, 4L), number(min(model$accuracies), 4L),
      number(max(model$accuracies), 4L)))
  }
  c(fields, "Training time" = paste(number(model$time, 3L), "s"))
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

fitted.osmir <- function(object, ...) {
  fail(paste("An osmir model does not store fitted values;",
             "use predict(model, x) on the training data."))
}

residuals.osmir <- function(object, ...) {
  fail(paste("An osmir model does not store residuals;",
             "compare predict(model, x) on the training data with the labels."))
}

# Draws the two predictors, the decision regions of the model over a grid
# of `grid` × `grid` points in one colour per class, the decision boundary
# of a two-class model and the support vectors (crosses). `y` holds the data to draw; for a formula model it is a data
# frame with the model's variables, and the response, when present, gives
# the colours of the points. Otherwise `labels` does.
plot.osmir <- function(x, y, labels = NULL, grid = 50, col = NULL, ...) {
  model <- x
  if (is_job_model(model)) {
    return(plot_job(model, y, grid, col, ...))
  }
  k <- length(model$levels)
  n_columns <- model_width(model)
  if (isTRUE(model$sparse)) {
    fail("plot() draws models trained on dense data; this one was trained on sparse data.")
  }
  if (n_columns != 2L) {
    fail(sprintf("plot() draws models with two predictors; this model has %d.",
                 n_columns))
  }
  if (missing(y) || is.null(y)) {
    fail(paste("plot() needs the data to draw, as in plot(model, data):",
               "a matrix or a data frame with the model's columns."))
  }
  check_whole_number(grid, "grid", 2, 1000, "of points per axis")
  if (is.null(col)) {
    col <- if (k == 2L) c("#1b9e77", "#d95f02") else grDevices::hcl.colors(k, "Dark 3")
  }
  if (!is.character(col) || length(col) != k) {
    fail(sprintf("`col` must hold %d colours, one per class, not %s.", k,
                 describe_value(col)))
  }
  points_x <- model_columns(model, y)
  if (is.null(labels) && !is.null(model$terms) && is.data.frame(y)) {
    response <- all.vars(model$terms)[[1L]]
    if (response %in% names(y)) {
      labels <- y[[response]]
    }
  }
  if (!is.null(labels) && length(labels) != nrow(points_x)) {
    fail(sprintf("`labels` must have one label per row of `y`: it has %d, `y` has %d rows.",
                 length(labels), nrow(points_x)))
  }

  finite <- points_x[rowSums(!is.finite(points_x)) == 0L, , drop = FALSE]
  sv <- sweep(sweep(model$SV, 2L, model$x.scale$scale, "*"), 2L,
              model$x.scale$center, "+")
  range_1 <- range(finite[, 1L], sv[, 1L])
  range_2 <- range(finite[, 2L], sv[, 2L])
  axis_1 <- seq(range_1[[1L]], range_1[[2L]], length.out = grid)
  axis_2 <- seq(range_2[[1L]], range_2[[2L]], length.out = grid)
  mesh <- as.matrix(expand.grid(axis_1, axis_2))
  decision <- osmir_kernel_expansion(model, unname(mesh), decision = TRUE)
  region <- matrix(classes_from_decisions(decision, k), nrow = grid)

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
