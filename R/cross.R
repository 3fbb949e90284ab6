# Cross-validation and the out-of-sample decision values of the
# probability model. Folds are drawn on the main process from the user's
# random-number stream; the trainings of all folds (every pair of every
# fold) are the tasks of one job, each with a stream of its own drawn
# before it, so that every plan, worker and thread count gives the same
# result under one set.seed(). Under a sequential plan the model's own
# training joins that job (fit_with_cross), and the held rows of a
# two-class fold are classified by its task on the job's threads; those of
# a many-class fold by the votes of its pairs' decision values, which its
# pair tasks form on the job's threads.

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
cross_validate <- function(x, labels, settings, weights, k, plan = NULL) {
  if (is.null(plan)) plan <- cross_plan(x, labels, settings, weights, k)
  fits <- with_progress_steps(k, function(step) {
    done <- 0L
    run_job(x, plan$tasks, plan$settings$threads %||% 1L, function() {
      done <<- done + 1L
      if (done %% plan$per_fold == 0L) step()
    })
  })
  cross_finish(plan, fits, x, labels)
}

# The folds of a k-fold cross-validation and the tasks of their job, drawn
# from R's stream in one order whichever job runs them: the fold of every
# row, then each task's stream. A two-class fold is one task, whose held
# rows the job classifies on its thread (unless dense rows take their
# products from R's BLAS, which only the decision entry can); the folds of
# many classes are a task per pair, each of which gives the decision values
# of the fold's held rows in the same way, for the votes.
cross_plan <- function(x, labels, settings, weights, k) {
  folds <- stratified_folds(labels$class, k)
  settings$verbose <- FALSE
  settings$threads <- per_worker_threads(settings$threads %||% 1L)
  plan <- list(folds = folds, k = k, settings = settings, held = !blas_products())
  if (length(labels$levels) == 2L) {
    core <- native_settings(settings, weights)
    core$verbose <- FALSE
    plan$tasks <- lapply(seq_len(k), function(fold) {
      train <- which(folds != fold)
      task <- list(rows = train, y = labels$signs[train], settings = core,
                   seed = floor(stats::runif(2L) * 2^31), start = NULL,
                   name = sprintf("fold %d", fold))
      if (plan$held) {
        task$held <- which(folds == fold)
        task$support_vectors <- FALSE
      }
      task
    })
    plan$per_fold <- 1L
    return(plan)
  }
  plan$trains <- lapply(seq_len(k), function(fold) which(folds != fold))
  plan$fold_labels <- lapply(plan$trains, function(train) subset_labels(labels, train))
  plan$held <- plan$held && pairs_held_in_job(settings$threads %||% 1L, nrow(x) / k,
                                               nrow(x) - nrow(x) / k)
  plan$fold_tasks <- lapply(seq_len(k), function(fold) {
    tasks <- pair_tasks(plan$fold_labels[[fold]], settings, weights,
                        within = plan$trains[[fold]], prefix = sprintf("fold %d, ", fold))
    if (plan$held) tasks <- with_held_rows(tasks, which(folds == fold))
    tasks
  })
  plan$tasks <- unlist(plan$fold_tasks, recursive = FALSE)
  plan$per_fold <- length(plan$fold_tasks[[1L]])
  plan
}

# The value of `expr`, with R's stream put back where it stood before
# `expr` drew from it (started first if the session has none yet): the
# folds of a two-class model are drawn so, before the model trains from
# the same stream, whichever way the model and its folds are trained.
drawn_aside <- function(expr) {
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1L)
  seed <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  value <- expr
  assign(".Random.seed", seed, envir = globalenv())
  value
}

# The result of a cross-validation from the fits of its plan's tasks.
cross_finish <- function(plan, fits, x, labels) {
  k <- plan$k
  folds <- plan$folds
  settings <- plan$settings
  if (length(labels$levels) == 2L) {
    predicted <- lapply(seq_len(k), function(fold) {
      decisions <- if (plan$held) {
        fits[[fold]]$decision
      } else {
        model <- c(job_model(fits[[fold]], x), settings,
                   list(levels = labels$levels))
        scaled_decisions(model, x[folds == fold, , drop = FALSE])
      }
      classes_from_decisions(decisions, 2L)
    })
    return(cross_summary(folds, predicted, labels, k))
  }
  ends <- cumsum(lengths(plan$fold_tasks))
  predicted <- lapply(seq_len(k), function(fold) {
    tasks <- plan$fold_tasks[[fold]]
    of_fold <- fits[(ends[[fold]] - length(tasks) + 1L):ends[[fold]]]
    if (plan$held) {
      return(held_classes(of_fold, plan$fold_labels[[fold]]))
    }
    fit <- pairs_fit(of_fold, tasks, x[plan$trains[[fold]], , drop = FALSE],
                     plan$fold_labels[[fold]], settings, warn = FALSE, online = FALSE)
    model <- c(fit, settings, list(levels = labels$levels))
    decisions <- scaled_decisions(model, x[folds == fold, , drop = FALSE])
    classes_from_decisions(decisions, length(labels$levels), fit$vote_order)
  })
  cross_summary(folds, predicted, labels, k)
}

# The model and its k-fold cross-validation as one job, under a sequential
# plan: the model's training (its pairs for many classes) the first tasks,
# the folds' the others, so that the threads train the model beside the
# folds instead of before them. The model is the one fit_classes trains,
# and the streams are drawn in the order they are without the job: a
# two-class model draws from R's stream as it trains, so its task runs on
# the main thread from the stream as it stood before the folds were drawn
# (the folds then come from the same numbers, which no model of the folds
# sees); a model of many classes draws its pairs' streams first, then the
# calibration's folds of the pairs in `calibrated` "cross", then the
# folds. Returns the model's fit as fit_classes does, the cross-validation
# as cross_validate does and, for many classes, the calibration's decision
# values (fit_sigmoids' `values`).
fit_with_cross <- function(x, labels, settings, weights, online, k,
                           calibrated = NULL) {
  hint <- if (settings$kernel == "sigmoid") {
    "the sigmoid kernel is not positive semi-definite for every `gamma` and `coef0`; try others"
  }
  classes <- length(labels$levels)
  calibration <- NULL
  if (classes == 2L) {
    plan <- drawn_aside(cross_plan(x, labels, settings, weights, k))
    core <- native_settings(settings, weights, online)
    core$verbose <- FALSE
    model_tasks <- list(list(rows = seq_len(nrow(x)), y = labels$signs,
                             settings = core, seed = c(0, 0), start = NULL,
                             name = "", r_stream = TRUE))
  } else {
    model_tasks <- pair_tasks(labels, settings, weights, online)
    crossed <- which(calibrated == "cross")
    if (length(crossed) > 0L) {
      calibration <- calibration_plan(labels$class,
                                      class_pairs(classes)[, crossed, drop = FALSE],
                                      settings, weights, folds = 5L)
      calibration$crossed <- crossed
    }
    plan <- cross_plan(x, labels, settings, weights, k)
  }
  tasks <- c(model_tasks, calibration$jobs, plan$tasks)
  fits <- with_progress_steps(length(tasks), function(step) {
    run_job(x, tasks, settings$threads %||% 1L, step, hint)
  })
  n_model <- length(model_tasks)
  n_calibration <- length(calibration$jobs)
  if (classes == 2L) {
    fit <- fits[[1L]]
    fit$converged <- if (fit$converged < 0L) NA else fit$converged == 1L
    if (inherits(x, "osmir_csr")) {
      fit$SV <- new_csr(fit$SV$p, fit$SV$j, fit$SV$x, c(length(fit$alpha), ncol(x)))
    }
    raise_fit_warnings(fit, settings)
    fit <- binary_fit_parts(fit, online)
  } else {
    fit <- pairs_fit(fits[seq_len(n_model)], model_tasks, x, labels, settings,
                     warn = TRUE, online)
  }
  values <- NULL
  if (!is.null(calibration)) {
    values <- vector("list", ncol(class_pairs(classes)))
    values[calibration$crossed] <- calibration_values(
      calibration, fits[n_model + seq_len(n_calibration)], x, settings)
  }
  cross <- cross_finish(plan, fits[-seq_len(n_model + n_calibration)], x, labels)
  list(fit = fit, cross = cross, calibration_values = values)
}

# The pair tasks of a many-class training (pair_tasks) made to give the
# decision values of the rows `held` of the job under each pair's model,
# summed in the order the many-class model lists the pair's support
# vectors (its first class first), so that they are the model's values
# bit for bit. Only those values (and convergence) come back: the fold
# builds no model of its pairs.
with_held_rows <- function(tasks, held) {
  lapply(tasks, function(task) {
    task$held <- held
    task$negatives_first <- TRUE
    task$decision_only <- TRUE
    task
  })
}

# Whether the pairs of a many-class job on `threads` threads classify
# about `held` rows each after training on about `train`, rather than the
# main process through the model they make. Each pair takes the kernel
# values of its own support vectors, where the model takes those of a
# support vector once for all of its pairs: on one thread that pays only
# while the held rows and the support vectors are few (on Vehicle's folds,
# 127 held rows, it saves the model's assembly in R; on Satellite's, 900,
# the repeated kernel values cost more). Both ways give the same classes.
pairs_held_in_job <- function(threads, held, train) {
  job_threads(threads) > 1L || plan_workers() > 1L || held * train <= 2^20
}

# The class number of each held row from the fits of the pair tasks of a
# many-class training with held rows (with_held_rows) whose training
# labels are `labels`, by the votes of its pairs with ties broken as its
# model breaks them (`order`, which callers of many trainings on the same
# labels form once).
held_classes <- function(fits, labels,
                         order = vote_order(labels$class, length(labels$levels))) {
  decisions <- do.call(cbind, lapply(fits, `[[`, "decision"))
  classes_from_decisions(decisions, length(labels$levels), order)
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
fit_sigmoids <- function(x, labels, settings, weights, fit, calibrated,
                         crossed_values = NULL) {
  k <- length(labels$levels)
  pairs <- class_pairs(k)
  class <- labels$class
  values <- if (is.null(fit$online)) vector("list", ncol(pairs)) else fit$online
  crossed <- which(calibrated == "cross")
  if (length(crossed) > 0L && !is.null(crossed_values)) {
    values[crossed] <- crossed_values[crossed]
  } else if (length(crossed) > 0L) {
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
  plan <- calibration_plan(class, pairs, settings, weights, folds)
  fits <- run_job(x, plan$jobs, settings$threads %||% 1L)
  calibration_values(plan, fits, x, settings)
}

# The folds of every pair of a calibration and the tasks of their job,
# each task with its own stream drawn here.
calibration_plan <- function(class, pairs, settings, weights, folds) {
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
  jobs <- lapply(seq_along(tasks), function(t) {
    task <- tasks[[t]]
    a <- pairs[1L, task$pair]
    b <- pairs[2L, task$pair]
    core <- native_settings(settings, weights[c(a, b)])
    list(rows = task$train, y = class_signs(class[task$train], b),
         settings = core, seed = floor(stats::runif(2L) * 2^31), start = NULL,
         name = sprintf("the calibration's fold %d of pair %d/%d", task$fold, a, b))
  })
  list(tasks = tasks, jobs = jobs, pairs = pairs, n = length(class))
}

# The decision values of the held rows of a calibration's folds, on the
# main process, from the fits of its plan's jobs.
calibration_values <- function(plan, fits, x, settings) {
  settings$verbose <- FALSE
  tasks <- plan$tasks
  held_values <- lapply(seq_along(tasks), function(t) {
    task <- tasks[[t]]
    model <- c(job_model(fits[[t]], x), list(levels = plan$pairs[, task$pair]), settings)
    scaled_decisions(model, x[task$held, , drop = FALSE])
  })
  values <- rep(list(rep(NA_real_, plan$n)), ncol(plan$pairs))
  for (t in seq_along(tasks)) {
    values[[tasks[[t]]$pair]][tasks[[t]]$held] <- held_values[[t]]
  }
  values
}
