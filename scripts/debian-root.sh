#!/usr/bin/env bash
# A fresh Debian 12 root for install tests: scripts/debian-root.sh <dir> unpacks a cached base root (debootstrap minbase + man-db) into <dir>. The base is made
# once with debootstrap from the Debian mirror this machine's apt uses and cached as a
# tarball in /var/cache/qorm2-debootstrap (QORM2_DEBOOTSTRAP_CACHE overrides).
set -euo pipefail
dir=${1:?usage: scripts/debian-root.sh <dir>}
suite=bookworm
cache=${QORM2_DEBOOTSTRAP_CACHE:-/var/cache/qorm2-debootstrap}
arch=$(dpkg --print-architecture)
base=$cache/$suite-$arch.tar

# The first http(s) Debian archive among the machine's apt sources (one-line or deb822).
mirror() {
  if [ -n "${QORM2_DEBIAN_MIRROR:-}" ]; then echo "$QORM2_DEBIAN_MIRROR"; return; fi
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) { print $i; exit } }' |
        grep -v -e security -e updates | head -n1 || true)
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
          awk '/^URIs:/ { for (i = 2; i <= NF; i++) print $i }' |
          grep -E '^https?://' | grep -v -e security -e updates | head -n1 || true)
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

if [ ! -s "$base" ]; then
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  debootstrap --variant=minbase --include=man-db,ca-certificates "$suite" "$work/root" "$(mirror)" >&2
  # The package lists go into the cache too; an install test refreshes them only when
  # the mirror no longer has a file they name.
  cp /etc/resolv.conf "$work/root/etc/resolv.conf"
  chroot "$work/root" apt-get update -qq >&2
  rm -f "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/cache/apt/"*.bin
  tar -C "$work/root" --numeric-owner -cf "$base.tmp" .
  mv "$base.tmp" "$base"
fi
mkdir -p "$dir"
tar -C "$dir" --numeric-owner -xf "$base"
