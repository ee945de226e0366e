#!/usr/bin/python3
"""A cluster shared with two VMs played by this script as QEMU would play
them: each peer answers QMP on its socket, opens the port socket the host
asks for and bridges it to a PTY (the guest's virtio port), and joins the
shared-memory server as an ivshmem peer; every byte is logged. Checked: the
host's QMP texts byte for byte, the shared-memory server's messages (ids,
the memory, a leave), who may connect, the referee's answers, and a guest
process that captures, through queue 0, what the host feeds."""
import errno
import json
import mmap
import os
import pty
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import tty

SRC = os.environ["SUITE_SOURCE_DIR"]
BIN = os.environ["SUITE_BINARY_DIR"]
ORBIXDX = f"{BIN}/tools/test/orbixdx"
MAGIC = 0xB14C7007
failures = []


def check(what, ok):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def skip(why):
    print(f"SKIP: {why}")
    sys.exit(77)


def free_pages():
    for line in open("/proc/meminfo"):
        if line.startswith("HugePages_Free:"):
            return int(line.split()[1])
    return 0


def objects(stream):
    """Splits bytes into JSON objects, braces inside strings not counting."""
    out, depth, start, in_str, esc = [], 0, None, False, False
    for i, c in enumerate(stream):
        ch = chr(c)
        if in_str:
            if esc:
                esc = False
            elif ch == "\\":
                esc = True
            elif ch == '"':
                in_str = False
            continue
        if ch == '"':
            in_str = True
        elif ch == "{":
            if depth == 0:
                start = i
            depth += 1
        elif ch == "}":
            depth -= 1
            if depth == 0:
                out.append(stream[start:i + 1])
    return out


class Peer:
    """One VM as QEMU shows it to the host."""

    def __init__(self, name, work, prelude=None):
        self.name = name
        self.qmp_path = f"{work}/{name}.qmp"
        self.received = bytearray()   # every byte the host sent on QMP
        self.sent = bytearray()       # every byte we answered
        self.port_log = bytearray()   # every byte through the port, both ways
        self.shm_msgs = []            # (value, fd or None) from the shm server
        self.shm_sock = None
        self.devices, self.chardevs = set(), {}
        self.prelude = prelude or {}  # command index -> raw bytes sent before its answer
        self.port_conn = None
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        tty.setraw(self.master)
        self.slave_path = os.ttyname(self.slave)
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.srv = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.srv.bind(self.qmp_path)
        self.srv.listen(1)
        threading.Thread(target=self.qmp_loop, daemon=True).start()

    def say(self, conn, obj_bytes):
        self.sent += obj_bytes
        conn.sendall(obj_bytes)

    def qmp_loop(self):
        conn, _ = self.srv.accept()
        self.say(conn, b'{"QMP": {"version": {"qemu": {"micro": 0, "minor": 2, "major": 7}}, "capabilities": []}}\r\n')
        buf, index = b"", 0
        while True:
            try:
                data = conn.recv(4096)
            except OSError:
                break
            if not data:
                break
            with self.lock:
                self.received += data
            buf += data
            objs = objects(buf)
            if not objs:
                continue
            end = buf.rindex(objs[-1]) + len(objs[-1])
            buf = buf[end:]
            for o in objs:
                if index in self.prelude:
                    self.say(conn, self.prelude[index])
                self.answer(conn, json.loads(o))
                index += 1
        self.done.set()

    def answer(self, conn, cmd):
        ex, args = cmd.get("execute"), cmd.get("arguments", {})
        ok = b'{"return": {}}\r\n'
        err = lambda what: json.dumps({"error": {"class": "GenericError", "desc": what}}).encode() + b"\r\n"
        if ex == "device_add":
            if args.get("id") in self.devices:
                return self.say(conn, err("Duplicate device ID"))
            self.devices.add(args.get("id"))
            return self.say(conn, ok)
        if ex == "device_del":
            if args["id"] not in self.devices:
                return self.say(conn, err(f"Device '{args['id']}' not found"))
            self.devices.discard(args["id"])
            self.say(conn, ok)
            ev = {"timestamp": {"seconds": 1, "microseconds": 2}, "event": "DEVICE_DELETED",
                  "data": {"device": args["id"], "path": f"/machine/peripheral/{args['id']}"}}
            return self.say(conn, json.dumps(ev).encode() + b"\r\n")
        if ex == "chardev-add":
            cid, data = args["id"], args["backend"]["data"]
            path = data["addr"]["data"]["path"]
            if data["server"]:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                if os.path.exists(path):
                    os.unlink(path)
                s.bind(path)
                s.listen(1)
                threading.Thread(target=self.bridge, args=(s,), daemon=True).start()
            else:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                self.shm_sock = s
                threading.Thread(target=self.shm_loop, args=(s,), daemon=True).start()
            self.chardevs[cid] = s
            return self.say(conn, ok)
        if ex == "chardev-remove":
            s = self.chardevs.pop(args["id"], None)
            if s is None:
                return self.say(conn, err(f"Chardev '{args['id']}' not found"))
            try:
                s.shutdown(socket.SHUT_RDWR)  # wakes the thread reading it
            except OSError:
                pass
            s.close()
            return self.say(conn, ok)
        return self.say(conn, ok)

    def bridge(self, listener):
        conn, _ = listener.accept()
        self.port_conn = conn
        while True:
            r, _, _ = select.select([conn, self.master], [], [], 0.2)
            try:
                if conn in r:
                    d = conn.recv(4096)
                    if not d:
                        return
                    with self.lock:
                        self.port_log += d
                    os.write(self.master, d)
                if self.master in r:
                    d = os.read(self.master, 4096)
                    with self.lock:
                        self.port_log += d
                    conn.sendall(d)
            except OSError:
                return

    def shm_loop(self, s):
        while True:
            try:
                msg, anc, _, _ = s.recvmsg(8, socket.CMSG_SPACE(4))
            except OSError:
                return
            if len(msg) < 8:
                return
            fd = None
            for level, kind, data in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
                    fd = struct.unpack("i", data[:4])[0]
            with self.lock:
                self.shm_msgs.append((struct.unpack("<q", msg)[0], fd))

    def leave(self):
        """The guest side goes away: its port closes."""
        self.port_conn.shutdown(socket.SHUT_RDWR)
        self.port_conn.close()


def wait_for(what, cond, timeout=20):
    end = time.time() + timeout
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.02)
    return False


def texts(u, size_mib):
    """The exchange the host must hold, written out here independently."""
    rm = lambda cmd, i: f' {{  "execute": "{cmd}",  "arguments": {{  "id" : "{i}"  }}  }} '
    removal = [rm("device_del", f"shmem-{u}"), rm("chardev-remove", f"shmemsock-{u}"),
               rm("device_del", f"vport-{u}"), rm("chardev-remove", f"vportsock-{u}"),
               rm("device_del", f"vserial-{u}")]
    sock = lambda cid, prefix, server: (
        f' {{  "execute" : "chardev-add",  "arguments" : {{  "id" : "{cid}",  "backend" : {{  "type" : "socket",  '
        f'"data" : {{  "addr" : {{  "type" : "unix",  "data" : {{  "path" : "/tmp/{prefix}{u}"  }}  }},  '
        f'"server" : {server},  "wait" : false  }}  }}  }}  }} ')
    plug = [
        f' {{  "execute" : "device_add" ,  "arguments" : {{  "driver": "virtio-serial",  "id" : "vserial-{u}"  }}  }} ',
        sock(f"vportsock-{u}", "orbix-dx-kvm-vport-sock-", "true"),
        f' {{  "execute" : "device_add" ,  "arguments": {{  "driver" : "virtserialport",  "chardev" : '
        f'"vportsock-{u}",  "name" : "orbix-dx-vport-{u}",  "id" : "vport-{u}"  }}  }} ',
        sock(f"shmemsock-{u}", "orbix-dx-kvm-shmem-sock-", "false"),
        f' {{  "execute" : "device_add" ,  "arguments": {{  "driver" : "ivshmem",  "chardev" : "shmemsock-{u}",  '
        f'"size" : "{size_mib}m",  "ioeventfd" : "false",  "id" : "shmem-{u}"  }}  }} ']
    return ['{ "execute": "qmp_capabilities" }'] + removal + plug, removal


def request(fd, cluster, kind, obj, mask, opcode, split=False):
    rq = struct.pack("<6I", cluster, kind, obj, mask, opcode, 0)
    if split:
        os.write(fd, rq[:10])
        time.sleep(0.2)
        os.write(fd, rq[10:])
    else:
        os.write(fd, rq)


def answer(fd, timeout=10):
    got = b""
    end = time.time() + timeout
    while len(got) < 4 and time.time() < end:
        r, _, _ = select.select([fd], [], [], 0.1)
        if r:
            got += os.read(fd, 4 - len(got))
    return struct.unpack("<i", got)[0] if len(got) == 4 else None


def main():
    if os.geteuid() != 0:
        skip("needs root for hugepages and mount namespaces")
    if free_pages() < 16:
        skip("fewer than 16 free hugepages (scripts/test reserves them)")
    if not os.environ.get("DX_PRIVATE_MOUNTS"):
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", "env", "DX_PRIVATE_MOUNTS=1",
                              sys.executable, *sys.argv])
    work = tempfile.mkdtemp(prefix="dxvm.")
    for line in open("/proc/mounts"):
        f = line.split()
        if f[2] == "hugetlbfs":
            subprocess.run(["umount", "-l", f[1]], stderr=subprocess.DEVNULL)
    huge = f"{work}/huge"
    os.makedirs(huge)
    if subprocess.run(["mount", "-t", "hugetlbfs", "-o", "pagesize=2M,mode=0700", "none", huge]).returncode:
        skip("cannot mount hugetlbfs")
    env = dict(os.environ, ORBIX_RUN_DIR=f"{work}/run")
    u = 60000 + os.getpid() % 10000
    shm_path = f"/tmp/orbix-dx-kvm-shmem-sock-{u}"
    host = guest = None
    try:
        # A long event before one answer and braces inside strings before
        # another: the host must skip both and stay in step.
        long_event = json.dumps({"event": "NOTE", "data": {"text": "x" * 3000}}).encode() + b"\r\n"
        brace_event = json.dumps({"event": "NOTE", "data": {"text": "}} {\"{ }"}}).encode() + b"\r\n"
        a = Peer("a", work, prelude={6: brace_event})
        b = Peer("b", work, prelude={6: long_event})
        subprocess.run([sys.executable, f"{SRC}/tests/fixtures/mkmix.py", f"{work}/in.pcap", "--count", "60",
                        "--nano", "--seed", "22"], check=True, stdout=subprocess.DEVNULL)
        herr = open(f"{work}/host.err", "w")
        host = subprocess.Popen([ORBIXDX, "create", "--cluster", str(u), "--mount", huge, "--buffers", "1024",
                                 "--queue", "0:256", "--pool", "0:16", "--pool", "1:64", "--queue", "7:64",
                                 "--vm", a.qmp_path, "--vm", b.qmp_path, "--referee", "--hold"],
                                stdout=subprocess.PIPE, stderr=herr, text=True, env=env)
        lines = [host.stdout.readline().strip() for _ in range(4)]
        check("each VM registers: vm=0, vm=0, then ready", lines[:2] == ["vm=0", "vm=0"] and lines[3] == "ready")
        if lines[:2] != ["vm=0", "vm=0"]:
            return

        want, removal = texts(u, os.stat(f"{huge}/orbix_dx_{u}").st_size >> 20)
        plugged = "".join(want).encode()
        for p in (a, b):
            got = bytes(p.received)
            check(f"VM {p.name}: the host's QMP commands byte for byte", got == plugged)
            if got != plugged:
                print(f"  got  {got!r}\n  want {plugged!r}")
        check("the shared-memory socket is 0600", os.stat(shm_path).st_mode & 0o777 == 0o600)

        wait_for("shm", lambda: len(a.shm_msgs) >= 2 and len(b.shm_msgs) >= 2)
        check("VM a's ivshmem peer gets id 0, then -1 with the memory",
              [v for v, _ in a.shm_msgs[:2]] == [0, -1] and a.shm_msgs[0][1] is None and a.shm_msgs[1][1] is not None)
        check("VM b's ivshmem peer gets id 1, then -1 with the memory",
              [v for v, _ in b.shm_msgs[:2]] == [1, -1] and b.shm_msgs[1][1] is not None)
        memfd = a.shm_msgs[1][1]
        head = os.pread(memfd, 32, 0)
        magic, cid = struct.unpack_from("<II", head)
        check("the memory handed over is the cluster's (magic, id)", magic == MAGIC and cid == u)

        # Who may connect: nobody else, neither by the file mode nor past it.
        def as_nobody(mode):
            os.chmod(shm_path, mode)
            r = subprocess.run([sys.executable, "-c", f"""
import os, socket, sys
os.setgid(65534); os.setuid(65534)
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect({shm_path!r})
except PermissionError:
    print("refused"); sys.exit()
s.settimeout(10)
print("got" if s.recv(8) else "closed")
"""], capture_output=True, text=True)
            os.chmod(shm_path, 0o600)
            return r.stdout.strip()
        check("another user cannot connect to the 0600 socket", as_nobody(0o600) == "refused")
        check("... and, let past the mode, is dropped without the memory", as_nobody(0o666) == "closed")

        # The referee, spoken to through each VM's port as a guest does.
        fa, fb = os.open(a.slave_path, os.O_RDWR | os.O_NOCTTY), os.open(b.slave_path, os.O_RDWR | os.O_NOCTTY)
        request(fb, u, 1, 7, 1, 137)
        check("VM b locks queue 7's consumer side", answer(fb) == 0)
        request(fa, u, 1, 7, 1, 137)
        check("VM a is refused the same lock", (answer(fa) or 0) < 0)
        request(fa, u, 1, 7, 1, 200)
        check("an unknown opcode gets no answer", answer(fa, timeout=0.7) is None)
        request(fa, u, 1, 7, 0, 191, split=True)
        check("a query cut in two is one request: consumer side taken", answer(fa) == 1)
        bad = [(u + 1, 1, 7, 1), (u, 3, 7, 1), (u, 1, 7, 4), (u, 2, 0, 2), (u, 0, 1, 0)]
        for rq in bad:
            request(fa, *rq, 137)
        check("other clusters, types above 2 and bad masks are refused",
              [answer(fa) for _ in bad] == [-1] * len(bad))
        request(fb, u, 0, 0, 0, 138)
        check("VM b's unlock of the cluster is answered", answer(fb) == 0)
        request(fa, u, 1, 7, 1, 137)
        check("... and drops what b held: a now gets queue 7", answer(fa) == 0)
        request(fa, u, 0, 0, 0, 138)
        check("a's unlock of the cluster is answered", answer(fa) == 0)
        os.close(fa)
        os.close(fb)
        herr.flush()
        err = open(f"{work}/host.err").read()
        check("the refusal is reported", " * Error locking object 7 type 1 mask 1\n" in err)
        check("the unknown opcode is reported as (1) only",
              " * Error: unrecognized message received from VM (version mismatch?) (1)\n" in err
              and "(2)" not in err)

        # A guest process on VM a: its port is the PTY, its UIO device the
        # memory the peer got (uio0 holds something else and is passed over).
        vport_dir, uio_dir = f"{work}/vports", f"{work}/uio"
        os.makedirs(vport_dir)
        os.makedirs(uio_dir)
        os.symlink(a.slave_path, f"{vport_dir}/orbix-dx-vport-{u}")
        with open(f"{uio_dir}/uio0", "wb") as f:
            f.write(b"\0" * 8192)
        os.symlink(f"/proc/{os.getpid()}/fd/{memfd}", f"{uio_dir}/uio1")
        genv = dict(env, ORBIX_DX_VPORT_DIR=vport_dir, ORBIX_DX_UIO_DIR=uio_dir, ORBIX_DX_UIO_OFFSET="0")
        guest = subprocess.Popen(["timeout", "60", ORBIXDX, "guest-capture", "--uio", "auto", "-i", f"dx:{u}@0",
                                  "-c", "60", "-w", f"{work}/out.pcap"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=genv)
        ready = guest.stdout.readline().strip()
        check("the guest attaches queue 0 through its port and memory", ready == "ready")
        if ready == "ready":
            lock = subprocess.run([ORBIXDX, "lockstate", "--cluster", str(u), "--queue", "0", "--side", "0"],
                                  capture_output=True, text=True, env=env).stdout.strip()
            check("the host sees the guest's consumer lock", lock == "1")
            feed = subprocess.run(["timeout", "60", ORBIXDX, "feed", "--cluster", str(u), "--queue", "0", "--pool",
                                   "1", f"{work}/in.pcap"], capture_output=True, text=True, env=env)
            check("the host feeds queue 0", feed.stdout.strip() == "sent=60")
            out, gerr = guest.communicate(timeout=90)
            check("the guest captures every frame", out.strip() == "captured=60")
            dump = lambda p: subprocess.run(["tcpdump", "-nn", "--nano", "-tt", "-xx", "-r", p],
                                            capture_output=True, text=True).stdout
            check("what the guest captured is what was fed, byte for byte, with times",
                  dump(f"{work}/in.pcap") == dump(f"{work}/out.pcap") and dump(f"{work}/in.pcap") != "")
            lock = subprocess.run([ORBIXDX, "lockstate", "--cluster", str(u), "--queue", "0", "--side", "0"],
                                  capture_output=True, text=True, env=env).stdout.strip()
            check("the guest's locks die with its detach", lock == "0")
        else:
            print(guest.stderr.read())

        # VM a goes away: its devices are removed, its leave reaches b.
        removed = "".join(removal).encode()
        a.leave()
        wait_for("removal", lambda: len(a.received) >= len(plugged) + len(removed))
        check("a VM that closes its port has its devices removed, controller last",
              bytes(a.received) == plugged + removed)
        wait_for("leave", lambda: (0, None) in b.shm_msgs[2:])
        check("VM a's leave reaches VM b's ivshmem peer", (0, None) in b.shm_msgs[2:])

        host.send_signal(signal.SIGTERM)
        check("the host ends cleanly", host.wait(timeout=60) == 0)
        check("teardown removes VM b's devices", bytes(b.received) == plugged + removed)
        check("teardown removes the shared-memory socket", not os.path.exists(shm_path))
    finally:
        for p in (host, guest):
            if p and p.poll() is None:
                p.kill()
                p.wait()
        subprocess.run(["umount", "-l", huge], stderr=subprocess.DEVNULL)
    print(f"{'FAILED' if failures else 'passed'}: {len(failures)} failure(s)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
