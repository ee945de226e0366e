#!/bin/bash
# cardstat over the Napatech stand-in library, installed only in a private
# mount namespace: two adapters (veth ports, one link down), PCI addresses
# and NUMA nodes given by small sysfs trees mounted over the real ones in
# that namespace; without the library at all; and the command line.
set -euo pipefail
SRC="${SUITE_SOURCE_DIR:?}"
BIN="${SUITE_BINARY_DIR:?}"
CARDSTAT="$BIN/tools/cardstat/cardstat"
WORK=$(mktemp -d /tmp/cardstat.XXXXXX)
source "$SRC/tests/lab/netns.sh"
source "$SRC/tests/lab/check.sh"
on_exit() {
  lab_cleanup
  rm -rf "$WORK"
}
lab_init
trap on_exit EXIT

# -h and --help give the usage; anything else is refused before the library
# is looked for.
while IFS='|' read -r args want text; do
  rc=0
  "$CARDSTAT" $args >"$WORK/opt.out" 2>&1 || rc=$?
  check "cardstat $args: status $want" [ "$rc" = "$want" ]
  check "cardstat $args: $text" grep -qxF "$text" "$WORK/opt.out"
  check "cardstat $args: no port table" [ -z "$(grep '^Port' "$WORK/opt.out" || true)" ]
done <<CASES
-h|0|Usage: cardstat [-h]
--help|0|Usage: cardstat [-h]
--bogus|255|cardstat: unknown option '--bogus'
-x|255|cardstat: unknown option '-x'
extra|255|cardstat: unexpected argument 'extra'
CASES

rc=0
unshare --mount --propagation private -- /bin/sh -c 'mount -t tmpfs none /opt && exec "$0"' "$CARDSTAT" \
  >"$WORK/none.out" 2>&1 || rc=$?
check "no library: 255" [ "$rc" = 255 ]
check "no library: the load message only" [ "$(cat "$WORK/none.out")" = \
  "[NT] Unable to load library libntapi.so: is Napatech sw installed properly?" ]

lab_netns ns cs
lab_veth "$ns" pa pb
lab_veth "$ns" pc pd
lab_veth "$ns" pe pg
ip -n "$ns" link set pd down
# In the namespace: the stand-in under /opt, each port's PCI device link
# under /sys/class/net, and a numa_node file for the first adapter only.
rc=0
NT_STANDIN_ADAPTERS="pa,pc;pe" ip netns exec "$ns" unshare --mount --propagation private -- /bin/sh -c '
  set -e
  mount -t tmpfs none /opt
  mkdir -p /opt/napatech3/lib
  cp "$1/capture/modules/standin/libntapi.so" /opt/napatech3/lib/
  mount -t tmpfs none /sys/class/net
  for p in pa:3b pc:3b pe:5e; do
    mkdir "/sys/class/net/${p%:*}"
    ln -s "../../../devices/pci0000:00/0000:${p#*:}:00.0" "/sys/class/net/${p%:*}/device"
  done
  mount -t tmpfs none /sys/bus/pci/devices
  mkdir /sys/bus/pci/devices/0000:3b:00.0
  echo 1 >/sys/bus/pci/devices/0000:3b:00.0/numa_node
  exec "$1/tools/cardstat/cardstat"' sh "$BIN" >"$WORK/out" 2>"$WORK/err" || rc=$?
check "stand-in: exit 0" [ "$rc" = 0 ]
printf 'Port\tAdapter\tNUMA\tPCI\t\tStatus\tPkts\tBytes\tDrops\tErrors\tS/N\n' >"$WORK/want"
printf 'nt:0\t0\t1\t0000:3B:00.0\tUp\t0\t0\t0\t0\tNT-STANDIN-A0\n' >>"$WORK/want"
printf 'nt:1\t0\t1\t0000:3B:00.0\tDown\t0\t0\t0\t0\tNT-STANDIN-A0\n' >>"$WORK/want"
printf 'nt:2\t1\t-99\t0000:5E:00.0\tUp\t0\t0\t0\t0\tNT-STANDIN-A1\n' >>"$WORK/want"
check "stand-in: one line per port of both adapters" cmp "$WORK/want" "$WORK/out"
check "stand-in: nothing on stderr" [ ! -s "$WORK/err" ]
[ "$fail" = 0 ] || { for f in "$WORK"/*; do echo "== $f"; cat "$f"; done; } >&2
exit $fail
