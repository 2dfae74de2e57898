#!/usr/bin/env bash
# Demo: the daemon under a private root. Starts it in the foreground, asks for its status, sends
# an update for a client and stops it again, showing each step.
set -euo pipefail
cd "$(dirname "$0")/.."
TOP=$(pwd)
BIN=${MIRT_BIN_DIR:-$TOP/build/bin}
ROOT=${DEMO_ROOT:-$TOP/build/demo-root}

step() { printf '\n== %s\n' "$*"; }

step "Private root $ROOT"
rm -rf "$ROOT"
mkdir -p "$ROOT/etc/mirt" "$ROOT/var/run/mirtpxeconfd" "$ROOT/var/log/mirt/mirtpxeconfd" \
  "$ROOT/tftpboot"
# The process list is the real one (the check for another running instance reads it).
ln -s /proc "$ROOT/proc"
cp /etc/os-release "$ROOT/etc/os-release" 2>/dev/null || printf 'ID=debian\n' >"$ROOT/etc/os-release"
# The admin group must exist: use the group of whoever runs the demo.
cat >"$ROOT/etc/mirt/mirt.conf" <<CONF
[host]
id = "depot.demo.test"
key = "00112233445566778899aabbccddeeff"
server-role = "depotserver"

[service]
url = "https://localhost:4447"

[groups]
admingroup = "$(id -gn)"
CONF
cat >"$ROOT/etc/mirt/mirtpxeconfd.conf" <<CONF
# mirtpxeconfd options (command line and MIRTPXECONFD_* variables take precedence)
log level = 5
max control connections = 5
CONF
export MIRT_ROOT=$ROOT
SOCKET=$ROOT/var/run/mirtpxeconfd/mirtpxeconfd.socket

step "$BIN/mirtpxeconfd --version"
"$BIN/mirtpxeconfd" --version

step "mirtpxeconfd start --no-fork (in the background of this script)"
"$BIN/mirtpxeconfd" start --no-fork --log-level-stderr 4 &
DAEMON=$!
trap 'kill "$DAEMON" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -S "$SOCKET" ] && break
  kill -0 "$DAEMON" 2>/dev/null || { echo "daemon ended early" >&2; exit 1; }
  sleep 0.1
done
[ -S "$SOCKET" ] || { echo "control socket did not appear" >&2; exit 1; }
ls -l "$SOCKET" "$ROOT/var/run/mirtpxeconfd/mirtpxeconfd.pid"

step "mirtpxeconfd status"
"$BIN/mirtpxeconfd" status

step "mirtpxeconfd update pc1.demo.test"
"$BIN/mirtpxeconfd" update pc1.demo.test

step "mirtpxeconfd stop"
"$BIN/mirtpxeconfd" stop
set +e
wait "$DAEMON"
STATUS=$?
set -e
trap - EXIT
echo "daemon exit status: $STATUS"

step "Log file $ROOT/var/log/mirt/mirtpxeconfd/mirtpxeconfd.log (last lines)"
tail -n 12 "$ROOT/var/log/mirt/mirtpxeconfd/mirtpxeconfd.log"
[ "$STATUS" = 0 ] && [ ! -e "$ROOT/var/run/mirtpxeconfd/mirtpxeconfd.pid" ]
step "Demo finished"
