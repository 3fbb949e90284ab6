# Cascade training (Graf et al., "Parallel Support Vector Machines: The
# Cascade SVM", NIPS 2004): the rows are split into parts, each part is
# trained, the support vectors of two models are merged and trained again
# from both models' coefficients (a warm start), down to one model. The
# final model then goes back to every part (the feedback): the rows of the
# parts that break its optimality conditions are trained in with the final
# support vectors, from the final coefficients, until no row breaks them;
# the final model then meets the conditions over every row.
#
# A cascade trains its problems side by side: one per pair of classes for
# a classifier, one for a regression or a one class model. Every step (the
# parts, each merge layer, each training after a feedback round) is one
# job of the compiled core (native_job): the rows given once, a task per
# part (or merge) and problem, each task with its own random stream drawn
# here. With the rows in this process, a step runs here on `threads`
# threads, the tasks reading the shared rows by their indices; under a
# future plan other than sequential the first layer and large merge layers
# go to the workers in chunks, one job per chunk with only the chunk's
# rows. Parts given as sources are loaded by the workers that train and
# check them. The model is the same for every plan, chunking and thread
# count.

osmir_cascade <- function(x, y = NULL, parts = 4, rounds = 10,
                          kernel = c("radial", "linear", "polynomial", "sigmoid"),
                          cost = 1, gamma = NULL, degree = 3, coef0 = 0,
                          scale = TRUE, epochs = 1,
                          selection = c("random", "violation", "margin"),
                          bias = TRUE, tolerance = 0.001, cachesize = 256,
                          class.weights = NULL, threads = NULL, type = NULL,
                          epsilon = 0.1, nu = 0.5, ...) {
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
    if (!is.null(type) && !identical(type, "C-classification")) {
      # The targets' scaling and the feasible start of a one class model
      # would need every part's rows before the first training.
      fail(sprintf(paste("Parts given as a list train classifiers; for `type = %s`",
                         "give the rows as one matrix `x`."), describe_value(type)))
    }
    type <- "C-classification"
    sources <- x
    n_parts <- length(sources)
  } else {
    type <- check_job_type(type, y)
    check_whole_number(parts, "parts", 1, .Machine$integer.max, "of parts")
    n_parts <- as.integer(parts)
  }
  check_whole_number(rounds, "rounds", 0, .Machine$integer.max, "of feedback rounds")
  threads <- resolve_threads(threads)
  classify <- type == "C-classification"

  job <- NULL
  first_seen <- NULL
  if (is.null(sources)) {
    rows <- check_training_rows(x)
    if (rows$sparse) {
      fail("osmir_cascade() trains dense rows: give `x` as a matrix or a data frame.")
    }
    x <- rows$x
    columns <- rows$columns
    if (classify) {
      labels <- check_labels(y, nrow(x))
    } else {
      job <- check_job_arguments(type, y, nrow(x), epsilon, nu, class.weights,
                                 FALSE, 0)
    }
    n_columns <- ncol(x)
  } else {
    summaries <- run_cascade_tasks(lapply(seq_len(n_parts), function(p) {
      list(kind = "summary", part = p, source = sources[[p]])
    }), "loading")
    agreed <- agree_on_parts(summaries)
    columns <- agreed$columns
    labels <- agreed$labels
    n_columns <- length(agreed$stats$max)
    first_seen <- unique(unlist(lapply(summaries, `[[`, "values")))
  }

  weights <- if (classify) check_class_weights(class.weights, labels)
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
                           class.weights = class.weights, threads = threads,
                           type = type, epsilon = epsilon, nu = nu)
    model$call <- call
    model$cascade <- list(parts = 1L, rows = nrow(x), layers = list(model$tot.nSV),
                          rounds = 0L, new = integer(), converged = TRUE)
    return(model)
  }

  settings <- training_settings(kernel, cost, gamma, degree, coef0, epochs,
                                selection, TRUE, TRUE, weights, bias,
                                tolerance, cachesize, "none", NULL)
  if (!classify) {
    settings <- c(settings, list(epsilon = job$epsilon, nu = job$nu))
  }
  core <- native_settings(c(settings, list(verbose = FALSE, threads = 1L, type = type)),
                          c(1, 1))
  core$verbose <- FALSE
  context <- list(type = type, settings = settings, weights = weights,
                  levels = if (classify) labels$levels, y.type = if (classify) labels$type,
                  hint = if (kernel == "sigmoid") {
                    "the sigmoid kernel is not positive semi-definite for every `gamma` and `coef0`; try others"
                  })
  context$problems <- cascade_problems(type, labels$levels, weights, core)

  y_scale <- NULL
  if (is.null(sources)) {
    x_scale <- column_scaling(x, scaled)
    x <- apply_scaling(x, x_scale)
    if (classify) {
      check_rows_per_class(labels, n_parts, sprintf("`parts = %d`", n_parts),
                           "so that every part holds every class")
      part_of <- stratified_folds(labels$class, n_parts)
      value <- labels$class
    } else {
      if (nrow(x) < n_parts) {
        fail(sprintf("`parts = %d` needs at least %d rows; `x` has %d.", n_parts,
                     n_parts, nrow(x)))
      }
      part_of <- sample(rep_len(seq_len(n_parts), nrow(x)))
      value <- if (type == "eps-regression") {
        y_scale <- target_scaling(job$y, scaled)
        if (is.null(y_scale)) job$y else (job$y - y_scale$center) / y_scale$scale
      } else {
        rep(1, nrow(x))
      }
    }
    part_rows <- lapply(seq_len(n_parts), function(p) which(part_of == p))
    n_rows <- lengths(part_rows)
    # Every row is here: the tasks index them where they are.
    pool <- list(x = x, ids = NULL, value = value)
  } else {
    x_scale <- combined_scaling(agreed$stats, scaled)
    names(x_scale$center) <- names(x_scale$scale) <- columns
    n_rows <- agreed$rows
    offsets <- c(0L, cumsum(n_rows))
    part_ids <- lapply(seq_len(n_parts), function(p) offsets[[p]] + seq_len(n_rows[[p]]))
    # Only the rows that the trainings take in come here.
    pool <- list(x = matrix(0, 0L, n_columns), ids = integer(), value = integer())
  }
  context$x.scale <- x_scale
  context$columns <- columns
  n_problems <- length(context$problems)

  # The first layer: a task per part and problem.
  seeds <- lapply(seq_len(n_parts), function(p) task_seeds(n_problems))
  if (is.null(sources)) {
    tasks <- unlist(lapply(seq_len(n_parts), function(p) {
      lapply(seq_len(n_problems), function(q) {
        problem_task(context$problems[[q]], part_rows[[p]], pool$value[part_rows[[p]]],
                     NULL, seeds[[p]][[q]], part_name(p, context$problems[[q]]))
      })
    }), recursive = FALSE)
    fits <- run_level(tasks, pool, threads, context, "the first layer", spread = TRUE)
    nodes <- lapply(seq_len(n_problems), function(q) {
      lapply(seq_len(n_parts), function(p) fits[[(p - 1L) * n_problems + q]])
    })
  } else {
    chunks <- worker_chunks(n_parts)
    found <- run_cascade_tasks(lapply(chunks, function(chunk) {
      list(kind = "first", part = chunk, source = sources[chunk], ids = part_ids[chunk],
           seeds = seeds[chunk], context = context, threads = per_worker_threads(threads))
    }), "the first layer")
    nodes <- lapply(seq_len(n_problems), function(q) vector("list", n_parts))
    for (k in seq_along(chunks)) {
      for (i in seq_along(chunks[[k]])) {
        for (q in seq_len(n_problems)) {
          nodes[[q]][[chunks[[k]][[i]]]] <- found[[k]]$nodes[[i]][[q]]
        }
      }
      pool <- add_to_pool(pool, found[[k]]$rows)
    }
  }
  evaluations <- sum(vapply(unlist(nodes, recursive = FALSE), `[[`, 0, "kernel_evaluations"))
  layers <- list(node_sizes(nodes))

  # Pairwise merges, a layer per job, down to one model per problem.
  while (length(nodes[[1L]]) > 1L) {
    groups <- merge_groups(length(nodes[[1L]]))
    seeds <- lapply(groups, function(g) task_seeds(n_problems))
    tasks <- list()
    where <- list()
    for (g in seq_along(groups)) {
      for (q in seq_len(n_problems)) {
        pair <- nodes[[q]][groups[[g]]]
        if (length(pair) == 1L) next
        ids <- c(pair[[1L]]$ids, pair[[2L]]$ids)
        start <- list(alpha = c(pair[[1L]]$coefs, pair[[2L]]$coefs), gradient = numeric())
        tasks[[length(tasks) + 1L]] <- problem_task(
          context$problems[[q]], ids, pool$value[pool_at(pool, ids)], start,
          seeds[[g]][[q]], merge_name(groups[[g]], context$problems[[q]]))
        where[[length(where) + 1L]] <- c(g, q)
      }
    }
    fits <- run_level(tasks, pool, threads, context, "a merge",
                      spread = sum(lengths(lapply(tasks, `[[`, "rows"))) >= merge_rows_in_one)
    merged <- lapply(seq_len(n_problems), function(q) {
      lapply(groups, function(g) nodes[[q]][[g[[1L]]]])
    })
    for (k in seq_along(fits)) {
      merged[[where[[k]][[2L]]]][[where[[k]][[1L]]]] <- fits[[k]]
    }
    nodes <- merged
    evaluations <- evaluations + sum(vapply(fits, `[[`, 0, "kernel_evaluations"))
    layers[[length(layers) + 1L]] <- node_sizes(nodes)
  }
  finals <- lapply(nodes, `[[`, 1L)

  # Feedback: the final models go back to every part until no row of any
  # part breaks their optimality conditions.
  converged <- FALSE
  new_counts <- integer()
  round <- 0L
  if (is.null(sources) && rounds > 0L) {
    # Every row is here: one training of all rows of each problem from its
    # final model, with no pass, whose finishing over every example offers
    # the rows that break the conditions, round by round, until none does,
    # updating the rows' gradients by the coefficients that moved.
    seeds <- task_seeds(n_problems)
    tasks <- lapply(seq_len(n_problems), function(q) {
      problem <- context$problems[[q]]
      final <- finals[[q]]
      ids <- which(problem_member(problem, pool$value))
      at <- match(final$ids, ids)
      alpha <- gradient <- numeric(length(ids))
      alpha[at] <- final$coefs
      gradient[at] <- final$gradients
      problem$core$epochs <- 0L
      problem$core$check_batch <- check_batch_size(length(final$ids))
      problem_task(problem, ids, pool$value[ids],
                   list(alpha = alpha,
                        gradient = if (type == "eps-regression") numeric() else gradient),
                   seeds[[q]], paste0("the check of every row",
                                      if (nzchar(problem$name)) paste(",", problem$name)))
    })
    fits <- run_level(tasks, pool, threads, context, "the check of every row",
                      spread = FALSE)
    new_counts <- sum(vapply(seq_len(n_problems), function(q) {
      length(setdiff(fits[[q]]$ids, finals[[q]]$ids))
    }, integer(1)))
    round <- max(vapply(fits, `[[`, 0L, "rounds"))
    converged <- TRUE
    finals <- fits
    evaluations <- evaluations + sum(vapply(fits, `[[`, 0, "kernel_evaluations"))
  }
  # Parts given as sources are where their workers load them. A round is
  # one job per chunk of parts, of a task per part and problem: the final
  # support vectors and the part's other rows, from the final
  # coefficients, with no pass, whose finishing over every example takes
  # in the part's rows that break the conditions. The support vectors they
  # bring in are trained with the final ones, from the final
  # coefficients, into the next final model; a round in which no part
  # brings any in ends the feedback.
  while (!is.null(sources) && round < rounds) {
    round <- round + 1L
    what <- sprintf("feedback round %d", round)
    seeds <- lapply(seq_len(n_parts), function(p) task_seeds(n_problems))
    finals_sv <- lapply(finals, function(final) {
      at <- pool_at(pool, final$ids)
      c(final, list(SV = pool$x[at, , drop = FALSE], value = pool$value[at]))
    })
    chunks <- worker_chunks(n_parts)
    found <- run_cascade_tasks(lapply(chunks, function(chunk) {
      list(kind = "feedback", part = chunk, source = sources[chunk],
           ids = part_ids[chunk], seeds = seeds[chunk], round = round,
           finals = finals_sv, context = context, threads = per_worker_threads(threads))
    }), what)
    new <- lapply(seq_len(n_problems), function(q) {
      sort(unique(unlist(lapply(found, function(f) f$new[[q]]))))
    })
    for (f in found) {
      pool <- add_to_pool(pool, f$rows)
      evaluations <- evaluations + f$kernel_evaluations
    }
    count <- length(unique(unlist(new)))
    new_counts <- c(new_counts, count)
    if (count == 0L) {
      converged <- TRUE
      break
    }
    seeds <- task_seeds(n_problems)
    tasks <- list()
    where <- integer()
    for (q in which(lengths(new) > 0L)) {
      final <- finals[[q]]
      ids <- c(final$ids, new[[q]])
      zeros <- numeric(length(new[[q]]))
      start <- list(alpha = c(final$coefs, zeros),
                    gradient = if (type == "eps-regression") numeric() else
                      c(final$gradients, zeros))
      tasks[[length(tasks) + 1L]] <- problem_task(
        context$problems[[q]], ids, pool$value[pool_at(pool, ids)], start, seeds[[q]],
        top_name(round, context$problems[[q]]))
      where <- c(where, q)
    }
    fits <- run_level(tasks, pool, threads, context,
                      sprintf("the training after feedback round %d", round), spread = FALSE)
    finals[where] <- fits
    evaluations <- evaluations + sum(vapply(fits, `[[`, 0, "kernel_evaluations"))
  }
  if (!converged && rounds > 0L) {
    warning(sprintf(paste(
      "The cascade stopped after %d feedback round%s while rows of the parts still",
      "broke the final model's optimality conditions (%d in the last round); the model",
      "may not be the SVM solution over every row. More `rounds` let it settle."),
      rounds, if (rounds == 1L) "" else "s", new_counts[[length(new_counts)]]),
      call. = FALSE)
  }
  final_converged <- vapply(finals, `[[`, NA, "converged")
  final_converged <- if (anyNA(final_converged)) NA else all(final_converged)
  if (identical(final_converged, FALSE)) {
    raise_fit_warnings(list(converged = FALSE), settings)
  }

  fit <- cascade_fit(finals, pool, context, first_seen)
  fit$converged <- if (is.na(final_converged) || rounds == 0L) final_converged
                   else converged && final_converged
  fit$kernel_evaluations <- evaluations
  colnames(fit$SV) <- columns
  data <- list(scaled = scaled, x.scale = x_scale, columns = columns,
               levels = if (classify) labels$levels,
               y.type = if (classify) labels$type else job$y.type, nobs = sum(n_rows))
  if (classify) {
    model <- new_osmir_model(call, fit, settings, data)
  } else {
    data$y.scale <- y_scale
    model <- new_job_model(call, type, fit, settings, data)
    if (type == "eps-regression") model$targets <- fit$targets
  }
  model$probability <- FALSE
  model$time <- proc.time()[["elapsed"]] - started
  model$cascade <- list(parts = n_parts, rows = n_rows, layers = layers,
                        rounds = round, new = new_counts,
                        converged = if (rounds == 0L) NA else converged)
  class(model) <- "osmir"
  model
}

# ---- problems, tasks and steps ----------------------------------------

merge_rows_in_one <- 20000L

# The most violators a round of the check of every row offers, the most
# violating first, for a final model of `n_sv` support vectors. Rows of
# other parts that break the conditions can be many more than the support
# vectors (1e6 rows: 180k against 58k), and once the worst are in most of
# the others break them no longer; each one offered is a step over every
# support vector, on one thread. At 1e6 rows the check took 422 s offering
# all, 193 s a quarter of the support vectors a round, 134 s a twelfth,
# 89 s a 24th and 148 s a 48th (more rounds, each summing the moved
# coefficients over the rows near the margin).
check_batch_size <- function(n_sv) {
  max(1000L, as.integer(n_sv %/% 24L))
}

# The problems of a cascade: one per pair of classes (the first class -1,
# with the pair's class weights), or the one of a regression or a one
# class model. `core` holds the core's settings.
cascade_problems <- function(type, levels, weights, core) {
  if (type != "C-classification") {
    return(list(list(name = "", classes = NULL, core = core)))
  }
  pairs <- class_pairs(length(levels))
  names <- pair_names(levels)
  lapply(seq_len(ncol(pairs)), function(p) {
    settings <- core
    settings$weights <- unname(as.double(weights[pairs[, p]]))
    list(name = if (ncol(pairs) > 1L) sprintf("pair %s", names[[p]]) else "",
         classes = pairs[, p], core = settings)
  })
}

# Which of rows with values `value` (class numbers, or targets) a problem
# trains, and their labels in the core's terms: +1 for the second class of
# a pair, the targets of a regression, +1 for a one class model.
problem_member <- function(problem, value) {
  if (is.null(problem$classes)) rep(TRUE, length(value)) else value %in% problem$classes
}

problem_labels <- function(problem, value) {
  if (!is.null(problem$classes)) {
    return(class_signs(value, problem$classes[[2L]]))
  }
  if (identical(problem$core$type, 1L)) as.double(value) else rep(1, length(value))
}

# A job task (see native_job) of a problem on the rows `ids` among those
# of `value` (their values) that the problem trains.
problem_task <- function(problem, ids, value, start, seed, name) {
  member <- problem_member(problem, value)
  if (!all(member)) {
    ids <- ids[member]
    value <- value[member]
  }
  list(rows = ids, y = problem_labels(problem, value), settings = problem$core,
       seed = seed, start = start, name = name)
}

# Two numbers per task for its random stream, drawn from R's stream here.
task_seeds <- function(n) {
  lapply(seq_len(n), function(i) floor(stats::runif(2L) * 2^31))
}

part_name <- function(p, problem) {
  paste0(sprintf("part %d", p), if (nzchar(problem$name)) paste(",", problem$name))
}

merge_name <- function(which, problem) {
  paste0(sprintf("models %s", paste(which, collapse = " and ")),
         if (nzchar(problem$name)) paste(",", problem$name))
}

top_name <- function(round, problem) {
  paste0(sprintf("final model after feedback round %d", round),
         if (nzchar(problem$name)) paste(",", problem$name))
}

# The positions in the pool of the rows numbered `ids`.
pool_at <- function(pool, ids) {
  if (is.null(pool$ids)) ids else match(ids, pool$ids)
}

# The pool with the rows a worker sent (ids, scaled x, values), those it
# lacked.
add_to_pool <- function(pool, rows) {
  if (is.null(rows) || length(rows$ids) == 0L) {
    return(pool)
  }
  fresh <- !rows$ids %in% pool$ids & !duplicated(rows$ids)
  list(x = rbind(pool$x, rows$x[fresh, , drop = FALSE]),
       ids = c(pool$ids, rows$ids[fresh]), value = c(pool$value, rows$value[fresh]))
}

# The tasks of one step, with `rows` numbering rows of the pool, as
# nodes: the rows of their support vectors with coefficients, gradients
# and bias. One job here on `threads` threads; with `spread`, under a plan
# other than sequential, a job per worker with the rows of its tasks.
run_level <- function(tasks, pool, threads, context, what, spread) {
  if (length(tasks) == 0L) {
    return(list())
  }
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1L)
  remote <- spread && is.finite(workers) && !inherits(future::plan(), "sequential")
  if (!remote) {
    # Merges and the trainings after feedback take few of the rows: those
    # go to the core alone, which makes its own form of every row it gets.
    need <- sort(unique(unlist(lapply(tasks, `[[`, "rows"))))
    few <- length(need) < nrow(pool$x) / 2
    x <- if (few) pool$x[pool_at(pool, need), , drop = FALSE] else pool$x
    local <- lapply(tasks, function(task) {
      task$rows <- if (few) match(task$rows, need) else pool_at(pool, task$rows)
      task
    })
    fits <- run_core_live(function() native_job(x, local, threads), "Training",
                          context$hint)
  } else {
    # Largest first, dealt in turn, so that the chunks hold alike work.
    order <- order(-lengths(lapply(tasks, `[[`, "rows")))
    chunks <- split(order, (seq_along(order) - 1L) %% max(1L, min(workers, length(tasks))))
    jobs <- lapply(unname(chunks), function(chunk) {
      need <- sort(unique(unlist(lapply(tasks[chunk], `[[`, "rows"))))
      list(kind = "job", part = chunk, x = pool$x[pool_at(pool, need), , drop = FALSE],
           tasks = lapply(tasks[chunk], function(task) {
             task$rows <- match(task$rows, need)
             task
           }), context = context, threads = per_worker_threads(threads))
    })
    # The tasks draw nothing from R's stream; the futures' seeding would,
    # and is undone so that what follows draws as under a sequential plan.
    seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
    on.exit(if (!is.null(seed)) assign(".Random.seed", seed, envir = globalenv()))
    found <- run_cascade_tasks(jobs, what)
    fits <- vector("list", length(tasks))
    for (k in seq_along(chunks)) fits[chunks[[k]]] <- found[[k]]
  }
  lapply(seq_along(tasks), function(k) fit_node(fits[[k]], tasks[[k]]$rows))
}

# A task's fit as a node: its support vectors by row number among `ids`
# (the task's rows), their coefficients and gradients, and the bias.
fit_node <- function(fit, ids) {
  list(ids = ids[fit$index], coefs = as.double(fit$alpha),
       gradients = as.double(fit$gradient), rho = as.double(fit$bias),
       converged = if (fit$converged < 0L) NA else fit$converged == 1L,
       kernel_evaluations = as.double(fit$kcalcs), rounds = as.integer(fit$rounds))
}

# The parts of a step, in a chunk per worker (all in one under a
# sequential plan).
worker_chunks <- function(n_parts) {
  workers <- tryCatch(future::nbrOfWorkers(), error = function(e) 1L)
  if (!is.finite(workers) || workers < 1L) workers <- 1L
  w <- min(n_parts, as.integer(workers))
  unname(split(seq_len(n_parts), ceiling(seq_len(n_parts) * w / n_parts)))
}

# Neighbours 1 and 2, 3 and 4, ...; an odd last one alone.
merge_groups <- function(n) {
  unname(split(seq_len(n), (seq_len(n) + 1L) %/% 2L))
}

# The support vectors of each node of a layer, over all problems.
node_sizes <- function(nodes) {
  vapply(seq_along(nodes[[1L]]), function(i) {
    length(unique(unlist(lapply(nodes, function(q) q[[i]]$ids))))
  }, integer(1))
}

# ---- feedback ------------------------------------------------------------

# The task of a feedback round for a part and a problem: the support
# vectors of the problem's final model (`final`, with the values of its
# rows) and the part's rows `ids` (values `value`) that the problem trains
# and that are none of them, started from the final coefficients, with no
# pass, finishing over every example.
check_task <- function(problem, final, ids, value, seed, name) {
  member <- problem_member(problem, value) & !ids %in% final$ids
  zeros <- numeric(sum(member))
  settings <- problem$core
  settings$epochs <- 0L
  list(rows = c(final$ids, ids[member]),
       y = problem_labels(problem, c(final$value, value[member])),
       settings = settings, seed = seed,
       start = list(alpha = c(final$coefs, zeros),
                    gradient = if (identical(settings$type, 1L)) numeric() else
                      c(final$gradients, zeros)),
       name = name)
}

check_name <- function(p, round, problem) {
  paste0(sprintf("part %d in feedback round %d", p, round),
         if (nzchar(problem$name)) paste(",", problem$name))
}

# The fitted parts of the model from the final node of every problem, as
# fit_classes gives them; `first_seen` are the labels in the order the
# rows show them, for parts given as sources.
cascade_fit <- function(finals, pool, context, first_seen) {
  sv_rows <- function(ids) pool$x[pool_at(pool, ids), , drop = FALSE]
  if (context$type != "C-classification" || length(context$levels) == 2L) {
    final <- finals[[1L]]
    coefs <- final$coefs
    fit <- list(SV = sv_rows(final$ids), coefs = coefs, gradients = final$gradients,
                rho = final$rho, index = final$ids, tot.nSV = length(coefs))
    if (context$type == "C-classification") {
      fit$nSV <- stats::setNames(c(sum(coefs < 0), sum(coefs > 0)),
                                 as.character(context$levels))
    } else {
      fit$nSV <- length(coefs)
      fit$targets <- pool$value[pool_at(pool, final$ids)]
    }
    return(fit)
  }
  k <- length(context$levels)
  n <- max(c(pool$ids, nrow(pool$x)))
  class <- rep(NA_integer_, n)
  class[if (is.null(pool$ids)) seq_len(nrow(pool$x)) else pool$ids] <- pool$value
  fits <- lapply(finals, function(final) {
    list(rows = final$ids, alpha = final$coefs, gradient = final$gradients)
  })
  layout <- compact_layout(fits, class_pairs(k), class, k)
  order <- if (is.null(first_seen)) vote_order(class, k) else {
    shown <- part_classes(first_seen, context$levels)
    c(shown, setdiff(seq_len(k), shown))
  }
  list(SV = sv_rows(layout$index), coefs = layout$coefs, gradients = layout$gradients,
       rho = vapply(finals, `[[`, 0, "rho"), index = layout$index,
       nSV = stats::setNames(layout$nSV, as.character(context$levels)),
       tot.nSV = length(layout$index), vote_order = order)
}

# ---- tasks on workers ----------------------------------------------------

# One task of a cascade, run as a future: "summary" loads a part and
# describes it, "job" runs trainings on the rows shipped with it, "first"
# loads parts and trains them, "feedback" loads parts, trains each with
# the final support vectors from the final coefficients (check_task) and
# returns the rows that came in as support vectors.
cascade_task <- function(task) {
  context <- task$context
  switch(task$kind,
    summary = summarise_part(load_part(task$source, task$part), task$part),
    job = run_core_live(function() native_job(task$x, task$tasks, task$threads),
                        "Training", context$hint),
    first = {
      loaded <- loaded_parts(task)
      problems <- context$problems
      tasks <- list()
      for (i in seq_along(task$part)) {
        at <- which(loaded$part == i)
        for (q in seq_along(problems)) {
          tasks[[length(tasks) + 1L]] <- problem_task(
            problems[[q]], at, loaded$value[at], NULL, task$seeds[[i]][[q]],
            part_name(task$part[[i]], problems[[q]]))
        }
      }
      fits <- run_core_live(function() native_job(loaded$x, tasks, task$threads),
                            "Training", context$hint)
      nodes <- lapply(seq_along(task$part), function(i) {
        lapply(seq_along(problems), function(q) {
          k <- (i - 1L) * length(problems) + q
          node <- fit_node(fits[[k]], tasks[[k]]$rows)
          node$ids <- loaded$ids[node$ids]
          node
        })
      })
      used <- sort(unique(unlist(lapply(seq_along(fits), function(k) {
        tasks[[k]]$rows[fits[[k]]$index]
      }))))
      list(nodes = nodes, rows = list(ids = loaded$ids[used],
                                      x = loaded$x[used, , drop = FALSE],
                                      value = loaded$value[used]))
    },
    feedback = {
      loaded <- loaded_parts(task)
      problems <- context$problems
      finals <- task$finals
      # The final support vectors, once each, then the parts' rows.
      sv_ids <- integer()
      sv <- NULL
      for (final in finals) {
        fresh <- !final$ids %in% sv_ids
        sv_ids <- c(sv_ids, final$ids[fresh])
        sv <- rbind(sv, final$SV[fresh, , drop = FALSE])
      }
      all_ids <- c(sv_ids, loaded$ids)
      x <- rbind(sv, loaded$x)
      tasks <- list()
      for (i in seq_along(task$part)) {
        at <- which(loaded$part == i)
        for (q in seq_along(problems)) {
          check <- check_task(problems[[q]], finals[[q]], loaded$ids[at], loaded$value[at],
                              task$seeds[[i]][[q]],
                              check_name(task$part[[i]], task$round, problems[[q]]))
          check$rows <- match(check$rows, all_ids)
          tasks[[length(tasks) + 1L]] <- check
        }
      }
      fits <- run_core_live(function() native_job(x, tasks, task$threads),
                            "Training", context$hint)
      new <- lapply(seq_along(problems), function(q) {
        sort(unique(unlist(lapply(seq_along(task$part), function(i) {
          k <- (i - 1L) * length(problems) + q
          setdiff(all_ids[tasks[[k]]$rows[fits[[k]]$index]], finals[[q]]$ids)
        }))))
      })
      used <- match(sort(unique(unlist(new))), loaded$ids)
      list(new = new, rows = list(ids = loaded$ids[used], x = loaded$x[used, , drop = FALSE],
                                  value = loaded$value[used]),
           kernel_evaluations = sum(vapply(fits, function(fit) as.double(fit$kcalcs), 0)))
    })
}

# The parts of a task, loaded and checked, their scaled rows one after
# another with the row numbers, class numbers and part (its position in
# the task) of each.
loaded_parts <- function(task) {
  parts <- lapply(seq_along(task$part), function(i) {
    task_rows(list(source = task$source[[i]], part = task$part[[i]], ids = task$ids[[i]],
                   context = task$context))
  })
  list(x = do.call(rbind, lapply(parts, `[[`, "x")),
       ids = unlist(lapply(parts, `[[`, "ids")),
       value = unlist(lapply(parts, `[[`, "class")),
       part = rep(seq_along(parts), vapply(parts, function(p) length(p$ids), integer(1))))
}

# The scaled rows of a part loaded by a worker, with the class number and
# id of each.
task_rows <- function(task) {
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
  if (task$kind == "job") {
    # The parts or merges, without the pairs of classes.
    names <- unique(sub(",.*", "", vapply(task$tasks, `[[`, "", "name")))
    if (length(names) > 4L) names <- c(names[1:3], "others")
    return(if (length(names) == 1L) names else
      paste(paste(names[-length(names)], collapse = "; "), "and", names[[length(names)]]))
  }
  parts <- task$part
  if (length(parts) == 1L) {
    return(sprintf("part %d", parts))
  }
  sprintf("parts %s and %d", paste(parts[-length(parts)], collapse = ", "),
          parts[[length(parts)]])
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
