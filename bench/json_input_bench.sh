#!/usr/bin/env bash
# Untrusted JSON input: peak RSS and wall time of whole commands on inputs padded
# with members nobody reads, against the targets peak RSS <= 2 x input + 16 MiB and
# at least 200 MB/s of input.
#   pq-coproc  with 20 MB and 200 MB requests {"op":"keygen_kem","pad":[0,0,...]}
#   pq-unseal  and inspect of a 20 MB bundle (the pad inside the embedded container)
#   unseal     of a container with a 200 MB unknown member
# Usage: bench/json_input_bench.sh [build dir ...]   (default build/release)
# With several build dirs (e.g. build/before build/release) each input runs under
# each binary in turn, so the figures share one run. Every command runs under a
# 4 GiB address-space cap so that a reader that does not keep to its input cannot
# take the machine; a run that hits the cap shows as "cap".
set -euo pipefail
dirs=("$@")
((${#dirs[@]})) || dirs=(build/release)
work=$(mktemp -d /dev/shm/qorm2-json-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
first=$(realpath "${dirs[0]}")/qorm2
capKiB=$((4 << 20))

# zeros writes ",0" repeated to make n bytes (one less when n is odd).
zeros() { yes ',0' | tr -d '\n' | head -c $(($1 / 2 * 2)) || true; }

# padded writes prefix, "[0" and zeros to make a total of n bytes, then suffix.
padded() {
  local n=$1 prefix=$2 suffix=$3
  printf '%s[0' "$prefix"
  zeros $((n - ${#prefix} - ${#suffix} - 3))
  printf ']%s' "$suffix"
}

echo "preparing inputs in $work"
padded $((20 * 1000 * 1000)) '{"op":"keygen_kem","pad":' '}' >"$work/req20.json"
padded $((200 * 1000 * 1000)) '{"op":"keygen_kem","pad":' '}' >"$work/req200.json"

"$first" pq-keygen -out "$work/k" >/dev/null
head -c 1000 /dev/urandom >"$work/small.bin"
"$first" pq-seal -in "$work/small.bin" -pub "$work/k.pub.json" -out "$work/small.cnsa2" >/dev/null
bundle=$(cat "$work/small.cnsa2")
head=${bundle%%\"container\": \{*}
rest=${bundle#*\"container\": \{}
{
  printf '%s"container": {"pad":[0' "$head"
  zeros $((20 * 1000 * 1000 - ${#bundle} - 12))
  printf '],%s' "$rest"
} >"$work/bundle20.cnsa2"

key=$("$first" keygen)
"$first" seal -in "$work/small.bin" -out "$work/small.qorm2" -key "$key" >/dev/null
sealed=$(cat "$work/small.qorm2")
{
  printf '{"unknown":[0'
  zeros $((200 * 1000 * 1000 - ${#sealed} - 14))
  printf '],%s' "${sealed#\{}"
} >"$work/unknown200.qorm2"

# run prints "peakKiB seconds status user sys" of one command, stdin from $1.
run() {
  local input=$1
  shift
  local out
  out=$( (ulimit -v $capKiB && /usr/bin/time -f '%M %e %x %U %S' "$@" <"$input" 2>&1 >/dev/null) | tail -1 || true)
  echo "$out"
}

# MB/s is input over wall time; cpu_s (user + system) and cpu_MB/s show the
# same run without the waiting that other load on a shared machine adds.
printf '%-28s %-14s %8s %8s %7s %7s %9s %9s %9s %s\n' case build input_MB seconds MB/s cpu_s cpu_MB/s peak_MiB bound_MiB verdict
report() {
  local name=$1 build=$2 input=$3
  shift 3
  local size kb secs status user sys
  size=$(stat -c %s "$input")
  read -r kb secs status user sys < <(run "$@")
  local mb bound verdict
  mb=$(echo "$size / 1000000" | bc -l)
  bound=$(echo "(2 * $size + 16 * 1048576) / 1048576" | bc -l)
  if [ "$status" = "" ] || ! [[ $kb =~ ^[0-9]+$ ]]; then
    printf '%-28s %-14s %8.1f %8s %7s %7s %9s %9s %9.0f %s\n' "$name" "$build" "$mb" - - - - - "$bound" "cap ($kb $secs)"
    return
  fi
  local cpu
  cpu=$(echo "$user + $sys" | bc -l)
  verdict=ok
  (($(echo "$kb / 1024 > $bound" | bc -l))) && verdict="RSS over bound"
  (($(echo "$mb / ($cpu + 0.005) < 200" | bc -l))) && verdict="$verdict, under 200 MB/s"
  printf '%-28s %-14s %8.1f %8.2f %7.0f %7.2f %9.0f %9.1f %9.0f %s (exit %s)\n' "$name" "$build" "$mb" "$secs" \
    "$(echo "$mb / ($secs + 0.005)" | bc -l)" "$cpu" "$(echo "$mb / ($cpu + 0.005)" | bc -l)" \
    "$(echo "$kb / 1024" | bc -l)" "$bound" "$verdict" "$status"
}

for d in "${dirs[@]}"; do
  q=$(realpath "$d")/qorm2
  report "pq-coproc 20 MB" "$d" "$work/req20.json" "$work/req20.json" "$q" pq-coproc
done
for d in "${dirs[@]}"; do
  q=$(realpath "$d")/qorm2
  report "pq-coproc 200 MB" "$d" "$work/req200.json" "$work/req200.json" "$q" pq-coproc
done
for d in "${dirs[@]}"; do
  q=$(realpath "$d")/qorm2
  report "pq-unseal 20 MB bundle" "$d" "$work/bundle20.cnsa2" /dev/null "$q" pq-unseal \
    -in "$work/bundle20.cnsa2" -sec "$work/k.sec.json" -out "$work/out.bin"
  cmp "$work/small.bin" "$work/out.bin" 2>/dev/null || echo "  (pq-unseal output differs or missing)"
  rm -f "$work/out.bin"
done
for d in "${dirs[@]}"; do
  q=$(realpath "$d")/qorm2
  report "inspect 20 MB bundle" "$d" "$work/bundle20.cnsa2" /dev/null "$q" inspect -in "$work/bundle20.cnsa2"
done
for d in "${dirs[@]}"; do
  q=$(realpath "$d")/qorm2
  report "unseal 200 MB unknown member" "$d" "$work/unknown200.qorm2" /dev/null "$q" unseal \
    -in "$work/unknown200.qorm2" -out "$work/out.bin" -key "$key"
  cmp "$work/small.bin" "$work/out.bin" 2>/dev/null || echo "  (unseal output differs or missing)"
  rm -f "$work/out.bin"
done
