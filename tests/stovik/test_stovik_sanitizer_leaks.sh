#!/bin/bash
# Under the sanitizer build (cmake -DSUITE_SANITIZE=ON) with leak detection
# on, recording a file ends well: nothing the recorder allocated is left
# unfreed, so that a leak report means a real fault. Skipped (77) in a build
# without the sanitizer.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}"
STOVIK="$BIN/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
ldd "$STOVIK" | grep -q libasan || { echo "not a sanitizer build (configure with -DSUITE_SANITIZE=ON)"; exit 77; }
TMP=$(mktemp -d /tmp/stovik_leaks_$$_XXXX)
trap 'rm -rf "$TMP"' EXIT
source "$SRC/tests/lab/check.sh"

"$PY" "$SRC/tests/fixtures/mkmix.py" "$TMP/mix.pcap" --count 300 >/dev/null || { echo "no fixture"; exit 1; }
for dev in "$TMP/mix.pcap" "pcap:$TMP/mix.pcap"; do
  for extra in "" "-I -M"; do
    rm -rf "$TMP/s"
    ASAN_OPTIONS=detect_leaks=1 timeout 300 "$STOVIK" -i "$dev" -o "$TMP/s" $extra -p 4 -b 16 -u root >"$TMP/log" 2>&1
    rc=$?
    check "-i $dev $extra: status 0 (got $rc)" [ "$rc" -eq 0 ]
    check "-i $dev $extra: no leak reported" bash -c "! grep -q 'LeakSanitizer' '$TMP/log'"
    [ $fail -eq 0 ] || { grep -A12 -E "LeakSanitizer|Direct leak" "$TMP/log" | head -40; exit 1; }
  done
done
exit $fail
