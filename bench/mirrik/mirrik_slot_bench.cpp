// One slot merged again and again by the same process, as a long-running
// mirrik merges one slot after another: the first round pays for the first
// touch of the output buffer, the later ones show the steady state. The
// filter comes from the Redis on 127.0.0.1:6379 (the keys are the caller's);
// OUT is emptied before each round. Prints one line per round.
//
//   mirrik_slot_bench OUT SLOT ROUNDS TIMELINE...
#include "mirrik.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <sys/resource.h>

namespace {

double cpu_seconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s OUT SLOT ROUNDS TIMELINE...\n", argv[0]);
    return 1;
  }
  g_cfg = mirrik_config();
  const std::string out = absolute_path(argv[1]);
  const int64_t slot = std::atoll(argv[2]);
  const int rounds = std::atoi(argv[3]);
  for (int i = 4; i < argc; i++) g_cfg.timelines.push_back(absolute_path(argv[i]));
  trace_log_set_level(1);
  pkz_set_log_level(1);
  storage_list_init(&g_usage);
  g_cfg.out_dir = g_cfg.out_timeline = out;
  auto t0 = std::chrono::steady_clock::now();
  if (alloc_dump_buffer() != 0 || reload_filters() != 0) return 1;
  std::printf("start-up (buffer, filter): %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  for (int r = 0; r < rounds; r++) {
    std::filesystem::remove_all(out);
    init_storage();
    g_slot = slot_counters();
    t0 = std::chrono::steady_clock::now();
    const double cpu0 = cpu_seconds();
    const uint64_t begin = uint64_t(slot) * 1000000000ull;
    process_time_slot(begin, begin + uint64_t(kSlotSeconds) * 1000000000ull - 1);
    close_dump_file();
    std::printf("round %d: %.3f s (CPU %.3f s), %ju packets, %ju bytes\n", r,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                cpu_seconds() - cpu0, uintmax_t(g_slot.packets), uintmax_t(g_slot.bytes));
    std::fflush(stdout);
  }
  free_dump_buffer();
  release_filters();
  return 0;
}
