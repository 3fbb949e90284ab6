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
    n_scaled <- sum(model$scaled)
    fields <- c(fields,
      "Training" = paste(epochs, finishing, sep = ", "),
      "Stop rule" = stop_rule,
      "Bias" = if (model$bias) number(model$rho, 4L) else "not used",
      "Scaling" = sprintf("%d of %d columns", n_scaled, length(model$scaled)),
      "Cache" = paste(model$cachesize, "MB"),
      "Classes" = sprintf("-1 %s, +1 %s", format_class(model$levels[[1L]]),
                          format_class(model$levels[[2L]])),
      "Training size" = sprintf("%d examples, %d columns", model$nobs,
                                length(model$scaled))
    )
  }
  c(fields, "Training time" = paste(number(model$time, 3L), "s"))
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
  weights <- drop(crossprod(object$SV, object$coefs))
  names(weights) <- colnames(object$SV)
  weights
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
# of `grid` × `grid` points, the decision boundary and the support vectors
# (crosses). `y` holds the data to draw; for a formula model it is a data
# frame with the model's variables, and the response, when present, gives
# the colours of the points. Otherwise `labels` does.
plot.osmir <- function(x, y, labels = NULL, grid = 50,
                       col = c("#1b9e77", "#d95f02"), ...) {
  model <- x
  n_columns <- length(model$x.scale$center)
  if (n_columns != 2L) {
    fail(sprintf("plot() draws models with two predictors; this model has %d.",
                 n_columns))
  }
  if (missing(y) || is.null(y)) {
    fail(paste("plot() needs the data to draw, as in plot(model, data):",
               "a matrix or a data frame with the model's columns."))
  }
  check_whole_number(grid, "grid", 2, 1000, "of points per axis")
  if (!is.character(col) || length(col) != 2L) {
    fail(sprintf("`col` must hold two colours, not %s.", describe_value(col)))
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
  decision <- matrix(osmir_kernel_expansion(model, unname(mesh), decision = TRUE),
                     nrow = grid)

  names_axes <- colnames(points_x)
  if (is.null(names_axes)) {
    names_axes <- c("x1", "x2")
  }
  regions <- grDevices::adjustcolor(col, alpha.f = 0.25)
  graphics::image(axis_1, axis_2, (decision > 0) + 0, col = regions,
                  breaks = c(-0.5, 0.5, 1.5), xlab = names_axes[[1L]],
                  ylab = names_axes[[2L]], ...)
  if (any(decision > 0) && any(decision <= 0)) {
    graphics::contour(axis_1, axis_2, decision, levels = 0, drawlabels = FALSE,
                      add = TRUE)
  }
  point_col <- if (is.null(labels)) {
    "black"
  } else {
    signs <- label_signs(model, labels)
    ifelse(is.na(signs), "grey50", col[ifelse(signs > 0, 2L, 1L)])
  }
  graphics::points(points_x[, 1L], points_x[, 2L], col = point_col, pch = 19,
                   cex = 0.7)
  if (nrow(sv) > 0L) {
    graphics::points(sv[, 1L], sv[, 2L], pch = 4, cex = 1.1)
  }
  invisible(model)
}

# +1 for labels of the model's second class, -1 for its first, NA otherwise.
label_signs <- function(model, labels) {
  levels <- model$levels
  values <- if (is.factor(labels)) as.character(labels) else labels
  ifelse(values == as.vector(levels[[2L]]), 1,
         ifelse(values == as.vector(levels[[1L]]), -1, NA))
}
