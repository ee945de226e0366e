/* Extraction handles: one file, one timeline, merged timelines. Part of pkz.h; include that. */
#ifndef PKZ_EXTRACT_H
#define PKZ_EXTRACT_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
