#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ramgauge.h"

namespace {

// Handlers only raise these; the copy loop notices them and does the printing.
volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t rate_due = 0;

void ramgauge_signal_handler(int) { stop_requested = 1; }
void ramgauge_alarm_handler(int) {
  if (!stop_requested) rate_due = 1;
}

uint64_t now_msec() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Locking and filling gigabytes takes seconds: done in chunks, so that a stop
// asked for meanwhile is seen at once.
constexpr uint64_t FILL_CHUNK = uint64_t(64) << 20;

// Page-aligned, locked when the limits allow, and touched so that every page
// is there. False when a stop came first (the area is then left as it is).
bool take_area(uint64_t size, const char* what, uint8_t** area) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    fprintf(stderr, "Unable to allocate requested memory (%s)\n", what);
    exit(-1);
  }
  *area = static_cast<uint8_t*>(p);
  bool locked = true;
  for (uint64_t at = 0; at < size; at += FILL_CHUNK) {
    if (stop_requested) return false;
    const uint64_t n = size - at < FILL_CHUNK ? size - at : FILL_CHUNK;
    if (locked && mlock(*area + at, n) != 0) {
      fprintf(stderr, "Unable to lock memory (%s)\n", what);
      locked = false;
    }
    memset(*area + at, 0xFF, n);
  }
  return !stop_requested;
}

}  // namespace

int main(int argc, char** argv) {
  ramgauge_settings s;
  int rc = ramgauge_parse(argc, argv, &s, stdout, stderr);
  if (rc >= 0) return rc;

  // Handlers first: a stop asked for while the buffers are being locked and
  // filled must still end the run with its rate line, not be lost.
  struct sigaction sa {};
  sa.sa_handler = ramgauge_signal_handler;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sa.sa_handler = ramgauge_alarm_handler;
  sigaction(SIGALRM, &sa, nullptr);

  const uint64_t total = RAMGAUGE_SOURCE_SIZE + RAMGAUGE_BUFFERS * s.buffer_size;
  printf("Locking and filling %ju MB of memory (source area and %u buffers of %ju MB)...\n",
         uintmax_t(total >> 20), RAMGAUGE_BUFFERS, uintmax_t(s.buffer_size >> 20));
  fflush(stdout);
  ramgauge_rate rate;
  uint64_t units = 0, bytes = 0;
  ramgauge_rate_start(&rate, 0, 0, now_msec());
  uint8_t* source = nullptr;
  uint8_t* buffers[RAMGAUGE_BUFFERS] = {};
  bool ready = take_area(RAMGAUGE_SOURCE_SIZE, "packet", &source);
  for (auto& b : buffers) ready = ready && take_area(s.buffer_size, "dump", &b);
  if (ready) {
    printf("Copying %u-byte units on one core; a rate line every second\n", s.unit);
    fflush(stdout);
    ramgauge_rate_start(&rate, 0, 0, now_msec());
    alarm(1);
  }

  const unsigned unit = s.unit;
  const uint64_t buffer_size = s.buffer_size;
  ramgauge_pos pos;
  while (!stop_requested) {
    memcpy(buffers[pos.buffer] + pos.offset + RAMGAUGE_GAP, source + pos.source_offset, unit);
    ++units;
    bytes += unit;
    ramgauge_advance(&pos, unit, buffer_size);
    if (rate_due) {
      rate_due = 0;
      print_rate(&rate, units, bytes, now_msec(), stdout);
      alarm(1);
    }
  }
  printf("Leaving...\n");
  print_rate(&rate, units, bytes, now_msec(), stdout);
  return 0;
}
