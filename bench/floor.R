# The machine's floor for one radial kernel value: d multiply-adds and one
# exp. A tight loop compiled for this processor (-O3 -march=native, the
# exponential vectorised by the compiler's vector maths library) forms a
# tile of dot products of dense rows, then exp(-gamma * distance) over it.
# Its time per value is what no implementation on one core of this machine
# can beat by much; bench/run.R sets osmirR's nanoseconds per kernel
# evaluation beside it.
#
# The same tiles, a fixed number of them shared out evenly among k OpenMP
# threads with no memory shared and nothing serial between them, are the
# machine's ceiling for work on threads: their efficiency, t(1) / (k t(k)),
# is about the most any parallel code can show on this machine at k
# threads (a virtual machine's cores may share a physical core, and one
# busy core may run at a higher clock than many). bench/threads.R sets it
# beside each set.

tiles_source <- '
#include <Rcpp.h>
#include <chrono>
#include <cmath>
#include <vector>
#ifdef _OPENMP
#include <omp.h>
#endif
// [[Rcpp::plugins(openmp)]]

namespace {

const int rows = 64, cols = 256;

// A tile of 64 rows against 256 support vectors of d features.
struct tile {
  std::vector<double> a, bt, na, nb, v;
  int d;
  tile(int d, int seed)
      : a(static_cast<size_t>(rows) * d), bt(static_cast<size_t>(cols) * d),
        na(rows), nb(cols), v(cols), d(d) {
    std::vector<double> b(static_cast<size_t>(cols) * d);
    for (size_t k = 0; k < a.size(); k++) a[k] = std::sin(0.1 * (k + seed));
    for (size_t k = 0; k < b.size(); k++) b[k] = std::cos(0.1 * k);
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
    for (int j = 0; j < cols; j++)
      for (int t = 0; t < d; t++) bt[static_cast<size_t>(t) * cols + j] = b[j * d + t];
  }
  // The sum of the tile kernel values.
  double values() {
    const double gamma = 1.0 / d;
    double sink = 0;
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
    return sink;
  }
};

}  // namespace

// [[Rcpp::export]]
double kernel_floor_ns(int d, int reps) {
  tile t(d, 0);
  double sink = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < reps; r++) sink += t.values();
  const auto stop = std::chrono::steady_clock::now();
  const double ns = std::chrono::duration<double, std::nano>(stop - start).count();
  if (sink == 42.0) Rcpp::Rcout << "";
  return ns / (static_cast<double>(reps) * rows * cols);
}

// Seconds for `tiles` tiles, each made and formed on one of `threads`
// threads; NA without OpenMP.
// [[Rcpp::export]]
double kernel_tiles_seconds(int d, int tiles, int threads) {
#ifdef _OPENMP
  double sink = 0;
  const double start = omp_get_wtime();
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : sink)
  for (int k = 0; k < tiles; k++) sink += tile(d, k).values();
  const double seconds = omp_get_wtime() - start;
  if (sink == 42.0) Rcpp::Rcout << "";
  return seconds;
#else
  return NA_REAL;
#endif
}
'

# Compiles the tiles' code into `env`; FALSE where no compiler is at hand.
# R's own optimisation flags come after PKG_CXXFLAGS, so the flags go in a
# makevars file of this call's own (whose PKG_LIBS takes the place of the
# OpenMP plugin's).
load_tiles <- function(env) {
  makevars <- tempfile(fileext = ".mk")
  writeLines(c("CXXFLAGS = -O3 -march=native -ffast-math",
               "PKG_LIBS = -lmvec -fopenmp"), makevars)
  old <- Sys.getenv("R_MAKEVARS_USER", unset = NA)
  on.exit(if (is.na(old)) Sys.unsetenv("R_MAKEVARS_USER") else Sys.setenv(R_MAKEVARS_USER = old))
  Sys.setenv(R_MAKEVARS_USER = makevars)
  tryCatch({
    Rcpp::sourceCpp(code = tiles_source, env = env, cacheDir = tempfile("tiles"))
    TRUE
  }, error = function(e) FALSE)
}

# Nanoseconds per kernel value at the floor for each number of features,
# the best of five timings; NA where no compiler is at hand.
kernel_floor <- function(features) {
  if (!load_tiles(environment())) return(rep(NA_real_, length(features)))
  vapply(features, function(d) {
    reps <- max(10L, as.integer(2e7 / (64 * 256 * max(d, 1))))
    min(replicate(5, kernel_floor_ns(as.integer(d), reps)))
  }, double(1))
}

# Loads kernel_tiles_seconds() into `env`; FALSE where no compiler or no
# OpenMP is at hand.
load_thread_ceiling <- function(env) {
  load_tiles(env) && !is.na(env$kernel_tiles_seconds(20L, 1L, 1L))
}
