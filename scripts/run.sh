#!/usr/bin/env bash
# Installs what the program's build needs when any of it is missing, builds the program
# alone (build/release/qorm2; the test programs are scripts/test.sh's), and runs it with
# the given arguments (selftest when none are given).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh" build
"$here/scripts/build.sh" release program >&2
if (($# == 0)); then set -- selftest; fi
exec "$here/build/release/qorm2" "$@"
