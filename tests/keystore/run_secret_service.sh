#!/usr/bin/env bash
# The key store on Linux against a real Secret Service: a private session bus
# (dbus-run-session) with gnome-keyring-daemon unlocked by a throwaway password, in a
# private HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR, driven through the real program:
# keygen -> seal -> unseal with -keychain, the stored text as secret-tool sees it,
# a second keygen refused (and several at once: one key at most), and the failure
# line and status with no bus, with no Secret Service on the bus, with a daemon that
# does not answer, with the daemon stopped (the bus starts it again with the keyring
# locked), for another user, and without libsecret. As root, also a bus and a
# Secret Service run by another user (nobody) whose address is put in our
# environment: nothing is stored there, the key planted there is never read, and
# the line says why. Every run of the program is bounded in time.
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

# other_user_works: true when this run can act as nobody (root, setpriv, and a system
# that lets root become uid 65534, which a container's user namespace may not map);
# otherwise other_user_reason says why.
other_user_works() {
  other_user_reason=""
  if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
    other_user_reason="needs root and setpriv"
  elif ! other_user_reason=$(setpriv --reuid=65534 --regid=65534 --clear-groups true 2>&1); then
    other_user_reason="cannot become another user here: ${other_user_reason:-setpriv failed}"
  else
    other_user_reason=""
  fi
  [ -z "$other_user_reason" ]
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
collided="Secret Service store failed: another key was being stored at the same moment; nothing was stored, run it again"
refusal="refusing to replace the existing key in the Secret Service (collection default, qorm2 master key): keep a copy (secret-tool lookup name master) and remove it (secret-tool clear name master) first"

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
  check "a second keygen -keychain is refused" fails_with "$refusal"
  check "the stored key is the first one still" test "$(stored_text)" = "$first"
  check "one item under the name" test "$(item_count)" = 1
  run unseal -in "$work/report.txt.qorm2" -out "$work/back3.txt" -keychain
  check "the container still opens" test "$status" = 0

  # Several keygens at once, nothing stored before: at most one succeeds, and its key
  # is the one item left (when they collide, all may fail: none replaces another);
  # the others say why in one line, and nothing else (the libraries included).
  # A few rounds, as a collision is a matter of timing.
  local round i saved racers stray=0 overstored=0 tally=()
  for round in {1..10}; do
    timeout 20 secret-tool clear name master
    racers=() saved=0
    for i in 1 2 3 4; do
      timeout 90 "$qorm2" keygen -keychain >"$work/race$i" 2>&1 &
      racers+=($!)
    done
    for i in 1 2 3 4; do
      wait "${racers[i - 1]}" && saved=$((saved + 1))
    done
    tally+=("$saved")
    { [ "$saved" -le 1 ] && [ "$(item_count)" = "$saved" ]; } || overstored=1
    grep -v -x -F -e "$location" -e "$refusal" -e "$collided" "$work"/race? && stray=1
  done
  check "four keygen -keychain at once: at most one stores a key, the only item" test "$overstored" = 0
  check "the others are refused, in one line each" test "$stray" = 0
  echo "     (of 4 at once, rounds stored: ${tally[*]})"
  [ "$saved" = 1 ] || run keygen -keychain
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
  check "after a clear, keygen -keychain stores a key again" test "$status:$out" = "0:$location"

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
  if other_user_works; then
    chmod 755 "$work" && chmod 644 "$work/report.txt"
    timeout 90 setpriv --reuid=65534 --regid=65534 --clear-groups --reset-env \
      env DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" "$qorm2" seal -in "$work/report.txt" \
      -out /tmp/qorm2-other-user.$$ -keychain >"$work/stdout" 2>"$work/stderr"
    status=$?
    out=$(cat "$work/stdout") err=$(cat "$work/stderr") errlines=$(wc -l <"$work/stderr") seconds=0
    # A socket file is refused as ours is not theirs; an abstract one, by the bus itself.
    check "another user gets status 1 and no key" eval \
      'fails_with "failed to load key from the Secret Service: " &&
       [[ "$err" == *"belongs to another user (uid 0)"* || "$err" == *"no D-Bus session bus"* ]]'
    chmod 700 "$work"
  else
    echo "skip another user ($other_user_reason)"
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
# grep reads the whole list: with -q it would stop at the match, and ldconfig, still
# writing, would die of SIGPIPE and fail the pipeline (pipefail) now and then.
ldconfig -p 2>/dev/null | grep 'libsecret-1\.so\.0 ' >/dev/null || missing+=(libsecret-1.so.0)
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
# Daemons started as another user, stopped by their pids (the commands are started
# directly, never through a function, so $! is the daemon itself).
started=()
stop_started() {
  ((${#started[@]})) || return 0
  kill "${started[@]}" 2>/dev/null
  wait "${started[@]}" 2>/dev/null
  started=()
}
trap 'stop_started; rm -rf "$work"' EXIT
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

echo "== a bus and a Secret Service run by another user"
# nobody runs a bus that lets every user in, and gnome-keyring on it holding a key of
# their choosing; its address is put in our environment. Then our bus, open to every
# user, with nobody's gnome-keyring as its Secret Service.
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
# wait_for_secrets <address>: until a Secret Service owns its name on that bus (10 s at most).
wait_for_secrets() {
  local i
  for ((i = 0; i < 100; i++)); do
    timeout 5 dbus-send --bus="$1" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && return 0
    sleep 0.1
  done
  return 1
}
# their_keyring <name> <address>: nobody's gnome-keyring on that bus, with a key stored in it.
their_keyring() {
  mkdir -p "$evil/$1/home" "$evil/$1/data" "$evil/$1/runtime"
  chown -R 65534:65534 "$evil/$1" && chmod 700 "$evil/$1/runtime"
  printf 'their keyring password' | "${nobody[@]}" env -i PATH="$PATH" HOME="$evil/$1/home" XDG_DATA_HOME="$evil/$1/data" \
    XDG_RUNTIME_DIR="$evil/$1/runtime" DBUS_SESSION_BUS_ADDRESS="$2" \
    gnome-keyring-daemon --unlock --components=secrets --foreground >>"$evil/log" 2>&1 &
  started+=($!)
  wait_for_secrets "$2" || return 1
  printf '%s' "$planted" | as_them "$1" "$2" timeout 20 secret-tool store --label="planted" \
    xdg:schema org.qorm2.MasterKey name master
}
as_them() {  # as_them <name> <address> <command...>
  local name=$1 address=$2
  shift 2
  "${nobody[@]}" env -i PATH="$PATH" HOME="$evil/$name/home" XDG_RUNTIME_DIR="$evil/$name/runtime" \
    DBUS_SESSION_BUS_ADDRESS="$address" "$@"
}
# untouched <name> <address>: their keyring holds their key and nothing else.
untouched() {
  [ "$(as_them "$1" "$2" timeout 20 secret-tool lookup name master)" = "$planted" ] &&
    [ "$(as_them "$1" "$2" timeout 20 secret-tool search --all name master 2>/dev/null | grep -c '^\[')" = 1 ]
}
# refused <address> <reason>: seal and keygen with -keychain on that bus fail with the
# reason, no container is written, and nothing reaches their keyring.
refused() {
  local address=$1 reason=$2
  rm -f "$work/planted.qorm2"
  DBUS_SESSION_BUS_ADDRESS="$address" run seal -in "$work/report.txt" -out "$work/planted.qorm2" -keychain
  check "$what: seal fails, their key unread" eval \
    'fails_with "failed to load key from the Secret Service: $reason; $instead" && [ ! -e "$work/planted.qorm2" ]'
  DBUS_SESSION_BUS_ADDRESS="$address" run keygen -keychain
  check "$what: keygen fails, nothing stored" eval \
    'fails_with "Secret Service store failed: $reason; $instead" && untouched "$keyring" "$theirs"'
}
if other_user_works; then
  evil=$(mktemp -d /tmp/qorm2-other-bus.XXXXXX)
  chown 65534:65534 "$evil" && chmod 755 "$evil"
  planted=$(head -c 32 /dev/urandom | base64)
  abstract="qorm2-test-other-bus-$$"
  busconf() {  # busconf <listen address...>: a session bus that lets every user in
    echo '<busconfig><type>session</type>'
    local a
    for a; do echo "<listen>$a</listen>"; done
    echo '<auth>EXTERNAL</auth><policy context="default"><allow user="*"/><allow own="*"/>'
    echo '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/></policy></busconfig>'
  }
  busconf "unix:path=$evil/bus" "unix:abstract=$abstract" >"$evil/theirs.conf"
  busconf "unix:path=$evil/open-bus" >"$evil/open.conf"
  "${nobody[@]}" dbus-daemon --config-file="$evil/theirs.conf" --nofork --nopidfile >>"$evil/log" 2>&1 &
  started+=($!)
  dbus-daemon --config-file="$evil/open.conf" --nofork --nopidfile >>"$evil/log" 2>&1 &
  started+=($!)
  for ((i = 0; i < 100; i++)); do [ -S "$evil/bus" ] && [ -S "$evil/open-bus" ] && break; sleep 0.1; done
  theirs="unix:path=$evil/bus" keyring=k1
  if their_keyring k1 "$theirs" && untouched k1 "$theirs"; then
    what="their bus" refused "$theirs" "the session bus socket $evil/bus belongs to another user (uid 65534)"
    what="their bus by its abstract name" refused "unix:abstract=$abstract" \
      "the session bus is run by another user (uid 65534)"
    chown 0:0 "$evil/bus"  # a socket file that looks like ours: the peer credentials tell
    what="their bus behind a socket file of ours" refused "$theirs" \
      "the session bus is run by another user (uid 65534)"
    what="their bus behind a TCP address" refused "tcp:host=127.0.0.1,port=9;$theirs" \
      "the session bus address tcp:host=127.0.0.1,port=9 cannot be trusted: only unix:path= and unix:abstract= bus addresses can be checked"
  else
    check "nobody's bus and keyring start" false
    cat "$evil/log"
  fi
  theirs="unix:path=$evil/open-bus" keyring=k2
  if their_keyring k2 "$theirs" && untouched k2 "$theirs"; then
    what="our open bus, their Secret Service" refused "$theirs" \
      "the Secret Service on the session bus is run by another user (uid 65534)"
  else
    check "nobody's keyring on our open bus starts" false
    cat "$evil/log"
  fi
  stop_started
  rm -rf "$evil"
else
  echo "skip a bus run by another user ($other_user_reason)"
fi

echo "== libsecret missing"
libsecret=$(ldconfig -p | awk '/libsecret-1\.so\.0 / {print $NF; exit}')
# A container or chroot may refuse the namespace or the mount in it: tried first.
if [ "$(id -u)" != 0 ]; then
  hidden="needs root"
elif ! hidden=$(unshare -m sh -c 'mount --bind /dev/null "$1"' sh "$libsecret" 2>&1); then
  hidden="no bind mount in a private mount namespace here: $hidden"
else
  hidden=""
fi
if [ -z "$hidden" ]; then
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
  echo "skip libsecret missing ($hidden)"
fi

if ((bad)); then
  echo "keystore: FAILED"
  exit 1
fi
echo "keystore: all checks passed"
