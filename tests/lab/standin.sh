# The vendor stand-in libraries (libfbcapture_lib.so, libntapi.so) where the
# "fbcard" and "nt" capture modules look for them, for one command only.
# Source this file, then:
#
#   standin_exec BUILD_DIR CMD...   runs CMD in a private mount namespace in
#                                   which /opt is a fresh tmpfs holding
#                                   /opt/fiberblaze/lib/libfbcapture_lib.so and
#                                   /opt/napatech3/lib/libntapi.so
#
# Nothing is installed on the host: the tmpfs exists only in the namespace
# and goes with its last process. The stand-ins' variables (FB_STANDIN_*,
# NT_STANDIN_*) pass through the environment. To combine with a network
# namespace, run `ip netns exec NS ...` as CMD. In the background
# (`standin_exec ... &`) $! is CMD's own process id, so signals reach it.
# Needs root.
standin_exec() {
  local dir="$1/capture/modules/standin"
  shift
  # In a subshell (background, pipeline, $(...)) the subshell itself becomes
  # the command, so nothing after it in that subshell runs: call it last
  # there.
  local run=()
  [ "${BASH_SUBSHELL:-0}" -gt 0 ] && run=(exec)
  "${run[@]}" unshare --mount --propagation private -- /bin/sh -c '
    set -e
    mount -t tmpfs -o mode=0755 standin-opt /opt
    mkdir -p /opt/fiberblaze/lib /opt/napatech3/lib
    cp "$0/libfbcapture_lib.so" /opt/fiberblaze/lib/
    cp "$0/libntapi.so" /opt/napatech3/lib/
    exec "$@"' "$dir" "$@"
}
