#!/bin/bash
# Without -O replik replays a small file again and again from memory: the
# peer sees the file repeated exactly, SIGHUP prints the totals, SIGINT ends
# with status 0 and a total equal to the frames tcpdump saw; meanwhile the
# statistics file of the egress ring holds the application name and the
# five statistics lines, and the PID file is removed at the end.
source "$(dirname "$0")/common.sh"

lab_netns ns loop
lab_veth "$ns" va vb
"$PY" "$FRAMES" udp "$WORK/small.pcap" 40 --size 300 --gap-us 2000

# The PID file lives where the unprivileged user may remove its own files.
mkdir -m 1777 "$WORK/piddir"
peer_start "$ns" vb "$WORK/peer.pcap"
ip netns exec "$ns" "$REPLIK" -i va -f "$WORK/small.pcap" -b 8 -P "$WORK/piddir/replik.pid" >"$WORK/loop.log" 2>&1 &
pid=$!
wait_until 90 grep -q "PCAP data fully cached" "$WORK/loop.log"
check "the small file is cached" grep -q "\[reader\] PCAP data fully cached" "$WORK/loop.log"
check "PID file holds the process id" [ "$(cat "$WORK/piddir/replik.pid" 2>/dev/null)" = "$pid" ]
check "PID file belongs to the user replik became" [ "$(stat -c %U "$WORK/piddir/replik.pid")" = nobody ]
# The ring's statistics are written once a second, the first before any send.
stats_written() { grep -q "^SentPackets: *[1-9]" "$ORBIX_RUN_DIR"/stats/"$pid"-va.* 2>/dev/null; }
wait_until 90 stats_written
stats=$(ls "$ORBIX_RUN_DIR"/stats/"$pid"-va.* 2>/dev/null | head -1)
check "statistics file of the ring exists" [ -n "$stats" ]
check "statistics file names the application" grep -qx "Application Name: replik" "$stats"
for line in "Duration:         [0-9]*:[0-9][0-9]:[0-9][0-9]:[0-9][0-9]:[0-9][0-9][0-9]" "SentPackets:      [1-9][0-9]*" \
  "SentBytes:        [1-9][0-9]*" "ReadBytes:        [1-9][0-9]*" "BufferEmptyLoops: [0-9]*"; do
  check "statistics line '${line%%:*}'" grep -qx "$line" "$stats"
done
# SIGHUP only once more than two passes are out, however slow the machine.
two_passes_sent() { awk '/^SentPackets:/ {n = $2} END {exit !(n > 80)}' "$stats"; }
wait_until 90 two_passes_sent
check "two passes sent before SIGHUP" two_passes_sent
kill -HUP "$pid"
wait_until 90 grep -q "Total stats:" "$WORK/loop.log"
check "SIGHUP prints the totals" grep -q "\[ORBIX\] Total stats: [0-9]* pkts sent" "$WORK/loop.log"
kill -INT "$pid"
wait "$pid"
rc=$?
check "SIGINT ends with status 0" [ "$rc" -eq 0 ]
check "signal logged" grep -q "Caught termination signal 2" "$WORK/loop.log"
n=$(grep -o "Total stats: [0-9]* pkts sent" "$WORK/loop.log" | tail -1 | awk '{print $3}')
check "more than one pass was sent" [ "${n:-0}" -gt 80 ]
peer_stop "$WORK/peer.pcap" "${n:-0}"
check "tcpdump saw as many frames as the total says" [ "$(count_of "$WORK/peer.pcap")" = "$n" ]
# The file repeated, cut to the frames sent.
copies=()
for _ in $(seq $(( n / 40 + 1 ))); do copies+=("$WORK/small.pcap"); done
mergecap -a -w "$WORK/repeated.pcap" "${copies[@]}"
editcap -r "$WORK/repeated.pcap" "$WORK/want.pcap" "1-$n" >/dev/null
check "peer saw the file repeated exactly" same_frames "$WORK/peer.pcap" "$WORK/want.pcap"
check "PID file removed at the end" [ ! -e "$WORK/piddir/replik.pid" ]
exit $fail
