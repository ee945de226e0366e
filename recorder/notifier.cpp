/* File-ready notifications. Writers queue one per completed file on their
 * storage's queue; the notifier thread hands them, strictly in file-id order
 * per instance, to the command started per file and the Unix stream socket.
 * The journal gets the same record from the writer itself, before the file
 * counts as done (notify_journal.cpp); files announced at start, which
 * interrupted runs left unannounced, go to the command and the socket first.
 *
 * The socket descriptor and the children list belong to the notifier thread;
 * main only closes them once the thread has been joined. */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "recorder.h"

extern char **environ;

namespace {

int socket_fd = -1;
std::vector<pid_t> children;

void put16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

uint32_t get16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

bool every_instance_done() {
  for (uint32_t i = 0; i < num_instances.load(); i++)
    if (instances[i]->shutdown_stage.load(std::memory_order_acquire) <= idx_compr_terminated) return false;
  return true;
}

/* After every writer has ended nothing more can arrive: an id still missing
 * never will, so each instance moves on to the oldest id it has queued. */
bool pass_missing_ids(uint32_t *next_ids) {
  bool moved = false;
  for (uint32_t i = 0; i < num_instances.load(); i++) {
    capture_instance *inst = instances[i];
    bool any = false;
    uint32_t lowest = 0;
    for (uint32_t s = 0; s < inst->storage_count; s++) {
      file_notification *head = notify_queue_peek_unlocked(&inst->writer_states[s].notifications);
      if (!head) continue;
      auto id = static_cast<uint32_t>(head->file_id);
      /* Ids wrap: compare by distance from the expected one. */
      if (!any || id - next_ids[i] < lowest - next_ids[i]) lowest = id;
      any = true;
    }
    if (any && lowest != next_ids[i]) {
      TRACE(TRACE_LEVEL_WARNING, "[%s] No notification for file id %u arrived: passing on to file id %u",
            inst->interface_text, next_ids[i], lowest);
      next_ids[i] = lowest;
      moved = true;
    }
  }
  return moved;
}

void close_fd(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

int notification_record_size(const uint8_t *p, size_t avail) {
  if (avail < 5) return 0;
  uint32_t total = get16(p) + 2;
  if (total < 12 || total > static_cast<uint32_t>(NOTIFICATION_RECORD_MAX)) return -1;
  uint32_t n = get16(p + 3);
  if (p[2] != 1 || n + 12 != total) return -1;
  if (avail < total) return 0;
  if (p[5 + n] != 2 || get16(p + 6 + n) != 4) return -1;
  return static_cast<int>(total);
}

int encode_notification(const char *path, uint32_t file_id, uint8_t *out) {
  if (!path || !out) return -1;
  size_t n = strlen(path);
  if (n + 12 > static_cast<size_t>(NOTIFICATION_RECORD_MAX)) return -1;
  put16(out, static_cast<uint32_t>(n + 10));
  out[2] = 1;
  put16(out + 3, static_cast<uint32_t>(n));
  memcpy(out + 5, path, n);
  out[5 + n] = 2;
  put16(out + 6 + n, 4);
  out[8 + n] = static_cast<uint8_t>(file_id >> 24);
  out[9 + n] = static_cast<uint8_t>(file_id >> 16);
  out[10 + n] = static_cast<uint8_t>(file_id >> 8);
  out[11 + n] = static_cast<uint8_t>(file_id);
  return static_cast<int>(n + 12);
}

bool decode_notification(const uint8_t *p, size_t size, std::string *path, uint32_t *file_id) {
  if (notification_record_size(p, size) != static_cast<int>(size)) return false;
  const uint32_t n = get16(p + 3);
  path->assign(reinterpret_cast<const char *>(p + 5), n);
  *file_id = get16(p + 8 + n) << 16 | get16(p + 10 + n);
  return true;
}

int push_notification(capture_instance *inst, const char *path, uint32_t file_id, uint32_t storage) {
  TRACE(TRACE_LEVEL_DEBUG, "[%s] Pushing notification for %s [storage-id=%u][file-id=%u]", inst->interface_text,
        path ? path : "", storage, file_id);
  if (!path) return -2;
  if (strlen(path) >= FILE_NOTIFICATION_PATH_SIZE) {
    /* A cut path would name another file: the id is passed over instead. */
    TRACE(TRACE_LEVEL_ERROR, "[%s] Path too long to notify: %s", inst->interface_text, path);
    return push_lost_notification(inst, file_id, storage);
  }
  journal_file_id(inst, storage, file_id, path);
  storage_writer_state &ws = inst->writer_states[storage];
  file_notification *node = notify_queue_new_node(&ws.notifications);
  if (!node) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Memory allocation failure, unable to notify dumped pcap", inst->interface_text);
    return -1;
  }
  snprintf(node->path, sizeof(node->path), "%s", path);
  node->file_id = file_id;
  ws.notifications_pushed.fetch_add(1, std::memory_order_release);
  notify_queue_push(&ws.notifications, node);
  return 0;
}

int push_lost_notification(capture_instance *inst, uint32_t file_id, uint32_t storage) {
  TRACE(TRACE_LEVEL_DEBUG, "[%s] No file for file id %u [storage-id=%u]", inst->interface_text, file_id, storage);
  journal_file_id(inst, storage, file_id, nullptr);
  storage_writer_state &ws = inst->writer_states[storage];
  file_notification *node = notify_queue_new_node(&ws.notifications);
  if (!node) {
    TRACE(TRACE_LEVEL_ERROR, "[%s] Memory allocation failure, unable to notify dumped pcap", inst->interface_text);
    return -1;
  }
  node->path[0] = '\0'; /* an empty path marks an id without a file */
  node->file_id = file_id;
  ws.notifications_pushed.fetch_add(1, std::memory_order_release);
  notify_queue_push(&ws.notifications, node);
  return 0;
}

int reap_exec_children(bool wait_all) {
  for (size_t k = 0; k < children.size();) {
    int status;
    pid_t r = waitpid(children[k], &status, wait_all ? 0 : WNOHANG);
    if (r == children[k] || (r < 0 && errno == ECHILD)) {
      children[k] = children.back();
      children.pop_back();
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      k++;
    }
  }
  return static_cast<int>(children.size());
}

/* The command is started without a shell, with the path and the id as its
 * two arguments, so nothing in a path is ever interpreted. */
int run_exec_cmd(const char *path, uint32_t file_id) {
  char id[16];
  snprintf(id, sizeof(id), "%u", file_id);
  char shown[2 * RECORDER_PATH_LEN + 32];
  snprintf(shown, sizeof(shown), "%s \"%s\" %u", settings.exec_cmd, path, file_id);
  TRACE(TRACE_LEVEL_INFO, "Executing '%s'", shown);
  char *argv[] = {settings.exec_cmd, const_cast<char *>(path), id, nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGUSR1, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = posix_spawnp(&pid, settings.exec_cmd, nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    TRACE(TRACE_LEVEL_WARNING, "Unable to execute '%s'", shown);
    return -1;
  }
  children.push_back(pid);
  return 0;
}

int connect_notify_socket() {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    TRACE(TRACE_LEVEL_ERROR, "Failed to create Unix socket: %s", strerror(errno));
    return -1;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", settings.notify_socket);
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0) {
    TRACE(TRACE_LEVEL_ERROR, "Failed to connect to Unix socket %s: %s", settings.notify_socket, strerror(errno));
    close(fd);
    return -1;
  }
  TRACE(TRACE_LEVEL_INFO, "Connected to notification socket %s", settings.notify_socket);
  return fd;
}

int send_notification(const char *path, uint32_t file_id) {
  if (socket_fd < 0 && (socket_fd = connect_notify_socket()) < 0) return -1;
  uint8_t record[NOTIFICATION_RECORD_MAX];
  int len = encode_notification(path, file_id, record);
  if (len < 0) {
    TRACE(TRACE_LEVEL_WARNING, "Failed to serialize notification for socket");
    return -1;
  }
  ssize_t sent;
  do sent = send(socket_fd, record, static_cast<size_t>(len), MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent == len) {
    TRACE(TRACE_LEVEL_DEBUG2, "Sent notification via socket for '%s' [file-id=%u]", path, file_id);
    return 0;
  }
  /* A part of a record would shift every later one for the listener: the
   * connection is dropped and the next record starts on a fresh one. */
  TRACE(TRACE_LEVEL_WARNING, "Failed to send notification via socket: %s", sent < 0 ? strerror(errno) : "short send");
  close_fd(&socket_fd);
  return -1;
}

namespace {

/* Hands a file to the command and the socket. */
void deliver(const char *path, uint32_t id) {
  if (settings.exec_cmd) run_exec_cmd(path, id);
  if (settings.notify_socket) send_notification(path, id);
}

}  // namespace

int dispatch_notification(uint32_t *next_ids) {
  for (uint32_t i = 0; i < num_instances.load(); i++) {
    capture_instance *inst = instances[i];
    uint32_t s = 0;
    file_notification *node = nullptr;
    for (uint32_t k = 0; k < inst->storage_count && !node; k++) {
      file_notification *head = notify_queue_peek_unlocked(&inst->writer_states[k].notifications);
      if (head && static_cast<uint32_t>(head->file_id) == next_ids[i]) node = head, s = k;
    }
    /* Looked at after the queues: a file queued there was queued after the
     * files recovered at start were listed, and goes after them. */
    recovered_announcement recovered;
    if (take_recovered_announcement(inst, &recovered)) {
      deliver(recovered.path.c_str(), recovered.id);
      inst->writer_states[recovered.storage].notifications_delivered.fetch_add(1, std::memory_order_release);
      return 1;
    }
    if (!node) continue;
    storage_writer_state &ws = inst->writer_states[s];
    auto id = static_cast<uint32_t>(node->file_id);
    if (node->path[0]) {
      TRACE(TRACE_LEVEL_DEBUG, "Processing notification for %s [interface=%s][storage-id=%u][file-id=%u]", node->path,
            inst->interface_text, s, id);
      deliver(node->path, id);
    } else {
      TRACE(TRACE_LEVEL_DEBUG, "Passing file id %u without a file [interface=%s][storage-id=%u]", id,
            inst->interface_text, s);
    }
    /* Taken off the queue only once delivered: an empty queue tells the
     * archiver that every file of the storage has been announced. */
    notify_queue_free_node(&ws.notifications, notify_queue_pop(&ws.notifications));
    ws.notifications_delivered.fetch_add(1, std::memory_order_release);
    next_ids[i]++;
    return 1;
  }
  return 0;
}

void *notifier_thread(void *) {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 20) != 0)
    TRACE(TRACE_LEVEL_ERROR, "Unable to set priority(%s)", strerror(errno));
  settings.notifier_ready.store(true, std::memory_order_release);
  wait_for_user_change();
  TRACE(TRACE_LEVEL_INFO, "Starting notifier thread");
  for (uint32_t i = 0; i < num_instances.load(); i++)
    while (!instances[i]->reader_started.load(std::memory_order_acquire) && first_stage() == shutdown_none)
      recorder_sleep_usec(10000);

  uint32_t next_ids[MAX_INSTANCES] = {};
  /* Every instance is served until all of them are done: one instance
   * finishing first must not cost the others their last files. */
  while (!every_instance_done()) {
    bool delivered = false;
    while (dispatch_notification(next_ids) && !every_instance_done()) delivered = true;
    reap_exec_children(false);
    /* Idle, it looks again soon: a file is announced as it is completed. */
    if (!delivered) recorder_sleep_usec(10000);
  }
  do {
    while (dispatch_notification(next_ids)) {
    }
  } while (pass_missing_ids(next_ids));
  reap_exec_children(false);
  TRACE(TRACE_LEVEL_INFO, "Closing notifier thread");
  return nullptr;
}

void close_notification_channels() {
  close_fd(&socket_fd);
  finish_journal();
  reap_exec_children(false);
}
