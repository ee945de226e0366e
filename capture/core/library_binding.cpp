// Binding outside libraries by name at run time, and BPF over libpcap.
#include <dlfcn.h>
#include <pcap/pcap.h>

#include <cstdlib>

#include "orbix_internal.h"
#include "pkz.h"

extern "C" {

void orbix_load_library_symbols(const char *path, orbix_symbol *table) {
  if (!path || !table) return;
  // The library stays loaded for the life of the process.
  void *handle = dlopen(path, RTLD_LAZY);
  if (!handle) return;
  for (orbix_symbol *s = table; s->name; s++)
    if (s->ptr && !*s->ptr) *s->ptr = dlsym(handle, s->name);
}

int orbix_compile_bpf(const char *filter, uint32_t snaplen, struct bpf_program *prog) {
  if (!filter || !prog) return -2;
  prog->bf_len = 0;
  prog->bf_insns = nullptr;
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, (int)snaplen);
  if (!dead) return -2;
  // Optimized, as tcpdump and the kernel ring compile it: a ring filtering in
  // userspace then keeps the short frames they keep.
  int rc = pkz_compile_filter(dead, filter, prog, nullptr, 0);
  pcap_close(dead);
  return rc == 0 ? 0 : -2;
}

void orbix_free_bpf(struct bpf_program *prog) {
  if (prog && prog->bf_insns) pcap_freecode(prog);
}

int orbix_bpf_filter(const struct bpf_program *prog, const u_char *pkt, u_int len, u_int caplen) {
  if (!prog || !prog->bf_insns) return 1;
  return bpf_filter(prog->bf_insns, pkt, len, caplen) != 0;
}

}  // extern "C"
