// The "nt" capture module: one host-buffer stream of a Napatech adapter,
// received packet by packet or a segment of pcap records at a time (chunk
// mode), transmit on one port, the named ports steered to the stream with
// NTPL, the adapter's timestamps converted, statistics, and the adapters'
// ports as devices. Filters and flow offload are in mod_nt_filter.cpp.
// Every adapter call goes through NTAPI, bound by name at run time.
//
// The module keeps a kernel ring socket for the operations it shares with
// the kernel ring module (application name, statistics text and file,
// socket mode, direction).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "kring_sys.h"
#include "mod_nt.h"

// Function pointers bound by name at run time; every adapter call in the module goes through them.
NtApi nt;

namespace {

// Handed to vendor::bind_once; callers treat only 1 as usable.
std::atomic<int> g_bound{0};  // 0 not tried, 1 bound, -2 a name missing
// NT_Init runs once per process; later callers get its first outcome.
std::atomic<int> g_init{0};  // 0 not run, 1 done, -1 failed
// Status of the one NT_Init call, kept so that later callers see the first failure.
int g_init_status = 0;

constexpr int kMaxText = 127;
constexpr uint64_t kNdisEpochTicks = 1164447360000000000ull;  // 1601 to 1970 in 10 ns ticks

// Lists every NT_SYMBOLS name with the field it fills and ends with a null pair; the table lives
// only for this call.
int bind_library() {
  orbix_symbol table[] = {
#define NT_ENTRY(name) {#name, (void **)&nt.name},
      NT_SYMBOLS(NT_ENTRY)
#undef NT_ENTRY
      {nullptr, nullptr}};
  return vendor::bind_once(&g_bound, NT_LIBRARY_PATH, table);
}

// 0 when the library is initialised, else the failing status.
int init_once() {
  // The mutex lets concurrent first opens call NT_Init only once. A failure is returned as its
  // status, or as -1 when that status is 0, so a failure never reads as success.
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  if (g_init.load() == 0) {
    g_init_status = nt.NT_Init(2);
    g_init.store(g_init_status == NT_SUCCESS ? 1 : -1);
  }
  return g_init.load() == 1 ? 0 : (g_init_status ? g_init_status : -1);
}

using vendor::rd16;
using vendor::rd32;
using vendor::rd64;
using vendor::wr32;
using vendor::wr64;

// An information record with its command and adapter/port byte set.
struct InfoRecord {
  // The command goes at offset 0 and byte 8 selects the adapter or port; the rest stays zero.
  alignas(8) uint8_t b[NT_INFO_RECORD_SIZE];
  InfoRecord(uint32_t cmd, uint8_t which) {
    memset(b, 0, sizeof b);
    wr32(b, cmd);
    b[8] = which;
  }
};

// Opens an information stream, reads one record, closes; messages as the
// callers print them. 0 or -1.
int info_read(NtInfoStream_t info, InfoRecord &rec, const char *read_fmt = "NT_InfoRead() failed: %s\n") {
  // The caller opens and closes the stream. The format takes one %s for the library's explanation;
  // -1 is returned after printing.
  int st = nt.NT_InfoRead(info, rec.b);
  if (st != NT_SUCCESS) {
    char e[80];
    fprintf(stderr, read_fmt, nt_explain(st, e, sizeof e));
    return -1;
  }
  return 0;
}

// Returns null after printing the explanation.
NtInfoStream_t info_open(const char *name) {
  NtInfoStream_t info = nullptr;
  int st = nt.NT_InfoOpen(&info, name);
  if (st != NT_SUCCESS) {
    char e[80];
    fprintf(stderr, "NT_InfoOpen() failed: %s\n", nt_explain(st, e, sizeof e));
    return nullptr;
  }
  return info;
}

// Every listed port must exist and sit on the ring's adapter (the first
// port's when the name gives none).
int check_ports(NtState *s) {
  // Byte 76 of each port record is its adapter. With no adapter in the name the first port decides
  // it, so "0,5" needs both ports on one adapter. The CONFIG stream is closed on every path once
  // it is open.
  NtInfoStream_t info = info_open("CONFIG");
  if (!info) return -1;
  int rc = 0;
  for (int i = 0; i < s->port_count && rc == 0; i++) {
    InfoRecord rec(NT_INFO_CMD_PORT, (uint8_t)s->ports[i]);
    if (info_read(info, rec) != 0) {
      rc = -1;
      break;
    }
    int adapter = rec.b[76];
    if (s->adapter < 0) s->adapter = adapter;
    if (adapter != s->adapter) {
      fprintf(stderr, "[NT] Port %d is on adapter %d, not on adapter %d\n", s->ports[i], adapter, s->adapter);
      rc = -1;
    }
  }
  nt.NT_InfoClose(info);
  return rc;
}

// Prefers the stream id equal to the first port when no stream uses it, else the lowest free id
// from 0 to 254. With first port 3 and streams 0 and 3 in use, the result is 1. -1 when the read
// fails or all ids are taken.
int pick_stream_id(int port) {
  NtInfoStream_t info = info_open("CONFIG");
  if (!info) return -1;
  InfoRecord rec(NT_INFO_CMD_STREAMS, 0);
  int rc = info_read(info, rec);
  nt.NT_InfoClose(info);
  if (rc != 0) return -1;
  // The count at 1032 is clamped so the ids read from offset 8 stay inside the record; ids of 256
  // or more are ignored.
  uint32_t count = rd32(rec.b + 1032);
  if (count > NT_INFO_MAX_STREAMS) count = NT_INFO_MAX_STREAMS;
  bool used[256] = {};
  for (uint32_t i = 0; i < count; i++) {
    uint32_t id = rd32(rec.b + 8 + 4 * i);
    if (id < 256) used[id] = true;
  }
  if (port >= 0 && port < 256 && !used[port]) return port;
  for (int id = 0; id <= 254; id++)
    if (!used[id]) return id;
  return -1;
}

// The speed bits at offset 56 are tried fastest first, not in bit order, and the first set bit
// wins: bits 0x28 give 100000 Mbps, not 10000. 0 when the read fails or no known bit is set.
uint32_t port_speed(NtInfoStream_t info, int port) {
  InfoRecord rec(NT_INFO_CMD_PORT_SPEED, (uint8_t)port);
  if (info_read(info, rec) != 0) return 0;
  static const struct {
    uint32_t bit, mbps;
  } order[] = {{0x400, 800000}, {0x200, 400000}, {0x100, 200000}, {0x20, 100000}, {0x40, 50000}, {0x10, 40000},
               {0x80, 25000},   {0x8, 10000},    {0x4, 1000},     {0x2, 100},      {0x1, 10}};
  uint32_t bits = rd32(rec.b + 56);
  for (const auto &o : order)
    if (bits & o.bit) return o.mbps;
  fprintf(stderr, "Unable to detect link speed (%u)\n", bits);
  return 0;
}

void max_speed(NtState *s) {
  NtInfoStream_t info = info_open("CONFIG");
  if (!info) return;
  // A stream-only ring takes port 0's speed; with listed ports the highest of their speeds is
  // kept.
  if (s->port_count == 0) s->max_speed = port_speed(info, 0);
  for (int i = 0; i < s->port_count; i++) {
    uint32_t v = port_speed(info, s->ports[i]);
    if (v > s->max_speed) s->max_speed = v;
  }
  nt.NT_InfoClose(info);
}

bool send_only(orbix_ring *r) { return r->socket_mode == ORBIX_SEND_ONLY; }
bool recv_only(orbix_ring *r) { return r->socket_mode == ORBIX_RECV_ONLY; }

// Reads the drop counter only when the call count is a multiple of 65536, keeping the cost off
// most receive passes. nt_stats reports the value for rings without listed ports.
void poll_drops(NtState *s) {
  if (s->poll_calls++ % 65536 != 0) return;
  uint8_t cmd[NT_RX_READ_SIZE] = {};
  wr32(cmd, NT_RX_READ_DROPS);
  if (nt.NT_NetRxRead(s->rx, cmd) == NT_SUCCESS) s->polled_drops = rd64(cmd + 8);
}

// Microseconds are truncated: sec 5 with nsec 1234567 gives usec 1234 and timestamp_ns 5001234567.
void set_time(orbix_pkthdr *h, uint32_t sec, uint32_t nsec) {
  h->ts.tv_sec = sec;
  h->ts.tv_usec = nsec / 1000;
  h->extended_hdr.timestamp_ns = (uint64_t)sec * 1000000000ull + nsec;
}

// ---- operation slots ----

// Start of every pass of a receive loop: stops at the break flag (which
// stays set), polls the drop counter when asked to.
bool stop_or_poll(orbix_ring *r, NtState *s) {
  // The flag is not cleared here, so each following receive call also returns at once with EINTR.
  if (r->break_recv) {
    errno = EINTR;
    return true;
  }
  if (s->drop_polling) poll_drops(s);
  return false;
}

// With wait, timeouts are retried using poll_duration; without it, no data returns 0. Any other
// failure returns -1. A descriptor whose lengths cannot hold the FCS counts as a local drop and is
// skipped.
int nt_recv(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait) {
  NtState *s = nt_state(r);
  if (!s || !s->rx) return ORBIX_ERR_NOT_ENABLED;
  OrbixRxGuard guard(r);
  for (;;) {
    if (stop_or_poll(r, s)) return 0;
    int st = nt.NT_NetRxGetNextPacket(s->rx, &s->packets[0], wait ? r->poll_duration : 0);
    if (nt_no_data(st)) {
      if (wait) continue;
      return 0;
    }
    if (st != NT_SUCCESS) return -1;
    NtNetBuf_t b = s->packets[0];
    const uint8_t *desc = b->header;
    uint32_t stored = 0, wire = 0, hash = 0;
    if (orbix_mod_nt_decode(&s->ts, desc, b->ts_type, &stored, &wire, &hash) != 0) {
      s->local_drops++;
      continue;
    }
    if (r->open_flags & ORBIX_FLAG_NT_FLOW_OFFLOAD) {
      // The top two bits of the marks byte select the flag value: 0 gives 32, 1 gives 64, 2 gives
      // 128 and 3 gives none.
      static const uint32_t by_class[4] = {32, 64, 128, 0};
      hdr->extended_hdr.flags = by_class[(desc[NT_DESC_MARKS] >> 6) & 3];
    }
    // Both lengths include the 4 FCS bytes, which decode guarantees are there: stored 68 with wire
    // 1518 gives len 1514 and caplen 64.
    const uint32_t len = wire - 4;
    uint32_t caplen = stored - 4 < len ? stored - 4 : len;
    hdr->extended_hdr.pkt_hash = hash;
    hdr->len = len;
    hdr->extended_hdr.rx_direction = 1;
    hdr->extended_hdr.if_index = s->stream_id;
    set_time(hdr, s->ts.sec, s->ts.nsec);
    // With buf_len 0 the caller gets a pointer into the adapter's buffer rather than a copy;
    // otherwise the copy is cut to buf_len.
    if (buf_len == 0) {
      *buf = b->packet;
    } else {
      if (buf_len < caplen) caplen = buf_len;
      memcpy(*buf, b->packet, caplen);
    }
    hdr->caplen = caplen;
    hdr->extended_hdr.parsed_pkt.l3_offset = 0;
    // In bounce mode bit 0x20 of the marks byte is set on each received packet; nt_forward_last_rx
    // clears it on the last one.
    if (r->rx_packet_bounce) b->header[NT_DESC_MARKS] |= 0x20;
    return 1;
  }
}

// The interface argument is ignored; this works only in bounce mode and only on the last packet
// received.
int nt_forward_last_rx(orbix_ring *r, int32_t) {
  NtState *s = nt_state(r);
  if (!s || !r->rx_packet_bounce) return ORBIX_ERR_NOT_CONFIGURED;
  if (!s->packets[0]) return ORBIX_ERR_NOT_FOUND;
  s->packets[0]->header[NT_DESC_MARKS] &= (uint8_t)~0x20;
  return 0;
}

// The previous segment is released before the next is fetched, so a returned segment stays held
// until the following call or close. An empty segment is released at once and reported as 0.
// ts_resolution is 0 for pcap microseconds, 1 for pcap nanoseconds and 3 for anything else.
int nt_recv_segment(orbix_ring *r, void **segment, void *info, uint8_t wait) {
  NtState *s = nt_state(r);
  if (!s || !s->rx) return ORBIX_ERR_NOT_ENABLED;
  if (!segment || !info) return ORBIX_ERR_ARG;
  OrbixRxGuard guard(r);
  for (;;) {
    if (stop_or_poll(r, s)) return 0;
    if (s->held_segment) {
      nt.NT_NetRxRelease(s->rx, s->segment);
      s->held_segment = false;
    }
    int st = nt.NT_NetRxGet(s->rx, &s->segment, wait ? r->poll_duration : 0);
    if (nt_no_data(st)) {
      if (wait) continue;
      return 0;
    }
    if (st != NT_SUCCESS) return -1;
    if (s->segment->length == 0) {
      nt.NT_NetRxRelease(s->rx, s->segment);
      return 0;
    }
    s->held_segment = true;
    NtSegmentInfo si;
    si.length = (uint32_t)s->segment->length;
    si.ts_resolution = s->segment->ts_type == NT_SEGMENT_PCAP_US ? 0 : s->segment->ts_type == NT_SEGMENT_PCAP_NS ? 1 : 3;
    *segment = s->segment->header;
    memcpy(info, &si, sizeof si);
    return 1;
  }
}

// Outside a segment, fetches the next one. 1 inside a segment, else what
// the fetch returned; -1 for a segment whose records are not pcap.
int enter_segment(orbix_ring *r, NtState *s, uint8_t wait) {
  // Only pcap segments (resolution 0 or 1) are walked record by record. Another kind stays held,
  // sets EPROTO and returns -1.
  if (s->in_segment) return 1;
  void *data = nullptr;
  NtSegmentInfo si = {0, 0};
  int rc = nt_recv_segment(r, &data, &si, wait);
  if (rc <= 0) return rc;
  if (si.ts_resolution > 1) {
    errno = EPROTO;
    printf("Segment type not supported, please configure the adapter with:\nTimestampFormat = PCAP\n"
           "PacketDescriptor = PCAP\n");
    return -1;
  }
  s->segment_data = static_cast<const uint8_t *>(data);
  s->segment_info = si;
  s->offset = 0;
  s->in_segment = true;
  return 1;
}

// The next record of the current segment, checked against the segment's
// length; null (the rest counted as dropped) when it does not fit.
const uint8_t *next_in_segment(NtState *s, uint32_t *caplen) {
  // Each call moves offset past one record. A record that does not fit counts one local drop and
  // leaves the segment, so the next call fetches a fresh one; reaching the segment's length also
  // leaves it.
  const uint8_t *rec = orbix_mod_pcap_record(s->segment_data, s->segment_info.length, &s->offset, caplen);
  if (!rec) {
    s->local_drops++;
    s->in_segment = false;
    return nullptr;
  }
  if (s->offset >= s->segment_info.length) s->in_segment = false;
  return rec;
}

int nt_recv_in_segment(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait) {
  NtState *s = nt_state(r);
  if (!s || !s->rx) return ORBIX_ERR_NOT_ENABLED;
  for (;;) {
    int rc = enter_segment(r, s, wait);
    if (rc <= 0) return rc;
    uint32_t caplen = 0;
    const uint8_t *rec = next_in_segment(s, &caplen);
    if (!rec) continue;
    // Seconds are at 0, the fraction at 4 and the original length at 12, with data from 16. The
    // fraction is microseconds for resolution 0 (multiplied into ns), else nanoseconds. len is
    // never below caplen, and records carry no hash.
    const uint32_t sec = rd32(rec), frac = rd32(rec + 4), wire = rd32(rec + 12);
    set_time(hdr, sec, s->segment_info.ts_resolution == 0 ? frac * 1000 : frac);
    hdr->len = wire >= caplen ? wire : caplen;
    hdr->extended_hdr.rx_direction = 1;
    hdr->extended_hdr.if_index = s->stream_id;
    hdr->extended_hdr.pkt_hash = 0;
    hdr->extended_hdr.parsed_pkt.l3_offset = 0;
    if (buf_len == 0) {
      *buf = const_cast<u_char *>(rec + 16);
    } else {
      if (buf_len < caplen) caplen = buf_len;
      memcpy(*buf, rec + 16, caplen);
    }
    hdr->caplen = caplen;
    return 1;
  }
}

// Burst receive in the recv_extended slot: buf is an array of
// orbix_nt_burst_pkt, count their number.
int nt_recv_burst(orbix_ring *r, u_char **buf, u_int count, orbix_pkthdr *, uint8_t wait, uint8_t) {
  // Fills at most count entries from the current segment, entering one first if needed, and
  // returns how many; it never crosses into the next segment. Both lengths take the captured
  // length truncated to 16 bits. Nanosecond fractions are divided down to microseconds.
  NtState *s = nt_state(r);
  if (!s || !s->rx) return ORBIX_ERR_NOT_ENABLED;
  if (!buf) return ORBIX_ERR_ARG;
  int rc = enter_segment(r, s, wait);
  if (rc <= 0) return rc;
  if (count == 0) return 0;
  auto *out = reinterpret_cast<orbix_nt_burst_pkt *>(buf);
  u_int n = 0;
  while (n < count && s->in_segment) {
    uint32_t caplen = 0;
    const uint8_t *rec = next_in_segment(s, &caplen);
    if (!rec) break;
    orbix_nt_burst_pkt &p = out[n++];
    p.data = rec + 16;
    p.sec = rd32(rec);
    p.usec = s->segment_info.ts_resolution == 0 ? rd32(rec + 4) : rd32(rec + 4) / 1000;
    p.caplen = p.len = (uint16_t)caplen;
    p.reserved[0] = p.reserved[1] = 0;
  }
  return (int)n;
}

int nt_send(orbix_ring *r, const char *data, u_int length, uint8_t) {
  NtState *s = nt_state(r);
  if (!s || !s->tx || !data) return -1;
  NtNetBuf_t b = nullptr;
  // Sends on the first listed port, or on port 0 for a stream-only ring. The buffer has room for
  // the frame plus 4 FCS bytes, and the frame's length is returned once it is released.
  uint32_t port = s->port_count ? (uint32_t)s->ports[0] : 0;
  int st = nt.NT_NetTxGet(s->tx, &b, port, (size_t)length + 4, 1, -1);
  if (st != NT_SUCCESS) {
    char e[80];
    fprintf(stderr, "NT_NetTxGet(len=%u) failed: %s\n", length, nt_explain(st, e, sizeof e));
    return -1;
  }
  memcpy(b->packet, data, length);
  b->header[11] |= 0x40;
  if (!(r->open_flags & ORBIX_FLAG_NT_TX_DESC_BIT4)) b->header[10] |= 0x10;
  st = nt.NT_NetTxRelease(s->tx, b);
  if (st != NT_SUCCESS) {
    char e[80];
    fprintf(stderr, "NT_NetTxRelease() failed: %s\n", nt_explain(st, e, sizeof e));
    return -1;
  }
  return (int)length;
}

int nt_stats(orbix_ring *r, orbix_stat *st) {
  NtState *s = nt_state(r);
  if (!s || !st) return ORBIX_ERR_ARG;
  // A send-only ring, or one without a statistics stream, reports zeros.
  if (send_only(r) || !s->stat) {
    st->recv = st->drop = 0;
    return 0;
  }
  uint8_t *rec = s->stat_record.data();
  memset(rec, 0, NT_STAT_RECORD_SIZE);
  wr32(rec, NT_STAT_CMD);
  wr64(rec + 8, 1);
  // When the read fails, the last counters read are reported again. Drops are the sum of the
  // listed ports' counters; a stream-only ring uses the polled value under a capture priority,
  // else the stream's own drop counter. Local drops are added in every case.
  if (nt.NT_StatRead(s->stat, rec) == NT_SUCCESS) {
    // Ports are at most 63 and streams at most 254 (checked at open), so
    // every counter read lies inside the record.
    s->last_recv = rd64(rec + NT_STAT_STREAM_BASE + NT_STAT_STREAM_STEP * s->stream_id);
    uint64_t drop = 0;
    if (s->port_count) {
      for (int i = 0; i < s->port_count; i++) drop += rd64(rec + NT_STAT_PORT_BASE + NT_STAT_PORT_STEP * s->ports[i]);
    } else if (s->drop_polling) {
      drop = s->polled_drops;
    } else {
      drop = rd64(rec + NT_STAT_STREAM_BASE + NT_STAT_STREAM_STEP * s->stream_id + NT_STAT_STREAM_DROPS);
    }
    s->last_drop = drop;
  }
  st->recv = s->last_recv;
  st->drop = s->last_drop + s->local_drops;
  return 0;
}

int nt_set_poll_watermark(orbix_ring *, uint16_t) { return 0; }
int nt_set_poll_duration(orbix_ring *r, u_int ms) {
  // Stored in 16 bits: 70000 ms becomes 4464.
  r->poll_duration = (uint16_t)ms;
  return 0;
}
// Always reports readiness; the receive calls do the waiting.
int nt_poll(orbix_ring *, u_int) { return 1; }
int nt_get_ifindex(orbix_ring *, int *if_index) {
  // These devices have no kernel interface index.
  if (if_index) *if_index = -1;
  return 0;
}
uint32_t nt_get_speed(orbix_ring *r) {
  NtState *s = nt_state(r);
  return s ? s->max_speed : 0;
}

void close_streams(NtState *s) {
  // Held buffers are released while the receive stream is still open, and only then do the
  // statistics and receive streams close. The packet array is walked up to its first null, and
  // fields are cleared so a second call does nothing.
  if (s->rx) {
    if (s->held_segment) nt.NT_NetRxRelease(s->rx, s->segment);
    for (NtNetBuf_t &b : s->packets) {
      if (!b) break;
      nt.NT_NetRxRelease(s->rx, b);
      b = nullptr;
    }
    s->held_segment = false;
    s->in_segment = false;
  }
  if (s->stat) nt.NT_StatClose(s->stat);
  if (s->rx) nt.NT_NetRxClose(s->rx);
  s->stat = nullptr;
  s->rx = nullptr;
}

void release_config(orbix_ring *r, NtState *s) {
  // With flow offload, the adapter's flows are deleted before the ring's own NTPL ids, and then
  // the configuration stream closes.
  if (!s->config) return;
  if (r->open_flags & ORBIX_FLAG_NT_FLOW_OFFLOAD) orbix_mod_nt_ntpl(s, "Delete = Flows");
  nt_delete_ids(s, s->ntpl_ids);
  nt.NT_ConfigClose(s->config);
  s->config = nullptr;
}

void nt_close(orbix_ring *r) {
  // Every handle is checked, so a ring whose open or enable stopped part way still closes. The
  // kernel socket is closed even when there is no state.
  NtState *s = nt_state(r);
  if (s) {
    // Streams are closed by what is open, not by the socket mode: a filter
    // set before the mode may have opened them.
    close_streams(s);
    release_config(r, s);
    if (s->tx) nt.NT_NetTxClose(s->tx);
    if (s->flow) nt.NT_FlowClose(s->flow);
    delete s;
    r->module_private = nullptr;
  }
  if (r->fd >= 0) orbix_kr_close(r->fd);
  r->fd = -1;
}

// Chunk mode receives pcap segments and has no descriptor, flow-rule or forwarding slots; packet
// mode is the reverse.
void fill_mode_slots(orbix_ring *r, bool chunk) {
  orbix_ops &o = r->ops;
  o.recv = chunk ? nt_recv_in_segment : nt_recv;
  o.recv_chunk = chunk ? nt_recv_segment : nullptr;
  o.recv_extended = chunk ? nt_recv_burst : nullptr;
  o.recv_descriptor = chunk ? nullptr : orbix_mod_nt_read_flow_info;
  o.add_hw_rule = chunk ? nullptr : orbix_mod_nt_add_flow_rule;
  o.send_last_rx_packet = chunk ? nullptr : nt_forward_last_rx;
}

int enable_failed(orbix_ring *r, NtState *s) {
  // A send-only ring has opened no receive streams or configuration, so nothing is undone.
  // Otherwise the streams close, and for rings with listed ports the NTPL ids and configuration
  // stream go too. Transmit and flow streams stay open, and the result is always -1.
  if (send_only(r)) return -1;
  close_streams(s);
  if (s->port_count && s->config) {
    nt_delete_ids(s, s->ntpl_ids);
    nt.NT_ConfigClose(s->config);
    s->config = nullptr;
  }
  return -1;
}

}  // namespace

const char *nt_explain(int status, char *buf, uint32_t len) {
  // A null or empty buffer gives "". The buffer is cleared first and terminated last, so it holds
  // a string whatever the explainer writes.
  if (!buf || !len) return "";
  buf[0] = 0;
  nt.NT_ExplainError(status, buf, len);
  buf[len - 1] = 0;
  return buf;
}

// Timeout and try-again both mean no data yet rather than failure.
bool nt_no_data(int status) { return status == NT_STATUS_TIMEOUT || status == NT_STATUS_TRYAGAIN; }

int nt_assign_ports(NtState *s) {
  // One NTPL Assign per listed port: stream 3 with port 5 gives "Assign[StreamId=3] = Port == 5".
  // The first failure returns -1 with earlier assignments left in place.
  for (int i = 0; i < s->port_count; i++) {
    char text[96];
    snprintf(text, sizeof text, "Assign[StreamId=%d] = Port == %d", s->stream_id, s->ports[i]);
    if (orbix_mod_nt_ntpl(s, text) < 0) return -1;
  }
  return 0;
}

int orbix_mod_nt_enable(orbix_ring *r) {
  NtState *s = nt_state(r);
  if (!s) return -1;
  // The environment is read on every call, even once enabled. A value sets the host-buffer
  // allowance and turns on drop polling; negatives become -1 and anything above 100 becomes 100,
  // so "150" gives 100. Without the variable the allowance is -1.
  const char *prio = getenv("ORBIX_PACKET_CAPTURE_PRIO");
  if (prio) {
    int v = atoi(prio);
    s->allowance = v < 0 ? -1 : v > 100 ? 100 : v;
    fprintf(stderr, "Napatech Host Buffer Allowance set to %d\n", s->allowance);
    s->drop_polling = true;
  } else {
    s->allowance = -1;
    s->drop_polling = false;
  }
  const char *unlearn = getenv("ORBIX_FLOW_OFFLOAD_AUTO_UNLEARN");
  // Auto-unlearn is 1 when the variable is absent.
  s->auto_unlearn = unlearn ? (uint8_t)atoi(unlearn) : 1;
  // An ring that is already enabled takes only the refreshed settings above.
  if (s->enabled) return 0;

  char e[80];
  // The flow stream opens on the ring's adapter, or on adapter 0 when that is unknown, and only
  // version 2 of the flow interface is accepted.
  if ((r->open_flags & ORBIX_FLAG_NT_FLOW_OFFLOAD) && !s->flow) {
    NtFlowAttr_t attr;
    nt.NT_FlowOpenAttrInit(&attr);
    nt.NT_FlowOpenAttrSetAdapterNo(&attr, (uint8_t)(s->adapter < 0 ? 0 : s->adapter));
    if (nt.NT_FlowOpen_Attr(&s->flow, "FlowStream", &attr) != NT_SUCCESS) {
      s->flow = nullptr;
      fprintf(stderr, "NT_FlowOpen_Attr() failed\n");
      return -1;
    }
    uint32_t version = 0;
    if (nt.NT_FlowGetVersion(s->flow, &version) != NT_SUCCESS || version != 2) {
      fprintf(stderr, "Unsupported Napatech Flow API version (v2 required)\n");
      nt.NT_FlowClose(s->flow);
      s->flow = nullptr;
      return -1;
    }
  }
  // Only receiving rings with listed ports need NTPL. Flows are deleted when asked, and the ports
  // are assigned to the stream unless an installed filter already steers them.
  if (!send_only(r) && s->port_count && !s->config) {
    int st = nt.NT_ConfigOpen(&s->config, "ConfigStream");
    if (st != NT_SUCCESS) {
      s->config = nullptr;
      fprintf(stderr, "NT_ConfigOpen() failed\n");
      return enable_failed(r, s);
    }
    if ((r->open_flags & ORBIX_FLAG_NT_FLOW_OFFLOAD) && (r->open_flags & ORBIX_FLAG_NT_DELETE_FLOWS) &&
        orbix_mod_nt_ntpl(s, "Delete = Flows") < 0)
      return enable_failed(r, s);
    if (!s->filter_installed && nt_assign_ports(s) != 0) return enable_failed(r, s);
  }
  if (!send_only(r) && !s->rx) {
    // flag_bit11 asks for chunk mode. When the adapter refuses that interface, the other mode is
    // tried with the slots switched to match, and the flag then records the mode that opened.
    bool chunk = r->flag_bit11;
    int st = nt.NT_NetRxOpen(&s->rx, "RxStream", chunk ? NT_NET_INTERFACE_SEGMENT : NT_NET_INTERFACE_PACKET,
                             (uint32_t)s->stream_id, s->allowance);
    if (st != NT_SUCCESS) {
      // The adapter refused this interface: the ring works in the other mode.
      chunk = !chunk;
      fill_mode_slots(r, chunk);
      st = nt.NT_NetRxOpen(&s->rx, "RxStream", chunk ? NT_NET_INTERFACE_SEGMENT : NT_NET_INTERFACE_PACKET,
                           (uint32_t)s->stream_id, s->allowance);
      if (st != NT_SUCCESS) {
        s->rx = nullptr;
        fprintf(stderr, "NT_NetRxOpen() failed: %s\n", nt_explain(st, e, sizeof e));
        return enable_failed(r, s);
      }
    }
    r->flag_bit11 = chunk;
    st = nt.NT_StatOpen(&s->stat, "RxStats");
    if (st != NT_SUCCESS) {
      s->stat = nullptr;
      fprintf(stderr, "NT_StatOpen() failed: %s\n", nt_explain(st, e, sizeof e));
      return enable_failed(r, s);
    }
    // The result of this first statistics read is not checked.
    uint8_t *rec = s->stat_record.data();
    memset(rec, 0, NT_STAT_RECORD_SIZE);
    wr32(rec, NT_STAT_CMD);
    wr32(rec + 12, 1);
    nt.NT_StatRead(s->stat, rec);
  }
  if (!recv_only(r) && !s->tx) {
    NtInfoStream_t info = nullptr;
    int st = nt.NT_InfoOpen(&info, "InfoStream");
    if (st != NT_SUCCESS) {
      fprintf(stderr, "NT_InfoOpen() failed: %s\n", nt_explain(st, e, sizeof e));
      return enable_failed(r, s);
    }
    // The adapter record is read only as a check: a failed read aborts enabling.
    InfoRecord rec(NT_INFO_CMD_ADAPTER, (uint8_t)(s->adapter < 0 ? 0 : s->adapter));
    if (info_read(info, rec) != 0) {
      nt.NT_InfoClose(info);
      return enable_failed(r, s);
    }
    nt.NT_InfoClose(info);
    const int port = s->port_count ? s->ports[0] : 0;
    // The port mask holds only the transmit port; the name parser refuses ports above 63, so the
    // shift fits.
    st = nt.NT_NetTxOpen(&s->tx, "TxStream", 1ull << port, (uint32_t)-1, 0);
    if (st != NT_SUCCESS) {
      s->tx = nullptr;
      fprintf(stderr, "NT_NetTxOpen() failed (0x%08X): %s\n", (unsigned)st, nt_explain(st, e, sizeof e));
      return enable_failed(r, s);
    }
  }
  s->enabled = true;
  uint8_t zero = 0;
  // Enabling ends by enabling the kernel ring socket, and that result is what the call returns.
  return orbix_kr_setsockopt(r->fd, KR_OPT_ENABLE, &zero, 1);
}

extern "C" {

// Accepts "[adapter:]streamN" or "[adapter:]p1,p2,...". "1:stream7" gives adapter 1 and stream 7.
// "0,2,5" gives three ports and leaves the adapter at -1 for check_ports to fill. A stream without
// an adapter takes adapter 0. On failure why names the reason, and why may be null.
int orbix_mod_nt_parse_name(const char *text, orbix_nt_name *out, const char **why) {
  static const char *const kTooLong = "device name longer than 127 characters";
  static const char *const kSyntax = "not a port list or stream";
  const char *dummy;
  if (!why) why = &dummy;
  if (!text || !out) {
    *why = kSyntax;
    return -1;
  }
  memset(out, 0, sizeof *out);
  out->adapter = -1;
  if (strlen(text) > (size_t)kMaxText) {
    *why = kTooLong;
    return -1;
  }
  const char *p = text;
  const char *colon = strchr(p, ':');
  if (colon) {
    char *end = nullptr;
    long a = strtol(p, &end, 10);
    // The adapter must be digits only, reaching exactly to the colon, and lie from 0 to 255.
    if (end != colon || p == colon || a < 0 || a > 255) {
      *why = "bad adapter number";
      return -1;
    }
    out->adapter = (int)a;
    p = colon + 1;
  }
  if (const char *st = strstr(p, "stream")) {
    const char *d = st + 6;
    char *end = nullptr;
    long id = strtol(d, &end, 10);
    // The digits must end the text, so "stream7x" and a bare "stream" are refused.
    if (end == d || *end || id < 0) {
      *why = kSyntax;
      return -1;
    }
    if (id > 254) {
      *why = "stream id above 254";
      return -1;
    }
    out->stream_id = (int)id;
    if (out->adapter < 0) out->adapter = 0;
    return 0;
  }
  if (!*p) {
    *why = "no port listed";
    return -1;
  }
  for (;;) {
    const char *comma = strchr(p, ',');
    size_t n = comma ? (size_t)(comma - p) : strlen(p);
    // Each port is one to three digits. Empty items from ",," or a trailing comma are refused, and
    // so are signs, ports above 63 and more than 32 ports.
    if (n == 0 || n > 3 || strspn(p, "0123456789") < n) {
      *why = "a port is not a decimal number";
      return -1;
    }
    int port = atoi(p);
    if (port > 63) {
      *why = "port above 63";
      return -1;
    }
    if (out->port_count == 32) {
      *why = "more than 32 ports";
      return -1;
    }
    out->ports[out->port_count++] = port;
    if (!comma) break;
    p = comma + 1;
  }
  return 0;
}

int orbix_mod_nt_decode(orbix_nt_ts_state *ts, const uint8_t *desc, uint32_t ts_type, uint32_t *stored_len,
                        uint32_t *wire_len, uint32_t *hash) {
  uint64_t time;
  uint32_t kind;
  // There are two descriptor layouts. In the extended one the stored length is 14 bits from bytes
  // 0 and 1, and the descriptor length is the low 6 bits of byte 7, where 0 means 64. The wire
  // length is their difference: stored 1120 with descriptor 32 gives 1088. The standard layout
  // reads both lengths at fixed offsets.
  if (desc[7] & NT_DESC_EXT_FLAG) {
    const uint32_t stored = (uint32_t)(desc[1] & 0x3f) << 8 | desc[0];
    uint32_t dlen = desc[7] & 0x3f;
    if (dlen == 0) dlen = 64;
    *stored_len = stored;
    *wire_len = stored >= dlen ? stored - dlen : 0;
    // Kinds 7 to 9 make bytes 16 to 18 a little-endian 24-bit hash; other kinds give 0.
    kind = desc[6];
    time = rd64(desc + NT_DESC_EXT_TIMESTAMP);
  } else {
    *stored_len = rd16(desc + NT_DESC_STORED_LEN);
    *wire_len = rd16(desc + NT_DESC_WIRE_LEN);
    kind = desc[NT_DESC_EXT_KIND] >> 4;
    time = rd64(desc + NT_DESC_TIMESTAMP);
  }
  *hash = (kind >= 7 && kind <= 9) ? (uint32_t)desc[16] | (uint32_t)desc[17] << 8 | (uint32_t)desc[18] << 16 : 0;
  // Lengths count the 4 FCS bytes: lengths that cannot hold them describe
  // no packet.
  const int rc = *stored_len < 4 || *wire_len < 4 ? -1 : 0;

  uint64_t ticks;
  switch (ts_type) {
    // last_tick holds the start of the current second. With last_tick at 5000000000, a stamp of
    // 5000000250 gives nsec 250 and the second is unchanged, while 6000000100 recomputes sec 6 and
    // nsec 100.
    case NT_TS_UNIX_NANO:
      // Within the second of the last stamp (kept as its start) only a
      // subtraction; a division when the second changes.
      if (time - ts->last_tick < 1000000000ull) {
        ts->nsec = (uint32_t)(time - ts->last_tick);
      } else {
        ts->sec = (uint32_t)(time / 1000000000ull);
        ts->nsec = (uint32_t)(time % 1000000000ull);
        ts->last_tick = time - ts->nsec;
      }
      return rc;
    case NT_TS_NATIVE_UNIX:
      ticks = time;
      break;
    case NT_TS_NATIVE_NDIS:
      // NDIS time counts 10 ns ticks from 1601; subtracting the epoch difference gives Unix ticks.
      ticks = time - kNdisEpochTicks;
      break;
    case NT_TS_NATIVE: {
      // The adapter's own clock is tied once, on the first stamp, to the realtime clock in 10 ns
      // units; later stamps add that fixed offset.
      if (!ts->offset) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t real = ((uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec) / 10;
        ts->offset = (int64_t)(real - time);
        if (!ts->offset) ts->offset = 1;  // 0 means "not set yet"
      }
      ticks = time + (uint64_t)ts->offset;
      break;
    }
    default: {
      // The warning is printed once per process, and the stamp is then treated as Unix 10 ns
      // ticks.
      static std::atomic<bool> warned{false};
      if (!warned.exchange(true)) fprintf(stderr, "Time stamp type not supported\n");
      ticks = time;
      break;
    }
  }
  // One division per second of traffic: within a second the time moves by
  // the tick difference.
  if (ticks - ts->last_tick > 99999999ull) {
    // 100000000 ticks make a second. A jump of a second or more is recomputed by division, and so
    // is a step backwards, because the unsigned difference wraps to a large value.
    ts->sec = (uint32_t)(ticks / 100000000ull);
    ts->nsec = (uint32_t)(ticks % 100000000ull) * 10;
  } else {
    // The step is under a second, so one carry suffices: nsec 999900000 plus 20000 ticks gives
    // 100000 in the next second.
    ts->nsec += (uint32_t)(ticks - ts->last_tick) * 10;
    if (ts->nsec > 999999999u) {
      ts->nsec -= 1000000000u;
      ts->sec++;
    }
  }
  ts->last_tick = ticks;
  // The length verdict is returned only after the time state has moved, so a bad descriptor still
  // advances it.
  return rc;
}

int orbix_mod_nt_open(orbix_ring *r) {
  if (bind_library() != 1) {
    errno = ELIBACC;
    return ORBIX_ERR_NO_LIBRARY;
  }
  orbix_ops &o = r->ops;
  // Slots are set first so that nt_close can run on any failure below. Each failure closes the
  // ring, freeing state and socket, and sets errno.
  o.close = nt_close;
  o.stats = nt_stats;
  // The starting mode follows flag_bit11; enable may switch it.
  fill_mode_slots(r, r->flag_bit11);
  o.send = nt_send;
  o.set_poll_watermark = nt_set_poll_watermark;
  o.set_poll_duration = nt_set_poll_duration;
  o.poll = nt_poll;
  o.set_direction = orbix_mod_fbcard_set_direction;
  o.enable_ring = orbix_mod_nt_enable;
  o.get_bound_device_ifindex = nt_get_ifindex;
  o.get_interface_speed = nt_get_speed;
  o.set_bpf_filter = orbix_mod_nt_set_bpf;
  o.set_socket_mode = orbix_kring_set_socket_mode;
  o.set_application_name = orbix_kring_set_application_name;
  o.set_application_stats = orbix_kring_set_application_stats;
  o.get_stats_file_name = orbix_kring_get_stats_file_name;

  r->fd = orbix_kr_socket();
  if (r->fd < 0) return -1;
  auto *s = new (std::nothrow) NtState;
  if (!s) {
    nt_close(r);
    errno = ENOMEM;
    return -1;
  }
  r->module_private = s;
  s->stat_record.assign(NT_STAT_RECORD_SIZE, 0);
  int st = init_once();
  if (st != 0) {
    char e[80];
    fprintf(stderr, "NT_Init() failed: %s\n", nt_explain(st, e, sizeof e));
    nt_close(r);
    errno = EIO;
    return -1;
  }
  orbix_nt_name name;
  const char *why = nullptr;
  if (orbix_mod_nt_parse_name(r->device_name, &name, &why) != 0) {
    fprintf(stderr, "[NT] Invalid device nt:%s: %s\n", r->device_name, why);
    nt_close(r);
    errno = EINVAL;
    return -1;
  }
  s->adapter = name.adapter;
  s->port_count = name.port_count;
  memcpy(s->ports, name.ports, sizeof s->ports);
  // A stream name uses its own id; a port list is checked and then gets a free stream id.
  if (s->port_count == 0) {
    s->stream_id = name.stream_id;
  } else {
    if (check_ports(s) != 0) {
      nt_close(r);
      errno = ENODEV;
      return -1;
    }
    s->stream_id = pick_stream_id(s->ports[0]);
    if (s->stream_id < 0) {
      nt_close(r);
      errno = EBUSY;
      return -1;
    }
  }
  max_speed(s);
  r->poll_duration = ORBIX_DEFAULT_POLL_DURATION_MS;
  return 0;
}

int orbix_mod_nt_load(int *adapters, int *ports) {
  if (bind_library() != 1) return -1;
  char e[80];
  int st = init_once();
  if (st != 0) {
    fprintf(stderr, "NT_Init() failed: %s\n", nt_explain(st, e, sizeof e));
    return -1;
  }
  NtInfoStream_t info = nullptr;
  st = nt.NT_InfoOpen(&info, "ReadInfo");
  if (st != NT_SUCCESS) {
    fprintf(stderr, "NT_InfoOpen() failed: %s\n", nt_explain(st, e, sizeof e));
    return -1;
  }
  InfoRecord rec(NT_INFO_CMD_SYSTEM, 0);
  int rc = info_read(info, rec);
  nt.NT_InfoClose(info);
  if (rc != 0) return -1;
  // The adapter count is at byte 12 and the port count at 16 of the system record; either output
  // pointer may be null.
  if (adapters) *adapters = rec.b[12];
  if (ports) *ports = (int)rd32(rec.b + 16);
  return 0;
}

orbix_if *orbix_mod_nt_findalldevs(void) {
  // ORBIX_NT_DEBUG turns on messages for the early failures; later failures are printed always.
  const char *dbg = getenv("ORBIX_NT_DEBUG");
  const bool debug = dbg && atoi(dbg) != 0;
  if (debug) fprintf(stderr, "nt mod initialization...\n");
  if (bind_library() != 1) {
    if (debug) fprintf(stderr, "Unable to load %s\n", NT_LIBRARY_PATH);
    return nullptr;
  }
  char e[80];
  int st = init_once();
  if (st != 0) {
    if (debug) fprintf(stderr, "NT_Init() failed: %s\n", nt_explain(st, e, 79));
    return nullptr;
  }
  NtStatStream_t stat = nullptr;
  // The statistics stream is opened and read once before the port records and closed at the end; a
  // failed read ends the listing.
  st = nt.NT_StatOpen(&stat, "ExampleStat");
  if (st != NT_SUCCESS) {
    if (debug) fprintf(stderr, "NT_StatOpen() failed: %s\n", nt_explain(st, e, 79));
    return nullptr;
  }
  std::vector<uint8_t> srec(NT_STAT_RECORD_SIZE, 0);
  wr32(srec.data(), NT_STAT_CMD);
  wr64(srec.data() + 8, 1);
  st = nt.NT_StatRead(stat, srec.data());
  if (st != NT_SUCCESS) {
    fprintf(stderr, "NT_StatRead() failed: %s\n", nt_explain(st, e, 79));
    nt.NT_StatClose(stat);
    return nullptr;
  }
  NtInfoStream_t info = nullptr;
  st = nt.NT_InfoOpen(&info, "info");
  if (st != NT_SUCCESS) {
    fprintf(stderr, "NT_InfoOpen() failed: %s\n", nt_explain(st, e, 79));
    nt.NT_StatClose(stat);
    return nullptr;
  }
  orbix_if *head = nullptr, **tail = &head;
  InfoRecord sys(NT_INFO_CMD_SYSTEM, 0);
  if (info_read(info, sys) == 0) {
    const int adapters = sys.b[12];
    int counter = 0;  // device names and port records run over all adapters
    for (int a = 0; a < adapters; a++) {
      InfoRecord ad(NT_INFO_CMD_ADAPTER, (uint8_t)a);
      st = nt.NT_InfoRead(info, ad.b);
      if (st != NT_SUCCESS) {
        fprintf(stderr, "NT_InfoRead(%u) failed: %s\n", (unsigned)a, nt_explain(st, e, 79));
        continue;
      }
      const int port_count = ad.b[28];
      InfoRecord prod(NT_INFO_CMD_PRODUCT_V2, (uint8_t)a);
      // The V2 product record is used when it reads and its serial field is set; otherwise V1 is
      // tried. If that fails too, a zeroed record leaves product and serial empty.
      if (nt.NT_InfoRead(info, prod.b) != NT_SUCCESS || !prod.b[48]) {
        prod = InfoRecord(NT_INFO_CMD_PRODUCT_V1, (uint8_t)a);
        if (nt.NT_InfoRead(info, prod.b) != NT_SUCCESS) prod = InfoRecord(0, 0);
      }
      char product[33] = {}, serial_part[33] = {};
      memcpy(product, prod.b + 16, 32);
      memcpy(serial_part, prod.b + 48, 32);
      // Names follow the global counter, not the port index: with four ports on adapter 0, the
      // first port of adapter 1 is nt:4. A failed port read still advances the counter.
      for (int p = 0; p < port_count; p++, counter++) {
        InfoRecord pr(NT_INFO_CMD_PORT_V9, (uint8_t)counter);
        st = nt.NT_InfoRead(info, pr.b);
        if (st != NT_SUCCESS) {
          fprintf(stderr, "NT_InfoRead(%u) failed: %s\n", (unsigned)counter, nt_explain(st, e, 79));
          continue;
        }
        auto *rec = static_cast<orbix_if *>(calloc(1, sizeof(orbix_if)));
        if (!rec) continue;
        char name[32], serial[64] = "";
        snprintf(name, sizeof name, "nt:%d", counter);
        if (product[0]) snprintf(serial, sizeof serial, "%s-%s", product, serial_part);
        rec->name = strdup(name);
        rec->system_name = strdup(name);
        rec->module = strdup("napatech");
        rec->version = strdup("");
        rec->serial = strdup(serial);
        // The PCI location bytes are stored from 263 down to 260.
        rec->pci.domain = pr.b[263];
        rec->pci.bus = pr.b[262];
        rec->pci.device = pr.b[261];
        rec->pci.function = pr.b[260];
        rec->if_index = -1;
        // A link state of 1 is reported as down; any other value as up.
        rec->up = rd32(pr.b + 20) != 1;
        if (!rec->name || !rec->system_name || !rec->module || !rec->version || !rec->serial) {
          // A record missing any string is freed alone, since its next is still null from calloc,
          // and then skipped.
          orbix_freealldevs(rec);
          continue;
        }
        *tail = rec;
        // tail keeps the list in discovery order.
        tail = &rec->next;
      }
    }
  }
  st = nt.NT_StatClose(stat);
  if (st != NT_SUCCESS) fprintf(stderr, "NT_StatClose() failed: %s\n", nt_explain(st, e, 79));
  st = nt.NT_InfoClose(info);
  if (st != NT_SUCCESS) fprintf(stderr, "NT_InfoClose() failed: %s\n", nt_explain(st, e, 79));
  return head;
}

}  // extern "C"
