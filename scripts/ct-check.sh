#!/usr/bin/env bash
# Constant-time check: runs <build dir>/tests/ct_check under valgrind memcheck, where secret inputs are
# undefined memory, and fails on any branch, index or use that depends on them.
# Usage: scripts/ct-check.sh [build dir] (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
if ! command -v valgrind >/dev/null 2>&1; then
  echo "ct-check: valgrind is not installed; constant-time check skipped"
  exit 0
fi
program="$build/tests/ct_check"
if [ ! -x "$program" ]; then
  echo "ct-check: $program was not built (valgrind/memcheck.h missing at configure time); constant-time check skipped"
  exit 0
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
valgrind --error-exitcode=1 --track-origins=yes "$program" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ] ||
  grep -qE "Conditional jump or move depends on uninitialised value|Use of uninitialised value" "$log"; then
  cat "$log" >&2
  echo "ct-check: FAILED (secret-dependent branch or index, or a failed check; see above)" >&2
  exit 1
fi
grep -E "^ct_check:" "$log" || true
echo "ct-check: passed"
