#!/usr/bin/env bash
# mirrik end to end: a real redis-server on 127.0.0.1:6379 in a private
# network namespace, small tmpfs volumes in a private mount namespace; the
# checks themselves are in mirrik_checks.py.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root (network and mount namespaces)"; exit 77; fi
. "$here/../lab/netns.sh"
lab_init
lab_netns ns mirrik || exit 1
lab_exec "$ns" unshare -m --propagation private "${PYTHON:-/usr/bin/python3}" "$here/mirrik_checks.py"
