#!/bin/bash
# The "fbcard" and "nt" modules through the ring API over the stand-in
# libraries (capture/modules/standin/tests/vendor_api_test.cpp): transmit
# areas and batched flushes seen by a socket on the peer, filters on
# running rings, refused filters, loss accounting, flow offload, in-line
# forwarding of the frames whose mark was cleared, and burst receive.
set -euo pipefail
SRC="${SUITE_SOURCE_DIR:?}"
BIN="${SUITE_BINARY_DIR:?}"
PY="${PYTHON:-/usr/bin/python3}"
WORK=$(mktemp -d /tmp/vendor_api.XXXXXX)
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
source "$SRC/tests/lab/standin.sh"
lab_init
trap 'lab_cleanup; rm -rf "$WORK"' EXIT

lab_netns ns api
lab_veth "$ns" va vb
"$PY" "$SRC/tests/capture/mkvendor.py" "$WORK/v.pcap" --count 700
F="pcap:$WORK/v.pcap"
export FB_STANDIN_PORTS="va;$F;$F;$F" NT_STANDIN_ADAPTERS="va,$F,$F,$F;$F,$F"
export FB_STANDIN_BUFFER_KB=1024 NT_STANDIN_BUFFER_KB=1024 VENDOR_TEST_PCAP="$WORK/v.pcap"
export NT_STANDIN_INLINE="4>0"
standin_exec "$BIN" ip netns exec "$ns" "$BIN/capture/modules/standin/vendor_api_test"
