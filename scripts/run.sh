#!/usr/bin/env bash
# Installs what the program's build needs when any of it is missing, builds the program
# alone (build/release/qorm2; the test programs are scripts/test.sh's), and runs it with
# the given arguments (selftest when none are given).
#
# The set-up writes one line per step to standard error (and the tools' output only when
# a step fails); standard output carries the program's output alone, so that
# `scripts/run.sh keygen > master.key` saves the key and nothing else.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh" build
"$here/scripts/build.sh" -q release program
if (($# == 0)); then set -- selftest; fi
exec "$here/build/release/qorm2" "$@"
