/* Inside liborbix: settings of the packet-level functions that tests point
 * at fixtures. Not part of the public interface. */
#ifndef ORBIX_EXT_INTERNAL_H
#define ORBIX_EXT_INTERNAL_H

#include <sys/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the timestamping driver's files are read (NULL: the system's). */
void orbix_ts_set_paths(const char *tstamp_dir, const char *tsctl_path);
/* Forgets the Arista key-frame reference of the process. */
void orbix_arista_reset(void);

/* The call through which rule slots set kernel ring options (NULL: the
 * kernel ring layer's). */
typedef int (*orbix_kernel_option_fn)(int fd, int opt, const void *val, socklen_t len);
void orbix_hw_rules_set_kernel_option(orbix_kernel_option_fn fn);

/* Names tried, in order, to load hiredis (NULL-terminated; NULL: the
 * system's). Takes effect before the first manager thread loads it. */
void orbix_runtime_manager_set_libraries(const char *const *names);

#ifdef __cplusplus
}
#endif

#endif
