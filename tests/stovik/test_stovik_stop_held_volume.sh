#!/bin/bash
# A stop never waits on another store's volume. A copy S of a store O,
# restarted into O's timeline, while every open beneath O is held (a
# preloaded hook, as a hung mount holds it): the start waits for O's
# identity 5 s at most and captures; the link pass's look into O, to judge
# whose the links of S's files are, is held. SIGINT then ends the recorder
# within 10 s (scaled): the pass gives up that look and stops at its file,
# whatever O does meanwhile.
set -u
source "$(dirname "$0")/common.sh" stovik_stop_held_volume
HOOK="$BIN/recorder/libheld_volume_hooks.so"
[ -f "$HOOK" ] || { echo "no $HOOK"; exit 1; }

numbered_pcap "$TMP/a.pcap" 300 1700000000 0
numbered_pcap "$TMP/b.pcap" 100 1700001000 50
O=$TMP/o S=$TMP/s TL=$TMP/tl
timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/a.pcap" -o "$O" -p 4 -b 16 -u root -N 100 -n 1 -m 8 -A "$TL" \
  > "$TMP/first.log" 2>&1
cp -a "$O" "$S"
mkfifo "$TMP/in"
touch "$TMP/hold"
LD_PRELOAD="$HOOK" HELD_VOLUME="$O" HELD_VOLUME_WHILE="$TMP/hold" HELD_VOLUME_NOTES="$TMP/held" \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
  "$STOVIK" -i "$TMP/in" -o "$S" -p 4 -b 16 -u root -N 100 -n 1 -m 8 -A "$TL" > "$TMP/run.log" 2>&1 &
pid=$!
# Read and write: never waits for the reader, and the input stays open.
exec 3<> "$TMP/in"
cat "$TMP/b.pcap" >&3
stop() { rm -f "$TMP/hold"; exec 3>&-; kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null; }
trap 'stop; rm -rf "$TMP"' EXIT

check "the start went on without the store copied from" \
  wait_until 60 grep -qF "which may still be there (its identity could not be read [no answer within 5.0 s])" \
  "$TMP/run.log"
check "the link pass's look into it is held" wait_until 60 grep -q -- "-Link-" "$TMP/held"
kill -INT $pid
ended() { ! kill -0 $pid 2>/dev/null; }
check "the recorder ends within $(scaled 10) s of SIGINT" wait_until 10 ended
wait $pid
rc=$?
check "its status is 0 (got $rc)" [ $rc = 0 ]
check "the pass stopped at its file, and said so" grep -qF "Link pass over $S stopped" "$TMP/run.log"
check "what it captured is stored" [ "$(packets_in_files "$S")" = 400 ]
[ $fail = 0 ] || grep -a "WARNING\|ERROR\|Link pass" "$TMP/run.log" | tail -n 8
exit $fail
