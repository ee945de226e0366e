/* File-ready notifications. Writers queue one per completed file on their
 * storage's queue; the notifier thread hands them, strictly in file-id order
 * per instance, to the configured consumers: a command started per file, a
 * Unix stream socket and a journal file (both get the same record).
 *
 * The socket and journal descriptors and the children list belong to the
 * notifier thread; main only closes them once the thread has been joined. */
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
int journal_fd = -1;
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

/* Reads an open journal from its start: 0 when it is one, with in *whole
 * the length of the whole records it begins with, all that is kept of it.
 * A journal is a file that begins with a whole record, an empty file, or a
 * file of zero bytes only (the size a power loss kept without the data);
 * whatever follows the first whole records was torn by a crash, a power loss
 * or a full disk. -1 for anything else: its bytes are no journal and are
 * left as they are. -2 with errno when it cannot be read. The file position
 * ends anywhere. */
int read_journal(int fd, off_t *whole) {
  *whole = 0;
  if (lseek(fd, 0, SEEK_SET) < 0) return -2;
  uint8_t buf[65536];
  size_t have = 0;
  bool in_records = true, zeros = true;
  while (true) {
    ssize_t n = read(fd, buf + have, sizeof(buf) - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -2;
    if (n == 0) break;
    /* Zeros only matter while no record has been seen. */
    for (size_t k = have; zeros && *whole == 0 && k < have + static_cast<size_t>(n); k++) zeros = buf[k] == 0;
    have += static_cast<size_t>(n);
    size_t at = 0;
    while (in_records && at < have) {
      int size = notification_record_size(buf + at, have - at);
      if (size < 0) in_records = false;
      if (size <= 0) break; /* 0: needs more bytes */
      at += static_cast<size_t>(size);
      *whole += size;
    }
    if (!in_records && (*whole > 0 || !zeros)) break;
    if (!in_records) at = have;
    memmove(buf, buf + at, have - at);
    have -= at;
  }
  return *whole > 0 || zeros ? 0 : -1;
}

/* Why path may not be opened as the journal (a static or *why text), or
 * null when it may. Opened here, as root at start-up too, without creating
 * or changing anything. */
const char *journal_refusal(const char *path, char *why, size_t size) {
  struct stat st;
  if (lstat(path, &st) != 0) return errno == ENOENT ? nullptr : strerror(errno);
  if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) return nullptr; /* written into as it is */
  int fd = pkz_open_output(path, O_RDONLY | O_NONBLOCK, 0, nullptr);
  if (fd < 0) {
    snprintf(why, size, "%s%s", pkz_output_refused(errno) ? "it " : "", pkz_output_refusal(path, errno));
    return why;
  }
  off_t whole;
  int kind = read_journal(fd, &whole);
  int err = errno;
  close(fd);
  if (kind == -2) return strerror(err);
  if (kind == -1) {
    snprintf(why, size, "it is not a notification journal (no record at byte %jd): left as it is",
             static_cast<intmax_t>(whole));
    return why;
  }
  return nullptr;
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

int push_notification(capture_instance *inst, const char *path, uint32_t file_id, uint32_t storage) {
  TRACE(TRACE_LEVEL_DEBUG, "[%s] Pushing notification for %s [storage-id=%u][file-id=%u]", inst->interface_text,
        path ? path : "", storage, file_id);
  if (!path) return -2;
  if (strlen(path) >= FILE_NOTIFICATION_PATH_SIZE) {
    /* A cut path would name another file: the id is passed over instead. */
    TRACE(TRACE_LEVEL_ERROR, "[%s] Path too long to notify: %s", inst->interface_text, path);
    return push_lost_notification(inst, file_id, storage);
  }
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

int check_notify_journal() {
  if (!settings.notify_journal) return 0;
  char why[160];
  const char *refusal = journal_refusal(settings.notify_journal, why, sizeof(why));
  if (!refusal) return 0;
  TRACE(TRACE_LEVEL_ERROR, "Failed to open notification journal %s: %s", settings.notify_journal, refusal);
  return EXIT_CONFIG_ERROR;
}

/* Opened as every output by name (no link followed, no file with other
 * names appended to); a device or FIFO is written into as it is, without
 * ever waiting for a reader. Only what follows the whole records is ever
 * cut back. */
int open_notify_journal() {
  const char *path = settings.notify_journal;
  char why[160];
  const char *refusal = nullptr;
  struct stat st;
  const bool stream = lstat(path, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
  int fd = pkz_open_output(path, (stream ? O_WRONLY : O_RDWR | O_APPEND | O_CREAT) | O_NONBLOCK, 0644, nullptr);
  if (fd < 0) {
    snprintf(why, sizeof(why), "%s%s", pkz_output_refused(errno) ? "it " : "", pkz_output_refusal(path, errno));
    refusal = why;
  }
  off_t whole = 0;
  if (fd >= 0 && !stream && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int kind = read_journal(fd, &whole);
    if (kind == -2) refusal = strerror(errno);
    if (kind == -1) {
      snprintf(why, sizeof(why), "it is not a notification journal (no record at byte %jd): left as it is",
               static_cast<intmax_t>(whole));
      refusal = why;
    }
    if (kind == 0 && whole < st.st_size) {
      /* Torn bytes would make every later record unreadable: the journal
       * goes back to its last whole record. */
      TRACE(TRACE_LEVEL_WARNING,
            "Notification journal %s ends with %jd bytes that are no whole record: cut back to %jd bytes", path,
            static_cast<intmax_t>(st.st_size - whole), static_cast<intmax_t>(whole));
      if (ftruncate(fd, whole) != 0) refusal = strerror(errno);
    }
  }
  if (refusal) {
    TRACE(TRACE_LEVEL_ERROR, "Failed to open notification journal %s: %s", path, refusal);
    if (fd >= 0) close(fd);
    return -1;
  }
  TRACE(TRACE_LEVEL_INFO, "Opened notification journal %s", path);
  return fd;
}

int journal_notification(const char *path, uint32_t file_id) {
  if (journal_fd < 0 && (journal_fd = open_notify_journal()) < 0) return -1;
  uint8_t record[NOTIFICATION_RECORD_MAX];
  int len = encode_notification(path, file_id, record);
  if (len < 0) {
    TRACE(TRACE_LEVEL_WARNING, "Failed to serialize notification for journal");
    return -1;
  }
  off_t before = lseek(journal_fd, 0, SEEK_END);
  ssize_t written;
  do written = write(journal_fd, record, static_cast<size_t>(len));
  while (written < 0 && errno == EINTR);
  if (written == len) {
    TRACE(TRACE_LEVEL_DEBUG, "Wrote notification to journal for '%s' [file-id=%u]", path, file_id);
    return 0;
  }
  int err = written < 0 ? errno : ENOSPC;
  if (written > 0 && before >= 0 && ftruncate(journal_fd, before) != 0) {
    /* Left torn: the next open cuts it back. */
  }
  TRACE(TRACE_LEVEL_WARNING, "Failed to write notification to journal: %s", strerror(err));
  close_fd(&journal_fd);
  return -1;
}

int dispatch_notification(uint32_t *next_ids) {
  for (uint32_t i = 0; i < num_instances.load(); i++) {
    capture_instance *inst = instances[i];
    for (uint32_t s = 0; s < inst->storage_count; s++) {
      storage_writer_state &ws = inst->writer_states[s];
      file_notification *node = notify_queue_peek_unlocked(&ws.notifications);
      if (!node || static_cast<uint32_t>(node->file_id) != next_ids[i]) continue;
      auto id = static_cast<uint32_t>(node->file_id);
      if (node->path[0]) {
        TRACE(TRACE_LEVEL_DEBUG, "Processing notification for %s [interface=%s][storage-id=%u][file-id=%u]", node->path,
              inst->interface_text, s, id);
        if (settings.exec_cmd) run_exec_cmd(node->path, id);
        if (settings.notify_socket) send_notification(node->path, id);
        if (settings.notify_journal) journal_notification(node->path, id);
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
    while (dispatch_notification(next_ids) && !every_instance_done()) {
    }
    reap_exec_children(false);
    for (int k = 0; k < 100 && !every_instance_done(); k++) recorder_sleep_usec(10000);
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
  close_fd(&journal_fd);
  reap_exec_children(false);
}
