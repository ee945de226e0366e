/* The test capture module: a pcap file served through a ring. */
#include "test_capture_module.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "capture_buffer.h"

namespace {

// Per-ring state kept in module_private; test_capture_module_open creates it and t_close deletes
// it.
struct TestState {
  std::vector<uint8_t> file;   /* the whole pcap file */
  std::vector<size_t> records; /* offset of every record header */
  // Index into records, advanced by both t_recv and t_recv_chunk.
  size_t next = 0;             /* next record to serve */
  bool nano = false;
  // Zero leaves recv_chunk unset at open, so the ring delivers packet by packet.
  uint32_t segment_max = 0;    /* 0: packet mode */
  uint32_t ts_format = 0;
  uint64_t drops = 0;
  uint64_t served = 0;
  bool hold = false;
};

TestState *state(orbix_ring *r) { return static_cast<TestState *>(r->module_private); }

// memcpy allows unaligned offsets; the value stays in host byte order.
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

/* Native-order pcap files only; every record must lie inside the file. */
bool load(TestState *s, const char *path) {
  FILE *f = fopen(path, "rb");
  if (!f) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) s->file.insert(s->file.end(), chunk, chunk + n);
  fclose(f);
  // 24 bytes of file header come first. Each record has a 16-byte header, with caplen at offset 8.
  if (s->file.size() < 24) return false;
  uint32_t magic = get32(s->file.data());
  if (magic != 0xa1b2c3d4u && magic != 0xa1b23c4du) return false;
  s->nano = magic == 0xa1b23c4du;
  size_t off = 24;
  while (off < s->file.size()) {
    if (s->file.size() - off < 16) return false;
    uint32_t caplen = get32(s->file.data() + off + 8);
    // Example: a 100-byte file with a record at 24 allows caplen up to 100 - 24 - 16 = 60.
    if (caplen > s->file.size() - off - 16) return false;
    s->records.push_back(off);
    off += 16 + static_cast<size_t>(caplen);
  }
  return true;
}

// With hold, the end of the file reads as "nothing yet" (0) instead of an error.
int end_of_input(TestState *s) { return s->hold ? 0 : ORBIX_ERR_ARG; }

int t_recv(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t) {
  TestState *s = state(r);
  // Only zero-copy reads are served: *buf points into file, valid until t_close.
  if (!s || buf_len != 0) return ORBIX_ERR_ARG;
  if (s->next >= s->records.size()) return end_of_input(s);
  const uint8_t *rec = s->file.data() + s->records[s->next++];
  memset(hdr, 0, sizeof(*hdr));
  uint32_t sec = get32(rec), frac = get32(rec + 4);
  hdr->ts.tv_sec = sec;
  // For a nanosecond file frac is nanoseconds, so frac / 1000 gives microseconds; the full value
  // goes to timestamp_ns.
  hdr->ts.tv_usec = s->nano ? frac / 1000 : frac;
  if (s->nano) hdr->extended_hdr.timestamp_ns = static_cast<uint64_t>(sec) * 1000000000ULL + frac;
  hdr->caplen = get32(rec + 8);
  hdr->len = get32(rec + 12);
  *buf = const_cast<u_char *>(rec + 16);
  s->served++;
  return 1;
}

int t_recv_chunk(orbix_ring *r, void **chunk, void *info, uint8_t) {
  TestState *s = state(r);
  if (!s || !chunk || !info) return ORBIX_ERR_ARG;
  if (s->next >= s->records.size()) return end_of_input(s);
  size_t first = s->records[s->next];
  size_t end = first;
  while (s->next < s->records.size()) {
    size_t off = s->records[s->next];
    size_t rec_end = off + 16 + get32(s->file.data() + off + 8);
    // Example: segment_max 100 with 60-byte records: the first record is taken, the second would
    // make 120 > 100, so the chunk is 60 bytes. A 150-byte record still goes alone, since end ==
    // first lets the first record through.
    if (rec_end - first > s->segment_max && end != first) break;
    end = rec_end;
    s->next++;
    s->served++;
  }
  *chunk = s->file.data() + first;
  auto *out = static_cast<reader_chunk_info *>(info);
  out->length = static_cast<uint32_t>(end - first);
  out->ts_format = s->ts_format;
  return 1;
}

int t_poll(orbix_ring *r, u_int timeout_ms) {
  TestState *s = state(r);
  // Ready while records remain; otherwise nothing arrives.
  if (s && s->next < s->records.size()) return 1;
  /* Nothing will come: sleep a little of the timeout, as a quiet link does. */
  struct timespec ts = {0, static_cast<long>((timeout_ms < 10 ? timeout_ms : 10) * 1000000L)};
  nanosleep(&ts, nullptr);
  return 0;
}

int t_stats(orbix_ring *r, orbix_stat *st) {
  TestState *s = state(r);
  if (!s || !st) return -1;
  st->recv = s->served;
  st->drop = s->drops;
  st->extra = 0;
  return 0;
}

int t_enable(orbix_ring *) { return 0; }
int t_refuse_filter(orbix_ring *, const char *) { return -1; }
int t_socket_mode(orbix_ring *, int) { return 0; }

void t_close(orbix_ring *r) {
  delete state(r);
  r->module_private = nullptr;
}

}  // namespace

orbix_ring *test_capture_module_open(const char *device, uint32_t caplen, uint32_t flags) {
  std::string text = device ? device : "";
  std::string options, path = text;
  size_t at = text.find('@');
  if (at != std::string::npos) {
    options = text.substr(0, at);
    path = text.substr(at + 1);
  }
  auto *s = new TestState;
  if (!load(s, path.c_str())) {
    delete s;
    errno = ENODEV;
    return nullptr;
  }
  s->ts_format = s->nano ? 1 : 0;
  size_t pos = 0;
  // Options are split on commas; unrecognised ones are ignored. The empty() test skips parsing
  // when no "@" was given.
  while (pos <= options.size() && !options.empty()) {
    size_t comma = options.find(',', pos);
    std::string opt = options.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (opt.rfind("seg=", 0) == 0) s->segment_max = static_cast<uint32_t>(strtoul(opt.c_str() + 4, nullptr, 10));
    else if (opt.rfind("tsfmt=", 0) == 0) s->ts_format = static_cast<uint32_t>(strtoul(opt.c_str() + 6, nullptr, 10));
    else if (opt.rfind("drops=", 0) == 0) s->drops = strtoull(opt.c_str() + 6, nullptr, 10);
    else if (opt == "hold") s->hold = true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }

  auto *r = static_cast<orbix_ring *>(calloc(1, sizeof(orbix_ring)));
  if (!r) {
    delete s;
    errno = ENOMEM;
    return nullptr;
  }
  r->fd = -1;
  r->bound_ifindex = -1;
  r->open_flags = flags;
  // caplen is clamped to ORBIX_MAX_CAPLEN.
  r->caplen = caplen < ORBIX_MAX_CAPLEN ? caplen : ORBIX_MAX_CAPLEN;
  r->filtering_mode = 2;
  r->device_name = strdup(path.c_str());
  r->module_private = s;
  r->ops.close = t_close;
  r->ops.recv = t_recv;
  // Segment delivery is offered only when seg= was given.
  if (s->segment_max) r->ops.recv_chunk = t_recv_chunk;
  r->ops.poll = t_poll;
  r->ops.stats = t_stats;
  r->ops.enable_ring = t_enable;
  r->ops.set_bpf_filter = t_refuse_filter;
  r->ops.set_socket_mode = t_socket_mode;
  r->mtu = ORBIX_DEFAULT_MTU;
  r->initialised = 1;
  return r;
}

void test_capture_module_register() { reader_test_opener = test_capture_module_open; }
