/* Functions the suite's tools share: the processor generation for banners,
 * binding to one core, and dropping root privileges. C linkage. */
#ifndef TOOLCOMMON_H
#define TOOLCOMMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the processor generation ("Haswell", ...), or "CPU %02X" with the
 * signature without stepping. Points to a static buffer that the next call
 * overwrites; not thread-safe. */
const char *get_cpu_model_name(void);
/* The same for a CPUID leaf 1 EAX value. */
const char *cpu_model_name_for_signature(uint32_t eax);

/* Pins the calling thread to one core (a core above 1023 leaves the set
 * empty, which the system refuses). 0, or -1 after "Error while binding to
 * core %u: errno=%i" on stderr. */
int bind_to_core(unsigned core);

/* Milliseconds from b to a (negative when a is earlier). */
double delta_msec(const struct timeval *a, const struct timeval *b);

/* Becomes user_name, or without one the product user "stovik", else
 * "nobody" (when neither exists the process stays as it is). Supplementary
 * groups, group and user are all changed, and afterwards root must be out of
 * reach. 0 on success; -1 when a named user does not exist or cannot be
 * assumed, or root can still be regained. Logs through trace_log. */
int pkzextract_change_user(const char *user_name);

/* pkzextract_change_user when the real user is root; otherwise nothing.
 * Returns the real user id afterwards, or -1 when the change failed. */
int drop_root_privileges(const char *user_name);

/* 1 when both paths name the same existing file (same device and inode,
 * links followed), else 0. */
int same_file(const char *a, const char *b);

/* The regular files a run reads, by key (timeline_file_key: more than an
 * inode number, which a removed file gives back at once), so that an output
 * which is one of them (under any name or link) is refused before anything
 * is written into it or renamed over it. Zero-initialise; free with
 * tool_file_set_free. */
struct pkz_file_key;
typedef struct tool_file_set {
  struct pkz_file_key *keys;
  size_t count, cap;
} tool_file_set;
/* Adds the existing regular file at path (links followed): 1, 0 when
 * nothing of the kind is there, -1 with ENOMEM. */
int tool_file_set_add(tool_file_set *set, const char *path);
/* Adds the targets of every link in the timeline's slot directories that a
 * walk over [begin_s, end_s] may read, and those of the day before and after
 * (slot names are local time): stored files and their indexes. Only the
 * directories that exist are read. 0, or -1 with ENOMEM. */
int tool_file_set_add_timeline(tool_file_set *set, const char *root, int64_t begin_s, int64_t end_s);
/* 1 when the existing regular file at path (links followed), or the open
 * fd when path is null, is one of the set, or cannot be told from one of
 * them (a file system without birth time or generation). */
int tool_file_set_has(const tool_file_set *set, const char *path, int fd);
void tool_file_set_free(tool_file_set *set);

/* Output files named on a command line. A new name or an existing regular
 * file is written under a temporary name in the target's directory and
 * renamed over the target once complete, so a failed or interrupted run never
 * leaves a partial file nor costs an earlier one. An existing character
 * device or FIFO is written into as it is and never renamed over or removed.
 * A symbolic link, directory, socket or block device is refused.
 *
 * tool_temp_create opens the output: for a replaced file it creates
 * "<path>.tmp.XXXXXX" new (never through a link) at mode, whatever the
 * umask (made at mode less the umask, then set to mode: never wider), and
 * puts its name into temp (temp_size bytes); for a device or FIFO it
 * opens the path itself and leaves temp empty (""). Returns the open
 * descriptor, or -1 with errno; tool_output_refusal(path, errno) then says
 * why. On failure the caller unlinks temp when it is not empty.
 * tool_temp_commit, after the descriptor is closed, with temp as
 * tool_temp_create gave it for the same path: with an empty temp,
 * nothing; else flushes the temporary to disk and renames it over path,
 * once more refusing a path that has meanwhile become something a rename
 * must not replace. 0, or -1 with errno (the temporary is then removed,
 * unless its directory can no longer be reached by the rule below).
 * A file of another user in a sticky directory, of any kind, is refused by
 * tool_temp_create (EPERM) before anything is written: a FIFO or device is
 * judged again on the descriptor opened, before its reader is waited for.
 * Both calls reach the path's directory by pkz_open_output_dir's rule (no
 * other user's link in a sticky directory followed, EPERM) and name the
 * temporary and the path in that one directory. */
int tool_temp_create(const char *path, mode_t mode, char *temp, size_t temp_size);
int tool_temp_commit(const char *temp, const char *path);

/* Non-zero when path is another user's file (of any kind) in a sticky
 * directory, or is reached through another user's link in one, which no
 * tool writes into or replaces, root neither: pkz_sticky_protected(path, -1). */
int tool_sticky_protected(const char *path);
/* Why an output path was refused or could not be replaced, from errno:
 * pkz_output_refusal's text, or for EPERM and EACCES on a path that
 * tool_sticky_protected names "<strerror>: " and pkz_sticky_reason's text.
 * Static text. */
const char *tool_output_refusal(const char *path, int err);

/* For a tool whose standard output carries data (a pcap stream, a JSON
 * summary): moves that stream to a descriptor of its own (close-on-exec)
 * and points standard output at standard error, so that nothing else
 * printed there (trace_log writes to standard output) lands in the data.
 * Returns the new descriptor, or -1 with errno (nothing changed). */
int tool_take_stdout(void);

/* "YYYY-MM-DD hh:mm:ss" in local time, the whole text, into seconds since
 * the epoch: 1, or 0 for anything else. TOOL_LOCAL_TIME_FORM says that form
 * in the message that refuses a time. */
int tool_parse_local_time(const char *text, int64_t *out);
#define TOOL_LOCAL_TIME_FORM "expected \"YYYY-MM-DD hh:mm:ss\" in local time"

/* What is wrong with a "pcap:FILE" device, from the errno its open
 * (at_open) or its last receive left: "Unable to read pcap:F: <reason>"
 * or "pcap:F is damaged: <what>". Writes the text into out and returns 1;
 * 0 (out untouched) for a device of another kind. */
int pcap_device_problem(const char *device, int err, int at_open, char *out, size_t out_size);

#ifdef __cplusplus
}
#endif

#endif
