#!/bin/bash
# -A added to a store recorded without it: the restart records at once and
# links the store's files into the timeline beside capture, in a pass of its
# own. The pass is held before its first file (a preloaded hook) while the
# restart's own first file is stored and linked, so the order is shown, not
# timed; once let go, the pass links every earlier file and says so, and
# extraction through the timeline returns every record once. Each earlier
# data file and index is opened once at most over the whole restart (strace):
# a pcap file without index is walked once, for its completeness and its
# times together.
set -u
source "$(dirname "$0")/common.sh" stovik_link_pass
PKZX="$BIN/tools/pkzextract/pkzextract"
[ -x "$PKZX" ] || { echo "no $PKZX"; exit 1; }
HOOK="$BIN/recorder/liblink_pass_hooks.so"
[ -f "$HOOK" ] || { echo "no $HOOK"; exit 1; }
hooked=(env LD_PRELOAD="$HOOK" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
command -v strace >/dev/null || { echo "strace is not installed"; exit 77; }
T0=1800000000
FILES=60

# count packets of size bytes (68), rate a second (1) from start; the
# `stepped` packets from packet `from` on are stamped `back` seconds
# earlier (a clock that stepped back, and forward again).
make_pcap() { # path start count [size [rate [from stepped back]]]
  "$PY" - "$@" <<'EOF'
import struct, sys
path, start, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
size = int(sys.argv[4]) if len(sys.argv) > 4 else 68
rate = int(sys.argv[5]) if len(sys.argv) > 5 else 1
step_from, stepped, back = (int(a) for a in sys.argv[6:9]) if len(sys.argv) > 8 else (0, 0, 0)
with open(path, 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(count):
        pkt = bytes(12) + b'\x08\x00' + struct.pack('!I', i) + bytes(size - 18)
        sec = start + i // rate - (back if step_from <= i < step_from + stepped else 0)
        f.write(struct.pack('<IIII', sec, i % rate * (1000000 // rate), len(pkt), len(pkt)) + pkt)
EOF
}
make_pcap "$TMP/first.pcap" $T0 $((FILES * 10))

# Later packets into a FIFO (twenty of 68 bytes, or count of size bytes,
# once the path after exists), kept open until $2 exists: the first ten
# make the restart's first file.
feed() { # fifo release [count size [after]]
  TIME_SCALE=$TIME_SCALE "$PY" - "$@" <<'EOF'
import os, struct, sys, time
limit = 60 * int(os.environ["TIME_SCALE"])
count = int(sys.argv[3]) if len(sys.argv) > 3 else 20
size = int(sys.argv[4]) if len(sys.argv) > 4 else 68
after = sys.argv[5] if len(sys.argv) > 5 else None
with open(sys.argv[1], 'wb') as out:
    out.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    out.flush()
    deadline = time.time() + limit
    while after and not os.path.exists(after) and time.time() < deadline:
        time.sleep(0.02)
    for i in range(count):
        pkt = bytes(12) + b'\x08\x00' + struct.pack('!I', 100000 + i) + bytes(size - 18)
        out.write(struct.pack('<IIII', 1800001000 + i // 100, i % 100 * 10000, len(pkt), len(pkt)) + pkt)
    out.flush()
    deadline = time.time() + limit
    while not os.path.exists(sys.argv[2]) and time.time() < deadline:
        time.sleep(0.02)
EOF
}

every_record_once() { # timeline store
  rm -f "$TMP/got.pcap"
  "$PKZX" -u root -t "$1" -b $((T0 - 600)) -e $((T0 + 7200)) -o "$TMP/got.pcap" -v 0 >/dev/null 2>&1 || return 1
  local want
  want=$(for f in $(find "$2" -name '*.pcap' -type f); do tcpdump -nn -tt -x -r "$f" 2>/dev/null; done | sorted_records)
  [ "$(tcpdump -nn -tt -x -r "$TMP/got.pcap" 2>/dev/null | sorted_records)" = "$want" ]
}

# The most opens of any earlier stored file (data or index) over the
# restart; the last two files of the ring, which the ring's restart looks at
# for its position before the pass links them, are counted apart.
most_opens() { # strace output, store, "ring" or "pass"
  grep -oE "openat\([^,]*, \"$2/1/[0-9]+\.pcap(\.idx)?\"" "$1" | sed 's/.*"\(.*\)"/\1/' | sort | uniq -c |
    awk -v last="$FILES" -v which="$3" '{ n = $2; sub(/.*\//, "", n); n += 0
      if ((n >= last - 1) == (which == "ring") && $1 > most) most = $1 } END { print most + 0 }'
}

for index in -I ""; do
  [ -n "$index" ] && what="pcap with index" || what="pcap without index"
  S="$TMP/s$index" TL="$TMP/tl$index"
  common=(-p 4 -b 16 -u root -N 10 -n 1 -m 1000 $index -o "$S")
  "$STOVIK" -i "$TMP/first.pcap" "${common[@]}" > "$TMP/first.log" 2>&1
  check "$what: store of $FILES files recorded without -A" [ "$(find "$S" -name '*.pcap' | wc -l)" -eq $FILES ]

  rm -f "$TMP/fifo" "$TMP/release"; mkfifo "$TMP/fifo"; touch "$TMP/hold"
  feed "$TMP/fifo" "$TMP/release" &
  feeder=$!
  # A sanitizer build's leak check cannot run under strace.
  LINK_HOOK_HOLD="$TMP/hold" strace -f -qq -e trace=openat -o "$TMP/trace.txt" \
    "${hooked[@]}" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0:detect_leaks=0" \
    "$STOVIK" -i "$TMP/fifo" "${common[@]}" -A "$TL" > "$TMP/restart.log" 2>&1 &
  recorder=$!
  new="$S/1/$((FILES + 1)).pcap"
  check "$what: the restart's first file is stored and linked while the pass is held" \
    wait_until 30 test -L "$new.timeline"
  check "$what: the pass has not begun" [ -z "$(grep 'Link pass over' "$TMP/restart.log")" ]
  check "$what: the timeline holds the new file alone" \
    [ "$(find "$TL" -name '*.pcap' | wc -l)" -eq 1 ]
  rm -f "$TMP/hold"
  check "$what: once let go, the pass links every earlier file and says so" \
    wait_until 30 grep -q "Link pass over $S done in .* linked $FILES files into the timeline" "$TMP/restart.log"
  touch "$TMP/release"
  wait $feeder; wait $recorder
  check "$what: restart ends 0" [ $? -eq 0 ]
  check "$what: every record once through the timeline" every_record_once "$TL" "$S"
  opens=$(most_opens "$TMP/trace.txt" "$S" pass)
  check "$what: each earlier file opened once at most ($opens)" [ "$opens" -le 1 ]
  opens=$(most_opens "$TMP/trace.txt" "$S" ring)
  check "$what: the ring's last two files opened twice at most ($opens)" [ "$opens" -le 2 ]
  [ $fail -eq 0 ] || { grep -i 'link\|error\|warn' "$TMP/restart.log" | head; exit 1; }
done

# A store copied with its timeline, restarted under a disk limit so small
# that the restart's first file removes most earlier ones while the pass is
# held before them: each removal takes the file from the pass and its own
# links; the copied links into the original are that store's and stay
# (readers name them: the page tells a user to remove them), nothing leads
# to nothing, the original is unchanged, and without those links every
# record of the copy is read once.
what="copied store under a disk limit"
S1="$TMP/d/s1" TL1="$TMP/d/tl1" S2="$TMP/d/s2" TL2="$TMP/d/tl2"
"$PY" - "$TMP/big.pcap" <<'PYEOF'
import struct, sys
with open(sys.argv[1], 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(6000):
        pkt = bytes(12) + b'\x08\x00' + struct.pack('!I', i) + bytes(1980)
        f.write(struct.pack('<IIII', 1800000000 + i // 10, 0, len(pkt), len(pkt)) + pkt)
PYEOF
# Six files of 2 MB, under a limit that keeps room for two buffers.
"$STOVIK" -i "$TMP/big.pcap" -p 4 -b 16 -u root -N 1000 --disk-limit 100 -o "$S1" -A "$TL1" > "$TMP/first.log" 2>&1
cp -a "$S1" "$S2"; cp -a "$TL1" "$TL2"
listing() { find "$@" -printf '%p %y %l\n' | sort; find "$@" -type f -exec md5sum {} + | sort; }
listing "$S1" "$TL1" > "$TMP/original.txt"
old=$(find "$S2" -name '*.pcap' | sort)
check "$what: $(echo $old | wc -w) earlier files" [ -n "$old" ]
rm -f "$TMP/fifo" "$TMP/release"; mkfifo "$TMP/fifo"; touch "$TMP/hold"
feed "$TMP/fifo" "$TMP/release" &
feeder=$!
"${hooked[@]}" LINK_HOOK_HOLD="$TMP/hold" "$STOVIK" -i "$TMP/fifo" -p 4 -b 16 -u root -N 10 --disk-limit 24 -o "$S2" \
  -A "$TL2" > "$TMP/restart.log" 2>&1 &
recorder=$!
gone() { for f in $old; do [ -e "$f" ] || return 0; done; return 1; }
check "$what: the restart's first file removes earlier ones while the pass is held" wait_until 30 gone
rm -f "$TMP/hold"
check "$what: the pass ends" wait_until 30 grep -q "Link pass over $S2 done" "$TMP/restart.log"
touch "$TMP/release"
wait $feeder; wait $recorder
check "$what: restart ends 0" [ $? -eq 0 ]
check "$what: the links of its timeline into the original stay" [ -n "$(find "$TL2" -type l -lname "$S1/*")" ]
check "$what: no link of its timeline leads nowhere" [ -z "$(find -L "$TL2" -type l)" ]
check "$what: the original store and timeline are unchanged" cmp -s "$TMP/original.txt" <(listing "$S1" "$TL1")
find "$TL2" -type l -lname "$S1/*" -delete
check "$what: every record once through its timeline, those links removed" every_record_once "$TL2" "$S2"

# A wrapped ring is linked newest first by the ring's order, not by number:
# the files from the writer's first file on are the oldest lap and come
# last, the writer's first file (the one it overwrites first) last of all;
# so whether the state file gives the ring's position or the record times
# do. The pass runs while capture does: no variable of the environment
# holds the released recorder's pass.
make_pcap "$TMP/ring.pcap" $T0 80
for state in kept removed; do
  what="wrapped ring, state file $state"
  R="$TMP/ring-$state" RT="$TMP/ringtl-$state"
  "$STOVIK" -i "$TMP/ring.pcap" -p 4 -b 16 -u root -N 10 -n 1 -m 6 -o "$R" > "$TMP/first.log" 2>&1
  [ $state = removed ] && rm "$R/.stovik"
  rm -f "$TMP/fifo" "$TMP/release"; mkfifo "$TMP/fifo"; touch "$TMP/hold"
  feed "$TMP/fifo" "$TMP/release" 0 &
  feeder=$!
  STOVIK_TEST_HOLD_LINK_PASS="$TMP/hold" "$STOVIK" -i "$TMP/fifo" -p 4 -b 16 -u root -N 10 -n 1 -m 6 -o "$R" \
    -A "$RT" > "$TMP/ring.log" 2>&1 &
  recorder=$!
  check "$what: the pass ends while capture runs" wait_until 20 grep -q "Link pass over $R done" "$TMP/ring.log"
  touch "$TMP/release"
  wait $feeder; wait $recorder
  check "$what: restart ends 0" [ $? -eq 0 ]
  order=$(grep -o "Linked $R/1/[0-9]*\.pcap" "$TMP/ring.log" | sed 's/.*\///; s/\.pcap//' | tr '\n' ' ')
  check "$what: newest first in the ring's order ($order)" [ "$order" = "2 1 6 5 4 3 " ]
done

# A wrapped ring of three large files, restarted with -A: the pass is held
# in the middle of reading the newest file (the first it takes), or where
# its reads reach into that file the n-th time, while the writer goes round
# the whole ring. The writer takes that file from the pass at once and
# overwrites it: its three new files are stored while the pass is still
# held. The pass reads a file's records for its links, its steps back and
# its late entry in one walk, never where a claim of the file would wait
# for it. Let go, the pass gives the file up; every record is found once
# through the timeline, and no link leads to a removed file. Rows:
#   plain          no index, recorded without -A
#   stepped -I     with index, records stepped back into an earlier slot
#                  (the index states the least time, not the spans)
#   stepped        the same without index, held at a second walk
#   late lost      recorded with -A, the newest file's late entry removed
#                  (by hand, or a kill): the restart makes it again
#   claimed copy   a claim meets a copied file whose back link was lost (a
#                  kill between its link and back link, then a copy with
#                  the timeline) before the pass does, the pass held at its
#                  start: the claimer, the writer itself, leaves the copied
#                  links into the original (that store's) and reads none of
#                  the file's records past the first (a read there holds
#                  whichever thread makes it); without those links every
#                  record of the copy is read once.
PER=2400 SIZE=1500 MB=(-p 8 -b 64)
make_pcap "$TMP/large.pcap" $T0 $((4 * PER)) $SIZE 100
# The newest file's records 1200 to 1209 stamped 700 s back: into the slot
# before the file's own.
make_pcap "$TMP/stepped.pcap" $T0 $((4 * PER)) $SIZE 100 $((3 * PER + 1200)) 10 700
ring_rewritten() { # store
  local k first
  for k in 1 2 3; do
    first=$(tcpdump -nn -tt -c 1 -r "$1/1/$k.pcap" 2>/dev/null | cut -d. -f1)
    [ "${first:-0}" -ge 1800001000 ] || return 1
  done
}
held_or_linked() { # log file
  test -s "$TMP/held" || grep -q "Linked $2 into" "$1"
}
while IFS='|' read -r -u 3 row index input nth; do
  what="wrapped ring of large files, $row"
  R="$TMP/large-${row// /-}" RT="$TMP/largetl-${row// /-}"
  first_run=(-A "$RT")
  case $row in plain|stepped*) first_run=() ;; esac
  "$STOVIK" -i "$TMP/$input.pcap" "${MB[@]}" -u root -N $PER -n 1 -m 3 $index -o "$R" "${first_run[@]}" \
    > "$TMP/first.log" 2>&1
  target="$R/1/1.pcap" store="$R" timeline="$RT" hold_pass=""
  case $row in
    "late lost")
      late=$(find "$RT" -name '*.late.*' -lname "$target")
      check "$what: the newest file has a late entry" [ -n "$late" ]
      rm -f $late ;;
    "claimed copy")
      store="$TMP/copy" timeline="$TMP/copytl"
      cp -a "$R" "$store"; cp -a "$RT" "$timeline"
      listing "$R" "$RT" > "$TMP/original.txt"
      target="$store/1/1.pcap" hold_pass="$TMP/hold"
      check "$what: the copied file has a late back link" test -L "$target.late.timeline"
      rm "$target.timeline" ;;
  esac
  rm -f "$TMP/fifo" "$TMP/release" "$TMP/held" "$TMP/walks" "$TMP/go"; mkfifo "$TMP/fifo"
  touch "$TMP/hold-read" "$TMP/hold"
  [ -n "$hold_pass" ] && touch "$TMP/go"
  feed "$TMP/fifo" "$TMP/release" $((3 * PER + 10)) $SIZE "$TMP/go" &
  feeder=$!
  hooks=(LINK_HOOK_READ_AT=$((1 << 20)) LINK_HOOK_HELD="$TMP/held" LINK_HOOK_HOLD_READ="$TMP/hold-read"
         LINK_HOOK_READ_NTH=$nth LINK_HOOK_WALKS="$TMP/walks" LINK_HOOK_HOLD="$hold_pass")
  [ "$row" = plain ] || hooks+=(LINK_HOOK_READ="$target")
  [ -n "$hold_pass" ] && hooks+=(LINK_HOOK_READ_ANY=1)
  "${hooked[@]}" "${hooks[@]}" "$STOVIK" -i "$TMP/fifo" "${MB[@]}" -u root -N $PER -n 1 -m 3 $index -o "$store" \
    -A "$timeline" > "$TMP/large.log" 2>&1 &
  recorder=$!
  if [ -z "$hold_pass" ]; then
    # Packets come once the pass holds at the read, or has linked the file
    # without reaching into it that often.
    check "$what: the pass holds in the middle of the file or has linked it" \
      wait_until 30 held_or_linked "$TMP/large.log" "$target"
    touch "$TMP/go"
  fi
  check "$what: the writer overwrites the ring while the pass is held ($(cat "$TMP/held" 2>/dev/null))" \
    wait_until 60 ring_rewritten "$store"
  rm -f "$TMP/hold-read" "$TMP/hold"
  check "$what: the pass ends" wait_until 30 grep -q "Link pass over $store done" "$TMP/large.log"
  touch "$TMP/release"
  wait $feeder; wait $recorder
  check "$what: restart ends 0" [ $? -eq 0 ]
  [ "$row" = plain ] ||
    check "$what: its reads reach into the held file once at most ($(cat "$TMP/walks" 2>/dev/null | wc -l))" \
      [ "$(cat "$TMP/walks" 2>/dev/null | wc -l)" -le 1 ]
  check "$what: no link of its timeline leads nowhere" [ -z "$(find -L "$timeline" -type l)" ]
  if [ "$row" = "claimed copy" ]; then
    check "$what: the links of its timeline into the original stay" [ -n "$(find "$timeline" -type l -lname "$R/*")" ]
    check "$what: the original store and timeline are unchanged" cmp -s "$TMP/original.txt" <(listing "$R" "$RT")
    find "$timeline" -type l -lname "$R/*" -delete
  fi
  T0=1800001000 check "$what: every record once through its timeline" every_record_once "$timeline" "$store"
  [ $fail -eq 0 ] || grep -i 'link\|error\|warn' "$TMP/large.log" | head -20
done 3<<'ROWS'
plain||large|1
stepped -I|-I|stepped|1
stepped||stepped|2
late lost||stepped|1
claimed copy||stepped|1
ROWS
exit $fail
