#!/bin/bash
# stovik file-ready notifications end to end (a Unix socket listener, the
# journal and a command, two storages), the event log and SIGHUP totals.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
GEN="$SRC/tests/stovikops/seqtraffic.py"
[ -x "$BIN" ] || { echo "no $BIN"; exit 1; }
TMP=$(mktemp -d /tmp/stovikops_notify_$$_XXXX)
trap '[ -n "${LPID:-}" ] && kill $LPID 2> /dev/null; [ -n "${SPID:-}" ] && kill $SPID 2> /dev/null; rm -rf "$TMP"' EXIT
source "$SRC/tests/lab/check.sh"

# A listener that keeps every byte of every connection, in arrival order.
"$PY" - "$TMP/n.sock" "$TMP/socket.bin" <<'PYEOF' &
import os, socket, sys
path, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(path)
s.listen(4)
with open(out, 'wb') as f:
    while True:
        c, _ = s.accept()
        while True:
            b = c.recv(65536)
            if not b:
                break
            f.write(b)
            f.flush()
        c.close()
PYEOF
LPID=$!
wait_until 90 test -S "$TMP/n.sock"

cat > "$TMP/cmd.sh" <<'SHEOF'
#!/bin/sh
printf '%s %s\n' "$2" "$1" >> "$(dirname "$0")/calls"
SHEOF
chmod +x "$TMP/cmd.sh"

"$PY" "$GEN" make "$TMP/t.pcap" --mb 40 --start $(($(date +%s) - 60)) > /dev/null
mkdir -p "$TMP/a" "$TMP/b"
"$BIN" -i "$TMP/t.pcap" -o "$TMP/a" -o "$TMP/b" -p 4 -I --notify-socket "$TMP/n.sock" \
  --notify-journal "$TMP/journal" --exec-cmd "$TMP/cmd.sh" -Q "$TMP/events" --dont-change-user -v \
  --trace-log "$TMP/run.log" > "$TMP/run.out" 2>&1
rc=$?
check "run ends at the end of its file (rc $rc)" [ $rc -eq 0 ]
socket_caught_up() { [ "$(stat -c %s "$TMP/socket.bin" 2> /dev/null)" = "$(stat -c %s "$TMP/journal")" ]; }
wait_until 90 socket_caught_up
check "socket and journal got the same bytes" cmp -s "$TMP/socket.bin" "$TMP/journal"
"$PY" "$GEN" journal "$TMP/journal" > "$TMP/records" || fail=1
files=$(find "$TMP/a" "$TMP/b" -name '*.pcap' | sort)
n=$(echo "$files" | grep -c .)
check "files on both storages ($n)" test "$(find "$TMP/a" -name '*.pcap' | wc -l)" -ge 2 -a "$(find "$TMP/b" -name '*.pcap' | wc -l)" -ge 2
check "one record per file" [ "$(wc -l < "$TMP/records")" -eq "$n" ]
check "records in file order, ids 0.." bash -c "awk '\$1 != NR - 1 {exit 1}' '$TMP/records'"
check "every record names a stored file" [ "$(awk '{print $2}' "$TMP/records" | sort)" = "$files" ]
check "records follow the packets' order" bash -c "'$PY' '$GEN' seqs \$(awk '{print \$2}' '$TMP/records') | awk 'NR > 1 && \$2 != prev + 1 {exit 1} {prev = \$3}'"
all_calls_made() { [ "$(wc -l < "$TMP/calls" 2> /dev/null)" = "$n" ]; }
wait_until 90 all_calls_made
check "command run once per file with (path, id)" [ "$(sort "$TMP/calls")" = "$(sort "$TMP/records")" ]
check "event log starts with the start event" grep -q -P "^\d\d/\w{3}/\d{4} \d\d:\d\d:\d\d\tINFO\tSTOVIK_START\t\tstovik started$" <(head -1 "$TMP/events")
check "event log ends with the stop event" grep -q -P "\tINFO\tSTOVIK_STOP\t\tstovik stopped$" <(tail -1 "$TMP/events")

# SIGHUP prints the totals once. The reader logs only once the handlers are
# in place.
"$BIN" -e 4 -o "$TMP/a" -p 4 --dont-change-user -v --trace-log "$TMP/hup.log" > /dev/null 2>&1 &
SPID=$!
check "simulation started" wait_until 90 grep -q "Running in simulation mode" "$TMP/hup.log" 2> /dev/null
kill -HUP $SPID
check "SIGHUP prints the totals" wait_until 90 grep -q "Total stats" "$TMP/hup.log"
# Counted once the run has ended, up to its stop line: a second line the
# SIGHUP led to cannot still be on its way.
kill -INT $SPID; wait $SPID; SPID=
check "one total line per SIGHUP" [ "$(awk '/Caught termination signal/ {exit} /Total stats/ {n++} END {print n + 0}' "$TMP/hup.log")" -eq 1 ]
check "total line layout" grep -q -P "\[any\] \[SIMULATION\] Total stats: \d+ pkts rcvd/\d+ pkts filtered/0 pkts dropped \[0\.0%\]" "$TMP/hup.log"

exit $fail
