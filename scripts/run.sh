#!/usr/bin/env bash
# Installs what is missing, builds, and runs qorm2 with the given arguments
# (selftest when none are given).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/deps.sh"
"$here/scripts/build.sh" release >&2
if (($# == 0)); then set -- selftest; fi
exec "$here/build/release/qorm2" "$@"
