#!/usr/bin/env bash
# Runs the test suite under valgrind, one test file per R process, several
# files at once (VALGRIND_JOBS, by default the cores less one), then every
# kind of entry call in one more process. Each process writes its log to
# .valgrind/<file>.log. Fails when a process reports a memory error or a
# definite leak (valgrind's exit status 1 on either), or a test fails.
set -uo pipefail
cd "$(dirname "$0")/.."
lib="$PWD/.lib"
logs="$PWD/.valgrind"
jobs=${VALGRIND_JOBS:-$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))}
vg="valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=1"
rm -rf "$logs" && mkdir -p "$logs"

files=$(ls tests/testthat/test-*.R | sed 's|.*/test-||; s|\.R$||')
export lib logs vg
echo "$files" | xargs -P "$jobs" -I{} sh -c \
  'OSMIR_UNDER_VALGRIND=1 R -d "$vg" --vanilla -q -f tools/run-tests.R \
     --args "$lib" "{}" >"$logs/{}.log" 2>&1; echo $? >"$logs/{}.status"'
R -d "$vg" --vanilla -q -f tools/valgrind-entries.R --args "$lib" \
  >"$logs/entries.log" 2>&1; echo $? >"$logs/entries.status"

status=0
for f in $files entries; do
  s=$(cat "$logs/$f.status")
  errors=$(grep -h "ERROR SUMMARY" "$logs/$f.log" | sed 's/.*SUMMARY: \([0-9]*\).*/\1/' |
    awk '{ n += $1 } END { print n + 0 }')
  line=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$logs/$f.log" | tail -1)
  printf '%-20s exit %s, %s valgrind errors%s\n' "$f" "$s" "$errors" "${line:+, $line}"
  [ "$s" = 0 ] || status=1
done
awk '/^[0-9]+ passed, [0-9]+ failed$/ { p += $1; f += $3 }
  END { printf "%d passed, %d failed\n", p, f }' "$logs"/*.log
[ "$status" = 0 ] || echo "valgrind or a test reported a problem; see $logs"
exit "$status"
