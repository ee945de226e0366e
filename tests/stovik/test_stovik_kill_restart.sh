#!/bin/bash
# kill -9 while recording, then a restart: in both layouts (time-named under a
# disk limit, a numbered ring that overwrites) and both formats (pcap, pkz),
# every final file has its index (but a data file whose index the files
# show could not be kept: not written yet, cut short, or beside data cut
# short) and its timeline links once the restarted recorder is up, every
# record a leftover held whole is placed, and extraction through the
# timeline returns what tcpdump finds in those very files. A numbered restart that records goes on after
# the newest file the killed run left or it completed, never over one. With
# --no-tmp-file, the file a kill cut short is cut back to its last whole
# record before it is linked, so that extraction over it ends well.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}"
STOVIK="$BIN/recorder/stovik"
PKZX="$BIN/tools/pkzextract/pkzextract"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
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
HOOK="$BIN/recorder/librepair_hooks.so" KILLER="$BIN/recorder/libkill_hooks.so"
for b in "$STOVIK" "$PKZX" "$HOOK" "$KILLER"; do [ -e "$b" ] || { echo "no $b"; exit 1; }; done
# A sanitizer build's runtime then comes after the hook: allowed.
PRELOAD_OK="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
# Records from FEED (a FIFO, or a file) until the preloaded hook kills the
# recorder instead of call N of CALL on a name ending in END (KILL_AT in
# recorder/tests/kill_hooks.cpp); true when it died there.
killed_at() { # FEED "CALL *END N" ARGS...
  local feed=$1 at=$2 rc
  shift 2
  LD_PRELOAD="$KILLER" ASAN_OPTIONS="$PRELOAD_OK" KILL_COUNT_FROM_START=1 KILL_AT="$at" \
    timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$feed" "$@" > "$TMP/run.log" 2>&1
  rc=$?
  [ $rc -eq 137 ] || { echo "  not killed at $at (status $rc)"; return 1; }
}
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

# The data files the restart placed without index, as its log names them
# (the numbered restart below counts them among the files left).
placed_unindexed() {
  grep -oE 'Completed [^ ]+ left by an interrupted run, without index|placed it as [^ ]+ without index' \
    "$TMP/restart.log" | sed -E 's/^Completed ([^ ]+) left.*/\1/; s/^placed it as ([^ ]+) without.*/\1/'
}
# What the files a kill left show, before the restart: per data file to
# complete, whether its index can be kept and the records that decode whole
# (storecheck.py --leftovers). An index is excused only where it cannot be
# kept (the data cut or zero-filled, the index missing, cut, zero-filled or
# not its own), judged from the files, never from the restart's own words.
note_leftovers() { # STORE
  "$PY" "$SRC/tests/stovik/storecheck.py" --leftovers "$1" > "$TMP/leftovers.txt"
  awk '$2 == 0 { print $1 }' "$TMP/leftovers.txt" >> "$1.unindexed"
}
# storecheck.py over the store: true when nothing is missing but the index
# of a file whose index could not be kept after this kill or one before.
store_complete() { # STORE
  "$PY" "$SRC/tests/stovik/storecheck.py" "$1" "$TMP/all.pcap" > "$TMP/check.txt"
  touch "$1.unindexed"
  head -n -1 "$TMP/check.txt" | awk 'FILENAME == ARGV[1] { placed[$0] = 1; next }
    /no index: / && placed[$NF] { next }
    /no timeline link: .*\.idx$/ && placed[substr($NF, 1, length($NF) - 4)] { next }
    { bad = 1 } END { exit bad }' "$1.unindexed" -
}
# Every record a leftover still decoded whole is in the file the restart
# placed, byte for byte.
leftovers_kept() {
  local final kept count sum
  while read -r final kept count sum; do
    [ "$count" -eq 0 ] && continue
    [ "$("$PY" "$SRC/tests/stovik/storecheck.py" --records "$final" 2>/dev/null)" = "$count $sum" ] ||
      { echo "  $final: not the $count records that decoded whole"; return 1; }
  done < "$TMP/leftovers.txt"
}

combo=0
for layout in time-named numbered; do
  for format in pcap pkz; do
    combo=$((combo + 1))
    store="$TMP/$layout-$format" timeline="$TMP/tl-$layout-$format"
    args=(-o "$store" -A "$timeline" -I -N 500 -p 4 -b 16 -u root)
    [ "$format" = pkz ] && args+=(-M)
    [ "$layout" = numbered ] && args+=(-n 2 -m 4) || args+=(--disk-limit 200)
    # Each round is killed at a point held by a preload hook. Round 0: as its
    # first file is renamed, data and index complete and synced under their
    # temporary names, both of which the restart must place (on an empty
    # store: the hook would stop a repair's rename as well). Later rounds,
    # recording from a stream: as the third data file is created, as the
    # second is placed, as the third index is placed, in turn.
    points=("create *.$format.tmp 3" "rename *.$format.tmp 2" "rename *.idx.tmp 3")
    for round in $(seq 0 "$ROUNDS"); do
      what="$layout $format, kill $round"
      # Capture time close to a 600-second boundary, so files span two slots.
      start=$(( 1800000000 + (combo * 10 + round) * 3600 - 20 ))
      if [ "$round" -eq 0 ]; then
        what="$layout $format, killed as it places a file"
        "$PY" "$SRC/tests/stovik/feedtraffic.py" "$start" 2>/dev/null | head -c 200000 > "$TMP/held.pcap"
        # A sanitizer build's runtime then comes after the hook: allowed.
        LD_PRELOAD="$HOOK" ASAN_OPTIONS="$PRELOAD_OK" \
          KILL_HOOK_RENAME=".$format.tmp" "$STOVIK" -i "$TMP/held.pcap" "${args[@]}" \
          > "$TMP/run.log" 2>&1
        rc=$?
        check "$what: the hook killed it there (status $rc)" \
          [ $rc -eq 137 -a -n "$(find "$store" -name "*.$format.tmp" -print -quit)" ]
      else
        at=${points[$(( (round - 1) % ${#points[@]} ))]}
        what="$layout $format, killed at $at"
        rm -f "$TMP/fifo"; mkfifo "$TMP/fifo"
        "$PY" "$SRC/tests/stovik/feedtraffic.py" "$start" > "$TMP/fifo" 2>/dev/null &
        feeder=$!
        check "$what: the hook killed it there" killed_at "$TMP/fifo" "$at" "${args[@]}"
        kill "$feeder" 2>/dev/null; wait "$feeder" 2>/dev/null; feeder=""
      fi
      # The restart reads an empty file: it completes the store and ends.
      note_leftovers "$store"
      "$STOVIK" -i "$TMP/empty.pcap" "${args[@]}" > "$TMP/restart.log" 2>&1
      rc=$?
      check "$what: restart exits 0" [ $rc -eq 0 ]
      check "$what: every final file has its index and timeline links" store_complete "$store"
      check "$what: every record the leftovers held whole is placed" leftovers_kept
      read -r first last < <(tail -n 1 "$TMP/check.txt")
      check "$what: extraction through the timeline equals tcpdump" extraction_matches "$timeline" "$first" "$last"
      [ $fail -eq 0 ] || { head -n -1 "$TMP/check.txt"; grep -i 'completed\|linked\|removed\|error' "$TMP/restart.log" | head; exit 1; }
    done
  done
done

# A numbered ring that does not wrap here, killed while recording (from a
# stream, as its third data file is created) or while stopping (at the end
# of a file input, as its last file is placed), then restarted on a few
# packets of a later day: its one new file is numbered after every file the
# killed run left, and none of those is written over.
"$PY" - "$TMP/later.pcap" <<'EOF'
import struct, sys
with open(sys.argv[1], 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(50):
        pkt = bytes(12) + b'\x08\x00' + bytes([i]) * 100
        f.write(struct.pack('<IIII', 1900000000 + i, 0, len(pkt), len(pkt)) + pkt)
EOF
numbers() { find "$1" \( -name '*.pcap' -o -name '*.pkz' \) -type f | sed 's|.*/||; s|\..*||' | sort -n; }
for round in $(seq 1 "$ROUNDS"); do
  for format in pcap pkz; do
    what="numbered $format restart that records, kill $round"
    store="$TMP/rec-$format-$round" timeline="$TMP/tl-rec-$format-$round"
    args=(-o "$store" -A "$timeline" -I -N 500 -p 4 -b 16 -u root -n 1 -m 100000)
    [ "$format" = pkz ] && args+=(-M)
    feed=$(( 1850000000 + round * 3600 ))
    if [ $((round % 2)) -eq 1 ]; then
      rm -f "$TMP/fifo"; mkfifo "$TMP/fifo"
      "$PY" "$SRC/tests/stovik/feedtraffic.py" "$feed" > "$TMP/fifo" 2>/dev/null &
      feeder=$!
      check "$what: killed as its third file is created" killed_at "$TMP/fifo" "create *.$format.tmp 3" "${args[@]}"
      kill "$feeder" 2>/dev/null; wait "$feeder" 2>/dev/null; feeder=""
    else
      # 1,800 whole packets: four files, the last written once the input
      # has ended and the recorder stops.
      "$PY" "$SRC/tests/stovik/feedtraffic.py" "$feed" 2>/dev/null | "$PY" -c '
import struct, sys
data, off = sys.stdin.buffer.read(2 << 20), 24
for _ in range(1800):
    off += 16 + struct.unpack_from("<I", data, off + 8)[0]
sys.stdout.buffer.write(data[:off])' > "$TMP/finite.pcap"
      check "$what: killed while stopping, as its last file is placed" \
        killed_at "$TMP/finite.pcap" "rename *.$format.tmp 4" "${args[@]}"
    fi
    numbers "$store" > "$TMP/before.txt"
    note_leftovers "$store"
    "$STOVIK" -i "$TMP/later.pcap" "${args[@]}" > "$TMP/restart.log" 2>&1
    rc=$?
    check "$what: restart exits 0" [ $rc -eq 0 ]
    { grep -o 'Completed [^ ]* and its index' "$TMP/restart.log"; placed_unindexed; } |
      sed 's|.*/||; s|\..*||' >> "$TMP/before.txt"
    left=$(sort -n "$TMP/before.txt" | tail -n 1)
    new=$(numbers "$store" | sort | comm -13 <(sort -u "$TMP/before.txt") -)
    # No number is skipped, though a run killed while recording had already
    # named the next file in the state.
    check "$what: one new file ($new), right after the newest one left (${left:-none})" \
      bash -c '[ $# -eq 1 ] && [ "$1" -eq $(( $0 + 1 )) ]' "${left:-0}" $new
    check "$what: every final file has its index and timeline links" store_complete "$store"
    check "$what: every record the leftovers held whole is placed" leftovers_kept
    [ $fail -eq 0 ] || { head -n -1 "$TMP/check.txt"; grep -i 'completed\|linked\|removed\|error\|resuming' "$TMP/restart.log" | head; exit 1; }
  done
done

# --no-tmp-file: the data file is written under its final name while the
# capture fills it. Fed 12 MB and held, the recorder has written the first
# write units of a 16 MB file when it is killed; the restart cuts that file
# back to its last whole record before linking it, and every extraction over
# the range ends 0 and agrees with tcpdump.
for layout in numbered time-named; do
  what="--no-tmp-file $layout, killed mid-file"
  store="$TMP/notmp-$layout" timeline="$TMP/tl-notmp-$layout"
  args=(-o "$store" -A "$timeline" -I -p 16 -b 64 -u root --no-tmp-file)
  [ "$layout" = numbered ] && args+=(-n 2 -m 4) || args+=(--disk-limit 200)
  rm -f "$TMP/fifo" "$TMP/flag"; mkfifo "$TMP/fifo"
  "$PY" - "$TMP/fifo" "$TMP/flag" "$SRC/tests/stovik" 2>/dev/null <<'EOF' &
import os, struct, sys, time
sys.path.insert(0, sys.argv[3])
from feedtraffic import packet
with open(sys.argv[1], 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    written, i = 24, 0
    while written < 12 << 20:
        body = packet(i)
        f.write(struct.pack('<IIII', 1800000010 + i // 1000, i % 1000 * 1000, len(body), len(body)) + body)
        written += 16 + len(body)
        i += 1
    f.flush()
    while not os.path.exists(sys.argv[2]):
        time.sleep(0.05)
EOF
  feeder=$!
  "$STOVIK" -i "$TMP/fifo" "${args[@]}" > "$TMP/run.log" 2>&1 &
  recorder=$!
  check "$what: a file is being written" wait_until 90 \
    eval '[ -n "$(find "$store" -name "*.pcap" -size +4095k -print -quit 2>/dev/null)" ]'
  kill -9 "$recorder"; wait "$recorder" 2>/dev/null; recorder=""
  touch "$TMP/flag"; wait "$feeder" 2>/dev/null; feeder=""
  cut=$(find "$store" -name '*.pcap')
  check "$what: the killed run left one file, without index ($cut)" \
    [ "$(echo "$cut" | wc -w)" -eq 1 -a ! -e "$cut.idx" ]
  note_leftovers "$store"
  "$STOVIK" -i "$TMP/empty.pcap" "${args[@]}" > "$TMP/restart.log" 2>&1
  rc=$?
  check "$what: restart exits 0" [ $rc -eq 0 ]
  check "$what: says it cut the file back" grep -qF "Cut $cut back to its last whole record" "$TMP/restart.log"
  check "$what: every record it held whole is kept" leftovers_kept
  tcpdump -nn -r "$cut" > /dev/null 2> "$TMP/tcpdump.err"
  rc=$?
  check "$what: tcpdump reads the file to its end (got $rc)" \
    bash -c "[ $rc -eq 0 ] && ! grep -qi 'truncated' '$TMP/tcpdump.err'"
  "$PY" "$SRC/tests/stovik/storecheck.py" "$store" "$TMP/all.pcap" > "$TMP/check.txt"
  check "$what: linked into the timeline (nothing else missing but its index)" \
    [ "$(head -n -1 "$TMP/check.txt" | tr '\n' ' ')" = "  no index: $cut   no timeline link: $cut.idx " ]
  read -r first last < <(tail -n 1 "$TMP/check.txt")
  check "$what: filtered extraction through the timeline ends 0 and equals tcpdump" \
    extraction_matches "$timeline" "$first" "$last"
  rm -f "$TMP/got.pcap"
  "$PKZX" -u root -t "$timeline" -b "$first" -e "$(( last + 1 ))" -o "$TMP/got.pcap" -v 0 >/dev/null 2>&1
  rc=$?
  check "$what: unfiltered extraction ends 0 (got $rc)" [ $rc -eq 0 ]
  check "$what: and holds every packet tcpdump reads in the file" \
    [ "$(tcpdump -nn -r "$TMP/got.pcap" 2>/dev/null | wc -l)" -eq "$(tcpdump -nn -r "$cut" 2>/dev/null | wc -l)" ]
  [ $fail -eq 0 ] || { head -n -1 "$TMP/check.txt"; grep -i 'cut\|linked\|error' "$TMP/restart.log" | head; exit 1; }
done
exit $fail

