/* Micro-burst detector. Part of pkz.h; include that. */
#ifndef PKZ_UBURST_H
#define PKZ_UBURST_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
