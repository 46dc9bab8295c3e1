#!/usr/bin/env bash
# The watcher's systemd unit loads cleanly, keeps its sandbox, and its folders keep
# depositors apart:
#   service_test.sh <qorm2-watch@.service as configured> <qorm2> [README.md]
# systemd-analyze verify must say nothing at all (it reports bad settings but still
# exits 0), the offline security score must stay "safe", and the key must reach the
# program as a credential file, never on its command line. The folders are set up as
# systemd would (StateDirectory=, then ExecStartPre= as the service's user) and tried
# by depositors who are other users (as root; skipped otherwise); the unit's command
# then seals a delivery, and a stop (SIGTERM) must end in a status the unit counts as
# success. The README's recipe for the credential must be the unit's.
# Exit status 77 (skipped) when systemd-analyze is missing and all else passed.
set -euo pipefail
unit=$1
qorm2=$(realpath "$2")
readme=${3:-$(dirname "$0")/../../README.md}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0 skipped=0
fail() { echo "$*" >&2; failed=1; }

# An instance of the template, starting the program just built.
exec_line=$(grep '^ExecStart=' "$unit")
installed=$(sed -E 's/^ExecStart=([^ ]+).*/\1/' <<<"$exec_line")
sed "s|^ExecStart=$installed|ExecStart=$qorm2|" "$unit" >"$work/qorm2-watch@inbox.service"

if command -v systemd-analyze >/dev/null; then
  out=$(systemd-analyze verify --man=no "$work/qorm2-watch@inbox.service" 2>&1) || fail "verify failed"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  systemd-analyze security --offline=yes --threshold=20 "$work/qorm2-watch@inbox.service" >"$work/security" 2>&1 ||
    fail "security exposure above 2.0: $(grep 'Overall exposure' "$work/security")"
else
  echo "skip systemd-analyze verify and security (systemd-analyze is missing)"
  skipped=1
fi

for setting in ProtectSystem=strict NoNewPrivileges=yes PrivateTmp=yes 'LoadCredential=key:'; do
  grep -q "^$setting" "$unit" || fail "the unit lacks $setting"
done
grep -q -- '-keyfile ${CREDENTIALS_DIRECTORY}/key' <<<"$exec_line" || fail "the key is not read from the credential"
if grep -qE -- ' -(key|pass) ' <<<"$exec_line"; then fail "a key or passphrase on the command line: $exec_line"; fi

# Every option the unit passes is one the watcher accepts.
for opt in $(grep -oE ' -[a-z-]+' <<<"$exec_line"); do
  "$qorm2" watch -h 2>&1 | grep -q -- "^  $opt\\b" || fail "watch has no option $opt"
done
# The unit's settings and command lines with systemd's specifiers and the environment
# file's variables put in, for instance "inbox" under $work/state (%S).
state=$work/state
setting() { sed -n "s/^$1=//p" "$unit"; }
expand() {
  local line=$1
  line=${line//%S/$state}
  line=${line//%i/inbox}
  line=${line//'${QORM2_INBOX}'/$state/qorm2-watch/inbox/inbox}
  line=${line//'${QORM2_OUTPUT}'/$state/qorm2-watch/inbox/sealed}
  line=${line//'${CREDENTIALS_DIRECTORY}'/$work/credentials}
  line=${line//'$QORM2_WATCH_OPTIONS'/${2:-}}
  printf '%s\n' "$line"
}
# The README's credential recipe is the unit's: the same credential from the same file.
credential=$(setting LoadCredential)
while read -r mention; do
  [[ "$mention" == "${credential//%i/inbox}" || "$mention" == "${credential//%i/NAME}" ]] ||
    fail "README: LoadCredential=$mention, the unit: LoadCredential=$credential"
done < <(grep -o 'LoadCredential=[^`), ]*' "$readme" | sed 's/^LoadCredential=//')
used=$(grep -o '${CREDENTIALS_DIRECTORY}/[^ `)]*' <<<"$exec_line")
for mention in $(grep -o '${CREDENTIALS_DIRECTORY}/[^ `)]*' "$readme" | sort -u); do
  [ "$mention" = "$used" ] || fail "README: -keyfile $mention, the unit: -keyfile $used"
done
[ -n "$(setting SuccessExitStatus)" ] || fail "the unit has no SuccessExitStatus=: systemctl stop would leave it failed"

# As the service would run: its own user and group (numbers no one here uses) and
# CAP_LEASE, or the current user when not root.
service_uid=59990 group=59990 alice=59991 bob=59992
# A container may map no such users or withhold CAP_SETUID or CAP_LEASE: tried first.
as_others=""
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
  as_others="need root and setpriv"
elif ! probe=$(setpriv "--reuid=$service_uid" "--regid=$group" --clear-groups --inh-caps=+lease \
                 --ambient-caps=+lease true 2>&1 && setpriv --reuid=$alice --regid=$alice --groups=$group true 2>&1 &&
                 setpriv --reuid=65534 --regid=65534 --clear-groups true 2>&1); then
  as_others="cannot become another user here: ${probe:-setpriv failed}"
fi
if [ -z "$as_others" ]; then
  as_service=(setpriv "--reuid=$service_uid" "--regid=$group" --clear-groups --inh-caps=+lease --ambient-caps=+lease)
  as_user() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --groups=$group "$@"; }
  chmod 0711 "$work"  # the folders below must be reachable by the other users
else
  as_service=()
  service_uid=$(id -u)
  echo "skip the depositors' checks ($as_others)"
fi

# StateDirectory=: parents 0755 and root's, each folder with StateDirectoryMode= and
# the service's owner; then every ExecStartPre= as the service, with its UMask=.
mode=$(setting StateDirectoryMode)
for dir in $(expand "$(setting StateDirectory)"); do
  install -d -m 0755 "$state/$(dirname "$dir")"
  install -d -m "${mode:-0755}" "$state/$dir"
  [ -z "${as_service[*]}" ] || chown "$service_uid:$group" "$state/$dir"
done
while read -r pre; do
  read -ra argv <<<"$(expand "$pre")"
  (umask "$(setting UMask)"; "${as_service[@]}" "${argv[@]}") || fail "ExecStartPre=$pre failed"
done < <(setting ExecStartPre)
inbox=$state/qorm2-watch/inbox/inbox sealed=$state/qorm2-watch/inbox/sealed
[ -d "$inbox" ] && [ -d "$sealed" ] || fail "the unit makes no $inbox and $sealed"

# The key as a credential, readable by the service alone.
install -d -m 0700 "$work/credentials"
echo "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=" >"$work/credentials/key"
chmod 0600 "$work/credentials/key"
[ -z "${as_service[*]}" ] || chown -R "$service_uid" "$work/credentials"

# Depositors: a member of the group delivers the way the unit's comment says; another
# member may neither remove nor replace that delivery, nor touch the sealed folder;
# a user outside the group cannot reach the inbox at all.
echo "alice's report" >"$work/report.txt"
chmod 0644 "$work/report.txt"
if [ -n "${as_service[*]}" ]; then
  deny() { local what=$1; shift; if "$@" >/dev/null 2>&1; then fail "$what"; fi; }
  as_user $alice sh -c "umask 077; install -m 0640 -g $group '$work/report.txt' '$inbox/report.txt'" ||
    fail "a depositor cannot deliver into the inbox"
  as_user $alice sh -c "echo draft >'$inbox/draft.txt' && rm '$inbox/draft.txt'" ||
    fail "a depositor cannot remove their own file"
  deny "another depositor removed the delivery" as_user $bob rm -f "$inbox/report.txt"
  deny "another depositor replaced the delivery" \
    as_user $bob sh -c "echo forged >'$inbox/.forged' && mv -f '$inbox/.forged' '$inbox/report.txt'"
  deny "a depositor wrote into the sealed folder" as_user $bob touch "$sealed/report.txt.qorm2"
  deny "a depositor listed the sealed folder" as_user $bob ls "$sealed"
  deny "a user outside the group listed the inbox" setpriv --reuid=65534 --regid=65534 --clear-groups ls "$inbox"
  deny "a user outside the group wrote into the inbox" \
    setpriv --reuid=65534 --regid=65534 --clear-groups touch "$inbox/x"
  [ "$(cat "$inbox/report.txt")" = "alice's report" ] || fail "the delivery was changed"
  rm -f "$inbox/.forged"
fi

# A start that fails on its configuration ends with a status the unit does not restart
# (RestartPreventExitStatus=), with its reason on standard error (the journal); a
# watcher whose journal went away (141) restarts.
prevent=" $(setting RestartPreventExitStatus) "
config_error() {  # config_error <what> [options for QORM2_WATCH_OPTIONS]
  local what=$1 status=0
  shift
  read -ra argv <<<"$(expand "$exec_line" "$*")"
  argv[0]=$qorm2
  "${as_service[@]}" "${argv[@]}" -once >"$work/config.log" 2>&1 || status=$?
  if ((status == 0)) || ! [ -s "$work/config.log" ]; then
    fail "$what: status $status and no reason: $(cat "$work/config.log")"
  elif [[ "$prevent" != *" $status "* ]]; then
    fail "$what: status $status, which the unit restarts every $(setting RestartSec) for ever"
  fi
}
config_error "an unknown option" -no-such-option
config_error "a bad -settle" -settle 9223372036854775807
mv "$work/credentials/key" "$work/key.aside"
config_error "no key credential"
echo "not a key" >"$work/credentials/key"
[ -z "${as_service[*]}" ] || chown "$service_uid" "$work/credentials/key"
config_error "a credential that is no key"
mv -f "$work/key.aside" "$work/credentials/key"
[[ "$prevent" != *" 141 "* ]] || fail "a watcher whose journal went away (141) is not restarted"
[[ "$prevent" == *" 243 "* ]] || fail "a key file systemd cannot load (243) restarts the unit for ever"

# The unit's command, run once with -remove-source over that layout: the delivery comes
# out sealed, in a file only the service may read, and leaves the inbox.
read -ra argv <<<"$(expand "$exec_line" "-once -remove-source")"
argv[0]=$qorm2
[ -n "${as_service[*]}" ] || cp "$work/report.txt" "$inbox/report.txt"
"${as_service[@]}" "${argv[@]}" >"$work/watch.log" 2>&1 || fail "the unit's command failed: $(cat "$work/watch.log")"
[ "$(stat -c '%a %u' "$sealed/report.txt.qorm2" 2>/dev/null)" = "600 $service_uid" ] ||
  fail "no sealed report.txt.qorm2 of mode 600 owned by the service: $(ls -l "$sealed"; cat "$work/watch.log")"
[ ! -e "$inbox/report.txt" ] || fail "the delivery stayed in the inbox: $(cat "$work/watch.log")"

# A running watcher, stopped as systemctl stop does: its lines reach the journal as
# they happen, and its status is one the unit counts as success.
cp "$work/report.txt" "$inbox/later.txt"
read -ra argv <<<"$(expand "$exec_line" "")"
argv[0]=$qorm2
"${as_service[@]}" "${argv[@]}" >"$work/run.log" 2>&1 &
watcher=$!
trap 'kill -TERM $watcher 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q 'later.txt' "$work/run.log" && break
  sleep 0.1
done
grep -q '^\[WATCH\] Sealed later.txt' "$work/run.log" || fail "no [WATCH] line within 10 s: $(cat "$work/run.log")"
kill -TERM $watcher
status=0
wait $watcher || status=$?
((status == 0)) || [[ " $(setting SuccessExitStatus) " == *" $status "* ]] ||
  fail "stopped with SIGTERM, the watcher ended with status $status, which the unit counts as a failure"
leftover=$(find "$sealed" -name '.*' -o -name '*.part_*')
[ -z "$leftover" ] || fail "temporaries left after the stop: $leftover"

((failed == 0)) || exit 1
echo "qorm2-watch@.service verified"
((skipped == 0)) || exit 77
