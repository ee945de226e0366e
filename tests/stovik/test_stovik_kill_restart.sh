#!/bin/bash
# kill -9 while recording, then a restart: in both layouts (time-named under a
# disk limit, a numbered ring that overwrites) and both formats (pcap, pkz),
# every final file has its index and its timeline links once the restarted
# recorder is up, and extraction through the timeline returns what tcpdump
# finds in those very files.
set -u
BIN="${SUITE_BINARY_DIR:-/work/main/build}"
STOVIK="$BIN/recorder/stovik"
PKZX="$BIN/tools/pkzextract/pkzextract"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-/work/main}"
ROUNDS="${ROUNDS:-3}"
FILTER='udp port 53 or (tcp and dst port 443) or host 10.0.3.7'
TMP=$(mktemp -d /tmp/stovik_kill_$$_XXXX)
feeder=""
recorder=""
cleanup() {
  [ -n "$recorder" ] && kill -9 "$recorder" 2>/dev/null
  [ -n "$feeder" ] && kill "$feeder" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
source "$SRC/tests/lab/check.sh"
for b in "$STOVIK" "$PKZX"; do [ -x "$b" ] || { echo "no $b"; exit 1; }; done
"$PY" - "$TMP/empty.pcap" <<'EOF'
import struct, sys
open(sys.argv[1], 'wb').write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
EOF

# Extraction over the whole timeline against tcpdump over the packets of
# every final file.
extraction_matches() { # timeline first-second last-second
  rm -f "$TMP/got.pcap"
  "$PKZX" -u root -t "$1" -b "$2" -e "$(( $3 + 1 ))" -f "$FILTER" -o "$TMP/got.pcap" -v 0 >/dev/null 2>&1 ||
    { echo "  pkzextract failed"; return 1; }
  tcpdump -nn -tt -r "$TMP/all.pcap" "$FILTER" > "$TMP/want.txt" 2>/dev/null
  tcpdump -nn -tt -r "$TMP/got.pcap" > "$TMP/got.txt" 2>/dev/null
  [ -s "$TMP/want.txt" ] || { echo "  filter matched nothing"; return 1; }
  cmp -s "$TMP/want.txt" "$TMP/got.txt" ||
    { echo "  extraction differs: $(wc -l < "$TMP/got.txt") packets, tcpdump $(wc -l < "$TMP/want.txt")"; return 1; }
}

combo=0
for layout in time-named numbered; do
  for format in pcap pkz; do
    combo=$((combo + 1))
    store="$TMP/$layout-$format" timeline="$TMP/tl-$layout-$format"
    args=(-o "$store" -A "$timeline" -I -N 500 -p 4 -b 16 -u root)
    [ "$format" = pkz ] && args+=(-M)
    [ "$layout" = numbered ] && args+=(-n 2 -m 4) || args+=(--disk-limit 200)
    for round in $(seq 1 "$ROUNDS"); do
      what="$layout $format, kill $round"
      rm -f "$TMP/fifo"; mkfifo "$TMP/fifo"
      # Capture time close to a 600-second boundary, so files span two slots.
      start=$(( 1800000000 + (combo * 10 + round) * 3600 - 20 ))
      "$PY" "$SRC/tests/stovik/feedtraffic.py" "$start" > "$TMP/fifo" &
      feeder=$!
      "$STOVIK" -i "$TMP/fifo" "${args[@]}" > "$TMP/run.log" 2>&1 &
      recorder=$!
      # Until files are being written, then at a moment of no choosing.
      wait_until 90 eval '[ -n "$(find "$store" -name "*.idx" -print -quit 2>/dev/null)" ]'
      sleep "0.$(( RANDOM % 6 + 2 ))"
      kill -9 "$recorder"; wait "$recorder" 2>/dev/null; recorder=""
      kill "$feeder" 2>/dev/null; wait "$feeder" 2>/dev/null; feeder=""
      # The restart reads an empty file: it completes the store and ends.
      "$STOVIK" -i "$TMP/empty.pcap" "${args[@]}" > "$TMP/restart.log" 2>&1
      rc=$?
      check "$what: restart exits 0" [ $rc -eq 0 ]
      "$PY" "$SRC/tests/stovik/storecheck.py" "$store" "$TMP/all.pcap" > "$TMP/check.txt"
      check "$what: every final file has its index and timeline links" [ $? -eq 0 ]
      read -r first last < <(tail -n 1 "$TMP/check.txt")
      check "$what: extraction through the timeline equals tcpdump" extraction_matches "$timeline" "$first" "$last"
      [ $fail -eq 0 ] || { head -n -1 "$TMP/check.txt"; grep -i 'completed\|linked\|removed\|error' "$TMP/restart.log" | head; exit 1; }
    done
  done
done
exit $fail
