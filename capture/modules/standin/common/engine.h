// The producer thread of a stand-in adapter: it plays the adapter's part,
// taking frames from the ports and handing each to the vendor library's
// distribution (filters, ring buffers or streams, receive memory).
//
// The thread holds `mu` while it works through one batch; whoever changes
// what the distribution reads (ring buffers or streams opened and closed,
// filters, NTPL, flows) takes `mu` too. Consumers of the receive memory
// never take it.
#ifndef STANDIN_ENGINE_H
#define STANDIN_ENGINE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port.h"

namespace standin {

class Distributor {
 public:
  virtual ~Distributor() = default;
  // One frame of port `port`. A file port's frame may wait for room: then
  // false means "no room yet, offer it again"; a live port's frame that
  // finds no room is dropped and counted by the distributor.
  virtual bool deliver(int port, const Frame &f, bool may_wait) = 0;
  // Frames the kernel lost on a live port.
  virtual void port_drops(int port, uint64_t n) = 0;
  // End of a batch: publish what was written.
  virtual void batch_end() = 0;
};

class Engine {
 public:
  Engine(std::vector<std::unique_ptr<Port>> &ports, Distributor *d)
      : ports_(ports), dist_(d), file_started_(new std::atomic<bool>[ports.size()]) {
    for (size_t i = 0; i < ports.size(); i++) file_started_[i] = false;
  }
  ~Engine() { stop(); }

  // Starts the thread once; later calls do nothing.
  void start();
  void stop();
  // A file port begins with the first receive call of a consumer it feeds.
  void start_file(int port) {
    if (!file_started_[port].load(std::memory_order_relaxed)) file_started_[port].store(true, std::memory_order_release);
  }
  // True once every file port has been read to its end.
  bool files_done() const { return files_done_.load(std::memory_order_acquire); }

  std::mutex mu;

 private:
  void run();

  std::vector<std::unique_ptr<Port>> &ports_;
  Distributor *dist_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  std::unique_ptr<std::atomic<bool>[]> file_started_;
  std::atomic<bool> files_done_{false};
  int wake_ = -1;
};

// Environment helpers shared by the stand-ins.
// "a,b;c" -> {{a, b}, {c}}; empty groups are kept.
std::vector<std::vector<std::string>> split_groups(const char *text);
// A decimal variable, or the default when unset or not a number.
long env_number(const char *name, long dflt);

}  // namespace standin

#endif
