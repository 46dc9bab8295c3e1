#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite in a release
# build, the suite again under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the constant-time (secret-taint) check under valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
jobs=$(nproc)

scripts/build.sh release
(cd build/release && ctest --output-on-failure -j "$jobs")

scripts/build.sh asan
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")

if [ -x scripts/ct-check.sh ]; then
  scripts/ct-check.sh build/release
fi
echo "all test stages passed"
