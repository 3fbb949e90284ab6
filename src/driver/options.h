// Driver settings: process-wide globals with fixed defaults, the reset that
// restores them and empties the training state, and the parser that sets
// them from an argument vector of short options ("-c 10 -t 2 ...").
//
// Load-time values equal the reset values (except b0, see driver/train.h).
// The parser checks no ranges; each consumer decides what a value means.
// cache_size is in megabytes. Also here: the shells of the command-line
// trainer and tester, whose file functions touch no file and always end
// with an error.
#ifndef OSMIR_DRIVER_OPTIONS_H
#define OSMIR_DRIVER_OPTIONS_H

#include "driver/growable.h"

#include <cstdio>

extern double C;               // -c  regularisation constant
extern double C_pos;           // -wL with L >= 1: factor of C for class +1
extern double C_neg;           // -wL with L <= 0: factor of C for class -1
extern int use_b0;             // -b  bias flag handed to the solver
extern int kernel_type;        // -t  0 linear, 1 polynomial, 2 rbf, 3 sigmoid
extern double kgamma;          // -g  kernel scale; -1 means 1 / max_index
extern double degree;          // -d  exponent of the polynomial kernel
extern double coef0;           // -r  additive constant of poly and sigmoid
extern int cache_size;         // -m  kernel cache limit, megabytes
extern int epochs;             // -p  passes over the examples
extern int candidates;         // -C  random candidates of selections 1 and 2
extern int selection_type;     // -s  0 random, 1 label margin, 2 |margin|
extern int termination_type;   // -T  0 steps, 1 expansion size, 2 seconds
extern growable<double> select_size;  // -l  stop values, one per save point
extern int saves;              // number of -l options given
extern double epsgr;           // -e  tolerance of reprocess and finishing
extern double deltamax;        // -D  reprocessing control (read as integer)
extern int optimizer;          // -o  1: finish after the epochs
extern int binary_files;       // -B  data file format; nothing reads it
extern int verbosity;          // 0 silent; set only by direct assignment
extern int check_rows;         // 1: the finishing ends only when every
                               // example meets the optimality conditions;
                               // set only by direct assignment

// Lists of the command-line trainer that only the reset touches; their
// element types are those the trainer would give them.
extern growable<double> kparam;  // kernel parameters, doubles like kgamma
extern growable<int> splits;     // example indices at which a data file splits

// Name buffers of the command-line trainer; nothing reads or writes them.
extern char split_file_name[1024];
extern char report_file_name[1024];

// Restores every setting and empties the training set and results.
void resetVars();

// Applies the options of argv[1 ..] until the first argument that does not
// begin with '-'. The name buffers are accepted and left untouched.
void osmir_parse_command_line(int argc, char** argv, char* input_file_name,
                              char* model_file_name);

[[noreturn]] void exit_with_help();

// Command-line trainer and tester: they parse, then end in a file shell.
[[noreturn]] void osmir_main(int argc, char** argv);
[[noreturn]] void osmir_test_main(int argc, char** argv);

// File functions of the command-line tools; each raises
// "should never be called directly.".
[[noreturn]] void load_data_file(char* file_name);
[[noreturn]] void libsvm_load_data(char* file_name);
[[noreturn]] void binary_load_data(char* file_name);
[[noreturn]] void split_file_load(char* file_name);
[[noreturn]] void libsvm_save_model(const char* file_name);
[[noreturn]] void libsvm_load_sv_data(FILE* stream);
[[noreturn]] void libsvm_load_model(const char* file_name);
[[noreturn]] void test(char* file_name);
[[noreturn]] void osmir_test_parse_command_line(int argc, char** argv,
                                                char* input_file_name,
                                                char* model_file_name,
                                                char* output_file_name);

#endif
