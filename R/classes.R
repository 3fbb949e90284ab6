# Classes: the labels as classes, the binary models of a training (one,
# or one per pair of classes, one against one), the compact layout of a
# model with many classes and the decision values and votes of its pairs.

# The classes of `y` and the class of each row. A factor keeps its level
# order without the levels no row has; text is sorted as factor() sorts
# it; logical and numeric labels are the two values they hold, FALSE and
# the smaller number first. `class` is each row's position in `levels`;
# `signs` gives the core's labels of a two-class problem (+1 for the second
# class).
check_labels <- function(y, n_rows) {
  check_label_values(y, n_rows)
  type <- label_type(y)

  if (type %in% c("factor", "ordered")) {
    # The levels some row has, in level order, as droplevels() keeps them,
    # and each row's place among them, without droplevels()'s rebuilding
    # of the factor (most of a small training's label time).
    declared <- levels(y)
    codes <- as.integer(y)
    used <- tabulate(codes, length(declared)) > 0L
    classes <- declared[used]
    class <- cumsum(used)[codes]
  } else if (type == "character") {
    classes <- levels(factor(y))
    class <- match(y, classes)
  } else {
    values <- as.vector(y)
    classes <- sort(unique(values))
    if (type == "numeric" && length(classes) > 2L) {
      shown <- paste(format(utils::head(classes, 5L)), collapse = ", ")
      fail(sprintf(paste("`y` has %d distinct values (%s%s); numbers give two",
                         "classes. For more classes give a factor, as in",
                         "`factor(y)`."),
                   length(classes), shown, if (length(classes) > 5L) ", ..." else ""))
    }
    class <- match(values, classes)
  }
  if (length(classes) < 2L) {
    fail(sprintf("`y` holds only the class %s; osmirR needs examples of at least two classes.",
                 format_class(classes)))
  }
  new_labels(class, classes, type)
}

# The labels a training gets: each row's class number `class` (its place in
# `levels`), `signs`, the core's +1/-1 labels of a two-class training
# (class_signs with the second class as +1), the classes and the `type`
# of the labels the user gave. Every training builds its labels here.
new_labels <- function(class, levels, type) {
  list(class = class, signs = class_signs(class, 2L), levels = levels,
       type = type)
}

# The core's labels of rows of class numbers `class` in a binary training
# whose +1 class is `second`: +1 for its rows, -1 for the others.
class_signs <- function(class, second) {
  (class == second) * 2 - 1
}

# The labels must be one class per row, none missing: a factor, text,
# logicals or numbers.
check_label_values <- function(y, n_rows) {
  if (!(is.factor(y) || (is.null(dim(y)) &&
                         (is.logical(y) || is.character(y) || is.numeric(y))))) {
    fail(sprintf(paste("`y` must be a factor, a character vector, a logical",
                       "vector or a numeric vector of two classes, not %s."),
                 describe_value(y)))
  }
  missing_labels <- if (is.numeric(y) && !is.factor(y)) !is.finite(y) else is.na(y)
  if (any(missing_labels)) {
    first <- which(missing_labels)[[1L]]
    fail(sprintf("`y` must not contain NA, NaN or Inf; element %d is %s.",
                 first, format(y[[first]])))
  }
  if (length(y) != n_rows) {
    fail(sprintf("`y` must have one label per row of `x`: it has %d, `x` has %d rows.",
                 length(y), n_rows))
  }
}

label_type <- function(y) {
  if (is.ordered(y)) "ordered" else if (is.factor(y)) "factor" else
    if (is.logical(y)) "logical" else if (is.character(y)) "character" else "numeric"
}

format_class <- function(value) {
  if (is.character(value)) sprintf("\"%s\"", value) else format(value)
}

# The pairs of `k` classes as the columns of a 2-row matrix, in the order
# (1, 2), (1, 3), ..., (2, 3), ...
class_pairs <- function(k) {
  k <- as.integer(k)
  if (k < 2L) {
    return(utils::combn(k, 2L))
  }
  # combn(k, 2)'s columns without its general loop, which a small model
  # would pay for on every training and prediction; kept for the session
  # once made, as every training and prediction of k classes asks again.
  key <- as.character(k)
  pairs <- pairs_of_classes[[key]]
  if (is.null(pairs)) {
    first <- rep.int(seq_len(k - 1L), (k - 1L):1)
    second <- sequence((k - 1L):1, from = 2:k)
    pairs <- matrix(as.integer(rbind(first, second)), 2L)
    pairs_of_classes[[key]] <- pairs
  }
  pairs
}

pairs_of_classes <- new.env(parent = emptyenv())

# "a/b" for each pair, by the levels' text.
pair_names <- function(levels) {
  pairs <- class_pairs(length(levels))
  text <- as.character(levels)
  paste(text[pairs[1L, ]], text[pairs[2L, ]], sep = "/")
}

# One binary training of the core on the rows `x` (a matrix or an
# osmir_csr) with labels `signs` (+1, -1) and the class weights of the -1
# and the +1 class. `online`
# asks for the out-of-sample decision values of the first pass; `start`,
# when given, holds the coefficient each row starts from (a warm start),
# and `start_gradient`, when given, their gradients, of which those of the
# first `start_exact` rows are exact. `progress`, when not
# NULL, is called by the core as the training goes (see
# with_training_progress).
train_binary <- function(x, signs, settings, weights, online = FALSE,
                         start = NULL, start_gradient = numeric(),
                         progress = NULL, pair = NULL, start_exact = NULL) {
  started <- proc.time()[["elapsed"]]
  hint <- if (settings$kernel == "sigmoid") {
    "the sigmoid kernel is not positive semi-definite for every `gamma` and `coef0`; try others"
  }
  # Sparse rows (an osmir_csr) come back with their support vectors
  # compressed.
  sparse <- inherits(x, "osmir_csr")
  core <- native_settings(settings, weights, online, progress)
  core$verbose <- FALSE  # the verbose report is printed here, once the fit is done
  # A continued training may go on from the live training of the model it
  # continues (`settings$live`), and keep its own (`settings$keep_live`).
  if (isTRUE(settings$keep_live)) core$live <- TRUE
  warm <- if (!is.null(start)) {
    list(alpha = start, gradient = start_gradient, live = settings$live,
         exact = start_exact %||% 0L)
  }
  fit <- run_core_live(function() native_train(x, signs, core, warm),
                       "Training", hint)
  fit$converged <- if (fit$converged < 0L) NA else fit$converged == 1L
  if (isTRUE(settings$verbose)) {
    report_binary_fit(fit, length(signs), proc.time()[["elapsed"]] - started, pair)
  }
  if (sparse) {
    fit$SV <- new_csr(fit$SV$p, fit$SV$j, fit$SV$x,
                      c(length(fit$alpha), ncol(x)))
  }
  fit
}

# The model: the problem it solves (`type`), the fitted parts (`fit` as
# fit_classes gives them: SV, coefs, rho, index, gradients, gradients_exact,
# nSV, tot.nSV, converged, kernel_evaluations; a fit without
# gradients_exact marks no gradients exact), the settings it was trained with and
# what describes its data (`data`: scaled, x.scale, columns, levels,
# y.type, nobs), in one layout for every way of training a model.
new_osmir_model <- function(call, fit, settings, data, type = "C-classification") {
  c(list(call = call, type = type),
    fit[c("SV", "coefs", "rho", "index")],
    list(gradients = fit$gradients,
         gradients_exact = fit$gradients_exact %||% FALSE),
    settings,
    data[c("scaled", "x.scale", "columns", "levels", "y.type", "nobs")],
    list(nSV = fit$nSV, tot.nSV = fit$tot.nSV, converged = fit$converged,
         kernel_evaluations = fit$kernel_evaluations),
    if (!is.null(fit$vote_order)) list(vote_order = fit$vote_order))
}

# Raises the warnings of a binary training; `pair` names the pair of a
# many-class model. A finishing that stopped is said once, in the user's
# terms; the core's other warnings are put in them (core_warnings).
raise_fit_warnings <- function(fit, settings, pair = NULL) {
  converged <- !identical(fit$converged, FALSE)
  # Most trainings have nothing to say.
  if (converged && length(fit$warnings) == 0L) {
    return(invisible())
  }
  prefix <- if (is.null(pair)) "" else sprintf("Pair %s: ", pair)
  if (converged) {
    for (text in core_warnings(fit$warnings, fit$converged, settings)) {
      warning(paste0(prefix, text), call. = FALSE)
    }
    return(invisible())
  }
  warning(sprintf(paste0(prefix, paste(
    "The finishing stopped before every training row met the optimality",
    "conditions to `tolerance` %s at `cost` %s; the model may not be the SVM",
    "solution. A larger `tolerance` or a smaller `cost` lets it converge.")),
    format(settings$tolerance), format(settings$cost)), call. = FALSE)
}

# Trains the model of scaled rows `x` with classes `labels` (as
# check_labels gives them) and returns its fitted parts: SV, coefs, rho,
# index, nSV, tot.nSV and converged. Two classes make one binary model with
# the support vectors of the second class first; more classes one per
# pair, trained through future.apply under the user's plan, each on the
# rows of its two classes with the first as -1, then laid out compactly.
# `warn` raises the trainings' warnings; `online` keeps the first pass's
# out-of-sample decision values of each pair. `start`, for a continued
# training, holds the coefficient each row starts from: a vector for two
# classes, else a matrix with one column per pair (or a list of one vector
# per pair over the pair's rows); `start_gradient`, of
# the same shape, the gradients of the rows that start with a coefficient;
# `start_exact`, the count of leading rows (per pair for more classes)
# whose gradients there are exact, also where they start at 0.
# The gradients of the support vectors come back as `gradients`, in the
# layout of `coefs`, for a later warm start, and `gradients_exact` says of
# each pair (one value for two classes) whether they are exact sums: where
# its training ended in a converged check over every row. A many-class
# pair marked exact holds in its column the exact gradient of every support
# vector of its two classes, also of those at 0 in it (support vectors of
# other pairs), so that a continuation knows every old row's gradient in
# every pair. `progress` shows a bar: of
# the examples offered for two classes (unless `verbose` prints the
# report of each training), of the pairs for more.
fit_classes <- function(x, labels, settings, weights, warn = TRUE,
                        online = FALSE, start = NULL, start_gradient = NULL,
                        progress = FALSE, start_exact = NULL) {
  k <- length(labels$levels)
  if (k == 2L) {
    to_offer <- as.double(nrow(x)) * settings$epochs
    fit <- with_training_progress(progress && !isTRUE(settings$verbose), to_offer,
                                  function(report) {
      train_binary(x, labels$signs, settings, weights, online, start,
                   if (is.null(start_gradient)) numeric() else start_gradient,
                   progress = report, start_exact = start_exact)
    })
    if (warn) raise_fit_warnings(fit, settings)
    return(binary_fit_parts(fit, online))
  }
  tasks <- pair_tasks(labels, settings, weights, online, start, start_gradient,
                      start_exact = start_exact)
  threads <- settings$threads %||% 1L
  fits <- with_progress_steps(if (progress) length(tasks) else 0L, function(step) {
    run_job(x, tasks, threads, step, if (settings$kernel == "sigmoid") {
      "the sigmoid kernel is not positive semi-definite for every `gamma` and `coef0`; try others"
    })
  })
  pairs_fit(fits, tasks, x, labels, settings, warn, online)
}

# The fitted parts of a two-class model from its binary training's `fit`
# (train_binary's, or a job's task of the whole rows), as fit_classes
# returns them.
binary_fit_parts <- function(fit, online) {
  coefs <- as.double(fit$alpha)
  list(SV = fit$SV, coefs = coefs, gradients = as.double(fit$gradient),
       gradients_exact = isTRUE(fit$gradients_exact),
       rho = as.double(fit$bias), index = fit$index,
       nSV = c(sum(coefs < 0), sum(coefs > 0)),
       tot.nSV = length(coefs), converged = fit$converged,
       kernel_evaluations = fit$kcalcs,
       online = if (online) list(fit$online), live = fit$live)
}

# The tasks of the pairs of a many-class training (see native_job), each
# on the rows of its two classes with the first as -1. `within`, when
# given, are the rows of the shared rows that the training's rows are
# (the training rows of a fold): the tasks then name those. `prefix` goes
# before each task's name. `held`, when given, are rows of the shared rows
# whose decision values each pair's task gives, as with_held_rows adds
# them. `core`, when given, is the core's form of `settings` (as
# native_settings gives it, not verbose), and `names` the pairs' names
# (pair_names'), formed once for many calls. Each pair's random stream is
# drawn here, before any training, so that the model is the same for
# every thread count, plan and schedule. `start_exact`, with `start`,
# counts per pair the leading rows whose starting gradients are exact. The
# tasks of a model's pairs (`row_gradients`; not those of folds) give back
# every row's exact gradient where they have it (see fit_classes). `like`,
# tasks of an earlier call on the same labels and `within`, lends the new
# tasks its rows and signs (a grid's points on one fold).
pair_tasks <- function(labels, settings, weights, online = FALSE, start = NULL,
                       start_gradient = NULL, within = NULL, prefix = "",
                       held = NULL, core = NULL, names = NULL,
                       start_exact = NULL, row_gradients = is.null(within),
                       like = NULL) {
  k <- length(labels$levels)
  names <- paste0(prefix, "pair ", names %||% pair_names(labels$levels))
  if (is.null(core)) {
    core <- native_settings(settings, c(1, 1), online)
    core$verbose <- FALSE
  }
  # Two draws a pair, in pair order.
  seeds <- floor(stats::runif(k * (k - 1L)) * 2^31)
  # Each pair's rows (its two classes' rows merged in row order), signs and
  # settings are formed in compiled code: in R they took most of the time
  # of forming letter's 325 tasks, which runs before the job. The fit's
  # support vectors are taken from the rows by index.
  tasks <- .Call(osmirR_osmirPairTasks, as.integer(labels$class), k, core,
                 as.double(weights), seeds, names, within, held, like)
  if (!is.null(start)) {
    for (p in seq_along(tasks)) {
      rows <- tasks[[p]]$local_rows
      # Per pair already (a list of vectors over the pair's rows), or a
      # matrix of every row and pair.
      tasks[[p]]$start <- list(
        alpha = if (is.list(start)) start[[p]] else start[rows, p],
        gradient = if (is.null(start_gradient)) numeric()
                   else if (is.list(start_gradient)) start_gradient[[p]]
                   else start_gradient[rows, p],
        exact = if (is.null(start_exact)) 0L else start_exact[[p]])
    }
  }
  if (row_gradients) {
    for (p in seq_along(tasks)) tasks[[p]]$row_gradients <- TRUE
  }
  tasks
}

# The fitted parts of a many-class training from the fits of its
# `tasks` (pair_tasks) on its rows `x`, as fit_classes returns them. The
# compact layout of the pairs' support vectors is formed in compiled code
# (compact_layout's), in one pass over the fits.
pairs_fit <- function(fits, tasks, x, labels, settings, warn, online) {
  k <- length(labels$levels)
  class <- labels$class
  names <- pair_names(labels$levels)
  rows <- lapply(tasks, `[[`, "local_rows")
  converged_of <- function(fit) if (fit$converged < 0L) NA else fit$converged == 1L
  if (isTRUE(settings$verbose)) {
    for (p in seq_along(fits)) {
      fit <- fits[[p]]
      fit$converged <- converged_of(fit)
      report_binary_fit(fit, length(rows[[p]]), NULL, names[[p]])
    }
  }
  if (warn) {
    for (p in seq_along(fits)) {
      fit <- fits[[p]]
      # Most pairs have nothing to say.
      if (length(fit$warnings) == 0L && fit$converged != 0L) next
      fit$converged <- converged_of(fit)
      raise_fit_warnings(fit, settings, names[[p]])
    }
  }
  # The pairs that give every row's exact gradient fill their columns with
  # them there.
  layout <- .Call(osmirR_osmirPairLayout, fits, rows, as.integer(class), k)
  sv <- x[layout$index, , drop = FALSE]
  list(SV = sv, coefs = layout$coefs, gradients = layout$gradients,
       gradients_exact = !vapply(fits, function(fit) is.null(fit$row_gradients),
                                 logical(1)),
       rho = layout$rho, index = layout$index, nSV = layout$nSV,
       tot.nSV = length(layout$index), converged = layout$converged,
       kernel_evaluations = layout$kernel_evaluations,
       vote_order = vote_order(class, k),
       online = if (online) lapply(seq_along(fits), function(p) {
         values <- rep(NA_real_, length(class))
         values[rows[[p]]] <- fits[[p]]$online
         values
       }))
}

# The tasks of a job (see native_job) on the rows `x`: one compiled call
# under a sequential plan; under another, the tasks go to the workers in
# chunks, one call each, so a worker is paid once per chunk. `step` is
# called once per task done. The fits come back in the tasks' order.
run_job <- function(x, tasks, threads, step = function() NULL, hint = NULL) {
  threads <- job_threads(threads)
  workers <- plan_workers()
  if (workers <= 1L) {
    fits <- run_core_live(function() native_job(x, tasks, threads), "Training", hint)
    for (task in tasks) step()
    return(fits)
  }
  # The chunks take the tasks in turn, largest first, so that each
  # worker gets a like share of the work rather than a run of large or of
  # small tasks.
  ranked <- order(-lengths(lapply(tasks, `[[`, "rows")))
  chunks <- unname(split(ranked, rep_len(seq_len(min(length(tasks), workers)),
                                         length(ranked))))
  per_worker <- per_worker_threads(threads)
  # The tasks draw nothing from R's stream; the seeding of the futures
  # would, and is undone so that what follows draws as under a sequential
  # plan.
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (!is.null(seed)) assign(".Random.seed", seed, envir = globalenv()))
  # A worker lost in the middle (killed, out of memory) is said once, with
  # the tasks it may have held.
  fits <- tryCatch(future.apply::future_lapply(chunks, function(chunk) {
    on.exit(for (k in chunk) step())
    run_core_live(function() native_job(x, tasks[chunk], per_worker), "Training", hint)
  }, future.seed = TRUE, future.packages = "osmirR"), FutureError = function(e) {
    named <- vapply(tasks, function(task) task$name, character(1))
    fail(sprintf("Training failed: a parallel worker ended before it returned its tasks (among %s): %s",
                 paste(c(utils::head(named, 5L), if (length(named) > 5L) "..."),
                       collapse = ", "),
                 sub("[.]$", "", trimws(conditionMessage(e)))))
  })
  in_order <- vector("list", length(tasks))
  in_order[unlist(chunks)] <- unlist(unname(fits), recursive = FALSE)
  in_order
}

# Each training row that is a support vector of any pair, once, grouped by
# class in class order and by row within a class, with one coefficient
# column per other class: a support vector of class c holds its
# coefficient against class o in column o when o < c and in column o - 1
# when o > c (0 where it is no support vector of that pair).
compact_layout <- function(fits, pairs, class, k) {
  fit_rows <- lapply(fits, `[[`, "rows")
  all_rows <- unlist(fit_rows)
  held <- logical(length(class))
  held[all_rows] <- TRUE
  rows <- which(held)
  # `rows` rise, and a radix order keeps ties in place: by class, then row.
  index <- rows[order(class[rows], method = "radix")]
  position <- integer(length(class))
  position[index] <- seq_along(index)
  coefs <- gradients <- matrix(0, length(index), k - 1L)
  if (length(all_rows) > 0L) {
    pair <- rep.int(seq_along(fits), lengths(fit_rows))
    a <- pairs[1L, pair]
    b <- pairs[2L, pair]
    # Column b - 1 for a row of class a, column a for one of class b, as
    # positions in the matrix (a double count: the matrix may be large).
    column <- a + (class[all_rows] == a) * (b - 1L - a)
    place <- position[all_rows] + (column - 1) * length(index)
    coefs[place] <- unlist(lapply(fits, `[[`, "alpha"))
    gradients[place] <- unlist(lapply(fits, `[[`, "gradient"))
  }
  n_sv <- tabulate(class[index], nbins = k)
  list(index = index, coefs = coefs, gradients = gradients, nSV = n_sv)
}

# The decision values of scaled rows `z` under the fitted parts of a
# model: a vector for two classes, else a matrix with one column per pair
# "a/b", positive on b's side. All rows must be finite. Sparse rows and a
# sparse model's support vectors go to the core in compressed form. The
# rows are shared out among `threads` threads (by default those of the
# training settings the model carries, as on a future worker); the values
# are the same for every count.
scaled_decisions <- function(object, z, threads = object$threads %||% 1L) {
  sv <- object$SV
  if (!is.matrix(sv)) {
    sv <- csr_parts(sv, "SV")
  }
  products <- is.matrix(z) && is.matrix(sv) && blas_products()
  # The decision entry prints nothing, so nothing is captured.
  result <- run_core_live(function() {
    native_decide(z, native_model(object, sv), threads, products)
  }, "Prediction")
  decision <- result$decision
  if (is.matrix(decision)) {
    colnames(decision) <- pair_names(object$levels)
  }
  decision
}

# The class numbers in the order the rows first show them, then those no
# row has.
vote_order <- function(class, k) {
  shown <- unique(class[!is.na(class)])
  if (length(shown) == k) shown else c(shown, setdiff(seq_len(k), shown))
}

# The class index of each row from its decision values: the second class
# from 0 up for two classes; for more, the class with the most votes of
# its pairs (the second class of a pair wins from 0 up), ties to the class
# that comes first in `order` (the class numbers in the order the training
# rows first show them, as e1071 breaks its ties; level order without
# one). NA where a decision is NA.
classes_from_decisions <- function(decisions, k, order = NULL) {
  if (k == 2L) {
    return(as.integer(ifelse(decisions >= 0, 2L, 1L)))
  }
  # `order` holds every class once, or level order decides.
  if (length(order) != k || anyNA(match(seq_len(k), order))) {
    order <- seq_len(k)
  }
  if (!is.double(decisions)) {
    storage.mode(decisions) <- "double"
  }
  .Call(osmirR_osmirVotes, decisions, as.integer(k), as.integer(order))
}
