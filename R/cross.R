# Cross-validation and the out-of-sample decision values of the
# probability model. Folds are drawn on the main process from the user's
# random-number stream; the trainings of all folds (every pair of every
# fold) are the tasks of one job, each with a stream of its own drawn
# before it, so that every plan, worker and thread count gives the same
# result under one set.seed().

# `cross`: 0, or a whole number of folds from 2 to the `n` rows.
check_cross_folds <- function(cross, n) {
  if (identical(cross, 0) || identical(cross, 0L)) {
    return(invisible())
  }
  if (!is_single_number(cross) || !is.finite(cross) || cross != round(cross) ||
      cross < 2 || cross > n) {
    fail(sprintf(paste("`cross` must be 0 (no cross-validation) or a whole",
                       "number of folds from 2 to the number of rows (%d), not %s."),
                 n, describe_value(cross)))
  }
}

check_cross <- function(cross, labels) {
  check_cross_folds(cross, length(labels$class))
  if (identical(cross, 0) || identical(cross, 0L)) {
    return(invisible())
  }
  check_rows_per_class(labels, 2L, sprintf("`cross = %d`", as.integer(cross)),
                       "so that every fold trains on every class")
}

# Out-of-sample values by internal cross-validation (of "cross", and of
# "auto", which cross-validates the pairs with few rows) need two rows of
# every class, so that every fold trains on both classes of a pair; the online
# values exist only for the rows after the five of each class that start
# the expansion.
check_calibration_rows <- function(labels, calibration) {
  if (calibration != "online") {
    check_rows_per_class(labels, 2L, "`probability = TRUE`",
                         "for its internal cross-validation")
  } else {
    check_rows_per_class(labels, 6L,
                         "`probability = TRUE` with `calibration = \"online\"`",
                         "(the first five start the expansion); `calibration = \"cross\"` needs two")
  }
}

check_rows_per_class <- function(labels, least, what, why) {
  sizes <- tabulate(labels$class, nbins = length(labels$levels))
  small <- which(sizes < least)
  if (length(small) > 0L) {
    first <- small[[1L]]
    fail(sprintf("%s needs at least %d rows of every class %s; the class %s has %d.",
                 what, least, why, format_class(labels$levels[[first]]),
                 sizes[[first]]))
  }
}

# A fold number for each element of `class`, from 1 to k: the rows of each
# class are dealt to the folds in a random order, continuing where the
# previous class stopped, so that every fold gets its share of every class
# and the folds differ in size by at most one.
stratified_folds <- function(class, k) {
  folds <- integer(length(class))
  offset <- 0L
  for (c in sort(unique(class))) {
    rows <- which(class == c)
    rows <- rows[sample.int(length(rows))]
    folds[rows] <- as.integer((offset + seq_along(rows) - 1L) %% k + 1L)
    offset <- offset + length(rows)
  }
  folds
}

# The labels of a subset of rows, keeping every class of the full set.
subset_labels <- function(labels, rows) {
  new_labels(labels$class[rows], labels$levels, labels$type)
}

# k-fold cross-validation of the settings on scaled rows `x`: the fold of
# every row, the accuracy of each fold and over all rows, in percent.
cross_validate <- function(x, labels, settings, weights, k) {
  folds <- stratified_folds(labels$class, k)
  settings$verbose <- FALSE
  settings$threads <- per_worker_threads(settings$threads %||% 1L)
  if (length(labels$levels) == 2L) {
    # The folds of a two-class model are one job, a task a fold.
    core <- native_settings(settings, weights)
    core$verbose <- FALSE
    tasks <- lapply(seq_len(k), function(fold) {
      train <- which(folds != fold)
      list(rows = train, y = labels$signs[train], settings = core,
           seed = floor(stats::runif(2L) * 2^31), start = NULL,
           name = sprintf("fold %d", fold))
    })
    fits <- with_progress_steps(k, function(step) {
      run_job(x, tasks, settings$threads %||% 1L, step)
    })
    predicted <- lapply(seq_len(k), function(fold) {
      model <- c(job_model(fits[[fold]], x), settings,
                 list(levels = labels$levels))
      classes_from_decisions(scaled_decisions(model, x[folds == fold, , drop = FALSE]), 2L)
    })
    return(cross_summary(folds, predicted, labels, k))
  }
  # Every pair of every fold is a task of one job.
  trains <- lapply(seq_len(k), function(fold) which(folds != fold))
  fold_labels <- lapply(trains, function(train) subset_labels(labels, train))
  tasks <- lapply(seq_len(k), function(fold) {
    pair_tasks(fold_labels[[fold]], settings, weights, within = trains[[fold]],
               prefix = sprintf("fold %d, ", fold))
  })
  fits <- with_progress_steps(k, function(step) {
    per_fold <- length(tasks[[1L]])
    done <- 0L
    run_job(x, unlist(tasks, recursive = FALSE), settings$threads %||% 1L, function() {
      done <<- done + 1L
      if (done %% per_fold == 0L) step()
    })
  })
  ends <- cumsum(lengths(tasks))
  predicted <- lapply(seq_len(k), function(fold) {
    of_fold <- fits[(ends[[fold]] - length(tasks[[fold]]) + 1L):ends[[fold]]]
    fit <- pairs_fit(of_fold, tasks[[fold]], x[trains[[fold]], , drop = FALSE],
                     fold_labels[[fold]], settings, warn = FALSE, online = FALSE)
    model <- c(fit, settings, list(levels = labels$levels))
    decisions <- scaled_decisions(model, x[folds == fold, , drop = FALSE])
    classes_from_decisions(decisions, length(labels$levels), fit$vote_order)
  })
  cross_summary(folds, predicted, labels, k)
}

# The fold of every row, the accuracy of each fold and over all rows, in
# percent, from the classes predicted for the held rows of each fold.
cross_summary <- function(folds, predicted, labels, k) {
  correct <- logical(length(folds))
  for (fold in seq_len(k)) {
    held <- folds == fold
    correct[held] <- predicted[[fold]] == labels$class[held]
  }
  accuracies <- vapply(seq_len(k), function(fold) 100 * mean(correct[folds == fold]),
                       double(1))
  list(folds = folds, accuracies = accuracies, tot.accuracy = 100 * mean(correct))
}

# The fitted parts of a two-class fit of a job on rows `x` (a matrix or an
# osmir_csr), as a model's: its support vectors, coefficients and bias.
job_model <- function(fit, x) {
  sv <- fit$SV
  if (inherits(x, "osmir_csr")) {
    sv <- new_csr(sv$p, sv$j, sv$x, c(length(fit$alpha), ncol(x)))
  }
  list(SV = sv, coefs = as.double(fit$alpha), rho = as.double(fit$bias))
}

# The sigmoid of each pair of classes (probA, probB: one value each for
# two classes) fitted to out-of-sample decision values: for the pairs whose
# `calibrated` is "online" those of the online pass of the model's own
# training, for those whose is "cross" those of a 5-fold cross-validation
# within the rows of the pair.
fit_sigmoids <- function(x, labels, settings, weights, fit, calibrated) {
  k <- length(labels$levels)
  pairs <- class_pairs(k)
  class <- labels$class
  values <- if (is.null(fit$online)) vector("list", ncol(pairs)) else fit$online
  crossed <- which(calibrated == "cross")
  if (length(crossed) > 0L) {
    values[crossed] <- cross_decisions(x, class, pairs[, crossed, drop = FALSE],
                                       settings, weights, folds = 5L)
  }
  sigmoids <- vapply(seq_len(ncol(pairs)), function(p) {
    rows <- which((class == pairs[1L, p] | class == pairs[2L, p]) &
                    !is.na(values[[p]]))
    platt_sigmoid(values[[p]][rows], class[rows] == pairs[2L, p])
  }, double(2))
  list(probA = sigmoids[1L, ], probB = sigmoids[2L, ])
}

# For each pair, the decision value of each of its rows from a model
# trained on the other folds of the pair's rows (NA outside the pair).
cross_decisions <- function(x, class, pairs, settings, weights, folds) {
  settings$verbose <- FALSE
  tasks <- list()
  for (p in seq_len(ncol(pairs))) {
    rows <- which(class == pairs[1L, p] | class == pairs[2L, p])
    fold_of <- stratified_folds(class[rows], folds)
    for (fold in seq_len(folds)) {
      held <- rows[fold_of == fold]
      if (length(held) > 0L) {
        tasks[[length(tasks) + 1L]] <- list(pair = p, fold = fold,
                                            train = rows[fold_of != fold],
                                            held = held)
      }
    }
  }
  # One job of every fold of every pair, each task with its own stream
  # drawn here; the decision values of the held rows on the main process.
  jobs <- lapply(seq_along(tasks), function(t) {
    task <- tasks[[t]]
    a <- pairs[1L, task$pair]
    b <- pairs[2L, task$pair]
    core <- native_settings(settings, weights[c(a, b)])
    list(rows = task$train, y = class_signs(class[task$train], b),
         settings = core, seed = floor(stats::runif(2L) * 2^31), start = NULL,
         name = sprintf("the calibration's fold %d of pair %d/%d", task$fold, a, b))
  })
  fits <- run_job(x, jobs, settings$threads %||% 1L)
  held_values <- lapply(seq_along(tasks), function(t) {
    task <- tasks[[t]]
    model <- c(job_model(fits[[t]], x), list(levels = pairs[, task$pair]), settings)
    scaled_decisions(model, x[task$held, , drop = FALSE])
  })
  values <- rep(list(rep(NA_real_, length(class))), ncol(pairs))
  for (t in seq_along(tasks)) {
    values[[tasks[[t]]$pair]][tasks[[t]]$held] <- held_values[[t]]
  }
  values
}
