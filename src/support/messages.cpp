// Messages and assertions, and the single console stream of the library.
//
// Every printed character reaches R through Rcpp::Rcout, which hands each
// write straight to Rprintf as literal text. The stream is built once here
// (the package is compiled with RCPP_USE_GLOBAL_ROSTREAM) so that all units
// share one object, and a test can redirect it.
#include "support/messages.h"

#include <Rcpp.h>

#include <cstdio>
#include <string>

namespace Rcpp {
static Rostream<true> console_out;
static Rostream<false> console_err;
Rostream<true>& Rcout = console_out;
Rostream<false>& Rcerr = console_err;
}  // namespace Rcpp

int osmir_message_level = 2;
osmir_message_proc_t osmir_message_proc = nullptr;

std::string osmir_message_text(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  int needed = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (needed <= 0) return std::string();
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(&text[0], text.size(), format, args);
  text.resize(static_cast<size_t>(needed));
  return text;
}

void osmir_default_message_proc(osmir_message_t level, const char* format,
                                va_list args) {
  if (static_cast<int>(level) <= osmir_message_level) {
    std::string text = osmir_message_text(format, args);
    text += '\n';
    Rcpp::Rcout.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (static_cast<int>(level) <= 0) Rcpp::stop("error.");
}

// The hook of the innermost osmir_message_scope of this thread.
static thread_local osmir_message_hook_t thread_hook = nullptr;
static thread_local void* thread_hook_data = nullptr;

osmir_message_scope::osmir_message_scope(osmir_message_hook_t hook, void* data)
    : saved_hook_(thread_hook), saved_data_(thread_hook_data) {
  thread_hook = hook;
  thread_hook_data = data;
}

osmir_message_scope::~osmir_message_scope() {
  thread_hook = saved_hook_;
  thread_hook_data = saved_data_;
}

static void report(osmir_message_t level, const char* format, va_list args) {
  if (thread_hook) {
    thread_hook(level, format, args, thread_hook_data);
    return;
  }
  osmir_message_proc_t proc =
      osmir_message_proc ? osmir_message_proc : osmir_default_message_proc;
  proc(level, format, args);
}

void osmir_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    report(OSMIR_ERROR, format, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  // An installed procedure may return; the call still ends here.
  Rcpp::stop("error.");
}

#define OSMIR_REPORT(level)        \
  va_list args;                    \
  va_start(args, format);          \
  report(level, format, args);     \
  va_end(args)

void osmir_warning(const char* format, ...) { OSMIR_REPORT(OSMIR_WARNING); }
void osmir_info(const char* format, ...) { OSMIR_REPORT(OSMIR_INFO); }
void osmir_debug(const char* format, ...) { OSMIR_REPORT(OSMIR_DEBUG); }

void osmir_assertfail(const char* file, int line) {
  osmir_error("Assertion failed: %s:%d\n", file, line);
}
