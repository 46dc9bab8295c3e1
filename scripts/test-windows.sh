#!/usr/bin/env bash
# Builds the Windows program and its tests (scripts/build-windows.sh) and runs them under
# wine64 in a private wine prefix: every test program, then the command surface of
# qorm2.exe itself (exit statuses, UTF-8 arguments and file names, empty standard error,
# owner-only outputs, long paths, the key store through wine's own DPAPI (another
# user's store and a damaged one included), and the cases that once failed only now
# and then, many times in a row).
#   scripts/test-windows.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
log() { echo "test-windows: $*" >&2; }

# ---- wine ------------------------------------------------------------------------------
if ! dpkg-query -W -f='${Status}' wine64 2>/dev/null | grep -q 'install ok installed'; then
  if [ "$(id -u)" != 0 ]; then
    log "wine64 is not installed (run as root to install it)"
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends wine wine64 >/dev/null
fi
wine64=$(command -v wine64 || echo /usr/lib/wine/wine64)
[ -x "$wine64" ] || { log "no wine64 loader found"; exit 1; }

"$root/scripts/build-windows.sh"
build="$root/build/windows"

# A fresh prefix each run: nothing of the user's own wine set-up is read or changed.
export WINEPREFIX="$root/build/windows-wine"
export WINEARCH=win64
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# wine maps the DACL a file is created with to its Unix mode; a file created without one
# gets 0666 less the umask of the wineserver, which starts here. 022 (the common default)
# makes such a file readable by others, so the owner-only checks see a missing DACL.
umask 022
rm -rf "$WINEPREFIX"
start=$SECONDS
"$wine64" wineboot --init >/dev/null 2>&1 || true
log "wine prefix ready in $((SECONDS - start)) s"
# wine puts a do-nothing powershell.exe in system32; without it the prefix is a Windows
# without PowerShell, which the key store (crypt32 in-process) does not need.
powershell="$WINEPREFIX/drive_c/windows/system32/WindowsPowerShell/v1.0/powershell.exe"
rm -f "$powershell"
wineserver_stop() { wineserver -k 2>/dev/null || /usr/lib/wine/wineserver -k 2>/dev/null || true; }
trap wineserver_stop EXIT

# ---- the test programs -------------------------------------------------------------------
# Tests that check what only POSIX has (permission bits, the C library's error texts, symbolic
# links, FIFOs, /dev/null, processes) live in *_posix_test.cpp files, which the Windows build
# leaves out whole.
(cd "$build" && ctest --output-on-failure --timeout 300)

# ---- the program's command surface -------------------------------------------------------
exe="$build/qorm2.exe"
work="$build/cli-check"
rm -rf "$work" && mkdir -p "$work"
cd "$work"
failures=0
check() { # check <description> <condition...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what" >&2; failures=$((failures + 1)); fi
}
run() { # run <stdin file> <args...>: sets status, out, err
  status=0
  "$wine64" "$exe" "${@:2}" <"$1" >out.txt 2>err.txt || status=$?
  out=$(cat out.txt)
  err=$(cat err.txt)
}

run /dev/null
check "no command word: status 2 and the banner on standard error" \
  test "$status" = 2 -a -z "$out" -a -n "$err"
run /dev/null no-such-command
check "unknown command: status 2" test "$status" = 2

run /dev/null keygen -out key.txt
check "keygen -out: status 0, location line, empty standard error" \
  test "$status" = 0 -a "$out" = "Saved 256-bit key to: key.txt" -a -z "$err"
check "the key file is 44 characters and a line feed" test "$(wc -c <key.txt)" = 45
run /dev/null keygen
check "keygen: 44 characters and a line feed on standard output, no carriage return" \
  test "$status" = 0 -a "$(wc -c <out.txt)" = 45 -a "$(tr -d '\r' <out.txt | wc -c)" = 45

# A file name outside ASCII travels as UTF-8 from the wide command line to the wide file API.
name="résumé-日本.txt"
printf 'plain text\r\n' >"$name"
run /dev/null seal -in "$name" -keyfile key.txt
check "seal a UTF-8 file name: status 0, result line names it" \
  test "$status" = 0 -a -z "$err" -a -f "$name.qorm2"
check "the result line carries the UTF-8 name" grep -qF "Sealed $name -> $name.qorm2" out.txt
run /dev/null unseal -in "$name.qorm2" -out "back-$name" -keyfile key.txt
check "unseal: status 0, same bytes back (no text-mode translation)" \
  test "$status" = 0 -a -z "$err" -a "$(od -An -c "back-$name")" = "$(od -An -c "$name")"
run /dev/null unseal -in "$name.qorm2" -out nowhere.txt -key "$(printf 'A%.0s' {1..43})="
check "unseal with another key: status 1, a message, no output file" \
  test "$status" = 1 -a -n "$err" -a ! -e nowhere.txt

printf 'pw\r\n' >pass.txt
run pass.txt seal -in "$name" -out pass.qorm2 -pass-stdin
check "passphrase from redirected standard input" test "$status" = 0 -a -z "$err"
run pass.txt unseal -in pass.qorm2 -out pass-back.txt -pass-stdin
check "passphrase round trip" test "$status" = 0 -a "$(cat pass-back.txt)" = "$(cat "$name")"
run /dev/null unseal -in pass.qorm2 -out x.txt
check "no passphrase source and no console: \"passphrase required\", status 1" \
  test "$status" = 1 -a "$err" = "passphrase required"

# Standard input carries bytes: a Ctrl+Z byte does not end it.
printf 'a\032b' >ctrlz.txt
run ctrlz.txt seal -in "$name" -out ctrlz.qorm2 -pass-stdin
run /dev/null unseal -in ctrlz.qorm2 -out ctrlz-a.txt -pass a
check "a passphrase with a Ctrl+Z byte is not cut there" test "$status" = 1
run ctrlz.txt unseal -in ctrlz.qorm2 -out ctrlz-back.txt -pass-stdin
check "and opens with the same bytes" test "$status" = 0 -a "$(cat ctrlz-back.txt)" = "$(cat "$name")"

head -c 300000 /dev/urandom >big.bin
run /dev/null seal-stream -in big.bin -out big.qorm2s -keyfile key.txt
run /dev/null open-stream -in big.qorm2s -out big.out -keyfile key.txt
check "stream round trip" cmp -s big.bin big.out

run /dev/null selftest
check "selftest passes with nothing on standard error" test "$status" = 0 -a -z "$err"

# The console: run under a pseudo-terminal, wine gives the program a real console. The
# prompt reads without echo, one character at a time, with the backspace rule, and typed
# text arrives as UTF-8; the result line goes out through the console's Unicode output.
if command -v python3 >/dev/null; then
  "$wine64" "$exe" seal -in "$name" -out typed.qorm2 -pass "pä" >/dev/null 2>&1
  typed=$(LANG=C.UTF-8 python3 - "$wine64" "$exe" "$name" <<'PY'
import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], [sys.argv[1], sys.argv[2], "unseal", "-in", "typed.qorm2", "-out", "typed.txt"])
shown = b""
def drain(seconds, until=None):
    global shown
    end = time.time() + seconds
    while time.time() < end and not (until and until in shown):
        if select.select([fd], [], [], 0.2)[0]:
            try:
                shown += os.read(fd, 4096)
            except OSError:
                return
drain(30, b"Enter passphrase:")
drain(2)  # the prompt comes before the console is switched to reading without echo
os.write(fd, "pX\x08ä\r".encode())  # X is taken back with a backspace
drain(30, b"bytes)")
drain(1)
for _ in range(100):
    done, code = os.waitpid(pid, os.WNOHANG)
    if done:
        break
    time.sleep(0.2)
else:
    os.kill(pid, 9)
    done, code = os.waitpid(pid, 0)
status = os.waitstatus_to_exitcode(code)
named = ("orig_filename=" + sys.argv[3]).encode() in shown
sys.stdout.write(f"status={status} echoed={b'pX' in shown} named={named}\n")
PY
)
  check "console prompt: no echo, backspace, UTF-8 typed text, status 0 ($typed)" \
    test "${typed%% *}" = "status=0" -a "$(cat typed.txt 2>/dev/null)" = "$(cat "$name")"
  check "console prompt: nothing of the typed text shown" grep -q "echoed=False" <<<"$typed"
  check "console output: the UTF-8 file name shown as written" grep -q "named=True" <<<"$typed"
else
  echo "skipped: console prompt check (no python3)"
fi

# Owner-only outputs: every file and folder a command creates gives others nothing (the
# Unix mode wine maps its DACL to), the public key file gives them read access only.
mkdir -p owned/inbox
printf 'owned plain text\n' >owned/inbox/plain.txt
head -c 70000 /dev/urandom >owned/big.bin
owned=(
  "keygen -out owned/key.txt"
  "seal -in owned/inbox/plain.txt -out owned/plain.qorm2 -keyfile owned/key.txt"
  "unseal -in owned/plain.qorm2 -out owned/opened.txt -keyfile owned/key.txt"
  "seal-stream -in owned/big.bin -out owned/big.qorm2s -keyfile owned/key.txt"
  "open-stream -in owned/big.qorm2s -out owned/big.out -keyfile owned/key.txt"
  "pq-keygen -out owned/kp"
  "pq-seal -in owned/inbox/plain.txt -pub owned/kp.pub.json -out owned/bundle.cnsa2.qorm2"
  "pq-unseal -in owned/bundle.cnsa2.qorm2 -sec owned/kp.sec.json -out owned/pq-opened.txt"
  "watch -dir owned/inbox -out owned/sealed/deep -keyfile owned/key.txt -once"
)
for command in "${owned[@]}"; do
  read -ra words <<<"$command"
  run /dev/null "${words[@]}"
  check "$command: status 0" test "$status" = 0
done
others() { local mode; mode=$(stat -c %a "$1") && echo "${mode: -1}"; }
for made in key.txt plain.qorm2 opened.txt big.qorm2s big.out kp.sec.json bundle.cnsa2.qorm2 pq-opened.txt \
  sealed sealed/deep sealed/deep/plain.txt.qorm2; do
  check "owner-only: $made ($(stat -c %a "owned/$made"))" test "$(others "owned/$made")" = 0
done
check "public key file: others may read, not write ($(stat -c %a owned/kp.pub.json))" \
  test "$(others owned/kp.pub.json)" = 4

# Long paths: a folder and file names past MAX_PATH, absolute (as Windows writes them) and relative.
long="long/$(printf 'd%.0s' {1..120})/$(printf 'e%.0s' {1..120})"
longfile="$long/$(printf 'f%.0s' {1..100}).bin"
mkdir -p "$long"
head -c 1000 /dev/urandom >"$longfile"
# winepath cuts what it prints at MAX_PATH: only the working directory goes through it.
winlong="$(winepath -w "$PWD" 2>/dev/null)\\${longfile//\//\\}"
check "the absolute path is past MAX_PATH (${#winlong} characters)" test "${#winlong}" -gt 300
run /dev/null seal-stream -in "$winlong" -out "$winlong.qorm2s" -keyfile key.txt
check "seal-stream of a long absolute path: status 0 ($err)" test "$status" = 0
run /dev/null open-stream -in "${longfile//\//\\}.qorm2s" -out "${longfile//\//\\}.out" -keyfile key.txt
check "open-stream of a long relative path: status 0 ($err)" test "$status" = 0 -a -f "$longfile.out"
check "and the same bytes" cmp -s "$longfile" "$longfile.out"
check "the program declares itself long-path aware" grep -q longPathAware "$exe"

# Ctrl+C (wine turns SIGINT into the console's CTRL_C_EVENT) while open-stream writes its
# temporary: status 130, and the temporary, which holds plaintext, is gone. The stream
# comes through a FIFO, so the program waits in the middle of it.
head -c 600000 /dev/urandom >intr.bin
run /dev/null seal-stream -chunk 65536 -in intr.bin -out intr.qorm2s -keyfile key.txt
rm -f intr.fifo intr.out*
mkfifo intr.fifo
exec 3<>intr.fifo # held open for writing, so the stream never ends while the test waits
"$wine64" "$exe" open-stream -in intr.fifo -out intr.out -keyfile key.txt </dev/null >/dev/null 2>intr.err &
pid=$!
head -c 300000 intr.qorm2s >&3 &
writer=$!
has_temp() { compgen -G 'intr.out.part_*' >/dev/null; }
for _ in {1..100}; do has_temp && break; sleep 0.1; done
check "open-stream has its temporary while it waits" has_temp
kill -INT "$pid" 2>/dev/null || true
for _ in {1..300}; do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -9 "$pid" "$writer" 2>/dev/null || true # a process that ignored it is stopped, and fails below
status=0
wait "$pid" || status=$?
exec 3>&-
check "Ctrl+C: status 130 ($status), no temporary and no output left" \
  test "$status" = 130 -a -z "$(compgen -G 'intr.out*' || true)"

# The cases that once failed now and then on a loaded machine (a status 1 after a whole
# stream, an empty standard error): each many times in a row, bounded in time. The repeats
# come from QORM2_WINE_REPEATS (default 40).
repeats=${QORM2_WINE_REPEATS:-40}
head -c 65536 /dev/urandom >chunk.bin
repeat_case() { # repeat_case <description> <check function>: runs it up to $repeats times, 90 s at most
  local what=$1 fn=$2 i=0 bad=0 start=$SECONDS detail=""
  while ((i < repeats && SECONDS - start < 90)); do
    i=$((i + 1))
    if ! "$fn"; then
      bad=$((bad + 1))
      detail="run $i: status $status, stderr '$err'"
    fi
  done
  check "$what: $((i - bad)) of $i runs right${detail:+ (last bad $detail)}" test "$bad" = 0 -a "$i" -gt 0
}
stream_chunk() { # each run after the first replaces the last one's output
  run /dev/null seal-stream -chunk 65536 -in chunk.bin -out chunk.qorm2s -keyfile key.txt
  test "$status" = 0 -a -z "$err" -a "$out" = "Stream-sealed chunk.bin -> chunk.qorm2s (1 chunks, 65536 bytes)"
}
open_missing() {
  run /dev/null open-stream -in missing.qorm2s -out never.out -keyfile key.txt
  test "$status" = 1 -a -z "$out" -a "$err" = "open missing.qorm2s: file not found" -a ! -e never.out
}
repeat_case "seal-stream -chunk 65536 of a 65536-byte file" stream_chunk
repeat_case "open-stream of a missing input" open_missing

# The key store, through wine's own DPAPI (crypt32), in a prefix without PowerShell.
# wine sets APPDATA from its own profile whatever the Unix environment says; a path
# with quotes and "$" is checked in-process by tests/cli/keychain_win32_test.cpp.
appdata=$("$wine64" cmd /c echo %APPDATA% | tr -d '\r\n')
store="$appdata\\KestovarEncryption\\master.dpapi"
store_unix=$(winepath -u "$store" 2>/dev/null)
rm -f "$store_unix"
run /dev/null unseal -in "$name.qorm2" -out k.txt -keychain
check "-keychain before any keygen: the load failure with the file's error, status 1 ($err)" \
  test "$status" = 1 -a "${err#"failed to unprotect Windows DPAPI key ($store): open $store: "}" != "$err"
run /dev/null keygen -keychain
check "keygen -keychain: the location line" \
  test "$status" = 0 -a "$out" = "Stored 256-bit key in: Windows DPAPI ($store)" -a -z "$err"
check "the store is a DPAPI blob (version 1, then wine's provider marker)" \
  test "$(od -An -tx1 -N4 "$store_unix" | tr -d ' \n')" = 01000000 \
  -a "$(head -c 19 "$store_unix" | tail -c 15)" = "Wine Crypt32 ok"
run /dev/null seal -in "$name" -out kc.qorm2 -keychain
run /dev/null unseal -in kc.qorm2 -out kc.txt -keychain
check "seal -keychain then unseal -keychain" test "$status" = 0 -a "$(cat kc.txt)" = "$(cat "$name")"
check "the key store and its folder are owner-only" \
  test "$(others "$store_unix")" = 0 -a "$(others "$(dirname "$store_unix")")" = 0
kept=$(sha256sum <"$store_unix")
run /dev/null keygen -keychain
check "a second keygen -keychain: refused, the stored key untouched" \
  test "$status" = 1 -a "$err" = "refusing to replace the existing key $store: move it away first" \
  -a "$(sha256sum <"$store_unix")" = "$kept"
cp "$store_unix" "$store_unix.kept"
# refused_by_dpapi <output>: status 1, the load failure for the store's path with
# DPAPI's reason (the file itself was there to read), and no output file.
refused_by_dpapi() {
  local reason=${err#"failed to unprotect Windows DPAPI key ($store): "}
  [ "$status" = 1 ] && [ "$reason" != "$err" ] && [ -n "$reason" ] && [[ $reason != open* ]] && [ ! -e "$1" ]
}
# A damaged store: its last byte (inside DPAPI's signature) changed.
last=$(tail -c 1 "$store_unix.kept" | od -An -tu1 | tr -d ' ')
{ head -c -1 "$store_unix.kept"; printf "\\$(printf %03o $((last ^ 1)))"; } >"$store_unix"
run /dev/null unseal -in kc.qorm2 -out kc-damaged.txt -keychain
check "a damaged store: the load failure, status 1, no output ($err)" refused_by_dpapi kc-damaged.txt
# Another user's store: wine derives the DPAPI key from the user name, which it takes
# from USER, and gives that user a profile of its own. A running wineserver keeps the
# first user's environment, so each user gets one of its own.
ws=$(command -v wineserver || echo /usr/lib/wine/wineserver)
restart_wineserver() { "$ws" -k 2>/dev/null || true; "$ws" -w 2>/dev/null || true; }
restart_wineserver
other_status=0
USER=qorm2-other "$wine64" "$exe" keygen -keychain </dev/null >other.txt 2>&1 || other_status=$?
restart_wineserver
other_store=$(sed -n 's/^Stored 256-bit key in: Windows DPAPI (\(.*\))\r\{0,1\}$/\1/p' other.txt)
check "keygen -keychain as another user: its own profile ($other_store)" \
  test "$other_status" = 0 -a -n "$other_store" -a "$other_store" != "$store"
rm -f "$store_unix"
[ -z "$other_store" ] || cp "$(winepath -u "$other_store" 2>/dev/null)" "$store_unix" || true
run /dev/null unseal -in kc.qorm2 -out kc-other.txt -keychain
check "another user's store: the load failure, status 1, no output ($err)" refused_by_dpapi kc-other.txt
mv "$store_unix.kept" "$store_unix"
run /dev/null unseal -in kc.qorm2 -out kc-back.txt -keychain
check "the own store, put back, opens again" test "$status" = 0 -a "$(cat kc-back.txt)" = "$(cat "$name")"

if ((failures)); then
  log "$failures command-surface checks failed"
  exit 1
fi
log "all Windows tests passed under wine"
