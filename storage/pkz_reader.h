/* Stored-file reader: pcap and pkz files read back by offset. Part of pkz.h; include that. */
#ifndef PKZ_READER_H
#define PKZ_READER_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
