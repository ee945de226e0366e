#!/bin/bash
# Adapter rings ("dx:IF") of every driver family over the simulated adapter,
# whose wire is one end of a veth pair: tcpreplay's mix arrives through
# orbixcap byte for byte with received + dropped = frames sent; orbixcap
# --send of more frames than transmit descriptors reaches tcpdump on the peer
# byte for byte; families 8, 12 and 11 take jumbo frames spread over 2048-byte
# receive buffers. No run may report a DMA fault. Families run side by side,
# each on its own veth pair.
source "${SUITE_SOURCE_DIR:?}/tests/orbixcore/common.sh"
export ORBIX_DX_SIM=""

lab_netns ns fam
FAMILIES=(0 1 2 4 5 6 7 8 9 10 11 12)
JUMBO=(8 12 11)
sim=()
for f in "${FAMILIES[@]}"; do
  lab_veth "$ns" "r$f" "rp$f"
  lab_veth "$ns" "s$f" "sp$f"
  sim+=("r$f:family=$f" "s$f:family=$f,txdesc=64")
done
for f in "${JUMBO[@]}"; do
  lab_veth "$ns" "j$f" "jp$f" 9000
  sim+=("j$f:family=$f,rxbuf=2048,txbuf=2048")
done
ORBIX_DX_SIM=$(IFS=';'; echo "${sim[*]}")
# Frame bytes without times, quicker than tshark for this many files.
bytes_of() { tcpdump -nn -t -xx -r "$1" 2>/dev/null; }
same_frames() { cmp -s <(bytes_of "$1") <(bytes_of "$2") || fail "$3: frames differ"; }

"$PY" "$SRC/tests/fixtures/mkmix.py" "$WORK/mix.pcap" --count 300 --seed 3 >/dev/null
"$PY" - "$WORK/jumbo.pcap" <<'PY'
import sys
from scapy.all import Ether, IP, UDP, TCP, Raw, wrpcap
frames = []
for i, size in enumerate([2000, 2048, 2049, 4095, 4096, 6000, 8000, 8500, 9014, 60, 1514, 3000]):
    l4 = UDP(sport=1000 + i, dport=2000) if i % 2 else TCP(sport=1000 + i, dport=80)
    p = Ether(src="02:00:00:00:00:01", dst="02:00:00:00:00:02") / IP(src="10.1.0.1", dst="10.1.0.2") / l4
    frames.append(p / Raw(bytes((i + k) & 0xff for k in range(max(0, size - len(p))))))
wrpcap(sys.argv[1], frames)
PY

# Receive: one capture per family, each stopping at 300 frames (or idle, a
# bound for a lost frame, scaled to the load: the first to open waits for
# the others). They open side by side (an open takes a second or two) and
# then all must be ready.
pids=()
capture() {
  ip netns exec "$ns" "$ORBIXCAP" -i "dx:$1" -c "$2" -T $((20 * TIME_SCALE)) -w "$WORK/$1.pcap" 2>"$WORK/$1.log" &
  pids+=($!)
}
for f in "${FAMILIES[@]}"; do capture "r$f" 300; done
for f in "${JUMBO[@]}"; do capture "j$f" 12; done
for log in "$WORK"/[rj]*.log; do
  for _ in $(seq 1800); do grep -q '^ready' "$log" && break; sleep 0.05; done
  grep -q '^ready' "$log" || { cat "$log" >&2; fail "$log: capture not ready"; }
done
for f in "${FAMILIES[@]}"; do
  lab_exec "$ns" tcpreplay -q -t -i "rp$f" "$WORK/mix.pcap" >/dev/null 2>&1 &
done
for f in "${JUMBO[@]}"; do
  lab_exec "$ns" tcpreplay -q -t -i "jp$f" "$WORK/jumbo.pcap" >/dev/null 2>&1 &
done
wait_all() { local p; for p in "$@"; do wait "$p" || fail "a capture exited with an error"; done; }
wait_all "${pids[@]}"
wait

for f in "${FAMILIES[@]}"; do
  same_frames "$WORK/mix.pcap" "$WORK/r$f.pcap" "family $f receive"
  line=$(grep '^captured' "$WORK/r$f.log")
  read -r _ cap _ rcv _ drp <<<"$line"
  [ "$((rcv + drp))" -eq 300 ] || fail "family $f: received $rcv + dropped $drp is not 300"
done
for f in "${JUMBO[@]}"; do same_frames "$WORK/jumbo.pcap" "$WORK/j$f.pcap" "family $f jumbo receive"; done

# Send: 300 frames through 64 transmit descriptors, tcpdump on the peer.
tpids=()
for f in "${FAMILIES[@]}"; do
  lab_exec "$ns" tcpdump -i "sp$f" -Z root -U -c 300 -w "$WORK/s$f.pcap" 2>"$WORK/td$f.log" &
  tpids+=($!)
done
for f in "${JUMBO[@]}"; do
  lab_exec "$ns" tcpdump -i "jp$f" -Z root -U -c 12 -s 0 -w "$WORK/sj$f.pcap" 2>"$WORK/tdj$f.log" &
  tpids+=($!)
done
for log in "$WORK"/td*.log; do
  for _ in $(seq 1800); do grep -q listening "$log" && break; sleep 0.05; done
done
spids=()
for f in "${FAMILIES[@]}"; do
  timeout $((120 * TIME_SCALE)) ip netns exec "$ns" "$ORBIXCAP" -i "dx:s$f" --send "$WORK/mix.pcap" >"$WORK/send$f.log" 2>&1 &
  spids+=($!)
done
for f in "${JUMBO[@]}"; do
  timeout $((120 * TIME_SCALE)) ip netns exec "$ns" "$ORBIXCAP" -i "dx:j$f" --send "$WORK/jumbo.pcap" >"$WORK/sendj$f.log" 2>&1 &
  spids+=($!)
done
for p in "${spids[@]}"; do wait "$p" || fail "orbixcap --send failed: $(cat "$WORK"/send*.log)"; done
for p in "${tpids[@]}"; do
  timeout $((20 * TIME_SCALE)) tail --pid="$p" -f /dev/null || { kill "$p"; fail "tcpdump did not see every frame"; }
done
for f in "${FAMILIES[@]}"; do same_frames "$WORK/mix.pcap" "$WORK/s$f.pcap" "family $f send"; done
for f in "${JUMBO[@]}"; do same_frames "$WORK/jumbo.pcap" "$WORK/sj$f.pcap" "family $f jumbo send"; done

if grep -l "DMA fault" "$WORK"/*.log; then fail "DMA faults"; fi
echo PASS
