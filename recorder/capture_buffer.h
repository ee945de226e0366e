/* The reader's side of the capture buffers: appending packets and segments
 * to the current buffer, the cut rules and the hand-over, and the capture
 * loops that feed them.
 *
 * Everything here runs on the instance's reader thread, which owns the
 * current buffer alone; other threads see a buffer only once its state word
 * turned BUFFER_READY (stored with release, see recorder.h). Nothing here
 * allocates or locks per packet. */
#ifndef STOVIK_CAPTURE_BUFFER_H
#define STOVIK_CAPTURE_BUFFER_H

#include <cstdint>
#include <ctime>

#include "recorder.h"

/* Packet header as the loops hand it to process_packet. fraction is in
 * microseconds, or nanoseconds with --nanoseconds. caplen and len are the
 * packet's as captured; strip is what -Y cuts from its front once the
 * filters have seen it (below both lengths, or 0). */
struct reader_pkthdr {
  uint64_t seconds;
  uint64_t fraction;
  uint32_t caplen;
  uint32_t len;
  uint32_t strip;
};

/* What only the index uses: the Metawatch device and port ids, or the values
 * the ring's flow table wrote. */
struct reader_extension {
  uint16_t device_id;
  uint8_t port_id;
};

/* A chunk receive fills this record (the info argument of recv_chunk):
 * ts_format 0 microseconds, 1 nanoseconds. */
struct reader_chunk_info {
  uint32_t length;
  uint32_t ts_format;
};

/* Largest segment an adapter is expected to deliver: the headroom every
 * capture buffer keeps beyond the file length limit. */
constexpr uint32_t SEGMENT_MAX = 4u * 1024 * 1024;
/* Record lengths above this are never valid, whatever the snap length. */
constexpr uint32_t RECORD_CAPLEN_MAX = 65535;

/* True until the instance begins shutting down. */
inline bool reader_running(const capture_instance *inst) {
  return inst->shutdown_stage.load(std::memory_order_acquire) == shutdown_none;
}

/* Adds to a counter that only the instance's reader thread writes: a plain
 * load and store, where a locked add per packet cost the reader measurable
 * time. Other threads still read whole values. */
inline void reader_count(std::atomic<uint64_t> &counter, uint64_t n) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

/* Appends one packet to the current buffer (may hand the buffer over first). */
void process_packet(capture_instance *inst, uint32_t device, const reader_pkthdr *hdr, const uint8_t *bytes,
                    uint8_t slicing, reader_extension ext);
/* Appends a segment of back-to-back pcap records. The segment is only read. */
void process_segment(capture_instance *inst, const uint8_t *segment, uint32_t length);

/* 1 handed over and a new buffer started, 0 nothing to do, -1 the instance
 * began shutting down while waiting for the next buffer. */
int hand_over_buffer(capture_instance *inst, uint32_t now, uint8_t packet);
/* At the end of a loop: hands over a buffer holding packets, without the cut
 * rules and without waiting for the next one. */
void hand_over_last_buffer(capture_instance *inst);
/* Reports a burst still in progress and clears the in-burst flag. */
void uburst_flush_pending(uburst_detector *detector);

/* For a recording whose link-layer header holds the address family in its
 * writer's byte order (BSD loopback, link type NULL; ENC) and that was
 * written in the other byte order than our files: the family word of each
 * packet is turned to our order, so that our files read as the recording
 * does. Set by reader_init before the reader thread starts. */
void reader_set_family_swap(const capture_instance *inst, bool on);

/* Records refused by a walk (length past the data's end, above the snap
 * length or above 65535), per instance. */
uint64_t reader_bad_records(const capture_instance *inst);

/* The device names standard input ("-", "/dev/stdin", "/dev/fd/0",
 * "/proc/self/fd/0", also after "pcap:"). */
bool names_standard_input(const char *device);

/* Standard input was closed when the recorder started (its descriptor is
 * then held on /dev/null): "-" and its other names cannot be read. */
extern bool reader_stdin_closed;

/* Notes the descriptors the recorder was started with, before it opens
 * anything: an input named as a descriptor ("/dev/fd/N", "/proc/self/fd/N")
 * is read only when it is one of them. */
void reader_note_inherited_descriptors();

/* Opens the input of every device that names a recording, as the reader
 * would, and holds it (or its failure) for the reader's open of that
 * device. False when one cannot be used: the reader's open then says why. */
bool reader_hold_inputs();

/* The flow table of an instance read without a ring (inst->flow_table), as
 * a ring opened now would get one (ORBIX_HX_PROTOCOLS, ORBIX_HX_CONF), with
 * the rules of --l7-filter-conf: 0, or -2 (said). */
int open_reader_flow_table(capture_instance *inst);

/* The capture loops; each returns 0 (the simulation loop -1 when it cannot
 * allocate its block). */
int packet_capture_loop(capture_instance *inst);
int burst_capture_loop(capture_instance *inst);
int chunk_capture_loop(capture_instance *inst);
int pcap_capture_loop(capture_instance *inst);
int simulation_loop(capture_instance *inst);

/* Device opening goes through here: names with the "test:" prefix reach the
 * opener that test programs register; production builds leave it empty, and
 * every other name goes to orbix_open. A "pcap:" recording is opened by the
 * recorder first, as a lone one is (the link rule, the invoking user's
 * rights), and the library reads that open file, a pipe's once its
 * capture's header is there: nullptr with *why READER_REFUSED when the link
 * rule refuses it, READER_STOPPED when a stop came first. */
using reader_ring_opener = orbix_ring *(*)(const char *device, uint32_t caplen, uint32_t flags);
extern reader_ring_opener reader_test_opener;
orbix_ring *reader_open_ring(const char *device, uint32_t caplen, uint32_t flags, int *why);

#endif
