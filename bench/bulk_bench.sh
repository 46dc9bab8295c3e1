#!/usr/bin/env bash
# Whole-command timings of the bulk data path, on tmpfs, in interleaved rounds:
# every round runs each command once on the same file, so load that drifts
# during the run weighs on all of them alike.
#
#   bench/bulk_bench.sh [--bin path/to/qorm2] [--rounds N] [--no-extras] [SIZE_MIB...]
#
# Sizes default to 64 256 1024 (MiB); 3071 is the largest whole MiB a container
# holds. A size whose files and peak memory do not fit in the memory available
# now is skipped with a note. Without --bin the
# script uses build/release/qorm2, building a Release binary in build/bench when
# there is none. Per size and command it prints the median time, CPU time (user
# + system), MB/s, and the median peak RSS less that of the idle program (the
# banner), then the ratios of the goals:
#   - seal-stream and open-stream against max(cp, bare XChaCha20-Poly1305 of the
#     same bytes in memory, bench/aead_baseline.cpp): goal <= 1.10;
#   - seal, unseal, pq-seal and pq-unseal against seal-stream / open-stream of
#     the same file: goal <= 1.5;
#   - container peak RSS less idle: goal <= 32 MiB at every size;
#   - stream peak RSS less idle against 4 x chunk + 8 MiB;
#   - the work floors: a container command's CPU time spread over all cores,
#     against the stream command: what no schedule of that work can beat here.
# Ratios are the medians of the per-round ratios. Unless --no-extras is given it
# then measures the stream's peak RSS for chunks of 64 KiB, 1 MiB and 16 MiB (on
# 128 MiB), age with an X25519 recipient on the first size (when `age` is
# installed), and a watcher scan over 10,000 files that are all sealed already.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin=""
rounds=3
extras=1
sizes=()
while (($#)); do
  case "$1" in
  --bin) bin="$2"; shift 2 ;;
  --rounds) rounds="$2"; shift 2 ;;
  --no-extras) extras=0; shift ;;
  -h | --help) sed -n '2,28p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) sizes+=("$1"); shift ;;
  esac
done
((${#sizes[@]})) || sizes=(64 256 1024)

if [[ -z "$bin" ]]; then
  bin="$root/build/release/qorm2"
  if [[ ! -x "$bin" ]]; then
    cmake -S "$root" -B "$root/build/bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQORM2_TESTS=OFF >/dev/null
    cmake --build "$root/build/bench" --target qorm2 >/dev/null
    bin="$root/build/bench/qorm2"
  fi
fi
bin="$(realpath "$bin")"

work="$(mktemp -d /dev/shm/qorm2-bulk.XXXXXX)"
trap 'rm -rf "$work"' EXIT
g++ -O2 -std=c++20 -o "$work/aead_baseline" "$root/bench/aead_baseline.cpp" -lsodium -lcrypto
key="$("$bin" keygen)"
"$bin" pq-keygen -out "$work/pq" >/dev/null

# run NAME CMD...: one timed run; appends "NAME seconds peakKiB" to the round's log.
run() {
  local name="$1"
  shift
  local t0 t1
  t0=$(date +%s%N)
  /usr/bin/time -f '%M %U %S' -o "$work/rss" "$@" >/dev/null 2>"$work/err" || {
    echo "$name failed:" >&2
    cat "$work/err" >&2
    exit 1
  }
  t1=$(date +%s%N)
  echo "$name $(((t1 - t0) / 1000))e-6 $(tail -1 "$work/rss" | awk '{ print $1, $2 + $3 }')" >>"$work/log"
}

# The idle program: the banner, which loads no cipher library.
idle_kib=$(for _ in 1 2 3; do { /usr/bin/time -f '%M' "$bin" 2>&1 >/dev/null || true; } | tail -1; done | sort -n | sed -n 2p)
avail_mib=$(awk '/MemAvailable/ {print int($2 / 1024)}' /proc/meminfo)
echo "qorm2: $bin"
echo "idle peak RSS ${idle_kib} KiB; ${avail_mib} MiB available; ${rounds} rounds; chunk 1 MiB; files in /dev/shm"

for mib in "${sizes[@]}"; do
  # The input, a container, a stream and an output at a time, and an unseal's
  # memory as it was before it read in pieces (1.34 x the file), to time older binaries.
  need=$((mib * 5))
  if ((need > avail_mib)); then
    echo
    echo "== ${mib} MiB: skipped, needs about ${need} MiB of memory, ${avail_mib} MiB available"
    continue
  fi
  bytes=$((mib * 1048576))
  head -c "$bytes" /dev/urandom >"$work/in.bin"
  : >"$work/log"
  for ((r = 1; r <= rounds; r++)); do
    echo "round $r" >>"$work/log"
    rm -f "$work/copy.bin"
    run cp cp "$work/in.bin" "$work/copy.bin"
    rm -f "$work/copy.bin"
    aead=$("$work/aead_baseline" "$work/in.bin" 1048576)
    echo "aead $aead 0 $aead" >>"$work/log"
    run seal-stream "$bin" seal-stream -in "$work/in.bin" -out "$work/s.qorm2s" -key "$key"
    run open-stream "$bin" open-stream -in "$work/s.qorm2s" -out "$work/out.bin" -key "$key"
    cmp "$work/in.bin" "$work/out.bin"
    rm -f "$work/s.qorm2s" "$work/out.bin"
    run seal "$bin" seal -in "$work/in.bin" -out "$work/c.qorm2" -key "$key"
    run unseal "$bin" unseal -in "$work/c.qorm2" -out "$work/out.bin" -key "$key"
    cmp "$work/in.bin" "$work/out.bin"
    rm -f "$work/c.qorm2" "$work/out.bin"
    run pq-seal "$bin" pq-seal -in "$work/in.bin" -pub "$work/pq.pub.json" -out "$work/p.qorm2"
    run pq-unseal "$bin" pq-unseal -in "$work/p.qorm2" -sec "$work/pq.sec.json" -out "$work/out.bin"
    cmp "$work/in.bin" "$work/out.bin"
    rm -f "$work/p.qorm2" "$work/out.bin"
  done
  rm -f "$work/in.bin"

  echo
  echo "== ${mib} MiB"
  awk -v bytes="$bytes" -v idle="$idle_kib" -v chunk=1048576 -v cores="$(nproc)" '
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function max(a, b) { return a > b ? a : b }
    function add(key, v) { vals[key] = vals[key] " " v }
    function finish(   base) {
      if (!("cp" in t)) return
      base = max(t["cp"], t["aead"])
      add("r seal-stream / max(cp, aead)", t["seal-stream"] / base)
      add("r open-stream / max(cp, aead)", t["open-stream"] / base)
      add("r seal / seal-stream", t["seal"] / t["seal-stream"])
      add("r unseal / open-stream", t["unseal"] / t["open-stream"])
      add("r pq-seal / seal-stream", t["pq-seal"] / t["seal-stream"])
      add("r pq-unseal / open-stream", t["pq-unseal"] / t["open-stream"])
      add("r seal CPU / cores / seal-stream", cpu["seal"] / cores / t["seal-stream"])
      add("r unseal CPU / cores / open-stream", cpu["unseal"] / cores / t["open-stream"])
      delete t
      delete cpu
    }
    $1 == "round" { finish(); next }
    {
      t[$1] = $2 + 0
      cpu[$1] = $4 + 0
      add("t " $1, $2 + 0)
      add("c " $1, $4 + 0)
      if ($1 != "aead") add("m " $1, ($3 - idle) / 1024)
    }
    END {
      finish()
      printf "%-12s %9s %9s %9s %14s %10s\n", "command", "seconds", "CPU s", "MB/s", "RSS-idle MiB", "RSS/size"
      split("cp aead seal-stream open-stream seal unseal pq-seal pq-unseal", order, " ")
      for (i = 1; i <= 8; i++) {
        c = order[i]
        s = median(vals["t " c])
        u = median(vals["c " c])
        if (c == "aead") { printf "%-12s %9.3f %9.3f %9.0f %14s %10s\n", c, s, u, bytes / 1e6 / s, "-", "-"; continue }
        m = median(vals["m " c])
        printf "%-12s %9.3f %9.3f %9.0f %14.1f %10.2f\n", c, s, u, bytes / 1e6 / s, m, m * 1048576 / bytes
      }
      print "ratios (median of the rounds):"
      split("seal-stream / max(cp, aead)|open-stream / max(cp, aead)", g1, "|")
      for (i = 1; i <= 2; i++) printf "  %-30s %6.2f  (goal <= 1.10)\n", g1[i], median(vals["r " g1[i]])
      split("seal / seal-stream|unseal / open-stream|pq-seal / seal-stream|pq-unseal / open-stream", g2, "|")
      for (i = 1; i <= 4; i++) printf "  %-30s %6.2f  (goal <= 1.5)\n", g2[i], median(vals["r " g2[i]])
      # The CPU time a command spends, spread evenly over every core: no schedule
      # of the same work runs faster on this machine.
      printf "  %-30s %6.2f  (seal CPU / %d cores / seal-stream)\n", "seal work floor",
        median(vals["r seal CPU / cores / seal-stream"]), cores
      printf "  %-30s %6.2f  (unseal CPU / %d cores / open-stream)\n", "unseal work floor",
        median(vals["r unseal CPU / cores / open-stream"]), cores
      split("seal unseal pq-seal pq-unseal", g3, " ")
      for (i = 1; i <= 4; i++)
        printf "  %-30s %6.1f MiB  (goal <= 32 MiB)\n", g3[i] " RSS-idle", median(vals["m " g3[i]])
      limit = (4 * chunk + 8 * 1048576) / 1048576
      for (i = 3; i <= 4; i++)
        printf "  %-30s %6.1f MiB  (limit %.0f MiB)\n", order[i] " RSS-idle", median(vals["m " order[i]]), limit
    }' "$work/log"
done

((extras)) || exit 0
# Eight chunks of the largest size, so that both workers' buffers grow to it.
head -c $((128 * 1048576)) /dev/urandom >"$work/in.bin"
echo
echo "== stream peak RSS by chunk size (128 MiB file)"
for chunk in 65536 1048576 16777216; do
  : >"$work/log"
  run seal-stream "$bin" seal-stream -in "$work/in.bin" -out "$work/s.qorm2s" -key "$key" -chunk "$chunk"
  run open-stream "$bin" open-stream -in "$work/s.qorm2s" -out "$work/out.bin" -key "$key"
  awk -v idle="$idle_kib" -v chunk="$chunk" '{ m[$1] = ($3 - idle) / 1024 }
    END { printf "  chunk %8d: seal %6.1f MiB, open %6.1f MiB above idle (limit %.1f MiB)\n",
          chunk, m["seal-stream"], m["open-stream"], (4 * chunk + 8 * 1048576) / 1048576 }' "$work/log"
done
rm -f "$work/s.qorm2s" "$work/out.bin"
mib="${sizes[0]}"
head -c $((mib * 1048576)) /dev/urandom >"$work/in.bin"

if command -v age >/dev/null && command -v age-keygen >/dev/null; then
  echo
  echo "== age with an X25519 recipient (${mib} MiB file)"
  age-keygen -o "$work/age.key" 2>/dev/null
  recipient=$(age-keygen -y "$work/age.key")
  : >"$work/log"
  for ((r = 1; r <= rounds; r++)); do
    run seal-stream "$bin" seal-stream -in "$work/in.bin" -out "$work/s.qorm2s" -key "$key"
    run open-stream "$bin" open-stream -in "$work/s.qorm2s" -out "$work/out.bin" -key "$key"
    run age-encrypt age -r "$recipient" -o "$work/in.age" "$work/in.bin"
    run age-decrypt age -d -i "$work/age.key" -o "$work/age.out" "$work/in.age"
    rm -f "$work/s.qorm2s" "$work/out.bin" "$work/in.age" "$work/age.out"
  done
  awk '{ v[$1] = v[$1] " " $2 }
    function median(list,   n, a, i, j, t) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return a[int((n + 1) / 2)]
    }
    END {
      printf "  seal-stream %.3fs, age encrypt %.3fs: ratio %.2f\n", median(v["seal-stream"]), median(v["age-encrypt"]), median(v["seal-stream"]) / median(v["age-encrypt"])
      printf "  open-stream %.3fs, age decrypt %.3fs: ratio %.2f\n", median(v["open-stream"]), median(v["age-decrypt"]), median(v["open-stream"]) / median(v["age-decrypt"])
    }' "$work/log"
else
  echo
  echo "== age: not installed, skipped (apt-get install age)"
fi
rm -f "$work/in.bin"

echo
echo "== watch -once over 10000 files that are all sealed already"
mkdir -p "$work/inbox" "$work/sealed"
for ((i = 0; i < 10000; i++)); do printf 'file %d\n' "$i" >"$work/inbox/f$i.txt"; done
"$bin" watch -dir "$work/inbox" -out "$work/sealed" -key "$key" -once | tail -1
: >"$work/log"
for ((r = 1; r <= rounds; r++)); do run watch "$bin" watch -dir "$work/inbox" -out "$work/sealed" -key "$key" -once; done
awk '{ print $2 }' "$work/log" | sort -g | awk '{ a[NR] = $1 } END { printf "  median %.3fs\n", a[int((NR + 1) / 2)] }'
if command -v strace >/dev/null; then
  strace -f -c -o "$work/strace.txt" "$bin" watch -dir "$work/inbox" -out "$work/sealed" -key "$key" -once >/dev/null
  grep -E 'stat|getdents|openat|total' "$work/strace.txt" | awk '{print "  syscalls:", $4, $NF}'
fi
