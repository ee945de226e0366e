// Host and 5-tuple sets over uthash.
//
// Allocation failures inside uthash must not end the process: with
// HASH_NONFATAL_OOM the failed insert is rolled back and reported through
// uthash_nonfatal_oom, which sets the flag that the adding function checks.

#include "pkz.h"
#include "pkz_index_reader_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// Each thread has its own flag, so adds on different threads cannot read each other's
// out-of-memory report. An adding function clears it just before HASH_ADD and reads it just after.
thread_local int g_table_oom = 0;
}

// Both macros must be defined before uthash.h is included, or uthash uses its fatal out-of-memory
// handling.
#define HASH_NONFATAL_OOM 1
#define uthash_nonfatal_oom(obj) (g_table_oom = 1)
#include <uthash.h>

namespace {

constexpr unsigned kHostKeyLen = 16;
// Tuple key layout: source address at byte 0, destination at 16, source port at 32, destination
// port at 34, protocol at 36. All other bytes are zero.
constexpr unsigned kTupleKeyLen = 38;

struct host_entry {
    uint8_t key[kHostKeyLen];
    UT_hash_handle hh;
};

struct tuple_entry {
    uint8_t key[kTupleKeyLen];
    UT_hash_handle hh;
};

// uthash hashes and compares all 16 key bytes, so the unused bytes past the 4-byte address must be
// zeroed. Without this, two equal addresses could yield different keys.
void make_host_key(uint8_t key[kHostKeyLen], uint32_t address) {
    std::memset(key, 0, kHostKeyLen);
    std::memcpy(key, &address, 4);
}

void make_tuple_key(uint8_t key[kTupleKeyLen], uint32_t src, uint32_t dst, uint16_t sport,
                    uint16_t dport, uint8_t proto) {
    std::memset(key, 0, kTupleKeyLen);
    std::memcpy(key, &src, 4);
    std::memcpy(key + 16, &dst, 4);
    std::memcpy(key + 32, &sport, 2);
    std::memcpy(key + 34, &dport, 2);
    key[36] = proto;
}

// Bits are numbered LSB first within each byte; for example, bit 10 is bit 2 of byte 1.
inline int bit_set(const uint8_t *bitmap, uint32_t bit) {
    return (bitmap[bit >> 3] >> (bit & 7)) & 1;
}

// Most digests match nothing: a bit per key slot lets them skip the hash
// computation of every table look-up. The tuple slot is the same for both
// directions of a tuple.
constexpr uint32_t kSlotBits = 20;
// 2^20 bits / 8 = 131072 bytes per bitmap. hash_filter holds two of them inline, about 256 KiB in
// all.
constexpr uint32_t kSlotBytes = (1u << kSlotBits) / 8;

// Keeps the low 20 bits of the address: 0x0A0B0C0D maps to slot 0xB0C0D.
inline uint32_t host_slot(uint32_t address) { return address & ((1u << kSlotBits) - 1); }

// Swapping src with dst and sport with dport leaves src^dst and sport^dport unchanged, so both
// directions land in one slot. The shift folds the high bits into the low 20 before masking.
inline uint32_t tuple_slot(uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport, uint8_t proto) {
    uint32_t x = (src ^ dst) ^ (uint32_t(sport ^ dport) << 4) ^ proto;
    x ^= x >> kSlotBits;
    return x & ((1u << kSlotBits) - 1);
}

}  // namespace

// hosts and tuples are uthash heads, null while empty. The slot bitmaps only ever gain bits, so a
// set bit means "maybe present" and a clear bit means "absent".
struct hash_filter {
    host_entry *hosts;
    tuple_entry *tuples;
    uint8_t host_slots[kSlotBytes];
    uint8_t tuple_slots[kSlotBytes];
};

extern "C" {

// calloc zeroes the heads and both bitmaps, giving empty sets.
hash_filter *hash_filter_create(void) {
    auto *f = static_cast<hash_filter *>(std::calloc(1, sizeof(hash_filter)));
    if (!f) errno = ENOMEM;
    return f;
}

void hash_filter_free(hash_filter *filter) {
    if (!filter) return;
    host_entry *h, *htmp;
    HASH_ITER(hh, filter->hosts, h, htmp) {
        HASH_DEL(filter->hosts, h);
        std::free(h);
    }
    tuple_entry *t, *ttmp;
    HASH_ITER(hh, filter->tuples, t, ttmp) {
        HASH_DEL(filter->tuples, t);
        std::free(t);
    }
    std::free(filter);
}

// HASH_ADD does not look for an existing key, so adding an address twice links a second entry.
// Lookups still answer 1.
int hash_filter_add_host(hash_filter *filter, uint32_t address) {
    if (!filter) {
        errno = EINVAL;
        return -1;
    }
    auto *e = static_cast<host_entry *>(std::calloc(1, sizeof(host_entry)));
    if (!e) {
        errno = ENOMEM;
        return -1;
    }
    make_host_key(e->key, address);
    g_table_oom = 0;
    HASH_ADD(hh, filter->hosts, key, kHostKeyLen, e);
    // After uthash rolls back a failed insert, the entry is not linked and can be freed. The slot
    // bit is set only once the add has succeeded.
    if (g_table_oom) {
        std::free(e);
        errno = ENOMEM;
        return -1;
    }
    const uint32_t slot = host_slot(address);
    filter->host_slots[slot >> 3] |= uint8_t(1u << (slot & 7));
    return 0;
}

int hash_filter_add_tuple(hash_filter *filter, uint32_t src, uint32_t dst, uint16_t sport,
                          uint16_t dport, uint8_t proto) {
    if (!filter) {
        errno = EINVAL;
        return -1;
    }
    auto *e = static_cast<tuple_entry *>(std::calloc(1, sizeof(tuple_entry)));
    if (!e) {
        errno = ENOMEM;
        return -1;
    }
    make_tuple_key(e->key, src, dst, sport, dport, proto);
    g_table_oom = 0;
    HASH_ADD(hh, filter->tuples, key, kTupleKeyLen, e);
    if (g_table_oom) {
        std::free(e);
        errno = ENOMEM;
        return -1;
    }
    const uint32_t slot = tuple_slot(src, dst, sport, dport, proto);
    filter->tuple_slots[slot >> 3] |= uint8_t(1u << (slot & 7));
    return 0;
}

int hash_filter_has_host(const hash_filter *filter, uint32_t address) {
    // An empty table or a clear slot bit answers 0 without hashing the key.
    if (!filter || !filter->hosts || !bit_set(filter->host_slots, host_slot(address))) return 0;
    uint8_t key[kHostKeyLen];
    make_host_key(key, address);
    host_entry *found = nullptr;
    HASH_FIND(hh, filter->hosts, key, kHostKeyLen, found);
    return found != nullptr;
}

int hash_filter_has_tuple(const hash_filter *filter, uint32_t src, uint32_t dst, uint16_t sport,
                          uint16_t dport, uint8_t proto) {
    if (!filter || !filter->tuples ||
        !bit_set(filter->tuple_slots, tuple_slot(src, dst, sport, dport, proto)))
        return 0;
    uint8_t key[kTupleKeyLen];
    tuple_entry *found = nullptr;
    make_tuple_key(key, src, dst, sport, dport, proto);
    HASH_FIND(hh, filter->tuples, key, kTupleKeyLen, found);
    if (found) return 1;
    // The reversed tuple is a second lookup; the slot bit tested above already covers both
    // directions.
    make_tuple_key(key, dst, src, dport, sport, proto);
    HASH_FIND(hh, filter->tuples, key, kTupleKeyLen, found);
    return found != nullptr;
}

// The view's address bitmap is indexed by the low 20 bits of an address, and its port bitmap by
// port number. A null bitmap cannot rule anything out, so it counts as a possible match.
int hash_filter_may_match_index(const hash_filter *filter, const pkz_bitmap_view *view) {
    if (!filter || !view) return 0;
    const uint8_t *addr = view->addr_b;
    const uint8_t *ports = view->ports;
    if (filter->hosts) {
        if (!addr) return 1;
        for (const host_entry *h = filter->hosts; h; h = static_cast<const host_entry *>(h->hh.next)) {
            uint32_t a;
            std::memcpy(&a, h->key, 4);
            if (bit_set(addr, a & 0xFFFFF)) return 1;
        }
    }
    if (!filter->tuples) return 0;
    for (const tuple_entry *t = filter->tuples; t; t = static_cast<const tuple_entry *>(t->hh.next)) {
        uint32_t src, dst;
        uint16_t sport, dport;
        std::memcpy(&src, t->key, 4);
        std::memcpy(&dst, t->key + 16, 4);
        std::memcpy(&sport, t->key + 32, 2);
        std::memcpy(&dport, t->key + 34, 2);
        if (addr) {
            // A tuple needs both of its addresses set in the address bitmap and, when a port
            // bitmap exists, both of its ports set as well.
            if (!bit_set(addr, src & 0xFFFFF) || !bit_set(addr, dst & 0xFFFFF)) continue;
            if (ports && (!bit_set(ports, sport) || !bit_set(ports, dport))) continue;
            return 1;
        }
        // Without either bitmap, any tuple may match.
        if (!ports) return 1;
        if (bit_set(ports, sport) && bit_set(ports, dport)) return 1;
    }
    return 0;
}

int hash_filter_match_digest(const hash_filter *filter, const uint8_t *digest, uint32_t two_layer,
                             uint32_t version, uint32_t content_flags) {
    // Only values 0 and 1 are handled. Anything higher is logged and returns -1, whereas a null
    // filter or digest returns 0.
    if (two_layer > 1) {
        pkz_log(1, "", "Index type %u not supported by hash filtering\n", two_layer);
        return -1;
    }
    if (!filter || !digest) return 0;
    pkz_digest_fields f;
    // A digest whose outer fields cannot be read counts as no match.
    if (pkz_digest_outer_fields(&f, digest, two_layer, version, content_flags) != 0) return 0;
    // A host matches on either side of the packet. Otherwise the tuple is tried in both
    // directions.
    if (filter->hosts && (hash_filter_has_host(filter, f.src) || hash_filter_has_host(filter, f.dst)))
        return 1;
    return hash_filter_has_tuple(filter, f.src, f.dst, f.sport, f.dport, f.proto);
}

}  // extern "C"
