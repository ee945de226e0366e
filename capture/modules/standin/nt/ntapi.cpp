// Stand-in for Napatech's NTAPI (libntapi.so), built by the project so that
// the "nt" module runs and is tested on a machine without the adapters: it
// exports every call of ntapi_lib.h and moves real packets.
//
// Adapters and ports come from NT_STANDIN_ADAPTERS: ports joined by ',',
// adapters by ';', ports numbered across adapters ("veth0,veth1;veth2":
// adapter 0 has ports 0 and 1, adapter 1 port 2). A port is an interface or
// pcap:FILE (see port.h). NTPL Assign statements steer frames of ports to
// host-buffer streams (a frame goes to every stream with a matching
// assignment; the adapter holds 256 assignments at most); each stream has NT_STANDIN_BUFFER_KB of receive memory
// (default 65536). Packet descriptors carry the frame's 4 FCS bytes and a
// timestamp of type NT_STANDIN_TSTYPE (0, 1, 2 or 6; default 6); segments
// hold pcap records of type NT_STANDIN_SEGMENT_TS (4 microseconds, 5
// nanoseconds, the default; other values are announced but the records are
// nanosecond ones); NT_STANDIN_NO_SEGMENTS=1 refuses the segment interface.
// NT_STANDIN_NTPL_LOG names a file that gets every NTPL statement with its
// outcome ("<id>\t<text>", "refused\t<text>"). NT_STANDIN_INLINE="P>Q,..."
// forwards in line: a frame of port P that a packet stream hands back is sent
// on port Q (an interface) unless bit 5 of its descriptor byte 17 is set.
// Statistics and information come from the stand-in's own counters and the
// ports.
#include <arpa/inet.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "frame.h"
#include "ntapi_lib.h"
#include "ntpl.h"
#include "rx_ring.h"

#define NT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using standin::Frame;
using standin::FrameView;
using standin::RxRing;

// Status codes returned through fail. NT_ExplainError turns each one into a text, so a new code
// needs a case there as well.
constexpr int kStatusNtpl = 0x20002010;
constexpr int kStatusNotSupported = 0x20000006;
constexpr int kStatusInvalid = 0x20000007;
constexpr int kStatusNotInit = 0x20000008;
constexpr int kStatusBusy = 0x20000009;
constexpr int kStatusConfig = 0x2000000A;
// A segment reserves the smaller of this and an eighth of the ring's capacity. For example, the
// default 64 MiB ring gives an 8 MiB eighth, so segments are 1 MiB.
constexpr uint32_t kMaxChunk = 1u << 20;
constexpr uint32_t kSegmentHeader = 8;  // u32 length of the records, u32 pad
// Stream ids that NT_NetRxOpen accepts run from 0 to 255. They index streams and stream_counters
// directly.
constexpr int kMaxStreams = 256;
// build refuses a 65th port. This keeps every port index inside the 64-bit masks used by
// start_files and NT_NetTxOpen.
constexpr int kMaxPorts = 64;
// Assignments the adapter holds at once; one more is refused.
constexpr size_t kMaxAssigns = 256;

// The last failure of the calling thread. A later failure on the same thread replaces it, and
// NT_ExplainError shows the detail only for a matching status.
thread_local int t_status = 0;
thread_local std::string t_detail;

// Records the status and detail for NT_ExplainError, then returns the status so callers can write
// return fail(...).
int fail(int status, const std::string &detail) {
  t_status = status;
  t_detail = detail;
  return status;
}

// These read and write host-order values through memcpy, because descriptor and record fields sit
// at arbitrary byte offsets in plain buffers.
void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }
uint16_t get16(const uint8_t *p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t get32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint64_t get64(const uint8_t *p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}

// deliver and port_drops write these with relaxed atomics, and NT_StatRead and NT_NetRxRead read
// them without a lock. Each value is exact on its own, but a set of them is not one snapshot.
struct Counters {
  std::atomic<uint64_t> packets{0}, octets{0}, drops{0}, drop_octets{0};
};

// Both directions of a conversation give the same key: the (address, port)
// pair that sorts first comes first.
struct FlowKey {
  uint8_t version = 0, proto = 0;
  uint8_t a[16] = {}, b[16] = {};
  uint16_t pa = 0, pb = 0;  // network order
  bool operator<(const FlowKey &o) const { return memcmp(this, &o, sizeof *this) < 0; }
};

FlowKey make_key(uint8_t version, uint8_t proto, const uint8_t *a, uint16_t pa, const uint8_t *b, uint16_t pb,
                 bool *swapped) {
  FlowKey k;
  k.version = version;
  k.proto = proto;
  // Version 4 copies 4 address bytes and leaves the other 12 at zero. Any other version copies 16.
  const size_t n = version == 4 ? 4 : 16;
  int c = memcmp(a, b, n);
  *swapped = c > 0 || (c == 0 && pa > pb);
  if (*swapped) {
    std::swap(a, b);
    std::swap(pa, pb);
  }
  memcpy(k.a, a, n);
  memcpy(k.b, b, n);
  k.pa = pa;
  k.pb = pb;
  return k;
}

// key_set is 3 or 4, as NT_FlowWrite accepts, and id comes from the learn record. Index 0 of the
// counters counts frames whose source sorted first, and index 1 counts the reverse direction.
struct Flow {
  uint8_t key_set = 3;
  uint64_t id = 0;
  uint64_t packets[2] = {}, octets[2] = {};
};

}  // namespace

// One receive stream. It is owned by the caller between NT_NetRxOpen and NT_NetRxClose, and is
// listed in System::streams under the engine mutex so deliver can write into its ring.
struct nt_rx_stream {
  uint32_t id = 0;
  bool segments = false;
  // A percentage fill of the ring above which deliver drops frames for this stream. A negative
  // value means no limit.
  int allowance = -1;
  std::unique_ptr<RxRing> ring;
  // The buffers handed to the caller. pkt points into the ring only while pkt_held is set. seg's
  // header points 8 bytes past the start of the reserved segment.
  NtNetBuf_s pkt = {};
  NtNetBuf_s seg = {};
  bool pkt_held = false;
  // Consumer side: the NTPL generation whose file ports were started.
  uint64_t files_gen = 0;
  // Producer side: the open segment.
  uint8_t *segment = nullptr;
  // seg_used counts record bytes after the 8-byte header. seg_cap is the reservation minus that
  // header.
  uint32_t seg_used = 0, seg_cap = 0;
};

// Configuration and information handles carry no state. The calls only check that they are not
// null.
struct nt_config_stream {
  int unused = 0;
};
struct nt_info_stream {
  int unused = 0;
};
struct nt_stat_stream {
  // Values taken at this reader's last clear, which NT_StatRead subtracts from the live counters.
  std::vector<uint64_t> base_ports;    // drops, packets, octets per port
  std::vector<uint64_t> base_streams;  // packets, octets, drops, drop octets per stream
};
// A transmit handle with a single reusable buffer. out marks it as lent, so a second NT_NetTxGet
// is refused until NT_NetTxRelease.
struct nt_tx_stream {
  uint64_t mask = 0;
  // Room for a descriptor and the largest size NT_NetTxGet accepts, which is 65536 + 4 bytes.
  std::vector<uint8_t> buf;
  NtNetBuf_s nb = {};
  int port = -1;
  bool out = false;
};
// NT_FlowWrite fills unlearned with records it unlearns through this handle, and NT_FlowRead
// drains them; both hold mu.
struct nt_flow_stream {
  int adapter = 0;
  std::mutex mu;
  std::deque<std::array<uint8_t, NT_FLOW_INFO_SIZE>> unlearned;
};

namespace {

// id is what NT_NTPL returns and what a Delete names. The vector keeps statement order, which is
// the order deliver tests them in.
struct Assign {
  uint32_t id;
  uint32_t stream;
  std::unique_ptr<standin::NtplExpr> expr;
};

// The state of one NT_Init. The engine calls deliver, port_drops and batch_end. Most of the
// containers are read or changed under engine->mu in this file.
class System : public standin::Distributor {
 public:
  // Reason for build's failure, which NT_Init hands to fail.
  std::string why;
  std::vector<std::unique_ptr<standin::Port>> ports;
  // port_adapter gives each port's adapter index. adapters lists port indexes per adapter, and
  // build makes sure none of them is empty.
  std::vector<int> port_adapter;
  std::vector<std::vector<int>> adapters;
  std::unique_ptr<standin::Engine> engine;
  Counters port_counters[kMaxPorts];
  Counters stream_counters[kMaxStreams];
  // Open receive streams by id. Entries are set by NT_NetRxOpen and cleared by NT_NetRxClose under
  // engine->mu.
  nt_rx_stream *streams[kMaxStreams] = {};
  std::vector<Assign> assigns;
  std::map<std::string, standin::NtplMacro> macros;
  std::map<FlowKey, Flow> flows;
  // Incremented before use, so the first assignment gets id 1. Ids keep counting across deletes.
  uint32_t next_id = 0;
  std::atomic<uint64_t> ntpl_gen{1};  // bumped by every change of the assignments
  uint32_t ts_type = NT_TS_UNIX_NANO, seg_type = NT_SEGMENT_PCAP_NS;
  bool no_segments = false;
  // Replaced by build from NT_STANDIN_BUFFER_KB, with a floor of 1 MiB.
  size_t buffer_bytes = 64u << 20;
  uint64_t epoch_ns = 0;  // the native clock's zero
  std::string ntpl_log;
  // In-line forwarding: the port each port's frames go out on, -1 none.
  std::vector<int> inline_to;

  bool build();
  bool parse_inline(const char *text);
  void forward_released(const uint8_t *rec);
  bool deliver(int port, const Frame &f, bool may_wait) override;
  void port_drops(int port, uint64_t n) override;
  void batch_end() override;

 private:
  bool fits(nt_rx_stream &s, const Frame &f);
  bool write_packet(nt_rx_stream &s, int port, const Frame &f, const FrameView &v, uint8_t mark);
  bool write_record(nt_rx_stream &s, const Frame &f);
  void close_segment(nt_rx_stream &s);
  uint64_t stamp(uint64_t ns) const;
};

// Set once under g_init_mu and not freed. sys() reads it without the lock.
System *g_sys = nullptr;
std::mutex g_init_mu;

// Reads the environment in order, and the first bad value sets why and returns false. Ports are
// opened in the order they are listed, so a port's index is its position across all groups.
bool System::build() {
  const char *adapters_text = getenv("NT_STANDIN_ADAPTERS");
  if (!adapters_text || !*adapters_text) {
    why = "NT_STANDIN_ADAPTERS names no port";
    return false;
  }
  long ts = standin::env_number("NT_STANDIN_TSTYPE", NT_TS_UNIX_NANO);
  if (ts != 0 && ts != 1 && ts != 2 && ts != 6) {
    why = "NT_STANDIN_TSTYPE must be 0, 1, 2 or 6";
    return false;
  }
  ts_type = (uint32_t)ts;
  long st = standin::env_number("NT_STANDIN_SEGMENT_TS", NT_SEGMENT_PCAP_NS);
  // Only the range is checked. write_record writes microseconds for NT_SEGMENT_PCAP_US and
  // nanoseconds for every other value.
  if (st < 0 || st > 255) {
    why = "bad NT_STANDIN_SEGMENT_TS";
    return false;
  }
  seg_type = (uint32_t)st;
  no_segments = standin::env_number("NT_STANDIN_NO_SEGMENTS", 0) == 1;
  long kb = standin::env_number("NT_STANDIN_BUFFER_KB", 65536);
  // Example: NT_STANDIN_BUFFER_KB=512 becomes 1024, which gives each stream a 1 MiB ring.
  if (kb < 1024) kb = 1024;
  buffer_bytes = (size_t)kb << 10;
  if (const char *log = getenv("NT_STANDIN_NTPL_LOG")) ntpl_log = log;
  // Example: "a,b;c" gives groups {a,b} and {c}, so ports 0 and 1 belong to adapter 0 and port 2
  // to adapter 1.
  auto groups = standin::split_groups(adapters_text);
  for (size_t a = 0; a < groups.size(); a++) {
    adapters.emplace_back();
    for (const std::string &ps : groups[a]) {
      // Checked before opening, so the 65th entry is refused without being opened.
      if (ports.size() == kMaxPorts) {
        why = "more than 64 ports";
        return false;
      }
      auto port = std::make_unique<standin::Port>(ps);
      std::string reason;
      if (!port->open(&reason)) {
        why = "adapter " + std::to_string(a) + ": " + reason;
        return false;
      }
      // The index is taken before push_back, so it equals the new port's position in ports.
      adapters.back().push_back((int)ports.size());
      port_adapter.push_back((int)a);
      ports.push_back(std::move(port));
    }
    // Refusing an empty adapter keeps adapters[x].front() valid in NT_InfoRead.
    if (adapters.back().empty()) {
      why = "adapter " + std::to_string(a) + " has no port";
      return false;
    }
  }
  // Sized before parse_inline, which writes into it by port index.
  inline_to.assign(ports.size(), -1);
  if (const char *text = getenv("NT_STANDIN_INLINE"); text && *text && !parse_inline(text)) return false;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // Truncated to the whole second of the real-time clock at build, so NT_TS_NATIVE stamps count 10
  // ns units from that second.
  epoch_ns = (uint64_t)now.tv_sec * 1000000000ull;
  // Created last, once ports and settings are final; it receives this object as its Distributor.
  engine = std::make_unique<standin::Engine>(ports, this);
  return true;
}

// After the last pair, pos moves one past the end to end the loop. A trailing comma therefore
// yields an empty pair, which is refused. A later pair for the same FROM replaces an earlier one.
bool System::parse_inline(const char *text) {
  std::string all = text;
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string pair = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? all.size() + 1 : comma + 1;
    unsigned from = 0, to = 0;
    char end = 0;
    // sscanf returns 3 when text follows the second number, so "0>1x" is refused along with
    // indexes outside the system.
    if (sscanf(pair.c_str(), "%u>%u%c", &from, &to, &end) != 2 || from >= ports.size() || to >= ports.size()) {
      why = "NT_STANDIN_INLINE: '" + pair + "' is not FROM>TO of two ports of the system";
      return false;
    }
    if (ports[to]->is_file()) {
      why = "NT_STANDIN_INLINE: port " + std::to_string(to) + " is a file and cannot send";
      return false;
    }
    inline_to[from] = (int)to;
  }
  return true;
}

// A packet descriptor the application hands back: forwarded in line unless
// the transmit-suppress mark is set.
void System::forward_released(const uint8_t *rec) {
  // Frames of ports without a mapping, ports outside the table, or frames with bit 5 of the marks
  // byte set are not sent.
  const uint8_t port = rec[NT_DESC_PORT];
  if (port >= inline_to.size() || inline_to[port] < 0 || (rec[NT_DESC_MARKS] & 0x20)) return;
  const uint16_t stored = get16(rec + NT_DESC_STORED_LEN);
  // The stored length includes the 4 FCS bytes, which are not sent. A length below 4 would
  // underflow the subtraction.
  if (stored < 4) return;
  // A failed send counts as a drop on the destination port, not the source port.
  if (ports[inline_to[port]]->send(rec + NT_DESC_STD_LEN, stored - 4u) != 0) port_drops(inline_to[port], 1);
}

// NT_TS_NATIVE counts 10 ns units since epoch_ns. For example, with epoch 1,000,000,000,000 ns and
// ns = 1,000,000,005,000, the result is 500. NT_TS_NATIVE_UNIX counts 10 ns units since the Unix
// epoch, NDIS adds a fixed offset to that count, and other types keep nanoseconds.
uint64_t System::stamp(uint64_t ns) const {
  switch (ts_type) {
    case NT_TS_NATIVE: return (ns - epoch_ns) / 10;
    case NT_TS_NATIVE_NDIS: return ns / 10 + 1164447360000000000ull;
    case NT_TS_NATIVE_UNIX: return ns / 10;
    default: return ns;
  }
}

// deliver uses this only when it may wait. It asks for twice the space needed. For a packet that
// is the record plus 16 bytes. For a segment it is the open segment's remaining room, or else two
// fresh chunks, for example 2 MiB of room for 1 MiB chunks.
bool System::fits(nt_rx_stream &s, const Frame &f) {
  if (s.segments) {
    if (s.segment && s.seg_used + 16 + f.caplen <= s.seg_cap) return true;
    uint32_t want = (uint32_t)std::min<size_t>(kMaxChunk, s.ring->capacity() / 8);
    return s.ring->room() >= 2ull * want;
  }
  return s.ring->room() >= 2ull * (NT_DESC_STD_LEN + f.caplen + 4 + 16);
}

bool System::write_packet(nt_rx_stream &s, int port, const Frame &f, const FrameView &v, uint8_t mark) {
  // Lengths of 16 bits with the FCS: a longer frame cannot be described.
  if (f.len + 4 > 0xFFFF) return false;
  // reserve returns null when the ring lacks room, and that frame becomes a drop.
  uint8_t *rec = s.ring->reserve(NT_DESC_STD_LEN + f.caplen + 4, 0);
  if (!rec) return false;
  // Zeroing the descriptor leaves every field not set below at 0, including the marks bit 5 that
  // forward_released tests.
  memset(rec, 0, NT_DESC_STD_LEN);
  put64(rec + NT_DESC_TIMESTAMP, stamp(f.ts_ns));
  put16(rec + NT_DESC_STORED_LEN, (uint16_t)(f.caplen + 4));
  put16(rec + NT_DESC_WIRE_LEN, (uint16_t)(f.len + 4));
  rec[NT_DESC_PORT] = (uint8_t)port;
  rec[NT_DESC_EXT_KIND] = 9 << 4;
  // 24 bits of hash, keeping byte 17's top bits for the marks.
  const uint32_t h = standin::flow_hash(v, f.data, f.caplen) & 0xFF1FFFu;
  rec[NT_DESC_HASH] = (uint8_t)h;
  rec[NT_DESC_HASH + 1] = (uint8_t)(h >> 8) | (uint8_t)(mark << 6);
  rec[NT_DESC_HASH + 2] = (uint8_t)(h >> 16);
  uint8_t *data = rec + NT_DESC_STD_LEN;
  memcpy(data, f.data, f.caplen);
  // The frame check sequence of a whole frame; a frame captured in part
  // has none to give.
  const uint32_t fcs = f.caplen == f.len ? standin::crc32(f.data, f.caplen) : 0;
  // The FCS follows the captured bytes in host byte order and counts in the stored length.
  put32(data + f.caplen, fcs);
  return true;
}

// Writes the record length into the segment header, then shrinks the reservation from the full
// chunk to header plus records so the unused tail goes back to the ring. It must run before
// publish and before the next segment is reserved.
void System::close_segment(nt_rx_stream &s) {
  if (!s.segment) return;
  put32(s.segment, s.seg_used);
  put32(s.segment + 4, 0);
  s.ring->shrink_last(kSegmentHeader + s.seg_used);
  s.segment = nullptr;
}

// Each pcap record has a 16-byte header of seconds, fraction, captured length and wire length,
// followed by the data. With 1 MiB chunks, one record can take at most 1,048,568 bytes with its
// header; a larger one is refused.
bool System::write_record(nt_rx_stream &s, const Frame &f) {
  const uint32_t need = 16 + f.caplen;
  // A record that does not fit ends the current segment, so records never straddle two segments.
  if (s.segment && s.seg_used + need > s.seg_cap) close_segment(s);
  if (!s.segment) {
    uint32_t want = (uint32_t)std::min<size_t>(kMaxChunk, s.ring->capacity() / 8);
    if (need > want - kSegmentHeader) return false;
    uint8_t *p = s.ring->reserve(want, 0);
    if (!p) return false;
    s.segment = p;
    s.seg_cap = want - kSegmentHeader;
    s.seg_used = 0;
  }
  uint8_t *r = s.segment + kSegmentHeader + s.seg_used;
  put32(r, (uint32_t)(f.ts_ns / 1000000000ull));
  const uint32_t ns = (uint32_t)(f.ts_ns % 1000000000ull);
  // Example: a time of 5.000123456 s is written as 5 s with 123456 ns, or with 123 µs for
  // NT_SEGMENT_PCAP_US.
  put32(r + 4, seg_type == NT_SEGMENT_PCAP_US ? ns / 1000 : ns);
  put32(r + 8, f.caplen);
  put32(r + 12, f.len);
  memcpy(r + 16, f.data, f.caplen);
  s.seg_used += need;
  return true;
}

// Looks up a learned flow, finds the distinct open streams whose assignments match, and then
// counts and writes. It returns false only when it may wait and a target lacks room; that check
// comes before any write or count, so nothing is recorded for a refused frame.
bool System::deliver(int port, const Frame &f, bool may_wait) {
  FrameView v;
  v.parse(f.data, f.caplen);
  // A learned flow: key set 3 drops its frames at the adapter, key set 4
  // delivers them marked.
  Flow *flow = nullptr;
  bool reverse = false;
  // Frames are not keyed at all while no flow is learned.
  if (!flows.empty()) {
    if (const standin::IpView *ip = v.any_ip()) {
      // htons gives the ports in network order, which is what FlowKey keeps. Protocols without
      // ports use 0 at both ends.
      FlowKey k = make_key(ip->version, ip->proto, ip->src, ip->ports ? htons(ip->sport) : 0, ip->dst,
                           ip->ports ? htons(ip->dport) : 0, &reverse);
      auto it = flows.find(k);
      if (it != flows.end()) flow = &it->second;
    }
  }
  // Frames of a key set 3 flow reach only the flow's counters. Neither the port nor the stream
  // counters see them.
  if (flow && flow->key_set == 3) {
    flow->packets[reverse]++;
    flow->octets[reverse] += f.len;
    return true;
  }
  const uint8_t mark = flow ? 1 : 0;
  nt_rx_stream *targets[kMaxStreams];
  int n = 0;
  // A stream matched by several assignments gets the frame once, from the first matching one.
  bool seen[kMaxStreams] = {};
  for (const Assign &a : assigns) {
    // Assignments whose stream is not open are skipped, so their frames reach no one.
    if (seen[a.stream] || !streams[a.stream]) continue;
    if (a.expr->match(port, v, f.data, f.caplen, false)) {
      seen[a.stream] = true;
      targets[n++] = streams[a.stream];
    }
  }
  if (may_wait)
    for (int i = 0; i < n; i++)
      if (!fits(*targets[i], f)) return false;
  if (flow) {
    flow->packets[reverse]++;
    flow->octets[reverse] += f.len;
  }
  Counters &pc = port_counters[port];
  pc.packets.fetch_add(1, std::memory_order_relaxed);
  pc.octets.fetch_add(f.len, std::memory_order_relaxed);
  for (int i = 0; i < n; i++) {
    nt_rx_stream &s = *targets[i];
    Counters &sc = stream_counters[s.id];
    // Example: capacity 1000, room 200 and allowance 70 give 800*100 = 80000 > 70000, so the frame
    // is dropped.
    bool over = s.allowance >= 0 &&
                (s.ring->capacity() - s.ring->room()) * 100 > (uint64_t)s.allowance * s.ring->capacity();
    // Allowance, room or length failures all count as a drop on both the stream and the port.
    bool ok = !over && (s.segments ? write_record(s, f) : write_packet(s, port, f, v, mark));
    if (ok) {
      sc.packets.fetch_add(1, std::memory_order_relaxed);
      sc.octets.fetch_add(f.len, std::memory_order_relaxed);
    } else {
      sc.drops.fetch_add(1, std::memory_order_relaxed);
      sc.drop_octets.fetch_add(f.len, std::memory_order_relaxed);
      pc.drops.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return true;
}

void System::port_drops(int port, uint64_t n) { port_counters[port].drops.fetch_add(n, std::memory_order_relaxed); }

// Consumers see records only after publish, so each batch's open segments are closed first. All
// 256 slots are visited.
void System::batch_end() {
  for (nt_rx_stream *s : streams)
    if (s) {
      close_segment(*s);
      s->ring->publish();
    }
}

// The system after NT_Init, or null.
System *sys() { return g_sys; }

// Parses "domain:bus:device.function" in hexadecimal. Each field is cut to a byte, and fields that
// fail to parse stay 0.
void put_pci(uint8_t *b, const std::string &pci) {
  unsigned d = 0, bus = 0, dev = 0, fn = 0;
  sscanf(pci.c_str(), "%x:%x:%x.%x", &d, &bus, &dev, &fn);
  b[NT_INFO_PCI_DOMAIN] = (uint8_t)d;
  b[NT_INFO_PCI_BUS] = (uint8_t)bus;
  b[NT_INFO_PCI_DEVICE] = (uint8_t)dev;
  b[NT_INFO_PCI_FUNCTION] = (uint8_t)fn;
}

int need_init() { return fail(kStatusNotInit, "NT_Init has not succeeded"); }

// Opens, appends and closes for each statement. An empty path turns logging off, and failures to
// open or write are ignored.
void log_ntpl(const std::string &path, const std::string &outcome, const char *text) {
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = outcome + "\t" + text + "\n";
  if (write(fd, line.data(), line.size()) < 0) { /* the log is only a witness */ }
  close(fd);
}

// File ports begin with the first receive call of a stream that their
// frames can reach.
void start_files(nt_rx_stream *s) {
  System *sy = sys();
  const uint64_t gen = sy->ntpl_gen.load(std::memory_order_acquire);
  // Only the first call after an NTPL change does work. The mask ORs the ports of every assignment
  // to this stream. For example, assignments on ports 0 and 3 give 0b1001 and start files 0 and 3.
  if (s->files_gen == gen) return;
  s->files_gen = gen;
  uint64_t mask = 0;
  {
    std::lock_guard<std::mutex> g(sy->engine->mu);
    for (const Assign &a : sy->assigns)
      if (a.stream == s->id) mask |= a.expr->ports();
  }
  for (size_t p = 0; p < sy->ports.size(); p++)
    if (mask >> p & 1) sy->engine->start_file((int)p);
}

// Hands a stream's held packet back to its ring, forwarded in line first.
void release_packet(nt_rx_stream *h) {
  // The flag is cleared first, so a second call, such as NT_NetRxClose after NT_NetRxRelease, does
  // nothing.
  if (!h->pkt_held) return;
  h->pkt_held = false;
  // Forwarding has to happen before release, which hands the memory back to the ring for reuse.
  if (System *s = sys()) s->forward_released(h->pkt.header);
  h->ring->release(h->pkt.header);
}

// Tries once, then waits a single time if timeout_ms is not 0, converting milliseconds to
// microseconds; a negative timeout waits without limit. It then tries once more, and a wake with
// nothing ready gives NT_STATUS_TIMEOUT.
int wait_next(nt_rx_stream *s, int timeout_ms, uint8_t **payload, uint32_t *len) {
  start_files(s);
  *payload = s->ring->next(nullptr, len);
  if (!*payload && timeout_ms != 0) {
    s->ring->wait(timeout_ms < 0 ? -1 : (int64_t)timeout_ms * 1000);
    *payload = s->ring->next(nullptr, len);
  }
  return *payload ? NT_SUCCESS : NT_STATUS_TIMEOUT;
}

}  // namespace

// ---- exported calls ----

NT_EXPORT int NT_Init(uint32_t) {
  // A repeated call after success returns at once. A failed build leaves g_sys null, so a later
  // call reads the environment again.
  std::lock_guard<std::mutex> g(g_init_mu);
  if (g_sys) return NT_SUCCESS;
  auto *s = new System;
  if (!s->build()) {
    int st = fail(kStatusConfig, s->why);
    delete s;
    return st;
  }
  g_sys = s;
  return NT_SUCCESS;
}

// snprintf cuts the text to len bytes. The detail is added only when status equals this thread's
// last failure.
NT_EXPORT char *NT_ExplainError(int status, char *buf, uint32_t len) {
  if (!buf || !len) return buf;
  const char *base;
  switch (status) {
    case NT_SUCCESS: base = "Success"; break;
    case NT_STATUS_TIMEOUT: base = "Timed out"; break;
    case NT_STATUS_TRYAGAIN: base = "Try again"; break;
    case NT_STATUS_NTPL_NOT_FOUND: base = "NTPL: no such id"; break;
    case kStatusNtpl: base = "NTPL error"; break;
    case kStatusNotSupported: base = "Not supported"; break;
    case kStatusInvalid: base = "Invalid argument"; break;
    case kStatusNotInit: base = "Not initialised"; break;
    case kStatusBusy: base = "In use"; break;
    case kStatusConfig: base = "Stand-in configuration"; break;
    default: base = "Unknown status"; break;
  }
  if (status == t_status && !t_detail.empty())
    snprintf(buf, len, "%s: %s", base, t_detail.c_str());
  else
    snprintf(buf, len, "%s", base);
  return buf;
}

NT_EXPORT int NT_ConfigOpen(NtConfigStream_t *h, const char *) {
  if (!sys()) return need_init();
  if (!h) return fail(kStatusInvalid, "no handle");
  *h = new nt_config_stream;
  return NT_SUCCESS;
}

NT_EXPORT int NT_ConfigClose(NtConfigStream_t h) {
  delete h;
  return NT_SUCCESS;
}

// Parsing and applying happen under engine->mu, the mutex that guards assigns, macros, flows and
// streams elsewhere in this file.
NT_EXPORT int NT_NTPL(NtConfigStream_t h, const char *text, void *result, uint32_t) {
  System *s = sys();
  if (!s) return need_init();
  if (!h || !text) return fail(kStatusInvalid, "no configuration stream or text");
  std::lock_guard<std::mutex> g(s->engine->mu);
  standin::NtplStatement st;
  std::string why;
  if (!standin::ntpl_parse(text, s->macros, &st, &why)) {
    log_ntpl(s->ntpl_log, "refused", text);
    return fail(kStatusNtpl, why);
  }
  uint32_t id = 0;
  switch (st.kind) {
    case standin::NtplStatement::kDefine:
      s->macros[st.macro_name] = st.macro;
      break;
    case standin::NtplStatement::kAssign:
      // The 257th assignment is refused and logged as refused.
      if (s->assigns.size() >= kMaxAssigns) {
        log_ntpl(s->ntpl_log, "refused", text);
        return fail(kStatusNtpl, "no room for more than " + std::to_string(kMaxAssigns) + " assignments");
      }
      id = ++s->next_id;
      s->assigns.push_back({id, st.stream_id, std::move(st.expr)});
      break;
    // An unknown id returns NT_STATUS_NTPL_NOT_FOUND and is logged as "absent".
    case standin::NtplStatement::kDelete: {
      bool found = false;
      for (auto it = s->assigns.begin(); it != s->assigns.end(); ++it)
        if (it->id == st.delete_id) {
          s->assigns.erase(it);
          found = true;
          break;
        }
      if (!found) {
        log_ntpl(s->ntpl_log, "absent", text);
        return fail(NT_STATUS_NTPL_NOT_FOUND, "no statement " + std::to_string(st.delete_id));
      }
      break;
    }
    // Drops every learned flow with its counters, and queues no unlearn records.
    case standin::NtplStatement::kDeleteFlows:
      s->flows.clear();
      break;
    // Clears assignments only. Macros and flows stay, and next_id keeps counting, so old ids are
    // not reused.
    case standin::NtplStatement::kDeleteAll:
      s->assigns.clear();
      break;
  }
  // Every accepted statement bumps the generation, Define included, so each stream's start_files
  // scans again.
  s->ntpl_gen.fetch_add(1, std::memory_order_release);
  log_ntpl(s->ntpl_log, std::to_string(id), text);
  // The id goes at offset 4 of a zeroed result. It is 0 for statements that are not assignments.
  if (result) {
    memset(result, 0, NT_NTPL_RESULT_SIZE);
    put32(static_cast<uint8_t *>(result) + 4, id);
  }
  return NT_SUCCESS;
}

NT_EXPORT int NT_InfoOpen(NtInfoStream_t *h, const char *) {
  if (!sys()) return need_init();
  if (!h) return fail(kStatusInvalid, "no handle");
  *h = new nt_info_stream;
  return NT_SUCCESS;
}

NT_EXPORT int NT_InfoClose(NtInfoStream_t h) {
  delete h;
  return NT_SUCCESS;
}

// The command is at offset 0 and the index at byte 8. Everything from byte 12 on is cleared before
// the reply is filled.
NT_EXPORT int NT_InfoRead(NtInfoStream_t h, void *record) {
  System *s = sys();
  if (!s) return need_init();
  if (!h || !record) return fail(kStatusInvalid, "no stream or record");
  auto *b = static_cast<uint8_t *>(record);
  const uint32_t cmd = get32(b);
  const uint8_t which = b[8];
  memset(b + 12, 0, NT_INFO_RECORD_SIZE - 12);
  const int nports = (int)s->ports.size(), nadapters = (int)s->adapters.size();
  auto bad_port = [&] { return fail(kStatusInvalid, "no port " + std::to_string(which)); };
  auto bad_adapter = [&] { return fail(kStatusInvalid, "no adapter " + std::to_string(which)); };
  switch (cmd) {
    case NT_INFO_CMD_SYSTEM:
      b[12] = (uint8_t)nadapters;
      put32(b + 16, (uint32_t)nports);
      return NT_SUCCESS;
    case NT_INFO_CMD_PORT:
      if (which >= nports) return bad_port();
      b[76] = (uint8_t)s->port_adapter[which];
      return NT_SUCCESS;
    case NT_INFO_CMD_STREAMS: {
      std::lock_guard<std::mutex> g(s->engine->mu);
      uint32_t n = 0;
      // The ids start at byte 8, over the index byte. 256 ids end at 8 + 1024 = 1032, which is
      // exactly where the count goes.
      for (int i = 0; i < kMaxStreams; i++)
        if (s->streams[i]) put32(b + 8 + 4 * n++, (uint32_t)i);
      put32(b + 1032, n);
      return NT_SUCCESS;
    }
    case NT_INFO_CMD_ADAPTER:
      if (which >= nadapters) return bad_adapter();
      b[28] = (uint8_t)s->adapters[which].size();
      put_pci(b, s->ports[s->adapters[which].front()]->pci());
      return NT_SUCCESS;
    case NT_INFO_CMD_PORT_V9: {
      if (which >= nports) return bad_port();
      // Writes 0 for a link that is up and 1 for one that is down.
      put32(b + 20, s->ports[which]->link_up() ? 0 : 1);
      put_pci(b, s->ports[which]->pci());
      return NT_SUCCESS;
    }
    case NT_INFO_CMD_PORT_SPEED: {
      if (which >= nports) return bad_port();
      // Only an exact match of the port's speed in Mb/s sets a bit; any other speed reports 0.
      static const struct {
        uint32_t mbps, bit;
      } bits[] = {{10, 0x1},     {100, 0x2},    {1000, 0x4},     {10000, 0x8},    {40000, 0x10},  {100000, 0x20},
                  {50000, 0x40}, {25000, 0x80}, {200000, 0x100}, {400000, 0x200}, {800000, 0x400}};
      uint32_t mbps = s->ports[which]->speed_mbps(), cap = 0;
      for (const auto &k : bits)
        if (k.mbps == mbps) cap = k.bit;
      put32(b + 56, cap);
      return NT_SUCCESS;
    }
    case NT_INFO_CMD_PRODUCT_V1:
    case NT_INFO_CMD_PRODUCT_V2:
      if (which >= nadapters) return bad_adapter();
      snprintf(reinterpret_cast<char *>(b + 16), 32, "NT-STANDIN");
      snprintf(reinterpret_cast<char *>(b + 48), 32, "A%u", (unsigned)which);
      return NT_SUCCESS;
    default:
      return fail(kStatusNotSupported, "information command " + std::to_string(cmd));
  }
}

NT_EXPORT int NT_StatOpen(NtStatStream_t *h, const char *) {
  System *s = sys();
  if (!s) return need_init();
  if (!h) return fail(kStatusInvalid, "no handle");
  auto *st = new nt_stat_stream;
  // Bases start at zero, so the first read reports totals since NT_Init.
  st->base_ports.assign(3 * kMaxPorts, 0);
  st->base_streams.assign(4 * kMaxStreams, 0);
  *h = st;
  return NT_SUCCESS;
}

NT_EXPORT int NT_StatClose(NtStatStream_t h) {
  delete h;
  return NT_SUCCESS;
}

NT_EXPORT int NT_StatRead(NtStatStream_t h, void *record) {
  System *s = sys();
  if (!s) return need_init();
  if (!h || !record) return fail(kStatusInvalid, "no stream or record");
  auto *b = static_cast<uint8_t *>(record);
  if (get32(b) != NT_STAT_CMD) return fail(kStatusNotSupported, "statistics command " + std::to_string(get32(b)));
  const bool clear = get32(b + 12) != 0;
  memset(b + 16, 0, NT_STAT_RECORD_SIZE - 16);
  // A clear starts this reader's counters from zero; other readers keep
  // theirs.
  for (size_t p = 0; p < s->ports.size(); p++) {
    const uint64_t v[3] = {s->port_counters[p].drops.load(), s->port_counters[p].packets.load(),
                           s->port_counters[p].octets.load()};
    for (int k = 0; k < 3; k++) {
      // A clear stores the current value as the base, so this read reports 0. Example: 500 packets
      // with clear gives 0; a later read at 520 gives 20.
      if (clear) h->base_ports[3 * p + k] = v[k];
      put64(b + NT_STAT_PORT_BASE + NT_STAT_PORT_STEP * p + 8 * k, v[k] - h->base_ports[3 * p + k]);
    }
    // A port's counters are always valid; it counts no receive errors.
    put32(b + NT_STAT_PORT_BASE + NT_STAT_PORT_STEP * p + NT_STAT_PORT_VALID, 1);
  }
  // All 256 stream slots are reported, closed ones included. Counters of an id persist across
  // closing and reopening it.
  for (int i = 0; i < kMaxStreams; i++) {
    const Counters &c = s->stream_counters[i];
    const uint64_t v[4] = {c.packets.load(), c.octets.load(), c.drops.load(), c.drop_octets.load()};
    static const int at[4] = {0, 8, NT_STAT_STREAM_DROPS, NT_STAT_STREAM_DROPS + 8};
    for (int k = 0; k < 4; k++) {
      if (clear) h->base_streams[4 * i + k] = v[k];
      put64(b + NT_STAT_STREAM_BASE + NT_STAT_STREAM_STEP * i + at[k], v[k] - h->base_streams[4 * i + k]);
    }
  }
  return NT_SUCCESS;
}

// Allocates the ring before taking the lock. A busy id frees the new stream through unique_ptr.
// The engine is started on every successful open.
NT_EXPORT int NT_NetRxOpen(NtNetStreamRx_t *h, const char *, int interface, uint32_t stream_id, int allowance) {
  System *s = sys();
  if (!s) return need_init();
  if (!h) return fail(kStatusInvalid, "no handle");
  if (interface != NT_NET_INTERFACE_PACKET && interface != NT_NET_INTERFACE_SEGMENT)
    return fail(kStatusInvalid, "interface " + std::to_string(interface));
  if (interface == NT_NET_INTERFACE_SEGMENT && s->no_segments)
    return fail(kStatusNotSupported, "the segment interface is off (NT_STANDIN_NO_SEGMENTS)");
  if (stream_id >= kMaxStreams) return fail(kStatusInvalid, "stream " + std::to_string(stream_id));
  auto rx = std::make_unique<nt_rx_stream>();
  rx->id = stream_id;
  rx->segments = interface == NT_NET_INTERFACE_SEGMENT;
  rx->allowance = allowance;
  rx->ring = std::make_unique<RxRing>();
  if (!rx->ring->init(s->buffer_bytes)) return fail(kStatusInvalid, std::string("receive memory: ") + strerror(errno));
  {
    std::lock_guard<std::mutex> g(s->engine->mu);
    if (s->streams[stream_id]) return fail(kStatusBusy, "stream " + std::to_string(stream_id) + " is open");
    s->streams[stream_id] = rx.get();
  }
  // The caller owns the stream from here until NT_NetRxClose.
  s->engine->start();
  *h = rx.release();
  return NT_SUCCESS;
}

// Unregisters under the mutex first so deliver stops writing to the stream, then releases and
// forwards a held packet, then frees it. The slot is cleared only if it still names this handle.
NT_EXPORT int NT_NetRxClose(NtNetStreamRx_t h) {
  System *s = sys();
  if (!s || !h) return fail(kStatusInvalid, "no stream");
  {
    std::lock_guard<std::mutex> g(s->engine->mu);
    if (s->streams[h->id] == h) s->streams[h->id] = nullptr;
  }
  release_packet(h);
  delete h;
  return NT_SUCCESS;
}

NT_EXPORT int NT_NetRxGetNextPacket(NtNetStreamRx_t h, NtNetBuf_t *buf, int timeout_ms) {
  System *s = sys();
  if (!s || !h || !buf || h->segments) return fail(kStatusInvalid, "not a packet stream");
  // The previous packet is handed back first, so one stream holds at most one packet.
  release_packet(h);
  uint8_t *rec;
  uint32_t len;
  int st = wait_next(h, timeout_ms, &rec, &len);
  if (st != NT_SUCCESS) return st;
  h->pkt.header = rec;
  h->pkt.packet = rec + NT_DESC_STD_LEN;
  // The length is the stored length, which includes the 4 FCS bytes.
  h->pkt.length = get16(rec + NT_DESC_STORED_LEN);
  h->pkt.stream = h->id;
  h->pkt.ts_type = s->ts_type;
  h->pkt_held = true;
  *buf = &h->pkt;
  return NT_SUCCESS;
}

// Unlike the packet call, this does not release the previous segment; the caller must pass it to
// NT_NetRxRelease.
NT_EXPORT int NT_NetRxGet(NtNetStreamRx_t h, NtNetBuf_t *buf, int timeout_ms) {
  System *s = sys();
  if (!s || !h || !buf || !h->segments) return fail(kStatusInvalid, "not a segment stream");
  uint8_t *rec;
  uint32_t len;
  int st = wait_next(h, timeout_ms, &rec, &len);
  if (st != NT_SUCCESS) return st;
  h->seg.header = rec + kSegmentHeader;
  h->seg.packet = nullptr;
  h->seg.length = get32(rec);
  h->seg.stream = h->id;
  h->seg.ts_type = s->seg_type;
  *buf = &h->seg;
  return NT_SUCCESS;
}

// The buffer's address tells which kind it is. A segment is released from the start of its
// reservation, 8 bytes before its header.
NT_EXPORT int NT_NetRxRelease(NtNetStreamRx_t h, NtNetBuf_t buf) {
  if (!h || !buf) return fail(kStatusInvalid, "no stream or buffer");
  if (buf == &h->pkt) {
    release_packet(h);
  } else if (buf == &h->seg) {
    h->ring->release(buf->header - kSegmentHeader);
  } else {
    return fail(kStatusInvalid, "not a buffer of this stream");
  }
  return NT_SUCCESS;
}

NT_EXPORT int NT_NetRxRead(NtNetStreamRx_t h, void *command) {
  System *s = sys();
  if (!s || !h || !command) return fail(kStatusInvalid, "no stream or command");
  auto *b = static_cast<uint8_t *>(command);
  // Only the drop count is served, written at offset 8 as a total since NT_Init.
  if (get32(b) != NT_RX_READ_DROPS) return fail(kStatusNotSupported, "read command " + std::to_string(get32(b)));
  put64(b + 8, s->stream_counters[h->id].drops.load());
  return NT_SUCCESS;
}

NT_EXPORT int NT_NetTxOpen(NtNetStreamTx_t *h, const char *, uint64_t port_mask, uint32_t, uint32_t) {
  System *s = sys();
  if (!s) return need_init();
  if (!h) return fail(kStatusInvalid, "no handle");
  // The shift is skipped at 64 ports to stay within the 64-bit width. Example: with 3 ports, mask
  // 0b1000 shifts to 1 and is refused.
  if (!port_mask || (s->ports.size() < 64 && (port_mask >> s->ports.size())))
    return fail(kStatusInvalid, "port mask names a port the system lacks");
  auto *tx = new nt_tx_stream;
  tx->mask = port_mask;
  tx->buf.assign(NT_DESC_STD_LEN + 65536 + 8, 0);
  *h = tx;
  return NT_SUCCESS;
}

NT_EXPORT int NT_NetTxClose(NtNetStreamTx_t h) {
  delete h;
  return NT_SUCCESS;
}

NT_EXPORT int NT_NetTxGet(NtNetStreamTx_t h, NtNetBuf_t *buf, uint32_t port, size_t size, int, int) {
  System *s = sys();
  if (!s || !h || !buf) return fail(kStatusInvalid, "no stream or buffer");
  if (port >= s->ports.size() || port >= 64 || !(h->mask >> port & 1))
    return fail(kStatusInvalid, "port " + std::to_string(port) + " is not a port of this stream");
  if (s->ports[port]->is_file()) return fail(kStatusNotSupported, "port " + std::to_string(port) + " is a file");
  // The size includes the 4 FCS bytes, so frames of 0 to 65536 bytes are accepted.
  if (size < 4 || size > 65536 + 4) return fail(kStatusInvalid, "frame of " + std::to_string(size) + " bytes");
  if (h->out) return fail(kStatusBusy, "a buffer is still out");
  memset(h->buf.data(), 0, NT_DESC_STD_LEN);
  h->nb.header = h->buf.data();
  h->nb.packet = h->buf.data() + NT_DESC_STD_LEN;
  h->nb.length = size;
  h->port = (int)port;
  h->out = true;
  *buf = &h->nb;
  return NT_SUCCESS;
}

NT_EXPORT int NT_NetTxRelease(NtNetStreamTx_t h, NtNetBuf_t buf) {
  System *s = sys();
  if (!s || !h || buf != &h->nb || !h->out) return fail(kStatusInvalid, "not a buffer of this stream");
  // The buffer counts as returned even when nothing is sent.
  h->out = false;
  // Byte 11 bit 6 asks for the frame to be sent; the FCS is the adapter's.
  if (!(buf->header[11] & 0x40)) return NT_SUCCESS;
  if (s->ports[h->port]->send(buf->packet, (uint32_t)buf->length - 4) != 0)
    return fail(kStatusInvalid, std::string("send: ") + strerror(errno));
  return NT_SUCCESS;
}

// Attributes live in opaque: byte 0 holds the adapter and bytes 4 to 7 the flags.
NT_EXPORT int NT_FlowOpenAttrInit(NtFlowAttr_t *attr) {
  if (!attr) return fail(kStatusInvalid, "no attributes");
  memset(attr, 0, sizeof *attr);
  return NT_SUCCESS;
}

NT_EXPORT int NT_FlowOpenAttrSetAdapterNo(NtFlowAttr_t *attr, uint8_t adapter) {
  if (!attr) return fail(kStatusInvalid, "no attributes");
  attr->opaque[0] = adapter;
  return NT_SUCCESS;
}

NT_EXPORT int NT_FlowOpenAttrSetFlags(NtFlowAttr_t *attr, uint32_t flags) {
  if (!attr) return fail(kStatusInvalid, "no attributes");
  memcpy(attr->opaque + 4, &flags, 4);
  return NT_SUCCESS;
}

NT_EXPORT uint32_t NT_FlowOpenAttrGetFlags(NtFlowAttr_t *attr) { return attr ? get32(attr->opaque + 4) : 0; }

NT_EXPORT int NT_FlowOpen_Attr(NtFlowStream_t *h, const char *, NtFlowAttr_t *attr) {
  System *s = sys();
  if (!s) return need_init();
  if (!h || !attr) return fail(kStatusInvalid, "no handle");
  if (attr->opaque[0] >= s->adapters.size()) return fail(kStatusInvalid, "no adapter " + std::to_string(attr->opaque[0]));
  auto *f = new nt_flow_stream;
  f->adapter = attr->opaque[0];
  *h = f;
  return NT_SUCCESS;
}

NT_EXPORT int NT_FlowGetVersion(NtFlowStream_t h, uint32_t *version) {
  if (!h || !version) return fail(kStatusInvalid, "no stream");
  *version = 2;
  return NT_SUCCESS;
}

// IPv4 keys take addresses at 0 and 4 with ports at 8 and 10. IPv6 keys take addresses at 0 and 16
// with ports at 32 and 34. The id is at 40, the protocol at 53, the kind at 54, the key set at 55
// and the flags at 56; flag bit 0 learns and a clear bit unlearns.
NT_EXPORT int NT_FlowWrite(NtFlowStream_t h, const void *record, int) {
  System *s = sys();
  if (!s || !h || !record) return fail(kStatusInvalid, "no stream or record");
  const auto *r = static_cast<const uint8_t *>(record);
  const uint8_t kind = r[54], key_set = r[55], proto = r[53];
  const uint16_t flags = get16(r + 56);
  if (kind != 1 && kind != 2) return fail(kStatusInvalid, "key kind " + std::to_string(kind));
  if (key_set != 3 && key_set != 4) return fail(kStatusInvalid, "key set " + std::to_string(key_set));
  bool swapped;
  FlowKey k = kind == 1 ? make_key(4, proto, r, get16(r + 8), r + 4, get16(r + 10), &swapped)
                        : make_key(6, proto, r, get16(r + 32), r + 16, get16(r + 34), &swapped);
  std::lock_guard<std::mutex> g(s->engine->mu);
  if (flags & 1) {
    // Learning an existing key replaces its key set and id but keeps its counters.
    Flow &f = s->flows[k];
    f.key_set = key_set;
    f.id = get64(r + 40);
    return NT_SUCCESS;
  }
  // Unlearning queues the forward and reverse counts, the time and the id on this handle's queue
  // only, then forgets the flow.
  auto it = s->flows.find(k);
  if (it == s->flows.end()) return fail(kStatusInvalid, "no such flow");
  std::array<uint8_t, NT_FLOW_INFO_SIZE> info{};
  put64(info.data() + 0, it->second.packets[0]);
  put64(info.data() + 8, it->second.octets[0]);
  put64(info.data() + 16, it->second.packets[1]);
  put64(info.data() + 24, it->second.octets[1]);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  put64(info.data() + 32, (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec);
  put64(info.data() + 40, it->second.id);
  info[52] = 0;  // unlearned on request
  s->flows.erase(it);
  std::lock_guard<std::mutex> q(h->mu);
  h->unlearned.push_back(info);
  return NT_SUCCESS;
}

NT_EXPORT int NT_FlowRead(NtFlowStream_t h, void *record, int timeout_ms) {
  if (!h || !record) return fail(kStatusInvalid, "no stream or record");
  // Polls every millisecond, so the timeout counts polls and is approximate. A negative timeout
  // waits without limit, and 0 checks once.
  for (int waited = 0;; waited++) {
    {
      std::lock_guard<std::mutex> q(h->mu);
      if (!h->unlearned.empty()) {
        memcpy(record, h->unlearned.front().data(), NT_FLOW_INFO_SIZE);
        h->unlearned.pop_front();
        return NT_SUCCESS;
      }
    }
    if (timeout_ms >= 0 && waited >= timeout_ms) return NT_STATUS_TIMEOUT;
    usleep(1000);
  }
}

NT_EXPORT int NT_FlowStatusRead(NtFlowStream_t h, void *status) {
  System *s = sys();
  if (!s || !h || !status) return fail(kStatusInvalid, "no stream or record");
  std::lock_guard<std::mutex> g(s->engine->mu);
  // Writes the number of learned flows at offset 0 of 24 zeroed bytes.
  memset(status, 0, 24);
  put64(static_cast<uint8_t *>(status), s->flows.size());
  return NT_SUCCESS;
}

NT_EXPORT int NT_FlowClose(NtFlowStream_t h) {
  delete h;
  return NT_SUCCESS;
}
