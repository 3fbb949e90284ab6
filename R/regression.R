# Regression (epsilon-insensitive) and novelty detection (one class): the
# same training as a classifier, with other bounds and linear terms in the
# core. Here: the choice of the problem from `type` and `y`, the checks of
# targets, epsilon and nu, the model, its prediction, print and
# cross-validation.

job_types <- c("C-classification", "eps-regression", "one-classification")

# The core's number of each problem.
job_code <- function(type) {
  match(type, job_types) - 1L
}

is_job_model <- function(model) {
  !is.null(model$type) && model$type %in% job_types[-1L]
}

# The problem from `type` and `y`, as e1071 chooses it: without `type`, a
# missing or NULL `y` means one class, a numeric `y` with more than two
# values regression, anything else classification (so a numeric `y` of two
# values stays two classes unless `type` says otherwise).
check_job_type <- function(type, y) {
  if (is.null(type)) {
    if (is.null(y)) {
      return("one-classification")
    }
    numeric_y <- is.numeric(y) && !is.factor(y) && is.null(dim(y))
    if (numeric_y && length(unique(y[is.finite(y)])) > 2L) {
      return("eps-regression")
    }
    return("C-classification")
  }
  if (is.character(type) && length(type) == 1L &&
      type %in% c("nu-classification", "nu-regression")) {
    fail(sprintf(paste("`type = \"%s\"` is not offered; use \"C-classification\",",
                       "\"eps-regression\" or \"one-classification\"."), type))
  }
  type <- check_choice(type, job_types, "type")
  if (type == "eps-regression") {
    if (is.null(y)) {
      fail("`type = \"eps-regression\"` needs the targets as `y`, a numeric vector.")
    }
    if (!is.numeric(y) || is.factor(y)) {
      fail(sprintf(paste("`y` must be a numeric vector for `type = \"eps-regression\"`,",
                         "not %s; classes need `type = \"C-classification\"`."),
                   describe_value(y)))
    }
  } else if (type == "one-classification") {
    if (!is.null(y)) {
      fail(paste("`type = \"one-classification\"` learns from `x` alone:",
                 "leave `y` out (or give `y = NULL`)."))
    }
  } else if (is.null(y)) {
    fail(paste("`y` is missing: give the classes of the rows, or",
               "`type = \"one-classification\"` for novelty detection."))
  }
  type
}

# Regression targets: one finite number per row.
check_targets <- function(y, n_rows) {
  if (!is.numeric(y) || !is.null(dim(y))) {
    fail(sprintf("`y` must be a numeric vector of targets, not %s.",
                 describe_value(y)))
  }
  bad <- which(!is.finite(y))
  if (length(bad) > 0L) {
    fail(sprintf("`y` must not contain NA, NaN or Inf; element %d is %s.",
                 bad[[1L]], format(y[[bad[[1L]]]])))
  }
  if (length(y) != n_rows) {
    fail(sprintf("`y` must have one target per row of `x`: it has %d, `x` has %d rows.",
                 length(y), n_rows))
  }
  as.double(y)
}

check_epsilon <- function(epsilon) {
  if (!is_single_number(epsilon) || !is.finite(epsilon) || epsilon < 0) {
    fail(sprintf("`epsilon` must be a finite number of at least 0, not %s.",
                 describe_value(epsilon)))
  }
  as.double(epsilon)
}

check_nu <- function(nu) {
  if (!is_single_number(nu) || !is.finite(nu) || nu <= 0 || nu > 1) {
    fail(sprintf("`nu` must be a number above 0 and at most 1, not %s.",
                 describe_value(nu)))
  }
  as.double(nu)
}

# The centre and spread the targets are scaled by (when any column is
# scaled, as e1071 does); targets that do not vary are only centred.
target_scaling <- function(z, scaled) {
  if (!any(scaled)) {
    return(NULL)
  }
  spread <- if (length(z) > 1L) stats::sd(z) else 0
  list(center = mean(z), scale = if (is.finite(spread) && spread > 0) spread else 1)
}

# One training of a regression (targets `z`) or a one class model on the
# scaled rows `x`, with the model's settings and `type`, `epsilon`, `nu`
# among them. Returns the fitted parts as fit_classes does.
fit_job <- function(x, z, settings, warn = TRUE, progress = FALSE) {
  sparse <- inherits(x, "osmir_csr")
  regression <- settings$type == "eps-regression"
  to_offer <- as.double(nrow(x)) * settings$epochs * if (regression) 2 else 1
  fit <- with_training_progress(progress && !isTRUE(settings$verbose), to_offer,
                                function(report) {
    core <- native_settings(settings, c(1, 1), FALSE, report)
    y <- if (regression) z else rep(1, nrow(x))
    hint <- if (settings$kernel == "sigmoid") {
      "the sigmoid kernel is not positive semi-definite for every `gamma` and `coef0`; try others"
    }
    run_core_live(function() native_train(x, y, core, NULL), "Training", hint)
  })
  fit$converged <- if (fit$converged < 0L) NA else fit$converged == 1L
  if (sparse) {
    fit$SV <- new_csr(fit$SV$p, fit$SV$j, fit$SV$x,
                      c(length(fit$alpha), ncol(x)))
  }
  if (warn) raise_fit_warnings(fit, settings)
  coefs <- as.double(fit$alpha)
  list(SV = fit$SV, coefs = coefs, gradients = as.double(fit$gradient),
       rho = as.double(fit$bias), index = fit$index, nSV = length(coefs),
       tot.nSV = length(coefs), converged = fit$converged,
       kernel_evaluations = fit$kcalcs)
}

# The model of a regression or a one class training, in the layout of a
# classifier's where the parts are the same; `y.scale` holds the targets'
# scaling (NULL: none).
new_job_model <- function(call, type, fit, settings, data) {
  model <- new_osmir_model(call, fit, settings, data, type)
  model$levels <- NULL
  model$y.scale <- data$y.scale
  model$nSV <- fit$tot.nSV
  model
}

# Trains the model of osmir.default for a regression or a one class
# problem: the rows are checked and scaled, `settings` and `core_settings`
# built there.
fit_job_model <- function(call, x, y, type, settings, core_settings, data,
                          cross, sparse) {
  started <- proc.time()[["elapsed"]]
  y_scale <- NULL
  z <- NULL
  if (type == "eps-regression") {
    y_scale <- target_scaling(y, data$scaled)
    z <- if (is.null(y_scale)) y else (y - y_scale$center) / y_scale$scale
  }
  fit <- fit_job(x, z, core_settings, progress = TRUE)
  if (sparse) {
    fit$SV$colnames <- data$columns
    fit$SV <- csr_to_matrix(fit$SV)
  } else {
    colnames(fit$SV) <- data$columns
  }
  data$y.scale <- y_scale
  model <- new_job_model(call, type, fit, settings, data)
  # A continued regression needs the targets of the rows it keeps.
  if (!is.null(z)) model$targets <- z[fit$index]
  if (sparse) {
    model$sparse <- TRUE
    model$n.columns <- ncol(x)
  }
  model$probability <- FALSE
  model$time <- proc.time()[["elapsed"]] - started
  if (cross > 0) {
    model <- c(model, cross_validate_job(x, z, y_scale, core_settings, cross))
  }
  class(model) <- "osmir"
  model
}

# k-fold cross-validation of a regression or a one class model on scaled
# rows `x` (targets `z`, scaled as `y_scale` says), the folds' trainings in
# one job. A regression gives each fold's mean squared error and squared
# correlation and those over all held-out rows (MSE, scorrcoeff, tot.MSE,
# scorrcoeff over all), in the targets' own units; one class the share of
# held-out rows called inliers, per fold and over all (accuracies,
# tot.accuracy, in percent).
cross_validate_job <- function(x, z, y_scale, settings, k) {
  n <- nrow(x)
  k <- as.integer(k)
  folds <- sample(rep_len(seq_len(k), n))
  regression <- settings$type == "eps-regression"
  core <- native_settings(settings, c(1, 1))
  core$verbose <- FALSE
  core$threads <- 1L
  tasks <- lapply(seq_len(k), function(fold) {
    rows <- which(folds != fold)
    list(rows = rows, y = if (regression) z[rows] else rep(1, length(rows)),
         settings = core, seed = floor(stats::runif(2L) * 2^31), start = NULL,
         name = sprintf("fold %d", fold))
  })
  fits <- run_core_live(function() {
    native_job(x, tasks, resolve_threads(settings$threads))
  }, "Cross-validation")
  predicted <- double(n)
  for (fold in seq_len(k)) {
    held <- folds == fold
    fit <- fits[[fold]]
    sv <- if (inherits(x, "osmir_csr")) {
      new_csr(fit$SV$p, fit$SV$j, fit$SV$x, c(length(fit$alpha), ncol(x)))
    } else {
      fit$SV
    }
    model <- c(list(SV = sv, coefs = as.double(fit$alpha), rho = fit$bias,
                    levels = c(-1, 1)), settings)
    predicted[held] <- scaled_decisions(model, x[held, , drop = FALSE])
  }
  if (!regression) {
    inlier <- predicted >= 0
    accuracies <- vapply(seq_len(k), function(f) 100 * mean(inlier[folds == f]),
                         double(1))
    return(list(cross = k, folds = folds, accuracies = accuracies,
                tot.accuracy = 100 * mean(inlier)))
  }
  truth <- z
  if (!is.null(y_scale)) {
    predicted <- predicted * y_scale$scale + y_scale$center
    truth <- z * y_scale$scale + y_scale$center
  }
  squared_correlation <- function(a, b) {
    if (length(a) < 2L || stats::sd(a) == 0 || stats::sd(b) == 0) NA_real_ else
      stats::cor(a, b)^2
  }
  mse <- vapply(seq_len(k), function(f) mean((predicted - truth)[folds == f]^2),
                double(1))
  scorr <- vapply(seq_len(k), function(f) {
    squared_correlation(predicted[folds == f], truth[folds == f])
  }, double(1))
  list(cross = k, folds = folds, MSE = mse, scorrcoeff = scorr,
       tot.MSE = mean((predicted - truth)^2),
       tot.scorrcoeff = squared_correlation(predicted, truth))
}

# predict() of a regression (numbers in the targets' units) or a one class
# model (TRUE for an inlier, where the decision value is at least 0);
# `type = "decision"` gives the decision values sum(coefs K) - rho.
predict_job <- function(object, newdata, type, threads) {
  if (type == "prob") {
    fail(sprintf("A model of `type = \"%s\"` has no probabilities; use `type = \"%s\"` or `\"decision\"`.",
                 object$type, "class"))
  }
  check_job_model(object)
  x <- model_columns(object, newdata)
  names_out <- output_names(newdata, nrow(x))
  complete <- if (inherits(x, "osmir_csr")) {
    csr_complete_rows(x)
  } else {
    rowSums(!is.finite(x)) == 0L
  }
  values <- rep(NA_real_, nrow(x))
  if (any(complete)) {
    z <- scale_new_rows(object, x[complete, , drop = FALSE])
    blocks <- row_blocks(nrow(z), nrow(object$SV), threads = threads)
    model <- object
    model$levels <- c(-1, 1)
    found <- with_progress_steps(length(blocks), function(step) {
      parts <- vector("list", length(blocks))
      for (b in seq_along(blocks)) {
        parts[[b]] <- scaled_decisions(model, z[blocks[[b]], , drop = FALSE],
                                       threads)
        step()
      }
      unlist(parts)
    })
    values[complete] <- found
  }
  values[is.nan(values)] <- NA_real_
  if (type != "decision") {
    values <- job_outputs(object, values)
  }
  names(values) <- names_out
  values
}

# The outputs of decision values under a regression or one class model:
# numbers in the targets' units, or TRUE for an inlier.
job_outputs <- function(model, values) {
  if (model$type == "one-classification") {
    values >= 0
  } else if (!is.null(model$y.scale)) {
    values * model$y.scale$scale + model$y.scale$center
  } else {
    values
  }
}

# The fitted values of the training rows under a regression or one class
# model, from its scaled rows `x` in blocks as a prediction runs: numbers
# in the targets' units, or TRUE for an inlier; named by `row_names` (the
# rows' positions when NULL).
job_fitted <- function(model, x, threads, row_names) {
  scoring <- model
  scoring$levels <- c(-1, 1)
  blocks <- row_blocks(nrow(x), model$tot.nSV, threads = threads)
  values <- unlist(lapply(blocks, function(rows) {
    scaled_decisions(scoring, x[rows, , drop = FALSE], threads)
  }))
  values[is.nan(values)] <- NA_real_
  values <- job_outputs(model, values)
  names(values) <- if (is.null(row_names)) seq_len(nrow(x)) else row_names
  values
}

# A regression or one class model altered by hand must not send
# inconsistent shapes to the core.
check_job_model <- function(object) {
  sv <- object$SV
  n_sv <- if (is.matrix(sv) || methods::is(sv, "dgRMatrix")) nrow(sv) else NA
  problem <- if (!is.double(object$coefs) || !is.null(dim(object$coefs)) ||
                 !identical(n_sv, length(object$coefs))) {
    "`coefs` does not have one value per row of `SV`"
  } else if (!is.double(object$rho) || length(object$rho) != 1L ||
             !is.finite(object$rho)) {
    "`rho` is not one finite number"
  } else if (!is.null(object$y.scale) &&
             !(is_single_number(object$y.scale$center) &&
               is_single_number(object$y.scale$scale) &&
               is.finite(object$y.scale$center) && is.finite(object$y.scale$scale))) {
    "`y.scale` does not hold a finite centre and scale"
  }
  if (!is.null(problem)) {
    fail(sprintf("`object` is not a usable osmir model: %s.", problem))
  }
  # The checks of the rows, kernel and columns are a two-class model's.
  model <- object
  model$levels <- c(-1, 1)
  check_model(model)
}

# The lines print() and summary() show of a regression or one class model.
job_fields <- function(model, full) {
  regression <- model$type == "eps-regression"
  fields <- c("Type" = model$type, "Kernel" = kernel_text(model))
  fields <- c(fields, if (regression) {
    c("Cost" = number(model$cost), "Epsilon" = number(model$epsilon))
  } else {
    c("Nu" = number(model$nu))
  })
  fields <- c(fields, "Support vectors" = as.character(model$tot.nSV))
  if (full) {
    n_columns <- model_width(model)
    fields <- c(fields,
      "Training" = sprintf("%d epoch%s, finishing to tolerance %s", model$epochs,
                           if (model$epochs == 1L) "" else "s",
                           number(model$tolerance)),
      "Rho" = number(model$rho, 4L),
      "Scaling" = sprintf("%d of %d columns%s", sum(model$scaled), n_columns,
                          if (regression && !is.null(model$y.scale)) " and the targets" else ""),
      "Training size" = sprintf("%d examples, %d columns%s", model$nobs, n_columns,
                                if (isTRUE(model$sparse)) ", sparse" else ""))
    if (!is.null(model$kernel_evaluations)) {
      fields <- c(fields, "Kernel evaluations" = format(model$kernel_evaluations,
                                                       big.mark = ",", scientific = FALSE))
    }
  }
  # Kept by a training with `fitted = TRUE`.
  if (full && regression && !is.null(model$residuals)) {
    fields <- c(fields, "Training MSE" = number(mean(model$residuals^2), 4L))
  } else if (full && !regression && is.logical(model$fitted)) {
    fields <- c(fields, "Training inliers" = sprintf(
      "%d of %d rows (%s%%)", sum(model$fitted, na.rm = TRUE), length(model$fitted),
      number(100 * mean(model$fitted, na.rm = TRUE), 4L)))
  }
  if (!is.null(model$cross)) {
    fields <- c(fields, "Cross-validation" = if (regression) {
      sprintf("%d-fold, mean squared error %s, squared correlation %s", model$cross,
              number(model$tot.MSE, 4L), number(model$tot.scorrcoeff, 4L))
    } else {
      sprintf("%d-fold, %s%% of held-out rows inliers", model$cross,
              number(model$tot.accuracy, 4L))
    })
  }
  c(fields, "Training time" = paste(number(model$time, 3L), "s"))
}

# The arguments only a regression or a one class model reads, checked,
# and those it does not take refused: the targets (NULL for one class),
# their type, epsilon and nu.
check_job_arguments <- function(type, y, n_rows, epsilon, nu, class.weights,
                                probability, cross) {
  epsilon <- check_epsilon(epsilon)
  nu <- check_nu(nu)
  if (!is.null(class.weights)) {
    fail(sprintf("`class.weights` is for classification; a model of `type = \"%s\"` has no classes.",
                 type))
  }
  if (!identical(probability, FALSE)) {
    fail(sprintf("`probability = TRUE` is for classification, not `type = \"%s\"`.",
                 type))
  }
  check_cross_folds(cross, n_rows)
  z <- if (type == "eps-regression") check_targets(y, n_rows)
  list(y = z, y.type = if (is.null(z)) "none" else "numeric",
       epsilon = epsilon, nu = nu)
}

# Whether osmir_tune() has a regression to tune: `type` says so, or, as in
# osmir(), a numeric `y` of more than two values without a `type`.
tunes_regression <- function(y, type) {
  if (!is.null(type)) {
    return(identical(type, "eps-regression"))
  }
  !is.null(y) && identical(check_job_type(NULL, y), "eps-regression")
}

# osmir_tune() of a regression: every point of the grid cross-validated on
# the same random folds, each (point, fold) training a task of
# future.apply with its own random stream; the best point has the lowest
# mean squared error over all held-out rows.
tune_regression <- function(x, y, grid, folds, refit, extra) {
  check_grid_reserved(extra)
  y <- check_targets(y, nrow(x))
  extra$type <- "eps-regression"
  task_extra <- extra
  if (is.null(task_extra$threads)) {
    task_extra$threads <- per_worker_threads(resolve_threads(NULL))
  }
  fold_of <- sample(rep_len(seq_len(folds), nrow(x)))
  tasks <- expand.grid(fold = seq_len(folds), point = seq_len(nrow(grid)))
  squared <- future.apply::future_lapply(seq_len(nrow(tasks)), function(t) {
    point <- grid[tasks$point[[t]], ]
    train <- fold_of != tasks$fold[[t]]
    model <- do.call(osmir, c(list(x[train, , drop = FALSE], y[train]),
                              grid_settings(point), task_extra))
    sum((predict(model, x[!train, , drop = FALSE]) - y[!train])^2)
  }, future.seed = TRUE, future.packages = "osmirR")
  squared <- matrix(unlist(squared), nrow = folds)
  held <- tabulate(fold_of, nbins = folds)
  fold_mse <- sweep(squared, 1L, held, "/")
  results <- grid
  results$MSE <- colSums(squared) / length(fold_of)
  results$sd <- apply(fold_mse, 2L, stats::sd)
  best <- which.min(results$MSE)
  tuned <- list(results = results, best = results[best, , drop = FALSE],
                folds = fold_of, model = NULL)
  if (refit) {
    tuned$model <- do.call(osmir, c(list(x, y), grid_settings(grid[best, ]), extra))
  }
  class(tuned) <- "osmir_tune"
  tuned
}

# plot() of a one class model with two predictors: the region of inliers
# over a grid of `grid` x `grid` points, its boundary (decision value 0),
# the rows of `y` coloured by their call (inlier, outlier) and the support
# vectors (crosses).
plot_job <- function(model, y, grid = 50, col = NULL, ...) {
  if (model$type != "one-classification") {
    fail(sprintf("plot() draws classifiers and one class models, not a model of `type = \"%s\"`.",
                 model$type))
  }
  if (isTRUE(model$sparse)) {
    fail("plot() draws models trained on dense data; this one was trained on sparse data.")
  }
  if (model_width(model) != 2L) {
    fail(sprintf("plot() draws models with two predictors; this model has %d.",
                 model_width(model)))
  }
  if (missing(y) || is.null(y)) {
    fail(paste("plot() needs the data to draw, as in plot(model, data):",
               "a matrix or a data frame with the model's columns."))
  }
  check_whole_number(grid, "grid", 2, 1000, "of points per axis")
  if (is.null(col)) col <- c("#d95f02", "#1b9e77")
  if (!is.character(col) || length(col) != 2L) {
    fail(sprintf("`col` must hold 2 colours, outlier and inlier, not %s.",
                 describe_value(col)))
  }
  points_x <- model_columns(model, y)
  finite <- points_x[rowSums(!is.finite(points_x)) == 0L, , drop = FALSE]
  sv <- sweep(sweep(model$SV, 2L, model$x.scale$scale, "*"), 2L,
              model$x.scale$center, "+")
  axis_1 <- seq(min(finite[, 1L], sv[, 1L]), max(finite[, 1L], sv[, 1L]), length.out = grid)
  axis_2 <- seq(min(finite[, 2L], sv[, 2L]), max(finite[, 2L], sv[, 2L]), length.out = grid)
  mesh <- as.matrix(expand.grid(axis_1, axis_2))
  colnames(mesh) <- model$columns
  unformula <- model
  unformula$terms <- NULL
  decision <- predict_job(unformula, mesh, "decision", 1L)
  names_axes <- colnames(points_x)
  if (is.null(names_axes)) names_axes <- c("x1", "x2")
  graphics::image(axis_1, axis_2, matrix(1 + (decision >= 0), nrow = grid),
                  col = grDevices::adjustcolor(col, alpha.f = 0.25),
                  breaks = c(0.5, 1.5, 2.5), xlab = names_axes[[1L]],
                  ylab = names_axes[[2L]], ...)
  if (any(decision >= 0) && any(decision < 0)) {
    graphics::contour(axis_1, axis_2, matrix(decision, nrow = grid), levels = 0,
                      drawlabels = FALSE, add = TRUE)
  }
  inlier <- predict_job(model, y, "class", 1L)
  graphics::points(points_x[, 1L], points_x[, 2L], pch = 19, cex = 0.7,
                   col = ifelse(is.na(inlier), "grey50", col[1L + inlier]))
  if (nrow(sv) > 0L) graphics::points(sv[, 1L], sv[, 2L], pch = 4, cex = 1.1)
  invisible(model)
}

# Whether a training of `y` with `type` (as given in `...`) would be a
# regression or a one class model; a function that trains classifiers
# only refuses it in plain words, naming itself as `where`.
refuse_job <- function(y, type, where) {
  job <- tryCatch(check_job_type(type, y), error = function(e) "C-classification")
  if (job != "C-classification") {
    fail(sprintf(paste("%s trains classifiers; a model of `type = \"%s\"`",
                       "(the default for %s) is trained with osmir()."),
                 where, job,
                 if (job == "eps-regression") "a numeric `y` of more than two values" else "no `y`"))
  }
}

# osmir_continue() of a regression: the model's support vectors with their
# coefficients and (scaled) targets, then the new rows at 0, trained on
# from there; the same settings, the new rows scaled as the model scales.
continue_job <- function(object, x, y, epochs, selection, finish, stop,
                         stop_value, verbose, threads, refinish = FALSE) {
  if (object$type != "eps-regression") {
    fail(sprintf(paste("osmir_continue() continues classifiers and regressions;",
                       "a model of `type = \"%s\"` is trained again with osmir()."),
                 object$type))
  }
  check_job_model(object)
  if (!is.double(object$targets) || length(object$targets) != length(object$coefs)) {
    fail("`object` does not hold the targets of its support vectors (`targets`); train it again with osmir().")
  }
  new <- continue_columns(object, x, y, what = "target")
  columns <- new$x
  z <- check_targets(new$labels, nrow(columns))
  check_whole_number(epochs, "epochs", 0, .Machine$integer.max, "of passes")
  selection <- check_choice(selection, c("random", "violation", "margin"), "selection")
  check_flag(finish, "finish")
  stop <- check_choice(stop, c("none", "steps", "svs", "seconds"), "stop")
  stop_value <- check_stop_value(stop_value, stop)
  check_flag(verbose, "verbose")
  threads <- resolve_threads(threads)
  if (nrow(columns) == 0L && !refinish) {
    return(object)
  }
  if (!is.null(object$y.scale)) z <- (z - object$y.scale$center) / object$y.scale$scale
  rows <- continue_training_rows(object, columns)
  targets <- c(object$targets, z)
  start <- c(object$coefs, double(length(z)))
  settings <- object[c("kernel", "cost", "gamma", "degree", "coef0", "finish_all",
                       "bias", "tolerance", "cachesize", "epsilon", "nu")]
  settings <- c(settings, list(epochs = as.integer(epochs), selection = selection,
                               finish = finish, stop = stop, stop_value = stop_value,
                               verbose = verbose, threads = threads,
                               type = "eps-regression"))
  started <- proc.time()[["elapsed"]]
  core <- native_settings(settings, c(1, 1))
  fit <- run_core_live(function() {
    native_train(rows, targets, core, list(alpha = start, gradient = numeric()))
  }, "Training")
  fit$converged <- if (fit$converged < 0L) NA else fit$converged == 1L
  raise_fit_warnings(fit, settings)
  if (inherits(rows, "osmir_csr")) {
    fit$SV <- new_csr(fit$SV$p, fit$SV$j, fit$SV$x, c(length(fit$alpha), ncol(rows)))
  }
  model <- object
  model$SV <- model_support_vectors(object, fit$SV)
  model$coefs <- as.double(fit$alpha)
  model$gradients <- as.double(fit$gradient)
  model$rho <- as.double(fit$bias)
  model$index <- fit$index
  model$targets <- targets[fit$index]
  model$nSV <- model$tot.nSV <- length(model$coefs)
  model$converged <- fit$converged
  model$kernel_evaluations <- sum(object$kernel_evaluations, fit$kcalcs)
  model[c("epochs", "selection", "finish", "stop", "stop_value")] <-
    list(settings$epochs, selection, finish, stop, stop_value)
  model$nobs <- object$nobs + nrow(columns)
  model$continued <- c(object$continued, nrow(columns))
  model$time <- proc.time()[["elapsed"]] - started
  model[c("cross", "folds", "MSE", "scorrcoeff", "tot.MSE", "tot.scorrcoeff",
          "fitted", "residuals")] <- NULL
  model
}

# The finishing of a regression trained from a stream: the support
# vectors from their coefficients, no pass.
finish_job_support_vectors <- function(model, threads) {
  none <- matrix(0, 0L, model_width(model), dimnames = list(NULL, model$columns))
  finished <- continue_job(model, none, double(), epochs = 0L,
                           selection = model$selection, finish = TRUE,
                           stop = "none", stop_value = NULL, verbose = FALSE,
                           threads = threads, refinish = TRUE)
  finished$continued <- model$continued
  finished
}

# The rows of a continued regression: the model's support vectors (as it
# stores them, scaled) and the new rows, scaled as the model's were.
continue_training_rows <- function(object, new_x) {
  if (isTRUE(object$sparse)) {
    return(csr_rbind(model_rows(object), scale_new_rows(object, new_x)))
  }
  if (inherits(new_x, "osmir_csr")) {
    new_x <- csr_to_dense(new_x)
  }
  rbind(model_rows(object), apply_scaling(new_x, object$x.scale))
}
