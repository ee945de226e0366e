#include "harness.h"

namespace {

/* Buffers handed over before the stop are all taken by their indexer and
 * their writer, in ring order, before the stages move on: the indexers end
 * only once the reader is gone and nothing is left for them, the writers
 * once the indexers are gone. */
TEST_F(RecorderTest, ThreadsDrainEveryHandedOverBufferBeforeTheStagesAdvance) {
  ASSERT_EQ(configure({"-o" + dir_, "-o" + dir_, "-M", "-z", "1,2", "-p", "4", "--dont-change-user"}), -1);
  capture_instance *inst = instances[0];
  ASSERT_EQ(inst->storage_count, 2u);
  ASSERT_EQ(inst->indexer_count, 2u);
  settings.num_buffers = 8;
  const uint32_t handed_over = 7; /* the last one stays free: the ring never fills */
  for (uint32_t k = 0; k < handed_over; k++) {
    capture_buffer &b = inst->buffers[k];
    b.indexer_id = k % 2;
    b.storage_id = (k / 2) % 2;
    b.file_id = k;
    b.dump_len = 100 + k;
    b.state.store(BUFFER_READY, std::memory_order_release);
  }
  inst->reader_started.store(1);
  for (uint32_t k = 0; k < 2; k++) {
    ASSERT_EQ(pthread_create(&inst->indexers[k].thread, nullptr, indexer_thread, &inst->indexers[k]), 0);
    ASSERT_EQ(pthread_create(&inst->storages[k].thread, nullptr, dump_file_writer, &inst->storages[k]), 0);
  }
  termination_signal_handler(2);
  set_shutdown_stage(inst, reader_terminated);
  for (uint32_t k = 0; k < 2; k++) {
    pthread_join(inst->indexers[k].thread, nullptr);
    pthread_join(inst->storages[k].thread, nullptr);
  }
  for (uint32_t k = 0; k < settings.num_buffers; k++) {
    EXPECT_EQ(inst->buffers[k].state.load(), BUFFER_FREE) << k;
    EXPECT_EQ(inst->buffers[k].dump_len, 0u) << k;
  }
  EXPECT_EQ(inst->shutdown_stage.load(), writer_terminated);
  EXPECT_EQ(inst->writer_states[0].files_written.load(), 4u); /* buffers 0, 1, 4, 5 */
  EXPECT_EQ(inst->writer_states[1].files_written.load(), 3u); /* buffers 2, 3, 6 */
  EXPECT_EQ(inst->writer_states[0].bytes_written.load() + inst->writer_states[1].bytes_written.load(),
            100u * handed_over + 21u);
  EXPECT_EQ(inst->indexer_position, handed_over);
  EXPECT_EQ(inst->writer_position, handed_over);
}

/* Without indexer threads the writers take buffers straight from the reader,
 * and end once the reader has moved the stage to "idx_compr_terminated". */
TEST_F(RecorderTest, WritersTakeReadyBuffersWithoutIndexers) {
  ASSERT_EQ(configure({"-o" + dir_, "-p", "4", "--dont-change-user"}), -1);
  capture_instance *inst = instances[0];
  ASSERT_EQ(inst->indexer_count, 0u);
  settings.num_buffers = 4;
  for (uint32_t k = 0; k < 3; k++) {
    inst->buffers[k].dump_len = 24 + k;
    inst->buffers[k].state.store(BUFFER_READY, std::memory_order_release);
  }
  inst->reader_started.store(1);
  ASSERT_EQ(pthread_create(&inst->storages[0].thread, nullptr, dump_file_writer, &inst->storages[0]), 0);
  termination_signal_handler(15);
  set_shutdown_stage(inst, reader_terminated);
  set_shutdown_stage(inst, idx_compr_terminated);
  pthread_join(inst->storages[0].thread, nullptr);
  EXPECT_EQ(inst->writer_states[0].files_written.load(), 3u);
  EXPECT_EQ(inst->shutdown_stage.load(), writer_terminated);
  EXPECT_EQ(settings.exit_status.load(), 0);
}

}  // namespace
