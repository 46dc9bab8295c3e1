#!/usr/bin/env bash
# scripts/run.sh keeps the set-up off standard output: setup_scripts_test.sh <source folder>
# Copies of run.sh, deps.sh and build.sh run against stand-ins for dpkg-query, apt-get and
# cmake that print what the real ones print (hundreds of progress lines, on standard
# output) and build a stand-in program. Standard output must carry the program's output
# alone; standard error one line per step when all goes well, and the failing tool's own
# lines and the step that failed when one fails.
set -euo pipefail
src=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

mkdir -p "$work/tree/scripts" "$work/bin"
cp "$src/scripts/run.sh" "$src/scripts/deps.sh" "$src/scripts/build.sh" "$work/tree/scripts/"
stub() { printf '#!/usr/bin/env bash\n%s\n' "$2" >"$work/bin/$1" && chmod +x "$work/bin/$1"; }
stub id 'echo 0'
# Every package missing until apt-get has installed it.
stub dpkg-query '[ -e "$STUBS/installed" ] && echo "install ok installed"; [ -e "$STUBS/installed" ]'
stub apt-get 'for i in $(seq 300); do echo "Unpacking package $i ..."; done
echo "debconf: delaying package configuration" >&2
if [ "$1" = install ]; then
  [ -z "${APT_FAILS:-}" ] || { echo "E: Unable to locate package g++"; exit 100; }
  touch "$STUBS/installed"
fi'
stub cmake 'if [ "$1" = --build ] && [ -x "$2/qorm2" ]; then
  echo "ninja: no work to do."
elif [ "$1" = --build ]; then
  echo "[1/2] Building CXX object main.cpp.o"
  [ -z "${BUILD_FAILS:-}" ] || { echo "main.cpp:1:1: error: expected declaration"; exit 1; }
  mkdir -p "$2"
  printf "#!/bin/sh\necho \"program: \$*\"\n" >"$2/qorm2" && chmod +x "$2/qorm2"
  echo "[2/2] Linking CXX executable qorm2"
else
  echo "-- The CXX compiler identification is GNU 12.2.0"
  echo "-- Configuring done"
fi'

# run <name> [VAR=value ...]: scripts/run.sh keygen -out master.key from a fresh tree.
run() {
  local name=$1
  shift
  rm -rf "$work/tree/build" "$work/installed"
  (cd "$work" && env "$@" STUBS="$work" QORM2_POLICY_RC_D="$work/policy-rc.d" PATH="$work/bin:$PATH" \
    tree/scripts/run.sh keygen -out master.key >"$work/$name.out" 2>"$work/$name.err") && status=0 || status=$?
}

run fresh
[ "$status" = 0 ] || fail "a fresh set-up ended with status $status: $(cat "$work/fresh.err")"
[ "$(cat "$work/fresh.out")" = "program: keygen -out master.key" ] ||
  fail "standard output holds more than the program's output:$(head -n 3 "$work/fresh.out")"
expected_err="deps: installing 8 packages with what they need: g++ cmake ninja-build pkg-config libssl-dev libsodium-dev libargon2-dev libfmt-dev
build: built the program in build/release (0 s)"
[ "$(sed 's/([0-9]* s)/(0 s)/' "$work/fresh.err")" = "$expected_err" ] ||
  fail "standard error is not one line per step:$(head -n 3 "$work/fresh.err")"
[ ! -e "$work/policy-rc.d" ] || fail "the policy-rc.d made for the install was left behind"

# The second run finds everything in place.
(cd "$work" && STUBS="$work" PATH="$work/bin:$PATH" tree/scripts/run.sh >"$work/again.out" 2>"$work/again.err") ||
  fail "a second run failed: $(cat "$work/again.err")"
[ "$(cat "$work/again.out")" = "program: selftest" ] || fail "a second run's output: $(cat "$work/again.out")"
[ "$(cat "$work/again.err")" = "deps: the 8 packages of the build set are installed
build: the program in build/release up to date" ] ||
  fail "a second run is not one line per step: $(cat "$work/again.err")"

# A failing step shows its tool's lines, on standard error, and stops the run.
for failure in APT_FAILS BUILD_FAILS; do
  run "$failure" "$failure=1"
  [ "$status" != 0 ] || fail "$failure: the run went on"
  [ ! -s "$work/$failure.out" ] || fail "$failure: standard output: $(head -n 3 "$work/$failure.out")"
  case $failure in
    APT_FAILS) want="E: Unable to locate package g++" step="deps: apt-get install failed (status 100)" ;;
    BUILD_FAILS) want="main.cpp:1:1: error: expected declaration" step="build: building the program in build/release failed" ;;
  esac
  grep -qxF "$want" "$work/$failure.err" || fail "$failure: the tool's message is not shown"
  grep -qF "$step" "$work/$failure.err" || fail "$failure: no line says which step failed"
done
[ ! -e "$work/policy-rc.d" ] || fail "the policy-rc.d made for the install was left behind"

((failed == 0)) && echo "set-up scripts: all checks passed"
exit $failed
