#!/bin/bash
# Messages that name the real cause: each bad input with its exit status and
# the text the user reads, and the default device said once (no failure
# lines about a kernel module) and shown in the usage.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}"
STOVIK="$BIN/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
[ -x "$STOVIK" ] || { echo "no $STOVIK"; exit 1; }
TMP=$(mktemp -d /tmp/stovik_messages_$$_XXXX)
recorder=""
trap '[ -n "$recorder" ] && kill -9 "$recorder" 2>/dev/null; rm -rf "$TMP"' EXIT
source "$SRC/tests/lab/check.sh"

"$PY" "$SRC/tests/fixtures/mkmix.py" "$TMP/mix.pcap" --count 50 >/dev/null || { echo "no fixture"; exit 1; }
echo "not a directory" >"$TMP/afile"
mkdir "$TMP/cfgdir"
ln -s "$TMP/afile" "$TMP/blink"
mkfifo "$TMP/tfifo" "$TMP/bfifo"
# The L7 filter needs the DPI library and a live device.
export LUMO_LIB_PATH="$BIN/dpi/liblumo.so.6.1.0"

# The archive case comes last: its files are looked at after the table.
# name | expected status | line that must be there | text that must not | arguments ($T: the work directory)
while IFS='|' read -r name status line absent args; do
  case "$args" in *"-i lo"*) [ "$(id -u)" -eq 0 ] || { echo "skip $name: needs root to capture on lo"; continue; } ;; esac
  rm -rf "$TMP/s"
  eval "set -- ${args//\$T/\"\$TMP\"}"
  timeout 60 "$STOVIK" "$@" >"$TMP/log" 2>&1
  rc=$?
  check "$name: exit status $status (got $rc)" [ "$rc" -eq "$status" ]
  check "$name: says \"$line\"" grep -qF -- "$line" "$TMP/log"
  [ -n "$absent" ] && check "$name: no \"$absent\"" bash -c "! grep -qF -- '$absent' '$TMP/log'"
  [ $fail -eq 0 ] || tail -n 15 "$TMP/log"
done <<EOF
no arguments|255|An output directory (-o) has not been configured for each interface: give one with -o <directory> (see stovik -h for the usage)||
unknown long option|255|Unknown option or missing value: --bogus: no such option (see stovik -h for the usage)|Unexpected option ?|--bogus -o \$T/s
unknown short option in a group|255|Unknown option or missing value: -X: no such option (see stovik -h for the usage)|Unexpected option ?|-o \$T/s -gX
option without its value|255|Unknown option or missing value: -o: it needs a value (see stovik -h for the usage)|Unexpected option ?|-i \$T/mix.pcap -o
long option without its value|255|Unknown option or missing value: --trace-log: it needs a value (see stovik -h for the usage)||-o \$T/s --trace-log
storage that is a file|1|User root may not write into $TMP/afile [Not a directory]: it is not a directory|Permission denied|-i \$T/mix.pcap -o \$T/afile -u root
storage below a file|1|User root may not write into $TMP/afile/s [Not a directory]: a part of its path is not a directory|Permission denied|-i \$T/mix.pcap -o \$T/afile/s -u root
configuration file that is a directory|255|Unable to read config file $TMP/cfgdir [Is a directory]|has not been configured|\$T/cfgdir
missing configuration file|255|Unable to read config file $TMP/none.conf [No such file or directory]||\$T/none.conf
usage names the default device|0|Without -i the device "any" is recorded: every interface.||-h
L7 filter configuration that does not exist|1|[lo] Failure loading $TMP/none.conf [No such file or directory]|Packet capture started|-i lo --l7-filter-conf \$T/none.conf -o \$T/s -p 4 -b 16 -u root
PID file that cannot be made|0|Unable to store PID in file $TMP/afile/pid [Not a directory]||-i \$T/mix.pcap -o \$T/s -p 4 -b 16 -u root -P \$T/afile/pid
burst log that is a symbolic link|0|Error opening $TMP/blink, writing to stdout [it is a symbolic link]||-i \$T/mix.pcap -o \$T/s -p 4 -b 16 -u root --uburst-detection --uburst-log \$T/blink --uburst-link-speed 1 --uburst-threshold 1 --uburst-win-size 1000
trace log on a FIFO no process reads|255|Unable to open log $TMP/tfifo: no process reads the FIFO||--trace-log \$T/tfifo
burst log on a FIFO no process reads|0|Error opening $TMP/bfifo, writing to stdout [no process reads the FIFO]||-i \$T/mix.pcap -o \$T/s -p 4 -b 16 -u root --uburst-detection --uburst-log \$T/bfifo --uburst-link-speed 1 --uburst-threshold 1 --uburst-win-size 1000
archive path that is a file|255|Archive directory (-O) $TMP/afile: it is not a directory: completed files could not be moved into it|Packet capture started|-i \$T/mix.pcap -o \$T/s -O \$T/afile -u root
EOF
check "archive path that is a file: the file is untouched" [ "$(cat "$TMP/afile")" = "not a directory" ]
check "archive path that is a file: nothing recorded" [ ! -e "$TMP/s" ]

# No -i: the device "any" is recorded, said once, without the failure lines
# of a capture path that was never asked for.
rm -rf "$TMP/s"
"$STOVIK" -o "$TMP/s" -p 4 -b 16 -u root >"$TMP/log" 2>&1 &
recorder=$!
wait_until 60 grep -qE "Packet capture started|Unable to initialize packet reader" "$TMP/log"
kill -TERM "$recorder" 2>/dev/null
wait "$recorder"
rc=$?
recorder=""
if grep -q "Unable to open device any" "$TMP/log"; then
  echo "the device \"any\" cannot be opened here (no capture rights): run the rest"
else
  check "no -i: status 0 after SIGTERM (got $rc)" [ "$rc" -eq 0 ]
fi
check "no -i: says which device and why, once" \
  [ "$(grep -cF 'No capture device given (-i): recording the device "any" (every interface), the default' "$TMP/log")" -eq 1 ]
check "no -i: no ERROR line" bash -c "! grep -q 'ERROR' '$TMP/log'"
check "no -i: no kernel module question" bash -c "! grep -q 'kernel module' '$TMP/log'"
[ $fail -eq 0 ] || tail -n 15 "$TMP/log"
exit $fail
