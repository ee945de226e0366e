// The ring API's own answers: empty slots and NULL rings, open flags and
// limits, the receive and send checks, and the faults it must not repeat
// (kernel calls on descriptor 0, exiting the process, narrow MTU).
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "orbix.h"

namespace {

// A pcap file of `n` Ethernet frames of 60 + i bytes, bytes = frame number.
std::string write_pcap(const char *tag, int n) {
  std::string path = std::string("/tmp/orbix_api_") + tag + "_" + std::to_string(getpid()) + ".pcap";
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t *d = pcap_dump_open(dead, path.c_str());
  for (int i = 0; i < n; i++) {
    std::vector<u_char> frame(60 + i, (u_char)i);
    struct pcap_pkthdr h = {};
    h.ts.tv_sec = 1700000000 + i;
    h.caplen = h.len = (bpf_u_int32)frame.size();
    pcap_dump((u_char *)d, &h, frame.data());
  }
  pcap_dump_close(d);
  pcap_close(dead);
  return path;
}

TEST(RingApi, NullRingGetsEachDispatchersFixedAnswer) {
  uint32_t v = 0;
  EXPECT_EQ(orbix_version(nullptr, &v), 0);
  EXPECT_EQ(v, 0x00090500u);
  EXPECT_EQ(orbix_send(nullptr, "x", 100000, 0), -7);  // the ring is checked before the length
  EXPECT_EQ(orbix_recv(nullptr, nullptr, 0, nullptr, 0), -7);
  EXPECT_EQ(orbix_stats(nullptr, nullptr), -7);
  EXPECT_EQ(orbix_get_num_rx_channels(nullptr), 1);
  EXPECT_EQ(orbix_get_selectable_fd(nullptr), -1);
  EXPECT_EQ(orbix_get_num_queued_pkts(nullptr), 0u);
  EXPECT_EQ(orbix_set_sampling_rate(nullptr, 10), 0);
  EXPECT_EQ(orbix_get_stats_file_name(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(orbix_get_interface_speed(nullptr), 0u);
  EXPECT_EQ(orbix_call_last_op(nullptr, 0, 0, 0, 0, 0), 1);
  EXPECT_EQ(orbix_set_bpf_filter(nullptr, "tcp"), -1);
  EXPECT_EQ(orbix_set_filtering_mode(nullptr, 1), -1);
  EXPECT_EQ(orbix_set_bound_dev_name(nullptr, "x"), -2);
  EXPECT_EQ(orbix_unsupported_request(0), -1);
  EXPECT_EQ(orbix_unsupported_request(5), -2);
  errno = 0;
  EXPECT_EQ(orbix_open(nullptr, 100, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(RingApi, ModuleNames) {
  EXPECT_EQ(orbix_is_module_name("pcap"), 1);
  EXPECT_EQ(orbix_is_module_name("timeline"), 1);
  EXPECT_EQ(orbix_is_module_name("pcap:"), 0);
  EXPECT_EQ(orbix_is_module_name("eth0"), 0);
}

TEST(RingApi, PcapRingWithoutKernelSocket) {
  std::string file = write_pcap("nosock", 3);
  orbix_ring *r = orbix_open(("pcap:" + file).c_str(), 70000, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->fd, -1);                   // no socket, so no option 139 or MTU request went anywhere
  EXPECT_EQ(r->mtu, 9000u);               // MTU unknown
  EXPECT_EQ(orbix_get_caplen(r), 65600u);  // 70000 clamped
  EXPECT_STREQ(r->device_name, file.c_str());
  EXPECT_EQ(orbix_set_bound_dev_name(r, "x"), -7);
  EXPECT_EQ(orbix_get_link_status(r), 1);
  int link = -1, recording = -1, swapped = -1;
  ASSERT_EQ(orbix_pcap_source(r, &link, &recording, &swapped), 0);  // from the ring's own handle
  EXPECT_EQ(link, DLT_EN10MB);
  EXPECT_EQ(recording, 1);
  EXPECT_EQ(swapped, 0);
  EXPECT_EQ(orbix_pcap_source(nullptr, &link, &recording, &swapped), -1);

  u_char *p = nullptr;
  orbix_pkthdr h;
  EXPECT_EQ(orbix_recv(r, &p, 0, &h, 0), -12);  // not enabled
  orbix_stat st = {1, 2, 3};
  EXPECT_EQ(orbix_stats(r, &st), 0);
  EXPECT_EQ(st.recv + st.drop + st.extra, 0u);
  EXPECT_EQ(orbix_get_num_rx_channels(r), 1);
  EXPECT_EQ(orbix_set_socket_mode(r, ORBIX_SEND_ONLY), -1);
  EXPECT_EQ(orbix_set_socket_mode(r, ORBIX_RECV_ONLY), 0);
  ASSERT_EQ(orbix_enable_ring(r), 0);
  EXPECT_EQ(orbix_enable_ring(r), 0);
  EXPECT_EQ(orbix_set_socket_mode(r, ORBIX_RECV_ONLY), -1);  // not while enabled
  EXPECT_EQ(orbix_send(r, "abc", 3, 0), -7);                 // receive only
  EXPECT_EQ(orbix_set_device_clock(r, nullptr), -7);
  orbix_card_settings cs;
  ASSERT_EQ(orbix_get_card_settings(r, &cs), 0);
  EXPECT_EQ(cs.max_packet_size, 9018u);

  ASSERT_EQ(orbix_recv(r, &p, 0, &h, 0), 1);
  EXPECT_EQ(h.caplen, 60u);
  EXPECT_EQ(h.ts.tv_sec, 1700000000u);
  u_char small[10];
  p = small;
  ASSERT_EQ(orbix_recv(r, &p, sizeof small, &h, 0), 1);  // copied, cut to the buffer
  EXPECT_EQ(h.caplen, 61u);
  EXPECT_EQ(small[9], 1);
  ASSERT_EQ(orbix_recv(r, &p, 0, &h, 0), 1);
  EXPECT_EQ(orbix_recv(r, &p, 0, &h, 0), -2);  // end of file
  orbix_close(r);
  unlink(file.c_str());
}

// A FIFO is read once, by the ring: the unit of its times comes from the
// magic as the ring read it (a microsecond capture sets no nanosecond time,
// as from a file), and a break ends a pause of its writer.
TEST(RingApi, PipeRingKeepsItsCapturesUnitAndEndsAtABreak) {
  const std::string fifo = "/tmp/orbix_api_fifo_" + std::to_string(getpid());
  for (uint32_t magic : {0xa1b2c3d4u, 0xa1b23c4du}) {
    SCOPED_TRACE(magic);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int writer = -1;
    std::thread opener([&] {
      writer = open(fifo.c_str(), O_WRONLY);
      const uint32_t head[6] = {magic, 0x00040002u, 0, 0, 65535, DLT_EN10MB};
      if (writer >= 0 && write(writer, head, sizeof head) != (ssize_t)sizeof head) close(writer), writer = -1;
    });
    orbix_ring *r = orbix_open(("pcap:" + fifo).c_str(), 65535, 0);
    opener.join();
    ASSERT_NE(r, nullptr);
    ASSERT_GE(writer, 0);
    int link = -1, recording = -1, swapped = -1;
    ASSERT_EQ(orbix_pcap_source(r, &link, &recording, &swapped), 0);
    EXPECT_EQ(recording, 1);
    EXPECT_EQ(link, DLT_EN10MB);
    ASSERT_EQ(orbix_enable_ring(r), 0);
    uint32_t rec[4 + 15] = {1700000000u, 7u, 60u, 60u};
    ASSERT_EQ(write(writer, rec, sizeof rec), (ssize_t)sizeof rec);
    u_char *p = nullptr;
    orbix_pkthdr h;
    ASSERT_EQ(orbix_recv(r, &p, 0, &h, 0), 1);
    EXPECT_EQ(h.ts.tv_sec, 1700000000u);
    EXPECT_EQ(h.extended_hdr.timestamp_ns, magic == 0xa1b23c4du ? 1700000000000000007ull : 0ull);
    // The writer pauses: a receive asked to wait waits until the break.
    std::thread breaker([&] {
      usleep(300 * 1000);
      orbix_breakloop(r);
    });
    EXPECT_EQ(orbix_recv(r, &p, 0, &h, 1), 0);
    breaker.join();
    orbix_close(r);
    close(writer);
    unlink(fifo.c_str());
  }
}

// Bytes of a capture in one of the formats a pipe may carry: its header,
// and records of a 60-byte frame whose bytes are the record's number.
struct PipeFormat {
  const char *name;
  bool big_endian, ng;

  void put32(std::string &out, uint32_t v) const {
    if (big_endian) v = __builtin_bswap32(v);
    out.append((const char *)&v, 4);
  }
  void put16(std::string &out, uint16_t v) const {
    if (big_endian) v = __builtin_bswap16(v);
    out.append((const char *)&v, 2);
  }
  std::string header() const {
    std::string out;
    if (!ng) {
      put32(out, 0xa1b2c3d4u);
      put16(out, 2);
      put16(out, 4);
      for (uint32_t v : {0u, 0u, 65535u, (uint32_t)DLT_EN10MB}) put32(out, v);
      return out;
    }
    for (uint32_t v : {0x0a0d0d0au, 28u, 0x1a2b3c4du}) put32(out, v);  // section header block
    put16(out, 1);
    put16(out, 0);
    for (uint32_t v : {0xffffffffu, 0xffffffffu, 28u}) put32(out, v);
    put32(out, 1);  // interface description block
    put32(out, 20);
    put16(out, DLT_EN10MB);
    put16(out, 0);
    for (uint32_t v : {65535u, 20u}) put32(out, v);
    return out;
  }
  std::string record(uint8_t n) const {
    std::string out;
    if (!ng) {
      for (uint32_t v : {1700000000u + n, 0u, 60u, 60u}) put32(out, v);
      return out + std::string(60, (char)n);
    }
    for (uint32_t v : {6u, 92u, 0u, 0u, 1000000u * n, 60u, 60u}) put32(out, v);  // enhanced packet block
    out += std::string(60, (char)n);
    put32(out, 92);
    return out;
  }
};

// A pipe's receive hands out a record only once the whole of it has come,
// and never waits for the rest: a writer that pauses inside a record holds
// up nobody. Its end at a record's end is the input's end (-2), inside one
// damage (-1, ENODATA). A watchdog breaks a receive that would wait, so that
// a fault fails here instead of hanging.
TEST(RingApi, PipeRingHandsOutWholeRecordsWithoutWaiting) {
  const std::string fifo = "/tmp/orbix_api_fifo_whole_" + std::to_string(getpid());
  for (const PipeFormat &f : {PipeFormat{"pcap", false, false}, PipeFormat{"pcap, other byte order", true, false},
                              PipeFormat{"pcapng", false, true}}) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int writer = -1;
    std::thread opener([&] {
      writer = open(fifo.c_str(), O_WRONLY);
      const std::string head = f.header();
      if (writer >= 0 && write(writer, head.data(), head.size()) != (ssize_t)head.size()) close(writer), writer = -1;
    });
    orbix_ring *r = orbix_open(("pcap:" + fifo).c_str(), 65535, 0);
    opener.join();
    ASSERT_NE(r, nullptr);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(orbix_enable_ring(r), 0);
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 1000 && !done; i++) usleep(10 * 1000);
      if (!done) orbix_breakloop(r);
    });
    auto send = [&](const std::string &bytes) {
      ASSERT_EQ(write(writer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    };
    u_char *p = nullptr;
    orbix_pkthdr h;
    const std::string one = f.record(1), two = f.record(2);
    send(one.substr(0, 20));
    EXPECT_EQ(orbix_recv(r, &p, 0, &h, 0), 0);  // a part of a record: nothing yet
    send(one.substr(20) + two.substr(0, 7));
    ASSERT_EQ(orbix_recv(r, &p, 0, &h, 0), 1);
    EXPECT_EQ(h.caplen, 60u);
    EXPECT_EQ(p[59], 1);
    EXPECT_EQ(orbix_recv(r, &p, 0, &h, 0), 0);
    send(two.substr(7));
    ASSERT_EQ(orbix_recv(r, &p, 0, &h, 0), 1);
    EXPECT_EQ(p[0], 2);
    send(f.record(3));
    close(writer);
    ASSERT_EQ(orbix_recv(r, &p, 0, &h, 0), 1);  // what the writer left before it went
    EXPECT_EQ(p[0], 3);
    EXPECT_EQ(orbix_recv(r, &p, 0, &h, 0), -2);  // its end, at a record's end
    EXPECT_EQ(orbix_recv(r, &p, 0, &h, 0), -2);
    done = true;
    watchdog.join();
    orbix_close(r);
    unlink(fifo.c_str());
  }
}

// A writer gone inside a record leaves damage; what came whole before it
// is handed out first.
TEST(RingApi, PipeRingEndingInsideARecordIsDamage) {
  const std::string fifo = "/tmp/orbix_api_fifo_cut_" + std::to_string(getpid());
  const PipeFormat f{"pcap", false, false};
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    const int fd = open(fifo.c_str(), O_WRONLY);
    const std::string bytes = f.header() + f.record(1) + f.record(2).substr(0, 30);
    if (fd >= 0 && write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) ADD_FAILURE() << "short write";
    if (fd >= 0) close(fd);
  });
  orbix_ring *r = orbix_open(("pcap:" + fifo).c_str(), 65535, 0);
  writer.join();
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orbix_enable_ring(r), 0);
  u_char *p = nullptr;
  orbix_pkthdr h;
  ASSERT_EQ(orbix_recv(r, &p, 0, &h, 0), 1);
  EXPECT_EQ(p[0], 1);
  errno = 0;
  EXPECT_EQ(orbix_recv(r, &p, 0, &h, 0), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(orbix_recv(r, &p, 0, &h, 0), -1);  // not read again
  orbix_close(r);
  unlink(fifo.c_str());
}

TEST(RingApi, LibraryBpfAndSoftwareFilterOnPcapRing) {
  std::string file = write_pcap("bpf", 20);
  // Frame i is 60 + i bytes: "greater 70" keeps frames 10..19.
  for (uint32_t flags : {0u, (uint32_t)ORBIX_FLAG_USERSPACE_BPF}) {
    SCOPED_TRACE(flags);
    orbix_ring *r = orbix_open(("pcap:" + file).c_str(), 65535, flags);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(orbix_set_bpf_filter(r, "greater 70"), 0);
    EXPECT_EQ(r->userspace_bpf_set, flags ? 1 : 0);
    EXPECT_EQ(orbix_set_bpf_filter(r, "((("), -2);
    ASSERT_EQ(orbix_enable_ring(r), 0);
    int n = 0, rc;
    u_char *p;
    orbix_pkthdr h;
    while ((rc = orbix_recv(r, &p, 0, &h, 0)) == 1) {
      EXPECT_GE(h.len, 70u);
      n++;
    }
    EXPECT_EQ(n, 10);
    orbix_close(r);
  }
  unlink(file.c_str());
}

TEST(RingApi, ThreadSafeRingRefusesZeroCopyReceive) {
  std::string file = write_pcap("ts", 1);
  orbix_ring *r = orbix_open(("pcap:" + file).c_str(), 1500, ORBIX_FLAG_THREAD_SAFE);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(orbix_enable_ring(r), 0);
  u_char *p = nullptr;
  orbix_pkthdr h;
  EXPECT_EQ(orbix_recv(r, &p, 0, &h, 0), -2);
  u_char buf[100];
  p = buf;
  EXPECT_EQ(orbix_recv(r, &p, sizeof buf, &h, 0), 1);
  orbix_close(r);
  unlink(file.c_str());
}

TEST(RingApi, LoopDeliversEveryPacketThenReportsEndOfFile) {
  std::string file = write_pcap("loop", 5);
  orbix_ring *r = orbix_open(("pcap:" + file).c_str(), 1500, 0);
  ASSERT_NE(r, nullptr);
  int n = 0;
  auto cb = [](const orbix_pkthdr *, const u_char *, const u_char *user) { ++*(int *)user; };
  EXPECT_EQ(orbix_loop(r, cb, (u_char *)&n, 0), -2);
  EXPECT_EQ(n, 5);
  orbix_shutdown(r);
  EXPECT_EQ(orbix_loop(r, cb, (u_char *)&n, 0), -1);
  orbix_close(r);
  unlink(file.c_str());
}

TEST(RingApi, FlowTableWithL7FailsOpenWithEinvalWhileNoDpiLibraryIsBound) {
  std::string file = write_pcap("hx", 1);
  EXPECT_EQ(orbix_hx_l7_available(), 0);
  errno = 0;
  EXPECT_EQ(orbix_open(("pcap:" + file).c_str(), 1500, ORBIX_FLAG_FLOW_TABLE), nullptr);
  EXPECT_EQ(errno, EINVAL);
  setenv("ORBIX_HX_CONF", "/nonexistent/hx.conf", 1);
  errno = 0;
  EXPECT_EQ(orbix_open(("pcap:" + file).c_str(), 1500, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
  unsetenv("ORBIX_HX_CONF");
  unlink(file.c_str());
}

TEST(RingApi, FifoSchedulerFailureIsReportedNotFatal) {
  errno = 0;
  EXPECT_EQ(orbix_set_fifo_scheduler(100000), -1);  // no such priority
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(orbix_set_fifo_scheduler(1), -1);  // decided once per process
}

}  // namespace
