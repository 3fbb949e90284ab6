// What the R entry points share: the frame around every call (R's
// random-number state held for the whole call, C++ exceptions turned into
// R conditions once every C++ object of the call is gone), the conversion
// of R arguments to native values, the wording of counts in messages, and
// the sparse rows built from a data matrix together with their owner.
//
// Invariant: no R error (longjmp) ever passes a live C++ object. R calls
// that may raise one (coercion, large allocations) run under R's unwind
// protection and come back as an exception; the frame raises the pending
// R error, interrupt or jump only after every C++ scope has been left.
// Matrix rows and columns are 0-based; sparse indices are column numbers.
#ifndef OSMIR_RINTERFACE_GLUE_H
#define OSMIR_RINTERFACE_GLUE_H

#include "driver/growable.h"
#include "support/vector.h"

#include <Rcpp.h>

#include <map>
#include <stdexcept>
#include <cstddef>
#include <string>
#include <vector>

// Runs body(data) inside the random-number scope and returns its result,
// or raises in R what the body threw: an Rcpp::internal::InterruptedException
// becomes R's interrupt, any other exception an R error whose message is
// its text and whose class begins with its type name.
SEXP run_entry(SEXP (*body)(void* data), void* data);

// run_entry for a callable without arguments that returns an R object. The
// callable is expected to hold nothing but R pointers (the entries' SEXP
// arguments), since its frame is left by R's error signalling.
template <class Body>
SEXP run_entry(Body& body) {
  return run_entry(
      [](void* data) -> SEXP { return (*static_cast<Body*>(data))(); },
      &body);
}

// Argument conversions. Each value must be logical, integer, real, complex
// or raw and is coerced by R's rules (a real becomes an integer by
// truncation, NA stays NA); each scalar must have length 1, and a matrix
// needs a two-element dim attribute. Failures throw Rcpp::not_compatible
// with the texts "expecting a single value", "not compatible with requested
// type" and "not a matrix".
Rcpp::NumericMatrix matrix_argument(SEXP x);
Rcpp::NumericVector vector_argument(SEXP x);
double double_argument(SEXP x);
int int_argument(SEXP x);
// True when the value coerced to logical is not 0, so NA counts as true.
bool flag_argument(SEXP x);

// Zero-filled results, allocated so that an allocation failure arrives as
// an exception instead of a longjmp.
Rcpp::NumericMatrix zero_matrix(int nrow, int ncol);
Rcpp::NumericVector zero_vector(R_xlen_t length);

// "1 row", "3 rows": n followed by the singular or the plural noun.
std::string counted(R_xlen_t n, const char* one, const char* many);

// Appends to `rows` one new sparse vector for each of the first `count`
// rows of x, holding every element that is not equal to 0 (a NaN is
// stored, zeros of either sign are not) under its column index.
void append_sparse_rows(const Rcpp::NumericMatrix& x, int count,
                        growable<osmir_sparsevector_s*>& rows);

// A matrix in compressed sparse row form as the sparse entries receive it:
// the values of row i are x[p[i] .. p[i + 1] - 1] in the columns j[...]
// (0-based, strictly increasing within a row). csr_argument checks all of
// that and throws a std::invalid_argument that names the first fault, so
// that no index is ever read out of range.
struct csr_matrix {
  Rcpp::IntegerVector p;  // nrow + 1 offsets into j and x, from 0
  Rcpp::IntegerVector j;  // column of every stored value
  Rcpp::NumericVector x;  // the stored values
  int ncol = 0;           // number of columns
  int nrow() const { return static_cast<int>(p.size()) - 1; }
};

// `what` names the matrix in messages ("x", "sv").
csr_matrix csr_argument(SEXP p, SEXP j, SEXP x, SEXP ncol, const char* what);
csr_matrix csr_argument(SEXP p, SEXP j, SEXP x, int ncol, const char* what);

// The rows of either a dense matrix or a csr_matrix, borrowed from the
// caller, as the entries hand them to the core.
class data_rows {
 public:
  explicit data_rows(const Rcpp::NumericMatrix& dense) : dense_(&dense) {}
  explicit data_rows(const csr_matrix& sparse) : sparse_(&sparse) {}
  int nrow() const;
  int ncol() const;
  // The dense matrix, or null for the compressed form.
  const Rcpp::NumericMatrix* dense() const { return dense_; }
  // Appends one new sparse vector for each of the first `count` rows,
  // holding every value not equal to 0 under its column index: a matrix
  // and its compressed form give the same vectors.
  void append_to(int count, growable<osmir_sparsevector_s*>& rows) const;

 private:
  const Rcpp::NumericMatrix* dense_ = nullptr;
  const csr_matrix* sparse_ = nullptr;
};

// The rows as the named entries take them: a numeric matrix, or a list
// holding the offsets "p", the 0-based columns "j", the values "x" and the
// dimensions "dim" of its rows in compressed form (the matrix is then
// empty). read_rows throws a std::invalid_argument naming the rows by
// `what` ("x", "SV") when a part is missing or malformed.
struct entry_rows {
  Rcpp::NumericMatrix dense;
  csr_matrix compressed;
  bool sparse = false;
  data_rows rows() const {
    return sparse ? data_rows(compressed) : data_rows(dense);
  }
};

entry_rows read_rows(SEXP x, const char* what = "x");

// A named list read by name: every required name exactly once, optional
// names at most once, no other. Unknown, repeated and missing names end the
// call with a std::invalid_argument that names them all. The messages call
// the list `what` ("settings") and one entry `one`, several `many`
// ("setting", "settings").
class named_list {
 public:
  named_list(SEXP list, const char* what, const char* one, const char* many,
             const std::vector<const char*>& required,
             const std::vector<const char*>& optional = {});

  SEXP operator[](const char* name) const { return values_.at(name); }
  bool has(const char* name) const { return values_.at(name) != nullptr; }

  // A conversion of one entry; its error names the entry.
  template <class Convert>
  auto get(const char* name, Convert convert) const
      -> decltype(convert(SEXP())) {
    try {
      return convert(values_.at(name));
    } catch (std::exception& e) {
      throw std::invalid_argument(one_ + " `" + name + "`: " + e.what());
    }
  }

 private:
  std::map<std::string, SEXP> values_;
  std::string one_;
};

// The rows of a dense matrix in the kernel's dense layout, so that a
// training reads them in place of sparse vectors and a copy of its own.
// count() reads, for every row, what its sparse vector would hold: the
// values not equal to 0 (pairs) and one more than the last column with
// one (size, 0 for a row of zeros). fill() then lays the rows out: row r
// at row(r), `length` doubles (the columns rounded up to a multiple of 4,
// zeros past them), every zero of either sign as +0.0, the first row on a
// 64-byte boundary. The dense matrix given must be the one counted.
class dense_row_block {
 public:
  void count(const Rcpp::NumericMatrix& x);
  void fill(const Rcpp::NumericMatrix& x);
  int rows() const { return static_cast<int>(pairs_.size()); }
  std::size_t length() const { return length_; }
  int pairs(int r) const { return pairs_[r]; }
  int size(int r) const { return sizes_[r]; }
  const double* row(int r) const {
    return first_ + static_cast<std::size_t>(r) * length_;
  }

 private:
  std::vector<int> pairs_, sizes_;
  std::vector<double> storage_;
  const double* first_ = nullptr;
  std::size_t length_ = 0;
};

// Owns the sparse rows that an entry appends to one of the driver's lists
// and the squared norms kept beside them. On every way out of the entry
// the rows are destroyed and the list emptied; the norms are emptied too,
// unless keep_norms() was called once the call had succeeded.
class sparse_rows_owner {
 public:
  sparse_rows_owner(growable<osmir_sparsevector_s*>& rows,
                    growable<double>& norms)
      : rows_(rows), norms_(norms) {}
  ~sparse_rows_owner();
  sparse_rows_owner(const sparse_rows_owner&) = delete;
  sparse_rows_owner& operator=(const sparse_rows_owner&) = delete;

  // Destroys every row now and empties the list.
  void release();
  void keep_norms() { keep_norms_ = true; }

 private:
  growable<osmir_sparsevector_s*>& rows_;
  growable<double>& norms_;
  bool keep_norms_ = false;
};

#endif
