#!/usr/bin/env bash
# The key store on Linux against a real Secret Service: a private session bus
# (dbus-run-session) with gnome-keyring-daemon unlocked by a throwaway password, in a
# private HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR, driven through the real program:
# keygen -> seal -> unseal with -keychain, the stored text as secret-tool sees it,
# replacement by a second keygen, and the failure line and status with no bus, with
# no Secret Service on the bus, with a daemon that does not answer, with the daemon
# stopped (the bus starts it again with the keyring locked), for another user, and
# without libsecret. Every run of the program is bounded in time.
#   tests/keystore/run_secret_service.sh [path to qorm2]  (default build/release/qorm2)
# Outside CI it is skipped with the reason when the tools are missing.
set -uo pipefail

here="$(cd "$(dirname "$0")/../.." && pwd)"
script="$here/tests/keystore/run_secret_service.sh"

# --- Shared by the outer run and the runs inside a bus. ---

bad=0
check() {  # check <what> <command...>: runs the command, reports ok or FAIL
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    bad=1
  fi
}

# run <args...>: runs the program (bounded), sets status, out, err, errlines, seconds.
run() {
  local start=$SECONDS
  timeout 90 "$qorm2" "$@" >"$work/stdout" 2>"$work/stderr"
  status=$?
  seconds=$((SECONDS - start))
  out=$(cat "$work/stdout")
  err=$(cat "$work/stderr")
  errlines=$(wc -l <"$work/stderr")
}

# fails_with <text>: the last run ended with status 1 and one line on standard error
# that holds <text>, and wrote nothing to standard output.
fails_with() {
  if [ "$status" = 1 ] && [ "$errlines" = 1 ] && [ -z "$out" ] && [[ "$err" == *"$1"* ]]; then return 0; fi
  echo "     status $status, ${seconds}s, stdout '$out', stderr ($errlines lines): $err"
  return 1
}

instead="use -keyfile <path> instead (for the watch service, a key file passed as a systemd credential)"
location="Stored 256-bit key in: Secret Service (collection default, qorm2 master key)"

stored_text() { timeout 20 secret-tool lookup name master; }
item_count() { timeout 20 secret-tool search --all name master 2>/dev/null | grep -c '^\['; }
is_key_text() { [[ "$1" =~ ^[A-Za-z0-9+/]{43}=$ ]]; }

# --- Inside a bus with gnome-keyring (the round trip, then its failures). ---

inside_keyring() {
  printf '%s' "throwaway keyring password" |
    gnome-keyring-daemon --unlock --components=secrets --foreground >"$work/keyring.log" 2>&1 &
  local daemon=$!
  local i
  for ((i = 0; i < 100; i++)); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.1
  done

  run keygen -keychain -out "$work/ignored.key"
  check "keygen -keychain names where the key went" test "$status:$out:$err" = "0:$location:"
  check "keygen -keychain writes no -out file" test ! -e "$work/ignored.key"
  local first
  first=$(stored_text)
  check "secret-tool lookup name master gives the stored key text" is_key_text "$first"
  local listing
  listing=$(timeout 20 secret-tool search --all name master 2>/dev/null)
  check "the item carries the label and the schema" \
    eval '[[ "$listing" == *"label = qorm2 master key"* && "$listing" == *"schema = org.qorm2.MasterKey"* ]]'

  printf 'quarterly numbers\n' >"$work/report.txt"
  run seal -in "$work/report.txt" -keychain
  check "seal -keychain" test "$status" = 0
  run unseal -in "$work/report.txt.qorm2" -out "$work/back.txt" -keychain
  check "unseal -keychain gives the plaintext back" cmp -s "$work/report.txt" "$work/back.txt"
  run unseal -in "$work/report.txt.qorm2" -out "$work/back2.txt" -key "$first"
  check "the container opens with the text secret-tool shows" test "$status" = 0

  run keygen -keychain
  local second
  second=$(stored_text)
  check "a second keygen -keychain replaces the key" eval '[ "$status" = 0 ] && is_key_text "$second" && [ "$second" != "$first" ]'
  check "one item under the name after replacing" test "$(item_count)" = 1
  run unseal -in "$work/report.txt.qorm2" -out "$work/back3.txt" -keychain
  check "the old container no longer opens with the new key" test "$status" = 1

  # Several keygens at once: one item remains, and it is the key every command reads.
  local racers=()
  for i in 1 2 3 4; do
    timeout 90 "$qorm2" keygen -keychain >/dev/null 2>&1 &
    racers+=($!)
  done
  wait "${racers[@]}"
  check "four keygen -keychain at once leave one item" test "$(item_count)" = 1
  run seal -in "$work/report.txt" -out "$work/report4.qorm2" -keychain
  run unseal -in "$work/report4.qorm2" -out "$work/back4.txt" -key "$(stored_text)"
  check "after them, seal -keychain uses the stored key" test "$status" = 0

  # Written by another tool, with white space around it (a no-break space before, an
  # ideographic space after): the text is trimmed.
  local key
  key=$(stored_text)
  printf ' \xc2\xa0%s\xe3\x80\x80\n' "$key" | timeout 20 secret-tool store --label="qorm2 master key" xdg:schema org.qorm2.MasterKey name master
  run unseal -in "$work/report4.qorm2" -out "$work/back5.txt" -keychain
  check "a stored text with white space around it is trimmed" test "$status" = 0

  timeout 20 secret-tool clear name master
  run seal -in "$work/report.txt" -keychain
  check "no key stored: status 1 and what to run" fails_with \
    "failed to load key from the Secret Service: no key stored (run qorm2 keygen -keychain first)"
  run keygen -keychain

  # A daemon that takes calls but never answers: the bound ends the wait.
  kill -STOP "$daemon"
  run seal -in "$work/report.txt" -keychain
  check "a daemon that never answers: status 1 within the bound" eval \
    'fails_with "no answer from the Secret Service within 25 seconds; $instead" && [ "$seconds" -le 40 ]'
  run keygen -keychain
  check "the same for keygen -keychain" eval \
    'fails_with "Secret Service store failed: no answer from the Secret Service within 25 seconds" && [ "$seconds" -le 40 ]'
  kill -CONT "$daemon"

  # The daemon stopped: the bus starts it again on demand, with the keyring locked and
  # no display to show an unlock prompt on.
  kill "$daemon"
  wait "$daemon" 2>/dev/null
  run unseal -in "$work/report.txt.qorm2" -out "$work/back6.txt" -keychain
  check "daemon stopped, keyring locked: unseal fails with the reason" fails_with \
    "failed to load key from the Secret Service: the keyring holding the key is locked and was not unlocked; $instead"
  run keygen -keychain
  check "daemon stopped, keyring locked: keygen fails with the reason" fails_with \
    "Secret Service store failed: Cannot create an item in a locked collection; $instead"

  # Another user on the same machine cannot reach this session's bus.
  if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    chmod 755 "$work" && chmod 644 "$work/report.txt"
    timeout 90 setpriv --reuid=65534 --regid=65534 --clear-groups --reset-env \
      env DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" "$qorm2" seal -in "$work/report.txt" \
      -out /tmp/qorm2-other-user.$$ -keychain >"$work/stdout" 2>"$work/stderr"
    status=$?
    out=$(cat "$work/stdout") err=$(cat "$work/stderr") errlines=$(wc -l <"$work/stderr") seconds=0
    check "another user gets status 1 and no key" fails_with "failed to load key from the Secret Service: no D-Bus session bus"
    chmod 700 "$work"
  else
    echo "skip another user (needs root and setpriv)"
  fi

  # The daemon the bus started for us goes with the bus.
  local owner
  owner=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
    awk '/uint32/ {print $2}')
  [ -n "$owner" ] && kill "$owner" 2>/dev/null
  return $bad
}

# --- Inside a bus that has no Secret Service and cannot start one. ---

inside_bare() {
  run keygen -keychain
  check "no Secret Service on the bus: keygen fails with the reason" fails_with \
    "Secret Service store failed: no Secret Service is running (The name org.freedesktop.secrets was not provided by any .service files); $instead"
  run seal -in "$work/report.txt" -keychain
  check "no Secret Service on the bus: seal fails with the reason" fails_with \
    "failed to load key from the Secret Service: no Secret Service is running"
  return $bad
}

case "${1:-}" in
  --inside-keyring | --inside-bare)
    qorm2=$2 work=$3
    "${1/--inside-/inside_}"
    exit
    ;;
esac

# --- The outer run. ---

qorm2="$(realpath "${1:-$here/build/release/qorm2}")"
[ -x "$qorm2" ] || { echo "keystore: $qorm2 not built" >&2; exit 1; }

missing=()
for tool in dbus-run-session dbus-daemon dbus-send gnome-keyring-daemon secret-tool; do
  command -v "$tool" >/dev/null || missing+=("$tool")
done
ldconfig -p 2>/dev/null | grep -q 'libsecret-1\.so\.0 ' || missing+=(libsecret-1.so.0)
if ((${#missing[@]})); then
  if [ "${CI:-}" = true ]; then
    echo "keystore: missing ${missing[*]} (scripts/deps.sh installs them)" >&2
    exit 1
  fi
  echo "keystore: skipped, missing ${missing[*]} (Debian: dbus gnome-keyring libsecret-1-0 libsecret-tools)"
  exit 0
fi

work=$(mktemp -d /tmp/qorm2-keystore.XXXXXX)
chmod 700 "$work"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/data" "$work/config" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"
# The bus and every daemon it starts inherit these: nothing touches the user's own keyring.
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
printf 'quarterly numbers\n' >"$work/report.txt"

echo "== a private session bus with gnome-keyring"
# The bus's and the daemons' own chatter goes to a log, shown when a check fails.
timeout 600 dbus-run-session -- "$script" --inside-keyring "$qorm2" "$work" 2>"$work/bus.log" || {
  bad=1
  cat "$work/bus.log"
}

echo "== no session bus"
run keygen -keychain
check "no bus: keygen fails with the reason" fails_with \
  "Secret Service store failed: no D-Bus session bus (Cannot autolaunch D-Bus without X11 \$DISPLAY); $instead"
run seal -in "$work/report.txt" -keychain
check "no bus: seal fails with the reason" fails_with "failed to load key from the Secret Service: no D-Bus session bus"
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus-here" run seal -in "$work/report.txt" -keychain
check "a bus address with nothing behind it: seal fails with the reason" fails_with \
  "failed to load key from the Secret Service: no D-Bus session bus (Could not connect: No such file or directory); $instead"

echo "== a session bus with no Secret Service"
cat >"$work/bare.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
timeout 300 dbus-run-session --config-file="$work/bare.conf" -- "$script" --inside-bare "$qorm2" "$work" \
  2>"$work/bus.log" || {
  bad=1
  cat "$work/bus.log"
}

echo "== libsecret missing"
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  libsecret=$(ldconfig -p | awk '/libsecret-1\.so\.0 / {print $NF; exit}')
  unshare -m sh -c 'mount --bind /dev/null "$1" && shift && exec timeout 90 "$@"' sh "$libsecret" \
    "$qorm2" keygen -keychain >"$work/stdout" 2>"$work/stderr"
  status=$?
  out=$(cat "$work/stdout") err=$(cat "$work/stderr") errlines=$(wc -l <"$work/stderr") seconds=0
  check "without libsecret: keygen -keychain fails with the reason" fails_with \
    "Secret Service store failed: libsecret is not installed ("
  unshare -m sh -c 'mount --bind /dev/null "$1" && shift && exec timeout 90 "$@"' sh "$libsecret" \
    "$qorm2" keygen >"$work/stdout" 2>"$work/stderr"
  check "without libsecret: keygen without -keychain still works" eval 'is_key_text "$(cat "$work/stdout")"'
else
  echo "skip libsecret missing (needs root and a mount namespace)"
fi

if ((bad)); then
  echo "keystore: FAILED"
  exit 1
fi
echo "keystore: all checks passed"
