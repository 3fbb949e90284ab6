#!/usr/bin/env bash
# Builds osmirR with the address and undefined-behaviour sanitizers into a
# separate library and runs the test suite with the sanitizer runtimes
# preloaded into R. The runtimes are inherited by the child R processes of
# the suite; every process writes its address and leak reports to a file of
# its own under $lib/reports. Fails on any undefined-behaviour report and on
# any address or leak report whose stack passes through our code.
set -uo pipefail
cd "$(dirname "$0")/.."
lib=.lib/sanitize
reports="$PWD/$lib/reports"
rm -rf "$lib" && mkdir -p "$lib" "$reports"
R_MAKEVARS_USER="$PWD/tools/sanitize-makevars" \
  R CMD INSTALL --preclean --no-test-load --library="$lib" . >"$lib/build.log" 2>&1 \
  || { cat "$lib/build.log"; exit 1; }

runtimes="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
LD_PRELOAD="$runtimes" \
  ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan" \
  UBSAN_OPTIONS="print_stacktrace=1" \
  R_LIBS="$PWD/.lib" \
  Rscript tools/run-tests.R "$lib" 2>&1 | tee "$lib/run.log"
status=${PIPESTATUS[0]}

# The shell tools behind Rscript and R itself leak a little at exit; a
# report counts when one of its frames is in our library: the shared object
# by name, or a symbolised frame in one of our source files.
export OURS='osmirR\.so|/src/(solver|support|driver|rinterface)/|'\
'(solver|support|driver|rinterface)/[a-z_]+\.(cpp|h):|test-[a-z-]+\.(cpp|h):'
found=$(cat "$lib/run.log" "$reports"/asan.* 2>/dev/null |
  awk 'BEGIN { RS = "" }
    /runtime error/ ||
    (/ERROR: AddressSanitizer|Direct leak|Indirect leak/ && $0 ~ ENVIRON["OURS"])')
if [ -n "$found" ]; then
  printf '%s\n\n' "$found"
  echo "sanitizers reported a problem in osmirR"
  exit 1
fi
exit "$status"
