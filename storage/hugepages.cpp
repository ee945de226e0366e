// Hugepage-backed areas: a file on a hugetlbfs mount, mapped shared and
// locked, with each page's physical address.
//
// Failures print the lines the recorder and replay tool show before they fall
// back to ordinary memory, on stderr.
#include "pkz_hugepages.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
// Non-const C pointers, so a caller can point the readers below at other files before calling
// them.
const char *pkz_proc_meminfo_path = "/proc/meminfo";
const char *pkz_proc_mounts_path = "/proc/mounts";
const char *pkz_proc_pagemap_path = "/proc/self/pagemap";
}

namespace {

// The transparent large page of x86-64 and arm64 (4 KiB base pages).
constexpr size_t kLargePage = size_t(2) << 20;

// Rounds up to whole large pages: 3 MiB gives 4 MiB, 4 MiB stays 4 MiB and 0 stays 0; a size
// within 2 MiB of SIZE_MAX wraps to a small value, which large_page_alloc catches.
size_t large_length(size_t size) { return (size + kLargePage - 1) & ~(kLargePage - 1); }

// Copies the text with its terminator only when both fit; otherwise out is left untouched and
// false returned.
bool copy_text(char *out, size_t size, const std::string &text) {
  if (text.size() + 1 > size)
    return false;
  memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// Rebuilds the path hugepages_map_file opened; that function refused any path longer than this
// buffer holds.
std::string area_path(const hugepage_area *area) {
  char path[1024];
  snprintf(path, sizeof path, "%s/%s", area->directory, area->file_name);
  return path;
}

// Releases the mapping and lock; removes the file when no other process holds
// its shared lock. Leaves the record.
void unmap_area(hugepage_area *area) {
  // Unmaps with the same length hugepages_map_file mapped.
  if (area->mapping) {
    munmap(area->mapping, (size_t)area->page_count * area->page_size);
    area->mapping = nullptr;
    // Dropping our shared lock first lets the non-blocking exclusive lock succeed only when no
    // other process still holds one, so only the last holder removes the file.
    flock(area->fd, LOCK_UN);
    if (flock(area->fd, LOCK_EX | LOCK_NB) == 0) {
      std::string path = area_path(area);
      if (unlink(path.c_str()) != 0)
        fprintf(stderr, " *** error unlink'ing %s: %s ***\n", path.c_str(), strerror(errno));
      flock(area->fd, LOCK_UN);
    }
  }
  // Reached also when nothing was mapped, so the descriptor is closed either way.
  if (area->fd >= 0) {
    close(area->fd);
    area->fd = -1;
  }
}

// Members never allocated are null from calloc, and free ignores null.
void free_record(hugepage_area *area) {
  free(area->directory);
  free(area->file_name);
  free(area->pages);
  free(area);
}

// Looks up each area page's first address in pagemap, which holds one 8-byte entry per system
// page: with 4096-byte pages, virtual 0x200000 is page 512, read at offset 4096. Stops at the
// first failure and returns -1.
int resolve_physical(hugepage_area *area) {
  int fd = open(pkz_proc_pagemap_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, " *** error opening /proc/self/pagemap: %s ***\n", strerror(errno));
    return -1;
  }
  long sys = sysconf(_SC_PAGESIZE);
  uint64_t system_page = sys > 0 ? (uint64_t)sys : 4096;
  int rc = 0;
  for (uint32_t i = 0; i < area->page_count; i++) {
    uint64_t virt = area->pages[i].virtual_addr;
    off_t offset = (off_t)(virt / system_page * 8);
    if (lseek(fd, offset, SEEK_SET) == (off_t)-1) {
      fprintf(stderr, " *** error seek'ing /proc/self/pagemap: %s ***\n", strerror(errno));
      rc = -1;
      break;
    }
    uint64_t entry = 0;
    ssize_t got = read(fd, &entry, sizeof entry);
    if (got != (ssize_t)sizeof entry) {
      fprintf(stderr, " *** error reading /proc/self/pagemap: %s ***\n",
              got < 0 ? strerror(errno) : "short read");
      rc = -1;
      break;
    }
    // The frame number is bits 0 to 54 of the entry; times the system page size it gives the
    // physical address.
    uint64_t physical = (entry & ((1ULL << 55) - 1)) * system_page;
    if (physical == 0) {
      // Frame numbers read as 0 without CAP_SYS_ADMIN.
      fprintf(stderr,
              " *** error resolving hugepages physical address [page=%16" PRIX64
              " size=%u off=%llu] ***\n",
              entry, (unsigned)system_page, (unsigned long long)offset);
      rc = -1;
      break;
    }
    area->pages[i].physical = physical;
  }
  close(fd);
  return rc;
}

}  // namespace

extern "C" {

// Base 0 lets strtoull take 0x hex and leading-zero octal; a leading minus is refused since
// strtoull would wrap it. A K, M or G suffix scales: "2048 kB" gives 2048 << 10 = 2097152. Out of
// range, or shifted past 64 bits, gives 0.
uint64_t parse_meminfo_value(const char *text) {
  if (!text)
    return 0;
  while (*text == ' ' || *text == '\t')
    text++;
  if (*text == '-')
    return 0;
  char *end = nullptr;
  errno = 0;
  unsigned long long value = strtoull(text, &end, 0);
  if (errno == ERANGE || end == text)
    return 0;
  while (*end == ' ' || *end == '\t')
    end++;
  unsigned shift = 0;
  switch (*end) {
    case 'G': case 'g': shift = 30; break;
    case 'M': case 'm': shift = 20; break;
    case 'K': case 'k': shift = 10; break;
  }
  if (shift && value > (UINT64_MAX >> shift))
    return 0;
  return (uint64_t)value << shift;
}

int hugepages_find_mount(char *mount_point, size_t mount_point_size, uint64_t *page_size) {
  if (!mount_point || mount_point_size == 0)
    return -1;
  // mount_point is both input and output: a trailing slash is dropped, so "/dev/hugepages/"
  // matches "/dev/hugepages", and an empty string takes the first hugetlbfs mount.
  std::string wanted = mount_point;
  if (wanted.size() > 1 && wanted.back() == '/')
    wanted.pop_back();

  FILE *f = fopen(pkz_proc_mounts_path, "re");
  if (!f) {
    fprintf(stderr, " *** error retrieving hugepages mountpoint info ***\n");
    return -1;
  }
  int rc = -1;
  char *line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) > 0) {
    char *save = nullptr;
    // Fields of a mounts line, in order: device, directory, type, options.
    char *device = strtok_r(line, " \t\n", &save);
    char *dir = device ? strtok_r(nullptr, " \t\n", &save) : nullptr;
    char *type = dir ? strtok_r(nullptr, " \t\n", &save) : nullptr;
    char *options = type ? strtok_r(nullptr, " \t\n", &save) : nullptr;
    // A prefix match on the first 9 characters of the type.
    if (!type || strncmp(type, "hugetlbfs", 9) != 0)
      continue;
    if (!wanted.empty() && wanted != dir)
      continue;
    // A buffer too small for the directory ends the search with -1.
    if (!copy_text(mount_point, mount_point_size, dir))
      break;
    if (options) {
      // page_size is replaced only when the mount states pagesize=, so otherwise the caller's
      // value stands.
      if (const char *ps = strstr(options, "pagesize="))
        *page_size = parse_meminfo_value(ps + 9);
    }
    rc = 0;
    break;
  }
  free(line);
  fclose(f);
  return rc;
}

int hugepages_get_info(char *mount_point, size_t mount_point_size, uint64_t *page_size,
                       uint64_t *free_pages) {
  FILE *f = fopen(pkz_proc_meminfo_path, "re");
  if (!f)
    return -1;
  uint64_t size = 0, count = 0;
  char line[64];
  // Stops reading once both values are found.
  while ((size == 0 || count == 0) && fgets(line, sizeof line, f)) {
    if (strncmp(line, "Hugepagesize:", 13) == 0)
      size = parse_meminfo_value(line + 13);
    else if (strncmp(line, "HugePages_Free:", 15) == 0)
      count = parse_meminfo_value(line + 15);
  }
  fclose(f);
  *page_size = size;
  *free_pages = count;
  // No free huge pages counts as failure too.
  if (size == 0 || count == 0) {
    fprintf(stderr, " *** error retrieving hugepages info ***\n");
    return -1;
  }
  // The mount's pagesize option, when present, overrides the meminfo page size.
  return hugepages_find_mount(mount_point, mount_point_size, page_size);
}

int hugepages_map_file(struct hugepage_area *area) {
  char path[1024];
  int n = snprintf(path, sizeof path, "%s/%s", area->directory, area->file_name);
  if (n < 0 || (size_t)n >= sizeof path) {
    fprintf(stderr, " *** error opening %s: %s ***\n", path, strerror(ENAMETOOLONG));
    return -1;
  }
  // Captured packets live here: readable by this user only.
  area->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (area->fd < 0) {
    fprintf(stderr, " *** error opening %s: %s ***\n", path, strerror(errno));
    return -1;
  }
  // The shared lock marks the file in use; unmap_area later tests it to decide whether to unlink.
  if (flock(area->fd, LOCK_SH) != 0) {
    fprintf(stderr, " *** error locking hugepage ***\n");
    close(area->fd);
    area->fd = -1;
    return -1;
  }
  size_t length = (size_t)area->page_count * area->page_size;
  // MAP_LOCKED faults in and locks the pages; MAP_SHARED lets every process mapping this file see
  // the same pages.
  void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_LOCKED, area->fd, 0);
  if (map == MAP_FAILED) {
    fprintf(stderr, " *** error mmap'ing hugepage %s: %s ***\n", path, strerror(errno));
    flock(area->fd, LOCK_UN);
    close(area->fd);
    area->fd = -1;
    return -1;
  }
  area->mapping = map;
  // Virtual addresses are filled here for resolve_physical to translate.
  for (uint32_t i = 0; i < area->page_count; i++)
    area->pages[i].virtual_addr = (uint64_t)(uintptr_t)map + (uint64_t)i * area->page_size;
  return 0;
}

struct hugepage_area *hugepages_alloc(const char *mount_point, const char *file_name,
                                      uint32_t page_count, uint64_t page_size) {
  // The last test keeps page_count * page_size from overflowing size_t.
  if (page_count == 0 || page_size == 0 || !mount_point ||
      page_size > SIZE_MAX / page_count) {
    errno = EINVAL;
    return nullptr;
  }
  // Zeroed so that free_record works on a partly built record.
  auto *area = static_cast<hugepage_area *>(calloc(1, sizeof(hugepage_area)));
  if (!area) {
    fprintf(stderr, " *** error in memory allocation ***\n");
    return nullptr;
  }
  area->fd = -1;
  area->page_size = page_size;
  area->page_count = page_count;
  area->directory = strdup(mount_point);
  area->file_name = strdup(file_name ? file_name : "");
  area->pages = static_cast<hugepage_page *>(calloc(page_count, sizeof(hugepage_page)));
  if (!area->directory || !area->file_name || !area->pages) {
    fprintf(stderr, " *** errror in memory allocation ***\n");
    free_record(area);
    return nullptr;
  }
  // hugepages_map_file already closed its descriptor on failure, so only the record is freed.
  if (hugepages_map_file(area) != 0) {
    fprintf(stderr, " *** error mmap'ing %u hugepages of %lu KB ***\n", page_count,
            (unsigned long)(page_size / 1024));
    free_record(area);
    return nullptr;
  }
  // The area is mapped and locked by now, so hugepages_free unmaps it and may remove the file.
  if (resolve_physical(area) != 0) {
    hugepages_free(area);
    return nullptr;
  }
  return area;
}

void hugepages_free(struct hugepage_area *area) {
  if (!area)
    return;
  unmap_area(area);
  free_record(area);
}

void *large_page_alloc(size_t size) {
  const size_t len = large_length(size);
  // Refuses 0, and any size whose rounding or extra large page overflows.
  if (size == 0 || len < size || len + kLargePage < len) {
    errno = size == 0 ? EINVAL : ENOMEM;
    return nullptr;
  }
  // One large page more, so that an aligned start can be cut out of it.
  void *m = mmap(nullptr, len + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED)
    return nullptr;
  // Trims the unaligned head and the surplus tail: base 0x100000 gives start 0x200000 and a 1 MiB
  // head cut; with len 4 MiB, end is 0x600000 and 0x600000 to 0x700000 is cut.
  const uintptr_t base = reinterpret_cast<uintptr_t>(m);
  const uintptr_t start = (base + kLargePage - 1) & ~uintptr_t(kLargePage - 1);
  if (start > base)
    munmap(m, start - base);
  const uintptr_t end = start + len, mapped_end = base + len + kLargePage;
  if (mapped_end > end)
    munmap(reinterpret_cast<void *>(end), mapped_end - end);
  // A hint only; its result is not checked, so the memory is returned even where transparent large
  // pages are off.
  madvise(reinterpret_cast<void *>(start), len, MADV_HUGEPAGE);
  return reinterpret_cast<void *>(start);
}

// Unmaps the rounded length, so size must be the one passed to large_page_alloc.
void large_page_free(void *memory, size_t size) {
  if (memory)
    munmap(memory, large_length(size));
}

}  // extern "C"
