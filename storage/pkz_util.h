/* Trace log, time, text and address helpers. Part of pkz.h; include that. */
#ifndef PKZ_UTIL_H
#define PKZ_UTIL_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
