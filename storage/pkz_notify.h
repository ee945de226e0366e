/* Per-storage queue of file-ready notifications. Part of pkz.h; include that. */
#ifndef PKZ_NOTIFY_H
#define PKZ_NOTIFY_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
