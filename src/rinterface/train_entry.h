// Training entry: resets the driver, configures it through the option
// parser with an argument vector written from its settings, loads the data
// matrix as the training set, runs the online training and returns the
// model as the list "SV", "alpha", "bias".
//
// The rows of "SV" are the support vectors in two groups, label > 0 first,
// then the others, each in training order; "alpha" holds their signed
// coefficients in the same order. The training rows are sparse vectors
// owned by the call and released on every way out. Every real setting
// reaches the driver through text with six significant digits.
#ifndef OSMIR_RINTERFACE_TRAIN_ENTRY_H
#define OSMIR_RINTERFACE_TRAIN_ENTRY_H

#include <Rcpp.h>

#include <string>

// A newly allocated, NUL-terminated copy of text (length + 1 chars);
// the caller releases it with delete[].
char* convert(const std::string& text);

Rcpp::List osmirTrainWrapper(Rcpp::NumericMatrix x, Rcpp::NumericVector y,
                             double gamma, double cost, double poly_degree,
                             double kernel_offset, int optimizer_mode,
                             int kernel_code, int selection_mode,
                             int termination_mode, double stop_value,
                             int cache_mb, int with_bias, int epoch_count,
                             double tolerance, bool verbose);

// The entry of osmir(): the settings of osmirTrainWrapper under their R
// names (finish is the optimizer mode 1 or 0, bias 1 or 0, kernel,
// selection and stop the codes of R/codes.R, stop_value the core's value).
// With finish_all the finishing goes on until every training example
// meets the optimality conditions. weights holds the class weights of the
// -1 and the +1 class: a class's cost is cost times its weight. Informational text is printed as it
// comes, an error ends the call with its own text, and the core's warnings
// come back in the result. The list adds "index" (the 1-based training row
// of each support vector), "converged" (1 when the finishing reached the
// tolerance, 0 when it stopped at a limit, -1 without finishing), "rounds"
// (rounds in which violating examples were offered again) and "warnings".
// threads (at least 1) share out the kernel rows and the check of every
// example; the model is the same for every number. progress, NULL or an R
// function, is called as the training goes as
// progress(offered, to_offer, expansion, phase): the examples the passes
// have offered and the epochs * rows they offer in all, the examples the
// solver holds, and "pass", "finishing" or "done"; at most about five
// times a second, and once as the finishing starts and when it is done.
// Its error ends the training with "the progress function failed: " and
// its message.
Rcpp::List osmirTrainModel(Rcpp::NumericMatrix x, Rcpp::NumericVector y,
                           double gamma, double cost, double degree,
                           double coef0, int finish, int kernel,
                           int selection, int stop, double stop_value,
                           int cachesize, int bias, int epochs,
                           double tolerance, bool verbose, bool finish_all,
                           Rcpp::NumericVector weights, bool online,
                           int threads, SEXP progress);

// The model entry's training started from the coefficients `start`, one
// per row of x (0 for a row that starts outside the expansion): the rows
// with a coefficient enter the solver at once (a warm start) and the first
// pass offers the others. start_gradient, when not empty, holds their
// gradients as a previous training's result "gradient" gave them, so that
// the warm start need not compute them.
Rcpp::List osmirContinueModel(Rcpp::NumericMatrix x, Rcpp::NumericVector y,
                              double gamma, double cost, double degree,
                              double coef0, int finish, int kernel,
                              int selection, int stop, double stop_value,
                              int cachesize, int bias, int epochs,
                              double tolerance, bool verbose, bool finish_all,
                              Rcpp::NumericVector weights, bool online,
                              Rcpp::NumericVector start,
                              Rcpp::NumericVector start_gradient,
                              int threads, SEXP progress);

// osmirTrainModel and osmirContinueModel on a matrix in compressed sparse
// row form; "SV" is the list "p", "j", "x" of the support vectors in that
// form, in the order above, with the columns of x.
struct csr_matrix;
Rcpp::List osmirTrainSparse(const csr_matrix& x, Rcpp::NumericVector y,
                            double gamma, double cost, double degree,
                            double coef0, int finish, int kernel,
                            int selection, int stop, double stop_value,
                            int cachesize, int bias, int epochs,
                            double tolerance, bool verbose, bool finish_all,
                            Rcpp::NumericVector weights, bool online,
                            int threads, SEXP progress);
Rcpp::List osmirContinueSparse(const csr_matrix& x, Rcpp::NumericVector y,
                               double gamma, double cost, double degree,
                               double coef0, int finish, int kernel,
                               int selection, int stop, double stop_value,
                               int cachesize, int bias, int epochs,
                               double tolerance, bool verbose,
                               bool finish_all, Rcpp::NumericVector weights,
                               bool online, Rcpp::NumericVector start,
                               Rcpp::NumericVector start_gradient,
                               int threads, SEXP progress);

// The named training entry: x a numeric matrix or its rows in compressed
// form (a list of "p", "j", "x" and "dim", as an osmir_csr holds them), y
// the +1/-1 labels, settings one named list (kernel, gamma, degree,
// coef0, cost, weights, finish, finish_all, selection, stop, stop_value,
// cachesize, bias, epochs, tolerance, threads, verbose, online, progress;
// unknown, missing or repeated names are an error naming them) and start
// NULL or a warm start, the list "alpha" and "gradient" (see
// osmirContinueModel). The result is osmirTrainModel's (osmirTrainSparse's
// for compressed rows).
extern "C" SEXP osmirR_osmirTrain(SEXP x, SEXP y, SEXP settings, SEXP start);

extern "C" SEXP osmirR_osmirTrainWrapper(
    SEXP x, SEXP y, SEXP gamma, SEXP cost, SEXP poly_degree,
    SEXP kernel_offset, SEXP optimizer_mode, SEXP kernel_code,
    SEXP selection_mode, SEXP termination_mode, SEXP stop_value,
    SEXP cache_mb, SEXP with_bias, SEXP epoch_count, SEXP tolerance,
    SEXP verbose);

extern "C" SEXP osmirR_osmirTrainModel(
    SEXP x, SEXP y, SEXP gamma, SEXP cost, SEXP degree, SEXP coef0,
    SEXP finish, SEXP kernel, SEXP selection, SEXP stop, SEXP stop_value,
    SEXP cachesize, SEXP bias, SEXP epochs, SEXP tolerance, SEXP verbose,
    SEXP finish_all, SEXP weights, SEXP online, SEXP threads,
    SEXP progress);
extern "C" SEXP osmirR_osmirContinueModel(
    SEXP x, SEXP y, SEXP gamma, SEXP cost, SEXP degree, SEXP coef0,
    SEXP finish, SEXP kernel, SEXP selection, SEXP stop, SEXP stop_value,
    SEXP cachesize, SEXP bias, SEXP epochs, SEXP tolerance, SEXP verbose,
    SEXP finish_all, SEXP weights, SEXP online, SEXP start,
    SEXP start_gradient, SEXP threads, SEXP progress);

// x as the offsets x_p, the 0-based columns x_j and the values x_x of its
// rows with x_ncol columns, then the arguments of osmirR_osmirTrainModel
// (of osmirR_osmirContinueModel for the continue entry).
extern "C" SEXP osmirR_osmirTrainSparse(
    SEXP x_p, SEXP x_j, SEXP x_x, SEXP x_ncol, SEXP y, SEXP gamma, SEXP cost,
    SEXP degree, SEXP coef0, SEXP finish, SEXP kernel, SEXP selection,
    SEXP stop, SEXP stop_value, SEXP cachesize, SEXP bias, SEXP epochs,
    SEXP tolerance, SEXP verbose, SEXP finish_all, SEXP weights,
    SEXP online, SEXP threads, SEXP progress);
extern "C" SEXP osmirR_osmirContinueSparse(
    SEXP x_p, SEXP x_j, SEXP x_x, SEXP x_ncol, SEXP y, SEXP gamma, SEXP cost,
    SEXP degree, SEXP coef0, SEXP finish, SEXP kernel, SEXP selection,
    SEXP stop, SEXP stop_value, SEXP cachesize, SEXP bias, SEXP epochs,
    SEXP tolerance, SEXP verbose, SEXP finish_all, SEXP weights,
    SEXP online, SEXP start, SEXP start_gradient, SEXP threads,
    SEXP progress);

#endif
