// Transmission statistics: totals on SIGHUP and at the end, and the
// statistics text each egress ring publishes.
#include "replik.h"

#include <csignal>
#include <cstdio>

namespace replik {

// Formats days:hours:minutes:seconds:milliseconds; for example, 90061001 ms gives 1:01:01:01:001.
std::string format_duration(uint64_t ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%u:%02u:%02u:%02u:%03u", unsigned(ms / 86400000), unsigned(ms / 3600000 % 24),
                unsigned(ms / 60000 % 60), unsigned(ms / 1000 % 60), unsigned(ms % 1000));
  return buf;
}

void replik_print_stats(int signal_number) {
  run_state &r = g_run;
  const uint64_t start = r.start_ns.load(std::memory_order_acquire);
  const uint64_t now = realtime_ns();
  // Zero before the start time is set, or if the clock reads earlier than that start.
  const uint64_t ms = start && now > start ? (now - start) / 1000000 : 0;
  const std::string duration = format_duration(ms);
  const uint64_t pkts = r.sent_pkts.load(std::memory_order_relaxed);
  // Each frame also takes 24 bytes on the wire: preamble, start delimiter,
  // CRC and the inter-frame gap.
  const uint64_t bytes = r.sent_bytes.load(std::memory_order_relaxed) + 24 * pkts;
  const uint64_t failed = r.failed_pkts.load(std::memory_order_relaxed);

  // Signal number 0, SIGHUP or a log level of 5 or more prints the totals and returns without
  // updating the rings' text.
  if (signal_number == SIGHUP || signal_number == 0 || trace_log_get_level() >= 5) {
    if (start) {
      RLOG(2, "[%s] Total stats: %lu pkts sent\n", "ORBIX", (unsigned long)pkts);
      if (failed) RLOG(1, "[%s] Total stats: %lu pkts not sent\n", "ORBIX", (unsigned long)failed);
    }
    if (pkts) {
      RLOG(2, "Transmission Duration: %s", duration.c_str());
      // Divides by 1 instead of 0 for runs under a millisecond; bits per millisecond divided by
      // 1e6 is Gbit/s, so 1e9 bytes in 1000 ms gives 8.00 Gbit.
      const double div = ms ? double(ms) : 1.0;
      RLOG(2, "Average TX Throughput: %.2f Gbit / %.2f Mpps", double(bytes) * 8 / (div * 1e6),
           double(pkts) / (div * 1000));
    }
    return;
  }
  // Once the run is stopping, the rings' statistics text is left as it was.
  if (r.stop.load(std::memory_order_acquire)) return;
  char text[512];
  // snprintf cuts the text at 512 bytes if the numbers make it longer.
  std::snprintf(text, sizeof text,
                "Duration:         %s\nSentPackets:      %lu\nSentBytes:        %lu\nReadBytes:        %lu\n"
                "BufferEmptyLoops: %lu\n",
                duration.c_str(), (unsigned long)pkts, (unsigned long)bytes,
                (unsigned long)r.read_bytes.load(std::memory_order_relaxed),
                (unsigned long)r.empty_loops.load(std::memory_order_relaxed));
  // Every egress ring gets the same text.
  for (uint32_t i = 0; i < r.num_rings; i++) orbix_set_application_stats(r.rings[i], text);
}

}  // namespace replik
