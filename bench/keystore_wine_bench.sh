#!/usr/bin/env bash
# Whole-command timings of the Windows key store under wine: `seal -keychain` of a
# small file against `seal -keyfile` of the same file, in interleaved rounds (each
# round runs both once, so load that drifts during the run weighs on both alike).
# Every run is one start of the program, as a user's command is; the wineserver is
# started once before the first round.
#
#   bench/keystore_wine_bench.sh [--exe path/to/qorm2.exe] [--rounds N] [--size BYTES]
#
# Defaults: build/windows/qorm2.exe (scripts/build-windows.sh), 15 rounds, 1000 bytes.
# Prints the median wall time of each command and the median of the per-round ratios
# keychain / keyfile. It uses a private wine prefix of its own (build/bench-wine),
# made on the first run.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
exe="$root/build/windows/qorm2.exe"
rounds=15
size=1000
while (($#)); do
  case "$1" in
  --exe) exe="$2"; shift 2 ;;
  --rounds) rounds="$2"; shift 2 ;;
  --size) size="$2"; shift 2 ;;
  -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
[ -f "$exe" ] || { echo "no program at $exe (run scripts/build-windows.sh)" >&2; exit 1; }
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
ws=$(command -v wineserver || echo /usr/lib/wine/wineserver)

export WINEPREFIX="$root/build/bench-wine"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
[ -d "$WINEPREFIX" ] || "$wine64" wineboot --init >/dev/null 2>&1 || true
"$ws" -p 2>/dev/null || true # one server for the whole run, as on a running desktop
work=$(mktemp -d)
trap 'rm -rf "$work"; "$ws" -k 2>/dev/null || true' EXIT
cd "$work"
head -c "$size" /dev/urandom >small.bin
"$wine64" "$exe" keygen -out key.txt >/dev/null
# A key store of the bench's own: the prefix's APPDATA, emptied first.
appdata=$("$wine64" cmd /c echo %APPDATA% | tr -d '\r\n')
rm -f "$(winepath -u "$appdata\\KestovarEncryption\\master.dpapi")"
"$wine64" "$exe" keygen -keychain >/dev/null

# nanoseconds of one run of the program; a failing run ends the bench.
timed() {
  local start end
  start=$(date +%s%N)
  "$wine64" "$exe" "$@" </dev/null >/dev/null 2>run.err || { cat run.err >&2; exit 1; }
  end=$(date +%s%N)
  echo $((end - start))
}
timed seal -in small.bin -out warm.qorm2 -keychain >/dev/null # the first start loads everything
keychain=() keyfile=() ratios=()
for ((i = 0; i < rounds; i++)); do
  a=$(timed seal -in small.bin -out a.qorm2 -keychain)
  b=$(timed seal -in small.bin -out b.qorm2 -keyfile key.txt)
  keychain+=("$a") keyfile+=("$b")
  ratios+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.4f", a / b }')")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ms() { awk -v n="$1" 'BEGIN { printf "%.1f ms", n / 1e6 }'; }
echo "seal of $size bytes under wine, $rounds interleaved rounds ($exe)"
echo "  seal -keychain: median $(ms "$(median "${keychain[@]}")")"
echo "  seal -keyfile:  median $(ms "$(median "${keyfile[@]}")")"
echo "  ratio keychain / keyfile: median $(median "${ratios[@]}") (per round: ${ratios[*]})"
