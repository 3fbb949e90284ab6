// Training entry over the driver's settings, training set and loop.
#include "rinterface/train_entry.h"

#include "driver/options.h"
#include "driver/predict.h"
#include "driver/train.h"
#include "driver/trainset.h"
#include "rinterface/glue.h"
#include "support/fork.h"
#include "support/messages.h"
#include "support/tasks.h"

#include <Rcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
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
  osmir_sparsevector_s* const* rows = nullptr;  // or null, and then:
  const double* const* dense = nullptr;         // rows in the dense layout
  int columns = 0;                              // of the data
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
  r.dense = t.kernel.dense_rows;
  r.labels = t.labels;
  r.label_count = t.label_count;
  r.alpha = &t.alpha;
  r.gradient = &t.gradient;
  r.alpha_tol = t.alpha_tol;
  return r;
}

// Calls visit(k, i, a) for the k-th training row i that count_svs
// counted, with its coefficient a: first those labelled above 0, then the
// others (with negatives_first the other way round), each in training
// order. count stops the walk, so odd labels or coefficients can never
// overflow the caller's results.
template <class Visit>
void for_each_support_vector(const trained_rows& r, int count, Visit visit,
                             bool negatives_first = false) {
  const int rows = std::min(
      r.m, static_cast<int>(std::min(r.alpha->size(), r.label_count)));
  int k = 0;
  for (int group = 0; group < 2; group++) {
    const bool positives = (group == 0) != negatives_first;
    for (int i = 0; i < rows && k < count; i++) {
      if ((r.labels[i] > 0) != positives) continue;
      const double a = (*r.alpha)[i];
      if (!is_support_vector(a, r.labels[i], r.alpha_tol)) continue;
      visit(k, i, a);
      k++;
    }
  }
}

// Calls visit(index, value) for every value of training row i that its
// sparse vector holds, in column order: from a dense row, every value not
// equal to 0.
template <class Visit>
void for_each_value(const trained_rows& r, int i, Visit visit) {
  if (r.rows) {
    for (const osmir_sparsevector_pair_s* p = r.rows[i]->pairs; p; p = p->next)
      visit(p->index, p->data);
    return;
  }
  const double* row = r.dense[i];
  for (int j = 0; j < r.columns; j++)
    if (row[j] != 0.0) visit(j, row[j]);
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
    for_each_value(r, i, [&](int index, double value) {
      sv_elements[static_cast<std::size_t>(k) +
                  static_cast<std::size_t>(index) * nsv] = value;
    });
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
    for_each_value(r, i, [&](int, double) { pairs++; });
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
    for_each_value(r, i, [&](int index, double value) {
      columns[at] = index;
      values[at] = value;
      at++;
    });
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
      model_console* console = static_cast<model_console*>(data);
      if (console->hold_)
        console->held_ += text;
      else
        Rcpp::Rcout << text << std::flush;
    }
  }

  // A training off the main thread keeps its text for the main thread,
  // which prints it with print_held.
  void hold() { hold_ = true; }
  void print_held() {
    if (!held_.empty()) Rcpp::Rcout << held_ << std::flush;
    held_.clear();
  }

 private:
  std::vector<std::string> warnings_;
  bool hold_ = false;
  std::string held_;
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
                    double cp, double cn, int exact = 0) {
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
  // with a coefficient, and for the first `exact` rows as exact ones; an
  // empty vector has them computed.
  if (exact < 0 || exact > n)
    Rcpp::stop("start$exact must count rows of x, from 0 to " +
               std::to_string(n) + ", not " + std::to_string(exact));
  if (start_gradient.size() == 0) {
    if (exact > 0)
      Rcpp::stop("start$exact counts rows with exact gradients, but "
                 "start_gradient is empty");
    return;
  }
  if (start_gradient.size() != n)
    Rcpp::stop("start_gradient must be empty or hold one gradient per row of x (" +
               counted(n, "row", "rows") + "), not " +
               counted(start_gradient.size(), "value", "values"));
  for (int i = 0; i < n; i++) {
    if ((i < exact || warm_start[i] != 0) && !std::isfinite(start_gradient[i]))
      Rcpp::stop("start gradient " + std::to_string(i + 1) +
                 " is not a finite number");
  }
  t.warm_gradient.assign(start_gradient.begin(), start_gradient.end());
  t.warm_exact = exact;
}

// A continued regression starts from one coefficient beta per training row
// (finite, |beta| at most the cost, which rounding may exceed by a hair):
// a positive one on the row's upper example, a negative one on its lower.
// Their gradients are computed.
void set_regression_start(training& t, const Rcpp::NumericVector& start, int n,
                          double cost) {
  if (start.size() != n)
    Rcpp::stop("start must hold one coefficient per row of x (" +
               counted(n, "row", "rows") + "), not " +
               counted(start.size(), "value", "values"));
  t.warm_start.assign(2 * static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; i++) {
    const double a = start[i];
    if (a == 0) continue;
    const std::string row = "start coefficient " + std::to_string(i + 1);
    if (!std::isfinite(a)) Rcpp::stop(row + " is not a finite number");
    if (std::fabs(a) > cost * (1 + 1e-9))
      Rcpp::stop(row + " exceeds the bound " + text_of(cost));
    const double held = std::min(cost, std::fabs(a));
    if (a > 0)
      t.warm_start[i] = held;
    else
      t.warm_start[i + n] = -held;
  }
  t.warm_gradient.clear();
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
  trained_rows trained = trained_globals();
  trained.columns = d;
  copy_support_vectors(trained, nsv, sv, coefficients);

  rows.release();
  rows.keep_norms();  // the kernel data of the run stay until the next reset
  return Rcpp::List::create(Rcpp::Named("SV") = sv,
                            Rcpp::Named("alpha") = coefficients,
                            Rcpp::Named("bias") = b0);
}

// A real setting as the option parser reads back the text the written
// entry gives it: six significant digits. The model entries round alike,
// so that their models are those they always were.
// The stream's default form of a double is printf's %g with six digits;
// snprintf writes it without building a stream for every setting of every
// task of a job.
double as_written(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%g", value);
  return std::atof(text);
}

// The settings of a training of the model entries, as read by name.
struct model_arguments {
  double gamma = 1, cost = 1, degree = 3, coef0 = 0, stop_value = 1e8,
         tolerance = 0.001, weight_negative = 1, weight_positive = 1;
  int finish = 1, kernel = 2, selection = 0, stop = 3, cachesize = 256,
      bias = 1, epochs = 1, threads = 1;
  bool verbose = false, finish_all = true, online = false;
  SEXP progress = R_NilValue;
  bool live = false;  // keep the training alive for its continuation
  int check_batch = 0;  // most violators a round of the check offers
  // The problem: 0 classification, 1 regression with the tube's width
  // epsilon, 2 one class with the share nu.
  int job = 0;
  double epsilon = 0.1, nu = 0.5;
};

// A training of the model entries in a record of its own, with what the
// record borrows: the pointers to its rows (rows built for it, or rows a
// job shares among its trainings), their norms, its labels and its console.
struct model_training {
  training t;
  std::vector<osmir_sparsevector_s*> rows;  // or, rows of a dense block:
  std::vector<const double*> dense_rows;
  growable<double> norms;
  std::vector<int> labels;
  std::vector<double> linear;  // the linear terms of a regression or one class
  model_console console;
  int columns = 0;
  bool online = false;
  int job = 0;
};

// A regression's rows enter twice: example i (label +1, bounds [0, C],
// linear term z_i - epsilon) and example i + n (label -1, bounds [-C, 0],
// z_i + epsilon), over the same row. A one class model's examples all have
// label +1, bounds [0, 1] and term 0, and it starts from the feasible point
// of its sum, nu n: the first floor(nu n) rows at 1, the next at the
// remainder.
void prepare_job(model_training& p, int n, const Rcpp::NumericVector& y,
                 const model_arguments& a) {
  training_settings& s = p.t.settings;
  p.job = a.job;
  if (a.job == 1) {
    if (!(std::isfinite(a.epsilon) && a.epsilon >= 0))
      Rcpp::stop("epsilon must be a finite number of at least 0, not " +
                 text_of(a.epsilon));
    for (int i = 0; i < n; i++)
      if (!std::isfinite(y[i]))
        Rcpp::stop("target " + std::to_string(i + 1) +
                   " is not a finite number");
    if (!p.rows.empty()) {
      p.rows.resize(2 * static_cast<std::size_t>(n));
      std::copy(p.rows.begin(), p.rows.begin() + n, p.rows.begin() + n);
    }
    if (!p.dense_rows.empty()) {
      p.dense_rows.resize(2 * static_cast<std::size_t>(n));
      std::copy(p.dense_rows.begin(), p.dense_rows.begin() + n,
                p.dense_rows.begin() + n);
    }
    p.labels.assign(static_cast<std::size_t>(n), 1);
    p.labels.resize(2 * static_cast<std::size_t>(n), -1);
    p.linear.resize(2 * static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) {
      p.linear[i] = y[i] - a.epsilon;
      p.linear[i + n] = y[i] + a.epsilon;
    }
    s.weight_positive = s.weight_negative = 1.0;
    s.bias = 1;
    p.t.twin = n;
    return;
  }
  if (!(a.nu > 0 && a.nu <= 1))
    Rcpp::stop("nu must be a number above 0 and at most 1, not " +
               text_of(a.nu));
  p.labels.assign(static_cast<std::size_t>(n), 1);
  p.linear.assign(static_cast<std::size_t>(n), 0.0);
  s.cost = s.weight_positive = s.weight_negative = 1.0;
  s.bias = 1;
  const double total = a.nu * n;
  const int whole = std::min(n, static_cast<int>(std::floor(total)));
  p.t.warm_start.assign(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < whole; i++) p.t.warm_start[i] = 1.0;
  if (whole < n) p.t.warm_start[whole] = total - whole;
  p.t.warm_gradient.clear();
}

// The n rows a training reads (n rows of d columns): sparse vectors, or
// rows of a dense block in the kernel's layout, dense_length values each.
struct example_rows {
  osmir_sparsevector_s* const* sparse = nullptr;
  const double* const* dense = nullptr;
  std::size_t dense_length = 0;
};

// The length of the kernel's dense rows for rows index[0 .. n - 1] of the
// block (rows 0 .. n - 1 where index is null), or 0 where the kernel would
// copy their sparse vectors packed: the block's rows then do not stand in
// for them.
std::size_t block_dense_length(const dense_row_block& block, const int* index,
                               int n) {
  std::size_t pairs = 0;
  int width = 0;
  for (int k = 0; k < n; k++) {
    const int r = index ? index[k] : k;
    pairs += static_cast<std::size_t>(block.pairs(r));
    width = std::max(width, block.size(r));
  }
  return dense_copy_fits(static_cast<std::size_t>(n), pairs, width)
             ? dense_copy_length(width)
             : 0;
}

// Sets up p to train on `rows` (n rows of d columns) with labels y: every
// example is checked after the finishing (finish_all), and more of the run
// comes back. start, when given, holds a warm start (see set_warm_start);
// norms, when given, the squared norm of each of the n rows (a job forms
// them once for the rows its tasks share). Reads R objects: main thread
// only. Nothing process-wide is touched.
void prepare_model_training(model_training& p, const example_rows& rows,
                            int n, int d,
                            const Rcpp::NumericVector& y,
                            const model_arguments& a,
                            const Rcpp::NumericVector* start,
                            const Rcpp::NumericVector* start_gradient,
                            const double* norms = nullptr,
                            int exact_rows = 0) {
  check_training_arguments(n, y.size(), a.gamma, a.cost, a.degree, a.coef0,
                           a.stop_value, a.tolerance, a.weight_negative,
                           a.weight_positive, a.threads);
  training& t = p.t;
  training_settings& s = t.settings;
  s.finish = a.finish;
  s.kernel = a.kernel;
  s.selection = a.selection;
  s.stop = a.stop;
  s.stop_value = as_written(a.stop_value);
  s.gamma = as_written(a.gamma);
  s.cost = as_written(a.cost);
  s.degree = as_written(a.degree);
  s.coef0 = as_written(a.coef0);
  s.cachesize = a.cachesize;
  s.bias = a.bias;
  s.tolerance = as_written(a.tolerance);
  s.epochs = a.epochs;
  if (a.weight_negative != 1.0 || a.weight_positive != 1.0) {
    s.weight_positive = as_written(a.weight_positive);
    s.weight_negative = as_written(a.weight_negative);
  }
  s.finish_all = a.finish_all;
  s.check_batch = a.check_batch;
  // At most max_task_threads, one in a forked child.
  s.threads = usable_threads(a.threads);
  s.online = a.online;
  if (s.gamma == -1.0) s.gamma = 1.0 / static_cast<double>(d);
  // The byte budget is a signed 32-bit count; a larger size would wrap.
  if (s.cachesize > 2047)
    Rcpp::stop("cache size must be at most 2047 megabytes, not " +
               std::to_string(s.cachesize));
  t.stop_list.assign(1, s.stop_value);
  t.messages = &model_console::report;
  t.message_data = &p.console;

  if (rows.dense)
    p.dense_rows.assign(rows.dense, rows.dense + n);
  else
    p.rows.assign(rows.sparse, rows.sparse + n);
  if (a.job != 0) {
    prepare_job(p, n, y, a);
  } else {
    p.labels.resize(static_cast<std::size_t>(y.size()));
    for (R_xlen_t k = 0; k < y.size(); k++) p.labels[k] = rounded_label(y[k]);
  }
  const int examples =
      static_cast<int>(rows.dense ? p.dense_rows.size() : p.rows.size());
  if (s.kernel == 2) {
    // From a dense row, the sum of the squares of every value in column
    // order: the zeros add +0.0, so it is the sparse vector's sum.
    p.norms.resize(static_cast<std::size_t>(examples));
    // A regression's example i + n is row i again.
    for (int i = 0; i < examples; i++) {
      if (norms) {
        p.norms[i] = norms[i % n];
        continue;
      }
      if (!rows.dense) {
        p.norms[i] = osmir_sparsevector_dot_product(p.rows[i], p.rows[i]);
        continue;
      }
      const double* row = p.dense_rows[i];
      double sum = 0.0;
      for (std::size_t j = 0; j < rows.dense_length; j++)
        sum += row[j] * row[j];
      p.norms[i] = sum;
    }
  }
  p.columns = d;
  p.online = a.online;

  t.kernel.rows = rows.dense ? nullptr : p.rows.data();
  t.kernel.dense_rows = rows.dense ? p.dense_rows.data() : nullptr;
  t.kernel.dense_length = rows.dense ? rows.dense_length : 0;
  t.kernel.m = examples;
  t.kernel.held = static_cast<std::size_t>(examples);
  t.kernel.norms = p.norms.data();
  t.labels = p.labels.data();
  t.label_count = p.labels.size();
  t.linear = p.linear.empty() ? nullptr : p.linear.data();
  if (start && a.job == 1) {
    set_regression_start(t, *start, n, s.cost);
    return;
  }
  if (start)
    set_warm_start(t, *start,
                   start_gradient ? *start_gradient : Rcpp::NumericVector(), n,
                   s.cost * s.weight_positive, s.cost * s.weight_negative,
                   exact_rows);
}

// A live training in R: an external pointer tagged osmirR_live whose
// finalizer frees it. A model restored by readRDS() holds a null one.
SEXP live_tag() { return Rf_install("osmirR_live"); }

void release_live(SEXP pointer) {
  delete static_cast<live_training*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

SEXP live_pointer(std::unique_ptr<live_training> live) {
  if (!live) return R_NilValue;
  SEXP pointer = PROTECT(R_MakeExternalPtr(live.get(), live_tag(), R_NilValue));
  live.release();
  R_RegisterCFinalizerEx(pointer, release_live, TRUE);
  UNPROTECT(1);
  return pointer;
}

// The live training an external pointer holds, taken out of it (the
// pointer is null afterwards, so that no other copy of the model goes on
// from the same state); null for NULL or a null pointer.
std::unique_ptr<live_training> take_live(SEXP pointer) {
  if (pointer == R_NilValue) return nullptr;
  if (TYPEOF(pointer) != EXTPTRSXP || R_ExternalPtrTag(pointer) != live_tag())
    throw std::invalid_argument(
        "start$live must be NULL or the live training of a model");
  std::unique_ptr<live_training> live(
      static_cast<live_training*>(R_ExternalPtrAddr(pointer)));
  R_ClearExternalPtr(pointer);
  return live;
}

// A finished regression as a model of its rows: coefficient beta_i, the sum
// of row i's two, and as its gradient that of the one that is not 0 (the
// upper one's when both are), the label giving beta's sign.
void fold_regression(model_training& p) {
  training& t = p.t;
  const int n = t.kernel.m / 2;
  growable<double> beta(static_cast<std::size_t>(n)),
      gradient(static_cast<std::size_t>(n));
  for (int i = 0; i < n; i++) {
    const double upper = t.alpha[i], lower = t.alpha[i + n];
    beta[i] = upper + lower;
    gradient[i] = lower != 0 && upper == 0 ? t.gradient[i + n] : t.gradient[i];
  }
  p.labels.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; i++) p.labels[i] = beta[i] < 0 ? -1 : 1;
  t.alpha.swap(beta);
  t.gradient.swap(gradient);
  t.kernel.m = n;
  t.labels = p.labels.data();
  t.label_count = p.labels.size();
  p.job = 0;
}

// The model list of a finished training; with sparse_sv the support
// vectors come back in compressed sparse row form, without with_sv not at
// all (SV is NULL: a caller that has the rows takes them by index). Main
// thread only.
Rcpp::List model_result(model_training& p, bool sparse_sv, bool with_sv = true) {
  training& t = p.t;
  if (p.job == 1) fold_regression(p);
  const int nsv = count_svs(t);
  trained_rows trained = trained_record(t);
  trained.columns = p.columns;
  Rcpp::NumericVector coefficients = zero_vector(nsv);
  Rcpp::IntegerVector sv_rows(nsv);
  Rcpp::NumericVector sv_gradients = zero_vector(nsv);
  SEXP sv_value;
  Rcpp::NumericMatrix sv;
  Rcpp::List sv_parts;
  if (!with_sv) {
    for_each_support_vector(trained, nsv, [&](int k, int i, double a) {
      coefficients[k] = a;
      sv_rows[k] = i + 1;
      sv_gradients[k] = row_gradient(trained, i);
    });
    sv_value = R_NilValue;
  } else if (sparse_sv) {
    sv_parts = sparse_support_vectors(trained, nsv, coefficients, sv_rows,
                                      sv_gradients);
    sv_value = sv_parts;
  } else {
    sv = zero_matrix(nsv, p.columns);
    copy_support_vectors(trained, nsv, sv, coefficients, &sv_rows,
                         &sv_gradients);
    sv_value = sv;
  }

  Rcpp::NumericVector online_values;
  if (p.online)
    online_values = Rcpp::NumericVector(t.online_decisions.begin(),
                                        t.online_decisions.end());
  return Rcpp::List::create(
      Rcpp::Named("SV") = sv_value, Rcpp::Named("alpha") = coefficients,
      Rcpp::Named("bias") = t.rho, Rcpp::Named("index") = sv_rows,
      Rcpp::Named("converged") = t.converged,
      Rcpp::Named("rounds") = t.rounds,
      Rcpp::Named("warnings") = p.console.warnings(),
      Rcpp::Named("online") = online_values,
      Rcpp::Named("gradient") = sv_gradients,
      Rcpp::Named("kcalcs") = static_cast<double>(t.kernel_evaluations),
      Rcpp::Named("live") = live_pointer(std::move(t.kept)),
      Rcpp::Named("continued_live") = t.continued_live,
      Rcpp::Named("gradients_exact") = t.gradients_exact);
}

// One training of the named entry on rows x.
Rcpp::List train(const data_rows& x, const Rcpp::NumericVector& y,
                 const model_arguments& a, const Rcpp::NumericVector* start,
                 const Rcpp::NumericVector* start_gradient, bool sparse_sv,
                 SEXP live = R_NilValue, int exact_rows = 0) {
  const int n = x.nrow();
  if (y.size() < n) {
    Rcpp::stop("y has " + counted(y.size(), "label", "labels") +
               " but x has " + counted(n, "row", "rows"));
  }
  growable<osmir_sparsevector_s*> examples;
  growable<double> unused;
  sparse_rows_owner owner(examples, unused);
  dense_row_block block;
  std::vector<const double*> block_rows;
  model_training p;
  // Checked before the rows are built.
  check_training_arguments(n, y.size(), a.gamma, a.cost, a.degree, a.coef0,
                           a.stop_value, a.tolerance, a.weight_negative,
                           a.weight_positive, a.threads);
  // Flushed, so that a console behind a pipe shows it while training runs.
  if (a.verbose) Rcpp::Rcout << "Parameters:\n" << std::flush;
  // A dense matrix whose rows the kernel would copy densely is laid out so
  // once, and no sparse vectors are made of it.
  example_rows rows;
  if (x.dense()) {
    block.count(*x.dense());
    rows.dense_length = block_dense_length(block, nullptr, n);
  }
  if (rows.dense_length > 0) {
    block.fill(*x.dense());
    block_rows.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; i++) block_rows[i] = block.row(i);
    rows.dense = block_rows.data();
  } else {
    x.append_to(n, examples);
    rows.sparse = examples.data();
  }
  prepare_model_training(p, rows, n, x.ncol(), y, a, start, start_gradient,
                         nullptr, exact_rows);
  listen_to_progress(p.t, a.progress);
  p.t.keep_live = a.live;
  p.t.live = take_live(live);
  train(p.t);
  if (a.verbose)
    Rcpp::Rcout << count_svs(p.t) << " support vectors found.\n";
  return model_result(p, sparse_sv);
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

// Settings that may be left out, with the classification as their default:
// the problem ("type": 0 classification, 1 regression, 2 one class) and
// its epsilon and nu; whether the training stays alive; and the most
// violators a round of the check over every example offers (0, the
// default: all of them).
const char* const optional_setting_names[] = {"type", "epsilon", "nu",
                                              "live", "check_batch"};

// The settings list by name: every name above exactly once, no other.
// Unknown, missing and repeated names end the call with an error that
// names them all.
class named_settings : public named_list {
 public:
  explicit named_settings(SEXP list)
      : named_list(list, "settings", "setting", "settings",
                   {std::begin(setting_names), std::end(setting_names)},
                   {std::begin(optional_setting_names),
                    std::end(optional_setting_names)}) {}
};

// The settings list as the R layer writes it: exactly the names above, in
// their order, none of the optional ones. Such a list is read by position,
// without building a table of the names for every task of a job; any other
// goes through named_settings, which also says what is wrong with it.
class positional_settings {
 public:
  explicit positional_settings(SEXP list) : list_(list) {}

  static bool fits(SEXP list) {
    constexpr R_xlen_t count =
        sizeof setting_names / sizeof setting_names[0];
    if (TYPEOF(list) != VECSXP || Rf_xlength(list) != count) return false;
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    if (TYPEOF(names) != STRSXP) return false;
    for (R_xlen_t k = 0; k < count; k++)
      if (std::strcmp(CHAR(STRING_ELT(names, k)), setting_names[k]) != 0)
        return false;
    return true;
  }

  // Only the optional names are asked for, and the list has none.
  bool has(const char*) const { return false; }

  // As named_list::get: a conversion whose error names the setting.
  template <class Convert>
  auto get(const char* name, Convert convert) const
      -> decltype(convert(SEXP())) {
    R_xlen_t k = 0;
    while (std::strcmp(setting_names[k], name) != 0) k++;
    try {
      return convert(VECTOR_ELT(list_, k));
    } catch (std::exception& e) {
      throw std::invalid_argument(std::string("setting `") + name +
                                  "`: " + e.what());
    }
  }

 private:
  SEXP list_;
};

// The settings list read into the arguments of a training, in reverse
// order of the names, as the entries convert their arguments.
template <class Settings>
model_arguments read_arguments(const Settings& s) {
  model_arguments a;
  if (s.has("nu")) a.nu = s.get("nu", double_argument);
  if (s.has("epsilon")) a.epsilon = s.get("epsilon", double_argument);
  if (s.has("type")) {
    a.job = s.get("type", int_argument);
    if (a.job != 0 && a.job != 1 && a.job != 2)
      Rcpp::stop("setting `type` must be 0 (classification), 1 (regression) "
                 "or 2 (one class), not " +
                 (a.job == NA_INTEGER ? std::string("NA") : text_of(a.job)));
  }
  if (s.has("live")) a.live = s.get("live", flag_argument);
  if (s.has("check_batch")) {
    a.check_batch = s.get("check_batch", int_argument);
    if (a.check_batch == NA_INTEGER || a.check_batch < 0)
      Rcpp::stop("setting `check_batch` must be a whole number of at least 0, "
                 "not " + (a.check_batch == NA_INTEGER
                               ? std::string("NA")
                               : text_of(a.check_batch)));
  }
  a.progress = s.get("progress", progress_argument);
  a.online = s.get("online", flag_argument);
  a.verbose = s.get("verbose", flag_argument);
  a.threads = s.get("threads", int_argument);
  a.tolerance = s.get("tolerance", double_argument);
  a.epochs = s.get("epochs", int_argument);
  a.bias = s.get("bias", flag_argument) ? 1 : 0;
  a.cachesize = s.get("cachesize", int_argument);
  a.stop_value = s.get("stop_value", double_argument);
  a.stop = s.get("stop", int_argument);
  a.selection = s.get("selection", int_argument);
  a.finish_all = s.get("finish_all", flag_argument);
  a.finish = s.get("finish", flag_argument) ? 1 : 0;
  const Rcpp::NumericVector weights = s.get("weights", vector_argument);
  if (weights.size() != 2) {
    Rcpp::stop("weights must hold two numbers (the -1 class, then the +1 "
               "class), not " + counted(weights.size(), "number", "numbers"));
  }
  a.weight_negative = weights[0];
  a.weight_positive = weights[1];
  a.cost = s.get("cost", double_argument);
  a.coef0 = s.get("coef0", double_argument);
  a.degree = s.get("degree", double_argument);
  a.gamma = s.get("gamma", double_argument);
  a.kernel = s.get("kernel", int_argument);
  return a;
}

model_arguments read_arguments(SEXP settings) {
  if (positional_settings::fits(settings))
    return read_arguments(positional_settings(settings));
  return read_arguments(named_settings(settings));
}

// A warm start: NULL, or the list "alpha" and "gradient", with optionally
// "exact", the count of leading rows whose gradients are exact (see
// training::warm_exact; 0 when absent).
bool read_start(SEXP start, Rcpp::NumericVector& alpha,
                Rcpp::NumericVector& gradient, SEXP* live = nullptr,
                int* exact = nullptr) {
  if (start == R_NilValue) return false;
  const char* wanted = "start must be NULL or a list of \"alpha\" and \"gradient\"";
  if (TYPEOF(start) != VECSXP) throw std::invalid_argument(wanted);
  Rcpp::List parts(start);
  if (!parts.containsElementNamed("alpha") ||
      !parts.containsElementNamed("gradient"))
    throw std::invalid_argument(wanted);
  alpha = vector_argument(parts["alpha"]);
  gradient = vector_argument(parts["gradient"]);
  if (live && parts.containsElementNamed("live")) *live = parts["live"];
  if (exact && parts.containsElementNamed("exact")) {
    SEXP value = parts["exact"];
    const bool number = (TYPEOF(value) == INTSXP || TYPEOF(value) == REALSXP) &&
                        Rf_xlength(value) == 1;
    const double count = number ? Rf_asReal(value) : NA_REAL;
    if (!(count >= 0 && count <= INT_MAX && count == std::floor(count)))
      throw std::invalid_argument(
          "start$exact must be one whole number of rows, at least 0");
    *exact = static_cast<int>(count);
  }
  return true;
}

SEXP run_named_train_entry(SEXP x, SEXP y, SEXP settings, SEXP start) {
  auto body = [=]() -> SEXP {
    const model_arguments a = read_arguments(settings);
    Rcpp::NumericVector start_alpha, start_gradient;
    SEXP live = R_NilValue;
    int exact = 0;
    const bool warm =
        read_start(start, start_alpha, start_gradient, &live, &exact);
    Rcpp::NumericVector y_ = vector_argument(y);
    const entry_rows rows = read_rows(x);
    return train(rows.rows(), y_, a, warm ? &start_alpha : nullptr,
                 warm ? &start_gradient : nullptr, rows.sparse, live, exact);
  };
  return run_entry(body);
}

// A task's own stream of uniform numbers: xoshiro256** from a seed that R
// draws on the main thread, so that a task's draws do not depend on which
// thread runs it or when.
struct task_random {
  std::uint64_t s[4];
  explicit task_random(std::uint64_t seed) {
    for (std::uint64_t& word : s) {  // splitmix64
      seed += 0x9e3779b97f4a7c15ULL;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      word = z ^ (z >> 31);
    }
  }
  static std::uint64_t rotl(std::uint64_t x, int k) {
    return (x << k) | (x >> (64 - k));
  }
  // In (0, 1): 53 random bits, 0 never.
  static double uniform(void* state) {
    std::uint64_t* s = static_cast<task_random*>(state)->s;
    for (;;) {
      const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
      const std::uint64_t t = s[1] << 17;
      s[2] ^= s[0];
      s[3] ^= s[1];
      s[1] ^= s[2];
      s[0] ^= s[3];
      s[2] ^= t;
      s[3] = rotl(s[3], 45);
      const double u = static_cast<double>(result >> 11) * 0x1.0p-53;
      if (u > 0) return u;
    }
  }
};

// One training of a job: its record and what it borrows, its name for
// messages, its random stream, whether its support vectors come back, and
// how it ended.
struct job_task {
  model_training p;
  std::string name;
  task_random random{0};
  double size = 0;  // examples offered: rows times epochs
  bool support_vectors = true;
  // Its result also holds `row_gradients`, every row's exact gradient
  // (those labelled -1 first, then the others, each in row order), where
  // its training ended in a converged check over every example.
  bool row_gradients = false;
  bool returned = false;  // its result is in the job's list
  // Trained on the main thread from R's random stream, as a training of
  // its own would be, with the whole kernel cache of its settings.
  bool r_stream = false;
  // Rows of the job (not of the task) whose decision values under the
  // task's model come back as `decision`, formed on the task's thread
  // once it is trained; `sv_rows` maps the task's rows to the job's.
  bool held = false;
  std::vector<osmir_sparsevector_s*> held_rows;
  osmir_sparsevector_s* const* job_rows = nullptr;
  std::vector<int> sv_rows;
  // For the radial kernel, the squared norms of the job's rows (formed
  // once for the job) and the held rows' numbers in them (0-based): a
  // task takes its held rows' and support vectors' norms from there
  // rather than summing them again.
  const double* job_norms = nullptr;
  std::vector<int> held_numbers;
  // Sum the support vectors labelled below 0 first, as a many-class model
  // lists a pair's (its first class first), so that the held rows get the
  // model's decision values bit for bit.
  bool negatives_first = false;
  // Its result is only `decision` and `converged`: a caller that needs no
  // model of it (a grid point's or a fold's pair) is spared the model's R
  // list, which the main thread made for each of a grid's hundreds of
  // tasks instead of training, and which R collected afterwards.
  bool decision_only = false;
  osmir_kernel_s kernel{2, 1.0, 3.0, 0.0};
  std::vector<double> decisions;
  std::exception_ptr error;
};

template <class T>
void free_vector(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// A task's copy of the rows, per-example state and results are freed as
// soon as nothing needs them: kept until the job ended, they grew with the
// tasks (letter's 325 pairs: 48 MB of row copies alone, a third of the
// peak). What no result needs goes on the task's own thread once it is
// trained (release_run); what its result is made from, on the main thread
// once the result is in the job's list (release_trained). Freed on the
// main thread, a job's copies of the rows cost it (letter's pairs, the
// grid's small tasks) more time than all its other work for them: memory
// of another thread's arena, or returned to the system while the pool
// runs. The console stays, for its held lines.
void release_run(job_task& task) {
  training& t = task.p.t;
  discard_copy(t.copy);
  free_vector(t.warm_start);
  free_vector(t.warm_gradient);
  free_vector(t.inew);
  free_vector(t.iold);
  free_vector(t.stop_list);
  free_vector(t.pass_gradient);
  free_vector(task.held_rows);
  free_vector(task.sv_rows);
  free_vector(task.held_numbers);
}

void release_trained(job_task& task) {
  release_run(task);
  training& t = task.p.t;
  free_vector(t.alpha);
  free_vector(t.gradient);
  free_vector(t.exact_gradient);
  free_vector(t.online_decisions);
  free_vector(task.decisions);
  // What the task was read into: its rows' addresses, norms and labels.
  model_training& p = task.p;
  free_vector(p.rows);
  free_vector(p.dense_rows);
  free_vector(p.norms);
  free_vector(p.labels);
  free_vector(p.linear);
}

// The decision value of each held row of a trained task under its model,
// the support vectors in the order the model lists them (negatives_first
// for a pair of many classes), summed as the decision entry sums them (the
// same values as a prediction of the model on those rows). No R.
void held_decisions(job_task& task) {
  training& t = task.p.t;
  const int nsv = count_svs(t);
  const trained_rows trained = trained_record(t);
  std::vector<osmir_sparsevector_s*> svs(static_cast<std::size_t>(nsv));
  std::vector<double> alpha(static_cast<std::size_t>(nsv));
  for_each_support_vector(trained, nsv, [&](int k, int i, double a) {
    svs[k] = task.job_rows[task.sv_rows[i]];
    alpha[k] = a;
  }, task.negatives_first);
  decision_data data;
  data.kernel = task.kernel;
  data.rows = task.held_rows.data();
  data.m = static_cast<int>(task.held_rows.size());
  data.svs = svs.data();
  data.msv = nsv;
  data.columns = task.p.columns;
  std::vector<double> row_norms, sv_norms;
  if (data.kernel.type == 2 && task.job_norms) {
    // The same sums, in the same order, as squared_norms gives.
    row_norms.resize(task.held_numbers.size());
    for (std::size_t i = 0; i < task.held_numbers.size(); i++)
      row_norms[i] = task.job_norms[task.held_numbers[i]];
    sv_norms.resize(static_cast<std::size_t>(nsv));
    for_each_support_vector(trained, nsv, [&](int k, int i, double) {
      sv_norms[k] = task.job_norms[task.sv_rows[i]];
    }, task.negatives_first);
  } else {
    squared_norms(data.kernel, data.rows, data.m, row_norms);
    squared_norms(data.kernel, data.svs, nsv, sv_norms);
  }
  data.row_norms = row_norms.data();
  data.sv_norms = sv_norms.data();
  task.decisions.assign(task.held_rows.size(), 0.0);
  decision_values(data, alpha.data(), t.rho, task.decisions.data(), 1, false);
}

// A task's training and, when it has held rows, their decision values.
// The kernel's copy of the task's rows goes at once, on the task's own
// thread: the result does not read it, and on many threads the tasks
// trained but not yet finished by the main thread held their copies
// (letter's 26 classes on 15 threads: about 20 MB of them at the peak).
void train_task(job_task& task) {
  train(task.p.t);
  if (task.held) held_decisions(task);
  release_run(task);
}

// What the trainings of a job ask whether to stop: the job's flag, set on
// an error or an interrupt; the main thread's own trainings also ask R for
// an interrupt of the user, which stops them all.
struct job_stop {
  std::atomic<bool> stop{false};
  bool interrupted = false;  // read and written on the main thread only
};

void poll_r_interrupt(void*) { R_CheckUserInterrupt(); }

// On the main thread only: a pending interrupt stops the whole job.
bool main_thread_interrupted(job_stop& job) {
  if (R_ToplevelExec(poll_r_interrupt, nullptr)) return false;
  job.interrupted = true;
  job.stop.store(true);
  return true;
}

bool stop_requested(void* data) {
  return static_cast<job_stop*>(data)->stop.load();
}

bool stop_requested_on_main(void* data) {
  job_stop& job = *static_cast<job_stop*>(data);
  return job.stop.load() || main_thread_interrupted(job);
}

// task[[name]], or R_NilValue.
SEXP task_field(SEXP task, const char* name) {
  SEXP names = Rf_getAttrib(task, R_NamesSymbol);
  if (names == R_NilValue) return R_NilValue;
  for (R_xlen_t k = 0; k < Rf_xlength(task); k++)
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0)
      return VECTOR_ELT(task, k);
  return R_NilValue;
}

const double job_examples_per_thread = 4000;
// A task of at least this many rows is worth a thread of its own whatever
// the examples of the job (the folds of a cross-validation: six tasks of
// thousands of rows).
const double job_rows_per_thread = 1000;

// The examples task `task` offers, its rows times its epochs, read before
// the task is read in full (and without a word about what is wrong with
// it): the job's thread count is set from them.
double offered_examples(SEXP task) {
  if (TYPEOF(task) != VECSXP) return 0;
  const double rows = static_cast<double>(Rf_xlength(task_field(task, "rows")));
  SEXP settings = task_field(task, "settings");
  SEXP epochs =
      TYPEOF(settings) == VECSXP ? task_field(settings, "epochs") : R_NilValue;
  double count = 1;
  if ((TYPEOF(epochs) == INTSXP || TYPEOF(epochs) == REALSXP) &&
      Rf_xlength(epochs) == 1)
    count = Rf_asReal(epochs);
  return rows * (count >= 1 ? count : 1);
}

// Runs the n tasks of a job on the main thread and a pool of up to
// `threads` - 1 more; `examples` is what they offer in all
// (offered_examples). The main thread reads the tasks one by one
// (prepare(k) returns task k, read from R) while the pool already trains
// those read, largest first, so that reading them costs no time of the
// pool's; an error of reading ends the job with it once the pool has
// stopped. Then the main thread trains too, and between trainings of its
// own and once it has none left it hands each task trained to finish(k)
// (which makes its R result), polls R for an interrupt (every 20 ms while
// it waits) and tells the tasks to stop on one. A task takes more than one
// thread for its kernel rows only when the job has fewer tasks than
// threads, and the kernel cache budget is shared among the tasks that run
// at once. No thread but the main one touches R.
template <class Prepare, class Finish>
void run_job(std::vector<std::unique_ptr<job_task>>& tasks, int n,
             Prepare prepare, Finish finish, int threads, double examples,
             int large_tasks) {
  tasks.clear();
  tasks.resize(static_cast<std::size_t>(n));
  job_stop job;
  // A thread for every job_examples_per_thread examples the tasks offer in
  // all, or for every task of job_rows_per_thread rows if that is more, at
  // most `threads`: starting threads for a small job costs more than it
  // saves (iris' three pairs took 10 times as long on 15 threads as on
  // one). A forked child starts no threads (some runtimes, the thread
  // sanitizer's among them, cannot after a fork). The models do not
  // depend on it.
  const double wanted = std::max(std::ceil(examples / job_examples_per_thread),
                                 static_cast<double>(large_tasks));
  const int workers =
      osmir_forked_child()
          ? 1
          : static_cast<int>(std::max(
                1.0, std::min({static_cast<double>(threads),
                               static_cast<double>(n), wanted})));
  const int total =
      osmir_forked_child()
          ? 1
          : static_cast<int>(std::max(
                1.0, std::min(static_cast<double>(threads), wanted)));

  // The tasks read and not yet started, as a heap with the largest (the
  // first given of equal ones) on top; every field below under `lock`.
  std::mutex lock;
  std::condition_variable ready, finished;
  std::vector<int> waiting, trained;  // trained: done, not yet finished
  waiting.reserve(static_cast<std::size_t>(n));
  bool all_read = false;
  int running = 0;  // threads of the pool not yet done
  auto later = [&](int a, int b) {
    const double size_a = tasks[a]->size, size_b = tasks[b]->size;
    return size_a < size_b || (size_a == size_b && a > b);
  };

  // On the main thread: the tasks the pool has trained, finished while
  // the job goes on.
  std::vector<int> to_finish;
  auto finish_trained = [&]() {
    {
      std::lock_guard<std::mutex> guard(lock);
      to_finish.swap(trained);
    }
    for (int k : to_finish)
      if (!job.stop.load() && !tasks[k]->error) finish(k);
    to_finish.clear();
  };
  // Trains a task; an error is kept for the main thread to raise, and it
  // stops the job and wakes every thread waiting for work.
  auto train_or_stop = [&](job_task& task) {
    try {
      train_task(task);
    } catch (...) {
      task.error = std::current_exception();
      job.stop.store(true);
      std::lock_guard<std::mutex> guard(lock);
      ready.notify_all();
    }
  };
  auto work = [&](bool main_thread) {
    for (;;) {
      if (main_thread) finish_trained();
      if (main_thread && !job.stop.load()) main_thread_interrupted(job);
      int k;
      {
        std::unique_lock<std::mutex> guard(lock);
        ready.wait(guard, [&] {
          return !waiting.empty() || all_read || job.stop.load();
        });
        if (job.stop.load() || waiting.empty()) break;
        std::pop_heap(waiting.begin(), waiting.end(), later);
        k = waiting.back();
        waiting.pop_back();
      }
      job_task& task = *tasks[k];
      training& t = task.p.t;
      // The job's threads shared among the pool's: a job of fewer tasks
      // than threads (one task: the top of a cascade) gives each task
      // several for its kernel rows. A share counted from the tasks left
      // to start would give the last tasks of a large job every thread
      // while the others still run, more threads than cores.
      t.settings.threads = std::max(1, total / workers);
      t.interrupted = main_thread ? stop_requested_on_main : stop_requested;
      train_or_stop(task);
      if (main_thread) {
        if (!job.stop.load() && !task.error) finish(k);
        continue;
      }
      std::lock_guard<std::mutex> guard(lock);
      trained.push_back(k);
      finished.notify_one();
    }
    if (main_thread) return;
    std::lock_guard<std::mutex> guard(lock);
    running--;
    finished.notify_one();
  };

  // Every way out of here, an error of reading or of starting a thread
  // among them, stops the pool and waits for it.
  std::vector<std::thread> pool;
  struct pool_guard {
    std::vector<std::thread>& pool;
    job_stop& job;
    std::mutex& lock;
    std::condition_variable& ready;
    bool& all_read;
    ~pool_guard() {
      if (pool.empty()) return;
      {
        std::lock_guard<std::mutex> guard(lock);
        job.stop.store(true);
        all_read = true;
        ready.notify_all();
      }
      for (std::thread& thread : pool)
        if (thread.joinable()) thread.join();
    }
  } stop_pool{pool, job, lock, ready, all_read};
  for (int w = 1; w < workers; w++) {
    {
      std::lock_guard<std::mutex> guard(lock);
      running++;
    }
    try {
      pool.emplace_back(work, false);
    } catch (...) {
      std::lock_guard<std::mutex> guard(lock);
      running--;
      throw;
    }
  }

  // Tasks of R's random stream wait for the main thread, the others go to
  // the pool as they are read.
  std::vector<int> on_main;
  for (int k = 0; k < n; k++) {
    std::unique_ptr<job_task> task = prepare(k);
    training& t = task->p.t;
    t.interrupt_data = &job;
    if (task->r_stream) {
      tasks[k] = std::move(task);
      on_main.push_back(k);
      continue;
    }
    t.random.uniform = task_random::uniform;
    t.random.state = &task->random;
    if (workers > 1) t.cache_share = std::max(1, t.settings.cachesize / workers);
    task->p.console.hold();
    std::lock_guard<std::mutex> guard(lock);
    tasks[k] = std::move(task);
    waiting.push_back(k);
    std::push_heap(waiting.begin(), waiting.end(), later);
    ready.notify_one();
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    all_read = true;
    ready.notify_all();
  }
  for (int k : on_main) {
    job_task& task = *tasks[k];
    training& t = task.p.t;
    // The threads the pool's shares leave of those asked for: a model
    // beside its folds is the largest task and the last to end.
    t.settings.threads = std::max(
        1, (workers > 1 ? threads : total) -
               (workers - 1) * std::max(1, total / workers));
    t.interrupted = stop_requested_on_main;
    train_or_stop(task);
    if (job.stop.load()) break;
    finish(k);
  }
  work(true);
  {
    std::unique_lock<std::mutex> guard(lock);
    while (running > 0) {
      finished.wait_for(guard, std::chrono::milliseconds(20));
      if (running == 0 || job.interrupted) continue;
      guard.unlock();
      finish_trained();
      main_thread_interrupted(job);
      guard.lock();
    }
  }
  for (std::thread& thread : pool) thread.join();
  pool.clear();
  finish_trained();
  if (job.interrupted) throw Rcpp::internal::InterruptedException();
  // The error of the first task, in the order given, that failed by itself
  // (the others were stopped because of it).
  for (auto& task : tasks) {
    if (!task->error) continue;
    try {
      std::rethrow_exception(task->error);
    } catch (Rcpp::internal::InterruptedException&) {
      continue;
    } catch (std::exception& e) {
      // A task of no name (the model beside its folds) fails as a
      // training of its own would.
      if (task->name.empty()) throw std::runtime_error(e.what());
      throw std::runtime_error(task->name + ": " + e.what());
    } catch (...) {
      throw std::runtime_error(task->name + ": an unknown error");
    }
  }
}

// The R result of a trained task (model_result) under R's unwind
// protection: the pool may still run, so an R error of an allocation must
// come back as an exception (which stops the pool before R sees it)
// rather than jump past the threads.
SEXP task_result(job_task& task, bool sparse_sv) {
  struct call {
    job_task& task;
    bool sparse_sv;
    std::exception_ptr error;
  } c{task, sparse_sv, nullptr};
  SEXP value = Rcpp::unwindProtect(
      [](void* data) -> SEXP {
        call& c = *static_cast<call*>(data);
        // No C++ exception may cross R's frames.
        try {
          if (c.task.held && c.task.decision_only) {
            Rcpp::NumericVector decision(c.task.decisions.begin(),
                                         c.task.decisions.end());
            return Rcpp::List::create(
                Rcpp::Named("decision") = decision,
                Rcpp::Named("converged") = c.task.p.t.converged);
          }
          Rcpp::List fit =
              model_result(c.task.p, c.sparse_sv, c.task.support_vectors);
          if (c.task.held)
            fit.push_back(Rcpp::NumericVector(c.task.decisions.begin(),
                                              c.task.decisions.end()),
                          "decision");
          const training& t = c.task.p.t;
          if (c.task.row_gradients && t.gradients_exact) {
            // The rows labelled -1 first, then the others, each in row
            // order: a many-class pair's rows of its first class, then of
            // its second.
            const std::size_t rows = t.exact_gradient.size();
            Rcpp::NumericVector gradients(static_cast<R_xlen_t>(rows));
            R_xlen_t k = 0;
            for (int side = 0; side < 2; side++)
              for (std::size_t i = 0; i < rows; i++)
                if ((t.labels[i] > 0) == (side == 1))
                  gradients[k++] = t.exact_gradient[i];
            fit.push_back(gradients, "row_gradients");
          }
          return fit;
        } catch (...) {
          c.error = std::current_exception();
          return R_NilValue;
        }
      },
      &c);
  if (c.error) std::rethrow_exception(c.error);
  return value;
}

SEXP run_job_entry(SEXP x, SEXP task_list, SEXP threads) {
  auto body = [=]() -> SEXP {
    const int threads_ = int_argument(threads);
    if (threads_ == NA_INTEGER || threads_ < 1)
      throw std::invalid_argument(
          "threads must be a whole number of at least 1, not " +
          (threads_ == NA_INTEGER ? std::string("NA") : text_of(threads_)));
    if (TYPEOF(task_list) != VECSXP)
      throw std::invalid_argument("tasks must be a list");
    const entry_rows rows = read_rows(x);
    const data_rows data = rows.rows();
    const int n = data.nrow();
    const int d = data.ncol();
    // The rows once, shared read-only by every task: a dense matrix laid
    // out for the kernel, and sparse vectors only for tasks whose rows the
    // kernel would copy packed (and for the compressed form), each made
    // when a task first needs it.
    growable<osmir_sparsevector_s*> shared;
    growable<double> unused;
    sparse_rows_owner owner(shared, unused);
    dense_row_block block;
    bool block_counted = false, block_filled = false;
    auto sparse_rows = [&]() {
      if (shared.empty() && n > 0) data.append_to(n, shared);
    };
    // The squared norms of the shared rows, formed once for the tasks of
    // the radial kernel: from a dense matrix column by column, which adds
    // each row's squares in the order its own sum would.
    std::vector<double> shared_norms;
    std::vector<double> task_norms;
    auto form_norms = [&]() {
      shared_norms.assign(static_cast<std::size_t>(n), 0.0);
      if (data.dense()) {
        const double* values = data.dense()->begin();
        const int columns = data.dense()->ncol();
        for (int j = 0; j < columns; j++) {
          const double* column = values + static_cast<std::size_t>(j) * n;
          for (int i = 0; i < n; i++) shared_norms[i] += column[i] * column[i];
        }
      } else {
        sparse_rows();
        for (int i = 0; i < n; i++)
          shared_norms[i] = osmir_sparsevector_dot_product(shared[i], shared[i]);
      }
    };

    const R_xlen_t count = Rf_xlength(task_list);
    if (count > INT_MAX) throw std::invalid_argument("tasks has too many tasks");
    double examples = 0;
    int large_tasks = 0;
    for (R_xlen_t k = 0; k < count; k++) {
      SEXP task = VECTOR_ELT(task_list, k);
      examples += offered_examples(task);
      if (TYPEOF(task) == VECSXP &&
          Rf_xlength(task_field(task, "rows")) >= job_rows_per_thread)
        large_tasks++;
    }
    // Task k read from R, on the main thread, in the order given: the
    // first task that is wrong is the one named.
    auto prepare = [&](int k) {
      SEXP task = VECTOR_ELT(task_list, k);
      std::unique_ptr<job_task> job(new job_task);
      job->name = "task " + std::to_string(k + 1);
      if (TYPEOF(task) != VECSXP)
        throw std::invalid_argument(job->name + " must be a list");
      SEXP name = task_field(task, "name");
      if (TYPEOF(name) == STRSXP && Rf_xlength(name) == 1)
        job->name = CHAR(STRING_ELT(name, 0));
      try {
        const model_arguments a = read_arguments(task_field(task, "settings"));
        if (a.progress != R_NilValue || a.verbose)
          throw std::invalid_argument(
              "a task of a job has no progress function and is not verbose");
        // Whole row numbers are read where they are: a double copy of
        // each task's rows was garbage R kept until its next collection
        // (letter's 325 pairs: 3 MB).
        SEXP row_numbers = task_field(task, "rows");
        std::vector<int> picked;
        auto bad_row = [&](const std::string& text) {
          throw std::invalid_argument("rows must be row numbers of x (1 to " +
                                      std::to_string(n) + "), not " + text);
        };
        auto pick = [&](double i) {
          if (!(i >= 1 && i <= n && i == std::floor(i)))
            bad_row(std::isnan(i) ? std::string("NA") : text_of(i));
          picked.push_back(static_cast<int>(i) - 1);
        };
        if (TYPEOF(row_numbers) == INTSXP) {
          const int* given = INTEGER(row_numbers);
          const R_xlen_t length = Rf_xlength(row_numbers);
          picked.reserve(static_cast<std::size_t>(length));
          for (R_xlen_t k = 0; k < length; k++) {
            if (given[k] == NA_INTEGER) bad_row("NA");
            pick(given[k]);
          }
        } else {
          const Rcpp::NumericVector index = vector_argument(row_numbers);
          picked.reserve(static_cast<std::size_t>(index.size()));
          for (double i : index) pick(i);
        }
        const R_xlen_t row_count = static_cast<R_xlen_t>(picked.size());
        const Rcpp::NumericVector y = vector_argument(task_field(task, "y"));
        if (y.size() != row_count)
          throw std::invalid_argument(
              "y has " + counted(y.size(), "label", "labels") + " for " +
              counted(row_count, "row", "rows"));
        const Rcpp::NumericVector seed = vector_argument(task_field(task, "seed"));
        if (seed.size() != 2 || !std::isfinite(seed[0]) || !std::isfinite(seed[1]))
          throw std::invalid_argument("seed must be two finite numbers");
        Rcpp::NumericVector start_alpha, start_gradient;
        int exact = 0;
        const bool warm = read_start(task_field(task, "start"), start_alpha,
                                     start_gradient, nullptr, &exact);
        const int m = static_cast<int>(picked.size());
        if (a.kernel == 2 && shared_norms.empty() && n > 0) form_norms();
        if (a.kernel == 2) {
          task_norms.resize(static_cast<std::size_t>(m));
          for (int i = 0; i < m; i++) task_norms[i] = shared_norms[picked[i]];
        }
        example_rows task_rows;
        if (data.dense()) {
          if (!block_counted) block.count(*data.dense());
          block_counted = true;
          task_rows.dense_length = block_dense_length(block, picked.data(), m);
        }
        std::vector<const double*> dense_rows;
        std::vector<osmir_sparsevector_s*> sparse;
        if (task_rows.dense_length > 0) {
          if (!block_filled) block.fill(*data.dense());
          block_filled = true;
          dense_rows.reserve(picked.size());
          for (int i : picked) dense_rows.push_back(block.row(i));
          task_rows.dense = dense_rows.data();
        } else {
          sparse_rows();
          sparse.reserve(picked.size());
          for (int i : picked) sparse.push_back(shared[static_cast<std::size_t>(i)]);
          task_rows.sparse = sparse.data();
        }
        prepare_model_training(job->p, task_rows, m, d, y, a,
                               warm ? &start_alpha : nullptr,
                               warm ? &start_gradient : nullptr,
                               a.kernel == 2 ? task_norms.data() : nullptr,
                               exact);
        // An optional flag of the task; absent, it keeps its default.
        auto read_flag = [&](const char* name, bool& flag) {
          SEXP value = task_field(task, name);
          if (value != R_NilValue) flag = flag_argument(value);
        };
        read_flag("support_vectors", job->support_vectors);
        read_flag("row_gradients", job->row_gradients);
        read_flag("r_stream", job->r_stream);
        SEXP held = task_field(task, "held");
        if (held != R_NilValue) {
          if (a.job != 0)
            throw std::invalid_argument(
                "held rows go with a classification task only");
          const Rcpp::NumericVector held_index = vector_argument(held);
          // The job's rows as vectors, made once on this thread before
          // any training reads them.
          sparse_rows();
          job->held = true;
          job->held_rows.reserve(static_cast<std::size_t>(held_index.size()));
          job->held_numbers.reserve(static_cast<std::size_t>(held_index.size()));
          for (double i : held_index) {
            if (!(i >= 1 && i <= n && i == std::floor(i)))
              throw std::invalid_argument(
                  "held must be row numbers of x (1 to " + std::to_string(n) +
                  "), not " + text_of(i));
            job->held_rows.push_back(shared[static_cast<std::size_t>(i) - 1]);
            job->held_numbers.push_back(static_cast<int>(i) - 1);
          }
          // Formed above for a radial task and never again in this job.
          if (a.kernel == 2) job->job_norms = shared_norms.data();
          job->job_rows = shared.data();
          job->sv_rows = picked;
          read_flag("negatives_first", job->negatives_first);
          read_flag("decision_only", job->decision_only);
          job->kernel.type = a.kernel;
          job->kernel.gamma = a.gamma;
          job->kernel.degree = a.degree;
          job->kernel.coef0 = a.coef0;
        }
        const std::uint64_t high = static_cast<std::uint32_t>(
            static_cast<std::int64_t>(seed[0]));
        const std::uint64_t low = static_cast<std::uint32_t>(
            static_cast<std::int64_t>(seed[1]));
        job->random = task_random((high << 32) | low);
        job->size = static_cast<double>(m) * std::max(1, a.epochs);
      } catch (std::exception& e) {
        throw std::invalid_argument(job->name + ": " + e.what());
      }
      return job;
    };
    std::vector<std::unique_ptr<job_task>> tasks;
    Rcpp::List results(count);
    auto finish = [&](int k) {
      job_task& task = *tasks[k];
      results[k] = task_result(task, rows.sparse);
      task.returned = true;
      release_trained(task);
    };
    run_job(tasks, static_cast<int>(count), prepare, finish,
            usable_threads(threads_), examples, large_tasks);
    for (R_xlen_t k = 0; k < count; k++) {
      tasks[k]->p.console.print_held();
      if (!tasks[k]->returned) finish(static_cast<int>(k));
    }
    return results;
  };
  return run_entry(body);
}

}  // namespace

extern "C" SEXP osmirR_osmirTrain(SEXP x, SEXP y, SEXP settings, SEXP start) {
  return run_named_train_entry(x, y, settings, start);
}

extern "C" SEXP osmirR_osmirJob(SEXP x, SEXP tasks, SEXP threads) {
  return run_job_entry(x, tasks, threads);
}

namespace {

// list[[name]] of a named list, or R_NilValue.
SEXP list_field(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  const R_xlen_t count = std::min(Rf_xlength(list), Rf_xlength(names));
  for (R_xlen_t k = 0; k < count; k++)
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0)
      return VECTOR_ELT(list, k);
  return R_NilValue;
}

// The class numbers `class` (1 to k, one per row) checked, and the rows of
// each class in row order (1-based, by a counting sort): the rows of class
// c are order[start[c - 1] .. start[c] - 1]. start has k + 1 entries. Only
// R's memory is used, so that an R error leaves nothing behind.
void rows_by_class(SEXP class_, int k, SEXP* start_out, SEXP* order_out) {
  const R_xlen_t n = Rf_xlength(class_);
  if (n > INT_MAX) Rf_error("class must have at most 2^31 - 1 rows");
  const int* cls = INTEGER(class_);
  SEXP start = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(k) + 1));
  int* s = INTEGER(start);
  std::fill(s, s + k + 1, 0);
  for (R_xlen_t i = 0; i < n; i++) {
    if (cls[i] == NA_INTEGER || cls[i] < 1 || cls[i] > k)
      Rf_error("class must hold class numbers from 1 to %d; row %lld has "
               "another", k, static_cast<long long>(i + 1));
    s[cls[i]]++;
  }
  for (int c = 1; c <= k; c++) s[c] += s[c - 1];
  SEXP order = PROTECT(Rf_allocVector(INTSXP, n));
  int* o = INTEGER(order);
  SEXP next = PROTECT(Rf_allocVector(INTSXP, k));
  int* at = INTEGER(next);
  std::copy(s, s + k, at);
  for (R_xlen_t i = 0; i < n; i++) o[at[cls[i] - 1]++] = static_cast<int>(i + 1);
  UNPROTECT(3);
  *start_out = start;
  *order_out = order;
}

int scalar_count(SEXP value, const char* what, int least) {
  if ((TYPEOF(value) != INTSXP && TYPEOF(value) != REALSXP) ||
      Rf_xlength(value) != 1)
    Rf_error("%s must be one whole number", what);
  const double v = Rf_asReal(value);
  if (!(v >= least && v <= INT_MAX && v == std::floor(v)))
    Rf_error("%s must be a whole number of at least %d", what, least);
  return static_cast<int>(v);
}

// The tasks of the pairs of a k-class training (see the header).
SEXP pair_tasks(SEXP class_, SEXP classes, SEXP settings, SEXP weights,
                SEXP seeds, SEXP names, SEXP within, SEXP held, SEXP like) {
  const int k = scalar_count(classes, "classes", 2);
  if (TYPEOF(class_) != INTSXP) Rf_error("class must be an integer vector");
  const R_xlen_t n = Rf_xlength(class_);
  const R_xlen_t pairs = static_cast<R_xlen_t>(k) * (k - 1) / 2;
  if (TYPEOF(settings) != VECSXP) Rf_error("settings must be a list");
  R_xlen_t weight_at = -1;
  SEXP setting_names = Rf_getAttrib(settings, R_NamesSymbol);
  if (TYPEOF(setting_names) == STRSXP)
    for (R_xlen_t j = 0; j < Rf_xlength(setting_names); j++)
      if (std::strcmp(CHAR(STRING_ELT(setting_names, j)), "weights") == 0)
        weight_at = j;
  if (weight_at < 0 || weight_at >= Rf_xlength(settings))
    Rf_error("settings must hold the setting `weights`");
  if (TYPEOF(weights) != REALSXP || Rf_xlength(weights) != k)
    Rf_error("weights must be %d numbers, one per class", k);
  if (TYPEOF(seeds) != REALSXP || Rf_xlength(seeds) != 2 * pairs)
    Rf_error("seeds must be 2 numbers per pair");
  if (TYPEOF(names) != STRSXP || Rf_xlength(names) != pairs)
    Rf_error("names must be one text per pair");
  if (within != R_NilValue &&
      !((TYPEOF(within) == INTSXP || TYPEOF(within) == REALSXP) &&
        Rf_xlength(within) == n))
    Rf_error("within must be NULL or a number for each row");
  if (held != R_NilValue && TYPEOF(held) != INTSXP && TYPEOF(held) != REALSXP)
    Rf_error("held must be NULL or row numbers");
  if (like != R_NilValue && (TYPEOF(like) != VECSXP || Rf_xlength(like) != pairs))
    Rf_error("like must be NULL or the tasks of the same pairs");
  const int fields_count = held == R_NilValue ? 8 : 11;
  SEXP start, order;
  rows_by_class(class_, k, &start, &order);
  PROTECT(start);
  PROTECT(order);
  const int* s = INTEGER(start);
  const int* o = INTEGER(order);
  const int* cls = INTEGER(class_);
  const double* w = REAL(weights);
  const double* seed = REAL(seeds);

  const char* fields[] = {"rows", "local_rows", "y", "settings",
                          "seed", "start", "name", "support_vectors",
                          "held", "negatives_first", "decision_only"};
  SEXP field_names = PROTECT(Rf_allocVector(STRSXP, fields_count));
  for (int f = 0; f < fields_count; f++)
    SET_STRING_ELT(field_names, f, Rf_mkChar(fields[f]));
  SEXP no = PROTECT(Rf_ScalarLogical(FALSE));
  SEXP yes = PROTECT(Rf_ScalarLogical(TRUE));
  SEXP tasks = PROTECT(Rf_allocVector(VECSXP, pairs));
  R_xlen_t p = 0;
  for (int a = 1; a < k; a++) {
    for (int b = a + 1; b <= k; b++, p++) {
      const int* ra = o + s[a - 1];
      const int* rb = o + s[b - 1];
      const int na = s[a] - s[a - 1], nb = s[b] - s[b - 1];
      SEXP task = PROTECT(Rf_allocVector(VECSXP, fields_count));
      SET_VECTOR_ELT(tasks, p, task);
      UNPROTECT(1);
      // The rows and signs of the same pair of an earlier call, shared:
      // a grid's points train each fold's pairs on the same rows.
      SEXP earlier = like == R_NilValue ? R_NilValue : VECTOR_ELT(like, p);
      if (earlier != R_NilValue) {
        if (TYPEOF(earlier) != VECSXP || Rf_xlength(earlier) < 3 ||
            Rf_xlength(VECTOR_ELT(earlier, 1)) != na + nb ||
            Rf_xlength(VECTOR_ELT(earlier, 0)) != na + nb ||
            TYPEOF(VECTOR_ELT(earlier, 2)) != REALSXP ||
            Rf_xlength(VECTOR_ELT(earlier, 2)) != na + nb)
          Rf_error("like must be NULL or the tasks of the same pairs");
        for (int f = 0; f < 3; f++)
          SET_VECTOR_ELT(task, f, VECTOR_ELT(earlier, f));
      } else {
        SEXP local = PROTECT(Rf_allocVector(INTSXP, na + nb));
        SET_VECTOR_ELT(task, 1, local);
        UNPROTECT(1);
        SEXP y = PROTECT(Rf_allocVector(REALSXP, na + nb));
        SET_VECTOR_ELT(task, 2, y);
        UNPROTECT(1);
        // The two classes' rows merged in row order; -1 for the first.
        int* l = INTEGER(local);
        double* yv = REAL(y);
        for (int i = 0, j = 0, at = 0; at < na + nb; at++) {
          const bool first = j >= nb || (i < na && ra[i] < rb[j]);
          l[at] = first ? ra[i++] : rb[j++];
          yv[at] = cls[l[at] - 1] == b ? 1.0 : -1.0;
        }
        if (within == R_NilValue) {
          SET_VECTOR_ELT(task, 0, local);
        } else {
          SEXP rows = PROTECT(Rf_allocVector(TYPEOF(within), na + nb));
          SET_VECTOR_ELT(task, 0, rows);
          UNPROTECT(1);
          for (int at = 0; at < na + nb; at++) {
            if (TYPEOF(within) == INTSXP)
              INTEGER(rows)[at] = INTEGER(within)[l[at] - 1];
            else
              REAL(rows)[at] = REAL(within)[l[at] - 1];
          }
        }
      }
      SEXP own = PROTECT(Rf_shallow_duplicate(settings));
      SET_VECTOR_ELT(task, 3, own);
      UNPROTECT(1);
      SEXP pair_weights = PROTECT(Rf_allocVector(REALSXP, 2));
      REAL(pair_weights)[0] = w[a - 1];
      REAL(pair_weights)[1] = w[b - 1];
      SET_VECTOR_ELT(own, weight_at, pair_weights);
      UNPROTECT(1);
      SEXP pair_seed = PROTECT(Rf_allocVector(REALSXP, 2));
      REAL(pair_seed)[0] = seed[2 * p];
      REAL(pair_seed)[1] = seed[2 * p + 1];
      SET_VECTOR_ELT(task, 4, pair_seed);
      UNPROTECT(1);
      SET_VECTOR_ELT(task, 6, Rf_ScalarString(STRING_ELT(names, p)));
      SET_VECTOR_ELT(task, 7, no);
      if (held != R_NilValue) {
        SET_VECTOR_ELT(task, 8, held);
        SET_VECTOR_ELT(task, 9, yes);
        SET_VECTOR_ELT(task, 10, yes);
      }
      Rf_setAttrib(task, R_NamesSymbol, field_names);
    }
  }
  UNPROTECT(6);
  return tasks;
}

// The compact layout of the fits of a k-class training's pairs (see the
// header).
SEXP pair_layout(SEXP fits, SEXP rows, SEXP class_, SEXP classes) {
  const int k = scalar_count(classes, "classes", 2);
  if (TYPEOF(class_) != INTSXP) Rf_error("class must be an integer vector");
  const R_xlen_t n = Rf_xlength(class_);
  const R_xlen_t pairs = static_cast<R_xlen_t>(k) * (k - 1) / 2;
  if (TYPEOF(fits) != VECSXP || Rf_xlength(fits) != pairs ||
      TYPEOF(rows) != VECSXP || Rf_xlength(rows) != pairs)
    Rf_error("fits and rows must be lists of one element per pair");
  SEXP start, order;
  rows_by_class(class_, k, &start, &order);
  PROTECT(start);
  PROTECT(order);
  const int* cls = INTEGER(class_);
  // The position of every row that is a support vector of any pair among
  // them all, by class, then row: counted per class first.
  SEXP position_ = PROTECT(Rf_allocVector(INTSXP, n));
  int* position = INTEGER(position_);
  std::fill(position, position + n, 0);
  SEXP n_sv = PROTECT(Rf_allocVector(INTSXP, k));
  int* per_class = INTEGER(n_sv);
  std::fill(per_class, per_class + k, 0);
  SEXP rho = PROTECT(Rf_allocVector(REALSXP, pairs));
  long double evaluations = 0;
  bool unknown = false, converged = true;
  for (R_xlen_t p = 0; p < pairs; p++) {
    SEXP fit = VECTOR_ELT(fits, p), local = VECTOR_ELT(rows, p);
    SEXP index = list_field(fit, "index"), alpha = list_field(fit, "alpha"),
         gradient = list_field(fit, "gradient"), bias = list_field(fit, "bias");
    if (TYPEOF(local) != INTSXP || TYPEOF(index) != INTSXP ||
        TYPEOF(alpha) != REALSXP || TYPEOF(gradient) != REALSXP ||
        Rf_xlength(alpha) != Rf_xlength(index) ||
        Rf_xlength(gradient) != Rf_xlength(index) ||
        TYPEOF(bias) != REALSXP || Rf_xlength(bias) != 1)
      Rf_error("fit %lld is not the fit of a pair", static_cast<long long>(p + 1));
    const int* in = INTEGER(index);
    const int* l = INTEGER(local);
    const R_xlen_t m = Rf_xlength(local);
    for (R_xlen_t j = 0; j < Rf_xlength(index); j++) {
      if (in[j] == NA_INTEGER || in[j] < 1 || in[j] > m)
        Rf_error("fit %lld has a support vector beyond its rows",
                 static_cast<long long>(p + 1));
      const int row = l[in[j] - 1];
      if (row == NA_INTEGER || row < 1 || row > n)
        Rf_error("rows %lld has a row beyond the classes",
                 static_cast<long long>(p + 1));
      if (position[row - 1] == 0) {
        position[row - 1] = -1;
        per_class[cls[row - 1] - 1]++;
      }
    }
    REAL(rho)[p] = REAL(bias)[0];
    const int done = Rf_asInteger(list_field(fit, "converged"));
    if (done < 0 || done == NA_INTEGER)
      unknown = true;
    else if (done != 1)
      converged = false;
    evaluations += Rf_asReal(list_field(fit, "kcalcs"));
  }
  R_xlen_t total = 0;
  for (int c = 0; c < k; c++) total += per_class[c];
  SEXP index_ = PROTECT(Rf_allocVector(INTSXP, total));
  int* index = INTEGER(index_);
  {
    // Class by class, each class's rows in row order.
    const int* s = INTEGER(start);
    const int* o = INTEGER(order);
    R_xlen_t at = 0;
    for (R_xlen_t j = 0; j < s[k]; j++) {
      const int row = o[j];
      if (position[row - 1] == 0) continue;
      index[at] = row;
      position[row - 1] = static_cast<int>(++at);
    }
  }
  SEXP coefs = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(total), k - 1));
  SEXP gradients = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(total), k - 1));
  const std::size_t cells = static_cast<std::size_t>(total) * (k - 1);
  std::fill(REAL(coefs), REAL(coefs) + cells, 0.0);
  std::fill(REAL(gradients), REAL(gradients) + cells, 0.0);
  R_xlen_t p = 0;
  for (int a = 1; a < k; a++) {
    for (int b = a + 1; b <= k; b++, p++) {
      SEXP fit = VECTOR_ELT(fits, p);
      const int* in = INTEGER(list_field(fit, "index"));
      const double* alpha = REAL(list_field(fit, "alpha"));
      const double* gradient = REAL(list_field(fit, "gradient"));
      const int* l = INTEGER(VECTOR_ELT(rows, p));
      const R_xlen_t count = Rf_xlength(list_field(fit, "index"));
      for (R_xlen_t j = 0; j < count; j++) {
        const int row = l[in[j] - 1];
        // A row of class a holds its coefficient against b in column
        // b - 1, one of class b against a in column a.
        const int column = cls[row - 1] == a ? b - 1 : a;
        const std::size_t cell =
            static_cast<std::size_t>(position[row - 1] - 1) +
            static_cast<std::size_t>(column - 1) * total;
        REAL(coefs)[cell] = alpha[j];
        REAL(gradients)[cell] = gradient[j];
      }
      // A fit with every row's exact gradient (its rows of class a first,
      // then those of b, each in row order) gives it to every support
      // vector of the model of either class, not only to its own.
      SEXP exact = list_field(fit, "row_gradients");
      if (exact == R_NilValue) continue;
      const R_xlen_t m = Rf_xlength(VECTOR_ELT(rows, p));
      if (TYPEOF(exact) != REALSXP || Rf_xlength(exact) != m)
        Rf_error("fit %lld has row gradients for another count of rows",
                 static_cast<long long>(p + 1));
      R_xlen_t of_a = 0;
      for (R_xlen_t j = 0; j < m; j++) {
        if (l[j] == NA_INTEGER || l[j] < 1 || l[j] > n)
          Rf_error("rows %lld has a row beyond the classes",
                   static_cast<long long>(p + 1));
        of_a += cls[l[j] - 1] == a;
      }
      const double* g = REAL(exact);
      R_xlen_t next_a = 0, next_b = of_a;
      for (R_xlen_t j = 0; j < m; j++) {
        const int row = l[j];
        const bool first = cls[row - 1] == a;
        const double value = g[first ? next_a++ : next_b++];
        if (position[row - 1] <= 0) continue;
        const int column = first ? b - 1 : a;
        REAL(gradients)[static_cast<std::size_t>(position[row - 1] - 1) +
                        static_cast<std::size_t>(column - 1) * total] = value;
      }
    }
  }
  const char* parts[] = {"index", "coefs", "gradients", "nSV", "rho",
                         "converged", "kernel_evaluations"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 7));
  SEXP result_names = PROTECT(Rf_allocVector(STRSXP, 7));
  for (int j = 0; j < 7; j++) SET_STRING_ELT(result_names, j, Rf_mkChar(parts[j]));
  SET_VECTOR_ELT(result, 0, index_);
  SET_VECTOR_ELT(result, 1, coefs);
  SET_VECTOR_ELT(result, 2, gradients);
  SET_VECTOR_ELT(result, 3, n_sv);
  SET_VECTOR_ELT(result, 4, rho);
  SET_VECTOR_ELT(result, 5,
                 Rf_ScalarLogical(unknown ? NA_LOGICAL : converged ? TRUE : FALSE));
  SET_VECTOR_ELT(result, 6, Rf_ScalarReal(static_cast<double>(evaluations)));
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  UNPROTECT(10);
  return result;
}

}  // namespace

extern "C" SEXP osmirR_osmirPairTasks(SEXP class_, SEXP classes, SEXP settings,
                                      SEXP weights, SEXP seeds, SEXP names,
                                      SEXP within, SEXP held, SEXP like) {
  return pair_tasks(class_, classes, settings, weights, seeds, names, within,
                    held, like);
}

extern "C" SEXP osmirR_osmirPairLayout(SEXP fits, SEXP rows, SEXP class_,
                                       SEXP classes) {
  return pair_layout(fits, rows, class_, classes);
}
