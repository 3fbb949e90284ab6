# Training from R: the generic, its default (x, y) method and its formula
# method. Every argument is checked here, before the compiled core sees it;
# the model repeats every setting as the core used it, so that printing and
# prediction need nothing else.

osmir <- function(x, ...) {
  UseMethod("osmir")
}

osmir.default <- function(x, y = NULL,
                          kernel = c("radial", "linear", "polynomial", "sigmoid"),
                          cost = 1, gamma = 1 / ncol(x), degree = 3, coef0 = 0,
                          scale = TRUE, epochs = 1,
                          selection = c("random", "violation", "margin"),
                          finish = TRUE, bias = TRUE, tolerance = 0.001,
                          cachesize = 256,
                          stop = c("none", "steps", "svs", "seconds"),
                          stop_value = NULL, verbose = FALSE, ...,
                          finish_all = TRUE, class.weights = NULL,
                          probability = FALSE,
                          calibration = c("auto", "online", "cross"), cross = 0,
                          threads = NULL, na.action = na.omit,
                          fitted = FALSE, type = NULL, epsilon = 0.1,
                          nu = 0.5) {
  call <- match.call()
  # Stored as a call of the generic, so that update() refits through it.
  call[[1L]] <- as.name("osmir")
  if (...length() > 0L) {
    check_no_extra_arguments(match.call(expand.dots = FALSE)$...)
  }
  check_flag(fitted, "fitted")

  complete <- drop_missing_rows(x, y, na.action)
  x <- complete$x
  y <- complete$y
  row_names <- complete$row_names
  rows <- check_training_rows(x)
  x <- rows$x
  sparse <- rows$sparse
  columns <- rows$columns
  # Sparse rows are not scaled unless asked to, as e1071 leaves them.
  if (missing(scale)) {
    scale <- !sparse
  }

  type <- check_job_type(type, y)
  classify <- type == "C-classification"
  if (classify) {
    labels <- check_labels(y, nrow(x))
    weights <- check_class_weights(class.weights, labels)
  } else {
    job <- check_job_arguments(type, y, nrow(x), epsilon, nu, class.weights,
                               probability, cross)
    weights <- NULL
  }

  kernel <- check_choice(kernel, c("radial", "linear", "polynomial", "sigmoid"),
                         "kernel")
  cost <- check_positive_number(cost, "cost")
  gamma <- check_positive_number(gamma, "gamma")
  check_whole_number(degree, "degree", 1, Inf, "")
  degree <- as.double(degree)
  coef0 <- check_finite_number(coef0, "coef0")
  scaled <- check_scale(scale, ncol(x), compact = sparse)
  check_whole_number(epochs, "epochs", 0, .Machine$integer.max, "of passes")
  selection <- check_choice(selection, c("random", "violation", "margin"),
                            "selection")
  check_flag(finish, "finish")
  check_flag(finish_all, "finish_all")
  check_flag(bias, "bias")
  tolerance <- check_positive_number(tolerance, "tolerance")
  check_whole_number(cachesize, "cachesize", 1, 2047, "of megabytes")
  stop <- check_choice(stop, c("none", "steps", "svs", "seconds"), "stop")
  stop_value <- check_stop_value(stop_value, stop)
  check_flag(verbose, "verbose")
  check_flag(probability, "probability")
  calibration <- check_choice(calibration, c("auto", "online", "cross"), "calibration")
  if (classify) check_cross(cross, labels)
  threads <- resolve_threads(threads)
  if (classify && probability) {
    check_calibration_rows(labels, calibration)
  }

  if (sparse) {
    x_scale <- csr_scaling(x, scaled)
    x <- apply_csr_scaling(x, x_scale)
  } else {
    x_scale <- column_scaling(x, scaled)
    x <- apply_scaling(x, x_scale)
  }

  settings <- training_settings(kernel, cost, gamma, degree, coef0, epochs,
                                selection, finish, finish_all, weights, bias,
                                tolerance, cachesize, stop, stop_value)
  core_settings <- c(settings, list(verbose = verbose, threads = threads))
  if (!classify) {
    settings <- c(settings, list(epsilon = job$epsilon, nu = job$nu))
    core_settings <- c(settings, list(verbose = verbose, threads = threads,
                                      type = type))
    model <- fit_job_model(call, x, job$y, type, settings, core_settings,
                           list(scaled = scaled, x.scale = x_scale, columns = columns,
                                levels = NULL, y.type = job$y.type, nobs = nrow(x)),
                           cross, sparse)
    if (!is.null(complete$na.action)) {
      model$na.action <- complete$na.action
    }
    if (fitted) {
      model$fitted <- job_fitted(model, x, threads, row_names)
      if (type == "eps-regression") {
        model$residuals <- job$y - model$fitted
      }
    }
    return(model)
  }
  if (verbose) {
    report_training_start(settings, nrow(x), ncol(x), sparse, labels$levels)
  }

  started <- proc.time()[["elapsed"]]
  calibrated <- if (probability) pair_calibrations(labels, calibration)
  online <- probability && any(calibrated == "online")
  # With `cross`, the model's training and the folds' are one job, unless
  # a plan sends the tasks to workers (where a two-class model could not
  # draw from this session's stream) or the report of the model's training
  # is printed on its own.
  crossed <- NULL
  cross_plan_first <- NULL
  if (cross > 0 && plan_workers() <= 1L && !verbose) {
    crossed <- fit_with_cross(x, labels, core_settings, weights, online, cross,
                              calibrated)
    fit <- crossed$fit
  } else {
    # The folds of two classes are drawn as the one job draws them, so
    # that every route gives the same folds.
    if (cross > 0 && length(labels$levels) == 2L) {
      cross_plan_first <- drawn_aside(cross_plan(x, labels, core_settings, weights,
                                                 cross))
    }
    fit <- fit_classes(x, labels, core_settings, weights, online = online,
                       progress = TRUE)
  }
  if (sparse) {
    fit$SV$colnames <- columns
    fit$SV <- csr_to_matrix(fit$SV)
  } else if (!identical(colnames(fit$SV), columns)) {
    # The support vectors of many classes are rows of `x` and have its
    # column names already; setting them again would copy the matrix.
    colnames(fit$SV) <- columns
  }
  names(fit$nSV) <- as.character(labels$levels)

  model <- new_osmir_model(call, fit, settings, list(
    scaled = scaled, x.scale = x_scale, columns = columns,
    levels = labels$levels, y.type = labels$type, nobs = nrow(x)))
  if (sparse) {
    model$sparse <- TRUE
    model$n.columns <- ncol(x)
  }
  model$probability <- probability
  if (probability) {
    sigmoids <- fit_sigmoids(x, labels, core_settings, weights, fit, calibrated,
                             crossed$calibration_values)
    model$calibration <- calibration
    model$calibrated <- calibrated
    model$probA <- sigmoids$probA
    model$probB <- sigmoids$probB
  }
  model$time <- proc.time()[["elapsed"]] - started
  if (!is.null(complete$na.action)) {
    model$na.action <- complete$na.action
  }
  if (fitted) {
    class(model) <- "osmir"
    model$fitted <- training_fitted(model, x, threads, row_names)
  }
  if (cross > 0) {
    result <- crossed$cross %||%
      cross_validate(x, labels, core_settings, weights, cross, cross_plan_first)
    model$cross <- as.integer(cross)
    model$folds <- result$folds
    model$accuracies <- result$accuracies
    model$tot.accuracy <- result$tot.accuracy
  }
  class(model) <- "osmir"
  model
}

osmir.formula <- function(formula, data, subset, na.action = na.omit, ...) {
  call <- match.call()
  frame_call <- match.call(expand.dots = FALSE)
  frame_call$... <- NULL
  frame_call$na.action <- na.action
  parts <- formula_rows(frame_call, parent.frame())

  # Indicator columns made from factors stay as they are under the default
  # `scale = TRUE`: scaling them would weigh the levels by their frequency
  # and change the problem. An explicit `scale` is taken as given.
  args <- indicator_scaling(list(...), parts)
  model <- do.call(osmir.default, c(list(parts$x, parts$y), args))
  call[[1L]] <- as.name("osmir")
  as_formula_model(model, parts, call)
}

# The model frame of a call with `formula`, `data`, `subset` and
# `na.action` as osmir() takes them, evaluated in `env`: the model matrix
# without an intercept column, the response, which columns come from
# factors and what prediction needs to build the matrix of new data.
formula_rows <- function(frame_call, env) {
  if (!is.null(frame_call$data)) {
    data <- eval(frame_call$data, env)
    if (is.matrix(data)) {
      frame_call$data <- as.data.frame(data)
    }
  }
  if (is.null(frame_call$na.action)) {
    frame_call$na.action <- stats::na.omit
  }
  frame_call[[1L]] <- quote(stats::model.frame)
  frame <- eval(frame_call, env)
  declared_levels <- factor_levels(frame)
  frame <- drop_unused_levels(frame)

  terms <- attr(frame, "terms")
  attr(terms, "intercept") <- 0L
  x <- stats::model.matrix(terms, frame)
  # Without a left side, as in `~ .`, the model is one class.
  y <- if (attr(terms, "response") != 0L) stats::model.response(frame)
  contrasts <- attr(x, "contrasts")
  from_factor <- indicator_columns(terms, attr(x, "assign"))
  attr(x, "assign") <- NULL
  attr(x, "contrasts") <- NULL
  xlevels <- stats::.getXlevels(terms, frame)
  list(x = x, y = y, from_factor = from_factor,
       terms = slim_environment(terms, names(frame)), xlevels = xlevels,
       xlevels.all = declared_levels[intersect(names(xlevels),
                                               names(declared_levels))],
       contrasts = contrasts, na.action = attr(frame, "na.action"))
}

# The arguments with `scale` set to leave the indicator columns of
# factors unscaled, unless the caller chose it.
indicator_scaling <- function(args, parts) {
  if (is.null(args$scale) || identical(args$scale, TRUE)) {
    args$scale <- !parts$from_factor
  }
  args
}

# A model trained on the model matrix of `parts` made a formula model:
# it keeps `call` and what prediction needs to build the columns of new
# data.
as_formula_model <- function(model, parts, call) {
  model$call <- call
  for (name in c("terms", "xlevels", "xlevels.all", "contrasts", "na.action")) {
    model[[name]] <- parts[[name]]
  }
  class(model) <- c("osmir.formula", setdiff(class(model), "osmir.formula"))
  model
}

# The formula form of a function of the default form f(x, y, ...), such
# as osmir_tune(class ~ ., data = d): `call` is the function's matched
# call with the formula as `x`, evaluated in `env`. Builds the model frame
# of the formula with `data`, `subset` and `na.action` as osmir() does and
# returns it (`parts`), the other arguments evaluated (`args`, with
# `scale` leaving indicator columns alone), their expressions (`exprs`)
# and the expressions of the model frame's arguments (`frame`), from which
# the call of an equivalent osmir() is built.
formula_front <- function(call, env, where) {
  given <- names(call)
  if ("y" %in% given) {
    fail(sprintf("`y` must be left out when %s is given a formula: its left side names the classes.",
                 where))
  }
  frame_names <- c("data", "subset", "na.action")
  frame <- as.list(call)[given %in% c("x", frame_names)]
  names(frame)[names(frame) == "x"] <- "formula"
  frame_call <- as.call(c(list(as.name("model.frame")), frame))
  parts <- formula_rows(frame_call, env)
  exprs <- as.list(call)[-1L]
  exprs <- exprs[!names(exprs) %in% c("x", frame_names)]
  args <- lapply(exprs, eval, envir = env)
  list(parts = parts, args = indicator_scaling(args, parts), exprs = exprs,
       frame = frame)
}

# The terms with an environment that holds only what prediction may need
# from the caller's: the objects the formula names (functions or
# variables) that the data do not hold and that the global environment
# does not reach as they are. A formula from a function's frame would
# otherwise keep that whole frame alive and in every saved model; a
# formula of the global environment, which is saved by reference, is left
# as it is.
slim_environment <- function(terms, frame_names) {
  env <- environment(terms)
  if (is.null(env) || identical(env, globalenv())) {
    return(terms)
  }
  keep <- new.env(parent = globalenv())
  for (name in setdiff(all.names(terms), frame_names)) {
    if (!exists(name, envir = env)) {
      next
    }
    value <- get(name, envir = env)
    visible <- exists(name, envir = globalenv()) &&
      identical(get(name, envir = globalenv()), value)
    if (!visible) {
      assign(name, value, envir = keep)
    }
  }
  environment(terms) <- keep
  terms
}

# The rows of `x` and `y` that `na.action` keeps, as the formula method
# keeps those of its model frame: a row is missing when a value of it in
# `x` or its label is NA or NaN (Inf stays and is refused by the checks).
# `na.action` sees a data frame of the rows' positions with NA in the
# missing rows, so that na.omit() and na.exclude() drop them and record
# which, and na.fail() and na.pass() leave them to the checks' message
# naming the first missing value. Returns x, y, the names of the kept rows
# (their row names, else their positions, as e1071 names fitted values)
# and the record of the dropped rows (NULL when none were dropped).
# The settings of a training as the model keeps them, from checked values:
# the numbers as the driver reads them (six significant digits).
training_settings <- function(kernel, cost, gamma, degree, coef0, epochs,
                              selection, finish, finish_all, weights, bias,
                              tolerance, cachesize, stop, stop_value) {
  # The five numbers through the driver's text at once.
  numbers <- driver_number(c(cost, gamma, degree, coef0, tolerance))
  list(
    kernel = kernel,
    cost = numbers[[1L]],
    gamma = numbers[[2L]],
    degree = numbers[[3L]],
    coef0 = numbers[[4L]],
    epochs = as.integer(epochs),
    selection = selection,
    finish = finish,
    finish_all = finish_all,
    class.weights = weights,
    bias = bias,
    tolerance = numbers[[5L]],
    cachesize = as.integer(cachesize),
    stop = stop,
    stop_value = stop_value
  )
}

drop_missing_rows <- function(x, y, na.action) {
  given <- na.action
  if (is.character(na.action) && length(na.action) == 1L && !is.na(na.action)) {
    na.action <- tryCatch(match.fun(na.action), error = function(e) NULL)
  }
  if (!is.function(na.action)) {
    fail(sprintf("`na.action` must be a function such as na.omit or na.fail, or its name, not %s.",
                 describe_value(given)))
  }
  sparse <- is_sparse_data(x)
  n <- if (sparse || is.matrix(x) || is.data.frame(x)) nrow(x) else NA_integer_
  names <- if (is.matrix(x) || is.data.frame(x) || (isS4(x) && methods::is(x, "Matrix"))) {
    rownames(x)
  }
  if (is.data.frame(x) && .row_names_info(x) <= 0L) {
    names <- NULL
  }
  unchanged <- list(x = x, y = y, row_names = names, na.action = NULL)
  # Without `y` (novelty detection) the rows of `x` alone decide.
  labels_fit <- is.null(y) || ((is.factor(y) || is.atomic(y)) && is.null(dim(y)) &&
    identical(length(y), n))
  if (is.na(n) || !labels_fit) {
    return(unchanged)
  }
  missing <- if (is.null(y)) logical(n) else is.na(y)
  if (sparse) {
    a <- as_csr(x, "x")
    bad <- which(is.na(a$x))
    missing[findInterval(bad - 1L, a$p)] <- TRUE
  } else if (is.data.frame(x)) {
    for (column in x) missing <- missing | is.na(column)
  } else if (anyNA(x)) {
    missing <- missing | rowSums(is.na(x)) > 0L
  }
  if (!any(missing)) {
    return(unchanged)
  }
  positions <- data.frame(row = seq_len(n), missing = ifelse(missing, NA, 0))
  if (!is.null(names) && !anyDuplicated(names) && !anyNA(names)) {
    row.names(positions) <- names
  }
  kept <- tryCatch(na.action(positions), error = function(e) NULL)
  if (is.null(kept)) {
    return(unchanged)
  }
  rows <- if (is.data.frame(kept)) kept$row
  if (!is.numeric(rows) || anyNA(rows)) {
    fail("`na.action` must return the rows it keeps, as na.omit() does.")
  }
  if (length(rows) == n) {
    return(unchanged)
  }
  if (length(rows) == 0L) {
    fail("Every row has a missing value in `x` or `y`: no row is left to train on.")
  }
  x <- if (sparse) csr_rows(a, rows) else x[rows, , drop = FALSE]
  list(x = x, y = if (!is.null(y)) y[rows],
       row_names = if (is.null(names)) as.character(rows) else names[rows],
       na.action = attr(kept, "na.action"))
}

# The class of every training row under the final model, from its scaled
# rows `x`, in blocks of rows as a prediction runs, named by `row_names`
# (the rows' positions when NULL).
training_fitted <- function(model, x, threads, row_names) {
  k <- length(model$levels)
  blocks <- row_blocks(nrow(x), model$tot.nSV, threads = threads)
  parts <- lapply(blocks, function(rows) {
    scaled_decisions(model, x[rows, , drop = FALSE], threads)
  })
  values <- if (k == 2L) unlist(parts) else do.call(rbind, parts)
  values[is.nan(values)] <- NA_real_
  fitted <- labels_from_classes(model, classes_from_decisions(values, k, model$vote_order))
  names(fitted) <- if (is.null(row_names)) seq_len(nrow(x)) else row_names
  fitted
}

# The first line of a verbose training: the settings that shape the
# model and the size of the problem.
report_training_start <- function(settings, n_rows, n_columns, sparse, levels) {
  k <- length(levels)
  classes <- if (k == 2L) {
    "2 classes"
  } else {
    sprintf("%d classes, one model for each of %d pairs", k, k * (k - 1L) / 2L)
  }
  cat(sprintf("Training with kernel %s, cost %s on %s rows and %s %scolumns of %s; %s epoch%s, %s selection%s.\n",
              kernel_text(settings), number(settings$cost),
              format(n_rows, big.mark = ",", scientific = FALSE),
              format(n_columns, big.mark = ",", scientific = FALSE),
              if (sparse) "sparse " else "", classes,
              format(settings$epochs, big.mark = ",", scientific = FALSE),
              if (settings$epochs == 1L) "" else "s", settings$selection,
              if (settings$finish) ", then finishing" else ""))
  utils::flush.console()
}

# The line a verbose training prints when a binary model is done: the
# pair it belongs to, its rows, support vectors, finishing rounds,
# convergence and time.
report_binary_fit <- function(fit, n_rows, seconds, pair = NULL) {
  rounds <- as.integer(fit$rounds %||% 0L)
  converged <- if (is.na(fit$converged)) {
    "no finishing"
  } else {
    paste0(if (fit$converged) "converged" else "did not converge",
           if (rounds > 0L) sprintf(" after %d round%s of violators offered again",
                                    rounds, if (rounds == 1L) "" else "s"))
  }
  # The trainings of a job are timed together: each pair's own time is
  # not known there (`seconds` NULL).
  cat(sprintf("%s%s rows: %s support vectors, %s, %s kernel evaluations%s.\n",
              if (is.null(pair)) "" else sprintf("Pair %s, ", pair),
              format(n_rows, big.mark = ",", scientific = FALSE),
              format(length(fit$alpha), big.mark = ",", scientific = FALSE),
              converged,
              format(fit$kcalcs, big.mark = ",", scientific = FALSE),
              if (is.null(seconds)) "" else paste0(", ", number(seconds, 3L), " s")))
  utils::flush.console()
}

# The training rows, checked: a dense matrix or data frame becomes a
# double matrix; a sparse matrix stays sparse from here to the core (see
# R/sparse.R). Returns the rows, whether they are sparse and the column
# names.
check_training_rows <- function(x) {
  sparse <- is_sparse_data(x)
  if (sparse) {
    x <- as_csr(x, "x")
  } else {
    check_numeric_data(x, "x")
  }
  if (ncol(x) == 0L) {
    fail("`x` must have at least one column.")
  }
  if (nrow(x) == 0L) {
    fail("`x` must have at least one row.")
  }
  if (sparse) {
    columns <- x$colnames
    bad <- csr_first_non_finite(x)
  } else {
    columns <- colnames(x)
    x <- as_double_matrix(x)
    bad <- first_non_finite(x)
  }
  if (!is.null(bad)) {
    fail(sprintf("`x` must not contain NA, NaN or Inf; %s.", bad))
  }
  list(x = x, sparse = sparse, columns = columns)
}

# `...` only exists for the generics; a misspelt argument must not vanish.
# `where` names the function in the message; unnamed extras are an error
# unless `unnamed_ok`.
check_no_extra_arguments <- function(extra, where = "osmir()",
                                     unnamed_ok = FALSE) {
  if (length(extra) == 0L) {
    return(invisible())
  }
  named <- names(extra)
  named <- named[!is.na(named) & nzchar(named)]
  if (length(named) > 0L) {
    fail(sprintf("Unknown argument%s%s: %s.",
                 if (length(named) > 1L) "s" else "",
                 if (where == "osmir()") "" else paste(" to", where),
                 paste0("`", named, "`", collapse = ", ")))
  }
  if (!unnamed_ok) {
    fail(sprintf("%s takes no further unnamed arguments after `y`; %d given.",
                 where, length(extra)))
  }
}

# Which columns of a model matrix come from a term with a factor or a
# logical variable (indicators and their interactions), by the matrix's
# "assign" attribute.
indicator_columns <- function(terms, assign) {
  classes <- attr(terms, "dataClasses")
  discrete <- names(classes)[classes %in% c("factor", "ordered", "logical")]
  factors <- attr(terms, "factors")
  if (length(discrete) == 0L || length(factors) == 0L) {
    return(rep(FALSE, length(assign)))
  }
  rows <- intersect(discrete, rownames(factors))
  by_term <- colSums(factors[rows, , drop = FALSE] != 0) > 0
  unname(by_term[assign])
}

# The levels every factor of a model frame declares, used or not, so that
# prediction can tell a level no training row had from one never declared.
factor_levels <- function(frame) {
  factors <- vapply(frame, is.factor, logical(1))
  lapply(frame[factors], levels)
}

# The frame without the levels no row has, as model.frame() leaves it with
# `drop.unused.levels = TRUE`.
drop_unused_levels <- function(frame) {
  for (name in names(frame)) {
    value <- .subset2(frame, name)
    if (is.factor(value) && !all_levels_used(value)) {
      frame[[name]] <- value[, drop = TRUE]
    }
  }
  frame
}

# Whether dropping the unused levels of factor `value` would give it back
# as it is: a plain factor (only its levels and class) whose every level
# some row has. Dropping rebuilds the factor, a large part of a small
# training's time.
all_levels_used <- function(value) {
  levels <- attr(value, "levels")
  length(attributes(value)) == 2L && !anyNA(levels) &&
    (identical(class(value), "factor") || identical(class(value), c("ordered", "factor"))) &&
    all(tabulate(unclass(value), length(levels)) > 0L)
}

# The weight of each class in level order (for two classes the -1 class
# first), named by the classes: a class's cost is `cost` times its weight.
# Named weights, with 1 for a class not named (as e1071 has it), or
# "inverse": weights inversely proportional to the class sizes,
# n / (k n_class) for k classes. Six significant digits, as the core reads
# them.
check_class_weights <- function(class.weights, labels) {
  classes <- as.character(labels$levels)
  weights <- stats::setNames(rep(1, length(classes)), classes)
  if (is.null(class.weights)) {
    return(weights)
  }
  if (identical(class.weights, "inverse")) {
    sizes <- tabulate(labels$class, nbins = length(classes))
    weights[] <- driver_number(length(labels$class) / (length(classes) * sizes))
    return(weights)
  }
  if (!is.numeric(class.weights) || length(class.weights) == 0L ||
      !is.null(dim(class.weights))) {
    fail(sprintf(paste("`class.weights` must be a named numeric vector of",
                       "weights per class, or \"inverse\", not %s."),
                 describe_value(class.weights)))
  }
  given <- names(class.weights)
  if (is.null(given) || anyNA(given) || !all(nzchar(given))) {
    fail("`class.weights` must name the class of every weight.")
  }
  unknown <- setdiff(given, classes)
  if (length(unknown) > 0L) {
    fail(sprintf("`class.weights` names %s, which is not a class of `y` (%s).",
                 paste0("\"", unknown, "\"", collapse = ", "),
                 paste0("\"", classes, "\"", collapse = ", ")))
  }
  twice <- unique(given[duplicated(given)])
  if (length(twice) > 0L) {
    fail(sprintf("`class.weights` names %s more than once.",
                 paste0("\"", twice, "\"", collapse = ", ")))
  }
  bad <- !is.finite(class.weights) | class.weights <= 0
  if (any(bad)) {
    first <- which(bad)[[1L]]
    fail(sprintf("`class.weights` must be positive finite numbers; the weight of \"%s\" is %s.",
                 given[[first]], format(class.weights[[first]])))
  }
  weights[given] <- driver_number(as.double(class.weights))
  weights
}

# `compact` keeps a single value single, so that the scaling of very wide
# sparse data takes no memory per column.
check_scale <- function(scale, n_columns, compact = FALSE) {
  if (!is.logical(scale) || anyNA(scale) ||
      !length(scale) %in% unique(c(1L, n_columns))) {
    fail(sprintf(paste("`scale` must be TRUE, FALSE or one logical value per",
                       "column of `x` (%d), not %s."),
                 n_columns, describe_value(scale)))
  }
  if (compact && length(scale) == 1L) {
    return(as.vector(scale))
  }
  rep_len(as.vector(scale), n_columns)
}

# Centres and scales per column. A constant column is only centred, so
# that it does not turn into NaN. Each column is divided by a power of two
# near its largest magnitude before its mean and deviation are taken, so
# that neither the sums (values near 1e308) nor the squares (values near
# 1e-200 or 1e200) leave the range of doubles; dividing by a power of two
# is exact, so ordinary data get the same centres and scales bit for bit.
# The column's extremes give its largest magnitude and tell a constant
# column, and the reduced column takes a dimension in place, so that a
# column costs two vectors of its length: until R next collects garbage
# (not once in a training of letter's 15000 rows), each temporary vector
# adds to the peak memory.
column_scaling <- function(x, scaled) {
  center <- rep(0, ncol(x))
  spread <- rep(1, ncol(x))
  for (j in which(scaled)) {
    column <- x[, j]
    lowest <- min(column)
    highest <- max(column)
    unit <- power_of_two_near(max(highest, -lowest))
    reduced <- column / unit
    if (lowest != highest) {
      # Only a few values near the largest double can spread wider than it.
      spread[[j]] <- min(sqrt(stats::var(reduced)) * unit, .Machine$double.xmax)
    }
    dim(reduced) <- c(length(reduced), 1L)
    center[[j]] <- colMeans(reduced) * unit
  }
  names(center) <- names(spread) <- colnames(x)
  list(center = center, scale = spread)
}

# Centring and scaling happen in units of a power of two near the scale:
# the difference of a value and a centre of opposite signs near 1e308
# stays finite, and ordinary data are scaled exactly as (x - center) / scale.
# A column is addressed by the range of its cells, which costs no index
# vector of the rows as `x[, j]` does.
apply_scaling <- function(x, x_scale) {
  columns <- which(x_scale$center != 0 | x_scale$scale != 1)
  n <- nrow(x)
  if (n == 0L) {
    return(x)
  }
  for (j in columns) {
    unit <- power_of_two_near(x_scale$scale[[j]])
    # In doubles: a large matrix has more cells than an integer counts.
    first <- (j - 1) * as.double(n)
    cells <- (first + 1):(first + n)
    x[cells] <- (x[cells] / unit - x_scale$center[[j]] / unit) /
      (x_scale$scale[[j]] / unit)
  }
  x
}

# A power of two within a factor of two of a positive finite `value` (1 for
# 0), kept within the range of doubles.
power_of_two_near <- function(value) {
  if (value == 0) {
    return(1)
  }
  2^min(1023, max(-1074, floor(log2(value))))
}
