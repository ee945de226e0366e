// Chained hash tables of flows with their LRU and expired lists, and the
// three places where flows expire: the chain a lookup walks, the bounded
// bucket walk and the LRU walk. Each may also cut a slice of a long flow.
#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "hx_internal.h"

namespace hx {

namespace {

// Each xor-shift and each odd multiply can be undone, so distinct inputs give distinct outputs.
inline uint32_t mix32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// If getrandom fails or returns short, for instance when entropy is not ready under GRND_NONBLOCK,
// the seed comes from the monotonic nanoseconds and a stack address. Setting the low bit keeps the
// seed nonzero.
uint32_t random_seed() {
  uint32_t s = 0;
  if (getrandom(&s, sizeof(s), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(s))) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    s = mix32(static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&ts)));
  }
  return s | 1;
}

// One endpoint (address words and port) under the table's key. The two
// endpoints are added, so both directions of a flow hash alike, while a
// sender who does not know the key cannot pick addresses that collide.
inline uint32_t endpoint_hash(uint32_t seed, const uint32_t *words, int n, uint16_t port) {
  // The seed enters both the first word and the final mix. The port is multiplied before the final
  // mix.
  uint32_t e = mix32(words[0] + seed);
  for (int i = 1; i < n; i++) e = mix32(e ^ words[i]);
  return mix32(e ^ (static_cast<uint32_t>(port) * 0x9e3779b1u) ^ seed);
}

inline uint32_t load32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Requiring now above last keeps a packet older than the flow's last second from wrapping the
// unsigned difference. For example, with idle_timeout 30 and last 100, now 131 is idle and now 130
// is not.
bool is_idle(const orbix_hx_hash_table *h, const orbix_hx_flow *f, uint32_t now) {
  uint64_t last = flow_last_second(f);
  return now > last && static_cast<uint32_t>(now - last) > h->idle_timeout;
}

// A slice_start of 0 means never sliced, so the flow's start counts. For example, with
// slice_timeout 60 and start 1000, now 1061 is due.
bool slice_due(const orbix_hx_hash_table *h, const orbix_hx_flow *f, uint32_t now) {
  if (!h->slice_timeout) return false;
  uint64_t start = f->slice_start ? f->slice_start : flow_first_second(f);
  return now > start && static_cast<uint32_t>(now - start) > h->slice_timeout;
}

bool macs_equal(const uint8_t *a, const uint8_t *b) { return memcmp(a, b, 6) == 0; }

// Expiry of a flow met on a chain or in the bucket walk: 1 when it was
// expired or sliced.
int test_flow(orbix_hx_table *t, orbix_hx_hash_table *h, orbix_hx_flow *f, uint32_t now) {
  // hash_remove moves f to the expired list without freeing it. Callers read f->next first,
  // because f leaves the chain.
  if (is_idle(h, f, now)) {
    f->end_reason = ORBIX_HX_END_IDLE;
    hash_remove(t, h, f);
    return 1;
  }
  if (slice_due(h, f, now)) {
    f->end_reason = ORBIX_HX_END_SLICE;
    flow_slice(t, h, f, now);
    return 1;
  }
  return 0;
}

// The pointer-to-pointer walk unlinks a chain head the same way as an inner node. A flow not in
// the bucket returns 0 and leaves entry_count as it was.
int hash_unlink(orbix_hx_hash_table *h, orbix_hx_flow *f, uint32_t bucket) {
  for (orbix_hx_flow **pp = &h->buckets[bucket]; *pp; pp = &(*pp)->next) {
    if (*pp == f) {
      *pp = f->next;
      f->next = nullptr;
      h->entry_count--;
      return 1;
    }
  }
  return 0;
}

}  // namespace

// A zero count from orbix_hx_next_pow2 fails the call. The entry limit is twice the requested
// size, saturating when doubling would overflow 32 bits. The walk covers 1% of buckets per call,
// capped at 4096 from 409600 buckets up; for example, 1024 buckets give 10. slice_timeout stays 0
// (off) from calloc.
orbix_hx_hash_table *hash_table_new(uint32_t size, uint32_t idle_timeout, uint32_t ignore_vlan, uint32_t use_mac) {
  uint32_t count = orbix_hx_next_pow2(size);
  if (!count) return nullptr;
  auto *h = static_cast<orbix_hx_hash_table *>(calloc(1, sizeof(orbix_hx_hash_table)));
  if (!h) return nullptr;
  h->buckets = static_cast<orbix_hx_flow **>(calloc(count, sizeof(orbix_hx_flow *)));
  if (!h->buckets) {
    free(h);
    return nullptr;
  }
  h->bucket_count = count;
  h->bucket_mask = count - 1;
  h->entry_limit = size > 0x7fffffffu ? 0xffffffffu : 2 * size;
  h->idle_timeout = idle_timeout;
  h->walk_step = count >= 409600 ? 4096 : count / 100;
  if (h->walk_step == 0) h->walk_step = 1;  // small tables would otherwise never be walked
  h->ignore_vlan = ignore_vlan;
  h->use_mac = use_mac;
  h->seed = random_seed();
  return h;
}

// Releases the table's reference on every chained flow; the LRU holds these same flows, so it is
// not released again. A parent still referenced by slices on the expired list lives until that
// list is freed.
void hash_table_free(orbix_hx_hash_table *h) {
  if (!h) return;
  for (uint32_t b = 0; b < h->bucket_count; b++) {
    orbix_hx_flow *f = h->buckets[b];
    while (f) {
      orbix_hx_flow *next = f->next;
      orbix_hx_flow_release(f);
      f = next;
    }
  }
  orbix_hx_flow_list_free(&h->expired);
  free(h->buckets);
  free(h);
}

// Adding the two endpoint hashes and XORing the two MACs byte by byte both give the same value for
// either direction. address_sum is symmetric too, and for IPv6 it uses only the last address word.
void flow_hash(orbix_hx_hash_table *h, orbix_hx_packet_info *p) {
  uint32_t hash;
  if (p->ip_version == 4) {
    p->address_sum = p->ipv4_src + p->ipv4_dst;
    hash = endpoint_hash(h->seed, &p->ipv4_src, 1, p->src_port) + endpoint_hash(h->seed, &p->ipv4_dst, 1, p->dst_port);
  } else {
    uint32_t s[4], d[4];
    memcpy(s, p->ip_header + 8, 16);
    memcpy(d, p->ip_header + 24, 16);
    p->address_sum = s[3] + d[3];
    hash = endpoint_hash(h->seed, s, 4, p->src_port) + endpoint_hash(h->seed, d, 4, p->dst_port);
  }
  uint32_t extra = p->l4_proto;
  if (!h->ignore_vlan) extra |= static_cast<uint32_t>(p->vlan_id) << 8;
  if (h->use_mac && p->eth_header) {
    uint8_t m = 0;
    for (int i = 0; i < 6; i++) m |= p->eth_header[i] ^ p->eth_header[6 + i];
    extra |= static_cast<uint32_t>(m) << 20;
  }
  hash = mix32(hash ^ mix32(extra ^ h->seed));
  p->hash = hash;
  p->bucket = hash & h->bucket_mask;
  __builtin_prefetch(&h->buckets[p->bucket]);
}

// A match in key order gives direction 0, a reversed match gives 1. Every non-matching flow passed
// is tested for expiry, so a lookup also prunes its chain; next is read first because that test
// may unlink f. MACs are compared only with use_mac set and an Ethernet header present.
orbix_hx_flow *hash_lookup(orbix_hx_table *t, orbix_hx_hash_table *h, orbix_hx_packet_info *p, uint32_t *direction) {
  const uint32_t now = static_cast<uint32_t>(p->header->ts.tv_sec);
  const bool v4 = p->ip_version == 4;
  const uint8_t *psrc = v4 ? reinterpret_cast<const uint8_t *>(&p->ipv4_src) : p->ip_header + 8;
  const uint8_t *pdst = v4 ? reinterpret_cast<const uint8_t *>(&p->ipv4_dst) : p->ip_header + 24;
  const uint8_t *smac = p->eth_header ? p->eth_header + 6 : nullptr;
  const uint8_t *dmac = p->eth_header;
  const bool mac = h->use_mac && smac;
  uint32_t walked = 0;
  orbix_hx_flow *f = h->buckets[p->bucket];
  while (f) {
    orbix_hx_flow *next = f->next;
    if (next) __builtin_prefetch(next);
    walked++;
    const orbix_hx_flow_key &k = f->key;
    // The L4 protocol is compared too: flows of different protocols between
    // the same ends (ICMP replies and GRE both have ports 0) stay apart.
    if (k.ip_version == p->ip_version && k.l4_proto == p->l4_proto &&
        (h->ignore_vlan || k.vlan_id == p->vlan_id)) {
      int dir = -1;
      if (v4) {
        uint32_t ks = load32(k.src_ip), kd = load32(k.dst_ip);
        if (ks == p->ipv4_src && kd == p->ipv4_dst && k.src_port == p->src_port && k.dst_port == p->dst_port &&
            (!mac || (macs_equal(k.src_mac, smac) && macs_equal(k.dst_mac, dmac))))
          dir = 0;
        else if (ks == p->ipv4_dst && kd == p->ipv4_src && k.src_port == p->dst_port && k.dst_port == p->src_port &&
                 (!mac || (macs_equal(k.src_mac, dmac) && macs_equal(k.dst_mac, smac))))
          dir = 1;
      } else {
        if (k.src_port == p->src_port && k.dst_port == p->dst_port && memcmp(k.src_ip, psrc, 16) == 0 &&
            memcmp(k.dst_ip, pdst, 16) == 0 && (!mac || (macs_equal(k.src_mac, smac) && macs_equal(k.dst_mac, dmac))))
          dir = 0;
        else if (k.src_port == p->dst_port && k.dst_port == p->src_port && memcmp(k.src_ip, pdst, 16) == 0 &&
                 memcmp(k.dst_ip, psrc, 16) == 0 &&
                 (!mac || (macs_equal(k.src_mac, dmac) && macs_equal(k.dst_mac, smac))))
          dir = 1;
      }
      if (dir >= 0) {
        *direction = static_cast<uint32_t>(dir);
        // The LRU is reordered at most once per timeout window, so hits inside the window leave it
        // unchanged and it is only roughly ordered.
        if (h->lru_deadline < now) {
          list_move_to_head(&h->lru, f);
          h->lru_deadline = now + (h->slice_timeout ? h->slice_timeout : h->idle_timeout);
        }
        return f;
      }
    }
    test_flow(t, h, f, now);
    f = next;
  }
  // Updated only on a miss, when the whole chain was walked.
  if (walked > h->longest_chain) h->longest_chain = walked;
  return nullptr;
}

// At the entry limit, returns 0 and links nothing, so the caller still holds f. f->bucket must
// already be set.
int hash_insert(orbix_hx_hash_table *h, orbix_hx_flow *f) {
  if (h->entry_count >= h->entry_limit) return 0;
  f->next = h->buckets[f->bucket];
  h->buckets[f->bucket] = f;
  h->entry_count++;
  list_push_head(&h->lru, f);
  return 1;
}

// The table's reference moves with f to the expired list; nothing is released. The active count is
// decremented only while above zero.
void hash_remove(orbix_hx_table *t, orbix_hx_hash_table *h, orbix_hx_flow *f) {
  hash_unlink(h, f, f->bucket);
  list_unlink(&h->lru, f);
  // Fragments still to come would otherwise count into a flow the user owns.
  if (f->fragment_slot && f->fragment_slot->flow == f) fragment_unlink(f->fragment_slot);
  l7_giveup(t, f);
  if (t->stats.active_flows) t->stats.active_flows--;
  list_append(&h->expired, f);
}

// slice_start is moved and L7 settled even for a flow with no packets, but then no slice record is
// cut. If the clone fails, the counters are kept. The clone carries the end reason the caller set
// on f.
void flow_slice(orbix_hx_table *t, orbix_hx_hash_table *h, orbix_hx_flow *f, uint32_t now) {
  f->slice_start = now;
  l7_giveup(t, f);
  if (flow_packets(f) == 0) return;
  orbix_hx_flow *s = flow_clone_slice(f);
  if (!s) return;
  flow_reset_counters(f);
  list_append(&h->expired, s);
  list_move_to_head(&h->lru, f);
}

// Works from the LRU tail, the oldest flows. prev is read first because removal and slicing both
// move the node. The walk stops at the first flow that is neither idle nor due a slice with
// packets, relying on LRU order. A sliced flow moves to the head; if the walk gets back to it,
// slice_due is false there and ends the walk.
uint32_t expire_lru(orbix_hx_table *t, orbix_hx_hash_table *h, uint32_t now) {
  uint32_t n = 0;
  orbix_hx_list_node *node = h->lru.tail;
  while (node) {
    orbix_hx_list_node *prev = node->prev;
    orbix_hx_flow *f = node->owner;
    if (is_idle(h, f, now)) {
      f->end_reason = ORBIX_HX_END_IDLE;
      hash_remove(t, h, f);
    } else if (!h->slice_timeout || !slice_due(h, f, now) || flow_packets(f) == 0) {
      break;
    } else {
      f->end_reason = ORBIX_HX_END_SLICE;
      flow_slice(t, h, f, now);
    }
    n++;
    node = prev;
  }
  return n;
}

// Every inserted flow is on the LRU, so emptying the LRU removes them all.
void expire_all(orbix_hx_table *t, orbix_hx_hash_table *h) {
  while (h->lru.tail) {
    orbix_hx_flow *f = h->lru.tail->owner;
    f->end_reason = ORBIX_HX_END_FLUSHED;
    hash_remove(t, h, f);
  }
}

// Resumes at walk_cursor and wraps, so 1024 buckets with a step of 10 are fully covered in 103
// calls. Returns how many flows were expired or sliced.
uint32_t walk_buckets(orbix_hx_table *t, orbix_hx_hash_table *h, uint32_t now) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < h->walk_step; i++) {
    orbix_hx_flow *f = h->buckets[h->walk_cursor];
    while (f) {
      orbix_hx_flow *next = f->next;
      n += test_flow(t, h, f, now);
      f = next;
    }
    if (++h->walk_cursor >= h->bucket_count) h->walk_cursor = 0;
  }
  return n;
}

// Stops as soon as fn returns nonzero. next is read before the call.
void hash_foreach(orbix_hx_hash_table *h, int (*fn)(orbix_hx_flow *, void *), void *user) {
  for (uint32_t b = 0; b < h->bucket_count; b++)
    for (orbix_hx_flow *f = h->buckets[b]; f;) {
      orbix_hx_flow *next = f->next;
      if (fn(f, user)) return;
      f = next;
    }
}

}  // namespace hx
