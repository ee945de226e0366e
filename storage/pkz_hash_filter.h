/* Host and 5-tuple hash filter. Part of pkz.h; include that. */
#ifndef PKZ_HASH_FILTER_H
#define PKZ_HASH_FILTER_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
