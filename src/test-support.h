// Shared by the C++ unit tests: capturing the console and catching the
// library's errors, so that a test can check both what was printed and
// the condition that ends the call.
#ifndef OSMIR_TEST_SUPPORT_H
#define OSMIR_TEST_SUPPORT_H

#include <Rcpp.h>

#include <sstream>
#include <string>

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

#endif
