# Tuning without a framework: every point of a grid of settings is
# cross-validated on the same stratified folds, and the best point is
# trained again on all rows. The folds are drawn on the main process. Each
# fold is one job of every point of the grid (and every pair of classes of
# it), on the fold's rows scaled as osmir() scales them, with a random
# stream per task drawn before the job, so that the table is the same for
# every plan, worker and thread count under one set.seed(). Settings the
# job does not read go through osmir() itself, a future.apply task per
# (point, fold).

osmir_tune <- function(x, y, cost = 2^(-2:6), gamma = NULL,
                       kernel = "radial", epochs = 1, folds = 5,
                       refit = TRUE, ...) {
  if (inherits(x, "formula")) {
    front_call <- match.call()
    return(tune_formula(front_call, parent.frame()))
  }
  check_numeric_data(x, "x")
  if (nrow(x) == 0L || ncol(x) == 0L) {
    fail("`x` must have at least one row and one column.")
  }
  if (tunes_regression(y, list(...)$type)) {
    grid <- tuning_grid(cost, gamma, kernel, epochs, ncol(x))
    check_whole_number(folds, "folds", 2, nrow(x), "of folds")
    check_flag(refit, "refit")
    return(tune_regression(x, y, grid, folds, refit, list(...)))
  }
  labels <- check_labels(y, nrow(x))
  grid <- tuning_grid(cost, gamma, kernel, epochs, ncol(x))
  check_whole_number(folds, "folds", 2, length(labels$class), "of folds")
  check_rows_per_class(labels, 2L, sprintf("`folds = %d`", as.integer(folds)),
                       "so that every fold trains on every class")
  check_flag(refit, "refit")
  extra <- list(...)
  check_grid_reserved(extra)

  check_tuning_settings(extra, labels)

  # Each worker's trainings get their share of the threads, unless the
  # call chose them.
  task_extra <- extra
  if (is.null(task_extra$threads)) {
    task_extra$threads <- per_worker_threads(resolve_threads(NULL))
  }
  fold_of <- stratified_folds(labels$class, folds)
  tasks <- expand.grid(fold = seq_len(folds), point = seq_len(nrow(grid)))
  correct <- if (tunes_as_jobs(x, y, extra)) {
    tune_jobs(x, labels, grid, fold_of, folds, extra)
  } else {
    future.apply::future_lapply(seq_len(nrow(tasks)), function(t) {
      point <- grid[tasks$point[[t]], ]
      train <- fold_of != tasks$fold[[t]]
      model <- do.call(osmir, c(list(x[train, , drop = FALSE], y[train]),
                                grid_settings(point), task_extra))
      predicted <- predict(model, x[!train, , drop = FALSE])
      sum(as.character(predicted) == as.character(y[!train]))
    }, future.seed = TRUE, future.packages = "osmirR")
  }
  correct <- matrix(unlist(correct), nrow = folds)
  held <- tabulate(fold_of, nbins = folds)
  accuracy <- 100 * sweep(correct, 1L, held, "/")

  results <- grid
  results$accuracy <- 100 * colSums(correct) / length(fold_of)
  results$sd <- apply(accuracy, 2L, stats::sd)
  best <- which.max(results$accuracy)

  tuned <- list(results = results, best = results[best, , drop = FALSE],
                folds = fold_of, model = NULL)
  if (refit) {
    tuned$model <- do.call(osmir, c(list(x, y), grid_settings(grid[best, ]),
                                    extra))
  }
  class(tuned) <- "osmir_tune"
  tuned
}

# Every combination of the given values; a linear kernel has no gamma, so
# it appears once per cost and epochs with gamma NA. A NULL gamma is
# 1 / ncol(x), osmir()'s default.
tuning_grid <- function(cost, gamma, kernel, epochs, n_columns) {
  check_values <- function(values, name, check) {
    if (length(values) == 0L || !is.null(dim(values))) {
      fail(sprintf("`%s` must be a vector of at least one value, not %s.",
                   name, describe_value(values)))
    }
    for (v in as.list(values)) check(v)
  }
  check_values(cost, "cost", function(v) check_positive_number(v, "cost"))
  if (is.null(gamma)) gamma <- 1 / n_columns
  check_values(gamma, "gamma", function(v) check_positive_number(v, "gamma"))
  check_values(epochs, "epochs", function(v)
    check_whole_number(v, "epochs", 0, .Machine$integer.max, "of passes"))
  check_values(kernel, "kernel", function(v)
    check_choice(v, c("radial", "linear", "polynomial", "sigmoid"), "kernel"))
  parts <- lapply(unique(kernel), function(k) {
    g <- if (k == "linear") NA_real_ else unique(as.double(gamma))
    expand.grid(cost = unique(as.double(cost)), gamma = g,
                epochs = unique(as.integer(epochs)), kernel = k,
                stringsAsFactors = FALSE)
  })
  grid <- do.call(rbind, parts)
  grid <- grid[, c("kernel", "cost", "gamma", "epochs")]
  rownames(grid) <- NULL
  grid
}

grid_settings <- function(point) {
  settings <- list(kernel = point$kernel, cost = point$cost,
                   epochs = point$epochs)
  if (!is.na(point$gamma)) settings$gamma <- point$gamma
  settings
}

print.osmir_tune <- function(x, ...) {
  cat("Cross-validated grid of", nrow(x$results), "settings,",
      length(unique(x$folds)), "folds\n\nBest:\n")
  print(x$best, row.names = FALSE)
  cat("\n")
  shown <- if (is.null(x$results$accuracy)) {
    x$results[order(x$results$MSE), , drop = FALSE]
  } else {
    x$results[order(-x$results$accuracy), , drop = FALSE]
  }
  print(utils::head(shown, 10L), row.names = FALSE)
  if (nrow(shown) > 10L) cat("... and", nrow(shown) - 10L, "more\n")
  invisible(x)
}

# A heat map of the cross-validated accuracy over cost and gamma (both on
# a log2 scale), for one kernel and one number of epochs.
plot.osmir_tune <- function(x, kernel = x$best$kernel, epochs = x$best$epochs,
                            col = grDevices::hcl.colors(20L, "viridis"), ...) {
  r <- x$results
  r <- r[r$kernel == kernel & r$epochs == epochs & !is.na(r$gamma), , drop = FALSE]
  if (nrow(r) == 0L) {
    fail(sprintf(paste("The grid has no point with a gamma for kernel \"%s\"",
                       "and %d epochs to draw."), kernel, as.integer(epochs)))
  }
  costs <- sort(unique(r$cost))
  gammas <- sort(unique(r$gamma))
  z <- matrix(NA_real_, length(costs), length(gammas))
  z[cbind(match(r$cost, costs), match(r$gamma, gammas))] <- r$accuracy
  graphics::image(seq_along(costs), seq_along(gammas), z, col = col,
                  axes = FALSE, xlab = "cost", ylab = "gamma",
                  main = sprintf("Cross-validated accuracy (%%), %s kernel", kernel),
                  ...)
  graphics::axis(1L, seq_along(costs), signif(costs, 3L))
  graphics::axis(2L, seq_along(gammas), signif(gammas, 3L))
  graphics::text(rep(seq_along(costs), length(gammas)),
                 rep(seq_along(gammas), each = length(costs)),
                 sprintf("%.1f", z), cex = 0.8)
  graphics::box()
  invisible(x)
}

# osmir_tune(class ~ ., data = d, ...): the grid tuned on the model matrix
# of the formula, built as osmir()'s formula method builds it, and the
# refitted model made a formula model, whose call is the osmir() call of
# the best point, so that predict() and update() take it as one.
tune_formula <- function(call, env) {
  front <- formula_front(call, env, "osmir_tune()")
  if (is.null(front$parts$y)) {
    fail(paste("`formula` must name the classes or the targets on its left side,",
               "such as `class ~ .`: osmir_tune() does not tune a one class model."))
  }
  tuned <- do.call(osmir_tune, c(list(front$parts$x, front$parts$y), front$args))
  if (!is.null(tuned$model)) {
    grid_names <- c("cost", "gamma", "kernel", "epochs", "folds", "refit")
    extra <- front$exprs[!names(front$exprs) %in% grid_names]
    model_call <- as.call(c(list(as.name("osmir")), front$frame,
                            grid_settings(tuned$best), extra))
    tuned$model <- as_formula_model(tuned$model, front$parts, model_call)
  }
  tuned
}

# The settings the grid sets, or that tuning has no use for, cannot come
# through `...`.
check_grid_reserved <- function(extra) {
  reserved <- intersect(names(extra), c("cost", "gamma", "kernel", "epochs",
                                        "cross", "probability"))
  if (length(reserved) > 0L) {
    fail(sprintf(paste("`%s` cannot be passed to osmir_tune() through `...`:",
                       "the grid sets cost, gamma, kernel and epochs, and tuning",
                       "needs neither `cross` nor `probability`."),
                 reserved[[1L]]))
  }
}

# The settings passed through `...` are checked here, before any task: on
# the workers a mistake would surface once per task, and late.
check_tuning_settings <- function(extra, labels) {
  for (name in intersect(names(extra), c("finish", "finish_all", "bias", "verbose"))) {
    check_flag(extra[[name]], name)
  }
  for (name in intersect(names(extra), c("tolerance", "degree"))) {
    check_positive_number(extra[[name]], name)
  }
  if (!is.null(extra$coef0)) check_finite_number(extra$coef0, "coef0")
  if (!is.null(extra$cachesize)) {
    check_whole_number(extra$cachesize, "cachesize", 1, 2047, "of megabytes")
  }
  if (!is.null(extra$selection)) {
    check_choice(extra$selection, c("random", "violation", "margin"), "selection")
  }
  if (!is.null(extra$stop)) {
    stop <- check_choice(extra$stop, c("none", "steps", "svs", "seconds"), "stop")
    check_stop_value(extra$stop_value, stop)
  }
  if (!is.null(extra$class.weights)) check_class_weights(extra$class.weights, labels)
  if (!is.null(extra$threads)) resolve_threads(extra$threads)
  invisible()
}

# The settings a tuning job reads from `...`; with any other (a missing
# row to drop, probabilities, sparse rows), every point of every fold is a
# call of osmir() instead.
job_tuning_settings <- c("finish", "finish_all", "bias", "tolerance", "cachesize",
                         "selection", "degree", "coef0", "class.weights", "scale",
                         "threads")

tunes_as_jobs <- function(x, y, extra) {
  all(names(extra) %in% job_tuning_settings) && is.matrix(x) && is.numeric(x) &&
    !anyNA(x) && all(is.finite(x)) && !anyNA(y)
}

# The cross-validation of a grid as jobs of many trainings: each fold's
# training rows scaled as osmir() scales them, every point of the grid
# (each pair of classes of it) a task on them, and the held rows classified
# by each point's model. The folds go into one job, so that its threads
# share out every training of the grid at once (a job per fold left the
# threads idle at the end of each), on the rows of every fold's scaling
# stacked; where that stack would pass `stack_bytes`, each fold is a job
# of its own on its rows alone. Without scaling the folds share one copy
# of the rows. The number of held rows classified correctly for each
# (fold, point), in the order of expand.grid(fold, point). A point's
# tasks give the decision values of its held rows themselves, on the job's
# threads (those of many classes for the votes), and no model is put
# together for it.
tune_jobs <- function(x, labels, grid, fold_of, folds, extra,
                      stack_bytes = 256 * 2^20) {
  k <- length(labels$levels)
  scale <- if (is.null(extra$scale)) TRUE else extra$scale
  scaled <- check_scale(scale, ncol(x))
  weights <- check_class_weights(extra$class.weights, labels)
  threads <- resolve_threads(extra$threads)
  n <- nrow(x)
  # The held rows of a point are classified by its tasks, on the job's
  # threads, unless dense rows take their products from R's BLAS, which
  # only the decision entry can.
  held_in_job <- !blas_products() &&
    (k == 2L || pairs_held_in_job(threads, n / folds, n - n / folds))
  shared <- !any(scaled)
  one_job <- shared || folds * 8 * as.double(length(x)) <= stack_bytes
  # The settings of each point, the same for every fold, and the core's
  # form of them (that of a pair of many classes: its weights are set per
  # pair).
  point_settings <- lapply(seq_len(nrow(grid)), function(g) {
    gamma <- grid$gamma[[g]]
    if (is.na(gamma)) gamma <- 1 / ncol(x)
    c(training_settings(grid$kernel[[g]], grid$cost[[g]], gamma,
                        as.double(extra$degree %||% 3), extra$coef0 %||% 0,
                        grid$epochs[[g]], extra$selection %||% "random",
                        extra$finish %||% TRUE, extra$finish_all %||% TRUE,
                        weights, extra$bias %||% TRUE, extra$tolerance %||% 0.001,
                        extra$cachesize %||% 256, "none", NULL),
      list(verbose = FALSE, threads = 1L))
  })
  pair_texts <- if (k > 2L) pair_names(labels$levels)
  point_cores <- lapply(point_settings, function(settings) {
    core <- native_settings(settings, if (k > 2L) c(1, 1) else weights)
    core$verbose <- FALSE
    core
  })
  # Every fold's rows, tasks and settings, in fold order: the tasks' random
  # streams are drawn in that order whichever way the jobs go.
  parts <- lapply(seq_len(folds), function(fold) {
    train <- which(fold_of != fold)
    z <- if (shared) x else apply_scaling(x, column_scaling(x[train, , drop = FALSE], scaled))
    # Where this fold's rows start in the rows its job trains on.
    offset <- if (one_job && !shared) (fold - 1L) * n else 0L
    fold_labels <- subset_labels(labels, train)
    held <- which(fold_of == fold)
    within <- train + offset
    held_rows <- if (held_in_job) held + offset
    # Every point's pairs on this fold share the first point's rows and signs.
    first <- NULL
    tasks <- lapply(seq_len(nrow(grid)), function(g) {
      prefix <- sprintf("fold %d, grid point %d, ", fold, g)
      if (k > 2L) {
        point <- pair_tasks(fold_labels, point_settings[[g]], weights, within = within,
                            prefix = prefix, held = held_rows, core = point_cores[[g]],
                            names = pair_texts, like = first)
        if (is.null(first)) first <<- point
        return(point)
      }
      core <- point_cores[[g]]
      task <- list(rows = train + offset, local_rows = seq_along(train),
                   y = fold_labels$signs, settings = core,
                   seed = floor(stats::runif(2L) * 2^31), start = NULL,
                   name = sub(", $", "", prefix))
      if (held_in_job) {
        task$held <- held + offset
        task$support_vectors <- FALSE
        task$decision_only <- TRUE
      }
      list(task)
    })
    list(train = train, held = held, z = z, offset = offset,
         labels = fold_labels, settings = point_settings, tasks = tasks)
  })
  fold_tasks <- function(part) unlist(part$tasks, recursive = FALSE)
  if (one_job) {
    rows <- if (shared) x else do.call(rbind, lapply(parts, `[[`, "z"))
    fits <- run_job(rows, unlist(lapply(parts, fold_tasks), recursive = FALSE), threads)
    ends <- cumsum(vapply(parts, function(part) sum(lengths(part$tasks)), numeric(1)))
    fold_fits <- lapply(seq_len(folds), function(fold) {
      fits[(c(0, ends)[[fold]] + 1L):ends[[fold]]]
    })
  } else {
    rows <- NULL
    fold_fits <- lapply(parts, function(part) run_job(part$z, fold_tasks(part), threads))
  }

  correct <- matrix(0L, folds, nrow(grid))
  if (held_in_job) {
    for (fold in seq_len(folds)) {
      part <- parts[[fold]]
      truth <- labels$class[part$held]
      ends <- cumsum(lengths(part$tasks))
      # The ties of every point's votes are broken alike: by the fold's
      # training rows.
      order <- if (k > 2L) vote_order(part$labels$class, k)
      correct[fold, ] <- vapply(seq_len(nrow(grid)), function(g) {
        of_point <- fold_fits[[fold]][(ends[[g]] - length(part$tasks[[g]]) + 1L):ends[[g]]]
        predicted <- if (k > 2L) {
          held_classes(of_point, part$labels, order)
        } else {
          classes_from_decisions(of_point[[1L]]$decision, 2L)
        }
        sum(predicted == truth)
      }, integer(1))
    }
    return(as.vector(correct))
  }
  for (fold in seq_len(folds)) {
    part <- parts[[fold]]
    fits <- fold_fits[[fold]]
    ends <- cumsum(lengths(part$tasks))
    z_train <- part$z[part$train, , drop = FALSE]
    z_held <- part$z[part$held, , drop = FALSE]
    for (g in seq_len(nrow(grid))) {
      of_point <- fits[(ends[[g]] - length(part$tasks[[g]]) + 1L):ends[[g]]]
      settings <- part$settings[[g]]
      model <- if (k > 2L) {
        c(pairs_fit(of_point, part$tasks[[g]], z_train, part$labels, settings,
                    warn = FALSE, online = FALSE),
          settings, list(levels = labels$levels))
      } else {
        c(job_model(of_point[[1L]], if (is.null(rows)) part$z else rows), settings,
          list(levels = labels$levels))
      }
      decisions <- scaled_decisions(model, z_held, threads = threads)
      predicted <- classes_from_decisions(decisions, k, model$vote_order)
      correct[fold, g] <- sum(predicted == labels$class[part$held])
    }
  }
  as.vector(correct)
}
