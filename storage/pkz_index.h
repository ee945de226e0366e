/* Index file format and index builder. Part of pkz.h; include that. */
#ifndef PKZ_INDEX_H
#define PKZ_INDEX_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
