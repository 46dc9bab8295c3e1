# Sourced by the share test and the share bench: one folder served by a private
# sshd on 127.0.0.1 (a free port chosen now, a throwaway host key and user key)
# and mounted several times with sshfs, each mount standing for one machine.
#   reason=$(share_skip_reason)   empty when it can be set up here
#   share_start WORK COUNT        serves WORK/share; mounts WORK/m0 .. WORK/m<COUNT-1>
#   share_stop                    unmounts, stops sshfs and sshd (each by its pid)
# Sets share_port, share_sshd_pid, share_mounts and share_mount_pids.

share_skip_reason() {
  if [ "$(id -u)" != 0 ]; then echo "needs root for FUSE mounts and a private sshd"; return; fi
  if [ ! -c /dev/fuse ]; then echo "no /dev/fuse"; return; fi
  local tool
  for tool in /usr/sbin/sshd sshfs ssh-keygen fusermount3 mountpoint; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (Debian packages openssh-server, sshfs, fuse3)"; return; }
  done
  # A container may show /dev/fuse and still refuse to open it or to mount.
  if ! (exec 3<>/dev/fuse) 2>/dev/null; then echo "/dev/fuse cannot be opened here"; return; fi
  local probe said
  probe=$(mktemp -d /tmp/qorm2-mount-probe.XXXXXX)
  if said=$(mount -t tmpfs -o size=4k tmpfs "$probe" 2>&1); then
    umount "$probe"
  else
    echo "mounting is not permitted here: ${said%%$'\n'*}"
  fi
  rmdir "$probe"
}

share_sshd_pid=
share_mounts=()
share_mount_pids=()

# share_stop_pids PID...: TERM, then KILL after 10 s, each by its own pid.
share_stop_pids() {
  local pid waited
  for pid in "$@"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "$@"; do
    for ((waited = 0; waited < 100; waited++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}

share_start() {
  local work=$1 count=$2 attempt waited i
  ssh-keygen -q -t ed25519 -N '' -C qorm2-test-host -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -C qorm2-test-user -f "$work/user_key"
  cp "$work/user_key.pub" "$work/authorized_keys"
  mkdir -p "$work/share"
  [ -d /run/sshd ] || mkdir -m 0755 /run/sshd # sshd's privilege separation directory
  for attempt in $(seq 1 20); do
    share_port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$share_port") 2>/dev/null && continue # taken
    cat >"$work/sshd_config" <<EOF
ListenAddress 127.0.0.1:$share_port
HostKey $work/host_key
AuthorizedKeysFile $work/authorized_keys
PidFile none
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
MaxStartups 32
Subsystem sftp internal-sftp
EOF
    /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
    share_sshd_pid=$!
    for ((waited = 0; waited < 50; waited++)); do
      grep -q "Server listening" "$work/sshd.log" 2>/dev/null && break
      kill -0 "$share_sshd_pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q "Server listening" "$work/sshd.log" && break
    share_stop_pids "$share_sshd_pid"
    share_sshd_pid=
  done
  if [ -z "$share_sshd_pid" ]; then
    cat "$work/sshd.log" >&2
    echo "no sshd could be started" >&2
    return 1
  fi
  for ((i = 0; i < count; i++)); do
    mkdir -p "$work/m$i"
    sshfs -f -o "port=$share_port,IdentityFile=$work/user_key,StrictHostKeyChecking=no" \
      -o UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR \
      "root@127.0.0.1:$work/share" "$work/m$i" 2>"$work/sshfs$i.log" &
    share_mount_pids+=($!)
    share_mounts+=("$work/m$i")
    for ((waited = 0; waited < 100; waited++)); do mountpoint -q "$work/m$i" && break; sleep 0.1; done
    if ! mountpoint -q "$work/m$i"; then
      cat "$work/sshfs$i.log" >&2
      echo "sshfs mount $i failed" >&2
      return 1
    fi
  done
}

share_stop() {
  local m
  for m in "${share_mounts[@]}"; do fusermount3 -u "$m" 2>/dev/null || fusermount3 -u -z "$m" 2>/dev/null || true; done
  ((${#share_mount_pids[@]})) && share_stop_pids "${share_mount_pids[@]}"
  [ -n "$share_sshd_pid" ] && share_stop_pids "$share_sshd_pid"
  share_mounts=()
  share_mount_pids=()
  share_sshd_pid=
}
