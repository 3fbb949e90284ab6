# Training from a stream of chunks: the first chunk trains a model, each
# later one continues it from a warm start of its support vectors and
# their gradients, and a last finishing optimises the support vectors. At
# any time only one chunk, the support vectors, the kept rows and the
# kernel cache are held, so the data may be larger than memory.
#
# Rows that leave the support vectors would otherwise be gone for good: a
# stream in class-skewed order (a chunk of one class moves the bias, the
# support vectors of the other class drop out, and no later chunk brings
# them back) ends far from the model of all rows. So the stream keeps a
# sample of at most `keep` past rows, stratified by class, that each
# chunk's training and the last finishing check again beside the new rows.

osmir_stream <- function(source, ..., formula = NULL, keep = 5000,
                         max_chunks = Inf, finish = TRUE, verbose = FALSE,
                         threads = NULL) {
  check_flag(finish, "finish")
  check_flag(verbose, "verbose")
  keep <- check_keep(keep)
  if (!is_single_number(max_chunks) || !identical(as.double(max_chunks), Inf)) {
    check_whole_number(max_chunks, "max_chunks", 1, Inf, "of chunks")
  }
  if (!is.null(formula) && (!inherits(formula, "formula") || length(formula) != 3L)) {
    fail(sprintf(paste("`formula` must be a formula that names the classes on",
                       "its left side, such as `class ~ .`, or NULL, not %s."),
                 if (inherits(formula, "formula")) deparse(formula) else describe_value(formula)))
  }
  extra <- list(...)
  for (name in intersect(c("probability", "cross"), names(extra))) {
    if (!identical(extra[[name]], FALSE) && !identical(extra[[name]], 0)) {
      fail(sprintf(paste("osmir_stream() does not take `%s`: it would need the",
                         "rows of earlier chunks again. Train with osmir() for it."),
                   name))
    }
  }
  call <- match.call()
  threads <- resolve_threads(threads)
  setup <- list(args = extra, formula = formula, keep = keep,
                verbose = verbose, threads = threads)
  next_chunk <- chunk_reader(source)
  started <- proc.time()[["elapsed"]]
  # The first chunk tells a regression from a classifier, as osmir() tells
  # them from the targets.
  first <- read_chunk(next_chunk, 1L, formula)
  if (identical(extra$type, "one-classification") ||
      (!is.null(first) && is.null(formula) && is.null(first$y))) {
    fail(paste("osmir_stream() trains classifiers and regressions, from chunks",
               "with `x` and `y`; a one class model is trained with osmir()."))
  }
  if (!is.null(first) && is.null(formula) &&
      check_job_type(extra$type, first$y) == "eps-regression") {
    return(stream_regression(first, next_chunk, extra, call, max_chunks, finish,
                             verbose, threads, started))
  }

  # The state changes only once a chunk is done, so that an interrupt
  # keeps the model of the chunks before.
  state <- list(model = NULL, pending = NULL, chunks = 0L)
  interrupted <- FALSE
  withRestarts(
    withCallingHandlers({
      while (state$chunks < max_chunks) {
        number <- state$chunks + 1L
        chunk <- if (number == 1L) first else read_chunk(next_chunk, number, formula)
        if (is.null(chunk)) {
          break
        }
        state <- stream_chunk(state, chunk, number, setup)
      }
    }, interrupt = function(e) {
      if (!is.null(state$model)) invokeRestart("osmir_stream_stop")
    }),
    osmir_stream_stop = function() interrupted <<- TRUE)

  model <- state$model
  if (is.null(model)) {
    if (state$chunks == 0L) {
      fail("`source` gave no chunk: there is nothing to train on.")
    }
    fail(sprintf(paste("The chunks held only the class %s; osmirR needs",
                       "examples of at least two classes."),
                 format_class(as_labels(state$pending$labels)[[1L]])))
  }
  finished <- FALSE
  if (finish) {
    model <- withRestarts(
      withCallingHandlers({
        finished_model <- with_progress_label("support vectors",
                                              if (is_job_model(model)) {
                                                finish_job_support_vectors(model, threads)
                                              } else {
                                                finish_support_vectors(model, threads)
                                              })
        finished <- TRUE
        finished_model
      }, interrupt = function(e) invokeRestart("osmir_stream_stop")),
      osmir_stream_stop = function() {
        interrupted <<- TRUE
        model
      })
  }
  if (interrupted) {
    warning(sprintf(paste("The stream was interrupted after %d chunk%s: the",
                          "model of %s is returned%s."),
                    state$chunks, if (state$chunks == 1L) "" else "s",
                    if (state$chunks == 1L) "it" else "them",
                    if (finished) ", finished" else
                      if (finish) " without its finishing" else ""),
            call. = FALSE)
  }
  model$call <- call
  model$finish <- finished
  model$chunks <- state$chunks
  model$continued <- NULL
  # A stream's support vectors are no rows of one data set: the model keeps
  # the field, empty.
  model["index"] <- list(NULL)
  model$time <- proc.time()[["elapsed"]] - started
  model
}

# One chunk of the stream, its failures named by the chunk. Before the
# first model the rows are held until two classes have come; a chunk with
# a class the model lacks trains the model again with it.
stream_chunk <- function(state, chunk, number, setup) {
  tryCatch(
    with_progress_label(sprintf("chunk %d", number), {
      state <- if (is.null(state$model)) {
        stream_begin(state, chunk, setup)
      } else {
        stream_continue(state, chunk, setup)
      }
      state$chunks <- number
      state
    }),
    error = function(e) {
      fail(sprintf("Chunk %d: %s", number, chunk_message(conditionMessage(e))))
    })
}

# The checks of continued training speak of the model's training columns;
# in a stream they are those of the first chunk.
chunk_message <- function(text) {
  text <- gsub("the training columns", "the columns of the first chunk", text, fixed = TRUE)
  text <- gsub("each training column", "each column of the first chunk", text, fixed = TRUE)
  gsub("like the training data", "like the first chunk", text, fixed = TRUE)
}

# Before the first model: the rows so far (at most `keep` of them, beside
# the chunk just read) wait until they hold two classes, then train it.
stream_begin <- function(state, chunk, setup) {
  rows <- chunk_rows(chunk, setup$formula)
  pending <- if (is.null(state$pending)) rows else {
    list(x = bind_given_rows(state$pending$x, rows$x),
         labels = c(as_labels(state$pending$labels), as_labels(rows$labels)),
         seen = state$pending$seen)
  }
  pending$seen <- (pending$seen %||% 0) + length(rows$labels)
  present <- unique(as.character(as_labels(pending$labels)))
  if (length(present) < 2L) {
    # One class so far: a sample of `keep` rows of it waits.
    size <- max(setup$keep, length(rows$labels))
    if (length(pending$labels) > size) {
      take <- sort(order(weyl(seq_along(pending$labels)))[seq_len(size)])
      pending$x <- pending$x[take, , drop = FALSE]
      pending$labels <- pending$labels[take]
    }
    state$pending <- pending
    return(state)
  }
  args <- setup$args
  args$class.weights <- present_weights(args$class.weights, present)
  args <- c(args, list(finish = FALSE, verbose = setup$verbose,
                       threads = setup$threads))
  model <- if (is.null(setup$formula)) {
    do.call(osmir, c(list(pending$x, pending$labels), args))
  } else {
    do.call(osmir, c(list(setup$formula, data = pending$x), args))
  }
  model$call <- NULL
  # Every row the model was trained on is a candidate for the kept rows.
  trained <- if (is.null(setup$formula)) pending$x else {
    dropped <- model$na.action
    if (length(dropped)) pending$x[-dropped, , drop = FALSE] else pending$x
  }
  new <- continue_columns(model, trained,
                          if (is.null(setup$formula)) pending$labels)
  class <- match_classes(model$levels, new$labels)
  first <- model
  first$nobs <- 0L
  model <- keep_rows(model, first, scaled_rows(model, new$x), class, setup$keep)
  model$nobs <- as.integer(pending$seen)
  state$model <- model
  state$pending <- NULL
  state
}

# A later chunk: its rows, less those the model holds already, continue
# the model beside the kept rows.
stream_continue <- function(state, chunk, setup) {
  model <- state$model
  rows <- chunk_rows(chunk, setup$formula)
  if (!is.null(setup$formula)) {
    rows$x <- complete_rows(model, rows$x)
  }
  new <- continue_columns(model, rows$x,
                          if (is.null(setup$formula)) rows$labels,
                          name = if (is.null(setup$formula)) "`x`" else "the chunk")
  n <- length(new$labels)
  found <- unique(as.character(as_labels(new$labels)))
  unknown <- setdiff(found, as.character(model$levels))
  if (length(unknown) > 0L) {
    model <- add_classes(model, new$labels, setup)
  }
  class <- match_classes(model$levels, new$labels)
  scaled <- scaled_rows(model, new$x)
  # A row the model holds already (a support vector or a kept row of the
  # same class) is not offered again: it would be held twice.
  fresh <- !held_duplicates(model, scaled, class)
  offered <- rows_take(scaled, which(fresh))
  class <- class[fresh]
  extra <- kept_candidates(model)
  run <- list(epochs = model$epochs, selection = model$selection,
              finish = FALSE, stop = "none", stop_value = NULL,
              verbose = setup$verbose, threads = setup$threads)
  fitted <- if (length(unknown) > 0L) {
    retrain_classes(model, rows_bind(offered, extra$x), c(class, extra$class), run)
  } else {
    # No live training from chunk to chunk: at a million rows its kernel
    # cache of long rows made the later chunks slower (bench/stream.md).
    continue_scaled(model, rows_bind(offered, extra$x), c(class, extra$class), run,
                    live = FALSE)
  }
  # The support vectors that left the model.
  left <- setdiff(seq_len(model$tot.nSV), fitted$index)
  dropped <- list(x = rows_take(model_rows(model), left),
                  class = (model$new_sv_class %||% support_vector_classes(model))[left])
  fitted <- keep_rows(fitted, model, offered, class, setup$keep,
                      if (length(left)) dropped)
  fitted$nobs <- model$nobs + n
  state$model <- fitted
  state
}

# The rows of a chunk and their labels: `x` and `y` of a list, or with a
# formula the data frame itself (its response read by the model).
chunk_rows <- function(chunk, formula) {
  if (is.null(formula)) {
    return(list(x = chunk$x, labels = chunk$y))
  }
  absent <- setdiff(all.vars(formula[[2L]]), names(chunk))
  if (length(absent) > 0L) {
    fail(sprintf("the chunk does not hold the response of `formula`: it lacks %s.",
                 quoted_list(absent)))
  }
  labels <- eval(formula[[2L]], chunk, environment(formula))
  list(x = chunk, labels = labels)
}

# A chunk of a formula stream without the rows that miss a value the
# formula uses, as osmir()'s formula method drops them.
complete_rows <- function(model, frame) {
  used <- intersect(all.vars(model$terms), names(frame))
  complete <- stats::complete.cases(frame[, used, drop = FALSE])
  if (all(complete)) frame else frame[complete, , drop = FALSE]
}

as_labels <- function(y) {
  if (is.factor(y)) as.character(y) else y
}

# Rows of two chunks as one set, for the first training: data frames,
# matrices or sparse rows.
bind_given_rows <- function(a, b) {
  if (is_sparse_data(a) || is_sparse_data(b)) {
    return(csr_rbind(as_csr(a, "x"), as_csr(b, "x")))
  }
  rbind(a, b)
}

# The class weights a user gave, for the classes of a training: named
# weights of the classes present (NULL when none is), or "inverse".
present_weights <- function(weights, present) {
  if (!is.numeric(weights) || is.null(names(weights))) {
    return(weights)
  }
  weights <- weights[names(weights) %in% present]
  if (length(weights) == 0L) NULL else weights
}

# A model with the classes of `labels` it lacks added to its levels, in
# the order the labels' factor declares (else sorted), the old classes
# keeping theirs. The kept rows follow; the coefficients are retrained.
add_classes <- function(model, labels, setup) {
  old <- as.character(model$levels)
  found <- unique(as.character(as_labels(labels)))
  if (model$y.type %in% c("numeric", "logical")) {
    unknown <- unique(as.vector(labels)[!as.character(as.vector(labels)) %in% old])
    fail(sprintf(paste("`y` holds %s, which %s not a class of the model (%s);",
                       "numbers give two classes. For more, give a factor in every chunk."),
                 paste(vapply(unknown, format_class, character(1)), collapse = ", "),
                 if (length(unknown) > 1L) "are" else "is",
                 paste(vapply(model$levels, format_class, character(1)), collapse = ", ")))
  }
  all <- c(old, setdiff(found, old))
  declared <- if (is.factor(labels)) levels(labels)
  ordered <- if (!is.null(declared) && all(all %in% declared)) {
    declared[declared %in% all]
  } else {
    sort(all)
  }
  if (!identical(ordered[ordered %in% old], old)) {
    ordered <- all
  }
  to_new <- match(old, ordered)
  sv_class <- to_new[support_vector_classes(model)]
  model$new_sv_class <- sv_class
  if (!is.null(model$kept)) {
    model$kept$class <- to_new[model$kept$class]
    seen <- numeric(length(ordered))
    seen[to_new] <- model$kept_seen
    model$kept_seen <- seen
  }
  # Weights as the user gave them: named ones, 1 for a class not named,
  # or inversely proportional to the class sizes seen.
  weights <- stats::setNames(rep(1, length(ordered)), ordered)
  given <- setup$args$class.weights
  if (identical(given, "inverse")) {
    k <- length(ordered)
    sizes <- (model$kept_seen %||% tabulate(sv_class, nbins = k)) +
      tabulate(match(as_labels(labels), ordered), nbins = k)
    weights[] <- driver_number(sum(sizes) / (k * pmax(sizes, 1)))
  } else if (is.numeric(given) && !is.null(names(given))) {
    named <- intersect(names(given), ordered)
    weights[named] <- driver_number(as.double(given[named]))
  }
  model$class.weights <- weights
  model$levels <- ordered
  model
}

# A model retrained, after classes were added, on its support vectors and
# `rows` of the classes `class`: a cold start, as the new pairs have no
# coefficients yet.
retrain_classes <- function(model, rows, class, run) {
  sv_class <- model$new_sv_class
  model$new_sv_class <- NULL
  all_class <- c(sv_class, class)
  x <- rows_bind(model_rows(model), rows)
  labels <- new_labels(all_class, model$levels, model$y.type)
  settings <- c(model[c("kernel", "cost", "gamma", "degree", "coef0",
                        "finish_all", "bias", "tolerance", "cachesize")], run)
  fit <- fit_classes(x, labels, settings, model$class.weights, progress = TRUE)
  fit$SV <- model_support_vectors(model, fit$SV)
  names(fit$nSV) <- as.character(model$levels)
  fields <- c("SV", "coefs", "gradients", "gradients_exact", "rho", "index",
              "nSV", "tot.nSV", "converged")
  model[fields] <- fit[fields]
  # The classes were numbered again: ties go by level order from here on.
  model$vote_order <- NULL
  model$kernel_evaluations <- sum(model$kernel_evaluations, fit$kernel_evaluations)
  model
}

# A regression from a stream: the first chunk trains the model, each
# later one continues it from its support vectors' coefficients, and one
# finishing over the support vectors ends it. No rows are kept beside the
# support vectors: a target has no class to sample by.
stream_regression <- function(first, next_chunk, extra, call, max_chunks, finish,
                              verbose, threads, started) {
  model <- tryCatch(with_progress_label("chunk 1", do.call(osmir, c(
    list(first$x, first$y), extra,
    list(finish = FALSE, verbose = verbose, threads = threads)))),
    error = function(e) fail(sprintf("Chunk 1: %s", chunk_message(conditionMessage(e)))))
  rm(first)
  chunks <- 1L
  while (chunks < max_chunks) {
    chunk <- read_chunk(next_chunk, chunks + 1L)
    if (is.null(chunk)) {
      break
    }
    chunks <- chunks + 1L
    model <- tryCatch(
      with_progress_label(sprintf("chunk %d", chunks),
                          osmir_continue(model, chunk$x, chunk$y, epochs = model$epochs,
                                         finish = FALSE, verbose = verbose,
                                         threads = threads)),
      error = function(e) fail(sprintf("Chunk %d: %s", chunks, chunk_message(conditionMessage(e)))))
    rm(chunk)
  }
  if (finish) {
    model <- with_progress_label("support vectors", finish_job_support_vectors(model, threads))
  }
  model$call <- call
  model$finish <- finish
  model$chunks <- chunks
  model$continued <- NULL
  model$time <- proc.time()[["elapsed"]] - started
  model
}

# A function that returns the next chunk, or NULL after the last: from a
# list of chunks, from paths of .rds files that each hold one, or the
# user's own function (a database cursor or a file reader fits in here).
chunk_reader <- function(source) {
  if (is.function(source)) {
    return(source)
  }
  if (is.character(source) && length(source) > 0L && !anyNA(source)) {
    position <- 0L
    return(function() {
      position <<- position + 1L
      if (position > length(source)) NULL else readRDS(source[[position]])
    })
  }
  if (is.list(source) && !is.data.frame(source) && length(source) > 0L) {
    position <- 0L
    return(function() {
      position <<- position + 1L
      if (position > length(source)) NULL else source[[position]]
    })
  }
  fail(sprintf(paste("`source` must be a list of chunks, paths of .rds files",
                     "that hold one chunk each, or a function that returns",
                     "the next chunk or NULL, not %s."), describe_value(source)))
}

# The next chunk, or NULL at the end. A chunk is a list with the rows `x`
# and their classes `y`, or with a formula a data frame; a failure names
# the chunk.
read_chunk <- function(next_chunk, number, formula = NULL) {
  chunk <- tryCatch(next_chunk(), error = function(e) {
    fail(sprintf("Reading chunk %d failed: %s", number, conditionMessage(e)))
  })
  if (is.null(chunk)) {
    return(NULL)
  }
  if (!is.null(formula)) {
    if (!is.data.frame(chunk)) {
      fail(sprintf("Chunk %d must be a data frame with the variables of `formula`, not %s.",
                   number, describe_value(chunk)))
    }
    return(chunk)
  }
  if (!is.list(chunk) || is.data.frame(chunk) || !all(c("x", "y") %in% names(chunk))) {
    fail(sprintf(paste("Chunk %d must be a list with the rows `x` and their classes `y`",
                       "(or, with `formula`, a data frame), not %s."),
                 number, describe_value(chunk)))
  }
  if (is.data.frame(chunk$x) &&
      any(vapply(chunk$x, function(v) is.factor(v) || is.character(v), logical(1)))) {
    fail(sprintf(paste("Chunk %d: `x` holds factor or text columns; give the chunks",
                       "as data frames with the classes among their columns and",
                       "`formula`, as in osmir_stream(source, formula = class ~ .)."),
                 number))
  }
  chunk
}

# One finishing over the support vectors and the kept rows of a model
# trained without it: every kept row is checked against the optimality
# conditions and taken in where it breaks them.
finish_support_vectors <- function(model, threads) {
  extra <- kept_candidates(model)
  old_class <- support_vector_classes(model)
  class <- c(old_class, extra$class)
  labels <- new_labels(class, model$levels, model$y.type)
  settings <- model[c("kernel", "cost", "gamma", "degree", "coef0",
                      "finish_all", "bias", "tolerance", "cachesize")]
  # Without the check over every row, one pass offers the kept rows.
  settings <- c(settings, list(epochs = if (model$finish_all) 0L else 1L,
                               selection = model$selection,
                               finish = TRUE, stop = "none", stop_value = NULL,
                               verbose = FALSE, threads = threads))
  n_extra <- length(extra$class)
  x <- rows_bind(model_rows(model), extra$x)
  # The support vectors come first, as a live training holds them.
  if (length(model$levels) == 2L) settings$live <- model$live
  fit <- fit_classes(x, labels, settings, model$class.weights,
                     start = starting_values(model, model$coefs, old_class, n_extra),
                     start_gradient = starting_values(model, model$gradients,
                                                      old_class, n_extra),
                     progress = TRUE)
  fit$SV <- model_support_vectors(model, fit$SV)
  names(fit$nSV) <- names(model$nSV)
  fields <- c("SV", "coefs", "gradients", "gradients_exact", "rho", "nSV",
              "tot.nSV", "converged")
  model[fields] <- fit[fields]
  model$kernel_evaluations <- model$kernel_evaluations + fit$kernel_evaluations
  # A stream's support vectors are no rows of one data set: the model keeps
  # the field, empty.
  model["index"] <- list(NULL)
  model$live <- NULL
  model
}

# Kept rows. A model of a stream (or one continued with `keep`) holds
# `kept`: scaled rows in the model's form, their class numbers and a key
# each, with `kept_seen`, the rows of each class seen so far, and `keep`,
# the budget. Each class keeps the rows of the lowest keys among its rows
# seen, as many as its share of the budget: the budget is split evenly,
# a class with fewer rows than its share keeping all and leaving the rest
# to the others. The key of the i-th row of a stream is the fractional
# part of i times the golden ratio, so each class's kept rows spread
# evenly over the stretch of the stream where it came, the same for the
# same order of rows and without a random draw.

check_keep <- function(keep) {
  check_whole_number(keep, "keep", 0, .Machine$integer.max, "of rows")
  as.double(keep)
}

weyl <- function(i) {
  (i * 0.6180339887498949) %% 1
}

class_quotas <- function(seen, keep) {
  quota <- numeric(length(seen))
  open <- which(seen > 0)
  open <- open[order(seen[open])]
  left <- keep
  for (i in seq_along(open)) {
    c <- open[[i]]
    quota[[c]] <- min(seen[[c]], floor(left / (length(open) - i + 1L)))
    left <- left - quota[[c]]
  }
  quota
}

# The model `model` (trained from `object`) with its kept rows: those of
# `object` and the scaled `rows` of classes `class` offered to it, sampled
# to the budget `keep` (none for 0).
keep_rows <- function(model, object, rows, class, keep, dropped = NULL) {
  if (keep == 0) {
    model[c("kept", "kept_seen", "keep")] <- NULL
    return(model)
  }
  k <- length(model$levels)
  seen <- (object$kept_seen %||% numeric(k)) + tabulate(class, nbins = k)
  ids <- object$nobs + seq_along(class)
  if (length(dropped$class)) {
    # A support vector that left may be among the kept or new rows already.
    again <- duplicated_rows(rows_bind(object$kept$x, rows),
                             c(object$kept$class, class), dropped$x, dropped$class)
    dropped <- list(x = rows_take(dropped$x, which(!again)), class = dropped$class[!again])
  }
  n_dropped <- length(dropped$class)
  kept_margin <- object$kept$margin %||% logical(length(object$kept$class))
  pool <- list(x = rows_bind(rows_bind(object$kept$x, rows), dropped$x),
               class = c(object$kept$class, class, dropped$class),
               key = c(object$kept$key, weyl(ids),
                       weyl(object$nobs + length(class) + seq_len(n_dropped) + 0.5)),
               margin = c(kept_margin, logical(length(class)), rep(TRUE, n_dropped)))
  quota <- class_quotas(seen, keep)
  # Up to half of a class's share goes to rows that left the support
  # vectors, the rows near the margin; the rest to the sample of its rows.
  take <- unlist(lapply(seq_len(k), function(c) {
    near <- which(pool$class == c & pool$margin)
    near <- near[order(pool$key[near])]
    sample <- which(pool$class == c & !pool$margin)
    sample <- sample[order(pool$key[sample])]
    n_near <- min(length(near), max(quota[[c]] %/% 2, quota[[c]] - length(sample)))
    c(near[seq_len(n_near)],
      sample[seq_len(min(length(sample), quota[[c]] - n_near))])
  }))
  take <- sort(as.integer(take))
  model$kept <- list(x = rows_take(pool$x, take), class = pool$class[take],
                     key = pool$key[take], margin = pool$margin[take])
  model$kept_seen <- seen
  model$keep <- keep
  model
}

# The kept rows that are not support vectors of the model: the rows a
# training adds to the new ones.
kept_candidates <- function(model) {
  kept <- model$kept
  if (is.null(kept) || length(kept$class) == 0L) {
    return(list(x = NULL, class = integer()))
  }
  held <- duplicated_rows(model_rows(model),
                          model$new_sv_class %||% support_vector_classes(model),
                          kept$x, kept$class)
  list(x = rows_take(kept$x, which(!held)), class = kept$class[!held])
}

# Whether each of the scaled `rows` of classes `class` repeats a row the
# model holds (a support vector or a kept row) of the same class, or a row
# before it in `rows`.
held_duplicates <- function(model, rows, class) {
  sv_class <- model$new_sv_class %||% support_vector_classes(model)
  held <- rows_bind(model_rows(model), model$kept$x)
  duplicated_rows(held, c(sv_class, model$kept$class), rows, class)
}

# Exact repeats, found by a hash of each row (its values weighted per
# column and summed: equal rows give equal sums) and then compared value
# by value.
duplicated_rows <- function(held, held_class, rows, class) {
  n <- length(class)
  if (n == 0L) {
    return(logical())
  }
  key <- complex(real = row_hash(rows), imaginary = class)
  held_key <- complex(real = row_hash(held), imaginary = held_class)
  repeated <- logical(n)
  in_held <- match(key, held_key)
  at <- which(!is.na(in_held))
  if (length(at)) {
    repeated[at] <- same_rows(rows, at, held, in_held[at])
  }
  earlier <- match(key, key)
  at <- which(earlier < seq_len(n) & !repeated)
  if (length(at)) {
    repeated[at] <- same_rows(rows, at, rows, earlier[at])
  }
  repeated
}

row_hash <- function(rows) {
  if (is.null(rows)) {
    return(numeric())
  }
  if (inherits(rows, "osmir_csr")) {
    n <- rows$dim[[1L]]
    hash <- numeric(n)
    if (length(rows$x)) {
      sums <- rowsum(rows$x * (weyl(rows$j + 1) + 0.5),
                     rep.int(seq_len(n), diff(rows$p)), reorder = FALSE)
      hash[as.integer(rownames(sums))] <- sums[, 1L]
    }
    return(hash)
  }
  rowSums(rows * rep(weyl(seq_len(ncol(rows))) + 0.5, each = nrow(rows)))
}

same_rows <- function(a, i, b, j) {
  if (!inherits(a, "osmir_csr")) {
    return(rowSums(a[i, , drop = FALSE] != b[j, , drop = FALSE]) == 0)
  }
  vapply(seq_along(i), function(r) {
    from_a <- seq_len(a$p[[i[[r]] + 1L]] - a$p[[i[[r]]]]) + a$p[[i[[r]]]]
    from_b <- seq_len(b$p[[j[[r]] + 1L]] - b$p[[j[[r]]]]) + b$p[[j[[r]]]]
    length(from_a) == length(from_b) &&
      identical(a$j[from_a], b$j[from_b]) && identical(a$x[from_a], b$x[from_b])
  }, logical(1))
}
