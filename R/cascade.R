# Cascade training (Graf et al., "Parallel Support Vector Machines: The
# Cascade SVM", NIPS 2004): the rows are split into parts, each part is
# trained on a future worker, the support vectors of two models are merged
# and trained again from both models' coefficients (a warm start), down to
# one model. The final model then goes back to every part (the feedback):
# each worker returns the rows of its part that break the final model's
# margin conditions, the rows a training of the part with the final
# support vectors would take in. While there are such rows, a training on
# the final support vectors and those rows, warm-started from the final
# model, makes the new final model; with none, the final model meets the
# optimality conditions over every row. Every training is the ordinary
# binary training of the core (one per pair of classes), so a cascade is
# trainings plus warm starts.
#
# Every task runs as a future with a random-number stream drawn on the main
# process, so the model is the same for every plan and worker count.

osmir_cascade <- function(x, y = NULL, parts = 4, rounds = 10,
                          kernel = c("radial", "linear", "polynomial", "sigmoid"),
                          cost = 1, gamma = NULL, degree = 3, coef0 = 0,
                          scale = TRUE, epochs = 1,
                          selection = c("random", "violation", "margin"),
                          bias = TRUE, tolerance = 0.001, cachesize = 256,
                          class.weights = NULL, ...) {
  if (inherits(x, "formula")) {
    front_call <- match.call()
    return(cascade_formula(front_call, parent.frame()))
  }
  call <- match.call()
  check_no_extra_arguments(match.call(expand.dots = FALSE)$...,
                           where = "osmir_cascade()")
  started <- proc.time()[["elapsed"]]
  sources <- NULL
  if (is.list(x) && !is.data.frame(x)) {
    if (!is.null(y)) {
      fail("`y` must be NULL when `x` is a list of parts: every part gives its own `x` and `y`.")
    }
    if (length(x) == 0L) {
      fail("`x` is an empty list; give one or more parts.")
    }
    if (!missing(parts) && !identical(as.numeric(parts), as.numeric(length(x)))) {
      fail(sprintf("`parts` must be left out or equal the number of parts in `x` (%d), not %s.",
                   length(x), describe_value(parts)))
    }
    sources <- x
    n_parts <- length(sources)
  } else {
    refuse_job(y, list(...)$type, "osmir_cascade()")
    check_whole_number(parts, "parts", 1, .Machine$integer.max, "of parts")
    n_parts <- as.integer(parts)
  }
  check_whole_number(rounds, "rounds", 0, .Machine$integer.max, "of feedback rounds")

  if (is.null(sources)) {
    # Parts train dense rows only.
    check_numeric_data(x, "x")
    rows <- check_training_rows(x)
    x <- rows$x
    columns <- rows$columns
    labels <- check_labels(y, nrow(x))
    n_columns <- ncol(x)
  } else {
    summaries <- run_cascade_tasks(lapply(seq_len(n_parts), function(p) {
      list(kind = "summary", part = p, source = sources[[p]])
    }), "loading")
    agreed <- agree_on_parts(summaries)
    columns <- agreed$columns
    labels <- agreed$labels
    n_columns <- length(agreed$stats$max)
  }

  weights <- check_class_weights(class.weights, labels)
  kernel <- check_choice(kernel, c("radial", "linear", "polynomial", "sigmoid"),
                         "kernel")
  cost <- check_positive_number(cost, "cost")
  gamma <- check_positive_number(if (is.null(gamma)) 1 / n_columns else gamma, "gamma")
  check_whole_number(degree, "degree", 1, Inf, "")
  degree <- as.double(degree)
  coef0 <- check_finite_number(coef0, "coef0")
  scaled <- check_scale(scale, n_columns)
  check_whole_number(epochs, "epochs", 0, .Machine$integer.max, "of passes")
  selection <- check_choice(selection, c("random", "violation", "margin"),
                            "selection")
  check_flag(bias, "bias")
  tolerance <- check_positive_number(tolerance, "tolerance")
  check_whole_number(cachesize, "cachesize", 1, 2047, "of megabytes")

  if (is.null(sources) && n_parts == 1L) {
    # One part is the ordinary training, in this process.
    model <- osmir.default(x, y, kernel = kernel, cost = cost,
                           gamma = gamma, degree = degree, coef0 = coef0,
                           scale = scaled, epochs = epochs, selection = selection,
                           bias = bias, tolerance = tolerance, cachesize = cachesize,
                           class.weights = class.weights)
    model$call <- call
    model$cascade <- list(parts = 1L, rows = nrow(x), layers = list(model$tot.nSV),
                          rounds = 0L, new = integer(), converged = TRUE)
    return(model)
  }

  settings <- list(
    kernel = kernel, cost = driver_number(cost), gamma = driver_number(gamma),
    degree = driver_number(degree), coef0 = driver_number(coef0),
    epochs = as.integer(epochs), selection = selection, finish = TRUE,
    finish_all = TRUE, class.weights = weights, bias = bias,
    tolerance = driver_number(tolerance), cachesize = as.integer(cachesize),
    stop = "none", stop_value = NULL)
  context <- list(settings = c(settings, list(verbose = FALSE)), weights = weights,
                  levels = labels$levels, type = labels$type)

  if (is.null(sources)) {
    check_rows_per_class(labels, n_parts, sprintf("`parts = %d`", n_parts),
                         "so that every part holds every class")
    x_scale <- column_scaling(x, scaled)
    x <- apply_scaling(x, x_scale)
    part_of <- stratified_folds(labels$class, n_parts)
    part_rows <- lapply(seq_len(n_parts), function(p) which(part_of == p))
    part_source <- function(p) {
      rows <- part_rows[[p]]
      list(x = x[rows, , drop = FALSE], class = labels$class[rows], ids = rows)
    }
    n_rows <- vapply(part_rows, length, integer(1))
  } else {
    x_scale <- combined_scaling(agreed$stats, scaled)
    names(x_scale$center) <- names(x_scale$scale) <- columns
    n_rows <- agreed$rows
    offsets <- c(0L, cumsum(n_rows))
    part_source <- function(p) {
      list(source = sources[[p]], ids = offsets[[p]] + seq_len(n_rows[[p]]))
    }
  }
  context$x.scale <- x_scale
  context$columns <- columns

  # The first layer, then pairwise merges down to one model.
  nodes <- run_cascade_tasks(lapply(seq_len(n_parts), function(p) {
    c(list(kind = "first", part = p, context = context), part_source(p))
  }), "the first layer")
  layers <- list(node_sizes(nodes))
  # Each merge layer runs its merges in parallel while they are large; once
  # they hold fewer than `merge_rows_in_one` rows in all, the rest of the
  # tree runs in one task, where a round trip to the workers would cost
  # more than the trainings.
  while (length(nodes) > 1L && sum(node_sizes(nodes)) >= merge_rows_in_one) {
    nodes <- run_cascade_tasks(lapply(merge_groups(length(nodes)), function(which) {
      list(kind = "merge", part = which, context = context, nodes = nodes[which])
    }), "a merge")
    layers[[length(layers) + 1L]] <- node_sizes(nodes)
  }
  if (length(nodes) > 1L) {
    tree <- run_cascade_tasks(list(list(kind = "tree", part = seq_along(nodes),
                                        context = context, nodes = nodes)),
                              "the merges")[[1L]]
    layers <- c(layers, tree$layers)
    nodes <- list(tree$node)
  }
  final <- nodes[[1L]]

  # Feedback: the final model goes back to every part until no row of any
  # part breaks its margin conditions.
  converged <- FALSE
  new_counts <- integer()
  round <- 0L
  while (round < rounds) {
    round <- round + 1L
    found <- run_cascade_tasks(lapply(seq_len(n_parts), function(p) {
      c(list(kind = "feedback", part = p, context = context, final = final),
        part_source(p))
    }), sprintf("feedback round %d", round))
    new <- list(ids = unlist(lapply(found, `[[`, "ids")),
                x = do.call(rbind, lapply(found, `[[`, "x")),
                class = unlist(lapply(found, `[[`, "class")))
    new_counts <- c(new_counts, length(new$ids))
    if (length(new$ids) == 0L) {
      converged <- TRUE
      break
    }
    final <- run_cascade_tasks(list(list(kind = "top", part = round, context = context,
                                         final = final, new = new)),
                               sprintf("the training after feedback round %d", round))[[1L]]
  }
  if (!converged && rounds > 0L) {
    warning(sprintf(paste(
      "The cascade stopped after %d feedback round%s while rows of the parts still",
      "broke the final model's margin conditions (%d in the last round); the model",
      "may not be the SVM solution over every row. More `rounds` let it settle."),
      rounds, if (rounds == 1L) "" else "s", new_counts[[length(new_counts)]]),
      call. = FALSE)
  }
  if (identical(final$converged, FALSE)) {
    raise_fit_warnings(list(converged = FALSE), settings)
  }

  index <- final$ids
  sv <- final$SV
  colnames(sv) <- columns
  n_sv <- final$nSV
  names(n_sv) <- as.character(labels$levels)
  fit <- list(SV = sv, coefs = final$coefs, rho = final$rho, index = index,
              gradients = final$gradients, nSV = n_sv, tot.nSV = length(index),
              converged = if (is.na(final$converged) || rounds == 0L) final$converged
                          else converged && final$converged,
              kernel_evaluations = final$kernel_evaluations)
  model <- new_osmir_model(call, fit, settings, list(
    scaled = scaled, x.scale = x_scale, columns = columns,
    levels = labels$levels, y.type = labels$type, nobs = sum(n_rows)))
  model$probability <- FALSE
  model$time <- proc.time()[["elapsed"]] - started
  model$cascade <- list(parts = n_parts, rows = n_rows, layers = layers,
                        rounds = round, new = new_counts,
                        converged = if (rounds == 0L) NA else converged)
  class(model) <- "osmir"
  model
}

# ---- tasks ------------------------------------------------------------

merge_rows_in_one <- 20000L

# One task of a cascade, on a worker: "summary" loads a part and describes
# it, "first" trains a part, "merge" trains the support vectors of two
# models from their coefficients, "tree" all merges down to one model,
# "feedback" returns the rows of a part that the final model's margin
# conditions reject, "top" trains the final support vectors with those
# rows from the final coefficients.
cascade_task <- function(task) {
  context <- task$context
  switch(task$kind,
    summary = summarise_part(load_part(task$source, task$part), task$part),
    first = {
      part <- task_rows(task)
      train_node(part$x, part$class, part$ids, NULL, context)
    },
    merge = merge_nodes(task$nodes, context),
    tree = merge_tree(task$nodes, context),
    feedback = {
      part <- task_rows(task)
      final <- task$final
      keep <- which(!part$ids %in% final$ids)
      wrong <- margin_violators(final, part$x[keep, , drop = FALSE], part$class[keep],
                                context)
      rows <- keep[wrong]
      list(ids = part$ids[rows], x = part$x[rows, , drop = FALSE],
           class = part$class[rows])
    },
    top = {
      final <- task$final
      new <- task$new
      train_node(rbind(final$SV, new$x), c(final$class, new$class),
                 c(final$ids, new$ids),
                 pad_start(node_start(final, context), length(new$ids)), context)
    })
}

# Two models (or one, passed on) trained together on their support
# vectors, starting from both models' coefficients.
merge_nodes <- function(nodes, context) {
  if (length(nodes) == 1L) {
    return(nodes[[1L]])
  }
  train_node(rbind(nodes[[1L]]$SV, nodes[[2L]]$SV),
             c(nodes[[1L]]$class, nodes[[2L]]$class),
             c(nodes[[1L]]$ids, nodes[[2L]]$ids),
             rbind_start(node_start(nodes[[1L]], context),
                         node_start(nodes[[2L]], context)),
             context)
}

# The merges of `nodes`, layer by layer, down to one model, and the
# number of support vectors of every layer.
merge_tree <- function(nodes, context) {
  layers <- list()
  while (length(nodes) > 1L) {
    nodes <- lapply(merge_groups(length(nodes)), function(which) {
      merge_nodes(nodes[which], context)
    })
    layers[[length(layers) + 1L]] <- node_sizes(nodes)
  }
  list(node = nodes[[1L]], layers = layers)
}

# Neighbours 1 and 2, 3 and 4, ...; an odd last one alone.
merge_groups <- function(n) {
  unname(split(seq_len(n), (seq_len(n) + 1L) %/% 2L))
}

node_sizes <- function(nodes) {
  vapply(nodes, function(node) length(node$ids), integer(1))
}

# The rows among scaled `x` with class numbers `class` that break the
# final model's margin condition y f(x) >= 1 - tolerance in a pair of
# their class: the rows a training of them with the final support vectors,
# started from the final coefficients, takes in.
margin_violators <- function(final, x, class, context) {
  if (nrow(x) == 0L) {
    return(integer())
  }
  model <- c(final[c("SV", "coefs", "rho", "nSV")], context$settings,
             list(levels = context$levels))
  decisions <- as.matrix(scaled_decisions(model, x))
  pairs <- class_pairs(length(context$levels))
  limit <- 1 - context$settings$tolerance
  wrong <- logical(nrow(x))
  for (p in seq_len(ncol(pairs))) {
    in_pair <- class == pairs[1L, p] | class == pairs[2L, p]
    sign <- class_signs(class, pairs[2L, p])
    wrong <- wrong | (in_pair & sign * decisions[, p] < limit)
  }
  which(wrong)
}

# The scaled rows of a task's part with the class number and id of each:
# shipped with the task, or loaded by the worker.
task_rows <- function(task) {
  if (!is.null(task$x)) {
    return(task[c("x", "class", "ids")])
  }
  context <- task$context
  part <- load_part(task$source, task$part)
  if (!identical(ncol(part$x), length(context$x.scale$center))) {
    fail(sprintf("Part %d has %d columns where part 1 has %d.", task$part,
                 ncol(part$x), length(context$x.scale$center)))
  }
  if (nrow(part$x) != length(task$ids)) {
    fail(sprintf("Part %d has %d rows where it had %d when the parts were first loaded.",
                 task$part, nrow(part$x), length(task$ids)))
  }
  class <- part_classes(part$y, context$levels)
  if (anyNA(class)) {
    fail(sprintf("Part %d holds a label that the summary of the parts did not see.", task$part))
  }
  missing <- setdiff(seq_along(context$levels), class)
  if (length(missing) > 0L) {
    fail(sprintf("Part %d has no rows of the class %s; every part needs rows of every class.",
                 task$part, format_class(context$levels[[missing[[1L]]]])))
  }
  list(x = apply_scaling(part$x, context$x.scale), class = class, ids = task$ids)
}

# A training of rows `x` with class numbers `class` and row ids `ids`,
# started from `start` (NULL: a cold start), kept as the support vectors
# with their ids, classes, coefficients and biases.
train_node <- function(x, class, ids, start, context) {
  labels <- new_labels(class, context$levels, context$type)
  fit <- fit_classes(unname(x), labels, context$settings, context$weights,
                     warn = FALSE, start = start)
  list(ids = ids[fit$index], SV = fit$SV, class = class[fit$index],
       coefs = fit$coefs, rho = fit$rho, nSV = fit$nSV, converged = fit$converged,
       gradients = fit$gradients, kernel_evaluations = fit$kernel_evaluations)
}

# The coefficient each support vector of a node starts from: a vector for
# two classes, else a matrix with one column per pair.
node_start <- function(node, context) {
  starting_values(list(levels = context$levels), node$coefs, node$class, 0L)
}

rbind_start <- function(a, b) {
  if (is.matrix(a)) rbind(a, b) else c(a, b)
}

pad_start <- function(start, n) {
  if (is.matrix(start)) {
    rbind(start, matrix(0, n, ncol(start)))
  } else {
    c(start, numeric(n))
  }
}

# ---- parts given as sources -------------------------------------------

# A part as given: a list with `x` and `y`, the path of an .rds file that
# holds one, or a function that returns one. Loaded where it runs, checked
# like the arguments of osmir(); every error names the part.
load_part <- function(source, p) {
  value <- tryCatch({
    if (is.function(source)) {
      source()
    } else if (is.character(source) && length(source) == 1L && !is.na(source)) {
      if (!file.exists(source)) {
        stop(sprintf("there is no file \"%s\" on the worker (%s)", source,
                     Sys.info()[["nodename"]]), call. = FALSE)
      }
      readRDS(source)
    } else {
      source
    }
  }, error = function(e) {
    fail(sprintf("Part %d could not be loaded: %s", p, conditionMessage(e)))
  })
  if (!is.list(value) || is.data.frame(value) || is.null(value$x) || is.null(value$y)) {
    fail(sprintf(paste("Part %d must be a list with `x` and `y`, the path of an .rds",
                       "file that holds one, or a function that returns one; it gave %s."),
                 p, describe_value(value)))
  }
  prefixed <- function(expr) {
    tryCatch(expr, error = function(e) {
      fail(sprintf("Part %d: %s", p, conditionMessage(e)))
    })
  }
  prefixed({
    check_numeric_data(value$x, "x")
    if (ncol(value$x) == 0L || nrow(value$x) == 0L) {
      fail("`x` must have at least one row and one column.")
    }
  })
  x <- as_double_matrix(value$x)
  bad <- first_non_finite(x)
  if (!is.null(bad)) {
    fail(sprintf("Part %d: `x` must not contain NA, NaN or Inf; %s.", p, bad))
  }
  y <- value$y
  if (is.data.frame(y) && ncol(y) == 1L) y <- y[[1L]]
  prefixed(check_label_values(y, nrow(x)))
  list(x = x, y = y)
}

# What the main process needs of a part to agree on columns, classes and
# scaling: its size, column names, label type and values, and per column
# its largest magnitude, smallest and largest value, mean and sum of
# squared deviations, the last two in units of a power of two near the
# largest magnitude (so that neither overflows).
summarise_part <- function(part, p) {
  x <- part$x
  unit <- vapply(seq_len(ncol(x)), function(j) power_of_two_near(max(abs(x[, j]))), double(1))
  reduced <- sweep(x, 2L, unit, "/")
  mean <- colMeans(reduced)
  squares <- colSums(sweep(reduced, 2L, mean, "-")^2)
  y <- part$y
  list(rows = nrow(x), columns = colnames(x), type = label_type(y),
       levels = if (is.factor(y)) levels(y), values = unique(as.vector(
         if (is.factor(y)) as.character(y) else y)),
       stats = list(n = as.double(nrow(x)), unit = unit, mean = mean, squares = squares,
                    max = apply(abs(x), 2L, max), low = apply(x, 2L, min),
                    high = apply(x, 2L, max)))
}

# The columns, classes and column statistics of all parts together; the
# parts must agree on their columns and the type of their labels.
agree_on_parts <- function(summaries) {
  first <- summaries[[1L]]
  for (p in seq_along(summaries)[-1L]) {
    s <- summaries[[p]]
    if (length(s$stats$max) != length(first$stats$max)) {
      fail(sprintf("Part %d has %d columns where part 1 has %d.", p,
                   length(s$stats$max), length(first$stats$max)))
    }
    if (!identical(s$columns, first$columns)) {
      fail(sprintf("Part %d has other column names than part 1.", p))
    }
    if (s$type != first$type) {
      fail(sprintf("Part %d holds labels of type %s where part 1 holds %s.", p,
                   s$type, first$type))
    }
  }
  values <- unique(unlist(lapply(summaries, `[[`, "values")))
  y <- if (first$type %in% c("factor", "ordered")) {
    declared <- unique(unlist(lapply(summaries, `[[`, "levels")))
    factor(values, levels = declared, ordered = first$type == "ordered")
  } else {
    values
  }
  labels <- check_labels(y, length(y))
  stats <- Reduce(combine_stats, lapply(summaries, `[[`, "stats"))
  list(columns = first$columns, labels = labels, stats = stats,
       rows = vapply(summaries, `[[`, integer(1), "rows"))
}

# The statistics of two sets of rows together (means and squared
# deviations combined as in Chan, Golub and LeVeque's pairwise update), in
# units of the larger of the two units.
combine_stats <- function(a, b) {
  unit <- pmax(a$unit, b$unit)
  ma <- a$mean * (a$unit / unit)
  mb <- b$mean * (b$unit / unit)
  n <- a$n + b$n
  delta <- mb - ma
  list(n = n, unit = unit, mean = ma + delta * (b$n / n),
       squares = a$squares * (a$unit / unit)^2 + b$squares * (b$unit / unit)^2 +
         delta^2 * (a$n * b$n / n),
       max = pmax(a$max, b$max), low = pmin(a$low, b$low), high = pmax(a$high, b$high))
}

# Centres and scales from combined statistics, as column_scaling() forms
# them from one matrix.
combined_scaling <- function(stats, scaled) {
  center <- rep(0, length(scaled))
  spread <- rep(1, length(scaled))
  for (j in which(scaled)) {
    center[[j]] <- stats$mean[[j]] * stats$unit[[j]]
    if (stats$low[[j]] != stats$high[[j]] && stats$n > 1) {
      spread[[j]] <- min(sqrt(stats$squares[[j]] / (stats$n - 1)) * stats$unit[[j]],
                         .Machine$double.xmax)
    }
  }
  list(center = center, scale = spread)
}

# The class number of each label of a part among `levels` (NA for none).
part_classes <- function(y, levels) {
  if (is.factor(y) || is.character(y)) {
    return(match(as.character(y), as.character(levels)))
  }
  match(as.vector(y), levels)
}

# ---- running tasks as futures -------------------------------------------

# Runs every task as a future under the user's plan, each with its own
# random-number stream drawn here, and waits for all of them before it
# returns their values or, when any failed or its worker was lost, raises
# an error that names the part. `what` names the step for the messages.
# (The future package comes with future.apply.)
run_cascade_tasks <- function(tasks, what) {
  seeds <- random_streams(length(tasks))
  futures <- vector("list", length(tasks))
  failures <- character()
  for (i in seq_along(tasks)) {
    futures[[i]] <- tryCatch(
      # The task's function is found in the worker's own copy of the
      # package: shipping it costs more than the task's data.
      future::future(quote(asNamespace("osmirR")$cascade_task(task)), substitute = FALSE,
                     globals = list(task = tasks[[i]]),
                     packages = "osmirR", seed = seeds[[i]],
                     label = sprintf("osmirR cascade, %s, %s", what, task_name(tasks[[i]]))),
      error = function(e) {
        failures[[length(failures) + 1L]] <<- task_failure(tasks[[i]], what, e)
        NULL
      })
  }
  values <- vector("list", length(tasks))
  for (i in seq_along(tasks)) {
    if (is.null(futures[[i]])) next
    values[i] <- list(tryCatch(future::value(futures[[i]]), error = function(e) {
      failures[[length(failures) + 1L]] <<- task_failure(tasks[[i]], what, e)
      NULL
    }))
  }
  if (length(failures) > 0L) {
    failures <- said_once(failures)
    fail(paste(c(failures, if (length(failures) > 1L) {
      sprintf("(%d tasks of %s failed; no model was made.)", length(failures), what)
    } else {
      "No model was made."
    }), collapse = "\n"))
  }
  values
}

# A cause met by several tasks (workers without the package) is said once,
# with every task that met it.
said_once <- function(failures) {
  pattern <- "^(There is no package called '[^']+' on the worker running )(.*?)( \\([^)]*\\): .*)$"
  lacking <- grepl(pattern, failures, perl = TRUE)
  if (sum(lacking) < 2L) {
    return(failures)
  }
  parts <- regmatches(failures[lacking], regexec(pattern, failures[lacking], perl = TRUE))
  causes <- vapply(parts, function(p) paste0(p[[2L]], "\r", p[[4L]]), character(1))
  merged <- vapply(unique(causes), function(cause) {
    pieces <- strsplit(cause, "\r", fixed = TRUE)[[1L]]
    tasks <- vapply(parts[causes == cause], `[[`, character(1), 3L)
    paste0(sub("worker running $", "workers running ", pieces[[1L]]),
           paste(tasks, collapse = ", "), pieces[[2L]])
  }, character(1), USE.NAMES = FALSE)
  c(merged, failures[!lacking])
}

task_name <- function(task) {
  if (task$kind %in% c("merge", "tree")) {
    sprintf("models %s", paste(task$part, collapse = " and "))
  } else if (task$kind == "top") {
    "final model"
  } else {
    sprintf("part %d", task$part)
  }
}

# The message of a failed task: its own error when the task stopped (those
# of loading and checking name the part already), or the loss of its
# worker.
task_failure <- function(task, what, e) {
  text <- sub("[.]?\\s*$", "", conditionMessage(e))
  lacking <- regmatches(text, regexec(
    "there is no package called [\u2018'\"]([^\u2019'\"]+)[\u2019'\"]", text))[[1L]]
  if (inherits(e, "FutureError") && length(lacking) == 2L) {
    # A worker without the package: the cause first, in place of the
    # future's text around it.
    return(sprintf(paste("There is no package called '%s' on the worker running",
                         "%s (%s): install it where the workers run, or start them",
                         "with a library that holds it (such as",
                         "parallelly::makeClusterPSOCK(rscript_libs = .libPaths())",
                         "on one machine)."),
                   lacking[[2L]], task_name(task), what))
  }
  if (inherits(e, "FutureError")) {
    return(sprintf(paste("The worker running %s (%s) was lost or could not be reached: %s.",
                         "Its plan may need new workers: call future::plan() again."),
                   task_name(task), what, text))
  }
  if (grepl("^Part [0-9]+", text)) {
    return(paste0(text, "."))
  }
  sprintf("Training %s (%s) failed: %s.", task_name(task), what, text)
}

# `n` L'Ecuyer-CMRG seeds for futures: consecutive streams from a start
# drawn from the user's random-number stream, as future.apply draws them
# for `future.seed = TRUE`.
random_streams <- function(n) {
  seed <- c(10407L, sample.int(2147483646L, 6L, replace = TRUE))
  streams <- vector("list", n)
  for (i in seq_len(n)) {
    seed <- parallel::nextRNGStream(seed)
    streams[[i]] <- seed
  }
  streams
}

# osmir_cascade(class ~ ., data = d, ...): the cascade trained on the
# model matrix of the formula, built as osmir()'s formula method builds
# it, and made a formula model, so that predict() takes data frames.
cascade_formula <- function(call, env) {
  front <- formula_front(call, env, "osmir_cascade()")
  model <- do.call(osmir_cascade, c(list(front$parts$x, front$parts$y), front$args))
  as_formula_model(model, front$parts, call)
}
