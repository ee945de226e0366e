// The ring handle and its public operations: open and close, receive and
// send with the core's own steps (timestamp trailers, library BPF, flow
// table, reflector), and the dispatchers of the module's operation slots.
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "orbix_internal.h"

namespace {

// Dispatch to a slot, or answer `empty` for a NULL ring or an empty slot.
#define ORBIX_DISPATCH(ring, op, empty, ...)        \
  do {                                               \
    if (!(ring) || !(ring)->ops.op) return (empty); \
    return (ring)->ops.op((ring), ##__VA_ARGS__);   \
  } while (0)

// Releases the flow table, the userspace BPF program, the device name and the ring itself. Every
// failure path of orbix_open uses it, as does orbix_close. The ring is calloc'ed, so fields that
// were never set are still zero or null here.
void free_ring(orbix_ring *r) {
  if (r->flow_table) orbix_hx_destroy_table(r->flow_table);
  if (r->userspace_bpf_set) orbix_free_bpf(&r->userspace_bpf);
  free(r->device_name);
  free(r);
}

// Bytes of the packet really in the caller's hands after a receive.
u_int available(const orbix_pkthdr *h, u_int buf_len) {
  // buf_len 0 means no limit, so caplen is returned. For example, buf_len 100 with caplen 1500
  // gives 100, and buf_len 2000 with caplen 1500 gives 1500.
  return buf_len && buf_len < h->caplen ? buf_len : h->caplen;
}

// Exactly one timestamp source, IXIA before Metawatch before Arista.
// Returns 1 for an Arista key-frame, which is not delivered.
int apply_timestamps(orbix_ring *r, u_char *data, orbix_pkthdr *h, u_int avail) {
  uint32_t f = r->open_flags;
  if (!(f & (ORBIX_FLAG_IXIA_TIMESTAMP | ORBIX_FLAG_METAWATCH_TIMESTAMP | ORBIX_FLAG_ARISTA_TIMESTAMP))) return 0;
  if (avail < h->caplen) return 0;  // a trailer sits at the end of the whole frame
  if (f & ORBIX_FLAG_IXIA_TIMESTAMP) {
    orbix_apply_ixia_ts(data, h);
  } else if (f & ORBIX_FLAG_METAWATCH_TIMESTAMP) {
    orbix_apply_metawatch_ts(data, h);
  } else if (orbix_apply_arista_ts(data, h) == 1) {
    return 1;
  }
  return 0;
}

bool bpf_rejects(orbix_ring *r, const u_char *data, const orbix_pkthdr *h, u_int avail) {
  // True only when a userspace program is installed and rejects the frame. The filter sees the
  // wire length and only the bytes actually held.
  return r->userspace_bpf_set && !orbix_bpf_filter(&r->userspace_bpf, data, h->len, avail);
}

bool flow_table_discards(orbix_ring *r, const u_char *data, orbix_pkthdr *h, u_int avail) {
  if (!r->flow_table) return false;
  const orbix_hx_ext_info no_hash{};
  // When the caller holds only part of the frame, a copy of the header with caplen cut to `avail`
  // is passed, so the flow table never reads past the held bytes. The caller's header stays
  // untouched.
  if (avail >= h->caplen) return orbix_hx_process(r->flow_table, data, h, &no_hash) == ORBIX_HX_ACTION_DISCARD;
  orbix_pkthdr shown = *h;
  shown.caplen = avail;
  return orbix_hx_process(r->flow_table, data, &shown, &no_hash) == ORBIX_HX_ACTION_DISCARD;
}

}  // namespace

extern "C" {

// Steps run in order: check the device, allocate a zeroed ring, copy the flags into fields, build
// an optional flow table, pick a module by a "prefix:" device name, open through it or the kernel
// ring, add locks, then set MTU and ifindex. Each failure frees what exists so far, sets errno and
// returns null.
orbix_ring *orbix_open(const char *device, uint32_t caplen, uint32_t flags) {
  if (!device) {
    errno = EINVAL;
    return nullptr;
  }
  auto *r = (orbix_ring *)calloc(1, sizeof(orbix_ring));
  if (!r) {
    errno = ENOMEM;
    return nullptr;
  }
  r->fd = -1;
  r->bound_ifindex = -1;
  r->open_flags = flags;
  // A requested caplen at or above ORBIX_MAX_CAPLEN is clamped to it.
  r->caplen = caplen < ORBIX_MAX_CAPLEN ? caplen : ORBIX_MAX_CAPLEN;
  r->filtering_mode = 2;
  r->thread_safe = (flags & ORBIX_FLAG_THREAD_SAFE) != 0;
  r->long_header = (flags & ORBIX_FLAG_LONG_HEADER) != 0;
  r->promiscuous = (flags & ORBIX_FLAG_PROMISC) != 0;
  r->flag_bit4 = (flags & ORBIX_FLAG_MOD_BIT4) != 0;
  r->hw_timestamps = (flags & ORBIX_FLAG_HW_TIMESTAMP) != 0;
  r->rx_packet_bounce = (flags & ORBIX_FLAG_RX_PACKET_BOUNCE) != 0;
  r->flag_bit8 = (flags & ORBIX_FLAG_MOD_BIT8) != 0;
  r->flag_bit9 = (flags & ORBIX_FLAG_MOD_BIT9) != 0;
  r->flag_bit10 = (flags & ORBIX_FLAG_MOD_BIT10) != 0;
  r->flag_bit11 = (flags & ORBIX_FLAG_MOD_BIT11) != 0;
  r->ixia_timestamps = (flags & ORBIX_FLAG_IXIA_TIMESTAMP) != 0;
  r->force_userspace_bpf = (flags & (ORBIX_FLAG_USERSPACE_BPF | ORBIX_FLAG_TX_BPF)) != 0;
  // Only the first of these three flags sets mode_word, in the order bit 14, bit 0, bit 7. The
  // bit-16 flag is ORed on top of whichever one was chosen.
  if (flags & ORBIX_FLAG_MODE_BIT14)
    r->mode_word = 0x4000;
  else if (flags & ORBIX_FLAG_MODE_BIT0)
    r->mode_word = 1;
  else if (flags & ORBIX_FLAG_MODE_BIT7)
    r->mode_word = 0x80;
  if (flags & ORBIX_FLAG_MODE_BIT16) r->mode_word |= 0x10000;

  if (getenv("ORBIX_DEBUG_TS")) orbix_set_ts_debug();

  // secure_getenv yields null in secure-execution processes. Setting ORBIX_HX_CONF alone turns the
  // flow table on even without ORBIX_FLAG_FLOW_TABLE.
  const char *hx_conf = secure_getenv("ORBIX_HX_CONF");
  r->hx_wanted = (flags & ORBIX_FLAG_FLOW_TABLE) || hx_conf;
  if (r->hx_wanted) {
    // Cleared so that the ENOMEM test below reflects only this create call.
    errno = 0;
    r->flow_table = orbix_hx_create_table(ORBIX_HX_FLAG_L7, 0, 0, 0, 0);
    if (!r->flow_table) {
      // The layer says ENOMEM when memory ran out; any other failure is a
      // flow table that cannot be had as asked.
      int err = errno == ENOMEM ? ENOMEM : EINVAL;
      free_ring(r);
      errno = err;
      return nullptr;
    }
    const char *protos = secure_getenv("ORBIX_HX_PROTOCOLS");
    // Custom protocols load before the rules file, and a failure of either fails the whole open
    // with EINVAL.
    if ((protos && orbix_hx_load_custom_protocols(r->flow_table, protos) != 0) ||
        (hx_conf && orbix_hx_load_rules_file(r->flow_table, hx_conf) != 0)) {
      free_ring(r);
      errno = EINVAL;
      return nullptr;
    }
  }

  const orbix_module *mod = nullptr;
  const char *name = device;
  // The table ends at an entry with a null prefix, and entries without an open hook are skipped. A
  // match needs the prefix followed by ':'. For example, with prefix "xx", "xx:eth1" opens "eth1"
  // through that module. With no match, the whole string goes to the kernel ring.
  for (const orbix_module *m = orbix_module_table; m->prefix; m++) {
    size_t n = strlen(m->prefix);
    if (m->open && strncmp(device, m->prefix, n) == 0 && device[n] == ':') {
      mod = m;
      name = device + n + 1;
      break;
    }
  }
  r->device_name = strdup(name);
  if (!r->device_name) {
    free_ring(r);
    errno = ENOMEM;
    return nullptr;
  }
  // Cleared so that an opener which fails without setting errno reports ENODEV.
  errno = 0;
  int rc = mod ? mod->open(r) : orbix_kring_open(r);
  if (rc < 0) {
    int err = errno ? errno : ENODEV;
    free_ring(r);
    errno = err;
    return nullptr;
  }
  if (mod) orbix_set_bound_dev_name(r, name);

  // The locks come after the module open, so a lock failure must call the module's close before
  // freeing. A tx-lock failure also destroys the rx lock that already exists.
  if (r->thread_safe) {
    if (pthread_rwlock_init(&r->rx_lock, nullptr) != 0) {
      if (r->ops.close) r->ops.close(r);
      free_ring(r);
      errno = EOPNOTSUPP;
      return nullptr;
    }
    if (pthread_rwlock_init(&r->tx_lock, nullptr) != 0) {
      pthread_rwlock_destroy(&r->rx_lock);
      if (r->ops.close) r->ops.close(r);
      free_ring(r);
      errno = EOPNOTSUPP;
      return nullptr;
    }
  }
  r->filtering_policy = 1;
  r->mtu = orbix_get_mtu(r);
  // The fallback compares the full device string, so "lo" with a module prefix gets the default
  // MTU.
  if (r->mtu == 0) r->mtu = strcmp(device, "lo") == 0 ? ORBIX_LOOPBACK_MTU : ORBIX_DEFAULT_MTU;
  int if_index;
  if (r->ops.get_bound_device_ifindex && r->ops.get_bound_device_ifindex(r, &if_index) == 0)
    r->bound_ifindex = if_index;
  // Set last. orbix_close destroys the locks only when this flag is set, and no failure path above
  // sets it.
  r->initialised = 1;
  errno = 0;
  return r;
}

void orbix_shutdown(orbix_ring *r) {
  if (!r) return;
  // These flags stop orbix_loop and a pending receive before the module's own shutdown hook runs.
  r->shutdown_requested = 1;
  r->break_loop = 1;
  r->break_recv = 1;
  if (r->ops.shutdown) r->ops.shutdown(r);
}

// Teardown order is: child ring, shutdown flags, index sync, runtime-manager join (only when the
// variable that started it in orbix_enable_ring is set), module close, locks, then memory.
void orbix_close(orbix_ring *r) {
  if (!r) return;
  if (r->child) {
    orbix_close(r->child);
    r->child = nullptr;
  }
  orbix_shutdown(r);
  orbix_sync_indexes_with_kernel(r);
  if (getenv("ORBIX_RUNTIME_MANAGER")) orbix_runtime_manager_join(r);
  if (r->ops.close) r->ops.close(r);
  if (r->thread_safe && r->initialised) {
    pthread_rwlock_destroy(&r->rx_lock);
    pthread_rwlock_destroy(&r->tx_lock);
  }
  free_ring(r);
}

int orbix_recv(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait) {
  if (!r) return ORBIX_ERR_NOT_OFFERED;
  if (!r->enabled) return ORBIX_ERR_NOT_ENABLED;
  if (!r->ops.recv || r->socket_mode == ORBIX_SEND_ONLY) return ORBIX_ERR_NOT_OFFERED;
  // With buf_len 0 a thread-safe ring would hand out a pointer into its slots without copying, so
  // it is refused.
  if (buf_len == 0 && r->thread_safe) return ORBIX_ERR_ARG;
  if (!buf || !hdr) return ORBIX_ERR_ARG;
  r->break_recv = 0;
  // One call can consume several frames. An Arista key-frame, a BPF reject or a flow-table discard
  // each triggers another module receive. A module result of 0 or below is returned as is.
  for (;;) {
    int rc = r->ops.recv(r, buf, buf_len, hdr, wait);
    if (rc <= 0) return rc;
    u_int avail = available(hdr, buf_len);
    if (apply_timestamps(r, *buf, hdr, avail)) continue;
    // Recomputed because the timestamp step may rewrite the header.
    avail = available(hdr, buf_len);
    if (bpf_rejects(r, *buf, hdr, avail)) continue;
    if (flow_table_discards(r, *buf, hdr, avail)) continue;
    // The reflector receives only the bytes the caller holds, without a flush.
    if (r->reflector) orbix_send(r->reflector, (const char *)*buf, avail, 0);
    return rc;
  }
}

int orbix_recv_parsed(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait, uint8_t level,
                      uint8_t add_timestamp, uint8_t add_hash) {
  int rc = orbix_recv(r, buf, buf_len, hdr, wait);
  if (rc <= 0) return rc;
  // On success the parser's result replaces the receive count.
  return orbix_parse_pkt(*buf, hdr, level, add_timestamp, add_hash);
}

// The loop asks the module for frames without copying, clamps caplen to the ring's caplen, and
// runs BPF and the flow table before timestamps, unlike orbix_recv. It ends on break_loop,
// returning the last rc, or on a negative rc. A result of 0 loops again at once.
int orbix_loop(orbix_ring *r, orbix_handler callback, u_char *user, uint8_t wait) {
  if (!r || !callback) return -1;
  r->break_loop = 0;
  r->break_recv = 0;
  orbix_pkthdr hdr;
  memset(&hdr, 0, sizeof hdr);
  if (r->shutdown_requested || !r->ops.recv || r->socket_mode == ORBIX_SEND_ONLY) return -1;
  int rc = 0;
  while (!r->break_loop) {
    u_char *data = nullptr;
    rc = r->ops.recv(r, &data, 0, &hdr, wait);
    if (rc < 0) break;
    if (rc == 0) continue;
    if (hdr.caplen > r->caplen) hdr.caplen = r->caplen;
    if (bpf_rejects(r, data, &hdr, hdr.caplen)) continue;
    if (flow_table_discards(r, data, &hdr, hdr.caplen)) continue;
    if (apply_timestamps(r, data, &hdr, hdr.caplen)) continue;
    callback(&hdr, data, user);
  }
  return rc;
}

void orbix_breakloop(orbix_ring *r) {
  if (!r) return;
  r->break_loop = 1;
  r->break_recv = 1;
  // A child ring's pending receive is broken too, though its loop is not.
  if (r->child) r->child->break_recv = 1;
}

int orbix_send(orbix_ring *r, const char *pkt, u_int len, uint8_t flush) {
  if (!r) return ORBIX_ERR_NOT_OFFERED;
  // The limit is MTU plus 18 and is checked before anything else. For example, an MTU of 1500
  // allows 1518 bytes.
  if (len > r->mtu + 18) {
    errno = EMSGSIZE;
    return ORBIX_ERR_ARG;
  }
  if (!r->enabled) return ORBIX_ERR_NOT_ENABLED;
  if (r->shutdown_requested || !r->ops.send || r->socket_mode == ORBIX_RECV_ONLY) return ORBIX_ERR_NOT_OFFERED;
  if (!pkt) return ORBIX_ERR_ARG;
  // Only with ORBIX_FLAG_TX_BPF: a packet the filter rejects is dropped silently and reported as
  // 0.
  if (r->userspace_bpf_set && (r->open_flags & ORBIX_FLAG_TX_BPF) &&
      !orbix_bpf_filter(&r->userspace_bpf, (const u_char *)pkt, len, len))
    return 0;
  // The guard is held across the module call only.
  OrbixTxGuard guard(r);
  return r->ops.send(r, pkt, len, flush);
}

// Unlike orbix_send, there is no size limit, null-packet check or TX filter here.
int orbix_send_get_time(orbix_ring *r, const char *pkt, u_int len, struct timespec *ts) {
  if (!r) return ORBIX_ERR_NOT_OFFERED;
  if (!r->enabled) return ORBIX_ERR_NOT_ENABLED;
  if (r->shutdown_requested || !r->ops.send_get_time || r->socket_mode == ORBIX_RECV_ONLY)
    return ORBIX_ERR_NOT_OFFERED;
  OrbixTxGuard guard(r);
  return r->ops.send_get_time(r, pkt, len, ts);
}

int orbix_flush_tx_packets(orbix_ring *r) {
  if (!r || !r->ops.flush_tx_packets) return ORBIX_ERR_NOT_OFFERED;
  // The hook's outcome is not reported; 0 whenever a hook exists.
  r->ops.flush_tx_packets(r);
  return 0;
}

// Handed straight to the module. The core's timestamp, BPF, flow-table and reflector steps do not
// run, and buf and hdr are not checked.
int orbix_recv_extended(orbix_ring *r, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait, uint8_t flag) {
  if (!r) return ORBIX_ERR_NOT_OFFERED;
  if (!r->enabled) return ORBIX_ERR_NOT_ENABLED;
  if (!r->ops.recv_extended || r->socket_mode == ORBIX_SEND_ONLY) return ORBIX_ERR_NOT_OFFERED;
  if (buf_len == 0 && r->thread_safe) return ORBIX_ERR_ARG;
  r->break_recv = 0;
  return r->ops.recv_extended(r, buf, buf_len, hdr, wait, flag);
}

int orbix_recv_descriptor(orbix_ring *r, void *desc, uint8_t wait) {
  if (!r) return ORBIX_ERR_NOT_OFFERED;
  if (!r->enabled) return ORBIX_ERR_NOT_ENABLED;
  if (!r->ops.recv_descriptor || r->socket_mode == ORBIX_SEND_ONLY) return ORBIX_ERR_NOT_OFFERED;
  // Refused on thread-safe rings, whatever descriptor is given.
  if (r->thread_safe) return ORBIX_ERR_ARG;
  r->break_recv = 0;
  return r->ops.recv_descriptor(r, desc, wait);
}

int orbix_recv_chunk(orbix_ring *r, void **chunk, void *info, uint8_t wait) {
  ORBIX_DISPATCH(r, recv_chunk, ORBIX_ERR_NOT_OFFERED, chunk, info, wait);
}

int orbix_enable_ring(orbix_ring *r) {
  if (!r) return ORBIX_ERR_NOT_OFFERED;
  if (r->enabled) return 0;
  if (!r->ops.enable_ring) return ORBIX_ERR_NOT_OFFERED;
  // The ring counts as enabled only after the hook succeeds, and a second call returns 0 without
  // calling it again.
  int rc = r->ops.enable_ring(r);
  if (rc != 0) return rc;
  r->enabled = 1;
  if (getenv("ORBIX_RUNTIME_MANAGER")) orbix_runtime_manager_start(r);
  return 0;
}

int orbix_disable_ring(orbix_ring *r) {
  if (!r) return ORBIX_ERR_NOT_OFFERED;
  if (!r->enabled) return 0;
  if (!r->ops.disable_ring) return ORBIX_ERR_NOT_OFFERED;
  int rc = r->ops.disable_ring(r);
  if (rc == 0) r->enabled = 0;
  return rc;
}

int orbix_stats(orbix_ring *r, orbix_stat *st) {
  if (!r) return ORBIX_ERR_NOT_OFFERED;
  // A disabled ring reports all-zero statistics without asking the module. A null `st` is rejected
  // only on this path.
  if (!r->enabled) {
    if (!st) return ORBIX_ERR_ARG;
    memset(st, 0, sizeof *st);
    return 0;
  }
  ORBIX_DISPATCH(r, stats, ORBIX_ERR_NOT_OFFERED, st);
}

int orbix_set_bpf_filter(orbix_ring *r, const char *filter) {
  if (!r) return -1;
  if (!r->force_userspace_bpf && r->ops.set_bpf_filter) {
    int rc = r->ops.set_bpf_filter(r, filter);
    // A module result of 0 or below -1 is final. Exactly -1 falls through to the userspace filter.
    if (rc == 0 || rc < -1) return rc;
  }
  if (!filter) return ORBIX_ERR_ARG;
  // A filter that does not compile leaves the installed one in place: the
  // ring must not fall back to capturing everything.
  struct bpf_program prog;
  int rc = orbix_compile_bpf(filter, r->caplen, &prog);
  if (rc != 0) return rc;
  // Compilation happens before the guard is taken. Only the swap of the program runs under it.
  OrbixRxGuard guard(r);
  if (r->userspace_bpf_set) orbix_free_bpf(&r->userspace_bpf);
  r->userspace_bpf = prog;
  r->userspace_bpf_set = 1;
  return 0;
}

int orbix_remove_bpf_filter(orbix_ring *r) {
  if (!r) return -1;
  // Here the module's answer is always final, with no userspace fallback.
  if (!r->force_userspace_bpf && r->ops.remove_bpf_filter) return r->ops.remove_bpf_filter(r);
  OrbixRxGuard guard(r);
  if (!r->userspace_bpf_set) return ORBIX_ERR_NOT_OFFERED;
  orbix_free_bpf(&r->userspace_bpf);
  r->userspace_bpf_set = 0;
  return 0;
}

int orbix_version(orbix_ring *r, uint32_t *version) {
  if (r && r->ops.version) return r->ops.version(r, version);
  if (!version) return ORBIX_ERR_ARG;
  *version = ORBIX_VERSION_CODE;
  return 0;
}

uint32_t orbix_get_caplen(orbix_ring *r) { return r ? r->caplen : 0; }

int orbix_set_filtering_mode(orbix_ring *r, int mode) {
  if (!r) return -1;
  // Stored as given, without checking it and without telling the module.
  r->filtering_mode = mode;
  return 0;
}

int orbix_set_socket_mode(orbix_ring *r, int mode) {
  if (!r || !r->ops.set_socket_mode) return ORBIX_ERR_NOT_OFFERED;
  // The mode can change only while the ring is disabled, and the field is updated only when the
  // module accepts it.
  if (r->enabled) return -1;
  int rc = r->ops.set_socket_mode(r, mode);
  if (rc == 0) r->socket_mode = (uint32_t)mode;
  return rc;
}

int orbix_set_direction(orbix_ring *r, int direction) {
  if (!r || !r->ops.set_direction) return ORBIX_ERR_NOT_OFFERED;
  int rc = r->ops.set_direction(r, direction);
  if (rc == 0) r->direction = (uint32_t)direction;
  return rc;
}

int orbix_set_sampling_rate(orbix_ring *r, uint32_t rate) {
  if (!r) return 0;
  // Reseeds rand on every call and stores the rate even when the module has no hook. In that case,
  // and for a null ring, it returns 0.
  srand((unsigned)time(nullptr));
  r->sampling_rate = rate;
  ORBIX_DISPATCH(r, set_sampling_rate, 0, rate);
}

int orbix_set_packet_slicing(orbix_ring *r, uint32_t level, uint32_t additional_bytes) {
  if (!r || !r->ops.set_packet_slicing) return ORBIX_ERR_NOT_OFFERED;
  int rc = r->ops.set_packet_slicing(r, level, additional_bytes);
  if (rc == 0) {
    r->slicing[0] = level;
    r->slicing[1] = additional_bytes;
  }
  return rc;
}

int orbix_set_cluster_ex(orbix_ring *r, u_int cluster_id, u_int max_members, uint32_t hash_type, uint32_t option) {
  // Both values are cut to 16 bits. For example, cluster_id 70000 becomes 4464.
  ORBIX_DISPATCH(r, set_cluster, ORBIX_ERR_NOT_OFFERED, (uint16_t)cluster_id, (uint16_t)max_members, hash_type,
                 option);
}

int orbix_set_cluster(orbix_ring *r, u_int cluster_id, uint32_t hash_type) {
  // Defaults to 64 members and option 0.
  return orbix_set_cluster_ex(r, cluster_id, 64, hash_type, 0);
}

int orbix_get_card_settings(orbix_ring *r, orbix_card_settings *s) {
  if (!r) return ORBIX_ERR_NOT_OFFERED;
  if (r->ops.get_card_settings) return r->ops.get_card_settings(r, s);
  if (!s) return ORBIX_ERR_ARG;
  // The fallback limit matches the one orbix_send enforces.
  s->max_packet_size = r->mtu + 18;
  s->rx_ring_slots = 0;
  s->tx_ring_slots = 0;
  return 0;
}

uint32_t orbix_get_interface_speed(orbix_ring *r) {
  if (!r) return 0;
  if (r->ops.get_interface_speed) return r->ops.get_interface_speed(r);
  // Uses the device name with any module prefix already removed.
  return orbix_get_ethtool_link_speed(r->device_name);
}

void orbix_sync_indexes_with_kernel(orbix_ring *r) {
  if (r && r->ops.sync_indexes_with_kernel) r->ops.sync_indexes_with_kernel(r);
}

int orbix_set_poll_watermark(orbix_ring *r, u_int w) {
  ORBIX_DISPATCH(r, set_poll_watermark, ORBIX_ERR_NOT_OFFERED, (uint16_t)w);
}
int orbix_set_poll_watermark_timeout(orbix_ring *r, u_int t) {
  ORBIX_DISPATCH(r, set_poll_watermark_timeout, ORBIX_ERR_NOT_OFFERED, (uint16_t)t);
}
int orbix_set_poll_duration(orbix_ring *r, u_int ms) {
  ORBIX_DISPATCH(r, set_poll_duration, ORBIX_ERR_NOT_OFFERED, ms);
}
int orbix_set_tx_watermark(orbix_ring *r, u_int w) {
  ORBIX_DISPATCH(r, set_tx_watermark, ORBIX_ERR_NOT_OFFERED, (uint16_t)w);
}
int orbix_set_channel_id(orbix_ring *r, uint32_t c) { ORBIX_DISPATCH(r, set_channel_id, ORBIX_ERR_NOT_OFFERED, c); }
int orbix_set_channel_mask(orbix_ring *r, uint64_t m) {
  ORBIX_DISPATCH(r, set_channel_mask, ORBIX_ERR_NOT_OFFERED, m);
}
int orbix_set_application_name(orbix_ring *r, const char *n) {
  ORBIX_DISPATCH(r, set_application_name, ORBIX_ERR_NOT_OFFERED, n);
}
int orbix_set_application_stats(orbix_ring *r, const char *s) {
  ORBIX_DISPATCH(r, set_application_stats, ORBIX_ERR_NOT_OFFERED, s);
}
char *orbix_get_stats_file_name(orbix_ring *r, char *buf, u_int len) {
  ORBIX_DISPATCH(r, get_stats_file_name, (char *)nullptr, buf, len);
}
int orbix_set_vlan_id(orbix_ring *r, u_int v) {
  // Only the low 12 bits are kept. For example, 0x1005 becomes 5.
  ORBIX_DISPATCH(r, set_vlan_id, ORBIX_ERR_NOT_OFFERED, (uint16_t)(v & 0xfff));
}
int orbix_bind(orbix_ring *r, const char *d) { ORBIX_DISPATCH(r, bind, ORBIX_ERR_NOT_OFFERED, d); }
// A ring whose module has no hook counts as one channel.
uint8_t orbix_get_num_rx_channels(orbix_ring *r) { ORBIX_DISPATCH(r, get_num_rx_channels, (uint8_t)1); }
int orbix_set_kernel_option_120(orbix_ring *r, int32_t v) {
  ORBIX_DISPATCH(r, set_kernel_option_120, ORBIX_ERR_NOT_OFFERED, v);
}
int orbix_get_selectable_fd(orbix_ring *r) { ORBIX_DISPATCH(r, get_selectable_fd, -1); }
int orbix_remove_from_cluster(orbix_ring *r) { ORBIX_DISPATCH(r, remove_from_cluster, ORBIX_ERR_NOT_OFFERED); }
int orbix_set_master_id(orbix_ring *r, uint32_t id) { ORBIX_DISPATCH(r, set_master_id, ORBIX_ERR_NOT_OFFERED, id); }
int orbix_set_master(orbix_ring *r, orbix_ring *m) { ORBIX_DISPATCH(r, set_master, ORBIX_ERR_NOT_OFFERED, m); }
int orbix_get_ring_id(orbix_ring *r) { ORBIX_DISPATCH(r, get_ring_id, ORBIX_ERR_NOT_OFFERED); }
uint32_t orbix_get_num_queued_pkts(orbix_ring *r) { ORBIX_DISPATCH(r, get_num_queued_pkts, 0u); }
int orbix_get_hash_rule_stats(orbix_ring *r, orbix_hash_rule *rule, void *stats, u_int *len) {
  ORBIX_DISPATCH(r, get_hash_rule_stats, ORBIX_ERR_NOT_OFFERED, rule, stats, len);
}
int orbix_handle_hash_rule(orbix_ring *r, orbix_hash_rule *rule, u_int add) {
  ORBIX_DISPATCH(r, handle_hash_rule, ORBIX_ERR_NOT_OFFERED, rule, (uint8_t)add);
}
int orbix_purge_idle_hash_rules(orbix_ring *r, u_int s) {
  ORBIX_DISPATCH(r, purge_idle_hash_rules, ORBIX_ERR_NOT_OFFERED, (uint16_t)s);
}
int orbix_add_rule(orbix_ring *r, orbix_wildcard_rule *rule) {
  ORBIX_DISPATCH(r, add_rule, ORBIX_ERR_NOT_OFFERED, rule);
}
int orbix_remove_rule(orbix_ring *r, u_int id) {
  ORBIX_DISPATCH(r, remove_rule, ORBIX_ERR_NOT_OFFERED, (uint16_t)id);
}
int orbix_purge_idle_rules(orbix_ring *r, u_int s) {
  ORBIX_DISPATCH(r, purge_idle_rules, ORBIX_ERR_NOT_OFFERED, (uint16_t)s);
}
int orbix_get_rule_stats(orbix_ring *r, u_int id, void *stats, u_int len) {
  ORBIX_DISPATCH(r, get_rule_stats, ORBIX_ERR_NOT_OFFERED, (uint16_t)id, stats, len);
}
int orbix_toggle_filtering_policy(orbix_ring *r, u_int p) {
  ORBIX_DISPATCH(r, toggle_filtering_policy, ORBIX_ERR_NOT_OFFERED, (uint8_t)p);
}
int orbix_enable_rss_rehash(orbix_ring *r) { ORBIX_DISPATCH(r, enable_rss_rehash, ORBIX_ERR_NOT_OFFERED); }
int orbix_poll(orbix_ring *r, u_int t) { ORBIX_DISPATCH(r, poll, ORBIX_ERR_NOT_OFFERED, t); }
int orbix_is_pkt_available(orbix_ring *r) { ORBIX_DISPATCH(r, is_pkt_available, ORBIX_ERR_NOT_OFFERED); }
int orbix_next_pkt_time(orbix_ring *r, struct timespec *ts) {
  ORBIX_DISPATCH(r, next_pkt_time, ORBIX_ERR_NOT_OFFERED, ts);
}
int orbix_next_pkt_raw_timestamp(orbix_ring *r, uint64_t *ts) {
  ORBIX_DISPATCH(r, next_pkt_raw_timestamp, ORBIX_ERR_NOT_OFFERED, ts);
}
int orbix_get_bound_device_address(orbix_ring *r, u_char mac[6]) {
  ORBIX_DISPATCH(r, get_bound_device_address, ORBIX_ERR_NOT_OFFERED, mac);
}
int orbix_get_bound_device_ifindex(orbix_ring *r, int *i) {
  ORBIX_DISPATCH(r, get_bound_device_ifindex, ORBIX_ERR_NOT_OFFERED, i);
}
int orbix_get_device_ifindex(orbix_ring *r, const char *n, int *i) {
  ORBIX_DISPATCH(r, get_device_ifindex, ORBIX_ERR_NOT_OFFERED, n, i);
}
int orbix_get_slot_header_len(orbix_ring *r) { ORBIX_DISPATCH(r, get_slot_header_len, ORBIX_ERR_NOT_OFFERED); }
int orbix_set_virtual_device(orbix_ring *r, orbix_virtual_device *d) {
  ORBIX_DISPATCH(r, set_virtual_device, ORBIX_ERR_NOT_OFFERED, d);
}
int orbix_set_hw_default_action(orbix_ring *r, int a) {
  ORBIX_DISPATCH(r, set_hw_default_action, ORBIX_ERR_NOT_OFFERED, a);
}
int orbix_add_hw_rule(orbix_ring *r, orbix_hw_rule *rule) {
  ORBIX_DISPATCH(r, add_hw_rule, ORBIX_ERR_NOT_OFFERED, rule);
}
int orbix_remove_hw_rule(orbix_ring *r, u_int id) {
  ORBIX_DISPATCH(r, remove_hw_rule, ORBIX_ERR_NOT_OFFERED, (uint16_t)id);
}
int orbix_loopback_test(orbix_ring *r, char *buf, u_int buf_len, u_int test_len) {
  ORBIX_DISPATCH(r, loopback_test, ORBIX_ERR_NOT_OFFERED, buf, buf_len, test_len);
}
int orbix_get_device_clock(orbix_ring *r, struct timespec *ts) {
  ORBIX_DISPATCH(r, get_device_clock, ORBIX_ERR_NOT_OFFERED, ts);
}
int orbix_set_device_clock(orbix_ring *r, struct timespec *ts) {
  ORBIX_DISPATCH(r, set_device_clock, ORBIX_ERR_NOT_OFFERED, ts);
}
int orbix_adjust_device_clock(orbix_ring *r, struct timespec *offset, int sign) {
  ORBIX_DISPATCH(r, adjust_device_clock, ORBIX_ERR_NOT_OFFERED, offset, (int8_t)sign);
}
int orbix_send_last_rx_packet(orbix_ring *r, int32_t tx_if) {
  ORBIX_DISPATCH(r, send_last_rx_packet, ORBIX_ERR_NOT_OFFERED, tx_if);
}
int orbix_call_spare_op(orbix_ring *r, void *a, void *b, void *c, void *d, void *e) {
  ORBIX_DISPATCH(r, spare_op, ORBIX_ERR_NOT_OFFERED, a, b, c, d, e);
}
int orbix_call_last_op(orbix_ring *r, void *a, void *b, void *c, void *d, void *e) {
  // With no hook this slot answers 1, unlike the other slots.
  ORBIX_DISPATCH(r, last_op, 1, a, b, c, d, e);
}

// Drops any "@suffix", opens a probe ring (without a leading "dx:") just to count channels, then
// closes it. It opens base@0, base@1 and so on, up to 64, and stops at the first failure,
// returning how many opened. For example, "dx:eth0@3" probes "eth0" and opens "dx:eth0@0". `rings`
// needs room for 64 entries.
int orbix_open_multichannel(const char *device, uint32_t caplen, uint32_t flags, orbix_ring *rings[]) {
  if (!device || !rings) return 0;
  char base[32], probe_name[32];
  snprintf(base, sizeof base, "%s", device);
  if (char *at = strchr(base, '@')) *at = 0;
  snprintf(probe_name, sizeof probe_name, "%s", strncmp(base, "dx:", 3) == 0 ? base + 3 : base);
  orbix_ring *probe = orbix_open(probe_name, caplen, flags);
  if (!probe) return 0;
  int channels = orbix_get_num_rx_channels(probe);
  orbix_close(probe);
  if (channels > 64) channels = 64;
  int opened = 0;
  for (int i = 0; i < channels; i++) {
    char name[48];
    snprintf(name, sizeof name, "%s@%d", base, i);
    rings[i] = orbix_open(name, caplen, flags);
    if (!rings[i]) break;
    opened++;
  }
  return opened;
}

int orbix_set_reflector_device(orbix_ring *r, const char *device) {
  // Only one reflector per ring is allowed. It is opened send-only and enabled here, and
  // orbix_recv then feeds it.
  if (!r || !device || r->reflector) return -1;
  orbix_ring *ref = orbix_open(device, r->caplen, ORBIX_FLAG_PROMISC);
  if (!ref) return -1;
  orbix_set_socket_mode(ref, ORBIX_SEND_ONLY);
  orbix_enable_ring(ref);
  r->reflector = ref;
  return 0;
}

int orbix_set_fifo_scheduler(int priority) {
  // Decided once per process; later calls report the first outcome.
  static std::atomic<int> outcome{1};  // 1: not tried yet
  // The stored outcome is 0 for success or a negative errno. A repeated failure restores that
  // errno, and later calls ignore `priority`.
  int done = outcome.load();
  if (done != 1) {
    if (done < 0) errno = -done;
    return done < 0 ? -1 : 0;
  }
  struct sched_param sp = {};
  sp.sched_priority = priority;
  int rc = sched_setscheduler(0, SCHED_FIFO, &sp);
  int err = errno;
  outcome.store(rc == 0 ? 0 : -err);
  if (rc != 0) errno = err;
  return rc == 0 ? 0 : -1;
}

// 0 maps to -1, and any other value to ORBIX_ERR_ARG.
int orbix_unsupported_request(int value) { return value == 0 ? -1 : ORBIX_ERR_ARG; }

}  // extern "C"
