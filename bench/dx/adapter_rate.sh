#!/usr/bin/env bash
# Receive rate of an adapter ring over the simulated adapter (orbixcap -i
# dx:va) beside the default module (orbixcap -i va) and tcpdump -i va, all
# three capturing the same veth traffic in the same run. SENDERS tcpreplay
# processes offer the frames in parallel. Prints one line per size and rate:
# what was sent, and per capturer what it kept and what it counted dropped.
# Exits 1 when a capturer of ours failed or left frames neither kept nor
# counted dropped (its row is marked).
#
#   bench/dx/adapter_rate.sh [BUILD_DIR] [FRAMES]
#   RATES="--pps=100000 --topspeed" SIZES="64 1514" SENDERS=2 FAMILY=2 RXDESC=512
#
# Needs root. Uses a network namespace of its own, removed at the end.
set -euo pipefail
SRC=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$SRC/build}
FRAMES=${2:-200000}
RATES=${RATES:---pps=100000 --pps=300000 --topspeed}
SIZES=${SIZES:-64 1514}
SENDERS=${SENDERS:-2}
ORBIXCAP="$BUILD/tools/test/orbixcap"
WORK=$(mktemp -d /var/tmp/dx_rate.XXXXXX)
source "$SRC/tests/lab/netns.sh"
lab_init
trap 'lab_cleanup; rm -rf "$WORK"' EXIT
lab_netns ns dxrate
lab_veth "$ns" va vb
export ORBIX_RUN_DIR="$WORK/run" ORBIX_DX_SIM="va:family=${FAMILY:-2},rxdesc=${RXDESC:-512}"

make_frames() {
  /usr/bin/python3 - "$1" "$2" "$3" <<'PY'
import struct, sys
path, size, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "wb") as f:
    f.write(struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    for i in range(count):
        ip_len = size - 14
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, ip_len, i & 0xffff, 0, 64, 17, 0,
                         bytes([10, 0, 0, 1]), bytes([10, 0, 0, 2]))
        udp = struct.pack("!HHHH", 1000 + i % 1000, 2000, ip_len - 20, 0)
        body = struct.pack("!I", i).ljust(ip_len - 28, b"\0")
        frame = b"\x02\0\0\0\0\x02\x02\0\0\0\0\x01\x08\x00" + ip + udp + body
        f.write(struct.pack("<IIII", 1700000000 + i // 1000000, i % 1000000, len(frame), len(frame)) + frame)
PY
}

printf "%-5s %-13s %9s | %9s %9s | %9s %9s | %9s %9s | %10s\n" size rate sent dx dx_drop default def_drop \
  tcpdump tcp_drop offered_pps
status=0
for size in $SIZES; do
  make_frames "$WORK/f$size.pcap" "$size" "$FRAMES"
  for rate in $RATES; do
    ip netns exec "$ns" "$ORBIXCAP" -i dx:va -q -T 3 -w "$WORK/dx.pcap" 2>"$WORK/d.log" &
    d_pid=$!
    ip netns exec "$ns" "$ORBIXCAP" -i va -q -T 3 -w "$WORK/def.pcap" 2>"$WORK/o.log" &
    o_pid=$!
    ip netns exec "$ns" tcpdump -i va -Z root -w "$WORK/td.pcap" 2>"$WORK/t.log" &
    t_pid=$!
    for _ in $(seq 400); do
      grep -q '^ready' "$WORK/d.log" && grep -q '^ready' "$WORK/o.log" && grep -q 'listening on' "$WORK/t.log" && break
      sleep 0.05
    done
    pids=()
    for s in $(seq "$SENDERS"); do
      ip netns exec "$ns" tcpreplay -i vb "$rate" "$WORK/f$size.pcap" >"$WORK/r$s.log" 2>&1 &
      pids+=($!)
    done
    for p in "${pids[@]}"; do wait "$p"; done
    sent=$(cat "$WORK"/r*.log | awk '/Successful packets:/ {s += $3} END {print s}')
    pps=$(cat "$WORK"/r*.log | awk '/^Rated:/ {s += $(NF-1)} END {printf "%d", s}')
    # A capturer that failed gives no row (set -e ends the run here).
    wait "$d_pid"
    wait "$o_pid"
    kill -TERM "$t_pid"
    wait "$t_pid" || true
    read -r d_got d_drop < <(awk '/^captured/ {print $2, $6}' "$WORK/d.log")
    read -r o_got o_drop < <(awk '/^captured/ {print $2, $6}' "$WORK/o.log")
    t_got=$(awk '/packets captured/ {print $1}' "$WORK/t.log")
    t_drop=$(awk '/dropped by kernel/ {print $1}' "$WORK/t.log")
    # Our capturers must account for every frame sent: kept or counted
    # dropped. A row where they do not is marked and fails the run.
    mark=""
    [ "$((d_got + d_drop))" -eq "$sent" ] || { mark="$mark dx-unaccounted"; status=1; }
    [ "$((o_got + o_drop))" -eq "$sent" ] || { mark="$mark default-unaccounted"; status=1; }
    printf "%-5s %-13s %9s | %9s %9s | %9s %9s | %9s %9s | %10s%s\n" "$size" "${rate#--}" "$sent" "$d_got" "$d_drop" \
      "$o_got" "$o_drop" "$t_got" "$t_drop" "$pps" "$mark"
    rm -f "$WORK"/*.pcap.* "$WORK/dx.pcap" "$WORK/def.pcap" "$WORK/td.pcap"
  done
done
exit "$status"
