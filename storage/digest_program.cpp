// Filter trees compiled into programs over the fixed digest layout, so that
// matching a digest reads its bytes in place instead of decoding a whole
// header record first. Answers as pkz_digest_match does, three-valued.

#include "pkz.h"
#include "pkz_index_reader_internal.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

enum : uint8_t {
    kTrue,       // empty node
    kAddr4,      // IPv4 host or net, no protocol or "ip"
    kPort,       // port or port range, l4 0 (any with ports), 6, 17 or 132
    kEthertype,  // "ip" / "ip6" / "ether proto"
    kProtoAny,   // "tcp", "udp", "sctp": either IP version
    kProto4,     // "ip proto", "icmp"
    kProto6,     // "ip6 proto"
    kAnd,
    kOr,
};

constexpr int F = TRESSEL_NO_MATCH, T = TRESSEL_MATCH, U = TRESSEL_UNDECIDED;

// An answer with a primitive's or a branch's negation applied; unknown stays
// unknown.
inline int negated(bool negate, int r) {
    if (!negate || r == U) return r;
    return r == T ? F : T;
}

inline int tri(bool b) { return b ? T : F; }
inline int tri_and(int a, int b) { return a == F || b == F ? F : (a == T && b == T ? T : U); }
inline int tri_or(int a, int b) { return a == T || b == T ? T : (a == F && b == F ? F : U); }

template <typename Test>
inline int by_direction(uint8_t dir, Test test) {
    switch (dir) {
    case TRESSEL_DIR_SRC: return test(true);
    case TRESSEL_DIR_DST: return test(false);
    case TRESSEL_DIR_SRC_AND_DST: return tri_and(test(true), test(false));
    default: return tri_or(test(true), test(false));
    }
}

inline bool has_ports(uint8_t proto) { return proto == 6 || proto == 17 || proto == 132; }

}  // namespace

int pkz_digest_program::add(const tressel_node *n) {
    if (!n || count_ == kMaxOps) return -1;
    op o{};
    o.negate = n->not_rule;
    const tressel_qualifiers q = n->qualifiers;
    if (n->type == TRESSEL_NODE_EMPTY) {
        o.code = kTrue;
    } else if (n->type == TRESSEL_NODE_AND || n->type == TRESSEL_NODE_OR) {
        o.code = n->type == TRESSEL_NODE_AND ? kAnd : kOr;
        const int at = count_++;
        const int l = add(n->l), r = l < 0 ? -1 : add(n->r);
        if (r < 0) return -1;
        o.left = uint16_t(l);
        o.right = uint16_t(r);
        ops_[at] = o;
        return at;
    } else if (n->type != TRESSEL_NODE_PRIMITIVE || q.header == TRESSEL_HDR_INNER ||
               q.direction > TRESSEL_DIR_SRC_AND_DST) {
        return -1;
    } else {
        o.direction = q.direction;
        switch (q.address) {
        case TRESSEL_KIND_NONE:
        case TRESSEL_KIND_HOST:
        case TRESSEL_KIND_NET:
            if (q.protocol != TRESSEL_PROTO_NONE && q.protocol != TRESSEL_PROTO_IP) return -1;
            o.code = kAddr4;
            o.ip = n->ip;
            o.mask = n->mask;
            break;
        case TRESSEL_KIND_PORT:
        case TRESSEL_KIND_PORTRANGE:
            switch (q.protocol) {
            case TRESSEL_PROTO_NONE: o.l4 = 0; break;
            case TRESSEL_PROTO_SCTP: o.l4 = 132; break;
            case TRESSEL_PROTO_TCP: o.l4 = 6; break;
            case TRESSEL_PROTO_UDP: o.l4 = 17; break;
            default: return -1;
            }
            o.code = kPort;
            o.low = ntohs(n->port_low);
            o.high = ntohs(n->port_high);
            break;
        case TRESSEL_KIND_PROTO:
            switch (q.protocol) {
            case TRESSEL_PROTO_LINK: o.code = kEthertype; break;
            case TRESSEL_PROTO_NONE: o.code = kProtoAny; break;
            case TRESSEL_PROTO_IP: o.code = kProto4; break;
            case TRESSEL_PROTO_IP6: o.code = kProto6; break;
            default: return -1;
            }
            o.value = n->protocol;
            break;
        default:
            return -1;
        }
    }
    ops_[count_] = o;
    return count_++;
}

bool pkz_digest_program::compile(const tressel_tree *tree, uint32_t two_layer, uint32_t version) {
    count_ = 0;
    if (!tree || two_layer > 1 ||
        (version != PKZ_INDEX_VERSION && version != PKZ_INDEX_VERSION_5))
        return false;
    two_layer_ = two_layer != 0;
    layout_ = pkz_digest_layout_of(version);
    root_ = add(tree->root);
    if (root_ < 0) count_ = 0;
    return usable();
}

// A primitive's answer, negation applied.
inline int pkz_digest_program::leaf(const op &o, uint8_t kind, const uint8_t *d) const {
    const pkz_digest_layout &L = layout_;
    int r;
    switch (o.code) {
    case kTrue:
        r = T;
        break;
    case kAddr4:
        // A layer that is not known to be IP may be ARP, whose addresses
        // the same words name.
        if (kind == PKZ_DIGEST_NO_IP) r = U;
        else if (kind >= PKZ_DIGEST_IPV6) r = F;
        else r = by_direction(o.direction, [&](bool src) {
            return tri((pkz_load32(d + (src ? L.src : L.dst)) & o.mask) == o.ip);
        });
        break;
    case kPort:
        // Kinds without ports carry no L4 protocol either.
        if (kind != PKZ_DIGEST_IPV4_L4 && kind != PKZ_DIGEST_IPV6_L4) r = U;
        else if (o.l4 ? d[L.proto] != o.l4 : !has_ports(d[L.proto])) r = F;
        else r = by_direction(o.direction, [&](bool src) {
            const uint16_t port = ntohs(pkz_load16(d + (src ? L.sport : L.dport)));
            // A port of 0 may be a fragment's missing one.
            if (port == 0 && o.low == 0) return U;
            return tri(port >= o.low && port <= o.high);
        });
        break;
    case kEthertype:
        if (kind == PKZ_DIGEST_NO_IP) r = U;
        else r = tri(o.value == (kind >= PKZ_DIGEST_IPV6 ? 0x86DD : 0x0800));
        break;
    default: {  // kProtoAny, kProto4, kProto6
        const bool v6 = kind >= PKZ_DIGEST_IPV6;
        if (kind == PKZ_DIGEST_NO_IP) r = U;
        else if ((o.code == kProto4 && v6) || (o.code == kProto6 && !v6)) r = F;
        else if (kind == PKZ_DIGEST_IPV4 || kind == PKZ_DIGEST_IPV6) r = U;
        else r = tri(d[L.proto] == o.value);
        break;
    }
    }
    return negated(o.negate, r);
}

int pkz_digest_program::eval(int at, uint8_t kind, const uint8_t *d) const {
    const op &o = ops_[at];
    if (o.code != kAnd && o.code != kOr) return leaf(o, kind, d);
    int r;
    const int a = eval(o.left, kind, d);
    if (o.code == kAnd ? a == F : a == T) {
        r = a;
    } else {
        const int b = eval(o.right, kind, d);
        r = o.code == kAnd ? tri_and(a, b) : tri_or(a, b);
    }
    return negated(o.negate, r);
}

int pkz_digest_program::run(const uint8_t *d) const {
    const uint8_t kind = d[layout_.kind] & layout_.kind_mask;
    if (kind > PKZ_DIGEST_IPV6_L4) return -1;
    if (two_layer_ && (d[layout_.kind2] & layout_.kind_mask) > PKZ_DIGEST_IPV6_L4) return -1;
    // Most filters are one primitive: no recursion for them.
    const op &o = ops_[root_];
    return o.code == kAnd || o.code == kOr ? eval(root_, kind, d) : leaf(o, kind, d);
}
