// Receive cost of the "fbcard" and "nt" modules over receive memory that
// the stand-in has already filled: a pcap:FILE port is read into the ring
// buffer or stream first, then the timed loop takes every frame out.
//
//   vendor_module_bench DEVICE FRAMES FRAME_BYTES [chunk]
//
// Prints ns per packet for zero-copy receive, and in chunk mode also the
// rate of walking whole chunks/segments next to memcpy of the same bytes.
// Run by bench/capture/vendor_module_bench.sh, which makes the file and
// installs the stand-ins in a private mount namespace.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "orbix_modules.h"

namespace {

double cpu_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e9 + ts.tv_nsec;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s DEVICE FRAMES FRAME_BYTES [packet|chunk|walk]\n", argv[0]);
    return 2;
  }
  const char *dev = argv[1];
  const unsigned frames = (unsigned)atoi(argv[2]);
  const unsigned size = (unsigned)atoi(argv[3]);
  const char *mode = argc > 4 ? argv[4] : "packet";
  const bool chunk = strcmp(mode, "packet") != 0;
  const bool walk = strcmp(mode, "walk") == 0;

  orbix_ring *r = orbix_open(dev, 65535, chunk ? ORBIX_FLAG_MOD_BIT11 : 0);
  if (!r) {
    perror(dev);
    return 1;
  }
  orbix_set_socket_mode(r, ORBIX_RECV_ONLY);
  if (orbix_enable_ring(r) != 0) {
    fprintf(stderr, "%s: cannot enable\n", dev);
    return 1;
  }
  // The first receive starts the file port; its result is not timed. The
  // stand-in then fills its memory from the file on its own thread.
  unsigned got = 0;
  uint64_t bytes = 0;
  u_char *d;
  orbix_pkthdr h;
  struct {
    uint32_t length, res;
  } info;
  void *seg = nullptr;
  auto walk_one = [&](const uint8_t *s, uint32_t len) {
    uint32_t off = 0, cap = 0, n = 0;
    while (orbix_mod_pcap_record(s, len, &off, &cap)) n++;
    return n;
  };
  if (walk) {
    if (orbix_recv_chunk(r, &seg, &info, 0) > 0) got += walk_one((const uint8_t *)seg, info.length);
  } else if (orbix_recv(r, &d, 0, &h, 0) > 0) {
    got++;
  }
  sleep(2);
  // CPU time of this thread only: the machine may be busy, the figure is
  // what one receive costs the caller.
  double cpu = 0;
  int idle = 0;
  while (got < frames && idle < 40) {
    double t0 = cpu_ns();
    unsigned before = got;
    for (;;) {
      if (walk) {
        if (orbix_recv_chunk(r, &seg, &info, 0) <= 0) break;
        got += walk_one((const uint8_t *)seg, info.length);
        bytes += info.length;
      } else {
        if (orbix_recv(r, &d, 0, &h, 0) <= 0) break;
        got++;
        bytes += h.caplen;
      }
    }
    cpu += cpu_ns() - t0;
    if (got == before) idle++;
    else idle = 0;
    if (got < frames) usleep(250000);  // the stand-in is still reading the file
  }
  printf("%s %s %u-byte frames: %u of %u frames, %.1f ns/packet (CPU), %.2f GB/s", dev, mode, size, got, frames,
         got ? cpu / got : 0.0, cpu > 0 ? bytes / cpu : 0.0);
  if (walk) {
    // The yardstick: memcpy of as many bytes, from memory as cold.
    std::vector<uint8_t> from(bytes ? bytes : 1, 1), to(bytes ? bytes : 1);
    std::vector<uint8_t> evict(256u << 20, 2);  // pushes `from` out of the caches
    volatile uint8_t sink = evict[evict.size() / 2];
    (void)sink;
    double t0 = cpu_ns();
    for (size_t off = 0; off < bytes; off += 1u << 20) {
      size_t n = bytes - off < (1u << 20) ? bytes - off : (1u << 20);
      memcpy(to.data() + off, from.data() + off, n);
    }
    double m = cpu_ns() - t0;
    printf(", memcpy of the same bytes %.2f GB/s", m > 0 ? bytes / m : 0.0);
  }
  printf("\n");
  orbix_close(r);
  return got == frames ? 0 : 1;
}
