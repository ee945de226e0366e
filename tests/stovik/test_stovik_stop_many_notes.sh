#!/bin/bash
# A stop ends the recorder at once after a file input too, whatever an
# earlier release left in the store. A store whose .stovik.left holds
# 100,000 notes (an earlier release's claims' notes, naming a link of the
# store's timeline; a store's user chooses how many) is restarted on a
# pcap file: the notes are no question of this release's and are left as
# they are, and SIGTERM once the input has ended ends the recorder within
# 10 s (scaled), status 0, every record stored (before: the link pass
# judged each note, a thread each, and the stop waited for all of them).
set -u
source "$(dirname "$0")/common.sh" stovik_stop_many_notes
numbered_pcap "$TMP/a.pcap" 300 1700000000 0
numbered_pcap "$TMP/b.pcap" 300 1700001000 100
S=$TMP/s T=$TMP/tl
opts=(-u root -o "$S" -I -A "$T" -p 4 -b 16 -N 100 -n 1 -m 8)
timeout -k 5 "$(scaled 120)" "$STOVIK" -i "pcap:$TMP/a.pcap" "${opts[@]}" > "$TMP/first.log" 2>&1
link=$(readlink "$S/1/1.pcap.timeline")
check "the first run linked its files" [ -n "$link" ]
"$PY" - "$S/.stovik.left" "${link#$T/}" <<'PYEOF'
import os, sys
os.mkdir(sys.argv[1], 0o700)
for k in range(100000):
    os.symlink(sys.argv[2], os.path.join(sys.argv[1], "1.%d" % k))
PYEOF
"$STOVIK" -i "pcap:$TMP/b.pcap" "${opts[@]}" > "$TMP/run.log" 2>&1 &
pid=$!
trap 'kill -9 $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf "$TMP"' EXIT
check "the input is read to its end" wait_until 60 grep -q "Packet capture thread terminated" "$TMP/run.log"
kill -TERM $pid 2>/dev/null
ended() { ! kill -0 $pid 2>/dev/null; }
check "the recorder ends within $(scaled 10) s of SIGTERM" wait_until 10 ended
wait $pid
rc=$?
check "its status is 0 (got $rc)" [ $rc = 0 ]
check "every record is stored" [ "$(packets_in_files "$S")" = 600 ]
check "the notes are left as they are" [ "$(ls "$S/.stovik.left" | wc -l)" = 100000 ]
check "the link the notes name is kept" [ "$(readlink "$link")" = "$S/1/1.pcap" ]
[ $fail = 0 ] || grep -a "WARNING\|ERROR\|Link pass" "$TMP/run.log" | tail -n 8
exit $fail
