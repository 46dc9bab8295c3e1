#!/usr/bin/env bash
# Whole-process timings, the way the PHP caller pays for them: one process per
# request, started with posix_spawn. Each round starts every command once, in turn
# (/bin/true, the bare program, each coprocessor operation, for every program given),
# so that the load of a shared machine falls on all of them alike; the figures are
# medians over the rounds. Prints wall time, CPU time (user + sys) and minor page
# faults, the empty start-up as a ratio to /bin/true, and each operation's excess over
# the empty start-up. With QORM2_BENCH_COMMANDS=1 it also times seal and unseal of 1 KiB
# and 64 MiB and selftest (and seal-stream of 1 GiB in /dev/shm with QORM2_BENCH_BIG=1).
#
#   bench/startup_bench.sh [path/to/qorm2] [runs] [other/qorm2 ...]
#
# Further programs (an older build, the static build) are measured in the same rounds.
# The wall time on a loaded machine drifts; the CPU time and page faults are steadier, and
# `valgrind --tool=callgrind` instruction counts are exact (see the Start-up section of
# the build notes).
set -euo pipefail

bin=${1:-build/release/qorm2}
runs=${2:-60}
shift $(($# < 2 ? $# : 2))
bins=("$(readlink -f "$bin")")
for other in "$@"; do bins+=("$(readlink -f "$other")"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Requests built from real keys, so every operation runs its success path.
q=${bins[0]}
echo '{"op":"keygen_kem"}' >"$work/keygen_kem.json"
echo '{"op":"keygen_dsa"}' >"$work/keygen_dsa.json"
"$q" pq-coproc <"$work/keygen_kem.json" >"$work/kem.out"
"$q" pq-coproc <"$work/keygen_dsa.json" >"$work/dsa.out"
python3 - "$work" <<'PY'
import json, sys, base64
w = sys.argv[1]
kem = json.load(open(f"{w}/kem.out"))
dsa = json.load(open(f"{w}/dsa.out"))
def put(name, req): json.dump(req, open(f"{w}/{name}.json", "w"))
put("encaps_hybrid", {"op": "encaps_hybrid", "x25519_pub_b64": kem["x25519_pub_b64"],
                      "mlkem1024_pub_b64": kem["mlkem1024_pub_b64"]})
msg = base64.b64encode(b"x" * 1024).decode()
put("sign_dsa", {"op": "sign_dsa", "mldsa87_sec_b64": dsa["mldsa87_sec_b64"], "message_b64": msg})
PY
"$q" pq-coproc <"$work/encaps_hybrid.json" >"$work/enc.out"
"$q" pq-coproc <"$work/sign_dsa.json" >"$work/sig.out"
python3 - "$work" <<'PY'
import json, sys, base64
w = sys.argv[1]
kem = json.load(open(f"{w}/kem.out")); dsa = json.load(open(f"{w}/dsa.out"))
enc = json.load(open(f"{w}/enc.out")); sig = json.load(open(f"{w}/sig.out"))
def put(name, req): json.dump(req, open(f"{w}/{name}.json", "w"))
put("decaps_hybrid", {"op": "decaps_hybrid", "x25519_sec_b64": kem["x25519_sec_b64"],
                      "mlkem1024_sec_b64": kem["mlkem1024_sec_b64"],
                      "eph_x25519_pub_b64": enc["eph_x25519_pub_b64"], "mlkem1024_ct_b64": enc["mlkem1024_ct_b64"]})
put("verify_dsa", {"op": "verify_dsa", "mldsa87_pub_b64": dsa["mldsa87_pub_b64"],
                   "message_b64": base64.b64encode(b"x" * 1024).decode(), "signature_b64": sig["signature_b64"]})
PY

# Files for the whole-command timings.
if [ "${QORM2_BENCH_COMMANDS:-0}" = 1 ]; then
  big=$( [ -d /dev/shm ] && echo /dev/shm || echo "$work")
  data=$(mktemp -d "$big/qorm2-bench.XXXXXX")
  trap 'rm -rf "$work" "$data"' EXIT
  "$q" keygen --out "$data/key" >/dev/null
  head -c 1024 /dev/urandom >"$data/1k"
  head -c $((64 << 20)) /dev/urandom >"$data/64m"
  "$q" seal -in "$data/1k" -out "$data/1k.q" -keyfile "$data/key" >/dev/null
  "$q" seal -in "$data/64m" -out "$data/64m.q" -keyfile "$data/key" >/dev/null
  [ "${QORM2_BENCH_BIG:-0}" = 1 ] && head -c $((1 << 30)) /dev/zero >"$data/1g"
  export QORM2_BENCH_DATA=$data
fi

python3 - "$work" "$runs" "${bins[@]}" <<'PY'
import os, sys, time, statistics

work, runs, bins = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
ops = ["keygen_kem", "encaps_hybrid", "decaps_hybrid", "keygen_dsa", "sign_dsa", "verify_dsa"]
data = os.environ.get("QORM2_BENCH_DATA")

def case(name, argv, stdin="/dev/null"):
    return (name, argv, stdin)

def cases_for(b, tag):
    c = [case("banner", [b])] + [case(op, [b, "pq-coproc"], f"{work}/{op}.json") for op in ops]
    if data:
        k = ["-keyfile", f"{data}/key"]
        c += [case("seal 1 KiB", [b, "seal", "-in", f"{data}/1k", "-out", f"{data}/1k.{tag}.q"] + k),
              case("unseal 1 KiB", [b, "unseal", "-in", f"{data}/1k.q", "-out", f"{data}/1k.{tag}.out"] + k),
              case("seal 64 MiB", [b, "seal", "-in", f"{data}/64m", "-out", f"{data}/64m.{tag}.q"] + k),
              case("unseal 64 MiB", [b, "unseal", "-in", f"{data}/64m.q", "-out", f"{data}/64m.{tag}.out"] + k),
              case("selftest", [b, "selftest"])]
        if os.path.exists(f"{data}/1g"):
            c.append(case("seal-stream 1 GiB", [b, "seal-stream", "-in", f"{data}/1g", "-out",
                                                f"{data}/1g.{tag}.qs"] + k))
    return c

def run(argv, stdin):
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, "/dev/null", os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, "/dev/null", os.O_WRONLY, 0)]
    t0 = time.perf_counter_ns()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, _, ru = os.wait4(pid, 0)
    t1 = time.perf_counter_ns()
    return (t1 - t0) / 1e6, (ru.ru_utime + ru.ru_stime) * 1e3, ru.ru_minflt

table = [("/bin/true", case("/bin/true", ["/bin/true"]))]
for i, b in enumerate(bins):
    table += [((i, c[0]), c) for c in cases_for(b, i)]
samples = {key: [] for key, _ in table}
slow = {"seal 64 MiB", "unseal 64 MiB", "selftest", "seal-stream 1 GiB"}
for warm in range(3):
    for key, (_, argv, stdin) in table:
        run(argv, stdin)
for r in range(runs):
    order = table[r % len(table):] + table[:r % len(table)]
    for key, (name, argv, stdin) in order:
        if name in slow and r >= max(5, runs // 6):
            continue  # the long commands need fewer rounds
        samples[key].append(run(argv, stdin))

def med(key, i):
    return statistics.median(s[i] for s in samples[key])

t = ("/bin/true")
print(f"{'':20s} {'wall ms':>9s} {'cpu ms':>8s} {'minflt':>7s}   ({runs} interleaved rounds, medians)")
print(f"{'/bin/true':20s} {med(t,0):9.3f} {med(t,1):8.3f} {med(t,2):7.0f}")
for i, b in enumerate(bins):
    print(f"\n{b}")
    e = (i, "banner")
    print(f"{'  empty start-up':20s} {med(e,0):9.3f} {med(e,1):8.3f} {med(e,2):7.0f}   "
          f"{med(e,0)/med(t,0):.2f}x /bin/true wall, {med(e,1)/med(t,1):.2f}x cpu")
    for name, _, _ in cases_for(b, i)[1:]:
        k = (i, name)
        extra = ""
        if name in ops:
            extra = f"   excess {med(k,0)-med(e,0):+.3f} ms wall, {med(k,1)-med(e,1):+.3f} ms cpu"
        print(f"  {name:18s} {med(k,0):9.3f} {med(k,1):8.3f} {med(k,2):7.0f}{extra}")
PY
