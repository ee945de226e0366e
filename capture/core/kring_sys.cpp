// Pass-through to the kernel ring module, or the userspace kernel ring when
// this machine has no such module.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kring_sys.h"

// Tries the kernel ring module's address family first, asking for every Ethernet protocol.
int orbix_kr_socket(void) {
  int fd = socket(ORBIX_KR_FAMILY, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd >= 0) return fd;
  // Only EAFNOSUPPORT, meaning this machine has no such family, falls back to the userspace ring;
  // any other socket failure returns -1 with errno left as socket set it.
  if (errno != EAFNOSUPPORT) return -1;
  return orbix_ukr_socket();
}

int orbix_kr_bind(int fd, const orbix_kr_sockaddr *addr) {
  // Each wrapper checks orbix_ukr_owns first, so a userspace descriptor never reaches the real
  // system call.
  if (orbix_ukr_owns(fd)) return orbix_ukr_bind(fd, addr);
  return bind(fd, (const struct sockaddr *)addr, sizeof *addr);
}

int orbix_kr_setsockopt(int fd, int opt, const void *val, socklen_t len) {
  if (orbix_ukr_owns(fd)) return orbix_ukr_setsockopt(fd, opt, val, len);
  // Kernel ring options are set at level 0; the socket-level wrapper below sends the same option
  // number to SOL_SOCKET, while the userspace ring takes both through one handler.
  return setsockopt(fd, 0, opt, val, len);
}

int orbix_kr_setsockopt_socket_level(int fd, int opt, const void *val, socklen_t len) {
  if (orbix_ukr_owns(fd)) return orbix_ukr_setsockopt(fd, opt, val, len);
  return setsockopt(fd, SOL_SOCKET, opt, val, len);
}

int orbix_kr_getsockopt(int fd, int opt, void *val, socklen_t *len) {
  if (orbix_ukr_owns(fd)) return orbix_ukr_getsockopt(fd, opt, val, len);
  return getsockopt(fd, 0, opt, val, len);
}

void *orbix_kr_mmap(int fd, size_t len) {
  if (orbix_ukr_owns(fd)) return orbix_ukr_mmap(fd, len);
  return mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

void *orbix_kr_mmap_at(int fd, size_t len, uint64_t offset) {
  // Offset mappings of a userspace descriptor go to the zero-copy handler rather than
  // orbix_ukr_mmap.
  if (orbix_ukr_owns(fd)) return orbix_ukr_dx_mmap(fd, len, offset);
  return mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, (off_t)offset);
}

const struct orbix_dx_reg_model *orbix_kr_dx_reg_model(int fd) {
  // A kernel descriptor never has simulated adapter hooks, so it gets null.
  return orbix_ukr_owns(fd) ? orbix_ukr_dx_reg_model(fd) : nullptr;
}

int orbix_kr_munmap(void *addr, size_t len) {
  // Unmapping has no descriptor, so the address decides: ring memory is dropped by the userspace
  // ring, anything else is a real mapping.
  if (orbix_ukr_munmap(addr)) return 0;
  return munmap(addr, len);
}

int orbix_kr_poll(int fd, int timeout_ms) {
  if (orbix_ukr_owns(fd)) return orbix_ukr_poll(fd, timeout_ms);
  struct pollfd p = {fd, POLLIN, 0};
  // Waits for readable input only; the result is poll's count, 0 on timeout, 1 when ready, -1 on
  // error.
  return poll(&p, 1, timeout_ms);
}

ssize_t orbix_kr_sendto(int fd, const void *buf, size_t len, const void *addr, socklen_t addr_len) {
  if (orbix_ukr_owns(fd)) return orbix_ukr_sendto(fd, buf, len, addr, addr_len);
  return sendto(fd, buf, len, 0, (const struct sockaddr *)addr, addr_len);
}

int orbix_kr_ioctl(int fd, unsigned long request, struct ifreq *ifr) {
  if (!orbix_ukr_owns(fd)) return ioctl(fd, request, ifr);
  // An eventfd answers no interface request: ask through a datagram socket.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int rc = ioctl(s, request, ifr);
  // errno is kept across close so the caller sees the ioctl's error.
  int saved = errno;
  close(s);
  errno = saved;
  return rc;
}

int orbix_kr_close(int fd) {
  if (orbix_ukr_owns(fd)) return orbix_ukr_close(fd);
  return close(fd);
}

std::string orbix_kr_device_info_path(const char *if_name) {
  // The probe runs once per process, so a module loaded later is not seen.
  static const bool kernel_module = access("/proc/net/orbix", F_OK) == 0;
  if (kernel_module) return std::string("/proc/net/orbix/dev/") + if_name + "/info";
  // Makes sure the simulated adapters' info files exist before their path is returned.
  orbix_ukr_dx_announce();
  return orbix_ukr_run_dir() + "/dev/" + if_name + "/info";
}

bool orbix_kr_if_rx_dropped(const char *if_name, uint64_t *out) {
  size_t n = if_name ? strlen(if_name) : 0;
  // Null, empty and over-long names are rejected before the file is read.
  if (n == 0 || n >= IF_NAMESIZE) return false;
  FILE *f = fopen("/proc/self/net/dev", "re");
  if (!f) return false;
  // "  NAME: bytes packets errs drop fifo frame compressed multicast | transmit"
  char line[512];
  bool found = false;
  while (!found && fgets(line, sizeof line, f)) {
    const char *p = line;
    while (*p == ' ') p++;
    // The colon must follow the name directly, so "eth1" does not match "eth10:".
    if (strncmp(p, if_name, n) != 0 || p[n] != ':') continue;
    unsigned long long bytes, packets, errs, drop;
    // The fourth number after the colon is receive drop: "eth0: 1500 10 0 3" stores 3.
    found = sscanf(p + n + 1, "%llu %llu %llu %llu", &bytes, &packets, &errs, &drop) == 4;
    if (found) *out = drop;
    // Stops at the first line with the name even when parsing fails, leaving found false and *out
    // unchanged.
    break;
  }
  fclose(f);
  return found;
}
