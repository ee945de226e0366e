#!/bin/bash
# A cluster registered with a real QEMU (TCG, no guest): QEMU takes the
# host's first commands (the controller, the port's socket and the port),
# refuses the memory's socket as the host words it, and the rollback leaves
# no device or character device of the cluster behind. The controller's
# removal waits on the guest, which there is none of: it stays pending.
source "${SUITE_SOURCE_DIR:?}/tests/dx/common.sh"
command -v qemu-system-x86_64 >/dev/null || dx_skip "qemu-system-x86_64 is not installed"
dx_setup 8

ID=$((50000 + $$ % 10000))
QMP="$WORK/qmp.sock"
qemu-system-x86_64 -machine pc -accel tcg -nodefaults -display none -S \
  -qmp "unix:$QMP,server=on,wait=off" > "$WORK/qemu.log" 2>&1 &
DX_PIDS+=("$!")
for i in $(seq 200); do [ -S "$QMP" ] && break; sleep 0.05; done

timeout 120 "$ORBIXDX" create --cluster "$ID" --mount "$HUGE" --buffers 256 --vm "$QMP" --debug \
  > "$WORK/create.log" 2> "$WORK/create.err" || true
check "registration with this QEMU fails: vm=-1" grep -qx "vm=-1" "$WORK/create.log"
# The commands before the memory's socket went through: no failure logged
# before it, and QEMU's own reason for refusing it.
check "QEMU refuses the memory's client socket with 'wait'" \
  grep -q "QMP Returned failure or warning: .*'wait' option is incompatible with socket in client connect mode" \
  "$WORK/create.log"
first_fail=$(grep -n "Returned failure" "$WORK/create.log" | awk -F: '$0 !~ /not found/ {print $1; exit}')
add_port=$(grep -n "QMP Sending Command .*virtserialport" "$WORK/create.log" | cut -d: -f1)
check "the controller, the port's socket and the port were taken" test "${first_fail:-0}" -gt "${add_port:-999999}"

"$PY" - "$QMP" "$ID" > "$WORK/after.log" <<'PY'
import json, socket, sys
path, u = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX)
s.connect(path)
f = s.makefile("rwb")
def cmd(c):
    f.write(json.dumps(c).encode()); f.flush()
    while True:
        a = json.loads(f.readline())
        if "event" not in a:
            return a
f.readline()
cmd({"execute": "qmp_capabilities"})
chardevs = [c["label"] for c in cmd({"execute": "query-chardev"})["return"]]
devices = [d["name"] for d in cmd({"execute": "qom-list", "arguments": {"path": "/machine/peripheral"}})["return"]]
print("chardevs", *[c for c in chardevs if c.endswith("-" + u)])
print("devices", *[d for d in devices if d.endswith("-" + u) and d != "vserial-" + u])
again = cmd({"execute": "device_del", "arguments": {"id": "vserial-" + u}})
print("vserial", "gone" if "DeviceNotFound" in json.dumps(again) else
      "pending" if "already in the process of unplug" in json.dumps(again) else json.dumps(again))
PY
check "no character device of the cluster is left" grep -qx "chardevs" "$WORK/after.log"
check "no port or memory device is left" grep -qx "devices" "$WORK/after.log"
check "the controller was asked away (pending without a guest)" grep -Eqx "vserial (gone|pending)" "$WORK/after.log"
check "nobody listens on the port socket" "$PY" -c "
import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect('/tmp/orbix-dx-kvm-vport-sock-$ID')
except OSError:
    sys.exit(0)
sys.exit(1)"
check "the shared-memory socket went with the registration" test ! -e "/tmp/orbix-dx-kvm-shmem-sock-$ID"
[ "$fail" = 0 ] || { cat "$WORK/create.log" "$WORK/create.err" "$WORK/after.log" >&2; }
exit $fail
