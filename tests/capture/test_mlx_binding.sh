#!/bin/bash
# "mlx:" devices over the real verbs libraries of this machine, which has
# no RDMA device: the binding and the no-device paths, and the receive
# queue size setting. No program of the suite links the verbs libraries.
source "$(dirname "$0")/common.sh"

out=$("$ORBIXCAP" -i mlx:mlx5_0 -c 1 2>&1 || true)
check "no device: said" grep -q "No device found: is the mellanox driver loaded in the kernel?" <<<"$out"
check "no device: the open fails" grep -q "cannot open mlx:mlx5_0" <<<"$out"

out=$(ORBIX_RX_QUEUE_SIZE=1000 "$ORBIXCAP" -i mlx:mlx5_0 -c 1 2>&1 || true)
check "queue size 1000 becomes 1024" grep -q "^Configured queue size: 1024$" <<<"$out"
for bad in 0 63 32769 99999999999 abc 1k -64 ""; do
  out=$(ORBIX_RX_QUEUE_SIZE="$bad" "$ORBIXCAP" -i mlx:mlx5_0 -c 1 2>&1 || true)
  check "queue size '$bad' refused, naming the variable" grep -q "ORBIX_RX_QUEUE_SIZE '$bad' refused" <<<"$out"
  check "queue size '$bad': no device looked for" bash -c '! grep -q "No device found" <<<"$1"' _ "$out"
done

out=$(ORBIX_DEBUG=1 "$ORBIXCAP" --list 2>&1)
check "--list binds libibverbs" grep -qx "\[MLX\] All ibv functions loaded" <<<"$out"
check "--list binds libmlx5" grep -qx "\[MLX\] All mlx5 functions loaded" <<<"$out"
check "--list finds no device" grep -qx "\[MLX\] No device found: is the mellanox driver loaded in the kernel?" <<<"$out"

for prog in "$ORBIXCAP" "$BIN/recorder/stovik"; do
  [ -x "$prog" ] || continue
  check "$(basename "$prog") does not link the verbs libraries" bash -c '! readelf -d "$1" | grep -Eq "libibverbs|libmlx5"' _ "$prog"
done
exit $fail
