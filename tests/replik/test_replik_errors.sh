#!/bin/bash
# What users meet when something is wrong: damaged records, a frame the link
# cannot carry, a missing file, pcapng, and settings errors, each with its
# exit status and message, never a hang or a signal; the help and
# validation texts; and the synthetic traffic of simulation mode.
source "$(dirname "$0")/common.sh"

lab_netns ns err
lab_veth "$ns" va vb 1500

# Damaged inputs: what comes before the damage is sent.
while read -r kind status sent message; do
  "$PY" "$FRAMES" damaged "$WORK/$kind.pcap" "$kind"
  peer_start "$ns" vb "$WORK/peer-$kind.pcap"
  run_replik "$ns" "$kind" -i va -f "$WORK/$kind.pcap" -O -I 0 -b 8
  peer_stop "$WORK/peer-$kind.pcap" "$sent"
  check "$kind: exit status $status" [ "$RC" -eq "$status" ]
  check "$kind: $sent frames reached the peer" [ "$(count_of "$WORK/peer-$kind.pcap")" -eq "$sent" ]
  check "$kind: message" grep -qF -- "$message" "$WORK/$kind.log"
done <<EOF
corrupt 1 6 ERROR: Bad record in $WORK/corrupt.pcap at offset 1320: captured length 70000
oversize 1 9 ERROR: Unable to send a 1600-byte frame on va [Message too long]: such frames are skipped
truncated 0 9 WARNING: Truncated record in $WORK/truncated.pcap at offset 1968 dropped
EOF
check "oversize: the failed frame is counted" grep -q "Total stats: 1 pkts not sent" "$WORK/oversize.log"

# Looped, an oversize frame is reported once and skipped every time.
"$PY" "$FRAMES" damaged "$WORK/loop.pcap" oversize
ip netns exec "$ns" timeout 60 "$REPLIK" -i va -f "$WORK/loop.pcap" -I 100000 -b 8 >"$WORK/loop.log" 2>&1 &
pid=$!
wait_until 90 grep -q "Unable to send" "$WORK/loop.log"
# Three passes sent (nine frames each) before the stop, so the frame was
# met again after its report.
sent_thrice() {
  local n
  n=$(cat "$ORBIX_RUN_DIR"/stats/"$(pgrep -P "$pid")"-va.* 2>/dev/null | awk '$1 == "SentPackets:" {print $2}')
  [ "${n:-0}" -ge 27 ]
}
check "looped oversize: three passes within 90 s" wait_until 90 sent_thrice
kill -INT "$pid"
wait "$pid"
check "looped oversize: exit status 1" [ $? -eq 1 ]
not_sent=$(grep -o 'Total stats: [0-9]* pkts not sent' "$WORK/loop.log" | awk '{print $3}')
check "looped oversize: skipped on every pass (${not_sent:-no} count)" [ "${not_sent:-0}" -ge 3 ]
check "looped oversize: reported once" [ "$(grep -c "Unable to send a 1600-byte frame" "$WORK/loop.log")" -eq 1 ]

# Inputs that cannot be replayed at all.
"$PY" "$FRAMES" udp "$WORK/ok.pcap" 5
editcap -F pcapng "$WORK/ok.pcap" "$WORK/ok.pcapng"
run_replik "$ns" missing -i va -f "$WORK/no-such.pcap" -O -b 8
check "missing file: exit status 1" [ "$RC" -eq 1 ]
check "missing file: message" grep -q "Unable to read file $WORK/no-such.pcap \[No such file or directory\]" \
  "$WORK/missing.log"
run_replik "$ns" pcapng -i va -f "$WORK/ok.pcapng" -O -b 8
check "pcapng: exit status 1" [ "$RC" -eq 1 ]
check "pcapng: message" grep -q "Unrecognized pcap magic value \[chunk id = 0\]\[magic = 0A0D0D0A\]" "$WORK/pcapng.log"
run_replik "$ns" nodev -i nosuchdev -f "$WORK/ok.pcap" -O -b 8
check "device that does not exist: exit status 255" [ "$RC" -eq 255 ]
check "device that does not exist: message" grep -q "Unable to initialize socket on nosuchdev" "$WORK/nodev.log"

# The PID file follows the rule for every output: never through a symbolic
# link, never into a file with other hard links, never a directory; it is
# made new or replaces a stale PID file, and only a file this run made is
# removed at exit. The user is told why, in the words every tool uses.
echo keep >"$WORK/pid-kept"
ln -s "$WORK/pid-target" "$WORK/pid-link"
ln "$WORK/pid-kept" "$WORK/pid-hard"
mkdir "$WORK/pid-dir"
echo keep >"$WORK/pid-notes"
echo 1 >"$WORK/pid-running"
read -r pid_max </proc/sys/kernel/pid_max
# The run ends as the user it drops to: it removes its file from a sticky
# directory it can reach.
chmod 711 "$WORK"
mkdir -m 1777 "$WORK/sticky"
echo "$pid_max" >"$WORK/sticky/pid-stale"
# name|path|reason
while IFS='|' read -r name path why; do
  run_replik "$ns" "$name" -i va -f "$WORK/ok.pcap" -O -b 8 -P "$path"
  check "-P $name: the reason" grep -qF "Unable to store PID in file $path [$why]" "$WORK/$name.log"
done <<CASES
pidlink|$WORK/pid-link|it is a symbolic link
pidhard|$WORK/pid-hard|it has other hard links
piddir|$WORK/pid-dir|it is a directory
pidnotes|$WORK/pid-notes|it is not a PID file (a number and a newline)
pidrunning|$WORK/pid-running|it holds the PID of the running process 1
CASES
check "-P through a link: nothing written through it" [ ! -e "$WORK/pid-target" ]
check "-P hard link: the file kept" [ "$(cat "$WORK/pid-kept")" = keep ]
check "-P a file that is no PID file: kept, also after the run" [ "$(cat "$WORK/pid-notes")" = keep ]
check "-P the PID file of a running process: kept" [ "$(cat "$WORK/pid-running")" = 1 ]
run_replik "$ns" pidstale -i va -f "$WORK/ok.pcap" -O -b 8 -P "$WORK/sticky/pid-stale"
check "-P a stale PID file: replaced without a word" bash -c "! grep -q 'Unable to store PID' '$WORK/pidstale.log'"
check "-P a stale PID file: removed at exit" [ ! -e "$WORK/sticky/pid-stale" ]

# Help, version and settings errors.
"$REPLIK" --help >"$WORK/long-help" 2>&1
check "--help: exit status 0" [ $? -eq 0 ]
"$REPLIK" -h >"$WORK/help" 2>&1
check "-h: exit status 0" [ $? -eq 0 ]
# The examples name the current time, which may move on between the two runs.
undated() { sed -E 's/[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}/DATE/g' "$1"; }
check "--help: the same text as -h" cmp -s <(undated "$WORK/help") <(undated "$WORK/long-help")
check "-h: sections in order" bash -c "grep -E '^(Welcome to replik|Usage: replik|TX SETTINGS|RATE CONTROL|BUFFERING SETTINGS|CPU AFFINITY|PACKET REFORGING|OTHER|Examples:)' '$WORK/help' | cut -c1-12 | tr '\n' '|' | grep -q '^Welcome to r|Usage: repli|TX SETTINGS|RATE CONTROL|BUFFERING SE|CPU AFFINITY|PACKET REFOR|OTHER|Examples:|$'"
check "-h: rate examples" grep -q -- "-x 50% - 50% of the original rate" "$WORK/help"
check "-h: the default user" grep -qF -- "(default: stovik, else nobody)" "$WORK/help"
check "-h: the default buffer" grep -qF -- "(MBytes) Buffer length. Default: 1024 MB." "$WORK/help"
"$REPLIK" -V >"$WORK/version" 2>&1
check "-V: exit status 0 and version" bash -c "[ $? -eq 0 ] && grep -q '^replik v\.' '$WORK/version'"
mkdir -p "$WORK/emptytl"
printf '%s\n' "$WORK/ok.pcap" "$WORK/ok.pcap" >"$WORK/list"
for i in $(seq 32); do printf -- '-O\n-v\n'; done >"$WORK/many.conf"
while IFS='|' read -r name status message args; do
  # shellcheck disable=SC2086
  eval "\"$REPLIK\" $args" >"$WORK/$name.out" 2>&1
  rc=$?
  check "$name: exit status $status" [ "$rc" -eq "$status" ]
  check "$name: message" grep -q -F -- "$message" "$WORK/$name.out"
done <<EOF
no-interface|255|WARNING: Some mandatory parameters are missing (egress interface)|-f x.pcap
no-input|255|Some mandatory parameters are missing (an input: -f, -m, -A or -e)|-i va
no-input-help|255|Usage: replik -f <file path>|-i va
no-buffer|255|Some mandatory parameters are missing (a buffer length: -b above 0)|-i va -f x -b 0
timeline-begin|255|Timeline (-A) requires begin (-B) and end (-E) time|-i va -A /tl -B '2024-01-01 10:00:00'
begin-alone|255|Begin (-B) and end (-E) time must be specified together|-i va -f x -B '2024-01-01 10:00:00'
end-first|255|End time (-E) must be greater then begin time (-B)|-i va -f x -B '2024-01-01 10:00:00' -E '2024-01-01 09:00:00'
bad-time|255|Unable to parse 2024-01-01: invalid format (expected "YYYY-MM-DD hh:mm:ss" in local time)|-i va -f x -B 2024-01-01
epoch-time|255|Unable to parse 1704103200: invalid format (expected "YYYY-MM-DD hh:mm:ss" in local time)|-i va -f x -T 1704103200
two-inputs|255|-f, -m and -A cannot be specified simultaneously|-i va -f x -m y
zero-rate|255|Invalid transmission rate 0|-i va -f x -x 0
zero-percent|255|Invalid transmission rate 0%|-i va -f x -x 0%
zero-bps|255|Invalid transmission rate 0Kbps|-i va -f x -x 0Kbps
empty-timeline|255|No pcap matching the spefified time interval|-i va -A $WORK/emptytl -B '2024-01-01 10:00:00' -E '2024-01-01 10:05:00'
list|255|$WORK/ok.pcap addded to list|-i va -m $WORK/list -x 0
too-many|1|Too many options (64)|$WORK/many.conf
EOF

# A FIFO linked into a timeline is named and left out, never opened (an
# open would wait for a writer for ever).
mkdir -p "$WORK/fifotl/2024/01/01/10/00"
mkfifo "$WORK/planted.fifo"
ln -s "$WORK/planted.fifo" "$WORK/fifotl/2024/01/01/10/00/1704103260.000000.pcap"
timeout -k 5 60 "$REPLIK" -i va -A "$WORK/fifotl" -B '2024-01-01 10:00:00' -E '2024-01-01 10:05:00' \
  >"$WORK/fifo.out" 2>&1
rc=$?
check "fifo-timeline: exit status 255, no hang" [ "$rc" -eq 255 ]
check "fifo-timeline: message" grep -q -F -- "1704103260.000000.pcap is not a regular file" "$WORK/fifo.out"

# Simulation: synthetic 1,510-byte frames from consecutive sources at the
# asked rate, with checksums tshark calls good.
peer_start "$ns" vb "$WORK/sim.pcap"
ip netns exec "$ns" "$REPLIK" -i va -e -x 2000 -b 16 >"$WORK/sim.log" 2>&1 &
pid=$!
# The rate is measured over 3,000 frames (1.5 s of the schedule), however
# long a busy machine takes to deliver them.
sim_sent() { [ "$(count_of "$WORK/sim.pcap")" -ge 3000 ] 2>/dev/null; }
check "simulation: 3,000 frames within 90 s" wait_until 90 sim_sent
kill -TERM "$pid"
wait "$pid"
check "simulation: SIGTERM ends with status 0" [ $? -eq 0 ]
peer_stop "$WORK/sim.pcap"
check "simulation: frames, sources and rate" "$PY" "$FRAMES" sim-check "$WORK/sim.pcap" 2000
bad=$(tshark -r "$WORK/sim.pcap" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE \
  -T fields -e ip.checksum.status -e udp.checksum.status 2>/dev/null | sort -u)
check "simulation: IPv4 and UDP checksums good" [ "$bad" = "$(printf '1\t1')" ]
exit $fail
