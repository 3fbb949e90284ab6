# The compiled entries the R layer calls, one wrapper each, in the order of
# the entries' arguments, and the two ways a call of the core reports its
# failure as an R error. useDynLib(.registration = TRUE) binds the symbol
# objects (osmirR_osmirTrain, ...) in the namespace; these wrappers are
# the only place that names them.

# The training entry: rows `x` (a matrix or an osmir_csr), labels `y`
# (+1, -1), the core's settings as native_settings builds them, and `start`,
# NULL or the warm start list(alpha = , gradient = ).
native_train <- function(x, y, settings, start = NULL) {
  .Call(osmirR_osmirTrain, core_rows(x), y, settings, start)
}

# A job of many trainings in one call: rows `x` (a matrix or an osmir_csr)
# once, `tasks` a list of list(rows, y, settings, seed, start, name), run
# on `threads` threads. Returns the tasks' fits, in order.
native_job <- function(x, tasks, threads) {
  .Call(osmirR_osmirJob, core_rows(x), tasks, as.integer(threads))
}

# The settings of one training as the core reads them by name: the model's
# settings (those fit_classes receives), the class weights of the -1 and
# the +1 class, whether to keep the first pass's out-of-sample decision
# values, and the progress function (NULL or one the core calls). The one
# place where the R layer's settings become the core's.
native_settings <- function(settings, weights, online = FALSE, progress = NULL) {
  core <- list(kernel = osmir_code("kernel", settings$kernel),
       gamma = settings$gamma, degree = settings$degree, coef0 = settings$coef0,
       cost = settings$cost, weights = unname(as.double(weights)),
       finish = settings$finish, finish_all = settings$finish_all,
       selection = osmir_code("selection", settings$selection),
       stop = osmir_code("stop", settings$stop),
       stop_value = core_stop_value(settings$stop, settings$stop_value),
       cachesize = settings$cachesize, bias = settings$bias,
       epochs = settings$epochs, tolerance = settings$tolerance,
       threads = settings$threads %||% 1L, verbose = settings$verbose,
       online = online, progress = progress)
  # A regression or one class training says so; a classifier leaves the
  # problem to the core's default.
  if (!is.null(settings$type) && settings$type != "C-classification") {
    core$type <- job_code(settings$type)
    core$epsilon <- settings$epsilon
    core$nu <- settings$nu
  }
  core
}

# The decision entry: rows `x` (a matrix or an osmir_csr) under `model`, the
# list native_model builds, on `threads` threads; `products` takes the dot
# products of dense rows from matrix products through R's BLAS. Returns
# list(decision = ): a value per row, or a rows x pairs matrix for a model
# of many classes.
native_decide <- function(x, model, threads = 1L, products = FALSE) {
  .Call(osmirR_osmirDecide, core_rows(x), model, as.integer(threads), products)
}

# What the decision entry reads of a model, under the model's own names:
# its support vectors `sv` (a matrix or an osmir_csr; by default the
# model's), coefficients (a vector, or a matrix of one column per other
# class with the support vectors' counts per class in nSV), biases and
# kernel; a model of more than two levels is one of pairs. The one place
# where a model becomes the core's.
native_model <- function(object, sv = object$SV) {
  pairs <- length(object$levels) > 2L
  model <- list(SV = core_rows(sv),
                coefs = if (pairs) as.matrix(object$coefs) else as.vector(object$coefs),
                rho = object$rho, kernel = osmir_code("kernel", object$kernel),
                gamma = object$gamma, degree = object$degree,
                coef0 = object$coef0)
  if (pairs) {
    model$nSV <- unname(object$nSV)
  }
  model
}

# Rows as the named entries take them: a matrix as it is, an osmir_csr as
# the list of its offsets, columns, values and dimensions.
core_rows <- function(x) {
  if (inherits(x, "osmir_csr")) list(p = x$p, j = x$j, x = x$x, dim = x$dim) else x
}

# TRUE in a process forked after the package was loaded.
native_forked_child <- function() {
  isTRUE(.Call(osmirR_osmirForkedChild))
}

# Runs a call of a compiled entry whose error carries its own reason (the
# named training, job and decision entries): console text appears while it
# runs, and nothing is captured.
run_core_live <- function(call_core, what, hint = NULL) {
  tryCatch(call_core(), error = function(e) {
    core_failure(what, conditionMessage(e), hint)
  })
}

core_failure <- function(what, detail, hint) {
  detail <- sub("[.]$", "", trimws(detail))
  fail(sprintf("%s failed in the compiled core: %s%s.", what, detail,
               if (is.null(hint)) "" else paste0("; ", hint)))
}

# The arrays of a text in the SVMlight format given as its bytes, or the
# first fault with its line (R/svmlight.R).
native_read_svmlight <- function(bytes) {
  .Call(osmirR_osmirReadSvmlight, bytes)
}
