#!/bin/bash
# A storage directory moved aside while the recorder writes into it (`mv
# store store.old; mkdir store`: an operator making room): the recorder goes
# on writing into the directory it holds, and announces, links and logs each
# later file where it is, in store.old. Every later path the journal names
# lies there, the new store stays empty, the
# ring's overwrites take the links made before the move along, the timeline
# gives every stored record once, and the log says where the files now go.
set -u
source "$(dirname "$0")/common.sh" stovik_store_moved
source "$SRC/tests/stovik/timeline_once.sh"
for b in "$ONCE_PKZX" "$ONCE_DEC"; do [ -x "$b" ] || { echo "no $b"; exit 1; }; done

# 6800 packets one millisecond apart: two files of 4 MB and a short one, in
# a ring of one file, so that each file after the move overwrites the one
# before.
"$PY" - "$TMP/in.pcap" <<'EOF'
import struct, sys
header = struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)
body = bytes(14) + bytes(range(256)) * 5
with open(sys.argv[1], 'wb') as f:
    f.write(header)
    for i in range(6800):
        t = 1700000000 * 1000 + i
        f.write(struct.pack('<IIII', t // 1000, t % 1000 * 1000, len(body), len(body)) + body)
EOF
HALF=$((24 + 1310 * 3300))
S=$TMP/store J=$TMP/journal TL=$TMP/tl
mkfifo "$TMP/fifo"

# Journal records as "<path>" lines.
journal_paths() {
  "$PY" - "$J" <<'EOF'
import os, struct, sys
data = open(sys.argv[1], 'rb').read() if os.path.exists(sys.argv[1]) else b''
at = 0
while at + 5 <= len(data):
    size, _, n = struct.unpack_from('>HBH', data, at)
    print(data[at + 5:at + 5 + n].decode(errors='replace'))
    at += size + 2
EOF
}
announced() { [ "$(journal_paths | wc -l)" -ge "$1" ]; }

{ head -c $HALF "$TMP/in.pcap"; wait_until 120 test -e "$TMP/moved"; tail -c +$((HALF + 1)) "$TMP/in.pcap"; } \
  > "$TMP/fifo" &
feeder=$!
timeout -k 5 "$(scaled 180)" "$STOVIK" -i "$TMP/fifo" -o "$S" -p 4 -b 16 -u root -n 1 -m 1 -A "$TL" --notify-journal "$J" \
  > "$TMP/run.log" 2>&1 &
recorder=$!
check "a file is announced before the move" wait_until 120 announced 1
before=$(journal_paths | wc -l)
mv "$S" "$S.old" && mkdir "$S" && touch "$TMP/moved"
wait $feeder
wait $recorder
rc=$?
check "status 0 (got $rc)" [ $rc -eq 0 ]
check "all three files announced" [ "$(journal_paths | wc -l)" -eq 3 ]
check "one file announced before the move (got $before)" [ "$before" -eq 1 ]
later=$(journal_paths | tail -n +2)
check "the files begun after the move are announced in store.old" \
  bash -c "! grep -v '^$S.old/' <<< '$later'"
check "the last path announced holds the ring's file" [ -f "$(journal_paths | tail -n 1)" ]
check "the new store stays empty" [ -z "$(ls -A "$S")" ]
check "the move is said, with where the files go" grep -qF \
  "The storage directory $S was moved or renamed while recording: its files go on into the directory held, now $S.old," \
  "$TMP/run.log"
check "no link failed" bash -c "! grep -q 'Unable to create timeline links\|Left alone what a back link' '$TMP/run.log'"
check "the timeline gives every record of store.old once" every_record_once "$TL" "$S.old"
[ $fail -eq 0 ] || { journal_paths; grep -a "WARNING\|ERROR" "$TMP/run.log" | tail -n 12; }
exit $fail
