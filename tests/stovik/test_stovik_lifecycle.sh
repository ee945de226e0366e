#!/bin/bash
# stovik end to end: help, configuration errors, simulation without disk from
# start to a clean stop on SIGINT and SIGTERM (thread names, locked memory,
# stage order, join order, PID file, user switch), daemon mode, a device that
# cannot be opened, and a file input whose end stops the whole recorder.
set -u
# The checkout this script belongs to, and its build/, unless told otherwise.
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BIN="${SUITE_BINARY_DIR:-$CHECKOUT/build}/recorder/stovik"
PY="${PYTHON:-/usr/bin/python3}"
SRC="${SUITE_SOURCE_DIR:-$CHECKOUT}"
TMP=$(mktemp -d /tmp/stovik_life_$$_XXXX)
trap 'rm -rf "$TMP"' EXIT
source "$SRC/tests/lab/check.sh"
# Lines must appear in the log in the given order.
in_order() {
  local log="$1"; shift
  local last=0 n
  for pattern in "$@"; do
    n=$(grep -n -F -- "$pattern" "$log" | head -1 | cut -d: -f1)
    if [ -z "$n" ] || [ "$n" -le "$last" ]; then echo "  missing or out of order: $pattern"; return 1; fi
    last=$n
  done
}
wait_for() { # file, text, seconds
  wait_until "$3" grep -q -F -- "$2" "$1" 2>/dev/null
}
[ -x "$BIN" ] || { echo "no $BIN"; exit 1; }

# Help and configuration errors.
"$BIN" -i eth0 -h > "$TMP/help" 2>&1; rc=$?
check "-h exits 0" [ $rc -eq 0 ]
check "help sections in order" in_order "$TMP/help" "Welcome to stovik" "Usage: stovik [-i <device>] -o <directory>" \
  "CAPTURE SETTINGS" "FILTERING" "TIMESTAMPING" "DUMP SETTINGS" "INDEX SETTINGS" "CPU AFFINITY" \
  "THREADS PRIORITY" "MICRO-BURST DETECTION" "FLOWS EXPORT" "OTHER" "Example:"
"$BIN" --bogus -o "$TMP" > /dev/null 2>&1; rc=$?
check "unknown option exits 255" [ $rc -eq 255 ]
"$BIN" -o "$TMP" -s 70000 > /dev/null 2>&1; rc=$?
check "snap length above the library maximum exits 255" [ $rc -eq 255 ]
for i in $(seq 1 128); do echo "--daemon"; done > "$TMP/many.conf"
"$BIN" "$TMP/many.conf" > "$TMP/many.out" 2>&1; rc=$?
check "128 configuration tokens exit 1" [ $rc -eq 1 ]
check "too many options message" grep -q "Too many options (128)" "$TMP/many.out"

# Simulation without disk, every kind of thread, stopped by SIGINT.
mkdir -p "$TMP/d0" "$TMP/arch"
LOG="$TMP/run.log"
USER_OPT=()
if [ "$(id -u)" -eq 0 ] && id nobody > /dev/null 2>&1; then USER_OPT=(-u nobody); chmod 0777 "$TMP" "$TMP/d0"; fi
touch "$TMP/d0/.stovik"   # a state file owned by root must not decide the user
"$BIN" -e 4 -o "$TMP/d0" -p 4 -b 8 -M -z 0 -S 0 -w 0 --notify-journal "$TMP/journal" -O "$TMP/arch" \
  -v --trace-log "$LOG" -P "$TMP/pid" -Q "$TMP/events" "${USER_OPT[@]}" > "$TMP/run.out" 2>&1 &
PID=$!
check "simulation starts" wait_for "$LOG" "Running in simulation mode" 90
# Threads are named as they start, a little after the message.
all_threads_named() {
  local names t
  names=$(cat /proc/$PID/task/*/comm 2>/dev/null | sort | tr '\n' ' ')
  for t in 0-Capture 0-Dump-0 0-Index-0 Time Notifier Archiver; do grep -q -w -- "$t" <<< "$names" || return 1; done
}
wait_until 90 all_threads_named
names=$(cat /proc/$PID/task/*/comm 2>/dev/null | sort | tr '\n' ' ')
for t in 0-Capture 0-Dump-0 0-Index-0 Time Notifier Archiver; do
  check "thread $t exists" grep -q -w -- "$t" <<< "$names"
done
nice_of() { # thread name -> its nice value
  local t
  for t in /proc/$PID/task/*; do
    if [ "$(cat "$t/comm")" = "$1" ]; then sed 's/.*) //' "$t/stat" | awk '{print $17}'; return; fi
  done
}
check "reader priority -15" [ "$(nice_of 0-Capture)" = "-15" ]
check "time pulse sharing a writer's core gets 19" [ "$(nice_of Time)" = "19" ]
check "writer sharing the time pulse core gets 10" [ "$(nice_of 0-Dump-0)" = "10" ]
lck=$(awk '/^VmLck:/ {print $2}' /proc/$PID/status)
if ldd "$BIN" | grep -q libasan; then
  echo "skip VmLck: the address sanitizer makes mlock a no-op"
else
  check "capture buffers are locked (VmLck ${lck:-0} kB >= 16384 kB)" [ "${lck:-0}" -ge 16384 ]
fi
check "PID file holds the pid" [ "$(cat "$TMP/pid" 2>/dev/null)" = "$PID" ]
if [ ${#USER_OPT[@]} -gt 0 ]; then
  nb=$(id -u nobody)
  # The user and then the umask change a moment after the threads start.
  wait_until 90 grep -q "^Umask:.*0027" /proc/$PID/status
  uid=$(awk '/^Uid:/ {print $2 "," $3 "," $4 "," $5}' /proc/$PID/status)
  check "runs as the configured user ($uid)" [ "$uid" = "$nb,$nb,$nb,$nb" ]
  check "umask is 027" grep -q "^Umask:.*0027" /proc/$PID/status
  check "state file owner only warned about" grep -q "Storage is owned by root, not by the configured user nobody" "$LOG"
  groups=$(awk '/^Groups:/ {$1=""; print}' /proc/$PID/status | tr -s ' ')
  check "root's supplementary groups are gone ($groups)" bash -c "! grep -qw 0 <<< '$groups'"
fi
kill -INT $PID
wait $PID; rc=$?
check "SIGINT ends with status 0" [ $rc -eq 0 ]
check "stages in order" in_order "$LOG" "Caught termination signal 2..." \
  "Changing shutdown stage to 1 [shutdown_started]" "Changing shutdown stage to 2 [reader_terminated]" \
  "Changing shutdown stage to 3 [idx_compr_terminated]" "Changing shutdown stage to 4 [writer_terminated]" \
  "Changing shutdown stage to 5 [all_terminated]"
check "joins in order" in_order "$LOG" "Reader thread terminated" "Archiver thread terminated" \
  "Writer thread #0 terminated" "Notifier thread terminated" "Compression thread #0 terminated" "Time thread terminated"
check "PID file removed" [ ! -e "$TMP/pid" ]
check "stop event logged" grep -q -P "\tINFO\tSTOVIK_STOP\t\tstovik stopped$" "$TMP/events"
perm=$(stat -c %a "$TMP/events")
check "event log is not world-readable ($perm)" [ "$perm" = 640 ]

# Two instances stopped by SIGTERM: both reach the last stage.
LOG2="$TMP/run2.log"
"$BIN" -e 4 -i a -i b -o "$TMP/d0" -o "$TMP/d0" -p 4 -v --trace-log "$LOG2" > /dev/null 2>&1 &
PID=$!
wait_for "$LOG2" "[b] Running in simulation mode" 90
kill -TERM $PID
wait $PID; rc=$?
check "SIGTERM ends with status 0" [ $rc -eq 0 ]
check "both instances reach all_terminated" bash -c "grep -c 'Changing shutdown stage to 5' '$LOG2' | grep -qx 2"

# A configured user that does not exist falls back to nobody, with a warning.
if [ "$(id -u)" -eq 0 ] && id nobody > /dev/null 2>&1; then
  "$BIN" -e 4 -o "$TMP/d0" -p 4 -u "nosuchuser$$" --trace-log "$TMP/run10.log" > /dev/null 2>&1 &
  PID=$!
  wait_for "$TMP/run10.log" "changed user to" 90
  check "missing user falls back to nobody" grep -q "User nosuchuser$$ not found: using nobody" "$TMP/run10.log"
  check "runs as nobody" grep -q "stovik changed user to nobody" "$TMP/run10.log"
  kill -INT $PID; wait $PID
fi

# A symbolic link planted as PID file is not followed.
ln -s "$TMP/victim" "$TMP/pidlink"
ln -s "$TMP/victim2" "$TMP/eventlink"
"$BIN" -e 4 -o "$TMP/d0" -p 4 -P "$TMP/pidlink" -Q "$TMP/eventlink" --trace-log "$TMP/run3.log" > /dev/null 2>&1 &
PID=$!
wait_for "$TMP/run3.log" "Running in simulation mode" 90
kill -INT $PID; wait $PID
check "PID file link refused" grep -q "Unable to store PID in file $TMP/pidlink" "$TMP/run3.log"
check "link target untouched" [ ! -e "$TMP/victim" ]
check "event log link not followed" [ ! -e "$TMP/victim2" ]
check "event log failure reported once" bash -c "grep -c 'Unable to append event on file' '$TMP/run3.log' | grep -qx 1"

ln -s "$TMP/victim" "$TMP/tracelink"
"$BIN" -e 4 -o "$TMP/d0" -p 4 --trace-log "$TMP/tracelink" > "$TMP/tracelink.out" 2>&1; rc=$?
check "trace file link refused with 255" [ $rc -eq 255 ]
check "trace link target untouched" [ ! -e "$TMP/victim" ]

# Daemon mode: the parent returns at once, the child keeps the PID file.
"$BIN" -e 4 -o "$TMP/d0" -p 4 --daemon -P "$TMP/dpid" --trace-log "$TMP/daemon.log" > "$TMP/daemon.out" 2>&1; rc=$?
check "daemon parent exits 0" [ $rc -eq 0 ]
wait_for "$TMP/daemon.log" "Running in simulation mode" 90
DPID=$(cat "$TMP/dpid" 2>/dev/null)
check "daemon PID file names a live process" kill -0 "${DPID:-0}"
kill -TERM "${DPID:-0}" 2>/dev/null
wait_until 90 eval '! kill -0 "${DPID:-0}" 2>/dev/null'
check "daemon stopped and removed its PID file" [ ! -e "$TMP/dpid" ]

# A device that cannot be opened: status 1, no thread, PID file removed.
"$BIN" -i "nosuchdev$$" -o "$TMP/d0" -p 4 -P "$TMP/pid4" --trace-log "$TMP/run4.log" > /dev/null 2>&1; rc=$?
check "unopenable device exits 1" [ $rc -eq 1 ]
check "reader failure logged" grep -q "\[nosuchdev$$\] Unable to initialize packet reader" "$TMP/run4.log"
check "no thread was started" bash -c "! grep -q 'Starting packet capture thread' '$TMP/run4.log'"
check "PID file removed after failure" [ ! -e "$TMP/pid4" ]

# Flow export whose flow table cannot be made must not end as a success.
KEY=kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk
"$BIN" -e 4 -I -k 0 --zmq tcp://127.0.0.1:1 --zmq-encryption-key "$KEY" -o "$TMP/d0" -p 4 --dont-change-user \
  --trace-log "$TMP/run6.log" \
  > /dev/null 2>&1 &
PID=$!
# Stopped once running (or once it gave up): a stop during start-up ends it
# with the signal's own status.
for _ in $(seq 300); do
  grep -q "Running in simulation mode" "$TMP/run6.log" 2>/dev/null && break
  kill -0 $PID 2>/dev/null || break
  sleep 0.1
done
kill -INT $PID 2>/dev/null; wait $PID; rc=$?
if grep -qE "orbix_hx_create_table error|needs the DPI library" "$TMP/run6.log"; then
  check "flow table failure exits 1" [ $rc -eq 1 ]
else
  check "flow export run stops with 0" [ $rc -eq 0 ]
fi

# An L7 filter without a flow table on the device is fatal, never unfiltered.
"$BIN" -i lo --l7-filter-conf "$TMP/none.conf" -o "$TMP/d0" -p 4 --dont-change-user \
  --trace-log "$TMP/run7.log" > /dev/null 2>&1; rc=$?
check "L7 filter without flow table exits 1" [ $rc -eq 1 ]
check "no libpcap fall-back with an L7 filter" bash -c "! grep -q 'Started pcap packet reader' '$TMP/run7.log'"

# The end of a file input on the second instance stops the recorder.
"$PY" "$SRC/tests/fixtures/mkmix.py" "$TMP/in.pcap" --count 50 > /dev/null 2>&1
if [ -s "$TMP/in.pcap" ]; then
  FIRST="$TMP/in.pcap"
  [ "$(id -u)" -eq 0 ] && FIRST=lo   # a live first instance that never ends by itself
  timeout 20 "$BIN" -e 2 -i "$FIRST" -i "$TMP/in.pcap" -o "$TMP/d0" -o "$TMP/d0" -p 4 \
    --dont-change-user --trace-log "$TMP/run5.log" > /dev/null 2>&1; rc=$?
  check "end of file input stops the recorder with 0 (rc=$rc)" [ $rc -eq 0 ]
  check "both readers terminated" bash -c "grep -c 'Packet capture thread terminated' '$TMP/run5.log' | grep -qx 2"
  check "the file input was read" grep -q "Reading packets from a pcap file" "$TMP/run5.log"
  timeout 20 "$BIN" -e 2 -i "pcap:$TMP/in.pcap" -f "udp" -o "$TMP/d0" -p 4 --dont-change-user \
    --trace-log "$TMP/run9.log" > /dev/null 2>&1
  check "filter set on a pcap: file" grep -qi "BPF packet capture filter set to \"udp\"" "$TMP/run9.log"
fi

exit $fail
