// ramgauge: copies packet-sized units from a large source area into four
// capture-style buffers, each unit preceded by room for a record header, and
// reports the rate. The pieces here are what main.cpp strings together.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr unsigned RAMGAUGE_MAX_UNIT = 1536;
constexpr unsigned RAMGAUGE_DEFAULT_UNIT = 64;
constexpr uint64_t RAMGAUGE_DEFAULT_BUFFER = uint64_t(1) << 31;
// Room left before every unit, as a capture buffer leaves for its record header.
constexpr unsigned RAMGAUGE_GAP = 24;
constexpr unsigned RAMGAUGE_BUFFERS = 4;

struct ramgauge_settings {
  unsigned unit = RAMGAUGE_DEFAULT_UNIT;
  uint64_t buffer_size = RAMGAUGE_DEFAULT_BUFFER;
  bool have_core = false;
  long core = -1;
};

// Parses the command line into s. Returns -1 to go on, else the exit code
// (0 after -h or --help, 255 with the usage for an unknown option or an
// argument left over, 255 for a value that cannot work). -c acts at once, as the
// options are read: NUMA binding first, then the thread's affinity.
int ramgauge_parse(int argc, char** argv, ramgauge_settings* s, FILE* out, FILE* err);
void ramgauge_usage(const ramgauge_settings& s, FILE* out);

uint64_t gcd(uint64_t a, uint64_t b);
// 64 times the first n from (unit + 63) / 64 on that is coprime to x * y and to x.
uint64_t find_coprime_stride(unsigned unit, uint64_t x, uint64_t y);

// -1 for a negative core, without NUMA, or for a core the system gives no node.
int bind_numa_node(long core);
// Prints the affinity error and returns -1 when the core cannot be taken.
int ramgauge_bind_to_core(long core, FILE* err);

// Where the next unit goes and where it comes from.
struct ramgauge_pos {
  unsigned buffer = 0;
  uint64_t offset = 0;
  uint64_t source_offset = 0;
};

constexpr uint64_t RAMGAUGE_SOURCE_SIZE = uint64_t(25) * 8 * 1024 * 1024;
constexpr uint64_t RAMGAUGE_SOURCE_STRIDE = 25 * 64;

// Moves past one copied unit: the next buffer (round robin) once the current
// cannot take another gap and unit, the source back to its start at its end.
inline void ramgauge_advance(ramgauge_pos* p, unsigned unit, uint64_t buffer_size) {
  p->offset += unit + RAMGAUGE_GAP;
  if (buffer_size < p->offset + unit + RAMGAUGE_GAP) {
    p->buffer = (p->buffer + 1) % RAMGAUGE_BUFFERS;
    p->offset = 0;
  }
  p->source_offset += RAMGAUGE_SOURCE_STRIDE;
  if (p->source_offset >= RAMGAUGE_SOURCE_SIZE) p->source_offset = 0;
}

// Rate between two calls; the first call only remembers where it started.
struct ramgauge_rate {
  bool started = false;
  uint64_t units = 0;
  uint64_t bytes = 0;
  uint64_t msec = 0;
};
void print_rate(ramgauge_rate* r, uint64_t units, uint64_t bytes, uint64_t now_msec, FILE* out);
// Starts the clock without printing, so that the next print_rate has a line.
void ramgauge_rate_start(ramgauge_rate* r, uint64_t units, uint64_t bytes, uint64_t now_msec);
