/* Timeline tree of 600-second slot directories. Part of pkz.h; include that. */
#ifndef PKZ_TIMELINE_H
#define PKZ_TIMELINE_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
