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
/* The operations that modules keeping a kernel ring socket reuse. */
int orbix_kring_set_application_name(orbix_ring *ring, const char *name);
int orbix_kring_set_application_stats(orbix_ring *ring, const char *stats);
char *orbix_kring_get_stats_file_name(orbix_ring *ring, char *buf, u_int len);
int orbix_kring_set_socket_mode(orbix_ring *ring, int mode);

/* The vendor modules of capture/modules/ (declared in orbix_modules.h). */
int orbix_mod_fbcard_open(orbix_ring *ring);
orbix_if *orbix_mod_fbcard_findalldevs(void);
int orbix_mod_nt_open(orbix_ring *ring);
orbix_if *orbix_mod_nt_findalldevs(void);
int orbix_mod_mlx_open(orbix_ring *ring);
orbix_if *orbix_mod_mlx_findalldevs(void);

/* The timeline module (mod_timeline.cpp). Parsing, timestamps, rules and the
 * runtime manager are declared in orbix_ext.h. */
int orbix_timeline_open(orbix_ring *ring);

/* The zero-copy module (capture/dx/module.cpp). */
int orbix_mod_dx_open(orbix_ring *ring);

}  // extern "C"

#endif
