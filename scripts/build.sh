#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh [release|asan] (default release).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DQORM2_SANITIZE=ON) ;;
  *) echo "usage: scripts/build.sh [release|asan]" >&2; exit 2 ;;
esac
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" -DQORM2_WERROR=$werror >/dev/null
cmake --build "build/$kind"
