// Flow export speed of one table thread (not run by the tests).
//
//   hx_export_bench ENDPOINT COLLECTOR_KEY [FLOWS] [json|tlv] [raw]
//
// Feeds FLOWS one-packet UDP flows to a table with L7, then times
// orbix_hx_flush handing them all to the exporter (records formatted, 16 a
// message, sent to the collector at ENDPOINT), less the same flush with a
// callback that only releases the flows. With "raw", then sends as many
// messages of the same size through a plain libzmq PUB (CURVE, same
// collector) and times that. Needs LUMO_LIB_PATH; prints one line.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orbix.h"

namespace {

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

// The same number of messages of the same size through a plain PUB.
double raw_pub(const char *endpoint, const char *key, uint32_t messages, uint32_t body_len) {
  void *lib = dlopen("libzmq.so.5", RTLD_NOW);
  if (!lib) return 0;
  auto ctx_new = reinterpret_cast<void *(*)()>(dlsym(lib, "zmq_ctx_new"));
  auto socket = reinterpret_cast<void *(*)(void *, int)>(dlsym(lib, "zmq_socket"));
  auto setsockopt = reinterpret_cast<int (*)(void *, int, const void *, size_t)>(dlsym(lib, "zmq_setsockopt"));
  auto keypair = reinterpret_cast<int (*)(char *, char *)>(dlsym(lib, "zmq_curve_keypair"));
  auto connect = reinterpret_cast<int (*)(void *, const char *)>(dlsym(lib, "zmq_connect"));
  auto send = reinterpret_cast<int (*)(void *, const void *, size_t, int)>(dlsym(lib, "zmq_send"));
  auto close = reinterpret_cast<int (*)(void *)>(dlsym(lib, "zmq_close"));
  auto term = reinterpret_cast<int (*)(void *)>(dlsym(lib, "zmq_ctx_term"));
  void *ctx = ctx_new();
  void *s = socket(ctx, 1 /* PUB */);
  char pub[41], sec[41];
  keypair(pub, sec);
  setsockopt(s, 50 /* CURVE_SERVERKEY */, key, 40);
  setsockopt(s, 48 /* CURVE_PUBLICKEY */, pub, 40);
  setsockopt(s, 49 /* CURVE_SECRETKEY */, sec, 40);
  const int sndbuf = 8 << 20, linger = 1000;
  setsockopt(s, 11 /* SNDBUF */, &sndbuf, sizeof(sndbuf));
  setsockopt(s, 17 /* LINGER */, &linger, sizeof(linger));
  connect(s, endpoint);
  usleep(300000);
  std::vector<char> body(body_len, 'x');
  char header[24] = "flow";
  uint32_t sent = 0;
  const double start = now_s();
  for (uint32_t m = 0; m < messages; m++) {
    if (send(s, header, sizeof(header), 2 /* SNDMORE */ | 1 /* DONTWAIT */) < 0) continue;
    if (send(s, body.data(), body.size(), 1) >= 0) sent++;
  }
  const double took = now_s() - start;
  close(s);
  term(ctx);
  printf(" raw PUB: %u of %u messages sent in %.3f s;", sent, messages, took);
  return took;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: hx_export_bench ENDPOINT COLLECTOR_KEY [FLOWS] [json|tlv] [raw]\n");
    return 2;
  }
  const uint32_t flows = argc > 3 ? static_cast<uint32_t>(atoi(argv[3])) : 200000;
  const bool json = argc > 4 && strcmp(argv[4], "json") == 0;
  const bool raw = argc > 5 && strcmp(argv[5], "raw") == 0;

  orbix_hx_table *base = filled(flows);
  if (!base) {
    fprintf(stderr, "no table (LUMO_LIB_PATH?)\n");
    return 1;
  }
  orbix_hx_set_flow_expired_callback(base, release, nullptr);
  double start = now_s();
  orbix_hx_flush(base);
  const double t_base = now_s() - start;
  orbix_hx_destroy_table(base);

  orbix_hx_table *t = filled(flows);
  orbix_hx_export_configure(t, argv[1], argv[2], 1, 0, json ? 1 : 0);
  orbix_hx_set_flow_expired_callback(t, orbix_hx_export_expired_flow, t);
  usleep(300000);  // the collector's subscription arrives
  start = now_s();
  orbix_hx_flush(t);
  orbix_hx_export_drain(t, 1);
  orbix_hx_export_flush(t);
  const double t_export = now_s() - start;
  orbix_hx_export_counters c{};
  orbix_hx_get_export_stats(t, &c);
  const double added = t_export - t_base;
  printf("%s: %u flows, flush %.3f s, flush with export %.3f s: %.0f k flows/s exported (%.0f k flows/s whole flush); "
         "exported %u dropped %u;",
         json ? "json" : "tlv", flows, t_base, t_export, flows / added / 1e3, flows / t_export / 1e3,
         c.exported_flows, c.dropped_flows);
  orbix_hx_export_stop(t);
  orbix_hx_destroy_table(t);
  if (raw && argc > 6) {
    const uint32_t body = static_cast<uint32_t>(atoi(argv[6]));
    const double took = raw_pub(argv[1], argv[2], (flows + 15) / 16, body);
    if (took > 0) printf(" %.0f k flows/s", flows / took / 1e3);
  }
  printf("\n");
  return 0;
}
