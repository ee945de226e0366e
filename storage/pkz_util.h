/* Trace log, time, text and address helpers. Part of pkz.h; include that. */
#ifndef PKZ_UTIL_H
#define PKZ_UTIL_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct dirent;

/* ---- Trace log ------------------------------------------------------------
 *
 * The log of the recorder and the tools. Every setting is process-wide and
 * belongs to the program; set them at start-up. trace_log may be called from
 * any thread: the line is built on the caller's stack and the stream is chosen,
 * reopened and written under one mutex.
 *
 * Line: "%d/%b/%Y %H:%M:%S [file:line] PREFIXmessage" with PREFIX "ERROR: " at
 * level 0, "WARNING: " at level 1, empty above. Trailing newlines of the
 * message are dropped and exactly one is written; any other control byte in
 * it is escaped (pkz_log_escape). */

#define TRACE_LEVEL_ERROR   0
#define TRACE_LEVEL_WARNING 1
#define TRACE_LEVEL_INFO    2
#define TRACE_LEVEL_DEBUG   3
#define TRACE_LEVEL_DEBUG2  4

/* Writes one line when level <= the trace level (default 2). With a trace file
 * path the line goes to that file, reopened when the path has disappeared (log
 * rotation); when it cannot be opened "Unable to open log %s" goes to stderr
 * and the line falls back to stdout. Without a path it goes to stdout, or
 * nowhere once the daemon flag is set. With the syslog flag every printed line
 * is also sent to syslog at LOG_INFO. */
void trace_log(int level, const char *source_file, int line, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

/* Highest level printed (0 error .. 4 debug). */
void trace_log_set_level(int level);
int trace_log_get_level(void);
/* Names the trace file (copied; null or "" forgets it and closes the stream).
 * It is opened on the next line written. */
void trace_log_set_file(const char *path);
/* Also send every printed line to syslog (openlog is the program's business). */
void trace_log_set_syslog(int on);
/* The process runs detached: lines without a trace file go nowhere. */
void trace_log_set_daemon(int on);

/* Copies text into out (size bytes, always ended by a NUL, cut where it
 * does not fit) with each control byte but a tab written as an escape ("\n",
 * "\r", "\x1b"), so that a name read from disk or a user cannot make a log
 * line look like two. Every log writer of the suite passes its message
 * through it. Returns out. */
char *pkz_log_escape(char *out, size_t size, const char *text);

/* Names the trace file as trace_log_set_file does and opens it at once for
 * appending; on failure prints "Unable to open log %s" on stderr and leaves
 * the stream closed (the next line tries again). */
void open_trace_log(const char *path);
/* Closes the trace stream if one is open; the path is kept. */
void close_trace_log(void);

/* ---- Storage library diagnostics ------------------------------------------
 *
 * The library's own lines on stderr: "Error: " and "Warning: " at level >= 1,
 * "Info: " at >= 3, "Debug: " at >= 4; level 0 (the start value) prints
 * nothing. They do not go through trace_log. A missing final newline is added.
 * The level and the two extraction switches are set once before threads run. */

void pkz_set_log_level(int level);
uint8_t pkz_get_log_level(void);
void pkz_extract_set_scan_only(int flag);
uint8_t pkz_extract_get_scan_only(void);
void pkz_extract_set_list_only(int flag);
uint8_t pkz_extract_get_list_only(void);

/* Prints prefix and message (escaped: pkz_log_escape) when the library log
 * level is >= min_level. */
void pkz_log(int min_level, const char *prefix, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
#define pkz_log_error(...)   pkz_log(1, "Error: ", __VA_ARGS__)
#define pkz_log_warning(...) pkz_log(1, "Warning: ", __VA_ARGS__)
#define pkz_log_info(...)    pkz_log(3, "Info: ", __VA_ARGS__)
#define pkz_log_debug(...)   pkz_log(4, "Debug: ", __VA_ARGS__)

/* ---- Time ----------------------------------------------------------------- */

/* sec * 1000 + usec / 1000. */
uint64_t timeval_to_msec(struct timeval tv);
uint64_t pkz_timeval_to_msec(struct timeval tv);
/* sec * 1e9 + nsec. */
uint64_t timespec_to_nsec(struct timespec ts);

/* ---- Address text --------------------------------------------------------- */

/* "AA:BB:CC:DD:EE:FF" into out (18 bytes); returns out. */
char *format_mac_address(const uint8_t mac[6], char out[18]);
/* Dotted decimal of a host-order address, built backwards from the end of a
 * 16-byte buffer: use the returned pointer, not out. */
char *format_ipv4_address(uint32_t addr_host_order, char out[16]);
/* Eight groups "xxxx:" of lower-case hex, no zero compression, into out (40
 * bytes); returns out. */
char *format_ipv6_address(const uint8_t addr[16], char out[40]);

/* The first IPv4 address of the interface named by device (the text after its
 * first ':' when there is one), as text the caller frees; null on failure. */
char *get_interface_ipv4(const char *device);

/* The IPv4 address (dotted, numeric) that get_management_ip connects a UDP
 * socket to on port 53 to learn the local address that reaches the outside;
 * no datagram is sent. Tests may point it elsewhere. */
extern const char *pkz_management_probe_address;
/* The local IPv4 address that carries traffic to the outside, as text the
 * caller frees; "127.0.0.1" when it cannot be learnt. Null only when memory
 * runs out. */
char *get_management_ip(void);

/* ---- Files opened by name to write ---------------------------------------
 *
 * One rule for every file a program opens by name to write in place (logs,
 * lists, outputs written directly): a symbolic link at the path is never
 * followed (ELOOP); a regular file with other hard links is never truncated
 * or appended to (EMLINK); a directory (EISDIR), socket or block device
 * (ENODEV) is refused; another user's file of any kind in a sticky
 * directory is refused (EPERM; see pkz_sticky_protected, with the user set
 * by pkz_set_run_uid), and so is a path that passes through another user's
 * symbolic link in a sticky, world-writable directory (EPERM: the rule of
 * the kernel's protected_symlinks, applied also where it is off; see
 * pkz_open_output_dir). A character device or FIFO is written into as it is.
 * The rule is judged on the file the open reached (its descriptor) in the
 * directory the open went through, before the caller can write anything,
 * and the open never waits for a FIFO's reader before that: a FIFO no
 * process reads is waited for only when flags lack O_NONBLOCK and it passed
 * the rule. flags are open(2)'s; O_TRUNC is applied only once the file has
 * passed the checks. *created (may be null) is set to 1 when this call made
 * the file, so that a failed run removes only files it created itself. */
int pkz_open_output(const char *path, int flags, unsigned mode, int *created);

/* The directory that holds path's last name, opened O_PATH for the *at
 * calls, and *name pointed at that last name inside path (for a path that
 * ends in '/': AT_FDCWD and the whole path). The path is followed one name
 * at a time: a symbolic link met in a sticky, world-writable directory is
 * followed only when it belongs to this process's effective user, to the
 * user named by pkz_set_run_uid or to the directory's owner. -1 with errno:
 * EPERM for such a link of another user, or the lookup's error. */
int pkz_open_output_dir(const char *path, const char **name);

/* What an output path holds, for outputs written under a temporary name and
 * renamed over the path: PKZ_OUTPUT_REPLACE for a new name or an existing
 * regular file (write beside it, rename when complete), PKZ_OUTPUT_DIRECT for
 * a character device or FIFO (write into it; never rename over it), or -1
 * with errno as pkz_open_output gives for what must be refused. Whose file
 * it is is not looked at: pkz_sticky_protected says that. */
#define PKZ_OUTPUT_REPLACE 0
#define PKZ_OUTPUT_DIRECT  1
int pkz_output_kind(const char *path);
/* The same for name in the directory dfd (of pkz_open_output_dir). */
int pkz_output_kind_at(int dfd, const char *name);

/* Why path was refused as an output, from the errno of the two calls above:
 * "is a symbolic link", "has other hard links", "is a directory", "is a
 * socket", "is a block device", "no process reads the FIFO" (ENXIO of an
 * open with O_NONBLOCK), "<strerror>: " and pkz_sticky_reason's text (EPERM
 * or EACCES on a path pkz_sticky_protected names), else strerror(err).
 * Static text (per thread). */
const char *pkz_output_refusal(const char *path, int err);
/* 1 when err is one of the rule's refusals above (ELOOP, EMLINK, EISDIR,
 * ENODEV), not a system failure: messages then say "it <reason>". */
int pkz_output_refused(int err);

/* 1 when path is an existing file (regular, FIFO, socket or device; not a
 * directory or link) in a sticky directory (such as /tmp) that belongs to
 * another user: neither this process's effective user, nor also_uid (when
 * >= 0: the user a process that drops root will run as), nor the
 * directory's owner. Such a file is neither opened to write nor replaced,
 * by root neither, as the kernel's protected_fifos and protected_regular
 * refuse it to everyone, root included, where they are on. A regular
 * file, which the tools replace by a rename, also counts when it is the
 * directory owner's and this user is neither root nor that owner: only they
 * may rename over it. 2 when path passes through a symbolic link that
 * pkz_open_output_dir refuses to follow (with also_uid for the user it names).
 * 0 otherwise, also when path or its directory cannot be looked at. */
int pkz_sticky_protected(const char *path, long also_uid);
/* Opens path to read (flags as open(2)'s; O_NOFOLLOW and O_CLOEXEC are
 * added) by the rule pkz_open_output_dir follows, for every name of it, the
 * last too: a symbolic link in a sticky, world-writable directory is followed
 * only when it belongs to the file-system user in effect (the effective
 * user unless setfsuid changed it, as the kernel judges) or to the
 * directory's owner (never to the user a process will drop to). The
 * descriptor, or -1 with errno: EPERM with *refused (may be null) set to 1
 * for such a link of another user, else the open's error. */
int pkz_open_input(const char *path, int flags, int *refused);
/* For messages, after the path: "it belongs to another user in a sticky
 * directory" for pkz_sticky_protected's 1, "it is reached through another
 * user's symbolic link in a sticky directory" for its 2, else null. */
const char *pkz_sticky_reason(int kind);
/* Names the user a process that drops root will run as (-1: none), whose
 * files pkz_open_output and pkz_output_refusal then take as this process's
 * own. Called before any output is opened. */
void pkz_set_run_uid(long uid);

/* ---- PID files --------------------------------------------------------------
 *
 * A PID file holds a process id as "%lu\n". pkz_pid_file_write writes this
 * process's id at path into a file it creates new (never through a link;
 * written and synced before it gets the name, so that a crash or power loss
 * leaves no empty file of its own where the file system allows it), or
 * in place of a stale PID file: a regular file with one link, owned by this
 * user or by owner_uid, that holds a number and a newline whose process is
 * gone. Anything else (an empty file too) is left as it
 * is and refused: -1 with errno (EEXIST for a PID file whose process runs,
 * EINVAL for a file that is no PID file, the refusals of pkz_open_output,
 * or a system error) and why filled with the reason, to print after the path
 * ("it holds the PID of the running process 412"). owner_uid and owner_gid,
 * when not -1, get the new file, so that a process that drops root can still
 * remove it from a sticky directory. 0 when path holds this process's id. */
int pkz_pid_file_write(const char *path, long owner_uid, long owner_gid, char *why, unsigned why_size);

/* Removes a PID file that pkz_pid_file_write wrote, only while it still is a
 * regular file holding this process's id: 0 removed, 1 left as it is (gone,
 * replaced or rewritten by someone else), -1 with errno when the unlink
 * failed. */
int pkz_pid_file_remove(const char *path);

/* ---- Stored file names ---------------------------------------------------- */

/* scandir comparison: names "<sec>.<usec>.<rest>" by seconds then
 * microseconds, anything else as byte strings. */
int epoch_file_name_compare(const struct dirent **a, const struct dirent **b);
/* The same order on plain names. */
int epoch_name_compare(const char *a, const char *b);

#ifdef __cplusplus
}
#endif

#endif
