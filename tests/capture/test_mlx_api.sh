#!/bin/bash
# The "mlx" module through the ring API over the stand-in verbs provider
# (capture/modules/standin/tests/mlx_api_test.cpp): queue reservation, a
# filter falling back to software on a running ring, loss accounting.
set -euo pipefail
SRC="${SUITE_SOURCE_DIR:?}"
BIN="${SUITE_BINARY_DIR:?}"
WORK=$(mktemp -d /tmp/mlx_api.XXXXXX)
export ORBIX_RUN_DIR="$WORK/run"
source "$SRC/tests/lab/netns.sh"
lab_init
trap 'lab_cleanup; rm -rf "$WORK"' EXIT

lab_netns ns mlxapi
lab_veth "$ns" va vb
lab_exec "$ns" ip link set va address 02:00:00:00:00:02
export ORBIX_RX_QUEUE_SIZE=4096 VERBS_STANDIN_NETDEVS=va LD_LIBRARY_PATH="$BIN/capture/modules/standin/mlx${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
lab_exec "$ns" "$BIN/capture/modules/standin/mlx_api_test"
