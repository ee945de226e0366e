// The slot loop: every 600-second slot of the inputs' timelines, once no
// recorder can add to it any more, merged in time order through the filter
// into the output files.
#include "mirrik.h"
#include "orbix.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

volatile sig_atomic_t mirrik_stop = 0;
run_totals g_run;

namespace {

// One input while a slot is merged. The current packet's pointers stay
// valid until the next call on its handle, which is only made once the
// packet has been written.
struct input_timeline {
  pkz_timeline_extraction *x = nullptr;
  const uint8_t *record = nullptr, *data = nullptr;
  uint64_t time_ns = 0;
  int caplen = 0;
  bool has_packet = false;  // explicit: a packet may be stamped 0
  bool exhausted = false;
};

input_timeline g_inputs[kMaxTimelines];

double seconds_since(const struct timeval &t0) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return double(now.tv_sec - t0.tv_sec) + double(now.tv_usec - t0.tv_usec) / 1e6;
}

void close_inputs(size_t count) {
  for (size_t i = 0; i < count; i++) {
    pkz_extract_close_timeline(g_inputs[i].x);
    g_inputs[i] = input_timeline();
  }
}

void sleep_one_second() {
  struct timespec t = {1, 0};
  nanosleep(&t, nullptr);  // a signal cuts it short, which is fine
}

}  // namespace

int64_t first_slot(int64_t now) {
  const int64_t t = now - 2 * int64_t(kSlotSeconds);
  return t - t % kSlotSeconds;
}

bool slot_due(int64_t slot, int64_t now) { return slot + 2 * int64_t(kSlotSeconds) - 1 < now; }

void process_time_slot(uint64_t begin_ns, uint64_t end_ns) {
  const size_t n = g_cfg.timelines.size();
  for (size_t i = 0; i < n; i++) g_inputs[i] = input_timeline();
  for (size_t i = 0; i < n; i++) {
    g_inputs[i].x = pkz_extract_open_timeline(g_cfg.timelines[i].c_str(), begin_ns, end_ns, nullptr,
                                              nullptr, 0, current_filter());
    if (!g_inputs[i].x) {
      MLOG(0, "Unable to open timeline %s: %s", g_cfg.timelines[i].c_str(), std::strerror(errno));
      g_slot.unreadable_inputs++;
      close_inputs(i);
      return;
    }
  }
  for (;;) {
    int chosen = -1;
    for (size_t i = 0; i < n; i++) {
      input_timeline &in = g_inputs[i];
      if (!in.exhausted && !in.has_packet) {
        in.caplen = pkz_extract_timeline_next(in.x, &in.record, &in.data, &in.time_ns);
        if (in.caplen <= 0)
          in.exhausted = true;
        else
          in.has_packet = true;
      }
      // Only a strictly earlier packet replaces the choice: on equal
      // times the input named first goes first.
      if (in.has_packet && (chosen < 0 || in.time_ns < g_inputs[chosen].time_ns)) chosen = int(i);
    }
    if (chosen < 0) break;
    input_timeline &in = g_inputs[chosen];
    mirrik_dump_packet(in.record, in.data, uint32_t(in.caplen), pkz_extract_timeline_header(in.x));
    in.has_packet = false;
  }
  // An input file passed over or cut short leaves the slot short: said
  // loudly, never as an ordinary smaller slot.
  for (size_t i = 0; i < n; i++) {
    const char *first = nullptr;
    const int damaged = pkz_extract_timeline_damage(g_inputs[i].x, &first);
    if (damaged == 0) continue;
    g_slot.damaged_files += uint32_t(damaged);
    MLOG(0, "%d file(s) of timeline %s could not be read whole, the first %s", damaged,
         g_cfg.timelines[i].c_str(), first);
  }
  close_inputs(n);
}

std::string stats_text() {
  std::string s;
  char line[PATH_MAX + 64];
  if (g_usage.oldest_epoch) {
    std::snprintf(line, sizeof line, "FirstDumpedEpoch:  %ld\n", long(g_usage.oldest_epoch));
    s += line;
  }
  const int64_t last = g_last_written_sec ? g_last_written_sec : g_usage.newest_epoch;
  if (last) {
    std::snprintf(line, sizeof line, "LastDumpedEpoch:   %ld\n", long(last));
    s += line;
  }
  if (g_disk_limit) {
    std::snprintf(line, sizeof line, "BytesOnDisk:       %lu\n", static_cast<unsigned long>(g_usage.total_bytes));
    s += line;
  }
  s += "TimelinePath:      " + g_cfg.out_timeline + "\n";
  return s;
}

void run_slot_loop(orbix_ring *stats_ring) {
  int64_t slot = first_slot(time(nullptr));
  while (!mirrik_stop) {
    if (!slot_due(slot, time(nullptr))) {
      sleep_one_second();
      continue;
    }
    MLOG(3, "Reloading filters...");
    if (reload_filters() != 0) {
      sleep_one_second();
      continue;
    }
    MLOG(3, "Checking disk space...");
    if (g_disk_limit) check_disk_space();

    MLOG(4, "Processing slot %d - %d", int(slot), int(slot + kSlotSeconds));
    g_slot = slot_counters();
    struct timeval started;
    gettimeofday(&started, nullptr);
    // The slot's last nanosecond is the next slot's start minus one: a
    // packet stamped exactly on the boundary belongs to the next slot only.
    const uint64_t begin = uint64_t(slot) * 1000000000ull;
    process_time_slot(begin, begin + uint64_t(kSlotSeconds) * 1000000000ull - 1);
    close_dump_file();
    MLOG(3, "%ju packets (%ju bytes) matched the filter for slot [%d, %d] in %.3f sec",
         uintmax_t(g_slot.packets), uintmax_t(g_slot.bytes), int(slot), int(slot + kSlotSeconds),
         seconds_since(started));
    if (g_slot.unreadable_inputs)
      MLOG(0, "Slot [%d, %d] is not merged: %u input timeline(s) could not be read", int(slot),
           int(slot + kSlotSeconds), unsigned(g_slot.unreadable_inputs));
    if (g_slot.damaged_files)
      MLOG(0, "Slot [%d, %d] is incomplete: %u input file(s) could not be read whole", int(slot),
           int(slot + kSlotSeconds), unsigned(g_slot.damaged_files));
    if (g_slot.lost_packets)
      MLOG(0, "%ju packets of slot [%d, %d] could not be written", uintmax_t(g_slot.lost_packets),
           int(slot), int(slot + kSlotSeconds));
    if (g_slot.unreadable_inputs || g_slot.damaged_files) {
      // Named at the end; a run that skipped input never ends as a success.
      if (g_run.failed_slots++ < kNamedFailedSlots) {
        char name[48];
        std::snprintf(name, sizeof name, "%s[%d, %d]", g_run.failed_names.empty() ? "" : " ", int(slot),
                      int(slot + kSlotSeconds));
        g_run.failed_names += name;
      }
    } else {
      g_run.slots++;
    }
    g_run.packets += g_slot.packets;
    g_run.bytes += g_slot.bytes;
    g_run.lost_packets += g_slot.lost_packets;
    if (stats_ring) orbix_set_application_stats(stats_ring, stats_text().c_str());
    slot += kSlotSeconds;
  }
}
