// The call frame of the entry points, the argument conversions and the
// sparse rows of a data matrix.
#include "rinterface/glue.h"

#include "driver/trainset.h"

#include <Rcpp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

typedef unsigned long (*rng_scope_fn)();

// Rcpp's registered routines, fetched on the first call and kept.
rng_scope_fn enter_rng_scope = nullptr;
rng_scope_fn exit_rng_scope = nullptr;

// Holds R's random-number state from construction to destruction; the
// state is written back also when an exception leaves the scope.
class rng_scope {
 public:
  rng_scope() { enter_rng_scope(); }
  ~rng_scope() { exit_rng_scope(); }
  rng_scope(const rng_scope&) = delete;
  rng_scope& operator=(const rng_scope&) = delete;
};

rng_scope_fn rcpp_routine(const char* name) {
  // R hands out every routine under one generic type; void (*)() is the
  // type that converts to any other without complaint.
  typedef void (*any_routine)();
  return reinterpret_cast<rng_scope_fn>(
      reinterpret_cast<any_routine>(R_GetCCallable("Rcpp", name)));
}

enum class outcome { returned, failed, interrupted, jumped };

// The R condition for the exception being handled. Building it evaluates R
// code; should that be cut short, the jump is passed on like any other.
SEXP condition_of_current_exception(outcome& how) {
  try {
    try {
      throw;
    } catch (Rcpp::exception& e) {
      return rcpp_exception_to_r_condition(e);
    } catch (std::exception& e) {
      return exception_to_r_condition(e);
    } catch (...) {
      return string_to_try_error("c++ exception (unknown reason)");
    }
  } catch (Rcpp::LongjumpException& jump) {
    how = outcome::jumped;
    return jump.token;
  } catch (...) {
    return string_to_try_error("c++ exception (unknown reason)");
  }
}

}  // namespace

SEXP run_entry(SEXP (*body)(void* data), void* data) {
  // R_GetCCallable may raise an R error; nothing of C++ is alive yet.
  if (!enter_rng_scope) enter_rng_scope = rcpp_routine("enterRNGScope");
  if (!exit_rng_scope) exit_rng_scope = rcpp_routine("exitRNGScope");

  outcome how = outcome::returned;
  SEXP value = R_NilValue;  // the result, the condition or the jump token
  try {
    rng_scope scope;
    value = body(data);
    PROTECT(value);
  } catch (Rcpp::internal::InterruptedException&) {
    how = outcome::interrupted;
  } catch (Rcpp::LongjumpException& jump) {
    how = outcome::jumped;
    value = jump.token;
  } catch (...) {
    how = outcome::failed;
    value = condition_of_current_exception(how);
    if (how == outcome::failed) PROTECT(value);
  }

  // Every C++ object of the call is gone; R may now jump out of here.
  switch (how) {
    case outcome::returned:
      UNPROTECT(1);
      return value;
    case outcome::interrupted:
      Rf_onintr();
      return R_NilValue;  // reached only while interrupts are suspended
    case outcome::jumped:
      Rcpp::internal::resumeJump(value);
      return R_NilValue;
    case outcome::failed:
      break;
  }
  SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), value));
  Rf_eval(call, R_GlobalEnv);
  UNPROTECT(2);
  return R_NilValue;
}

namespace {

struct coercion {
  SEXP value;
  SEXPTYPE type;
};

SEXP coerce_unprotected(void* data) {
  const coercion* c = static_cast<const coercion*>(data);
  return Rf_coerceVector(c->value, c->type);
}

bool is_numeric_kind(SEXP x) {
  switch (TYPEOF(x)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case RAWSXP:
      return true;
    default:
      return false;
  }
}

// x as a vector of `type` by R's coercion, which may warn (and with
// options(warn = 2) fail); attributes such as dim are kept. The result is
// unprotected, so the caller shields it at once.
SEXP coerced(SEXP x, SEXPTYPE type) {
  if (!is_numeric_kind(x)) {
    throw Rcpp::not_compatible("not compatible with requested type");
  }
  if (TYPEOF(x) == static_cast<int>(type)) return x;
  coercion c = {x, type};
  return Rcpp::unwindProtect(coerce_unprotected, &c);
}

// The single element of a scalar argument as a vector of `type`.
SEXP coerced_scalar(SEXP x, SEXPTYPE type) {
  if (Rf_xlength(x) != 1) {
    throw Rcpp::not_compatible("expecting a single value");
  }
  return coerced(x, type);
}

struct allocation {
  SEXPTYPE type;
  R_xlen_t length;
};

SEXP allocate_unprotected(void* data) {
  const allocation* a = static_cast<const allocation*>(data);
  return Rf_allocVector(a->type, a->length);
}

SEXP allocate(SEXPTYPE type, R_xlen_t length) {
  allocation a = {type, length};
  return Rcpp::unwindProtect(allocate_unprotected, &a);
}

}  // namespace

Rcpp::NumericMatrix matrix_argument(SEXP x) {
  Rcpp::Shield<SEXP> real(coerced(x, REALSXP));
  if (!Rf_isMatrix(real)) throw Rcpp::not_compatible("not a matrix");
  return Rcpp::NumericMatrix(static_cast<SEXP>(real));
}

Rcpp::NumericVector vector_argument(SEXP x) {
  Rcpp::Shield<SEXP> real(coerced(x, REALSXP));
  return Rcpp::NumericVector(static_cast<SEXP>(real));
}

double double_argument(SEXP x) { return REAL(coerced_scalar(x, REALSXP))[0]; }

int int_argument(SEXP x) { return INTEGER(coerced_scalar(x, INTSXP))[0]; }

bool flag_argument(SEXP x) {
  return LOGICAL(coerced_scalar(x, LGLSXP))[0] != 0;
}

Rcpp::NumericMatrix zero_matrix(int nrow, int ncol) {
  R_xlen_t length = static_cast<R_xlen_t>(nrow) * ncol;
  Rcpp::Shield<SEXP> block(allocate(REALSXP, length));
  std::fill(REAL(block), REAL(block) + length, 0.0);
  Rcpp::Shield<SEXP> dim(allocate(INTSXP, 2));
  INTEGER(dim)[0] = nrow;
  INTEGER(dim)[1] = ncol;
  Rf_setAttrib(block, R_DimSymbol, dim);
  return Rcpp::NumericMatrix(static_cast<SEXP>(block));
}

Rcpp::NumericVector zero_vector(R_xlen_t length) {
  Rcpp::Shield<SEXP> block(allocate(REALSXP, length));
  std::fill(REAL(block), REAL(block) + length, 0.0);
  return Rcpp::NumericVector(static_cast<SEXP>(block));
}

std::string counted(R_xlen_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void append_sparse_rows(const Rcpp::NumericMatrix& x, int count,
                        growable<osmir_sparsevector_s*>& rows) {
  const std::size_t nrow = static_cast<std::size_t>(x.nrow());
  const int ncol = x.ncol();
  const double* elements = x.begin();  // column-major
  rows.reserve(rows.size() + static_cast<std::size_t>(count));
  for (int i = 0; i < count; i++) {
    // The slot exists before the vector, so the owner sees every vector
    // that was created, also when a later step fails.
    rows.push_back(nullptr);
    int nonzero = 0;
    const double* element = elements + i;
    for (int j = 0; j < ncol; j++, element += nrow) nonzero += *element != 0.0;
    osmir_sparsevector_s* row = osmir_sparsevector_create_reserved(nonzero);
    rows.back() = row;
    element = elements + i;
    for (int j = 0; j < ncol; j++, element += nrow) {
      if (*element != 0.0) osmir_sparsevector_set(row, j, *element);
    }
  }
}

csr_matrix csr_argument(SEXP p, SEXP j, SEXP x, SEXP ncol, const char* what) {
  return csr_argument(p, j, x, int_argument(ncol), what);
}

csr_matrix csr_argument(SEXP p, SEXP j, SEXP x, int ncol, const char* what) {
  csr_matrix a;
  {
    Rcpp::Shield<SEXP> offsets(coerced(p, INTSXP));
    a.p = Rcpp::IntegerVector(static_cast<SEXP>(offsets));
  }
  {
    Rcpp::Shield<SEXP> columns(coerced(j, INTSXP));
    a.j = Rcpp::IntegerVector(static_cast<SEXP>(columns));
  }
  a.x = vector_argument(x);
  a.ncol = ncol;
  const std::string name(what);
  auto fault = [&name](const std::string& text) {
    throw std::invalid_argument("the sparse matrix " + name + " " + text);
  };
  if (a.ncol == NA_INTEGER || a.ncol < 0)
    fault("needs a number of columns of 0 or more");
  if (a.p.size() < 1) fault("needs at least one row offset");
  if (a.j.size() != a.x.size())
    fault("has " + counted(a.j.size(), "column index", "column indices") +
          " for " + counted(a.x.size(), "value", "values"));
  const int* offsets = a.p.begin();
  const int* columns = a.j.begin();
  const R_xlen_t rows = a.p.size() - 1;
  if (offsets[0] != 0) fault("has row offsets that do not start at 0");
  for (R_xlen_t i = 0; i < rows; i++) {
    // NA is the smallest int, so a missing offset counts as decreasing.
    if (offsets[i + 1] == NA_INTEGER || offsets[i + 1] < offsets[i])
      fault("has row offsets that decrease at row " + std::to_string(i + 1));
  }
  if (static_cast<R_xlen_t>(offsets[rows]) != a.x.size())
    fault("has row offsets that end at " + std::to_string(offsets[rows]) +
          ", not at its " + counted(a.x.size(), "value", "values"));
  for (R_xlen_t i = 0; i < rows; i++) {
    for (int k = offsets[i]; k < offsets[i + 1]; k++) {
      if (columns[k] == NA_INTEGER || columns[k] < 0 || columns[k] >= a.ncol)
        fault("has a column index outside 0 .. ncol - 1 in row " +
              std::to_string(i + 1));
      if (k > offsets[i] && columns[k] <= columns[k - 1])
        fault("has column indices out of increasing order in row " +
              std::to_string(i + 1));
    }
  }
  return a;
}

int data_rows::nrow() const {
  return dense_ ? dense_->nrow() : sparse_->nrow();
}

int data_rows::ncol() const { return dense_ ? dense_->ncol() : sparse_->ncol; }

void data_rows::append_to(int count,
                          growable<osmir_sparsevector_s*>& rows) const {
  if (dense_) {
    append_sparse_rows(*dense_, count, rows);
    return;
  }
  const int* offsets = sparse_->p.begin();
  const int* columns = sparse_->j.begin();
  const double* values = sparse_->x.begin();
  rows.reserve(rows.size() + static_cast<std::size_t>(count));
  for (int i = 0; i < count; i++) {
    // As for a dense matrix: the slot first, so the owner sees the vector.
    rows.push_back(nullptr);
    int nonzero = 0;
    for (int k = offsets[i]; k < offsets[i + 1]; k++) nonzero += values[k] != 0.0;
    osmir_sparsevector_s* row = osmir_sparsevector_create_reserved(nonzero);
    rows.back() = row;
    for (int k = offsets[i]; k < offsets[i + 1]; k++) {
      if (values[k] != 0.0) osmir_sparsevector_set(row, columns[k], values[k]);
    }
  }
}

namespace {

// Rows in compressed form: a list with names, but no data frame, which is
// refused as no matrix.
bool is_compressed(SEXP x) {
  return TYPEOF(x) == VECSXP && !Rf_inherits(x, "data.frame") &&
         !Rf_isNull(Rf_getAttrib(x, R_NamesSymbol));
}

SEXP list_element(SEXP list, const char* name, const char* what) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t k = 0; k < Rf_xlength(list); k++)
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0)
      return VECTOR_ELT(list, k);
  throw std::invalid_argument(std::string(what) +
                              " in compressed form lacks \"" + name + "\"");
}

}  // namespace

entry_rows read_rows(SEXP x, const char* what) {
  entry_rows r;
  if (is_compressed(x)) {
    const Rcpp::NumericVector dim =
        vector_argument(list_element(x, "dim", what));
    if (dim.size() != 2)
      throw std::invalid_argument(
          std::string(what) + " in compressed form needs two dimensions, not " +
          counted(dim.size(), "value", "values"));
    const double columns = dim[1];
    const int ncol = std::isfinite(columns) && columns >= 0 &&
                             columns <= static_cast<double>(INT_MAX)
                         ? static_cast<int>(columns)
                         : NA_INTEGER;
    r.compressed = csr_argument(list_element(x, "p", what),
                                list_element(x, "j", what),
                                list_element(x, "x", what), ncol, what);
    r.sparse = true;
  } else {
    r.dense = matrix_argument(x);
  }
  return r;
}

named_list::named_list(SEXP list, const char* what, const char* one,
                       const char* many,
                       const std::vector<const char*>& required,
                       const std::vector<const char*>& optional)
    : one_(one) {
  if (TYPEOF(list) != VECSXP)
    throw std::invalid_argument(std::string(what) +
                                " must be a named list, not an object of "
                                "type " + Rf_type2char(TYPEOF(list)));
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  const R_xlen_t n = Rf_xlength(list);
  std::vector<std::string> unknown, repeated, missing;
  for (const char* name : required) values_[name] = nullptr;
  for (const char* name : optional) values_[name] = nullptr;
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
  for (const char* name : required)
    if (!values_[name]) missing.push_back(name);
  std::string problem;
  auto say = [&](const std::string& words,
                 const std::vector<std::string>& names_) {
    if (names_.empty()) return;
    if (!problem.empty()) problem += "; ";
    problem += words;
    for (std::size_t k = 0; k < names_.size(); k++)
      problem += (k ? ", " : " ") + names_[k];
  };
  say(std::string("unknown ") + many + ":", unknown);
  say(std::string(many) + " given twice:", repeated);
  say(std::string("missing ") + many + ":", missing);
  if (!problem.empty()) throw std::invalid_argument(problem);
}

void dense_row_block::count(const Rcpp::NumericMatrix& x) {
  const std::size_t nrow = static_cast<std::size_t>(x.nrow());
  const int ncol = x.ncol();
  const double* elements = x.begin();  // column-major
  pairs_.assign(nrow, 0);
  sizes_.assign(nrow, 0);
  for (int j = 0; j < ncol; j++) {
    const double* column = elements + static_cast<std::size_t>(j) * nrow;
    for (std::size_t i = 0; i < nrow; i++) {
      if (column[i] == 0.0) continue;
      pairs_[i]++;
      sizes_[i] = j + 1;
    }
  }
}

void dense_row_block::fill(const Rcpp::NumericMatrix& x) {
  const std::size_t nrow = static_cast<std::size_t>(x.nrow());
  const std::size_t ncol = static_cast<std::size_t>(x.ncol());
  const double* elements = x.begin();  // column-major
  length_ = (ncol + 3) / 4 * 4;
  storage_.assign(nrow * length_ + 8, 0.0);
  double* first = storage_.data();
  while (reinterpret_cast<std::uintptr_t>(first) % 64 != 0) first++;
  first_ = first;
  // A few rows at a time, so that each column is read in runs.
  const std::size_t run = 64;
  for (std::size_t i0 = 0; i0 < nrow; i0 += run) {
    const std::size_t i1 = std::min(nrow, i0 + run);
    for (std::size_t j = 0; j < ncol; j++) {
      const double* column = elements + j * nrow;
      for (std::size_t i = i0; i < i1; i++) {
        const double v = column[i];
        if (v != 0.0) first[i * length_ + j] = v;
      }
    }
  }
}

sparse_rows_owner::~sparse_rows_owner() {
  release();
  if (!keep_norms_) norms_.clear();
}

void sparse_rows_owner::release() {
  for (osmir_sparsevector_s* row : rows_) {
    if (row) osmir_sparsevector_destroy(row);
  }
  rows_.clear();
  // The kernel's copy of the rows is theirs to lose too.
  discard_row_copy();
}
