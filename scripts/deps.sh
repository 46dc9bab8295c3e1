#!/usr/bin/env bash
# Installs the Debian packages one task needs, when any is missing (as root):
#   scripts/deps.sh build     the program alone (scripts/run.sh): a compiler, CMake and
#                             the four libraries it links
#   scripts/deps.sh package   that and the Debian package's tools (scripts/package.sh)
#   scripts/deps.sh [test]    everything the test suite needs (scripts/test.sh): the
#                             test libraries, valgrind, PHP, the package checks, a real
#                             Secret Service (dbus, gnome-keyring; the program itself
#                             only opens libsecret at run time), the completions' shells
#   scripts/deps.sh fuzz      the test set and clang 16 with libc++ for the fuzz targets
#                             (clang 14 cannot compile libstdc++ 12's <expected>)
# While it installs, a policy-rc.d keeps services from starting (QORM2_POLICY_RC_D names
# another place for it, for the scripts' own test).
set -euo pipefail
build=(g++ cmake ninja-build pkg-config libssl-dev libsodium-dev libargon2-dev libfmt-dev)
# dpkg-shlibdeps for the Depends line; CPack finds the program's libraries with file(1).
package=(dpkg-dev file)
test=(libgtest-dev libbenchmark-dev valgrind php-cli composer phpunit mandoc
      dbus gnome-keyring libsecret-1-0 libsecret-tools
      # the package checks: lintian, a Debian root to install into, the three shells of
      # the completions, systemd-analyze
      lintian debootstrap bash-completion fish zsh systemd
      # the watcher on a network share (sshfs mounts of a private sshd) and strace,
      # which holds a watcher's system calls at a chosen moment
      sshfs openssh-server fuse3 strace)
fuzz=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev)
case "${1:-test}" in
  build) packages=("${build[@]}") ;;
  package) packages=("${build[@]}" "${package[@]}") ;;
  test) packages=("${build[@]}" "${package[@]}" "${test[@]}") ;;
  fuzz) packages=("${build[@]}" "${package[@]}" "${test[@]}" "${fuzz[@]}") ;;
  *) echo "usage: scripts/deps.sh [build|package|test|fuzz]" >&2; exit 2 ;;
esac
# Everything this prints goes to standard error, and apt's progress only when it fails: a
# caller's standard output (scripts/run.sh keygen > master.key) carries its own output alone.
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  echo "deps: the ${#packages[@]} packages of the ${1:-test} set are installed" >&2
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "deps: installing ${#missing[@]} packages with what they need: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp -t qorm2-deps.XXXXXX)
# No service starts from an install (openssh-server would start a system
# sshd): the tests run their own, on a private port.
policy=${QORM2_POLICY_RC_D:-/usr/sbin/policy-rc.d}
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  own_policy=1
fi
trap 'rm -f "$log"; ((own_policy == 0)) || rm -f "$policy"' EXIT
for step in update install; do
  case $step in
    update) cmd=(apt-get update) ;;
    install) cmd=(apt-get install -y --no-install-recommends "${missing[@]}") ;;
  esac
  "${cmd[@]}" </dev/null >"$log" 2>&1 || {
    status=$?
    cat "$log" >&2
    echo "deps: ${cmd[*]:0:2} failed (status $status); its output is above" >&2
    exit 1
  }
done
