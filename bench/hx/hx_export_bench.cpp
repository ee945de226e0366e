// Flow export speed of one table thread (not run by the tests).
//
//   hx_export_bench [FLOWS] [json|tlv]
//
// Feeds FLOWS one-packet UDP flows to a table with L7, then times
// (thread CPU time) orbix_hx_flush handing them all to the exporter (records formatted, 16 a
// message, sent over CURVE to a SUB collector thread of this process), less
// the same flush with a callback that only releases the flows. Then sends
// as many messages of the size the collector saw through a plain libzmq
// XPUB to the same collector and times their delivery. Needs LUMO_LIB_PATH; prints one
// line. The collector's thread competes for the machine like a real one.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "orbix.h"

namespace {

// CPU time of the calling thread: the machine may be shared, and what the
// export costs the table's thread is its own CPU time.
double cpu_s() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<uint8_t> frame(uint32_t i) {
  std::vector<uint8_t> f(46, 0);
  const uint8_t eth[14] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 8, 0};
  memcpy(f.data(), eth, 14);
  uint8_t *ip = f.data() + 14;
  ip[0] = 0x45;
  ip[3] = 32;
  ip[8] = 64;
  ip[9] = 17;
  ip[12] = 10;
  ip[13] = static_cast<uint8_t>(i >> 16);
  ip[14] = static_cast<uint8_t>(i >> 8);
  ip[15] = static_cast<uint8_t>(i);
  ip[16] = 10;
  ip[17] = 200;
  ip[19] = 1;
  uint8_t *udp = ip + 20;
  udp[0] = static_cast<uint8_t>((10000 + i % 50000) >> 8);
  udp[1] = static_cast<uint8_t>(10000 + i % 50000);
  udp[2] = 0xcf;
  udp[3] = 0x08;
  udp[5] = 12;
  return f;
}

orbix_hx_table *filled(uint32_t flows) {
  orbix_hx_table *t = orbix_hx_create_table(ORBIX_HX_FLAG_L7, flows, 3600, 7200, 0);
  if (!t) return nullptr;
  const orbix_hx_ext_info ext{};
  for (uint32_t i = 0; i < flows; i++) {
    std::vector<uint8_t> f = frame(i);
    orbix_pkthdr h{};
    h.ts.tv_sec = 1700000000 + i / 100000;
    h.ts.tv_usec = i % 100000 * 10;
    h.caplen = h.len = static_cast<uint32_t>(f.size());
    orbix_hx_process(t, f.data(), &h, &ext);
  }
  return t;
}

void release(orbix_hx_flow *f, void *) { orbix_hx_flow_release(f); }

struct zmq_api {
  void *(*ctx_new)();
  void *(*socket)(void *, int);
  int (*setsockopt)(void *, int, const void *, size_t);
  int (*getsockopt)(void *, int, void *, size_t *);
  int (*curve_keypair)(char *, char *);
  int (*connect)(void *, const char *);
  int (*bind)(void *, const char *);
  int (*send)(void *, const void *, size_t, int);
  int (*recv)(void *, void *, size_t, int);
  int (*close)(void *);
  int (*ctx_term)(void *);
} z;

bool load_zmq() {
  void *lib = dlopen("libzmq.so.5", RTLD_NOW);
  if (!lib) return false;
#define Z(name) *reinterpret_cast<void **>(&z.name) = dlsym(lib, "zmq_" #name)
  Z(ctx_new); Z(socket); Z(setsockopt); Z(getsockopt); Z(curve_keypair); Z(connect); Z(bind); Z(send); Z(recv);
  Z(close); Z(ctx_term);
#undef Z
  return z.ctx_new && z.ctx_term;
}

constexpr int kXpub = 9, kXpubNodrop = 69, kSub = 2, kRcvTimeo = 27, kRcvHwm = 24, kSndBuf = 11, kLinger = 17, kSubscribe = 6;
constexpr int kCurveServer = 47, kCurvePublic = 48, kCurveSecret = 49, kCurveServerKey = 50, kLastEndpoint = 32;

// A SUB socket bound as CURVE server that counts messages and body bytes.
struct collector {
  void *ctx = nullptr, *sock = nullptr;
  char pub[41] = {}, sec[41] = {}, endpoint[128] = {};
  std::atomic<uint64_t> messages{0}, bytes{0};
  std::atomic<bool> stop{false};
  std::thread thread;

  collector() {
    ctx = z.ctx_new();
    sock = z.socket(ctx, kSub);
    z.curve_keypair(pub, sec);
    const int one = 1, hwm = 0, timeout = 100;
    z.setsockopt(sock, kCurveServer, &one, sizeof(one));
    z.setsockopt(sock, kCurveSecret, sec, 40);
    z.setsockopt(sock, kRcvHwm, &hwm, sizeof(hwm));
    z.setsockopt(sock, kRcvTimeo, &timeout, sizeof(timeout));
    z.setsockopt(sock, kSubscribe, "", 0);
    z.bind(sock, "tcp://127.0.0.1:*");
    size_t len = sizeof(endpoint);
    z.getsockopt(sock, kLastEndpoint, endpoint, &len);
    thread = std::thread([this] {
      static char buf[1 << 17];
      while (!stop.load()) {
        if (z.recv(sock, buf, 24, 0) < 0) continue;  // header frame
        const int n = z.recv(sock, buf, sizeof(buf), 0);
        if (n < 0) continue;
        messages++;
        bytes += static_cast<uint64_t>(n);
      }
    });
  }
  // Waits until no message arrived for 300 ms.
  void settle() {
    uint64_t seen = ~0ull;
    while (seen != messages.load()) {
      seen = messages.load();
      usleep(300000);
    }
  }
  ~collector() {
    stop = true;
    thread.join();
    z.close(sock);
    z.ctx_term(ctx);
  }
};

// The same number of messages of the same size through a plain PUB.
double raw_pub(collector &c, uint32_t messages, uint32_t body_len) {
  void *ctx = z.ctx_new();
  // An XPUB that waits rather than drops, as the exporter's does.
  void *s = z.socket(ctx, kXpub);
  const int one = 1;
  z.setsockopt(s, kXpubNodrop, &one, sizeof(one));
  char pub[41], sec[41];
  z.curve_keypair(pub, sec);
  z.setsockopt(s, kCurveServerKey, c.pub, 40);
  z.setsockopt(s, kCurvePublic, pub, 40);
  z.setsockopt(s, kCurveSecret, sec, 40);
  const int sndbuf = 8 << 20, linger = 1000;
  z.setsockopt(s, kSndBuf, &sndbuf, sizeof(sndbuf));
  z.setsockopt(s, kLinger, &linger, sizeof(linger));
  z.connect(s, c.endpoint);
  usleep(300000);
  std::vector<char> body(body_len, 'x');
  char header[24] = "flow";
  const double start = now_s();
  for (uint32_t m = 0; m < messages; m++) {
    z.send(s, header, sizeof(header), 2 /* SNDMORE */);
    z.send(s, body.data(), body.size(), 0);
  }
  while (c.messages.load() < messages && now_s() - start < 60) usleep(100);
  const double took = now_s() - start;
  z.close(s);
  z.ctx_term(ctx);
  return took;
}

}  // namespace

int main(int argc, char **argv) {
  const uint32_t flows = argc > 1 ? static_cast<uint32_t>(atoi(argv[1])) : 200000;
  const bool json = argc > 2 && strcmp(argv[2], "json") == 0;
  if (!load_zmq()) {
    fprintf(stderr, "no libzmq\n");
    return 1;
  }
  orbix_hx_table *base = filled(flows);
  if (!base) {
    fprintf(stderr, "no table (LUMO_LIB_PATH?)\n");
    return 1;
  }
  orbix_hx_set_flow_expired_callback(base, release, nullptr);
  double cpu = cpu_s();
  orbix_hx_flush(base);
  const double t_base = cpu_s() - cpu;
  orbix_hx_destroy_table(base);

  uint32_t body = 0;
  {
    collector c;
    orbix_hx_table *t = filled(flows);
    orbix_hx_export_configure(t, c.endpoint, c.pub, 1, 0, json ? 1 : 0);
    orbix_hx_set_flow_expired_callback(t, orbix_hx_export_expired_flow, t);
    usleep(300000);  // the collector's subscription arrives
    const double start = now_s();
    cpu = cpu_s();
    orbix_hx_flush(t);
    orbix_hx_export_drain(t, 1);
    orbix_hx_export_flush(t);
    const double t_export = cpu_s() - cpu;
    orbix_hx_export_counters n{};
    orbix_hx_get_export_stats(t, &n);
    const uint64_t want = (n.exported_flows + 15) / 16;
    while (c.messages.load() < want && now_s() - start < 60) usleep(100);
    const double t_delivered = now_s() - start;
    c.settle();
    const uint64_t msgs = c.messages.load();
    body = msgs ? static_cast<uint32_t>(c.bytes.load() / msgs) : 0;
    printf("%s: %u flows: flush %.3f s CPU, with export %.3f s CPU: %.0f k flows/s for the export, %.0f k flows/s the whole "
           "flush, %.0f k flows/s delivered (wall clock); exported %u dropped %u; received %llu messages, %.0f bytes per flow;",
           json ? "json" : "tlv", flows, t_base, t_export, flows / (t_export - t_base) / 1e3, flows / t_export / 1e3,
           flows / t_delivered / 1e3,
           n.exported_flows, n.dropped_flows, static_cast<unsigned long long>(msgs),
           n.exported_flows ? static_cast<double>(c.bytes.load()) / n.exported_flows : 0.0);
    orbix_hx_export_stop(t);
    orbix_hx_destroy_table(t);
  }
  {
    collector c;
    const uint32_t messages = (flows + 15) / 16;
    const double took = raw_pub(c, messages, body);
    c.settle();
    printf(" raw XPUB: %u messages of %u bytes delivered in %.3f s = %.0f k flows/s, %llu received\n", messages, body, took,
           flows / took / 1e3, static_cast<unsigned long long>(c.messages.load()));
  }
  return 0;
}
