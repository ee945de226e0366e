// Sharing a cluster with virtual machines: plugging an ivshmem device and a
// virtio-serial port into a running VM through its machine-protocol (QMP)
// socket, the shared-memory server that hands the cluster memory to those
// devices, and the referee that carries each guest's lock requests to the
// kernel's referee.
//
// Who may touch what: the peer array belongs to the server thread alone; the
// VM slot array and the list of accepted peer uids are guarded by the
// registry's mutex, since registration appends to them from the caller's
// thread while the referee reads them. Both server sockets are 0600 and a
// connecting peer must be root or run as the uid of a registered VM's QEMU,
// so the cluster's writable memory reaches no one else. The port socket's
// peer must be the very process behind the QMP socket.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "dx_internal.h"
#include "kring_sys.h"
#include "vm_host.h"

namespace {

// Socket paths are `/tmp/<prefix><cluster id>`.
constexpr const char *kTmp = "/tmp";
constexpr const char *kShmemPrefix = "orbix-dx-kvm-shmem-sock-";
constexpr const char *kPortPrefix = "orbix-dx-kvm-vport-sock-";
constexpr const char *kPortName = "orbix-dx-vport-";
// How long a QMP answer, and a device's removal, may take.
constexpr int kAnswerTimeoutMs = 10000;
// How long a device_del may wait for its DEVICE_DELETED event after the command was accepted.
constexpr int kDeletedTimeoutMs = 3000;

// `id` is the peer's position in the peer array. Entries are never removed, only marked not
// `live`, so an id is never reused. `eventfds` holds `vectors` descriptors, or is null.
struct ShmPeer {
  uint32_t id;
  int sock;
  int *eventfds;
  int live;
};

// `index` is the slot's position. `port` is the virtio-serial socket the guest writes requests to,
// and `qmp` is the VM's QMP connection. `referee` stays -1 until the first sane request opens it.
struct VmSlot {
  int index;
  int active;
  int port;
  int qmp;
  int referee;
  // A request being read: records are exactly 24 bytes, however the
  // stream cuts them.
  uint8_t pending[24];
  uint32_t have;
};

}  // namespace

// One per cluster, kept in `c->vm_sharing`.
struct orbix_dx_vm_registry {
  // Shared-memory server.
  std::atomic<int> shm_stop{0};
  int mem_fd = -1;
  // Grows by doubling. `peer_count` counts every entry ever made; `live_peers` counts only those
  // still connected.
  ShmPeer *peers = nullptr;
  int64_t live_peers = 0;
  int64_t peer_count = 0;
  int listen_fd = -1;
  int highest = -1;
  // Number of eventfds each peer gets; registration starts the server with 0, so peers then get
  // none.
  int vectors = 0;
  pthread_t shm_thread{};
  uint32_t peer_capacity = 0;
  std::string shm_path;
  // Referee.
  std::atomic<int> ref_stop{0};
  pthread_t ref_thread{};
  bool ref_started = false;
  // Appended under `mu` and never shrunk. `slot_count` counts every slot, `live_vms` only the
  // active ones.
  VmSlot *slots = nullptr;
  int slot_capacity = 0;
  int64_t live_vms = 0;
  int64_t slot_count = 0;
  int ref_highest = -1;
  uint32_t cluster_id = 0;
  std::mutex mu;
  std::vector<uid_t> uids;  // of registered VMs' QEMU processes
};

namespace {

// 108 bytes is the size of a Unix socket path; snprintf cuts anything longer.
std::string socket_path(const char *prefix, uint32_t u) {
  char buf[108];
  snprintf(buf, sizeof buf, "%s/%s%u", kTmp, prefix, u);
  return buf;
}

// Loops until all bytes are sent, retrying on EINTR. MSG_NOSIGNAL turns a closed peer into a
// failed send instead of SIGPIPE, and a 0 or failed send returns false.
bool send_all(int fd, const void *buf, size_t len) {
  const uint8_t *p = (const uint8_t *)buf;
  while (len > 0) {
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

// Monotonic clock, so deadlines are unaffected by changes to the wall clock.
int64_t now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// SO_PEERCRED gives the uid and pid of the process at the other end; the length check rejects a
// short answer.
bool peer_cred(int fd, struct ucred *out) {
  socklen_t len = sizeof *out;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, out, &len) == 0 && len == sizeof *out;
}

// ---- Shared-memory server ---------------------------------------------------

// One 8-byte little-endian value, with a descriptor when fd >= 0.
bool shm_send(int sock, int64_t value, int fd) {
  // Encoded byte by byte, low byte first: 1 becomes 01 00 00 00 00 00 00 00 and -1 becomes eight
  // ff bytes.
  uint8_t bytes[8];
  for (int i = 0; i < 8; i++) bytes[i] = (uint8_t)((uint64_t)value >> (8 * i));
  struct iovec iov = {bytes, sizeof bytes};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The control buffer is aligned for a cmsghdr and carries one descriptor as SCM_RIGHTS.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  for (;;) {
    ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // Success only when all 8 bytes went out in one sendmsg.
    return n == (ssize_t)sizeof bytes;
  }
}

// Root is always let in. Any other uid must be one recorded by a registration, read under `mu`
// because registration appends from another thread.
bool peer_allowed(orbix_dx_vm_registry *g, int sock) {
  struct ucred cred;
  if (!peer_cred(sock, &cred)) return false;
  if (cred.uid == 0) return true;
  std::lock_guard<std::mutex> lock(g->mu);
  for (uid_t u : g->uids)
    if (u == cred.uid) return true;
  return false;
}

// Sends the new peer its id, then the memory descriptor tagged -1, then every live peer's
// eventfds. Then it tells every existing live peer about the new peer's eventfds.
void shm_accept(orbix_dx_vm_registry *g) {
  int sock = accept4(g->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (sock < 0) {
    orbix_dx_debug("SHM accept failed: %s\n", strerror(errno));
    return;
  }
  if (!peer_allowed(g, sock)) {
    orbix_dx_debug("SHM refused a peer that is neither root nor a registered VM\n");
    close(sock);
    return;
  }
  if ((uint64_t)g->peer_count >= g->peer_capacity) {
    // Grows by doubling from 16; if that fails, the new connection is dropped and nothing else
    // changes.
    uint32_t cap = g->peer_capacity ? g->peer_capacity * 2 : 16;
    auto *p = (ShmPeer *)realloc(g->peers, cap * sizeof(ShmPeer));
    if (!p) {
      orbix_dx_debug("SHM cannot grow the peer array\n");
      close(sock);
      return;
    }
    g->peers = p;
    g->peer_capacity = cap;
  }
  ShmPeer &n = g->peers[g->peer_count];
  n = {(uint32_t)g->peer_count, sock, nullptr, 1};
  if (g->vectors > 0) {
    n.eventfds = (int *)calloc((size_t)g->vectors, sizeof(int));
    // If calloc fails, the peer has no eventfds and is skipped in both loops below. A failed
    // eventfd leaves -1, which closing skips.
    for (int v = 0; n.eventfds && v < g->vectors; v++) n.eventfds[v] = eventfd(0, EFD_CLOEXEC);
  }
  shm_send(sock, n.id, -1);
  shm_send(sock, -1, g->mem_fd);
  // Runs up to and including `peer_count`, so the new peer, last, also receives its own eventfds.
  for (int64_t i = 0; i <= g->peer_count; i++) {
    ShmPeer &p = g->peers[i];
    if (!p.live || !p.eventfds) continue;
    for (int v = 0; v < g->vectors; v++) shm_send(sock, p.id, p.eventfds[v]);
  }
  // Stops before `peer_count`, so only peers already present are told of the newcomer, each
  // message tagged with its id.
  for (int64_t i = 0; i < g->peer_count; i++) {
    ShmPeer &p = g->peers[i];
    if (!p.live || !n.eventfds) continue;
    for (int v = 0; v < g->vectors; v++) shm_send(p.sock, n.id, n.eventfds[v]);
  }
  // Counted only now, so the two loops above see the new entry in the right places.
  g->peer_count++;
  g->live_peers++;
  if (sock > g->highest) g->highest = sock;
  orbix_dx_debug("SHM Connected (count = %ld).\n", (long)g->live_peers);
}

// The entry stays in the array with `live` cleared; its socket and eventfds are closed and the
// array freed.
void shm_close_peer(orbix_dx_vm_registry *g, ShmPeer &p) {
  p.live = 0;
  close(p.sock);
  p.sock = -1;
  if (p.eventfds)
    for (int v = 0; v < g->vectors; v++)
      if (p.eventfds[v] >= 0) close(p.eventfds[v]);
  free(p.eventfds);
  p.eventfds = nullptr;
}

// Tells each remaining peer of the departure by sending the id with no descriptor. Peers that have
// already hung up (found by a zero-timeout poll) are skipped; they are ended on their own turn.
void shm_leave(orbix_dx_vm_registry *g, ShmPeer &left) {
  uint32_t id = left.id;
  shm_close_peer(g, left);
  for (int64_t i = 0; i < g->peer_count; i++) {
    ShmPeer &p = g->peers[i];
    if (!p.live) continue;
    struct pollfd pf = {p.sock, POLLRDHUP, 0};
    if (poll(&pf, 1, 0) > 0 && (pf.revents & (POLLRDHUP | POLLHUP))) continue;
    shm_send(p.sock, id, -1);
  }
  g->live_peers--;
  orbix_dx_debug("SHM Disconnected (count = %ld).\n", (long)g->live_peers);
}

// Rebuilds the poll set each pass because peers come and go; `who` maps each poll entry to a peer
// index, with -1 for the listening socket. The 1 ms timeout brings the stop flag up for checking.
// Each pass handles one ready descriptor, the lowest-numbered.
void *shm_server(void *arg) {
  auto *g = (orbix_dx_vm_registry *)arg;
  std::vector<struct pollfd> fds;
  std::vector<int64_t> who;
  while (!g->shm_stop.load(std::memory_order_acquire)) {
    fds.clear();
    who.clear();
    fds.push_back({g->listen_fd, POLLIN, 0});
    who.push_back(-1);
    for (int64_t i = 0; i < g->peer_count; i++)
      if (g->peers[i].live) {
        fds.push_back({g->peers[i].sock, POLLIN, 0});
        who.push_back(i);
      }
    if (poll(fds.data(), fds.size(), 1) <= 0) continue;
    size_t pick = fds.size();
    for (size_t i = 0; i < fds.size(); i++)
      if (fds[i].revents && (pick == fds.size() || fds[i].fd < fds[pick].fd)) pick = i;
    if (pick == fds.size()) continue;
    if (who[pick] < 0) {
      shm_accept(g);
    } else {
      // Peers never speak: any byte or a hang-up ends the peer.
      char b;
      // EAGAIN is readiness with nothing to read, so the peer stays. A byte, end of stream or any
      // other error ends it.
      if (recv(fds[pick].fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) continue;
      shm_leave(g, g->peers[who[pick]]);
    }
  }
  return nullptr;
}

// ---- QMP -------------------------------------------------------------------

enum QmpResult { kQmpOk = 0, kQmpRefused = 1, kQmpBroken = -1 };

// Matches the key written with a colon and one space, as the answers this code reads spell it.
bool is_event(const char *answer) { return strstr(answer, "\"event\": ") != nullptr; }

// For id `shmem-7`, the answer must be an event, mention `"DEVICE_DELETED"` and contain `"device":
// "shmem-7"`.
bool is_deleted_event(const char *answer, const char *id) {
  if (!is_event(answer) || !strstr(answer, "\"DEVICE_DELETED\"")) return false;
  std::string want = std::string("\"device\": \"") + id + "\"";
  return strstr(answer, want.c_str()) != nullptr;
}

// Sends one command and judges its answer, skipping events (a DEVICE_DELETED
// of watch_id among them sets *deleted).
QmpResult qmp_exchange(int fd, char *buf, const char *watch_id, bool *deleted) {
  orbix_dx_debug("QMP Sending Command %s\n", buf);
  size_t len = strlen(buf);
  if (len == 0 || !send_all(fd, buf, len)) return kQmpBroken;
  for (;;) {
    int rc = orbix_dx_qmp_read_answer(fd, buf, kAnswerTimeoutMs);
    if (rc < 0) return kQmpBroken;
    if (is_event(buf)) {
      if (watch_id && deleted && is_deleted_event(buf, watch_id)) *deleted = true;
      continue;
    }
    if (rc == 1) {
      orbix_dx_debug("QMP dropped an answer longer than %u bytes\n", ORBIX_DX_QMP_BUFFER - 1);
      return kQmpRefused;
    }
    if (strstr(buf, "{\"return\": {}}")) return kQmpOk;
    orbix_dx_debug("QMP Returned failure or warning: %s\n", buf);
    return kQmpRefused;
  }
}

// Waits for the DEVICE_DELETED event of id; a device_del only asks.
bool wait_deleted(int fd, const char *id, int timeout_ms) {
  char buf[ORBIX_DX_QMP_BUFFER];
  int64_t end = now_ms() + timeout_ms;
  for (;;) {
    int64_t left = end - now_ms();
    if (left <= 0) break;
    int rc = orbix_dx_qmp_read_answer(fd, buf, (int)left);
    if (rc < 0) break;
    if (rc == 0 && is_deleted_event(buf, id)) return true;
  }
  orbix_dx_debug("QMP %s was not deleted in time\n", id);
  return false;
}

// A device_del or chardev-remove of id; device removals wait for the event.
QmpResult qmp_remove(int fd, const char *command, const char *id) {
  char buf[ORBIX_DX_QMP_BUFFER];
  snprintf(buf, sizeof buf, " {  \"execute\": \"%s\",  \"arguments\": {  \"id\" : \"%s\"  }  } ", command, id);
  bool deleted = false;
  bool device = strcmp(command, "device_del") == 0;
  QmpResult r = qmp_exchange(fd, buf, device ? id : nullptr, &deleted);
  if (r == kQmpOk && device && !deleted && !wait_deleted(fd, id, kDeletedTimeoutMs)) return kQmpRefused;
  return r;
}

QmpResult qmp_send(int fd, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Output that fails to format or fills the buffer is broken and never sent, so no command goes out
// cut short.
QmpResult qmp_send(int fd, const char *fmt, ...) {
  char buf[ORBIX_DX_QMP_BUFFER];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0 || n >= (int)sizeof buf) return kQmpBroken;
  return qmp_exchange(fd, buf, nullptr, nullptr);
}

// ---- Referee ---------------------------------------------------------------

void reply(VmSlot &s, int32_t result, const orbix_dx_vm_request &rq, const char *what) {
  uint8_t b[4];
  for (int i = 0; i < 4; i++) b[i] = (uint8_t)((uint32_t)result >> (8 * i));
  if (!send_all(s.port, b, 4))
    fprintf(stderr, " * Error notifying %s on object %u type %u mask %u\n", what, rq.object_id, rq.type,
            rq.lock_mask);
}

// Little-endian. The cast keeps the top byte's shift in unsigned arithmetic.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// Only requests a guest of this cluster may make reach the kernel.
bool request_sane(const orbix_dx_vm_registry *g, const orbix_dx_vm_request &rq) {
  if (rq.cluster_id != g->cluster_id || rq.type > 2) return false;
  if (rq.opcode == ORBIX_DX_GET_LOCK_STATE) return rq.type == ORBIX_DX_SEG_CLUSTER ? rq.object_id == 0 : rq.object_id <= 0xffff;
  if (rq.type == ORBIX_DX_SEG_CLUSTER) return rq.object_id == 0 && rq.lock_mask == 0;
  if (rq.object_id > 0xffff) return false;
  if (rq.type == ORBIX_DX_SEG_POOL) return rq.lock_mask == 1;
  return rq.lock_mask >= 1 && rq.lock_mask <= 3;
}

// The 24 bytes are read as six little-endian words, in the order of `orbix_dx_vm_request`'s
// fields. An unknown opcode gets no reply at all; a request failing the checks gets -1.
void referee_request(orbix_dx_vm_registry *g, VmSlot &s) {
  orbix_dx_vm_request rq = {le32(s.pending), le32(s.pending + 4), le32(s.pending + 8),
                            le32(s.pending + 12), le32(s.pending + 16), le32(s.pending + 20)};
  if (rq.opcode != ORBIX_DX_OPT_LOCK && rq.opcode != ORBIX_DX_OPT_UNLOCK && rq.opcode != ORBIX_DX_GET_LOCK_STATE) {
    fprintf(stderr, " * Error: unrecognized message received from VM (version mismatch?) (1)\n");
    return;
  }
  if (!request_sane(g, rq)) {
    fprintf(stderr, " * Error: refused request from VM for cluster %u object %u type %u mask %u\n", rq.cluster_id,
            rq.object_id, rq.type, rq.lock_mask);
    reply(s, -1, rq, rq.opcode == ORBIX_DX_OPT_UNLOCK ? "unlock" : "lock");
    return;
  }
  // Opened on the first sane request and kept for later ones, so everything this VM locks lives on
  // one referee socket.
  if (s.referee < 0 && (s.referee = orbix_kr_socket()) < 0) {
    fprintf(stderr, " * Error opening referee socket\n");
    reply(s, -1, rq, rq.opcode == ORBIX_DX_OPT_UNLOCK ? "unlock" : "lock");
    return;
  }
  if (rq.opcode == ORBIX_DX_OPT_LOCK) {
    int rc = orbix_dx_lock_request(s.referee, rq.cluster_id, rq.type, rq.object_id, rq.lock_mask, ORBIX_DX_OPT_LOCK);
    if (rc < 0)
      fprintf(stderr, " * Error locking object %u type %u mask %u\n", rq.object_id, rq.type, rq.lock_mask);
    else
      orbix_dx_debug("REF VM locked object %u type %u mask %u\n", rq.object_id, rq.type, rq.lock_mask);
    reply(s, rc, rq, "lock");
  } else if (rq.opcode == ORBIX_DX_OPT_UNLOCK) {
    int rc =
        orbix_dx_lock_request(s.referee, rq.cluster_id, rq.type, rq.object_id, rq.lock_mask, ORBIX_DX_OPT_UNLOCK);
    if (rc < 0) fprintf(stderr, " * Error unlocking objects, cluster restart required\n");
    reply(s, rc, rq, "unlock");
    if (rq.type == ORBIX_DX_SEG_CLUSTER) {
      // Closing the socket drops whatever the VM still held.
      orbix_kr_close(s.referee);
      // The next request from this VM opens a fresh socket.
      s.referee = -1;
    }
  } else {
    // The object's lock bits, so that a guest learns what a host process would.
    uint32_t bits = 0;
    int rc = orbix_dx_lock_query(s.referee, rq.cluster_id, rq.type, rq.object_id, &bits);
    // The reply is the two low lock bits, or -1 if the query failed.
    reply(s, rc < 0 ? -1 : (int32_t)(bits & 3), rq, "query");
  }
}

// The slot is marked inactive and its descriptors taken under `mu`. Device removal and closing
// happen after the lock is released, so nothing waits on QMP timeouts while holding it. A second
// call for the same slot returns at the `active` check, so nothing is closed twice.
void vm_disconnect(orbix_dx_vm_registry *g, int index) {
  int port, qmp, ref;
  {
    std::lock_guard<std::mutex> lock(g->mu);
    VmSlot &s = g->slots[index];
    if (!s.active) return;
    port = s.port;
    qmp = s.qmp;
    ref = s.referee;
    s.active = 0;
    s.port = s.qmp = s.referee = -1;
    s.have = 0;
    g->live_vms--;
  }
  // Refusals are accepted here. If `qmp` is already -1, the call just returns -1.
  orbix_dx_qmp_remove_devices(qmp, g->cluster_id, 1);
  if (qmp >= 0) close(qmp);
  if (port >= 0) close(port);
  if (ref >= 0) orbix_kr_close(ref);
  orbix_dx_debug("REF VM Disconnected!\n");
}

// Snapshots the active ports under `mu`; with none, it sleeps 1 ms. Each pass serves one ready
// port, the lowest-numbered. The slot is worked on as a copy, because registration may realloc and
// move the array. The copy is written back under `mu` unless the slot was disconnected meanwhile.
void *referee(void *arg) {
  auto *g = (orbix_dx_vm_registry *)arg;
  std::vector<struct pollfd> fds;
  std::vector<int> who;
  while (!g->ref_stop.load(std::memory_order_acquire)) {
    fds.clear();
    who.clear();
    {
      std::lock_guard<std::mutex> lock(g->mu);
      for (int64_t i = 0; i < g->slot_count; i++)
        if (g->slots[i].active) {
          fds.push_back({g->slots[i].port, POLLIN, 0});
          who.push_back((int)i);
        }
    }
    if (fds.empty()) {
      poll(nullptr, 0, 1);
      continue;
    }
    if (poll(fds.data(), fds.size(), 1) <= 0) continue;
    size_t pick = fds.size();
    for (size_t i = 0; i < fds.size(); i++)
      if (fds[i].revents && (pick == fds.size() || fds[i].fd < fds[pick].fd)) pick = i;
    if (pick == fds.size()) continue;
    int index = who[pick];
    // Only this thread reads and changes a slot's request state; the
    // registering thread only appends slots, under the mutex.
    VmSlot s;
    {
      std::lock_guard<std::mutex> lock(g->mu);
      s = g->slots[index];
    }
    if (!s.active) continue;
    // Asks only for the rest of the 24 bytes, so a record split as 10 + 14 completes on the second
    // read, and the next record's bytes stay in the socket.
    ssize_t n = recv(s.port, s.pending + s.have, sizeof s.pending - s.have, MSG_DONTWAIT);
    // Nothing read or an error: the slot is kept and tried again on a later pass.
    if (n < 0) continue;
    if (n == 0) {
      vm_disconnect(g, index);
      continue;
    }
    s.have += (uint32_t)n;
    if (s.have == sizeof s.pending) {
      referee_request(g, s);
      s.have = 0;
    }
    // `referee` is written back too, because the request may have opened or closed it.
    std::lock_guard<std::mutex> lock(g->mu);
    VmSlot &live = g->slots[index];
    if (live.active) {
      memcpy(live.pending, s.pending, sizeof s.pending);
      live.have = s.have;
      live.referee = s.referee;
    }
  }
  return nullptr;
}

// Frees the arrays and the registry only; callers close descriptors and stop the threads first.
void free_registry(orbix_dx_vm_registry *g) {
  free(g->peers);
  free(g->slots);
  delete g;
}

}  // namespace

// ---- Internal operations ------------------------------------------------------

int orbix_dx_qmp_read_answer(int fd, char *buf, int timeout_ms) {
  size_t len = 0;
  int depth = 0;
  bool started = false, in_string = false, escaped = false, overlong = false;
  int64_t end = now_ms() + timeout_ms;
  buf[0] = 0;
  for (;;) {
    int64_t left = end - now_ms();
    struct pollfd pf = {fd, POLLIN, 0};
    // The time left is recomputed before every byte.
    if (left <= 0 || poll(&pf, 1, (int)left) <= 0) return -1;
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    if (!started) {
      if (c != '{') continue;  // line ends between answers
      started = true;
    }
    // Keeps at most BUFFER - 1 bytes plus a terminator. Later bytes are still parsed, so reading
    // still ends at this object's close.
    if (len < ORBIX_DX_QMP_BUFFER - 1) {
      buf[len++] = c;
      buf[len] = 0;
    } else {
      overlong = true;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{') depth++;
    else if (c == '}' && --depth == 0) return overlong ? 1 : 0;
  }
}

// The path, with its terminator, must fit in `sun_path`; a null or longer path fails with
// ENAMETOOLONG. A failed connect keeps its errno across the close.
int orbix_dx_qmp_connect(const char *path) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (!path || strlen(path) >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, (struct sockaddr *)&addr, sizeof addr) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// A broken exchange is -1 even when accepting anything; a refusal becomes 0 only with
// `accept_anything`.
int orbix_dx_qmp_command(int fd, char *buf, int accept_anything) {
  QmpResult r = qmp_exchange(fd, buf, nullptr, nullptr);
  if (r == kQmpBroken) return -1;
  return accept_anything || r == kQmpOk ? 0 : -1;
}

// Every step is tried even after a refusal, such as a device that is not there. A broken
// connection stops at once with -1, even when accepting anything.
int orbix_dx_qmp_remove_devices(int fd, uint32_t u, int accept_anything) {
  if (fd < 0) return -1;
  // 32 bytes hold the longest name: "shmemsock-" plus ten digits plus the terminator is 21 bytes.
  char shmem[32], shmemsock[32], vport[32], vportsock[32], vserial[32];
  snprintf(shmem, sizeof shmem, "shmem-%u", u);
  snprintf(shmemsock, sizeof shmemsock, "shmemsock-%u", u);
  snprintf(vport, sizeof vport, "vport-%u", u);
  snprintf(vportsock, sizeof vportsock, "vportsock-%u", u);
  snprintf(vserial, sizeof vserial, "vserial-%u", u);
  // A character device is busy until its device is gone; the controller
  // goes last, once nothing sits on it.
  const char *steps[][2] = {{"device_del", shmem},   {"chardev-remove", shmemsock}, {"device_del", vport},
                            {"chardev-remove", vportsock}, {"device_del", vserial}};
  int rc = 0;
  for (auto &s : steps) {
    QmpResult r = qmp_remove(fd, s[0], s[1]);
    if (r == kQmpBroken) return -1;
    if (r != kQmpOk) rc = -1;
  }
  return accept_anything ? 0 : rc;
}

// A stale socket file is unlinked before bind. On any failure the socket is closed and the file
// removed. The fields are set before the thread starts, because the thread reads them.
int orbix_dx_vm_shm_server_start(orbix_dx_vm_registry *g, int mem_fd, const char *path, int vectors) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return -1;
  strcpy(addr.sun_path, path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  unlink(path);
  // bind gives the socket file the mode of the socket (less the umask): it
  // is made 0600, never open to others for a moment. Peers are checked as
  // they connect too.
  if (fchmod(fd, 0600) != 0 || bind(fd, (struct sockaddr *)&addr, sizeof addr) != 0 || listen(fd, 5) != 0) {
    orbix_dx_debug("SHM cannot listen on %s: %s\n", path, strerror(errno));
    close(fd);
    unlink(path);
    return -1;
  }
  g->mem_fd = mem_fd;
  g->listen_fd = fd;
  g->highest = fd;
  g->vectors = vectors;
  g->shm_path = path;
  g->shm_stop.store(0);
  if (pthread_create(&g->shm_thread, nullptr, shm_server, g) != 0) {
    close(fd);
    unlink(path);
    g->listen_fd = -1;
    return -1;
  }
  return 0;
}

// `listen_fd` below 0 means the server never started or was already stopped, so a repeat call does
// nothing. The thread is joined before the peers are touched, because the peer array is that
// thread's alone.
void orbix_dx_vm_shm_server_stop(orbix_dx_vm_registry *g) {
  if (g->listen_fd < 0) return;
  g->shm_stop.store(1, std::memory_order_release);
  pthread_join(g->shm_thread, nullptr);
  for (int64_t i = 0; i < g->peer_count; i++)
    if (g->peers[i].live) shm_close_peer(g, g->peers[i]);
  close(g->listen_fd);
  g->listen_fd = -1;
  unlink(g->shm_path.c_str());
}

extern "C" {

// The first call for a cluster creates the registry and starts the memory server; later calls
// reuse it. Then come: connect to QMP, record QEMU's uid, read the greeting, negotiate
// capabilities, clear leftover devices, add the serial controller, the port and the shared-memory
// device, check the port socket, and append the slot. Any failure after the devices are being
// added removes them again. The registry is freed only if this call created it.
int orbix_dx_vm_register(orbix_dx_cluster *c, const char *qmp_path) {
  if (!c || !qmp_path || !c->memory || !c->memory->file) {
    errno = EINVAL;
    return -1;
  }
  uint32_t u = c->id;
  auto *g = (orbix_dx_vm_registry *)c->vm_sharing;
  bool created = false;
  int qmp = -1;
  if (!g) {
    g = new (std::nothrow) orbix_dx_vm_registry;
    if (!g) {
      errno = ENOMEM;
      return -1;
    }
    g->cluster_id = u;
    std::string path = socket_path(kShmemPrefix, u);
    if (orbix_dx_vm_shm_server_start(g, c->memory->file->fd, path.c_str(), 0) != 0) {
      free_registry(g);
      return -1;
    }
    created = true;
  }
  bool uid_added = false;
  auto give_up = [&](bool rollback) {
    // Taken before cleanup calls overwrite errno; a failure that left errno at 0 is reported as
    // EIO.
    int err = errno ? errno : EIO;
    if (rollback) orbix_dx_qmp_remove_devices(qmp, u, 0);
    if (qmp >= 0) close(qmp);
    if (uid_added) {
      std::lock_guard<std::mutex> lock(g->mu);
      // Removes the uid that this call appended.
      g->uids.pop_back();
    }
    if (created) {
      orbix_dx_vm_shm_server_stop(g);
      free_registry(g);
    }
    errno = err;
    return -1;
  };
  qmp = orbix_dx_qmp_connect(qmp_path);
  if (qmp < 0) return give_up(false);
  struct ucred qemu;
  if (!peer_cred(qmp, &qemu)) return give_up(false);
  {
    std::lock_guard<std::mutex> lock(g->mu);
    g->uids.push_back(qemu.uid);
    uid_added = true;
  }
  // A QEMU not run as root must reach the 0600 socket: it becomes the
  // socket's owner.
  if (created && qemu.uid != 0 && qemu.uid != geteuid()) {
    std::string path = socket_path(kShmemPrefix, u);
    // Only logged: a QEMU running as root or as this process's user still reaches the socket.
    if (chown(path.c_str(), qemu.uid, (gid_t)-1) != 0) orbix_dx_debug("SHM cannot hand %s over\n", path.c_str());
  }
  char buf[ORBIX_DX_QMP_BUFFER];
  // Cleared so that a timeout which sets no errno ends as EIO.
  errno = 0;
  if (orbix_dx_qmp_read_answer(qmp, buf, kAnswerTimeoutMs) < 0) return give_up(false);
  snprintf(buf, sizeof buf, "{ \"execute\": \"qmp_capabilities\" }");
  // Any answer to the capabilities negotiation is accepted, as long as the connection holds.
  if (orbix_dx_qmp_command(qmp, buf, 1) != 0) return give_up(false);
  // Clears devices left behind by an earlier registration under the same cluster id; refusals are
  // expected and accepted.
  if (orbix_dx_qmp_remove_devices(qmp, u, 1) != 0) return give_up(false);

  if (qmp_send(qmp, " {  \"execute\" : \"device_add\" ,  \"arguments\" : {  \"driver\": \"virtio-serial\",  "
                    "\"id\" : \"vserial-%u\"  }  } ",
               u) != kQmpOk)
    return give_up(true);
  errno = 0;
  // QEMU listens on the port socket (server: true), and this code connects to it below. The
  // shared-memory chardev connects as a client to the server started above. The size is in MiB:
  // 512 pages of 2 MiB gives `1024m`.
  if (qmp_send(qmp,
               " {  \"execute\" : \"chardev-add\",  \"arguments\" : {  \"id\" : \"vportsock-%u\",  \"backend\" : {  "
               "\"type\" : \"socket\",  \"data\" : {  \"addr\" : {  \"type\" : \"unix\",  \"data\" : {  \"path\" : "
               "\"%s/%s%u\"  }  },  \"server\" : true,  \"wait\" : false  }  }  }  } ",
               u, kTmp, kPortPrefix, u) != kQmpOk ||
      qmp_send(qmp,
               " {  \"execute\" : \"device_add\" ,  \"arguments\": {  \"driver\" : \"virtserialport\",  \"chardev\" "
               ": \"vportsock-%u\",  \"name\" : \"%s%u\",  \"id\" : \"vport-%u\"  }  } ",
               u, kPortName, u, u) != kQmpOk ||
      qmp_send(qmp,
               " {  \"execute\" : \"chardev-add\",  \"arguments\" : {  \"id\" : \"shmemsock-%u\",  \"backend\" : {  "
               "\"type\" : \"socket\",  \"data\" : {  \"addr\" : {  \"type\" : \"unix\",  \"data\" : {  \"path\" : "
               "\"%s/%s%u\"  }  },  \"server\" : false,  \"wait\" : false  }  }  }  } ",
               u, kTmp, kShmemPrefix, u) != kQmpOk ||
      qmp_send(qmp,
               " {  \"execute\" : \"device_add\" ,  \"arguments\": {  \"driver\" : \"ivshmem\",  \"chardev\" : "
               "\"shmemsock-%u\",  \"size\" : \"%lum\",  \"ioeventfd\" : \"%s\",  \"id\" : \"shmem-%u\"  }  } ",
               u, (unsigned long)((uint64_t)c->memory->file->page_count * c->memory->file->page_size >> 20), "false",
               u) != kQmpOk)
    return give_up(true);

  std::string port_path = socket_path(kPortPrefix, u);
  int port = orbix_dx_qmp_connect(port_path.c_str());
  struct ucred behind;
  // The port socket's peer pid must equal the pid behind the QMP socket; otherwise the call fails
  // with EPERM.
  if (port >= 0 && (!peer_cred(port, &behind) || behind.pid != qemu.pid)) {
    orbix_dx_debug("the port socket %s is not the VM's\n", port_path.c_str());
    close(port);
    port = -1;
    errno = EPERM;
  }
  if (port < 0) return give_up(true);
  {
    std::lock_guard<std::mutex> lock(g->mu);
    // Slots grow by doubling from 16, under `mu`; the referee copies a slot only under `mu`, so
    // the move cannot catch it mid-read.
    if (g->slot_count >= g->slot_capacity) {
      int cap = g->slot_capacity ? g->slot_capacity * 2 : 16;
      auto *s = (VmSlot *)realloc(g->slots, (size_t)cap * sizeof(VmSlot));
      if (!s) {
        // Closed here because `give_up` knows nothing of `port`.
        close(port);
        errno = ENOMEM;
        return give_up(true);
      }
      g->slots = s;
      g->slot_capacity = cap;
    }
    VmSlot &s = g->slots[g->slot_count];
    s = {};
    s.index = (int)g->slot_count;
    s.active = 1;
    s.port = port;
    s.qmp = qmp;
    s.referee = -1;
    if (port > g->ref_highest) g->ref_highest = port;
    g->slot_count++;
    g->live_vms++;
  }
  // Stored only on success, so a failed first call leaves the cluster without a registry.
  c->vm_sharing = g;
  orbix_dx_debug("VM initialized successfully\n");
  return 0;
}

// Needs a registry, so at least one successful registration, first. A second call does nothing and
// returns 0.
int orbix_dx_vm_start_referee(orbix_dx_cluster *c) {
  auto *g = c ? (orbix_dx_vm_registry *)c->vm_sharing : nullptr;
  if (!g) return -1;
  if (g->ref_started) return 0;
  g->ref_stop.store(0);
  if (pthread_create(&g->ref_thread, nullptr, referee, g) != 0) return -1;
  g->ref_started = true;
  return 0;
}

// The referee is stopped before the slots are disconnected, so no thread reads them while they
// close. Slots already disconnected are skipped by `vm_disconnect`. The memory server is stopped
// before the registry is freed.
void orbix_dx_vm_teardown(orbix_dx_cluster *c) {
  auto *g = c ? (orbix_dx_vm_registry *)c->vm_sharing : nullptr;
  if (!g) return;
  g->ref_stop.store(1, std::memory_order_release);
  if (g->ref_started) pthread_join(g->ref_thread, nullptr);
  for (int64_t i = 0; i < g->slot_count; i++) vm_disconnect(g, (int)i);
  orbix_dx_vm_shm_server_stop(g);
  free_registry(g);
  c->vm_sharing = nullptr;
}

}  // extern "C"
