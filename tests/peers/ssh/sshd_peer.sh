#!/usr/bin/env bash
# A throw-away OpenSSH server for transport tests: its own config, host key, pid
# and log in a folder of the caller's, listening on 127.0.0.1 only. The system's
# sshd and its configuration are never touched.
#
#   sshd_peer.sh adduser USER PASSWORD    create a login for the tests
#   sshd_peer.sh deluser USER             remove it again
#   sshd_peer.sh start DIR PORT USER KEYTYPE
#                                         start sshd with DIR/host_key (made when
#                                         missing, of KEYTYPE), keys in
#                                         DIR/authorized_keys; waits until it listens
#   sshd_peer.sh stop DIR                 stop that sshd (by its recorded pid)
set -euo pipefail

cmd=${1:?command}
shift

# sshd logs "Server listening on 127.0.0.1 port P." once it listens; waits for
# that line (at most 60 s) and fails early when sshd ends.
wait_listening() {
  local dir=$1 port=$2 pid=$3
  for _ in $(seq 1 600); do
    grep -q "Server listening on 127.0.0.1 port $port\." "$dir/sshd.log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

case "$cmd" in
  adduser)
    user=$1 password=$2
    useradd --no-create-home --home-dir /tmp --shell /bin/sh "$user"
    echo "$user:$password" | chpasswd
    ;;
  deluser)
    user=$1
    userdel "$user" 2>/dev/null || userdel -f "$user" 2>/dev/null || true
    ;;
  start)
    dir=$1 port=$2 user=$3 keytype=$4
    mkdir -p /run/sshd
    chmod 755 "$dir"
    [ -f "$dir/host_key" ] || ssh-keygen -q -t "$keytype" -N '' -f "$dir/host_key"
    touch "$dir/authorized_keys"
    chmod 644 "$dir/authorized_keys"
    cat >"$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys
AllowUsers $user
StrictModes no
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin no
LogLevel VERBOSE
CONF
    # A fresh log: sshd appends, and the line waited for must be this start's.
    : >"$dir/sshd.log"
    /usr/sbin/sshd -D -f "$dir/sshd_config" -p "$port" -E "$dir/sshd.log" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/daemon.pid"
    if ! wait_listening "$dir" "$port" "$(cat "$dir/daemon.pid")"; then
      echo "sshd did not start; the end of its log:" >&2
      tail -n 30 "$dir/sshd.log" >&2 || true
      kill "$(cat "$dir/daemon.pid")" 2>/dev/null || true
      exit 1
    fi
    ;;
  stop)
    dir=$1
    [ -f "$dir/daemon.pid" ] || exit 0
    pid=$(cat "$dir/daemon.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$dir/daemon.pid"
    ;;
  *)
    echo "unknown command $cmd" >&2
    exit 2
    ;;
esac
