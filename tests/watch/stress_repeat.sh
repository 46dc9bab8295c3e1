#!/usr/bin/env bash
# Runs the watcher's stress tests (several watchers and writers on one inbox)
# many times in a row and prints how each run went; not part of CI.
#   tests/watch/stress_repeat.sh [build dir, default build/release] [runs, default 20]
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/release}"
runs="${2:-20}"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
"$build/tests/watch_tests" --gtest_filter='WatchStress*' --gtest_repeat="$runs" >"$log" 2>&1 || true
grep -E '^\[  FAILED  \]' "$log" || true
passed=$(grep -c '^\[       OK \] WatchStress' "$log" || true)
failed=$(grep -c '^\[  FAILED  \] WatchStress.*(' "$log" || true)
echo "stress runs: $runs x 3 tests: $passed passed, $failed failed"
for mode in FourWatchersRemovingSources OnceRunsStartedTogether FourWatchersKeepingSources; do
  grep -E "^\[ stress   \] $mode: " "$log" | sed -E 's/.*: ([0-9.]+) s.*/\1/' | sort -g |
    awk -v m="$mode" '{a[NR]=$1} END {if (NR) printf "  %s: min %.1f s, median %.1f s, max %.1f s\n", m, a[1], a[int((NR+1)/2)], a[NR]}'
done
[[ "$failed" == 0 ]]
