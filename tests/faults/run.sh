#!/usr/bin/env bash
# Fault injection through the command surface: full disks, a directory that turns
# read-only part-way, inputs that shrink or vanish while read, and SIGKILL in the
# middle of unseal, open-stream, pq-unseal and watch. After each fault it checks
# that no destination is half-written (absent, unchanged, or complete and
# correct), that clean failures leave no temporary files, and that a failure is
# exit status 1 with one line on standard error. Prints a table; fails on any loss.
#   tests/faults/run.sh [path to qorm2] (default build/release/qorm2)
# Parts that need root and mount(8) are skipped with a reason otherwise.
set -uo pipefail
here="$(cd "$(dirname "$0")/../.." && pwd)"
qorm2="$(realpath "${1:-$here/build/release/qorm2}")"
[ -x "$qorm2" ] || { echo "faults: $qorm2 not built" >&2; exit 1; }

work=$(mktemp -d /tmp/qorm2-faults.XXXXXX)
mounts=()
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

key=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=
rows=()
bad=0
# row <fault> <command> <outcome> <state> <verdict ok|LOSS|FAIL|skip>
row() {
  rows+=("$(printf '%-30s | %-11s | %-54s | %-50s | %s' "$1" "$2" "$3" "$4" "$5")")
  case "$5" in ok | skip) ;; *) bad=1 ;; esac
}
digest() { if [ -e "$1" ]; then sha256sum <"$1" | cut -c1-16; else echo absent; fi; }

# run <cmd args...>: sets status, errlines, errtext.
run() {
  "$qorm2" "$@" >"$work/stdout" 2>"$work/stderr"
  status=$?
  errlines=$(wc -l <"$work/stderr")
  errtext=$(head -n 1 "$work/stderr" | sed "s|$work/||g" | cut -c1-46)
}
# leftovers <dir> <allowed names...>: names in dir that are not allowed.
leftovers() {
  local dir=$1
  shift
  local name found=()
  while IFS= read -r name; do
    local allowed=0 a
    for a in "$@"; do [ "$name" = "$a" ] && allowed=1; done
    ((allowed)) || found+=("$name")
  done < <(ls -A "$dir")
  echo "${found[*]:-}"
}
# cleanFailure <fault> <command> <dir> <dest> <digest before> <allowed names...>
cleanFailure() {
  local fault=$1 cmd=$2 dir=$3 dest=$4 before=$5
  shift 5
  local left after verdict=ok state
  left=$(leftovers "$dir" "$@")
  after=$(digest "$dest")
  state="dest $([ "$after" = "$before" ] && echo unchanged || echo CHANGED)"
  [ -n "$left" ] && state="$state; left: $left"
  if [ "$status" -ne 1 ] || [ "$errlines" -ne 1 ]; then verdict=FAIL; fi
  [ -n "$left" ] && verdict=FAIL
  [ "$after" != "$before" ] && verdict=LOSS
  row "$fault" "$cmd" "status $status: $errtext" "$state" "$verdict"
}

# Inputs: small and big plaintexts, their container, stream and bundle.
head -c 2000000 /dev/urandom >small.bin
head -c 16000000 /dev/urandom >mid.bin
head -c 120000000 /dev/urandom >big.bin
"$qorm2" seal -in small.bin -out small.qorm2 -key "$key" >/dev/null
"$qorm2" seal -in mid.bin -out mid.qorm2 -key "$key" >/dev/null
"$qorm2" seal-stream -in big.bin -out big.qorm2s -key "$key" >/dev/null
"$qorm2" seal-stream -in small.bin -out small.qorm2s -key "$key" >/dev/null
"$qorm2" pq-keygen -out pq >/dev/null
"$qorm2" pq-seal -in small.bin -pub pq.pub.json -out small.cnsa2.qorm2 >/dev/null
"$qorm2" pq-seal -in mid.bin -pub pq.pub.json -out mid.cnsa2.qorm2 >/dev/null
smallDigest=$(digest small.bin)
midDigest=$(digest mid.bin)
bigDigest=$(digest big.bin)

canMount=1
mountReason=""
if [ "$(id -u)" != 0 ]; then
  canMount=0
  mountReason="not root"
elif ! mkdir -p probe || ! mount -t tmpfs -o size=64k tmpfs probe 2>/dev/null; then
  canMount=0
  mountReason="mount not permitted"
else
  umount probe
fi

# --- Full disk: a 1 MiB tmpfs; each destination first holds an old file. ---
fullDisk() {
  local cmd=$1
  shift
  rm -rf full/* full/.[!.]* 2>/dev/null
  printf 'old destination\n' >full/dest
  local before
  before=$(digest full/dest)
  run "$@"
  cleanFailure "full disk (1 MiB tmpfs)" "$cmd" full full/dest "$before" dest
}
if ((canMount)); then
  mkdir -p full && mount -t tmpfs -o size=1m,mode=0755 tmpfs full && mounts+=("$work/full")
  fullDisk seal seal -in small.bin -out full/dest -key "$key"
  fullDisk unseal unseal -in small.qorm2 -out full/dest -key "$key"
  fullDisk open-stream open-stream -in small.qorm2s -out full/dest -key "$key"
  fullDisk pq-unseal pq-unseal -in small.cnsa2.qorm2 -sec pq.sec.json -out full/dest
  fullDisk pq-seal pq-seal -in small.bin -pub pq.pub.json -out full/dest
  fullDisk seal-stream seal-stream -in small.bin -out full/dest -key "$key"
  # keygen: a key file is tiny, so fill the disk first; it never replaces a key, so
  # its destination is a new name.
  rm -rf full/*
  head -c 2000000 /dev/zero >full/filler 2>/dev/null
  run keygen -out full/dest
  cleanFailure "full disk (tmpfs filled)" keygen full full/dest absent filler
else
  row "full disk" "all" "skipped" "$mountReason" skip
fi

# --- Output directory made read-only (bind mount remounted ro). ---
roBind() { mount --bind "$1" "$1" && mounts+=("$work/$1") && mount -o remount,bind,ro "$1"; }
roUnbind() { umount "$1" && unset 'mounts[${#mounts[@]}-1]'; }
if ((canMount)); then
  mkdir -p ro
  for cmd in seal unseal open-stream pq-unseal keygen seal-stream; do
    rm -rf ro/* ro/.[!.]* 2>/dev/null
    # keygen never replaces a key: its destination is a new name.
    [ $cmd = keygen ] || printf 'old destination\n' >ro/dest
    before=$(digest ro/dest)
    roBind ro
    case $cmd in
      seal) run seal -in small.bin -out ro/dest -key "$key" ;;
      unseal) run unseal -in small.qorm2 -out ro/dest -key "$key" ;;
      open-stream) run open-stream -in small.qorm2s -out ro/dest -key "$key" ;;
      pq-unseal) run pq-unseal -in small.cnsa2.qorm2 -sec pq.sec.json -out ro/dest ;;
      keygen) run keygen -out ro/dest ;;
      seal-stream) run seal-stream -in small.bin -out ro/dest -key "$key" ;;
    esac
    roUnbind ro
    cleanFailure "output dir read-only" "$cmd" ro ro/dest "$before" dest
  done
  # Part-way: the directory turns read-only while a big stream is being written.
  for cmd in open-stream seal-stream; do
    rm -rf ro/* ro/.[!.]* 2>/dev/null
    printf 'old destination\n' >ro/dest
    before=$(digest ro/dest)
    if [ $cmd = open-stream ]; then
      "$qorm2" open-stream -in big.qorm2s -out ro/dest -key "$key" >stdout 2>stderr &
    else
      "$qorm2" seal-stream -in big.bin -out ro/dest -key "$key" >stdout 2>stderr &
    fi
    pid=$!
    sleep 0.3
    # A fresh read-only bind over the directory: the running command keeps its open
    # file, but every later path lookup (rename, delete) meets a read-only file system.
    roBind ro
    wait $pid
    status=$?
    errlines=$(wc -l <stderr)
    errtext=$(head -n 1 stderr | sed "s|$work/||g" | cut -c1-46)
    roUnbind ro
    after=$(digest ro/dest)
    left=$(leftovers ro dest)
    verdict=ok
    state="dest $([ "$after" = "$before" ] && echo unchanged || echo CHANGED)"
    # Nothing can be deleted from a read-only file system: a temporary file may stay.
    [ -n "$left" ] && state="$state; left (fs was ro): $left"
    if [ "$status" = 0 ]; then
      errtext="finished before the remount"
      [ $cmd = open-stream ] && [ "$after" != "$bigDigest" ] && verdict=LOSS
    else
      [ "$after" != "$before" ] && verdict=LOSS
      [ "$errlines" -ne 1 ] && verdict=FAIL
      [ "$status" -ne 1 ] && verdict=FAIL
    fi
    row "output dir turns ro part-way" "$cmd" "status $status: $errtext" "$state" "$verdict"
  done
else
  row "read-only output dir" "all" "skipped" "$mountReason" skip
fi

# --- Input shrinks or disappears while it is read. ---
shrinking() {
  local how=$1 cmd=$2
  rm -f in.bin out.qorm2s out.bin
  cp big.bin in.bin
  if [ "$cmd" = seal-stream ]; then
    "$qorm2" seal-stream -in in.bin -out out.qorm2s -key "$key" >stdout 2>stderr &
  else
    "$qorm2" seal -in in.bin -out out.qorm2s -key "$key" >stdout 2>stderr &
  fi
  pid=$!
  sleep 0.15
  if [ "$how" = shrinks ]; then truncate -s 1000000 in.bin; else rm -f in.bin; fi
  wait $pid
  status=$?
  errtext=$(head -n 1 stderr | cut -c1-46)
  local state verdict=ok
  if [ "$status" = 0 ]; then
    if [ "$cmd" = seal-stream ]; then
      "$qorm2" open-stream -in out.qorm2s -out out.bin -key "$key" >/dev/null 2>&1
    else
      "$qorm2" unseal -in out.qorm2s -out out.bin -key "$key" >/dev/null 2>&1
    fi
    local n
    n=$(stat -c %s out.bin 2>/dev/null || echo 0)
    if cmp -s -n "$n" out.bin big.bin; then
      state="sealed $n bytes, a true prefix, opens"
    else
      state="sealed output does not match the input"
      verdict=LOSS
    fi
  else
    state="output $(digest out.qorm2s)"
    [ "$(wc -l <stderr)" -ne 1 ] && verdict=FAIL
  fi
  row "input $how while read" "$cmd" "status $status${errtext:+: $errtext}" "$state" "$verdict"
}
shrinking shrinks seal-stream
shrinking vanishes seal-stream
shrinking shrinks seal

# --- SIGKILL in the middle of a run: destination absent, unchanged or complete. ---
killDuring() {
  local cmd=$1 delay=$2 expect=$3
  shift 3
  rm -rf kill && mkdir kill
  printf 'old destination\n' >kill/dest
  local before
  before=$(digest kill/dest)
  "$qorm2" "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep "$delay"
  kill -KILL $pid 2>/dev/null
  wait $pid 2>/dev/null
  local after verdict=ok state
  after=$(digest kill/dest)
  if [ "$after" = "$before" ]; then
    state="dest unchanged"
  elif [ "$after" = "$expect" ]; then
    state="dest complete and correct"
  else
    state="dest DAMAGED"
    verdict=LOSS
  fi
  local left
  left=$(leftovers kill dest)
  [ -n "$left" ] && state="$state; temp left: ${left//[0-9]/}"
  row "SIGKILL after ${delay}s" "$cmd" "killed" "$state" "$verdict"
}
for delay in 0.05 0.2 0.5; do
  killDuring unseal $delay "$midDigest" unseal -in mid.qorm2 -out kill/dest -key "$key"
  killDuring open-stream $delay "$bigDigest" open-stream -in big.qorm2s -out kill/dest -key "$key"
  killDuring pq-unseal $delay "$midDigest" pq-unseal -in mid.cnsa2.qorm2 -sec pq.sec.json -out kill/dest
done

# watch: killed while sealing a big file (stream path) and small ones; every output
# that exists must open to its source, and a later scan must seal what is missing.
watchKill() {
  local delay=$1
  rm -rf inbox sealed && mkdir inbox
  cp big.bin inbox/big.bin
  cp small.bin inbox/c.bin
  cp mid.bin inbox/d.bin
  "$qorm2" watch -dir inbox -out sealed -key "$key" >/dev/null 2>&1 &
  local pid=$!
  sleep "$delay"
  kill -KILL $pid 2>/dev/null
  wait $pid 2>/dev/null
  local verdict=ok state="" f name
  for f in sealed/*; do
    [ -e "$f" ] || continue
    name=$(basename "$f")
    case $name in
      *.qorm2s) "$qorm2" open-stream -in "$f" -out check.bin -key "$key" >/dev/null 2>&1 ;;
      *.qorm2) "$qorm2" unseal -in "$f" -out check.bin -key "$key" >/dev/null 2>&1 ;;
      *) state="$state temp ${name//[0-9]/};" && continue ;;
    esac
    if [ $? -ne 0 ] || ! cmp -s check.bin "inbox/${name%.*}"; then
      state="$state $name DAMAGED;"
      verdict=LOSS
    fi
    rm -f check.bin
  done
  # A later scan seals whatever the killed one did not finish.
  "$qorm2" watch -once -dir inbox -out sealed -key "$key" >/dev/null 2>&1
  for name in big.bin c.bin d.bin; do
    if [ -e "sealed/$name.qorm2" ]; then
      "$qorm2" unseal -in "sealed/$name.qorm2" -out check.bin -key "$key" >/dev/null 2>&1
    else
      "$qorm2" open-stream -in "sealed/$name.qorm2s" -out check.bin -key "$key" >/dev/null 2>&1
    fi
    if ! cmp -s check.bin "inbox/$name"; then
      state="$state $name not sealed after rescan;"
      verdict=LOSS
    fi
    rm -f check.bin
  done
  row "SIGKILL after ${delay}s" watch killed "${state:- outputs complete;} rescan seals all" "$verdict"
}
for delay in 0.1 0.4 1.0; do watchKill $delay; done

printf '%-30s | %-11s | %-54s | %-50s | %s\n' fault command outcome "state afterwards" verdict
printf '%s\n' "${rows[@]}"
if ((bad)); then
  echo "faults: FAILED (a LOSS or FAIL row above)" >&2
  exit 1
fi
echo "faults: no data lost"
