// Zero-copy framework figures, printed as tables (not run by the tests).
//
//   dx_bench spsc [--cores A,B] [--handles N]   SPSC queue beside boost's spsc_queue and a mutex queue
//   dx_bench latency [--cores A,B]              one-way time of a flushed send, by ping-pong
//   dx_bench workers [--cores A,B,C]            balancer and fan-out packets/s per worker thread
//   dx_bench hash                               ns per packet of each hash over a traffic mix
//   dx_bench create [--buffers N]...            time to create (and destroy) a cluster
//
// Clusters go on the first hugetlbfs mount; the machine needs free 2 MiB
// hugepages (about 850 for a 1 M buffer cluster).
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dx_internal.h"

#if __has_include(<boost/lockfree/spsc_queue.hpp>)
#include <boost/lockfree/spsc_queue.hpp>
// Enables boost_run and its row in the spsc table.
#define HAVE_BOOST 1
#endif

namespace {

using Clock = std::chrono::steady_clock;
// Producer (or feeder), consumer (or worker), and collector cores. --cores overwrites them.
int g_cores[3] = {2, 3, 4};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The core is taken modulo the number of online CPUs, e.g. 9 on an 8-CPU machine pins to core 1.
// Failure to pin is ignored.
void pin(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core % (int)sysconf(_SC_NPROCESSORS_ONLN), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

orbix_dx_cluster *cluster(uint32_t buffers) {
  // The process id mod 65536 is added to the base key, so runs at the same time use different
  // keys. Buffers are 1536 bytes. On failure the program exits with status 1.
  orbix_dx_cluster *c = orbix_dx_create_cluster(0x7e000000u + (uint32_t)getpid() % 65536, 1536, 0, buffers, -1,
                                                nullptr, 0);
  if (!c) {
    perror("dx_bench: cluster (free hugepages?)");
    exit(1);
  }
  return c;
}

// One table line: seconds is the total time to move handles.
struct Row {
  const char *what;
  uint32_t slots, burst;
  double seconds;
  uint64_t handles;
};

void print(const Row &r) {
  // Example: 50,000,000 handles in 0.5 s give 10 ns/handle, 100 M handles/s and, at 8 bytes each,
  // 800 MB/s.
  double mps = r.handles / r.seconds / 1e6;
  printf("%-22s slots=%-5u burst=%u  %7.2f ns/handle  %7.1f M handles/s  %7.0f MB/s of slot indexes\n", r.what,
         r.slots, r.burst, r.seconds * 1e9 / r.handles, mps, mps * 8);
  fflush(stdout);
}

// DX: the producer swaps its handle into the queue, the consumer swaps
// back; 4-byte indexes are all that cross between the cores.
// One queue per slot count and one set of handles, used by every run:
// queues and handles are not given back to the cluster.
struct DxSetup {
  orbix_dx_queue *q;
  std::vector<orbix_dx_packet_handle *> tx, rx;
  // Eight tx and eight rx handles, enough for the largest burst of 8. Only the tx handles get a
  // length.
  DxSetup(orbix_dx_cluster *c, uint32_t slots) : q(orbix_dx_create_queue_auto(c, slots - 2)), tx(8), rx(8) {
    for (auto &h : tx) (h = orbix_dx_get_packet_handle(c))->len = 64;
    for (auto &h : rx) h = orbix_dx_get_packet_handle(c);
  }
};

Row dx_run(DxSetup &setup, uint32_t slots, uint32_t burst, uint64_t n) {
  orbix_dx_queue *q = setup.q;
  auto &tx = setup.tx;
  auto &rx = setup.rx;
  // The producer spins until the consumer has pinned itself and started the clock, so thread
  // start-up is not timed.
  std::atomic<bool> go{false};
  std::thread producer([&] {
    pin(g_cores[0]);
    while (!go.load()) {
    }
    for (uint64_t sent = 0; sent < n;) {
      if (burst == 1) {
        // send swaps handles, so tx[0] holds the handle given back and its length is set again.
        tx[0]->len = 64;
        if (q->send(q, &tx[0], 0) >= 0) sent++;
        else q->sync(q, 1);
      } else {
        // send_burst returns how many it took. A short burst calls sync before the next try.
        int k = q->send_burst(q, tx.data(), burst, 0);
        sent += (uint32_t)k;
        if ((uint32_t)k < burst) q->sync(q, 1);
      }
    }
    q->sync(q, 1);
  });
  pin(g_cores[1]);
  auto t0 = Clock::now();
  go = true;
  // The clock runs until the consumer has received all n. The join happens after the time is
  // taken.
  for (uint64_t got = 0; got < n;) {
    int k = burst == 1 ? q->recv(q, &rx[0], 0) : q->recv_burst(q, rx.data(), burst, 0);
    if (k > 0) got += (uint32_t)k;
    else q->sync(q, 0);
  }
  double s = seconds_since(t0);
  producer.join();
  return {"dx queue", slots, burst, s, n};
}

#ifdef HAVE_BOOST
Row boost_run(uint32_t slots, uint32_t burst, uint64_t n) {
  boost::lockfree::spsc_queue<uint32_t> q(slots);
  std::atomic<bool> go{false};
  std::thread producer([&] {
    pin(g_cores[0]);
    uint32_t v[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    while (!go.load()) {
    }
    // push(v, burst) returns how many values fit, from 0 to burst.
    for (uint64_t sent = 0; sent < n;) sent += burst == 1 ? (q.push(v[0]) ? 1 : 0) : q.push(v, burst);
  });
  pin(g_cores[1]);
  uint32_t out[8];
  auto t0 = Clock::now();
  go = true;
  for (uint64_t got = 0; got < n;) got += burst == 1 ? (q.pop(out[0]) ? 1 : 0) : q.pop(out, burst);
  double s = seconds_since(t0);
  producer.join();
  return {"boost spsc_queue", slots, burst, s, n};
}
#endif

// A ring of indexes under one mutex, the waiting side spinning on it.
Row mutex_run(uint32_t slots, uint32_t burst, uint64_t n) {
  std::mutex mu;
  std::vector<uint32_t> ring(slots);
  uint64_t head = 0, tail = 0;
  std::atomic<bool> go{false};
  std::thread producer([&] {
    pin(g_cores[0]);
    while (!go.load()) {
    }
    for (uint64_t sent = 0; sent < n;) {
      std::lock_guard<std::mutex> g(mu);
      // head and tail only grow, and a slot is taken modulo slots. The producer writes up to burst
      // values per lock hold while head - tail < slots.
      for (uint32_t i = 0; i < burst && head - tail < slots && sent < n; i++, sent++) ring[head++ % slots] = (uint32_t)sent;
    }
  });
  pin(g_cores[1]);
  auto t0 = Clock::now();
  go = true;
  uint32_t sink = 0;
  for (uint64_t got = 0; got < n;) {
    std::lock_guard<std::mutex> g(mu);
    // Takes up to burst values per lock hold, as far as the producer has written.
    for (uint32_t i = 0; i < burst && tail < head; i++, got++) sink += ring[tail++ % slots];
  }
  double s = seconds_since(t0);
  producer.join();
  // Uses sink, so reading the ring values is not optimised away.
  if (sink == 1) puts("");
  return {"mutex queue", slots, burst, s, n};
}

// Middle element after sorting; for an even count it is the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <typename F>
Row best_of(F f, int runs = 5) {
  std::vector<Row> rows;
  for (int i = 0; i < runs; i++) rows.push_back(f());
  std::vector<double> s;
  for (auto &r : rows) s.push_back(r.seconds);
  Row r = rows[0];
  r.seconds = median(s);
  return r;
}

void spsc(uint64_t n) {
  printf("SPSC, %llu handles per run, producer on core %d, consumer on core %d, median of 5 runs\n",
         (unsigned long long)n, g_cores[0], g_cores[1]);
  orbix_dx_cluster *c = cluster(16384);
  // Each slot count gets one DxSetup, reused by both burst sizes and all five runs.
  for (uint32_t slots : {32u, 512u, 4096u}) {
    DxSetup setup(c, slots);
    for (uint32_t burst : {1u, 8u}) {
      print(best_of([&] { return dx_run(setup, slots, burst, n); }));
#ifdef HAVE_BOOST
      print(best_of([&] { return boost_run(slots, burst, n); }));
#endif
      // The mutex queue moves a hundredth of the handles over three runs; rows are per handle, so
      // they still compare.
      print(best_of([&] { return mutex_run(slots, burst, n / 100); }, 3));
    }
  }
  orbix_dx_destroy_cluster(c);
}

// Ping-pong over two queues, each send flushed: half a round trip is the
// time from a send to its receive on the other core.
void latency() {
  orbix_dx_cluster *c = cluster(1024);
  // ab carries from this thread to the echo thread, and ba carries back.
  orbix_dx_queue *ab = orbix_dx_create_queue_auto(c, 32), *ba = orbix_dx_create_queue_auto(c, 32);
  const int rounds = 1000000;
  orbix_dx_packet_handle *a = orbix_dx_get_packet_handle(c), *b = orbix_dx_get_packet_handle(c);
  std::thread echo([&] {
    pin(g_cores[1]);
    for (int i = 0; i < rounds; i++) {
      while (ab->recv(ab, &b, 0) <= 0) {
      }
      b->len = 64;
      // Both sides spin until the queue gives or takes a handle; each send passes 1 as its third
      // argument, as the main loop does.
      while (ba->send(ba, &b, 1) < 0) {
      }
    }
  });
  pin(g_cores[0]);
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; i++) {
    a->len = 64;
    while (ab->send(ab, &a, 1) < 0) {
    }
    while (ba->recv(ba, &a, 0) <= 0) {
    }
    // Both queues are synced with argument 0 after each round's receive.
    ab->sync(ab, 0);
    ba->sync(ba, 0);
  }
  double s = seconds_since(t0);
  echo.join();
  // Example: 1 s over 1,000,000 rounds is 1000 ns per round trip and 500 ns one way.
  printf("flushed send to receive, cores %d and %d: %.1f ns one way (%.1f ns round trip)\n", g_cores[0], g_cores[1],
         s * 1e9 / rounds / 2, s * 1e9 / rounds);
  orbix_dx_destroy_cluster(c);
}

void workers() {
  const uint64_t n = 20000000;
  orbix_dx_cluster *c = cluster(32768);
  // kind 0 is the balancer and 1 is fan-out, each run singly and in bursts: four runs on one
  // cluster.
  for (int kind = 0; kind < 2; kind++)
    for (int burst : {0, 1}) {
      // Queues are not given back to the cluster: 1024 slots each keep the
      // four runs within its buffers.
      orbix_dx_queue *in = orbix_dx_create_queue_auto(c, 1024);
      std::vector<orbix_dx_queue *> out;
      for (int i = 0; i < 4; i++) out.push_back(orbix_dx_create_queue_auto(c, 1024));
      orbix_dx_buffer_pool *pool = orbix_dx_create_buffer_pool_auto(c, 16);
      // Only fan-out gets a multi queue over the four out queues.
      orbix_dx_multi_queue *mq = kind ? orbix_dx_create_multi_queue(out.data(), 4) : nullptr;
      // rx holds eight handles for each out queue; queue i uses rx[i * 8] onward.
      std::vector<orbix_dx_packet_handle *> tx(8), rx(8 * 4);
      for (auto &h : tx) h = orbix_dx_get_packet_handle(c);
      for (auto &h : rx) h = orbix_dx_get_packet_handle(c);
      // Frames of 64 bytes with varied addresses for the balancer's hash.
      for (uint32_t i = 0; i < tx.size(); i++) {
        uint8_t *d = orbix_dx_cluster_packet_data(tx[i], c);
        memset(d, 0, 64);
        // EtherType 0x0800 at bytes 12 and 13, 0x45 as the IPv4 first byte, and byte 33 (the last
        // byte of the destination address) set to i, so the eight frames differ.
        d[12] = 0x08;
        d[14] = 0x45;
        d[33] = (uint8_t)i;
        tx[i]->len = 64;
      }
      // The worker runs on g_cores[1], reading in; the feeder uses g_cores[0] and this collecting
      // thread g_cores[2].
      orbix_dx_worker *w = kind ? orbix_dx_run_fanout(&in, mq, 1, pool, burst, nullptr, nullptr, nullptr, 1, g_cores[1])
                                : orbix_dx_run_balancer(&in, out.data(), 1, 4, pool, burst, nullptr, nullptr, nullptr, 1,
                                                        g_cores[1]);
      std::atomic<bool> done{false};
      std::thread feeder([&] {
        pin(g_cores[0]);
        for (uint64_t sent = 0; sent < n;) {
          int k = in->send_burst(in, tx.data(), 8, 0);
          for (int i = 0; i < k; i++) tx[i]->len = 64;
          sent += (uint32_t)k;
          if (k < 8) in->sync(in, 1);
        }
        in->sync(in, 1);
        done = true;
      });
      pin(g_cores[2]);
      // Workers drop what finds a full out queue: count what comes out
      // until the feeder is done and nothing more arrives for 100 ms.
      uint64_t got = 0, want = kind ? n * 4 : n;
      auto t0 = Clock::now(), last = t0;
      // Stops at want, after 60 s, or once the feeder is done and nothing has arrived for 100 ms.
      while (got < want && seconds_since(t0) < 60 && !(done && seconds_since(last) > 0.1)) {
        for (int i = 0; i < 4; i++) {
          int k = out[i]->recv_burst(out[i], &rx[i * 8], 8, 0);
          if (k > 0) {
            got += (uint32_t)k;
            last = Clock::now();
          } else {
            out[i]->sync(out[i], 0);
          }
        }
      }
      // Time runs to the last arrival, so the 100 ms quiet wait is not counted.
      double s = std::chrono::duration<double>(last - t0).count();
      feeder.join();
      orbix_dx_kill_worker(w);
      printf("%-9s %-7s 1 in, 4 out: %6.1f M packets/s through the worker (%llu of %llu delivered)\n",
             kind ? "fan-out" : "balancer", burst ? "bursts" : "single", (kind ? got / 4.0 : got) / s / 1e6,
             (unsigned long long)got, (unsigned long long)want);
      fflush(stdout);
    }
  orbix_dx_destroy_cluster(c);
}

void hashes() {
  // A mix: plain IPv4 TCP, VLAN, IPv6 with a hop-by-hop header, GTP-U, GRE.
  std::vector<std::vector<uint8_t>> mix;
  auto eth = [](uint16_t type) {
    std::vector<uint8_t> f(14, 0);
    f[12] = type >> 8;
    f[13] = type & 0xff;
    return f;
  };
  auto v4 = [](std::vector<uint8_t> &f, uint8_t proto, int salt) {
    // A 20-byte header: 0x45, total length 60, TTL 64, the given protocol, source 10.0.0.salt,
    // destination 192.168.1.7.
    uint8_t h[20] = {0x45, 0, 0, 60, 0, 0, 0, 0, 64, proto, 0, 0, 10, 0, 0, (uint8_t)salt, 192, 168, 1, 7};
    f.insert(f.end(), h, h + 20);
  };
  for (int i = 0; i < 64; i++) {
    auto f = eth(0x0800);
    // Plain IPv4 TCP with 40 filler bytes.
    v4(f, 6, i);
    f.resize(f.size() + 40, 1);
    mix.push_back(f);
    // A VLAN tag with id 10, then IPv4 UDP. The UDP header and 8 more bytes come before an inner
    // IPv4 TCP header.
    auto g = eth(0x8100);
    g.insert(g.end(), {0, 10, 0x08, 0x00});
    v4(g, 17, i);
    g.insert(g.end(), {0x08, 0x68, 0x08, 0x68, 0, 40, 0, 0, 0x30, 0xff, 0, 20, 0, 0, 0, 1});
    v4(g, 6, i + 1);
    g.resize(g.size() + 20, 2);
    mix.push_back(g);
    // IPv4 with protocol 47 and a 4-byte header naming 0x0800, carrying an inner IPv4 UDP header.
    auto e = eth(0x0800);
    v4(e, 47, i);
    e.insert(e.end(), {0, 0, 0x08, 0x00});
    v4(e, 17, i + 2);
    e.resize(e.size() + 8, 3);
    mix.push_back(e);
  }
  // Hand-built storage, 192 packets in all: each packet sits 64 bytes into its own 256-byte slot,
  // with one 64-byte record per packet pointing at it.
  std::vector<uint8_t> area(mix.size() * 256);
  std::vector<uint8_t> records(mix.size() * 64);
  std::vector<orbix_dx_buffer_entry> table(mix.size());
  // A zeroed queue with only the buffer table, record table and record size set, which is all the
  // hash calls are given.
  orbix_dx_queue q = {};
  q.buffers = table.data();
  q.handle_table = records.data();
  q.handle_record_size = 64;
  std::vector<orbix_dx_packet_handle *> hs;
  for (size_t i = 0; i < mix.size(); i++) {
    table[i].virt = area.data() + i * 256;
    auto *r = (orbix_dx_handle_record *)(records.data() + i * 64);
    r->buffer_index = (uint32_t)i;
    r->data_offset = 64;
    r->handle.len = (uint16_t)mix[i].size();
    memcpy(table[i].virt + 64, mix[i].data(), mix[i].size());
    hs.push_back(&r->handle);
  }
  const int reps = 200000;
  auto run = [&](const char *name, auto fn) {
    uint32_t sink = 0;
    auto t0 = Clock::now();
    for (int k = 0; k < reps; k++)
      for (auto *h : hs) sink += fn(h);
    double s = seconds_since(t0);
    // The per-packet time divides by reps times 192 packets. Comparing sink with 42 keeps the hash
    // results in use.
    printf("%-16s %6.2f ns/packet (budget 6.7)%s\n", name, s * 1e9 / (reps * (double)hs.size()), sink == 42 ? " " : "");
  };
  run("builtin_ip_hash", [&](orbix_dx_packet_handle *h) { return (uint32_t)orbix_dx_builtin_ip_hash(h, &q, (void *)4); });
  run("hash_ip", [&](orbix_dx_packet_handle *h) { return orbix_dx_hash_ip(h, &q); });
  run("hash_5tuple", [&](orbix_dx_packet_handle *h) { return orbix_dx_hash_5tuple(h, &q); });
  run("hash_tunnel", [&](orbix_dx_packet_handle *h) {
    uint32_t k;
    return orbix_dx_hash_tunnel(h, &q, &k);
  });
  run("hash_gre_inner", [&](orbix_dx_packet_handle *h) { return orbix_dx_hash_gre_inner(h, &q); });
}

void create(const std::vector<uint32_t> &counts) {
  for (uint32_t n : counts) {
    std::vector<double> made, gone;
    for (int i = 0; i < 3; i++) {
      auto t0 = Clock::now();
      // Times creation and destruction separately, three times each, and reports the median.
      orbix_dx_cluster *c = cluster(n);
      made.push_back(seconds_since(t0));
      t0 = Clock::now();
      orbix_dx_destroy_cluster(c);
      gone.push_back(seconds_since(t0));
    }
    orbix_dx_sizing s;
    // Sizing for the same buffer count gives the byte total, shown in MiB by shifting right 20.
    orbix_dx_cluster_sizing(&s, 1536, 0, n, 0);
    printf("cluster of %u buffers (1536 bytes, %llu MiB): created in %.1f ms, destroyed in %.1f ms (median of 3)\n", n,
           (unsigned long long)(s.bytes >> 20), median(made) * 1e3, median(gone) * 1e3);
    fflush(stdout);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    fputs("usage: dx_bench spsc|latency|workers|hash|create [--cores A,B,C] [--handles N] [--buffers N]...\n", stderr);
    return 2;
  }
  std::string cmd = argv[1];
  uint64_t handles = 50000000;
  std::vector<uint32_t> buffers;
  // Options come in pairs; a last option with no value and any unknown option are ignored.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    // sscanf fills only the cores given, e.g. "5,6" leaves the third core unchanged.
    if (a == "--cores") sscanf(argv[i + 1], "%d,%d,%d", &g_cores[0], &g_cores[1], &g_cores[2]);
    else if (a == "--handles") handles = strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--buffers") buffers.push_back((uint32_t)strtoul(argv[i + 1], nullptr, 10));
  }
  if (cmd == "spsc") spsc(handles);
  else if (cmd == "latency") latency();
  else if (cmd == "workers") workers();
  else if (cmd == "hash") hashes();
  else if (cmd == "create") create(buffers.empty() ? std::vector<uint32_t>{65536, 1048576} : buffers);
  else return 2;
  return 0;
}
