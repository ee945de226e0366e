/* Hugepage-backed memory areas. Part of pkz.h; include that. */
#ifndef PKZ_HUGEPAGES_H
#define PKZ_HUGEPAGES_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
