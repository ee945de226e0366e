#!/bin/bash
# Classification of the streaming, file-sharing and speed-test fixtures and
# of live ICMP echo traffic by the library (lumo_streaming_bench, which also
# takes the packets of IP protocols other than TCP and UDP) and by
# lumo_probe, next to tcpdump and tshark: live_capture_bench.sh over the
# captures of tests/dpi_live/test_streaming_live.py.
# Usage: streaming_bench.sh BUILD_DIR [COPIES] [RUNS]   (Release build)
here=$(dirname "$(realpath "$0")")
exec bash "$here/live_capture_bench.sh" "${1:?build dir}" "$here/../../tests/dpi_live/test_streaming_live.py" \
  STREAMING_LIVE_KEEP lumo_streaming_bench "${2:-3000}" "${3:-5}"
