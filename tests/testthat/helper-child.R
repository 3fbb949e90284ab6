# Child R processes for the tests that may crash, hang or be interrupted,
# and the table of malformed calls that the sweep runs in them. The table is
# also read by tools/valgrind-entries.R, which makes the same calls in one
# process under valgrind.

train_entry <- "osmirR_osmirTrainWrapper"
predict_entry <- "osmirR_osmirPredictWrapper"
# The named training entry, called four ways: dense or compressed rows,
# with or without a warm start. call_compiled hands it the cases'
# arguments as its rows, labels, settings and start.
model_entry <- "osmirR_osmirTrain (dense rows)"
# The named decision entry, called four ways: dense or compressed rows, a
# model of two classes or of pairs. call_compiled hands it the cases'
# arguments as its rows, one model list, the threads and the products.
decision_entry <- "osmirR_osmirDecide (dense rows)"
pair_entry <- "osmirR_osmirDecide (dense rows, pairs)"
continue_entry <- "osmirR_osmirTrain (dense rows, warm start)"
sparse_train_entry <- "osmirR_osmirTrain (compressed rows)"
sparse_decision_entry <- "osmirR_osmirDecide (compressed rows)"
sparse_pair_entry <- "osmirR_osmirDecide (compressed rows, pairs)"
sparse_continue_entry <- "osmirR_osmirTrain (compressed rows, warm start)"

# A dense matrix as the offsets, 0-based columns and values of its rows.
csr_of <- function(m) {
  nonzero <- which(t(m) != 0 | is.na(t(m)), arr.ind = TRUE)
  list(p = c(0L, cumsum(tabulate(nonzero[, 2L], nbins = nrow(m)))),
       j = nonzero[, 1L] - 1L, x = t(m)[nonzero], ncol = ncol(m))
}

# Sparse training arguments in entry order: the toy problem in compressed
# rows, then the model entry's settings; `progress` last.
base_sparse_train_args <- function(x = toy_problem()$x, ..., progress = NULL) {
  a <- csr_of(x)
  args <- c(list(x_p = a$p, x_j = a$j, x_x = a$x, x_ncol = a$ncol),
            base_train_args(x = NULL)[-1L],
            list(check_all = TRUE, weights = c(1, 1), online = FALSE,
                 threads = 1L))
  c(utils::modifyList(args, list(...)), list(progress = progress))
}

# Sparse continue arguments in entry order: those of the sparse training
# with `start` and `start_gradient` before the threads and the progress.
base_sparse_continue_args <- function(start, ..., start_gradient = numeric(),
                                      progress = NULL) {
  args <- base_sparse_train_args(...)
  threads <- args$threads
  args$threads <- NULL
  args$progress <- NULL
  c(args, list(start = start, start_gradient = start_gradient, threads = threads,
               progress = progress))
}

# Sparse decision arguments in entry order: the fixed model of
# base_predict_args with both matrices compressed; `pairs` gives the
# three-class layout of the pair entry instead.
base_sparse_decision_args <- function(..., pairs = FALSE) {
  d <- toy_problem()
  a <- csr_of(d$x)
  s <- csr_of(d$x[1:(if (pairs) 6L else 5L), ])
  args <- list(x_p = a$p, x_j = a$j, x_x = a$x, x_ncol = a$ncol,
               sv_p = s$p, sv_j = s$j, sv_x = s$x, sv_ncol = s$ncol)
  more <- if (pairs) {
    list(coefficients = matrix(c(-1, -1, 1, 1, 1, 1, -1, 1, -1, 1, -1, 1), 6, 2),
         starts = c(0L, 2L, 4L, 6L), rho = c(0, 0.1, -0.1))
  } else {
    list(coefficients = c(0.5, -0.5, 0.3, -0.3, 0))
  }
  fixed <- list(gamma = 0.5, poly_degree = 3, kernel_offset = 0)
  tail_args <- if (pairs) c(fixed, list(kernel_code = 2L, threads = 1L)) else
    c(fixed, list(bias = 0.1, kernel_code = 2L, threads = 1L))
  utils::modifyList(c(args, more, tail_args), list(...))
}

# Skips a test whose calls run in child processes when the suite runs under
# valgrind, which does not follow the children; tools/valgrind-entries.R
# makes the same calls in the valgrind process itself.
skip_if_children_unchecked <- function() {
  skip_if_not_installed("callr")
  skip_if(nzchar(Sys.getenv("OSMIR_UNDER_VALGRIND")),
          "child processes run outside valgrind")
}

# A new R session with osmirR loaded from the library the suite tests.
child_session <- function() {
  rs <- callr::r_session$new(
    options = callr::r_session_options(libpath = .libPaths()),
    wait = TRUE
  )
  rs$run(function() suppressPackageStartupMessages(library(osmirR)))
  rs
}

# Ends a child by closing its input, as a user ends R, and gives it time to
# run its exit handlers (a sanitizer's leak check among them).
close_child <- function(rs) rs$close(grace = 30000)

# A small two-class problem without random numbers: 40 rows, 3 columns.
toy_problem <- function(n = 40L) {
  i <- seq_len(n)
  x <- cbind(cos(i * 0.7), sin(i * 1.3), (i %% 7) / 7)
  y <- ifelse(x[, 1] + x[, 2] > 0, 1, -1)
  list(x = x, y = y)
}

# Training arguments in entry order; a valid call under every kernel.
base_train_args <- function(x = toy_problem()$x, y = toy_problem()$y, ...) {
  args <- list(x = x, y = y, gamma = 0.5, cost = 1, poly_degree = 3,
               kernel_offset = 0, optimizer_mode = 1L, kernel_code = 2L,
               selection_mode = 0L, termination_mode = 3L, stop_value = 1e8,
               cache_mb = 16L, with_bias = 1L, epoch_count = 2L,
               tolerance = 0.001, verbose = FALSE)
  utils::modifyList(args, list(...))
}

# Prediction arguments in entry order: a fixed model of five support vectors.
base_predict_args <- function(...) {
  d <- toy_problem()
  args <- list(x = d$x, sv = d$x[1:5, ], coefficients = c(0.5, -0.5, 0.3, -0.3, 0),
               gamma = 0.5, poly_degree = 3, kernel_offset = 0, bias = 0.1,
               kernel_code = 2L, verbose = FALSE)
  utils::modifyList(args, list(...))
}

# Decision arguments: the prediction arguments but the verbose flag, then
# the threads and whether dot products come from matrix products.
base_decision_args <- function(...) {
  args <- base_predict_args()
  args$verbose <- NULL
  args <- c(args, list(threads = 1L, products = FALSE))
  utils::modifyList(args, list(...))
}

# Calls an entry with a named argument list; names are dropped for .Call.
# The ways of calling the named training entry take the written entry's
# argument names (and the compressed rows' x_p, x_j, x_x, x_ncol) and hand
# them over as rows, labels, one settings list under the core's names and
# a warm start.
call_compiled <- function(entry, args) {
  if (startsWith(entry, "osmirR_osmirTrain (")) {
    core_names <- c(poly_degree = "degree", kernel_offset = "coef0",
                    optimizer_mode = "finish", kernel_code = "kernel",
                    selection_mode = "selection", termination_mode = "stop",
                    cache_mb = "cachesize", with_bias = "bias",
                    epoch_count = "epochs", check_all = "finish_all")
    rows <- c("x", "y", "x_p", "x_j", "x_x", "x_ncol", "start", "start_gradient")
    x <- if ("x_p" %in% names(args)) {
      list(p = args$x_p, j = args$x_j, x = args$x_x,
           dim = c(length(args$x_p) - 1, args$x_ncol))
    } else args$x
    start <- if ("start" %in% names(args)) {
      list(alpha = args$start, gradient = args$start_gradient)
    }
    settings <- args[setdiff(names(args), rows)]
    renamed <- names(settings) %in% names(core_names)
    names(settings)[renamed] <- core_names[names(settings)[renamed]]
    return(.Call("osmirR_osmirTrain", x, args[["y"]], settings, start,
                 PACKAGE = "osmirR"))
  }
  if (startsWith(entry, "osmirR_osmirDecide (")) {
    # The written prediction entry's names (and the compressed rows' x_p,
    # ..., sv_p, ...) become the rows and the model list; the pairs'
    # class starts become the counts nSV.
    compressed <- function(side) {
      part <- function(name) args[[paste0(side, "_", name)]]
      list(p = part("p"), j = part("j"), x = part("x"),
           dim = c(length(part("p")) - 1, part("ncol")))
    }
    sparse <- "x_p" %in% names(args)
    model_names <- c(sv = "SV", coefficients = "coefs", bias = "rho", rho = "rho",
                     kernel_code = "kernel", gamma = "gamma",
                     poly_degree = "degree", kernel_offset = "coef0")
    given <- intersect(names(model_names), names(args))
    model <- stats::setNames(args[given], model_names[given])
    if (sparse) model$SV <- compressed("sv")
    if ("starts" %in% names(args)) model["nSV"] <- list(diff(args$starts))
    threads <- if ("threads" %in% names(args)) args$threads else 1L
    products <- if ("products" %in% names(args)) args$products else FALSE
    return(.Call("osmirR_osmirDecide", if (sparse) compressed("x") else args$x,
                 model, threads, products, PACKAGE = "osmirR"))
  }
  do.call(.Call, c(list(entry), unname(args), list(PACKAGE = "osmirR")))
}

# NULL when value is a well-formed result of entry for these arguments,
# otherwise what is wrong with it.
result_problem <- function(entry, args, value) {
  n <- if (is.matrix(args$x)) nrow(args$x) else NA
  if (!is.list(value)) return("not a list")
  if (entry %in% c(sparse_train_entry, sparse_continue_entry,
                   sparse_decision_entry, sparse_pair_entry)) {
    return(sparse_result_problem(entry, args, value))
  }
  if (entry %in% c(train_entry, model_entry, continue_entry)) {
    full <- entry != train_entry
    more <- if (full) c("index", "converged", "rounds", "warnings", "online", "gradient", "kcalcs", "live", "continued_live", "gradients_exact")
    if (!identical(names(value), c("SV", "alpha", "bias", more))) return("names")
    if (full) {
      index <- value$index
      if (!is.integer(index) || length(index) != nrow(value$SV) ||
          anyNA(index) || any(index < 1L | index > n) || anyDuplicated(index))
        return("index does not name distinct training rows")
      if (!identical(value$converged %in% c(-1L, 0L, 1L), TRUE))
        return("converged is not -1, 0 or 1")
    }
    sv <- value$SV
    if (!is.matrix(sv) || !is.double(sv)) return("SV is not a real matrix")
    if (ncol(sv) != ncol(args$x)) return("SV has the wrong number of columns")
    if (nrow(sv) > n) return("more support vectors than rows")
    if (!is.double(value$alpha) || length(value$alpha) != nrow(sv))
      return("alpha does not match SV")
    if (!is.double(value$bias) || length(value$bias) != 1L) return("bias")
  } else if (entry == pair_entry) {
    if (!identical(names(value), "decision")) return("names")
    v <- value$decision
    if (!is.matrix(v) || !is.double(v) || nrow(v) != n ||
        ncol(v) != length(args$rho)) return("not a rows x pairs matrix")
  } else {
    name <- if (entry == predict_entry) "predictions" else "decision"
    if (!identical(names(value), name)) return("names")
    v <- value[[1L]]
    if (!is.double(v) || length(v) != n) return("wrong length or type")
    if (entry == predict_entry && !all(v %in% c(-1, 1))) return("not +1/-1")
  }
  NULL
}

sparse_result_problem <- function(entry, args, value) {
  n <- length(args$x_p) - 1L
  if (entry %in% c(sparse_train_entry, sparse_continue_entry)) {
    if (!identical(names(value), c("SV", "alpha", "bias", "index", "converged",
                                   "rounds", "warnings", "online", "gradient",
                                   "kcalcs", "live", "continued_live", "gradients_exact")))
      return("names")
    sv <- value$SV
    if (!identical(names(sv), c("p", "j", "x"))) return("SV is not compressed rows")
    k <- length(value$alpha)
    if (!is.integer(sv$p) || length(sv$p) != k + 1L || sv$p[[1L]] != 0L ||
        any(diff(sv$p) < 0L) || sv$p[[k + 1L]] != length(sv$x) ||
        length(sv$j) != length(sv$x))
      return("SV offsets do not fit its values")
    if (any(sv$j < 0L | sv$j >= args$x_ncol)) return("SV columns out of range")
    index <- value$index
    if (!is.integer(index) || length(index) != k || anyNA(index) ||
        any(index < 1L | index > n) || anyDuplicated(index))
      return("index does not name distinct training rows")
    if (!is.double(value$gradient) || length(value$gradient) != k)
      return("gradient does not match alpha")
    return(NULL)
  }
  if (!identical(names(value), "decision")) return("names")
  v <- value$decision
  if (entry == sparse_pair_entry) {
    if (!is.matrix(v) || nrow(v) != n || ncol(v) != length(args$rho))
      return("not a rows x pairs matrix")
  } else if (!is.double(v) || length(v) != n) {
    return("wrong length or type")
  }
  NULL
}

# Printed text is plain when it is valid UTF-8 without control characters
# other than line ends and tabs, and of modest length.
plain_text <- function(text) {
  text <- paste(text, collapse = "")
  validUTF8(text) && nchar(text, type = "bytes") < 10000L &&
    !grepl("[\x01-\x08\x0b\x0c\x0e-\x1f\x7f]", text, useBytes = TRUE)
}

# The table of malformed calls.

conversion_error <- "not compatible with requested type|expecting a single value|not a matrix"

# Each case: the entry, a label, the arguments and the expected outcome:
# "value", "error" (with a pattern for the message), or "either".
malformed_cases <- function() {
  cases <- list()
  add <- function(entry, label, args, expect, pattern = NULL) {
    cases[[length(cases) + 1L]] <<- list(entry = entry, label = label,
                                         args = args, expect = expect,
                                         pattern = pattern)
  }
  d <- toy_problem()
  with_na <- function(m, v) { m[3L] <- v; m }
  nonfinite <- list(`NA` = NA_real_, `NaN` = NaN, `Inf` = Inf, `-Inf` = -Inf)
  wrong_types <- list(character = "a", list = list(1), `NULL` = NULL,
                      `function` = function() 1)

  reals <- list(
    train = c("gamma", "cost", "poly_degree", "kernel_offset", "stop_value",
              "tolerance"),
    predict = c("gamma", "poly_degree", "kernel_offset", "bias"))
  ints <- list(
    train = c("optimizer_mode", "kernel_code", "selection_mode",
              "termination_mode", "cache_mb", "with_bias", "epoch_count"),
    predict = "kernel_code", decision = c("kernel_code", "threads"))
  for (which in c("train", "predict", "decision")) {
    entry <- switch(which, train = train_entry, predict = predict_entry,
                    decision = decision_entry)
    base <- switch(which, train = base_train_args(),
                   predict = base_predict_args(), decision = base_decision_args())
    kind <- if (which == "train") "train" else "predict"
    scalars <- names(base)[-(1:(if (which == "train") 2L else 3L))]
    for (arg in names(base)) {
      for (t in names(wrong_types)) {
        args <- base
        args[arg] <- list(wrong_types[[t]])
        # R's own coercion may read NULL as an empty vector.
        expect <- if (t == "NULL" && arg %in% c("y", "coefficients")) "either"
                  else "error"
        add(entry, sprintf("%s: %s is %s", which, arg, t), args, expect,
            conversion_error)
      }
    }
    for (arg in scalars) {
      for (len in c(0L, 2L)) {
        args <- base
        args[[arg]] <- rep(base[[arg]], len)
        add(entry, sprintf("%s: %s of length %d", which, arg, len), args,
            "error", "expecting a single value")
      }
    }
    for (arg in c(reals[[kind]], ints[[which]])) {
      for (v in names(nonfinite)) {
        args <- base
        args[[arg]] <- nonfinite[[v]]
        # Non-finite training settings are refused; so is any cache size
        # outside 1..2047, which a missing integer is.
        expect <- if (which == "train" &&
                      (arg %in% reals$train || arg == "cache_mb")) "error"
                  else "either"
        add(entry, sprintf("%s: %s is %s", which, arg, v), args, expect)
      }
    }
    for (arg in if (which == "train") c("x", "y") else c("x", "sv", "coefficients")) {
      for (v in names(nonfinite)) {
        args <- base
        args[[arg]] <- with_na(base[[arg]], nonfinite[[v]])
        # A label that is not a number is not +1 or -1.
        expect <- if (arg == "y") "error" else "either"
        add(entry, sprintf("%s: %s holds %s", which, arg, v), args, expect)
      }
    }
    add(entry, sprintf("%s: x is a plain vector", which),
        utils::modifyList(base, list(x = as.vector(d$x))), "error", "not a matrix")
    add(entry, sprintf("%s: x is a 3-d array", which),
        utils::modifyList(base, list(x = array(1, c(2, 2, 2)))), "error",
        "not a matrix")
    add(entry, sprintf("%s: x is a character matrix", which),
        utils::modifyList(base, list(x = matrix("1", 2, 2))), "error",
        conversion_error)
    add(entry, sprintf("%s: x is a list matrix", which),
        utils::modifyList(base, list(x = matrix(list(1), 2, 2))), "error",
        conversion_error)
    add(entry, sprintf("%s: x is a data frame", which),
        utils::modifyList(base, list(x = as.data.frame(d$x))), "error",
        conversion_error)
    add(entry, sprintf("%s: x is an integer matrix", which),
        utils::modifyList(base, list(x = round(d$x * 10) + 0L)), "value")
    for (k in c(-1L, 99L)) {
      add(entry, sprintf("%s: kernel code %d", which, k),
          utils::modifyList(base, list(kernel_code = k)), "either")
    }
  }

  # Training data of odd shapes and labels.
  tr <- function(...) base_train_args(...)
  add(train_entry, "train: 0 rows", tr(x = d$x[0, , drop = FALSE], y = numeric()), "either")
  add(train_entry, "train: 0 columns", tr(x = d$x[, 0, drop = FALSE]), "either")
  add(train_entry, "train: 0 columns, linear", tr(x = d$x[, 0, drop = FALSE],
                                                  kernel_code = 0L), "either")
  add(train_entry, "train: one row", tr(x = d$x[1, , drop = FALSE], y = d$y[1]), "either")
  add(train_entry, "train: one class only", tr(y = rep(1, 40)), "either")
  add(train_entry, "train: one class only, no bias", tr(y = rep(-1, 40), with_bias = 0L), "either")
  for (lab in list(0, 2, NA)) {
    y <- d$y
    y[7L] <- lab
    add(train_entry, sprintf("train: a label %s", format(lab)), tr(y = y), "error")
  }
  add(train_entry, "train: y shorter than x", tr(y = d$y[1:30]), "either")
  add(train_entry, "train: y empty", tr(y = numeric()), "either")
  add(train_entry, "train: y longer than x", tr(y = c(d$y, 1, -1)), "value")
  for (mb in c(0L, -1L, 2048L, 1000000L)) {
    add(train_entry, sprintf("train: cache of %d MB", mb), tr(cache_mb = mb),
        "error")
  }
  add(train_entry, "train: cache of 2047 MB", tr(cache_mb = 2047L), "value")
  add(train_entry, "train: cache of 1 MB", tr(cache_mb = 1L), "value")
  add(train_entry, "train: epochs -1", tr(epoch_count = -1L), "value")
  add(train_entry, "train: 10^6 epochs with a steps stop",
      tr(epoch_count = 1000000L, termination_mode = 0L, stop_value = 5), "value")
  for (s in c(-1L, 3L, 99L)) {
    for (sel_kernel in c(0L, 2L)) {
      add(train_entry, sprintf("train: selection %d, kernel %d", s, sel_kernel),
          tr(selection_mode = s, kernel_code = sel_kernel), "either")
    }
  }
  for (s in 1:2) {
    add(train_entry, sprintf("train: selection %d", s), tr(selection_mode = s), "value")
  }
  for (t in c(-1L, 4L, 99L)) {
    add(train_entry, sprintf("train: termination %d", t), tr(termination_mode = t), "value")
  }
  for (t in 0:2) {
    add(train_entry, sprintf("train: termination %d", t),
        tr(termination_mode = t, stop_value = 3), "value")
  }
  for (k in 0:2) {
    add(train_entry, sprintf("train: kernel %d", k), tr(kernel_code = k), "value")
  }
  # The sigmoid kernel is not positive definite and may be refused.
  add(train_entry, "train: kernel 3", tr(kernel_code = 3L), "either")
  add(train_entry, "train: polynomial kernel values overflow",
      tr(kernel_code = 1L, gamma = 1e10, poly_degree = 40), "either")
  add(train_entry, "train: polynomial kernel of a fractional degree",
      tr(kernel_code = 1L, poly_degree = 2.5, kernel_offset = -3), "either")
  big <- toy_problem(600L)
  add(train_entry, "train: 600 rows through a 1 MB cache",
      tr(x = big$x, y = big$y, cache_mb = 1L, epoch_count = 1L), "value")
  add(train_entry, "train: gamma -1", tr(gamma = -1), "value")
  for (tol in c(0, -1)) {
    add(train_entry, sprintf("train: tolerance %g", tol), tr(tolerance = tol), "error")
  }
  # A tolerance below the rounding noise of the gap: the finishing gives up.
  add(train_entry, "train: tolerance 1e-300", tr(tolerance = 1e-300), "value")
  add(train_entry, "train: negative cost", tr(cost = -1), "either")
  add(train_entry, "train: huge gamma", tr(gamma = 1e300), "either")
  add(train_entry, "train: no finishing, no bias", tr(optimizer_mode = 0L, with_bias = 0L), "value")
  add(train_entry, "train: verbose", tr(verbose = TRUE), "value")
  add(train_entry, "train: verbose NA", tr(verbose = NA), "value")

  # The model entry: its own flag, and the check of every row on the data
  # of odd shapes.
  mo <- function(..., check_all = TRUE, weights = c(1, 1), online = FALSE,
                 threads = 1L, progress = NULL) {
    c(base_train_args(...), list(check_all = check_all, weights = weights,
                                 online = online, threads = threads,
                                 progress = progress))
  }
  for (t in names(wrong_types)) {
    args <- mo()
    args["check_all"] <- list(wrong_types[[t]])
    add(model_entry, sprintf("model: check_all is %s", t), args, "error",
        conversion_error)
  }
  for (w in list(1, c(1, 1, 1), c(0, 1), c(1, -2), c(NA, 1), c(Inf, 1))) {
    add(model_entry, sprintf("model: weights %s", paste(w, collapse = " ")),
        mo(weights = w), "error", "weights")
  }
  add(model_entry, "model: weights 2 0.5", mo(weights = c(2, 0.5)), "value")
  for (n in list(0L, -3L, NA_integer_)) {
    add(model_entry, sprintf("model: threads %s", format(n)), mo(threads = n),
        "error", "threads must be a whole number of at least 1")
  }
  add(model_entry, "model: two threads", mo(threads = 2L), "value")
  add(model_entry, "model: check_all NA", mo(check_all = NA), "value")
  add(model_entry, "model: every row checked", mo(), "value")
  add(model_entry, "model: online values", mo(online = TRUE), "value")
  add(model_entry, "model: online values, two epochs, time stop",
      mo(online = TRUE, epoch_count = 2L, termination_mode = 2L, stop_value = 1e-9), "value")
  add(model_entry, "model: 0 rows", mo(x = d$x[0, , drop = FALSE], y = numeric()), "either")
  add(model_entry, "model: one row", mo(x = d$x[1, , drop = FALSE], y = d$y[1]), "either")
  add(model_entry, "model: one class only", mo(y = rep(1, 40)), "either")
  add(model_entry, "model: no bias", mo(with_bias = 0L), "value")
  add(model_entry, "model: tolerance 1e-300", mo(tolerance = 1e-300), "value")
  add(model_entry, "model: linear kernel, huge cost",
      mo(kernel_code = 0L, cost = 1e12), "value")
  add(model_entry, "model: polynomial kernel values overflow",
      mo(kernel_code = 1L, gamma = 1e10, poly_degree = 40), "either")

  # The continued training: its start coefficients against the rows.
  co <- function(start, ..., start_gradient = numeric(), threads = 1L,
                 progress = NULL) {
    args <- mo(...)
    args$threads <- NULL
    args$progress <- NULL
    c(args, list(start = start, start_gradient = start_gradient, threads = threads,
                 progress = progress))
  }
  n <- length(toy_problem()$y)
  signs <- toy_problem()$y
  add(continue_entry, "continue: from nothing", co(numeric(n)), "value")
  add(continue_entry, "continue: from every row at 0.5", co(0.5 * signs), "value")
  add(continue_entry, "continue: no pass, no finishing",
      co(0.5 * signs, optimizer_mode = 0L, epoch_count = 0L), "value")
  add(continue_entry, "continue: start at the bound with no bias",
      co(signs, with_bias = 0L), "value")
  bad_starts <- list("too short" = numeric(n - 1), "NA" = replace(numeric(n), 2, NA),
                     "wrong sign" = -0.5 * signs, "beyond the bound" = 2 * signs,
                     "text" = rep("a", n))
  for (name in names(bad_starts)) {
    add(continue_entry, paste("continue: start", name), co(bad_starts[[name]]), "error")
  }
  add(continue_entry, "continue: given gradients", co(0.5 * signs, start_gradient = signs), "value")
  add(continue_entry, "continue: gradients too short",
      co(0.5 * signs, start_gradient = signs[-1]), "error")
  add(continue_entry, "continue: a gradient NaN",
      co(0.5 * signs, start_gradient = replace(signs, 3, NaN)), "error")

  # Models that do not fit the data.
  for (which in c("predict", "decision")) {
    entry <- if (which == "predict") predict_entry else decision_entry
    pr <- if (which == "predict") base_predict_args else base_decision_args
    add(entry, sprintf("%s: sv with fewer rows than coefficients", which),
        pr(sv = d$x[1:3, ]), "error")
    add(entry, sprintf("%s: sv with no rows", which),
        pr(sv = d$x[0, , drop = FALSE]), "error")
    add(entry, sprintf("%s: sv with more rows than coefficients", which),
        pr(sv = d$x[1:8, ]), "value")
    add(entry, sprintf("%s: sv with more columns", which),
        pr(sv = cbind(d$x[1:5, ], 1)), "value")
    add(entry, sprintf("%s: sv with fewer columns", which),
        pr(sv = d$x[1:5, 1:2]), "value")
    add(entry, sprintf("%s: no coefficients", which),
        pr(sv = d$x[0, , drop = FALSE], coefficients = numeric()), "value")
    add(entry, sprintf("%s: x with 0 rows", which),
        pr(x = d$x[0, , drop = FALSE]), "value")
    add(entry, sprintf("%s: x with 0 columns", which),
        pr(x = d$x[, 0, drop = FALSE]), "either")
    add(entry, sprintf("%s: x with 0 columns, gamma -1", which),
        pr(x = d$x[, 0, drop = FALSE], gamma = -1), "either")
    for (k in 0:3) {
      add(entry, sprintf("%s: kernel %d", which, k), pr(kernel_code = k), "value")
    }
    if (which == "predict") {
      add(entry, sprintf("%s: verbose", which), pr(verbose = TRUE), "value")
    }
  }
  # The threads and matrix products of the decision entry.
  for (n in list(0L, -3L, NA_integer_)) {
    add(decision_entry, sprintf("decision: threads %s", format(n)),
        base_decision_args(threads = n), "error",
        "threads must be a whole number of at least 1")
  }
  for (products in c(FALSE, TRUE)) {
    label <- sprintf("decision: three threads, products %s", products)
    add(decision_entry, label, base_decision_args(threads = 3L, products = products),
        "value")
    add(decision_entry, paste0(label, ", x holds NaN"),
        base_decision_args(threads = 3L, products = products,
                           x = with_na(d$x, NaN)), "value")
    add(decision_entry, paste0(label, ", x with 0 columns"),
        base_decision_args(threads = 3L, products = products,
                           x = d$x[, 0, drop = FALSE]), "value")
  }

  # The pairs of a three-class model: two support vectors per class.
  pd <- function(...) {
    utils::modifyList(list(x = d$x, sv = d$x[1:6, ],
                           coefficients = matrix(c(-1, -1, 1, 1, 1, 1,
                                                   -1, 1, -1, 1, -1, 1), 6, 2),
                           starts = c(0L, 2L, 4L, 6L), rho = c(0, 0.1, -0.1),
                           gamma = 0.5, poly_degree = 3, kernel_offset = 0,
                           kernel_code = 2L, threads = 1L, products = FALSE),
                      list(...))
  }
  add(pair_entry, "pairs: three classes", pd(), "value")
  add(pair_entry, "pairs: three threads, products",
      pd(threads = 3L, products = TRUE), "value")
  add(pair_entry, "pairs: threads 0", pd(threads = 0L), "error",
      "threads must be a whole number of at least 1")
  for (k in c(0L, 1L, 3L)) {
    add(pair_entry, sprintf("pairs: kernel %d", k), pd(kernel_code = k), "value")
  }
  add(pair_entry, "pairs: x with 0 rows", pd(x = d$x[0, , drop = FALSE]), "value")
  add(pair_entry, "pairs: a class without support vectors",
      pd(starts = c(0L, 0L, 4L, 6L)), "value")
  bad_pairs <- list(
    "one class" = pd(starts = c(0L, 6L), coefficients = matrix(1, 6, 0), rho = numeric()),
    "starts short of the rows" = pd(starts = c(0L, 2L, 4L, 5L)),
    "starts past the rows" = pd(starts = c(0L, 2L, 4L, 7L)),
    "starts decreasing" = pd(starts = c(0L, 4L, 2L, 6L)),
    "starts with NA" = pd(starts = c(0L, NA, 4L, 6L)),
    "coefficients with too few columns" = pd(coefficients = matrix(1, 6, 1)),
    "coefficients with too few rows" = pd(coefficients = matrix(1, 5, 2)),
    "rho too short" = pd(rho = c(0, 0)),
    "coefficients not a matrix" = pd(coefficients = rep(1, 12)))
  for (name in names(bad_pairs)) {
    add(pair_entry, paste("pairs:", name), bad_pairs[[name]], "error")
  }

  # The sparse entries: compressed rows of every malformed kind, for the
  # new rows and the support vectors alike.
  st <- base_sparse_train_args
  sd <- base_sparse_decision_args
  sp <- function(...) base_sparse_decision_args(..., pairs = TRUE)
  add(sparse_train_entry, "sparse train: the toy problem", st(), "value")
  add(sparse_train_entry, "sparse train: linear, online values",
      st(kernel_code = 0L, online = TRUE), "value")
  add(sparse_train_entry, "sparse train: 0 rows",
      st(x_p = 0L, x_j = integer(), x_x = numeric(), y = numeric()), "either")
  add(sparse_train_entry, "sparse train: one class only", st(y = rep(1, 40)), "either")
  add(sparse_train_entry, "sparse train: a label 2",
      st(y = replace(toy_problem()$y, 3L, 2)), "error")
  add(sparse_train_entry, "sparse train: weights of length 3", st(weights = c(1, 1, 1)),
      "error", "weights")
  for (n in list(0L, NA_integer_)) {
    add(sparse_train_entry, sprintf("sparse train: threads %s", format(n)),
        st(threads = n), "error", "threads must be a whole number of at least 1")
  }
  add(sparse_train_entry, "sparse train: two threads", st(threads = 2L), "value")
  # The sparse continued training: its start against the rows, as for
  # the dense entry.
  sc <- base_sparse_continue_args
  signs <- toy_problem()$y
  add(sparse_continue_entry, "sparse continue: from nothing",
      sc(numeric(length(signs))), "value")
  add(sparse_continue_entry, "sparse continue: from every row at 0.5, gradients given",
      sc(0.5 * signs, start_gradient = signs, threads = 2L), "value")
  add(sparse_continue_entry, "sparse continue: no pass, no finishing",
      sc(0.5 * signs, optimizer_mode = 0L, epoch_count = 0L), "value")
  add(sparse_continue_entry, "sparse continue: start too short",
      sc(0.5 * signs[-1]), "error", "start must hold one coefficient per row")
  add(sparse_continue_entry, "sparse continue: start of the wrong sign",
      sc(-0.5 * signs), "error", "sign of its row's label")
  add(sparse_continue_entry, "sparse continue: a gradient NaN",
      sc(0.5 * signs, start_gradient = replace(signs, 3, NaN)), "error",
      "not a finite number")
  add(sparse_continue_entry, "sparse continue: columns out of order",
      sc(0.5 * signs, x_j = replace(st()$x_j, 1:2, st()$x_j[2:1])), "error",
      "increasing order")
  # The progress function of the model entries: NULL or a function, and
  # one that fails ends the training with its message.
  for (entry in c(model_entry, continue_entry, sparse_train_entry,
                  sparse_continue_entry)) {
    with_progress <- function(progress) {
      switch(entry,
             "osmirR_osmirTrain (dense rows)" = mo(progress = progress),
             "osmirR_osmirTrain (dense rows, warm start)" = co(0.5 * signs, progress = progress),
             "osmirR_osmirTrain (compressed rows)" = st(progress = progress),
             "osmirR_osmirTrain (compressed rows, warm start)" = sc(0.5 * signs, progress = progress))
    }
    not_functions <- list(text = "report", number = 1, list = list(function() 1),
                          `NA` = NA)
    for (name in names(not_functions)) {
      add(entry, sprintf("%s: progress is %s", entry, name),
          with_progress(not_functions[[name]]), "error",
          "progress must be NULL or a function, not an object of type")
    }
    add(entry, sprintf("%s: a progress function", entry),
        with_progress(function(offered, to_offer, expansion, phase) invisible()),
        "value")
    add(entry, sprintf("%s: a progress function that fails", entry),
        with_progress(function(...) stop("no bar today")), "error",
        "^the progress function failed: no bar today$")
    add(entry, sprintf("%s: a progress function of no arguments", entry),
        with_progress(function() 1), "error",
        "^the progress function failed: unused arguments")
    add(entry, sprintf("%s: a progress function that trains", entry),
        with_progress(function(...) osmir(cbind(1:10, 10:1), rep(c("a", "b"), 5))),
        "value")
  }
  add(sparse_decision_entry, "sparse decision: the fixed model", sd(), "value")
  add(sparse_decision_entry, "sparse decision: more support vectors than coefficients",
      sd(coefficients = c(0.5, -0.5)), "value")
  add(sparse_decision_entry, "sparse decision: fewer support vectors than coefficients",
      sd(coefficients = rep(0.1, 9)), "error", "SV has 5 rows")
  add(sparse_pair_entry, "sparse pairs: three classes", sp(), "value")
  add(sparse_pair_entry, "sparse pairs: three threads", sp(threads = 3L), "value")
  add(sparse_decision_entry, "sparse decision: three threads", sd(threads = 3L), "value")
  add(sparse_decision_entry, "sparse decision: threads NA", sd(threads = NA_integer_),
      "error", "threads must be a whole number of at least 1")
  add(sparse_pair_entry, "sparse pairs: starts past the rows",
      sp(starts = c(0L, 2L, 4L, 7L)), "error", "`nSV` must add up to the rows of SV")
  for (k in c(0L, 1L, 3L)) {
    add(sparse_decision_entry, sprintf("sparse decision: kernel %d", k),
        sd(kernel_code = k), "value")
  }
  compressed_faults <- list(
    "columns out of order" = list(j = function(j) { j[1:2] <- j[2:1]; j },
                                  pattern = "increasing order"),
    "a repeated column" = list(j = function(j) { j[2] <- j[1]; j },
                               pattern = "increasing order"),
    "a column past ncol" = list(j = function(j) { j[1] <- 99L; j },
                                pattern = "outside 0 .. ncol - 1"),
    "a negative column" = list(j = function(j) { j[1] <- -1L; j },
                               pattern = "outside 0 .. ncol - 1"),
    "a column NA" = list(j = function(j) { j[1] <- NA; j },
                         pattern = "outside 0 .. ncol - 1"),
    "offsets from 1" = list(p = function(p) p + 1L, pattern = "start at 0"),
    "offsets decreasing" = list(p = function(p) { p[3] <- 0L; p },
                                pattern = "decrease"),
    "offsets NA" = list(p = function(p) { p[3] <- NA; p }, pattern = "decrease"),
    "offsets past the values" = list(p = function(p) { p[length(p)] <- p[length(p)] + 5L; p },
                                     pattern = "end at"),
    "no offsets" = list(p = function(p) integer(), pattern = "row offset"),
    "fewer values than columns" = list(x = function(x) x[-1], pattern = "column indices for"),
    "ncol -1" = list(ncol = function(n) -1L, pattern = "number of columns"),
    "ncol NA" = list(ncol = function(n) NA_integer_, pattern = "number of columns"),
    "ncol of length 2" = list(ncol = function(n) c(n, n), pattern = "expecting a single value|needs two dimensions"),
    "columns as text" = list(j = function(j) as.character(j), pattern = conversion_error),
    "values as a list" = list(x = function(x) as.list(x), pattern = conversion_error),
    "offsets NULL" = list(p = function(p) NULL, pattern = "row offset|not compatible")
  )
  for (side in c("x", "sv")) {
    for (name in names(compressed_faults)) {
      fault <- compressed_faults[[name]]
      for (entry in c(sparse_train_entry, sparse_decision_entry, sparse_pair_entry)) {
        if (side == "sv" && entry == sparse_train_entry) next
        args <- if (entry == sparse_train_entry) st() else if (entry == sparse_decision_entry) sd() else sp()
        for (part in c("p", "j", "x", "ncol")) {
          if (is.null(fault[[part]])) next
          key <- paste0(side, "_", part)
          args[key] <- list(fault[[part]](args[[key]]))
        }
        add(entry, sprintf("%s: %s with %s", entry, side, name), args, "error",
            fault$pattern)
      }
    }
  }
  for (v in names(nonfinite)) {
    for (entry in c(sparse_train_entry, sparse_decision_entry)) {
      args <- if (entry == sparse_train_entry) st() else sd()
      args$x_x[3L] <- nonfinite[[v]]
      add(entry, sprintf("%s: a value %s", entry, v), args, "either")
    }
  }
  cases
}

# Runs one case where it is called and reports the outcome without the value.
run_case <- function(case) {
  set.seed(1)
  outcome <- tryCatch({
    value <- call_compiled(case$entry, case$args)
    list(status = "value", problem = result_problem(case$entry, case$args, value))
  }, error = function(e) {
    list(status = "error", message = conditionMessage(e))
  }, interrupt = function(e) list(status = "interrupt"))
  outcome
}

# The helpers a child needs, detached from the test environment so that
# they travel alone.
child_functions <- function() {
  fns <- list(run_case = run_case, result_problem = result_problem,
              sparse_result_problem = sparse_result_problem,
              call_compiled = call_compiled)
  fns <- lapply(fns, function(f) { environment(f) <- globalenv(); f })
  c(fns, list(train_entry = train_entry, predict_entry = predict_entry,
              model_entry = model_entry, pair_entry = pair_entry,
              continue_entry = continue_entry,
              sparse_train_entry = sparse_train_entry,
              sparse_continue_entry = sparse_continue_entry,
              sparse_decision_entry = sparse_decision_entry,
              sparse_pair_entry = sparse_pair_entry))
}

# Runs every case in a child session, one call each, and restarts the child
# when a call kills it. A call that has not returned after timeout seconds
# counts as a hang. Returns a list of outcomes, each with what was printed.
sweep_in_child <- function(cases, timeout = 60) {
  rs <- NULL
  on.exit(if (!is.null(rs)) close_child(rs))
  lapply(cases, function(case) {
    if (is.null(rs) || !rs$is_alive()) rs <<- child_session()
    rs$call(function(case, fns) {
      for (f in names(fns)) assign(f, fns[[f]], envir = globalenv())
      run_case(case)
    }, list(case = case, fns = child_functions()))
    if (rs$poll_process(timeout * 1000) != "ready") {
      rs$kill()
      rs <<- NULL
      return(list(status = "hang", output = ""))
    }
    r <- rs$read()
    output <- paste0(r$stdout, r$stderr)
    if (!is.null(r$error) || !rs$is_alive()) {
      msg <- if (is.null(r$error)) "child died" else conditionMessage(r$error)
      msg <- paste(msg, substr(output, max(1L, nchar(output) - 2000L), nchar(output)))
      rs$kill()
      rs <<- NULL
      return(list(status = "crash", message = msg, output = output))
    }
    c(r$result, list(output = output))
  })
}

# What is wrong with an outcome of a case, or NULL when it is as expected.
outcome_problem <- function(case, outcome) {
  if (outcome$status == "hang") return("did not return in time")
  if (outcome$status == "crash") return(paste("the child died:", outcome$message))
  if (!plain_text(outcome$output)) return("printed garbage")
  switch(outcome$status,
    interrupt = "ended with an interrupt",
    value = if (!is.null(outcome$problem)) {
      paste("malformed result:", outcome$problem)
    } else if (case$expect == "error") "returned a value instead of an error",
    error = if (!nzchar(outcome$message) || !plain_text(outcome$message)) {
      "error without a plain message"
    } else if (case$expect == "value") {
      paste("raised an error:", outcome$message)
    } else if (!is.null(case$pattern) && !grepl(case$pattern, outcome$message)) {
      paste("raised the wrong error:", outcome$message)
    })
}

# Arguments of a training that runs for hours unless interrupted: n rows,
# no early stop, a million passes. The loop polls for interrupts each pass.
endless_train_args <- function(n = 1500L) {
  i <- seq_len(n)
  x <- cbind(sin(i * 0.37), cos(i * 0.91), sin(i * 0.13) * cos(i * 0.07))
  y <- ifelse(x[, 1] * x[, 2] + 0.3 * x[, 3] > 0, 1, -1)
  base_train_args(x = x, y = y, epoch_count = 1000000L, termination_mode = 3L,
                  cache_mb = 8L)
}

# Trains and predicts a small model under a fixed seed and returns both.
seeded_fit <- function() {
  set.seed(20261222)
  d <- toy_problem(60L)
  model <- call_compiled(train_entry, base_train_args(x = d$x, y = d$y,
                                                      selection_mode = 1L))
  pred <- call_compiled(predict_entry, base_predict_args(
    x = d$x, sv = model$SV, coefficients = model$alpha, bias = model$bias))
  list(model = model, predictions = pred$predictions, next_draw = runif(1))
}

# The functions seeded_fit needs in a child, detached as above.
fit_functions <- function() {
  fns <- list(seeded_fit = seeded_fit, toy_problem = toy_problem,
              base_train_args = base_train_args, base_predict_args = base_predict_args,
              call_compiled = call_compiled, endless_train_args = endless_train_args)
  fns <- lapply(fns, function(f) { environment(f) <- globalenv(); f })
  c(fns, list(train_entry = train_entry, predict_entry = predict_entry,
              model_entry = model_entry))
}

# Defines the helpers in a child's global environment.
define_in_child <- function(rs, fns) {
  rs$run(function(fns) {
    for (f in names(fns)) assign(f, fns[[f]], envir = globalenv())
    invisible()
  }, list(fns = fns))
}
