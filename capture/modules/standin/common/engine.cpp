/*
 * The producer thread's life and loop, plus two environment helpers. start makes the wake eventfd
 * and launches run; stop raises stop_, pokes the eventfd so a sleeping poll returns at once, then
 * joins. Each round run polls the live ports, and under mu it drains every live port, feeds
 * started file ports in batches, now and then passes on kernel losses, and ends with batch_end.
 * File frames wait for room instead of being dropped, and files_done reports when every file port
 * has reached its end.
 */
#include "engine.h"

#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace standin {
namespace {

constexpr unsigned kBlocksPerBatch = 8;
constexpr unsigned kFileFramesPerBatch = 2048;
constexpr int kIdlePollMs = 20;
// An adapter moves frames without competing with processes for a core;
// where this process may, its producer comes close to that, so that a busy
// machine does not starve it (the default module's copy threads do the same).
constexpr int kProducerNice = -10;

}  // namespace

void Engine::start() {
  if (running_.exchange(true)) return;
  // If eventfd fails, wake_ stays -1. poll ignores a negative descriptor, so stop falls back on
  // the 20 ms poll timeout to be noticed.
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { run(); });
}

void Engine::stop() {
  if (!running_.load()) return;
  stop_.store(true, std::memory_order_release);
  if (wake_ >= 0) {
    uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) { /* the thread wakes by its timeout */ }
  }
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) close(wake_);
  wake_ = -1;
  running_.store(false);
  // Clearing both flags lets a stopped engine be started again.
  stop_.store(false);
}

void Engine::run() {
  pthread_setname_np(pthread_self(), "standin-adapter");
  if (setpriority(PRIO_PROCESS, (id_t)gettid(), kProducerNice) != 0) { /* not permitted */ }
  std::vector<struct pollfd> fds;
  fds.push_back({wake_, POLLIN, 0});
  std::vector<int> live;
  bool any_file = false;
  for (size_t i = 0; i < ports_.size(); i++) {
    if (ports_[i]->is_file()) {
      any_file = true;
    } else {
      fds.push_back({ports_[i]->fd(), POLLIN, 0});
      live.push_back((int)i);
    }
  }
  if (!any_file) files_done_.store(true);
  std::vector<bool> file_ended(ports_.size(), false);
  unsigned rounds = 0;
  while (!stop_.load(std::memory_order_acquire)) {
    bool files = false;
    // A file port that has started and not ended makes the poll timeout 0, so files are read back
    // to back. With no such port the thread sleeps up to kIdlePollMs waiting on live ports.
    if (any_file && !files_done_.load())
      for (size_t i = 0; i < ports_.size() && !files; i++)
        files = ports_[i]->is_file() && !file_ended[i] && file_started_[i].load(std::memory_order_acquire);
    int n = poll(fds.data(), fds.size(), files ? 0 : kIdlePollMs);
    if (n < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      if (read(wake_, &v, sizeof v) < 0) { /* nothing pending */ }
    }
    bool stalled = false;
    {
      std::lock_guard<std::mutex> g(mu);
      for (int i : live) {
        Port &p = *ports_[i];
        p.drain([&](const Frame &f) { dist_->deliver(i, f, false); }, kBlocksPerBatch);
      }
      if (files) {
        bool all_ended = true;
        for (size_t i = 0; i < ports_.size(); i++) {
          Port &p = *ports_[i];
          if (!p.is_file() || file_ended[i]) continue;
          if (!file_started_[i].load(std::memory_order_acquire)) {
            all_ended = false;
            continue;
          }
          Frame f;
          unsigned k = 0;
          // A frame is only peeked until the distributor accepts it. A refusal leaves it in place
          // to be offered again next round, after the 50 µs pause that stalled triggers.
          for (; k < kFileFramesPerBatch; k++) {
            if (!p.file_peek(&f)) {
              file_ended[i] = true;
              break;
            }
            if (!dist_->deliver((int)i, f, true)) {
              stalled = true;
              break;
            }
            p.file_take();
          }
          if (!file_ended[i]) all_ended = false;
        }
        // A file port that has not started keeps all_ended false, so files_done waits for every
        // file port.
        if (all_ended) files_done_.store(true, std::memory_order_release);
      }
      // The kernel's loss counters, a few times a second.
      if (++rounds % 16 == 0)
        for (int i : live)
          if (uint64_t d = ports_[i]->take_kernel_drops()) dist_->port_drops(i, d);
      dist_->batch_end();
    }
    if (stalled) usleep(50);
  }
}

// Empty items are dropped, but separators still open groups. For example "a,,b;" gives {{a, b},
// {}}.
std::vector<std::vector<std::string>> split_groups(const char *text) {
  std::vector<std::vector<std::string>> out;
  if (!text) return out;
  out.emplace_back();
  std::string cur;
  for (const char *p = text;; p++) {
    if (*p == ',' || *p == ';' || *p == 0) {
      if (!cur.empty()) out.back().push_back(cur);
      cur.clear();
      if (*p == ';') out.emplace_back();
      if (*p == 0) break;
    } else {
      cur += *p;
    }
  }
  return out;
}

long env_number(const char *name, long dflt) {
  const char *v = getenv(name);
  if (!v || !*v) return dflt;
  char *end = nullptr;
  long n = strtol(v, &end, 10);
  // Trailing text such as "12x" falls back to the default.
  return *end ? dflt : n;
}

}  // namespace standin
