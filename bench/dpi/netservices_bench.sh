#!/bin/bash
# Classification of network-service traffic (DHCP, NTP, SNMP, Syslog and the
# fixtures of the routing, fail-over and telemetry protocols) by the library
# (lumo_netservices_bench: the capture in memory, library calls only) and by
# lumo_probe (reading the file, printing every flow), next to tcpdump copying
# the file (the floor of reading) and tshark. The
# captures are those of tests/dpi_live/test_netservices_live.py, repeated
# COPIES times, each repetition on its own IPv4 addresses so that every flow
# is new to the library. Figures are medians of RUNS turns, output to a file
# in the same temporary folder.
# Usage: netservices_bench.sh BUILD_DIR [COPIES] [RUNS]   (Release build)
here=$(dirname "$(realpath "$0")")
exec bash "$here/live_capture_bench.sh" "${1:?build dir}" "$here/../../tests/dpi_live/test_netservices_live.py" \
  NETSVC_LIVE_KEEP lumo_netservices_bench "${2:-3000}" "${3:-5}"
