#!/bin/bash
# stovik on "fbcard:" and "nt:" rings (chunk mode, the default) over a
# pcap:FILE port of the stand-ins: the recording is the input byte for byte
# with its nanosecond times; with -f it is what tcpdump keeps, whether the
# adapter took the filter or the library applies it to each segment.
source "$(dirname "$0")/common.sh"
STOVIK="$BIN/recorder/stovik"

"$PY" "$SRC/tests/capture/mkvendor.py" "$WORK/v.pcap" --count 600
export FB_STANDIN_PORTS="pcap:$WORK/v.pcap" NT_STANDIN_ADAPTERS="pcap:$WORK/v.pcap"

# dev, filter ("" for none): records, waits until the ring has received
# what the filter lets through (from the statistics text stovik publishes),
# stops stovik and checks the recording against tcpdump.
record() {
  local dev="$1" filter="$2" what="$3"
  local out="$WORK/out.$RANDOM"
  mkdir -p "$out"
  local args=(-i "$dev" -o "$out" -p 16 --dont-change-user)
  [ -n "$filter" ] && args+=(-f "$filter")
  standin_exec "$BIN" "$STOVIK" "${args[@]}" >"$WORK/stovik.log" 2>&1 &
  local pid=$!
  local want="$WORK/v.pcap"
  if [ -n "$filter" ]; then
    tcpdump_keeps "$WORK/v.pcap" "$WORK/want.pcap" "$filter"
    want="$WORK/want.pcap"
  fi
  local n received
  n=$(count_of "$want")
  received=$n
  [ "$what" = software ] && received=$(count_of "$WORK/v.pcap")
  for _ in $(seq 1800); do
    grep -qs "^Packets: *$received$" "$ORBIX_RUN_DIR"/stats/"$pid"-* && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  sleep 0.5
  kill -INT "$pid"
  wait "$pid" && rc=0 || rc=$?
  check "$dev${filter:+ -f '$filter'}: stovik stops cleanly" [ $rc -eq 0 ]
  check "$dev: chunk mode" grep -q "Packet capture started (chunk mode)" "$WORK/stovik.log"
  find "$out" -name '*.pcap' | sort >"$WORK/files"
  mergecap -a -w "$WORK/got.pcap" $(cat "$WORK/files")
  check "$dev${filter:+ -f '$filter'}: the $n frames tcpdump keeps, byte for byte" same_frames "$want" "$WORK/got.pcap"
  check "$dev${filter:+ -f '$filter'}: their nanosecond times" same_times "$want" "$WORK/got.pcap"
}

record fbcard:0:a00 "" adapter
record fbcard:0:a00 "ip host 10.0.0.1 and (tcp port 80 or udp port 53)" software
record nt:0 "" adapter
record nt:0 "tcp dst port 80" adapter
record nt:0 "vlan 100 and udp" software
exit $fail
