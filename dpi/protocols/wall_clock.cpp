// The wall clock the dissectors compare packet time stamps with. A test pins
// it so that "now", "last century" and "next year" stay what they say.
#include <atomic>
#include <ctime>

#include "netservices.h"

namespace {
std::atomic<uint64_t> pinned{0};
}

uint64_t lumo_time_now() {
  const uint64_t t = pinned.load(std::memory_order_relaxed);
  return t ? t : static_cast<uint64_t>(time(nullptr));
}

void lumo_time_now_set(uint64_t seconds) { pinned.store(seconds, std::memory_order_relaxed); }
