// Output files: each pcap goes to disk under a temporary name through a
// small ring of segments, each written as soon as it is full, while its
// index is built packet by packet; on completion the rest is written, both
// files synced, renamed (index first), linked into the output timeline and
// accounted, so no reader and no later start-up ever takes a partial file
// for a complete one.
#include "mirrik.h"
#include "toolcommon.h"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

slot_counters g_slot;
int64_t g_last_written_sec = 0;

namespace {

constexpr size_t kPcapHeaderSize = 24, kRecordHeaderSize = 16;
// The most one write call moves on Linux; also a multiple of every block size.
constexpr size_t kMaxWrite = 0x7ffff000;
// Direct I/O moves whole blocks from aligned memory to aligned offsets.
constexpr size_t kBlock = 4096;
// The ring: this many segments, each written once full while the next ones
// fill, so at most kSegments - 1 writes are in flight.
constexpr int kSegments = 4;
constexpr size_t kMinSegment = 64 * 1024, kMaxSegment = 16 * kMiB;

// Forged for packets that come without a file header: microseconds, little
// endian, Ethernet.
const uint8_t kForgedHeader[kPcapHeaderSize] = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                                                0,    0,    0,    0,    0, 0, 0, 0, 1, 0, 0, 0};

struct output_state {
  uint8_t *ring = nullptr;  // kSegments segments, large-page aligned
  size_t segment = 0;       // bytes per segment, a multiple of kBlock
  size_t ring_size = 0;
  uint64_t fill = 0;        // bytes of the open file so far
  uint64_t flushed = 0;     // bytes handed to the kernel, whole segments
  uint64_t packets = 0;

  int fd = -1;  // the pcap under its temporary name; -1 while no file is open
  int index_fd = -1;
  bool direct = false;
  bool extended = false;    // made max_file_len long before the first write
  bool failed = false;      // a write failed: the file is lost when closed
  int error = 0;

  // With direct I/O a full segment is handed to the kernel's asynchronous
  // writes and the merge goes on; iocbs[i] belongs to segment i.
  aio_context_t aio = 0;  // 0: none, every segment written synchronously
  int in_flight = 0;
  struct iocb iocbs[kSegments] = {};
  struct timespec opened = {};
  std::string pcap_path, index_path, pcap_temp, index_temp;
  // The temporary files this run created (st_ino 0: none): only those are
  // ever removed, never a name open_temp refused.
  struct stat pcap_made = {}, index_made = {};

  std::string dir;  // current directory of output files; empty before the first
  std::string dir_name;  // its name in the output directory
  int dir_fd = -1;       // the directory the open file is made in (O_PATH), held until it is placed
  uint32_t dir_files = 0;

  pkz_index_layout layout = {};
  pkz_index_builder builder = {};
  bool builder_ready = false;

  pkz_pcap_format out = {};  // the open file's header
  uint8_t header[kPcapHeaderSize] = {};
  uint32_t max_caplen = 0;
  struct timeval first = {}, last = {};
  // What the index header states, in microseconds: the least and greatest
  // record time, apart from first and last when the clock stepped back.
  pkz_time_range range = {UINT64_MAX, 0, 0};

  // The source header last seen, decoded once per change.
  uint8_t source_header[kPcapHeaderSize] = {};
  pkz_pcap_format source = {};
  bool source_known = false;
  uint64_t skipped_long = 0;
};

output_state g_out;

// The output directory's descriptor, opened as named once it exists: every
// name below it is reached from it, no link followed (pkz_beneath.h), so
// that a directory of the store exchanged for a link never takes a file
// elsewhere.
std::string g_root_path;
int g_root_fd = -1;

int output_root() {
  if (g_root_fd >= 0 && g_root_path == g_cfg.out_dir) return g_root_fd;
  if (g_root_fd >= 0) close(g_root_fd);
  g_root_fd = pkz_beneath_root(g_cfg.out_dir.c_str());
  g_root_path = g_root_fd >= 0 ? g_cfg.out_dir : "";
  return g_root_fd;
}

void release_dir() {
  if (g_out.dir_fd >= 0) close(g_out.dir_fd);
  g_out.dir_fd = -1;
}

// After a file is lost its directory goes too when nothing else is in it:
// an empty directory would only look like a slot with no traffic.
void drop_empty_output_dir() {
  if (!g_out.dir.empty() && output_root() >= 0 &&
      unlinkat(output_root(), g_out.dir_name.c_str(), AT_REMOVEDIR) == 0)
    g_out.dir.clear();
}

// Removes name in dir while it is still the file made (made.st_ino 0: none).
void remove_made(const char *name, struct stat &made) {
  struct stat st;
  if (made.st_ino && g_out.dir_fd >= 0 && fstatat(g_out.dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == made.st_dev && st.st_ino == made.st_ino)
    unlinkat(g_out.dir_fd, name, 0);
  made = {};
}

void remove_temps() {
  remove_made(g_out.pcap_temp.c_str() + g_out.dir.size() + 1, g_out.pcap_made);
  remove_made(g_out.index_temp.c_str() + g_out.dir.size() + 1, g_out.index_made);
}

[[noreturn]] void exit_output_failure() {
  remove_temps();
  release_dir();
  drop_empty_output_dir();
  std::exit(kExitConfig);
}

// Writes n bytes whole at offset, continuing short writes. With *direct the
// aligned part goes out with direct I/O; the tail, or everything once the
// file system refuses it, through the page cache.
bool write_all(int fd, const uint8_t *p, size_t n, uint64_t offset, bool *direct) {
  size_t done = 0;
  while (done < n) {
    size_t chunk = std::min(n - done, kMaxWrite);
    if (*direct) {
      const size_t aligned = (n - done) & ~(kBlock - 1);
      if (aligned == 0 || ((offset + done) & (kBlock - 1)) != 0 ||
          (reinterpret_cast<uintptr_t>(p + done) & (kBlock - 1)) != 0) {
        *direct = false;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT);
        continue;
      }
      chunk = std::min(aligned, kMaxWrite);
    }
    const ssize_t w = pwrite(fd, p + done, chunk, off_t(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (*direct && errno == EINVAL) {
        *direct = false;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_DIRECT);
        continue;
      }
      return false;
    }
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    done += size_t(w);
  }
  return true;
}

// ---- writes while the file is assembled ----
//
// Kernel asynchronous I/O: with direct I/O a write returns at once and the
// disk works while the merge goes on.

void note_failure(int error) {
  if (!g_out.failed) g_out.error = error;
  g_out.failed = true;
}

// Waits for at least min writes to finish.
void aio_reap(int min) {
  struct io_event events[kSegments];
  while (g_out.in_flight > 0 && min > 0) {
    const long n = syscall(SYS_io_getevents, g_out.aio, long(min), long(kSegments), events, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Writes that cannot be waited for must not land in a reused
      // segment: destroying the context waits for them. Synchronous
      // writes from here on.
      note_failure(errno);
      syscall(SYS_io_destroy, g_out.aio);
      g_out.aio = 0;
      g_out.in_flight = 0;
      for (struct iocb &c : g_out.iocbs) c.aio_data = 0;
      return;
    }
    for (long i = 0; i < n; i++) {
      auto *cb = reinterpret_cast<struct iocb *>(uintptr_t(events[i].obj));
      cb->aio_data = 0;
      if (events[i].res != int64_t(cb->aio_nbytes)) note_failure(events[i].res < 0 ? int(-events[i].res) : ENOSPC);
    }
    g_out.in_flight -= int(n);
    min -= int(n);
  }
}

// Segment i may be filled again once its write has finished.
void wait_segment(size_t i) {
  while (g_out.iocbs[i].aio_data != 0 && g_out.in_flight > 0) aio_reap(1);
}

// Hands full segment i, at offset in the file, to the disk.
void flush_segment(size_t i, uint64_t offset) {
  uint8_t *p = g_out.ring + i * g_out.segment;
  g_out.flushed = offset + g_out.segment;
  if (g_out.failed) return;
  if (g_out.aio && g_out.direct) {
    // Within the file's size a write does not extend it, which some file
    // systems only do synchronously; the size is set right when complete.
    if (!g_out.extended) {
      if (ftruncate(g_out.fd, off_t(g_cfg.max_file_len)) != 0) {
        note_failure(errno);
        return;
      }
      g_out.extended = true;
    }
    struct iocb *cb = &g_out.iocbs[i];
    *cb = {};
    cb->aio_lio_opcode = IOCB_CMD_PWRITE;
    cb->aio_fildes = uint32_t(g_out.fd);
    cb->aio_buf = uint64_t(uintptr_t(p));
    cb->aio_nbytes = g_out.segment;
    cb->aio_offset = int64_t(offset);
    cb->aio_data = 1;
    struct iocb *list[1] = {cb};
    if (syscall(SYS_io_submit, g_out.aio, 1L, list) == 1) {
      g_out.in_flight++;
      return;
    }
    cb->aio_data = 0;  // written synchronously below
  }
  if (!write_all(g_out.fd, p, g_out.segment, offset, &g_out.direct)) note_failure(errno);
}

// Appends n bytes to the open file.
void append(const uint8_t *src, size_t n) {
  while (n > 0) {
    const size_t at = size_t(g_out.fill % g_out.ring_size);
    const size_t seg = at / g_out.segment, in_seg = at % g_out.segment;
    if (in_seg == 0) wait_segment(seg);
    const size_t c = std::min(n, g_out.segment - in_seg);
    std::memcpy(g_out.ring + at, src, c);
    g_out.fill += c;
    src += c;
    n -= c;
    if (in_seg + c == g_out.segment) flush_segment(seg, g_out.fill - g_out.segment);
  }
}

// Creates a temporary output file new. A stale regular file of ours (left
// by a crash) is removed first; anything else at the name (a link, a
// directory, another user's file, a file with other names) is refused
// with errno as pkz_open_output gives, so nothing planted there is written
// through or destroyed.
int open_temp(const std::string &path, int flags) {
  const char *name = path.c_str() + g_out.dir.size() + 1;
  struct stat st;
  if (fstatat(g_out.dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
      errno = S_ISLNK(st.st_mode)                      ? ELOOP
              : S_ISDIR(st.st_mode)                    ? EISDIR
              : S_ISREG(st.st_mode) && st.st_nlink > 1 ? EMLINK
                                                       : EEXIST;
      return -1;
    }
    MLOG(1, "Removing %s, left by an earlier run", path.c_str());
    unlinkat(g_out.dir_fd, name, 0);
  }
  return openat(g_out.dir_fd, name, flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
}

// Why a temporary file could not be made, in the words of every output.
std::string temp_refusal(const std::string &path, int err) {
  const char *why = pkz_output_refusal(path.c_str(), err);
  if (pkz_output_refused(err)) return std::string("it ") + why;
  if (err == EEXIST) return "it exists and is not a file of this run's user";
  return why;
}

void make_output_dir() {
  struct stat st;
  if (mkdir(g_cfg.out_dir.c_str(), g_cfg.dir_mode) != 0 &&
      (errno != EEXIST || stat(g_cfg.out_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    MLOG(0, "Unable to create directory %s.", g_cfg.out_dir.c_str());
    exit_output_failure();
  }
}

void mirrik_open_dump_file(const uint8_t *pcap_header, const uint8_t *record) {
  if (g_cfg.out_dir.empty()) {
    MLOG(0, "Output storage path is null.");
    std::exit(kExitConfig);
  }
  g_slot.files++;
  make_output_dir();

  pkz_pcap_format fmt = {};
  pkz_pcap_decode_header(pcap_header, &fmt);
  const uint32_t sec = pkz_pcap_load32(record, fmt.swapped);
  const uint32_t frac = pkz_pcap_load32(record + 4, fmt.swapped);
  const uint32_t usec = fmt.nano ? frac / 1000 : frac;
  char name[32];
  std::snprintf(name, sizeof name, "%u.%06u", sec, usec);

  if (g_out.dir.empty() || g_out.dir_files >= g_cfg.files_per_dir) {
    g_out.dir = g_cfg.out_dir + "/" + name;
    g_out.dir_name = name;
    g_out.dir_files = 0;
  }
  // Made again each time (the disk limit removes a directory once its last
  // file is gone), beneath the output directory's descriptor, and held
  // until the file is placed. A name this program makes is never gone
  // through: a link planted there would put the store's files wherever it
  // points.
  release_dir();
  const int root = output_root();
  g_out.dir_fd = root >= 0 ? pkz_beneath_mkdirs(root, g_out.dir_name.c_str(), g_cfg.dir_mode) : -1;
  if (g_out.dir_fd < 0) {
    const int err = errno;
    MLOG(0, "Unable to create directory %s [%s]", g_out.dir.c_str(),
         err == ELOOP    ? "it is a symbolic link"
         : err == ENOTDIR ? "it is not a directory"
                          : std::strerror(err));
    g_out.dir.clear();
    exit_output_failure();
  }

  g_out.pcap_path = g_out.dir + "/" + name + ".pcap";
  g_out.index_path = g_out.pcap_path + ".idx";
  g_out.pcap_temp = g_out.pcap_path + ".tmp";
  g_out.index_temp = g_out.index_path + ".tmp";
  g_out.dir_files++;

  g_out.direct = true;
  g_out.extended = false;
  g_out.pcap_made = g_out.index_made = {};
  g_out.fd = open_temp(g_out.pcap_temp, O_WRONLY | O_DIRECT);
  if (g_out.fd < 0 && errno == EINVAL) {
    MLOG(1, "Unable to create file %s [%s], trying disabling O-Direct", g_out.pcap_path.c_str(),
         std::strerror(errno));
    g_out.direct = false;
    g_out.fd = open_temp(g_out.pcap_temp, O_WRONLY);
  }
  if (g_out.fd < 0) {
    MLOG(0, "Unable to create file %s [%s]", g_out.pcap_temp.c_str(),
         temp_refusal(g_out.pcap_temp, errno).c_str());
    exit_output_failure();
  }
  fstat(g_out.fd, &g_out.pcap_made);
  g_out.index_fd = open_temp(g_out.index_temp, O_RDWR);
  if (g_out.index_fd < 0) {
    MLOG(0, "Unable to create index file %s [%s]", g_out.index_temp.c_str(),
         temp_refusal(g_out.index_temp, errno).c_str());
    exit_output_failure();
  }
  fstat(g_out.index_fd, &g_out.index_made);
  pkz_index_builder_reset(&g_out.builder);

  if (pcap_header == kForgedHeader) MLOG(3, "Forging PCAP header");
  g_out.fill = 0;
  g_out.flushed = 0;
  g_out.packets = 0;
  g_out.max_caplen = 0;
  g_out.failed = false;
  g_out.error = 0;
  clock_gettime(CLOCK_MONOTONIC, &g_out.opened);
  std::memcpy(g_out.header, pcap_header, kPcapHeaderSize);
  append(pcap_header, kPcapHeaderSize);
  g_out.out = fmt;
  g_out.first = {time_t(sec), suseconds_t(usec)};
  g_out.last = g_out.first;
  pkz_time_range_reset(&g_out.range);
}

// The index of the open file into its temporary file. False after a
// message.
bool write_index_file() {
  pkz_index_builder &b = g_out.builder;
  const uint64_t pcap_len = g_out.fill;
  uint32_t least_sec, least_usec, greatest_sec, greatest_usec;
  pkz_time_range_fields(&g_out.range, &least_sec, &least_usec, &greatest_sec, &greatest_usec);
  if (pkz_index_finalize(&b, g_out.packets, pcap_len, least_sec, least_usec, greatest_sec, greatest_usec,
                         g_out.out.nano) < 0) {
    MLOG(0, "Unable to finish the index of %s [%s]", g_out.pcap_path.c_str(), std::strerror(errno));
    return false;
  }
  uint64_t len = 0;
  const uint8_t *bytes = pkz_index_get_output(&b, &len);
  const double raw = double(b.layout.header_size + b.layout.bitmap_size + b.digest_bytes);
  MLOG(4, "Pcap data length: %.2f MB [%u bytes][%u packets]", double(pcap_len) / kMiB,
       unsigned(pcap_len), unsigned(g_out.packets));
  MLOG(4, "Uncompressed index length: %.2f MB", raw / kMiB);
  MLOG(4, "Compressed index length: %.1f MB", double(len) / kMiB);
  bool direct = false;
  if (!write_all(g_out.index_fd, bytes, len, 0, &direct) || fdatasync(g_out.index_fd) != 0) {
    MLOG(0, "Write error [%s] on index %s", std::strerror(errno), g_out.index_path.c_str());
    return false;
  }
  MLOG(4, "Index file size: %.1f MB [%.1f %% of pcap]", double(len) / kMiB,
       pcap_len ? 100.0 * double(len) / double(pcap_len) : 0.0);
  return true;
}

void sync_directory(int dir) {
  const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

bool is_symlink(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The slot directories under the output timeline are names this program
// makes, and linking refuses to go through one that is anything else:
// false, with the first such (a planted link), for the message.
bool timeline_slot_is_plain(int64_t sec, std::string *bad) {
  char dir[PKZ_TIMELINE_PATH_MAX];
  if (timeline_slot_dir(dir, sizeof dir, g_cfg.out_timeline.c_str(), sec) != 0) return true;  // said when linking
  const std::string d = dir;
  for (size_t at = g_cfg.out_timeline.size() + 1; at <= d.size(); at++) {
    if (at < d.size() && d[at] != '/') continue;
    struct stat st;
    const std::string part = d.substr(0, at);
    if (lstat(part.c_str(), &st) != 0) return true;  // made new from here on
    if (!S_ISDIR(st.st_mode)) {
      *bad = part;
      return false;
    }
  }
  return true;
}

void account_file(uint64_t index_bytes) {
  if (!g_disk_limit) return;
  storage_usage_entry *e = storage_list_new_entry(&g_usage);
  if (!e) {
    MLOG(0, "Memory allocation failure, unable to track disk usage!");
    return;
  }
  if (storage_entry_set_path(e, g_out.pcap_path.c_str()) != 0) {
    MLOG(0, "Path too long to track disk usage: %s", g_out.pcap_path.c_str());
    storage_list_free_entry(&g_usage, e);
    return;
  }
  e->pcap_bytes = g_out.fill;
  e->index_bytes = index_bytes;
  e->epoch = g_out.first.tv_sec;
  MLOG(3, "+ %s [PCAP %ju bytes][Index %ju bytes][Epoch %u]\n", e->path, uintmax_t(e->pcap_bytes),
       uintmax_t(e->index_bytes), unsigned(e->epoch));
  storage_list_append(&g_usage, e);
}

}  // namespace

int unlink_beneath_output(const char *path, int flags) {
  const int root = output_root();
  if (root < 0) return -1;
  const char *rest = pkz_beneath_rest(g_cfg.out_dir.c_str(), path);
  if (!rest) {
    errno = EXDEV;
    return -1;
  }
  char name[NAME_MAX + 1];
  const int dir = pkz_beneath_parent(root, rest, PKZ_BENEATH_NO_LINKS, name, sizeof name);
  if (dir < 0) return -1;
  const int rc = unlinkat(dir, name, flags);
  const int err = errno;
  close(dir);
  errno = err;
  return rc;
}

int alloc_dump_buffer() {
  g_out.segment = std::clamp<size_t>((g_cfg.max_file_len / 16) & ~(kBlock - 1), kMinSegment, kMaxSegment);
  g_out.ring_size = kSegments * g_out.segment;
  // Small and reused for every file: locked and touched once, at start-up.
  void *m = large_page_alloc(g_out.ring_size);
  if (!m) {
    MLOG(0, "Unable to allocate memory");
    return -1;
  }
  g_out.ring = static_cast<uint8_t *>(m);
  if (mlock(m, g_out.ring_size) != 0) std::memset(m, 0, g_out.ring_size);  // best effort

  // Without a context every segment is written synchronously.
  if (syscall(SYS_io_setup, unsigned(kSegments), &g_out.aio) != 0) g_out.aio = 0;

  // One builder for the whole run, emptied per file; it is sized for the
  // smallest records, so most of it is never touched.
  if (pkz_index_layout_init(&g_out.layout, 0, PKZ_LAYER_OUTER, g_cfg.max_file_len, 0) != 0 ||
      pkz_index_builder_init(&g_out.builder, &g_out.layout, nullptr, PKZ_INDEX_LOCK_ON_FAULT) != 0) {
    MLOG(1, "Not enough memory");
    return -1;
  }
  g_out.builder_ready = true;
  return 0;
}

void free_dump_buffer() {
  if (g_out.aio) syscall(SYS_io_destroy, g_out.aio);  // waits for any write still going
  g_out.aio = 0;
  g_out.in_flight = 0;
  for (struct iocb &c : g_out.iocbs) c.aio_data = 0;
  if (g_out.builder_ready) pkz_index_builder_free(&g_out.builder);
  g_out.builder_ready = false;
  large_page_free(g_out.ring, g_out.ring_size);
  g_out.ring = nullptr;
  // The next allocation starts a fresh output: no directory, format or
  // counts carried over from the files written before.
  if (g_out.fd < 0) {
    release_dir();
    g_out = output_state();
  }
}

void mirrik_dump_packet(const uint8_t *record, const uint8_t *data, uint32_t caplen,
                        const uint8_t *pcap_header) {
  if (caplen > kMaxRecordLength) {
    // An index describes at most 65535 captured bytes per record.
    if (g_out.skipped_long++ == 0)
      MLOG(1, "Skipping a packet of %u captured bytes: records over %u bytes cannot be indexed",
           caplen, kMaxRecordLength);
    g_slot.lost_packets++;  // the slot's summary says how many
    return;
  }
  const uint8_t *header = pcap_header ? pcap_header : kForgedHeader;
  if (!g_out.source_known || std::memcmp(header, g_out.source_header, kPcapHeaderSize) != 0) {
    pkz_pcap_format f;
    if (!pkz_pcap_decode_header(header, &f)) {
      MLOG(1, "Skipping a packet of a file that is not a pcap");
      g_slot.lost_packets++;
      return;
    }
    std::memcpy(g_out.source_header, header, kPcapHeaderSize);
    g_out.source = f;
    g_out.source_known = true;
  }
  const size_t len = size_t(caplen) + kRecordHeaderSize;
  if (g_out.fd >= 0 &&
      (g_out.fill + len > g_cfg.max_file_len || g_out.source.linktype != g_out.out.linktype ||
       pkz_index_packet_count(&g_out.builder) >= g_out.layout.capacity))
    close_dump_file();
  if (g_out.fd < 0) mirrik_open_dump_file(header, record);

  uint8_t at[kRecordHeaderSize];
  pkz_pcap_convert_record(record, &g_out.source, &g_out.out, caplen, at);
  append(at, kRecordHeaderSize);
  append(data, caplen);

  const uint32_t sec = pkz_pcap_load32(at, g_out.out.swapped);
  const uint32_t frac = pkz_pcap_load32(at + 4, g_out.out.swapped);
  struct parsed_packet pkt;
  parse_packet_headers(caplen, data, &pkt);
  pkz_index_add_packet(&g_out.builder, data, uint16_t(caplen), &pkt, sec, frac, 0, 0);
  g_out.packets++;
  g_out.last = {time_t(sec), suseconds_t(g_out.out.nano ? frac / 1000 : frac)};
  pkz_time_range_note(&g_out.range, sec, uint32_t(g_out.last.tv_usec));
  g_out.max_caplen = std::max(g_out.max_caplen, caplen);
}

bool final_names_are_inputs() {
  tool_file_set inputs = {};
  for (const std::string &t : g_cfg.timelines)
    // The file's records span its least to greatest time, wherever a
    // stepped clock put its first and last.
    tool_file_set_add_timeline(&inputs, t.c_str(), int64_t(g_out.range.least >> 32),
                               int64_t(g_out.range.greatest >> 32));
  const bool clash = tool_file_set_has(&inputs, g_out.pcap_path.c_str(), -1) ||
                     tool_file_set_has(&inputs, g_out.index_path.c_str(), -1);
  tool_file_set_free(&inputs);
  return clash;
}

void close_dump_file() {
  if (g_out.fd < 0) return;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  const bool direct = g_out.direct;
  aio_reap(g_out.in_flight);
  // The part of the last segment, from its start in the ring.
  bool ok = !g_out.failed &&
            write_all(g_out.fd, g_out.ring + g_out.flushed % g_out.ring_size, size_t(g_out.fill - g_out.flushed),
                      g_out.flushed, &g_out.direct);
  // Records taken from other inputs may be longer than this file's snap
  // length, which readers would cut them to; the header went out first.
  if (ok && g_out.out.snaplen != 0 && g_out.max_caplen > g_out.out.snaplen) {
    pkz_pcap_store32(g_out.header + 16, g_out.max_caplen, g_out.out.swapped);
    ok = write_all(g_out.fd, g_out.header, kPcapHeaderSize, 0, &g_out.direct);
  }
  if (ok && g_out.extended) ok = ftruncate(g_out.fd, off_t(g_out.fill)) == 0;
  if (ok) ok = fdatasync(g_out.fd) == 0;
  if (!ok) MLOG(0, "Write error [%s]", std::strerror(g_out.failed ? g_out.error : errno));
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (ok) {
    const double s = double(t1.tv_sec - g_out.opened.tv_sec) + double(t1.tv_nsec - g_out.opened.tv_nsec) / 1e9;
    const double tail = double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) / 1e9;
    MLOG(4, "Written %.2f MB in %.3f sec (%.0f MB/s)%s, %.3f sec after the last packet",
         double(g_out.fill) / kMiB, s, s > 0 ? double(g_out.fill) / kMiB / s : 0.0,
         direct ? " with direct I/O" : "", tail);
  }
  close(g_out.fd);
  g_out.fd = -1;
  if (ok) ok = write_index_file();
  struct stat st = {};
  if (ok) ok = fstat(g_out.index_fd, &st) == 0;
  close(g_out.index_fd);
  g_out.index_fd = -1;
  // A final name that is a stored file or index of an input timeline (the
  // output directory is the recorder's storage, say) would replace it.
  if (ok && final_names_are_inputs()) {
    MLOG(0, "Unable to rename %s into place [%s is a file this run reads]", g_out.pcap_temp.c_str(),
         g_out.pcap_path.c_str());
    ok = false;
  }
  // The index goes in place first: a pcap under its final name always has
  // its index beside it.
  const size_t at = g_out.dir.size() + 1;
  const int dir = g_out.dir_fd;
  if (ok && (renameat(dir, g_out.index_temp.c_str() + at, dir, g_out.index_path.c_str() + at) != 0 ||
             renameat(dir, g_out.pcap_temp.c_str() + at, dir, g_out.pcap_path.c_str() + at) != 0)) {
    MLOG(0, "Unable to rename %s into place [%s]", g_out.pcap_temp.c_str(), std::strerror(errno));
    unlinkat(dir, g_out.index_path.c_str() + at, 0);
    ok = false;
  }
  if (!ok) {
    remove_temps();
    release_dir();
    drop_empty_output_dir();
    MLOG(0, "%ju packets lost with %s", uintmax_t(g_out.packets), g_out.pcap_path.c_str());
    g_slot.lost_packets += g_out.packets;
    return;
  }
  sync_directory(dir);
  // The directory the file went into must still be the one at its name
  // before anything names the path: one exchanged for a link meanwhile took
  // the file along.
  struct stat held = {}, now = {};
  const bool in_place = fstat(dir, &held) == 0 &&
                        fstatat(output_root(), g_out.dir_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(now.st_mode) && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
  release_dir();
  if (!in_place) {
    MLOG(0, "The directory of %s was exchanged or moved while the file was written into it: the file stays in "
         "that directory, wherever it is now, and is not linked into the timeline", g_out.pcap_path.c_str());
    g_out.dir.clear();
    g_slot.lost_packets += g_out.packets;
    return;
  }

  std::string planted;
  if (const int rc = timeline_add_links(g_cfg.out_timeline.c_str(), g_cfg.out_dir.c_str(), g_out.pcap_path.c_str(),
                                        nullptr, g_out.index_path.c_str(), g_out.first, 1, 0, g_cfg.dir_mode)) {
    const int err = errno;
    if (rc == -1 && (err == ELOOP || err == ENOTDIR) && !timeline_slot_is_plain(g_out.first.tv_sec, &planted))
      MLOG(0, "Unable to create timeline links for %s [%s %s]", g_out.pcap_path.c_str(), planted.c_str(),
           is_symlink(planted) ? "is a symbolic link" : "is not a directory");
    else
      MLOG(0, "Unable to create %s for %s [error=%d/%s]",
           rc == PKZ_TIMELINE_LATE_UNLINKED ? "the late entry of its records before its own slot" : "timeline links",
           g_out.pcap_path.c_str(), err, std::strerror(err));
  }
  // Accounted even without links: it takes room on the disk all the same.
  account_file(uint64_t(st.st_size));
  g_slot.packets += g_out.packets;
  g_slot.bytes += g_out.fill;
  g_last_written_sec = g_out.last.tv_sec;
}
