#!/usr/bin/env bash
# The watcher's systemd unit loads cleanly and keeps its sandbox:
#   service_test.sh <qorm2-watch@.service as configured> <qorm2>
# systemd-analyze verify must say nothing at all (it reports bad settings but still
# exits 0), the offline security score must stay "safe", and the key must reach the
# program as a credential file, never on its command line.
# Exit status 77 (skipped) without systemd-analyze.
set -euo pipefail
unit=$1
qorm2=$(realpath "$2")
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing" >&2; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "$*" >&2; failed=1; }

# An instance of the template, starting the program just built.
exec_line=$(grep '^ExecStart=' "$unit")
installed=$(sed -E 's/^ExecStart=([^ ]+).*/\1/' <<<"$exec_line")
sed "s|^ExecStart=$installed|ExecStart=$qorm2|" "$unit" >"$work/qorm2-watch@inbox.service"

out=$(systemd-analyze verify --man=no "$work/qorm2-watch@inbox.service" 2>&1) || fail "verify failed"
[ -z "$out" ] || fail "systemd-analyze verify: $out"
systemd-analyze security --offline=yes --threshold=20 "$work/qorm2-watch@inbox.service" >"$work/security" 2>&1 ||
  fail "security exposure above 2.0: $(grep 'Overall exposure' "$work/security")"

for setting in ProtectSystem=strict NoNewPrivileges=yes PrivateTmp=yes 'LoadCredential=key:'; do
  grep -q "^$setting" "$unit" || fail "the unit lacks $setting"
done
grep -q -- '-keyfile ${CREDENTIALS_DIRECTORY}/key' <<<"$exec_line" || fail "the key is not read from the credential"
if grep -qE -- ' -(key|pass) ' <<<"$exec_line"; then fail "a key or passphrase on the command line: $exec_line"; fi

# Every option the unit passes is one the watcher accepts.
for opt in $(grep -oE ' -[a-z-]+' <<<"$exec_line"); do
  "$qorm2" watch -h 2>&1 | grep -q -- "^  $opt\\b" || fail "watch has no option $opt"
done
# The command line as systemd expands it, run once (-once in the options) with the
# instance's folders and a credential in place: the inbox's file comes out sealed.
mkdir -p "$work/inbox" "$work/sealed" "$work/credentials"
echo "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=" >"$work/credentials/key"
echo "to be sealed" >"$work/inbox/note.txt"
command=${exec_line#ExecStart=}
command=${command//'${QORM2_INBOX}'/$work/inbox}
command=${command//'${QORM2_OUTPUT}'/$work/sealed}
command=${command//'${CREDENTIALS_DIRECTORY}'/$work/credentials}
command=${command//'$QORM2_WATCH_OPTIONS'/-once}
read -ra argv <<<"$command"
argv[0]=$qorm2
"${argv[@]}" >"$work/watch.log" 2>&1 || fail "the unit's command failed: $(cat "$work/watch.log")"
[ -n "$(ls "$work/sealed")" ] || fail "the unit's command sealed nothing: $(cat "$work/watch.log")"

((failed == 0)) && echo "qorm2-watch@.service verified"
exit $failed
