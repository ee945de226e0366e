# Network namespaces with veth pairs for tests. Source this file, then:
#
#   lab_init                  unique id for this run, cleanup when the shell exits
#   lab_netns VAR NAME        new namespace "<id>-NAME" with its loopback up; its
#                             name goes into the variable VAR (not through $(...),
#                             whose subshell would lose track of it for cleanup)
#   lab_veth "$ns" A B [MTU]  veth pair A <-> B inside the namespace, both up
#   lab_exec "$ns" CMD...     run CMD inside the namespace
#   lab_cleanup               remove every namespace made by this run (also on exit)
#
# Names carry the process id and a random part, so tests running at the same
# time never collide; interfaces live inside the namespaces, so their short
# names cannot clash with the host's. Needs root (or CAP_NET_ADMIN + CAP_SYS_ADMIN).

LAB_ID=""
LAB_NAMESPACES=()

lab_init() {
  LAB_ID="lab$$-$RANDOM"
  LAB_NAMESPACES=()
  trap lab_cleanup EXIT
  trap 'lab_cleanup; exit 130' INT TERM
}

lab_netns() {
  local name="${LAB_ID:?lab_init first}-$2"
  ip netns add "$name" || return 1
  LAB_NAMESPACES+=("$name")
  ip -n "$name" link set lo up
  printf -v "$1" '%s' "$name"
}

lab_veth() {
  local ns="$1" a="$2" b="$3" mtu="${4:-}"
  ip -n "$ns" link add "$a" type veth peer name "$b" || return 1
  if [ -n "$mtu" ]; then
    ip -n "$ns" link set "$a" mtu "$mtu"
    ip -n "$ns" link set "$b" mtu "$mtu"
  fi
  # No IPv6 autoconfiguration chatter on the test links.
  ip netns exec "$ns" sysctl -qw "net.ipv6.conf.$a.disable_ipv6=1" "net.ipv6.conf.$b.disable_ipv6=1" 2>/dev/null
  ip -n "$ns" link set "$a" up
  ip -n "$ns" link set "$b" up
}

lab_exec() {
  local ns="$1"
  shift
  ip netns exec "$ns" "$@"
}

lab_cleanup() {
  local ns
  for ns in "${LAB_NAMESPACES[@]}"; do
    # Processes still inside would keep the namespace's links alive.
    ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  LAB_NAMESPACES=()
}
