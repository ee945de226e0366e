// The "fbcard" capture module: one ring buffer of a Fiberblaze card, in
// packet mode or in chunk mode (whole buffers of pcap records), the card's
// transmit channel, card filters made from filter expressions, and the
// card's clock, link speed and counters. Every card call goes through the
// Fiberblaze library, bound by name at run time (fbcard_lib.h).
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

#include "fbcard_lib.h"
#include "kring_sys.h"
#include "orbix_internal.h"
#include "orbix_modules.h"
#include "tressel.h"
#include "vendor_internal.h"

namespace {

// Every library function the module calls, as one X-macro list. It is expanded twice: once to
// declare the FbApi fields and once to build the name table in bind_library, so a name added here
// gets both its pointer and its lookup entry.
#define FB_SYMBOLS(X)                                                                                        \
  X(FBOpenCard) X(FBAcquirePRBByName) X(FBCloseCard) X(FBGetPRBInfoByHandle) X(FBSetPRBPacketFormat)        \
  X(FBSetPRBTimestampFormat) X(FBStartPRBCapture) X(FBGetPacketFromPRB) X(FBReleasePacketMemory)            \
  X(FBStopPRBCapture) X(FBReleasePRB) X(FBConfigureCard) X(FBSetPRBSlicing) X(FBTxAreaAllocate)              \
  X(FBTxChannelSendFromTxArea) X(FBTxChannelFlush) X(FBTxAreaDeallocate) X(FBTxChannelDeallocate)            \
  X(FBTxContextDeallocate) X(FBTxContextAllocate) X(FBTxContextReserveFifoEntries) X(FBTxChannelAllocate)    \
  X(FBTxChannelSetPhysicalPort) X(FBGetCardInfo) X(FBTxHasReachedSeqNum) X(FBSetBulkPackingExt)              \
  X(FBCreateFilter) X(FBConnectFilterPRB) X(FBDeleteFilter) X(FBGetCardList) X(FBGetCardPRBList)             \
  X(FBGetPRBInfoById) X(FBGetCardClockStatus) X(FBGetPRBState) X(FBPushErrorHandler)                         \
  X(FBCheckFPGAPanicRegister) X(FBGetNextPacketFromPRB) X(FBGetCardLinkSpeed) X(FBGetCardPortMacAddresses)

// One pointer per listed function, typed from the library header's own declaration through
// decltype, so a call through it is checked against that prototype. Each pointer is null until
// bound.
struct FbApi {
#define FB_FIELD(name) decltype(&::name) name = nullptr;
  FB_SYMBOLS(FB_FIELD)
#undef FB_FIELD
};

// The single binding shared by every fbcard ring of the process, filled once by bind_library.
FbApi fb;
// Written only under bind_once's mutex. Once it is nonzero, later callers get the same outcome
// without loading again, so a missing name keeps the module unavailable for the rest of the
// process.
std::atomic<int> g_bound{0};  // 0 not tried, 1 bound, -2 a name missing

// Rebuilds the null-terminated name/address table on each call, but bind_once loads the library
// only the first time. Returns 1 when every listed name resolved.
int bind_library() {
  orbix_symbol table[] = {
#define FB_ENTRY(name) {#name, (void **)&fb.name},
      FB_SYMBOLS(FB_ENTRY)
#undef FB_ENTRY
      {nullptr, nullptr}};
  return vendor::bind_once(&g_bound, FB_LIBRARY_PATH, table);
}

// Number of card transmit areas that fb_send rotates through as a ring, between the reclaimed and
// current indices of FbState.
constexpr uint32_t kAreas = 4;
// fb_send flushes the channel by itself after this many sends without a flush.
constexpr uint32_t kFlushEvery = 0x2000;
// Longest ring buffer name that parse_name accepts. prb_name and parse_name's char[96] parameter
// both hold this plus the terminator.
constexpr uint32_t kMaxName = 95;
// How long close waits for the card to report the last packet sent.
constexpr int kCloseWaitMs = 2000;

// One card transmit area. used counts the bytes written since fb_send last took the area for
// filling; last_seq is the library's sequence number for the last frame sent from it, which
// fb_send polls before the area counts as reclaimed.
struct TxArea {
  FBTxArea handle;
  void *address;
  uint32_t used;
  uint64_t last_seq;
};

// What fb_recv_chunk copies into the caller's info buffer, which must hold sizeof(ChunkInfo): the
// chunk's data length, and a second field that fb_recv_chunk always sets to 1.
struct ChunkInfo {
  uint32_t length;
  uint32_t ts_resolution;
};

// The ring's private state. Receive and send touch disjoint fields, so one
// thread may receive while another sends.
struct FbState {
  // Card number parsed from the device name. It names the card "fbcard<N>" for FBOpenCard and is
  // reported as if_index in every packet header.
  int card_no;
  FBCard card;
  // Acquired by name at the first enable that is not send-only; null before that, which makes the
  // receive operations return ORBIX_ERR_NOT_ENABLED.
  FBPrb prb;
  char prb_name[kMaxName + 1];
  uint8_t prb_info[FB_PRB_INFO_SIZE];
  // Trailing decimal digits of the ring name. Only ring 0 adds card drop reports to
  // reported_drops.
  uint32_t ring_id;
  // Packets handed out by fb_recv. In chunk mode it is every packet a chunk header announces, less
  // those drop_rest_of_chunk moves to drops.
  uint64_t received;
  // Added to the ring buffer's own drop counter by fb_stats.
  uint64_t reported_drops;
  const uint8_t *held;  // released on the next receive or at close
  FBFilter filter;
  // Set only after FBStartPRBCapture succeeds, so enable starts capture once and release stops
  // only a started capture.
  bool capturing;
  // Chunk walk.
  bool in_chunk;
  // Start of the current chunk's pcap records, just past the chunk header. It points into the held
  // record and stays valid only while that record is held.
  const uint8_t *chunk;
  ChunkInfo chunk_info;
  // Byte offset of the next pcap record within chunk, advanced by orbix_mod_pcap_record.
  uint32_t offset;
  uint32_t chunk_left;  // packets of the chunk not handed out yet
  // Transmit.
  uint32_t tx_port;
  uint64_t since_flush;
  // Sequence number of the most recent successful send. release waits for it; 0 means nothing was
  // sent, and the wait is skipped.
  uint64_t last_seq;
  FBTxContext ctx;
  FBTxChannel channel;
  // Indices into areas. reclaimed is the last area known to be sent, current is the area being
  // filled or the next to fill.
  uint32_t reclaimed, current;
  // The area that receives the next frame, or null when fb_send has to pick one first.
  TxArea *filling;
  TxArea areas[kAreas];
};

// Null after release, which every operation checks before touching the state.
FbState *state_of(orbix_ring *r) { return static_cast<FbState *>(r->module_private); }

using vendor::rd16;
using vendor::rd32;
using vendor::rd64;

// Sets errno to EINVAL before perror, so every line printed ends with that error's text whatever
// errno held before.
void sys_error(const char *text) {
  errno = EINVAL;
  perror(text);
}

// Installed by orbix_mod_fbcard_open. Levels 0 to 4 get a name and any other level prints
// "Unknown"; a null text prints as empty. It always returns 0.
int fb_error_handler(int level, int code, const char *text) {
  static const char *const names[] = {"No error", "Informational", "Warning", "Error", "Fatal error"};
  const char *name = level >= 0 && level <= 4 ? names[level] : "Unknown";
  fprintf(stderr, "[FB] %s %d: %s\n", name, code, text ? text : "");
  return 0;
}

bool send_only(orbix_ring *r) { return r->socket_mode == ORBIX_SEND_ONLY; }
bool recv_only(orbix_ring *r) { return r->socket_mode == ORBIX_RECV_ONLY; }

// Each step checks its own handle, so the same code serves a failed open at any point and a normal
// close. Order matters: the filter goes before the ring, the held record is returned before
// capture stops, and transmit is flushed and awaited before its areas are freed.
void release(orbix_ring *r) {
  FbState *s = state_of(r);
  if (!s) return;
  // What was set up is released by what exists, not by the socket mode,
  // which may have changed after a filter was set.
  if (s->filter) fb.FBDeleteFilter(s->filter);
  if (s->held && s->prb) fb.FBReleasePacketMemory(s->prb, s->held);
  if (s->prb && s->capturing) fb.FBStopPRBCapture(s->prb);
  s->filter = nullptr;
  s->held = nullptr;
  if (s->ctx) {
    // Pushes anything still queued in the context to the card, so the wait below can see the last
    // sequence number reached.
    fb.FBTxChannelFlush(s->ctx);
    // Areas may be freed only once the card has sent what they hold; a card
    // that never reports it must not hang the caller.
    if (s->last_seq) {
      // Counts 1 ms sleeps, so the wait lasts about kCloseWaitMs milliseconds plus the time spent
      // in the polls.
      int waited = 0;
      while (!fb.FBTxHasReachedSeqNum(s->ctx, s->last_seq)) {
        if (waited >= kCloseWaitMs) {
          fprintf(stderr, "[FB] Transmit not confirmed after %d ms: closing anyway\n", kCloseWaitMs);
          break;
        }
        usleep(1000);
        waited++;
      }
    }
  }
  // Channel, context and areas go before the ring buffer and the card they were allocated from;
  // the card is closed last.
  if (s->channel) fb.FBTxChannelDeallocate(s->channel);
  if (s->ctx) fb.FBTxContextDeallocate(s->ctx);
  for (TxArea &a : s->areas)
    if (a.handle) fb.FBTxAreaDeallocate(a.handle);
  if (s->prb) fb.FBReleasePRB(s->prb);
  if (s->card) fb.FBCloseCard(s->card);
  // module_private is cleared, so any later operation on the ring finds no state and returns
  // early.
  free(s);
  r->module_private = nullptr;
}

// ---- operation slots ----

void fb_close(orbix_ring *r) {
  // Module state first, then the kernel ring socket. Resetting fd to -1 means a second close finds
  // nothing left to release.
  release(r);
  if (r->fd >= 0) orbix_kr_close(r->fd);
  r->fd = -1;
}

// recv is the module's own count. drop is the ring buffer's drop counter plus reported_drops; the
// state record stays zeroed when there is no ring buffer. Each call also reads the card's FPGA
// panic register, which is only printed.
int fb_stats(orbix_ring *r, orbix_stat *st) {
  FbState *s = state_of(r);
  if (!s || !st) return ORBIX_ERR_ARG;
  uint8_t rec[FB_PRB_STATE_SIZE] = {};
  if (s->prb) fb.FBGetPRBState(s->prb, rec);
  st->recv = s->received;
  st->drop = rd64(rec + FB_PRB_STATE_DROPS) + s->reported_drops;
  if (s->card) {
    int panic = fb.FBCheckFPGAPanicRegister(s->card);
    if (panic > 0) fprintf(stderr, "[FB] FPGA panic detected! (%d)\n", panic);
  }
  return 0;
}

// A record flagged as a drop report or as carrying no packet has no packet data to hand out.
bool is_empty_record(const uint8_t *rec) {
  return (rd16(rec + FB_REC_FLAGS) & (FB_FLAG_DROP_REPORT | FB_FLAG_NO_PACKET)) != 0;
}

// The drop count field of the record is added only when the drop-report flag is set.
void count_drop_report(FbState *s, const uint8_t *rec) {
  // Drop reports concern the whole card: only ring 0 counts them, so that
  // rings sharing a card do not count one loss several times.
  if ((rd16(rec + FB_REC_FLAGS) & FB_FLAG_DROP_REPORT) && s->ring_id == 0) s->reported_drops += rd32(rec + FB_REC_DROPS);
}

// Releases the held record and fetches the next one (null when none).
const uint8_t *next_record(FbState *s) {
  if (s->held) {
    fb.FBReleasePacketMemory(s->prb, s->held);
    s->held = nullptr;
  }
  const void *rec = nullptr;
  if (fb.FBGetNextPacketFromPRB(s->prb, &rec) != 0) return nullptr;
  return static_cast<const uint8_t *>(rec);
}

// A wait interrupted by the ring's break flag.
bool broken(orbix_ring *r) {
  // The flag is cleared so that one break ends one wait. EINTR tells the caller why nothing was
  // returned.
  if (!r->break_recv) return false;
  r->break_recv = 0;
  errno = EINTR;
  return true;
}

// The next record that carries data, or null when there is none (yet, or
// the break flag stopped the wait). Drop reports and empty records are
// held and counted; after one a packet-mode wait sleeps as after no record,
// a chunk-mode wait fetches again at once.
const uint8_t *next_data_record(orbix_ring *r, FbState *s, uint8_t wait, bool chunk) {
  for (;;) {
    const uint8_t *rec = next_record(s);
    const bool empty = rec && is_empty_record(rec);
    if (empty) {
      // The empty record becomes the held one, so the next fetch returns it to the card.
      s->held = rec;
      count_drop_report(s, rec);
    }
    if (rec && !empty) return rec;
    // With wait 0, a single fetch that yields no data returns null.
    if (!wait || broken(r)) return nullptr;
    // After no record, a packet-mode wait sleeps 1 ms and a chunk-mode wait 100 µs. After an empty
    // record in chunk mode it fetches again at once.
    if (!empty || !chunk) usleep(chunk ? 100 : 1000);
  }
}

// buf_len 0 is zero-copy: *buf points into the held record, valid until the next receive or close,
// and the packet is not parsed. Otherwise caplen is bounded by the wire length, the ring's caplen
// and buf_len, and the copy is parsed. Example: sec 5, nsec 1234567 gives tv_usec 1234 and
// timestamp_ns 5001234567. Returns 1 for a packet and 0 for none.
int fb_recv(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait) {
  FbState *s = state_of(r);
  if (!s || !s->prb) return ORBIX_ERR_NOT_ENABLED;
  const uint8_t *rec = next_data_record(r, s, wait, false);
  if (!rec) return 0;
  s->received++;
  // The card gives the wire length in 16 bits, so hdr->len never exceeds 65535 here.
  const uint32_t wire = rd16(rec + FB_REC_WIRE_LEN);
  uint32_t caplen = wire < r->caplen ? wire : r->caplen;
  const u_char *data = rec + FB_PKT_HEADER_LEN;
  if (buf_len == 0) {
    *buf = const_cast<u_char *>(data);
    hdr->extended_hdr.parsed_pkt.l3_offset = 0;
  } else {
    if (buf_len < caplen) caplen = buf_len;
    memcpy(*buf, data, caplen);
  }
  const uint32_t sec = rd32(rec + FB_REC_SEC), nsec = rd32(rec + FB_REC_NSEC);
  hdr->ts.tv_sec = sec;
  hdr->ts.tv_usec = nsec / 1000;
  hdr->caplen = caplen;
  hdr->len = wire;
  hdr->extended_hdr.timestamp_ns = (uint64_t)sec * 1000000000ull + nsec;
  hdr->extended_hdr.rx_direction = 1;
  hdr->extended_hdr.if_index = s->card_no;
  hdr->extended_hdr.pkt_hash = 0;
  if (buf_len != 0) {
    memset(&hdr->extended_hdr.parsed_pkt, 0, sizeof hdr->extended_hdr.parsed_pkt);
    orbix_parse_pkt(*buf, hdr, 4, 0, 0);
  }
  s->held = rec;
  return 1;
}

// Hands out one whole chunk. The packet count in its header is added to received at once, the
// chunk pointer skips a header whose length orbix_mod_fbcard_chunk_header_len derives from the
// record's flags, and the record stays held until the next receive or close.
int fb_recv_chunk(orbix_ring *r, void **chunk, void *info, uint8_t wait) {
  FbState *s = state_of(r);
  if (!s || !s->prb) return ORBIX_ERR_NOT_ENABLED;
  if (!chunk || !info) return ORBIX_ERR_ARG;
  const uint8_t *rec = next_data_record(r, s, wait, true);
  if (!rec) return 0;
  s->received += rd32(rec + FB_CHUNK_PACKETS);
  *chunk = const_cast<uint8_t *>(rec + orbix_mod_fbcard_chunk_header_len(rec));
  ChunkInfo ci = {rd32(rec + FB_CHUNK_DATA_LEN), 1};
  memcpy(info, &ci, sizeof ci);
  s->held = rec;
  return 1;
}

// Packets of the current chunk that can no longer be handed out: counted
// as dropped rather than received.
void drop_rest_of_chunk(FbState *s) {
  // received is clamped at zero. Example: received 3 and chunk_left 5 leave received 0 and add 5
  // to reported_drops.
  s->received -= s->chunk_left < s->received ? s->chunk_left : s->received;
  s->reported_drops += s->chunk_left;
  s->chunk_left = 0;
  s->in_chunk = false;
}

// Hands out the pcap records of chunks one per call. Without a current chunk it fetches one
// through fb_recv_chunk and loops. Each record has a 16-byte header (seconds at 0, nanoseconds at
// 4, caplen at 8, wire length at 12) followed by caplen bytes. A zero-copy pointer stays valid
// while the chunk record is held, that is until the call that fetches the next chunk.
int fb_recv_in_chunk(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait) {
  FbState *s = state_of(r);
  if (!s || !s->prb) return ORBIX_ERR_NOT_ENABLED;
  for (;;) {
    if (!s->in_chunk) {
      void *chunk = nullptr;
      ChunkInfo ci = {0, 0};
      int rc = fb_recv_chunk(r, &chunk, &ci, wait);
      if (rc <= 0) return rc;
      s->chunk = static_cast<const uint8_t *>(chunk);
      s->chunk_info = ci;
      // s->held is the chunk record fb_recv_chunk has just held, so the packet count is read from
      // its header.
      s->chunk_left = rd32(s->held + FB_CHUNK_PACKETS);
      s->offset = 0;
      // A chunk with no data bytes hands out nothing: all the packets its header announced become
      // drops.
      s->in_chunk = ci.length > 0;
      if (!s->in_chunk) drop_rest_of_chunk(s);
      continue;
    }
    // The card's lengths are checked against the chunk before use: a record
    // that does not fit ends the walk.
    uint32_t caplen = 0;
    const uint8_t *rec = orbix_mod_pcap_record(s->chunk, s->chunk_info.length, &s->offset, &caplen);
    if (!rec) {
      drop_rest_of_chunk(s);
      continue;
    }
    const uint32_t sec = rd32(rec), nsec = rd32(rec + 4), wire = rd32(rec + 12);
    hdr->ts.tv_sec = sec;
    hdr->ts.tv_usec = nsec / 1000;
    hdr->extended_hdr.timestamp_ns = (uint64_t)sec * 1000000000ull + nsec;
    // The reported length is never shorter than the captured one, even when the record's wire
    // field is.
    hdr->len = wire >= caplen ? wire : caplen;
    hdr->extended_hdr.rx_direction = 1;
    hdr->extended_hdr.if_index = s->card_no;
    hdr->extended_hdr.pkt_hash = 0;
    hdr->extended_hdr.parsed_pkt.l3_offset = 0;
    // chunk_left never goes below zero, even if the chunk holds more records than its header
    // announced.
    if (s->chunk_left) s->chunk_left--;
    if (buf_len == 0) {
      *buf = const_cast<u_char *>(rec + 16);
    } else {
      if (buf_len < caplen) caplen = buf_len;
      memcpy(*buf, rec + 16, caplen);
    }
    hdr->caplen = caplen;
    // At the end of the chunk, any packets the header announced but the walk did not find are
    // counted as drops.
    if (s->offset >= s->chunk_info.length) {
      s->in_chunk = false;
      if (s->chunk_left) drop_rest_of_chunk(s);
    }
    return 1;
  }
}

// Always reports readiness; the waiting happens in the receive operations.
int fb_poll(orbix_ring *, u_int) { return 1; }

// Unless send-only: acquires the ring buffer once, sets bulk (chunk) format when flag_bit11 is
// set, matching the receive operation chosen at open, or packet format otherwise, connects a
// filter set before enable, and starts capture once. Recv-only returns there. The transmit side
// allocates context and channel once and areas on every call. Returns -1 for the ring or start, -2
// for context or areas, -3 for channel or bulk packing, -4 for filter connect.
int fb_enable(orbix_ring *r) {
  FbState *s = state_of(r);
  if (!s) return -1;
  if (!send_only(r)) {
    if (!s->prb) {
      s->prb = fb.FBAcquirePRBByName(s->card, s->prb_name, 0, 0);
      if (!s->prb) {
        fprintf(stderr, "[FB] Unable to open packet ring buffer %s [%s]\n", s->prb_name, r->device_name);
        return -1;
      }
    }
    fb.FBGetPRBInfoByHandle(s->prb, s->prb_info);
    if (r->flag_bit11) {
      fb.FBSetPRBPacketFormat(s->prb, FB_FORMAT_BULK);
      fb.FBSetPRBTimestampFormat(s->prb, FB_TS_FORMAT_NS);
      // A failure here returns before capture starts; the ring buffer stays acquired for release.
      if (fb.FBSetBulkPackingExt(s->prb, 1, 6, 0, 0, 3) != 0) return -3;
    } else {
      fb.FBSetPRBPacketFormat(s->prb, FB_FORMAT_PACKET);
      fb.FBSetPRBTimestampFormat(s->prb, FB_TS_FORMAT_NS);
    }
    if (s->filter && fb.FBConnectFilterPRB(s->filter, s->prb) != 0) return -4;
    if (!s->capturing) {
      if (fb.FBStartPRBCapture(s->prb) != 0) {
        fprintf(stderr, "[FB] Unable to start capture on ring buffer %s\n", s->prb_name);
        return -1;
      }
      s->capturing = true;
    }
    if (recv_only(r)) return 0;
  }
  if (!s->ctx) {
    s->ctx = fb.FBTxContextAllocate(s->card);
    if (!s->ctx) return -2;
    fb.FBTxContextReserveFifoEntries(s->ctx, 8);
  }
  if (!s->channel) {
    s->channel = fb.FBTxChannelAllocate(s->card);
    if (!s->channel) return -3;
    fb.FBTxChannelSetPhysicalPort(s->channel, (int)s->tx_port);
  }
  // Areas from an earlier enable are freed before new ones are allocated. The indices restart with
  // current 0 and reclaimed kAreas-1, so the ring begins with nothing in flight.
  for (TxArea &a : s->areas)
    if (a.handle) fb.FBTxAreaDeallocate(a.handle);
  memset(s->areas, 0, sizeof s->areas);
  s->current = 0;
  s->reclaimed = kAreas - 1;
  s->filling = nullptr;
  for (uint32_t i = 0; i < kAreas; i++) {
    s->areas[i].handle = fb.FBTxAreaAllocate(s->card, FB_TX_AREA_BYTES, &s->areas[i].address);
    // On a partial failure the areas already allocated stay in areas, where release frees them.
    if (!s->areas[i].handle || !s->areas[i].address) {
      fprintf(stderr, "TX buffers allocation failure (%u allocated successfully)\n", i);
      return -2;
    }
  }
  return 0;
}

// This module has no interface index: it reports -1 and still succeeds.
int fb_get_ifindex(orbix_ring *, int *if_index) {
  if (if_index) *if_index = -1;
  return 0;
}

// No address is provided: the buffer is left untouched and 0 is returned.
int fb_get_address(orbix_ring *, u_char *) { return 0; }

// Copies the frame into the area being filled and sends it from there. It returns the length, or
// -1 when no area is free, with errno untouched except for an oversized frame.
int fb_send(orbix_ring *r, const char *data, u_int length, uint8_t flush) {
  FbState *s = state_of(r);
  if (!s || !s->ctx || !data) return -1;
  // The card takes lengths of 16 bits: a longer frame would leave cut.
  if (length > 0xFFFF) {
    errno = EMSGSIZE;
    return -1;
  }
  // w is the last area known to be sent, cur the area being filled.
  uint32_t &w = s->reclaimed, &cur = s->current;
  // Moves reclaimed forward over each area after it whose last frame the card reports sent,
  // stopping before current.
  while ((w + 1) % kAreas != cur && fb.FBTxHasReachedSeqNum(s->ctx, s->areas[(w + 1) % kAreas].last_seq))
    w = (w + 1) % kAreas;
  if (!s->filling) {
    // current may not be taken when the area after it is the reclaimed one.
    if ((cur + 1) % kAreas == w) return -1;
    s->filling = &s->areas[cur];
    s->filling->used = 0;
  }
  // When the frame does not fit, filling moves to the next area. Example from the start with 4
  // areas: reclaimed is 3, so areas 0 and 1 fill; moving on to 2 leaves current at 2, but (2+1)%4
  // equals 3, so -1 is returned. A later call reclaims 0 and 1 once their last sequence numbers
  // are reached, and then fills 2.
  if (FB_TX_AREA_BYTES - s->filling->used < length) {
    if ((cur + 1) % kAreas == w) {
      s->filling = nullptr;
      return -1;
    }
    cur = (cur + 1) % kAreas;
    if ((cur + 1) % kAreas == w) {
      s->filling = nullptr;
      return -1;
    }
    s->filling = &s->areas[cur];
    s->filling->used = 0;
  }
  TxArea *a = s->filling;
  // On a failed send, used is not advanced, so the next frame overwrites the same bytes.
  memcpy(static_cast<uint8_t *>(a->address) + a->used, data, length);
  if (fb.FBTxChannelSendFromTxArea(s->ctx, s->channel, a->handle, a->used, (uint16_t)length, &a->last_seq) != 0)
    return -1;
  a->used += length;
  // Kept for release, which waits for this sequence number before freeing the areas.
  s->last_seq = a->last_seq;
  s->since_flush++;
  if (flush || s->since_flush >= kFlushEvery) {
    fb.FBTxChannelFlush(s->ctx);
    s->since_flush = 0;
  }
  return (int)length;
}

// Restarts the count for the automatic flush of fb_send.
int fb_flush_tx(orbix_ring *r) {
  FbState *s = state_of(r);
  if (!s || !s->ctx) return -1;
  fb.FBTxChannelFlush(s->ctx);
  s->since_flush = 0;
  return 0;
}

// The record's first 32-bit word is preset to 5 and read back after the call, so a call that
// leaves it untouched yields orbix_mod_fbcard_speed_of_code(5). The count the library returns is
// not used.
uint32_t fb_get_speed(orbix_ring *r) {
  FbState *s = state_of(r);
  if (!s) return 0;
  uint8_t rec[FB_LINK_SPEED_SIZE] = {};
  uint32_t preset = 5;
  memcpy(rec, &preset, 4);
  int count = 0;
  fb.FBGetCardLinkSpeed(s->card, rec, &count);
  return orbix_mod_fbcard_speed_of_code(rd32(rec));
}

// Makes `filter` the ring's card filter: on a ring that already captures it
// is connected at once (the card's old filter goes only once the new one
// is in place); the previous handle is deleted.
int install_filter(FbState *s, FBFilter filter) {
  // On a connect failure the new handle is deleted and the old filter stays in force. On a ring
  // that does not capture yet, the handle is only stored, and fb_enable connects it.
  if (s->capturing && fb.FBConnectFilterPRB(filter, s->prb) != 0) {
    fb.FBDeleteFilter(filter);
    return -4;
  }
  if (s->filter) fb.FBDeleteFilter(s->filter);
  s->filter = filter;
  return 0;
}

// The expression goes to software filtering: a card filter left in place
// would keep filtering under it. It is removed only when the core will be
// able to install its own filter, which it compiles with libpcap.
int to_software(orbix_ring *r, const char *text) {
  FbState *s = state_of(r);
  if (s->filter) {
    struct bpf_program prog;
    // When the expression does not compile, the card filter stays in place, since the core will
    // not have a filter of its own.
    if (orbix_compile_bpf(text, r->caplen, &prog) != 0) return -1;
    orbix_free_bpf(&prog);
    fb.FBDeleteFilter(s->filter);
    s->filter = nullptr;
  }
  // Always -1, so the caller falls back to software filtering either way.
  return -1;
}

// Three paths. A "fbcard:" prefix passes the rest verbatim to the library. Any other text is
// parsed by tressel; text that does not parse, breaks the hardware constraints or renders to
// nothing goes to software (-1). Rule generation failing gives -3, and a card refusing the
// rendered text gives -4. Returns 0 once a card filter is installed.
int fb_set_bpf(orbix_ring *r, const char *text) {
  FbState *s = state_of(r);
  if (!s || send_only(r) || !text) return -1;
  if (strncmp(text, "fbcard:", 7) == 0) {
    FBFilter f = fb.FBCreateFilter(text + 7);
    if (!f) return -2;
    return install_filter(s, f);
  }
  tressel_tree *tree = tressel_parse(text, nullptr);
  if (!tree) return to_software(r, text);
  if (!tressel_check_hw_constraints(tree, 0)) {
    tressel_free(tree);
    return to_software(r, text);
  }
  tressel_rule *rules = tressel_generate_rules(tree);
  if (!rules) {
    tressel_free(tree);
    return -3;
  }
  // The rendered card expression must fit in 1024 bytes including its terminator.
  char expr[1024];
  // A list the card's language cannot say exactly is filtered in software,
  // never loaded in part.
  const char *rendered = tressel_rules_to_fiberblaze(rules, expr, sizeof expr);
  tressel_rules_free(rules);
  tressel_free(tree);
  if (!rendered || !*rendered) return to_software(r, text);
  FBFilter f = fb.FBCreateFilter(expr);
  if (!f) return -4;
  return install_filter(s, f);
}

// Reads seconds and nanoseconds, each 32 bits, from the card's clock status record; any failure of
// the call gives -1.
int fb_get_clock(orbix_ring *r, struct timespec *ts) {
  FbState *s = state_of(r);
  if (!s || !ts) return -1;
  uint8_t rec[FB_CLOCK_STATUS_SIZE] = {};
  if (fb.FBGetCardClockStatus(s->card, rec) != 0) return -1;
  ts->tv_sec = rd32(rec + FB_CLOCK_SEC);
  ts->tv_nsec = rd32(rec + FB_CLOCK_NSEC);
  return 0;
}

// Null becomes an empty string. The caller owns the result, which is null when allocation fails.
char *dup_or_empty(const char *text) { return strdup(text ? text : ""); }

}  // namespace

extern "C" {

// Chunk header length from the record's flags. With the header-kind flag set, bits 5 to 7 of the
// kind byte choose between 24 and 12 bytes. Without it, a 3-bit code taken from the flags indexes
// by_code. Reads only the flags word and the kind byte of the record.
uint32_t orbix_mod_fbcard_chunk_header_len(const uint8_t *rec) {
  const uint16_t flags = rd16(rec + FB_REC_FLAGS);
  if (flags & FB_FLAG_HEADER_KIND) return ((rec[FB_CHUNK_KIND] >> 5) & 7) == 1 ? 24 : 12;
  static const uint8_t by_code[8] = {14, 6, 18, 18, 22, 26, 30, 0};
  return by_code[(flags >> FB_FLAG_HEADER_CODE_SHIFT) & 7];
}

// Codes 1 to 7 index the table. Code 0 and every code above 7 give the same value as code 5.
uint32_t orbix_mod_fbcard_speed_of_code(uint32_t code) {
  static const uint32_t speeds[] = {0, 1000, 10000, 25000, 40000, 100000, 10, 100};
  return code >= 1 && code <= 7 ? speeds[code] : 100000;
}

// Returns the record at *offset and moves *offset past its 16-byte header and caplen data bytes,
// or returns null and leaves both outputs untouched. Example: length 100, offset 0 and caplen 40
// give offset 56; the next record then needs its 16 header bytes and at most 28 data bytes. Each
// success moves at least 16 bytes, so any walk ends.
const uint8_t *orbix_mod_pcap_record(const uint8_t *segment, uint32_t length, uint32_t *offset, uint32_t *caplen) {
  if (*offset > length) return nullptr;
  const uint32_t left = length - *offset;
  const uint8_t *rec = segment + *offset;
  if (left < 16) return nullptr;
  const uint32_t cap = rd32(rec + 8);
  // Comparing against left - 16, never adding 16 to cap, keeps the check free of wraparound for
  // any caplen.
  if (cap > left - 16) return nullptr;
  *caplen = cap;
  *offset += 16 + cap;
  return rec;
}

// Parses "<card>:<name>". The name ends at the first space, tab or newline; an empty name gives -1
// and a name over kMaxName gives -2. ring_id is the name's trailing decimal digits and port its
// leading ones. Examples: "0:a00" gives card 0, ring_id 0, port 0; "1:b12" gives ring_id 12 and
// port 0; "0:3" gives ring_id 3 and port 3.
int orbix_mod_fbcard_parse_name(const char *text, int *card, char name[96], uint32_t *ring_id, uint32_t *port) {
  if (!text) return -1;
  int n = 0;
  // %n is stored only when the colon matched, so n stays 0 for text without a colon after the
  // number.
  if (sscanf(text, "%d:%n", card, &n) != 1 || n == 0) return -1;
  const char *p = text + n;
  while (*p == ' ' || *p == '\t' || *p == '\n') p++;
  size_t len = 0;
  while (p[len] && p[len] != ' ' && p[len] != '\t' && p[len] != '\n') len++;
  if (len == 0) return -1;
  if (len > kMaxName) return -2;
  memcpy(name, p, len);
  name[len] = 0;
  size_t digits = len;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') digits--;
  *ring_id = (uint32_t)strtoul(name + digits, nullptr, 10);
  *port = (uint32_t)strtoul(name, nullptr, 10);
  if (name[0] < '0' || name[0] > '9') *port = 0;
  return 0;
}

// Only 0 and 1 are accepted. The value is set as an option on the kernel ring socket; the mlx
// module uses this operation too.
int orbix_mod_fbcard_set_direction(orbix_ring *r, int direction) {
  if (!r || direction < 0 || direction > 1) return -1;
  if (r->fd < 0) return -1;
  int32_t v = direction;
  return orbix_kr_setsockopt(r->fd, KR_OPT_DIRECTION, &v, sizeof v);
}

// Binds the library, fills the operation slots and opens the kernel ring socket, then the zeroed
// state, so every handle starts null and fb_close can undo any step. The ring buffer is acquired
// only at enable. errno is set after fb_close, so the caller sees the module's reason.
int orbix_mod_fbcard_open(orbix_ring *r) {
  if (bind_library() != 1) {
    errno = ELIBACC;
    return ORBIX_ERR_NO_LIBRARY;
  }
  orbix_ops &o = r->ops;
  o.close = fb_close;
  o.stats = fb_stats;
  // flag_bit11 selects chunk mode: packets are walked out of chunks, and whole chunks are offered
  // as well.
  o.recv = r->flag_bit11 ? fb_recv_in_chunk : fb_recv;
  if (r->flag_bit11) o.recv_chunk = fb_recv_chunk;
  o.poll = fb_poll;
  o.set_direction = orbix_mod_fbcard_set_direction;
  o.enable_ring = fb_enable;
  o.get_bound_device_ifindex = fb_get_ifindex;
  o.get_bound_device_address = fb_get_address;
  o.send = fb_send;
  o.flush_tx_packets = fb_flush_tx;
  o.get_interface_speed = fb_get_speed;
  o.set_bpf_filter = fb_set_bpf;
  o.get_device_clock = fb_get_clock;
  vendor::use_kring_app_slots(o);
  r->poll_duration = ORBIX_DEFAULT_POLL_DURATION_MS;

  r->fd = orbix_kr_socket();
  if (r->fd < 0) return -1;
  auto *s = static_cast<FbState *>(calloc(1, sizeof(FbState)));
  if (!s) {
    fb_close(r);
    errno = ENOMEM;
    return -1;
  }
  r->module_private = s;
  int parsed = orbix_mod_fbcard_parse_name(r->device_name, &s->card_no, s->prb_name, &s->ring_id, &s->tx_port);
  if (parsed == -2) {
    fprintf(stderr, "[FB] Ring buffer name longer than %u characters: %s\n", kMaxName, r->device_name);
    fb_close(r);
    errno = ENAMETOOLONG;
    return -1;
  }
  if (parsed != 0) {
    sys_error("[FB] Invalid card name format.");
    sys_error("[FB] RX Use fbcard:<card_id>:<group name and prb/ring id>. Example: fbcard:0:a00");
    sys_error("[FB] TX Use fbcard:<card_id>:<port id>. Example:  fbcard:0:0");
    fb_close(r);
    errno = EINVAL;
    return -1;
  }
  // Pushed before the card is opened, so the library's messages from FBOpenCard on are printed by
  // fb_error_handler.
  fb.FBPushErrorHandler(fb_error_handler, 0);
  char card_name[32];
  snprintf(card_name, sizeof card_name, "fbcard%d", s->card_no);
  s->card = fb.FBOpenCard(card_name);
  if (!s->card) {
    fprintf(stderr, "[FB] Unable to open card %s\n", card_name);
    fb_close(r);
    errno = ENODEV;
    return -1;
  }
  return 0;
}

// Reports the library's card count, with no card opened; a negative count becomes 0. Two ports are
// reported for each card.
int orbix_mod_fbcard_load(int *cards, int *ports) {
  if (bind_library() != 1) return -1;
  const void *list = nullptr;
  int n = fb.FBGetCardList(&list);
  if (n < 0) n = 0;
  if (cards) *cards = n;
  if (ports) *ports = 2 * n;
  return 0;
}

// One entry per ring buffer of every card that lists and opens. The list entries hold name and
// PCI-address pointers read as 64-bit fields. Entries stay in card and ring order through the tail
// pointer, and each card is closed after its ring buffers are listed.
orbix_if *orbix_mod_fbcard_findalldevs(void) {
  if (bind_library() != 1) return nullptr;
  const void *list = nullptr;
  int cards = fb.FBGetCardList(&list);
  if (cards <= 0 || !list) return nullptr;
  orbix_if *head = nullptr, **tail = &head;
  for (int i = 0; i < cards; i++) {
    const uint8_t *entry = static_cast<const uint8_t *>(list) + (size_t)i * FB_CARD_LIST_ENTRY_SIZE;
    const char *name = (const char *)(uintptr_t)rd64(entry + FB_CARD_LIST_NAME);
    const char *pci = (const char *)(uintptr_t)rd64(entry + FB_CARD_LIST_PCI);
    if (!name) continue;
    FBCard card = fb.FBOpenCard(name);
    if (!card) continue;
    const uint8_t *ids = nullptr;
    int prbs = fb.FBGetCardPRBList(card, &ids);
    // A card that reports no ring buffers is configured with a fixed text and its list is read
    // again.
    if (prbs == 0) {
      fb.FBConfigureCard(card, "Jfn xwv");
      prbs = fb.FBGetCardPRBList(card, &ids);
    }
    uint8_t info[FB_CARD_INFO_SIZE] = {};
    char info_name[32];
    snprintf(info_name, sizeof info_name, "fbcard%d", i);
    // Card information is looked up by "fbcard<i>", where i is the position in the card list.
    fb.FBGetCardInfo(info_name, info);
    const char *serial = (const char *)(uintptr_t)rd64(info + FB_CARD_INFO_SERIAL);
    unsigned dom = 0, bus = 0, dev = 0, fn = 0;
    // Both spellings of a PCI address: "0000:03-00.0" and "0000:03:00.0".
    if (pci && sscanf(pci, "%04X:%02X-%02X.%X", &dom, &bus, &dev, &fn) != 4 &&
        sscanf(pci, "%04X:%02X:%02X.%X", &dom, &bus, &dev, &fn) != 4)
      dom = bus = dev = fn = 0;
    for (int k = 0; k < prbs && ids; k++) {
      uint8_t prb_info[FB_PRB_INFO_SIZE] = {};
      if (fb.FBGetPRBInfoById(card, ids[k], prb_info) != 0) continue;
      char prb_name[FB_PRB_INFO_SIZE];
      // At most sizeof prb_name - 1 bytes of the name field are copied, and the copy is always
      // terminated.
      memcpy(prb_name, prb_info + FB_PRB_INFO_NAME, sizeof prb_name - 1);
      prb_name[sizeof prb_name - 1] = 0;
      char dev_name[128];
      // The card part of the name is the library's card name without its first six characters, or
      // empty when the name is no longer than six.
      snprintf(dev_name, sizeof dev_name, "fbcard:%s:%s", strlen(name) > 6 ? name + 6 : "", prb_name);
      auto *rec = static_cast<orbix_if *>(calloc(1, sizeof(orbix_if)));
      if (!rec) continue;
      rec->name = strdup(dev_name);
      rec->system_name = strdup(dev_name);
      rec->module = strdup("fiberblaze");
      rec->version = strdup("");
      rec->serial = dup_or_empty(serial && *serial ? serial : "");
      rec->pci.domain = dom;
      rec->pci.bus = bus;
      rec->pci.device = dev;
      rec->pci.function = fn;
      rec->if_index = -1;
      rec->up = -1;
      // An entry with any failed copy is freed on its own and skipped; the list built so far is
      // kept.
      if (!rec->name || !rec->system_name || !rec->module || !rec->version || !rec->serial) {
        orbix_freealldevs(rec);
        continue;
      }
      *tail = rec;
      tail = &rec->next;
    }
    fb.FBCloseCard(card);
  }
  return head;
}

}  // extern "C"

// Shared with the other vendor modules (vendor_internal.h).
void vendor::use_kring_app_slots(orbix_ops &o) {
  o.set_socket_mode = orbix_kring_set_socket_mode;
  o.set_application_name = orbix_kring_set_application_name;
  o.set_application_stats = orbix_kring_set_application_stats;
  o.get_stats_file_name = orbix_kring_get_stats_file_name;
}

// Double-checked binding. An acquire load returns an outcome already set; otherwise one mutex,
// shared by every library, serializes loading. The outcome is 1 only when every table entry came
// back non-null, else -2, and the release store publishes the filled pointers to the fast path of
// other threads.
int vendor::bind_once(std::atomic<int> *state, const char *path, orbix_symbol *table) {
  static std::mutex mu;
  int outcome = state->load(std::memory_order_acquire);
  if (outcome) return outcome;
  std::lock_guard<std::mutex> g(mu);
  outcome = state->load(std::memory_order_relaxed);
  if (outcome) return outcome;
  orbix_load_library_symbols(path, table);
  outcome = 1;
  for (orbix_symbol *s = table; s->name; s++)
    if (!*s->ptr) outcome = -2;
  state->store(outcome, std::memory_order_release);
  return outcome;
}
