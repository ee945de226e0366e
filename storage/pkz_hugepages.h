/* Hugepage-backed memory areas. Part of pkz.h; include that. */
#ifndef PKZ_HUGEPAGES_H
#define PKZ_HUGEPAGES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The kernel files read here; tests point them at fixtures. */
extern const char *pkz_proc_meminfo_path;  /* "/proc/meminfo" */
extern const char *pkz_proc_mounts_path;   /* "/proc/mounts" */
extern const char *pkz_proc_pagemap_path;  /* "/proc/self/pagemap" */

struct hugepage_page {
  uint64_t physical;
  uint64_t virtual_addr;
};

/* A file on a hugetlbfs mount, mapped shared and locked. The creator holds a
 * shared flock on the file while it is mapped, so several processes may map
 * one file and the last to release it removes it. */
struct hugepage_area {
  uint64_t page_size;
  uint32_t page_count;
  int fd;
  char *directory;            /* the hugetlbfs mount point */
  char *file_name;            /* "" when none was given */
  void *mapping;              /* page_count * page_size bytes; null when unmapped */
  struct hugepage_page *pages; /* page_count entries */
};

/* An unsigned number (decimal, 0x hex or 0 octal) with an optional unit
 * letter K, M or G (powers of 1024); "-..." and overflow give 0. */
uint64_t parse_meminfo_value(const char *text);

/* Page size and free page count from meminfo, then the mount point as
 * hugepages_find_mount. mount_point is in/out: a buffer of mount_point_size
 * bytes, "" to take the first hugetlbfs mount. 0 or -1. */
int hugepages_get_info(char *mount_point, size_t mount_point_size, uint64_t *page_size,
                       uint64_t *free_pages);
/* Finds a hugetlbfs mount: the given one (a trailing '/' is dropped) or, when
 * mount_point is "", the first, written back into mount_point. A "pagesize="
 * mount option replaces *page_size. 0 or -1. */
int hugepages_find_mount(char *mount_point, size_t mount_point_size, uint64_t *page_size);

/* Creates "<mount_point>/<file_name>" (mode 0600), maps page_count pages of
 * page_size bytes, locks them and resolves each page's physical address
 * (needs CAP_SYS_ADMIN). Null on any failure, with a line on stderr. */
struct hugepage_area *hugepages_alloc(const char *mount_point, const char *file_name,
                                      uint32_t page_count, uint64_t page_size);
/* Opens, locks (shared) and maps the area's file; 0 or -1. */
int hugepages_map_file(struct hugepage_area *area);
/* Unmaps; removes the file when no other process holds it; frees the record. */
void hugepages_free(struct hugepage_area *area);

/* Anonymous zeroed memory of at least size bytes, aligned and advised for
 * transparent large pages: its first touch takes one fault per 2 MiB instead
 * of one per 4 KiB. Not locked. Null with errno. */
void *large_page_alloc(size_t size);
/* Releases what large_page_alloc gave for the same size; null is ignored. */
void large_page_free(void *memory, size_t size);

#ifdef __cplusplus
}
#endif

#endif
