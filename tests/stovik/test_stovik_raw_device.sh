#!/bin/bash
# A live device that carries no Ethernet frames (a tun interface: raw IP) is
# recorded under its own link type and without index, never as Ethernet;
# in a device list it is refused. tcpdump reads back what ping sent.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}"
STOVIK="$BIN/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root (namespaces)"; exit 77; }
[ -c /dev/net/tun ] || { echo "no /dev/net/tun"; exit 77; }
source "$SRC/tests/lab/netns.sh"
source "$SRC/tests/lab/check.sh"
lab_init
TMP=$(mktemp -d /tmp/stovik_rawdev_$$_XXXX)
trap 'lab_cleanup; rm -rf "$TMP"' EXIT

lab_netns ns raw
lab_veth "$ns" e0 e1
# A tun interface transmits only while a process holds it: this one reads
# and drops what the kernel sends until the namespace goes.
lab_exec "$ns" "$PY" - <<'EOF' &
import fcntl, os, struct
fd = os.open('/dev/net/tun', os.O_RDWR)
fcntl.ioctl(fd, 0x400454ca, struct.pack('16sH', b'tun0', 0x0001 | 0x1000))  # TUNSETIFF: IFF_TUN | IFF_NO_PI
os.set_blocking(fd, True)
while True:
    os.read(fd, 65536)
EOF
wait_until 90 lab_exec "$ns" ip link show tun0 >/dev/null 2>&1
lab_exec "$ns" ip addr add 10.77.0.1/24 dev tun0
lab_exec "$ns" ip link set tun0 up

# Runs the recorder in the namespace while ping sends 20 echo requests into
# the tunnel; stops it once ping is done.
record() { # args...
  # ip execs the recorder: $! is the recorder itself.
  ip netns exec "$ns" "$STOVIK" "$@" -u root -p 4 -b 16 > "$TMP/log" 2>&1 &
  local pid=$!
  for _ in $(seq 1 600); do
    grep -q 'capture started\|Started pcap' "$TMP/log" && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  lab_exec "$ns" ping -q -c 20 -i 0.05 10.77.0.2 >/dev/null 2>&1
  kill -INT $pid 2>/dev/null
  wait $pid
}

record -i tun0 -o "$TMP/s" -I
rc=$?
f=$(find "$TMP/s" -name '*.pcap' | head -1)
check "tun0: exit status 0 (got $rc)" [ $rc -eq 0 ]
check "tun0: says it is no Ethernet device" grep -q 'tun0 is no Ethernet device' "$TMP/log"
check "tun0: a file was recorded" [ -n "$f" ]
if [ -n "$f" ]; then
  check "tun0: recorded as raw IP" bash -c "tcpdump -r '$f' 2>&1 >/dev/null | grep -q 'link-type RAW'"
  check "tun0: the 20 echo requests read back" \
    [ "$(tcpdump -nn -r "$f" 'icmp[icmptype] = icmp-echo and dst host 10.77.0.2' 2>/dev/null | wc -l)" -eq 20 ]
fi
check "tun0: no index" [ -z "$(find "$TMP/s" -name '*.idx*')" ]

rm -rf "$TMP/s"
record -i tun0,e0 -o "$TMP/s"
rc=$?
check "tun0 in a device list: exit status 255 (got $rc)" [ $rc -eq 255 ]
check "tun0 in a device list: says why" grep -q 'record it alone' "$TMP/log"
[ $fail -eq 0 ] || tail -n 15 "$TMP/log"
exit $fail
