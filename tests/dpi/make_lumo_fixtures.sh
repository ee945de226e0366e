#!/bin/bash
# Records the real-traffic capture that test_lumo_classify.py classifies:
# a client and a server namespace joined by a veth pair, and on it an HTTP
# fetch (curl, python3 http.server), a TLS session (openssl s_client and
# s_server), a ping, one UDP query and its answer, and a connection to a
# closed port. Needs root. Usage: make_lumo_fixtures.sh OUTPUT.pcap
set -euo pipefail
out=$(realpath "${1:?output pcap}")
here=$(dirname "$(realpath "$0")")
source "$here/../lab/netns.sh"
lab_init
lab_netns cli client
lab_netns srv server
lab_veth "$cli" vc vs
ip -n "$cli" link set vs netns "$srv"
ip -n "$srv" link set vs up
ip -n "$cli" addr add 10.99.0.2/24 dev vc
ip -n "$srv" addr add 10.99.0.3/24 dev vs

work=$(mktemp -d)
trap 'lab_cleanup; rm -rf "$work"' EXIT
cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=lab.test -keyout key.pem -out cert.pem -days 2 2>/dev/null
echo hello > index.html

lab_exec "$srv" python3 -m http.server 80 --bind 10.99.0.3 >/dev/null 2>&1 &
lab_exec "$srv" openssl s_server -quiet -accept 443 -cert cert.pem -key key.pem -naccept 1 >/dev/null 2>&1 &
lab_exec "$srv" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.99.0.3", 53))
data, peer = s.recvfrom(512)
s.sendto(b"answer:" + data, peer)
' &
udp_server=$!
for port in 80 443 53; do
  for _ in $(seq 50); do
    lab_exec "$srv" ss -lntu | grep -q ":$port " && break
    sleep 0.1
  done
done

lab_exec "$cli" tcpdump -i vc -U -s 0 -w "$out" -Z root not arp and not ip6 2>/dev/null &
dump=$!
for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.1; done

lab_exec "$cli" curl -s -o /dev/null --local-port 40080 http://10.99.0.3/index.html
echo Q | lab_exec "$cli" timeout 10 openssl s_client -quiet -connect 10.99.0.3:443 -servername lab.test >/dev/null 2>&1 || true
lab_exec "$cli" ping -c 2 -i 0.2 10.99.0.3 >/dev/null
lab_exec "$cli" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("10.99.0.2", 40053))
s.settimeout(5)
s.sendto(b"query", ("10.99.0.3", 53))
s.recvfrom(512)
'
lab_exec "$cli" curl -s -o /dev/null --local-port 40081 http://10.99.0.3:81/ || true
wait "$udp_server" || true
sleep 0.5
kill "$dump"
wait "$dump" 2>/dev/null || true
echo "wrote $out"
