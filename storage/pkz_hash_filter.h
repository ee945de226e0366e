/* Host and 5-tuple hash filter. Part of pkz.h; include that.
 *
 * A set of IPv4 hosts and a set of IPv4 5-tuples, matched against index
 * bitmaps (to skip files) and index digests (to keep packets). A packet is
 * kept when either of its addresses is a listed host, or its 5-tuple is
 * listed in either direction. A filter is filled before the extraction that
 * uses it is opened and is read-only from then on; it takes no lock. */
#ifndef PKZ_HASH_FILTER_H
#define PKZ_HASH_FILTER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hash_filter hash_filter;
struct pkz_bitmap_view;

/* An empty filter, or NULL with errno ENOMEM. */
hash_filter *hash_filter_create(void);
/* Deletes every entry of both tables and the filter; NULL is ignored. */
void hash_filter_free(hash_filter *filter);

/* Addresses are 32-bit values in host order, ports in host order.
 * 0, or -1 with errno (EINVAL for a NULL filter, ENOMEM) leaving the filter
 * as it was. A duplicate adds a second entry, which changes no look-up. */
int hash_filter_add_host(hash_filter *filter, uint32_t address);
int hash_filter_add_tuple(hash_filter *filter, uint32_t src, uint32_t dst,
                          uint16_t sport, uint16_t dport, uint8_t proto);

/* 1 when present, else 0. A tuple is present as given or reversed
 * (addresses swapped together with their ports). */
int hash_filter_has_host(const hash_filter *filter, uint32_t address);
int hash_filter_has_tuple(const hash_filter *filter, uint32_t src, uint32_t dst,
                          uint16_t sport, uint16_t dport, uint8_t proto);

/* Non-zero when a file with these index bitmaps may hold a matching packet.
 * An empty filter passes nothing. */
int hash_filter_may_match_index(const hash_filter *filter,
                                const struct pkz_bitmap_view *view);

/* 1 when the packet of the digest matches, 0 when not (also for a digest
 * that does not decode), -1 for an index whose two-layer flag is above 1. */
int hash_filter_match_digest(const hash_filter *filter, const uint8_t *digest,
                             uint32_t two_layer, uint32_t version,
                             uint32_t content_flags);

#ifdef __cplusplus
}
#endif

#endif
