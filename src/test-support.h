// Shared by the C++ unit tests: capturing the console and catching the
// library's errors, so that a test can check both what was printed and
// the condition that ends the call.
#ifndef OSMIR_TEST_SUPPORT_H
#define OSMIR_TEST_SUPPORT_H

#include "solver/kcache.h"

#include <Rcpp.h>

#include <sstream>
#include <string>
#include <vector>

// Redirects the library's console stream for the lifetime of the object.
class console_capture {
 public:
  console_capture() : saved_(Rcpp::Rcout.rdbuf(text_.rdbuf())) {}
  ~console_capture() { Rcpp::Rcout.rdbuf(saved_); }
  std::string text() const { return text_.str(); }
  void clear() { text_.str(std::string()); }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

// Runs f and returns the message of the Rcpp::exception it throws, or
// "<no error>" when it returns normally.
template <class F>
std::string error_message(F f) {
  try {
    f();
  } catch (Rcpp::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// The cache's rows from the most to the least recently used.
inline std::vector<int> recency_order(const osmir_kcache_s* c) {
  std::vector<int> order;
  for (int k = c->lru_next[-1]; k != -1; k = c->lru_next[k]) order.push_back(k);
  return order;
}

// Plain dot product of two dense rows of the same length, in index order.
inline double dense_dot(const std::vector<double>& a,
                        const std::vector<double>& b) {
  double sum = 0.0;
  for (size_t k = 0; k < a.size(); k++) sum += a[k] * b[k];
  return sum;
}

#endif
