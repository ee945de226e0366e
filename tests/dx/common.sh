# Shared set-up of the zero-copy integration tests. Source it first thing:
# the script re-runs itself in a private mount namespace where the only
# hugetlbfs mount is one of its own (attaching processes look for the first
# hugetlbfs mount), with a private run directory for the referee's locks.
# Where no hugepages can be had the test says why and exits 77, which CTest
# reports as skipped.
set -euo pipefail
SRC="${SUITE_SOURCE_DIR:?}"
BIN="${SUITE_BINARY_DIR:?}"
PY="${PYTHON:-/usr/bin/python3}"
ORBIXDX="$BIN/tools/test/orbixdx"
ORBIXCAP="$BIN/tools/test/orbixcap"
STOVIK="$BIN/recorder/stovik"
source "$SRC/tests/lab/check.sh"

dx_skip() {
  echo "SKIP: $*"
  exit 77
}

# dx_setup PAGES: needs PAGES free 2 MiB hugepages.
dx_setup() {
  local pages="$1"
  [ "$(id -u)" -eq 0 ] || dx_skip "needs root for hugepages and mount namespaces"
  local free
  free=$(awk '/^HugePages_Free:/ {print $2}' /proc/meminfo)
  [ "${free:-0}" -ge "$pages" ] || dx_skip "fewer than $pages free hugepages (scripts/test reserves them)"
  if [ -z "${DX_PRIVATE_MOUNTS:-}" ]; then
    exec unshare -m --propagation private env DX_PRIVATE_MOUNTS=1 bash "$0" "$@"
  fi
  WORK=$(mktemp -d /tmp/dxtest.XXXXXX)
  trap dx_cleanup EXIT
  local m
  for m in $(awk '$3 == "hugetlbfs" {print $2}' /proc/mounts); do umount -l "$m" 2>/dev/null || true; done
  mkdir -p "$WORK/huge" "$WORK/run"
  mount -t hugetlbfs -o pagesize=2M,mode=0700 none "$WORK/huge" || dx_skip "cannot mount hugetlbfs"
  export ORBIX_RUN_DIR="$WORK/run"
  HUGE="$WORK/huge"
}

DX_PIDS=()
dx_cleanup() {
  local p
  for p in "${DX_PIDS[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for p in "${DX_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  umount -l "$WORK/huge" 2>/dev/null || true
  rm -rf "$WORK"
}

# dx_wait_line FILE TEXT [PID]: waits up to 10 s for a line beginning TEXT.
dx_wait_line() {
  local i
  for i in $(seq 200); do
    grep -q "^$2" "$1" 2>/dev/null && return 0
    if [ -n "${3:-}" ] && ! kill -0 "$3" 2>/dev/null; then
      cat "$1" >&2
      return 1
    fi
    sleep 0.05
  done
  cat "$1" >&2
  return 1
}

# Every frame with its time and bytes, as tcpdump prints them.
frames_of() { tcpdump -nn --nano -tt -xx -r "$1" 2>/dev/null; }
count_of() { capinfos -M -c "$1" 2>/dev/null | awk '/Number of packets/ {print $NF}'; }
same_frames() { cmp -s <(frames_of "$1") <(frames_of "$2"); }
