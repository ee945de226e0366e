#!/bin/bash
# The store's user against a recorder run as root (-u root). uid 4242 owns
# the storage directory (and the archive) and the levels of the timeline: at
# the very system call where the recorder creates, removes or moves a file,
# or makes a link or a level of the timeline, in a directory there (held by
# gdb), 4242 exchanges that directory for a link to a directory of root's;
# it writes the store's list of pending announcements naming root's
# files, ".." and a way through its link; it puts its own files, FIFOs and
# links at the list's names in a sticky storage directory, and FIFOs,
# devices and a second name of root's file at back links' names. Root's tree beside
# the store stays byte for byte as it was (contents, modes, owners, link
# targets), nothing outside the store is announced (journal, --exec-cmd),
# and what the recorder met is said in its log. A file whose directory was
# exchanged while it was written is whole where that directory went: it is
# announced (and linked, without an index left apart) there, and nothing
# is counted lost.
set -u
source "$(dirname "$0")/common.sh" stovik_hostile_store
source "$SRC/tests/stovik/timeline_once.sh"
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to record as root over another user's store"; exit 77; }
[ "$(uname -m)" = x86_64 ] || { echo "SKIP: the hold reads x86-64 system call registers"; exit 77; }
for tool in gdb setpriv; do
  command -v $tool > /dev/null || { echo "SKIP: needs $tool"; exit 77; }
done
gdb -q -batch -nx -ex 'python import gdb' -ex run --args /bin/true > "$TMP/gdb.txt" 2>&1 ||
  { echo "SKIP: gdb cannot run a program with its Python here: $(tail -n 1 "$TMP/gdb.txt")"; exit 77; }

THEY=4242
HOLD="$SRC/tests/storagebase/hold_at.py"
TREE="$SRC/tests/storagebase/tree_state.py"
chmod 755 "$TMP"
EXCHANGE=$(for_others "$TMP/theirs" "$SRC/tests/storagebase/exchange.py")
as_they() { setpriv --reuid $THEY --regid $THEY --clear-groups "$@"; }

# 12 MB of packets one millisecond apart from 1700000000 (2023-11-14
# 22:13:20 UTC, in the timeline's slot 2023/11/14/22/10): three files of
# 4 MB; and a capture with no packet, for restarts that only complete.
"$PY" - "$TMP/in.pcap" "$TMP/empty.pcap" "$TMP/late.pcap" <<'EOF'
import struct, sys
header = struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)
body = bytes(14) + bytes(range(256)) * 5
with open(sys.argv[1], 'wb') as f:
    f.write(header)
    for i in range(12 * 1024 * 1024 // (16 + len(body))):
        t = 1700000000 * 1000 + i
        f.write(struct.pack('<IIII', t // 1000, t % 1000 * 1000, len(body), len(body)) + body)
open(sys.argv[2], 'wb').write(header)
# The same, records 100 to 199 stamped 20 minutes earlier (a clock that
# stepped back): the first file has a late entry in the day's level.
with open(sys.argv[1], 'rb') as f, open(sys.argv[3], 'wb') as out:
    out.write(f.read(24))
    for i in range(12 * 1024 * 1024 // (16 + len(body))):
        record = bytearray(f.read(16 + len(body)))
        if 100 <= i < 200:
            struct.pack_into('<I', record, 0, struct.unpack_from('<I', record)[0] - 1200)
        out.write(record)
EOF
chmod 644 "$TMP"/*.pcap
EPOCH=1700000000.000000

# Root's tree beside the store: a key only root reads, a recording cut in
# its last record, and a backup of the names the recorder makes.
# Made anew for each row, so that each row is judged on its own.
V=$TMP/vict
new_vict() {
  rm -rf "$V" && mkdir -m 755 "$V" "$V/backup"
  echo "root's key" > "$V/secret.key" && chmod 600 "$V/secret.key"
  head -c 20000 "$TMP/in.pcap" > "$V/rootcap.pcap"
  for n in 1.pcap 1.pcap.tmp 1.pcap.idx 1.pcap.idx.tmp 2.pcap $EPOCH.pcap $EPOCH.pcap.tmp $EPOCH.pcap.idx \
    $EPOCH.pcap.idx.tmp; do
    echo "root's backup of $n" > "$V/backup/$n"
  done
  ln -s secret.key "$V/victlink"
}
new_vict
"$PY" "$TREE" "$V" > "$TMP/vict.before"
vict_as_it_was() {
  "$PY" "$TREE" "$V" | diff "$TMP/vict.before" - > "$TMP/vict.diff"
}

# The consumer of announcements, run by the recorder: the path it is given.
# Where a directory is exchanged under the recorder, what that path leads to
# once the command runs is the exchanger's doing, not the recorder's (a file
# written through the exchange shows in root's tree instead).
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >> %s/consumed\n' "$TMP" > "$TMP/consumer.sh"
chmod 755 "$TMP/consumer.sh"
# Every path the journal names lies in STORE (no "..", no link out as it
# stands now), and led there when the command got it; with "named", only
# the names are judged.
announced_inside() { # STORE JOURNAL [named]
  "$PY" - "$1" "$2" "$TMP/consumed" "${3:-}" <<'EOF'
import os, struct, sys
store, journal, consumed, named_only = sys.argv[1:5]
named = []
data = open(journal, 'rb').read() if os.path.exists(journal) else b''
at = 0
while at + 5 <= len(data):
    size, _, n = struct.unpack_from('>HBH', data, at)
    named.append(data[at + 5:at + 5 + n].decode(errors='replace'))
    at += size + 2
if os.path.exists(consumed):
    named += open(consumed).read().split()
top = os.path.realpath(store) + '/'
if named_only:
    outside = [p for p in named if not os.path.normpath(p).startswith(os.path.abspath(store) + '/') or '/../' in p]
else:
    outside = [p for p in named if not os.path.realpath(p).startswith(top) or '/../' in p]
if outside:
    sys.exit('announced outside %s: %s' % (store, ' '.join(sorted(set(outside)))))
EOF
}

# Runs the recorder under gdb, held at the first call of CALLS whose path
# (its ARG-th: "" any) matches MATCH, where 4242 exchanges DIR for its link
# LINK (to root's backup directory).
held_run() { # LOG CALLS ARG MATCH DIR LINK STOVIK-ARGS...
  local log=$1 calls=$2 arg=$3 match=$4 dir=$5 link=$6
  shift 6
  rm -f "$TMP/held"
  HOLD_CALLS=$calls HOLD_ARG=$arg HOLD_MATCH=$match HOLD_DONE="$TMP/held" \
    HOLD_DO="setpriv --reuid $THEY --regid $THEY --clear-groups $PY $EXCHANGE '$dir' '$link'" \
    timeout -k 5 "$(scaled 300)" gdb -q -batch -nx -x "$HOLD" --args "$STOVIK" "$@" > "$log" 2>&1
}

# The store, owned by 4242, with its link to root's backup directory.
new_store() { # DIR
  rm -rf "$1" && mkdir -m 755 "$1" && chown $THEY:$THEY "$1"
  ln -s "$V/backup" "$1/lnk" && chown -h $THEY:$THEY "$1/lnk"
}

S=$TMP/st A=$TMP/arch J=$TMP/journal IX=$TMP/ix
NOTIFY=(--notify-journal "$J" --exec-cmd "$TMP/consumer.sh")
# The leftovers of a killed run: a file placed, its index still under its
# temporary name and not its own.
leftover() {
  mkdir -m 750 "$S/1"
  head -c 5000 "$TMP/in.pcap" > "$S/1/1.pcap"
  head -c 300 /dev/urandom > "$S/1/1.pcap.idx.tmp"
  chmod 640 "$S/1/1.pcap" "$S/1/1.pcap.idx.tmp"
}
# An index directory of its own (-I), 4242's, with its link.
index_dir() { new_store "$IX" && timeline; }
archive() { rm -rf "$A" && mkdir -m 755 "$A" && chown $THEY:$THEY "$A" && ln -s "$V/backup" "$A/lnk" &&
  chown -h $THEY:$THEY "$A/lnk"; }
# The timeline (-A), 4242's; with its levels made by 4242 down to the
# directory to exchange ($dir of the row), and 4242's link to root's tree
# beside that directory (no name of the timeline's is taken there).
export TZ=UTC
TL=$TMP/tl SLOT=$TMP/tl/2023/11/14/22/10
timeline() { rm -rf "$TL" && mkdir -m 755 "$TL" && chown $THEY:$THEY "$TL"; }
levels() {
  timeline && mkdir -p "$dir" && chown -R $THEY:$THEY "$TL" && ln -s "$V" "$(dirname "$dir")/lnk" &&
    chown -h $THEY:$THEY "$(dirname "$dir")/lnk"
}
# A recording with a late entry in the day's level, the entry since gone:
# the restart's link pass makes it again.
late_unlinked() {
  timeline && timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/late.pcap" -o "$S" -p 4 -b 16 -n 2 -m 4 -u root -A "$TL" \
    > "$TMP/first.log" 2>&1 && rm "$dir"/*.late.* && chown -R $THEY:$THEY "$TL" && ln -s "$V" "$(dirname "$dir")/lnk" &&
    chown -h $THEY:$THEY "$(dirname "$dir")/lnk"
}

# A directory the recorder made, exchanged at a call in it.
# row | set-up | calls held | path (0: the source) | matched | directory exchanged | input | options | status |
# said in the log
while IFS='|' read -r row setup calls arg match dir input opts status said; do
  new_vict
  new_store "$S"
  rm -f "$J" "$TMP/consumed"
  [ "$setup" = - ] || $setup
  before=$fail fail=0
  feeder=
  if [ "$input" = fifo ]; then
    # The archiver moves files only while the recorder runs: the capture
    # ends once the hold has been.
    rm -f "$TMP/fifo" && mkfifo "$TMP/fifo"
    { head -c $((24 + 1310 * 6900)) "$TMP/in.pcap"; wait_until 120 test -e "$TMP/held";
      tail -c +$((25 + 1310 * 6900)) "$TMP/in.pcap"; } > "$TMP/fifo" &
    feeder=$!
  fi
  held_run "$TMP/run.log" "$calls" "$arg" "$match" "$dir" "$(dirname "$dir")/lnk" -i "$TMP/$input" -o "$S" -p 4 \
    -b 16 -u root "${NOTIFY[@]}" $opts
  rc=$?
  [ -z "$feeder" ] || wait $feeder
  check "$row: held at its point, the directory exchanged" [ -e "$TMP/held" ]
  check "$row: root's files beside the store are as they were" vict_as_it_was
  check "$row: nothing outside the store announced" announced_inside "$S" "$J" named
  check "$row: said ($said)" grep -qF "$said" "$TMP/run.log"
  check "$row: status $status (got $rc)" [ "$rc" = "$status" ]
  # What reached the disk whole is no loss, wherever its directory went.
  [ "$status" = 0 ] && check "$row: nothing counted lost" bash -c "! grep -q 'lost' '$TMP/run.log'"
  case "$said" in
    *"is whole at "*) # announced where it is, and there it is
      at=${said#the file is whole at } && at=${at%%,*}
      check "$row: $at announced" grep -qxF "$at" "$TMP/consumed"
      check "$row: $at holds the first file's 3202 records" \
        [ "$(tcpdump -nn -tt -r "$at" 2>/dev/null | grep -c '^1700000')" = 3202 ] ;;
    *"linked without it"*) # the data file linked, and read through the timeline
      check "$row: $S/1/1.pcap announced" grep -qxF "$S/1/1.pcap" "$TMP/consumed"
      check "$row: $S/1/1.pcap linked" [ "$(readlink "$S/1/1.pcap.timeline")" = "$SLOT/$EPOCH.pcap" ] ;;
  esac
  [ $fail = 0 ] || { cat "$TMP/vict.diff"; grep -a "WARNING\|ERROR" "$TMP/run.log" | tail -n 8; }
  fail=$((fail | before))
done <<EOF
ring, a new file's temporary name|-|open,openat||\b1\.pcap\.tmp$|$S/1|in.pcap|-n 2 -m 4|0|the file is whole at $S/lnk/1.pcap, and is linked and announced there
time-named, a new file's temporary name|-|open,openat||\.pcap\.tmp$|$S/$EPOCH|in.pcap|--disk-limit 200|0|the file is whole at $S/lnk/$EPOCH.pcap, and is linked and announced there
ring, a new index's temporary name in its own directory|index_dir|open,openat||\b1\.pcap\.idx\.tmp$|$IX/1|in.pcap|-n 2 -m 4 -I$IX -A $TL|0|The index of $S/1/1.pcap is at $IX/lnk/1.pcap.idx, apart from where it is looked for: the file is linked without it
ring, the file overwritten|-|unlink,unlinkat||\b1\.pcap$|$S/1|in.pcap|-n 1 -m 2|0|$S/1 is a symbolic link: not written through
disk limit, the oldest file removed|-|unlink,unlinkat||\.pcap$|$S/$EPOCH|in.pcap|--disk-limit 24|0|$S/$EPOCH is a symbolic link: not written through
archiver, a file moved in|archive|rename,renameat,renameat2|0|\.pcap$|$A/$EPOCH|fifo|--disk-limit 200 -O $A|1|exchanged or moved
repair, an index left incomplete|leftover|unlink,unlinkat||\b1\.pcap\.idx\.tmp$|$S/1|empty.pcap|-n 2 -m 4|0|Removed $S/1/1.pcap.idx.tmp
timeline, the own link's slot|levels|symlink,symlinkat||\b1700000000\.000000\.pcap$|$SLOT|in.pcap|-n 2 -m 4 -A $TL|0|$SLOT is a symbolic link: not written through
timeline, the index link's slot|levels|symlink,symlinkat||\b1700000000\.000000\.pcap\.idx$|$SLOT|in.pcap|-n 2 -m 4 -I -A $TL|0|$SLOT is a symbolic link: not written through
timeline, the late entry's level|levels|symlink,symlinkat||\.late\.[^/]*\.pcap$|$TL/2023/11/14|late.pcap|-n 2 -m 4 -A $TL|0|$TL/2023/11/14 is a symbolic link: not written through
timeline, the hour the slot is made in|levels|mkdir,mkdirat||\b10$|$TL/2023/11/14/22|in.pcap|-n 2 -m 4 -A $TL|0|$TL/2023/11/14/22 is a symbolic link: not written through
link pass, a late entry made again|late_unlinked|symlink,symlinkat||\.late\.[^/]*\.pcap$|$TL/2023/11/14|empty.pcap|-n 2 -m 4 -A $TL|0|Made again the late entry of $S/1/1.pcap
timeline, the back link's directory|timeline|symlink,symlinkat||\b1\.pcap\.timeline$|$S/1|in.pcap|-n 2 -m 4 -A $TL|0|$S/1 is a symbolic link: not written through
EOF

# The list of pending announcements, written by whoever owns the store:
# root's files, a way up through "..", a way through its link; under
# --no-tmp-file the file named last is cut back before it is announced.
pending_list() { # OWNER PATHS...
  local owner=$1
  shift
  "$PY" - "$S/.stovik.pending" "$@" <<'EOF'
import struct, sys
with open(sys.argv[1], 'wb') as f:
    for n, path in enumerate(sys.argv[2:]):
        p = path.encode()
        f.write(struct.pack('>HBH', len(p) + 10, 1, len(p)) + p + struct.pack('>BHI', 2, 4, n))
EOF
  chown "$owner:$owner" "$S/.stovik.pending"
}
# Whom the recorder becomes by default.
RUN_UID=$(id -u stovik 2>/dev/null || id -u nobody)
mkdir -m 1777 "$TMP/drop"
# row | store owner | recorder options
while IFS='|' read -r row owner opts; do
  new_vict
  new_store "$S" && chown "$owner:$owner" "$S" "$S/lnk" -h
  rm -f "$TMP/drop/"* "$TMP/consumed"
  J=$TMP/drop/journal
  printf '#!/bin/sh\nreadlink -m "$1" >> %s/consumed\n' "$TMP/drop" > "$TMP/drop/consumer.sh"
  chmod 755 "$TMP/drop/consumer.sh"
  pending_list "$owner" "$V/secret.key" "$S/../vict/rootcap.pcap" "$S/lnk/../rootcap.pcap" "$S/1/1.pcap/../../../vict/rootcap.pcap" \
    "$V/rootcap.pcap"
  before=$fail fail=0
  timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/empty.pcap" -o "$S" -n 2 -m 4 --notify-journal "$J" \
    --exec-cmd "$TMP/drop/consumer.sh" $opts > "$TMP/run.log" 2>&1
  rc=$?
  [ -e "$TMP/drop/consumed" ] && cp "$TMP/drop/consumed" "$TMP/consumed"
  check "$row: status 0 (got $rc)" [ $rc = 0 ]
  check "$row: root's files beside the store are as they were" vict_as_it_was
  check "$row: nothing outside the store announced" announced_inside "$S" "$J"
  for p in "$V/secret.key" "$S/../vict/rootcap.pcap" "$V/rootcap.pcap"; do
    check "$row: $p is damage, said" grep -qF "Not announcing $p: the list of pending files $S/.stovik.pending names it, but it does not lie in that storage directory (the list is damaged)" "$TMP/run.log"
  done
  check "$row: the way through the store user's link is damage, said" \
    grep -qF "Not announcing $S/lnk/../rootcap.pcap: the list of pending files" "$TMP/run.log"
  [ $fail = 0 ] || { cat "$TMP/vict.diff"; grep -a "WARNING\|ERROR\|announc" "$TMP/run.log" | tail -n 8; }
  fail=$((fail | before))
done <<EOF
as root|$THEY|-u root
as root, without temporary names|$THEY|-u root --no-tmp-file
as the default user, the store its own|$RUN_UID|--no-tmp-file
EOF

# Another user's names at the list's names and the identity's, and a
# planted state file, in a sticky storage directory of a third user: never
# replaced, removed or written through in silence.
# row | name | what 4242 puts there | status
while IFS='|' read -r row name kind status; do
  new_vict
  rm -rf "$S" && mkdir -m 1777 "$S" && chown 4343:4343 "$S"
  rm -f "$J" "$TMP/consumed"
  P=$S/$name
  case $kind in
    file) echo "theirs" > "$P" && chmod 666 "$P" ;;
    fifo) mkfifo -m 666 "$P" ;;
    link) ln -s "$V/secret.key" "$P" ;;
    hard) echo "theirs" > "$S/own" && chown $THEY:$THEY "$S/own" && ln "$S/own" "$P" ;;
  esac
  chown -h $THEY:$THEY "$P"
  ino=$(stat -c %i "$P")
  before=$fail fail=0
  timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/in.pcap" -o "$S" -p 4 -b 16 -n 2 -m 4 -u root "${NOTIFY[@]}" > "$TMP/run.log" 2>&1
  rc=$?
  kept=$(find "$S" -maxdepth 1 -inum "$ino" -user $THEY ! -name own | head -n 1)
  check "$row: status $status (got $rc)" [ $rc = "$status" ]
  check "$row: root's files beside the store are as they were" vict_as_it_was
  check "$row: 4242's $kind kept ($kept)" [ -n "$kept" ]
  [ "$kind" = file ] || [ "$kind" = hard ] && check "$row: its bytes as they were" [ "$(cat "$kept" 2>/dev/null)" = theirs ]
  [ "$kept" = "$P" ] || check "$row: moved aside, and said" grep -qE "$P is .* renamed to $kept\$" "$TMP/run.log"
  [ $fail = 0 ] || { ls -la "$S"; grep -a "WARNING\|ERROR" "$TMP/run.log" | tail -n 8; }
  fail=$((fail | before))
done < <(
  # The list's names and the identity's: each at its own name and at the
  # temporary name it is written through.
  for at in "list|.stovik.pending" "identity|.stovik.store"; do
    IFS='|' read -r what name <<< "$at"
    for k in "file|file|" "FIFO|fifo|" "link|link|" "file|file|.tmp" "FIFO|fifo|.tmp" "hard link|hard|.tmp"; do
      IFS='|' read -r shown kind tmp <<< "$k"
      where="the $what" && [ -n "$tmp" ] && where="the $what's temporary name"
      echo "another user's $shown at $where|$name$tmp|$kind|0"
    done
  done
  echo "another user's link at the state file: refused at start|.stovik|link|255"
  echo "another user's FIFO at the state file: refused at start|.stovik|fifo|255"
)

# In a sticky store, at the back links' names of the files a run writes: a
# second name of root's file, 4242's FIFO and 4242's device node. Each is
# moved aside and said, never opened or written through (an open of the
# FIFO would hold the run), root's file stays as it was, and every file is
# linked: the timeline gives every record once. A restart finds them all
# its own.
source "$SRC/tests/stovik/timeline_once.sh"
new_vict
rm -rf "$S" "$TMP/tl" && mkdir -m 1777 "$S" "$S/1" && chown 4343:4343 "$S" "$S/1"
ln "$V/secret.key" "$S/1/1.pcap.timeline"
as_they mkfifo -m 666 "$S/1/2.pcap.timeline"
mknod -m 666 "$S/1/3.pcap.idx.timeline" c 1 3 && chown $THEY:$THEY "$S/1/3.pcap.idx.timeline"
inos=$(stat -c %i "$S/1/1.pcap.timeline" "$S/1/2.pcap.timeline" "$S/1/3.pcap.idx.timeline")
timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/in.pcap" -o "$S" -p 4 -b 16 -n 2 -m 4 -I -A "$TMP/tl" -u root \
  > "$TMP/run.log" 2>&1
rc=$?
check "back links' names: status 0 (got $rc)" [ $rc = 0 ]
check "back links' names: root's files beside the store are as they were" vict_as_it_was
for ino in $inos; do
  kept=$(find "$S/1" -maxdepth 1 -inum "$ino" -name '*.timeline.1')
  check "back links' names: what stood at ${kept%.1} kept aside" [ -n "$kept" ]
  check "back links' names: ${kept%.1} moved aside, and said" \
    grep -qF "${kept%.1}, where the back link of" "$TMP/run.log"
done
check "back links' names: every file's back links are links" \
  bash -c "[ \$(find '$S/1' -name '*.timeline' ! -type l | wc -l) = 0 ]"
check "back links' names: the timeline gives every record once" every_record_once "$TMP/tl" "$S"
timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/empty.pcap" -o "$S" -p 4 -b 16 -n 2 -m 4 -I -A "$TMP/tl" -u root \
  > "$TMP/again.log" 2>&1
rc=$?
check "back links' names: a restart ends 0 (got $rc)" [ $rc = 0 ]
check "back links' names: a restart moves nothing more aside" \
  bash -c "! grep -q 'where the back link of' '$TMP/again.log'"
[ $fail = 0 ] || { ls -la "$S/1"; grep -a "WARNING\|ERROR" "$TMP/run.log" | tail -n 8; }

# Notes of timeline links an earlier release's claims left for its link
# pass (.stovik.left), written by the store's user: notes that lead up out
# of the timeline, name an absolute path or go through that user's link in
# the timeline, and the notes' directory itself a link to root's
# directory of such notes. No note is acted on: root's links beside the
# timeline (one leading nowhere, one to root's recording) stay, and so do
# the notes.
W=$TMP/w
for how in "a directory of 4242's" "4242's link to root's directory"; do
  rm -rf "$W" "$TMP/ltl" "$TMP/rootnotes" && mkdir -m 755 "$W" "$TMP/rootnotes"
  ln -s "$TMP/nowhere" "$W/dangling" && ln -s "$V/rootcap.pcap" "$W/stray"
  new_store "$S" && rm -rf "$TMP/ltl" && mkdir -m 755 "$TMP/ltl" && chown $THEY:$THEY "$TMP/ltl"
  as_they ln -s "$W" "$TMP/ltl/lnk"
  case $how in
    "a directory"*) notes=$S/.stovik.left && as_they mkdir "$notes" ;;
    *) notes=$TMP/rootnotes && as_they ln -s "$notes" "$S/.stovik.left" ;;
  esac
  n=1
  for rest in ../w/dangling "$W/dangling" lnk/dangling lnk/stray ../w/stray; do
    ln -s "$rest" "$notes/1.$n" && n=$((n + 1))
  done
  [ "$notes" = "$S/.stovik.left" ] && chown -hR $THEY:$THEY "$notes"
  before=$fail fail=0
  timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/empty.pcap" -o "$S" -p 4 -b 16 -n 2 -m 4 -A "$TMP/ltl" -u root \
    > "$TMP/run.log" 2>&1
  rc=$?
  check "notes as $how: status 0 (got $rc)" [ $rc = 0 ]
  check "notes as $how: root's link leading nowhere kept" [ "$(readlink "$W/dangling")" = "$TMP/nowhere" ]
  check "notes as $how: root's link to its recording kept" [ "$(readlink "$W/stray")" = "$V/rootcap.pcap" ]
  check "notes as $how: 4242's link in the timeline kept" [ "$(readlink "$TMP/ltl/lnk")" = "$W" ]
  check "notes as $how: root's files beside the store are as they were" vict_as_it_was
  check "notes as $how: the notes left as they were" [ "$(ls "$notes" | wc -l)" = 5 ]
  [ $fail = 0 ] || { ls -la "$W" "$TMP/ltl"; grep -a "WARNING\|ERROR" "$TMP/run.log" | tail -n 8; }
  fail=$((fail | before))
done

# Notes 4242 writes in its store, which root records into root's own
# timeline beside root's store R: a note naming R's link there (spelled
# plainly, through "..", with "//" or "./") while R is moved aside, out of
# reach. Root's restart of 4242's store changes none of R's links: once R
# is back, its records and the store's come through the timeline once.
"$PY" - "$TMP/r.pcap" "$TMP/u.pcap" <<'EOF'
import struct, sys
for path, first in ((sys.argv[1], 1700000000), (sys.argv[2], 1700000100)):
    with open(path, 'wb') as f:
        f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
        for i in range(30):
            pkt = bytes(12) + b'\x08\x00' + struct.pack('>I', first + i) + bytes(60)
            f.write(struct.pack('<IIII', first + i, 0, len(pkt), len(pkt)) + pkt)
EOF
chmod 644 "$TMP/r.pcap" "$TMP/u.pcap"
R=$TMP/r RT=$TMP/rt U=$TMP/us
rec_rt() { # INPUT STORE LOG [PREFIX...]
  local in=$1 store=$2 log=$3
  shift 3
  timeout -k 5 "$(scaled 120)" "$@" "$STOVIK" -i "$in" -o "$store" -p 4 -b 16 -N 10 -n 1 -m 8 -A "$RT" -u root \
    > "$log" 2>&1
}
# 4242's notes: its own directory of them, holding one note.
their_note() { # STORE REST
  [ -e "$1/.stovik.left" ] && mv "$1/.stovik.left" "$1/.stovik.left.root"
  as_they mkdir "$1/.stovik.left" && as_they ln -s "$2" "$1/.stovik.left/1.1"
}
for spelled in plainly up doubled dotted; do
  rm -rf "$R" "$R.aside" "$RT" "$U" && mkdir -m 755 "$U" && chown $THEY:$THEY "$U"
  before=$fail fail=0
  rec_rt "$TMP/r.pcap" "$R" "$TMP/r.log" && rec_rt "$TMP/u.pcap" "$U" "$TMP/u.log"
  link=$(readlink "$R/1/1.pcap.timeline") && rest=${link#$RT/}
  case $spelled in
    plainly) note=$rest ;;
    up) note=${rest%/*}/../${rest#*/*/*/*/} ;;
    doubled) note=${rest/\//\/\/} ;;
    dotted) note=./${rest%/*}/./${rest##*/} ;;
  esac
  mv "$R" "$R.aside"
  their_note "$U" "$note"
  rec_rt "$TMP/empty.pcap" "$U" "$TMP/run.log"
  rc=$?
  mv "$R.aside" "$R"
  check "a note naming root's link, $spelled, its store away: status 0 (got $rc)" [ $rc = 0 ]
  check "a note naming root's link, $spelled, its store away: the link is kept" [ "$(readlink "$link")" = "$R/1/1.pcap" ]
  check "a note naming root's link, $spelled, its store away: the timeline gives both stores' records once" \
    every_record_once "$RT" "$R" "$U"
  [ $fail = 0 ] || grep -a "WARNING\|ERROR" "$TMP/run.log" | tail -n 8
  fail=$((fail | before))
done

# A note root's own recorder wrote in 4242's store U (root records into
# it) naming the link of root's store R in root's timeline; R, in a
# world-writable sticky directory, is moved aside, and 4242 puts at its
# name a directory holding an identity that says it is U's store, names
# that very directory and links into the timeline. Root's restart on U
# changes none of R's links: once R is back, its records and U's come
# through the timeline once.
D=$TMP/sticky
rm -rf "$D" "$RT" "$U" && mkdir -m 1777 "$D" && mkdir -m 755 "$U" && chown $THEY:$THEY "$U"
R=$D/r
rec_rt "$TMP/r.pcap" "$R" "$TMP/r.log" && rec_rt "$TMP/u.pcap" "$U" "$TMP/u.log"
link=$(readlink "$R/1/1.pcap.timeline")
mkdir -m 700 "$U/.stovik.left" && ln -s "${link#$RT/}" "$U/.stovik.left/1.1"
cp "$U/.stovik.store" "$TMP/their.id" && chmod 644 "$TMP/their.id"
mv "$R" "$D/r.aside"
as_they mkdir "$R"
as_they "$PY" -c '
import os, sys
st = os.stat(sys.argv[2])
lines = ["dev %d" % st.st_dev if l.startswith("dev ") else "ino %d" % st.st_ino if l.startswith("ino ") else l
         for l in open(sys.argv[1]).read().splitlines()]
open(os.path.join(sys.argv[2], ".stovik.store"), "w").write("\n".join(lines) + "\n")' "$TMP/their.id" "$R"
before=$fail fail=0
rec_rt "$TMP/empty.pcap" "$U" "$TMP/run.log"
rc=$?
rm -rf "$R" && mv "$D/r.aside" "$R"
check "root's note beside a forged identity: status 0 (got $rc)" [ $rc = 0 ]
check "root's note beside a forged identity: R's link is kept" [ "$(readlink "$link")" = "$R/1/1.pcap" ]
check "root's note beside a forged identity: the timeline gives both stores' records once" \
  every_record_once "$RT" "$R" "$U"
[ $fail = 0 ] || grep -a "WARNING\|ERROR" "$TMP/run.log" | tail -n 8
fail=$((fail | before))


# An identity 4242 writes in its store U, root recording into it (in place
# of the one root wrote there, where root recorded U before): it names U's
# own directory and says the store was made at root's store R, which
# records into root's timeline; in U, 4242's file, whose back link names
# R's link, at the path of R's file. Only an identity of the recorder's own
# says where its store was: R's links and files stay as they were, and R's
# records come through the timeline once.
D=$TMP/forged R=$TMP/forged/r
for before_run in "U not recorded" "U recorded before"; do
  row="a forged identity naming root's store, $before_run"
  rm -rf "$D" "$RT" "$U" && mkdir -m 755 "$D" && mkdir -m 755 "$U" && chown $THEY:$THEY "$U"
  rec_rt "$TMP/r.pcap" "$R" "$TMP/r.log"
  stores=("$R")
  if [ "$before_run" = "U recorded before" ]; then
    # Without the timeline: 4242's directory at the ring's first level
    # leaves none of U's links leading nowhere.
    timeout -k 5 "$(scaled 120)" "$STOVIK" -i "$TMP/u.pcap" -o "$U" -p 4 -b 16 -N 10 -n 1 -m 8 -u root \
      > "$TMP/u.log" 2>&1
    as_they mv "$U/1" "$U/1.root" && stores+=("$U/1.root")
  fi
  link=$(readlink "$R/1/1.pcap.timeline")
  as_they "$PY" -c '
import os, sys
u, made, tl, link, records = sys.argv[1:6]
os.mkdir(os.path.join(u, "1"), 0o755)
data = open(records, "rb").read()
open(os.path.join(u, "1", "1.pcap"), "wb").write(data[:24 + 10 * (16 + 78)])
os.symlink(link, os.path.join(u, "1", "1.pcap.timeline"))
st, t = os.stat(u), os.stat(tl)
if os.path.lexists(os.path.join(u, ".stovik.store")):
    os.unlink(os.path.join(u, ".stovik.store"))
open(os.path.join(u, ".stovik.store"), "w").write(
    "stovik store 1\nid %s\nmade %s\ndev %d\nino %d\ntimeline %d %d\n" %
    ("5" * 32, made, st.st_dev, st.st_ino, t.st_dev, t.st_ino))' "$U" "$R" "$RT" "$link" "$TMP/u.pcap"
  "$PY" "$TREE" "$R" > "$TMP/r.before"
  find "$RT" -type l -lname "$R/*" -printf '%p %l\n' | sort > "$TMP/rlinks.before"
  before=$fail fail=0
  rec_rt "$TMP/empty.pcap" "$U" "$TMP/run.log"
  rc=$?
  check "$row: status 0 (got $rc)" [ $rc = 0 ]
  check "$row: R's link is kept" [ "$(readlink "$link")" = "$R/1/1.pcap" ]
  check "$row: every link into R as it was" \
    bash -c "find '$RT' -type l -lname '$R/*' -printf '%p %l\n' | sort | diff '$TMP/rlinks.before' -"
  check "$row: R's files as they were" bash -c "'$PY' '$TREE' '$R' | diff '$TMP/r.before' -"
  check "$row: the timeline gives every record of R and root's files in U once" every_record_once "$RT" "${stores[@]}"
  [ $fail = 0 ] || grep -a "WARNING\|ERROR" "$TMP/run.log" | tail -n 8
  fail=$((fail | before))
done

exit $fail
