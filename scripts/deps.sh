#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing
# (dbus, gnome-keyring and libsecret for the key-store check against a real Secret
# Service; the program itself only opens libsecret at run time).
# `scripts/deps.sh fuzz` also installs clang 16 and libc++ for the fuzz targets
# (clang 14 cannot compile libstdc++ 12's <expected>).
set -euo pipefail
packages=(g++ cmake ninja-build pkg-config libssl-dev libsodium-dev libargon2-dev libfmt-dev
          libgtest-dev libbenchmark-dev valgrind php-cli composer phpunit mandoc
          dbus gnome-keyring libsecret-1-0 libsecret-tools
          # the package and its checks: dpkg-shlibdeps, lintian, a Debian root to install
          # into, the three shells of the completions, systemd-analyze
          dpkg-dev lintian debootstrap bash-completion fish zsh systemd)
fuzz_packages=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev)
if [ "${1:-}" = fuzz ]; then packages+=("${fuzz_packages[@]}"); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
