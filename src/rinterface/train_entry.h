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

// The named training entry: x a numeric matrix or its rows in compressed
// form (a list of "p", "j", "x" and "dim", as an osmir_csr holds them), y
// the +1/-1 labels, settings one named list (kernel, gamma, degree,
// coef0, cost, weights, finish, finish_all, selection, stop, stop_value,
// cachesize, bias, epochs, tolerance, threads, verbose, online, progress;
// unknown, missing or repeated names are an error naming them) and start
// NULL or a warm start, the list "alpha" and "gradient" (one
// coefficient per row, 0 for a row that starts outside the expansion, and
// the gradients a previous result gave, or an empty vector to have them
// computed). The model's settings: finish and bias as flags, kernel,
// selection and stop as codes, finish_all to go on until every row meets
// the optimality conditions, weights the class weights of the -1 and the
// +1 class (a class's cost is cost times its weight), threads (at least 1)
// for the kernel rows and the check of every row (the same model for every
// number), online to keep the first pass's out-of-sample decision values,
// and progress NULL or an R function called as progress(offered, to_offer,
// expansion, phase) at most about five times a second and once as the
// finishing starts and when it is done; its error ends the training with
// "the progress function failed: " and its message. Informational text is
// printed as it comes, an error ends the call with its own text, and the
// core's warnings come back in the result. The result is the list "SV"
// (a matrix, or for compressed rows the list "p", "j", "x" of the support
// vectors in that form), "alpha", "bias", "index" (the 1-based training
// row of each support vector), "converged" (1 when the finishing reached
// the tolerance, 0 when it stopped at a limit, -1 without finishing),
// "rounds", "warnings", "online", "gradient" and "kcalcs".
extern "C" SEXP osmirR_osmirTrain(SEXP x, SEXP y, SEXP settings, SEXP start);

// Many trainings in one call: x the rows once (as the named entry takes
// them), tasks a list of trainings, each a list of "rows" (row numbers of
// x), "y" (their +1/-1 labels), "settings" (the named entry's list, with
// no progress function and verbose false), "seed" (two numbers R drew, the
// task's own random stream), "start" (NULL or a warm start) and "name"
// (how an error names the task). They run on up to `threads` threads,
// largest first; the models are the same for every count and order. The
// main thread polls for an interrupt, which stops every task. The result
// is the list of the tasks' models, each as the named entry gives it; an
// error of a task ends the call with its name and message.
extern "C" SEXP osmirR_osmirJob(SEXP x, SEXP tasks, SEXP threads);

// The job tasks of the pairs of a training of `classes` (k, at least 2)
// classes, pairs in the order (1, 2), (1, 3), ..., (2, 3), ...: class (an
// integer vector) is each row's class number, 1 to k. Task p is the list
// "rows" (the rows of its two classes in row order, or `within` at those
// rows unless within is NULL), "local_rows" (those rows as row numbers of
// `class`), "y" (-1 for the first class's rows, +1 for the second's),
// "settings" (a copy of the list `settings` whose "weights" are the two
// classes' entries of `weights`, k numbers), "seed" (seeds[2p - 1], seeds[2p]),
// "start" (NULL), "name" (names[p]) and "support_vectors" (FALSE); with
// `held` (row numbers of the job) not NULL, also "held" (those rows, whose
// decision values the task gives), "negatives_first" (TRUE: summed in the
// order the many-class model lists the pair's support vectors) and
// "decision_only" (TRUE: its result is those values and `converged`).
// `like`, when not NULL, are tasks of an earlier call with the same class,
// classes and within, whose "rows", "local_rows" and "y" the new tasks
// share rather than form again.
extern "C" SEXP osmirR_osmirPairTasks(SEXP class_, SEXP classes, SEXP settings,
                                      SEXP weights, SEXP seeds, SEXP names,
                                      SEXP within, SEXP held, SEXP like);

// The compact layout of a k-class model from the job's fits of its pairs
// (in the order above) and the local rows of each pair's task (rows of
// `class`): "index" (every row that is a support vector of any pair, once,
// by class, then row), "coefs" and "gradients" (one row per index, one
// column per other class: a row of class c holds its values against class
// o in column o when o < c, in column o - 1 when o > c, 0 where it is no
// support vector of that pair; a fit with "row_gradients", the exact
// gradient of each of its rows, gives every index row of its two classes
// its gradient in its column), "nSV" (support vectors per class), "rho"
// (each pair's bias), "converged" (NA when any pair does not know, else
// whether every pair converged) and "kernel_evaluations" (their sum).
extern "C" SEXP osmirR_osmirPairLayout(SEXP fits, SEXP rows, SEXP class_,
                                       SEXP classes);

extern "C" SEXP osmirR_osmirTrainWrapper(
    SEXP x, SEXP y, SEXP gamma, SEXP cost, SEXP poly_degree,
    SEXP kernel_offset, SEXP optimizer_mode, SEXP kernel_code,
    SEXP selection_mode, SEXP termination_mode, SEXP stop_value,
    SEXP cache_mb, SEXP with_bias, SEXP epoch_count, SEXP tolerance,
    SEXP verbose);

#endif
