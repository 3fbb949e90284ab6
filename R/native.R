# The compiled entries the R layer calls, one wrapper each, in the order of
# the entries' arguments, and the two ways a call of the core reports its
# failure as an R error. useDynLib(.registration = TRUE) binds the symbol
# objects (osmirR_osmirTrainModel, ...) in the namespace; these wrappers are
# the only place that names them.

native_train_model <- function(x, y, gamma, cost, degree, coef0, finish,
                               kernel_code, selection_code, stop_code,
                               stop_value, cachesize, bias, epochs,
                               tolerance, verbose, finish_all, weights,
                               online = FALSE, threads = 1L,
                               progress = NULL) {
  .Call(osmirR_osmirTrainModel, x, y, gamma, cost, degree, coef0, finish,
        kernel_code, selection_code, stop_code, stop_value, cachesize, bias,
        epochs, tolerance, verbose, finish_all, weights, online, threads,
        progress)
}

native_continue_model <- function(x, y, gamma, cost, degree, coef0, finish,
                                  kernel_code, selection_code, stop_code,
                                  stop_value, cachesize, bias, epochs,
                                  tolerance, verbose, finish_all, weights,
                                  online, start, start_gradient = numeric(),
                                  threads = 1L, progress = NULL) {
  .Call(osmirR_osmirContinueModel, x, y, gamma, cost, degree, coef0, finish,
        kernel_code, selection_code, stop_code, stop_value, cachesize, bias,
        epochs, tolerance, verbose, finish_all, weights, online, start,
        start_gradient, threads, progress)
}

# x is an osmir_csr (R/sparse.R); its arrays go to the core as they are.
native_train_sparse <- function(x, y, gamma, cost, degree, coef0, finish,
                                kernel_code, selection_code, stop_code,
                                stop_value, cachesize, bias, epochs,
                                tolerance, verbose, finish_all, weights,
                                online = FALSE, threads = 1L,
                                progress = NULL) {
  .Call(osmirR_osmirTrainSparse, x$p, x$j, x$x, x$dim[[2L]], y, gamma, cost,
        degree, coef0, finish, kernel_code, selection_code, stop_code,
        stop_value, cachesize, bias, epochs, tolerance, verbose, finish_all,
        weights, online, threads, progress)
}

native_continue_sparse <- function(x, y, gamma, cost, degree, coef0, finish,
                                   kernel_code, selection_code, stop_code,
                                   stop_value, cachesize, bias, epochs,
                                   tolerance, verbose, finish_all, weights,
                                   online, start, start_gradient = numeric(),
                                   threads = 1L, progress = NULL) {
  .Call(osmirR_osmirContinueSparse, x$p, x$j, x$x, x$dim[[2L]], y, gamma,
        cost, degree, coef0, finish, kernel_code, selection_code, stop_code,
        stop_value, cachesize, bias, epochs, tolerance, verbose, finish_all,
        weights, online, start, start_gradient, threads, progress)
}

native_sparse_decisions <- function(x, sv, coefs, gamma, degree, coef0, rho,
                                    kernel_code, threads = 1L) {
  .Call(osmirR_osmirSparseDecisions, x$p, x$j, x$x, x$dim[[2L]], sv$p, sv$j,
        sv$x, sv$dim[[2L]], coefs, gamma, degree, coef0, rho, kernel_code,
        threads)
}

native_sparse_pair_decisions <- function(x, sv, coefs, starts, rho, gamma,
                                         degree, coef0, kernel_code,
                                         threads = 1L) {
  .Call(osmirR_osmirSparsePairDecisions, x$p, x$j, x$x, x$dim[[2L]], sv$p,
        sv$j, sv$x, sv$dim[[2L]], coefs, starts, rho, gamma, degree, coef0,
        kernel_code, threads)
}

# products: the dot products of dense rows from matrix products through
# R's BLAS.
native_decision <- function(x, sv, coefs, gamma, degree, coef0, rho,
                            kernel_code, verbose, threads = 1L,
                            products = FALSE) {
  .Call(osmirR_osmirDecisionWrapper, x, sv, coefs, gamma, degree, coef0, rho,
        kernel_code, verbose, threads, products)
}

native_predict <- function(x, sv, coefs, gamma, degree, coef0, rho,
                           kernel_code, verbose) {
  .Call(osmirR_osmirPredictWrapper, x, sv, coefs, gamma, degree, coef0, rho,
        kernel_code, verbose)
}

native_pair_decisions <- function(x, sv, coefs, starts, rho, gamma, degree,
                                  coef0, kernel_code, threads = 1L,
                                  products = FALSE) {
  .Call(osmirR_osmirPairDecisions, x, sv, coefs, starts, rho, gamma, degree,
        coef0, kernel_code, threads, products)
}

# TRUE in a process forked after the package was loaded.
native_forked_child <- function() {
  isTRUE(.Call(osmirR_osmirForkedChild))
}

# Runs a call of the compiled core. On a failure the core prints what went
# wrong on the console and raises the bare error "error."; the printed text
# is caught here so that the R error itself says what went wrong. Text the
# core prints on success (the verbose report) is passed on to the console.
run_core <- function(call_core, what, hint = NULL) {
  failure <- NULL
  printed <- utils::capture.output(
    result <- tryCatch(call_core(), error = function(e) {
      failure <<- e
      NULL
    })
  )
  if (!is.null(failure)) {
    detail <- conditionMessage(failure)
    if (identical(detail, "error.")) {
      lines <- trimws(printed[nzchar(trimws(printed))])
      lines <- lines[lines != "Parameters:"]
      detail <- if (length(lines) > 0L) paste(lines, collapse = "; ") else "no reason given"
    }
    core_failure(what, detail, hint)
  }
  if (length(printed) > 0L) {
    cat(printed, sep = "\n")
  }
  result
}

# Runs a call of a compiled entry that reports as it goes (the model
# entry): its console text appears while it runs, and its error carries its
# own reason, so nothing is captured.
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
