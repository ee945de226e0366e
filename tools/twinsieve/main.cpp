#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "toolcommon.h"
#include "twinsieve.h"

namespace {

twinsieve_settings settings;
twinsieve_context ctx;
std::unique_ptr<twinsieve_direction> dirs[2][TWINSIEVE_MAX_SEGMENTS];
size_t segments = 0;
bool zero_copy = false;
twinsieve_stats_state stats_state;
bool stats_started = false;
timeval stats_start;

// Handlers only raise these and break the receives (which only set flags);
// the main thread prints.
volatile sig_atomic_t signals_seen = 0;
int signals_announced = 0;
// Set once every endpoint is open: before that the handler leaves them
// alone (start-up checks the shutdown flag instead).
volatile sig_atomic_t endpoints_open = 0;

void twinsieve_signal_handler(int) {
  signals_seen = signals_seen + 1;
  if (ctx.shutdown.load(std::memory_order_relaxed)) return;
  ctx.shutdown.store(true, std::memory_order_relaxed);
  if (!endpoints_open) return;
  for (auto& side : dirs)
    for (auto& d : side) {
      if (!d) continue;
      if (d->rxq) orbix_dx_queue_breakloop(d->rxq);
      if (d->rx) orbix_breakloop(d->rx);
    }
}

void print_stats() {
  timeval now;
  gettimeofday(&now, nullptr);
  if (!stats_started) {
    stats_started = true;
    stats_start = now;
  }
  uint64_t packets = 0, bytes = 0, dups = 0, drops = 0, unchecked = 0;
  for (int side = 0; side < (settings.bridge ? 2 : 1); side++)
    for (size_t i = 0; i < segments; i++) {
      twinsieve_direction* d = dirs[side][i].get();
      const uint64_t p = d->packets.load(std::memory_order_relaxed);
      if (settings.verbose)
        fprintf(stderr, "Device %s %s %s Packets: %ju\n", settings.in[i].c_str(), settings.out[i].c_str(),
                side ? "<-" : "->", (uintmax_t)p);
      packets += p;
      bytes += d->bytes.load(std::memory_order_relaxed);
      dups += d->dups.load(std::memory_order_relaxed);
      unchecked += d->unchecked.load(std::memory_order_relaxed);
      drops += d->send_failed.load(std::memory_order_relaxed);
      if (zero_copy) {
        orbix_dx_queue_stats qs{};
        if (d->rxq && orbix_dx_stats(d->rxq, &qs) == 0) drops += qs.dropped;
      } else if (d->rx) {
        orbix_stat rs{};
        if (orbix_stats(d->rx, &rs) == 0) drops += rs.drop;
      }
    }
  fputs(twinsieve_stats_text(&stats_state, delta_msec(&now, &stats_start), packets, drops, dups, bytes, unchecked)
            .c_str(),
        stderr);
}

// "Leaving..." for every stop signal; the first one also prints statistics.
void serve_signals() {
  while (signals_announced < signals_seen) {
    ++signals_announced;
    fprintf(stderr, "Leaving...\n");
    if (signals_announced == 1) print_stats();
  }
}

bool every_thread_ended(int sides) {
  for (int side = 0; side < sides; side++)
    for (size_t i = 0; i < segments; i++)
      if (!dirs[side][i]->ended.load()) return false;
  return true;
}

// The duplicate tables, on every way out: the sanitizer build reports what
// an error exit leaves behind.
void free_tables() {
  for (auto& side : dirs)
    for (auto& d : side)
      if (d) {
        inplace2_free(d->table);
        d->table = nullptr;
      }
}

// Installed first: a stop signal that comes while devices are still being
// opened must end the run too. A shell starts background jobs with SIGINT
// ignored, and a caller may have blocked it; both are undone here.
void install_stop_handlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = twinsieve_signal_handler;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  install_stop_handlers();
  int rc = twinsieve_parse(argc, argv, &settings, stdout, stderr);
  if (rc >= 0) return rc;
  segments = settings.in.size();
  const int sides = settings.bridge ? 2 : 1;
  ctx.settings = &settings;
  twinsieve_set_context(&ctx);

  std::vector<int> forward_cores, reverse_cores;
  split_core_list(settings.core_list, segments, sysconf(_SC_NPROCESSORS_ONLN), &forward_cores, &reverse_cores);
  printf("Welcome to %s v.%s (r%s)\n", "twinsieve", TWINSIEVE_VERSION, TWINSIEVE_REVISION);

  for (int side = 0; side < sides; side++)
    for (size_t i = 0; i < segments; i++) {
      auto d = std::make_unique<twinsieve_direction>();
      d->segment = (int)i;
      d->reverse = side == 1;
      d->rx_name = side ? settings.out[i] : settings.in[i];
      d->tx_name = side ? settings.in[i] : settings.out[i];
      d->core = side ? reverse_cores[i] : forward_cores[i];
      dirs[side][i] = std::move(d);
    }

  if (settings.window_ns) {
    printf("Link speed: %.2f Gbps\n", settings.gbps);
    printf("Min inter-packet time: %.0f nsec\n", 670.0 / settings.gbps);
    const uint64_t buckets = twinsieve_table_buckets(settings.window_ns, settings.gbps);
    printf("Allocating packet hash with %ju buckets...\n", (uintmax_t)buckets);
    for (int side = 0; side < sides; side++)
      for (size_t i = 0; i < segments; i++) {
        dirs[side][i]->table = inplace2_alloc(buckets);
        if (!dirs[side][i]->table) {
          printf("inplace2_alloc failure\n");
          free_tables();
          return 255;
        }
      }
  } else {
    printf("Window size not configured, running without deduplication\n");
  }
  fflush(stdout);

  zero_copy = strncmp(settings.in[0].c_str(), "dx:", 3) == 0;
  auto fail_exit = [&]() {
    fflush(stdout);
    if (ctx.cluster) orbix_dx_destroy_cluster(ctx.cluster);
    for (auto& side : dirs)
      for (auto& d : side)
        if (d) close_segment(d.get());
    free_tables();
    return 255;
  };
  if (zero_copy) {
    const uint32_t len = get_max_packet_len(settings.in[0].c_str());
    ctx.cluster = orbix_dx_create_cluster((uint32_t)settings.cluster_id, len, 0,
                                          (uint32_t)(sides * segments) * TWINSIEVE_DX_BUFFERS_PER_DIRECTION,
                                          orbix_dx_numa_node_of_core(forward_cores[0]), nullptr, 0);
    if (!ctx.cluster) {
      printf("orbix_dx_create_cluster error [%s] Please check your hugetlb configuration\n", strerror(errno));
      return fail_exit();
    }
  }
  for (int side = 0; side < sides; side++)
    for (size_t i = 0; i < segments; i++)
      if ((zero_copy ? open_dx_segment(&ctx, dirs[side][i].get()) : open_segment(&ctx, dirs[side][i].get())) != 0)
        return fail_exit();

  endpoints_open = 1;

  pthread_t pulse{};
  bool pulse_started = false;
  std::unique_ptr<std::atomic<uint64_t>[]> clock_area;
  if (settings.time_pulse) {
    // One cache line of its own: written by one thread, read by all.
    clock_area.reset(new std::atomic<uint64_t>[8]());
    ctx.clock = &clock_area[0];
    pulse_started = !ctx.shutdown.load() && pthread_create(&pulse, nullptr, time_pulse_thread, nullptr) == 0;
    while (pulse_started && ctx.clock->load() == 0 && !ctx.shutdown.load()) {
    }
  }

  void* (*body)(void*) = !zero_copy ? forwarder_thread : settings.burst ? dx_burst_forwarder_thread : dx_forwarder_thread;
  bool started[2][TWINSIEVE_MAX_SEGMENTS] = {};
  for (int side = 0; side < sides; side++)
    for (size_t i = 0; i < segments; i++) {
      pthread_t t;
      // Stopped during start-up: nothing is started, the run ends as after
      // a signal (each thread also checks the flag before its first receive).
      if (ctx.shutdown.load() || pthread_create(&t, nullptr, body, dirs[side][i].get()) != 0) {
        dirs[side][i]->ended.store(true);
        continue;
      }
      started[side][i] = true;
      dirs[side][i]->thread_id = t;
    }

  // Statistics every second until a signal, or until every receive side
  // has failed (a file read to its end): then shut down as on a signal.
  int ticks = 0;
  while (!ctx.shutdown.load()) {
    usleep(10000);
    serve_signals();
    if (!ctx.shutdown.load() && every_thread_ended(sides)) {
      signals_seen = signals_seen + 1;
      ctx.shutdown.store(true);
      serve_signals();
      break;
    }
    if (++ticks == 100) {
      ticks = 0;
      if (!ctx.shutdown.load()) print_stats();
    }
  }
  serve_signals();
  for (int side = 0; side < sides; side++)
    for (size_t i = 0; i < segments; i++)
      if (started[side][i]) pthread_join(dirs[side][i]->thread_id, nullptr);
  if (pulse_started) pthread_join(pulse, nullptr);
  sleep(1);
  serve_signals();
  if (zero_copy) {
    orbix_dx_destroy_cluster(ctx.cluster);
  } else {
    for (int side = 0; side < sides; side++)
      for (size_t i = 0; i < segments; i++) close_segment(dirs[side][i].get());
  }
  int status = 0;
  for (int side = 0; side < sides; side++)
    for (size_t i = 0; i < segments; i++) {
      twinsieve_direction* d = dirs[side][i].get();
      if (!d->rx_error) continue;
      fprintf(stderr, "%s (after %ju packets)\n", twinsieve_pcap_problem(d->rx_name.c_str(), d->rx_error, false).c_str(),
              (uintmax_t)d->packets.load());
      status = 1;
    }
  free_tables();
  return status;
}
