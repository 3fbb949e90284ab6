/*
 * Checks the training options held in global variables: their values at load, after resetVars and
 * after osmir_parse_command_line, and then that the command-line entry points end in an error. The
 * option checks copy the globals into a settings struct and let differences compare it with an
 * expected one, so a change to a setting that no argument named shows up as well as a wrong value.
 * The globals outlive a test, so each parse is preceded by resetVars.
 */
#include "driver/options.h"
#include "driver/train.h"
#include "support/messages.h"
#include "test-support.h"

#include <testthat.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Every setting the parser or the reset may change.
struct settings {
  // scalar_settings and documented_defaults fill the fields by position, so a new or moved field
  // must be changed at the same place in both; differences needs a line for it too, or it goes
  // unchecked.
  double C, C_pos, C_neg, kgamma, degree, coef0, epsgr, deltamax;
  int use_b0, kernel_type, cache_size, epochs, candidates, selection_type,
      termination_type, saves, optimizer, binary_files, verbosity;
  std::vector<double> select_size;
};

// select_size is left empty because settings_at_load runs this during static initialisation, when
// a vector defined in another source file may not have been constructed yet.
settings scalar_settings() {
  return {C,         C_pos,          C_neg,      kgamma,
          degree,    coef0,          epsgr,      deltamax,
          use_b0,    kernel_type,    cache_size, epochs,
          candidates, selection_type, termination_type, saves,
          optimizer, binary_files,   verbosity,  {}};
}

settings current_settings() {
  settings s = scalar_settings();
  s.select_size = select_size;
  return s;
}

// The documented defaults, written out independently of the code.
settings documented_defaults() {
  return {1.0, 1.0, 1.0, -1.0, 3.0, 0.0, 0.001, 1000.0,
          1,   2,   256, 1,    50,  0,   0,     1,
          1,   0,   0,   {}};
}

// Taken while the library loads, before any test resets anything. The
// scalars are constant-initialised, so reading them here is safe.
const settings settings_at_load = scalar_settings();
// Kept apart from settings because b0 loads as 0.0 but resetVars sets it to 1.0.
const double b0_at_load = b0;

// Names every field in which got differs from want; empty when none does.
std::string differences(const settings& got, const settings& want) {
  std::ostringstream out;
  auto field = [&out](const char* name, double g, double w) {
    // NaN equals nothing, so a setting that became NaN is reported as well.
    if (!(g == w)) out << " " << name << "=" << g << " (want " << w << ")";
  };
  field("C", got.C, want.C);
  field("C_pos", got.C_pos, want.C_pos);
  field("C_neg", got.C_neg, want.C_neg);
  field("kgamma", got.kgamma, want.kgamma);
  field("degree", got.degree, want.degree);
  field("coef0", got.coef0, want.coef0);
  field("epsgr", got.epsgr, want.epsgr);
  field("deltamax", got.deltamax, want.deltamax);
  field("use_b0", got.use_b0, want.use_b0);
  field("kernel_type", got.kernel_type, want.kernel_type);
  field("cache_size", got.cache_size, want.cache_size);
  field("epochs", got.epochs, want.epochs);
  field("candidates", got.candidates, want.candidates);
  field("selection_type", got.selection_type, want.selection_type);
  field("termination_type", got.termination_type, want.termination_type);
  field("saves", got.saves, want.saves);
  field("optimizer", got.optimizer, want.optimizer);
  field("binary_files", got.binary_files, want.binary_files);
  field("verbosity", got.verbosity, want.verbosity);
  // Length and order count as well as values: {9, 8} differs from {8, 9}.
  if (got.select_size != want.select_size) {
    out << " select_size=[";
    for (double v : got.select_size) out << " " << v;
    out << " ]";
  }
  return out.str();
}

// Mutable copies of the arguments behind a pointer array of exactly argc
// entries and no terminating null, so that any read past the last argument
// leaves the array (and shows under valgrind).
class arg_vector {
 public:
  explicit arg_vector(std::vector<std::string> args)
      : text_(std::move(args)), pointers_(text_.size()) {
    // The address is valid for an empty string too, where it is that of the terminator. A copy of
    // this object would still point into the strings of its source, so it is passed by reference.
    for (size_t k = 0; k < text_.size(); k++) pointers_[k] = &text_[k][0];
  }
  int argc() const { return static_cast<int>(pointers_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  // Must be declared before pointers_, whose initialiser reads text_.size(); members are
  // initialised in declaration order.
  std::vector<std::string> text_;
  std::vector<char*> pointers_;
};

// Parses args with name buffers holding "dummy"; returns the error text or
// "<no error>", and flags in buffers_kept whether the buffers stayed as
// they were.
std::string parse(arg_vector& args, bool* buffers_kept) {
  char input[1024] = "dummy", model[1024] = "dummy";
  std::string message = error_message([&] {
    // The settings it changes are globals, so the caller reads them afterwards with
    // current_settings.
    osmir_parse_command_line(args.argc(), args.argv(), input, model);
  });
  *buffers_kept = std::strcmp(input, "dummy") == 0 &&
                  std::strcmp(model, "dummy") == 0;
  return message;
}

const std::string no_error = "<no error>";
const std::string unknown = "unknown command line option\n";
const std::string one_save =
    "Sorry, osmirR does not support more than one save for now.";

}  // namespace

context("training options") {
  test_that("settings load with their reset values, except b0") {
    expect_true(differences(settings_at_load, documented_defaults()) == "");
    expect_true(b0_at_load == 0.0);
  }

  test_that("resetVars restores every setting and empties the state") {
    // 7.5 here and 9 below match none of the defaults, so a setting that the reset skips cannot
    // pass by chance.
    C = C_pos = C_neg = kgamma = degree = coef0 = epsgr = deltamax = 7.5;
    use_b0 = kernel_type = cache_size = epochs = candidates = 9;
    selection_type = termination_type = saves = optimizer = 9;
    binary_files = verbosity = 9;
    select_size = {1, 2};
    kparam = {3.0};
    splits = {4};
    alpha = {0.5};
    b0 = 2.0;
    inew = {1, 2};
    iold = {3};
    sv1 = sv2 = 5;
    max_alpha = alpha_tol = 6.0;
    std::strcpy(split_file_name, "kept");
    std::strcpy(report_file_name, "kept too");
    // resetVars does not touch the message level, so this test has to put it back itself.
    int message_level = osmir_message_level;
    osmir_message_level = 3;

    resetVars();

    expect_true(differences(current_settings(), documented_defaults()) == "");
    expect_true(kparam.empty());
    expect_true(splits.empty());
    expect_true(alpha.empty());
    expect_true(b0 == 1.0);
    expect_true(inew.empty());
    expect_true(iold.empty());
    expect_true((sv1 == 0 && sv2 == 0));
    expect_true((max_alpha == 0.0 && alpha_tol == 0.0));
    // Left alone by the reset.
    expect_true(std::strcmp(split_file_name, "kept") == 0);
    expect_true(std::strcmp(report_file_name, "kept too") == 0);
    expect_true(osmir_message_level == 3);
    osmir_message_level = message_level;
  }

  // -l appends to select_size, and saves becomes the number of entries once the walk over the
  // arguments ends: none gives 0 with the fallback 1e8, one gives 1, two give 2 and the one_save
  // error. An unknown option or a missing value stops the walk first, so saves stays at 1.
  test_that("argument vectors leave exactly the settings they name") {
    struct parse_case {
      std::vector<std::string> args;
      // An unknown letter wins over a missing value: a final -x reports the unknown option, while
      // a final -c reports that it needs a value.
      std::string error;
      // Applied to the expected settings: the defaults, with select_size
      // [1e8] and saves 0 after a parse that succeeds, or with select_size
      // empty and saves at its reset value 1 when it fails.
      std::function<void(settings&)> change;
    };
    // A number ends at the first character that does not fit, so "abc" gives 0 and " 7x" gives 7.
    // -m and -D drop the fraction toward zero: 30.7 gives 30, -3.9 gives -3 and 2.5 gives 2.0. The
    // letter after '-' picks the option, so -cost acts as -c, while the number after -w picks the
    // weight: 1 and 7 set C_pos; 0, -1 and none set C_neg. -t 9 is stored without a range check.
    const std::vector<parse_case> cases = {
        {{"osmir"}, no_error, [](settings&) {}},
        {{"osmir", "-c", "10", "-w1", "2", "-w-1", "0.5"}, no_error,
         [](settings& s) { s.C = 10, s.C_pos = 2, s.C_neg = 0.5; }},
        {{"osmir", "-w", "3"}, no_error, [](settings& s) { s.C_neg = 3; }},
        {{"osmir", "-w7", "6", "-w0", "4"}, no_error,
         [](settings& s) { s.C_pos = 6, s.C_neg = 4; }},
        {{"osmir", "-m", "0.9"}, no_error,
         [](settings& s) { s.cache_size = 0; }},
        {{"osmir", "-m", "30.7"}, no_error,
         [](settings& s) { s.cache_size = 30; }},
        {{"osmir", "-m", "-3.9"}, no_error,
         [](settings& s) { s.cache_size = -3; }},
        {{"osmir", "-D", "2.5"}, no_error,
         [](settings& s) { s.deltamax = 2.0; }},
        {{"osmir", "-cost", "5"}, no_error, [](settings& s) { s.C = 5; }},
        {{"osmir", "-t", "9"}, no_error, [](settings& s) { s.kernel_type = 9; }},
        {{"osmir", "-c", "2", "-c", "3"}, no_error, [](settings& s) { s.C = 3; }},
        {{"osmir", "-c", "abc", "-p", " 7x"}, no_error,
         [](settings& s) { s.C = 0, s.epochs = 7; }},
        // Each letter reaches its own setting; case matters.
        {{"osmir", "-B", "1", "-C", "7", "-D", "12", "-T", "2", "-b", "0",
          "-c", "0.5", "-d", "2.5", "-e", "0.01", "-g", "0.25", "-l", "3",
          "-m", "64", "-o", "0", "-p", "4", "-r", "-1.5", "-s", "2", "-t",
          "1"},
         no_error,
         [](settings& s) {
           // Each value differs from what the setting would hold without its option, so a letter
           // that is ignored shows up.
           s.binary_files = 1, s.candidates = 7, s.deltamax = 12;
           s.termination_type = 2, s.use_b0 = 0, s.C = 0.5, s.degree = 2.5;
           s.epsgr = 0.01, s.kgamma = 0.25, s.select_size = {3}, s.saves = 1;
           s.cache_size = 64, s.optimizer = 0, s.epochs = 4, s.coef0 = -1.5;
           s.selection_type = 2, s.kernel_type = 1;
         }},
        {{"osmir", "-l", "100"}, no_error,
         [](settings& s) { s.select_size = {100}, s.saves = 1; }},
        // The walk ends at the first argument without '-'.
        {{"osmir", "data", "-c", "5"}, no_error, [](settings&) {}},
        {{"osmir", "-c", "5", "data", "-t", "0"}, no_error,
         [](settings& s) { s.C = 5; }},
        {{"osmir", "-x", "1"}, unknown, [](settings&) {}},
        {{"osmir", "-", "1"}, unknown, [](settings&) {}},
        // Options before the unknown one stay applied; saves is untouched.
        {{"osmir", "-c", "5", "-l", "9", "-l", "8", "-x", "1", "-t", "0"},
         unknown,
         [](settings& s) { s.C = 5, s.select_size = {9, 8}; }},
        {{"osmir", "-l", "100", "-c", "4", "-l", "200"}, one_save,
         [](settings& s) { s.select_size = {100, 200}, s.saves = 2, s.C = 4; }},
        // A last option without its value.
        {{"osmir", "-c"}, "option -c needs a value", [](settings&) {}},
        {{"osmir", "-p", "3", "-w-1"}, "option -w-1 needs a value",
         [](settings& s) { s.epochs = 3; }},
        {{"osmir", "-p", "3", "-x"}, unknown,
         [](settings& s) { s.epochs = 3; }},
    };

    for (const parse_case& c : cases) {
      // The parser works on top of what the globals hold, so without this a case would inherit
      // settings from the one before.
      resetVars();
      arg_vector args(c.args);
      settings want = documented_defaults();
      // Comes before c.change, which overwrites these two for the cases with -l.
      if (c.error == no_error) want.select_size = {1e8}, want.saves = 0;
      c.change(want);

      console_capture console;
      bool buffers_kept = false;
      std::string message = parse(args, &buffers_kept);
      expect_true(message == c.error);
      expect_true(differences(current_settings(), want) == "");
      expect_true(buffers_kept);
      expect_true(console.text().empty());  // verbosity 0 prints nothing
    }
    resetVars();
  }

  test_that("with verbosity the parser prints the epoch count") {
    struct {
      std::vector<std::string> args;
      std::string error;
      std::string printed;
    } cases[] = {
        {{"osmir", "-p", "3"}, no_error, "\tepochs: \t3\n"},
        {{"osmir"}, no_error, "\tepochs: \t1\n"},
        // The line comes before the check on the number of saves ...
        {{"osmir", "-p", "12", "-l", "1", "-l", "2"}, one_save,
         "\tepochs: \t12\n"},
        // ... but after the options, so an unknown one prevents it.
        {{"osmir", "-p", "3", "-x", "1"}, unknown, ""},
    };
    for (auto& c : cases) {
      resetVars();
      // Must follow resetVars, which sets verbosity to 0; no option in these cases turns it on.
      verbosity = 1;
      arg_vector args(c.args);
      console_capture console;
      bool buffers_kept = false;
      expect_true(parse(args, &buffers_kept) == c.error);
      expect_true(console.text() == c.printed);
    }
    resetVars();
  }

  test_that("the command-line shells end with their errors") {
    const std::string shell_error = "should never be called directly.";
    char name[1024] = "model.txt";
    // The lambdas capture by reference and so share one name buffer, which the strcmp after the
    // loop expects unchanged. The null arguments rely on the shell raising its error without
    // reading them.
    const std::vector<std::function<void()>> shells = {
        [&] { load_data_file(name); },
        [&] { libsvm_load_data(name); },
        [&] { binary_load_data(name); },
        [&] { split_file_load(name); },
        [&] { libsvm_save_model(name); },
        [&] { libsvm_load_sv_data(nullptr); },
        [&] { libsvm_load_model(name); },
        [&] { test(name); },
        [&] { osmir_test_parse_command_line(1, nullptr, name, name, name); },
    };
    for (const auto& shell : shells) expect_true(error_message(shell) == shell_error);
    expect_true(std::strcmp(name, "model.txt") == 0);
    expect_true(error_message([] { exit_with_help(); }) ==
                "Command line had some error.");

    // The trainer applies its options before it fails; the tester parses
    // nothing.
    resetVars();
    arg_vector trainer({"osmir", "-c", "5", "data.txt"});
    expect_true(error_message([&] {
                  osmir_main(trainer.argc(), trainer.argv());
                }) == shell_error);
    // The value set by -c survives the error, as nothing rolls the globals back.
    expect_true(C == 5.0);
    // Clears the 5.0 that the trainer left in C; otherwise the check for 1.0 below would fail even
    // though the tester parses nothing.
    resetVars();
    arg_vector tester({"osmir", "-c", "5", "data.txt"});
    expect_true(error_message([&] {
                  osmir_test_main(tester.argc(), tester.argv());
                }) == shell_error);
    expect_true(C == 1.0);
    resetVars();
  }
}
