# Shared set-up of the replik integration tests: paths, a private scratch
# directory, a network namespace with veth pairs, tcpdump on the peers as
# the witness, and comparisons through tshark.
set -uo pipefail
SRC="${SUITE_SOURCE_DIR:?}"
BIN="${SUITE_BINARY_DIR:?}"
PY="${PYTHON:-/usr/bin/python3}"
REPLIK="$BIN/tools/replik/replik"
FRAMES="$SRC/tests/replik/frames.py"
PKZCHECK="$SRC/tests/pkzformat/pkzcheck.py"
WORK=$(mktemp -d "/tmp/replik.XXXXXX")
chmod 0755 "$WORK"
export ORBIX_RUN_DIR="$WORK/run"
# Timeline slots and -B/-E are local times: make them the same everywhere.
export TZ=UTC
source "$SRC/tests/lab/netns.sh"
source "$SRC/tests/lab/check.sh"

declare -A PEER_PID=()
on_exit() {
  local p
  for p in "${PEER_PID[@]}"; do kill "$p" 2>/dev/null; done
  lab_cleanup
  rm -rf "$WORK"
}
lab_init
trap on_exit EXIT

die() {
  echo "FAIL: $*" >&2
  exit 1
}

[ -x "$REPLIK" ] || die "no $REPLIK"

# Bytes of every frame, in order, without times.
hexdump_of() { tshark -r "$1" -x -o 'gui.column.format:"No.","%m"' 2>/dev/null | grep -v '^ *[0-9]* *$'; }
count_of() { capinfos -c -M "$1" 2>/dev/null | awk '/Number of packets/ {print $NF}'; }

# Starts tcpdump on a peer interface, writing every frame it sees to OUT.
# In immediate mode its ring has one slot per snap length: a small one
# leaves room for bursts.
peer_start() {
  local ns="$1" ifc="$2" out="$3"
  ip netns exec "$ns" tcpdump -U --immediate-mode --time-stamp-precision=nano -s 4096 -B 65536 -i "$ifc" \
    -w "$out" 2>"$out.log" &
  PEER_PID[$out]=$!
  wait_until 90 grep -q "listening on" "$out.log" 2>/dev/null || die "tcpdump on $ifc did not start"
}

# Stops the capture once it holds at least N frames (or has stopped
# growing), so nothing still on its way is cut off.
peer_stop() {
  local out="$1" want="${2:-0}" n last=-1 still=0 end=$((SECONDS + 90))
  while [ "$SECONDS" -lt "$end" ]; do
    n=$(count_of "$out")
    n=${n:-0}
    [ "$want" -gt 0 ] && [ "$n" -ge "$want" ] && break
    if [ "$n" = "$last" ]; then still=$((still + 1)); [ $still -ge 4 ] && [ "$want" -eq 0 ] && break; else still=0; fi
    last=$n
    sleep 0.05
  done
  kill -INT "${PEER_PID[$out]}" 2>/dev/null
  wait "${PEER_PID[$out]}" 2>/dev/null
  unset "PEER_PID[$out]"
}

# Both captures hold the same frames in the same order.
same_frames() {
  local got="$1" want="$2"
  if ! cmp -s <(hexdump_of "$got") <(hexdump_of "$want"); then
    echo "  frames differ: $got vs $want" >&2
    diff <(hexdump_of "$got") <(hexdump_of "$want") | head -10 >&2
    return 1
  fi
}

# Runs replik inside the namespace; output in $WORK/<name>.log, status in RC.
run_replik() {
  local ns="$1" name="$2"
  shift 2
  ip netns exec "$ns" timeout 60 "$REPLIK" "$@" >"$WORK/$name.log" 2>&1
  RC=$?
}
