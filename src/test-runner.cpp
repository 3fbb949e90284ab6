// Exports run_testthat_tests(), through which the C++ unit tests run
// inside R.
#define TESTTHAT_TEST_RUNNER
#include <testthat.h>
