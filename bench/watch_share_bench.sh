#!/usr/bin/env bash
# Files per second of 1, 2 and 4 watchers over one network share, each on a
# mount of its own (sshfs mounts of a private sshd on 127.0.0.1, standing for
# one machine each; needs root, /dev/fuse, openssh-server, sshfs, fuse3):
#   bench/watch_share_bench.sh [path/to/qorm2]
# Builds a Release binary under build/bench when none is given. For SMALL_FILES
# (1000) files of 4 KiB and LARGE_FILES (100) of 1 MiB, placed in the inbox on
# the server's side beforehand and older than the settle time, W watchers
# `watch -once -remove-source` are started together on W mounts (W = 1, 2, 4),
# and started again until every file is sealed. Each figure is the median of
# REPS (3) runs. It prints files/s, the ratio against one watcher (goal: 2
# watchers >= 1.6, 4 >= 2.5 where the server is not the limit), and the CPU the
# share's server (sshd with its SFTP sessions) and the sshfs clients used per
# second of the run (a server near `nproc` is the limit, not the watchers), and
# the CPU time per file of all parties together (server, clients, watchers),
# which stays flat as watchers are added unless they waste work on each other.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-}"
if [[ -z "$bin" ]]; then
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORM2_TESTS=OFF >/dev/null
  cmake --build "$root/build/bench" --target qorm2 >/dev/null
  bin="$root/build/bench/qorm2"
fi
bin=$(realpath "$bin")
reps="${REPS:-3}"
# shellcheck source=../tests/watch/share_mounts.sh
source "$root/tests/watch/share_mounts.sh"
reason=$(share_skip_reason)
[ -z "$reason" ] || { echo "cannot run: $reason" >&2; exit 1; }

work=$(mktemp -d /tmp/qorm2-share-bench.XXXXXX)
trap 'share_stop; rm -rf "$work"' EXIT
share_start "$work" 4
key="$(head -c 32 /dev/urandom | base64)"
hz=$(getconf CLK_TCK)
cores=$(nproc)

ratio() { echo "scale=2; $1 / $2" | bc -l; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'; }

# ticks PID...: user + system clock ticks of these processes and all below them
ticks() {
  local total=0 pid child stat
  for pid in "$@"; do
    if stat=$(cat "/proc/$pid/stat" 2>/dev/null); then
      stat=${stat##*) }
      read -r -a f <<<"$stat"
      total=$((total + f[11] + f[12]))
    fi
    for child in $(cat "/proc/$pid/task/"*/children 2>/dev/null); do total=$((total + $(ticks "$child"))); done
  done
  echo "$total"
}

# make_set NAME COUNT BYTES: a template of COUNT files of BYTES random bytes
make_set() {
  mkdir -p "$work/$1"
  head -c "$3" /dev/urandom >"$work/seed.bin"
  for ((i = 0; i < $2; i++)); do
    { printf '%08d' "$i"; tail -c +9 "$work/seed.bin"; } >"$work/$1/f$(printf '%05d' "$i").bin"
  done
  touch -d '-10 minutes' "$work/$1"/*
}

run=0
# children_cpu: CPU seconds of this shell's children that have ended (bash's times)
children_cpu() {
  local user sys
  { read -r _; read -r user sys; } < <(times)
  echo "$user $sys" | awk '{ split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }'
}

# time_watchers SET W: "seconds server-cpu client-cpu watcher-cpu" of W watchers sealing SET
time_watchers() {
  local set=$1 n=$2 dir t0 t1 s0 s1 c0 c1 w0 w1 pids=() w left
  run=$((run + 1))
  dir=run$run # a folder the mounts have never seen: nothing of it in their caches
  mkdir -p "$work/share/$dir/out"
  cp -a "$work/$set" "$work/share/$dir/in"
  s0=$(ticks "$share_sshd_pid")
  c0=$(ticks "${share_mount_pids[@]}")
  w0=$(children_cpu)
  t0=$(date +%s%N)
  for ((left = 1; left;)); do
    pids=()
    for ((w = 0; w < n; w++)); do
      "$bin" watch -dir "$work/m$w/$dir/in" -out "$work/m$w/$dir/out" -key "$key" -once -remove-source \
        >>"$work/w$w.log" 2>&1 &
      pids+=($!)
    done
    wait "${pids[@]}"
    left=$(find "$work/share/$dir/in" -type f | wc -l)
  done
  t1=$(date +%s%N)
  s1=$(ticks "$share_sshd_pid")
  c1=$(ticks "${share_mount_pids[@]}")
  w1=$(children_cpu)
  [[ "$(ls "$work/share/$dir/out" | wc -l)" == "$(ls "$work/$set" | wc -l)" ]] || {
    echo "sealed $(ls "$work/share/$dir/out" | wc -l) files, not all" >&2
    exit 1
  }
  rm -rf "${work:?}/share/$dir" "$work"/w*.log
  local seconds
  seconds=$(echo "($t1 - $t0) / 1000000000" | bc -l)
  echo "$seconds $(echo "($s1 - $s0) / $hz" | bc -l) $(echo "($c1 - $c0) / $hz" | bc -l) $(echo "$w1 - $w0" | bc -l)"
}

bench_set() {
  local set=$1 count=$2 w r
  declare -A secs server client cost
  for ((r = 0; r < reps; r++)); do
    for w in 1 2 4; do
      time_watchers "$set" "$w" >"$work/result" # in this shell: its exit ends the bench
      read -r s sv cl wa <"$work/result"
      secs[$w]+="$s "
      server[$w]+="$(echo "$sv / $s" | bc -l) "
      client[$w]+="$(echo "$cl / $s" | bc -l) "
      # CPU milliseconds per file, all parties together: what more watchers waste shows here
      cost[$w]+="$(echo "($sv + $cl + $wa) * 1000 / $count" | bc -l) "
    done
  done
  echo "$set: $count files, median of $reps runs, $cores processors"
  local one rate
  one=$(echo "$count / $(median ${secs[1]})" | bc -l)
  for w in 1 2 4; do
    rate=$(echo "$count / $(median ${secs[$w]})" | bc -l)
    printf '  %d watcher(s)  %7.1f files/s  x%s one watcher   server %.2f CPU, sshfs %.2f CPU, %.1f CPU ms a file\n' \
      "$w" "$rate" "$(ratio "$rate" "$one")" "$(median ${server[$w]})" "$(median ${client[$w]})" "$(median ${cost[$w]})"
  done
}

make_set small "${SMALL_FILES:-1000}" 4096
make_set large "${LARGE_FILES:-100}" 1048576
bench_set small "${SMALL_FILES:-1000}"
bench_set large "${LARGE_FILES:-100}"
