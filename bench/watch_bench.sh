#!/usr/bin/env bash
# Whole-command timings of the folder watcher, on tmpfs (BENCH_DIR to change).
#   bench/watch_bench.sh [path/to/qorm2]
# Builds a Release binary under build/bench when none is given. For 10,000 files
# of 4 KiB and 200 files of 1 MiB it prints files/s of:
#   - a loop of `seal` calls, one process per file (the baseline; on the first
#     LOOP_FILES files of the set, 2000 by default, as a rate);
#   - one `watch -once -remove-source` with one worker thread (QORM2_WATCH_WORKERS=1);
#   - one `watch -once -remove-source` with its default workers (one per processor);
#   - four `watch -once -remove-source` started together on the same inbox;
# and the ratios against the seal loop and against one worker thread. The goal
# for small files: one watcher on N processors >= 0.8 x N x its one-thread rate.
# Each figure is the median of REPS runs (3 by default) over a fresh inbox.
# BASE_BIN=<another qorm2> (the binary built from main, say) also times its one
# watcher with default workers, in turn with this one's, and prints the ratio.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-}"
if [[ -z "$bin" ]]; then
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORM2_TESTS=OFF >/dev/null
  cmake --build "$root/build/bench" --target qorm2 >/dev/null
  bin="$root/build/bench/qorm2"
fi
reps="${REPS:-3}"
loop_files="${LOOP_FILES:-2000}"
cores="$(nproc)"
work="$(mktemp -d "${BENCH_DIR:-/dev/shm}/qorm2-watch-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
key="$(head -c 32 /dev/urandom | base64)"

# median of a list of numbers
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'; }
ratio() { echo "scale=2; $1 / $2" | bc -l; }
rate() { echo "scale=0; $1 / $2" | bc -l; }
now() { date +%s.%N; }

# make_set NAME COUNT BYTES: a template inbox of COUNT files of BYTES random bytes
make_set() {
  mkdir -p "$work/$1"
  head -c "$3" /dev/urandom >"$work/seed.bin"
  for ((i = 0; i < $2; i++)); do
    # distinct contents, cheaply: the seed with the file number in front
    { printf '%08d' "$i"; tail -c +9 "$work/seed.bin"; } >"$work/$1/f$(printf '%05d' "$i").bin"
  done
}

# fresh SET: an inbox copied from the template and an empty output folder
fresh() {
  rm -rf "$work/inbox" "$work/sealed"
  cp -r "$work/$1" "$work/inbox"
}

# time_watchers SET WATCHERS [ENV...]: seconds for WATCHERS -once runs started together
time_watchers() {
  local set=$1 n=$2
  shift 2
  local t0 t1 pids=()
  fresh "$set"
  t0=$(now)
  for ((w = 0; w < n; w++)); do
    env "$@" "$bin" watch -dir "$work/inbox" -out "$work/sealed" -key "$key" -once -remove-source >"$work/w$w.log" &
    pids+=($!)
  done
  wait "${pids[@]}"
  t1=$(now)
  local sealed
  sealed=$(cat "$work"/w*.log | grep -c '^\[WATCH\]')
  [[ "$sealed" == "$(ls "$work/$set" | wc -l)" ]] || { echo "sealed $sealed files, not all" >&2; exit 1; }
  rm -f "$work"/w*.log
  echo "$t1 - $t0" | bc -l
}

time_seal_loop() {
  local set=$1 t0 t1
  fresh "$set"
  mkdir -p "$work/sealed"
  local files=("$work/inbox"/*)
  files=("${files[@]:0:$loop_files}")
  t0=$(now)
  for f in "${files[@]}"; do
    "$bin" seal -in "$f" -out "$work/sealed/${f##*/}.qorm2" -key "$key" -bucket 4096 >/dev/null
  done
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

bench_set() {
  local set=$1 count=$2
  local loop=() one=() all=() four=() base=()
  for ((r = 0; r < reps; r++)); do
    loop+=("$(time_seal_loop "$set")")
    one+=("$(time_watchers "$set" 1 QORM2_WATCH_WORKERS=1)")
    all+=("$(time_watchers "$set" 1)")
    [[ -n "${BASE_BIN:-}" ]] && base+=("$(bin=$BASE_BIN time_watchers "$set" 1)")
    four+=("$(time_watchers "$set" 4)")
  done
  local n_loop=$((loop_files < count ? loop_files : count))
  local r_loop r_one r_all r_four
  r_loop=$(rate "$n_loop" "$(median "${loop[@]}")")
  r_one=$(rate "$count" "$(median "${one[@]}")")
  r_all=$(rate "$count" "$(median "${all[@]}")")
  r_four=$(rate "$count" "$(median "${four[@]}")")
  echo "$set: $count files, median of $reps runs, $cores processors"
  echo "  seal loop (${n_loop} files)        ${r_loop} files/s"
  echo "  watch, 1 worker thread        ${r_one} files/s  x$(ratio "$r_one" "$r_loop") seal loop"
  echo "  watch, $cores worker threads       ${r_all} files/s  x$(ratio "$r_all" "$r_loop") seal loop, x$(ratio "$r_all" "$r_one") one thread (goal >= $(echo "0.8 * $cores" | bc -l))"
  echo "  4 watchers together           ${r_four} files/s  x$(ratio "$r_four" "$r_loop") seal loop, x$(ratio "$r_four" "$r_one") one thread"
  if [[ -n "${BASE_BIN:-}" ]]; then
    local r_base
    r_base=$(rate "$count" "$(median "${base[@]}")")
    echo "  BASE_BIN, $cores worker threads   ${r_base} files/s  (this binary: x$(ratio "$r_all" "$r_base"))"
  fi
}

make_set small "${SMALL_FILES:-10000}" 4096
make_set large "${LARGE_FILES:-200}" 1048576
bench_set small "${SMALL_FILES:-10000}"
bench_set large "${LARGE_FILES:-200}"
