// The routine table: every compiled entry R may call, with its number of
// arguments, registered under its symbol name so that calls by name with
// PACKAGE = "osmirR" and the R layer's symbol objects reach the same
// function. Dynamic lookup is off: a name not in the table is not found.
// Loading also registers the handler that marks a forked child.
#include "rinterface/predict_entry.h"
#include "rinterface/svmlight_entry.h"
#include "rinterface/train_entry.h"
#include "support/fork.h"

#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

// The C++ unit tests' runner, defined by test-runner.cpp.
extern "C" SEXP run_testthat_tests(SEXP use_xml);

// TRUE in a process forked after the package was loaded, where every
// compiled call runs on one thread.
extern "C" SEXP osmirR_osmirForkedChild() {
  return Rf_ScalarLogical(osmir_forked_child() ? TRUE : FALSE);
}

namespace {

// R stores every entry as a DL_FUNC and calls it with its own argument
// count; the detour through void (*)(), which matches every function
// type, says that the cast is intended.
template <class Entry>
DL_FUNC routine(Entry entry) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(entry));
}

const R_CallMethodDef call_entries[] = {
    {"osmirR_osmirTrainWrapper",
     routine(&osmirR_osmirTrainWrapper), 16},
    {"osmirR_osmirTrain", routine(&osmirR_osmirTrain), 4},
    {"osmirR_osmirJob", routine(&osmirR_osmirJob), 3},
    {"osmirR_osmirPairTasks", routine(&osmirR_osmirPairTasks), 9},
    {"osmirR_osmirPairLayout", routine(&osmirR_osmirPairLayout), 4},
    {"osmirR_osmirPredictWrapper",
     routine(&osmirR_osmirPredictWrapper), 9},
    {"osmirR_osmirDecide", routine(&osmirR_osmirDecide), 4},
    {"osmirR_osmirVotes", routine(&osmirR_osmirVotes), 3},
    {"osmirR_osmirReadSvmlight",
     routine(&osmirR_osmirReadSvmlight), 1},
    {"osmirR_osmirForkedChild", routine(&osmirR_osmirForkedChild), 0},
    {"run_testthat_tests", routine(&run_testthat_tests), 1},
    {nullptr, nullptr, 0}};

}  // namespace

extern "C" void R_init_osmirR(DllInfo* dll) {
  osmir_watch_forks();
  R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
