#!/usr/bin/env bash
# Builds osmirR with the address and undefined-behaviour sanitizers into a
# separate library and runs the test suite with the sanitizer runtimes
# preloaded into R. Fails on any sanitizer report that involves our code.
set -uo pipefail
cd "$(dirname "$0")/.."
lib=.lib/sanitize
rm -rf "$lib" && mkdir -p "$lib"
R_MAKEVARS_USER="$PWD/tools/sanitize-makevars" \
  R CMD INSTALL --preclean --no-test-load --library="$lib" . >"$lib/build.log" 2>&1 \
  || { cat "$lib/build.log"; exit 1; }

runtimes="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
LD_PRELOAD="$runtimes" ASAN_OPTIONS=detect_leaks=1 R_LIBS="$PWD/.lib" \
  Rscript tools/run-tests.R "$lib" 2>&1 | tee "$lib/run.log"
status=${PIPESTATUS[0]}

# The shell tools behind Rscript leak a little at exit; only reports whose
# stack passes through our library count.
if grep -q "runtime error" "$lib/run.log" ||
   grep -A30 -E "ERROR: AddressSanitizer|Direct leak" "$lib/run.log" | grep -q "osmirR.so"; then
  echo "sanitizers reported a problem in osmirR"
  exit 1
fi
exit "$status"
