#!/usr/bin/env bash
# Whole-command seal and unseal of 1, 64 and 256 MiB files: wall time, MB/s and
# peak RSS, with the RSS of a command that does nothing (the banner) as baseline.
# Usage: bench/container_bench.sh [build dir]   (default build/release)
set -euo pipefail
qorm2=$(realpath "${1:-build/release}")/qorm2
work=$(mktemp -d /dev/shm/qorm2-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
key=$("$qorm2" keygen)

# rss prints "peakKiB seconds" of one command run.
rss() { { /usr/bin/time -f '%M %e' "$@" 2>&1 >/dev/null || true; } | tail -1; }
read -r base_kb _ < <(rss "$qorm2")
echo "baseline peak RSS (banner): ${base_kb} KiB"
printf '%-8s %-7s %10s %10s %12s %10s\n' size dir seconds MB/s peakRSS_KiB "rss/size"
for mib in 1 64 256; do
  head -c $((mib << 20)) /dev/urandom >"$work/in.bin"
  read -r kb secs < <(rss "$qorm2" seal -in "$work/in.bin" -out "$work/in.q" -key "$key")
  printf '%-8s %-7s %10s %10.1f %12s %10.2f\n' "${mib}MiB" seal "$secs" "$(echo "$mib / ($secs + 0.0001)" | bc -l)" "$kb" \
    "$(echo "($kb - $base_kb) / ($mib * 1024)" | bc -l)"
  read -r kb secs < <(rss "$qorm2" unseal -in "$work/in.q" -out "$work/out.bin" -key "$key")
  printf '%-8s %-7s %10s %10.1f %12s %10.2f\n' "${mib}MiB" unseal "$secs" "$(echo "$mib / ($secs + 0.0001)" | bc -l)" "$kb" \
    "$(echo "($kb - $base_kb) / ($mib * 1024)" | bc -l)"
  cmp "$work/in.bin" "$work/out.bin"
done
