"""The SSH and Kerberos dissectors on real traffic, judged by tshark.

In a private network namespace, captured on its loopback: sshd on port 2222
(its privilege-separation directory on a private /run) with the ssh client,
directly and through a ProxyCommand that binds the client to port 1234
(below the server's); an MIT KDC whose database, configuration and
credential cache live in the test's directory, with kinit over UDP and TCP.
Each capture is classified by the library (lumo_probe classify, text and
JSON) and compared with tshark's decoding of the same file."""
import json
import os
import subprocess
import sys
import textwrap

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_mail_live as mail  # noqa: E402
import test_web_live as web  # noqa: E402

check = web.check


def ssh_fields(path, filt, *fields):
    """tshark's fields with port 2222 decoded as SSH."""
    cmd = ["tshark", "-r", path, "-d", "tcp.port==2222,ssh", "-Y", filt, "-T", "fields", "-E", "separator=\t"]
    for f in fields:
        cmd += ["-e", f]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines()]


def ssh_checks(lab, work):
    d = os.path.join(work, "ssh")
    os.makedirs(d)
    key = os.path.join(d, "host_ed25519")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    conf = os.path.join(d, "sshd_config")
    with open(conf, "w") as f:
        f.write(textwrap.dedent(f"""\
            Port 2222
            ListenAddress 127.0.0.1
            HostKey {key}
            PidFile {d}/sshd.pid
            UsePAM no
            PasswordAuthentication no
            KbdInteractiveAuthentication no
            """))
    # sshd wants its privilege-separation directory under /run: a private
    # /run of this process only.
    srv = lab.start("unshare", "-m", "sh", "-c",
                    f"mount -t tmpfs tmpfs /run && mkdir -m 755 /run/sshd && exec /usr/sbin/sshd -D -e -f {conf}")
    web.wait_port(lab, "tcp", 2222)
    base = ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
            "UserKnownHostsFile=/dev/null", "-p", "2222"]

    def traffic():
        lab.run(*base, "nobody@127.0.0.1", "true")
        lab.run(*base, "-o", "ProxyCommand=nc -p 1234 %h %p", "nobody@127.0.0.1", "true")

    path = lab.capture("ssh", "tcp port 2222", traffic)
    lab.stop(srv)
    flows = sorted(mail.classify(path).get(2222, []), key=lambda f: f["client_port"])
    check("ssh flows", len(flows), 2)
    check("ssh flow through nc", [f["client_port"] for f in flows][:1], [1234])
    hassh = {int(r[0]): r[1:] for r in ssh_fields(path, "ssh.kex.hassh", "tcp.srcport", "ssh.kex.hassh")}
    hassh_server = {int(r[0]): r[1] for r in ssh_fields(path, "ssh.kex.hasshserver", "tcp.dstport",
                                                         "ssh.kex.hasshserver")}
    banners = {(int(r[0]), int(r[1])): r[2] for r in ssh_fields(path, "ssh.protocol", "tcp.srcport", "tcp.dstport",
                                                                "ssh.protocol")}
    for f in flows:
        port = f["client_port"]
        s = f["record"]["lumo"].get("ssh", {})
        check(f"ssh {port} pair", (f["proto"], f["confidence"]), ("SSH", "DPI"))
        check(f"ssh {port} hassh_client", s.get("hassh_client", "").lower(), hassh.get(port, [""])[0].lower())
        check(f"ssh {port} hassh_server", s.get("hassh_server", "").lower(), hassh_server.get(port, "").lower())
        check(f"ssh {port} client banner", s.get("client_signature"), banners.get((port, 2222)))
        check(f"ssh {port} server banner", s.get("server_signature"), banners.get((2222, port)))
        check(f"ssh {port} risks", {"18", "19"} <= set(f["risks"].split(",")), True)
    return [path]


def kdc(lab, work):
    d = os.path.join(work, "krb")
    os.makedirs(d)
    with open(os.path.join(d, "kdc.conf"), "w") as f:
        f.write(textwrap.dedent(f"""\
            [kdcdefaults]
             kdc_listen = 127.0.0.1:88
             kdc_tcp_listen = 127.0.0.1:88
            [realms]
             TEST.LOCAL = {{
              database_name = {d}/principal
              key_stash_file = {d}/stash
              acl_file = {d}/kadm5.acl
             }}
            [logging]
             kdc = FILE:{d}/kdc.log
            """))
    for name, limit in (("udp", 1465), ("tcp", 1)):
        with open(os.path.join(d, f"krb5-{name}.conf"), "w") as f:
            f.write(textwrap.dedent(f"""\
                [libdefaults]
                 default_realm = TEST.LOCAL
                 dns_lookup_kdc = false
                 dns_lookup_realm = false
                 udp_preference_limit = {limit}
                [realms]
                 TEST.LOCAL = {{
                  kdc = 127.0.0.1:88
                 }}
                """))

    def env(name):
        return ["env", f"KRB5_CONFIG={d}/krb5-{name}.conf", f"KRB5_KDC_PROFILE={d}/kdc.conf",
                f"KRB5CCNAME=FILE:{d}/cc"]

    for cmd in (["kdb5_util", "create", "-s", "-r", "TEST.LOCAL", "-P", "master-pw"],
                ["kadmin.local", "-r", "TEST.LOCAL", "-q", "addprinc -pw alice-pw alice"],
                ["kadmin.local", "-r", "TEST.LOCAL", "-q", f"ktadd -k {d}/alice.keytab alice"]):
        r = lab.run(*env("udp"), *cmd)
        if r.returncode != 0:
            raise SystemExit(f"{cmd[0]}: {r.stderr.decode()}")
    srv = lab.start(*env("udp"), "krb5kdc", "-n", "-r", "TEST.LOCAL")
    web.wait_port(lab, "udp", 88)
    web.wait_port(lab, "tcp", 88)
    return d, env, srv


def kerberos_checks(lab, work):
    d, env, srv = kdc(lab, work)
    paths = []
    for name in ("udp", "tcp"):
        def traffic():
            lab.run(*env(name), "kinit", "-k", "-t", f"{d}/alice.keytab", "alice@TEST.LOCAL")
            lab.run(*env(name), "kinit", "nosuch@TEST.LOCAL")

        path = lab.capture(f"kerberos-{name}", "port 88", traffic)
        paths.append(path)
        l4 = "17" if name == "udp" else "6"
        probe = subprocess.run([mail.PROBE, "classify", path], capture_output=True, text=True, check=True)
        lines = [line.split("\t") for line in probe.stdout.splitlines()]
        js = subprocess.run([mail.PROBE, "classify", "--json", path], capture_output=True, text=True, check=True)
        records = json.loads(js.stdout) if js.stdout.strip() else []
        flows = [(f, r) for f, r in zip(lines, records) if f[0] == l4 and f[4] == "88"]
        names = {int(r[0]): r[1] for r in web.tshark(path, "kerberos.msg_type == 10", f"{name}.srcport",
                                                      "kerberos.CNameString")}
        errors = {int(r[0]): r[1] for r in web.tshark(path, "kerberos.msg_type == 30", f"{name}.dstport",
                                                       "kerberos.error_code")}
        realms = {r[0].lower() for r in web.tshark(path, "kerberos.msg_type == 10", "kerberos.realm")}
        check(f"{name} kerberos flows", len(flows) >= 2, True)
        users = set()
        for f, rec in flows:
            port = int(f[2])
            k = rec["lumo"].get("kerberos", {})
            check(f"{name} {port} pair", (f[5], f[7]), ("Kerberos", "DPI"))
            check(f"{name} {port} user", k.get("username"), names.get(port, "").lower())
            check(f"{name} {port} domain", {k.get("domain")}, realms)
            check(f"{name} {port} request", k.get("request_type"), 10)
            if port in errors:
                check(f"{name} {port} error", (k.get("response_type"), str(k.get("error_code"))), (30, errors[port]))
            users.add(k.get("username"))
        check(f"{name} users", users, {"alice", "nosuch"})
        check(f"{name} unknown principal", "6" in errors.values(), True)
    lab.stop(srv)
    return paths


if __name__ == "__main__":
    mail.run_lab("ssh_krb_live.", [ssh_checks, kerberos_checks])
