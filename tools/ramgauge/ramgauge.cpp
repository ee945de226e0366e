/*
 * Reads the command line into a ramgauge_settings with getopt_long and checks that the values can
 * work, returning -1 when main should go on. The -c option acts as soon as it is read: it binds
 * memory to the core's NUMA node, then the thread to the core. gcd and find_coprime_stride derive
 * a cache-line stride from a unit size. ramgauge_rate_start and print_rate share one ramgauge_rate
 * holding the last counts and time, so each print gives the rate since the call before it.
 */
#include "ramgauge.h"

#include <getopt.h>
#include <numa.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdlib>

namespace {

// Accepts only a whole base-10 string: empty text fails, "12k" fails because end stops short of
// the terminator, and an out-of-range value fails through errno.
bool parse_number(const char* text, long long* out) {
  if (!text || !*text) return false;
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(text, &end, 10);
  if (errno || *end) return false;
  *out = v;
  return true;
}

// Smallest power of two not below v, e.g. 1000 MiB (1048576000) becomes 2^30, that is 1024 MiB.
uint64_t round_up_pow2(uint64_t v) {
  uint64_t p = 1;
  while (p < v) p <<= 1;
  return p;
}

}  // namespace

void ramgauge_usage(const ramgauge_settings& s, FILE* out) {
  fprintf(out, "ramgauge - memory copy rate into capture buffers\n");
  fprintf(out, "Usage: ramgauge -c <cpu core>\n");
  fprintf(out, "[-c] <cpu core>       | CPU core for affinity\n");
  fprintf(out, "[-l] <size>           | Buffer unit size (bytes) Default: %u\n", s.unit);
  fprintf(out, "[-b] <size>           | Buffer size (MBytes) Default: %ju\n",
          uintmax_t(s.buffer_size / (1024 * 1024)));
  fprintf(out, "[-h]                  | Help\n");
}

int ramgauge_parse(int argc, char** argv, ramgauge_settings* s, FILE* out, FILE* err) {
  // Resetting optind lets the parser run again on a new argv, as the tests do once per case.
  optind = 1;
  int c;
  static const option long_options[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  while ((c = getopt_long(argc, argv, "c:l:b:h", long_options, nullptr)) != -1) {
    long long v = 0;
    switch (c) {
      case 'c':
        if (!parse_number(optarg, &v)) {
          fprintf(err, "Invalid cpu core: %s\n", optarg);
          return 255;
        }
        s->have_core = true;
        s->core = long(v);
        bind_numa_node(s->core);
        ramgauge_bind_to_core(s->core, err);
        break;
      case 'l':
        if (!parse_number(optarg, &v) || v == 0) {
          fprintf(err, "Invalid buffer unit size: %s\n", optarg);
          return 255;
        }
        // Negative values read as huge unsigned ones and take the maximum.
        s->unit = (v < 0 || v > RAMGAUGE_MAX_UNIT) ? RAMGAUGE_MAX_UNIT : unsigned(v);
        fprintf(out, "Buffer unit size set to %u bytes\n", s->unit);
        break;
      case 'b':
        // The 2^40 MiB cap keeps v * 1024 * 1024 within 2^60, so the multiply cannot overflow and
        // round_up_pow2 ends.
        if (!parse_number(optarg, &v) || v <= 0 || v > (1LL << 40)) {
          fprintf(err, "Invalid buffer size: %s\n", optarg);
          return 255;
        }
        s->buffer_size = round_up_pow2(uint64_t(v) * 1024 * 1024);
        break;
      case 'h':
        ramgauge_usage(*s, out);
        return 0;
      default:
        // A mistyped option must not start a run that locks gigabytes.
        ramgauge_usage(*s, out);
        return 255;
    }
  }
  if (optind < argc) {
    fprintf(err, "Unexpected argument: %s\n", argv[optind]);
    ramgauge_usage(*s, out);
    return 255;
  }
  // The first unit goes after its gap; a buffer that cannot hold both would be overrun.
  if (s->buffer_size < uint64_t(s->unit) + RAMGAUGE_GAP) {
    fprintf(err, "Buffer size below unit size + %u bytes\n", RAMGAUGE_GAP);
    return 255;
  }
  // Buffer sizes and unit are now consistent for the copy loop.
  return -1;
}

uint64_t gcd(uint64_t a, uint64_t b) {
  while (b) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

uint64_t find_coprime_stride(unsigned unit, uint64_t x, uint64_t y) {
  // Count of 64-byte lines covering unit, then the first count coprime to x * y and x: for 1536
  // with x = y = 4, 24 shares a factor with 16, so 25 gives 1600; for 128, 2 fails and 3 gives
  // 192. A zero unit starts at 1.
  uint64_t n = (uint64_t(unit) + 63) / 64;
  if (n == 0) n = 1;
  while (gcd(n, x * y) != 1 || gcd(n, x) != 1) ++n;
  return 64 * n;
}

int bind_numa_node(long core) {
  if (core < 0 || numa_available() < 0) return -1;
  // Checked before the narrowing cast, so a huge core cannot wrap to a valid one.
  if (core > INT32_MAX) return -1;
  int node = numa_node_of_cpu(int(core));
  if (node < 0) return -1;
  char name[16];
  // The node number is turned into a node string, the form numa_parse_nodestring takes.
  snprintf(name, sizeof name, "%u", unsigned(node));
  bitmask* set = numa_parse_nodestring(name);
  if (!set) return -1;
  numa_bind(set);
  numa_bitmask_free(set);
  return 0;
}

int ramgauge_bind_to_core(long core, FILE* err) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Beyond the set's size the set stays empty and the kernel refuses it.
  if (core >= 0 && core < CPU_SETSIZE) CPU_SET(int(core), &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) {
    fprintf(err, "Error setting affinity to core %ld\n", core);
    return -1;
  }
  return 0;
}

void ramgauge_rate_start(ramgauge_rate* r, uint64_t units, uint64_t bytes, uint64_t now_msec) {
  r->started = true;
  r->units = units;
  r->bytes = bytes;
  r->msec = now_msec;
}

void print_rate(ramgauge_rate* r, uint64_t units, uint64_t bytes, uint64_t now_msec, FILE* out) {
  if (r->started) {
    // A stop in the same millisecond still gets its line.
    double secs = double(now_msec > r->msec ? now_msec - r->msec : 1) / 1000.0;
    // Dividing bytes by 1.25e8 turns them into gigabits: 128000000 bytes over 2 seconds gives
    // 0.512 Gbps.
    fprintf(out, "%f pps/%f Gbps\n", double(units - r->units) / secs,
            double(bytes - r->bytes) / 1.25e8 / secs);
    fflush(out);
  }
  // Every call, printing or not, makes the given counts and time the baseline for the next.
  r->started = true;
  r->units = units;
  r->bytes = bytes;
  r->msec = now_msec;
}
