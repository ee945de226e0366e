/* Fixture of the capture buffer and capture loop tests: a configured
 * instance with a few small capture buffers, and a stand-in writer thread
 * that takes the handed-over buffers in ring order, keeps their bytes and
 * frees them. */
#ifndef STOVIK_CAPTURE_HARNESS_H
#define STOVIK_CAPTURE_HARNESS_H

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture_buffer.h"
#include "harness.h"

/* One handed-over file: its bytes and its packet count. */
struct TakenFile {
  std::string bytes;
  uint64_t packets;
};

/* Records of a pcap image (global header skipped), each as its bytes. */
inline std::vector<std::string> split_records(const std::string &image) {
  std::vector<std::string> out;
  size_t off = 24;
  while (off + 16 <= image.size()) {
    uint32_t caplen;
    memcpy(&caplen, image.data() + off + 8, 4);
    if (off + 16 + caplen > image.size()) break;
    out.push_back(image.substr(off, 16 + caplen));
    off += 16 + caplen;
  }
  return out;
}

inline std::string record(uint32_t sec, uint32_t frac, const std::string &bytes, uint32_t wire = 0) {
  uint32_t h[4] = {sec, frac, static_cast<uint32_t>(bytes.size()), wire ? wire : static_cast<uint32_t>(bytes.size())};
  return std::string(reinterpret_cast<const char *>(h), 16) + bytes;
}

/* A plain Ethernet/IPv4/UDP frame of len bytes (len >= 42). */
inline std::string udp_frame(uint32_t len, uint8_t fill = 0x5a) {
  std::string f(len, static_cast<char>(fill));
  const uint8_t head[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x08, 0x00, 0x45, 0, static_cast<uint8_t>((len - 14) >> 8),
                          static_cast<uint8_t>(len - 14), 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2,
                          0x04, 0x00, 0x08, 0x00, static_cast<uint8_t>((len - 34) >> 8), static_cast<uint8_t>(len - 34), 0, 0};
  memcpy(&f[0], head, sizeof(head));
  return f;
}

inline std::string pcap_file(const std::vector<std::string> &records, uint32_t snaplen = 65535, bool nano = false) {
  uint32_t h[6] = {nano ? 0xa1b23c4du : 0xa1b2c3d4u, 0x00040002u, 0, 0, snaplen, 1};
  std::string out(reinterpret_cast<const char *>(h), 24);
  for (const auto &r : records) out += r;
  return out;
}

class CaptureTest : public RecorderTest {
 protected:
  static constexpr size_t kGuard = 4096;

  /* Configures with the words given (plus a dump directory), then makes
   * `buffers` capture buffers of the derived length. */
  /* Starts the next case of a table afresh: default settings, no files. */
  void reset_case() {
    settings_release();
    settings_reset();
    files_.clear();
  }

  void setup(std::vector<std::string> words, uint32_t buffers = 4) {
    words.insert(words.begin(), "-o" + dir_);
    words.push_back("--dont-change-user");
    ASSERT_EQ(configure(words), -1);
    inst = instances[0];
    check_file_settings();
    settings.num_buffers = buffers;
    build_pcap_header();
    refresh_process_clock();
    resize_buffers(settings.buffer_len);
  }

  /* Gives every buffer `len` bytes of data area followed by a guard area. */
  void resize_buffers(uint64_t len) {
    settings.buffer_len = len;
    memory_.assign(settings.num_buffers, std::string());
    for (uint32_t k = 0; k < settings.num_buffers; k++) {
      memory_[k].assign(len + kGuard, '\xaa');
      inst->buffers[k].data = reinterpret_cast<uint8_t *>(&memory_[k][0]);
    }
    inst->current_buffer_index = 0;
    start_buffer(inst);
  }

  bool guards_intact() const {
    for (const auto &m : memory_)
      if (m.find_first_not_of('\xaa', settings.buffer_len) != std::string::npos) return false;
    return true;
  }

  void start_writer() {
    stop_writer_ = false;
    writer_ = std::thread([this] {
      uint32_t pos = 0;
      while (true) {
        capture_buffer &b = inst->buffers[pos];
        if (b.state.load(std::memory_order_acquire) == BUFFER_READY) {
          files_.push_back({std::string(reinterpret_cast<char *>(b.data), b.dump_len), b.dump_packets});
          b.dump_len = b.dump_packets = 0;
          b.last_record_offset = 0;
          b.state.store(BUFFER_FREE, std::memory_order_release);
          pos = (pos + 1) % settings.num_buffers;
          continue;
        }
        if (stop_writer_.load()) break;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    });
  }

  /* Hands the partial buffer over and waits until the writer took all. */
  void finish() {
    hand_over_last_buffer(inst);
    stop_writer_ = true;
    if (writer_.joinable()) writer_.join();
  }

  void TearDown() override {
    stop_writer_ = true;
    if (writer_.joinable()) writer_.join();
    RecorderTest::TearDown();
  }

  void packet(uint32_t sec, const std::string &bytes, uint32_t device = 0, uint8_t slicing = 0, uint32_t frac = 0) {
    reader_pkthdr h = {sec, frac, static_cast<uint32_t>(bytes.size()), static_cast<uint32_t>(bytes.size()), 0};
    process_packet(inst, device, &h, reinterpret_cast<const uint8_t *>(bytes.data()), slicing, reader_extension{0, 0});
  }

  std::vector<std::string> all_records() const {
    std::vector<std::string> out;
    for (const auto &f : files_) {
      auto r = split_records(f.bytes);
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  }

  capture_instance *inst = nullptr;
  std::vector<std::string> memory_;
  std::vector<TakenFile> files_;
  std::thread writer_;
  std::atomic<bool> stop_writer_{false};
};

#endif
