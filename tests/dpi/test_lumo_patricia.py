"""liblumo's patricia tree against Python's ipaddress: the best match of
5,000 random IPv4 and 5,000 random IPv6 prefixes (nested ones included)
over 100,000 probe addresses."""
import ipaddress
import os
import random
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lumocheck import Failures, run  # noqa: E402


def random_prefixes(rnd, version, count):
    bits = 32 if version == 4 else 128
    cls = ipaddress.IPv4Network if version == 4 else ipaddress.IPv6Network
    nets = {}
    while len(nets) < count:
        if nets and rnd.random() < 0.3:
            # a prefix inside or around one already chosen, so matches nest
            base = rnd.choice(list(nets))
            plen = max(0, min(bits, base.prefixlen + rnd.randrange(-8, 9)))
            addr = int(base.network_address) | rnd.getrandbits(bits - base.prefixlen) if base.prefixlen < bits else int(base.network_address)
        else:
            plen = rnd.randrange(1, bits + 1) if version == 6 else rnd.randrange(4, 33)
            addr = rnd.getrandbits(bits)
        net = cls((addr, plen), strict=False)
        nets.setdefault(net, len(nets) + 1)
    return nets


def best(nets_by_len, addr, bits):
    for plen in range(bits, -1, -1):
        table = nets_by_len.get(plen)
        if table:
            key = (int(addr) >> (bits - plen)) if plen else 0
            if key in table:
                return table[key]
    return 0


def main():
    rnd = random.Random(161)
    f = Failures()
    for version, bits in ((4, 32), (6, 128)):
        nets = random_prefixes(rnd, version, 5000)
        by_len = {}
        for net, ident in nets.items():
            key = (int(net.network_address) >> (bits - net.prefixlen)) if net.prefixlen else 0
            by_len.setdefault(net.prefixlen, {})[key] = ident
        probes = []
        netlist = list(nets)
        for _ in range(50000):
            if rnd.random() < 0.6:
                net = rnd.choice(netlist)
                host = int(net.network_address) | (rnd.getrandbits(bits - net.prefixlen) if net.prefixlen < bits else 0)
                probes.append(ipaddress.ip_address(host) if version == 4 else ipaddress.IPv6Address(host))
            else:
                probes.append(ipaddress.IPv4Address(rnd.getrandbits(32)) if version == 4 else ipaddress.IPv6Address(rnd.getrandbits(128)))
        with tempfile.NamedTemporaryFile("w", suffix=".prefixes", delete=False) as tmp:
            for net, ident in nets.items():
                tmp.write("%s/%d %d\n" % (net.network_address, net.prefixlen, ident))
        try:
            out, _ = run("patricia", tmp.name, data=("\n".join(map(str, probes)) + "\n").encode())
        finally:
            os.unlink(tmp.name)
        got = [int(x) for x in out.split()]
        f.check(len(got) == len(probes), "IPv%d: %d answers for %d probes" % (version, len(got), len(probes)))
        for probe, g in zip(probes, got):
            want = best(by_len, probe, bits)
            f.check(g == want, "IPv%d %s: tree says %d, ipaddress %d" % (version, probe, g, want))
    return f.finish("patricia")


if __name__ == "__main__":
    sys.exit(main())
