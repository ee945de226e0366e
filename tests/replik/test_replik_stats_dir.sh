#!/bin/bash
# replik run as root over the statistics directory every user may write
# ($ORBIX_RUN_DIR/stats, sticky, 1777): uid 4242's file and FIFO there, named
# for a process that is gone, stay; the files 4242 put at every name
# replik's own file could take (under the pid replik runs with) are never
# written into; replik's own file is made new and removed at the end.
set -u
source "$(dirname "$0")/../stovik/common.sh" replik_stats_dir
REPLIK=$BIN/tools/replik/replik
[ -x "$REPLIK" ] || { echo "no $REPLIK"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root to make another user's files"; exit 77; }
unshare -n true 2>/dev/null || { echo "SKIP: needs a network namespace of its own"; exit 77; }
THEY=4242
chmod 755 "$TMP"
STATS=$TMP/run/stats
mkdir -p "$STATS" && chmod 1777 "$STATS"
"$PY" - "$TMP/in.pcap" <<'PYEOF'
import struct, sys
with open(sys.argv[1], 'wb') as f:
    f.write(struct.pack('<IHHiIII', 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1))
    body = bytes.fromhex('ffffffffffff020000000001') + b'\x88\xb5' + bytes(46)
    for i in range(20):
        f.write(struct.pack('<IIII', 1700000000, i * 1000, len(body), len(body)) + body)
PYEOF
dead=$("$PY" -c '
import os
p = int(open("/proc/sys/kernel/pid_max").read()) - 1
while p > 1:
    try:
        os.kill(p, 0)
    except ProcessLookupError:
        break
    except PermissionError:
        pass
    p -= 1
print(p)')
echo theirs > "$STATS/$dead-lo.1" && mkfifo -m 666 "$STATS/$dead-lo.2"
chown $THEY:$THEY "$STATS/$dead-lo.1" "$STATS/$dead-lo.2"
# The shell's pid is replik's once it execs: 4242's files at every name
# replik's file could take.
timeout -k 5 60 unshare -n sh -c '
  ip link set lo up
  for id in $(seq 1 64); do echo theirs > "$1/$$-lo.$id"; chown "$2:$2" "$1/$$-lo.$id"; done
  echo $$ > "$3/pid"
  exec env ORBIX_RUN_DIR="$3/run" "$4" -i lo -O -f "$3/in.pcap" -u root' sh "$STATS" $THEY "$TMP" "$REPLIK" \
  > "$TMP/run.log" 2>&1
rc=$?
pid=$(cat "$TMP/pid")
check "replik sent the file once as root (status $rc)" [ $rc = 0 ]
written=0
for id in $(seq 1 64); do [ "$(cat "$STATS/$pid-lo.$id")" = theirs ] || written=$((written + 1)); done
check "no file of 4242 at replik's names was written into ($written)" [ $written = 0 ]
check "4242's file of a process gone stays" [ "$(cat "$STATS/$dead-lo.1")" = theirs ]
check "4242's FIFO of a process gone stays" [ -p "$STATS/$dead-lo.2" ]
check "nothing of replik's own left" bash -c "[ -z \"\$(find '$STATS' -user 0 -name '$pid-*')\" ]"
[ $fail = 0 ] || { ls -la "$STATS" | head; tail -n 5 "$TMP/run.log"; }
exit $fail
