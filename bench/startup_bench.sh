#!/usr/bin/env bash
# Whole-process timings of pq-coproc, the way the PHP caller pays for them: one
# process per request. Prints medians for /bin/true, the bare program (banner,
# nothing else: its empty start-up) and each coprocessor operation, plus each
# operation's excess over the empty start-up.
#
#   bench/startup_bench.sh [path/to/qorm2] [runs]
set -euo pipefail

bin=${1:-build/pq/qorm2}
runs=${2:-60}
bin=$(readlink -f "$bin")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! command -v hyperfine >/dev/null && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq hyperfine >/dev/null 2>&1 || true
fi

# Requests built from real keys, so every operation runs its success path.
echo '{"op":"keygen_kem"}' >"$work/keygen_kem.json"
echo '{"op":"keygen_dsa"}' >"$work/keygen_dsa.json"
"$bin" pq-coproc <"$work/keygen_kem.json" >"$work/kem.out"
"$bin" pq-coproc <"$work/keygen_dsa.json" >"$work/dsa.out"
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
"$bin" pq-coproc <"$work/encaps_hybrid.json" >"$work/enc.out"
"$bin" pq-coproc <"$work/sign_dsa.json" >"$work/sig.out"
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

ops="keygen_kem encaps_hybrid decaps_hybrid keygen_dsa sign_dsa verify_dsa"

# measure <name> <stdin file or -> <command...>: prints "<median wall ms> <mean user+sys ms>".
# hyperfine 1.15 has no --input: a command that needs standard input runs as
# sh -c 'exec cmd < file', and its excess is taken against the bare program run
# the same way, so the shell's share cancels out.
measure() {
  local name=$1 input=$2
  shift 2
  if command -v hyperfine >/dev/null; then
    local cmd="$*"
    [ "$input" != - ] && cmd="sh -c 'exec $cmd < $input'"
    hyperfine -N -i --warmup 5 --runs "$runs" --export-json "$work/$name.hf.json" -- "$cmd" >/dev/null 2>&1
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.3f %.3f" % (r["median"]*1000, (r["user"]+r["system"])*1000))' \
      "$work/$name.hf.json"
  else
    local i t0 t1
    for ((i = 0; i < runs + 5; i++)); do
      t0=$(date +%s%N)
      if [ "$input" = - ]; then "$@" >/dev/null 2>&1 || true; else "$@" <"$input" >/dev/null 2>&1 || true; fi
      t1=$(date +%s%N)
      [ "$i" -ge 5 ] && echo $(((t1 - t0) / 1000))
    done | sort -n | awk '{a[NR] = $1} END {m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.3f n/a\n", m / 1000}'
  fi
}

read -r true_ms true_cpu < <(measure true - /bin/true)
read -r empty_ms empty_cpu < <(measure banner - "$bin")
read -r shempty_ms shempty_cpu < <(measure sh-banner /dev/null "$bin")
printf '%-18s %10s %12s\n' "what" "median" "user+sys"
printf '%-18s %7s ms %9s ms\n' "/bin/true" "$true_ms" "$true_cpu"
printf '%-18s %7s ms %9s ms   (%.2fx /bin/true)\n' "qorm2 (banner)" "$empty_ms" "$empty_cpu" \
  "$(echo "$empty_ms / $true_ms" | bc -l)"
printf '%-18s %7s ms %9s ms   (the same through sh, the base for the excess below)\n' "sh + qorm2 banner" \
  "$shempty_ms" "$shempty_cpu"
for op in $ops; do
  read -r t cpu < <(measure "$op" "$work/$op.json" "$bin" pq-coproc)
  printf '%-18s %7s ms %9s ms   excess %+.3f ms wall, %+.3f ms cpu\n' "$op" "$t" "$cpu" \
    "$(echo "$t - $shempty_ms" | bc -l)" "$(echo "$cpu - $shempty_cpu" | bc -l)"
done
