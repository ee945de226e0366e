/* Inside liborbix: lock guards, the module opens, the kernel ring module's
 * operations that other modules reuse, and the entry points of files that
 * join the library later. */
#ifndef ORBIX_INTERNAL_H
#define ORBIX_INTERNAL_H

#include "orbix.h"

/* Write lock of a thread-safe ring for the scope; nothing for other rings. */
class OrbixRxGuard {
 public:
  explicit OrbixRxGuard(orbix_ring *r) : r_(r->thread_safe ? r : nullptr) {
    if (r_) pthread_rwlock_wrlock(&r_->rx_lock);
  }
  ~OrbixRxGuard() {
    if (r_) pthread_rwlock_unlock(&r_->rx_lock);
  }
  OrbixRxGuard(const OrbixRxGuard &) = delete;
  OrbixRxGuard &operator=(const OrbixRxGuard &) = delete;

 private:
  orbix_ring *r_;
};

class OrbixTxGuard {
 public:
  explicit OrbixTxGuard(orbix_ring *r) : r_(r->thread_safe ? r : nullptr) {
    if (r_) pthread_rwlock_wrlock(&r_->tx_lock);
  }
  ~OrbixTxGuard() {
    if (r_) pthread_rwlock_unlock(&r_->tx_lock);
  }
  OrbixTxGuard(const OrbixTxGuard &) = delete;
  OrbixTxGuard &operator=(const OrbixTxGuard &) = delete;

 private:
  orbix_ring *r_;
};

extern "C" {

/* Module opens of this folder. */
int orbix_kring_open(orbix_ring *ring);
int orbix_stack_open(orbix_ring *ring);
int orbix_pcap_open(orbix_ring *ring);

/* Kernel ring module pieces. */
void orbix_kring_fill_ops(orbix_ops *ops);
int orbix_kring_setup(orbix_ring *ring);
void orbix_kring_close(orbix_ring *ring);
int orbix_kring_recv(orbix_ring *ring, u_char **buf, u_int buf_len, orbix_pkthdr *hdr, uint8_t wait);
int orbix_kring_next_pkt_time(orbix_ring *ring, struct timespec *ts);

/* Entry points of files that join the library later (vendor, zero-copy and
 * timeline modules, packet parser, hardware timestamps, hardware rules).
 * They are weak references: until their files are linked the addresses are
 * NULL, the module rows answer as absent and the slots stay empty. */
int orbix_fbcard_open(orbix_ring *ring) __attribute__((weak));
orbix_if *orbix_fbcard_findalldevs(void) __attribute__((weak));
int orbix_nt_open(orbix_ring *ring) __attribute__((weak));
orbix_if *orbix_nt_findalldevs(void) __attribute__((weak));
int orbix_mlx_open(orbix_ring *ring) __attribute__((weak));
orbix_if *orbix_mlx_findalldevs(void) __attribute__((weak));
int orbix_dx_open(orbix_ring *ring) __attribute__((weak));
int orbix_timeline_open(orbix_ring *ring) __attribute__((weak));

int orbix_parse_pkt(const u_char *data, orbix_pkthdr *hdr, uint8_t level, uint8_t add_timestamp,
                    uint8_t add_hash) __attribute__((weak));

void orbix_set_ts_debug(void) __attribute__((weak));
int orbix_apply_ixia_ts(u_char *data, orbix_pkthdr *hdr) __attribute__((weak));
int orbix_apply_metawatch_ts(u_char *data, orbix_pkthdr *hdr) __attribute__((weak));
int orbix_apply_arista_ts(u_char *data, orbix_pkthdr *hdr) __attribute__((weak));
int orbix_enable_hw_timestamp(orbix_ring *ring, const char *device, uint8_t rx, uint8_t tx)
    __attribute__((weak));

int orbix_mod_handle_hash_rule(orbix_ring *ring, orbix_hash_rule *rule, uint8_t add) __attribute__((weak));
int orbix_mod_add_rule(orbix_ring *ring, orbix_wildcard_rule *rule) __attribute__((weak));
int orbix_mod_remove_rule(orbix_ring *ring, uint16_t rule_id) __attribute__((weak));
int orbix_mod_toggle_filtering_policy(orbix_ring *ring, uint8_t policy) __attribute__((weak));
int orbix_mod_add_hw_rule(orbix_ring *ring, orbix_hw_rule *rule) __attribute__((weak));
int orbix_mod_remove_hw_rule(orbix_ring *ring, uint16_t rule_id) __attribute__((weak));
int orbix_runtime_manager_start(orbix_ring *ring) __attribute__((weak));
int orbix_runtime_manager_join(orbix_ring *ring) __attribute__((weak));

}  // extern "C"

#endif
