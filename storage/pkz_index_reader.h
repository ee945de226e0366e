/* Index reader and filter matching against bitmaps and digests. Part of pkz.h; include that. */
#ifndef PKZ_INDEX_READER_H
#define PKZ_INDEX_READER_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
