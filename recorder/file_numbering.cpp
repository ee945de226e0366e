/* File numbers of the numbered layout and the ".stovik" state file that
 * carries them across restarts. Each storage's numbers belong to its writer
 * thread; main's remove-ahead counts ahead with next_file_number. */
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "writer.h"

namespace {

/* Decimal digits at *p into a u32; advances p. False without a digit or on
 * overflow. */
bool parse_u32(const char *&p, const char *end, uint32_t *out) {
  uint64_t v = 0;
  const char *start = p;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) return false;
    p++;
  }
  if (p == start) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

void next_file_number(uint32_t *file, uint32_t *dir) {
  (*file)++;
  if (settings.max_num_files <= 0 || *file <= static_cast<uint32_t>(settings.max_num_files)) return;
  *file = 1;
  if (settings.max_nested_dirs != 0) {
    (*dir)++;
    if (!settings.no_overwriting && settings.max_nested_dirs > 0 &&
        *dir > static_cast<uint32_t>(settings.max_nested_dirs))
      *dir = 1;
  } else if (settings.no_overwriting) {
    (*dir)++;
  }
}

int read_state_file(capture_instance *inst, uint32_t storage, uint32_t *file, uint32_t *dir) {
  char path[RECORDER_PATH_LEN + 16];
  snprintf(path, sizeof(path), "%s/%s", inst->storages[storage].dump_dir, STATE_FILE);
  if (access(path, F_OK) != 0) {
    TRACE(TRACE_LEVEL_DEBUG, "File %s not found", path);
    return 0;
  }
  /* Never waits on a FIFO planted at the name. */
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);
    fd = -1;
    errno = EINVAL;
  }
  if (fd < 0) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] Error opening file %s (%u: %s)", inst->interface_text, path,
          static_cast<unsigned>(errno), errno == EINVAL ? "not a regular file" : strerror(errno));
    return 0;
  }
  char buf[257];
  ssize_t n;
  do n = read(fd, buf, 256);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n < 0) {
    TRACE(TRACE_LEVEL_WARNING, "[%s] Failure reading file %s", inst->interface_text, STATE_FILE);
    return 0;
  }
  buf[n] = '\0';
  const char *p = buf, *end = buf + n;
  uint32_t f = 0, d = 0;
  if (parse_u32(p, end, &f) && p < end && *p == '\t' && parse_u32(++p, end, &d)) {
    *file = f;
    *dir = d;
    TRACE(TRACE_LEVEL_DEBUG, "[%s] Resuming storage #%d file numeration from file %u in directory %u",
          inst->interface_text, static_cast<int>(storage), f, d);
    return 1;
  }
  /* Only the printable start of the content goes into the message. */
  for (char *c = buf; *c; c++)
    if (*c == '\n' || static_cast<unsigned char>(*c) < 0x20) { *c = '\0'; break; }
  TRACE(TRACE_LEVEL_WARNING, "[%s] Error while parsing content of .stovik: '%s'", inst->interface_text, buf);
  return 0;
}

/* A crash at any point leaves either the old state file or the new one,
 * never an empty one: the content goes into a temporary file that replaces
 * the state file by rename. */
int write_state_file(uint32_t file, uint32_t dir, const char *dump_dir, const char *itf) {
  char path[RECORDER_PATH_LEN + 16], tmp[RECORDER_PATH_LEN + 24];
  snprintf(path, sizeof(path), "%s/%s", dump_dir, STATE_FILE);
  snprintf(tmp, sizeof(tmp), "%s/%s.tmp", dump_dir, STATE_FILE);
  /* Created new: a leftover of ours goes; whatever else holds the name (a
   * planted link, a second name of another file) is moved aside and said. */
  if (clear_planted(itf, tmp) == 1) unlink(tmp);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, settings.file_mode);
  if (fd < 0) {
    TRACE(TRACE_LEVEL_WARNING, "Error writing file %s: %s", path, strerror(errno));
    return -1;
  }
  char line[32];
  int len = snprintf(line, sizeof(line), "%u\t%u\n", file, dir);
  ssize_t n;
  do n = write(fd, line, static_cast<size_t>(len));
  while (n < 0 && errno == EINTR);
  int saved = errno;
  bool ok = n == len && fsync(fd) == 0;
  if (!ok && n == len) saved = errno;
  close(fd);
  if (ok && rename(tmp, path) == 0) return 0;
  if (ok) saved = errno;
  unlink(tmp);
  TRACE(TRACE_LEVEL_WARNING, "Error writing file %s: %s", path, strerror(n >= 0 && n != len ? ENOSPC : saved));
  return -1;
}
