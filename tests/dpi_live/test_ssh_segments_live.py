"""HASSH of key exchanges that real links cut into segments, judged by tshark.

Two namespaces on a veth pair with an MTU of 1500 and segmentation and
receive offloads off, so that what tcpdump captures on the client's end is
what went on the wire: sshd and the ssh client exchange their KEXINIT
messages, the client's longer than one segment. The same capture is cut
again into segments of at most 1,000 payload bytes, which splits the
server's KEXINIT too. For each file the library's hassh_client and
hassh_server (lumo_probe classify --json) must equal tshark's ssh.kex.hassh
and ssh.kex.hasshserver."""
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_lab  # noqa: E402

PROBE = os.path.join(os.environ["SUITE_BINARY_DIR"], "tools/test/lumo_probe")
SERVER, CLIENT = "10.78.0.2", "10.78.0.1"
EMPTY_MD5 = "d41d8cd98f00b204e9800998ecf8427e"
failures = []
check = live_lab.checker(failures)


def recut(src, dst, size):
    """Copies src with every TCP payload longer than size cut into segments
    of at most size bytes, sequence numbers following."""
    from scapy.all import IP, TCP, Raw, rdpcap, wrpcap
    out = []
    for p in rdpcap(src):
        if TCP not in p or len(bytes(p[TCP].payload)) <= size:
            out.append(p)
            continue
        data = bytes(p[TCP].payload)
        for at in range(0, len(data), size):
            q = p.copy()
            q[TCP].remove_payload()
            q[TCP].seq = (p[TCP].seq + at) % (1 << 32)
            q[TCP].add_payload(Raw(data[at:at + size]))
            del q[IP].len, q[IP].chksum, q[TCP].chksum
            q.time = p.time
            out.append(q.__class__(bytes(q)))
    wrpcap(dst, out)
    return dst


def tshark(path, filt, *fields):
    return live_lab.tshark_fields(path, filt, *fields)


def compare(path, what):
    """The library's HASSHes of the one SSH flow in path against tshark's."""
    flows = [f for f in live_lab.probe_json(PROBE, path) if f.get("dst_port") == 22 or f.get("src_port") == 22]
    check(f"{what}: SSH flows", len(flows), 1)
    if len(flows) != 1:
        return
    ssh = flows[0].get("lumo", {}).get("ssh", {})
    check(f"{what}: classified", flows[0].get("lumo", {}).get("proto"), "SSH")
    client = [r[0] for r in tshark(path, "ssh.kex.hassh", "ssh.kex.hassh")]
    server = [r[0] for r in tshark(path, "ssh.kex.hasshserver", "ssh.kex.hasshserver")]
    check(f"{what}: tshark's client HASSH", len(client) == 1 and client[0] != EMPTY_MD5, True)
    check(f"{what}: tshark's server HASSH", len(server) == 1 and server[0] != EMPTY_MD5, True)
    check(f"{what}: hassh_client", ssh.get("hassh_client", "").lower(), client[0] if client else None)
    check(f"{what}: hassh_server", ssh.get("hassh_server", "").lower(), server[0] if server else None)


def segments(path, filt):
    """How many TCP segments carried each message filt keeps."""
    return [int(r[0] or 1) for r in tshark(path, filt, "tcp.segment.count")]


def main():
    for tool in ("sshd", "ssh", "ssh-keygen", "ethtool", "tcpdump", "tshark", "unshare"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            print(f"skipped: {tool} is not installed")
            sys.exit(77)
    work = tempfile.mkdtemp(prefix="ssh_segments.")
    os.chmod(work, 0o755)
    lab = live_lab.VethLab(work, "sshseg", SERVER, CLIENT, "sshs0", "sshc0")
    try:
        for ns, dev in ((lab.sns, lab.sdev), (lab.cns, lab.cdev)):
            subprocess.run(["ip", "-n", ns, "link", "set", dev, "mtu", "1500"], check=True)
            r = lab.run_in(ns, "ethtool", "-K", dev, "tso", "off", "gso", "off", "gro", "off")
            if r.returncode != 0:
                raise SystemExit(f"ethtool -K {dev}: {r.stderr.decode()}")
        key = os.path.join(work, "host_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        conf = os.path.join(work, "sshd_config")
        with open(conf, "w") as f:
            f.write(textwrap.dedent(f"""\
                Port 22
                ListenAddress {SERVER}
                HostKey {key}
                PidFile {work}/sshd.pid
                UsePAM no
                PasswordAuthentication no
                KbdInteractiveAuthentication no
                """))
        # sshd wants its privilege-separation directory under /run: a private
        # /run of this process only.
        srv = lab.start(lab.sns, "unshare", "-m", "sh", "-c", "mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && "
                        f"exec /usr/sbin/sshd -D -e -f {conf}")
        live_lab.wait_for("sshd", lambda: live_lab.listening(lab, 22))

        def traffic():
            # No key is accepted: the exchange ends after the key exchange
            # and the refused authentication, which is all the test needs.
            lab.run_in(lab.cns, "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
                       "-o", "UserKnownHostsFile=/dev/null", "nobody@" + SERVER, "true")

        path = lab.capture("ssh", traffic, expression=("tcp port 22 or icmp",))
        lab.stop(srv)
        # The link cut the client's KEXINIT, not the server's, and no segment
        # is longer than the MTU allows.
        check("largest segment", max(int(r[0]) for r in tshark(path, "tcp.len > 0", "tcp.len")) <= 1448, True)
        check("client KEXINIT segments", [n > 1 for n in segments(path, "ssh.kex.hassh")], [True])
        compare(path, "MTU 1500")
        cut = recut(path, os.path.join(work, "ssh-1000.pcap"), 1000)
        check("1000: largest segment", max(int(r[0]) for r in tshark(cut, "tcp.len > 0", "tcp.len")) <= 1000, True)
        check("1000: server KEXINIT segments", [n > 1 for n in segments(cut, "ssh.kex.hasshserver")], [True])
        compare(cut, "1000-byte segments")
    finally:
        lab.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("\n".join(failures))
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
