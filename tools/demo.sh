#!/usr/bin/env bash
# Demo: the whole boot configuration cycle on loopback under a private root. The stand-in
# configuration service with the demo data (a depot, two clients with pending netboot actions),
# a real TFTP server (in.tftpd) over the private TFTP tree, and the daemon with the installed
# templates. A client's boot configuration is fetched over TFTP as its boot loader would; the
# daemon reports the read to the service and deletes the files. Everything started here is
# stopped here, by its pid.
set -euo pipefail
cd "$(dirname "$0")/.."
TOP=$(pwd)
BUILD=${MIRT_BUILD_DIR:-$TOP/build}
BIN=${MIRT_BIN_DIR:-$BUILD/bin}
ROOT=${DEMO_ROOT:-$BUILD/demo-root}
PY=/usr/bin/python3

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "demo failed: $*" >&2
  exit 1
}

PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# Waits up to ten seconds for a command to succeed.
wait_for() {
  for _ in $(seq 100); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

[ "$(id -u)" = 0 ] || fail "in.tftpd serves its tree chrooted (--secure), which needs root"

step "Private root $ROOT"
rm -rf "$ROOT"
mkdir -p "$ROOT/etc/mirt/ssl" "$ROOT/var/run/mirtpxeconfd" "$ROOT/var/log/mirt/mirtpxeconfd" \
  "$ROOT/tftpboot/mirt/cfg" "$ROOT/standin"
chmod 0755 "$ROOT" "$ROOT/tftpboot" "$ROOT/tftpboot/mirt" "$ROOT/tftpboot/mirt/cfg"
# The process list is the real one (the check for another running instance reads it).
ln -s /proc "$ROOT/proc"
cp /etc/os-release "$ROOT/etc/os-release" 2>/dev/null || printf 'ID=debian\n' >"$ROOT/etc/os-release"
DESTDIR=$ROOT cmake --install "$BUILD" --component boot-templates >/dev/null
echo "templates: $(cd "$ROOT" && find usr/share/mirtpxeconfd tftpboot -name grub.cfg | tr '\n' ' ')"

step "Stand-in configuration service with tools/standin/fixtures/demo.json"
"$BIN/mirtconfd-standin" --data "$TOP/tools/standin/fixtures/demo.json" --listen 127.0.0.1:0 \
  --state-dir "$ROOT/standin" >"$ROOT/standin.out" 2>"$ROOT/standin.err" &
PIDS+=($!)
wait_for grep -q '^listening on ' "$ROOT/standin.out" || fail "stand-in did not start: $(cat "$ROOT/standin.err")"
SERVICE=$(sed -n 's/^listening on //p' "$ROOT/standin.out" | head -n1)
echo "listening on $SERVICE (pid ${PIDS[-1]})"
admin() { curl --silent --show-error --cacert "$ROOT/standin/ca.pem" "$SERVICE$1"; }
cp "$ROOT/standin/ca.pem" "$ROOT/etc/mirt/ssl/mirt-ca-cert.pem"
# The suite's accounts as the host setup expects them, in the root's own databases (so that no
# account tool runs on this host): the admin group is the group of whoever runs the demo.
printf 'root:x:0:0:root:/root:/bin/bash\nmirtconfd:x:4242:%s::/var/lib/mirt:/bin/false\nkestrel:x:4243:4344::/var/lib/mirt:/bin/false\n' \
  "$(id -g)" >"$ROOT/etc/passwd"
printf '%s:x:%s:\nmirtfileadmins:x:4344:\n' "$(id -gn)" "$(id -g)" >"$ROOT/etc/group"
cat >"$ROOT/etc/mirt/mirt.conf" <<CONF
[host]
id = "depot.demo.test"
key = "00112233445566778899aabbccddeeff"
server-role = "depotserver"

[service]
url = "$SERVICE"

[groups]
admingroup = "$(id -gn)"
CONF

step "TFTP server in.tftpd over $ROOT/tftpboot"
TFTP_PORT=$("$PY" -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/sbin/in.tftpd --foreground --listen --address "127.0.0.1:$TFTP_PORT" --secure \
  "$ROOT/tftpboot" &
PIDS+=($!)
echo "listening on 127.0.0.1:$TFTP_PORT (pid ${PIDS[-1]})"

export MIRT_ROOT=$ROOT
SOCKET=$ROOT/var/run/mirtpxeconfd/mirtpxeconfd.socket
LOG=$ROOT/var/log/mirt/mirtpxeconfd/mirtpxeconfd.log

step "mirtpxeconfd start --no-fork"
"$BIN/mirtpxeconfd" start --no-fork --log-level 4 --log-level-file 7 --log-level-stderr 4 &
DAEMON=$!
PIDS+=("$DAEMON")
wait_for test -S "$SOCKET" || fail "control socket did not appear"
wait_for grep -q "Finished setting initial boot configurations" "$LOG" ||
  fail "the start-up task did not finish"
grep -o "Connecting to mirt service at .*(attempt [0-9]*)" "$LOG" | head -n1
grep -o "Subscribed to the netboot config events" "$LOG" | head -n1
echo "the depot's GRUB menu: $(head -n1 "$ROOT/tftpboot/mirt/cfg/grub.cfg")"
grep -o "PXE boot configuration for host .* is now set at .*cfg" "$LOG" | sed "s|$ROOT||g"

step "mirtpxeconfd status"
"$BIN/mirtpxeconfd" status | sed "s|$ROOT||g"
ls -l "$ROOT/tftpboot/mirt/cfg" | sed "s|$ROOT||g"

CFG=mirt/cfg/00-11-22-aa-bb-cc.cfg
step "curl tftp://127.0.0.1:$TFTP_PORT/$CFG (as pc1's boot loader)"
curl --silent --show-error --max-time 10 --tftp-blksize 1024 "tftp://127.0.0.1:$TFTP_PORT/$CFG"

step "The service is told: productOnClient_updateObjects (from $SERVICE/admin/calls)"
reported() {
  admin /admin/calls | "$PY" -c '
import json, sys
for call in json.load(sys.stdin):
    if call["method"] == "productOnClient_updateObjects":
        for poc in call["params"][0]:
            print("%s %s: actionProgress %r, actionRequest %r" % (poc["clientId"], poc["productId"],
                  poc["actionProgress"], poc["actionRequest"]))' | grep .
}
wait_for reported >/dev/null || fail "no report reached the service"
reported
wait_for test ! -e "$ROOT/tftpboot/mirt/cfg/00-11-22-aa-bb-cc.cfg" || fail "files still there"
echo "pc1's files are gone:"
ls -l "$ROOT/tftpboot/mirt/cfg" | sed "s|$ROOT||g"

step "mirtpxeconfd status"
"$BIN/mirtpxeconfd" status | sed "s|$ROOT||g"

step "mirtpxeconfd stop"
"$BIN/mirtpxeconfd" stop
set +e
wait "$DAEMON"
STATUS=$?
set -e
echo "daemon exit status: $STATUS; boot configuration files left:" \
  "$(ls "$ROOT/tftpboot/mirt/cfg" | grep -cvx grub.cfg)"

step "Log file (the read and the report)"
grep -E "was accessed|finished \(running|Deleting config file" "$LOG" | sed "s|$ROOT||g" | cut -c1-160
[ "$STATUS" = 0 ] && [ ! -e "$ROOT/var/run/mirtpxeconfd/mirtpxeconfd.pid" ]
step "Demo finished"
