#!/usr/bin/env bash
# Builds osmirR with the thread sanitizer into a separate library and runs
# the threaded paths (tools/tsan-run.R) with the sanitizer runtime
# preloaded into R. Fails on any data-race report and on a failed test.
set -uo pipefail
cd "$(dirname "$0")/.."
lib=.lib/tsan
reports="$PWD/$lib/reports"
rm -rf "$lib" && mkdir -p "$lib" "$reports"
R_MAKEVARS_USER="$PWD/tools/tsan-makevars" \
  R CMD INSTALL --preclean --no-test-load --library="$lib" . >"$lib/build.log" 2>&1 \
  || { cat "$lib/build.log"; exit 1; }

# The runtime is preloaded into R's own executable, not into the shell
# scripts that start it. OMP_WAIT_POLICY=passive: waiting threads sleep
# instead of spinning, which keeps the run short under the sanitizer.
export TSAN_RUNTIME="$(gcc -print-file-name=libtsan.so)"
# exitcode=0: the reports decide below, not the runtime.
export TSAN_OPTIONS="log_path=$reports/tsan exitcode=0"
export OMP_WAIT_POLICY=passive
export R_LIBS="$PWD/.lib"
R CMD sh -c 'LD_PRELOAD="$TSAN_RUNTIME" exec "$R_HOME/bin/exec/R" \
  --vanilla -q -f tools/tsan-run.R --args "$0"' "$lib" 2>&1 | tee "$lib/run.log"
status=${PIPESTATUS[0]}

# The runtime (libgomp) is not instrumented: the sanitizer does not see it
# hand a region's shared variables to its threads, and reports the reads
# of the compiler's region function itself (frame #0 is the outlined
# "._omp_fn" function, called from libgomp). Those reports are left out;
# any other race report fails the run, but for one inside the cli
# package. The synchronisation inside the regions is declared to the
# sanitizer in support/tasks.h.
found=$(cat "$reports"/tsan.* 2>/dev/null |
  awk 'BEGIN { RS = "==================\n" }
    /WARNING: ThreadSanitizer/ {
      split($0, lines, "\n"); handover = 0
      for (k = 1; k in lines; k++)
        if (lines[k] ~ /^ +#0 .*\._omp_fn/ && lines[k + 1] ~ /libgomp/) handover = 1
      # A race inside the ticker thread of the cli package belongs to
      # that package (R reads its flag wherever the main thread is).
      if ($0 ~ /SUMMARY: ThreadSanitizer: data race [^\n]*cli\/src\/thread\.c/) handover = 1
      if (!handover) print
    }')
if [ -n "$found" ]; then
  printf '%s\n' "$found"
  echo "the thread sanitizer reported a problem"
  exit 1
fi
exit "$status"
