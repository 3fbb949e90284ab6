# The compiled entries the R layer calls, one wrapper each, in the order of
# the entries' arguments. useDynLib(.registration = TRUE) binds the symbol
# objects (osmirR_osmirTrainModel, ...) in the namespace; these wrappers are
# the only place that names them.

native_train_model <- function(x, y, gamma, cost, degree, coef0, finish,
                               kernel_code, selection_code, stop_code,
                               stop_value, cachesize, bias, epochs,
                               tolerance, verbose, finish_all) {
  .Call(osmirR_osmirTrainModel, x, y, gamma, cost, degree, coef0, finish,
        kernel_code, selection_code, stop_code, stop_value, cachesize, bias,
        epochs, tolerance, verbose, finish_all)
}

native_decision <- function(x, sv, coefs, gamma, degree, coef0, rho,
                            kernel_code, verbose) {
  .Call(osmirR_osmirDecisionWrapper, x, sv, coefs, gamma, degree, coef0, rho,
        kernel_code, verbose)
}

native_predict <- function(x, sv, coefs, gamma, degree, coef0, rho,
                           kernel_code, verbose) {
  .Call(osmirR_osmirPredictWrapper, x, sv, coefs, gamma, degree, coef0, rho,
        kernel_code, verbose)
}
