#' osmirR: online support vector machine classifiers
#'
#' The compiled core trains two-class support vector classifiers with an
#' online solver and classifies new data with the trained model.
#'
#' @keywords internal
#' @name osmirR-package
#' @useDynLib osmirR, .registration = TRUE
#' @importFrom Rcpp evalCpp
NULL
