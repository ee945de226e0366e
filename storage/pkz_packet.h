/* Packet header parser and fast filter rules. Part of pkz.h; include that. */
#ifndef PKZ_PACKET_H
#define PKZ_PACKET_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif
