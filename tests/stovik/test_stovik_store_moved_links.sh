#!/bin/bash
# A storage directory moved aside while it records keeps no link at its old
# path: the writer knows the links it made before the move and makes them
# lead to where the directory went, whatever the old path holds now. Once
# an empty directory is made at the old name; once a link to root's store
# R, which records the same times into the same timeline (its user's
# doing, in a directory that user owns): root's timeline gives R's records
# and the moved store's once, with status 0, during the run and after a
# restart on the new path.
set -u
source "$(dirname "$0")/common.sh" stovik_store_moved_links
source "$SRC/tests/stovik/timeline_once.sh"
for b in "$ONCE_PKZX" "$ONCE_DEC"; do [ -x "$b" ] || { echo "no $b"; exit 1; }; done

# 1000 records a second apart: ten files of 100 (-N 100) in a ring of 20,
# so that no file is written over; R's the same times with other bytes.
numbered_pcap "$TMP/in.pcap" 1000 1700000000 0
numbered_pcap "$TMP/r.pcap" 1000 1700000000 100
numbered_pcap "$TMP/more.pcap" 100 1700005000 200
# Past the fifth file's last record: the reader hands a file over at the
# record after its last.
HALF=$((24 + 550 * 130))
mkfifo "$TMP/fifo"

# planted: what is put at the old name once five files are placed.
while IFS='|' read -r row planted; do
  W=$TMP/$(tr ' ' _ <<< "$row")
  mkdir -p "$W"
  S=$W/store R=$W/root TL=$W/tl
  opts=(-p 4 -b 16 -u root -N 100 -n 1 -m 20 -A "$TL")
  before=$fail fail=0
  stores=("$S.old")
  if [ "$planted" = link ]; then
    timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/r.pcap" -o "$R" "${opts[@]}" > "$W/r.log" 2>&1
    stores+=("$R")
  fi
  rm -f "$W/moved"
  { head -c $HALF "$TMP/in.pcap"; wait_until 120 test -e "$W/moved"; tail -c +$((HALF + 1)) "$TMP/in.pcap"; } \
    > "$TMP/fifo" &
  feeder=$!
  timeout -k 5 "$(scaled 180)" "$STOVIK" -i "$TMP/fifo" -o "$S" "${opts[@]}" > "$W/run.log" 2>&1 &
  recorder=$!
  check "$row: five files placed before the move" wait_until 120 test -f "$S/1/5.pcap"
  mv "$S" "$S.old"
  if [ "$planted" = link ]; then ln -s "$R" "$S"; else mkdir "$S"; fi
  touch "$W/moved"
  wait $feeder
  wait $recorder
  rc=$?
  check "$row: status 0 (got $rc)" [ $rc -eq 0 ]
  check "$row: the links made before the move are taken over, said" \
    grep -qE "Took over [0-9]+ timeline links of files of $S: they lead to $S.old now" "$W/run.log"
  check "$row: the timeline gives every record once" every_record_once "$TL" "${stores[@]}"
  check "$row: no link leads to the old name" bash -c "! find '$TL' -type l -lname '$S/*' | grep -q ."
  timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/more.pcap" -o "$S.old" "${opts[@]}" > "$W/restart.log" 2>&1
  check "$row: after a restart on the new path, every record once" every_record_once "$TL" "${stores[@]}"
  [ $fail = 0 ] || grep -a "WARNING\|ERROR" "$W/run.log" "$W/restart.log" | tail -n 12
  fail=$((fail | before))
done <<EOF
a new directory at the old name|dir
a link at the old name to the store of root|link
EOF
# Renamed while the ring writes over its files: the take-over of the links
# made before the move is held until the writer has judged the links of
# the first file it writes over, and that removal waits until the take-over
# has made them lead to where the store went (the suite's hooks hold each
# at its step; a file's first claim is at its first writing). The removal
# finds the link changed since it judged it and judges it again: it still
# names the file, and goes. The timeline gives
# every record of the files still in the ring once, and no link leads to a
# file that is gone.
HOOK="$BIN/recorder/liblink_pass_hooks.so"
[ -f "$HOOK" ] || { echo "no $HOOK"; exit 1; }
numbered_pcap "$TMP/long.pcap" 900 1700000000 0
while IFS='|' read -r row first extra; do
  W=$TMP/$(tr ' ,' __ <<< "$row")
  mkdir -p "$W/steps"
  S=$W/store TL=$W/tl
  opts=(-p 4 -b 16 -u root -N 100 -n 1 -m 8 -A "$TL" $extra)
  before=$fail fail=0
  touch "$W/steps/take-over.hold" "$W/steps/claim.hold"
  { head -c $HALF "$TMP/long.pcap"; wait_until 120 test -e "$W/moved"; tail -c +$((HALF + 1)) "$TMP/long.pcap"; } \
    > "$TMP/fifo" &
  feeder=$!
  env LD_PRELOAD="$HOOK" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    LINK_HOOK_STEPS="take-over taken-over claim:$first:2" LINK_HOOK_STEP_DIR="$W/steps" \
    timeout -k 5 "$(scaled 180)" "$STOVIK" -i "$TMP/fifo" -o "$S" "${opts[@]}" > "$W/run.log" 2>&1 &
  recorder=$!
  check "$row: five files placed before the move" wait_until 120 test -f "$S/1/5.${first#*.}"
  mv "$S" "$S.old" && mkdir "$S" && touch "$W/moved"
  check "$row: the take-over is held before it begins" wait_until 120 test -e "$W/steps/take-over"
  check "$row: the removal of $first is held between judgement and removal" wait_until 120 test -e "$W/steps/claim"
  rm -f "$W/steps/take-over.hold"
  check "$row: the take-over ends" wait_until 120 test -e "$W/steps/taken-over"
  rm -f "$W/steps/claim.hold"
  wait $feeder
  wait $recorder
  rc=$?
  check "$row: status 0 (got $rc)" [ $rc -eq 0 ]
  check "$row: the timeline gives every record of the ring's files once" every_record_once "$TL" "$S.old"
  check "$row: no link leads to a file that is gone" bash -c "[ -z \"\$(find '$TL' -xtype l)\" ]"
  [ $fail = 0 ] || { grep -a "WARNING\|ERROR" "$W/run.log" | tail -n 12; find "$TL" -type l -printf '%p %l\n' | sort; }
  fail=$((fail | before))
done <<EOF
renamed while the ring writes over, pcap|1.pcap|
renamed while the ring writes over, pkz with indexes|1.pkz|-M -I
EOF
exit $fail
