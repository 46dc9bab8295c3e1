#!/usr/bin/env bash
# The README's shell examples run as written: readme_test.sh <qorm2> <README.md> [section ...]
# (default: the sections "Install" and "Quick start"). In those sections every indented
# line starting with "$ " is a command and the indented lines after it are what it
# shows. The commands run in order in one bash, as pasted into a terminal, from a folder
# laid out like a clone after scripts/run.sh (build/release/qorm2 is the program given),
# with /usr/bin:/bin as PATH, so that the README must put qorm2 on PATH itself. Each
# command must end with status 0 and show, standard output and error together, the
# lines under it; runs of 20 or more base64 or hex characters (keys, shares) stand for
# random text on both sides.
set -euo pipefail
qorm2=$(realpath "$1")
readme=$(realpath "$2")
shift 2
(($#)) || set -- "Install" "Quick start"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The examples: one record per command, "<command>\0<expected output>\0".
awk -v wanted="$(printf '%s\n' "$@")" '
  BEGIN { n = split(wanted, names, "\n"); for (i = 1; i <= n; i++) want[names[i]] = 1 }
  /^## / { inside = (substr($0, 4) in want); next }
  !inside { next }
  /^    \$ / { if (cmd != "") printf "%s%c%s%c", cmd, 0, out, 0
               cmd = substr($0, 7); out = ""; next }
  /^    / && cmd != "" { out = out substr($0, 5) "\n"; next }
  /^[^ ]/ { if (cmd != "") printf "%s%c%s%c", cmd, 0, out, 0; cmd = "" }
  END { if (cmd != "") printf "%s%c%s%c", cmd, 0, out, 0 }' "$readme" >"$work/examples"

commands=() expected=()
while IFS= read -r -d '' cmd && IFS= read -r -d '' out; do
  commands+=("$cmd")
  expected+=("$out")
done <"$work/examples"
((${#commands[@]} > 5)) || { echo "no shell examples in the sections: $*" >&2; exit 1; }

# One script: a marker line before each command, its status after it.
{
  for i in "${!commands[@]}"; do
    printf 'echo "@@readme-test %d"\n%s\necho "@@readme-test status $?"\n' "$i" "${commands[$i]}"
  done
} >"$work/script.sh"

mkdir -p "$work/clone/build/release" "$work/tmp" "$work/home"
ln -s "$qorm2" "$work/clone/build/release/qorm2"
(cd "$work/clone" && env -i HOME="$work/home" TMPDIR="$work/tmp" PATH=/usr/bin:/bin LANG=C.UTF-8 TERM=dumb \
  bash --norc --noprofile "$work/script.sh" </dev/null >"$work/shown" 2>&1) || true

mask() { sed -E 's#[A-Za-z0-9+/]{20,}={0,2}#<random>#g'; }
failed=0
for i in "${!commands[@]}"; do
  # What the command showed: the lines between its marker and its status.
  got=$(awk -v i="$i" '
    $0 == "@@readme-test " i { on = 1; next }
    on && /^@@readme-test status / { print "\036" substr($0, 22); exit }
    on { print }' "$work/shown")
  status=${got##*$'\036'}
  got=${got%$'\036'*}
  got=${got%$'\n'}
  want=${expected[$i]%$'\n'}
  if [ -z "$status" ] || [ "$status" != 0 ] || [ "$(mask <<<"$got")" != "$(mask <<<"$want")" ]; then
    failed=1
    echo "FAIL: \$ ${commands[$i]}" >&2
    echo "  status: ${status:-(did not run)}" >&2
    diff -u --label README <(mask <<<"$want") --label shown <(mask <<<"$got") | sed 's/^/  /' >&2 || true
  fi
done
((failed == 0)) && echo "README: ${#commands[@]} commands ran as shown"
exit $failed
