#!/bin/bash
# Started as root, replik sets its threads' priorities, then becomes "nobody"
# (no "stovik" account here) or the -u user before it reads any input; a -u
# user that does not exist is an error, -u root keeps root; the PID file is
# never written through a planted link. With -U the buffer lies on
# hugetlbfs, mounted by the test in a private mount namespace, and the
# process keeps root.
source "$(dirname "$0")/common.sh"

lab_netns ns priv
lab_veth "$ns" va vb
"$PY" "$FRAMES" udp "$WORK/ok.pcap" 20 --gap-us 1000

wait_for() { wait_until 90 grep -q -- "$2" "$1" 2>/dev/null; }

# The default user, and the threads' priorities set before the drop.
ip netns exec "$ns" "$REPLIK" -i va -f "$WORK/ok.pcap" -b 8 >"$WORK/default.log" 2>&1 &
pid=$!
check "default: changes user" wait_for "$WORK/default.log" "replik changed user to nobody"
# The message may come a moment before every thread has dropped root.
runs_as_nobody() { [ "$(awk '/^Uid:/ {print $2 $3 $4 $5}' /proc/$pid/status)" = 65534655346553465534 ]; }
wait_until 90 runs_as_nobody
check "default: runs as nobody" [ "$(awk '/^Uid:/ {print $2 $3 $4 $5}' /proc/$pid/status)" = 65534655346553465534 ]
check "default: no supplementary group of root left" [ "$(awk '/^Groups:/ {print $2}' /proc/$pid/status)" != 0 ]
nices=$(for t in /proc/$pid/task/*; do awk '{print $19}' "$t/stat"; done | sort -n | tr '\n' ' ')
check "default: sender at -15, time pulse at -1 ($nices)" bash -c "grep -q -- '-15 ' <<< '$nices' && grep -q -- '-1 ' <<< '$nices'"
check "default: no priority refused" bash -c "! grep -q 'Unable to set priority' '$WORK/default.log'"
kill -INT "$pid"
wait "$pid"
check "default: SIGINT ends with status 0" [ $? -eq 0 ]

# Users that cannot be assumed, and root on request.
run_replik "$ns" nouser -i va -f "$WORK/ok.pcap" -O -b 8 -u no-such-user-here
check "-u unknown user: exit status 255" [ "$RC" -eq 255 ]
check "-u unknown user: message" grep -q "Unable to change user to no-such-user-here" "$WORK/nouser.log"
check "-u unknown user: nothing sent" bash -c "! grep -q 'pkts sent' '$WORK/nouser.log' || grep -q 'Total stats: 0 pkts sent' '$WORK/nouser.log'"
cp "$WORK/ok.pcap" "$WORK/private.pcap"
chmod 0600 "$WORK/private.pcap"
run_replik "$ns" private -i va -f "$WORK/private.pcap" -O -b 8
check "file only root may read, default user: exit status 1" [ "$RC" -eq 1 ]
check "file only root may read: message" grep -q "Unable to read file $WORK/private.pcap \[Permission denied\]" \
  "$WORK/private.log"
run_replik "$ns" asroot -i va -f "$WORK/private.pcap" -O -b 8 -u root
check "-u root: exit status 0" [ "$RC" -eq 0 ]
check "-u root: all frames sent" grep -q "Total stats: 20 pkts sent" "$WORK/asroot.log"

# A PID file path that is a planted link is refused; the replay goes on.
echo precious >"$WORK/target"
ln -s "$WORK/target" "$WORK/link.pid"
run_replik "$ns" pidlink -i va -f "$WORK/ok.pcap" -O -b 8 -P "$WORK/link.pid"
check "PID file through a link: refused" grep -q "Unable to store PID in file $WORK/link.pid" "$WORK/pidlink.log"
check "PID file through a link: target untouched" [ "$(cat "$WORK/target")" = precious ]
check "PID file through a link: replay still done" [ "$RC" -eq 0 ]

# Hugepages: a hugetlbfs of our own, the only one in a private mount
# namespace; two free pages are needed (a 3 MiB ring and the spare chunk).
nr_file=/proc/sys/vm/nr_hugepages
raised=0
free=$(awk '/HugePages_Free/ {print $2}' /proc/meminfo)
if [ "${free:-0}" -lt 2 ] && [ -w "$nr_file" ]; then
  echo $(( $(cat "$nr_file") + 2 )) >"$nr_file" 2>/dev/null && raised=1
fi
free=$(awk '/HugePages_Free/ {print $2}' /proc/meminfo)
if [ "${free:-0}" -ge 2 ]; then
  mkdir -p "$WORK/huge"
  peer_start "$ns" vb "$WORK/huge-peer.pcap"
  unshare -m bash -c '
    for m in $(awk "\$3 == \"hugetlbfs\" {print \$2}" /proc/mounts); do umount -l "$m"; done
    mount -t hugetlbfs -o pagesize=2M none "$1" || exit 99
    ip netns exec "$2" timeout 30 "$3" -i va -f "$4" -O -U -b 1 >"$5" 2>&1
    rc=$?
    ls "$1" >"$5.left"
    exit $rc' _ "$WORK/huge" "$ns" "$REPLIK" "$WORK/ok.pcap" "$WORK/huge.log"
  rc=$?
  peer_stop "$WORK/huge-peer.pcap" 20
  if [ $rc -eq 99 ]; then
    echo "skip hugepages: hugetlbfs cannot be mounted here"
  else
    check "hugepages: exit status 0" [ $rc -eq 0 ]
    check "hugepages: no fallback to ordinary memory" bash -c "! grep -q 'standard allocation' '$WORK/huge.log'"
    check "hugepages: keeps root" grep -q "Unable to change user when using hugepages" "$WORK/huge.log"
    check "hugepages: frames sent" same_frames "$WORK/huge-peer.pcap" "$WORK/ok.pcap"
    check "hugepages: released at the end" grep -q "Destroying hugepages" "$WORK/huge.log"
    check "hugepages: nothing left on hugetlbfs" [ ! -s "$WORK/huge.log.left" ]
  fi
else
  echo "skip hugepages: no free hugepages and none can be reserved"
fi
[ $raised -eq 1 ] && echo $(( $(cat "$nr_file") - 2 )) >"$nr_file" 2>/dev/null
exit $fail
