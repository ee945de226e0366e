/* A capture module for test builds only: serves a pcap file through a ring,
 * packet by packet or as segments of back-to-back pcap records.
 *
 * Device names (after the "test:" prefix): "[OPTIONS@]FILE", OPTIONS a
 * comma-separated list of
 *   seg=N      segments of whole records, at most N bytes each (a record
 *              longer than N goes alone); without it, packet by packet
 *   tsfmt=N    timestamp format reported with each segment (default: 1 for
 *              a nanosecond file, else 0)
 *   drops=N    drops reported by the ring's statistics
 *   hold       at the end of the file report "nothing yet" instead of the
 *              end of the input (the test stops the capture)
 * Filters are always refused. The file is read whole at open and checked
 * record by record; a malformed file fails the open. */
#ifndef STOVIK_TEST_CAPTURE_MODULE_H
#define STOVIK_TEST_CAPTURE_MODULE_H

#include <cstdint>

#include "orbix.h"

/* Makes "test:" device names open through this module (reader_open_ring). */
void test_capture_module_register();
orbix_ring *test_capture_module_open(const char *device, uint32_t caplen, uint32_t flags);

#endif
