#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the suite in a release
# build, the key store against a real Secret Service, the PHP library's tests against
# that build, the Debian package checks (two builds compared, lintian, an install into
# a fresh Debian root), the suite again under AddressSanitizer + UndefinedBehaviorSanitizer,
# the constant-time (secret-taint) check under valgrind, a short run of every fuzz
# target, the fault-injection checks of the command surface, and the Windows build
# with its tests under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh fuzz
jobs=$(nproc)

scripts/build.sh release
(cd build/release && ctest --output-on-failure -j "$jobs")

# The key store on Linux against a real Secret Service (gnome-keyring on a private session bus).
tests/keystore/run_secret_service.sh build/release/qorm2

# The PHP library (php/) against the qorm2 just built: its package metadata, then
# its PHPUnit suite, which runs that program (no network needed), and the coprocessor's
# tests once more with answers through temporary files, the way they come on Windows.
(cd php && export COMPOSER_HOME="${COMPOSER_HOME:-$PWD/../build/composer-home}" COMPOSER_ALLOW_SUPERUSER=1 \
  COMPOSER_DISABLE_NETWORK=1 QORM2_BIN="$PWD/../build/release/qorm2" &&
  composer validate --strict --no-interaction && phpunit && QORM2_PHP_COPROC=files phpunit --group coprocessor)

# The Debian package: built twice and compared byte for byte, lintian, and installed
# with apt into a fresh Debian 12 root (cached base) where selftest and man run.
scripts/check-package.sh

scripts/build.sh asan
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j "$jobs")

# Each fuzz target for 20 s so that none can rot; longer runs: fuzz/run.sh <seconds>.
fuzz/run.sh 20

tests/faults/run.sh build/release/qorm2

if [ -x scripts/ct-check.sh ]; then
  scripts/ct-check.sh build/release
fi

# Windows: qorm2.exe and the test programs cross-built with mingw-w64 and run under wine64
# (its libraries are cached between runs; a cold build takes a few minutes more).
scripts/test-windows.sh
echo "all test stages passed"
