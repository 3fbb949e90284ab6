// The SVMlight reader: a first pass counts the examples and the values so
// that the result's arrays are allocated once at their size, a second pass
// parses and checks every token and fills them, stopping at the first
// fault. Both passes split the text into lines and tokens by the same
// functions, so the second never writes beyond what the first counted.
//
// No C++ object with a destructor is alive where R may raise an error or
// jump (allocation, interrupt checks): the passes work on plain pointers,
// and the one helper that builds a std::string calls no R function.
#include "rinterface/svmlight_entry.h"

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Bytes between interrupt checks, taken at line starts.
const std::size_t check_every = std::size_t(1) << 24;

struct span {
  const char* begin;
  const char* end;
  std::size_t size() const { return static_cast<std::size_t>(end - begin); }
};

struct line_view {
  span content;   // up to the comment or the line end
  bool has_nul;   // a NUL byte anywhere in the line, comment included
};

// The next line from `at`, which moves past its end (LF, CRLF or CR, as R's
// readLines() takes them). False at the end of the text.
bool next_line(const char*& at, const char* end, line_view& line) {
  if (at >= end) return false;
  const char* p = at;
  const char* comment = nullptr;
  bool nul = false;
  for (; p < end; ++p) {
    const char c = *p;
    if (c == '\n' || c == '\r') break;
    if (c == '#' && !comment) comment = p;
    if (c == '\0') nul = true;
  }
  line.content.begin = at;
  line.content.end = comment ? comment : p;
  line.has_nul = nul;
  if (p < end) {
    p += (*p == '\r' && p + 1 < end && p[1] == '\n') ? 2 : 1;
  }
  at = p;
  return true;
}

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The next token of a line's content from `at`, which moves past it.
bool next_token(const char*& at, const char* end, span& token) {
  while (at < end && is_blank(*at)) ++at;
  if (at >= end) return false;
  token.begin = at;
  while (at < end && !is_blank(*at)) ++at;
  token.end = at;
  return true;
}

inline bool is_qid(const span& token) {
  return token.size() >= 4 && std::memcmp(token.begin, "qid:", 4) == 0;
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The powers of ten that a double holds exactly.
const double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,
                               1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17,
                               1e18, 1e19, 1e20, 1e21, 1e22};

// strtod on a copy of the text, which the raw bytes do not end with a NUL.
// The grammar was checked before; should the C library expect another
// decimal mark (LC_NUMERIC changed in R), the point is swapped for it.
double convert_by_library(const span& text) {
  std::string copy(text.begin, text.size());
  char* stop = nullptr;
  double value = std::strtod(copy.c_str(), &stop);
  if (stop != copy.c_str() + copy.size()) {
    const char* mark = std::localeconv()->decimal_point;
    std::string::size_type point = copy.find('.');
    if (mark && mark[0] && point != std::string::npos) {
      copy.replace(point, 1, mark);
      value = std::strtod(copy.c_str(), &stop);
    }
  }
  return value;
}

// Parses a decimal number: [+-] digits [. digits] [(e|E) [+-] digits], with
// digits on at least one side of the point. False if the text is not one.
// Up to 19 significant digits are gathered exactly; when they fit the 53
// bits of a double and the power of ten is exact, one multiplication or
// division gives the correctly rounded value; otherwise strtod does.
bool parse_decimal(const span& text, double& value) {
  const char* p = text.begin;
  const char* end = text.end;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  std::uint64_t mantissa = 0;
  int kept = 0;          // significant digits in the mantissa
  bool dropped = false;  // significant digits beyond the 19 kept
  long long exponent = 0;
  bool any_digit = false;
  for (; p < end && is_digit(*p); ++p) {
    any_digit = true;
    const int d = *p - '0';
    if (mantissa == 0 && d == 0) continue;
    if (kept < 19) {
      mantissa = mantissa * 10 + static_cast<unsigned>(d);
      ++kept;
    } else {
      ++exponent;
      if (d != 0) dropped = true;
    }
  }
  if (p < end && *p == '.') {
    for (++p; p < end && is_digit(*p); ++p) {
      any_digit = true;
      const int d = *p - '0';
      if (mantissa == 0 && d == 0) {
        --exponent;
      } else if (kept < 19) {
        mantissa = mantissa * 10 + static_cast<unsigned>(d);
        ++kept;
        --exponent;
      } else if (d != 0) {
        dropped = true;
      }
    }
  }
  if (!any_digit) return false;
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exponent_negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
      exponent_negative = *p == '-';
      ++p;
    }
    if (p >= end || !is_digit(*p)) return false;
    long long written = 0;
    for (; p < end && is_digit(*p); ++p) {
      // Far beyond any double's range, the exponent stops growing.
      if (written < 1000000) written = written * 10 + (*p - '0');
    }
    exponent += exponent_negative ? -written : written;
  }
  if (p != end) return false;
  if (mantissa == 0) {
    value = negative ? -0.0 : 0.0;
    return true;
  }
  if (!dropped && mantissa <= (std::uint64_t(1) << 53) && exponent >= -22 &&
      exponent <= 22) {
    double v = static_cast<double>(mantissa);
    v = exponent >= 0 ? v * exact_powers[exponent] : v / exact_powers[-exponent];
    value = negative ? -v : v;
    return true;
  }
  value = convert_by_library(text);
  return true;
}

// A whole index from 1 to INT_MAX, digits only.
bool parse_index(const span& text, int& index) {
  if (text.begin == text.end) return false;
  long long v = 0;
  for (const char* p = text.begin; p < text.end; ++p) {
    if (!is_digit(*p)) return false;
    v = v * 10 + (*p - '0');
    if (v > INT_MAX) return false;
  }
  if (v < 1) return false;
  index = static_cast<int>(v);
  return true;
}

struct counts {
  long long rows = 0;
  long long values = 0;
};

void count_pass(const char* begin, const char* end, counts& found) {
  const char* at = begin;
  const char* next_check = begin + std::min<std::size_t>(check_every, end - begin);
  line_view line;
  while (next_line(at, end, line)) {
    const char* t = line.content.begin;
    span token;
    if (!next_token(t, line.content.end, token)) continue;
    ++found.rows;
    while (next_token(t, line.content.end, token)) {
      if (!is_qid(token)) ++found.values;
    }
    if (at >= next_check) {
      R_CheckUserInterrupt();
      next_check = at + std::min<std::size_t>(check_every, end - at);
    }
  }
}

enum class fault_kind { none, nul, label, pair, index, value, repeat, order };

struct fault {
  fault_kind kind = fault_kind::none;
  long long line = 0;
  span token = {nullptr, nullptr};
  int index = 0;     // the value's index; the later index of an order fault
  int previous = 0;  // the earlier index of an order fault
};

struct arrays {
  int* p;
  int* j;
  double* x;
  double* y;
  long long rows;    // capacity of y (p holds one more)
  long long values;  // capacity of j and x
  int widest = 0;
};

// Parses every line into `out`; false with `problem` set at the first fault.
bool fill_pass(const char* begin, const char* end, arrays& out, fault& problem) {
  const char* at = begin;
  const char* next_check = begin + std::min<std::size_t>(check_every, end - begin);
  long long line_number = 0;
  long long row = 0;
  long long k = 0;
  out.p[0] = 0;
  line_view line;
  while (next_line(at, end, line)) {
    ++line_number;
    const char* t = line.content.begin;
    const char* stop = line.content.end;
    span token;
    const bool has_token = next_token(t, stop, token);
    if (line.has_nul) {
      problem.kind = fault_kind::nul;
      problem.line = line_number;
      return false;
    }
    if (!has_token) continue;
    problem.line = line_number;
    double label = 0;
    if (std::memchr(token.begin, ':', token.size()) ||
        !parse_decimal(token, label) || !std::isfinite(label)) {
      problem.kind = fault_kind::label;
      problem.token = token;
      return false;
    }
    int previous = 0;
    while (next_token(t, stop, token)) {
      if (is_qid(token)) continue;
      const char* colon =
          static_cast<const char*>(std::memchr(token.begin, ':', token.size()));
      if (!colon || colon == token.begin || colon + 1 == token.end ||
          std::memchr(colon + 1, ':', token.end - colon - 1)) {
        problem.kind = fault_kind::pair;
        problem.token = token;
        return false;
      }
      const span index_text = {token.begin, colon};
      const span value_text = {colon + 1, token.end};
      int index = 0;
      if (!parse_index(index_text, index)) {
        problem.kind = fault_kind::index;
        problem.token = index_text;
        return false;
      }
      double value = 0;
      if (!parse_decimal(value_text, value) || !std::isfinite(value)) {
        problem.kind = fault_kind::value;
        problem.token = value_text;
        problem.index = index;
        return false;
      }
      if (index <= previous) {
        problem.kind = index == previous ? fault_kind::repeat : fault_kind::order;
        problem.index = index;
        problem.previous = previous;
        return false;
      }
      previous = index;
      if (k >= out.values) return false;  // cannot happen: counted before
      out.j[k] = index - 1;
      out.x[k] = value;
      ++k;
    }
    if (previous > out.widest) out.widest = previous;
    if (row >= out.rows) return false;  // cannot happen: counted before
    out.y[row] = label;
    ++row;
    out.p[row] = static_cast<int>(k);
    if (at >= next_check) {
      R_CheckUserInterrupt();
      next_check = at + std::min<std::size_t>(check_every, end - at);
    }
  }
  return row == out.rows && k == out.values;
}

// A token as a message shows it: at most 40 bytes, every byte outside
// printable ASCII written as \xNN, so that any bytes make a valid string.
void show_token(const span& token, char* out, std::size_t room) {
  std::size_t used = 0;
  std::size_t shown = 0;
  for (const char* p = token.begin; p < token.end && shown < 40; ++p, ++shown) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (used + 8 >= room) break;
    if (c >= 0x20 && c < 0x7f) {
      out[used++] = static_cast<char>(c);
    } else {
      used += static_cast<std::size_t>(
          std::snprintf(out + used, room - used, "\\x%02X", c));
    }
  }
  if (shown < token.size() && used + 4 < room) {
    std::memcpy(out + used, "...", 3);
    used += 3;
  }
  out[used] = '\0';
}

void describe(const fault& f, char* message, std::size_t room) {
  char token[200];
  show_token(f.token, token, sizeof token);
  switch (f.kind) {
    case fault_kind::nul:
      std::snprintf(message, room,
                    "holds a NUL byte, which text in this format never does "
                    "(is the file binary?)");
      break;
    case fault_kind::label:
      std::snprintf(message, room,
                    "does not start with a numeric label: \"%s\"; a label is a "
                    "finite decimal number such as 1, -1 or 2.5",
                    token);
      break;
    case fault_kind::pair:
      std::snprintf(message, room,
                    "has \"%s\" where an index:value pair belongs", token);
      break;
    case fault_kind::index:
      std::snprintf(message, room,
                    "has the index \"%s\"; indices are whole numbers from 1 "
                    "to %d",
                    token, INT_MAX);
      break;
    case fault_kind::value:
      std::snprintf(message, room,
                    "has the value \"%s\" at index %d; values must be finite "
                    "decimal numbers",
                    token, f.index);
      break;
    case fault_kind::repeat:
      std::snprintf(message, room, "repeats the index %d", f.index);
      break;
    case fault_kind::order:
      std::snprintf(message, room,
                    "has the index %d after %d; indices must increase along "
                    "a line",
                    f.index, f.previous);
      break;
    case fault_kind::none:
      std::snprintf(message, room, "could not be read");
      break;
  }
}

SEXP fault_result(double line, const char* message) {
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("line"));
  SET_STRING_ELT(names, 1, Rf_mkChar("message"));
  SET_VECTOR_ELT(result, 0, Rf_ScalarReal(line));
  SET_VECTOR_ELT(result, 1, Rf_mkString(message));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}

}  // namespace

extern "C" SEXP osmirR_osmirReadSvmlight(SEXP bytes) {
  if (TYPEOF(bytes) != RAWSXP) Rf_error("`bytes` must be a raw vector");
  const R_xlen_t size = XLENGTH(bytes);
  const char* begin =
      size > 0 ? reinterpret_cast<const char*>(RAW(bytes)) : nullptr;
  const char* end = begin + size;

  counts found;
  count_pass(begin, end, found);
  if (found.rows > INT_MAX || found.values > INT_MAX) {
    char message[200];
    std::snprintf(message, sizeof message,
                  "holds more than %d %s, more than a sparse matrix holds",
                  INT_MAX, found.rows > INT_MAX ? "examples" : "values");
    return fault_result(0, message);
  }

  SEXP p = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(found.rows) + 1));
  SEXP j = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(found.values)));
  SEXP x = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(found.values)));
  SEXP y = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(found.rows)));
  arrays out = {INTEGER(p), INTEGER(j), REAL(x), REAL(y), found.rows,
                found.values, 0};
  fault problem;
  if (!fill_pass(begin, end, out, problem)) {
    char message[400];
    describe(problem, message, sizeof message);
    UNPROTECT(4);
    return fault_result(static_cast<double>(problem.line), message);
  }

  SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 5));
  const char* labels[] = {"p", "j", "x", "y", "ncol"};
  for (int k = 0; k < 5; ++k) SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
  SET_VECTOR_ELT(result, 0, p);
  SET_VECTOR_ELT(result, 1, j);
  SET_VECTOR_ELT(result, 2, x);
  SET_VECTOR_ELT(result, 3, y);
  SET_VECTOR_ELT(result, 4, Rf_ScalarInteger(out.widest));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(6);
  return result;
}
