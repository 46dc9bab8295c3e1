#!/usr/bin/env bash
# Whole-command timings of the stream format and the watcher, on tmpfs.
#   bench/stream_bench.sh [path/to/qorm2]
# Builds a Release binary under build/bench when none is given. Prints, for a
# 1 GiB file: seal-stream and open-stream against a baseline (cp of the file +
# bare XChaCha20-Poly1305 over the same bytes in memory), age with an X25519
# recipient, peak RSS for chunk sizes 64 KiB / 1 MiB / 16 MiB, and the time of
# a watcher scan over 10,000 files that are all sealed already.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin="${1:-}"
if [[ -z "$bin" ]]; then
  cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORM2_TESTS=OFF >/dev/null
  cmake --build "$root/build/bench" --target qorm2 >/dev/null
  bin="$root/build/bench/qorm2"
fi
if ! command -v age >/dev/null; then
  apt-get install -y age >/dev/null 2>&1 || { apt-get update >/dev/null && apt-get install -y age >/dev/null; }
fi

work="$(mktemp -d /dev/shm/qorm2-bench.XXXXXX)"
trap 'rm -rf "$work"' EXIT
reps="${REPS:-3}"
size_mib="${SIZE_MIB:-1024}"

g++ -O2 -std=c++20 -o "$work/aead_baseline" "$root/bench/aead_baseline.cpp" -lsodium -lcrypto
head -c $((size_mib * 1048576)) /dev/urandom >"$work/big.bin"
key="$(head -c 32 /dev/urandom | base64)"

# median of the elapsed seconds of `reps` runs of a command
median() {
  local times=()
  for ((r = 0; r < reps; r++)); do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  printf '%s\n' "${times[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}'
}
# peak resident set in KiB of one run
peak_kib() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
ratio() { echo "scale=3; $1 / $2" | bc -l; }

"$bin" seal-stream -in "$work/big.bin" -out "$work/big.qorm2s" -key "$key" >/dev/null  # warm the page cache
t_cp=$(median cp "$work/big.bin" "$work/copy.bin")
aead=()
for ((r = 0; r < reps; r++)); do aead+=("$("$work/aead_baseline" "$work/big.bin" 1048576)"); done
t_aead=$(printf '%s\n' "${aead[@]}" | sort -g | awk '{a[NR]=$1} END {printf "%.3f", a[int((NR+1)/2)]}')
base=$(echo "$t_cp + $t_aead" | bc -l)
t_seal=$(median "$bin" seal-stream -in "$work/big.bin" -out "$work/big.qorm2s" -key "$key")
t_open=$(median "$bin" open-stream -in "$work/big.qorm2s" -out "$work/big.out" -key "$key")
cmp "$work/big.bin" "$work/big.out"

age-keygen -o "$work/age.key" 2>/dev/null
recipient=$(age-keygen -y "$work/age.key")
t_age_enc=$(median age -r "$recipient" -o "$work/big.age" "$work/big.bin")
t_age_dec=$(median age -d -i "$work/age.key" -o "$work/big.age.out" "$work/big.age")

echo "file: ${size_mib} MiB on tmpfs, median of $reps runs, chunk 1 MiB"
echo "baseline: cp ${t_cp}s + bare XChaCha20-Poly1305 ${t_aead}s = ${base}s"
echo "seal-stream ${t_seal}s  ratio to baseline $(ratio "$t_seal" "$base")  (goal <= 1.15)"
echo "open-stream ${t_open}s  ratio to baseline $(ratio "$t_open" "$base")  (goal <= 1.15)"
echo "age encrypt ${t_age_enc}s  qorm2 seal / age $(ratio "$t_seal" "$t_age_enc")  (goal < 1)"
echo "age decrypt ${t_age_dec}s  qorm2 open / age $(ratio "$t_open" "$t_age_dec")  (goal < 1)"

for chunk in 65536 1048576 16777216; do
  limit=$(((2 * chunk + 8 * 1048576) / 1024))
  seal_kib=$(peak_kib "$bin" seal-stream -in "$work/big.bin" -out "$work/c.qorm2s" -key "$key" -chunk "$chunk")
  open_kib=$(peak_kib "$bin" open-stream -in "$work/c.qorm2s" -out "$work/c.out" -key "$key")
  echo "peak RSS chunk $chunk: seal ${seal_kib} KiB, open ${open_kib} KiB (limit ${limit} KiB)"
done

mkdir -p "$work/inbox" "$work/sealed"
for ((i = 0; i < 10000; i++)); do printf 'file %d\n' "$i" >"$work/inbox/f$i.txt"; done
"$bin" watch -dir "$work/inbox" -out "$work/sealed" -key "$key" -once | tail -1
t_scan=$(median "$bin" watch -dir "$work/inbox" -out "$work/sealed" -key "$key" -once)
echo "watch -once over 10000 sealed files: ${t_scan}s"
strace -f -c -o "$work/strace.txt" "$bin" watch -dir "$work/inbox" -out "$work/sealed" -key "$key" -once >/dev/null
grep -E 'stat|getdents|openat|total' "$work/strace.txt" | awk '{print "  syscalls:", $4, $NF}'
