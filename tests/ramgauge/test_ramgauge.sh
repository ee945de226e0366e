#!/bin/bash
# ramgauge end to end: usage (-h, --help), refused sizes and options, the
# fill phase announced, rate lines whose Gbps agree with pps x unit, locked
# memory covering the source and all four buffers, core binding seen in
# /proc, an unusable core reported without stopping, and a stop during the
# fill ending with the final rate line.
set -euo pipefail
bin="$SUITE_BINARY_DIR/tools/ramgauge/ramgauge"
tmp=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; for f in "$tmp"/*; do echo "== $f"; cat "$f"; done >&2; exit 1; }

"$bin" -h >"$tmp/usage" || fail "-h exit code"
grep -qx 'Usage: ramgauge -c <cpu core>' "$tmp/usage" || fail "usage line"
grep -qx '\[-l\] <size>           | Buffer unit size (bytes) Default: 64' "$tmp/usage" || fail "unit default"
grep -qx '\[-b\] <size>           | Buffer size (MBytes) Default: 2048' "$tmp/usage" || fail "buffer default"

"$bin" --help >"$tmp/usage" || fail "--help exit code"
grep -qx 'Usage: ramgauge -c <cpu core>' "$tmp/usage" || fail "--help usage line"

# Refused command lines end at once with 255 (the timeout is a bound on a run
# that would lock memory and copy forever, not a timing).
for bad in "-b 0" "-l 0" "-b nope" "-x" "--bogus" "-b 4 extra"; do
  rc=0; timeout 20 "$bin" $bad >"$tmp/bad.out" 2>&1 || rc=$?
  [ "$rc" = 255 ] || fail "'$bad' exit $rc"
  ! grep -q 'Locking and filling' "$tmp/bad.out" || fail "'$bad' started a run"
done
grep -qx 'Usage: ramgauge -c <cpu core>' "$tmp/bad.out" || fail "unknown argument: no usage"

# Runs ramgauge with the given options until it printed two rate lines (or
# gives up after a minute), then inspects /proc and stops it with SIGINT.
run() {
  local name=$1; shift
  "$bin" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
  pid=$!
  for _ in $(seq 900); do
    [ "$(grep -c Gbps "$tmp/$name.out" || true)" -ge 2 ] && break
    kill -0 "$pid" 2>/dev/null || fail "$name ended early"
    sleep 0.1
  done
  [ "$(grep -c Gbps "$tmp/$name.out" || true)" -ge 2 ] || fail "$name: no rate lines while it runs"
  cp "/proc/$pid/status" "$tmp/$name.status"
  kill -INT "$pid"
  local rc=0; wait "$pid" || rc=$?
  pid=""
  [ "$rc" = 0 ] || fail "$name exit $rc"
  grep -qx 'Leaving...' "$tmp/$name.out" || fail "$name: no Leaving"
}

run unit -c 0 -l 2000 -b 4
grep -qx 'Buffer unit size set to 1536 bytes' "$tmp/unit.out" || fail "clamped unit"
grep -qx 'Locking and filling 216 MB of memory (source area and 4 buffers of 4 MB)...' "$tmp/unit.out" ||
  fail "the fill phase is not announced"
[ "$(grep -n -m1 'Locking and filling' "$tmp/unit.out" | cut -d: -f1)" -lt "$(grep -n -m1 Gbps "$tmp/unit.out" | cut -d: -f1)" ] ||
  fail "fill announced after the rates"
grep -Eq '^Cpus_allowed_list:[[:space:]]+0$' "$tmp/unit.status" || fail "core 0 binding"
# Source 200 MiB plus four 4 MiB buffers, in kB.
lck=$(awk '/^VmLck:/ {print $2}' "$tmp/unit.status")
[ "$lck" -ge $(( (209715200 + 4 * 4194304) / 1024 )) ] || fail "VmLck $lck kB"
# The last line covers the time since the one before up to the stop: on a
# busy machine nothing may have been copied in it (0 pps, 0 Gbps).
awk '/Gbps/ { split($0, a, /[ \/]/); pps = a[1]; g = a[3] + 0;
      want = pps * 1536 * 8 / 1e9; d = g - want; if (d < 0) d = -d;
      if (pps < 0 || d > 1e-5 * want + 1e-6) { print "bad rate line: " $0; exit 1 }
      if (pps > 0) moved = 1 }
     END { if (!moved) { print "no line with a copy rate"; exit 1 } }' \
  "$tmp/unit.out" || fail "Gbps disagrees with pps"

run far -c 99999 -b 1
grep -qx 'Error setting affinity to core 99999' "$tmp/far.err" || fail "affinity error"
grep -q Gbps "$tmp/far.out" || fail "no rate without binding"
# A stop that comes while the buffers are still being locked and filled
# ends the run like any other: exit 0, "Leaving..." and a rate line. gdb
# holds ramgauge at its first lock, after it announced the fill, and gives
# it the signal there: the fill cannot end first, however the machine is
# loaded.
command -v gdb >/dev/null || { echo "SKIP: needs gdb to stop ramgauge inside its fill"; exit 77; }
rc=0
gdb -q -batch -nx -ex 'handle SIGINT nostop noprint pass' -ex 'catch syscall mlock' \
  -ex "run -b 256 >'$tmp/early.out' 2>'$tmp/early.err'" -ex delete -ex 'signal SIGINT' -ex 'quit $_exitcode' \
  "$bin" >"$tmp/early.gdb" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "stopped during set-up: exit $rc"
grep -qx 'Leaving...' "$tmp/early.out" || fail "stopped during set-up: no Leaving"
[ "$(tail -1 "$tmp/early.out")" = "0.000000 pps/0.000000 Gbps" ] || fail "stopped during set-up: no final rate line"
! grep -q '^Copying' "$tmp/early.out" || fail "stopped during set-up, yet copying began"
echo OK
