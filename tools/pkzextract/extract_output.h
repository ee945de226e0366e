/* Output side of pkzextract: two page-aligned 4 MiB write buffers in front
 * of one output descriptor (a second thread writes a full one while the
 * other fills), pcap files opened and rotated by size or packet count, the
 * tool's log function and the JSON summary.
 *
 * Everything here is process-wide state used from one thread; the writer
 * thread only writes the buffers handed to it. */
#ifndef PKZEXTRACT_OUTPUT_H
#define PKZEXTRACT_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pkz_pcap.h"

#define PKZX_LOG(level, ...) trace_message(level, __FILE_NAME__, __LINE__, __VA_ARGS__)

/* Exit status of a run that stopped on a write error. */
constexpr int kExitOutputFailure = 1;

struct extract_output {
  int fd = -1;                 /* -1 while no output is open */
  const char *path = nullptr;  /* -o; null when none */
  std::string prefix;          /* -x */
  uint64_t size_limit = 0;     /* -P in bytes, 0 none */
  uint64_t packet_limit = 0;   /* -N, 0 none */
  bool stdout_mode = false;    /* -O or -o - */
  int stdout_fd = 1;           /* where the pcap stream goes in stdout_mode */
  bool json = false;           /* -j */
  int verbosity = 2;           /* -v */

  uint8_t *buffer = nullptr;   /* the buffer being filled: page aligned, locked when possible */
  size_t buffer_size = 0;
  size_t fill = 0;

  uint64_t packets = 0;        /* whole packets handed to the output */
  uint64_t bytes = 0;          /* bytes handed to the output, pcap headers included */
  uint32_t files = 0;          /* output files opened, less those a failed write left
                                  holding nothing of what was written */

  /* Bytes that reached a descriptor, and the end position (in `bytes`
   * units) of each packet not yet wholly written: on a write error the
   * summary reports what is really in the files. */
  uint64_t written = 0;
  uint64_t *pending_ends = nullptr;
  size_t pending_cap = 0, pending_head = 0, pending_count = 0;
  uint64_t durable_packets = 0;
  bool write_failed = false;

  /* The pcap global header of the open output and what it says. */
  uint8_t header[24] = {};
  pkz_pcap_format header_format = {};
  uint32_t longest = 0;          /* longest record above the header's snaplen in the open file */
  /* The last source header seen, so its magic is decoded once per file. */
  uint8_t source[24] = {};
  bool source_known = false;
  pkz_pcap_format source_format = {};
  uint64_t skipped_linktype = 0;

  /* Appended to messages about outputs the tool may not create (who it
   * runs as after dropping root); empty while it did not drop. */
  std::string access_hint;
  /* The output file open now: its name, `written` and the whole packets
   * written when it was opened, and whether it takes no seek (a device or
   * FIFO, whose long records are cut as on standard output). */
  std::string current_name;
  uint64_t current_start = 0;
  uint64_t current_packets = 0;
  bool current_stream = false;
  /* The end (in `bytes` units) of the last record wholly written: a write
   * error past it cut a record of a stream. */
  uint64_t last_record_end = 0;
  /* While a single output file is written beside its name: the temporary,
   * renamed over current_name when the file is complete and removed when a
   * write fails (a plain array, so a signal handler can remove it). */
  char temp_name[4096] = {};
  /* The -P/-N directory when this run created it: removed again when the
   * run ends without a file in it. */
  std::string created_dir;
  /* The -P/-N directory, resolved once when the first file is opened: a
   * symbolic link named on the command line is followed, names made inside
   * it never are. */
  std::string out_dir;
  /* Rotated files are written into stage_dir, a directory of this run's own
   * inside out_dir, and moved to their names when the run ends, unless a
   * write failed: then they are removed, and what out_dir held stays as it
   * was. Both directories are held (out_fd, stage_fd: O_PATH) from when
   * they are reached, and every name in them is acted on through these, so
   * that neither is ever reached through a link again; stage_name is
   * stage_dir's name in out_dir, stage_prefix the -P prefix. Plain arrays
   * and descriptors, so that a signal handler can remove them. */
  int out_fd = -1, stage_fd = -1;
  char stage_dir[4096] = {};
  char stage_name[64] = {};
  char stage_prefix[4096] = {};
  /* Per rotated file (number - 1): where it started in the counters, and
   * whether it is staged (else a device or FIFO written into). */
  struct rotated_file {
    uint64_t start_written, start_packets;
    bool staged;
  };
  std::vector<rotated_file> rotated;

  int interrupted_by = 0;       /* the signal that stopped the run, 0 none */
  std::string first_error, first_warning;
  FILE *text = stdout;          /* log lines and texts; stderr when stdout carries pcap */
};

extern extract_output g_out;

/* Log function of the tool: "[file:line] text" up to the verbosity on the
 * text stream, or in JSON mode the first error and warning kept. */
void trace_message(int level, const char *file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
void capture_message(int level, const char *text);

/* Appends text to out as the body of a JSON string. */
void json_escape(std::string &out, const char *text);
/* The summary line; print_json_stats writes it on the text stream. */
std::string json_stats_text();
void print_json_stats();
[[noreturn]] void exit_with_json();
/* Ends the process after a failure of the output functions with status
 * kExitOutputFailure, the summary first in JSON mode; an output directory
 * the run created and left empty is removed. */
[[noreturn]] void exit_output_failure();
void remove_created_dir();
/* Removes the staging directory (once empty) while its name still leads to
 * the directory the run made; safe in a signal handler. */
void remove_stage_dir();

/* Files the run reads (the -a file and its index, or the stored files and
 * indexes the timelines link in the interval): an output that is one of
 * them, by device and inode, is refused before anything is written.
 * note_input_* add to them (false when memory ran out);
 * refuse_output_that_is_input checks the single output path at once, and
 * every output file is checked again as it is opened. */
bool note_input_file(const char *path);
bool note_input_timeline(const char *root, int64_t begin_s, int64_t end_s);
void refuse_output_that_is_input();
/* A file a timeline walk reads, told as the walk reaches it (past the
 * interval noted above, where a clock stepped back): noted as read, and the
 * run refused at once, with the output left as it was, when an output file
 * already checked is that file. */
void refuse_output_read_late(const char *path);

void alloc_write_buffer();
void reset_write_buffer();
void free_write_buffer();
/* 0, or -1 after "Write error [...]" was logged; later calls then fail at
 * once. Short writes are continued. */
int buffered_write(int fd, const void *bytes, size_t length);
int flush_write_buffer(int fd);

const uint8_t *get_default_pcap_header();
/* Opens the next output and writes the header (the forged one when null).
 * Open failures end the process. */
void pkzextract_open_dump_file(const uint8_t *pcap_header);
void open_empty_dump();
/* Writes one packet: record is its 16-byte pcap record header in the byte
 * order and time unit of pcap_header, data its bytes, length the bytes to
 * write (the captured length, or less with cut). The record goes out in the
 * output file's byte order and time unit. Rotates first when the limits say
 * so. 0 written, 1 skipped (a link type the open output cannot describe),
 * -1 after a write error. */
int pkzextract_dump_packet(const uint8_t *record, const uint8_t *data, uint32_t length, bool cut,
                           const uint8_t *pcap_header);
/* Writes the buffered tail and closes the output unless it is standard
 * output; a single output file written beside its name then replaces it.
 * 0, or -1 after a write error: what the run leaves then is whole records
 * only (the temporary is removed, a file written in place is cut back to its
 * last whole record and removed when this run created it and it holds no
 * record), and only files that keep what was written are counted. */
int close_dump_file();
/* Ends the output of a run: close_dump_file, then the rotated files staged
 * by this run are moved to their names, or removed when a write failed.
 * 0, or -1 after a write error or a file that could not be put in place. */
int finish_dump_output();
/* Removes what a run that ends now leaves half made: the single output's
 * temporary and the staged rotated files. Only system calls, for a signal
 * handler. */
void remove_partial_output_now();

#endif
