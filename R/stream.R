# Training from a stream of chunks: the first chunk trains a model, each
# later one continues it from a warm start of its support vectors and
# their gradients, and a last finishing optimises the support vectors. At
# any time only one chunk, the support vectors and the kernel cache are
# held, so the data may be larger than memory.

osmir_stream <- function(source, ..., finish = TRUE, verbose = FALSE,
                         threads = NULL) {
  check_flag(finish, "finish")
  check_flag(verbose, "verbose")
  extra <- list(...)
  for (name in intersect(c("probability", "cross"), names(extra))) {
    if (!identical(extra[[name]], FALSE) && !identical(extra[[name]], 0)) {
      fail(sprintf(paste("osmir_stream() does not take `%s`: it would need the",
                         "rows of earlier chunks again. Train with osmir() for it."),
                   name))
    }
  }
  next_chunk <- chunk_reader(source)
  first <- read_chunk(next_chunk, 1L)
  if (is.null(first)) {
    fail("`source` gave no chunk: there is nothing to train on.")
  }
  if (is.null(first$y) || identical(extra$type, "one-classification")) {
    fail(paste("osmir_stream() trains classifiers and regressions, from chunks",
               "with `x` and `y`; a one class model is trained with osmir()."))
  }
  started <- proc.time()[["elapsed"]]
  # The passes of every chunk run without the finishing; one finishing
  # over the support vectors ends the stream.
  threads <- resolve_threads(threads)
  model <- tryCatch(with_progress_label("chunk 1", osmir(first$x, first$y, ...,
                                                          finish = FALSE, verbose = verbose,
                                                          threads = threads)),
                    error = function(e) fail(sprintf("Chunk 1: %s", conditionMessage(e))))
  call <- match.call()
  rm(first)
  chunks <- 1L
  repeat {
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
      error = function(e) fail(sprintf("Chunk %d: %s", chunks, conditionMessage(e))))
    rm(chunk)
  }
  if (finish) {
    model <- with_progress_label("support vectors", if (is_job_model(model)) {
      finish_job_support_vectors(model, threads)
    } else {
      finish_support_vectors(model, threads)
    })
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

# The next chunk as list(x, y), or NULL at the end. A chunk is a list with
# the rows `x` and their classes `y`; a failure names the chunk.
read_chunk <- function(next_chunk, number) {
  chunk <- tryCatch(next_chunk(), error = function(e) {
    fail(sprintf("Reading chunk %d failed: %s", number, conditionMessage(e)))
  })
  if (is.null(chunk)) {
    return(NULL)
  }
  if (!is.list(chunk) || is.data.frame(chunk) || !all(c("x", "y") %in% names(chunk))) {
    fail(sprintf("Chunk %d must be a list with the rows `x` and their classes `y`, not %s.",
                 number, describe_value(chunk)))
  }
  chunk
}

# One finishing over the support vectors of a model trained without it.
finish_support_vectors <- function(model, threads) {
  old_class <- support_vector_classes(model)
  labels <- list(class = old_class, signs = ifelse(old_class == 2L, 1, -1),
                 levels = model$levels, type = model$y.type)
  settings <- model[c("kernel", "cost", "gamma", "degree", "coef0",
                      "finish_all", "bias", "tolerance", "cachesize")]
  settings <- c(settings, list(epochs = 0L, selection = model$selection,
                               finish = TRUE, stop = "none", stop_value = NULL,
                               verbose = FALSE, threads = threads))
  x <- model_rows(model)
  fit <- fit_classes(x, labels, settings, model$class.weights,
                     start = starting_values(model, model$coefs, old_class, 0L),
                     start_gradient = starting_values(model, model$gradients,
                                                      old_class, 0L),
                     progress = TRUE)
  fit$SV <- model_support_vectors(model, fit$SV)
  names(fit$nSV) <- names(model$nSV)
  fields <- c("SV", "coefs", "gradients", "rho", "nSV", "tot.nSV", "converged")
  model[fields] <- fit[fields]
  model$kernel_evaluations <- model$kernel_evaluations + fit$kernel_evaluations
  model$index <- NULL
  model
}
