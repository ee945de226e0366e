#!/bin/bash
# One recorder per storage directory: a second recorder started on a storage
# directory in use (numbered layout, and time-named pkz files) is refused at
# once with the reason and a non-zero status, and every packet of the first
# one is kept (counted by tcpdump over an independent reading of the store).
# The lock goes with the process: after kill -9 the next start works. The
# same holds for an index directory (-IDIR) that a second recorder with its
# own storage directory names.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}"
STOVIK="$BIN/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
TMP=$(mktemp -d /tmp/stovik_one_$$_XXXX)
bg=""
trap '[ -n "$bg" ] && kill -9 $bg 2>/dev/null; rm -rf "$TMP"' EXIT
source "$SRC/tests/lab/check.sh"

# 2,000 packets each, the second input a day later.
"$PY" - "$TMP" <<'EOF'
import struct, sys
for name, start in (('first', 1700000000), ('second', 1700086400)):
    with open(sys.argv[1] + '/' + name + '.pcap', 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i in range(2000):
            pkt = bytes(12) + b'\x08\x00' + bytes([i % 256]) * 486
            f.write(struct.pack('<IIII', start + i // 1000, i % 1000 * 1000, len(pkt), len(pkt)) + pkt)
EOF
# Writes a file into a FIFO and keeps it open until a flag file appears,
# so that the recorder reading it runs until then.
feed() { # file fifo flag
  "$PY" - "$1" "$2" "$3" <<'EOF' &
import os, sys, time
data = open(sys.argv[1], 'rb').read()
with open(sys.argv[2], 'wb') as f:
    f.write(data)
    f.flush()
    while not os.path.exists(sys.argv[3]):
        time.sleep(0.05)
EOF
  feeder=$!
}
count() { tcpdump -r "$1" 2>/dev/null | wc -l; }

# layout | recorder arguments
while IFS='|' read -r layout extra; do
  S="$TMP/$layout" TL="$TMP/tl-$layout"
  args=(-o "$S" -A "$TL" -I -p 4 -b 16 -u root $extra)
  # The logs of the layout before must not be read as this run's start.
  rm -f "$TMP/fifo" "$TMP/flag" "$TMP/first.log"; mkfifo "$TMP/fifo"
  feed "$TMP/first.pcap" "$TMP/fifo" "$TMP/flag"
  "$STOVIK" -i "$TMP/fifo" "${args[@]}" > "$TMP/first.log" 2>&1 &
  first=$!
  bg="$first $feeder"
  wait_until 60 grep -q "Packet capture started" "$TMP/first.log"
  timeout 60 "$STOVIK" -i "$TMP/second.pcap" "${args[@]}" > "$TMP/second.log" 2>&1
  rc=$?
  check "$layout: the second recorder is refused (got $rc)" [ "$rc" -eq 1 ]
  check "$layout: and says why" grep -qF "Storage directory $S is in use by another recorder" "$TMP/second.log"
  check "$layout: before it records anything" bash -c "! grep -q 'Packet capture started' '$TMP/second.log'"
  touch "$TMP/flag"
  wait "$first"; rc=$?
  wait "$feeder" 2>/dev/null; bg=""
  check "$layout: the first recorder ends well (got $rc)" [ "$rc" -eq 0 ]
  "$PY" "$SRC/tests/stovik/storecheck.py" "$S" "$TMP/all.pcap" > "$TMP/check.txt"
  check "$layout: every file is whole, with its index and links" [ $? -eq 0 ]
  check "$layout: all 2000 packets of the first recorder kept (tcpdump: $(count "$TMP/all.pcap"))" \
    [ "$(count "$TMP/all.pcap")" -eq 2000 ]

  # Killed while recording: the lock goes with the process.
  rm -f "$TMP/fifo" "$TMP/flag" "$TMP/killed.log"; mkfifo "$TMP/fifo"
  feed "$TMP/first.pcap" "$TMP/fifo" "$TMP/flag"
  "$STOVIK" -i "$TMP/fifo" "${args[@]}" > "$TMP/killed.log" 2>&1 &
  killed=$!
  bg="$killed $feeder"
  wait_until 60 grep -q "Packet capture started" "$TMP/killed.log"
  kill -9 "$killed"; wait "$killed" 2>/dev/null
  touch "$TMP/flag"; wait "$feeder" 2>/dev/null; bg=""
  timeout 60 "$STOVIK" -i "$TMP/second.pcap" "${args[@]}" > "$TMP/restart.log" 2>&1
  rc=$?
  check "$layout: a restart after kill -9 works (got $rc)" [ "$rc" -eq 0 ]
  check "$layout: not taken for a second recorder" bash -c "! grep -q 'in use by another recorder' '$TMP/restart.log'"
  [ $fail -eq 0 ] || { tail -n 15 "$TMP/second.log" "$TMP/restart.log"; exit 1; }
done <<EOF
numbered|-n 2 -m 100
time-named-pkz|-M
EOF
# Two recorders, each with its own storage directory, one index directory.
S="$TMP/own-first" S2="$TMP/own-second" IDX="$TMP/indexes"
rm -f "$TMP/fifo" "$TMP/flag"; mkfifo "$TMP/fifo"
feed "$TMP/first.pcap" "$TMP/fifo" "$TMP/flag"
"$STOVIK" -i "$TMP/fifo" -o "$S" -I"$IDX" -p 4 -b 16 -u root > "$TMP/first.log" 2>&1 &
first=$!
bg="$first $feeder"
wait_until 60 grep -q "Packet capture started" "$TMP/first.log"
timeout 60 "$STOVIK" -i "$TMP/second.pcap" -o "$S2" -I"$IDX" -p 4 -b 16 -u root > "$TMP/second.log" 2>&1
rc=$?
check "shared index directory: the second recorder is refused (got $rc)" [ "$rc" -eq 1 ]
check "shared index directory: and says why" \
  grep -qF "Index directory $IDX is in use by another recorder" "$TMP/second.log"
check "shared index directory: before it records anything" \
  bash -c "! grep -q 'Packet capture started' '$TMP/second.log'"
touch "$TMP/flag"
wait "$first"; rc=$?
wait "$feeder" 2>/dev/null; bg=""
check "shared index directory: the first recorder ends well (got $rc)" [ "$rc" -eq 0 ]
idx=$(find "$IDX" -name '*.idx' | wc -l) data=$(find "$S" -name '*.pcap' | wc -l)
check "shared index directory: every file of the first recorder has its index ($idx of $data)" \
  [ "$idx" -ge 1 -a "$idx" -eq "$data" ]
[ $fail -eq 0 ] || tail -n 15 "$TMP/second.log"

# Storages of one recorder that hold one another are refused before
# anything is recorded, however they are spelled (judged by the directories
# themselves); one directory named twice is one storage, as before.
cd "$TMP" || exit 1
mkdir -p "$TMP/nest/outer/inner" "$TMP/nest/other"
ln -s "$TMP/nest/outer/inner" "$TMP/nest/link"
# name | status | inner, outer as said | -o arguments
while IFS='|' read -r name status said args; do
  find "$TMP/nest" -name '*.pcap' -delete
  timeout 60 "$STOVIK" -i "$TMP/first.pcap" -p 4 -b 16 -u root $args > "$TMP/nest.log" 2>&1
  rc=$?
  check "nested storages, $name: status $status (got $rc)" [ "$rc" -eq "$status" ]
  if [ "$status" -eq 255 ]; then
    inner=${said%,*} outer=${said#*,}
    check "nested storages, $name: says which lies inside which" \
      grep -qF "Storage directory $inner lies inside the storage directory $outer: " "$TMP/nest.log"
    check "nested storages, $name: nothing recorded" [ -z "$(find "$TMP/nest" -name '*.pcap')" ]
  fi
  [ $fail -eq 0 ] || tail -n 5 "$TMP/nest.log"
done <<EOF
inner after outer|255|$TMP/nest/outer/inner,$TMP/nest/outer|-o $TMP/nest/outer -o $TMP/nest/outer/inner
inner first, relative|255|nest/outer/inner,nest/outer|-o nest/outer/inner -o nest/outer
inner through a link and ./|255|$TMP/nest/outer/inner,./nest/outer|-o ./nest/outer -o $TMP/nest/link
two levels down|255|$TMP/nest/outer/inner,$TMP/nest|-o $TMP/nest/outer/inner -o $TMP/nest
side by side|0||-o $TMP/nest/outer/inner -o $TMP/nest/other
one directory twice|0||-o $TMP/nest/other -o $TMP/nest/other/
EOF
exit $fail
