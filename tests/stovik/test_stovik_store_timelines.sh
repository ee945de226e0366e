#!/bin/bash
# A store that has linked into more timelines than its identity names
# stays the owner of its links in every one of them: its identity says it
# gave timelines up, and no judgement rests on a list that dropped one. The
# store records into timeline 0, then starts on 33 others, one after the
# other; a copy of it made then records into timeline 0 and writes over
# the files it was copied with: timeline 0 still gives the store's records,
# and the copy's, once.
set -u
source "$(dirname "$0")/common.sh" stovik_store_timelines
source "$SRC/tests/stovik/timeline_once.sh"
for b in "$ONCE_PKZX" "$ONCE_DEC"; do [ -x "$b" ] || { echo "no $b"; exit 1; }; done

numbered_pcap "$TMP/a.pcap" 400 1700000000 0
numbered_pcap "$TMP/b.pcap" 400 1700001000 100
numbered_pcap "$TMP/c.pcap" 400 1700002000 200
numbered_pcap "$TMP/empty.pcap" 0
S=$TMP/store C=$TMP/copy
rec() { # input store timeline
  timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$1" -o "$2" -p 4 -b 16 -u root -N 100 -n 1 -m 8 -A "$3" \
    >> "$TMP/log" 2>&1
}
rec "$TMP/a.pcap" "$S" "$TMP/tl0"
for k in $(seq 1 33); do rec "$TMP/empty.pcap" "$S" "$TMP/tl$k"; done
check "the store's identity says it gave timelines up, in the line the release before reads" grep -qx "more timelines" "$S/.stovik.store"
check "the store's identity names no more timelines than the release before reads" \
  [ "$(grep -c '^timeline ' "$S/.stovik.store")" -le 32 ]
check "the store still gives its records through timeline 0" every_record_once "$TMP/tl0" "$S"
cp -a "$S" "$C"
rec "$TMP/b.pcap" "$C" "$TMP/tl0"
rec "$TMP/c.pcap" "$C" "$TMP/tl0"
own=$(for f in b c; do tcpdump -nn -tt -x -r "$TMP/$f.pcap" 2>/dev/null; done | sorted_records)
check "the copy wrote over the files it was copied with" [ "$(stored_records "$C")" = "$own" ]
check "timeline 0 gives the store's records and the copy's once" every_record_once "$TMP/tl0" "$S" "$C"
[ $fail = 0 ] || grep -a "WARNING\|ERROR" "$TMP/log" | grep -v "ORBIX\|orbix kernel" | tail -n 12
exit $fail
