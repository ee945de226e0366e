/* Capture buffers filled by the test itself, and the indexer and writer
 * threads run over them as the recorder runs them, without a reader. */
#ifndef STOVIK_WRITER_FIXTURE_H
#define STOVIK_WRITER_FIXTURE_H

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "harness.h"
#include "writer.h"

/* One synthetic packet: Ethernet, IPv4, UDP, payload of `len - 42` bytes. */
inline std::vector<uint8_t> udp_frame(uint32_t len, uint32_t seed) {
  std::vector<uint8_t> f(len < 42 ? 42 : len, 0);
  const uint8_t head[] = {0, 1, 2, 3, 4, 5, 0, 6, 7, 8, 9, 10, 0x08, 0x00, 0x45, 0};
  memcpy(f.data(), head, sizeof(head));
  uint16_t ip_len = static_cast<uint16_t>(f.size() - 14);
  f[16] = static_cast<uint8_t>(ip_len >> 8);
  f[17] = static_cast<uint8_t>(ip_len);
  f[22] = 64;
  f[23] = 17;
  const uint8_t addrs[] = {10, 0, 0, static_cast<uint8_t>(seed), 10, 0, 1, static_cast<uint8_t>(seed >> 8)};
  memcpy(&f[26], addrs, sizeof(addrs));
  f[34] = static_cast<uint8_t>(seed >> 8);
  f[35] = static_cast<uint8_t>(seed);
  f[36] = 0;
  f[37] = 53;
  uint16_t udp_len = static_cast<uint16_t>(f.size() - 34);
  f[38] = static_cast<uint8_t>(udp_len >> 8);
  f[39] = static_cast<uint8_t>(udp_len);
  for (size_t k = 42; k < f.size(); k++) f[k] = static_cast<uint8_t>(seed * 7 + k);
  return f;
}

/* A pcap file at path with one record at second sec, its frame udp_frame's
 * of that seed. */
inline void write_one_record(const std::string &path, uint32_t sec, uint32_t seed) {
  const std::vector<uint8_t> frame = udp_frame(60, seed);
  std::ofstream out(path, std::ios::binary);
  const uint32_t header[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
  const uint32_t record[4] = {sec, 0, static_cast<uint32_t>(frame.size()), static_cast<uint32_t>(frame.size())};
  out.write(reinterpret_cast<const char *>(header), sizeof(header));
  out.write(reinterpret_cast<const char *>(record), sizeof(record));
  out.write(reinterpret_cast<const char *>(frame.data()), static_cast<std::streamsize>(frame.size()));
}

/* Where a symbolic link leads ("" when it is none). */
inline std::string link_target(const std::string &link) {
  char buf[4096];
  const ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class WriterTest : public RecorderTest {
 protected:
  void TearDown() override {
    for (auto &m : maps_) munmap(m.first, m.second);
    for (uint32_t k = 0; k < settings.num_buffers && instances[0]; k++)
      if (instances[0]->buffers[k].index_ready) pkz_index_builder_free(&instances[0]->buffers[k].index);
    RecorderTest::TearDown();
  }

  /* Configures the recorder and gives the first instance `buffers` capture
   * buffers with memory, as start-up does. */
  void setup(std::vector<std::string> words, uint32_t buffers) {
    ASSERT_EQ(configure(std::move(words)), -1) << log();
    inst_ = instances[0];
    check_file_settings();
    compute_buffer_memory();
    check_chunk_settings();
    build_pcap_header();
    settings.num_buffers = buffers;
    if (settings.indexing)
      pkz_index_layout_init(&settings.index_layout, 0, PKZ_LAYER_OUTER, settings.buffer_len, 0);
    for (uint32_t k = 0; k < buffers; k++) {
      capture_buffer &b = inst_->buffers[k];
      size_t len = settings.alloc_len;
      void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      ASSERT_NE(p, MAP_FAILED);
      maps_.push_back({p, len});
      memset(p, 0xff, len);
      auto *mem = static_cast<uint8_t *>(p);
      b.compressed = settings.pcap_compression ? mem : nullptr;
      b.data = settings.pcap_compression ? mem + settings.compressed_len : mem;
      if (settings.indexing) {
        ASSERT_EQ(pkz_index_builder_init(&b.index, &settings.index_layout, nullptr, 0), 0);
        b.index_ready = true;
      }
    }
  }

  /* Fills buffer k with `packets` records from second `sec` on and hands it
   * over to indexer `indexer` and storage `storage` (unless publish is
   * false: then the buffer stays free, as one the reader still fills).
   * Returns the pcap image. */
  std::vector<uint8_t> fill(uint32_t k, uint32_t sec, uint32_t packets, uint32_t storage = 0, uint32_t indexer = 0,
                            bool publish = true) {
    capture_buffer &b = inst_->buffers[k];
    memcpy(b.data, settings.pcap_header, PCAP_HEADER_LEN);
    uint64_t off = PCAP_HEADER_LEN;
    for (uint32_t p = 0; p < packets; p++) {
      auto f = udp_frame(60 + (p * 37 + k * 11) % 1400, p + k * 1000);
      uint32_t hdr[4] = {sec + p / 100, (p % 100) * 1000, static_cast<uint32_t>(f.size()),
                         static_cast<uint32_t>(f.size())};
      memcpy(b.data + off, hdr, sizeof(hdr));
      memcpy(b.data + off + 16, f.data(), f.size());
      b.last_record_offset = off;
      off += 16 + f.size();
    }
    b.dump_len = off;
    b.dump_packets = packets;
    b.file_id = inst_->next_file_id++;
    b.storage_id = storage;
    b.indexer_id = indexer;
    std::vector<uint8_t> image(b.data, b.data + off);
    if (publish) b.state.store(BUFFER_READY, std::memory_order_release);
    return image;
  }

  /* Starts the indexer and writer threads of the first instance. */
  void start_threads() {
    inst_->reader_started.store(1);
    gettimeofday(&inst_->capture_start, nullptr);
    for (uint32_t k = 0; k < inst_->indexer_count; k++)
      ASSERT_EQ(pthread_create(&inst_->indexers[k].thread, nullptr, indexer_thread, &inst_->indexers[k]), 0);
    for (uint32_t s = 0; s < inst_->storage_count; s++)
      ASSERT_EQ(pthread_create(&inst_->storages[s].thread, nullptr, dump_file_writer, &inst_->storages[s]), 0);
  }

  /* Waits until every buffer is free again (10 s at most). */
  bool drained() {
    for (int t = 0; t < 10000; t++) {
      bool all = true;
      for (uint32_t k = 0; k < settings.num_buffers; k++) all &= inst_->buffers[k].state.load() == BUFFER_FREE;
      if (all) return true;
      usleep(1000);
    }
    return false;
  }

  /* The stop as main and the reader make it; joins the threads. */
  void stop_threads() {
    termination_signal_handler(2);
    set_shutdown_stage(inst_, reader_terminated);
    if (inst_->indexer_count == 0) set_shutdown_stage(inst_, idx_compr_terminated);
    for (uint32_t k = 0; k < inst_->indexer_count; k++) pthread_join(inst_->indexers[k].thread, nullptr);
    for (uint32_t s = 0; s < inst_->storage_count; s++) pthread_join(inst_->storages[s].thread, nullptr);
  }

  static std::vector<uint8_t> slurp(const std::string &path) {
    std::vector<uint8_t> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
  }

  /* Every path below root (files and links), relative, sorted. */
  static std::vector<std::string> tree(const std::string &root, const std::string &rel = "") {
    std::vector<std::string> out;
    DIR *d = opendir((root + "/" + rel).c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string r = rel.empty() ? name : rel + "/" + name;
      struct stat st;
      if (lstat((root + "/" + r).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        auto sub = tree(root, r);
        out.insert(out.end(), sub.begin(), sub.end());
      } else {
        out.push_back(r);
      }
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  capture_instance *inst_ = nullptr;
  std::vector<std::pair<void *, size_t>> maps_;
};

#endif
