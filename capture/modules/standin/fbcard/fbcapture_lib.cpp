// Stand-in for the Fiberblaze capture library (libfbcapture_lib.so), built
// by the project so that the "fbcard" module runs and is tested on a
// machine without the cards: it exports every call of fbcard_lib.h and
// moves real packets.
//
// Cards and their ports come from FB_STANDIN_PORTS: card 0's ports joined
// by ',', ';' before the next card's ("veth0,veth1;pcap:/tmp/a.pcap"). A
// port is an interface or pcap:FILE (see port.h). Each card has
// FB_STANDIN_RINGS ring buffers (default 1: "a00"; N gives a00..aNN-1,
// sharing the card's traffic by flow hash; 0 gives none until
// FBConfigureCard), each with FB_STANDIN_BUFFER_KB of receive memory
// (default 65536). One producer thread serves all cards.
//
// What a ring buffer receives: in packet format 0 one record per frame, in
// format 5 chunks of pcap records (closed when full or when the producer
// has nothing more at hand); loss on the ports (the kernel's) arrives as
// drop reports, loss for want of receive memory is counted in the ring
// buffer's state. Frames are sent when the transmit context is flushed.
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "fb_filter.h"
#include "fbcard_lib.h"
#include "frame.h"
#include "rx_ring.h"

// Exports the symbol unmangled and visible, even when the library is built with hidden default
// visibility.
#define FB_EXPORT extern "C" __attribute__((visibility("default")))

// The FBFilter handle; it owns the parsed expression until FBDeleteFilter.
struct fb_filter {
  std::unique_ptr<standin::FbExpr> expr;
};

namespace {

using standin::Frame;
using standin::FrameView;
using standin::RxRing;

// A chunk begins with a 24-byte header and reserves at most 1 MiB. A transmit context queues up to
// 16384 sends before it flushes on its own.
constexpr uint32_t kChunkHeader = 24;
constexpr uint32_t kMaxChunk = 1u << 20;
constexpr uint32_t kTxQueue = 16384;

FBErrorHandler g_handler = nullptr;
std::mutex g_handler_mu;

void report(int level, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats into 512 bytes, truncating longer text. The handler pointer is copied under the lock but
// called outside it, so a handler may call FBPushErrorHandler without deadlocking.
void report(int level, int code, const char *fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  FBErrorHandler h;
  {
    std::lock_guard<std::mutex> g(g_handler_mu);
    h = g_handler;
  }
  if (h) h(level, code, text);
}

// Native byte order through memcpy, so the target needs no alignment.
void put16(uint8_t *p, uint16_t v) { memcpy(p, &v, 2); }
void put32(uint8_t *p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t *p, uint64_t v) { memcpy(p, &v, 8); }

struct Card;

}  // namespace

// The FBPrb handle. Configuration fields are changed under the engine lock. chunk, chunk_* and
// unreported belong to the producer thread.
struct fb_prb {
  Card *card = nullptr;
  uint8_t id = 0;
  std::string name;
  bool acquired = false;
  bool started = false;  // read by the producer under the engine lock
  int format = FB_FORMAT_PACKET;
  bool bulk = false;
  uint32_t slice = 0;
  fb_filter *filter = nullptr;
  std::unique_ptr<RxRing> ring;
  bool files_started = false;  // consumer side: the card's file ports are running
  // Producer side: the open chunk and the drops not reported yet.
  uint8_t *chunk = nullptr;
  uint32_t chunk_used = 0, chunk_cap = 0, chunk_packets = 0;
  uint64_t unreported = 0;
  // Counters, read by FBGetPRBState from the consumer's thread.
  std::atomic<uint64_t> delivered{0}, octets{0}, dropped{0};
};

namespace {

struct Card {
  int no = 0;
  std::string name, pci, serial;
  std::vector<int> ports;  // indices into the system's port list
  std::vector<std::unique_ptr<fb_prb>> prbs;
  std::vector<uint8_t> ids;
};

// Builds the cards from the environment and receives frames, port losses and batch ends from the
// engine's producer thread.
class System : public standin::Distributor {
 public:
  bool ok = false;
  std::string why;
  std::vector<std::unique_ptr<standin::Port>> ports;
  std::vector<int> port_card;
  std::vector<std::unique_ptr<Card>> cards;
  std::vector<uint8_t> list;  // FBGetCardList entries
  std::unique_ptr<standin::Engine> engine;
  size_t buffer_bytes = 64u << 20;

  void build();
  void add_prb(Card &c, int id);

  bool deliver(int port, const Frame &f, bool may_wait) override;
  void port_drops(int port, uint64_t n) override;
  void batch_end() override;

 private:
  bool write_packet(fb_prb &p, const Frame &f, bool may_wait);
  bool write_chunked(fb_prb &p, const Frame &f, bool may_wait);
  void close_chunk(fb_prb &p);
  void flush_reports(fb_prb &p);
};

// Built once, on first use from any exported call, and never freed. A failed build leaves ok false
// and the reason in why, which FBOpenCard reports.
System &sys() {
  static System *s = [] {
    auto *n = new System;
    n->build();
    return n;
  }();
  return *s;
}

// Ring buffer ids are stored in a uint8_t and named a00, a01 and so on; with at most 64 rings the
// last is a63.
void System::add_prb(Card &c, int id) {
  auto p = std::make_unique<fb_prb>();
  p->card = &c;
  p->id = (uint8_t)id;
  char name[16];
  snprintf(name, sizeof name, "a%02d", id);
  p->name = name;
  c.ids.push_back(p->id);
  c.prbs.push_back(std::move(p));
}

void System::build() {
  const char *ports_text = getenv("FB_STANDIN_PORTS");
  if (!ports_text || !*ports_text) {
    why = "FB_STANDIN_PORTS names no port";
    return;
  }
  long rings = standin::env_number("FB_STANDIN_RINGS", 1);
  if (rings < 0 || rings > 64) {
    why = "FB_STANDIN_RINGS must be 0 to 64";
    return;
  }
  long kb = standin::env_number("FB_STANDIN_BUFFER_KB", 65536);
  // Anything below 1024 KiB is raised to 1 MiB; the default of 65536 KiB gives 64 MiB per ring.
  if (kb < 1024) kb = 1024;
  buffer_bytes = (size_t)kb << 10;
  auto groups = standin::split_groups(ports_text);
  for (size_t ci = 0; ci < groups.size(); ci++) {
    auto card = std::make_unique<Card>();
    card->no = (int)ci;
    card->name = "fbcard" + std::to_string(ci);
    card->serial = "FBSTANDIN" + std::to_string(ci);
    for (const std::string &ps : groups[ci]) {
      auto port = std::make_unique<standin::Port>(ps);
      std::string reason;
      // A port that fails to open stops the whole build, and no later card is made.
      if (!port->open(&reason)) {
        why = "card " + std::to_string(ci) + ": " + reason;
        return;
      }
      card->ports.push_back((int)ports.size());
      port_card.push_back((int)ci);
      ports.push_back(std::move(port));
    }
    if (card->ports.empty()) {
      why = "card " + std::to_string(ci) + " has no port";
      return;
    }
    card->pci = ports[card->ports[0]]->pci();
    for (long r = 0; r < rings; r++) add_prb(*card, (int)r);
    cards.push_back(std::move(card));
  }
  list.assign(cards.size() * FB_CARD_LIST_ENTRY_SIZE, 0);
  for (size_t i = 0; i < cards.size(); i++) {
    // Entries store the addresses of the card's name and pci strings, which stay valid as long as
    // the card.
    put64(list.data() + i * FB_CARD_LIST_ENTRY_SIZE + FB_CARD_LIST_NAME, (uint64_t)(uintptr_t)cards[i]->name.c_str());
    put64(list.data() + i * FB_CARD_LIST_ENTRY_SIZE + FB_CARD_LIST_PCI, (uint64_t)(uintptr_t)cards[i]->pci.c_str());
  }
  engine = std::make_unique<standin::Engine>(ports, this);
  ok = true;
}

// Returns false only when may_wait is set and the chosen ring has no room, telling the engine the
// frame was not taken. Otherwise the frame counts as handled, even when it was discarded.
bool System::deliver(int port, const Frame &f, bool may_wait) {
  Card &c = *cards[port_card[port]];
  if (c.prbs.empty()) return true;
  FrameView v;
  bool parsed = false;
  size_t idx = 0;
  // With several rings the flow hash picks one; with 4 rings a hash of 10 selects ring 2, and both
  // directions of a conversation land on the same ring.
  if (c.prbs.size() > 1) {
    v.parse(f.data, f.caplen);
    parsed = true;
    idx = standin::flow_hash(v, f.data, f.caplen) % c.prbs.size();
  }
  fb_prb &p = *c.prbs[idx];
  // A frame hashed to a ring that has not started is discarded, not moved to another ring.
  if (!p.started) return true;
  if (p.filter) {
    if (!parsed) v.parse(f.data, f.caplen);
    if (!p.filter->expr->match(v, false)) return true;
  }
  return p.format == FB_FORMAT_BULK ? write_chunked(p, f, may_wait) : write_packet(p, f, may_wait);
}

// Frames longer than a record can announce are dropped and counted. flush_reports() runs first so
// a pending drop report lands ahead of this frame.
bool System::write_packet(fb_prb &p, const Frame &f, bool may_wait) {
  // The record has room for 16 bits of length: the bytes stored are what
  // it announces.
  if (f.caplen > 0xFFFF - FB_PKT_HEADER_LEN) {
    p.dropped++;
    report(2, 1, "%s: frame of %u bytes too long for packet records, dropped", p.name.c_str(), f.caplen);
    return true;
  }
  flush_reports(p);
  uint8_t *rec = p.ring->reserve(FB_PKT_HEADER_LEN + f.caplen, 0);
  if (!rec) {
    if (may_wait) return false;
    p.dropped++;
    return true;
  }
  // The wire length field carries caplen, matching the bytes stored.
  put16(rec + FB_REC_WIRE_LEN, (uint16_t)f.caplen);
  put16(rec + FB_REC_FLAGS, 0);
  // A ts_ns of 1500000000 splits into 1 s and 500000000 ns.
  put32(rec + FB_REC_SEC, (uint32_t)(f.ts_ns / 1000000000ull));
  put32(rec + FB_REC_NSEC, (uint32_t)(f.ts_ns % 1000000000ull));
  memcpy(rec + FB_PKT_HEADER_LEN, f.data, f.caplen);
  p.delivered.fetch_add(1, std::memory_order_relaxed);
  p.octets.fetch_add(f.caplen, std::memory_order_relaxed);
  return true;
}

// Fills in the header at the chunk's start, then cuts the ring record to the header plus the bytes
// used. This relies on the chunk being its ring's last reservation, which flush_reports()
// preserves by not reserving while a chunk is open.
void System::close_chunk(fb_prb &p) {
  if (!p.chunk) return;
  uint8_t *h = p.chunk;
  memset(h, 0, kChunkHeader);
  h[FB_CHUNK_KIND] = 1 << 5;
  put16(h + FB_REC_FLAGS, FB_FLAG_HEADER_KIND);
  put32(h + FB_CHUNK_DATA_LEN, p.chunk_used);
  put32(h + FB_CHUNK_PACKETS, p.chunk_packets);
  p.ring->shrink_last(kChunkHeader + p.chunk_used);
  p.chunk = nullptr;
}

bool System::write_chunked(fb_prb &p, const Frame &f, bool may_wait) {
  uint32_t cap = f.caplen;
  // Slicing applies only in this format; 0 means no slicing.
  if (p.slice && cap > p.slice) cap = p.slice;
  // Each frame takes a 16-byte record header (seconds, nanoseconds, stored length, wire length)
  // plus its stored bytes.
  const uint32_t need = 16 + cap;
  if (p.chunk && p.chunk_used + need > p.chunk_cap) close_chunk(p);
  if (!p.chunk) {
    flush_reports(p);
    // The chunk is reserved at full size and shrunk on close. A 64 MiB ring gives 1 MiB chunks; a
    // 1 MiB ring gives 128 KiB chunks.
    uint32_t want = (uint32_t)std::min<size_t>(kMaxChunk, p.ring->capacity() / 8);
    // A frame that cannot fit even an empty chunk is dropped.
    if (need > want - kChunkHeader) {
      p.dropped++;
      return true;
    }
    uint8_t *c = p.ring->reserve(want, 0);
    if (!c) {
      if (may_wait) return false;
      p.dropped++;
      return true;
    }
    p.chunk = c;
    p.chunk_cap = want - kChunkHeader;
    p.chunk_used = 0;
    p.chunk_packets = 0;
  }
  uint8_t *r = p.chunk + kChunkHeader + p.chunk_used;
  put32(r, (uint32_t)(f.ts_ns / 1000000000ull));
  put32(r + 4, (uint32_t)(f.ts_ns % 1000000000ull));
  put32(r + 8, cap);
  put32(r + 12, f.len);
  memcpy(r + 16, f.data, cap);
  p.chunk_used += need;
  p.chunk_packets++;
  p.delivered.fetch_add(1, std::memory_order_relaxed);
  p.octets.fetch_add(cap, std::memory_order_relaxed);
  return true;
}

// Port losses reach the ring buffer as a drop report record.
void System::flush_reports(fb_prb &p) {
  // Waits while a chunk is open, because the chunk must stay the last reservation. A report
  // carries at most 2^32-1 drops, and any remainder goes into a later report. When the ring is
  // full, the report waits as well.
  if (!p.unreported || p.chunk) return;
  uint8_t *rec = p.ring->reserve(16, 0);
  if (!rec) return;
  memset(rec, 0, 16);
  put16(rec + FB_REC_FLAGS, FB_FLAG_DROP_REPORT);
  put32(rec + FB_REC_DROPS, (uint32_t)std::min<uint64_t>(p.unreported, 0xFFFFFFFFu));
  p.unreported -= std::min<uint64_t>(p.unreported, 0xFFFFFFFFu);
}

// Every started ring of the card receives the full count, because the ring the lost frames would
// have gone to cannot be known.
void System::port_drops(int port, uint64_t n) {
  for (auto &p : cards[port_card[port]]->prbs)
    if (p->started) p->unreported += n;
}

// Closing the open chunks here is what ends a chunk when the producer has nothing more at hand.
// publish() then makes everything written visible to consumers.
void System::batch_end() {
  for (auto &c : cards)
    for (auto &p : c->prbs) {
      if (!p->started) continue;
      close_chunk(*p);
      flush_reports(*p);
      p->ring->publish();
    }
}

Card *card_of(FBCard h) { return reinterpret_cast<Card *>(h); }
FBCard handle_of(Card *c) { return reinterpret_cast<FBCard>(c); }

Card *find_card(const char *name) {
  System &s = sys();
  if (!s.ok || !name) return nullptr;
  for (auto &c : s.cards)
    if (c->name == name) return c.get();
  return nullptr;
}

// ---- transmit ----

struct TxItem {
  fb_tx_area *area;
  uint32_t offset;
  uint16_t length;
  int port;
};

}  // namespace

struct fb_tx_area {
  Card *card;
  std::vector<uint8_t> mem;
};

struct fb_tx_channel {
  Card *card;
  int port = 0;  // index among the card's ports
};

struct fb_tx_context {
  Card *card;
  std::mutex mu;
  std::vector<TxItem> queue;
  uint64_t next_seq = 0;
  std::atomic<uint64_t> sent_seq{0};
};

namespace {

// The caller holds ctx->mu. Frames are read from their areas only now, in queue order, so an
// area's bytes must stay unchanged until the flush. A failed send is reported but still counts as
// reached by sent_seq.
void flush_locked(fb_tx_context *ctx) {
  System &s = sys();
  for (const TxItem &it : ctx->queue) {
    standin::Port &port = *s.ports[it.port];
    if (port.send(it.area->mem.data() + it.offset, it.length) != 0)
      report(3, errno, "send on %s failed: %s", port.source().c_str(), strerror(errno));
  }
  ctx->sent_seq.store(ctx->next_seq, std::memory_order_release);
  ctx->queue.clear();
}

}  // namespace

// ---- exported calls ----

FB_EXPORT FBCard FBOpenCard(const char *name) {
  System &s = sys();
  if (!s.ok) {
    report(3, ENODEV, "%s", s.why.c_str());
    return nullptr;
  }
  Card *c = find_card(name);
  if (!c) report(3, ENODEV, "no card named %s", name ? name : "(null)");
  return handle_of(c);
}

// Closing keeps the card and its ring buffers as they are.
FB_EXPORT int FBCloseCard(FBCard card) { return card ? 0 : -1; }

// Ring buffers are held exclusively until FBReleasePRB; the trailing arguments are ignored.
FB_EXPORT FBPrb FBAcquirePRBByName(FBCard card, const char *name, int, int) {
  Card *c = card_of(card);
  if (!c || !name) return nullptr;
  std::lock_guard<std::mutex> g(sys().engine->mu);
  for (auto &p : c->prbs)
    if (p->name == name) {
      if (p->acquired) {
        report(3, EBUSY, "ring buffer %s of %s is in use", name, c->name.c_str());
        return nullptr;
      }
      p->acquired = true;
      return p.get();
    }
  report(3, ENOENT, "%s has no ring buffer %s", c->name.c_str(), name);
  return nullptr;
}

FB_EXPORT int FBGetPRBInfoByHandle(FBPrb prb, void *info) {
  if (!prb || !info) return -1;
  auto *b = static_cast<uint8_t *>(info);
  memset(b, 0, FB_PRB_INFO_SIZE);
  b[0] = prb->id;
  snprintf(reinterpret_cast<char *>(b + FB_PRB_INFO_NAME), FB_PRB_INFO_SIZE - FB_PRB_INFO_NAME, "%s", prb->name.c_str());
  return 0;
}

// The format can change only while capture is stopped.
FB_EXPORT int FBSetPRBPacketFormat(FBPrb prb, int format) {
  if (!prb || (format != FB_FORMAT_PACKET && format != FB_FORMAT_BULK)) {
    report(3, EINVAL, "packet format %d not supported", format);
    return -1;
  }
  std::lock_guard<std::mutex> g(sys().engine->mu);
  if (prb->started) return -1;
  prb->format = format;
  return 0;
}

// Nanoseconds are the only format, so nothing needs to be stored.
FB_EXPORT int FBSetPRBTimestampFormat(FBPrb prb, int format) {
  if (!prb || format != FB_TS_FORMAT_NS) {
    report(3, EINVAL, "timestamp format %d not supported", format);
    return -1;
  }
  return 0;
}

FB_EXPORT int FBSetBulkPackingExt(FBPrb prb, int enable, int, int, int, int) {
  if (!prb) return -1;
  std::lock_guard<std::mutex> g(sys().engine->mu);
  if (prb->started) return -1;
  prb->bulk = enable != 0;
  return 0;
}

// Unlike the format, slicing may change during capture; the producer reads it under the same lock.
FB_EXPORT int FBSetPRBSlicing(FBPrb prb, uint32_t bytes) {
  if (!prb) return -1;
  std::lock_guard<std::mutex> g(sys().engine->mu);
  prb->slice = bytes;
  return 0;
}

// Each start maps a fresh ring, replacing any earlier one along with its records. The engine is
// started after the lock is dropped. A ring buffer already started returns 0 unchanged.
FB_EXPORT int FBStartPRBCapture(FBPrb prb) {
  System &s = sys();
  if (!prb || !prb->acquired) return -1;
  {
    std::lock_guard<std::mutex> g(s.engine->mu);
    if (prb->started) return 0;
    auto ring = std::make_unique<RxRing>();
    if (!ring->init(s.buffer_bytes)) {
      report(3, errno, "no receive memory for %s: %s", prb->name.c_str(), strerror(errno));
      return -1;
    }
    prb->ring = std::move(ring);
    prb->chunk = nullptr;
    prb->unreported = 0;
    prb->started = true;
  }
  s.engine->start();
  return 0;
}

// The ring stays, so records already published can still be read.
FB_EXPORT int FBStopPRBCapture(FBPrb prb) {
  if (!prb) return -1;
  std::lock_guard<std::mutex> g(sys().engine->mu);
  prb->started = false;
  prb->chunk = nullptr;
  return 0;
}

// Frees the ring, so records handed out from it must not be used afterwards.
FB_EXPORT int FBReleasePRB(FBPrb prb) {
  if (!prb) return -1;
  std::lock_guard<std::mutex> g(sys().engine->mu);
  prb->started = false;
  prb->chunk = nullptr;
  prb->ring.reset();
  prb->acquired = false;
  return 0;
}

// The first read starts the card's file ports, so frames from files flow only once a consumer
// reads. An empty ring returns 0 with *record null.
FB_EXPORT int FBGetNextPacketFromPRB(FBPrb prb, const void **record) {
  if (!record) return -1;
  *record = nullptr;
  if (!prb || !prb->ring) return -1;
  if (!prb->files_started) {
    for (int port : prb->card->ports) sys().engine->start_file(port);
    prb->files_started = true;
  }
  *record = prb->ring->next(nullptr, nullptr);
  return 0;
}

// Waits at most once and retries once. A timeout of 0 never waits, and a negative one waits until
// something is published.
FB_EXPORT int FBGetPacketFromPRB(FBPrb prb, const void **record, int timeout_us) {
  int rc = FBGetNextPacketFromPRB(prb, record);
  if (rc == 0 && !*record && timeout_us != 0) {
    prb->ring->wait(timeout_us);
    rc = FBGetNextPacketFromPRB(prb, record);
  }
  return rc;
}

// Frees this record together with every earlier record that was handed out.
FB_EXPORT int FBReleasePacketMemory(FBPrb prb, const void *record) {
  if (!prb || !prb->ring || !record) return -1;
  prb->ring->release(record);
  return 0;
}

// Delivered frames at offset 0, stored bytes at offset 8, drops at FB_PRB_STATE_DROPS.
FB_EXPORT int FBGetPRBState(FBPrb prb, void *state) {
  if (!prb || !state) return -1;
  auto *b = static_cast<uint8_t *>(state);
  memset(b, 0, FB_PRB_STATE_SIZE);
  put64(b, prb->delivered.load());
  put64(b + 8, prb->octets.load());
  put64(b + FB_PRB_STATE_DROPS, prb->dropped.load());
  return 0;
}

// The configuration text is not read. It only ensures that a card started with no rings gets a00.
FB_EXPORT int FBConfigureCard(FBCard card, const char *configuration) {
  Card *c = card_of(card);
  if (!c || !configuration) return -1;
  std::lock_guard<std::mutex> g(sys().engine->mu);
  if (c->prbs.empty()) sys().add_prb(*c, 0);
  return 0;
}

FB_EXPORT FBFilter FBCreateFilter(const char *expression) {
  if (!expression) return nullptr;
  std::string why;
  auto expr = standin::fb_parse_filter(expression, &why);
  if (!expr) {
    report(3, EINVAL, "filter \"%s\": %s", expression, why.c_str());
    return nullptr;
  }
  auto *f = new fb_filter;
  f->expr = std::move(expr);
  return f;
}

// Replaces any filter already connected, and takes effect on the next frame delivered.
FB_EXPORT int FBConnectFilterPRB(FBFilter filter, FBPrb prb) {
  if (!filter || !prb) return -1;
  std::lock_guard<std::mutex> g(sys().engine->mu);
  prb->filter = filter;
  return 0;
}

// Detaches the filter from every ring under the engine lock before freeing it, so the producer
// never matches a freed expression.
FB_EXPORT int FBDeleteFilter(FBFilter filter) {
  if (!filter) return -1;
  System &s = sys();
  {
    std::unique_lock<std::mutex> g;
    if (s.ok) g = std::unique_lock<std::mutex>(s.engine->mu);
    for (auto &c : s.cards)
      for (auto &p : c->prbs)
        if (p->filter == filter) p->filter = nullptr;
  }
  delete filter;
  return 0;
}

FB_EXPORT int FBGetCardList(const void **list) {
  System &s = sys();
  if (!list) return -1;
  *list = s.list.empty() ? nullptr : s.list.data();
  return s.ok ? (int)s.cards.size() : 0;
}

FB_EXPORT int FBGetCardPRBList(FBCard card, const uint8_t **ids) {
  Card *c = card_of(card);
  if (!c || !ids) return -1;
  *ids = c->ids.empty() ? nullptr : c->ids.data();
  return (int)c->ids.size();
}

FB_EXPORT int FBGetPRBInfoById(FBCard card, int id, void *info) {
  Card *c = card_of(card);
  if (!c) return -1;
  for (auto &p : c->prbs)
    if (p->id == id) return FBGetPRBInfoByHandle(p.get(), info);
  return -1;
}

FB_EXPORT int FBGetCardInfo(const char *name, void *info) {
  Card *c = find_card(name);
  if (!c || !info) return -1;
  auto *b = static_cast<uint8_t *>(info);
  memset(b, 0, FB_CARD_INFO_SIZE);
  put64(b + FB_CARD_INFO_SERIAL, (uint64_t)(uintptr_t)c->serial.c_str());
  return 0;
}

FB_EXPORT int FBGetCardClockStatus(FBCard card, void *status) {
  if (!card || !status) return -1;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  auto *b = static_cast<uint8_t *>(status);
  memset(b, 0, FB_CLOCK_STATUS_SIZE);
  put32(b + FB_CLOCK_SEC, (uint32_t)now.tv_sec);
  put32(b + FB_CLOCK_NSEC, (uint32_t)now.tv_nsec);
  return 0;
}

FB_EXPORT int FBPushErrorHandler(FBErrorHandler handler, int) {
  std::lock_guard<std::mutex> g(g_handler_mu);
  g_handler = handler;
  return 0;
}

FB_EXPORT int FBCheckFPGAPanicRegister(FBCard card) { return card ? 0 : -1; }

// Reports the first port's speed as a code, or 0 for a speed not in the table; file ports claim
// 10000 and so give 2.
FB_EXPORT int FBGetCardLinkSpeed(FBCard card, void *speed, int *count) {
  Card *c = card_of(card);
  if (!c || !speed) return -1;
  static const struct {
    uint32_t mbps, code;
  } codes[] = {{1000, 1}, {10000, 2}, {25000, 3}, {40000, 4}, {100000, 5}, {10, 6}, {100, 7}};
  uint32_t mbps = sys().ports[c->ports[0]]->speed_mbps(), code = 0;
  for (const auto &k : codes)
    if (k.mbps == mbps) code = k.code;
  put32(static_cast<uint8_t *>(speed), code);
  if (count) *count = (int)c->ports.size();
  return 0;
}

// Fills at most *count addresses and writes back how many were filled.
FB_EXPORT int FBGetCardPortMacAddresses(FBCard card, uint8_t (*macs)[6], int *count) {
  Card *c = card_of(card);
  if (!c || !macs || !count) return -1;
  int n = 0;
  for (int i = 0; i < *count && i < (int)c->ports.size(); i++, n++) sys().ports[c->ports[i]]->mac(macs[i]);
  *count = n;
  return 0;
}

FB_EXPORT FBTxContext FBTxContextAllocate(FBCard card) {
  Card *c = card_of(card);
  if (!c) return nullptr;
  auto *ctx = new fb_tx_context;
  ctx->card = c;
  ctx->queue.reserve(kTxQueue);
  return ctx;
}

// Reserving FIFO entries needs no work because the queue grows as sends arrive.
FB_EXPORT int FBTxContextReserveFifoEntries(FBTxContext ctx, int entries) { return ctx && entries > 0 ? 0 : -1; }

// Anything still queued is sent before the context is freed.
FB_EXPORT int FBTxContextDeallocate(FBTxContext ctx) {
  if (!ctx) return -1;
  {
    std::lock_guard<std::mutex> g(ctx->mu);
    flush_locked(ctx);
  }
  delete ctx;
  return 0;
}

FB_EXPORT FBTxChannel FBTxChannelAllocate(FBCard card) {
  Card *c = card_of(card);
  if (!c) return nullptr;
  auto *ch = new fb_tx_channel;
  ch->card = c;
  return ch;
}

// The port is an index among the card's ports, not the system's.
FB_EXPORT int FBTxChannelSetPhysicalPort(FBTxChannel ch, int port) {
  if (!ch || port < 0 || port >= (int)ch->card->ports.size()) {
    report(3, EINVAL, "no port %d to transmit on", port);
    return -1;
  }
  ch->port = port;
  return 0;
}

FB_EXPORT int FBTxChannelDeallocate(FBTxChannel ch) {
  delete ch;
  return 0;
}

FB_EXPORT FBTxArea FBTxAreaAllocate(FBCard card, uint32_t size, void **address) {
  Card *c = card_of(card);
  if (!c || !address || size == 0) return nullptr;
  auto *a = new (std::nothrow) fb_tx_area;
  if (!a) return nullptr;
  a->card = c;
  a->mem.assign(size, 0);
  *address = a->mem.data();
  return a;
}

FB_EXPORT int FBTxAreaDeallocate(FBTxArea area) {
  delete area;
  return 0;
}

// Sequence numbers start at 1 and rise by one per queued frame. A full queue is flushed before the
// new frame is queued, so the 16385th frame triggers sending of the first 16384.
FB_EXPORT int FBTxChannelSendFromTxArea(FBTxContext ctx, FBTxChannel ch, FBTxArea area, uint32_t offset,
                                        uint16_t length, uint64_t *sequence) {
  if (!ctx || !ch || !area || !sequence) return -1;
  if ((uint64_t)offset + length > area->mem.size()) {
    report(3, EINVAL, "packet of %u bytes at %u lies outside its transmit area", length, offset);
    return -1;
  }
  const int port = ch->card->ports[ch->port];
  if (sys().ports[port]->is_file()) {
    report(3, EOPNOTSUPP, "port %d (%s) cannot transmit", ch->port, sys().ports[port]->source().c_str());
    return -1;
  }
  std::lock_guard<std::mutex> g(ctx->mu);
  if (ctx->queue.size() >= kTxQueue) flush_locked(ctx);  // the card's FIFO is full: it sends on its own
  ctx->queue.push_back({area, offset, length, port});
  *sequence = ++ctx->next_seq;
  return 0;
}

FB_EXPORT int FBTxChannelFlush(FBTxContext ctx) {
  if (!ctx) return -1;
  std::lock_guard<std::mutex> g(ctx->mu);
  flush_locked(ctx);
  return 0;
}

// A sequence counts as reached once a flush has passed it, whether or not its send succeeded.
FB_EXPORT int FBTxHasReachedSeqNum(FBTxContext ctx, uint64_t sequence) {
  return ctx && ctx->sent_seq.load(std::memory_order_acquire) >= sequence ? 1 : 0;
}
