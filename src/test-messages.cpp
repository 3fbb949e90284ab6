/*
 * Checks how the message functions filter, format and deliver text, and that an error ends the
 * call whether its text is printed, silenced or handed on. Text goes to the console when its level
 * is within osmir_message_level, or to the function in osmir_message_proc when one is set. Both
 * are globals, so a guard puts them back; recording_proc stores what it receives in the shared
 * vector recorded, which a test must clear before use.
 */
#include "support/messages.h"
#include "test-support.h"

#include <testthat.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct recorded_message {
  osmir_message_t level;
  std::string format;
  // The format with its arguments filled in, cut at 255 characters by the buffer in
  // recording_proc.
  std::string expanded;
};
std::vector<recorded_message> recorded;

// The one vsnprintf call uses up args, and both texts are copied into strings because buffer ends
// with this call.
void recording_proc(osmir_message_t level, const char* format, va_list args) {
  char buffer[256];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  recorded.push_back({level, format, buffer});
}

// Restores both globals whatever a test does to them.
struct message_settings_guard {
  int level = osmir_message_level;
  osmir_message_proc_t proc = osmir_message_proc;
  ~message_settings_guard() {
    osmir_message_level = level;
    osmir_message_proc = proc;
  }
};

}  // namespace

context("messages") {
  // Sits in the context body, outside the tests, so its destructor also runs when a test leaves
  // early by an exception.
  message_settings_guard guard;

  test_that("levels up to the threshold reach the console with a line feed") {
    // The rows put warning at 1, info at 2 and debug at 3: a message prints when its level is not
    // above the threshold, so at 2 info passes and debug does not.
    struct {
      int threshold;
      void (*report)(const char*, ...);
      const char* expected;
    } cases[] = {
        {2, osmir_warning, "careful\n\n"},
        {2, osmir_info, "careful\n\n"},
        {2, osmir_debug, ""},
        {3, osmir_debug, "careful\n\n"},
        {0, osmir_warning, ""},
        {1, osmir_warning, "careful\n\n"},
    };
    for (const auto& c : cases) {
      osmir_message_level = c.threshold;
      console_capture console;
      // The line feed in the text is kept and one more follows it.
      c.report("careful\n");
      expect_true(console.text() == c.expected);
    }
    osmir_message_level = 2;
  }

  test_that("arguments are expanded and a percent sign prints literally") {
    console_capture console;
    osmir_info("%d%% of %s\n", 50, "rows");
    expect_true(console.text() == "50% of rows\n\n");
  }

  test_that("an error prints its text and raises error.") {
    console_capture console;
    std::string message = error_message([] { osmir_error("bad row\n"); });
    expect_true(message == "error.");
    expect_true(console.text() == "bad row\n\n");
  }

  test_that("a negative threshold silences errors but still ends the call") {
    osmir_message_level = -1;
    console_capture console;
    std::string message = error_message([] { osmir_error("quiet\n"); });
    osmir_message_level = 2;
    expect_true(message == "error.");
    expect_true(console.text().empty());
  }

  test_that("an assertion failure names the unit and line") {
    console_capture console;
    std::string message =
        error_message([] { osmir_assertfail("kcache", 416); });
    expect_true(message == "error.");
    expect_true(console.text() == "Assertion failed: kcache:416\n\n");
  }

  test_that("an installed procedure gets level and unexpanded format") {
    recorded.clear();
    osmir_message_proc = recording_proc;
    osmir_message_level = -5;  // not consulted while a procedure is set
    console_capture console;
    osmir_debug("value %d\n", 7);
    std::string message = error_message([] { osmir_error("stop %s\n", "now"); });
    osmir_message_proc = nullptr;
    osmir_message_level = 2;

    expect_true(recorded.size() == 2);
    expect_true(recorded[0].level == OSMIR_DEBUG);
    expect_true(recorded[0].format == "value %d\n");
    expect_true(recorded[0].expanded == "value 7\n");
    expect_true(recorded[1].level == OSMIR_ERROR);
    expect_true(recorded[1].format == "stop %s\n");
    expect_true(recorded[1].expanded == "stop now\n");
    // The procedure returned from the error, yet the call still ended.
    expect_true(message == "error.");
    // An installed procedure replaces the console output rather than adding to it.
    expect_true(console.text().empty());
  }
}
