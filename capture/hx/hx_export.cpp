// Flow export: expired flows and a statistics event, encoded with the DPI
// library's serializer and published to collectors over ZeroMQ, which is
// bound at run time. The socket is an XPUB so that flows wait (within the
// queue limit) until a collector has subscribed instead of being sent to
// nobody, and it is always CURVE-encrypted towards the collector's key.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hx_internal.h"

namespace hx {

namespace {

// libzmq's constants (stable across its releases).
constexpr int kZmqXpub = 9;
// The first of the libzmq option and flag values this file passes to setsockopt and send; they are
// plain ints because the library is loaded with dlopen and no libzmq header is used.
constexpr int kZmqSndMore = 2;
constexpr int kZmqDontWait = 1;
constexpr int kZmqSndBuf = 11;
constexpr int kZmqSndHwm = 23;
constexpr int kZmqLinger = 17;
constexpr int kZmqCurvePublicKey = 48;
constexpr int kZmqCurveSecretKey = 49;
constexpr int kZmqCurveServerKey = 50;
constexpr int kZmqXpubNoDrop = 69;

// Flows serialized into one message: the sixteenth record in a batch triggers a flush, and an
// expired flow forces a drain once sixteen are queued (count > 15).
constexpr uint32_t kBatch = 16;
// Past this many queued flows, a new flow is released at once and counted as dropped instead of
// being queued.
constexpr uint32_t kQueueLimit = 500000;
// Flows an unforced drain may send per millisecond of clock_ms; a forced drain ignores it.
constexpr uint32_t kDrainBudget = 100;
constexpr uint64_t kStatsInterval = 3000;
// Milliseconds between start attempts, so a missing library or failing socket is not retried on
// every packet.
constexpr uint64_t kStartRetry = 1000;
// Longest wait in stop for a collector to subscribe, polled every 10 ms.
constexpr uint64_t kSubscriptionWait = 1000;
constexpr int kLingerMs = 1000;
constexpr int kSendBuffer = 8388608;
// Messages the socket holds for a slow collector: a flush of 64k flows
// waits there instead of being dropped; a stalled collector still costs
// drops, not unbounded memory.
constexpr int kSendHighWater = 4096;
// The header's length field is 16 bits wide, so 65535 is the largest body it can state.
constexpr uint32_t kMaxBody = 65535;

// Function pointers filled by orbix_hx_zmq_load through dlsym; they may be called only after that
// returned 1.
struct zmq_api {
  void *(*ctx_new)();
  void *(*socket)(void *, int);
  int (*curve_keypair)(char *, char *);
  int (*setsockopt)(void *, int, const void *, size_t);
  int (*connect)(void *, const char *);
  int (*bind)(void *, const char *);
  int (*send)(void *, const void *, size_t, int);
  int (*close)(void *);
  int (*ctx_destroy)(void *);
  int (*recv)(void *, void *, size_t, int);
} zmq;

// 0 not yet tried, 1 loaded, -1 failed. It is written once under zmq_lock with release order; an
// acquire read of 1 therefore also sees the filled pointers in zmq.
std::atomic<int> zmq_state{0};
std::mutex zmq_lock;

template <typename T>
T load(std::atomic<T> &a) {
  return a.load(std::memory_order_acquire);
}

// atomic_ref gives atomic access to plain fields of the exporter without changing their declared
// types.
uint8_t is_started(orbix_hx_exporter *e) { return std::atomic_ref<uint8_t>(e->started).load(); }
void set_started(orbix_hx_exporter *e, uint8_t v) { std::atomic_ref<uint8_t>(e->started).store(v); }
void add(uint32_t &counter, uint32_t n) { std::atomic_ref<uint32_t>(counter).fetch_add(n); }

// Ends the exporter's ownership of the flow and counts it as one dropped flow.
void release_dropped(orbix_hx_exporter *e, orbix_hx_flow *f) {
  add(e->dropped, 1);
  orbix_hx_flow_release(f);
}

// Reads the subscription messages that have arrived (lock held).
void poll_subscriptions(orbix_hx_zmq_endpoint *z) {
  // An XPUB socket delivers each subscribe as a message whose first byte is 1 and each unsubscribe
  // as one whose first byte is 0. DONTWAIT makes recv return -1 once nothing is waiting, which
  // ends the loop. The count never goes below zero.
  uint8_t msg[256];
  int n;
  while ((n = zmq.recv(z->socket, msg, sizeof(msg), kZmqDontWait)) > 0) {
    if (msg[0] == 1) z->subscriptions++;
    else if (msg[0] == 0 && z->subscriptions) z->subscriptions--;
  }
}

// Scoped pthread mutex holder; copying is deleted so each lock is undone exactly once.
struct locked {
  pthread_mutex_t *m;
  explicit locked(pthread_mutex_t *mu) : m(mu) { pthread_mutex_lock(m); }
  ~locked() { pthread_mutex_unlock(m); }
  locked(const locked &) = delete;
  locked &operator=(const locked &) = delete;
};

// Reads pending subscription messages first, so the count is current; false once the socket has
// been closed.
bool has_subscriber(orbix_hx_zmq_endpoint *z) {
  locked g(&z->lock);
  if (!z->socket) return false;
  poll_subscriptions(z);
  return z->subscriptions > 0;
}

// Caller holds the lock. Nulling both handles and zeroing subscriptions lets a half-opened
// endpoint be torn down from any failure step of zmq_open, and makes later senders see it as
// closed.
void zmq_close_locked(orbix_hx_zmq_endpoint *z) {
  if (z->socket) zmq.close(z->socket);
  if (z->context) zmq.ctx_destroy(z->context);
  z->socket = z->context = nullptr;
  z->subscriptions = 0;
}

// 0, or negative with the reason printed.
int zmq_open(orbix_hx_zmq_endpoint *z) {
  if (orbix_hx_zmq_load() != 1) {
    fprintf(stderr, "*** zmq not found or missing symbols ***\n");
    return -1;
  }
  if (!z->endpoints) return 0;
  locked g(&z->lock);
  z->context = zmq.ctx_new();
  if (!z->context) {
    fprintf(stderr, "Unable to initialize ZMQ %s (context)", z->endpoints);
    return -1;
  }
  z->socket = zmq.socket(z->context, kZmqXpub);
  if (!z->socket) {
    fprintf(stderr, "Unable to initialize ZMQ %s (publisher)", z->endpoints);
    zmq_close_locked(z);
    return -2;
  }
  char pub[41], sec[41];
  if (zmq.curve_keypair(pub, sec) != 0) {
    fprintf(stderr, "Error generating ZMQ client key pair");
    zmq_close_locked(z);
    return -3;
  }
  // A CURVE key in Z85 text is 40 characters; passing 41 bytes includes the terminating NUL, the
  // form libzmq takes for text keys. Start has already made sure server_key is not null.
  const size_t key_len = strlen(z->server_key);
  if (key_len != 40) {
    fprintf(stderr, "Bad ZMQ server public key size (%lu != 40) '%s'", static_cast<unsigned long>(key_len),
            z->server_key);
    zmq_close_locked(z);
    return -4;
  }
  if (zmq.setsockopt(z->socket, kZmqCurveServerKey, z->server_key, 41) != 0) {
    fprintf(stderr, "Error setting ZMQ_CURVE_SERVERKEY = %s (%d)", z->server_key, errno);
    zmq_close_locked(z);
    return -4;
  }
  if (zmq.setsockopt(z->socket, kZmqCurvePublicKey, pub, strlen(pub) + 1) != 0) {
    fprintf(stderr, "Error setting ZMQ_CURVE_PUBLICKEY = %s", pub);
    zmq_close_locked(z);
    return -3;
  }
  // The client's secret key is never printed.
  if (zmq.setsockopt(z->socket, kZmqCurveSecretKey, sec, strlen(sec) + 1) != 0) {
    fprintf(stderr, "Error setting ZMQ_CURVE_SECRETKEY");
    zmq_close_locked(z);
    return -3;
  }
  // The secret key is wiped from the stack once libzmq holds it.
  explicit_bzero(sec, sizeof(sec));
  // Without linger a collector that went away would hold the exit forever;
  // without no-drop a full pipe would lose batches counted as exported.
  const int linger = kLingerMs, one = 1;
  zmq.setsockopt(z->socket, kZmqLinger, &linger, sizeof(linger));
  zmq.setsockopt(z->socket, kZmqXpubNoDrop, &one, sizeof(one));
  const int hwm = kSendHighWater;
  zmq.setsockopt(z->socket, kZmqSndHwm, &hwm, sizeof(hwm));
  // The larger kernel send buffer is set only when connecting; failing to set it is printed but
  // does not stop the open.
  if (z->connect) {
    const int sndbuf = kSendBuffer;
    if (zmq.setsockopt(z->socket, kZmqSndBuf, &sndbuf, sizeof(sndbuf)) != 0)
      fprintf(stderr, "ZMQ set sending buffer failed");
  }
  // Endpoints are comma-separated. strtok_r writes NULs into its input, hence the copy. A failing
  // endpoint is printed and skipped, so the open returns 0 even if none of them worked.
  char *copy = strdup(z->endpoints);
  if (!copy) {
    zmq_close_locked(z);
    return -1;
  }
  char *save = nullptr;
  for (char *tok = strtok_r(copy, ",", &save); tok; tok = strtok_r(nullptr, ",", &save)) {
    if (z->connect) {
      if (zmq.connect(z->socket, tok) != 0)
        fprintf(stderr, "Unable to export flows towards ZMQ endpoint %s: %s", tok, strerror(errno));
    } else if (zmq.bind(z->socket, tok) != 0) {
      fprintf(stderr, "Unable to bind ZMQ endpoint %s: %s", tok, strerror(errno));
    }
  }
  free(copy);
  return 0;
}

// 1 sent, 0 not.
int zmq_send_message(orbix_hx_zmq_endpoint *z, const char *body, uint32_t length, uint8_t kind, uint8_t version) {
  // A message is two frames. The first is a 24-byte header: the topic, NUL-padded, from byte 0;
  // the version at byte 16; the body length at 18–19; and the message counter in network order at
  // 20–23. The second frame is the body. A kind of 4 or more gets an empty topic.
  static const char *const topics[] = {"flow", "event", "counter", "index"};
  const char *topic = kind < 4 ? topics[kind] : "";
  if (length > kMaxBody) {
    // The header's length field cannot describe it.
    fprintf(stderr, "[ZMQ] Send error [%s] body of %u bytes exceeds %u bytes\n", topic, length, kMaxBody);
    return 0;
  }
  uint8_t header[24] = {};
  memcpy(header, topic, strlen(topic));
  header[16] = version;
  const uint16_t len16 = static_cast<uint16_t>(length);
  memcpy(header + 18, &len16, 2);
  locked g(&z->lock);
  if (!z->socket) return 0;
  // The counter is read under the lock and advanced only after both frames were accepted, so a
  // failed send leaves no gap in the numbering.
  const uint32_t counter = htonl(std::atomic_ref<uint32_t>(z->counter).load());
  memcpy(header + 20, &counter, 4);
  errno = 0;
  // With no-drop set, a full pipe makes a DONTWAIT send fail instead of blocking. That failure is
  // printed and returns 0; flush then counts the whole batch as dropped.
  int rc = zmq.send(z->socket, header, sizeof(header), kZmqSndMore | kZmqDontWait);
  if (rc >= 0) rc = zmq.send(z->socket, body, length, kZmqDontWait);
  if (rc == -1) {
    fprintf(stderr, "[ZMQ] Send error [%s] %u bytes [%s]\n", topic, length, strerror(errno));
    return 0;
  }
  std::atomic_ref<uint32_t>(z->counter).fetch_add(1);
  return 1;
}

// Writes an optional separator and n in decimal at out; returns the end.
char *decimal(char *out, uint32_t n, char separator = 0) {
  if (separator) *out++ = separator;
  char digits[10];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  while (k) *out++ = digits[--k];
  return out;
}

// Writes one flow as a record into the exporter's serializer: key fields, then per-direction
// counters and times. text is scratch space, reused for every string field.
void serialize_flow(orbix_hx_exporter *e, const orbix_hx_flow *f) {
  lumo_serializer *s = &e->serializer;
  const orbix_hx_flow_key &k = f->key;
  const orbix_hx_flow_value &v = f->value;
  char text[64];
  l7.serialize_uint32_uint32(s, 58, k.vlan_id);
  l7.serialize_uint32_string(s, 56, orbix_hx_mac_to_string(k.src_mac, text));
  l7.serialize_uint32_string(s, 80, orbix_hx_mac_to_string(k.dst_mac, text));
  l7.serialize_uint32_uint32(s, 60, k.ip_version);
  if (k.ip_version == 4) {
    uint32_t a;
    memcpy(&a, k.src_ip, 4);
    l7.serialize_uint32_string(s, 8, orbix_hx_ipv4_to_string(a, text, sizeof(text)));
    memcpy(&a, k.dst_ip, 4);
    l7.serialize_uint32_string(s, 12, orbix_hx_ipv4_to_string(a, text, sizeof(text)));
  } else {
    l7.serialize_uint32_string(s, 27, orbix_hx_ipv6_to_string(k.src_ip, text, sizeof(text)));
    l7.serialize_uint32_string(s, 28, orbix_hx_ipv6_to_string(k.dst_ip, text, sizeof(text)));
  }
  l7.serialize_uint32_uint64(s, 2, v.dir[0].packets);
  l7.serialize_uint32_uint64(s, 1, v.dir[0].bytes);
  l7.serialize_uint32_uint64(s, 24, v.dir[1].packets);
  l7.serialize_uint32_uint64(s, 23, v.dir[1].bytes);
  l7.serialize_uint32_uint32(s, 22, static_cast<uint32_t>(v.dir[0].first_seen.seconds));
  l7.serialize_uint32_uint32(s, 21, static_cast<uint32_t>(flow_last_second(f)));
  l7.serialize_uint32_uint32(s, 7, k.src_port);
  l7.serialize_uint32_uint32(s, 11, k.dst_port);
  l7.serialize_uint32_uint32(s, 6, v.dir[0].tcp_flags);
  l7.serialize_uint32_uint32(s, 4, k.l4_proto);
  l7.serialize_uint32_uint32(s, 5, 0);
  l7.serialize_uint32_uint32(s, 10, v.dir[0].port);
  l7.serialize_uint32_uint32(s, 14, v.dir[1].port);
  l7.serialize_uint32_uint32(s, 300, v.dir[0].device_id);
  // Master and application protocol joined with a dot, e.g. 7 and 91 give "7.91".
  char *end = decimal(decimal(text, v.master_protocol), v.app_protocol, '.');
  *end = '\0';
  l7.serialize_string_string(s, "41872.118", text);
}

uint64_t clock_ms() { return orbix_hx_now_ms(); }

}  // namespace

// Must run before any function here takes zmq.lock.
void export_init(orbix_hx_table *t) { pthread_mutex_init(&t->exporter.zmq.lock, nullptr); }

// Stop runs first, so the socket is closed and the queue released before the strings are freed and
// the mutex destroyed.
void export_destroy(orbix_hx_table *t) {
  orbix_hx_exporter *e = &t->exporter;
  orbix_hx_export_stop(t);
  free(e->zmq.endpoints);
  free(e->zmq.server_key);
  e->zmq.endpoints = e->zmq.server_key = nullptr;
  pthread_mutex_destroy(&e->zmq.lock);
}

int export_drain(orbix_hx_table *t, int force) { return orbix_hx_export_drain(t, force); }

}  // namespace hx

using namespace hx;

extern "C" {

// Double-checked loading: the lock-free read serves every call after the first, and the second
// read under the lock stops two threads from loading twice. Three library names are tried in turn.
// A missing symbol leaves the state at -1. A nonzero state is returned as is, so a failure is
// never retried.
int orbix_hx_zmq_load(void) {
  int state = load(zmq_state);
  if (state) return state;
  std::lock_guard<std::mutex> guard(zmq_lock);
  state = zmq_state.load();
  if (state) return state;
  void *h = dlopen("libzmq.so", RTLD_LAZY);
  if (!h) h = dlopen("libzmq.so.5", RTLD_LAZY);
  if (!h) h = dlopen("libzmq.so.4", RTLD_LAZY);
  state = -1;
  if (!h) {
    puts("*** libzmq not found, please install it ***");
    fflush(stdout);
  } else {
    struct {
      const char *name;
      void **slot;
    } rows[] = {{"zmq_ctx_new", reinterpret_cast<void **>(&zmq.ctx_new)},
                {"zmq_socket", reinterpret_cast<void **>(&zmq.socket)},
                {"zmq_curve_keypair", reinterpret_cast<void **>(&zmq.curve_keypair)},
                {"zmq_setsockopt", reinterpret_cast<void **>(&zmq.setsockopt)},
                {"zmq_connect", reinterpret_cast<void **>(&zmq.connect)},
                {"zmq_bind", reinterpret_cast<void **>(&zmq.bind)},
                {"zmq_send", reinterpret_cast<void **>(&zmq.send)},
                {"zmq_close", reinterpret_cast<void **>(&zmq.close)},
                {"zmq_ctx_destroy", reinterpret_cast<void **>(&zmq.ctx_destroy)},
                {"zmq_recv", reinterpret_cast<void **>(&zmq.recv)}};
    state = 1;
    for (auto &r : rows) {
      *r.slot = dlsym(h, r.name);
      if (!*r.slot) {
        printf("*** %s not found ***\n", r.name);
        fflush(stdout);
        state = -1;
        break;
      }
    }
  }
  zmq_state.store(state, std::memory_order_release);
  return state;
}

// Replaces the endpoints and key under the lock, then clears the retry timer and the final-failure
// mark, so a new key can start export again. json selects format 2; anything else gives 1.
void orbix_hx_export_configure(orbix_hx_table *t, const char *endpoints, const char *server_public_key, int connect,
                               int flag, int json) {
  if (!t) return;
  orbix_hx_exporter *e = &t->exporter;
  {
    locked g(&e->zmq.lock);
    free(e->zmq.endpoints);
    free(e->zmq.server_key);
    e->zmq.endpoints = endpoints ? strdup(endpoints) : nullptr;
    e->zmq.server_key = server_public_key ? strdup(server_public_key) : nullptr;
    e->zmq.connect = connect ? 1 : 0;
    e->zmq.flag = flag ? 1 : 0;
  }
  e->format = json ? 2 : 1;
  e->last_start_ms = 0;
  e->start_failed = 0;
  orbix_hx_export_start(t);
}

void orbix_hx_export_start(orbix_hx_table *t) {
  if (!t) return;
  orbix_hx_exporter *e = &t->exporter;
  // Nothing to do if already started, if a start failed for good, or if no endpoints are
  // configured.
  if (is_started(e) || e->start_failed || !e->zmq.endpoints) return;
  if (!e->zmq.server_key) {
    // No key, no export: flows must never go to a key nobody here holds.
    fprintf(stderr, "[HX][EXPORT] no collector public key given: flows are not exported\n");
    e->start_failed = 1;
    return;
  }
  const uint64_t now = clock_ms();
  // last_start_ms of 0 means never tried. Example: a last try at 5000 and now at 5400 gives 400 <
  // 1000, so this call returns.
  if (e->last_start_ms && now - e->last_start_ms < kStartRetry) return;
  e->last_start_ms = now;
  if (!orbix_hx_l7_available()) return;
  if (e->format != 2) e->format = 1;
  // The serializer is made once and kept across socket restarts; only stop terminates it.
  if (!e->serializer_ready) {
    if (l7.init_serializer(&e->serializer, static_cast<lumo_serialization_format>(e->format)) != 0) return;
    e->serializer_ready = 1;
    e->batch = 0;
  }
  const int rc = zmq_open(&e->zmq);
  if (rc == -4) e->start_failed = 1;  // the key will not get better
  if (rc != 0) return;
  // Marked started only after the socket opened, so drain and flow_record keep queueing until
  // then.
  set_started(e, 1);
}

// Takes ownership of flow: without a table it is released, otherwise it is queued. Sixteen queued
// flows force a drain.
void orbix_hx_export_expired_flow(orbix_hx_flow *flow, void *table) {
  auto *t = static_cast<orbix_hx_table *>(table);
  if (!flow) return;
  if (!t) {
    orbix_hx_flow_release(flow);
    return;
  }
  orbix_hx_export_enqueue(t, flow);
  if (t->exporter.queue.count > kBatch - 1) orbix_hx_export_drain(t, 1);
}

// Ownership passes to the queue, or the flow is released and counted as dropped when the queue is
// at its limit.
void orbix_hx_export_enqueue(orbix_hx_table *t, orbix_hx_flow *flow) {
  if (!t || !flow) return;
  orbix_hx_exporter *e = &t->exporter;
  if (e->queue.count >= kQueueLimit) {
    release_dropped(e, flow);
    return;
  }
  list_append(&e->queue, flow);
}

// Returns 1 when the budget ran out with flows still queued, and 0 otherwise. With no subscriber
// nothing is sent and the queue is kept. The budget refills to 100 whenever the clock has moved
// past the last drain. A forced drain empties the queue but still spends the budget.
int orbix_hx_export_drain(orbix_hx_table *t, int force) {
  if (!t) return 0;
  orbix_hx_exporter *e = &t->exporter;
  if (!is_started(e)) orbix_hx_export_start(t);
  if (!is_started(e) || !e->queue.count) return 0;
  if (!has_subscriber(&e->zmq)) return 0;
  const uint64_t now = clock_ms();
  if (now > e->last_drain_ms) e->budget = kDrainBudget;
  while (e->queue.count) {
    if (!force && !e->budget) return 1;
    if (e->budget) e->budget--;
    orbix_hx_flow *f = orbix_hx_flow_list_pop(&e->queue);
    e->last_drain_ms = now;
    orbix_hx_export_flow_record(t, f);
  }
  return 0;
}

// If the exporter cannot be started, the flow goes back to the queue instead of being lost.
// Otherwise an end-of-record marker goes before every record but a batch's first, the flow is
// released after serialization, and the sixteenth record sends the batch.
void orbix_hx_export_flow_record(orbix_hx_table *t, orbix_hx_flow *flow) {
  if (!t || !flow) return;
  orbix_hx_exporter *e = &t->exporter;
  if (!is_started(e)) orbix_hx_export_start(t);
  if (!is_started(e)) {
    orbix_hx_export_enqueue(t, flow);
    return;
  }
  if (e->batch) l7.serialize_end_of_record(&e->serializer);
  serialize_flow(e, flow);
  orbix_hx_flow_release(flow);
  if (++e->batch == kBatch) orbix_hx_export_flush(t);
}

// Sends the batch as one message, versioned 2 for JSON and 3 for TLV. On success the batch size is
// added to exported, otherwise to dropped. The serializer is reset in both cases.
void orbix_hx_export_flush(orbix_hx_table *t) {
  if (!t) return;
  orbix_hx_exporter *e = &t->exporter;
  if (!e->batch || !e->serializer_ready) return;
  uint32_t len = 0;
  const char *body = l7.serializer_get_buffer(&e->serializer, &len);
  const bool json = e->format == 2;
  if (verbose()) printf("[HX][EXPORT][%u] %s\n", len, json ? body : "(TLV)");
  if (zmq_send_message(&e->zmq, body, len, 0, json ? 2 : 3)) add(e->exported, e->batch);
  else add(e->dropped, e->batch);
  l7.reset_serializer(&e->serializer);
  e->batch = 0;
}

// Order matters. Wait briefly for a subscriber, force out the queue, flush the last batch, and
// only then close the socket. After that, count any batch left over, terminate the serializer, and
// release and count every flow still queued.
void orbix_hx_export_stop(orbix_hx_table *t) {
  if (!t) return;
  orbix_hx_exporter *e = &t->exporter;
  if (is_started(e)) {
    // A run shorter than the collector's handshake would otherwise end
    // with everything still queued.
    const uint64_t until = clock_ms() + kSubscriptionWait;
    while ((e->queue.count || e->batch) && !has_subscriber(&e->zmq) && clock_ms() < until) usleep(10000);
    orbix_hx_export_drain(t, 1);
    orbix_hx_export_flush(t);
    {
      locked g(&e->zmq.lock);
      zmq_close_locked(&e->zmq);
    }
    set_started(e, 0);
  }
  if (e->serializer_ready) {
    // A batch that never went out is lost: count it.
    add(e->dropped, e->batch);
    e->batch = 0;
    l7.term_serializer(&e->serializer);
    e->serializer_ready = 0;
  }
  // What could not be sent is released, and counted.
  while (orbix_hx_flow *f = orbix_hx_flow_list_pop(&e->queue)) release_dropped(e, f);
}

// Sends at most one JSON statistics event per interval. Rates are deltas over elapsed
// milliseconds: 50,000 more packets in 3,000 ms gives 50000 × 1000 / 3000 = 16,666 pps. bps
// applies the same to bytes times 8. The first event reports rates of 0.
void orbix_hx_export_stats(orbix_hx_table *t, const char *if_name, uint32_t speed, const char *if_address,
                           const char *probe_address) {
  if (!t) return;
  orbix_hx_exporter *e = &t->exporter;
  if (!is_started(e)) return;
  const uint64_t now = clock_ms();
  if (e->last_stats_ms && now < e->last_stats_ms + kStatsInterval) return;
  if (!if_name) if_name = "";
  if (!if_address) if_address = "";
  if (!probe_address) probe_address = "127.0.0.1";
  const uint64_t packets = t->stats.packets, bytes = t->stats.bytes;
  uint64_t pps = 0, bps = 0;
  if (e->last_stats_ms && now > e->last_stats_ms) {
    const double ms = static_cast<double>(now - e->last_stats_ms);
    pps = static_cast<uint64_t>(static_cast<double>(packets - e->last_stats_packets) * 1000.0 / ms);
    bps = static_cast<uint64_t>(static_cast<double>(bytes - e->last_stats_bytes) * 8.0 * 1000.0 / ms);
  }
  char id_text[128];
  snprintf(id_text, sizeof(id_text), "%s-%u-%s-%s-%u-%u", if_name, speed, if_address, probe_address,
           t->lifetime_timeout, t->idle_timeout);
  uint8_t digest[32];
  l7.sha256(reinterpret_cast<const uint8_t *>(id_text), strlen(id_text), digest);
  // Starts from the probe address as returned by inet_addr, then adds each digest byte shifted
  // left by 1 to 15 bits, cycling: bytes 0 and 15 shift by 1, byte 14 by 15.
  uint32_t usid = inet_addr(probe_address);
  for (uint32_t k = 0; k < 32; k++) usid += static_cast<uint32_t>(digest[k]) << ((k % 15) + 1);

  char version[64], time_text[64];
  orbix_hx_format_version(version);
  snprintf(time_text, sizeof(time_text), "%lu.%03lu", static_cast<unsigned long>(now / 1000),
           static_cast<unsigned long>(now % 1000));
  lumo_serializer s;
  if (l7.init_serializer(&s, LUMO_FORMAT_JSON) != 0) return;
  l7.serialize_start_of_block(&s, "iface");
  l7.serialize_string_string(&s, "name", if_name);
  l7.serialize_string_uint32(&s, "speed", speed);
  l7.serialize_string_string(&s, "ip", if_address);
  l7.serialize_end_of_block(&s);
  l7.serialize_start_of_block(&s, "probe");
  l7.serialize_string_string(&s, "version", version);
  l7.serialize_string_string(&s, "osname", "Linux");
  l7.serialize_string_string(&s, "ip", probe_address);
  l7.serialize_string_uint32(&s, "unique_source_id", usid);
  l7.serialize_end_of_block(&s);
  l7.serialize_string_string(&s, "time", time_text);
  l7.serialize_string_uint64(&s, "bytes", bytes);
  l7.serialize_string_uint64(&s, "packets", packets);
  l7.serialize_start_of_block(&s, "avg");
  l7.serialize_string_uint64(&s, "bps", bps);
  l7.serialize_string_uint64(&s, "pps", pps);
  l7.serialize_end_of_block(&s);
  l7.serialize_start_of_block(&s, "drops");
  l7.serialize_string_uint32(&s, "export_queue_too_long", 0);
  l7.serialize_string_uint32(&s, "too_many_flows", 0);
  l7.serialize_end_of_block(&s);
  l7.serialize_start_of_block(&s, "timeout");
  l7.serialize_string_uint64(&s, "lifetime", t->lifetime_timeout);
  l7.serialize_string_uint64(&s, "idle", t->idle_timeout);
  l7.serialize_end_of_block(&s);
  l7.serialize_start_of_block(&s, "zmq");
  l7.serialize_string_uint32(&s, "num_flow_exports", std::atomic_ref<uint32_t>(e->exported).load());
  l7.serialize_string_uint32(&s, "num_flow_drops", std::atomic_ref<uint32_t>(e->dropped).load());
  l7.serialize_string_uint32(&s, "num_exporters", 1);
  l7.serialize_string_uint32(&s, "num_event_drops", std::atomic_ref<uint32_t>(e->events_dropped).load());
  l7.serialize_end_of_block(&s);
  uint32_t len = 0;
  const char *body = l7.serializer_get_buffer(&s, &len);
  // An XPUB socket discards what it sends while no collector has
  // subscribed. Such an event is counted instead, and does not hold back
  // the next one, which reports the count.
  const bool sent = has_subscriber(&e->zmq) && zmq_send_message(&e->zmq, body, len, 1, 2);
  l7.term_serializer(&s);
  if (!sent) {
    add(e->events_dropped, 1);
    return;
  }
  // The baseline advances only after an event went out, so after a dropped event the next rates
  // span the whole gap since the last one sent.
  e->last_stats_ms = now;
  e->last_stats_packets = packets;
  e->last_stats_bytes = bytes;
}

// A null table yields all-zero counters.
void orbix_hx_get_export_stats(orbix_hx_table *t, orbix_hx_export_counters *out) {
  if (!out) return;
  if (!t) {
    *out = orbix_hx_export_counters{};
    return;
  }
  out->batch_flows = t->exporter.batch;
  out->exported_flows = std::atomic_ref<uint32_t>(t->exporter.exported).load();
  out->dropped_flows = std::atomic_ref<uint32_t>(t->exporter.dropped).load();
}

}  // extern "C"
