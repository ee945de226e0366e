#!/usr/bin/python3
"""How many times longer than on a quiet machine a test may wait here for
what has no event to wait on (a handshake it cannot see, a peer's idle
timer): the load average per CPU, rounded up, at least 1, and never less
than SUITE_TIME_SCALE, which scripts/test sets from the load it met at the
start. Printed when run; scale() when imported:

    sys.path.insert(0, os.path.join(SRC, "tests", "lab"))
    from timescale import scale
    time.sleep(0.5 * scale())
"""
import math
import os


def scale():
    # The load average is the whole machine's: spread over all its CPUs.
    load = os.getloadavg()[0] / (os.cpu_count() or 1)
    try:
        floor = int(os.environ.get("SUITE_TIME_SCALE", "1"))
    except ValueError:
        floor = 1
    return max(1, floor, math.ceil(load))


if __name__ == "__main__":
    print(scale())
