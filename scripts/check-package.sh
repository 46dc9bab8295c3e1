#!/usr/bin/env bash
# Checks the Debian package: scripts/check-package.sh
#   1. builds it twice, in build/package and in a copy of the commit's tree elsewhere
#      (a different path, at a later time), and compares the two byte for byte;
#   2. runs lintian on it (errors fail);
#   3. installs it with apt into a fresh Debian 12 root (scripts/debian-root.sh), so its
#      Depends are resolved as a user's apt would, and runs `qorm2 selftest`, `man qorm2`
#      (whose last line names the installed version), the bash completion, and the
#      watcher's unit test (tests/packaging/service_test.sh) on the installed unit there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
log() { echo "check-package: $*" >&2; }
for tool in lintian debootstrap dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { log "$tool is missing (scripts/deps.sh test)"; exit 1; }
done

work=$(mktemp -d /tmp/qorm2-package.XXXXXX)
chroot_dir=$work/root
cleanup() {
  for m in proc dev/pts dev; do mountpoint -q "$chroot_dir/$m" 2>/dev/null && umount -l "$chroot_dir/$m"; done
  rm -rf "$work"
}
trap cleanup EXIT

# The commit (with any changes to tracked files) and its time; every time stamp in the
# package comes from it.
rev=$(git -C "$root" stash create)
rev=${rev:-HEAD}
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct HEAD)
export SOURCE_DATE_EPOCH

log "build 1: $root/build/package"
"$root/scripts/package.sh" "$root/build/package" >/dev/null
first=$(ls "$root"/build/package/qorm2_*.deb)

second_src=$work/second/checkout/of/qorm2
mkdir -p "$second_src"
git -C "$root" archive "$rev" | tar -x -C "$second_src"
log "build 2: $second_src/build"
(unset CMAKE_CXX_COMPILER_LAUNCHER; "$second_src/scripts/package.sh" "$second_src/build" >/dev/null)
second=$(ls "$second_src"/build/qorm2_*.deb)

if ! cmp "$root/build/package/qorm2" "$second_src/build/qorm2" || ! cmp "$first" "$second"; then
  log "the two builds differ"
  if command -v diffoscope >/dev/null; then diffoscope "$first" "$second" || true; fi
  exit 1
fi
log "both builds: $(sha256sum "$first" | cut -d' ' -f1) $(basename "$first")"
# libsecret is opened on -keychain only, so it is suggested, not a dependency.
dpkg-deb -f "$first" Suggests | grep -qw 'libsecret-1-0' || { log "the package does not suggest libsecret-1-0"; exit 1; }
# The bash completion works only with bash-completion, which apt installs by default.
dpkg-deb -f "$first" Recommends | grep -qw 'bash-completion' || { log "the package does not recommend bash-completion"; exit 1; }

log "lintian"
status=0
lintian --fail-on error "$first" >"$work/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.log" >&2 || true
((status == 0)) || { log "lintian reports errors"; exit 1; }

log "install into a fresh Debian 12 root"
"$root/scripts/debian-root.sh" "$chroot_dir"
cp /etc/resolv.conf "$chroot_dir/etc/resolv.conf"
cp "$first" "$chroot_dir/tmp/qorm2.deb"
mount -t proc proc "$chroot_dir/proc"
in_root() { chroot "$chroot_dir" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
install=(apt-get install -y -q --no-install-recommends /tmp/qorm2.deb)
if ! in_root "${install[@]}" >"$work/apt.log" 2>&1; then
  # The cached lists name files the mirror has dropped: refresh them and try again.
  in_root apt-get update -qq
  in_root "${install[@]}" >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
fi
in_root qorm2 selftest
if [ -f "$root/docs/qorm2.1" ]; then
  # Not grep -q: man, killed by SIGPIPE when grep stops at the first line, would fail the pipeline.
  in_root man -P cat qorm2 | grep 'qorm2' >/dev/null || { log "man qorm2 shows nothing"; exit 1; }
  log "man qorm2: $(in_root man -P cat qorm2 2>/dev/null | wc -l) lines"
fi
in_root bash -c 'source /usr/share/bash-completion/completions/qorm2 && complete -p qorm2' >/dev/null
# The installed version, where the README says to look for it.
version=$(in_root dpkg-query -W -f='${Version}' qorm2)
log "dpkg-query -W qorm2: $version"
in_root man -P cat qorm2 2>/dev/null | tail -n 1 | grep -q "qorm2 $version" ||
  { log "the last line of man qorm2 does not name $version"; exit 1; }
# The unit as installed, with the installed program: its folders' modes, depositors as
# other users, a delivery sealed and a stop (systemd-analyze is not in this root: 77).
cp "$root/tests/packaging/service_test.sh" "$chroot_dir/tmp/service_test.sh"
status=0
in_root bash /tmp/service_test.sh /usr/lib/systemd/system/qorm2-watch@.service /usr/bin/qorm2 \
  /usr/share/doc/qorm2/README.md || status=$?
((status == 0 || status == 77)) || { log "the installed unit fails its test"; exit 1; }
log "passed"
