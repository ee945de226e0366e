/* File numbers of the numbered layout and the ".stovik" state file that
 * carries them across restarts. Each storage's numbers belong to its writer
 * thread; main's remove-ahead counts ahead with next_file_number. Every
 * name is reached beneath the storage's held root, as the writer reaches
 * it (store_names.cpp): no link is followed on the way, and what is read
 * is what the writer would write over or keep. */
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

namespace {

/* The third field of each form; the earlier releases' form has none. */
const char *state_field(state_form form) {
  switch (form) {
    case state_form::next: return "\tnext";
    case state_form::begun: return "\tbegun";
    case state_form::written: return "\twritten";
    case state_form::earlier: break;
  }
  return "";
}

}  // namespace

bool parse_state_line(const char *text, size_t n, uint32_t *file, uint32_t *dir, state_form *form) {
  const char *p = text, *end = text + n;
  uint32_t f = 0, d = 0;
  if (!parse_u32(p, end, &f) || p == end || *p != '\t' || !parse_u32(++p, end, &d)) return false;
  /* The line ends after the numbers or after the one field that names the
   * form; what follows its end is not read. */
  const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
  if (!eol) eol = end;
  for (state_form k : {state_form::earlier, state_form::next, state_form::begun, state_form::written}) {
    const char *field = state_field(k);
    const size_t len = strlen(field);
    if (static_cast<size_t>(eol - p) != len || memcmp(p, field, len) != 0) continue;
    *file = f;
    *dir = d;
    *form = k;
    return true;
  }
  return false;
}

int format_state_line(uint32_t file, uint32_t dir, state_form form, char *out, size_t size) {
  return snprintf(out, size, "%u\t%u%s\n", file, dir, state_field(form));
}

bool numbering_wraps() {
  return settings.max_num_files > 0 && settings.max_nested_dirs >= 0 && !settings.no_overwriting;
}

namespace {

/* Whether anything lies at the state file's name, said as the path. */
bool state_file_there(capture_instance *inst, uint32_t storage) {
  const int root = storage_root(inst, storage, false);
  struct stat st;
  return root >= 0 && fstatat(root, STATE_FILE, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

int read_state_file(capture_instance *inst, uint32_t storage, uint32_t *file, uint32_t *dir, state_form *form) {
  char path[RECORDER_PATH_LEN + 16];
  snprintf(path, sizeof(path), "%s/%s", inst->storages[storage].dump_dir, STATE_FILE);
  if (!state_file_there(inst, storage)) {
    TRACE(TRACE_LEVEL_DEBUG, "File %s not found", path);
    return 0;
  }
  /* Never waits on a FIFO planted at the name. */
  int fd = openat(storage_root(inst, storage, false), STATE_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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
  uint32_t f = 0, d = 0;
  state_form k = state_form::earlier;
  if (parse_state_line(buf, static_cast<size_t>(n), &f, &d, &k)) {
    *file = f;
    *dir = d;
    if (form) *form = k;
    TRACE(TRACE_LEVEL_DEBUG, "[%s] State of storage #%d: file %u in directory %u%s", inst->interface_text,
          static_cast<int>(storage), f, d, state_field(k));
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
 * the state file by rename. The directory is synced after the rename, so
 * that a power loss cannot keep a step the state was written for while
 * losing the state. */
int write_state_file(capture_instance *inst, uint32_t storage, uint32_t file, uint32_t dir, state_form form) {
  const char *dump_dir = inst->storages[storage].dump_dir;
  char path[RECORDER_PATH_LEN + 16];
  snprintf(path, sizeof(path), "%s/%s", dump_dir, STATE_FILE);
  /* A flat layout has no directories: the lap it counts is in no name, and
   * a state naming one would be a directory it cannot have. */
  if (settings.max_nested_dirs == 0) dir = 1;
  char line[48];
  const int len = format_state_line(file, dir, form, line, sizeof(line));
  const int root = storage_root(inst, storage, false);
  if (root < 0 || replace_whole_at(inst->interface_text, root, STATE_FILE, path, line, static_cast<size_t>(len)) != 0) {
    TRACE(TRACE_LEVEL_WARNING, "Error writing file %s: %s", path, strerror(errno));
    return -1;
  }
  if (sync_dir(root) != 0)
    TRACE(TRACE_LEVEL_WARNING, "Unable to sync directory %s after replacing %s: %s (a power loss may undo it)",
          dump_dir, path, strerror(errno));
  return 0;
}

/* ---- Where a restart continues ---------------------------------------------------
 *
 * The writer replaces the state file, synced, before each step a restart
 * must know of: it names file N+1 ("next") once file N is synced under its
 * temporary name and before N is placed, and with --no-tmp-file it names N
 * "begun" once the old file at N is gone and before the new one is made.
 * So a "next" state never names a file placed in this lap: what lies at its
 * name is an older file, written over, or the leftover of the file being
 * written under its temporary name, which the restart continues after; the
 * state is made to say so before the repair places that leftover. What
 * lies at a "begun" state's name is the file begun: it is kept, and the
 * restart continues after it. No file is read for either, and record times
 * play no part.
 *
 * Earlier releases placed a file before naming the next one, and wrote
 * "<file>\t<dir>" for the next file while recording, for the file just
 * placed when a kill came in between, and (the release before the last)
 * for the last file written at a clean end: such a state cannot tell which.
 * A file at its name is kept and the restart continues after it, which
 * passes over an old file at worst. A "written" state (the last release's
 * clean end) names the last file written.
 *
 * A numbering that never comes back to a name never writes over a file:
 * a name taken goes to the next free one. Only without a state that names a
 * file of the ring do the record times of the whole ring decide.
 * Modification times play no part: a copy does not keep them. */

namespace {

/* One numbered data file of the storage. */
struct ring_file {
  uint32_t file, dir;
  int timed;                /* -1 not read yet, 0 it states no record time, 1 it does */
  uint64_t least, greatest; /* the record times it states, in nanoseconds */
};

/* A ring that overwrites is bounded: -m files in each of -n directories, or
 * -m files flat with -n 0. Any other numbering never comes back to a name. */
struct ring_geometry {
  bool bounded;
  uint32_t files, dirs;
};

ring_geometry current_ring() {
  ring_geometry g{};
  g.files = settings.max_num_files > 0 ? static_cast<uint32_t>(settings.max_num_files) : 0;
  g.dirs = settings.max_nested_dirs > 0 ? static_cast<uint32_t>(settings.max_nested_dirs) : 0;
  g.bounded = numbering_wraps();
  return g;
}

/* Whether {file, dir} is a name the numbering can give. */
bool in_ring(const ring_geometry &g, uint32_t file, uint32_t dir) {
  if (file == 0 || (g.files > 0 && file > g.files)) return false;
  return settings.max_nested_dirs == 0 || (dir > 0 && (!g.bounded || dir <= g.dirs));
}

/* Ring order; the directory number is not part of a flat file's name. */
uint64_t ring_order(uint32_t file, uint32_t dir) {
  return settings.max_nested_dirs == 0 ? file : (uint64_t{dir} << 32) | file;
}

/* A number as "%u" writes it, making up the whole of [p, end). */
bool whole_number(const char *p, const char *end, uint32_t *out) {
  if (p == end || (*p == '0' && end - p > 1)) return false;
  return parse_u32(p, end, out) && p == end;
}

/* "<prefix><n><extension>" of this run's format. */
bool ring_file_name(const char *name, uint32_t *file) {
  const char *prefix = settings.file_prefix ? settings.file_prefix : "";
  const char *ext = settings.pcap_compression ? ".pkz" : ".pcap";
  const size_t len = strlen(name), plen = strlen(prefix), elen = strlen(ext);
  return len > plen + elen && strncmp(name, prefix, plen) == 0 && strcmp(name + len - elen, ext) == 0 &&
         whole_number(name + plen, name + len - elen, file) && *file > 0;
}

/* Never through a link: the writer moves links at its names aside. */
unsigned char entry_type(DIR *d, const struct dirent *e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type;
  struct stat st;
  if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
}

/* The directory rel (one name; "" the root itself) of the storage, open
 * for reading its entries, or null. */
DIR *open_listing(capture_instance *inst, uint32_t storage, const char *rel) {
  const int root = storage_root(inst, storage, false);
  if (root < 0) return nullptr;
  const int fd = *rel ? pkz_beneath_open(root, rel, O_RDONLY | O_DIRECTORY, 0, PKZ_BENEATH_NO_LINKS)
                      : openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
  if (!d && fd >= 0) close(fd);
  return d;
}

void list_ring_dir(DIR *d, uint32_t dir, const ring_geometry &g, std::vector<ring_file> &out) {
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    uint32_t file;
    if (ring_file_name(e->d_name, &file) && (!g.bounded || file <= g.files) && entry_type(d, e) == DT_REG)
      out.push_back({file, dir, -1, 0, 0});
  }
  closedir(d);
}

/* The ring's files in ring order: one readdir per directory. flat_dir is the
 * directory number files of -n 0 go with. */
std::vector<ring_file> list_ring(capture_instance *inst, uint32_t storage, const ring_geometry &g, uint32_t flat_dir) {
  std::vector<ring_file> files;
  if (settings.max_nested_dirs == 0) {
    list_ring_dir(open_listing(inst, storage, ""), flat_dir, g, files);
  } else if (DIR *d = open_listing(inst, storage, "")) {
    std::vector<uint32_t> dirs;
    while (struct dirent *e = readdir(d)) {
      uint32_t n;
      if (whole_number(e->d_name, e->d_name + strlen(e->d_name), &n) && n > 0 && (!g.bounded || n <= g.dirs) &&
          entry_type(d, e) == DT_DIR)
        dirs.push_back(n);
    }
    closedir(d);
    for (uint32_t n : dirs) list_ring_dir(open_listing(inst, storage, std::to_string(n).c_str()), n, g, files);
  }
  std::sort(files.begin(), files.end(), [](const ring_file &a, const ring_file &b) {
    return ring_order(a.file, a.dir) < ring_order(b.file, b.dir);
  });
  return files;
}

/* The stored file at path opened for reading, its last name never followed:
 * -1 where it cannot be. */
int open_stored(capture_instance *inst, uint32_t storage, const char *path) {
  store_name at;
  if (!reach_stored(inst, storage, path, at)) return -1;
  return openat(at.dir, at.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

/* The least and greatest record time an index whole for a data file of
 * data_size bytes states. */
bool index_time(capture_instance *inst, uint32_t storage, const char *path, uint64_t data_size, uint64_t *least,
                uint64_t *greatest) {
  const int fd = open_stored(inst, storage, path);
  if (fd < 0) return false;
  pkz_stored_facts f;
  pkz_index_facts_fd(fd, data_size, &f);
  close(fd);
  if (!f.index_times) return false;
  *least = f.index_least_ns;
  *greatest = f.index_greatest_ns;
  return true;
}

/* The least and greatest record time a stored file states, in nanoseconds:
 * a pkz file's header, a pcap file's index where one is whole for it. A
 * pcap file without index would need a read of all of it for them: its
 * first record's time stands in for both, which orders the ring the same
 * while the clock only moves on. False for a file that states no time (no
 * packets, damaged, zeros). */
bool stated_time(capture_instance *inst, uint32_t storage, const ring_file &f, uint64_t *least, uint64_t *greatest) {
  char path[RECORDER_PATH_LEN], ipath[RECORDER_PATH_LEN];
  if (snprint_file_path(inst, storage, path, sizeof(path), f.dir, f.file, false) != 0) return false;
  const int fd = open_stored(inst, storage, path);
  if (fd < 0) return false;
  pkz_stored_facts facts;
  const bool read = pkz_stored_facts_fd(fd, nullptr, 0, &facts) == 0;
  close(fd);
  if (!read || facts.format == PKZ_STORED_NONE) return false;
  if (facts.format == PKZ_STORED_PKZ) {
    *least = facts.header_least_ns;
    *greatest = facts.header_greatest_ns;
    return facts.header_times;
  }
  if (snprint_index_file_path(inst, storage, ipath, sizeof(ipath), f.dir, f.file, false) == 0 &&
      index_time(inst, storage, ipath, facts.pcap_length, least, greatest))
    return true;
  *least = *greatest = facts.first_ns;
  return facts.first_known;
}

/* The path of a name for the log, or its numbers where it does not fit. */
std::string name_of(capture_instance *inst, uint32_t storage, uint32_t file, uint32_t dir) {
  char path[RECORDER_PATH_LEN];
  if (snprint_file_path(inst, storage, path, sizeof(path), dir, file, false) != 0)
    snprintf(path, sizeof(path), "file %u in directory %u", file, dir);
  return path;
}

/* ---- ... from the state file */

/* Whether a data file lies at {file, dir}: a regular file, never followed. */
bool holds_file(capture_instance *inst, uint32_t storage, uint32_t file, uint32_t dir) {
  char path[RECORDER_PATH_LEN];
  struct stat st;
  return snprint_file_path(inst, storage, path, sizeof(path), dir, file, false) == 0 &&
         stored_lstat(inst, storage, path, &st) && S_ISREG(st.st_mode);
}

/* Removes the data file at path when it is an empty file of the run's own
 * (a file begun under its final name, before its first byte): true when it
 * was removed. */
bool removed_if_empty(capture_instance *inst, uint32_t storage, const std::string &path) {
  store_name at;
  struct stat st;
  return reach_stored(inst, storage, path.c_str(), at) && fstatat(at.dir, at.name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         st.st_size == 0 && runs_own(st) && unlinkat(at.dir, at.name, 0) == 0;
}

/* Whether anything at all lies at {file, dir}'s data or index name. */
bool name_taken(capture_instance *inst, uint32_t storage, uint32_t file, uint32_t dir) {
  char path[RECORDER_PATH_LEN];
  struct stat st;
  if (snprint_file_path(inst, storage, path, sizeof(path), dir, file, false) != 0 ||
      stored_lstat(inst, storage, path, &st))
    return true;
  return snprint_index_file_path(inst, storage, path, sizeof(path), dir, file, false) == 0 &&
         stored_lstat(inst, storage, path, &st);
}

/* Whether an interrupted run left the data file of {file, dir} under its
 * temporary name, which the repair places (or keeps, where it holds no
 * whole record: the name is passed over then, an old file at worst). */
bool left_over(capture_instance *inst, uint32_t storage, uint32_t file, uint32_t dir) {
  char path[RECORDER_PATH_LEN + 8];
  struct stat st;
  if (snprint_file_path(inst, storage, path, RECORDER_PATH_LEN, dir, file, false) != 0) return false;
  strcat(path, ".tmp");
  return stored_lstat(inst, storage, path, &st) && S_ISREG(st.st_mode) && st.st_size > 0;
}

/* Names a numbering that never comes back to a name goes over before it
 * gives up: the -m names a flat one has (-n 0: the directory number is no
 * part of a name), else as many as a scan may take. */
bool flat_ring() { return settings.max_nested_dirs == 0 && settings.max_num_files > 0; }
uint32_t names_to_scan() {
  constexpr uint32_t most = 1000000;
  return flat_ring() ? static_cast<uint32_t>(settings.max_num_files) : most;
}

/* In a numbering that never comes back to a name, on from {file, dir} to
 * the first free name, said where it moves; where none is free they stay,
 * said by skip_taken_names. */
void continue_at_free_name(capture_instance *inst, uint32_t storage, uint32_t *file, uint32_t *dir) {
  if (numbering_wraps()) return;
  const uint32_t taken_file = *file, taken_dir = *dir;
  if (skip_taken_names(inst, storage, file, dir) && (*file != taken_file || *dir != taken_dir))
    TRACE(TRACE_LEVEL_WARNING, "[%s] %s is taken, and this numbering never comes back to a name: continuing at %s, "
          "the next free name", inst->interface_text, name_of(inst, storage, taken_file, taken_dir).c_str(),
          name_of(inst, storage, *file, *dir).c_str());
}

/* {file, dir} holds the name the state names, of the given form, and gets
 * the next file's. */
void resume_from_state(capture_instance *inst, uint32_t storage, state_form form, uint32_t *file, uint32_t *dir) {
  const char *itf = inst->interface_text;
  const std::string named = name_of(inst, storage, *file, *dir);
  bool after = false;
  /* The file an interrupted run was writing is the newest, whatever the
   * form. */
  if (left_over(inst, storage, *file, *dir)) {
    after = true;
    TRACE(TRACE_LEVEL_INFO, "[%s] %s, which the state file names, was left by an interrupted run: continuing after it",
          itf, named.c_str());
  } else if (form == state_form::written) {
    after = true;
    TRACE(TRACE_LEVEL_DEBUG, "[%s] %s is the last file written, with nothing after it: continuing after it", itf,
          named.c_str());
  } else if (form == state_form::begun && removed_if_empty(inst, storage, named)) {
    /* Begun and nothing written into it: no record is lost, and its name
     * is written anew. */
    TRACE(TRACE_LEVEL_WARNING, "[%s] Removed %s, which the state file names: an interrupted run began it under its "
          "final name and wrote nothing into it (no record); it is written anew", itf, named.c_str());
  } else if (form == state_form::begun && holds_file(inst, storage, *file, *dir)) {
    after = true;
    TRACE(TRACE_LEVEL_INFO, "[%s] %s, which the state file names, was begun under its final name by an interrupted "
          "run: continuing after it", itf, named.c_str());
  } else if (form == state_form::earlier && holds_file(inst, storage, *file, *dir)) {
    after = true;
    TRACE(TRACE_LEVEL_INFO, "[%s] The state file, of an earlier release, names %s, which may be the next file or the "
          "last one written: keeping it and continuing after it", itf, named.c_str());
  }
  if (after) {
    const uint32_t named_file = *file, named_dir = *dir;
    next_file_number(file, dir);
    /* Earlier releases could leave a leftover at the name after the one
     * their state names, newer still. This release names a file before it
     * begins it: a leftover there is an older one the repair kept, which
     * the writer moves aside when it names that file. */
    const bool earlier_release = form == state_form::written || form == state_form::earlier;
    if (earlier_release && (*file != named_file || *dir != named_dir) && left_over(inst, storage, *file, *dir)) {
      TRACE(TRACE_LEVEL_INFO, "[%s] %s was left by an interrupted run: continuing after it", itf,
            name_of(inst, storage, *file, *dir).c_str());
      next_file_number(file, dir);
    }
  }
  continue_at_free_name(inst, storage, file, dir);
}

/* ---- ... from the record times */

struct ring_view {
  capture_instance *inst;
  uint32_t storage;
  std::vector<ring_file> files;

  /* The next file in ring order, past free names: f itself when it is the
   * only one. */
  ring_file *after(const ring_file &f) {
    const size_t i = static_cast<size_t>(&f - files.data()) + 1;
    return &files[i < files.size() ? i : 0];
  }
  bool timed(ring_file &f) {
    if (f.timed < 0) f.timed = stated_time(inst, storage, f, &f.least, &f.greatest) ? 1 : 0;
    return f.timed == 1;
  }
  /* The file of the greatest record time; of several, the one after which
   * their run ends. Null when no file states a time or all state the same. */
  ring_file *newest() {
    ring_file *best = nullptr;
    for (ring_file &f : files)
      if (timed(f) && (!best || f.greatest > best->greatest)) best = &f;
    if (!best) return nullptr;
    auto tied = [&](const ring_file *f) { return f->timed == 1 && f->greatest == best->greatest; };
    for (ring_file &f : files) {
      const ring_file *n = after(f);
      if (tied(&f) && (n == &f || !tied(n))) return &f;
    }
    return nullptr;
  }
};

/* Without a state: after the newest file, as the record times show it in a
 * ring that wraps (whether it has wrapped included), after the highest
 * number in a numbering that never comes back to a name. why says what is
 * wrong with the state; fresh: there is none at all. */
void resume_from_times(capture_instance *inst, uint32_t storage, const ring_geometry &g, uint32_t flat_dir,
                       const char *why, bool fresh, uint32_t *file, uint32_t *dir) {
  const char *itf = inst->interface_text;
  ring_view r{inst, storage, list_ring(inst, storage, g, flat_dir)};
  if (r.files.empty()) {
    *file = 1;
    *dir = settings.max_nested_dirs == 0 ? flat_dir : 1;
    if (!fresh)
      TRACE(TRACE_LEVEL_WARNING, "[%s] State file %s: starting at %s", itf, why,
            name_of(inst, storage, *file, *dir).c_str());
    return;
  }
  ring_file *last = g.bounded ? r.newest() : &r.files.back();
  const bool told = last != nullptr;
  if (!last) last = &r.files.back();
  *file = last->file;
  *dir = last->dir;
  next_file_number(file, dir);
  const std::string path = name_of(inst, storage, last->file, last->dir);
  if (!g.bounded)
    TRACE(TRACE_LEVEL_WARNING, "[%s] State file %s: continuing after %s, the highest number (this numbering never "
          "comes back to a name)", itf, why, path.c_str());
  else if (told)
    TRACE(TRACE_LEVEL_WARNING, "[%s] State file %s: the record times decide: continuing after %s, the newest file of "
          "the ring", itf, why, path.c_str());
  else
    TRACE(TRACE_LEVEL_WARNING, "[%s] State file %s, and the record times do not tell which file of the ring is the "
          "newest (none, or all the same): continuing after %s, the last of the ring", itf, why, path.c_str());
  continue_at_free_name(inst, storage, file, dir);
}

}  // namespace

bool skip_taken_names(capture_instance *inst, uint32_t storage, uint32_t *file, uint32_t *dir) {
  const char *itf = inst->interface_text;
  storage_writer_state &ws = inst->writer_states[storage];
  bool *full = &ws.names_full;
  const uint32_t from_file = *file, from_dir = *dir, names = names_to_scan();
  /* Once every name was found taken, each call looks at a few more in turn
   * from where the last stopped, not at all of them again: a freed name is
   * found within names / FULL_LOOKS calls. */
  constexpr uint32_t FULL_LOOKS = 16;
  if (*full) {
    uint32_t f = ws.full_file, d = ws.full_dir;
    for (uint32_t n = 0; n < std::min(FULL_LOOKS, names); n++) {
      if (!name_taken(inst, storage, f, d)) {
        TRACE(TRACE_LEVEL_INFO, "[%s] %s is free: writing again", itf, name_of(inst, storage, f, d).c_str());
        *full = false;
        *file = f;
        *dir = d;
        return true;
      }
      next_file_number(&f, &d);
    }
    ws.full_file = f;
    ws.full_dir = d;
    return false;
  }
  for (uint32_t n = 0; n < names; n++) {
    if (!name_taken(inst, storage, *file, *dir)) return true;
    next_file_number(file, dir);
  }
  *file = from_file;
  *dir = from_dir;
  ws.full_file = from_file;
  ws.full_dir = from_dir;
  if (!*full && flat_ring())
    TRACE(TRACE_LEVEL_ERROR, "[%s] Every name of %s is taken: -n 0 with -m %u numbers %u files, and --no-overwriting "
          "keeps each; nothing is written until one of them is removed or archived", itf,
          inst->storages[storage].dump_dir, names, names);
  else if (!*full)
    TRACE(TRACE_LEVEL_ERROR, "[%s] The next %u names from %s on are taken, and this numbering never comes back to a "
          "name: nothing is written until one of them is removed or archived", itf, names,
          name_of(inst, storage, from_file, from_dir).c_str());
  *full = true;
  return false;
}

numbering_start resume_from_state_file(capture_instance *inst, uint32_t storage, uint32_t *file, uint32_t *dir) {
  numbering_start start{};
  state_form form = state_form::earlier;
  start.stated = read_state_file(inst, storage, &start.file, &start.dir, &form) != 0;
  start.decided = start.stated && in_ring(current_ring(), start.file, start.dir);
  if (!start.decided) return start;
  *file = start.file;
  *dir = start.dir;
  resume_from_state(inst, storage, form, file, dir);
  return start;
}

void resume_from_record_times(capture_instance *inst, uint32_t storage, const numbering_start &start,
                              uint32_t *file, uint32_t *dir) {
  char state[RECORDER_PATH_LEN + 16], why[RECORDER_PATH_LEN + 160];
  snprintf(state, sizeof(state), "%s/%s", inst->storages[storage].dump_dir, STATE_FILE);
  if (start.stated)
    snprintf(why, sizeof(why), "%s names file %u in directory %u, which -m %d and -n %d do not number", state,
             start.file, start.dir, settings.max_num_files, settings.max_nested_dirs);
  else
    snprintf(why, sizeof(why), "%s is missing or unreadable", state);
  /* An empty store without a state file is a first start: nothing to say. */
  const bool fresh = !start.stated && !state_file_there(inst, storage);
  resume_from_times(inst, storage, current_ring(), start.stated && start.dir > 0 ? start.dir : 1, why, fresh, file,
                    dir);
}
