#!/usr/bin/env bash
# Watchers on a network share, each sshfs mount standing for one machine: a
# private sshd on 127.0.0.1 (a free port chosen now, a throwaway host key and
# user key) serves one folder, mounted four times. In every round, writers on
# some mounts put files into the inbox while watchers on others seal them:
#   in-place   two continuous watchers with -remove-source; two writers write
#              1 MiB, 4 KiB, 16 MiB + 1 and 20 MiB files straight into the
#              inbox, back to back;
#   rename-in  batches of four -once -remove-source runs started together, one
#              per mount; the writers write under a hidden name and rename;
#   keep       two continuous watchers keeping the sources; writers of both kinds.
# Before the rounds, once: a stale claim taken over and a fresh one respected,
# and an output that a hard link put in place withdrawn when its source changed.
# After each round every file must be sealed exactly once (one "[WATCH]" line
# over all watchers, one output) into an output that opens to its full bytes,
# its source gone with -remove-source and whole without it, and no temporary
# file, claim or probe left in either folder.
#   tests/watch/share_test.sh <qorm2> [rounds]   (default: $SHARE_ROUNDS or 3)
#   SHARE_CASES="in-place rename-in keep" to choose the cases.
# Exit status 77 (skipped) when not root, without /dev/fuse, where /dev/fuse cannot be
# opened or nothing may be mounted (a container), or without sshd, sshfs or fusermount3
# (Debian: openssh-server, sshfs, fuse3).
set -euo pipefail
qorm2=$(realpath "$1")
rounds=${2:-${SHARE_ROUNDS:-3}}
cases=${SHARE_CASES:-in-place rename-in keep}
settle=2        # seconds; sshfs sends every write at once, and SFTP times are whole seconds
round_limit=180 # seconds a round may take before it counts as failed

root=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=share_mounts.sh
source "$root/tests/watch/share_mounts.sh"
reason=$(share_skip_reason)
if [ -n "$reason" ]; then
  echo "skipped: $reason"
  exit 77
fi

work=$(mktemp -d /tmp/qorm2-share.XXXXXX)
watcher_pids=()
cleanup() {
  set +e
  ((${#watcher_pids[@]})) && share_stop_pids "${watcher_pids[@]}"
  share_stop
  rm -rf "$work"
}
trap cleanup EXIT
share_start "$work" 4
mkdir -p "$work/data"
key=$(head -c 32 /dev/urandom | base64)
echo "share: sshd on 127.0.0.1:$share_port, 4 sshfs mounts of $work/share"

# ---- one round ------------------------------------------------------------------
# The files of a round: per writer, ten of 1 MiB and six of 4 KiB written back
# to back, and one large file each (16 MiB + 1 and 20 MiB: stream files).
plan() { # plan ROUND: "<writer> <name> <bytes>" lines
  local w i
  for w in 0 1; do
    for i in $(seq 0 9); do echo "$w r$1-w$w-m$i.bin 1048576"; done
    for i in $(seq 0 5); do echo "$w r$1-w$w-k$i.txt 4096"; done
  done
  echo "0 r$1-w0-big.bin 16777217"
  echo "1 r$1-w1-big.bin 20971520"
}

# write_files MOUNT WRITER HOW: HOW is in-place, rename-in or mixed (every other file)
write_files() {
  local mnt=$1 writer=$2 how=$3 w name bytes n=0 mode
  while read -r w name bytes; do
    [ "$w" = "$writer" ] || continue
    mode=$how
    [ "$how" = mixed ] && { ((n++ % 2)) && mode=rename-in || mode=in-place; }
    if [ "$mode" = in-place ]; then
      cat "$work/data/$name" >"$mnt/$dir/in/$name"
    else
      cat "$work/data/$name" >"$mnt/$dir/in/.$name.tmp"
      mv "$mnt/$dir/in/.$name.tmp" "$mnt/$dir/in/$name"
    fi
  done <"$work/plan"
}

# all_sealed REMOVE: every planned file has an output (and, with REMOVE, no source)
all_sealed() {
  local w name bytes
  while read -r w name bytes; do
    [ -e "$work/share/$dir/out/$name.qorm2" ] || [ -e "$work/share/$dir/out/$name.qorm2s" ] || return 1
    if [ "$1" = yes ] && [ -e "$work/share/$dir/in/$name" ]; then return 1; fi
  done <"$work/plan"
}

failures=0
fail() {
  echo "FAIL ($case, round $round): $*"
  failures=$((failures + 1))
}

# check REMOVE: the state the round left behind, read on the server's side.
check() {
  local remove=$1 w name bytes outputs out lines
  cat "$work"/w*.out >"$work/lines" 2>/dev/null || : >"$work/lines"
  while read -r w name bytes; do
    outputs=()
    for out in "$work/share/$dir/out/$name.qorm2" "$work/share/$dir/out/$name.qorm2s"; do [ -e "$out" ] && outputs+=("$out"); done
    lines=$(grep -c -F -e "] Sealed $name -> " -e "] Stream-sealed $name -> " "$work/lines" || true)
    if ((${#outputs[@]} != 1)); then
      fail "$name has ${#outputs[@]} outputs"
      continue
    fi
    [ "$lines" = 1 ] || fail "$name reported $lines times"
    out=${outputs[0]}
    rm -f "$work/opened"
    if [[ $out == *.qorm2s ]]; then
      "$qorm2" open-stream -in "$out" -out "$work/opened" -key "$key" >/dev/null 2>"$work/open.err" || true
    else
      "$qorm2" unseal -in "$out" -out "$work/opened" -key "$key" >/dev/null 2>"$work/open.err" || true
    fi
    if ! cmp -s "$work/opened" "$work/data/$name"; then
      fail "$name sealed as $(stat -c %s "$work/opened" 2>/dev/null || echo no) of $bytes bytes $(cat "$work/open.err")"
    fi
    if [ "$remove" = yes ]; then
      [ ! -e "$work/share/$dir/in/$name" ] || fail "$name sealed and its source kept"
    else
      cmp -s "$work/share/$dir/in/$name" "$work/data/$name" || fail "$name: the kept source is not whole"
    fi
  done <"$work/plan"
  local left
  left=$(cd "$work/share/$dir" && find in out -mindepth 1 \( -name '.*' -o -name '*.part_*' \) -printf '%p ')
  [ -z "$left" ] || fail "left behind: $left"
  for f in "$work"/w*.err; do
    [ -s "$f" ] && fail "a watcher said: $(head -c 300 "$f")"
  done
  return 0
}

start_watcher() { # start_watcher N OPTION...: a continuous watcher on mount N
  local n=$1
  shift
  "$qorm2" watch -dir "$work/m$n/$dir/in" -out "$work/m$n/$dir/out" -key "$key" -settle "$settle" "$@" \
    >"$work/w$n.out" 2>"$work/w$n.err" &
  watcher_pids+=($!)
}

run_round() { # run_round CASE ROUND
  local case=$1 round=$2 started writers=() remove=yes n deadline
  # Folders of the round's own, made on the server's side: the mounts know
  # nothing of them yet, as with folders another machine made.
  dir=$case-$round
  rm -f "$work"/w*.out "$work"/w*.err
  mkdir -p "$work/share/$dir/in" "$work/share/$dir/out"
  chmod 0700 "$work/share/$dir/out"
  plan "$round" >"$work/plan"
  local w name bytes
  while read -r w name bytes; do
    [ -e "$work/data/$name" ] || head -c "$bytes" /dev/urandom >"$work/data/$name"
  done <"$work/plan"
  started=$(date +%s%N)
  deadline=$((SECONDS + round_limit))
  case $case in
  in-place)
    start_watcher 0 -remove-source
    start_watcher 1 -remove-source
    write_files "$work/m2" 0 in-place &
    writers+=($!)
    write_files "$work/m3" 1 in-place &
    writers+=($!)
    ;;
  keep)
    remove=no
    start_watcher 0
    start_watcher 1
    write_files "$work/m2" 0 mixed &
    writers+=($!)
    write_files "$work/m3" 1 mixed &
    writers+=($!)
    ;;
  rename-in)
    write_files "$work/m2" 0 rename-in &
    writers+=($!)
    write_files "$work/m3" 1 rename-in &
    writers+=($!)
    ;;
  esac
  local batch=0
  while ((SECONDS < deadline)); do
    if [ "$case" = rename-in ]; then
      # Four -once runs together, one per mount, each bounded in time.
      local once_pids=()
      for n in 0 1 2 3; do
        timeout -s KILL 120 "$qorm2" watch -dir "$work/m$n/$dir/in" -out "$work/m$n/$dir/out" -key "$key" -settle "$settle" \
          -once -remove-source >>"$work/w$n.out" 2>>"$work/w$n.err" &
        once_pids+=($!)
      done
      for n in "${once_pids[@]}"; do wait "$n" || fail "a -once run ended with status $?"; done
      batch=$((batch + 1))
      sed -i '/^WATCH_ONCE_SEALED=/d' "$work"/w*.out
    else
      sleep 0.5
    fi
    local writing=0
    for n in "${writers[@]}"; do kill -0 "$n" 2>/dev/null && writing=1; done
    ((writing)) || ! all_sealed "$remove" || break
  done
  for n in "${writers[@]}"; do wait "$n" || fail "a writer failed"; done
  ((SECONDS < deadline)) || fail "not all sealed within $round_limit s"
  if ((${#watcher_pids[@]})); then
    share_stop_pids "${watcher_pids[@]}"
    watcher_pids=()
  fi
  check "$remove"
  rm -rf "${work:?}/share/$dir"
  local ms=$((($(date +%s%N) - started) / 1000000))
  printf '%s round %d: %d.%d s%s\n' "$case" "$round" $((ms / 1000)) $((ms % 1000 / 100)) \
    "$([ "$case" = rename-in ] && echo ", $batch batches of 4 -once runs")"
}

# Claims another watcher left: one not written for 120 s (by the share's clock)
# is taken over and gone once its file is sealed; a fresh one keeps the watcher
# away from its file.
claims_case() {
  local case=claims round=- out before=$failures
  dir=claims
  mkdir -p "$work/share/$dir/in" "$work/share/$dir/out"
  chmod 0700 "$work/share/$dir/out"
  echo "left by a dead watcher" >"$work/share/$dir/in/stale.txt"
  echo "held by a live one" >"$work/share/$dir/in/fresh.txt"
  printf 'qorm2 watch claim 00\n' >"$work/share/$dir/out/.stale.txt.claim"
  printf 'qorm2 watch claim 01\n' >"$work/share/$dir/out/.fresh.txt.claim"
  touch -d '-10 minutes' "$work/share/$dir/in/stale.txt" "$work/share/$dir/in/fresh.txt" \
    "$work/share/$dir/out/.stale.txt.claim"
  out=$("$qorm2" watch -dir "$work/m0/$dir/in" -out "$work/m0/$dir/out" -key "$key" -settle "$settle" -once \
    -remove-source 2>&1) || fail "status $?"
  [[ $out == "[WATCH] Sealed stale.txt -> stale.txt.qorm2 ("*$'\n'"WATCH_ONCE_SEALED=1" ]] || fail "printed: $out"
  [ "$(cd "$work/share/$dir" && find . -mindepth 2 | sort | tr '\n' ' ')" = \
    "./in/fresh.txt ./out/.fresh.txt.claim ./out/stale.txt.qorm2 " ] ||
    fail "left: $(cd "$work/share/$dir" && find . -mindepth 2 | sort | tr '\n' ' ')"
  rm -rf "${work:?}/share/$dir"
  ((failures > before)) || echo "claims: a stale claim taken over, a fresh one respected"
}

# An output committed by a hard link (sshfs has no rename that refuses to
# replace, and its link gives the output another inode) is withdrawn when its
# source changes right after the commit: strace holds the watcher in its link
# call for a second while a writer elsewhere appends to the source.
link_case() {
  local case=link round=- out waited before=$failures
  if ! command -v strace >/dev/null || ! strace -o /dev/null true 2>/dev/null; then
    echo "link: skipped (strace cannot trace here)"
    return
  fi
  dir=link
  mkdir -p "$work/share/$dir/in" "$work/share/$dir/out"
  chmod 0700 "$work/share/$dir/out"
  head -c 1048576 /dev/urandom >"$work/share/$dir/in/changing.bin"
  touch -d '-10 minutes' "$work/share/$dir/in/changing.bin"
  # (The sanitizer build's leak check cannot run under ptrace.)
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    strace -f -qq -o /dev/null -e trace=link,linkat -e inject=link,linkat:delay_exit=1000000 \
    "$qorm2" watch -dir "$work/m0/$dir/in" -out "$work/m0/$dir/out" -key "$key" -settle "$settle" -once \
    -remove-source >"$work/w0.out" 2>"$work/w0.err" &
  local pid=$!
  for ((waited = 0; waited < 3000; waited++)); do
    [ -e "$work/share/$dir/out/changing.bin.qorm2" ] && break
    sleep 0.01
  done
  echo "one more line" >>"$work/share/$dir/in/changing.bin"
  cp "$work/share/$dir/in/changing.bin" "$work/data/changing.bin"
  wait "$pid" || fail "status $?"
  [ "$(cat "$work/w0.out")" = "WATCH_ONCE_SEALED=0" ] || fail "printed: $(cat "$work/w0.out" "$work/w0.err")"
  out=$(cd "$work/share/$dir" && find . -mindepth 2 | sort | tr '\n' ' ')
  [ "$out" = "./in/changing.bin " ] || fail "left after the change: $out"
  # The finished file is sealed whole by the next run.
  "$qorm2" watch -dir "$work/m1/$dir/in" -out "$work/m1/$dir/out" -key "$key" -settle 0 -once -remove-source \
    >/dev/null || fail "status $?"
  "$qorm2" unseal -in "$work/share/$dir/out/changing.bin.qorm2" -out "$work/opened" -key "$key" >/dev/null &&
    cmp -s "$work/opened" "$work/data/changing.bin" || fail "the finished file was not sealed whole"
  rm -rf "${work:?}/share/$dir" "$work/opened" "$work/w0.out" "$work/w0.err"
  ((failures > before)) || echo "link: an output linked into place withdrawn when its source changed"
}

claims_case
link_case
for ((round = 1; round <= rounds; round++)); do
  for case in $cases; do run_round "$case" "$round"; done
done
if ((failures)); then
  echo "share test: $failures failures"
  exit 1
fi
echo "share test: $rounds rounds of: $cases passed"
