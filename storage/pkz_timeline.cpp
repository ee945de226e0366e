// Timeline tree: links, back links and the slot walk.
#include "pkz.h"

#include <cerrno>

int timeline_add_links(const char *, const char *, const char *, struct timeval, int, int, mode_t) { errno = ENOSYS; return -1; }
int timeline_remove_link(const char *) { errno = ENOSYS; return -1; }
int timeline_remove_links(const char *, const char *, int) { errno = ENOSYS; return -1; }
int mkdir_p(const char *, mode_t) { errno = ENOSYS; return -1; }
int timeline_name_compare(const struct dirent **, const struct dirent **) { return 0; }
int timeline_slot_dir(char *, size_t, const char *, int64_t) { errno = ENOSYS; return -1; }
int64_t timeline_name_epoch(const char *) { return -1; }
int timeline_walk_init(pkz_timeline_walk *, const char *, uint64_t, uint64_t) { errno = ENOSYS; return -1; }
int timeline_next_dir(pkz_timeline_walk *) { return 0; }
int timeline_next_file(pkz_timeline_walk *) { return 0; }
int timeline_open_next_file(pkz_timeline_walk *, const pkz_timeline_file_ops *, void *) { return 0; }
int timeline_advance(pkz_timeline_walk *, const pkz_timeline_file_ops *, void *) { return 0; }
void timeline_walk_release(pkz_timeline_walk *, const pkz_timeline_file_ops *, void *) {}
