/* Storage usage lists and volume helpers. Part of pkz.h; include that. */
#ifndef PKZ_USAGE_H
#define PKZ_USAGE_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
