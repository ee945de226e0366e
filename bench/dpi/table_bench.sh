#!/bin/bash
# Every dissector family at once: the captures of all the live DPI checks
# (web, naming, network services, mail and SSH, peer-to-peer, media, voice,
# streaming, databases, middleware, games and devices, industrial, tunnels),
# repeated COPIES times on distinct addresses, classified with the complete
# dissector table, next to tcpdump and tshark (see live_capture_bench.sh).
# Usage: table_bench.sh BUILD_DIR [COPIES] [RUNS]   (Release build)
here=$(dirname "$(realpath "$0")")
tests="" envs=""
for pair in web:WEB naming:NAMING netservices:NETSVC mail:CRED p2p_remote:P2P media:MEDIA voice:VOICE \
  streaming:STREAMING datastores:DATASTORES middleware:MIDDLEWARE games_devices:GAMES industrial:INDUSTRIAL \
  tunnels:TUNNELS; do
  tests+="${tests:+:}$here/../../tests/dpi_live/test_${pair%%:*}_live.py"
  envs+="${envs:+:}${pair##*:}_LIVE_KEEP"
done
exec bash "$here/live_capture_bench.sh" "${1:?build dir}" "$tests" "$envs" lumo_netservices_bench "${2:-300}" "${3:-3}"
