#!/bin/bash
# Whole programs on one flow-heavy file, in turns: lumo_probe classify (every
# dissector, one line per flow), tshark -r F -q (reads every frame, dissects
# little when it prints nothing) and tshark -r F -q -z io,phs (dissects every
# layer). The file: the captures of tests/dpi_live's web and naming checks
# (real clients and servers in a network namespace: HTTP, TLS, DTLS, QUIC,
# DNS, mDNS, LLMNR, NetBIOS, TFTP, NAT-PMP) copied COPIES times on distinct
# address pairs, plus two flows of random first payloads a copy
# (mix_captures.py). A run counts only when it exits 0 and prints what the
# file holds: lumo_probe one line per flow (the flows mix_captures.py wrote)
# and nothing on standard error, io,phs the file's frame count. Prints each
# run's CPU (user + system), wall time and peak RSS, the medians, the bytes
# of peak RSS per flow, the load average around the runs and the ratio of
# lumo_probe's CPU time to tshark -r F -q's run by run. With BEFORE_DIR, the
# build of an earlier release, its lumo_probe classify F runs in the same
# turns (checked the same way) and each run's CPU time and peak RSS are
# compared with it.
# Usage: flow_heavy_bench.sh BUILD_DIR [COPIES] [RUNS] [BEFORE_DIR]
#        (COPIES 7600, the default, makes 1.15 M packets and 175 k flows)
set -euo pipefail
build=$(realpath "${1:?build dir}")
copies=${2:-7600}
runs=${3:-3}
before=${4:+$(realpath "$4")}
here=$(dirname "$(realpath "$0")")
source "$here/bench_lib.sh"
probe="$build/tools/test/lumo_probe"
bench_work "${TMPDIR:-/var/tmp}"
keep_live "$here/../../tests/dpi_live/test_web_live.py" WEB_LIVE_KEEP "$work"
keep_live "$here/../../tests/dpi_live/test_naming_live.py" NAMING_LIVE_KEEP "$work"
mixed_capture "$work" "$copies"
flows=$(cat "$work/flows")
echo "file: $count packets, $flows flows, $(stat -c %s "$pcap") bytes on $(df --output=fstype "$work" | tail -1)"

label() {
  case $1 in
    lumo) echo "lumo_probe classify F" ;;
    before) echo "lumo_probe classify F (before)" ;;
    shark) echo "tshark -r F -q" ;;
    phs) echo "tshark -r F -q -z io,phs" ;;
  esac
}

# timed NAME command...: one run, printed; appends "cpu wall rss_kib" to
# $work/NAME once the output is checked, else stops the benchmark.
timed() {
  local name=$1
  shift
  if ! /usr/bin/time -f "%U %S %e %M" -o "$work/time" "$@" >"$work/out" 2>"$work/err"; then
    echo "$name: $(head -1 "$work/time"): $(head -c 300 "$work/err")" >&2
    exit 1
  fi
  local got want
  case $name in
    lumo | before) got="$(wc -l <"$work/out") flows, $(wc -c <"$work/err") bytes on stderr" want="$flows flows, 0 bytes on stderr" ;;
    shark) got="$(wc -c <"$work/out") bytes out" want="0 bytes out" ;;
    phs) got="$(awk '$1 == "eth" { sub("frames:", "", $2); print $2 " frames" }' "$work/out")" want="$count frames" ;;
  esac
  if [ "$got" != "$want" ]; then
    echo "$name: printed $got, expected $want" >&2
    exit 1
  fi
  local user sys wall rss cpu
  read -r user sys wall rss <"$work/time"
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  echo "$cpu $wall $rss" >>"$work/$name"
  printf '  %s: CPU %s s (user %s, system %s), wall %s s, peak RSS %d MiB' "$(label "$name")" "$cpu" "$user" \
    "$sys" "$wall" $((rss / 1024))
}

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for run in $(seq "$runs"); do
  echo "run $run:"
  timed lumo "$probe" classify "$pcap"
  echo
  if [ -n "$before" ]; then
    timed before "$before/tools/test/lumo_probe" classify "$pcap"
    echo
  fi
  timed shark tshark -r "$pcap" -q
  echo
  timed phs tshark -r "$pcap" -q -z io,phs
  echo
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
col() { cut -d' ' -f"$2" "$work/$1" | median; }
for name in lumo ${before:+before} shark phs; do
  rss=$(col $name 3)
  echo "median of $runs: $(label $name): CPU $(col $name 1) s, wall $(col $name 2) s, peak RSS $((rss / 1024)) MiB" \
    "($((rss * 1024 / flows)) bytes a flow)"
done
# The runs of one round were made in turns: their ratio is less at the mercy
# of a shared machine than the medians are.
paste -d' ' <(cut -d' ' -f1 "$work/lumo") <(cut -d' ' -f1 "$work/shark") | awk '{ print $1 / $2 }' | sort -g |
  awk '{ r[NR] = $1; if ($1 <= 1) under++ }
    END {
      printf "run by run, CPU of lumo_probe classify F over tshark -r F -q: median %.2f (%.2f to %.2f), at most 1 in %d of %d\n",
        r[int((NR + 1) / 2)], r[1], r[NR], under, NR
    }'
if [ -n "$before" ]; then
  for field in 1 3; do
    what=$([ $field = 1 ] && echo "CPU" || echo "peak RSS")
    paste -d' ' <(cut -d' ' -f$field "$work/lumo") <(cut -d' ' -f$field "$work/before") | awk '{ print $1 / $2 }' |
      sort -g | awk -v what="$what" '{ r[NR] = $1 }
        END { printf "run by run, %s of lumo_probe classify F over the earlier build'"'"'s: median %.3f (%.3f to %.3f)\n",
              what, r[int((NR + 1) / 2)], r[1], r[NR] }'
  done
fi
