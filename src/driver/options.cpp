// Driver settings, their reset, the option parser and the command-line
// shells. Every scalar setting is listed once below with its default, so
// the load-time value and the reset value cannot drift apart.
#include "driver/options.h"

#include "driver/train.h"
#include "driver/trainset.h"

#include <Rcpp.h>

#include <cstdlib>
#include <string>

// type, name, default
#define OSMIR_SCALAR_SETTINGS(SETTING) \
  SETTING(double, C, 1.0)              \
  SETTING(double, C_pos, 1.0)          \
  SETTING(double, C_neg, 1.0)          \
  SETTING(int, use_b0, 1)              \
  SETTING(int, kernel_type, 2)         \
  SETTING(double, kgamma, -1.0)        \
  SETTING(double, degree, 3.0)         \
  SETTING(double, coef0, 0.0)          \
  SETTING(int, cache_size, 256)        \
  SETTING(int, epochs, 1)              \
  SETTING(int, candidates, 50)         \
  SETTING(int, selection_type, 0)      \
  SETTING(int, termination_type, 0)    \
  SETTING(int, saves, 1)               \
  SETTING(double, epsgr, 0.001)        \
  SETTING(double, deltamax, 1000.0)    \
  SETTING(int, optimizer, 1)           \
  SETTING(int, binary_files, 0)        \
  SETTING(int, verbosity, 0)          \
  SETTING(int, check_rows, 0)

#define OSMIR_DEFINE_SETTING(type, name, value) type name = value;
OSMIR_SCALAR_SETTINGS(OSMIR_DEFINE_SETTING)
#undef OSMIR_DEFINE_SETTING

growable<double> select_size;
growable<double> kparam;
growable<int> splits;

char split_file_name[1024];
char report_file_name[1024];

void resetVars() {
#define OSMIR_RESET_SETTING(type, name, value) name = value;
  OSMIR_SCALAR_SETTINGS(OSMIR_RESET_SETTING)
#undef OSMIR_RESET_SETTING
  select_size.clear();
  kparam.clear();
  splits.clear();

  X.clear();  // the rows belong to whoever appended them
  Y.clear();
  m = 0;
  x_square.clear();
  kernel_threads = 1;
  discard_row_copy();
  max_index = 0;
  kcalcs = 0;

  alpha.clear();
  b0 = 1.0;
  inew.clear();
  iold.clear();
  sv1 = 0;
  sv2 = 0;
  max_alpha = 0.0;
  alpha_tol = 0.0;
  finish_converged = -1;
  finish_rounds = 0;
  warm_start.clear();
  warm_gradient.clear();
  gradient.clear();
}

// The text after option argv[i]. A vector that ends with an option has no
// value to read, so that is an error rather than a read past the end.
static const char* option_value(int argc, char** argv, int i) {
  if (i + 1 >= argc)
    Rcpp::stop(std::string("option ") + argv[i] + " needs a value");
  return argv[i + 1];
}

void osmir_parse_command_line(int argc, char** argv, char*, char*) {
  select_size.clear();
  // Options come in pairs; only the second character names the option, and
  // the value is taken whatever it begins with, so "-1" is a value.
  for (int i = 1; i < argc && argv[i][0] == '-'; i += 2) {
    const char* option = argv[i];
    switch (option[1]) {
      case 'c': C = std::atof(option_value(argc, argv, i)); break;
      case 'w': {
        double factor = std::atof(option_value(argc, argv, i));
        // The class label follows "-w" in the same argument.
        if (std::atoi(option + 2) >= 1)
          C_pos = factor;
        else
          C_neg = factor;
        break;
      }
      case 'b': use_b0 = std::atoi(option_value(argc, argv, i)); break;
      case 't': kernel_type = std::atoi(option_value(argc, argv, i)); break;
      case 'g': kgamma = std::atof(option_value(argc, argv, i)); break;
      case 'd': degree = std::atof(option_value(argc, argv, i)); break;
      case 'r': coef0 = std::atof(option_value(argc, argv, i)); break;
      case 'm':
        cache_size = static_cast<int>(std::atof(option_value(argc, argv, i)));
        break;
      case 'p': epochs = std::atoi(option_value(argc, argv, i)); break;
      case 'C': candidates = std::atoi(option_value(argc, argv, i)); break;
      case 's': selection_type = std::atoi(option_value(argc, argv, i)); break;
      case 'T':
        termination_type = std::atoi(option_value(argc, argv, i));
        break;
      case 'l':
        select_size.push_back(std::atof(option_value(argc, argv, i)));
        break;
      case 'e': epsgr = std::atof(option_value(argc, argv, i)); break;
      case 'D':
        deltamax =
            static_cast<double>(std::atoi(option_value(argc, argv, i)));
        break;
      case 'o': optimizer = std::atoi(option_value(argc, argv, i)); break;
      case 'B': binary_files = std::atoi(option_value(argc, argv, i)); break;
      default: Rcpp::stop("unknown command line option\n");
    }
  }

  if (verbosity > 0) Rcpp::Rcout << "\tepochs: \t" << epochs << "\n";

  saves = static_cast<int>(select_size.size());
  // Without -l the stop value is one that no measure of a run reaches.
  if (saves == 0) select_size.push_back(100000000.0);
  if (saves > 1)
    Rcpp::stop("Sorry, osmirR does not support more than one save for now.");
}

void exit_with_help() { Rcpp::stop("Command line had some error."); }

void osmir_main(int argc, char** argv) {
  char input_file_name[1024] = "";
  char model_file_name[1024] = "";
  osmir_parse_command_line(argc, argv, input_file_name, model_file_name);
  load_data_file(input_file_name);
}

void osmir_test_main(int argc, char** argv) {
  char input_file_name[1024] = "";
  char model_file_name[1024] = "";
  char output_file_name[1024] = "";
  osmir_test_parse_command_line(argc, argv, input_file_name, model_file_name,
                                output_file_name);
}

// The library reads and writes no files: the file functions of the
// command-line tools remain as names only.
[[noreturn]] static void not_for_direct_use() {
  Rcpp::stop("should never be called directly.");
}

void load_data_file(char*) { not_for_direct_use(); }
void libsvm_load_data(char*) { not_for_direct_use(); }
void binary_load_data(char*) { not_for_direct_use(); }
void split_file_load(char*) { not_for_direct_use(); }
void libsvm_save_model(const char*) { not_for_direct_use(); }
void libsvm_load_sv_data(FILE*) { not_for_direct_use(); }
void libsvm_load_model(const char*) { not_for_direct_use(); }
void test(char*) { not_for_direct_use(); }
void osmir_test_parse_command_line(int, char**, char*, char*, char*) {
  not_for_direct_use();
}
