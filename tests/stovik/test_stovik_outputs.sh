#!/bin/bash
# What is already under a name the recorder writes is never written through
# nor lost: the partial file a killed run left under the temporary name of
# the restart's first file is kept, byte for byte; a symbolic link or a
# second hard link planted at a temporary name is moved aside, its target
# untouched, as root and as the default user; a stale empty file of ours just
# goes. The trace and event logs never append to a file with other hard links.
# The same for the other files it writes: a link or a second name at the
# journal of a numbered directory (-j) is moved aside likewise; the PID file
# (-P) is made new or replaces a stale one, anything else is refused with the
# reason and kept; a notification journal that is a link, a second name or no
# journal at all is refused at start and left as it is; an event log that is
# a FIFO never holds the recorder up, with or without a reader. A storage
# directory named as a link is followed; a link planted at a directory the
# recorder makes inside is moved aside.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}"
STOVIK="$BIN/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root: runs as root and as the default user"; exit 77; }
TMP=$(mktemp -d /tmp/stovik_outputs_$$_XXXX)
bg=""
trap '[ -n "$bg" ] && kill -9 $bg 2>/dev/null; rm -rf "$TMP"' EXIT
chmod 755 "$TMP"
source "$SRC/tests/lab/check.sh"

# 3000 packets from 1700000000.250000: one file, named after its first packet.
"$PY" "$SRC/tests/fixtures/mkonefile.py" "$TMP/in.pcap"
NAME=1700000000.250000.pcap
packets() { capinfos -c -M -T -r "$1" 2>/dev/null | awk -F'\t' 'NF > 1 {print $2; exit}'; }
sum() { sha256sum < "$1" | cut -d' ' -f1; }

# A victim file of the given owner, 7 bytes.
victim() { printf 'victim\n' > "$TMP/victim"; chown "$1" "$TMP/victim"; }

# case | user (root, or "default": no -u) | what lies at which name
while IFS='|' read -r name user planted; do
  S="$TMP/s" D="$TMP/s/1700000000.250000"
  rm -rf "$S"; mkdir -p "$D"
  owner=root; [ "$user" = default ] && owner=nobody
  victim "$owner"
  want_aside=""
  case "$planted" in
    partial) head -c 300000 /dev/urandom > "$D/$NAME.tmp"; want_aside="$D/$NAME.tmp.1" ;;
    empty) : > "$D/$NAME.tmp" ;;
    link) ln -s "$TMP/victim" "$D/$NAME.tmp"; want_aside="$D/$NAME.tmp.1" ;;
    hard-link) ln "$TMP/victim" "$D/$NAME.tmp"; want_aside="$D/$NAME.tmp.1" ;;
  esac
  [ -n "$want_aside" ] && before=$(sum "${want_aside%.1}")
  chown -hR "$owner" "$S"
  args=(-i "$TMP/in.pcap" -o "$S" -I -p 4 -b 16)
  [ "$user" = root ] && args+=(-u root)
  timeout 60 "$STOVIK" "${args[@]}" > "$TMP/log" 2>&1
  rc=$?
  check "$name: status 0 (got $rc)" [ "$rc" -eq 0 ]
  [ "$user" = default ] && check "$name: ran as nobody" grep -qF "changed user to nobody" "$TMP/log"
  check "$name: the victim is untouched" [ "$(cat "$TMP/victim")" = victim ]
  check "$name: the stored file is a regular file of 3000 packets" \
    bash -c "[ -f '$D/$NAME' ] && [ ! -L '$D/$NAME' ] && [ \"\$(capinfos -c -M -T -r '$D/$NAME' 2>/dev/null | awk -F'\t' 'NF > 1 {print \$2; exit}')\" = 3000 ]"
  check "$name: the index is a regular file" bash -c "[ -f '$D/$NAME.idx' ] && [ ! -L '$D/$NAME.idx' ]"
  if [ -n "$want_aside" ]; then
    check "$name: what was there is kept aside, the same" bash -c "[ -e '$want_aside' ] || [ -L '$want_aside' ]"
    [ -e "$want_aside" ] && check "$name: same bytes" [ "$(sum "$want_aside")" = "$before" ]
    check "$name: said in the log" grep -qF "${want_aside%.1} is " "$TMP/log"
    check "$name: renamed, said in the log" grep -qF "renamed to $want_aside" "$TMP/log"
  else
    check "$name: nothing kept aside" [ -z "$(find "$S" -name '*.tmp*')" ]
    check "$name: nothing said" bash -c "! grep -q 'renamed to' '$TMP/log'"
  fi
  [ $fail -eq 0 ] || { tail -n 20 "$TMP/log"; exit 1; }
done <<EOF
partial file of a killed run|root|partial
stale empty file|root|empty
symbolic link at the temporary name|root|link
hard link at the temporary name|root|hard-link
symbolic link at the temporary name, default user|default|link
partial file of a killed run, default user|default|partial
EOF

# Trace and event logs: a second name of someone else's file is neither
# appended to nor truncated.
victim root
ln "$TMP/victim" "$TMP/trace.log"
timeout 60 "$STOVIK" -i "$TMP/in.pcap" -o "$TMP/s2" -p 4 -b 16 -u root --trace-log "$TMP/trace.log" > "$TMP/log" 2>&1
rc=$?
check "trace log with other hard links: refused with 255 (got $rc)" [ "$rc" -eq 255 ]
check "trace log with other hard links: says why" grep -qF "Refusing trace file $TMP/trace.log: it has other hard links" "$TMP/log"
check "trace log with other hard links: untouched" [ "$(cat "$TMP/victim")" = victim ]
rm -f "$TMP/trace.log"
ln "$TMP/victim" "$TMP/events"
timeout 60 "$STOVIK" -i "$TMP/in.pcap" -o "$TMP/s3" -p 4 -b 16 -u root -Q "$TMP/events" > "$TMP/log" 2>&1
rc=$?
check "event log with other hard links: the run goes on (got $rc)" [ "$rc" -eq 0 ]
check "event log with other hard links: said once, with why" \
  [ "$(grep -cF "Unable to append event on file $TMP/events [has other hard links]" "$TMP/log")" -eq 1 ]
check "event log with other hard links: untouched" [ "$(cat "$TMP/victim")" = victim ]

# The journal of a numbered directory: what is planted at its name is moved
# aside, never written through nor truncated.
# case | user | planted
while IFS='|' read -r name user planted; do
  S="$TMP/j"
  rm -rf "$S"; mkdir -p "$S/1"
  owner=root; [ "$user" = default ] && owner=nobody
  victim "$owner"
  case "$planted" in
    link) ln -s "$TMP/victim" "$S/1/.journal" ;;
    hard-link) ln "$TMP/victim" "$S/1/.journal" ;;
  esac
  chown -hR "$owner" "$S"
  args=(-i "$TMP/in.pcap" -o "$S" -n 2 -m 100 -j -p 4 -b 16)
  [ "$user" = root ] && args+=(-u root)
  timeout 60 "$STOVIK" "${args[@]}" > "$TMP/log" 2>&1
  rc=$?
  check "journal, $name: status 0 (got $rc)" [ "$rc" -eq 0 ]
  check "journal, $name: the victim is untouched" [ "$(cat "$TMP/victim")" = victim ]
  check "journal, $name: what was there is kept aside" bash -c "[ -L '$S/1/.journal.1' ] || [ -f '$S/1/.journal.1' ]"
  check "journal, $name: said in the log" grep -qF "$S/1/.journal is a " "$TMP/log"
  check "journal, $name: a journal of its own names the file" \
    bash -c "[ -f '$S/1/.journal' ] && [ ! -L '$S/1/.journal' ] && grep -qF 'Creating dump file $S/1/1.pcap' '$S/1/.journal'"
  [ $fail -eq 0 ] || { tail -n 20 "$TMP/log"; exit 1; }
done <<EOF
symbolic link at the journal|root|link
hard link at the journal|root|hard-link
symbolic link at the journal, default user|default|link
EOF

# Directories: a storage directory named on the command line may be a link
# (followed, and said); a link planted at a directory the recorder makes
# inside (numbered or epoch directory) is moved aside, never followed.
# case | layout arguments | link at (under the storage, "" for -o itself) | where the file must be
while IFS='|' read -r name layout at want; do
  S="$TMP/d" V="$TMP/victim.d"
  rm -rf "$S" "$V" "$TMP/d.real"; mkdir -p "$V"
  if [ -z "$at" ]; then
    mkdir -p "$TMP/d.real"; ln -s "$TMP/d.real" "$S"
  else
    mkdir -p "$S"; ln -s "$V" "$S/$at"
  fi
  timeout 60 "$STOVIK" -i "$TMP/in.pcap" -o "$S" -I -p 4 -b 16 -u root $layout > "$TMP/log" 2>&1
  rc=$?
  check "$name: status 0 (got $rc)" [ "$rc" -eq 0 ]
  check "$name: nothing went into the link's target" [ -z "$(ls -A "$V")" ]
  check "$name: the file is where it belongs" bash -c "[ -f '$want' ] && [ ! -L '$(dirname "$want")' ]"
  if [ -z "$at" ]; then
    check "$name: said" grep -qF "$S is a symbolic link: using $TMP/d.real" "$TMP/log"
  else
    check "$name: the link moved aside, said" grep -qF "$S/$at is a symbolic link: not written through, renamed to $S/$at.1" "$TMP/log"
  fi
  [ $fail -eq 0 ] || { tail -n 20 "$TMP/log"; exit 1; }
done <<EOF
storage directory named as a link|--disk-limit 100||$TMP/d.real/1700000000.250000/$NAME
link at a numbered directory|-n 2 -m 100|1|$TMP/d/1/1.pcap
link at an epoch directory|--disk-limit 100|1700000000.250000|$TMP/d/1700000000.250000/$NAME
EOF

# A link planted in the store under an epoch directory's name is no stored
# directory: the disk limit never deletes what lies behind it.
S="$TMP/d" V="$TMP/victim.d"
rm -rf "$S" "$V"; mkdir -p "$S" "$V"
truncate -s 30M "$V/1600000000.000000.pcap"
ln -s "$V" "$S/1600000000.000000"
timeout 60 "$STOVIK" -i "$TMP/in.pcap" -o "$S" -I -p 4 -b 16 -u root --disk-limit 40 > "$TMP/log" 2>&1
rc=$?
check "epoch-named link under a disk limit: status 0 (got $rc)" [ "$rc" -eq 0 ]
check "epoch-named link under a disk limit: what lies behind it is kept" [ -f "$V/1600000000.000000.pcap" ]
check "epoch-named link under a disk limit: the link is left" [ -L "$S/1600000000.000000" ]
[ $fail -eq 0 ] || { tail -n 20 "$TMP/log"; exit 1; }

# PID file: a stale one (a number whose process is gone) is replaced and
# removed at exit; anything else is kept as it is, with the reason.
read -r pid_max < /proc/sys/kernel/pid_max
mkdir -m 1777 "$TMP/sticky"
# case | what is at the path | reason ("" for a file that is replaced)
while IFS='|' read -r name planted why; do
  P="$TMP/sticky/$name.pid"
  victim root
  case "$planted" in
    stale) echo "$pid_max" > "$P" ;;
    notes) echo keep > "$P" ;;
    running) echo 1 > "$P" ;;
    link) ln -s "$TMP/victim" "$P" ;;
    hard-link) ln "$TMP/victim" "$P" ;;
    other-user) echo "$pid_max" > "$P"; chown nobody "$P" ;;
  esac
  before=$(cat "$P" 2>/dev/null)
  timeout 60 "$STOVIK" -i "$TMP/in.pcap" -o "$TMP/p" -p 4 -b 16 -u root -P "$P" > "$TMP/log" 2>&1
  rc=$?
  check "PID file, $name: the run goes on (got $rc)" [ "$rc" -eq 0 ]
  check "PID file, $name: the victim is untouched" [ "$(cat "$TMP/victim")" = victim ]
  if [ -z "$why" ]; then
    check "PID file, $name: no complaint" bash -c "! grep -q 'Unable to store PID' '$TMP/log'"
    check "PID file, $name: removed at exit" bash -c "[ ! -e '$P' ] && [ ! -L '$P' ]"
  else
    check "PID file, $name: says why" grep -qF "Unable to store PID in file $P [$why]" "$TMP/log"
    check "PID file, $name: kept as it was" bash -c "[ -e '$P' ] || [ -L '$P' ]"
    [ "$planted" = link ] || check "PID file, $name: same text" [ "$(cat "$P")" = "$before" ]
  fi
  [ $fail -eq 0 ] || { tail -n 20 "$TMP/log"; exit 1; }
done <<EOF
stale|stale|
notes|notes|it is not a PID file (a number and a newline)
running|running|it holds the PID of the running process 1
link|link|it is a symbolic link
hard-link|hard-link|it has other hard links
other-user|other-user|it belongs to another user
EOF
# While it runs, the file holds the recorder's id.
mkfifo "$TMP/live.pcap"
"$PY" "$SRC/tests/stovik/feedtraffic.py" 1700000000 > "$TMP/live.pcap" &
feeder=$!
# A log of its own: the shell may open it after the wait has begun, and an
# earlier run's log must not answer for it.
"$STOVIK" -i "$TMP/live.pcap" -o "$TMP/p2" -p 4 -b 16 -u root -P "$TMP/sticky/live.pid" > "$TMP/live.log" 2>&1 &
recorder=$!
bg="$recorder $feeder"
wait_until 60 grep -q "Packet capture started" "$TMP/live.log"
check "PID file while running: holds the recorder's id" [ "$(cat "$TMP/sticky/live.pid")" = "$recorder" ]
kill -TERM "$recorder"; wait "$recorder"; rc=$?
kill "$feeder" 2>/dev/null; wait "$feeder" 2>/dev/null; bg=""
check "PID file while running: SIGTERM ends with 0 (got $rc)" [ "$rc" -eq 0 ]
check "PID file while running: removed at exit" [ ! -e "$TMP/sticky/live.pid" ]

# Notification journal: only a journal is appended to; anything else is
# refused at start, with the reason, and left as it is.
# case | what is at the path | reason
while IFS='|' read -r name planted why; do
  J="$TMP/$name.journal"
  victim root
  case "$planted" in
    link) ln -s "$TMP/victim" "$J" ;;
    hard-link) ln "$TMP/victim" "$J" ;;
    notes) printf 'my notes\nmore notes\n' > "$J" ;;
  esac
  before=$(cat "$J")
  timeout 60 "$STOVIK" -i "$TMP/in.pcap" -o "$TMP/n" -p 4 -b 16 -u root --notify-journal "$J" > "$TMP/log" 2>&1
  rc=$?
  check "notification journal, $name: refused with 255 (got $rc)" [ "$rc" -eq 255 ]
  check "notification journal, $name: says why" grep -qF "Failed to open notification journal $J: $why" "$TMP/log"
  check "notification journal, $name: left as it was" [ "$(cat "$J")" = "$before" ]
  check "notification journal, $name: the victim is untouched" [ "$(cat "$TMP/victim")" = victim ]
  check "notification journal, $name: nothing recorded" [ -z "$(find "$TMP/n" -name '*.pcap' 2>/dev/null)" ]
  [ $fail -eq 0 ] || { tail -n 20 "$TMP/log"; exit 1; }
done <<EOF
link|link|it is a symbolic link
hard-link|hard-link|it has other hard links
notes|notes|it is not a notification journal (no record at byte 0): left as it is
EOF

# Event log on a FIFO: without a reader, and with a reader that leaves after
# the first line, the run ends by itself and by a signal, and says how many
# lines could not be written.
mkfifo "$TMP/events.fifo"
timeout -k 5 60 "$STOVIK" -i "$TMP/in.pcap" -o "$TMP/e1" -p 4 -b 16 -u root -Q "$TMP/events.fifo" > "$TMP/log" 2>&1
rc=$?
check "event FIFO without a reader: status 0 (got $rc)" [ "$rc" -eq 0 ]
check "event FIFO without a reader: says why" \
  grep -qF "Unable to append event on file $TMP/events.fifo [no process reads the FIFO]" "$TMP/log"
check "event FIFO without a reader: counts the lines" \
  grep -qF "2 event line(s) could not be written to $TMP/events.fifo" "$TMP/log"
# The reader must be gone before the recorder writes its second line, the
# stop: the recorder reads its packets from a FIFO the test holds open, and
# reaches the end of its input (and stops) only once the test closes it,
# after the reader has taken the first line and left. The reader takes
# that one line only, and says when it holds the FIFO open.
timeout 60 "$PY" -c '
import os, select, sys
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
open(sys.argv[2], "w").close()
line = b""
while not line.endswith(b"\n"):
    select.select([fd], [], [])
    b = os.read(fd, 1)
    if not b:
        break
    line += b
sys.stdout.buffer.write(line)
' "$TMP/events.fifo" "$TMP/reader.ready" > "$TMP/events.got" &
reader=$!
bg=$reader
wait_until 10 [ -e "$TMP/reader.ready" ]
mkfifo "$TMP/in.fifo"
timeout -k 5 60 "$STOVIK" -i "$TMP/in.fifo" -o "$TMP/e2" -p 4 -b 16 -u root -Q "$TMP/events.fifo" > "$TMP/log" 2>&1 &
recorder=$!
bg="$reader $recorder"
# Read and write, so that the open does not wait for the recorder.
exec 7<>"$TMP/in.fifo"
timeout 60 cat "$TMP/in.pcap" >&7
wait "$reader"
exec 7>&-
rc=0
wait "$recorder" || rc=$?
bg=""
check "event FIFO whose reader left: status 0, not held up (got $rc)" [ "$rc" -eq 0 ]
check "event FIFO whose reader left: the reader got the first line" grep -qF "STOVIK_START" "$TMP/events.got"
check "event FIFO whose reader left: counts the line lost" grep -qF "1 event line(s) could not be written" "$TMP/log"
"$PY" "$SRC/tests/stovik/feedtraffic.py" 1700000000 > "$TMP/live.pcap" &
feeder=$!
"$STOVIK" -i "$TMP/live.pcap" -o "$TMP/e3" -p 4 -b 16 -u root -Q "$TMP/events.fifo" > "$TMP/log" 2>&1 &
recorder=$!
bg="$recorder $feeder"
wait_until 60 grep -q "Packet capture started" "$TMP/log"
kill -TERM "$recorder"
# Gone, or a zombie waiting for the wait below.
stopped() { local st; st=$(ps -p "$recorder" -o stat= 2>/dev/null); [ -z "$st" ] || [[ "$st" == Z* ]]; }
wait_until 30 stopped
ok=$?
kill -9 "$recorder" 2>/dev/null; wait "$recorder" 2>/dev/null
kill "$feeder" 2>/dev/null; wait "$feeder" 2>/dev/null; bg=""
check "event FIFO without a reader: SIGTERM ends a live run" [ "$ok" -eq 0 ]
exit $fail
