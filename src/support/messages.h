// Messages and assertions: the one channel through which every layer reports.
//
// Four reporting functions graded by severity hand their level, format and
// arguments to the installed message procedure, or to the default one, which
// writes to R's output console and turns an error into an R error. The state
// is two globals a host may change: the verbosity threshold and the procedure.
#ifndef OSMIR_SUPPORT_MESSAGES_H
#define OSMIR_SUPPORT_MESSAGES_H

#include <cstdarg>
#include <string>

// Lower is more severe; compared as a signed int.
enum osmir_message_t {
  OSMIR_ERROR = 0,
  OSMIR_WARNING = 1,
  OSMIR_INFO = 2,
  OSMIR_DEBUG = 3
};

// Receives the level, the unexpanded printf format and the caller's arguments.
typedef void (*osmir_message_proc_t)(osmir_message_t level, const char* format,
                                     va_list args);

// A training's own procedure, with its data. While an osmir_message_scope
// lives on a thread, the messages raised on that thread go to its hook
// instead of the procedures above, so that trainings on several threads
// (or one inside another) each hear their own.
typedef void (*osmir_message_hook_t)(osmir_message_t level, const char* format,
                                     va_list args, void* data);
class osmir_message_scope {
 public:
  osmir_message_scope(osmir_message_hook_t hook, void* data);
  ~osmir_message_scope();
  osmir_message_scope(const osmir_message_scope&) = delete;
  osmir_message_scope& operator=(const osmir_message_scope&) = delete;

 private:
  osmir_message_hook_t saved_hook_;
  void* saved_data_;
};

// The default procedure writes messages whose level is at most this (2).
extern int osmir_message_level;
// When set, every message goes here instead of the default procedure.
extern osmir_message_proc_t osmir_message_proc;

// Writes the expanded message and a line feed to the console when the level
// passes the threshold; for an error it then raises the R error "error.".
void osmir_default_message_proc(osmir_message_t level, const char* format,
                                va_list args);

// The message printf-expands to, of any length; for a procedure of a host.
std::string osmir_message_text(const char* format, va_list args);

[[noreturn]] void osmir_error(const char* format, ...);
void osmir_warning(const char* format, ...);
void osmir_info(const char* format, ...);
void osmir_debug(const char* format, ...);

// Reports "Assertion failed: <file>:<line>" as an error; never returns.
[[noreturn]] void osmir_assertfail(const char* file, int line);

// The internal checks name their unit and a fixed line number, so that a
// failure reads the same whatever the layout of the source.
inline void osmir_assert(bool condition, const char* unit, int line) {
  if (!condition) osmir_assertfail(unit, line);
}

#endif
