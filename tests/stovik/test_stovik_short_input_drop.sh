#!/bin/bash
# A file input so short that the capture ends before the privilege drop: the
# writer must still wait for the drop, so the file it makes belongs to the
# unprivileged user and reaches its final name.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
[ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root to drop privileges"; exit 77; }
TMP=$(mktemp -d /tmp/stovik_short_$$_XXXX)
trap 'rm -rf "$TMP"' EXIT
chmod 755 "$TMP"
mkdir -m 1777 "$TMP/store" "$TMP/tl"
"$PY" "$SRC/tests/fixtures/mkmix.py" "$TMP/in.pcap" --count 50 >/dev/null
timeout -s INT 60 "$BIN" -i "pcap:$TMP/in.pcap" -o "$TMP/store" -I -A "$TMP/tl" -p 64 >"$TMP/log" 2>&1
rc=$?
fail=0
[ "$rc" -eq 0 ] || { echo "FAIL exit status $rc"; fail=1; }
grep -q "changed user to" "$TMP/log" || { echo "FAIL no privilege drop logged"; fail=1; }
files=$(find "$TMP/store" -name '*.pcap' -type f)
[ -n "$files" ] || { echo "FAIL no recorded file"; fail=1; }
[ -z "$(find "$TMP/store" -name '*.tmp')" ] || { echo "FAIL a .tmp file was left"; fail=1; }
for f in $files; do
  [ "$(stat -c %U "$f")" != root ] || { echo "FAIL $f belongs to root"; fail=1; }
  cmp -s <(tcpdump -nn -tt -x -r "$TMP/in.pcap" 2>/dev/null) <(tcpdump -nn -tt -x -r "$f" 2>/dev/null) ||
    { echo "FAIL $f does not hold the input's packets"; fail=1; }
done
[ $fail -eq 0 ] && echo "ok short input recorded after the drop" || { cat "$TMP/log"; exit 1; }
