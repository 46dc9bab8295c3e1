#!/usr/bin/env bash
# Builds one configuration into build/<kind>: scripts/build.sh [-q] [release|asan] [program]
# (default release): the program and every test program; with `program`, the program
# alone, and a build folder made for it leaves the test programs out, so that the
# test libraries need not be installed (scripts/run.sh).
#
# Everything it prints goes to standard error. With -q the compiler's lines go to
# build/<kind>/build.log instead and one line says what was built, or, when the
# build fails, the log follows on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { echo "usage: scripts/build.sh [-q] [release|asan] [program]" >&2; exit 2; }
quiet=0
if [ "${1:-}" = -q ]; then quiet=1; shift; fi
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORM2_SANITIZE=ON) ;;
  *) usage ;;
esac
targets=()
what="the program and the test programs"
case "${2:-}" in
  "") flags+=(-DQORM2_TESTS=ON) ;;
  program)
    targets=(--target qorm2)
    what="the program"
    # A folder already set up with the tests keeps them; a new one is made without.
    [ -f "build/$kind/CMakeCache.txt" ] || flags+=(-DQORM2_TESTS=OFF) ;;
  *) usage ;;
esac
werror=OFF
[ "${CI:-}" = true ] && werror=ON
build() {
  cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" -DQORM2_WERROR=$werror >/dev/null
  cmake --build "build/$kind" "${targets[@]}" >&2
}
if ((quiet == 0)); then
  build
  exit
fi
mkdir -p "build/$kind"
log=build/$kind/build.log
start=$SECONDS
build >"$log" 2>&1 || {
  status=$?
  cat "$log" >&2
  echo "build: building $what in build/$kind failed (status $status); the log is above and in $log" >&2
  exit 1
}
if grep -q '^ninja: no work to do' "$log"; then
  echo "build: $what in build/$kind up to date" >&2
else
  echo "build: built $what in build/$kind ($((SECONDS - start)) s)" >&2
fi
