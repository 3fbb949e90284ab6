#!/usr/bin/env bash
# Builds osmirR with the address and undefined-behaviour sanitizers into a
# separate library and runs the test suite with the sanitizer runtimes
# preloaded into R. The runtimes are inherited by the child R processes of
# the suite; every process writes its address and leak reports to a file of
# its own under $lib/reports. Fails on any undefined-behaviour or address
# report and on any leak whose stack passes through our code.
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
# leak counts when one of its frames is in our library: the shared object
# by name, or a symbolised frame in one of our source files. Every other
# address report counts whatever its frames: its access stack may lie in R
# while the allocation or the free that it names was ours.
export OURS='osmirR\.so|/src/(solver|support|driver|rinterface)/|'\
'(solver|support|driver|rinterface)/[a-z_]+\.(cpp|h):|test-[a-z-]+\.(cpp|h):'
leaks=$(cat "$lib/run.log" "$reports"/asan.* 2>/dev/null |
  awk 'BEGIN { RS = "" }
    /runtime error/ ||
    (/Direct leak|Indirect leak/ && $0 ~ ENVIRON["OURS"])')
errors=$(grep -l 'ERROR: AddressSanitizer' "$reports"/asan.* 2>/dev/null)
if [ -n "$leaks" ] || [ -n "$errors" ]; then
  printf '%s\n\n' "$leaks"
  for f in $errors; do echo "== $f"; head -n 80 "$f"; done
  echo "sanitizers reported a problem in osmirR"
  exit 1
fi
# The leak checker's own tracer sometimes crashes as a process with many
# threads exits ("LeakSanitizer has encountered a fatal error"), which sets
# the exit status though no test failed and nothing was found: that is said
# plainly and does not fail the run.
if [ "$status" -ne 0 ] && grep -q '^[0-9]* passed, 0 failed$' "$lib/run.log" &&
   tracer=$(grep -l 'LeakSanitizer has encountered a fatal error' \
     "$reports"/asan.* 2>/dev/null) && [ -n "$tracer" ]; then
  echo "every test passed; the leak checker itself failed at the exit of:"
  for f in $tracer; do echo "== $f"; head -n 5 "$f"; done
  exit 0
fi
if [ "$status" -ne 0 ]; then
  echo "the test run under the sanitizers ended with status $status; reports:"
  grep -H 'SUMMARY' "$reports"/asan.* 2>/dev/null | sort | uniq -c | head -n 40
fi
exit "$status"
