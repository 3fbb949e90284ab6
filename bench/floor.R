# The machine's floor for one radial kernel value: d multiply-adds and one
# exp. A tight loop compiled for this processor (-O3 -march=native, the
# exponential vectorised by the compiler's vector maths library) forms a
# tile of dot products of dense rows, then exp(-gamma * distance) over it.
# Its time per value is what no implementation on one core of this machine
# can beat by much; bench/run.R sets osmirR's nanoseconds per kernel
# evaluation beside it.

floor_source <- '
#include <Rcpp.h>
#include <chrono>
#include <cmath>
#include <vector>

// [[Rcpp::export]]
double kernel_floor_ns(int d, int reps) {
  const int rows = 64, cols = 256;
  std::vector<double> a(static_cast<size_t>(rows) * d), b(static_cast<size_t>(cols) * d);
  for (size_t k = 0; k < a.size(); k++) a[k] = std::sin(0.1 * k);
  for (size_t k = 0; k < b.size(); k++) b[k] = std::cos(0.1 * k);
  std::vector<double> na(rows), nb(cols), v(cols);
  for (int i = 0; i < rows; i++) {
    double s = 0;
    for (int t = 0; t < d; t++) s += a[i * d + t] * a[i * d + t];
    na[i] = s;
  }
  for (int j = 0; j < cols; j++) {
    double s = 0;
    for (int t = 0; t < d; t++) s += b[j * d + t] * b[j * d + t];
    nb[j] = s;
  }
  // The support vectors feature by feature, so that the inner loop runs
  // over values, with no dependency between its iterations.
  std::vector<double> bt(b.size());
  for (int j = 0; j < cols; j++)
    for (int t = 0; t < d; t++) bt[static_cast<size_t>(t) * cols + j] = b[j * d + t];
  const double gamma = 1.0 / d;
  double sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; r++) {
    for (int i = 0; i < rows; i++) {
      const double* x = &a[static_cast<size_t>(i) * d];
      for (int j = 0; j < cols; j++) v[j] = 0;
      for (int t = 0; t < d; t++) {
        const double xt = x[t];
        const double* y = &bt[static_cast<size_t>(t) * cols];
        for (int j = 0; j < cols; j++) v[j] += xt * y[j];
      }
      for (int j = 0; j < cols; j++) v[j] = std::exp(-gamma * (na[i] + nb[j] - 2 * v[j]));
      for (int j = 0; j < cols; j++) sink += v[j];
    }
  }
  const auto stop = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
  if (sink == 42.0) Rcpp::Rcout << "";
  return ns / (static_cast<double>(reps) * rows * cols);
}
'

# Nanoseconds per kernel value at the floor for each number of features,
# the best of five timings; NA where no compiler is at hand.
kernel_floor <- function(features) {
  # R's own optimisation flags come after PKG_CXXFLAGS, so the flags go in
  # a makevars file of this call's own.
  makevars <- tempfile(fileext = ".mk")
  writeLines(c("CXXFLAGS = -O3 -march=native -ffast-math", "PKG_LIBS = -lmvec"), makevars)
  old <- Sys.getenv("R_MAKEVARS_USER", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("R_MAKEVARS_USER") else Sys.setenv(R_MAKEVARS_USER = old))
  Sys.setenv(R_MAKEVARS_USER = makevars)
  ok <- tryCatch({
    Rcpp::sourceCpp(code = floor_source, env = environment(), cacheDir = tempfile("floor"))
    TRUE
  }, error = function(e) FALSE)
  if (!ok) return(rep(NA_real_, length(features)))
  vapply(features, function(d) {
    reps <- max(10L, as.integer(2e7 / (64 * 256 * max(d, 1))))
    min(replicate(5, kernel_floor_ns(as.integer(d), reps)))
  }, double(1))
}

# The machine's ceiling for work on threads: the floor's tiles of kernel
# values, a fixed number of them shared out evenly among k OpenMP threads,
# with no memory shared and nothing serial between them. Its efficiency,
# t(1) / (k t(k)), is about the most any parallel code can show on this
# machine at k threads (a virtual machine's cores may share a physical core, and
# one busy core may run at a higher clock than many).
ceiling_source <- '
#include <Rcpp.h>
#include <cmath>
#include <vector>
#ifdef _OPENMP
#include <omp.h>
#endif
// [[Rcpp::plugins(openmp)]]

// [[Rcpp::export]]
double kernel_tiles_seconds(int d, int tiles, int threads) {
  const int rows = 64, cols = 256;
  const double gamma = 1.0 / d;
  double sink = 0;
#ifdef _OPENMP
  const double start = omp_get_wtime();
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : sink)
#endif
  for (int tile = 0; tile < tiles; tile++) {
    std::vector<double> a(static_cast<size_t>(rows) * d), bt(static_cast<size_t>(cols) * d), v(cols);
    for (size_t k = 0; k < a.size(); k++) a[k] = std::sin(0.1 * (k + tile));
    for (size_t k = 0; k < bt.size(); k++) bt[k] = std::cos(0.1 * k);
    for (int i = 0; i < rows; i++) {
      const double* x = &a[static_cast<size_t>(i) * d];
      for (int j = 0; j < cols; j++) v[j] = 0;
      for (int t = 0; t < d; t++) {
        const double xt = x[t];
        const double* y = &bt[static_cast<size_t>(t) * cols];
        for (int j = 0; j < cols; j++) v[j] += xt * y[j];
      }
      for (int j = 0; j < cols; j++) sink += std::exp(-gamma * v[j]);
    }
  }
#ifdef _OPENMP
  const double seconds = omp_get_wtime() - start;
#else
  const double seconds = NA_REAL;
#endif
  if (sink == 42.0) Rcpp::Rcout << "";
  return seconds;
}
'

# Loads kernel_tiles_seconds() into `env`; FALSE where no compiler or no
# OpenMP is at hand.
load_thread_ceiling <- function(env) {
  makevars <- tempfile(fileext = ".mk")
  # This file's PKG_LIBS takes the place of the OpenMP plugin's.
  writeLines(c("CXXFLAGS = -O3 -march=native -ffast-math",
               "PKG_LIBS = -lmvec -fopenmp"), makevars)
  old <- Sys.getenv("R_MAKEVARS_USER", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("R_MAKEVARS_USER") else Sys.setenv(R_MAKEVARS_USER = old))
  Sys.setenv(R_MAKEVARS_USER = makevars)
  tryCatch({
    Rcpp::sourceCpp(code = ceiling_source, env = env, cacheDir = tempfile("ceiling"))
    !is.na(env$kernel_tiles_seconds(20L, 1L, 1L))
  }, error = function(e) FALSE)
}
