#include <random>

#include "writer_fixture.h"

namespace {

/* Chunk layout of the pkz image at the 1 MiB borders, stored chunks for
 * data that does not shrink, zero reserved bits whatever the image memory
 * held, and chunks that decompress to the pcap bytes. */
TEST_F(WriterTest, CompressedImageChunksMatchThePcap) {
  setup({"-i", "none", "-o", dir_, "-n", "1", "-M", "-p", "4", "--dont-change-user"}, 1);
  capture_buffer &b = inst_->buffers[0];
  const struct {
    uint64_t dump_len;
    bool random;
    uint32_t chunks;
  } cases[] = {
      {24 + PKZ_CHUNK_SIZE, false, 1},
      {24 + PKZ_CHUNK_SIZE + 1, false, 2},
      {24 + 2 * PKZ_CHUNK_SIZE + 4096, true, 3},
  };
  std::mt19937 rng(7);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.dump_len);
    std::vector<uint8_t> pcap(c.dump_len);
    memcpy(pcap.data(), settings.pcap_header, 24);
    for (size_t k = 24; k < pcap.size(); k++) pcap[k] = c.random ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(k / 1000);
    std::vector<uint8_t> images[2];
    for (uint8_t fill_byte : {0xff, 0x5a}) {
      memset(b.compressed, fill_byte, settings.compressed_len);
      memcpy(b.data, pcap.data(), pcap.size());
      b.dump_len = c.dump_len;
      b.first_sec = 1700000000;
      b.first_frac = 5;
      b.last_sec = 1700000009;
      b.last_frac = 999999;
      b.times.least = uint64_t{b.first_sec} << 32 | b.first_frac;
      b.times.greatest = uint64_t{b.last_sec} << 32 | b.last_frac;
      ASSERT_GT(compress_buffer(inst_, &b), 0);
      images[fill_byte == 0xff ? 0 : 1].assign(b.compressed, b.compressed + b.compressed_len);
    }
    EXPECT_EQ(images[0], images[1]) << "the image depends on stale memory";
    const std::vector<uint8_t> &img = images[0];
    pkz_file_header h;
    memcpy(&h, img.data(), sizeof(h));
    EXPECT_EQ(h.magic, PKZ_MAGIC);
    EXPECT_EQ(h.pcap_length, c.dump_len);
    EXPECT_EQ(h.first_nsec, 5000u);
    EXPECT_EQ(h.last_nsec, 999999000u);
    ASSERT_EQ(h.chunk_count, c.chunks);
    uint64_t off = 64 + 8ull * c.chunks, raw_off = 24;
    std::vector<uint8_t> out(PKZ_CHUNK_SIZE);
    for (uint32_t k = 0; k < c.chunks; k++) {
      pkz_chunk_entry e;
      memcpy(&e, img.data() + 64 + 8 * k, 8);
      EXPECT_EQ((e >> 32) & 0xf, 0u) << "reserved bits of chunk " << k;
      uint32_t raw = pkz_chunk_raw_length(e), stored = pkz_chunk_stored_length(e);
      EXPECT_EQ(raw, std::min<uint64_t>(PKZ_CHUNK_SIZE, c.dump_len - raw_off));
      if (c.random) {
        EXPECT_EQ(pkz_chunk_codec(e), PKZ_CODEC_STORED);
        EXPECT_EQ(stored, raw);
      }
      ASSERT_LE(off + stored, img.size());
      int64_t n = pkz_decompress_chunk(pkz_chunk_codec(e), img.data() + off, stored, out.data(), out.size());
      ASSERT_EQ(n, static_cast<int64_t>(raw));
      EXPECT_EQ(memcmp(out.data(), pcap.data() + raw_off, raw), 0) << "chunk " << k;
      off += stored;
      raw_off += raw;
    }
    EXPECT_EQ(off, img.size());
    if (c.chunks == 2) {
      pkz_chunk_entry e;
      memcpy(&e, img.data() + 64 + 8, 8);
      EXPECT_EQ(pkz_chunk_raw_length(e), 1u);
    }
  }
}

/* Walks stop at the first record that cannot be whole (a length above
 * 65535 or the snap length, past the data's end, or a header cut short) and keep what came
 * before: the index holds the good records and the times come from them. */
TEST_F(WriterTest, RecordWalksStopAtDamagedRecords) {
  setup({"-i", "none", "-o", dir_, "-n", "1", "-I", "-p", "4", "--dont-change-user"}, 1);
  capture_buffer &b = inst_->buffers[0];
  const struct {
    const char *what;
    uint32_t caplen; /* of the fourth record; 0: its header is cut short */
    uint32_t tail;   /* bytes of the fourth record present */
  } cases[] = {{"above 65535", 70000, 16 + 100},
               {"above the snap length", 2000, 16 + 2000},
               {"past the end", 1000, 16 + 999},
               {"header cut", 0, 9}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    fill(0, 1700000000, 3);
    b.state.store(BUFFER_FREE);
    uint64_t third = b.last_record_offset, end = b.dump_len;
    uint32_t hdr[4] = {1800000000, 1, c.caplen, c.caplen};
    memcpy(b.data + end, hdr, std::min<uint32_t>(16, c.tail));
    memset(b.data + end + 16, 0xee, c.tail > 16 ? c.tail - 16 : 0);
    b.dump_len = end + c.tail;
    b.dump_packets = 4;
    b.last_record_offset = end; /* the reader's word for it */
    uint64_t rejected = rejected_record_count();
    EXPECT_EQ(index_buffer(inst_, &b, 0, true), 3u);
    EXPECT_EQ(b.last_record_offset, third);
    EXPECT_EQ(pkz_index_packet_count(&b.index), 3u);
    EXPECT_EQ(rejected_record_count(), rejected + 1);
    b.last_record_offset = end;
    compute_buffer_times(inst_, &b);
    EXPECT_EQ(b.first_sec, 1700000000u);
    EXPECT_EQ(b.last_sec, 1700000000u) << "time of the third record, not of the damaged one";
    EXPECT_EQ(b.last_frac, 2000u);
    ASSERT_GE(finalize_buffer_index(&b), 0);
    uint64_t len = 0;
    const uint8_t *out = pkz_index_get_output(&b.index, &len);
    pkz_index_header ih;
    ASSERT_GE(len, sizeof(ih));
    memcpy(&ih, out, sizeof(ih));
    EXPECT_EQ(ih.packet_count, 3u) << "the header agrees with the digests";
  }
}

/* Buffers are taken in ring order: with buffers assigned to threads 0, 1,
 * 0, 1, thread 1 cannot take buffer 3 before thread 0 has taken buffer 2. */
TEST_F(WriterTest, IndexersTakeBuffersInRingOrder) {
  setup({"-i", "none", "-o", dir_, "-n", "1", "-z", "1,2", "-M", "-p", "4", "--dont-change-user"}, 4);
  ASSERT_EQ(inst_->indexer_count, 2u);
  inst_->indexer_position = 2;
  inst_->writer_position = 2;
  fill(2, 1700000000, 5, 0, 0);
  fill(3, 1700000001, 5, 0, 1);
  ASSERT_EQ(pthread_create(&inst_->indexers[1].thread, nullptr, indexer_thread, &inst_->indexers[1]), 0);
  usleep(50000);
  EXPECT_EQ(inst_->buffers[3].state.load(), BUFFER_READY);
  EXPECT_EQ(inst_->indexer_position, 2u);
  ASSERT_EQ(pthread_create(&inst_->indexers[0].thread, nullptr, indexer_thread, &inst_->indexers[0]), 0);
  /* Both work in parallel once thread 0 has taken its buffer. */
  for (int t = 0; t < 5000 && (inst_->buffers[2].state.load() != BUFFER_INDEXED ||
                              inst_->buffers[3].state.load() != BUFFER_INDEXED); t++)
    usleep(1000);
  EXPECT_EQ(inst_->buffers[2].state.load(), BUFFER_INDEXED);
  EXPECT_EQ(inst_->buffers[3].state.load(), BUFFER_INDEXED);
  EXPECT_GT(inst_->buffers[3].compressed_len, 64u);
  set_shutdown_stage(inst_, shutdown_started);
  for (uint32_t k : {2u, 3u}) inst_->buffers[k].state.store(BUFFER_FREE);
  set_shutdown_stage(inst_, reader_terminated);
  for (uint32_t k = 0; k < 2; k++) pthread_join(inst_->indexers[k].thread, nullptr);
  EXPECT_EQ(inst_->shutdown_stage.load(), idx_compr_terminated);
}

}  // namespace

namespace {

/* A flow table is not thread-safe and belongs to its indexer thread, which
 * also expires and flushes it: indexing done by the writer (chunk mode
 * without indexer threads) must leave it alone. */
TEST_F(WriterTest, OnlyTheIndexerThreadFeedsItsFlowTable) {
  setup({"-i", "none", "-o", dir_, "-n", "1", "-I", "-p", "4", "--dont-change-user"}, 1);
  settings.flow_processing = true;
  indexer_slot &slot = inst_->indexers[0];
  orbix_hx_table *table = orbix_hx_create_table(0, 0, 0, 0, 0);
  ASSERT_NE(table, nullptr);
  slot.flow_table = table;
  capture_buffer &b = inst_->buffers[0];
  fill(0, 1700000000, 3);
  EXPECT_EQ(index_buffer(inst_, &b, 0, false), 3u);
  EXPECT_EQ(orbix_hx_get_stats(table)->packets, 0u) << "the writer fed the indexer's flow table";
  EXPECT_EQ(index_buffer(inst_, &b, 0, true), 3u);
  EXPECT_EQ(orbix_hx_get_stats(table)->packets, 3u);
  slot.flow_table = nullptr;
  orbix_hx_destroy_table(table);
  settings.flow_processing = false;
}

}  // namespace
