// Digest field access shared by the index reader and the hash filter; not
// part of the public interface.
#ifndef PKZ_INDEX_READER_INTERNAL_H
#define PKZ_INDEX_READER_INTERNAL_H

#include <cstdint>

// The first layer of a digest as the hash filter looks it up: IPv4
// addresses and ports in host order. IPv6 and non-IP layers give the
// addresses 0.0.0.0, as their decoded IPv4 fields are empty.
struct pkz_digest_fields {
    uint32_t src;
    uint32_t dst;
    uint16_t sport;
    uint16_t dport;
    uint8_t proto;
};

// 0, or -1 when the digest would not decode (a layer kind above 4). Reads
// the same bytes as pkz_digest_decode without building the whole record.
int pkz_digest_outer_fields(pkz_digest_fields *out, const uint8_t *digest, uint32_t two_layer,
                            uint32_t version, uint32_t content_flags);

#endif
