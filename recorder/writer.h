/* stovik: the routines of the indexer/compressor threads, the dump-file
 * writers and the file numbering that other parts of the recorder (and the
 * tests) call. The thread bodies themselves are declared in recorder.h. */
#ifndef STOVIK_WRITER_H
#define STOVIK_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "recorder.h"

/* ---- Record walks --------------------------------------------------------------
 *
 * Every walk over a capture buffer's records stops at the buffer's data end
 * (its dump length, itself never beyond the buffer length) and at the first
 * record whose captured length is above the walk limit or runs past that end.
 * Such a record is counted and logged once per buffer; what lies before it is
 * still indexed and written. */

/* Largest captured length a record of ours may have: the snap length, and
 * never above 65535 (the reader cuts every record to it). */
uint32_t walk_caplen_limit();
/* Dump length of a buffer, cut to its data area. */
uint64_t buffer_data_end(const capture_buffer *b);
/* Records refused by walks since start (corrupt lengths). */
uint64_t rejected_record_count();

/* First and last packet times from the buffer's records (the last one found
 * through the last record offset when that names a whole record, else by a
 * walk). Simulation modes 1 and 4 take the time of day. */
void compute_buffer_times(capture_instance *inst, capture_buffer *b);
/* Whether the buffer still begins with the process's pcap global header;
 * always true with compression (the image overwrites it). */
bool buffer_header_intact(const capture_buffer *b);

/* ---- Indexer and compressor ------------------------------------------------------ */

/* Rebuilds the buffer's index from its records as indexer `thread`; also sets
 * the last record offset. Returns the number of records indexed. Only the
 * indexer thread `thread` itself passes feed_flows: a flow table is not
 * thread-safe and that thread houses, expires and flushes it. */
uint64_t index_buffer(capture_instance *inst, capture_buffer *b, int thread, bool feed_flows);
/* Bytes of the index's output area that finalising an index of
 * digest_bytes of digests may write (0 where the builder does not own its
 * memory). */
uint64_t index_output_bound(const capture_buffer *b, uint64_t digest_bytes);
/* Finalises the buffer's index. The digest section length, or -1. */
int64_t finalize_buffer_index(capture_buffer *b);
/* Writes the pkz image of the buffer into its compressed area (in front of
 * its data, which it overwrites). The image length, or -1 (logged). */
int64_t compress_buffer(capture_instance *inst, capture_buffer *b);

/* ---- Writer ---------------------------------------------------------------------- */

/* Writes length bytes from data to fd in chunk-length units: 0, or -1 after
 * a failure (logged). pcap marks the data file (simulation mode 3 skips only
 * that). Counts what it wrote in the storage's bytes written. */
int write_buffer(capture_instance *inst, uint32_t storage, uint64_t length, const uint8_t *data, int fd,
                 bool pcap);
/* Clears O_DIRECT on an open descriptor. */
void disable_direct_io(int fd);
/* Numbered-layout paths of {dir, file} (file or index). With nested
 * directories and create, "<dir>/<n>" is made first. 0, or -1 when the path
 * does not fit size. */
int snprint_file_path(capture_instance *inst, uint32_t storage, char *out, size_t size, uint32_t dir,
                      uint32_t file, bool create);
int snprint_index_file_path(capture_instance *inst, uint32_t storage, char *out, size_t size, uint32_t dir,
                            uint32_t file, bool create);

/* Links one complete stored file of the storage (and its index when
 * index_path is set) into the instance's timeline at its first packet
 * time, its back links made beside it beneath the storage's roots; a
 * microsecond already taken by another file moves it on by one, and a slot
 * directory another thread removed meanwhile is made again. Something
 * planted at a level of the timeline (a link, a file) is moved aside, said
 * in the log, and the level made anew, as the storage's own directories
 * are. A file whose least record time (least, else read from the file)
 * lies in an earlier slot is also linked there, by the spans of steps where
 * the writer noted them (else read from the file). 0, -1 (errno) or
 * PKZ_TIMELINE_LATE_UNLINKED (errno) as timeline_add_links. */
int link_into_timeline(capture_instance *inst, uint32_t storage, const char *path, const char *index_path,
                       uint32_t sec, uint32_t usec, bool compressed, const struct timeval *least = nullptr,
                       const pkz_record_steps *steps = nullptr);

/* Completes, before a storage is written again, what a crash or power loss
 * left half done: data files and indexes still under temporary names are
 * placed once their records are checked (a data file cut short is cut back
 * to its last whole record and placed without index) and linked into the
 * timeline; every other final file is handed to the storage's link pass
 * (see store_repair.cpp). Returns the number of files completed; placed
 * (when given) gets the path of each data file placed from a temporary
 * name. Runs as the user that writes the storage. */
int complete_crash_leftovers(capture_instance *inst, uint32_t storage, std::vector<std::string> *placed = nullptr);

/* Anything but a symbolic link at a name where the recorder keeps a back
 * link of the stored file path or its index ("<file>.timeline",
 * "<file>.late.timeline"; index_path null: none) is no back link it wrote
 * (a copy that turned links into files, a name planted there): moved aside
 * to "<name>.<n>", said, never opened or followed. How many were moved. */
int clear_back_link_names(capture_instance *inst, uint32_t storage, const char *path, const char *index_path);

/* ---- Linking a store into its timeline (store_relink.cpp) ----------------------- */

/* The times a new timeline link of a stored file is made from: its first
 * record's (the link's name; a time-named file's name) and its least; and,
 * where a walk over its records noted them (steps_known), the spans its
 * late entry names, so that linking it reads nothing. */
struct link_facts {
  uint32_t sec = 0, usec = 0;
  bool least_known = false;
  struct timeval least = {};
  bool steps_known = false;
  pkz_record_steps steps = {};
};

/* What linking a final file needs, read from it once: its first record
 * time, its least record time from its index (index_path, empty for none)
 * or without index from a walk of its records, which notes its steps back
 * too (one cut short, as an interrupted --no-tmp-file write leaves it, is
 * cut back to its last whole record first). A file with index is walked
 * only when the index states no least time, or one before the slot of the
 * link's name (named, where that is not the first record's time: a
 * time-named file), for the spans of its late entry. False when it is not
 * to be linked (said), or, unsaid, once abandon (when given) is set: the
 * walk is given up before its next record. Part of the repair:
 * store_repair.cpp. */
bool read_link_facts(capture_instance *inst, const std::string &path, const std::string &index_path,
                     link_facts &out, const std::atomic<bool> *abandon = nullptr,
                     const struct timeval *named = nullptr);

/* The steps back of a final file's records, for its late entry made again:
 * one walk, given up as above (false). */
bool read_link_steps(capture_instance *inst, const std::string &path, const std::string &index_path,
                     pkz_record_steps &out, const std::atomic<bool> *abandon);

/* "<sec>.<usec>" at the start of a time-named file's name (path's last
 * part), after an optional "<file id>-": the time the writer linked it at;
 * false, sec and usec left as given, for any other name. */
bool name_time(const std::string &path, uint32_t &sec, uint32_t &usec);

/* What the names of a file's links need, read without a walk and without
 * changing the file: its first record's time, and the least time its index
 * or pkz header states (least_known false where neither does). False when
 * it is no stored file with packets. */
bool read_link_names(capture_instance *inst, const std::string &path, const std::string &index_path,
                     link_facts &out);

/* Reads, and writes where it is new or moved, the identity of the storage's
 * directories (recorder/store_identity.cpp): before its repair links
 * anything. */
void settle_store_identity(capture_instance *inst, uint32_t storage);
/* How long the start waits for the identity of the store a copy was made
 * from (its mount may hang): milliseconds. */
extern std::atomic<long> original_identity_wait_ms;

/* The storage directory was found moved from `from` to `to` while the
 * writer holds it (recorder/store_moved.cpp): the timeline links its back
 * links name that lead below `from` (or the storage directory as named)
 * are made to lead below `to`, said, by a thread it starts; while one
 * runs, nothing more is started (the writer asks again at its next
 * file). */
void take_over_moved_links(capture_instance *inst, uint32_t storage, const std::string &from, const std::string &to);
/* Waits for a take-over under way (the writer's end). */
void take_over_moved_wait(capture_instance *inst, uint32_t storage);
/* A named step of the links' changes outside the pass (a take-over of a
 * moved store's links, a file's removal), for a test's preloaded hook
 * (stovik_link_pass_point); nothing but under such a test. */
void link_step_point(const char *name, const char *path);

/* Links one final file (and its index, when index_path is not empty) of
 * the storage into the timeline now, or checks that it is: links copied
 * with the store are taken over, lost ones made again, from facts when
 * given (else read). 1 when links were made or taken over, 0 when it was
 * linked already, -1 when it could not be linked (said). */
int link_stored_file(capture_instance *inst, uint32_t storage, const std::string &path,
                     const std::string &index_path, const link_facts *facts);

/* The link pass: the final files found at start, checked and linked into
 * the timeline after capture has started, by a thread of low priority. The
 * repair adds them; the writer starts the pass once capture runs and waits
 * for it as it ends: a stop by a signal or a failure stops it at its
 * current file, as does at_once (a failed storage). The pass changes no
 * link itself: the writer serves it (link_pass_serve), and serves it too
 * while it waits for it to end. */
void link_pass_add(capture_instance *inst, uint32_t storage, const std::string &path, const std::string &index_path);
/* first_written: the numbered ring's first file this run writes (null for
 * a time-named store): the pass goes from the file before it down, so that
 * the files the writer overwrites next come last. */
void link_pass_start(capture_instance *inst, uint32_t storage, const char *first_written);
void link_pass_stop(capture_instance *inst, uint32_t storage, bool at_once);
/* Makes the change of links the storage's pass has handed over, if it has
 * (a few calls on the timeline's directories): only in the thread that
 * writes the storage, between its files, so that no change of the pass
 * runs beside the writer's own claims, removals and links. true when one
 * was served. A look at an atomic when none waits. */
bool link_pass_serve(capture_instance *inst, uint32_t storage);
/* The writer's idle wait of usec: cut short to serve a change the pass
 * hands over meanwhile (the writer waits for its next buffer, never for
 * the pass). */
void link_pass_nap(capture_instance *inst, uint32_t storage, long usec);
/* Whether the storage's link pass runs still (it may hand changes over). */
bool link_pass_running(capture_instance *inst, uint32_t storage);
/* Runs the pass to its end, serving it, and frees it; the files it linked
 * or took over. */
int link_pass_run(capture_instance *inst, uint32_t storage);
/* Serves the storage's pass until it has gone over all its files (tests). */
void link_pass_wait(capture_instance *inst, uint32_t storage);
/* Frees the passes of the instance (after its writers ended). */
void link_pass_free(capture_instance *inst);
/* Called before a stored file of the instance (and its index, index_path,
 * "" or null for none) is removed, overwritten or moved: the pass leaves it
 * at once, its links copied with the store first taken over, so that its
 * links are removed from this timeline and nothing in another one is
 * followed. Never waits for the pass: a file the pass is reading is given
 * up before its next record, and a change of its links the pass handed
 * over is dropped; only one the writer is making of it as the claim comes
 * from another thread (a few calls on directories) is let end. What the
 * file's links are then is the caller's to remove. */
void link_pass_claim(capture_instance *inst, const char *path, const char *index_path);
/* A plan for a claimer (the writer, the archiver, remove-ahead): it looks
 * at nothing outside the storage and the timeline, and takes a link for a
 * file's own where its target is the file's path below a place the
 * storage's links were made at (where it was named, moved from at start,
 * or last taken over to). Null on a failure. */
pkz_timeline_plan *claim_plan(capture_instance *inst, uint32_t storage);

/* Places the file tmp of dir under final_name there: without replace an
 * existing file is never overwritten (EEXIST). */
int place_file_at(int dir, const char *tmp, const char *final_name, bool replace);

/* What lies at one of the writer's own temporary names (name in dir; shown:
 * its path, for the log), before it is removed: 1 a regular file of this
 * user with no other name (the caller's to remove), 0 nothing there (any
 * link, second name of another file or file of another user is moved aside
 * to "<name>.<n>" and said), -1 a directory (left as it is) or what could
 * not be moved (logged). */
int clear_planted_at(const char *itf, int dir, const char *name, const char *shown);

/* Replaces the file name in dir whole with n bytes: "<name>.tmp", created
 * new at the file mode (clear_planted_at first), synced and renamed over
 * the name, so that a kill or a power loss leaves the old content or the
 * new. Only an earlier file of the run's own user is replaced: anything
 * else at the name is moved aside first, and said. 0, or -1 with errno and
 * nothing of it left behind. */
int replace_whole_at(const char *itf, int dir, const char *name, const char *shown, const void *bytes, size_t n);
/* The same for a file directly in a storage directory (or any directory,
 * opened as named), by its path. */
int replace_whole(const char *itf, const char *path, const void *bytes, size_t n);

/* Buffers that a failed storage freed without writing them, per instance. */
uint64_t lost_buffer_count(const capture_instance *inst);
/* Packets in those buffers, per instance. */
uint64_t lost_packet_count(const capture_instance *inst);

/* ---- File numbering ------------------------------------------------------------- */

/* Advances {file, dir} by one file under -m, -n and --no-overwriting. */
void next_file_number(uint32_t *file, uint32_t *dir);
/* Whether the numbering comes back to its first name (a ring that
 * overwrites): false for -m 0, -n below 0 and --no-overwriting. */
bool numbering_wraps();

/* Moves {file, dir}, in a numbering that never comes back to a name, to
 * the first name from it on where neither a data file nor an index lies,
 * going over the names the numbering has at most once (-m of them flat,
 * -n 0). False where every one is taken: {file, dir} stay as they were,
 * and that is said at once, then not again until a name was free (said
 * too). Writer thread of the storage only. */
bool skip_taken_names(capture_instance *inst, uint32_t storage, uint32_t *file, uint32_t *dir);

/* What "<dump dir>/.stovik" says of the file it names. This release writes
 * the forms with a third field of their own; the others are earlier
 * releases' and are still read. */
enum class state_form {
  next,    /* "<file>\t<dir>\tnext": the next file to write; no file of this
            * lap has been placed under that name */
  begun,   /* "<file>\t<dir>\tbegun" (--no-tmp-file): the file at that name,
            * if any, is the one begun under its final name */
  written, /* "<file>\t<dir>\twritten": the last file a clean end left */
  earlier, /* "<file>\t<dir>": the next file or the last one written */
};

/* The state line at the start of text[0, n): its numbers and form, false
 * where it is none of the forms. */
bool parse_state_line(const char *text, size_t n, uint32_t *file, uint32_t *dir, state_form *form);
/* The line of that state into out (snprintf's result). */
int format_state_line(uint32_t file, uint32_t dir, state_form form, char *out, size_t size);
/* Reads "<dump dir>/.stovik": 1 with both numbers read and *form (where
 * given) set, else 0 (logged). */
int read_state_file(capture_instance *inst, uint32_t storage, uint32_t *file, uint32_t *dir,
                    state_form *form = nullptr);
/* What the state file gave at start. */
struct numbering_start {
  bool decided;        /* {file, dir} were placed by a state naming a file of the ring */
  bool stated;         /* a state was read (named = its numbers) */
  uint32_t file, dir;  /* its numbers */
};
/* Where a numbered storage's numbering continues, from its state file and
 * what lies at the name it gives, before the crash repair: a data file
 * under its temporary name there is the one an interrupted run was
 * writing, which the repair places and the numbering goes on after. The
 * caller has the state name the result before the repair places anything,
 * so that a kill during the repair leaves a state past it. Where the state
 * names no file of the ring (missing, garbled, out of -m and -n), nothing
 * is decided or said, and resume_from_record_times decides after the
 * repair. {file, dir} get the numbers of the next file. */
numbering_start resume_from_state_file(capture_instance *inst, uint32_t storage, uint32_t *file, uint32_t *dir);
/* The record times of all the ring's files decide, or the highest number
 * in a numbering that never wraps; the reason the state did not is said. */
void resume_from_record_times(capture_instance *inst, uint32_t storage, const numbering_start &start,
                              uint32_t *file, uint32_t *dir);
/* Replaces "<dump dir>/.stovik" whole (temporary file and rename) in the
 * storage's held root, then syncs that directory, so that the state is on
 * disk before the step it describes: 0 or -1 (warned; the previous state
 * is left). */
int write_state_file(capture_instance *inst, uint32_t storage, uint32_t file, uint32_t dir,
                     state_form form = state_form::next);

#endif
