#!/bin/bash
# Pacing, judged by the peer's capture times against the schedule each rate
# mode gives (offset removed): median error under 1 ms and 90th percentile
# under 10 ms for the recorded timing at 1x, 2x and 0.5x, a fixed gap, a
# packet rate and a bit rate (gaps of (caplen + 24) x 8 / bps).
# ctest: run serial
source "$(dirname "$0")/common.sh"

lab_netns ns pace
lab_veth "$ns" va vb
"$PY" "$FRAMES" pacing "$WORK/in.pcap"

# One replay per mode; another only when one missed, since other work may
# load the same cores meanwhile.
while read -r name mode value opts; do
  for attempt in 1 2 3; do
    peer_start "$ns" vb "$WORK/$name.pcap"
    # shellcheck disable=SC2086
    run_replik "$ns" "$name" -i va -f "$WORK/in.pcap" -O -b 8 $opts
    peer_stop "$WORK/$name.pcap" 300
    "$PY" "$FRAMES" pacing-check "$WORK/in.pcap" "$WORK/$name.pcap" "$mode" "$value" >"$WORK/$name.check" && break
    echo "  attempt $attempt: $(cat "$WORK/$name.check")"
  done
  check "$name: exit status 0" [ "$RC" -eq 0 ]
  check "$name: on schedule ($(cat "$WORK/$name.check"))" \
    "$PY" "$FRAMES" pacing-check "$WORK/in.pcap" "$WORK/$name.pcap" "$mode" "$value"
done <<'EOF'
recorded x 1
double x 2 -x 200%
half x 0.5 -x 50%
gap gap 1500000 -I 1500000
pps pps 1000 -x 1Kpps
bps bps 4000000 -x 4Mbps
precise x 1 -p
EOF
check "packet rate message" grep -q "Rate control enabled: 1000 pps" "$WORK/pps.log"
check "bit rate message" grep -q "Rate control enabled: 4000000 bps" "$WORK/bps.log"
check "relative rate message" grep -q "Rate control enabled: 200.00 %" "$WORK/double.log"
check "gap message" grep -q "Rate control enabled: 1500000 nsec inter-packet time" "$WORK/gap.log"
exit $fail
