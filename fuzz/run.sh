#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 16, libc++, ASan + UBSan) in build/fuzz and
# runs each for the given number of seconds (default 20) on a scratch copy of its
# seed corpus, so that fuzz/corpus stays as committed. Fails on any finding; the
# crashing input is left in the scratch directory named in the message.
#   fuzz/run.sh [seconds] [target ...]
# Extra libFuzzer flags can come through FUZZ_FLAGS (e.g. FUZZ_FLAGS=-jobs=2).
set -euo pipefail

# One function, read whole before it runs, so editing this file never disturbs a run.
main() {
  cd "$(dirname "$0")/.."
  seconds=${1:-20}
  shift || true

  if ! command -v clang++-16 >/dev/null 2>&1; then
    echo "fuzz: clang++-16 is not installed (scripts/deps.sh fuzz); fuzzing skipped"
    exit 0
  fi
  werror=OFF
  [ "${CI:-}" = true ] && werror=ON
  cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQORM2_WERROR=$werror >/dev/null
  cmake --build build/fuzz

  # Longest input worth trying per target: the texts are small records, the
  # container and stream targets need room for a few frames.
  local -A maxLength=([base64]=4096 [json]=4096 [container]=8192 [stream]=8192 [shamir]=2048
                        [keyfiles]=16384 [coproc]=16384 [options]=512
                        [sha2]=4096 [piecewise]=4096)
  targets=("$@")
  if ((${#targets[@]} == 0)); then targets=(base64 json piecewise container stream shamir keyfiles coproc options sha2); fi

  scratch=${FUZZ_SCRATCH:-build/fuzz/run}
  # Files the stream and key-file targets write go to tmpfs when there is one.
  QORM2_FUZZ_TMP=$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo /tmp)/qorm2-fuzz.XXXXXX")
  export QORM2_FUZZ_TMP
  trap 'rm -rf "$QORM2_FUZZ_TMP"' EXIT
  failed=()
  for t in "${targets[@]}"; do
    work="$scratch/$t"
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    cp -r "fuzz/corpus/$t/." "$work/corpus/"
    echo "fuzz: $t for ${seconds}s"
    # shellcheck disable=SC2086
    if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "build/fuzz/fuzz_$t" "$work/corpus" -max_total_time="$seconds" -max_len="${maxLength[$t]}" \
      -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 -artifact_prefix="$work/artifacts/" ${FUZZ_FLAGS:-} \
      >"$work/log" 2>&1; then
      tail -n 60 "$work/log" >&2
      failed+=("$t")
    fi
    grep -E "^#[0-9]+[[:space:]]+DONE" "$work/log" | tr '\n' ' ' || true
    echo
  done
  if ((${#failed[@]})); then
    echo "fuzz: findings in: ${failed[*]} (inputs under $scratch/<target>/artifacts)" >&2
    exit 1
  fi
  echo "fuzz: all targets ran clean"
}
main "$@"
