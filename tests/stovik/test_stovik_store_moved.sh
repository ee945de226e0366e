#!/bin/bash
# A storage directory moved aside while the recorder writes into it (`mv
# store store.old; mkdir store`: an operator making room): the recorder goes
# on writing into the directory it holds, and announces, links and logs each
# later file where it is, in store.old. Every later path the journal names
# lies there, the new store stays empty, the
# ring's overwrites take the links made before the move along, the timeline
# gives every stored record once, and the log says where the files now go.
# A store moved with mv and restarted says its links were re-pointed; one
# moved to another file system while recording is said to have gone away.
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

# A store moved with mv on its volume and restarted there: its directory
# is the one its identity names, so the place it recorded is a place of its
# own; its links are re-pointed to where its files are now, and the log
# says that, not that it is a copy.
M=$TMP/mvstore TL2=$TMP/mvtl
head -c 24 "$TMP/in.pcap" > "$TMP/empty.pcap"
"$STOVIK" -i "$TMP/in.pcap" -o "$M" -p 4 -b 16 -u root -n 1 -m 4 -A "$TL2" > "$TMP/mv1.log" 2>&1
check "moved and restarted: the first run ends 0" [ $? -eq 0 ]
mv "$M" "$M.moved"
"$STOVIK" -i "$TMP/empty.pcap" -o "$M.moved" -p 4 -b 16 -u root -n 1 -m 4 -A "$TL2" > "$TMP/mv2.log" 2>&1
check "moved and restarted: the restart ends 0" [ $? -eq 0 ]
check "moved and restarted: says its links were re-pointed from where its files were" grep -qF \
  "Took over the timeline links of 3 files of $M.moved that led to a place the store was at before" "$TMP/mv2.log"
check "moved and restarted: says nothing of a copy" bash -c "! grep -q 'is a copy' '$TMP/mv2.log'"
check "moved and restarted: the timeline gives every record once" every_record_once "$TL2" "$M.moved"
[ $fail -eq 0 ] || grep -a "WARNING\|ERROR\|Relinked" "$TMP/mv2.log" | tail -n 12

# Moved while recording to where no path leads to it (seventeen levels of
# 255 bytes: no path of fewer than 4096 bytes): the log says once that its
# later files are neither announced nor linked, never that they are, and
# says at the end why the run ends 1.
rm -rf "$S" "$TMP/moved" "$J" "$TL"
{ head -c $HALF "$TMP/in.pcap"; wait_until 120 test -e "$TMP/moved"; tail -c +$((HALF + 1)) "$TMP/in.pcap"; } \
  > "$TMP/fifo" &
feeder=$!
timeout -k 5 "$(scaled 180)" "$STOVIK" -i "$TMP/fifo" -o "$S" -p 4 -b 16 -u root -n 1 -m 4 -A "$TL" --notify-journal "$J" \
  > "$TMP/deep.log" 2>&1 &
recorder=$!
check "out of view: a file is announced before the move" wait_until 120 announced 1
"$PY" - "$TMP" "$S" <<'EOF'
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
for k in range(17):
    name = "deep" if k == 0 else "d" * 255
    os.mkdir(name, dir_fd=fd)
    fd = os.open(name, os.O_RDONLY, dir_fd=fd)
os.rename(sys.argv[2], "store", dst_dir_fd=fd)
EOF
touch "$TMP/moved"
wait $feeder
wait $recorder
rc=$?
check "out of view: status 1 (got $rc)" [ $rc -eq 1 ]
check "out of view: only the file before the move is announced" [ "$(journal_paths | wc -l)" -eq 1 ]
check "out of view: says its files are neither announced nor linked" grep -qF \
  "The storage directory $S was moved while recording to where no path leads to it (out of this process's view): its files go on into the directory held, but are neither announced nor linked" \
  "$TMP/deep.log"
check "out of view: never says they are announced and linked" bash -c "! grep -qF 'announced and linked there' '$TMP/deep.log'"
check "out of view: says at the end why the run ends 1" grep -qF \
  "2 files of $S were written where no path of the storage leads to them (said above): they are neither announced nor linked into the timeline; the run ends with status 1" \
  "$TMP/deep.log"
[ $fail -eq 0 ] || grep -a "WARNING\|ERROR" "$TMP/deep.log" | tail -n 8
rm -rf "$TMP/deep"

# Moved to another file system while recording (mv copies the store there
# and removes it): the recorder says the storage directory went away, in
# every layout, and ends 1.
OTHER=/dev/shm
if [ ! -d "$OTHER" ] || [ ! -w "$OTHER" ] || [ "$(stat -c %d "$OTHER")" = "$(stat -c %d "$TMP")" ]; then
  echo "no other file system to move a store to ($OTHER is none here): the move across file systems is not tried"
  exit $fail
fi
while read -r layout; do
  name="moved to another file system ($layout)"
  dest=$(mktemp -d "$OTHER/stovik_moved_XXXX")
  rm -rf "$S" "$TMP/moved"
  { head -c $HALF "$TMP/in.pcap"; wait_until 120 test -e "$TMP/moved"; tail -c +$((HALF + 1)) "$TMP/in.pcap"; } \
    > "$TMP/fifo" 2>/dev/null &
  feeder=$!
  timeout -k 5 "$(scaled 180)" "$STOVIK" -i "$TMP/fifo" -o "$S" -p 4 -b 16 -u root $layout > "$TMP/fs.log" 2>&1 &
  recorder=$!
  check "$name: a file is written before the move" wait_until 120 bash -c "[ -n \"\$(find '$S' -name '*.pcap' 2>/dev/null)\" ]"
  mv "$S" "$dest/store" && touch "$TMP/moved"
  wait $recorder
  rc=$?
  wait $feeder 2>/dev/null
  check "$name: status 1 (got $rc)" [ $rc -eq 1 ]
  check "$name: says the storage directory went away" grep -qF \
    "The storage directory $S went away while recording (removed, or moved to another file system" "$TMP/fs.log"
  rm -rf "$dest"
  [ $fail -eq 0 ] || grep -a "WARNING\|ERROR" "$TMP/fs.log" | tail -n 8
done <<'EOF'
-n 1 -m 4
-n 0 -m 4
--disk-limit 100
EOF
# Copied to another file system, the old name made a link to the copy, and
# restarted there through that link (-o the link): its links, made at the
# old name, lead to its files through it, and stay; the ring writes over
# its files, whose links go with them. The timeline gives every record of
# the copy once, with status 0.
name="moved to another file system, reached through a link"
dest=$(mktemp -d "$OTHER/stovik_moved_XXXX")
C=$TMP/cstore TL3=$TMP/ctl
numbered_pcap "$TMP/first.pcap" 1000 1700000000 0
numbered_pcap "$TMP/then.pcap" 1500 1700001000 100
copts=(-p 4 -b 16 -u root -N 100 -n 1 -m 20 -A "$TL3")
timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/first.pcap" -o "$C" "${copts[@]}" > "$TMP/c1.log" 2>&1
check "$name: the first run ends 0" [ $? -eq 0 ]
cp -a "$C" "$dest/store" && rm -rf "$C" && ln -s "$dest/store" "$C"
check "$name: its links lead to its files through the link" every_record_once "$TL3" "$dest/store"
timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/then.pcap" -o "$C" "${copts[@]}" > "$TMP/c2.log" 2>&1
rc=$?
check "$name: the restart ends 0 (got $rc)" [ $rc -eq 0 ]
check "$name: no link removed but those of files written over" \
  bash -c "[ \$(find '$TL3' -type l | wc -l) = 20 ]"
check "$name: the timeline gives every record once" every_record_once "$TL3" "$dest/store"
[ $fail -eq 0 ] || { grep -a "WARNING\|ERROR" "$TMP/c2.log" | tail -n 12; find "$TL3" -type l -printf '%p %l\n' | sort; }
rm -rf "$dest"
exit $fail
