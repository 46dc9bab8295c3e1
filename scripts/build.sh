#!/usr/bin/env bash
# Builds one configuration into build/<kind>: scripts/build.sh [release|asan] [program]
# (default release): the program and every test program; with `program`, the program
# alone, and a build folder made for it leaves the test programs out, so that the
# test libraries need not be installed (scripts/run.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORM2_SANITIZE=ON) ;;
  *) echo "usage: scripts/build.sh [release|asan] [program]" >&2; exit 2 ;;
esac
targets=()
case "${2:-}" in
  "") flags+=(-DQORM2_TESTS=ON) ;;
  program)
    targets=(--target qorm2)
    # A folder already set up with the tests keeps them; a new one is made without.
    [ -f "build/$kind/CMakeCache.txt" ] || flags+=(-DQORM2_TESTS=OFF) ;;
  *) echo "usage: scripts/build.sh [release|asan] [program]" >&2; exit 2 ;;
esac
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" -DQORM2_WERROR=$werror >/dev/null
cmake --build "build/$kind" "${targets[@]}"
