// Training entry over the driver's settings, training set and loop.
#include "rinterface/train_entry.h"

#include "driver/options.h"
#include "driver/train.h"
#include "driver/trainset.h"
#include "rinterface/glue.h"
#include "support/messages.h"

#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

char* convert(const std::string& text) {
  char* copy = new char[text.size() + 1];
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

namespace {

// The value as the output stream writes it by default: integers in
// decimal, doubles with six significant digits like %g.
template <class T>
std::string text_of(T value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// The text form of a non-finite number would depend on the platform and
// would not read back as the same value, so such settings end the call.
void require_finite(const char* name, double value) {
  if (std::isfinite(value)) return;
  const char* what = R_IsNA(value)      ? "NA"
                     : std::isnan(value) ? "NaN"
                     : value > 0         ? "Inf"
                                         : "-Inf";
  Rcpp::stop(std::string(name) + " must be a finite number, not " + what);
}

// The label rounded half away from zero. One that is no number or lies
// beyond the int range becomes 0, which the solver rejects like any other
// label that is not +1 or -1.
int rounded_label(double value) {
  double rounded = std::round(value);
  if (!(rounded >= INT_MIN && rounded <= INT_MAX)) return 0;
  return static_cast<int>(rounded);
}

// What the model is read from after a training: the examples, their
// labels, coefficients and gradients, and the least coefficient kept.
struct trained_rows {
  int m = 0;
  osmir_sparsevector_s* const* rows = nullptr;
  const int* labels = nullptr;
  std::size_t label_count = 0;
  const growable<double>* alpha = nullptr;
  const growable<double>* gradient = nullptr;
  double alpha_tol = 0.0;
};

// The process-wide training set and results.
trained_rows trained_globals() {
  trained_rows r;
  r.m = m;
  r.rows = X.data();
  r.labels = Y.data();
  r.label_count = Y.size();
  r.alpha = &alpha;
  r.gradient = &gradient;
  r.alpha_tol = alpha_tol;
  return r;
}

trained_rows trained_record(const training& t) {
  trained_rows r;
  r.m = t.kernel.m;
  r.rows = t.kernel.rows;
  r.labels = t.labels;
  r.label_count = t.label_count;
  r.alpha = &t.alpha;
  r.gradient = &t.gradient;
  r.alpha_tol = t.alpha_tol;
  return r;
}

// Calls visit(k, i, a) for the k-th training row i that count_svs
// counted, with its coefficient a: first those labelled above 0, then the
// others, each in training order. count stops the walk, so odd labels or
// coefficients can never overflow the caller's results.
template <class Visit>
void for_each_support_vector(const trained_rows& r, int count, Visit visit) {
  const int rows = std::min(
      r.m, static_cast<int>(std::min(r.alpha->size(), r.label_count)));
  int k = 0;
  for (int group = 0; group < 2; group++) {
    const bool positives = group == 0;
    for (int i = 0; i < rows && k < count; i++) {
      if ((r.labels[i] > 0) != positives) continue;
      const double a = (*r.alpha)[i];
      if (!is_support_vector(a, r.labels[i], r.alpha_tol)) continue;
      visit(k, i, a);
      k++;
    }
  }
}

// The solver's gradient of training row i (0 past its gradients).
double row_gradient(const trained_rows& r, int i) {
  return i < static_cast<int>(r.gradient->size()) ? (*r.gradient)[i] : 0.0;
}

// Row k of sv takes the k-th support vector; rows and gradients, when
// given, receive the 1-based training row and the solver's gradient of
// each.
void copy_support_vectors(const trained_rows& r, int count,
                          Rcpp::NumericMatrix& sv,
                          Rcpp::NumericVector& coefficients,
                          Rcpp::IntegerVector* rows_out = nullptr,
                          Rcpp::NumericVector* gradients_out = nullptr) {
  const std::size_t nsv = static_cast<std::size_t>(count);
  double* sv_elements = sv.begin();  // column-major
  for_each_support_vector(r, count, [&](int k, int i, double a) {
    coefficients[k] = a;
    if (rows_out) (*rows_out)[k] = i + 1;
    if (gradients_out) (*gradients_out)[k] = row_gradient(r, i);
    for (const osmir_sparsevector_pair_s* p = r.rows[i]->pairs; p;
         p = p->next) {
      sv_elements[static_cast<std::size_t>(k) +
                  static_cast<std::size_t>(p->index) * nsv] = p->data;
    }
  });
}

// The support vectors in compressed sparse row form, as the list "p", "j"
// (0-based columns) and "x", in the order of copy_support_vectors, with
// the training row and the gradient of each.
Rcpp::List sparse_support_vectors(const trained_rows& r, int count,
                                  Rcpp::NumericVector& coefficients,
                                  Rcpp::IntegerVector& rows_out,
                                  Rcpp::NumericVector& gradients_out) {
  Rcpp::IntegerVector offsets(static_cast<R_xlen_t>(count) + 1);
  R_xlen_t pairs = 0;
  for_each_support_vector(r, count, [&](int k, int i, double) {
    pairs += r.rows[i]->npairs;
    // An R index vector holds at most INT_MAX stored values.
    if (pairs > INT_MAX)
      Rcpp::stop("the support vectors hold more than 2^31 - 1 values");
    offsets[k + 1] = static_cast<int>(pairs);
  });
  Rcpp::IntegerVector columns(pairs);
  Rcpp::NumericVector values = zero_vector(pairs);
  for_each_support_vector(r, count, [&](int k, int i, double a) {
    coefficients[k] = a;
    rows_out[k] = i + 1;
    gradients_out[k] = row_gradient(r, i);
    R_xlen_t at = offsets[k];
    for (const osmir_sparsevector_pair_s* p = r.rows[i]->pairs; p;
         p = p->next) {
      columns[at] = p->index;
      values[at] = p->data;
      at++;
    }
  });
  return Rcpp::List::create(Rcpp::Named("p") = offsets,
                            Rcpp::Named("j") = columns,
                            Rcpp::Named("x") = values);
}

// While a training of the model entries runs, the core's messages reach
// the R layer as it needs them: informational text is printed at once (the
// R layer no longer captures the console), warnings are kept for the
// result, which the R layer raises as R warnings, and an error ends the
// call with its own text as the R error's message. The training's message
// hook (report, with the console as its data) does it; the written entry
// keeps the process-wide procedure, which prints everything and raises the
// bare "error.".
class model_console {
 public:
  Rcpp::CharacterVector warnings() const {
    return Rcpp::CharacterVector(warnings_.begin(), warnings_.end());
  }

  static void report(osmir_message_t level, const char* format,
                     va_list args, void* data) {
    std::string text = osmir_message_text(format, args);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    if (level == OSMIR_ERROR) throw std::runtime_error(text);
    if (level == OSMIR_WARNING) {
      static_cast<model_console*>(data)->warnings_.push_back(text);
      return;
    }
    if (static_cast<int>(level) <= osmir_message_level) {
      text += '\n';
      Rcpp::Rcout << text << std::flush;
    }
  }

 private:
  std::vector<std::string> warnings_;
};

const char* phase_name(training_phase phase);

// The progress hook of listen_to_progress; data is the R function.
void report_progress_to_r(const training_progress& progress, void* data) {
  // The value is dropped (is.null keeps a returned condition object from
  // reading as a failure).
  Rcpp::Function function(static_cast<SEXP>(data));
  Rcpp::Language call(
      "is.null",
      Rcpp::Language(function, progress.offered, progress.to_offer,
                     progress.expansion, phase_name(progress.phase)));
  PutRNGstate();
  try {
    Rcpp::Rcpp_eval(call, R_BaseEnv);
  } catch (Rcpp::eval_error& e) {
    GetRNGstate();
    std::string text = e.what();
    const std::string prefix = "Evaluation error: ";
    if (text.compare(0, prefix.size(), prefix) == 0)
      text.erase(0, prefix.size());
    while (!text.empty() && (text.back() == '.' || text.back() == ' '))
      text.pop_back();
    throw std::runtime_error("the progress function failed: " + text);
  } catch (...) {
    GetRNGstate();
    throw;
  }
  GetRNGstate();
}

const char* phase_name(training_phase phase) {
  switch (phase) {
    case training_phase::pass: return "pass";
    case training_phase::finishing: return "finishing";
    case training_phase::done: return "done";
  }
  return "done";
}

// While a training runs, an R function (not NULL) hears of its progress:
// it is called as f(offered, to_offer, expansion, phase) on the main
// thread, R's random-number state written out before and read back after,
// so that a function that draws shares the training's stream. An error in
// it ends the training with its message; an interrupt in it interrupts the
// training. Either unwinds as a C++ exception, so the run is released. The
// function may itself train or predict: a training keeps its state in its
// own record.
void listen_to_progress(training& t, SEXP function) {
  if (function == R_NilValue) return;
  t.progress = &report_progress_to_r;
  t.progress_data = function;
}

// NULL or a function, as the progress argument must be.
SEXP progress_argument(SEXP x) {
  if (x == R_NilValue || Rf_isFunction(x)) return x;
  throw std::invalid_argument(
      std::string("progress must be NULL or a function, not an object of "
                  "type ") + Rf_type2char(TYPEOF(x)));
}

// The coefficients a continued training starts from, one per training row:
// each must be finite, 0 or of its label's sign, and within its class's
// bound, which rounding of the stored cost may exceed by a hair (such a
// coefficient is set to the bound).
void set_warm_start(training& t, const Rcpp::NumericVector& start,
                    const Rcpp::NumericVector& start_gradient, int n,
                    double cp, double cn) {
  growable<double>& warm_start = t.warm_start;
  const int* Y = t.labels;
  if (start.size() != n)
    Rcpp::stop("start must hold one coefficient per row of x (" +
               counted(n, "row", "rows") + "), not " +
               counted(start.size(), "value", "values"));
  warm_start.assign(start.begin(), start.end());
  for (int i = 0; i < n; i++) {
    double& a = warm_start[i];
    if (a == 0) continue;
    const std::string row = "start coefficient " + std::to_string(i + 1);
    if (!std::isfinite(a)) Rcpp::stop(row + " is not a finite number");
    if ((a > 0) != (Y[i] > 0))
      Rcpp::stop(row + " does not have the sign of its row's label");
    const double bound = a > 0 ? cp : cn;
    if (std::fabs(a) > bound * (1 + 1e-9))
      Rcpp::stop(row + " exceeds its class's bound " + text_of(bound));
    if (std::fabs(a) > bound) a = a > 0 ? bound : -bound;
  }
  // Gradients, when given, are taken as they are for the rows that start
  // with a coefficient; an empty vector has them computed.
  if (start_gradient.size() == 0) return;
  if (start_gradient.size() != n)
    Rcpp::stop("start_gradient must be empty or hold one gradient per row of x (" +
               counted(n, "row", "rows") + "), not " +
               counted(start_gradient.size(), "value", "values"));
  for (int i = 0; i < n; i++) {
    if (warm_start[i] != 0 && !std::isfinite(start_gradient[i]))
      Rcpp::stop("start gradient " + std::to_string(i + 1) +
                 " is not a finite number");
  }
  t.warm_gradient.assign(start_gradient.begin(), start_gradient.end());
}

// The checks both trainings make before anything of the core is touched.
void check_training_arguments(int n, R_xlen_t labels, double gamma,
                              double cost, double poly_degree,
                              double kernel_offset, double stop_value,
                              double tolerance, double weight_negative,
                              double weight_positive, int threads) {
  if (labels < n) {
    Rcpp::stop("y has " + counted(labels, "label", "labels") +
               " but x has " + counted(n, "row", "rows"));
  }
  require_finite("gamma", gamma);
  require_finite("cost", cost);
  require_finite("poly_degree", poly_degree);
  require_finite("kernel_offset", kernel_offset);
  require_finite("stop_value", stop_value);
  require_finite("tolerance", tolerance);
  // The finishing steps while the gap exceeds the tolerance; a gap of 0 or
  // less can never be reached.
  if (!(tolerance > 0)) {
    Rcpp::stop("tolerance must be a positive number, not " +
               text_of(tolerance));
  }

  // A class's cost is cost times its weight (the driver's -w factors).
  for (double weight : {weight_negative, weight_positive}) {
    if (!(std::isfinite(weight) && weight > 0))
      Rcpp::stop("class weights must be positive finite numbers, not " +
                 text_of(weight));
  }

  // Threads share out kernel rows and the check of every example; the
  // model is the same for every count.
  if (threads == NA_INTEGER || threads < 1) {
    Rcpp::stop("threads must be a whole number of at least 1, not " +
               (threads == NA_INTEGER ? std::string("NA") : text_of(threads)));
  }
}

// The written training: resets the driver, sets its settings through the
// option parser, loads the rows into the process-wide training set and
// trains over it (train_online copies that state into a record and its
// results back out), then reads the model from the process-wide results.
Rcpp::List train_written(const Rcpp::NumericMatrix& matrix,
                         Rcpp::NumericVector y, double gamma, double cost,
                         double poly_degree, double kernel_offset,
                         int optimizer_mode, int kernel_code,
                         int selection_mode, int termination_mode,
                         double stop_value, int cache_mb, int with_bias,
                         int epoch_count, double tolerance, bool verbose) {
  const data_rows x(matrix);
  const int n = x.nrow();
  const int d = x.ncol();
  check_training_arguments(n, y.size(), gamma, cost, poly_degree,
                           kernel_offset, stop_value, tolerance, 1.0, 1.0, 1);

  resetVars();

  std::vector<std::string> words = {
      "osmir",
      "-o", text_of(optimizer_mode),
      "-t", text_of(kernel_code),
      "-s", text_of(selection_mode),
      "-T", text_of(termination_mode),
      "-l", text_of(stop_value),
      "-g", text_of(gamma),
      "-c", text_of(cost),
      "-d", text_of(poly_degree),
      "-r", text_of(kernel_offset),
      "-m", text_of(cache_mb),
      "-b", text_of(with_bias),
      "-e", text_of(tolerance),
      "-p", text_of(epoch_count)};
  std::vector<std::unique_ptr<char[]>> copies;
  std::vector<char*> argv;
  copies.reserve(words.size());
  argv.reserve(words.size());
  for (const std::string& word : words) {
    copies.emplace_back(convert(word));
    argv.push_back(copies.back().get());
  }

  // Flushed, so that a console behind a pipe shows it while training runs.
  if (verbose) Rcpp::Rcout << "Parameters:\n" << std::flush;

  char input_file_name[1024];
  char model_file_name[1024];
  std::strcpy(input_file_name, "dummy");
  std::strcpy(model_file_name, "dummy");
  osmir_parse_command_line(static_cast<int>(argv.size()), argv.data(),
                           input_file_name, model_file_name);
  argv.clear();
  copies.clear();

  m = 0;
  sparse_rows_owner rows(X, x_square);
  x.append_to(n, X);
  max_index = d;
  adapt_data(n);

  Y.resize(static_cast<std::size_t>(y.size()));
  for (R_xlen_t k = 0; k < y.size(); k++) Y[k] = rounded_label(y[k]);
  m = n;

  train_online(model_file_name, input_file_name);

  if (verbose) Rcpp::Rcout << count_svs() << " support vectors found.\n";

  const int nsv = count_svs();
  Rcpp::NumericVector coefficients = zero_vector(nsv);
  Rcpp::NumericMatrix sv = zero_matrix(nsv, d);
  copy_support_vectors(trained_globals(), nsv, sv, coefficients);

  rows.release();
  rows.keep_norms();  // the kernel data of the run stay until the next reset
  return Rcpp::List::create(Rcpp::Named("SV") = sv,
                            Rcpp::Named("alpha") = coefficients,
                            Rcpp::Named("bias") = b0);
}

// A real setting as the option parser reads back the text the written
// entry gives it: six significant digits. The model entries round alike,
// so that their models are those they always were.
double as_written(double value) { return std::atof(text_of(value).c_str()); }

// The training of the model entries, in a record of its own: every
// example is checked after the finishing (finish_all), and more of the
// run comes back; with sparse_sv the support vectors come back in
// compressed sparse row form. start, when given, holds a warm start (see
// set_warm_start). Nothing process-wide is touched.
Rcpp::List train(const data_rows& x, Rcpp::NumericVector y, double gamma,
                 double cost, double poly_degree, double kernel_offset,
                 int optimizer_mode, int kernel_code, int selection_mode,
                 int termination_mode, double stop_value, int cache_mb,
                 int with_bias, int epoch_count, double tolerance,
                 bool verbose, bool finish_all, double weight_negative,
                 double weight_positive, bool online,
                 const Rcpp::NumericVector* start,
                 const Rcpp::NumericVector* start_gradient, int threads,
                 bool sparse_sv, SEXP progress) {
  const int n = x.nrow();
  const int d = x.ncol();
  check_training_arguments(n, y.size(), gamma, cost, poly_degree,
                           kernel_offset, stop_value, tolerance,
                           weight_negative, weight_positive, threads);

  training t;
  training_settings& s = t.settings;
  s.finish = optimizer_mode;
  s.kernel = kernel_code;
  s.selection = selection_mode;
  s.stop = termination_mode;
  s.stop_value = as_written(stop_value);
  s.gamma = as_written(gamma);
  s.cost = as_written(cost);
  s.degree = as_written(poly_degree);
  s.coef0 = as_written(kernel_offset);
  s.cachesize = cache_mb;
  s.bias = with_bias;
  s.tolerance = as_written(tolerance);
  s.epochs = epoch_count;
  if (weight_negative != 1.0 || weight_positive != 1.0) {
    s.weight_positive = as_written(weight_positive);
    s.weight_negative = as_written(weight_negative);
  }
  s.finish_all = finish_all;
  s.threads = threads;
  s.online = online;
  if (s.gamma == -1.0) s.gamma = 1.0 / static_cast<double>(d);
  t.stop_list.assign(1, s.stop_value);

  model_console console;
  t.messages = &model_console::report;
  t.message_data = &console;
  listen_to_progress(t, progress);

  // Flushed, so that a console behind a pipe shows it while training runs.
  if (verbose) Rcpp::Rcout << "Parameters:\n" << std::flush;

  growable<osmir_sparsevector_s*> examples;
  growable<double> norms;
  sparse_rows_owner rows(examples, norms);
  x.append_to(n, examples);
  if (s.kernel == 2) {
    norms.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++)
      norms[i] = osmir_sparsevector_dot_product(examples[i], examples[i]);
  }
  std::vector<int> labels(static_cast<std::size_t>(y.size()));
  for (R_xlen_t k = 0; k < y.size(); k++) labels[k] = rounded_label(y[k]);

  t.kernel.rows = examples.data();
  t.kernel.m = n;
  t.kernel.held = examples.size();
  t.kernel.norms = norms.data();
  t.labels = labels.data();
  t.label_count = labels.size();
  if (start)
    set_warm_start(t, *start,
                   start_gradient ? *start_gradient : Rcpp::NumericVector(), n,
                   s.cost * s.weight_positive, s.cost * s.weight_negative);

  train(t);

  const int nsv = count_svs(t);
  if (verbose) Rcpp::Rcout << nsv << " support vectors found.\n";
  const trained_rows trained = trained_record(t);
  Rcpp::NumericVector coefficients = zero_vector(nsv);
  Rcpp::IntegerVector sv_rows(nsv);
  Rcpp::NumericVector sv_gradients = zero_vector(nsv);
  SEXP sv_value;
  Rcpp::NumericMatrix sv;
  Rcpp::List sv_parts;
  if (sparse_sv) {
    sv_parts = sparse_support_vectors(trained, nsv, coefficients, sv_rows,
                                      sv_gradients);
    sv_value = sv_parts;
  } else {
    sv = zero_matrix(nsv, d);
    copy_support_vectors(trained, nsv, sv, coefficients, &sv_rows,
                         &sv_gradients);
    sv_value = sv;
  }

  Rcpp::NumericVector online_values;
  if (online)
    online_values = Rcpp::NumericVector(t.online_decisions.begin(),
                                        t.online_decisions.end());
  return Rcpp::List::create(
      Rcpp::Named("SV") = sv_value, Rcpp::Named("alpha") = coefficients,
      Rcpp::Named("bias") = t.rho, Rcpp::Named("index") = sv_rows,
      Rcpp::Named("converged") = t.converged,
      Rcpp::Named("rounds") = t.rounds,
      Rcpp::Named("warnings") = console.warnings(),
      Rcpp::Named("online") = online_values,
      Rcpp::Named("gradient") = sv_gradients,
      Rcpp::Named("kcalcs") = static_cast<double>(t.kernel_evaluations));
}

// The model entries' training of dense (sparse_sv false) or compressed
// rows: the class weights of the -1 and the +1 class, and a warm start
// when start is given.
Rcpp::List train_model(const data_rows& x, Rcpp::NumericVector y,
                       double gamma, double cost, double degree, double coef0,
                       int finish, int kernel, int selection, int stop,
                       double stop_value, int cachesize, int bias, int epochs,
                       double tolerance, bool verbose, bool finish_all,
                       const Rcpp::NumericVector& weights, bool online,
                       const Rcpp::NumericVector* start,
                       const Rcpp::NumericVector* start_gradient, int threads,
                       bool sparse_sv, SEXP progress) {
  if (weights.size() != 2) {
    Rcpp::stop("weights must hold two numbers (the -1 class, then the +1 "
               "class), not " + counted(weights.size(), "number", "numbers"));
  }
  return train(x, y, gamma, cost, degree, coef0, finish, kernel, selection,
               stop, stop_value, cachesize, bias, epochs, tolerance, verbose,
               finish_all, weights[0], weights[1], online, start,
               start_gradient, threads, sparse_sv, progress);
}

}  // namespace

Rcpp::List osmirTrainWrapper(Rcpp::NumericMatrix x, Rcpp::NumericVector y,
                             double gamma, double cost, double poly_degree,
                             double kernel_offset, int optimizer_mode,
                             int kernel_code, int selection_mode,
                             int termination_mode, double stop_value,
                             int cache_mb, int with_bias, int epoch_count,
                             double tolerance, bool verbose) {
  return train_written(x, y, gamma, cost, poly_degree, kernel_offset,
                       optimizer_mode, kernel_code, selection_mode,
                       termination_mode, stop_value, cache_mb, with_bias,
                       epoch_count, tolerance, verbose);
}

namespace {

// Converts the arguments from the last to the first and runs the written
// training inside the entry frame.
SEXP run_train_entry(SEXP x, SEXP y, SEXP gamma, SEXP cost, SEXP poly_degree,
                     SEXP kernel_offset, SEXP optimizer_mode,
                     SEXP kernel_code, SEXP selection_mode,
                     SEXP termination_mode, SEXP stop_value, SEXP cache_mb,
                     SEXP with_bias, SEXP epoch_count, SEXP tolerance,
                     SEXP verbose) {
  auto body = [=]() -> SEXP {
    bool verbose_ = flag_argument(verbose);
    double tolerance_ = double_argument(tolerance);
    int epoch_count_ = int_argument(epoch_count);
    int with_bias_ = int_argument(with_bias);
    int cache_mb_ = int_argument(cache_mb);
    double stop_value_ = double_argument(stop_value);
    int termination_mode_ = int_argument(termination_mode);
    int selection_mode_ = int_argument(selection_mode);
    int kernel_code_ = int_argument(kernel_code);
    int optimizer_mode_ = int_argument(optimizer_mode);
    double kernel_offset_ = double_argument(kernel_offset);
    double poly_degree_ = double_argument(poly_degree);
    double cost_ = double_argument(cost);
    double gamma_ = double_argument(gamma);
    Rcpp::NumericVector y_ = vector_argument(y);
    Rcpp::NumericMatrix x_ = matrix_argument(x);
    return train_written(x_, y_, gamma_, cost_, poly_degree_, kernel_offset_,
                         optimizer_mode_, kernel_code_, selection_mode_,
                         termination_mode_, stop_value_, cache_mb_,
                         with_bias_, epoch_count_, tolerance_, verbose_);
  };
  return run_entry(body);
}

}  // namespace

extern "C" SEXP osmirR_osmirTrainWrapper(
    SEXP x, SEXP y, SEXP gamma, SEXP cost, SEXP poly_degree,
    SEXP kernel_offset, SEXP optimizer_mode, SEXP kernel_code,
    SEXP selection_mode, SEXP termination_mode, SEXP stop_value,
    SEXP cache_mb, SEXP with_bias, SEXP epoch_count, SEXP tolerance,
    SEXP verbose) {
  return run_train_entry(x, y, gamma, cost, poly_degree, kernel_offset,
                         optimizer_mode, kernel_code, selection_mode,
                         termination_mode, stop_value, cache_mb, with_bias,
                         epoch_count, tolerance, verbose);
}

namespace {

// The names of the named entry's settings, in the order they are read.
const char* const setting_names[] = {
    "kernel",   "gamma",     "degree",    "coef0",      "cost",
    "weights",  "finish",    "finish_all", "selection", "stop",
    "stop_value", "cachesize", "bias",    "epochs",     "tolerance",
    "threads",  "verbose",   "online",    "progress"};

// The settings list by name: every name above exactly once, no other.
// Unknown, missing and repeated names end the call with an error that
// names them all.
class named_settings {
 public:
  explicit named_settings(SEXP list) {
    if (TYPEOF(list) != VECSXP)
      throw std::invalid_argument(
          std::string("settings must be a named list, not an object of "
                      "type ") + Rf_type2char(TYPEOF(list)));
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    const R_xlen_t n = Rf_xlength(list);
    std::vector<std::string> unknown, repeated, missing;
    for (const char* name : setting_names) values_[name] = nullptr;
    for (R_xlen_t k = 0; k < n; k++) {
      const std::string name =
          names == R_NilValue ? std::string() : CHAR(STRING_ELT(names, k));
      auto found = values_.find(name);
      if (found == values_.end())
        unknown.push_back(name.empty() ? "(unnamed)" : name);
      else if (found->second)
        repeated.push_back(name);
      else
        found->second = VECTOR_ELT(list, k);
    }
    for (const char* name : setting_names)
      if (!values_[name]) missing.push_back(name);
    std::string problem;
    auto say = [&](const char* what, const std::vector<std::string>& names_) {
      if (names_.empty()) return;
      if (!problem.empty()) problem += "; ";
      problem += what;
      for (std::size_t k = 0; k < names_.size(); k++)
        problem += (k ? ", " : " ") + names_[k];
    };
    say("unknown settings:", unknown);
    say("settings given twice:", repeated);
    say("missing settings:", missing);
    if (!problem.empty()) throw std::invalid_argument(problem);
  }

  SEXP operator[](const char* name) const { return values_.at(name); }

  // A conversion of one setting; its error names the setting.
  template <class Convert>
  auto get(const char* name, Convert convert) const
      -> decltype(convert(SEXP())) {
    try {
      return convert(values_.at(name));
    } catch (std::exception& e) {
      throw std::invalid_argument(std::string("setting `") + name +
                                  "`: " + e.what());
    }
  }

 private:
  std::map<std::string, SEXP> values_;
};

// x of the named entry: a numeric matrix, or a list holding the offsets
// "p", the 0-based columns "j", the values "x" and the dimensions "dim" of
// its rows in compressed form.
bool is_compressed(SEXP x) {
  return TYPEOF(x) == VECSXP && !Rf_isNull(Rf_getAttrib(x, R_NamesSymbol));
}

SEXP list_element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(list); k++)
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0)
      return VECTOR_ELT(list, k);
  throw std::invalid_argument(std::string("x in compressed form lacks \"") +
                              name + "\"");
}

SEXP run_named_train_entry(SEXP x, SEXP y, SEXP settings, SEXP start) {
  auto body = [=]() -> SEXP {
    const named_settings s(settings);
    SEXP progress = s.get("progress", progress_argument);
    const bool online = s.get("online", flag_argument);
    const bool verbose = s.get("verbose", flag_argument);
    const int threads = s.get("threads", int_argument);
    const double tolerance = s.get("tolerance", double_argument);
    const int epochs = s.get("epochs", int_argument);
    const int bias = s.get("bias", flag_argument) ? 1 : 0;
    const int cachesize = s.get("cachesize", int_argument);
    const double stop_value = s.get("stop_value", double_argument);
    const int stop = s.get("stop", int_argument);
    const int selection = s.get("selection", int_argument);
    const bool finish_all = s.get("finish_all", flag_argument);
    const int finish = s.get("finish", flag_argument) ? 1 : 0;
    const Rcpp::NumericVector weights = s.get("weights", vector_argument);
    const double cost = s.get("cost", double_argument);
    const double coef0 = s.get("coef0", double_argument);
    const double degree = s.get("degree", double_argument);
    const double gamma = s.get("gamma", double_argument);
    const int kernel = s.get("kernel", int_argument);

    Rcpp::NumericVector start_alpha, start_gradient;
    const bool warm = start != R_NilValue;
    if (warm) {
      if (TYPEOF(start) != VECSXP)
        throw std::invalid_argument(
            "start must be NULL or a list of \"alpha\" and \"gradient\"");
      Rcpp::List parts(start);
      if (!parts.containsElementNamed("alpha") ||
          !parts.containsElementNamed("gradient"))
        throw std::invalid_argument(
            "start must be NULL or a list of \"alpha\" and \"gradient\"");
      start_alpha = vector_argument(parts["alpha"]);
      start_gradient = vector_argument(parts["gradient"]);
    }
    Rcpp::NumericVector y_ = vector_argument(y);
    if (is_compressed(x)) {
      const Rcpp::NumericVector dim = vector_argument(list_element(x, "dim"));
      if (dim.size() != 2)
        throw std::invalid_argument(
            "x in compressed form needs two dimensions, not " +
            counted(dim.size(), "value", "values"));
      const double columns = dim[1];
      const int ncol = std::isfinite(columns) && columns >= 0 &&
                               columns <= static_cast<double>(INT_MAX)
                           ? static_cast<int>(columns)
                           : NA_INTEGER;
      const csr_matrix rows =
          csr_argument(list_element(x, "p"), list_element(x, "j"),
                       list_element(x, "x"), ncol, "x");
      return train_model(data_rows(rows), y_, gamma, cost, degree, coef0,
                         finish, kernel, selection, stop, stop_value,
                         cachesize, bias, epochs, tolerance, verbose,
                         finish_all, weights, online,
                         warm ? &start_alpha : nullptr,
                         warm ? &start_gradient : nullptr, threads, true,
                         progress);
    }
    Rcpp::NumericMatrix matrix = matrix_argument(x);
    return train_model(data_rows(matrix), y_, gamma, cost, degree, coef0,
                       finish, kernel, selection, stop, stop_value, cachesize,
                       bias, epochs, tolerance, verbose, finish_all, weights,
                       online, warm ? &start_alpha : nullptr,
                       warm ? &start_gradient : nullptr, threads, false,
                       progress);
  };
  return run_entry(body);
}

}  // namespace

extern "C" SEXP osmirR_osmirTrain(SEXP x, SEXP y, SEXP settings, SEXP start) {
  return run_named_train_entry(x, y, settings, start);
}
