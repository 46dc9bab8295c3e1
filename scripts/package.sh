#!/usr/bin/env bash
# Builds the Debian package: scripts/package.sh [build-dir] (default build/package),
# leaving qorm2_<version>_<arch>.deb in the build folder and printing its path. What the
# build needs is installed first when missing (scripts/deps.sh package, as root). The
# build's lines go to standard error; standard output carries the path alone.
#
# The package is reproducible: the time stamps come from the last commit
# (SOURCE_DATE_EPOCH), the objects carry no build paths (-ffile-prefix-map, set by
# CMakeLists.txt), and the archive lists files in a fixed order with fixed owners,
# so two builds of one commit give the same bytes (scripts/check-package.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=$(realpath -m "${1:-$root/build/package}")
"$root/scripts/deps.sh" package
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8
umask 022

# Debian's hardening flags (what dpkg-buildflags gives a package, without -g).
cxxflags="-fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat -Werror=format-security -D_FORTIFY_SOURCE=2"
ldflags="-Wl,-z,relro -Wl,-z,now"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORM2_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" >&2
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/qorm2_*.deb
