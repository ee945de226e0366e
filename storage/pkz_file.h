/* The pkz compressed packet-file format: writer and stream reader. Part of pkz.h; include that. */
#ifndef PKZ_FILE_H
#define PKZ_FILE_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
