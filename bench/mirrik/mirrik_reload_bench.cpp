// KEYS and filter rebuild against the Redis on 127.0.0.1:6379 (the keys are
// the caller's): median over a few rounds of the bare KEYS command of both
// patterns and of a whole reload_filters(). Prints one line.
//
//   mirrik_reload_bench [rounds] [instance]
#include "mirrik.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  g_cfg = mirrik_config();
  if (argc > 2) g_cfg.instance = argv[2];
  trace_log_set_level(0);
  const std::string base = g_cfg.instance.empty() ? "stovik." : "stovik." + g_cfg.instance + ".";
  redisContext *c = redisConnect("127.0.0.1", 6379);
  if (!c || c->err) {
    std::fprintf(stderr, "no Redis on 127.0.0.1:6379\n");
    return 1;
  }
  std::vector<double> keys, reload;
  size_t n = 0;
  for (int i = 0; i < rounds; i++) {
    double t0 = now();
    for (const char *kind : {"filter.host.", "filter.tuple."}) {
      auto *r = static_cast<redisReply *>(redisCommand(c, "KEYS %s", keys_pattern(base + kind).c_str()));
      if (!r) return 1;
      n += r->type == REDIS_REPLY_ARRAY ? r->elements : 0;
      freeReplyObject(r);
    }
    keys.push_back(now() - t0);
    t0 = now();
    if (reload_filters() != 0) return 1;
    reload.push_back(now() - t0);
  }
  const filter_counts fc = last_filter_counts();
  std::printf("keys %zu (hosts %ju, tuples %ju, skipped %ju): KEYS %.3f s, rebuild %.3f s (median of %d)\n",
              n / size_t(rounds), uintmax_t(fc.hosts), uintmax_t(fc.tuples), uintmax_t(fc.skipped),
              median(keys), median(reload), rounds);
  release_filters();
  redisFree(c);
  return 0;
}
