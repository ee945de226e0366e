#!/usr/bin/env bash
# What the flow table keeps of a settled flow's DPI state, on real traffic
# in a network namespace (curl against python's http.server, openssl
# s_client against s_server), judged by tshark and by openssl's own
# certificate fingerprint, dnsmasq answering dig: host, URL path and
# response code of HTTP, host and certificate SHA-1 of TLS, name, reply
# code and query type of DNS.
set -u
SRC=${SUITE_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
BUILD=${SUITE_BINARY_DIR:-$SRC/build}
BIN=$BUILD/tools/test/orbixhx
export LUMO_LIB_PATH=$BUILD/dpi/liblumo.so.6.1.0
. "$SRC/tests/lab/netns.sh"

if [ "$(id -u)" != 0 ]; then echo "skip: needs root for a network namespace"; exit 77; fi
TMP=$(mktemp -d)
lab_init
trap 'lab_cleanup; rm -rf "$TMP"' EXIT
lab_netns NS meta || { echo "skip: no network namespace here"; exit 77; }

fail=0
check() { if ! eval "$1"; then echo "FAIL: $2"; fail=1; fi; }

mkdir -p "$TMP/www/a" && echo hello >"$TMP/www/a/b.html"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$TMP/key.pem" -out "$TMP/cert.pem" -subj /CN=hx.test -days 2 \
  2>/dev/null || { echo "FAIL: no certificate"; exit 1; }

listening() { lab_exec "$NS" ss -Hltn "sport = :$1" | grep -q LISTEN; }
wait_for() { # a deadline in time, not tries: load only slows it down
  local end=$((SECONDS + 90))
  until eval "$1"; do [ $SECONDS -ge $end ] && return 1; sleep 0.05; done
}

lab_exec "$NS" tcpdump -i lo -U -Z root -w "$TMP/cap.pcap" 'tcp port 80 or tcp port 8443 or udp port 53' 2>"$TMP/dump.log" &
DUMP=$!
lab_exec "$NS" python3 -m http.server 80 --bind 127.0.0.1 --directory "$TMP/www" >/dev/null 2>&1 &
WEB=$!
lab_exec "$NS" openssl s_server -accept 8443 -cert "$TMP/cert.pem" -key "$TMP/key.pem" -tls1_2 -www -quiet \
  >/dev/null 2>&1 &
TLS=$!
lab_exec "$NS" dnsmasq -k -C /dev/null --no-resolv --no-hosts --user=root --bind-interfaces \
  --listen-address=127.0.0.1 --local=/test/ --host-record=example.test,192.0.2.10 \
  --pid-file="$TMP/dnsmasq.pid" >/dev/null 2>&1 &
DNS=$!
# tcpdump writes the file header before it is attached, and says
# "listening on" once it is.
wait_for "grep -q 'listening on' '$TMP/dump.log' && listening 80 && listening 8443 && listening 53" ||
  { echo "FAIL: servers not up"; exit 1; }

# A host shorter than seven characters: its path must not be cut into.
lab_exec "$NS" curl -s -o /dev/null --resolve ab.io:80:127.0.0.1 http://ab.io/a/b.html
lab_exec "$NS" openssl s_client -connect 127.0.0.1:8443 -servername www.hx-tls.org -tls1_2 </dev/null >/dev/null 2>&1
lab_exec "$NS" dig +tries=1 +time=2 +noedns -b 127.0.0.1#40001 @127.0.0.1 example.test A >/dev/null
lab_exec "$NS" dig +tries=1 +time=2 +noedns -b 127.0.0.1#40002 @127.0.0.1 nosuch.test AAAA >/dev/null
# On a busy machine tcpdump may still hold the last packets: stop it once
# both ends' FIN of both connections and both DNS answers are in the file.
fins() { tcpdump -r "$TMP/cap.pcap" 'tcp[tcpflags] & tcp-fin != 0' 2>/dev/null | wc -l; }
wait_for '[ "$(fins)" -ge 4 ]' || echo "note: not every FIN reached the capture"
dns_packets() { tcpdump -r "$TMP/cap.pcap" 'udp port 53' 2>/dev/null | wc -l; }
wait_for '[ "$(dns_packets)" -ge 4 ]' || echo "note: not every DNS packet reached the capture"
kill "$DUMP" "$WEB" "$TLS" "$DNS" 2>/dev/null
wait "$DUMP" 2>/dev/null

out=$("$BIN" --l7 --extra "$TMP/cap.pcap")
echo "$out"
http=$(grep ' l7=7\.' <<<"$out")
tls=$(grep ' l7=91\.' <<<"$out")

read -r host uri < <(tshark -r "$TMP/cap.pcap" -Y http.request -T fields -e http.host -e http.request.uri)
code=$(tshark -r "$TMP/cap.pcap" -Y http.response -T fields -e http.response.code)
sni=$(tshark -r "$TMP/cap.pcap" -Y tls.handshake.type==1 -T fields -e tls.handshake.extensions_server_name)
sha1=$(openssl x509 -in "$TMP/cert.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')

check '[ -n "$host" ] && [ -n "$code" ] && [ -n "$sni" ]' "tshark sees the request, the response and the SNI"
check '[[ " $http " == *" host=${host%:*} "* ]]' "HTTP host ${host%:*}: $http"
check '[[ " $http " == *" url=$uri "* ]]' "HTTP URL path $uri: $http"
check '[[ " $http " == *" code=$code "* ]]' "HTTP response code $code: $http"
check '[[ " $tls " == *" host=$sni "* ]]' "TLS host $sni: $tls"
check '[[ " $tls " == *" sha1=$sha1 "* ]]' "TLS certificate SHA-1 $sha1: $tls"

# DNS: one flow per dig (own source port), settled once the answer is in.
for port in 40001 40002; do
  read -r name rcode qtype < <(tshark -r "$TMP/cap.pcap" -Y "dns.flags.response==1 && udp.dstport==$port" \
    -T fields -e dns.qry.name -e dns.flags.rcode -e dns.qry.type)
  dns=$(grep ' l7=5\.' <<<"$out" | grep ":$port ")
  check '[ -n "$name" ]' "tshark sees the answer to port $port"
  check '[[ " $dns " == *" host=$name rcode=$rcode qtype=$qtype "* ]]' "DNS $name rcode $rcode qtype $qtype: $dns"
done

[ "$fail" = 0 ] && echo ok
exit "$fail"
