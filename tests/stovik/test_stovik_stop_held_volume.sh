#!/bin/bash
# A store that gives no answer never holds up a stop, and costs the recorder
# a fixed number of threads and descriptors. A copy S of a store O (six
# files), restarted into O's timeline while every open beneath O is held (a
# preloaded hook, as a hung mount holds it): the start never looks at O,
# and captures; the link pass's look into O, to ask whether S's files are
# the recordings O's links lead to, is held.
# - SIGINT while that look is held ends the recorder within 10 s (scaled):
#   the pass gives up the look and stops at its file.
# - Left alone, the pass asks O nothing more once that look gave no answer:
#   S's files are left as they are, said, and the recorder's threads and
#   descriptors at the pass's end are no more than when its first look was
#   held (before, each file's look left a thread and its descriptors
#   behind, one more every 5 s); SIGINT then ends it at once, the look
#   still held.
set -u
source "$(dirname "$0")/common.sh" stovik_stop_held_volume
HOOK="$BIN/recorder/libheld_volume_hooks.so"
[ -f "$HOOK" ] || { echo "no $HOOK"; exit 1; }

numbered_pcap "$TMP/a.pcap" 600 1700000000 0
numbered_pcap "$TMP/b.pcap" 100 1700001000 50
O=$TMP/o S=$TMP/s TL=$TMP/tl
timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/a.pcap" -o "$O" -p 4 -b 16 -u root -N 100 -n 1 -m 8 -A "$TL" \
  > "$TMP/first.log" 2>&1
pid=
stop() { rm -f "$TMP/hold"; exec 3>&-; [ -n "$pid" ] && { kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null; }; }
trap 'stop; rm -rf "$TMP"' EXIT
ended() { ! kill -0 $pid 2>/dev/null; }
# S copied anew from O and recording b.pcap from a FIFO, O held; its log.
start_copy() { # log
  rm -rf "$S" "$TMP/in" "$TMP/held" && cp -a "$O" "$S" && mkfifo "$TMP/in" && touch "$TMP/hold"
  LD_PRELOAD="$HOOK" HELD_VOLUME="$O" HELD_VOLUME_WHILE="$TMP/hold" HELD_VOLUME_NOTES="$TMP/held" \
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
    "$STOVIK" -i "$TMP/in" -o "$S" -p 4 -b 16 -u root -N 100 -n 1 -m 8 -A "$TL" > "$1" 2>&1 &
  pid=$!
  # Read and write: never waits for the reader, and the input stays open.
  exec 3<> "$TMP/in"
  cat "$TMP/b.pcap" >&3
}
stopped_within() { # log what
  kill -INT $pid
  check "$2: the recorder ends within $(scaled 10) s of SIGINT" wait_until 10 ended
  wait $pid
  local rc=$?
  check "$2: its status is 0 (got $rc)" [ $rc = 0 ]
  check "$2: what it captured is stored" [ "$(packets_in_files "$S")" = 700 ]
  stop
}

start_copy "$TMP/run.log"
check "the start went on without the store copied from" \
  wait_until 60 grep -qF "Storage $S is a copy of the store made at $O" "$TMP/run.log"
check "the link pass's look into it is held" wait_until 60 grep -q -- "-Link-" "$TMP/held"
stopped_within "$TMP/run.log" "SIGINT during the look"
check "the pass stopped at its file, and said so" grep -qF "Link pass over $S stopped" "$TMP/run.log"
[ $fail = 0 ] || grep -a "WARNING\|ERROR\|Link pass" "$TMP/run.log" | tail -n 8

start_copy "$TMP/cost.log"
threads() { ls /proc/$pid/task | wc -l; }
descriptors() { ls /proc/$pid/fd | wc -l; }
unanswered='Left the timeline links of .* as they are: a link of it leads into another place, which gave no answer'
check "the link pass's first look into O is held" wait_until 60 grep -q -- "-Link-" "$TMP/held"
t1=$(threads) f1=$(descriptors)
check "the pass ends" wait_until 120 grep -qE "Link pass over $S (done|stopped)" "$TMP/cost.log"
t2=$(threads) f2=$(descriptors)
check "threads at the pass's end: $t2, no more than at its first look held: $t1" [ "$t2" -le "$t1" ]
check "descriptors at the pass's end: $f2, no more than at its first look held: $f1" [ "$f2" -le "$f1" ]
check "every copied file left as it is, said ($(grep -c "$unanswered" "$TMP/cost.log"))" \
  [ "$(grep -c "$unanswered" "$TMP/cost.log")" -ge 6 ]
stopped_within "$TMP/cost.log" "SIGINT with the look still held"
[ $fail = 0 ] || grep -a "WARNING\|ERROR\|Link pass" "$TMP/cost.log" | tail -n 8
exit $fail
