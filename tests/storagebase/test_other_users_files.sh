#!/bin/bash
# Files of another user at an output path, as the kernel's protected_fifos
# and protected_regular would judge them (whether or not they are on here):
# a FIFO, regular file, socket or device of uid 4242 in a sticky directory
# of a third user is refused by every program and option that writes one,
# root or not, with the reason said, and a reader of that user's FIFO gets
# nothing. The run's own FIFO there, and a FIFO of 4242 in a plain
# directory, are written into. A symbolic link of 4242 in the sticky
# directory, to a directory of its own holding its FIFO, is not followed
# (the kernel's protected_symlinks rule, which the programs apply where the
# kernel has it off); the same link of the run's user is. Then the
# recorder's burst log in a directory only root may write, with the drop of
# root held past the first burst.
set -u
source "$(dirname "$0")/common.sh" other_users_files --count 50
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to make another user's files"; exit 77; }
# Whom pkzextract and stovik become by default.
RUN_UID=$(id -u stovik 2>/dev/null || id -u nobody)
# The sticky directory belongs to a third user: a file of root (or of the
# run's user) there is the run's own, not the directory owner's.
mkdir -m 1777 "$TMP/sticky" && chown 4343:4343 "$TMP/sticky"
mkdir -m 0777 "$TMP/plain" "$TMP/reader"
mkdir -m 0755 "$TMP/theirs"
# Where the kernel's rule for links (fs.protected_symlinks) is on, it
# refuses another user's link in a sticky directory itself, and a program
# refused there says the kernel's words, not its own: the link rows run only
# where it is off. No test changes it for the machine. The programs' own
# rule, beneath the kernel's, is OutputByName.AnotherUsersLinkInAStickyDirectoryIsNotFollowed
# (storage/tests/util_test.cpp): it walks the path itself and never lets
# the kernel follow a link.
links=1
if [ "$(cat /proc/sys/fs/protected_symlinks 2>/dev/null || echo unknown)" != 0 ]; then
  links=0
  echo "SKIP links in the sticky directory: fs.protected_symlinks is on here (the programs' own rule: util_test)"
fi
have_mknod=0
mknod "$TMP/null" c 1 3 2>/dev/null && [ -c "$TMP/null" ] && have_mknod=1
rm -f "$TMP/null"

# The other user's reader: opened before the run starts, so that a writer's
# open never waits and a non-blocking one finds a reader; it counts what
# arrives until told the run is over.
cat >"$TMP/reader/read.py" <<'EOF'
import os, sys, time
fifo, ready, done, out = sys.argv[1:5]
fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
open(ready, "w").close()
got = 0
while True:
    over = os.path.exists(done)
    while True:
        try:
            b = os.read(fd, 65536)
        except BlockingIOError:
            break
        if not b:
            break
        got += len(b)
    if over:
        break
    time.sleep(0.02)
open(out, "w").write(str(got))
EOF
reader_pid=""
start_reader() {  # FIFO UID
  rm -f "$TMP/reader/ready" "$TMP/reader/done" "$TMP/reader/got"
  timeout -k 2 "$(scaled 60)" setpriv --reuid "$2" --regid "$2" --clear-groups \
    "$PY" "$TMP/reader/read.py" "$1" "$TMP/reader/ready" "$TMP/reader/done" "$TMP/reader/got" &
  reader_pid=$!
  wait_until 20 test -e "$TMP/reader/ready"
}
# GOT: the bytes the reader got, once the run is over. (Not in a subshell,
# which could not wait for the reader.)
stop_reader() {
  touch "$TMP/reader/done"
  wait "$reader_pid"
  GOT=$(cat "$TMP/reader/got" 2>/dev/null || echo "no count")
}

# Makes KIND at PATH for UID: fifo (0666), file (0666, "theirs"), socket, device.
make_node() {
  rm -f "$2"
  case $1 in
    fifo) mkfifo -m 666 "$2" ;;
    file) printf 'theirs\n' >"$2"; chmod 666 "$2" ;;
    socket) "$PY" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$2" ;;
    device) mknod -m 666 "$2" c 1 3 ;;
  esac
  chown "$3:$3" "$2"
}

BURSTS=(--uburst-detection --uburst-link-speed 1 --uburst-threshold 1 --uburst-win-size 1000)
# Every run is bounded (scaled to the load): a program that waited on a FIFO
# would fail the row.
lim() { timeout -k 5 "$(scaled 60)" "$@"; }
record() { rm -rf "$TMP/s"; lim "$STOVIK" -i "$TMP/mix.pcap" -o "$TMP/s" -p 4 -b 16 "$@"; }
# One program and option per row: how to run it onto path $1, who it runs
# as (R: the default user), its status and message when it refuses @.
STICKY="it belongs to another user in a sticky directory"
STICKY_LINK="it is reached through another user's symbolic link in a sticky directory"
run_pkzdecompress() { lim "$DEC" -i "$TMP/mix.pkz" -o "$1"; }
run_pkzindex() { lim "$IDX" -i "$TMP/mix.pcap" -o "$1"; }
run_pkzextract_root() { lim "$PKZX" -a "$TMP/mix.pcap" -u root -o "$1"; }
run_pkzextract_default() { lim "$PKZX" -a "$TMP/mix.pcap" -o "$1"; }
run_spikewatch() { lim "$SPW" -i "pcap:$TMP/gaps.pcap" -w 100 -l 10 -t 50 -p "$1"; }
run_trace_root() { record -u root --trace-log "$1"; }
run_trace_default() { record --trace-log "$1"; }
run_events_root() { record -u root -Q "$1"; }
run_events_default() { record -Q "$1"; }
run_bursts_root() { record -u root "${BURSTS[@]}" --uburst-log "$1"; }
run_bursts_default() { record "${BURSTS[@]}" --uburst-log "$1"; }
run_journal_root() { record -u root --notify-journal "$1"; }
run_journal_default() { record --notify-journal "$1"; }
ROWS=(
  "pkzdecompress      0 255 Unable to write @ [Operation not permitted: $STICKY]"
  "pkzindex           0 255 Unable to create index file @ [Operation not permitted: $STICKY]"
  "pkzextract_root    0 1   Unable to create file @ [Operation not permitted: $STICKY]"
  "pkzextract_default R 1   Unable to create file @ [Operation not permitted: $STICKY]"
  "spikewatch         0 255 Refusing the burst log @: $STICKY"
  "trace_root         0 255 Refusing trace file @: $STICKY"
  "trace_default      R 255 Refusing trace file @: $STICKY"
  "events_root        0 0   Unable to append event on file @ [Operation not permitted: $STICKY]"
  "events_default     R 0   Unable to append event on file @ [Operation not permitted: $STICKY]"
  "bursts_root        0 0   Error opening @, writing to stdout [$STICKY]"
  "bursts_default     R 0   Error opening @, writing to stdout [$STICKY]"
)
# Rows only for the links below: the journal is opened at the first file.
LINK_ROWS=(
  "journal_root       0 0   Failed to open notification journal @: Operation not permitted: $STICKY"
  "journal_default    R 0   Failed to open notification journal @: Operation not permitted: $STICKY"
)

for row in "${ROWS[@]}" "${LINK_ROWS[@]}"; do
  read -r prog who refused_rc message <<<"$row"
  [ "$who" = R ] && who=$RUN_UID
  run=run_$prog
  only_links=0
  for r in "${LINK_ROWS[@]}"; do [ "$r" = "$row" ] && only_links=1; done

  # Refused: every kind of file of the other user, nothing written.
  for kind in fifo file socket device; do
    [ $only_links = 1 ] && break
    [ $kind = device ] && [ $have_mknod = 0 ] && { echo "SKIP $prog, device: mknod is not permitted here"; continue; }
    P=$TMP/sticky/$prog.$kind
    before=$fail fail=0
    make_node $kind "$P" $THEY
    [ $kind = fifo ] && start_reader "$P" $THEY
    $run "$P" >"$TMP/out" 2>&1
    rc=$?
    check "$prog, another user's $kind in a sticky directory: status $refused_rc" [ $rc = "$refused_rc" ]
    check "$prog, another user's $kind: said" grep -qF "${message//@/$P}" "$TMP/out"
    [ $kind = fifo ] && stop_reader && check "$prog, another user's FIFO: its reader got nothing ($GOT)" [ "$GOT" = 0 ]
    [ $kind = file ] && check "$prog, another user's file: as it was" [ "$(cat "$P")" = theirs ]
    [ $kind = socket ] && check "$prog, another user's socket: still there" [ -S "$P" ]
    [ $kind = device ] && check "$prog, another user's device: still there" [ -c "$P" ]
    [ $fail = 0 ] || { echo "--- $prog $kind (status $rc):"; tail -n 5 "$TMP/out"; }
    fail=$((fail | before))
    rm -f "$P" "$P".*
  done

  # Allowed: the FIFO of the user the run is (own), and another user's FIFO
  # outside a sticky directory.
  for where in own plain; do
    [ $only_links = 1 ] && break
    if [ $where = own ]; then P=$TMP/sticky/$prog.own; owner=$who; else P=$TMP/plain/$prog.fifo; owner=$THEY; fi
    before=$fail fail=0
    make_node fifo "$P" "$owner"
    start_reader "$P" "$owner"
    $run "$P" >"$TMP/out" 2>&1
    rc=$?
    check "$prog, FIFO ($where): status 0" [ $rc = 0 ]
    stop_reader
    check "$prog, FIFO ($where): written into ($GOT bytes)" [ "$GOT" -gt 0 ] 2>/dev/null
    [ $fail = 0 ] || { echo "--- $prog $where (status $rc):"; tail -n 5 "$TMP/out"; }
    fail=$((fail | before))
    rm -f "$P"
  done

  # Through STICKY/results, a link to a directory of the other user that
  # holds its FIFO (0666, open to the run's user too): refused when the link
  # is the other user's, followed when it is the run's own.
  [ $links = 1 ] || continue
  for link_owner in $THEY "$who"; do
    D=$TMP/theirs/$prog.$link_owner L=$TMP/sticky/$prog.results
    P=$L/out.pcap
    before=$fail fail=0
    mkdir -m 755 "$D" && chown $THEY:$THEY "$D"
    make_node fifo "$D/out.pcap" $THEY
    ln -s "$D" "$L" && chown -h "$link_owner:$link_owner" "$L"
    start_reader "$D/out.pcap" $THEY
    $run "$P" >"$TMP/out" 2>&1
    rc=$?
    stop_reader
    if [ "$link_owner" = $THEY ]; then
      check "$prog, another user's link in a sticky directory: status $refused_rc" [ $rc = "$refused_rc" ]
      m=${message//$STICKY/$STICKY_LINK}
      check "$prog, another user's link: said" grep -qF "${m//@/$P}" "$TMP/out"
      check "$prog, another user's link: the FIFO's reader got nothing ($GOT)" [ "$GOT" = 0 ]
    else
      check "$prog, the run's own link: status 0" [ $rc = 0 ]
      check "$prog, the run's own link: followed, the FIFO written into ($GOT bytes)" [ "$GOT" -gt 0 ] 2>/dev/null
    fi
    [ $fail = 0 ] || { echo "--- $prog link of $link_owner (status $rc):"; tail -n 5 "$TMP/out"; }
    fail=$((fail | before))
    rm -rf "$L" "$D"
  done
done

# pkzextract's -N directory named through the other user's link: refused
# before a file is made behind it.
if [ $links = 1 ]; then
  D=$TMP/theirs/rotated L=$TMP/sticky/rotated
  mkdir -m 777 "$D" && chown $THEY:$THEY "$D"
  ln -s "$D" "$L" && chown -h $THEY:$THEY "$L"
  lim "$PKZX" -a "$TMP/mix.pcap" -u root -N 10 -o "$L" >"$TMP/out" 2>&1
  rc=$?
  check "pkzextract -N into another user's link in a sticky directory: status 1 ($rc)" [ $rc = 1 ]
  check "pkzextract -N into another user's link: said" \
    grep -qF "Unable to create directory $L. [Operation not permitted: $STICKY_LINK]" "$TMP/out"
  check "pkzextract -N into another user's link: nothing made behind it" [ -z "$(ls -A "$D")" ]
fi

# The burst log of a run that drops root, with an earlier log in a directory
# only root may write: opened by the user the recorder runs as (refused, the
# bursts on standard output, the earlier log left), never by root. The drop
# is held (gdb) until the capture thread has come to its first burst and
# waits for the drop or has opened the log, so a recorder that opened the
# log at its first burst would do so as root.
mkdir -m 755 "$TMP/rootdir"
echo earlier >"$TMP/rootdir/bursts.log"
rm -rf "$TMP/s"
timeout -k 5 "$(scaled 300)" "$PY" "$SRC/tests/storagebase/held_drop.py" "$STOVIK" -i "$TMP/mix.pcap" -o "$TMP/s" -p 4 \
  -b 16 "${BURSTS[@]}" --uburst-log "$TMP/rootdir/bursts.log" >"$TMP/out" 2>&1
rc=$?
if [ $rc = 77 ]; then
  echo "SKIP burst log in root's directory: $(grep held_drop: "$TMP/out")"
else
  check "burst log in root's directory, drop held: status 0" [ $rc = 0 ]
  check "burst log in root's directory: refused as the run's user" \
    grep -qxF "Error opening $TMP/rootdir/bursts.log, writing to stdout [Permission denied]" "$TMP/out"
  check "burst log in root's directory: the bursts on standard output" grep -q "^Start" "$TMP/out"
  check "burst log in root's directory: the earlier log left" [ "$(cat "$TMP/rootdir/bursts.log")" = earlier ]
  check "burst log in root's directory: nothing moved aside" [ ! -e "$TMP/rootdir/bursts.log.1" ]
  [ $fail = 0 ] || { ls "$TMP/rootdir"; grep -i "burst log\|held_drop" "$TMP/out" | head -3; }
fi
exit $fail
