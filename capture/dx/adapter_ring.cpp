// Adapter rings of the "dx" module ("dx:eth1@3"): the kernel module binds
// an adapter channel to the ring's socket and maps its descriptor rings and
// register window into the process; the ring owns one buffer per descriptor
// (on hugepages, else in kernel buffer chunks) and drives the rings through
// the family's driver operations. Receives hand out a pointer into the
// descriptor's buffer, valid until the next receive (the receive tail lags
// one descriptor behind, so the adapter cannot reuse it before then), or a
// copy.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "drivers/dx_driver.h"
#include "dx_internal.h"
#include "kring_sys.h"
#include "orbix_internal.h"

namespace {

// Option numbers passed to orbix_kr_setsockopt and orbix_kr_getsockopt on the ring's socket. The
// same kOptEnable value is sent by both dx_enable_ring and orbix_mod_enable_ring.
enum { kOptBind = 190, kGetRingDesc = 173, kGetKernelBuffers = 183, kOptDirection = 111, kOptEnable = 106 };
// Page indexes into the socket's mmap space; map_region multiplies them by the system page size.
// With 4096-byte pages the receive ring sits at offset 4096 and kernel chunk k at (100 + k) *
// 4096.
constexpr uint64_t kRxPage = 1, kRegsPage = 2, kTxPage = 3, kChunkPage = 100;

// One kernel-buffer mapping made by allocate_buffers; free_buffers unmaps base for len bytes.
struct Chunk {
  void *base;
  size_t len;
};

// Per-ring record hung off module_private. It owns the descriptor buffer tables, the hugepage file
// or the chunks behind them, and the interface name and channel that release_channel sends back to
// the kernel.
struct AdapterRing {
  orbix_dx_ring_state state;  // first: the drivers find it at module_private
  orbix_dx_driver_ops rx, tx;
  // One entry per descriptor, holding a bus address (phys) and a process address (virt). Both
  // tables are allocated with at least one entry even when rx_n or tx_n is zero.
  orbix_dx_buffer_entry *rx_table, *tx_table;
  uint32_t rx_n, tx_n;
  // Bytes per descriptor buffer, a multiple of 64 fixed on the first enable. dx_send also uses it
  // as the largest packet it accepts.
  uint32_t buffer_size;
  // Non-null only when the hugepage path succeeded; otherwise chunks and chunk_count describe the
  // kernel buffer mappings.
  orbix_dx_hugepage_file *file;
  Chunk *chunks;
  uint32_t chunk_count;
  uint32_t channel;
  // Interface name without the "@channel" suffix. orbix_mod_dx_open_device rejects names of 16
  // characters or more, so the terminator always fits.
  char if_name[16];
  // Set once the ring descriptor is read, and cleared again when receives go through a child ring.
  // orbix_dx_adapter_state hands out state only while this is true.
  bool zero_copy;
  orbix_dx_sampler sampler;
};

AdapterRing *priv(orbix_ring *r) { return (AdapterRing *)r->module_private; }
long page_size() { return sysconf(_SC_PAGESIZE); }

// Sends a bind request for this ring's interface and channel with command set to 1. It is called
// only once the bind at open has gone through: by dx_close, and by open_failed when bound is true.
int release_channel(orbix_ring *r, AdapterRing *a) {
  orbix_dx_bind_request rq = {};
  rq.command = 1;
  memcpy(rq.if_name, a->if_name, sizeof rq.if_name);
  rq.channel = a->channel;
  return orbix_kr_setsockopt(r->fd, kOptBind, &rq, sizeof rq);
}

// Each region is unmapped only if mapped, and the pointers are then nulled, so a second call does
// nothing.
void unmap_regions(AdapterRing *a) {
  orbix_dx_ring_state &s = a->state;
  if (s.rx_ring) orbix_kr_munmap(s.rx_ring, s.rx_ring_len);
  if (s.tx_ring) orbix_kr_munmap(s.tx_ring, s.tx_ring_len);
  if (s.regs) orbix_kr_munmap(s.regs, s.regs_len);
  s.rx_ring = s.tx_ring = s.regs = nullptr;
}

// Releases both buffer sources and both tables, and zeroes the counts. Null tables afterwards make
// the next dx_enable_ring allocate from scratch.
void free_buffers(AdapterRing *a) {
  if (a->file) orbix_dx_release_hugepage_file(a->file);
  a->file = nullptr;
  for (uint32_t k = 0; k < a->chunk_count; k++) orbix_kr_munmap(a->chunks[k].base, a->chunks[k].len);
  delete[] a->chunks;
  a->chunks = nullptr;
  a->chunk_count = 0;
  free(a->rx_table);
  free(a->tx_table);
  a->rx_table = a->tx_table = nullptr;
  a->rx_n = a->tx_n = 0;
}

// What a failed open leaves: channel released, regions unmapped, socket
// closed, record freed; the result passes through.
int open_failed(orbix_ring *r, AdapterRing *a, bool bound, int rc) {
  // Saved because the cleanup below can overwrite errno; the caller still sees the errno of the
  // step that failed.
  int err = errno;
  if (a) {
    // Failures up to and including the bind setsockopt pass bound as false, so no release request
    // is sent for a channel that was never bound.
    if (bound) release_channel(r, a);
    unmap_regions(a);
    delete a;
  }
  r->module_private = nullptr;
  // A receive-side child ring opened during open is closed with the rest.
  if (r->child) {
    orbix_close(r->child);
    r->child = nullptr;
  }
  if (r->fd >= 0) orbix_kr_close(r->fd);
  r->fd = -1;
  errno = err;
  return rc;
}

// Maps len bytes of the socket at the given page index. It returns null instead of MAP_FAILED so
// that callers can test a plain pointer.
void *map_region(orbix_ring *r, uint64_t page, uint64_t len) {
  void *m = orbix_kr_mmap_at(r->fd, len, page * (uint64_t)page_size());
  return m == MAP_FAILED ? nullptr : m;
}

// Resolver callbacks installed by dx_enable_ring: rx nonzero selects the receive table. i must be
// below rx_n or tx_n respectively.
uint8_t *resolve_virt(void *ctx, int rx, uint32_t i) {
  auto *a = (AdapterRing *)ctx;
  return (rx ? a->rx_table : a->tx_table)[i].virt;
}
uint64_t resolve_bus(void *ctx, int rx, uint32_t i) {
  auto *a = (AdapterRing *)ctx;
  return (rx ? a->rx_table : a->tx_table)[i].phys;
}

// Rounds up to a multiple of 64: 1500 becomes 1536, and 1536 stays 1536.
uint32_t round64(uint32_t v) { return (v + 63) & ~63u; }

// The buffers of the descriptors: hugepages when enough are free, else
// chunks of kernel memory. Receive buffers first, then transmit buffers.
int allocate_buffers(orbix_ring *r, AdapterRing *a) {
  uint32_t total = a->rx_n + a->tx_n;
  // With no descriptors on either side nothing is allocated and the tables stay null.
  if (total == 0) return 0;
  // calloc is given at least one element, so even a side with zero descriptors gets a non-null
  // table. dx_enable_ring takes non-null tables to mean the buffers already exist.
  a->rx_table = (orbix_dx_buffer_entry *)calloc(a->rx_n ? a->rx_n : 1, sizeof(orbix_dx_buffer_entry));
  a->tx_table = (orbix_dx_buffer_entry *)calloc(a->tx_n ? a->tx_n : 1, sizeof(orbix_dx_buffer_entry));
  if (!a->rx_table || !a->tx_table) return -12;
  // Combined index over both tables. Indexes below rx_n are receive buffers and the rest are
  // transmit buffers, which is why receive buffers are laid out first.
  auto entry = [&](uint32_t i) -> orbix_dx_buffer_entry & {
    return i < a->rx_n ? a->rx_table[i] : a->tx_table[i - a->rx_n];
  };
  const uint32_t b = a->buffer_size;

  char mount[4096];
  snprintf(mount, sizeof mount, "%s", orbix_dx_attach_mountpoint().c_str());
  uint64_t ps = 0;
  uint32_t free_pages = 0;
  // Hugepages are used only when the hugetlb info is readable and one page holds at least one
  // buffer.
  if (orbix_dx_read_hugetlb_info(mount, &ps, &free_pages) == 0 && ps >= b) {
    // w buffers fit per page, and the page count is rounded up. With 2 MiB pages and 2048-byte
    // buffers, w is 1024, so 1536 buffers need 2 pages.
    uint32_t w = (uint32_t)(ps / b), pages = (total + w - 1) / w;
    if (free_pages >= pages) {
      const char *mode = r->socket_mode == ORBIX_RECV_ONLY ? "rx" : r->socket_mode == ORBIX_SEND_ONLY ? "tx" : "txrx";
      char name[64];
      // The file is named after the interface, channel and mode (for example "eth1@3-rx"), so
      // rings on different channels or modes get different files.
      snprintf(name, sizeof name, "%s@%u-%s", a->if_name, a->channel, mode);
      orbix_dx_hugepage_file *f = orbix_dx_open_hugepage_file(mount, name, pages, ps);
      // If physical addresses cannot be resolved, the file is dropped and allocation falls through
      // to kernel chunks with errno set to EFAULT.
      if (f && orbix_dx_resolve_phys_addrs(f) != 0) {
        orbix_dx_release_hugepage_file(f);
        f = nullptr;
        errno = EFAULT;
      }
      for (uint32_t i = 0; f && i < total; i++) {
        // Buffer i lives on page i / w at offset b * (i % w). With w = 1024, buffer 1030 is on
        // page 1 at offset 6 * b.
        uint64_t phys = orbix_dx_page_phys_addr(f, i / w);
        // A zero physical address abandons hugepages entirely: errno becomes ENOSYS and allocation
        // falls through to kernel chunks.
        if (!phys) {
          orbix_dx_release_hugepage_file(f);
          f = nullptr;
          errno = ENOSYS;
          break;
        }
        entry(i) = {phys + (uint64_t)b * (i % w), f->base + ps * (i / w) + (uint64_t)b * (i % w)};
      }
      if (f) {
        a->file = f;
        return 0;
      }
    }
  }

  // Each chunk spans 32 pages, which is 128 KiB with 4 KiB pages. A buffer larger than one chunk
  // cannot be placed, so the call fails.
  const uint64_t chunk = 32 * (uint64_t)page_size();
  if (b > chunk) return -22;
  // per buffers fit in one chunk, and count chunks are needed. 131072 / 2048 gives 64 per chunk,
  // so 1536 buffers need 24 chunks.
  uint32_t per = (uint32_t)(chunk / b), count = (total + per - 1) / per;
  // The array holds at least three words because the request goes in the first three: buffer
  // count, buffer size and chunk size. The kernel overwrites the array in place with one bus
  // address per buffer.
  uint32_t words = total < 3 ? 3 : total;
  uint64_t *addrs = (uint64_t *)calloc(words, sizeof(uint64_t));
  a->chunks = new (std::nothrow) Chunk[count];
  if (!addrs || !a->chunks) {
    free(addrs);
    return -12;
  }
  addrs[0] = total;
  addrs[1] = b;
  addrs[2] = chunk;
  socklen_t len = (socklen_t)(words * sizeof(uint64_t));
  int rc = 0;
  if (orbix_kr_getsockopt(r->fd, kGetKernelBuffers, addrs, &len) != 0) rc = -105;
  // Any zero address fails the whole allocation before anything is mapped.
  for (uint32_t i = 0; rc == 0 && i < total; i++)
    if (addrs[i] == 0) rc = -105;
  // Chunks are mapped at successive page indexes from kChunkPage. chunk_count counts only
  // successful maps, so free_buffers unmaps exactly those.
  for (uint32_t k = 0; rc == 0 && k < count; k++) {
    void *m = map_region(r, kChunkPage + k, chunk);
    if (!m) {
      rc = -1;
      break;
    }
    a->chunks[a->chunk_count++] = {m, (size_t)chunk};
  }
  // Buffer i takes the kernel's bus address and the process address in chunk i / per, at offset (i
  // % per) * b.
  for (uint32_t i = 0; rc == 0 && i < total; i++)
    entry(i) = {addrs[i], (uint8_t *)a->chunks[i / per].base + (uint64_t)(i % per) * b};
  free(addrs);
  return rc;
}

// Enables the socket, then any child ring. On the first call it sizes and allocates the buffers;
// on every call it hands all buffers back to the descriptors through fill.
int dx_enable_ring(orbix_ring *r) {
  AdapterRing *a = priv(r);
  uint8_t zero = 0;
  int rc = orbix_kr_setsockopt(r->fd, kOptEnable, &zero, 1);
  if (rc != 0) return rc;
  if (r->child && (rc = orbix_enable_ring(r->child)) != 0) return rc;
  if (a->rx_table || a->tx_table) {
    // Enabled before: the same buffers go back into the descriptors.
  } else {
    orbix_dx_ring_state &s = a->state;
    // A side gets no descriptors when its ring was not mapped or the socket mode excludes it.
    // Receive also gets none when a child ring does the receiving.
    a->rx_n = r->child || r->socket_mode == ORBIX_SEND_ONLY || !s.rx_ring ? 0 : s.desc.rx_count;
    a->tx_n = r->socket_mode == ORBIX_RECV_ONLY || !s.tx_ring ? 0 : s.desc.tx_count;
    uint32_t mtu = orbix_get_mtu(r);
    // The MTU plus 77, rounded down to a multiple of 64. MTU 1500 gives 1577, which rounds to
    // 1536; MTU 9000 gives 9024; an unknown MTU (0) uses 1536.
    uint32_t b = mtu ? (mtu + 77) & ~63u : 1536;
    // A buffer holds whatever the adapter may write into it.
    a->buffer_size = std::max({b, round64(s.desc.rx_buf_len), round64(s.desc.tx_buf_len)});
    // Partial allocations are released on failure, so a later enable starts afresh.
    if ((rc = allocate_buffers(r, a)) != 0) {
      free_buffers(a);
      return rc;
    }
  }
  // One scratch array sized for the larger side plus one is reused: it is filled with receive bus
  // addresses in descriptor order, then with transmit addresses.
  uint64_t *phys = (uint64_t *)calloc(std::max(a->rx_n, a->tx_n) + 1, sizeof(uint64_t));
  if (!phys) return -12;
  if (a->rx_n) {
    for (uint32_t i = 0; i < a->rx_n; i++) phys[i] = a->rx_table[i].phys;
    a->rx.fill(r, phys);
    a->rx.reset_drop_counter(r);
  }
  if (a->tx_n) {
    for (uint32_t i = 0; i < a->tx_n; i++) phys[i] = a->tx_table[i].phys;
    a->tx.fill(r, phys);
  }
  free(phys);
  // The resolver is installed only after the buffers exist; it carries this record as its context,
  // together with the buffer size.
  a->state.resolver = {resolve_virt, resolve_bus, a, a->buffer_size};
  return 0;
}

// A child ring, when present, does the polling. Otherwise the receive side is synced before the
// socket poll, and poll_count counts these calls.
int dx_poll(orbix_ring *r, u_int timeout) {
  AdapterRing *a = priv(r);
  if (r->child) return orbix_poll(r->child, timeout);
  if (a->rx_n) a->rx.sync(r);
  r->poll_count++;
  return orbix_kr_poll(r->fd, (int)timeout);
}

int dx_is_pkt_available(orbix_ring *r) {
  AdapterRing *a = priv(r);
  if (r->child) return orbix_is_pkt_available(r->child);
  // Without receive descriptors this always reports 0.
  return a->rx_n ? (a->rx.ready(r) ? 1 : 0) : 0;
}

void dx_sync_rx(orbix_ring *r) {
  AdapterRing *a = priv(r);
  if (a->rx_n) a->rx.sync(r);
}

int dx_flush_tx(orbix_ring *r) {
  AdapterRing *a = priv(r);
  // The flush always reports success, whether or not there are transmit descriptors.
  if (a->tx_n) a->tx.sync(r);
  return 0;
}

// Wall-clock time, used when neither hardware nor a trailer supplied a timestamp.
void now_time(uint64_t *sec, uint64_t *nsec) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  *sec = (uint64_t)ts.tv_sec;
  *nsec = (uint64_t)ts.tv_nsec;
}

// Returns 1 with a packet; 0 when none is ready and wait is 0, or when break_recv was set; -1 on
// poll errors or without receive descriptors. A buf_len of 0 points *buf into the descriptor
// buffer; otherwise the packet is copied into *buf.
int dx_recv(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait) {
  AdapterRing *a = priv(r);
  if (r->child) return orbix_recv(r->child, buf, buf_len, hdr, wait);
  OrbixRxGuard guard(r);
  if (!a->rx_n) return -1;
  orbix_dx_ring_state &s = a->state;
  orbix_dx_rx_desc_info info;
  uint32_t timeout = 1;
  uint8_t *data;
  uint32_t cap, wire;
  uint64_t sec = 0, nsec = 0;
  for (;;) {
    // The bus address expected at the next read position is passed to rx_take.
    info.addr = a->rx_table[s.rx_read].phys;
    if (a->rx.rx_take(r, &info)) {
      // A packet dropped by the sampler is skipped, and the loop takes the next descriptor without
      // polling.
      if (a->sampler.drop(r->sampling_rate)) continue;
      data = a->rx_table[info.index].virt + s.rx_data_offset;
      cap = info.cap_len;
      wire = info.wire_len;
      // The time is cleared for each packet so that nothing carries over from a skipped one.
      sec = nsec = 0;
      // Time sources in order: state hardware time for the 100G family, then a timestamp trailer,
      // then a time read from the packet for the GBE_MQ_TS family.
      if (s.desc.family == ORBIX_DX_FAMILY_100G && r->hw_timestamps) {
        sec = s.hw_sec;
        nsec = s.hw_nsec;
      } else if (r->ts_trailer_mode) {
        uint8_t tlen = 0;
        if (orbix_dx_read_trailer(r, r->ts_trailer_state, r->ts_trailer_mode, data, wire,
                                  a->buffer_size - s.rx_data_offset, &tlen)) {
          if (r->flag_bit8) {
            // Example: an 8-byte trailer on a 20-byte capture gives 22 > 20, so the packet is
            // counted in dropped and skipped.
            if ((uint32_t)tlen + 14 > cap) {  // nothing but a trailer: dropped
              s.dropped++;
              continue;
            }
            cap -= tlen;
            wire -= tlen;
          }
          // Trailer time is used only when its seconds word is nonzero.
          if (r->ts_trailer_state[0]) {
            sec = r->ts_trailer_state[0];
            nsec = r->ts_trailer_state[1];
          }
        }
      } else if (s.desc.family == ORBIX_DX_FAMILY_GBE_MQ_TS && r->hw_timestamps) {
        uint32_t t[2];
        if (orbix_dx_rx_hw_timestamp(r, data, cap, t)) {
          sec = t[0];
          nsec = t[1];
        }
      }
      break;
    }
    // Without wait the call returns at once. A break_recv flag is consumed once and reported as 0
    // with errno EINTR.
    if (!wait) return 0;
    if (r->break_recv) {
      r->break_recv = 0;
      errno = EINTR;
      return 0;
    }
    // Poll errors other than EINTR end the receive with -1.
    if (dx_poll(r, timeout) < 0 && errno != EINTR) return -1;
    // The timeout grows by 10 per empty round up to poll_duration: 1, 11, 21, 31, 41, 50 with a
    // cap of 50. A poll_duration of 0 keeps it at 1.
    timeout = std::min<uint32_t>(timeout + 10, r->poll_duration ? r->poll_duration : 1);
  }
  bool have_time = sec || nsec;
  hdr->extended_hdr.rx_direction = 1;
  hdr->extended_hdr.pkt_hash = info.hash;
  hdr->len = wire;
  // Copy path: wall-clock time fills in when no source gave a time, the copy is limited to
  // buf_len, and the packet is parsed unless ORBIX_FLAG_MOD_BIT9 is set.
  if (buf_len > 0) {
    if (!have_time) now_time(&sec, &nsec);
    hdr->ts.tv_sec = sec;
    hdr->ts.tv_usec = nsec / 1000;
    hdr->extended_hdr.timestamp_ns = sec * 1000000000ull + nsec;
    hdr->caplen = std::min<uint32_t>(cap, buf_len);
    memcpy(*buf, data, hdr->caplen);
    if (!(r->open_flags & ORBIX_FLAG_MOD_BIT9)) {
      memset(&hdr->extended_hdr.parsed_pkt, 0, sizeof hdr->extended_hdr.parsed_pkt);
      orbix_parse_pkt(*buf, hdr, 4, 0, 1);
    }
  } else {
    // Zero-copy path: timestamp_ns is 0 and ts stays zero without a packet time, unless flag_bit4
    // asks for wall-clock time.
    hdr->extended_hdr.timestamp_ns = have_time ? sec * 1000000000ull + nsec : 0;
    hdr->ts.tv_sec = hdr->ts.tv_usec = 0;
    if (!have_time && r->flag_bit4) {
      now_time(&sec, &nsec);
      hdr->ts.tv_sec = sec;
      hdr->ts.tv_usec = nsec / 1000;
    }
    hdr->caplen = cap;
    *buf = data;
  }
  // In the copy path memcpy has already used the smaller of cap and buf_len, so this only shrinks
  // the reported length.
  if (hdr->caplen > r->caplen) hdr->caplen = r->caplen;
  // The next descriptor's buffer is prefetched when it is already ready.
  if (a->rx.ready(r)) dx_prefetch(a->rx_table[s.rx_read].virt);
  return 1;
}

// Copies the packet into the buffer at tx_write and posts it, passing flush along. It returns len,
// or -1 with errno EOPNOTSUPP, EMSGSIZE or EAGAIN.
int dx_send(orbix_ring *r, const char *pkt, u_int len, uint8_t flush) {
  AdapterRing *a = priv(r);
  if (!a->tx_n) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (len > a->buffer_size) {
    errno = EMSGSIZE;
    return -1;
  }
  if (!a->tx.ready(r)) {
    errno = EAGAIN;  // every descriptor still with the adapter
    return -1;
  }
  orbix_dx_buffer_entry &b = a->tx_table[a->state.tx_write];
  memcpy(b.virt, pkt, len);
  orbix_dx_tx_desc_info info = {b.phys, 0, len};
  if (!a->tx.tx_post(r, &info, flush)) {
    errno = EAGAIN;
    return -1;
  }
  return (int)len;
}

int dx_stats(orbix_ring *r, orbix_stat *st) {
  AdapterRing *a = priv(r);
  if (r->child) return orbix_stats(r->child, st);
  if (!st || !a->rx.stats) return -1;
  uint64_t v[2];
  // v[0] carries the received count and v[1] the dropped count.
  a->rx.stats(r, v);
  st->recv = v[0];
  st->drop = v[1];
  return 0;
}

int dx_card_settings(orbix_ring *r, orbix_card_settings *cs) {
  if (!cs) return -1;
  const orbix_dx_ring_desc &d = priv(r)->state.desc;
  // The largest packet comes from the receive buffer length, or from the transmit one when the
  // receive length is 0.
  cs->max_packet_size = d.rx_buf_len ? d.rx_buf_len : d.tx_buf_len;
  cs->rx_ring_slots = d.rx_count;
  cs->tx_ring_slots = d.tx_count;
  return 0;
}

int dx_set_direction(orbix_ring *r, int direction) {
  // Only direction 1 is accepted; anything else fails without a system call.
  if (direction != 1) return -1;
  int32_t v = 1;
  return orbix_kr_setsockopt(r->fd, kOptDirection, &v, sizeof v);
}

// BPF filters are not supported on these rings.
int dx_set_bpf_filter(orbix_ring *, const char *) { return -1; }

uint32_t dx_interface_speed(orbix_ring *r) {
  AdapterRing *a = priv(r);
  uint32_t speed = orbix_get_ethtool_link_speed(r->device_name);
  if (!a || !a->zero_copy) return speed;
  uint32_t f = a->state.desc.family;
  // Zero-copy rings never report below a floor: 1000 for families 0, 1, 5 and 6, and 10000
  // otherwise. A 100 link on family 0 reports 1000.
  bool gigabit = f == 0 || f == 1 || f == 5 || f == 6;
  uint32_t floor = gigabit ? 1000 : 10000;
  return speed > floor ? speed : floor;
}

// Order: the receive driver's close hook, then the mappings, then the channel release, buffers and
// socket.
void dx_close(orbix_ring *r) {
  AdapterRing *a = priv(r);
  if (!a) return;
  orbix_dx_driver_close_hook(&a->rx);
  unmap_regions(a);
  release_channel(r, a);
  free_buffers(a);
  delete a;
  r->module_private = nullptr;
  if (r->fd >= 0) orbix_kr_close(r->fd);
  r->fd = -1;
}

// Generic slots are copied from the kernel-ring ops, and the data path is taken by the dx
// functions. The table is zeroed first, so any slot not listed stays null.
void fill_slots(orbix_ring *r) {
  orbix_ops k = {};
  orbix_kring_fill_ops(&k);
  orbix_ops &o = r->ops;
  o = orbix_ops{};
  o.set_poll_watermark = k.set_poll_watermark;
  o.set_poll_duration = k.set_poll_duration;
  o.set_channel_id = k.set_channel_id;
  o.bind = k.bind;
  o.get_num_rx_channels = k.get_num_rx_channels;
  o.get_selectable_fd = k.get_selectable_fd;
  o.set_socket_mode = k.set_socket_mode;
  o.get_ring_id = k.get_ring_id;
  o.handle_hash_rule = k.handle_hash_rule;
  o.add_rule = k.add_rule;
  o.remove_rule = k.remove_rule;
  o.toggle_filtering_policy = k.toggle_filtering_policy;
  o.version = k.version;
  o.get_bound_device_address = k.get_bound_device_address;
  o.get_bound_device_ifindex = k.get_bound_device_ifindex;
  o.get_device_ifindex = k.get_device_ifindex;
  o.get_slot_header_len = k.get_slot_header_len;
  o.set_virtual_device = k.set_virtual_device;
  o.add_hw_rule = k.add_hw_rule;
  o.remove_hw_rule = k.remove_hw_rule;
  o.loopback_test = k.loopback_test;
  o.disable_ring = k.disable_ring;
  o.shutdown = k.shutdown;
  o.set_application_name = k.set_application_name;
  o.set_application_stats = k.set_application_stats;
  o.get_stats_file_name = k.get_stats_file_name;
  o.close = dx_close;
  o.stats = dx_stats;
  o.recv = dx_recv;
  o.send = dx_send;
  o.get_card_settings = dx_card_settings;
  o.set_direction = dx_set_direction;
  o.poll = dx_poll;
  o.is_pkt_available = dx_is_pkt_available;
  o.sync_indexes_with_kernel = dx_sync_rx;
  o.flush_tx_packets = dx_flush_tx;
  o.enable_ring = dx_enable_ring;
  o.set_bpf_filter = dx_set_bpf_filter;
  o.get_interface_speed = dx_interface_speed;
}

// Accepts only a non-empty decimal string up to 65535: "3" passes, while "", "3a" and "70000"
// fail. Checking after each digit keeps v from overflowing.
bool parse_channel(const char *s, uint32_t *out) {
  uint64_t v = 0;
  if (!*s) return false;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
    v = v * 10 + (uint64_t)(*s - '0');
    if (v > 0xffff) return false;
  }
  *out = (uint32_t)v;
  return true;
}

}  // namespace

extern "C" {

// Sends only the enable option; no buffers are touched.
int orbix_mod_enable_ring(orbix_ring *r) {
  uint8_t zero = 0;
  return orbix_kr_setsockopt(r->fd, kOptEnable, &zero, 1);
}

orbix_dx_ring_state *orbix_dx_adapter_state(orbix_ring *r) {
  // Only a ring whose close slot is dx_close is treated as a dx ring. Child-backed rings, where
  // zero_copy is false, return null.
  if (!r || r->ops.close != dx_close || !r->module_private) return nullptr;
  AdapterRing *a = priv(r);
  return a->zero_copy ? &a->state : nullptr;
}

int orbix_mod_dx_open_device(orbix_ring *r) {
  fill_slots(r);
  r->fd = orbix_kr_socket();
  // A socket failure returns at once, before anything else exists.
  if (r->fd < 0) return -14;
  // The full name with "@channel" is kept for the child open, because device_name is cut at '@'
  // below.
  std::string text = r->device_name;
  char *at = strchr(r->device_name, '@');
  uint32_t channel = 0;
  if (at) {
    if (!parse_channel(at + 1, &channel)) return open_failed(r, nullptr, false, -15);
    *at = 0;
  }
  if (strlen(r->device_name) >= 16) return open_failed(r, nullptr, false, -15);
  auto *a = new (std::nothrow) AdapterRing();
  if (!a) return open_failed(r, nullptr, false, -10);
  r->module_private = a;
  a->channel = channel;
  // Both tail registers start as ORBIX_DX_NO_REG.
  a->state.rx_tail = a->state.tx_tail = ORBIX_DX_NO_REG;
  snprintf(a->if_name, sizeof a->if_name, "%s", r->device_name);

  orbix_dx_bind_request rq = {};
  memcpy(rq.if_name, a->if_name, sizeof rq.if_name);
  rq.channel = channel;
  int rc = orbix_kr_setsockopt(r->fd, kOptBind, &rq, sizeof rq);
  // A failed bind is not followed by a release.
  if (rc < 0) return open_failed(r, a, false, -15);
  // For 40G families promiscuous mode is set right after the bind, and for other families after
  // open_channel. Each success waits one second.
  if (rc == 0 && r->promiscuous && (rq.family == ORBIX_DX_FAMILY_40G || rq.family == ORBIX_DX_FAMILY_40G_VF) &&
      orbix_mod_set_promisc(r, 1) == 0)
    sleep(1);

  orbix_dx_ring_state &s = a->state;
  bool have_desc = false;
  // Up to five tries one second apart, with no sleep after the last, so open waits at most 4
  // seconds here.
  for (int k = 0; k < 5 && !have_desc; k++) {
    socklen_t len = sizeof s.desc;
    memset(&s.desc, 0, sizeof s.desc);
    have_desc = orbix_kr_getsockopt(r->fd, kGetRingDesc, &s.desc, &len) == 0;
    if (!have_desc && k < 4) sleep(1);
  }
  if (!have_desc) return open_failed(r, a, true, -16);
  a->zero_copy = true;
  if (!orbix_dx_family_supported(r)) return open_failed(r, a, true, -7);

  if (s.desc.rx_region_len == 0) {
    // Without a receive region, receives go through a child ring opened under the full name, set
    // to direction 1 and receive-only. The sync slot is cleared since no local receive indexes
    // exist.
    orbix_ring *child = orbix_open(text.c_str(), r->caplen, r->open_flags | 0x1000000);
    if (!child) return open_failed(r, a, true, -1);
    orbix_set_direction(child, 1);
    orbix_set_socket_mode(child, ORBIX_RECV_ONLY);
    r->child = child;
    a->zero_copy = false;
    r->ops.sync_indexes_with_kernel = nullptr;
  } else {
    s.rx_ring_len = s.desc.rx_region_len;
    // Each region is mapped at its own page index for exactly the length the descriptor gave.
    if (!(s.rx_ring = (uint8_t *)map_region(r, kRxPage, s.rx_ring_len))) return open_failed(r, a, true, -17);
  }
  if (s.desc.tx_region_len) {
    s.tx_ring_len = s.desc.tx_region_len;
    if (!(s.tx_ring = (uint8_t *)map_region(r, kTxPage, s.tx_ring_len))) return open_failed(r, a, true, -17);
  }
  if (s.desc.reg_window_len) {
    s.regs_len = s.desc.reg_window_len;
    if (!(s.regs = (uint8_t *)map_region(r, kRegsPage, s.regs_len))) return open_failed(r, a, true, -17);
  }
  // Descriptor counts, regions and register offsets come from the kernel:
  // nothing is driven that would reach outside what was mapped.
  if (!s.regs || !orbix_dx_ring_layout_ok(&s.desc, s.rx_ring_len, s.tx_ring_len, s.regs_len)) {
    errno = EINVAL;
    return open_failed(r, a, true, -17);
  }
  // The register model is queried from the socket.
  s.model = orbix_kr_dx_reg_model(r->fd);

  r->filtering_mode = 1;
  // Both driver op sets share r as owner; kind 0 is receive and 1 is transmit.
  a->rx.owner = a->tx.owner = r;
  a->rx.kind = 0;
  a->tx.kind = 1;
  orbix_dx_select_driver_ops(&a->rx);
  orbix_dx_select_driver_ops(&a->tx);
  // A receive driver without open_channel counts as a failure too.
  if (!a->rx.open_channel || a->rx.open_channel(r) != 0) {
    orbix_dx_driver_close_hook(&a->rx);
    errno = ENODEV;  // no such channel on this adapter
    return open_failed(r, a, true, -18);
  }
  orbix_enable_hw_timestamp(r, r->device_name, r->hw_timestamps ? 1 : 0, 0);
  orbix_mod_get_device_type(r);
  if (r->promiscuous && s.desc.family != ORBIX_DX_FAMILY_40G && s.desc.family != ORBIX_DX_FAMILY_40G_VF &&
      orbix_mod_set_promisc(r, 1) == 0)
    sleep(1);
  r->direction = 1;
  // This default caps the growing poll timeout in dx_recv.
  r->poll_duration = ORBIX_DEFAULT_POLL_DURATION_MS;
  // errno is cleared so that a successful open leaves none of the earlier retries' errors.
  errno = 0;
  return 0;
}

}  // extern "C"
