// Index reader: header checks, bitmap pre-check, digest decoding and matching.

#include "pkz.h"
#include "digest_stream.h"
#include "pkz_index_reader_internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Index classes of a primitive, combined over the tree by bitwise OR.
constexpr uint32_t kDigestsCannot = 1;  // the digests cannot evaluate it
// Class bits combine by OR, so a tree's class is the union of its primitives' classes; 0 means
// both the digests and the bitmaps can handle every primitive.
constexpr uint32_t kBitmapsCannot = 2;  // the bitmaps cannot pre-check it
// Both bits set. pkz_classify_filter rejects a tree only when the OR reaches this value, so one
// primitive the digests cannot read and another the bitmaps cannot pre-check together also make
// the tree unusable.
constexpr uint32_t kUnusable = 3;

// Bit n is bit n % 8 of byte n / 8, the order the index bitmaps use; for example bit 13 is bit 5
// of byte 1.
inline int bit_set(const uint8_t *bitmap, uint32_t bit) {
    return (bitmap[bit >> 3] >> (bit & 7)) & 1;
}

// Direction qualifiers beyond TRESSEL_DIR_SRC_AND_DST make pkz_filter_match_bitmaps answer 0 for
// host, net and port primitives.
bool direction_supported(const tressel_node *n) {
    return n->qualifiers.direction <= TRESSEL_DIR_SRC_AND_DST;
}

// A port primitive with no protocol qualifier counts as a port protocol, just as SCTP, TCP and UDP
// do.
bool is_port_protocol(uint8_t p) {
    return p == TRESSEL_PROTO_NONE || p == TRESSEL_PROTO_SCTP || p == TRESSEL_PROTO_TCP ||
           p == TRESSEL_PROTO_UDP;
}

// Classifies one primitive as 0, kDigestsCannot, kBitmapsCannot or kUnusable, following what the
// address bitmaps, ports bitmap and digest layers record.
uint32_t primitive_class(const tressel_node *n) {
    const uint8_t p = n->qualifiers.protocol;
    switch (n->qualifiers.address) {
    case TRESSEL_KIND_NONE:
    case TRESSEL_KIND_HOST:
    case TRESSEL_KIND_NET: {
        if (p == TRESSEL_PROTO_NONE || p == TRESSEL_PROTO_IP) {
            const uint8_t *m = reinterpret_cast<const uint8_t *>(&n->mask);
            bool full = m[0] == 0xff && m[1] == 0xff && m[2] == 0xff;
            return full && (m[3] == 0xff || m[3] == 0x00) ? 0 : kBitmapsCannot;
        }
        if (p == TRESSEL_PROTO_IP6) {
            // Digests keep the last four bytes of an IPv6 address: a packet
            // that agrees on them is left to BPF.
            for (uint8_t b : n->ip6_mask)
                if (b != 0xff) return kUnusable;
            return kDigestsCannot;
        }
        // MACs have a bitmap but no place in a digest.
        if (p == TRESSEL_PROTO_LINK) return kDigestsCannot;
        return kUnusable;
    }
    case TRESSEL_KIND_PORT:
    case TRESSEL_KIND_PORTRANGE:
        if (!is_port_protocol(p)) return kUnusable;
        // A range gives kBitmapsCannot because pkz_filter_match_bitmaps tests only port_low; a
        // single port (low equal to high) is fully pre-checked.
        return n->port_low == n->port_high ? 0 : kBitmapsCannot;
    // Protocol primitives pass the bitmap check unconditionally and are decided on the digests,
    // but only under these four protocol qualifiers.
    case TRESSEL_KIND_PROTO:
        return p == TRESSEL_PROTO_NONE || p == TRESSEL_PROTO_LINK || p == TRESSEL_PROTO_IP ||
                       p == TRESSEL_PROTO_IP6
                   ? 0
                   : kUnusable;
    case TRESSEL_KIND_VLAN:
        // A filter on tags follows tcpdump on the packet as stored, which
        // digests (read through the tags) cannot answer.
        return kUnusable;
    // L7 ids, devices and interfaces appear both in the v7 digests and in the L7 and extension
    // bitmaps.
    case TRESSEL_KIND_L7PROTO:
    case TRESSEL_KIND_DEVICE:
    case TRESSEL_KIND_INTERFACE:
        return 0;
    default:
        return kUnusable;
    }
}

// A null child adds nothing. Any node type other than a primitive, AND or OR yields kUnusable, and
// that value survives every OR up to the root.
uint32_t node_class(const tressel_node *n) {
    if (!n) return 0;
    switch (n->type) {
    case TRESSEL_NODE_PRIMITIVE:
        return primitive_class(n);
    case TRESSEL_NODE_AND:
    case TRESSEL_NODE_OR:
        return node_class(n->l) | node_class(n->r);
    default:
        return kUnusable;
    }
}

// The bitmaps that pkz_filter_match_bitmaps may read for a tree, as
// content flags; more than it reads is harmless, fewer is not.
uint32_t bitmaps_read(const tressel_node *n) {
    // A negated subtree reads no bitmap, since pkz_filter_match_bitmaps treats it as a pass.
    if (!n || n->not_rule) return 0;
    if (n->type == TRESSEL_NODE_AND || n->type == TRESSEL_NODE_OR)
        return bitmaps_read(n->l) | bitmaps_read(n->r);
    if (n->type != TRESSEL_NODE_PRIMITIVE) return 0;
    switch (n->qualifiers.address) {
    case TRESSEL_KIND_NONE:
    case TRESSEL_KIND_HOST:
    case TRESSEL_KIND_NET:
        // Host and net primitives may read either address bitmap, or the MAC bitmap for a
        // link-layer address.
        return PKZ_INDEX_HAS_ADDR_A | PKZ_INDEX_HAS_ADDR_B | PKZ_INDEX_HAS_MAC;
    case TRESSEL_KIND_PORT:
    case TRESSEL_KIND_PORTRANGE:
        return PKZ_INDEX_HAS_PORTS;
    case TRESSEL_KIND_L7PROTO:
        return PKZ_INDEX_HAS_L7;
    case TRESSEL_KIND_DEVICE:
    case TRESSEL_KIND_INTERFACE:
        return PKZ_INDEX_HAS_EXT_BITMAP;
    default:
        return 0;
    }
}

// Monotonic milliseconds since `since`, clamped at 0. With since = 1.900 s and now = 2.100 s: 1000
// + (100 - 900) = 200 ms.
uint64_t elapsed_msec(const timespec &since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t ms = (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Reads exactly len bytes at offset; the count read, which is short only at
// the end of the file or on an error.
uint64_t pread_full(int fd, uint8_t *buf, uint64_t len, uint64_t offset) {
    // EINTR retries the read; any other error or a zero-byte read stops the loop, and the short
    // count is what the caller compares with len.
    uint64_t done = 0;
    while (done < len) {
        ssize_t r = pread(fd, buf + done, len - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) break;
        done += static_cast<uint64_t>(r);
    }
    return done;
}

// Grows buf to hold need bytes (at least one, so an empty section still
// has a buffer); the old contents are not kept. Grown with room to spare:
// buffers pass from file to file, and the next index is seldom the same
// size, while fresh memory costs a fault per page at first touch.
bool reserve(uint8_t *&buf, uint64_t &cap, uint64_t need) {
    // Treating zero as one byte keeps the returned pointer non-null even for an empty section.
    if (need == 0) need = 1;
    if (buf && cap >= need) return true;
    // The buffer is freed before the new malloc, so after a failure buf is null and cap is 0, and
    // the next call allocates from scratch.
    std::free(buf);
    // A quarter extra is added: need = 1000 allocates 1250. The next line stops that sum from
    // wrapping when need is near 2^64.
    uint64_t grown = need + need / 4;
    if (grown < need) grown = need;
    buf = static_cast<uint8_t *>(std::malloc(grown));
    // When the padded size cannot be had, the exact size is tried before giving up.
    if (!buf) buf = static_cast<uint8_t *>(std::malloc(grown = need));
    cap = buf ? grown : 0;
    return buf != nullptr;
}

// The sections as stored are needed only while an index is read: one
// buffer per thread serves every index that thread reads.
struct work_buffer {
    // The destructor runs at thread exit. open_checked uses the buffer for the bitmap section and
    // pkz_index_read for a compressed digest section, one after the other.
    uint8_t *buf = nullptr;
    uint64_t cap = 0;
    ~work_buffer() { std::free(buf); }
};
// Pointers into this buffer, such as a bitmap view, stay valid only until the same thread next
// reserves it.
thread_local work_buffer t_work;

// Bitmap sizes in section order with their content flags.
struct bitmap_slot {
    uint32_t flag;
    uint32_t size;
    const uint8_t *pkz_bitmap_view::*field;
};
// The table must follow the on-disk section order. With flags 0x4f the sizes add up to 155680
// bytes, and with 0x100 as well to 163872, the two section sizes in pkz_index.h.
constexpr bitmap_slot kBitmaps[] = {
    {PKZ_INDEX_HAS_MAC, PKZ_BITMAP_MAC_SIZE, &pkz_bitmap_view::mac},
    {PKZ_INDEX_HAS_PORTS, PKZ_BITMAP_PORTS_SIZE, &pkz_bitmap_view::ports},
    {PKZ_INDEX_HAS_ADDR_A, PKZ_BITMAP_ADDR_A_SIZE, &pkz_bitmap_view::addr_a},
    {PKZ_INDEX_HAS_ADDR_B, PKZ_BITMAP_ADDR_B_SIZE, &pkz_bitmap_view::addr_b},
    {PKZ_INDEX_HAS_L7, PKZ_BITMAP_L7_SIZE, &pkz_bitmap_view::l7},
    {PKZ_INDEX_HAS_EXT_BITMAP, PKZ_BITMAP_EXT_SIZE, &pkz_bitmap_view::ext},
};
// Every flag that adds a bitmap to the section, 0x14f in total; HAS_TIMESTAMP, TIMESTAMP_NS and
// HAS_EXTENSION only change the digests.
constexpr uint32_t kAnyBitmap = PKZ_INDEX_HAS_MAC | PKZ_INDEX_HAS_PORTS | PKZ_INDEX_HAS_ADDR_A |
                                PKZ_INDEX_HAS_ADDR_B | PKZ_INDEX_HAS_L7 | PKZ_INDEX_HAS_EXT_BITMAP;

using digest_layout = pkz_digest_layout;

// The field offsets of a version's digest; every decoder here reads digest bytes through them.
inline const digest_layout &layout_of(uint32_t version) { return pkz_digest_layout_of(version); }

// What a digest layer of each kind cannot tell the matcher: kind 0 may be an
// ARP frame or an IP header that did not parse, kinds 1 and 3 carry no L4
// protocol, IPv6 keeps only the last four address bytes, and a port of 0 may
// be a later fragment's missing one.
constexpr uint8_t kUnknownByKind[] = {
    TRESSEL_UNKNOWN_NET,
    TRESSEL_UNKNOWN_L4,
    TRESSEL_UNKNOWN_PORT0,
    TRESSEL_UNKNOWN_L4 | TRESSEL_UNKNOWN_V6_HIGH,
    TRESSEL_UNKNOWN_PORT0 | TRESSEL_UNKNOWN_V6_HIGH,
};

// Fills one layer from digest d at the given byte offsets, copying addresses and ports raw in
// network order. For IPv6 only bytes 12-15 of each address are written and the rest keeps its
// earlier value, zero when called from pkz_digest_decode.
void decode_layer(tressel_pkt_layer *l, const uint8_t *d, uint8_t kind, uint32_t proto,
                  uint32_t sport, uint32_t dport, uint32_t src, uint32_t dst) {
    // The table has five entries, so kind must already be checked to be at most
    // PKZ_DIGEST_IPV6_L4.
    l->unknown = kUnknownByKind[kind];
    if (kind == PKZ_DIGEST_NO_IP) return;
    const bool v6 = kind >= PKZ_DIGEST_IPV6;
    l->eth_type = v6 ? 0x86DD : 0x0800;
    l->ip_version = v6 ? 6 : 4;
    if (v6) {
        std::memcpy(l->src_ip.v6 + 12, d + src, 4);
        std::memcpy(l->dst_ip.v6 + 12, d + dst, 4);
    } else {
        std::memcpy(&l->src_ip.v4, d + src, 4);
        std::memcpy(&l->dst_ip.v4, d + dst, 4);
    }
    if (kind == PKZ_DIGEST_IPV4_L4 || kind == PKZ_DIGEST_IPV6_L4) {
        l->l4_proto = d[proto];
        std::memcpy(&l->src_port, d + sport, 2);
        std::memcpy(&l->dst_port, d + dport, 2);
    }
}

void report_bad_kind(uint8_t kind) {
    pkz_log(1, "", "Invalid packet digest type %d\n", kind);
}

}  // namespace

// Host-order outer addresses (IPv4 kinds only) plus protocol and ports (L4 kinds, IPv4 or IPv6). A
// second layer's kind is checked even though its fields are not read, so a digest is accepted or
// rejected just as pkz_digest_decode would.
int pkz_digest_outer_fields(pkz_digest_fields *out, const uint8_t *d, uint32_t two_layer,
                            uint32_t version, uint32_t /*content_flags*/) {
    const digest_layout &L = layout_of(version);
    const uint8_t kind = d[L.kind] & L.kind_mask;
    if (kind > PKZ_DIGEST_IPV6_L4) {
        report_bad_kind(kind);
        return -1;
    }
    if (two_layer) {
        const uint8_t kind2 = d[L.kind2] & L.kind_mask;
        if (kind2 > PKZ_DIGEST_IPV6_L4) {
            report_bad_kind(kind2);
            return -1;
        }
    }
    *out = {};
    if (kind == PKZ_DIGEST_IPV4 || kind == PKZ_DIGEST_IPV4_L4) {
        out->src = ntohl(pkz_load32(d + L.src));
        out->dst = ntohl(pkz_load32(d + L.dst));
    }
    if (kind == PKZ_DIGEST_IPV4_L4 || kind == PKZ_DIGEST_IPV6_L4) {
        out->proto = d[L.proto];
        out->sport = ntohs(pkz_load16(d + L.sport));
        out->dport = ntohs(pkz_load16(d + L.dport));
    }
    return 0;
}

extern "C" {

// Returns 2 when digests and bitmaps both handle every primitive (also for a null tree), 0 when
// the class reaches kUnusable, else 1. The raw class bits go to out_bits when asked for.
int pkz_classify_filter(const tressel_tree *tree, uint32_t *out_bits) {
    uint32_t cls = tree ? node_class(tree->root) : 0;
    if (out_bits) *out_bits = cls;
    if (cls == 0) return 2;
    return cls == kUnusable ? 0 : 1;
}

// Answers 1 when the file may hold a match and 0 when it cannot. Negated subtrees and absent
// bitmaps give 1 because a set bit cannot prove that a packet lacks something; unknown node types
// and qualifiers give 0.
int pkz_filter_match_bitmaps(const tressel_node *n, pkz_bitmap_view *v) {
    if (!n || n->not_rule) return 1;
    if (n->type == TRESSEL_NODE_AND)
        return pkz_filter_match_bitmaps(n->l, v) && pkz_filter_match_bitmaps(n->r, v);
    if (n->type == TRESSEL_NODE_OR)
        return pkz_filter_match_bitmaps(n->l, v) || pkz_filter_match_bitmaps(n->r, v);
    if (n->type != TRESSEL_NODE_PRIMITIVE) return 0;

    const uint8_t p = n->qualifiers.protocol;
    switch (n->qualifiers.address) {
    case TRESSEL_KIND_NONE:
    case TRESSEL_KIND_HOST:
    case TRESSEL_KIND_NET:
        if (!direction_supported(n)) return 0;
        if (p == TRESSEL_PROTO_NONE || p == TRESSEL_PROTO_IP) {
            if (!v->addr_a || !v->addr_b) return 1;
            const uint32_t addr = ntohl(n->ip);
            if (ntohl(n->mask) == 0xffffff00u) return bit_set(v->addr_a, (addr >> 8) & 0xffff);
            return bit_set(v->addr_b, addr & 0xfffff);
        }
        if (p == TRESSEL_PROTO_LINK) {
            if (!v->mac) return 1;
            // The last two MAC bytes form the bit: ..:12:34 tests bit 0x1234.
            return bit_set(v->mac, (uint32_t(n->mac[4]) << 8) | n->mac[5]);
        }
        if (p == TRESSEL_PROTO_IP6) {
            if (!v->addr_b) return 1;
            // IPv6 tests the low 20 bits of the address's last four bytes, in the same addr_b
            // bitmap that IPv4 uses.
            return bit_set(v->addr_b, ntohl(pkz_load32(n->ip6 + 12)) & 0xfffff);
        }
        return 0;
    case TRESSEL_KIND_PORT:
    case TRESSEL_KIND_PORTRANGE:
        if (!direction_supported(n) || !is_port_protocol(p)) return 0;
        if (!v->ports) return 1;
        return bit_set(v->ports, ntohs(n->port_low));
    // Protocols and VLAN tags have no bitmap, so they pass.
    case TRESSEL_KIND_PROTO:
    case TRESSEL_KIND_VLAN:
        return 1;
    case TRESSEL_KIND_L7PROTO:
        if (!v->l7) return 1;
        return bit_set(v->l7, n->l7protocol & 0xff);
    case TRESSEL_KIND_DEVICE:
    // The view keeps the device and interface from the latest such primitive visited, across AND
    // and OR branches. The extension bitmap is consulted only once both have been seen: device
    // 0x0103 with interface 2 tests bit (0x03 << 8) | 2 = 770.
    case TRESSEL_KIND_INTERFACE: {
        const bool device = n->qualifiers.address == TRESSEL_KIND_DEVICE;
        if (device) {
            v->device_id = n->device_id;
            v->device_seen = 1;
        } else {
            v->port_id = static_cast<uint8_t>(n->interface_id);
            v->port_seen = 1;
        }
        if (!(v->device_seen && v->port_seen)) return 1;
        if (!v->ext) return 1;
        return bit_set(v->ext, (uint32_t(v->device_id & 0xff) << 8) | v->port_id);
    }
    default:
        return 0;
    }
}

// Clears the device and interface state so one file's traversal does not carry into the next
// file's.
int pkz_index_may_match(const tressel_tree *tree, pkz_bitmap_view *view) {
    view->device_id = 0;
    view->port_id = 0;
    view->device_seen = 0;
    view->port_seen = 0;
    return pkz_filter_match_bitmaps(tree ? tree->root : nullptr, view);
}

// MAC, tags and bytes are always marked unknown because digests hold none of them.
int pkz_digest_decode(tressel_pkt_info *out, const uint8_t *d, uint32_t two_layer,
                      uint32_t version, uint32_t flags) {
    std::memset(out, 0, sizeof(*out));
    out->unknown = TRESSEL_UNKNOWN_MAC | TRESSEL_UNKNOWN_TAGS | TRESSEL_UNKNOWN_BYTES;
    const digest_layout &L = layout_of(version);
    // base is where the layers end: 38 or 46 with two layers, or the layout's base with one. The
    // extension follows the timestamp when one is present, so a two-layer v7 digest with
    // timestamps has its device id at 46 + 8 = 54.
    const uint32_t base = two_layer ? (version == PKZ_INDEX_VERSION_5 ? 38u : 46u) : L.base;
    if (flags & PKZ_INDEX_HAS_EXTENSION) {
        const uint8_t *ext = d + base + ((flags & PKZ_INDEX_HAS_TIMESTAMP) ? 8 : 0);
        out->device_id = pkz_load16(ext);
        out->interface_id = ext[2];
    }
    // Fields shared by all layers are decoded before the kind check, so a -1 return leaves out
    // partly filled.
    if (version == PKZ_INDEX_VERSION_5) {
        out->vlan_id = pkz_load16(d + 4);
        out->vlan_id_2 = pkz_load16(d + 6);
    } else {
        // Bytes 5-7 are the first layer's 24-bit LE vlan field. Bytes 0x64 0x00 0x0a give
        // 0x0A0064: vlan_id 0x064 = 100 and vlan_id_2 0x0A0 = 160.
        const uint32_t vlans = uint32_t(d[5]) | (uint32_t(d[6]) << 8) | (uint32_t(d[7]) << 16);
        out->vlan_id = vlans & 0xfff;
        out->vlan_id_2 = (vlans >> 12) & 0xfff;
        out->master_l7_proto = pkz_load16(d + 20);
        out->app_l7_proto = pkz_load16(d + 22);
    }
    const uint8_t kind = d[L.kind] & L.kind_mask;
    if (kind > PKZ_DIGEST_IPV6_L4) {
        report_bad_kind(kind);
        return -1;
    }
    decode_layer(&out->outer, d, kind, L.proto, L.sport, L.dport, L.src, L.dst);
    if (two_layer) {
        const uint8_t kind2 = d[L.kind2] & L.kind_mask;
        if (kind2 > PKZ_DIGEST_IPV6_L4) {
            report_bad_kind(kind2);
            return -1;
        }
        decode_layer(&out->inner, d, kind2, L.proto2, L.sport2, L.dport2, L.src2, L.dst2);
    }
    return 0;
}

// Returns 1 without a tree, -1 for a two-layer flag above 1, 2 for a digest that does not decode,
// and otherwise the partial matcher's answer.
int pkz_digest_match(const tressel_tree *tree, const uint8_t *digest, uint32_t two_layer,
                     uint32_t version, uint32_t flags) {
    if (!tree) return 1;
    if (two_layer > 1) {
        pkz_log(1, "", "Invalid index type %d\n", static_cast<int>(two_layer));
        return -1;
    }
    tressel_pkt_info info;
    if (pkz_digest_decode(&info, digest, two_layer, version, flags) != 0) return 2;
    return tressel_match_partial(tree, &info, nullptr);
}

// Unlike pkz_digest_match, both a bad two-layer flag and an undecodable digest give -1, and the
// answer is the full matcher's result as 0 or 1.
int pkz_digest_match_loose(const tressel_tree *tree, const uint8_t *digest, uint32_t two_layer,
                           uint32_t version, uint32_t flags) {
    if (!tree) return 1;
    tressel_pkt_info info;
    if (two_layer > 1 || pkz_digest_decode(&info, digest, two_layer, version, flags) != 0) return -1;
    return tressel_match(tree, &info) ? 1 : 0;
}

// The path with its terminator must fit index->path; one that fits exactly without the terminator
// is rejected with ENAMETOOLONG.
int pkz_index_set_path(pkz_index *index, const char *path) {
    if (!index || !path) {
        errno = EINVAL;
        return -1;
    }
    size_t n = std::strlen(path);
    if (n >= sizeof(index->path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(index->path, path, n + 1);
    return 0;
}

// Only the digest buffer is released; path and header stay. With the capacity zeroed, the next
// reserve allocates afresh.
void pkz_index_free(pkz_index *index) {
    if (!index) return;
    std::free(index->digests);
    index->digests = nullptr;
    index->digests_cap = 0;
    index->digests_len = 0;
    index->cursor = 0;
}

}  // extern "C"

namespace {

// What pkz_index_read does before the digest section: 0 with the index file
// open in *fd_out (the caller closes it) and the header checked, or -1 as
// pkz_index_read says.
int open_checked(pkz_index *index, const pkz_stored_file *file, uint64_t begin_ns,
                 uint64_t end_ns, int *out_of_range, tressel_tree *tree, const hash_filter *hash,
                 int *fd_out) {
    // out_of_range is cleared first so that only the time check can leave it at 1.
    if (out_of_range) *out_of_range = 0;
    if (!index || !file) {
        errno = EINVAL;
        return -1;
    }
    // Per-file iteration state is reset before anything can fail. jumps, kept and program are
    // cleared without being freed.
    index->digests_len = 0;
    index->cursor = 0;
    index->jumps = nullptr;
    index->jump_count = 0;
    index->jump_pos = 0;
    index->kept = nullptr;
    index->program = nullptr;

    struct stat st;
    int fd = open(index->path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only a failed open looks the path up again, to word the message.
        int e = errno;
        if (stat(index->path, &st) != 0) {
            e = errno;
            // An index never made is no error: the caller reads the file
            // without it. A link to one that is gone still says so.
            if (e != ENOENT || lstat(index->path, &st) == 0)
                pkz_log_error("unable to open index file %s: %s\n", index->path, std::strerror(e));
            errno = e;
            return -1;
        }
        // Reached when the path exists but cannot be opened, for example for want of permission.
        pkz_log_error("unable to open file %s: %s\n", index->path, std::strerror(e));
        errno = e;
        return -1;
    }
    // Every failure below closes the index file; success hands it over.
    struct closer {
        int fd;
        ~closer() {
            if (fd >= 0) close(fd);
        }
    } close_fd{fd};
    if (fstat(fd, &st) != 0) {
        int e = errno;
        pkz_log_error("unable to open file %s: %s\n", index->path, std::strerror(e));
        errno = e;
        return -1;
    }
    const uint64_t index_size = static_cast<uint64_t>(st.st_size);
    pkz_log_info("Reading index %s\n", index->path);

    pkz_index_header &h = index->header;
    // The header is read straight into the struct, relying on the little-endian x86-64 layout
    // fixed in pkz_index.h.
    if (pread_full(fd, reinterpret_cast<uint8_t *>(&h), sizeof(h), 0) != sizeof(h)) {
        pkz_log_error("invalid index file %s (empty?)\n", index->path);
        errno = EINVAL;
        return -1;
    }
    if (h.magic != PKZ_INDEX_MAGIC ||
        (h.version != PKZ_INDEX_VERSION && h.version != PKZ_INDEX_VERSION_5)) {
        pkz_log_error("invalid index version %d\n", static_cast<int>(h.version));
        errno = EINVAL;
        return -1;
    }
    // The tree learns whether digests carry an inner layer before any matching against this file.
    if (tree) tressel_set_inner_match(tree, h.two_layer == 1);

    // Times that run backwards are damaged: they rule nothing out, the
    // records' own times decide.
    if (begin_ns && end_ns && h.first_sec <= h.last_sec &&
        ((uint64_t(h.last_sec) + 1) * 1000000000ull < begin_ns ||
         end_ns < uint64_t(h.first_sec) * 1000000000ull)) {
        if (out_of_range) *out_of_range = 1;
        pkz_log_info("Discarded index %s: out of temporal boundaries\n", index->path);
        errno = 0;
        return -1;
    }

    // The version is already known to be 5 or 7 here, so the size is never 0.
    index->digest_size = pkz_digest_size(h.version, h.two_layer != 0, h.content_flags);

    if (h.pcap_length != static_cast<uint64_t>(file->pcap_length)) {
        pkz_log_error("this index does not match the pcap file %s [expected: %lu][found: %ld]\n",
                      file->path, static_cast<unsigned long>(h.pcap_length),
                      static_cast<long>(file->pcap_length));
        errno = EINVAL;
        return -1;
    }

    // The sections must lie inside the index file and agree with the
    // header's counts before anything is allocated for them.
    const uint64_t sections = uint64_t(h.bitmap_stored_length) + h.digest_stored_length;
    // The two 32-bit lengths are added in 64 bits, so their sum cannot wrap past the file size.
    if (PKZ_INDEX_HEADER_SIZE + sections > index_size) {
        pkz_log_error("index too short [expected: %lu][found: %lu]\n",
                      static_cast<unsigned long>(PKZ_INDEX_HEADER_SIZE + sections),
                      static_cast<unsigned long>(index_size));
        errno = EINVAL;
        return -1;
    }
    // Capping packet_count at 2^32-1 keeps the 64-bit product exact before it is compared with the
    // 32-bit raw length.
    if (h.two_layer > 1 || h.packet_count > UINT32_MAX ||
        h.packet_count * index->digest_size != h.digest_raw_length ||
        (h.digest_codec == PKZ_INDEX_CODEC_STORED &&
         h.digest_stored_length != h.digest_raw_length)) {
        pkz_log_error("unexpected index digest len\n");
        errno = EINVAL;
        return -1;
    }

    if (h.content_flags & kAnyBitmap) {
        if (h.content_flags >= PKZ_INDEX_FLAGS_LIMIT) {
            pkz_log_error("this index contains an unsupported bitmaps set\n");
            errno = EINVAL;
            return -1;
        }
        uint32_t expected = 0;
        // Sums the sizes of the bitmaps the flags announce. Base flags 0x4f expect 155680 raw
        // bytes, which a stored section must match exactly.
        for (const bitmap_slot &b : kBitmaps)
            if (h.content_flags & b.flag) expected += b.size;
        if (expected != h.bitmap_raw_length ||
            (h.bitmap_codec == PKZ_INDEX_CODEC_STORED && h.bitmap_stored_length != expected)) {
            pkz_log_error("unexpected index bitmap len\n");
            errno = EINVAL;
            return -1;
        }
    }
    // A filter that reads none of the file's bitmaps gets the same answer
    // from an empty view, without decompressing them.
    // Bitmaps may rule a file out when every primitive of the tree can be
    // pre-checked; primitives the digests leave to BPF (MAC, IPv6) can.
    const bool tree_checks =
        tree && tree->index_usable >= 1 && !(node_class(tree->root) & kBitmapsCannot);
    const bool bitmaps_matter =
        hash || (tree_checks && (bitmaps_read(tree->root) & h.content_flags & kAnyBitmap));
    // With an empty view every present-bitmap test passes, so only primitives that answer 0
    // regardless, such as an unsupported direction, can exclude the file here.
    if ((h.content_flags & kAnyBitmap) && tree_checks && !bitmaps_matter) {
        pkz_bitmap_view view{};
        if (!pkz_index_may_match(tree, &view)) {
            pkz_log_debug("Index bitmaps in %s do not match the provided filter\n", index->path);
            errno = 0;
            return -1;
        }
    }
    if ((h.content_flags & kAnyBitmap) && bitmaps_matter) {
        const uint32_t expected = h.bitmap_raw_length;
        timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        // One buffer holds the stored section followed by its decompressed bytes, so the
        // reservation is stored plus raw length.
        if (!reserve(t_work.buf, t_work.cap, uint64_t(h.bitmap_stored_length) + expected)) {
            pkz_log_error("not enough memory [len: %u bytes]\n", expected);
            errno = ENOMEM;
            return -1;
        }
        uint8_t *stored = t_work.buf, *bitmaps = t_work.buf + h.bitmap_stored_length;
        if (pread_full(fd, stored, h.bitmap_stored_length, PKZ_INDEX_HEADER_SIZE) !=
            h.bitmap_stored_length) {
            pkz_log_error("failure reading bitmap from index file %s\n", index->path);
            errno = EIO;
            return -1;
        }
        int64_t got = pkz_decompress_chunk(h.bitmap_codec, stored, h.bitmap_stored_length,
                                           bitmaps, expected);
        if (got != static_cast<int64_t>(expected)) {
            pkz_log_error(
                "bitmap decompression failure (compressed: %u, expected: %u, decompressed: %ld "
                "bytes)\n",
                h.bitmap_stored_length, expected, static_cast<long>(got));
            errno = EINVAL;
            return -1;
        }
        pkz_bitmap_view view{};
        uint32_t at = 0;
        for (const bitmap_slot &b : kBitmaps) {
            if (!(h.content_flags & b.flag)) continue;
            // View pointers go into t_work and are used only before this function returns, ahead
            // of pkz_index_read's reuse of that buffer.
            view.*(b.field) = bitmaps + at;
            at += b.size;
        }
        // Either the tree or the hash filter ruling the file out is enough; an empty hash filter
        // rules out every file.
        bool excluded = (tree_checks && !pkz_index_may_match(tree, &view)) ||
                        (hash && !hash_filter_may_match_index(hash, &view));
        if (excluded) {
            pkz_log_debug("Index bitmaps in %s do not match the provided filter\n", index->path);
            pkz_log_debug("%s: bloom filter decompressed in %lu msec\n", index->path,
                          static_cast<unsigned long>(elapsed_msec(t0)));
            errno = 0;
            return -1;
        }
    }

    *fd_out = fd;
    // Disarming the closer hands the open descriptor to the caller.
    close_fd.fd = -1;
    return 0;
}

}  // namespace

extern "C" {

int pkz_index_read(pkz_index *index, const pkz_stored_file *file, uint64_t begin_ns,
                   uint64_t end_ns, int *out_of_range, tressel_tree *tree,
                   const hash_filter *hash) {
    int fd;
    if (open_checked(index, file, begin_ns, end_ns, out_of_range, tree, hash, &fd) != 0) return -1;
    struct closer {
        int fd;
        // Closes the index file on every return from pkz_index_read, success included.
        ~closer() { close(fd); }
    } close_fd{fd};
    const pkz_index_header &h = index->header;
    timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    const uint32_t raw = h.digest_raw_length;
    const uint32_t stored_len = h.digest_stored_length;
    const bool stored_as_is = h.digest_codec == PKZ_INDEX_CODEC_STORED;
    // A stored section is read straight into the digest buffer; only a compressed one also needs
    // the thread's work buffer.
    if (!reserve(index->digests, index->digests_cap, raw) ||
        (!stored_as_is && !reserve(t_work.buf, t_work.cap, stored_len))) {
        pkz_log_warning("Not enough memory [len: %u bytes]\n", raw);
        errno = ENOMEM;
        return -1;
    }
    uint8_t *digests = index->digests;
    uint8_t *stored = stored_as_is ? digests : t_work.buf;
    const uint64_t got = pread_full(fd, stored, stored_len,
                                    PKZ_INDEX_HEADER_SIZE + uint64_t(h.bitmap_stored_length));
    int64_t out = -1;
    if (got != stored_len) {
        pkz_log_error("index too short [expected: %d][found: %lu]\n", static_cast<int>(stored_len),
                      static_cast<unsigned long>(got));
    } else if (h.digest_codec == PKZ_INDEX_CODEC_STORED) {
        // For a stored section open_checked has already made the stored and raw lengths equal, so
        // the read itself is the result.
        out = raw;
    } else if (raw == 0) {
        // An index without digests must have an empty section; the decompressor is never asked for
        // zero bytes.
        out = stored_len == 0 ? 0 : -1;
    } else {
        out = pkz_decompress_chunk(h.digest_codec, stored, stored_len, digests, raw);
    }
    if (out != static_cast<int64_t>(raw)) {
        // A short read was already reported above, so only a decompression mismatch logs here.
        if (got == stored_len) pkz_log_error("decompression failure\n");
        errno = EINVAL;
        return -1;
    }
    index->digests_len = raw;
    index->cursor = 0;
    pkz_log_debug("Index %s decompressed in %lu msec\n", index->path,
                  static_cast<unsigned long>(elapsed_msec(t0)));
    return 0;
}

}  // extern "C"

// Returns -1 when open_checked fails, 0 when the stream starts, and 1 when it does not. The
// descriptor is not closed here; it goes to start with the digest section's offset, stored length,
// codec, raw length and digest size.
int pkz_index_open_stream(pkz_index *index, const pkz_stored_file *file, uint64_t begin_ns,
                          uint64_t end_ns, int *out_of_range, tressel_tree *tree,
                          const hash_filter *hash, pkz_digest_stream *stream) {
    int fd;
    if (open_checked(index, file, begin_ns, end_ns, out_of_range, tree, hash, &fd) != 0) return -1;
    const pkz_index_header &h = index->header;
    return stream->start(fd, PKZ_INDEX_HEADER_SIZE + uint64_t(h.bitmap_stored_length),
                         h.digest_stored_length, h.digest_codec, h.digest_raw_length,
                         index->digest_size)
               ? 0
               : 1;
}
