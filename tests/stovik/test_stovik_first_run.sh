#!/bin/bash
# What a first-time user meets: a recorded file read quietly, the totals at
# the end of every run (also one stopped by a signal), flow export and the
# L7 filter refused with the reason when the DPI library is missing, a
# collector that does not resolve, and the help of stovik and the test tools.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}"
STOVIK="$BIN/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
TMP=$(mktemp -d /tmp/stovik_first_$$_XXXX)
trap 'rm -rf "$TMP"' EXIT
source "$SRC/tests/lab/check.sh"

"$PY" "$SRC/tests/fixtures/mkmix.py" "$TMP/mix.pcap" --count 300 >/dev/null || { echo "no fixture"; exit 1; }
"$PY" - "$TMP/big.pcap" <<'EOF'
import struct, sys
# 60 MB of 1000-byte frames: long enough to be stopped while it is read.
with open(sys.argv[1], 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    pkt = bytes(12) + b'\x08\x00' + bytes(986)
    for i in range(60000):
        f.write(struct.pack('<IIII', 1700000000 + i // 1000, i % 1000 * 1000, len(pkt), len(pkt)) + pkt)
EOF
echo "not a capture" >"$TMP/np.txt"
KEY=kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk
NOLIB="$TMP/no/liblumo.so.6.1.0"
files() { find "$TMP/s" -type f -name '*.pcap' 2>/dev/null; }

# name | environment | expected status | line that must be there | text that must not | arguments
while IFS='|' read -r name env status line absent args; do
  rm -rf "$TMP/s"
  eval "set -- ${args//\$T/\"\$TMP\"}"
  env $env timeout 60 "$STOVIK" "$@" -o "$TMP/s" -p 4 -b 16 -u root >"$TMP/log" 2>&1
  rc=$?
  check "$name: exit status $status (got $rc)" [ "$rc" -eq "$status" ]
  check "$name: says \"$line\"" grep -qF -- "$line" "$TMP/log"
  [ -n "$absent" ] && check "$name: no \"$absent\"" bash -c "! grep -qF -- '$absent' '$TMP/log'"
  [ "$status" -ne 0 ] && check "$name: nothing recorded" [ -z "$(files)" ]
  [ $fail -eq 0 ] || { tail -n 15 "$TMP/log"; exit 1; }
done <<EOF
file read as a file|X=1|0|[$TMP/mix.pcap] [pcap] Total stats: 300 pkts rcvd/0 pkts filtered/0 pkts dropped [0.0%]|ERROR|-i \$T/mix.pcap
no orbix device message for a file|X=1|0|Reading packets from a pcap file|not a valid orbix device name|-i \$T/mix.pcap
no timestamp warning for a file|X=1|0|Total stats|Invalid packet timestamp|-i \$T/mix.pcap
a file through the capture library|X=1|0|[pcap:$TMP/mix.pcap] [pcap] Total stats: 300 pkts rcvd/0 pkts filtered/0 pkts dropped [0.0%]|Invalid packet timestamp|-i pcap:\$T/mix.pcap
flow export without the DPI library|LUMO_LIB_PATH=$NOLIB|1|Flow export (--zmq) needs the DPI library liblumo, which could not be loaded from $NOLIB: no flow would be exported|kernel module|-i \$T/mix.pcap -I -k 0 --zmq tcp://127.0.0.1:5556 --zmq-encryption-key $KEY
L7 filter without the DPI library|LUMO_LIB_PATH=$NOLIB|1|The L7 filter (--l7-filter-conf) needs the DPI library liblumo|kernel module|-i lo --l7-filter-conf /dev/null
flow table rules without the DPI library|LUMO_LIB_PATH=$NOLIB ORBIX_HX_CONF=/dev/null|1|The rules file of ORBIX_HX_CONF needs the DPI library liblumo|kernel module|-i lo
pcap: device that is no pcap file|X=1|1|Unable to read pcap:$TMP/np.txt: not a pcap file|No such file|-i pcap:\$T/np.txt
pcap: device of a missing file|X=1|1|Unable to read pcap:$TMP/none.pcap: No such file or directory|kernel module|-i pcap:\$T/none.pcap
daemon reading standard input|X=1|255|--daemon cannot read standard input (-i -)|becoming a daemon|-i - --daemon
daemon reading /dev/stdin|X=1|255|--daemon cannot read standard input (-i pcap:/dev/stdin)|becoming a daemon|-i pcap:/dev/stdin --daemon
daemon reading standard input in a device list|X=1|255|--daemon cannot read standard input (-i pcap:-)|becoming a daemon|--ts-lsb-interf-encoding -i pcap:\$T/mix.pcap,pcap:- --daemon
daemon of a missing file|X=1|1|Unable to read $TMP/none.pcap: No such file or directory|becoming a daemon|-i \$T/none.pcap --daemon -P \$T/none.pid
daemon of a missing pcap: file in a device list|X=1|1|Unable to read pcap:$TMP/none.pcap: No such file or directory|becoming a daemon|--ts-lsb-interf-encoding -i pcap:\$T/mix.pcap,pcap:\$T/none.pcap --daemon
daemon of a name that is no file and no interface|X=1|1|Unable to open device nosuch.pcap|becoming a daemon|-i nosuch.pcap --daemon -P \$T/ns.pid
daemon of a file it cannot read|X=1|1|Unable to read $TMP/np.txt: not a pcap file|becoming a daemon|-i \$T/np.txt --daemon
slicing level without a cut|X=1|255|Invalid --packet-slicing (-0) level "14": it takes 2 (up to the L2 header), 3 (L3) or 4 (L4)|Total stats|-i \$T/mix.pcap -0 14
collector that does not resolve|X=1|255|collector host "no-such-host.invalid" of tcp://no-such-host.invalid:5556 cannot be resolved|Welcome|-i \$T/mix.pcap -I -k 0 --zmq tcp://127.0.0.1:5556,tcp://no-such-host.invalid:5556 --zmq-encryption-key $KEY
EOF
# The filtered run: rcvd is every record, filtered the ones left out.
"$STOVIK" -i "$TMP/mix.pcap" -f udp -o "$TMP/s2" -p 4 -b 16 -u root >"$TMP/log" 2>&1
tcpdump -r "$TMP/mix.pcap" -w "$TMP/udp.pcap" udp 2>/dev/null
udp=$(capinfos -T -r -c "$TMP/udp.pcap" 2>/dev/null | awk -F'\t' '{print $2}')
check "filtered file: $((300 - udp)) of 300 filtered" grep -qF "Total stats: 300 pkts rcvd/$((300 - udp)) pkts filtered/0 pkts dropped" "$TMP/log"

# Stopped by a signal, a file or a live device still ends with its totals.
for dev in "$TMP/big.pcap" lo; do
  rm -rf "$TMP/s"
  "$STOVIK" -i "$dev" -o "$TMP/s" -p 4 -b 16 -u root >"$TMP/log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -q "Packet capture started" "$TMP/log" && break; sleep 0.05; done
  kill -TERM $pid
  wait $pid
  rc=$?
  check "$dev stopped by SIGTERM: status 0 (got $rc)" [ "$rc" -eq 0 ]
  check "$dev stopped by SIGTERM: totals" grep -qE "\[$dev\] \[(pcap|ORBIX)\] Total stats: [0-9]+ pkts rcvd" "$TMP/log"
  [ $fail -eq 0 ] || { tail -n 15 "$TMP/log"; exit 1; }
done

# A daemon reads the input its caller named, opened before it moved to "/"
# (here a FIFO by a relative name), and holds its PID file while it runs.
mkfifo "$TMP/feed"
rm -rf "$TMP/s"
(cd "$TMP" && timeout 60 "$STOVIK" --daemon -i feed -o "$TMP/s" -p 4 -b 16 -u root -P "$TMP/d.pid" \
  --trace-log "$TMP/daemon.log" >"$TMP/log" 2>&1)
rc=$?
check "daemon on a FIFO: the caller's status 0 (got $rc)" [ "$rc" -eq 0 ]
check "daemon on a FIFO: says it becomes a daemon" grep -qF "Bye bye: I'm becoming a daemon" "$TMP/daemon.log"
wait_until 60 test -s "$TMP/d.pid"
DPID=$(cat "$TMP/d.pid" 2>/dev/null)
check "daemon on a FIFO: its PID file names a live process" kill -0 "${DPID:-0}"
timeout 60 sh -c 'cat "$1" > "$2"' - "$TMP/mix.pcap" "$TMP/feed"
wait_until 60 test ! -e "$TMP/d.pid"
check "daemon on a FIFO: removed its PID file at the writer's end" [ ! -e "$TMP/d.pid" ]
check "daemon on a FIFO: recorded the 300 records" grep -qF "[feed] [pcap] Total stats: 300 pkts rcvd/0 pkts filtered" \
  "$TMP/daemon.log"
[ $fail -eq 0 ] || tail -n 15 "$TMP/daemon.log"

# Help: usage on standard output and status 0, for every form.
for prog in recorder/stovik tools/test/orbixdx tools/test/orbixcap tools/test/orbixhx tools/test/pkz_store \
            tools/test/tressel_cli tools/test/lumo_probe; do
  [ -x "$BIN/$prog" ] || continue
  for opt in -h --help; do
    "$BIN/$prog" $opt >"$TMP/out" 2>"$TMP/err"
    rc=$?
    check "$prog $opt: status 0 (got $rc)" [ "$rc" -eq 0 ]
    check "$prog $opt: usage on standard output" grep -qiE "usage|^\[--help" "$TMP/out"
    check "$prog $opt: no source file named" bash -c "! grep -qE '\.(cpp|h)\b' '$TMP/out' '$TMP/err'"
  done
done
check "stovik -h keeps its version line" grep -q "^Welcome to stovik v\." <("$STOVIK" -h)
check "stovik -h names the fall-back user" grep -qF "(default stovik, else nobody;" <("$STOVIK" -h)
exit $fail
