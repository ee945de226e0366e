"""Classification of tunnel and VPN traffic next to tcpdump (the floor of
reading a file) and tshark. The capture: the OpenVPN sessions (UDP and TCP)
and the WireGuard, VXLAN, GTP-U and IKEv2 fixtures of
tests/dpi_live/test_tunnels_live.py, copied COPIES times on distinct address
pairs, plus as many flows of random first payloads (mix_captures.py).
`lumo_probe classify` reads the file with every dissector registered and
prints one line per flow; tcpdump copies the file; tshark reads it quietly.
The three run in turns, RUNS times; the figures are medians of packets per
second of wall time on one core. Output files are written beside the capture
(same disk).

Usage: /usr/bin/python3 tunnels_bench.py BUILD_DIR [COPIES] [RUNS]   (Release build)"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
build = os.path.realpath(sys.argv[1])
copies = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
work = tempfile.mkdtemp(dir=os.environ.get("TMPDIR", "/var/tmp"))
try:
    os.chmod(work, 0o755)
    env = dict(os.environ, TUNNELS_LIVE_KEEP=work, SUITE_BINARY_DIR=build)
    subprocess.run(["/usr/bin/python3", os.path.join(here, "../../tests/dpi_live/test_tunnels_live.py")], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["/usr/bin/python3", os.path.join(here, "mix_captures.py"), work, str(copies)], check=True)
    pcap = os.path.join(work, "mixed.pcap")
    count = int(open(os.path.join(work, "count")).read())
    fstype = subprocess.run(["df", "--output=fstype", work], capture_output=True, text=True).stdout.split()[-1]
    print(f"file: {os.path.getsize(pcap)} bytes, {count} packets on {fstype}; load {os.getloadavg()}; "
          f"{os.cpu_count()} cores shared with other jobs")
    commands = {
        "lumo_probe classify": [os.path.join(build, "tools/test/lumo_probe"), "classify", pcap],
        "tcpdump -r F -w FILE": ["tcpdump", "-Z", "root", "-r", pcap, "-w", os.path.join(work, "copy.pcap")],
        "tshark -r F -q": ["tshark", "-r", pcap, "-q"],
    }
    rates = {name: [] for name in commands}
    rates["library, in memory"] = []
    unit = {"k": 1e3, "M": 1e6, "G": 1e9, "": 1}
    for _ in range(runs):
        out = subprocess.run([os.path.join(build, "bench/lumo_netservices_bench"), "--benchmark_min_time=2"],
                             env=dict(os.environ, LUMO_BENCH_PCAP=pcap), capture_output=True, text=True).stdout
        found = re.search(r"items_per_second=([0-9.]+)([kMG]?)/s", out)
        if found:
            rates["library, in memory"].append(float(found.group(1)) * unit[found.group(2)])
        for name, cmd in commands.items():
            with open(os.path.join(work, "out"), "w") as out:
                start = time.monotonic()
                subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, check=True)
                rates[name].append(count / (time.monotonic() - start))
    for name, values in rates.items():
        if not values:
            continue
        print(f"{name}: median {statistics.median(values):,.0f} pkt/s over {runs} runs "
              f"(min {min(values):,.0f}, max {max(values):,.0f})")
    lumo = statistics.median(rates["lumo_probe classify"])
    if rates["library, in memory"]:
        library = statistics.median(rates["library, in memory"])
        print(f"library / tshark: {library / statistics.median(rates['tshark -r F -q']):.1f}x")
    print(f"lumo_probe / tshark: {lumo / statistics.median(rates['tshark -r F -q']):.1f}x, "
          f"lumo_probe / tcpdump: {lumo / statistics.median(rates['tcpdump -r F -w FILE']):.2f}x")
    out = subprocess.run(commands["lumo_probe classify"], capture_output=True, text=True).stdout
    protos = {}
    for line in out.splitlines():
        fields = line.split("\t")
        if len(fields) > 5:
            protos[fields[5]] = protos.get(fields[5], 0) + 1
    print("flows by protocol:", ", ".join(f"{p} {n}" for p, n in sorted(protos.items(), key=lambda x: -x[1])[:12]))
finally:
    shutil.rmtree(work, ignore_errors=True)
