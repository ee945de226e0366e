/* Timeline tree of 600-second slot directories. Part of pkz.h; include that.
 *
 * Layout under a timeline root R:
 *   R/YYYY/MM/DD/hh/mm                 slot directory, local time of the slot start
 *   <slot>/<sec>.<usec 6 digits>.pcap  link to the stored file (or .pkz)
 *   <link>.idx                         link to the stored file's index
 *   <stored file>.timeline             back link, beside the stored file, to its link
 *   <level>/<sec>.<usec>.late.<asec>.<ausec>-<bsec>.<busec>[.<a>-<b>...].pcap
 *                                      late entry (or .pkz, index <entry>.idx): a
 *                                      file with records stamped in a slot before
 *                                      its own (a clock that stepped back), named
 *                                      as its own link with the spans a to b of
 *                                      its records before its first one that
 *                                      begin there (microseconds, ends included;
 *                                      at most PKZ_STEP_SPANS, in time order,
 *                                      spans joined across their narrowest gaps
 *                                      where there would be more); one per file,
 *                                      in the deepest level (root, year, month,
 *                                      day or hour directory) that holds the slot
 *                                      of its least time and its own, so that a
 *                                      walk over any time between them lists it
 *   <level>/<sec>.<usec>.late.<lsec>.<lusec>.pcap
 *                                      late entry of stores that the release
 *                                      before spans wrote: one span, from the
 *                                      least record time to the file's first.
 *                                      Read and removed as before, never made.
 *   <slot>/<sec>.<usec>.copy.<tag>.pcap
 *                                      copy entry: a copy of a store's file,
 *                                      recording on, beside the link of that
 *                                      file (timeline_link_copy)
 *   <level>/<sec>.<usec>.copy.<tag>.late.<a>-<b>[...].pcap
 *                                      late copy entry: the late entry of a
 *                                      copy entry's file, beside its
 *                                      original's late entry, same spans
 *   <stored file>.late.timeline        back link to its late entry
 *   <slot>/<sec>.<usec>.late.pcap      late link of stores that the release before
 *                                      late entries wrote: one per slot from that
 *                                      of the least time up to the one before its
 *                                      own (at most PKZ_TIMELINE_LATE_SLOTS); the
 *                                      back link then leads to the first. Read and
 *                                      removed as before, never made.
 * Every link holds an absolute path. A walk reads a file met through a late
 * entry or late links once: the first taken stands for the file's own link. */
#ifndef PKZ_TIMELINE_H
#define PKZ_TIMELINE_H

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include "pkz_stored.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Changes judged in one thread, made in another (below). */
typedef struct pkz_timeline_plan pkz_timeline_plan;

#define PKZ_TIMELINE_SLOT_SECONDS 600
/* Most slots the per-slot late links of earlier stores reach over. */
#define PKZ_TIMELINE_LATE_SLOTS 1008
/* timeline_add_links(_least): the file's own links were made, its late
 * entry was not (errno tells why): records before its own slot are not
 * found through the timeline. */
#define PKZ_TIMELINE_LATE_UNLINKED 1
/* Longest path the timeline functions accept (with its NUL); longer paths
 * are refused with ENAMETOOLONG, never cut. */
#define PKZ_TIMELINE_PATH_MAX PATH_MAX

/* Links one complete stored file (and with with_index its index) into the
 * slot of its first packet, with back links beside the stored files; a file
 * whose least record time lies in an earlier slot also gets a late entry
 * (see the layout), made first. The least time is read from the index or
 * the pkz header, and the spans of the late entry from the file's records
 * (read only when that least time lies before the own slot, or when none is
 * stated: a plain pcap file without index). An identical existing link
 * counts as made.
 *
 * The file is named by its path and the root of its store, the index by
 * its path and index_root (null: store_root), as the removals below name
 * them: its directory is reached beneath that root without following a
 * link and its back links are made there. The timeline root is made as
 * given where it is missing; every level below it (year to slot, the late
 * entry's) is made with dir_mode from the root's descriptor, one at a time,
 * and held: a level that is a link or anything but a directory is refused
 * (ELOOP or ENOTDIR), never gone through, and each link is created in the
 * level held, so that a level exchanged for a link meanwhile cannot carry
 * a link, or a rollback's removal, out of the timeline or the store.
 *
 * 0; -1 (errno) when the own links could not be made, what this call linked
 * then removed again; PKZ_TIMELINE_LATE_UNLINKED (errno) when only the late
 * entry could not be made. */
int timeline_add_links(const char *timeline_root, const char *store_root, const char *file_path,
                       const char *index_root, const char *index_path, struct timeval first_packet, int with_index,
                       int compressed, mode_t dir_mode);

/* timeline_add_links for a caller that knows the file's least record time
 * (least_packet; in or after the own slot: no late entry). The spans of the
 * late entry are read from the file's records. */
int timeline_add_links_least(const char *timeline_root, const char *store_root, const char *file_path,
                             const char *index_root, const char *index_path, struct timeval first_packet,
                             struct timeval least_packet, int with_index, int compressed, mode_t dir_mode);

/* timeline_add_links for a writer that noted every record time of the file
 * in steps (pkz_record_steps, before_ns the first record's time): the late
 * entry names its spans; nothing is read. A null steps is timeline_add_links. */
int timeline_add_links_steps(const char *timeline_root, const char *store_root, const char *file_path,
                             const char *index_root, const char *index_path, struct timeval first_packet,
                             const pkz_record_steps *steps, int with_index, int compressed, mode_t dir_mode);

/* timeline_add_links for a writer that holds its store's directories
 * (store_fd, and index_fd for the index; store_root and index_root: where
 * they are now, which the links lead to): the files are reached and read,
 * and their back links made, beneath the descriptors, never through a
 * path, so that a store renamed meanwhile gets its back links and nothing
 * of what its old name holds now is touched. The late entry's spans come
 * from steps, else from least_packet (null: the stated least time, else
 * the records), as the forms above take them. */
int timeline_add_links_held(const char *timeline_root, int store_fd, const char *store_root, const char *file_path,
                            int index_fd, const char *index_root, const char *index_path,
                            struct timeval first_packet, const struct timeval *least_packet,
                            const pkz_record_steps *steps, int with_index, int compressed, mode_t dir_mode);

/* Makes anew, where nothing stands at their names (what stood there moved
 * aside by the caller), the back links of a stored file (and with
 * with_index its index) whose own links still stand in timeline_root and
 * lead to them: found by the pair's other back link, else at the name its
 * first packet gives (first_packet.tv_sec < 0: not known); its late entry
 * at the level above the own slot that holds one of that name and time.
 * Nothing is removed or replaced: a link that leads to its file stays, and
 * gets its back link before any removal is considered. The number of back
 * links made (0: the own links were not found leading to the file), or -1
 * (errno). */
int timeline_restore_back_links(const char *timeline_root, const char *store_root, const char *file_path,
                                const char *index_root, const char *index_path, int with_index,
                                struct timeval first_packet, int compressed);

/* 1 when name (without ".idx") is a late entry's (either form) or a late
 * link's, with the name of the file's own link written to own (when
 * given); 0 otherwise. */
int timeline_late_name(const char *name, char *own, size_t own_size);

/* 1 when name (without ".idx") is a late entry's (either form), with the
 * least record time it names (the start of its first span), the first
 * record time in microseconds and the name of the file's own link (each
 * when given); 0 otherwise. An entry whose spans do not parse names least
 * time 0: it stands for every time before its first record. */
int timeline_late_span(const char *name, uint64_t *least_us, uint64_t *first_us, char *own, size_t own_size);

/* 1 when name (without ".idx") is a late entry's, with the spans of records
 * it stands for (in nanoseconds, ends included: an entry of the form before
 * spans names one, from its least time to the end of its first record's
 * microsecond, and one whose spans do not parse one from 0 to there) into spans (room for PKZ_STEP_SPANS) and their number into
 * *count (each when given); 0 otherwise. */
int timeline_late_spans(const char *name, pkz_time_span *spans, uint32_t *count);

/* The late entries under root with a span that meets [begin_ns, end_ns]:
 * their paths into *paths, an array of *count malloc'd strings
 * (timeline_free_paths frees it). Only the levels above the slots of the
 * range are listed. A late copy entry is listed only where it stands
 * (timeline_late_copy_stands), one per original's entry; a name of that
 * form whose identity part does not parse (timeline_copy_unreadable) is
 * listed too, for the reader to say and not read. 0, or -1 with errno as
 * timeline_list_slots. */
int timeline_list_late(const char *root, uint64_t begin_ns, uint64_t end_ns, char ***paths, size_t *count);

/* 1 when the link at path, in a level above the slots, is a late entry a
 * change left aside (timeline_aside_name) that still hides records: it
 * leads to a stored file whose late back link names the late entry's own
 * name in the same directory, and nothing at that name leads to the file.
 * The late entry's name goes to orig (size bytes, when given). Readers
 * name it and end 1. 0 otherwise (also once it is gone). */
int timeline_late_aside(const char *path, char *orig, size_t size);

/* The late entries left aside (timeline_late_aside) under root whose
 * late entry's spans meet [begin_ns, end_ns], as timeline_list_late lists
 * late entries. 0, or -1 with errno as timeline_list_slots. */
int timeline_list_late_aside(const char *root, uint64_t begin_ns, uint64_t end_ns, char ***paths, size_t *count);
void timeline_free_paths(char **paths, size_t count);

/* 1 when the stored file the timeline link at link_path leads to has a late
 * back link that leads to a late entry (either form; not the per-slot links
 * of the release before) that leads to that same file: its records before
 * its first are reached through that entry. A reader that looks past the
 * end of a range for records a clock that stepped back wrote into later
 * files (stores of releases before late links) can stop at such a file,
 * and one linked past the end of its range need not read it. 0 otherwise. */
int timeline_late_reached(const char *link_path);

/* ---- A stored file's links, as its back links name them ----
 *
 * A stored file (or index) is named by its path and the root of its store
 * (store_root: the directory the recorder writes, or the index directory
 * an index is kept in; null: the file's own directory). Its directory is
 * reached beneath that root without following a link, and what lies beside
 * the file is read and removed there. A back link is data from whoever
 * could write the store: it is followed only to a name of the timeline's
 * shape beneath timeline_root (as given, made absolute, or as the system
 * resolves it), reached from the root's descriptor without following a
 * link, and every removal or replacement acts there with *at calls. A back
 * link that leads out of the root, or names anything else, is never
 * followed. */

/* What a restart does with the late entry or late links of one stored file
 * (and with with_index its index, beneath index_root; null: store_root)
 * that has a late back link: 0 when they lead to it; otherwise they are
 * removed (a symbolic link, or another entry of this user's that is no
 * directory, in their place) and, when its least record time still lies
 * before its own slot, a late entry is made again, as timeline_add_links
 * makes it: 1 remade, 2 removed,
 * each with PKZ_TIMELINE_LATE_ASTRAY added when a late back link led out of
 * the timeline root (not followed, removed); -1 (errno) when that failed. */
#define PKZ_TIMELINE_LATE_ASTRAY 4
int timeline_check_late_links(const char *timeline_root, const char *store_root, const char *file_path,
                              const char *index_root, const char *index_path, int with_index, int compressed,
                              mode_t dir_mode);

/* timeline_check_late_links for a caller that must not wait on a read of
 * the file's records (it holds back whoever waits for the file), its
 * changes planned (plan; null: made at once): a late entry is made again
 * from steps, noted by a walk over the file (pkz_walk_record_steps_until;
 * before_ns its first record's time), and nothing is read. With a null
 * steps, where making it again would read the records (no least time
 * stated in or after the own slot), nothing is changed and
 * PKZ_TIMELINE_LATE_SPANS is returned: walk the file, then call again with
 * what the walk noted. */
#define PKZ_TIMELINE_LATE_SPANS 8
int timeline_check_late_links_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                                   const char *file_path, const char *index_root, const char *index_path,
                                   int with_index, int compressed, const pkz_record_steps *steps, mode_t dir_mode);

/* Whether a stored file (and with with_index its index, beneath
 * index_root; null: store_root) is linked into timeline_root as it stays:
 * each one's back link leads beneath the root to a link of the timeline's
 * shape that leads to it (no copy entry, which may be due to be taken
 * over, nor one renamed by hand), and where either has a late back link, both have one, leading to
 * late links that lead to it (an entry whose spans parse, or per-slot
 * links). 1 when so: timeline_adopt_links and timeline_check_late_links
 * would change nothing; 0 otherwise. Only reads; its looks into other
 * stores as the plan (null: none) bounds them. */
int timeline_links_intact_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                               const char *file_path, const char *index_root, const char *index_path, int with_index);

/* Removes the timeline link of one stored file through its back link
 * "<path>.timeline", then the slot, hour, day, month and year directories
 * that became empty (never more, so the timeline root stays), then the back
 * link; then its late entry (or late links) the same way through
 * "<path>.late.timeline". A timeline link is only unlinked when it is a
 * symbolic link that leads to this stored file. 0 when done or when there is
 * no back link; -1 when a removal failed, when a back link names something
 * else (EPERM) or leads out of the timeline root (EXDEV): such a back link
 * is removed, what it names left alone. A timeline root that is gone leaves
 * only the back links to remove. */
int timeline_remove_link(const char *timeline_root, const char *store_root, const char *path);

/* Only the late links of one stored file (or index) and their back link
 * "<path>.late.timeline", as timeline_remove_link removes them. */
int timeline_remove_late_links(const char *timeline_root, const char *store_root, const char *path);

/* timeline_remove_link of the file and, with with_index, of its index
 * (beneath index_root; null: store_root); -1 when either fails (both are
 * tried), errno EXDEV when either back link led out of the root. The pair
 * shares a name: where one side's back link is lost or names nothing of
 * it, its link at the name the other's back link gives goes too, where it
 * leads to that side's file. */
int timeline_remove_links(const char *timeline_root, const char *store_root, const char *file_path,
                          const char *index_root, const char *index_path, int with_index);
/* The same, its changes planned (plan; null: made at once): a link is the
 * file's also where its target is the file's path below a root the plan
 * names it was made at (timeline_plan_made_at), compared as written. */
int timeline_remove_links_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                               const char *file_path, const char *index_root, const char *index_path, int with_index);

/* Whether the stored file (or index) at path is linked into timeline_root,
 * judged by the store's own record alone: the file's back link
 * "<path>.timeline" names its link by its slot and name, whatever root it
 * was made under, and the link at that slot and name beneath
 * timeline_root is judged:
 * - leading to the file, with the back link leading there: its own
 *   (PKZ_ADOPT_OWN, nothing done);
 * - leading to the file's path below a former place of its store, one the
 *   plan names (timeline_plan_made_at: the store was renamed since): its
 *   own, taken over with its late links ("<path>.late.timeline" the same
 *   way), each made to lead to path by a new link exchanged with it, then
 *   the back links to them (PKZ_ADOPT_TAKEN; PKZ_ADOPT_REPOINTED where the
 *   links led to the file already and only its back links led elsewhere);
 * - leading into another place: that place's, never changed. Only the
 *   store the plan's store was copied from is asked about it
 *   (timeline_plan_copied_from), reached through the link's own target and
 *   identified by that directory itself: its identity names its device and
 *   inode, and it and its identity belong to a user who may change the
 *   link's level. Its file there the same recording (the same size,
 *   leading bytes and first record): PKZ_ADOPT_SAME (link it not again;
 *   an entry of its own goes beside, timeline_link_copy). Another
 *   recording, or none there: as a name another file holds. No answer
 *   (out of reach, no identity, another store, an error, no reply in
 *   time): PKZ_ADOPT_UNANSWERED, nothing changed;
 * - anything else (another file's link, no link) is left alone.
 * Otherwise the file's own links are removed, a back link that leads out
 * of the root without being followed, one beneath it as
 * timeline_remove_link removes it (PKZ_ADOPT_UNLINKED: no back link, or
 * none at its name; PKZ_ADOPT_ASTRAY: the back link named something else,
 * left alone; link it anew either way, at a name no link holds; also,
 * with nothing done, where timeline_root does not exist yet). Nothing
 * outside timeline_root and the file's own back links is changed. -1
 * (errno) on a failure. */
#define PKZ_ADOPT_OWN 0
#define PKZ_ADOPT_TAKEN 1
#define PKZ_ADOPT_UNLINKED 2
#define PKZ_ADOPT_SAME 3
#define PKZ_ADOPT_ASTRAY 4
#define PKZ_ADOPT_REPOINTED 5
#define PKZ_ADOPT_UNANSWERED 6
int timeline_adopt_links(const char *timeline_root, const char *store_root, const char *path);

/* timeline_adopt_links for a file without a back link to go by (none, or
 * none at its name, as timeline_adopt_links said): the links it would have
 * are looked for at the name its first record time gives (first; past the
 * names of other files' links at the same microseconds, as the recorder
 * links), with the late entry its least record time gives (least; none
 * when it lies in the own slot; a negative tv_sec when it is not known:
 * the entry of that own name is then looked for in each level above the
 * own slot, at the one its own times give it), and judged the same way.
 * PKZ_ADOPT_TAKEN (links into a former place taken over, its back links
 * made), PKZ_ADOPT_SAME, PKZ_ADOPT_UNANSWERED, or PKZ_ADOPT_UNLINKED
 * (nothing of its own found, or not whole: its own removed); -1 (errno). */
int timeline_adopt_named(const char *timeline_root, const char *store_root, const char *path,
                         struct timeval first, struct timeval least);

/* timeline_adopt_links and timeline_adopt_named with their changes planned
 * (plan; null: made at once), that also say, on PKZ_ADOPT_SAME, which link
 * leads to the same recording: its rest below timeline_root
 * ("YYYY/MM/DD/hh/mm/<name>") into same (same_size bytes; null: not said),
 * for timeline_link_copy_plan. */
int timeline_adopt_links_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                              const char *path, char *same, size_t same_size);
int timeline_adopt_named_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                              const char *path, struct timeval first, struct timeval least, char *same,
                              size_t same_size);

/* ---- Copy entries ----
 *
 * A stored file that is the same recording as the file of another store
 * linked at its name (PKZ_ADOPT_SAME: a copy of a store that goes on
 * recording into the same timeline) gets an entry of its own in that
 * link's slot: "<sec>.<usec>.copy.<tag>.pcap" (or .pkz; its index
 * "<entry>.idx"), where <sec>.<usec>.<ext> is the other store's link and
 * <tag> the copying store's identity (8 to 32 lower-case hex digits). Its
 * back link "<file>.timeline" leads to the entry. A reader takes an entry
 * only where it stands for records no other name gives it
 * (timeline_copy_stands), so that every record is found once whichever
 * store removes its file first. */

/* 1 when name (without ".idx") is a copy entry's, with the name of the
 * link it stands beside written to own (when given); 0 otherwise. */
int timeline_copy_name(const char *name, char *own, size_t own_size);

/* 1 when name (or its ".idx") has a copy entry's form,
 * "<sec>.<usec>.copy.<...>.pcap" (or .pkz; a late copy entry's too), but
 * its identity part is no identity (timeline_copy_name and
 * timeline_late_name refuse it: renamed by hand, say): a name no
 * reader can read. It is neither a copy entry nor a link of the slot:
 * readers name it and leave it as it is. 0 otherwise. */
int timeline_copy_unreadable(const char *name);

/* 1 when the copy entry name (or its ".idx") in the slot directory held
 * open as dirfd is to be read: it leads to a regular file whose back link
 * leads to it, and neither the link it stands beside nor taken (another
 * copy entry of that link a reader took already; null: none) leads to a
 * file of the same recording. 0 otherwise. */
int timeline_copy_stands(int dirfd, const char *name, const char *taken);

/* 1 when the late entry at path beneath root is to be read: every late
 * entry but a late copy entry ("<sec>.<usec>.copy.<tag>.late.<spans>.pcap",
 * or .pkz, index "<entry>.idx": the late entry of a copy entry's file,
 * beside its original's late entry), and that only where its copy entry
 * stands (timeline_copy_stands, taken as there) and the original's late
 * entry beside it leads to no file of the same recording that names it.
 * 0 otherwise; -1 (errno) on bad arguments. */
int timeline_late_copy_stands(const char *root, const char *path, const char *taken);

/* Makes the copy entry of the stored file (and with with_index its index,
 * beneath index_root; null: store_root) beside the link own_link (its rest
 * below timeline_root, as timeline_adopt_links_plan gave it), tagged tag,
 * with back links to it; where the original has a late entry (its records
 * before the own slot), a late copy entry beside it with the same spans and
 * the file's late back link to it, made first; otherwise a late back link
 * of the file goes. Its changes planned (plan; null: made at once). 0, or
 * -1 (errno). */
int timeline_link_copy_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                            const char *file_path, const char *index_root, const char *index_path, int with_index,
                            const char *own_link, const char *tag);

/* ---- Removal on behalf of another user ----
 *
 * Every removal acts on a name in a directory held open, reached beneath
 * its root (pkz_beneath.h), so that a path swapped after a check cannot
 * redirect it. A caller that removes for
 * another user (a tool run as root acting for the owner of a link) passes
 * a rule that judges, for that user, every directory searched on the way
 * and every name removed; a null rule, or a null member, allows all. */

typedef struct pkz_timeline_rule {
    /* Why the user may not look up names in the directory dir (its fstat;
     * path as reached, for messages); null when it may. */
    const char *(*search)(void *ctx, const struct stat *dir, const char *path);
    /* Why the user may not remove the entry (its lstat, at path) from the
     * directory dir (its fstat, at dir_path); null when it may. */
    const char *(*remove)(void *ctx, const struct stat *dir, const char *dir_path, const struct stat *entry,
                          const char *path);
    /* Told of each name a removal leaves alone because the rule refused it
     * or a directory on its way, with the rule's reason. */
    void (*left)(void *ctx, const char *path, const char *why);
    void *ctx;
} pkz_timeline_rule;

/* A slot directory held open with the levels above it. */
typedef struct pkz_timeline_slot {
    int fd[6];                        /* the timeline root, year, month, day, hour, slot (O_PATH) */
    char level[6][8];                 /* each one's name in the one before ("" for the root) */
    char path[PKZ_TIMELINE_PATH_MAX]; /* the slot directory, for messages */
} pkz_timeline_slot;

/* Opens the slot directory of slot_time below the timeline root held open
 * as root_fd (root: its path, for messages), each level with O_NOFOLLOW: a
 * level that is a symbolic link is refused (ELOOP), as the timeline never
 * makes one. rule judges the root and each level searched. 0, or -1 with
 * errno (ENOENT: no such slot; EACCES, with why, when the rule refused). */
int timeline_slot_open(int root_fd, const char *root, int64_t slot_time, const pkz_timeline_rule *rule,
                       pkz_timeline_slot *slot, char *why, size_t why_size);
void timeline_slot_close(pkz_timeline_slot *slot);

/* 1 when the entry name in dirfd is a symbolic link whose target names the
 * entry target_name in the directory target_dir itself (found as the kernel
 * resolves the target), 0 otherwise. Whether either entry exists does not
 * matter. */
int timeline_link_leads_to(int dirfd, const char *name, int target_dir, const char *target_name);

/* timeline_remove_link for a caller holding the timeline root open as
 * root_fd (root_path: its path as named), the stored file's directory as
 * dirfd (dir_path: its path, for messages), where the file is name, and the
 * slot of the file's own link link_name, which the caller found the back
 * link to name (null slot and link_name: the back link tells, beneath the
 * root). Every name (the own link, back links, late links, slot levels that
 * emptied) is removed through a directory held open and only where rule
 * allows it; a name left alone is told to rule->left. dirfd -1: the file's
 * directory is gone and only the own link goes. The stored file itself is
 * the caller's to remove. 0, or -1 with errno (EACCES: a name was left
 * alone; EPERM: a back link names something else; EXDEV: a back link leads
 * out of the root). */
int timeline_remove_link_at(int root_fd, const char *root_path, int dirfd, const char *name, const char *dir_path,
                            const pkz_timeline_slot *slot, const char *link_name, const pkz_timeline_rule *rule);

/* timeline_remove_link for a stored file whose store moved out of view
 * (no path leads to the directory held): the file is name in the
 * directory held as dirfd (dir_path: its path as named, for messages),
 * and made_at the path it was linked at. A link is the file's where it
 * leads to it, or where the file's own back link names it and its target
 * is made_at itself: compared, never followed, so that nothing is acted on
 * at the old name, which may hold another directory now. 0, or -1 as
 * timeline_remove_link. */
int timeline_remove_link_held(const char *timeline_root, int dirfd, const char *name, const char *dir_path,
                              const char *made_at);

/* Creates every missing directory of path with mode; existing ones are fine.
 * 0 or -1 (errno). Every name of path is followed: only for a root a user
 * named (a store, a timeline, an output directory), never for a name
 * inside one (pkz_beneath_mkdirs). */
int mkdir_p(const char *path, mode_t mode);

/* scandir order of stored file names in a storage directory: an optional
 * "<digits>-" prefix is ignored, then "<sec>.<usec>[.ext]" names sort by time,
 * other names as byte strings. */
int timeline_name_compare(const struct dirent **a, const struct dirent **b);

/* Writes the slot directory of slot_time (seconds, rounded down to the slot)
 * under root. 0, or -1 with ENAMETOOLONG when it does not fit in size, or
 * EINVAL when the local time cannot be made. */
int timeline_slot_dir(char *out, size_t size, const char *root, int64_t slot_time);

/* 1 when name is one the recorder gives a file's own link: "<sec>.<usec>.pcap"
 * (or .pkz; <usec> six digits), or that with ".idx" after it. 0 otherwise. */
int timeline_link_form(const char *name);

/* 1 when name begins with a time and ends in .pcap or .pkz, yet is none of
 * the names the recorder writes into a slot (an own link, a late link, a
 * copy entry) nor of a copy entry's form (timeline_copy_unreadable tells
 * those): renamed or made by hand. Readers read no file through it, name
 * it and end 1. 0 otherwise. */
int timeline_name_unreadable(const char *name);

/* 1 when name, of an own link's form (not an index's), lies in the slot
 * directory of slot_start while its time lies in no slot that directory
 * holds: moved or made by hand, as the recorder puts each link in the
 * directory of its time (two slots share one only in the hour that repeats
 * at the end of daylight saving time). Readers read no file through it,
 * name it and end 1. 0 otherwise. */
int timeline_link_misplaced(const char *name, int64_t slot_start);

/* 1 when name is one a change of a timeline name gives a link while it is
 * made, ".<name>.<pid>.<n>.gone" or ".moved": a kill between the change's
 * steps, or a put-back that failed, leaves the link there, where no reader
 * reads it. Readers name it and end 1. The original name goes to orig
 * (size bytes, when given); 2 instead of 1 where the aside name is as long
 * as a name may be, so that the original may have been cut. 0 otherwise. */
int timeline_aside_name(const char *name, char *orig, size_t size);

/* Puts back a link a change left aside (timeline_aside_name) that is the
 * stored file's own (and with with_index its index's): where the file's
 * back link names a link beneath timeline_root and nothing is at that
 * name, an aside name of it in the same directory that leads to the file
 * is renamed to it, only while nothing is there (never over another
 * link). The number put back (planned, with a plan; made at once without),
 * the path of the last written to put; -1 (errno) on a failure. */
int timeline_put_back_plan(pkz_timeline_plan *plan, const char *timeline_root, const char *store_root,
                           const char *file_path, const char *index_root, const char *index_path, int with_index,
                           char *put, size_t put_size);

/* Seconds at the start of a stored-file or link name: digits up to the first
 * '.', after an optional "<digits>-" prefix. -1 when the name does not start
 * that way. */
int64_t timeline_name_epoch(const char *name);

/* The slot starts in [from_s, to_s) whose slot directory exists under root,
 * in time order, into *slots (malloc'd, the caller frees it). Only the year,
 * month, day, hour and minute directories that exist are listed, so the cost
 * follows the tree, not the width of the range; a short range is given slot
 * by slot unlisted (a start may then have no directory). 0, or -1 with errno:
 * EACCES when a directory of the tree may not be read (its path in failed
 * when given), EINTR when a stop was requested, ENOMEM. */
int timeline_list_slots(const char *root, int64_t from_s, int64_t to_s, int64_t **slots, size_t *count,
                        char *failed, size_t failed_size);

/* The first slot start at or after from_s whose directory exists under root:
 * 1 with *slot, 0 when there is none, -1 as timeline_list_slots. */
int timeline_next_slot(const char *root, int64_t from_s, int64_t *slot);

/* The least record time a stored file states, from its index "<path>.idx",
 * else from the header of a pkz file: 1 with *least_ns, 0 when it states none
 * (a plain pcap without index). Files link under the time of their first
 * record, so a clock that stepped back puts records of earlier slots in a
 * file linked later; this tells such a file without reading its records.
 * Only regular files are read, never blocking. */
int timeline_stated_least(const char *path, uint64_t *least_ns);

/* Every timeline walk of the process ends at its next step once *flag is
 * non-zero (a tool's signal flag; null: never). */
void timeline_set_stop_flag(const volatile sig_atomic_t *flag);
int timeline_stop_requested(void);

/* A store moved while a recorder holds it (store_fd: the directory held,
 * now at new_root): every link of the timeline that a back link in the
 * store (its own directory and the directories in it, none followed) names
 * beneath timeline_root, and that leads to the file's own path below one
 * of old_roots (the paths the store was recorded at, compared as written:
 * whatever those paths hold now is never looked at), is made to lead to
 * that path below new_root. Each is replaced only while its name still
 * holds the link judged (exchanged, and put back where another link took
 * the name meanwhile). The number of links taken over, with *failed
 * (when given) those that could not be; -1 (errno) on a failure to begin. */
int timeline_take_over_moved(const char *timeline_root, int store_fd, const char *const *old_roots, int old_count,
                             const char *new_root, unsigned *failed);

/* ---- Changes judged in one thread and made in another ----
 *
 * Judging a link may open another store's directory, identity, back links
 * and files, any of which may hang (a slow mount). A thread that must not
 * wait on them (the recorder's writer) makes changes another thread
 * judged: the "_plan" forms of this header's calls change nothing and add
 * each change to a plan, with the directory it was judged in, held; their
 * looks into another store go as timeline_plan_looks says, and one that
 * gave no answer leaves the plan unanswered. timeline_plan_apply makes the
 * changes in order, each in that directory and only while its name holds
 * what was judged (moved aside or exchanged, looked at, then removed or
 * kept; put back where it is another). A plan made with PKZ_PLAN_OWN_ONLY
 * looks at nothing outside the store and the timeline: a link into
 * another place is left as it is. */
#define PKZ_PLAN_OWN_ONLY 1
/* A plan for the timeline at timeline_root; null (errno) on a failure. */
pkz_timeline_plan *timeline_plan_new(const char *timeline_root, int flags);
void timeline_plan_free(pkz_timeline_plan *plan);
/* A path the store was at when its links were made (it moved since): a
 * link whose target is a file's own path below it is that file's,
 * compared as written, never followed. 0 or -1 (EINVAL). */
int timeline_plan_made_at(pkz_timeline_plan *plan, const char *root);
/* A path the caller was given the store by, a symbolic link that leads to
 * the directory it holds: a link whose target is a file's own path below
 * it names that file (it is the file's own, not a former place's),
 * compared as written. 0 or -1 (EINVAL). */
int timeline_plan_given_at(pkz_timeline_plan *plan, const char *root);
/* The store's directory (data or index) as the caller holds it (fd): a
 * stored file is then reached only where its store's path still leads
 * there; where it leads elsewhere (the store moved meanwhile) the plan is
 * stale, to be judged again. 0 or -1 (EINVAL). */
int timeline_plan_hold_store(pkz_timeline_plan *plan, int fd);
int timeline_plan_stale(const pkz_timeline_plan *plan);
/* The looks of one pass into other stores: one at a time, in one thread
 * of their own, each waited for ms at most and no longer once abandon(ctx)
 * (when given) returns non-zero; a store that gave no answer is not asked
 * again, and while a look goes on unanswered every other gets no answer
 * at once. timeline_looks_free joins the thread, or leaves one still in a
 * call to end alone once that returns. Null (errno) on a failure. */
typedef struct pkz_timeline_looks pkz_timeline_looks;
pkz_timeline_looks *timeline_looks_new(unsigned ms, int (*abandon)(void *), void *ctx);
void timeline_looks_free(pkz_timeline_looks *looks);
/* The plan's looks go through looks (borrowed; null: made here, unbounded). */
void timeline_plan_looks(pkz_timeline_plan *plan, pkz_timeline_looks *looks);
/* The identity of the store the plan's store was copied from, as its own
 * record says: the only store a link into another place is asked about
 * (whether its file there is the same recording). 0 or -1 (EINVAL). */
int timeline_plan_copied_from(pkz_timeline_plan *plan, const char *id);
/* Whether a look gave no answer: the judgement is not whole, make none of
 * it. */
int timeline_plan_unanswered(const pkz_timeline_plan *plan);
/* Makes the planned changes in order, and forgets them: 0, or -1 (errno;
 * EAGAIN where a name no longer held what was judged, EMLINK where every
 * name aside in its directory was taken) at the first not made, those
 * before it made and the links it created removed again. */
int timeline_plan_apply(pkz_timeline_plan *plan);
/* ---- Whose a link is, for a reader ----
 *
 * A link is taken only where the store that wrote its file says so, never
 * for its path, its name or its time: a store removed or moved aside
 * leaves its links at names that may lead to another file now (a copy put
 * back in its place, another recording at its old path). Every reader of
 * a timeline takes a link (an own link, a late entry or a late link of an
 * earlier store) where the file it leads to names that very link back:
 * its back link ("<file>.timeline", or ".late.timeline" for a late entry),
 * resolved as the kernel resolves it, leads to the link's own entry (its
 * directory and name). A back link naming the file's link at the same
 * place below another timeline stands for this one too where the file's
 * store links into this timeline as well (pkz_store_links_into: a store
 * linked into several keeps one back link). A file with no back link, or
 * one that leads to no link of it (a kill between the link and its back
 * link), is taken where its store links into this timeline (a store
 * without a usable identity: where its first record lies at the time the
 * link's name gives, up to the microseconds a name taken by another file
 * moves it on), through one link only: the one at the name the recorder
 * gives it, in whatever slot; where no such link leads to it, the least of
 * the link's slot. Costs a readlink or two and a few lookups per link; the
 * identity is read and the slot (and the slot of the file's first record)
 * listed only where no back link names the link. */
#define PKZ_LINK_TAKEN 0     /* read it (also a link that leads to no regular file: reading says so) */
#define PKZ_LINK_ELSEWHERE 1 /* a copy entry beside it gives its file's recording: passed over in silence */
#define PKZ_LINK_STRAY 2     /* no store says it is its file's: not read, and said */

/* Judges the link at rest (its path below root, e.g. "2023/11/14/22/10/<name>")
 * beneath the timeline root as a reader names it. why (when given) gets
 * what a reader says of a PKZ_LINK_STRAY link, or of a PKZ_LINK_TAKEN one
 * read for want of the link at its file's first record ("" when nothing is
 * to be said). PKZ_LINK_*, or -1 (EINVAL). */
int timeline_link_judge(const char *root, const char *rest, char *why, size_t why_size);

/* ---- Reading each file once ----
 *
 * A reader reads a stored file once per run, whatever links lead to it. A
 * file is known by device and inode and by what a new file given a freed
 * inode number has anew: its birth time (statx, nanoseconds), or where its
 * file system keeps none, its inode generation (FS_IOC_GETVERSION; ext4
 * gives a freed number to the next file at once: a ring that writes over a
 * file a reader read makes a new file with the old number). Two keys are
 * the same file where device and inode agree and each fact both hold
 * does; where neither holds birth time nor generation, nothing tells them
 * apart. */
typedef struct pkz_file_key {
    uint64_t dev, ino;
    int64_t birth_sec;
    uint32_t birth_nsec;
    uint32_t generation;
    uint8_t birth_known, generation_known;
} pkz_file_key;

/* The key of the regular file name in dir (a link followed); the file is
 * opened (never anything else) only where it has no birth time. 0, or -1
 * with errno (EINVAL: no regular file). */
int timeline_file_key(int dir, const char *name, pkz_file_key *key);
/* 1: the same file; 0: another; -1: device and inode agree and no fact both
 * hold tells them apart. */
int timeline_file_key_same(const pkz_file_key *a, const pkz_file_key *b);

/* The files a run read, each by its key and the name it was read through
 * (pairs new and free). */
typedef struct pkz_read_once pkz_read_once;
pkz_read_once *timeline_read_once_new(void);
void timeline_read_once_free(pkz_read_once *set);
#define PKZ_READ_FIRST 1  /* not read before: now kept as read through shown */
#define PKZ_READ_AGAIN 0  /* read already, through the name put in earlier */
#define PKZ_READ_UNTOLD 2 /* device and inode of one read already (earlier), and no fact to tell them apart */
/* Whether the regular file name in dir (a link followed), about to be read
 * through shown, was read already in this run: PKZ_READ_*, or -1 with errno
 * when it cannot be looked at (ENOMEM; EINVAL: no regular file). earlier
 * gets the name the other was read through. */
int timeline_read_once(pkz_read_once *set, int dir, const char *name, const char *shown, char *earlier,
                       size_t earlier_size);

/* ---- Walking one timeline ----
 *
 * The walk lists slot directories in time order from one slot before begin
 * and hands out the stored files linked in them; the caller (the timeline
 * extraction) supplies how a stored file and its index are read through a
 * table of operations. One walk belongs to one thread. */

/* Operations on the stored file the walk currently holds; ctx is the caller's. */
typedef struct pkz_timeline_file_ops {
    /* 0 when the stored file behind path can be read; it is skipped otherwise. */
    int (*check_file)(void *ctx, const char *path);
    /* Reads the index at index_path with the walk's interval and filters:
     * 0 loaded, PKZ_TIMELINE_INDEX_OUTSIDE when the file lies outside the
     * interval, PKZ_TIMELINE_INDEX_EXCLUDES when its bitmaps show that no
     * packet can match (both skip the file), any other value when there is
     * no usable index: open_file then gets with_index 0 and decides. */
    int (*load_index)(void *ctx, const char *index_path);
    /* Releases the index load_index loaded. */
    void (*free_index)(void *ctx);
    /* Opens the stored file; with_index tells whether an index is loaded for
     * it. 0, or negative to pass the file over (it cannot be read, or not be
     * filtered without its index). */
    int (*open_file)(void *ctx, const char *path, int with_index);
    /* Next packet of the open file that lies in the interval and passes the
     * filters: its captured length, 0 at the end of the file. */
    int (*next_match)(void *ctx);
    /* Closes the open file. */
    void (*close_file)(void *ctx);
} pkz_timeline_file_ops;

#define PKZ_TIMELINE_INDEX_OUTSIDE 1
#define PKZ_TIMELINE_INDEX_EXCLUDES 2

typedef struct pkz_timeline_walk {
    char root[PKZ_TIMELINE_PATH_MAX];       /* without a trailing '/' */
    uint64_t begin_ns, end_ns;
    int64_t slot_time;                      /* seconds: the next slot to scan */
    int64_t slot_start;                     /* seconds: the slot being read */
    char slot_dir[PKZ_TIMELINE_PATH_MAX];
    struct dirent **listing;                /* sorted listing of slot_dir, owned */
    int count, pos;
    char file_path[PKZ_TIMELINE_PATH_MAX];  /* the current file link */
    char index_path[PKZ_TIMELINE_PATH_MAX]; /* its index link */
    uint8_t slot_open, file_open, index_loaded, ended;
    /* The current file came through a late entry or late link: its records
     * are not in time order. A late entry names the start of its first
     * span that meets the range, late_least_ns (else 0), at or before end. */
    uint8_t late;
    uint64_t late_least_ns;
    uint8_t filtered;  /* set by the caller: a filter tree or hash filter is in use */
    uint8_t list_only; /* set by the caller: print the target of each file holding a match */
    /* What kept the walk from being complete: a file linked into a slot
     * after later files were read (a timeline being written; it cannot be
     * handed out in time order), a slot directory that may not be read, or
     * a late entry or link that does not lead to its file (no symbolic link,
     * dangling, or leading elsewhere than the file's own link: left out
     * alone, the file is still read through its own link).
     * Their count, and the first as a path and what happened to it. */
    int problems;
    char problem_path[PKZ_TIMELINE_PATH_MAX];
    char problem[160];
    void *state; /* the walk's own bookkeeping, owned */
} pkz_timeline_walk;

/* Prepares a walk over [begin_ns, end_ns]; a trailing '/' of root is dropped.
 * An end before begin makes an empty walk. 0, or -1 with EINVAL (no root)
 * or ENAMETOOLONG. */
int timeline_walk_init(pkz_timeline_walk *walk, const char *root, uint64_t begin_ns, uint64_t end_ns);

/* Opens the next slot directory that holds entries: 1, or 0 when the timeline
 * has ended (past end, a directory that may not be read, or a stop request).
 * Only slot directories that exist are visited.
 *
 * The late entries of the levels above the walk's slots with a span that
 * meets [begin, end] are read too, each after the files of the slot where
 * the first such span begins (or the walk's first slot), once.
 *
 * Past the slot of end, the files linked next are read while the least time
 * they state lies at or before end (records a clock that stepped back wrote
 * into a file first stamped after end, in stores of releases before late
 * links); the walk ends with the slot in which a file states a later least
 * time, states none, or has a late entry (timeline_late_reached).
 *
 * A timeline may be written while it is walked: a file is linked into the
 * slot of its first packet only once it is complete, which can be after the
 * walk listed that slot. So a used-up slot is listed again before the walk
 * moves on, the slots passed since the last file taken are listed again when
 * a new slot opens, and at the end every slot of the walk is listed again
 * until no new file turns up. A file found late is handed out when it comes
 * after every file already taken; otherwise it is counted in problems. */
int timeline_next_dir(pkz_timeline_walk *walk);

/* Takes the next stored-file link of the open slot into file_path and
 * index_path: 1, or 0 when the slot is used up (its listing is then freed).
 * Only names whose epoch lies in the slot's own 600 seconds are taken, so the
 * repeated local hour at the end of daylight saving time is read once. A
 * file linked past end whose late entry leads to it is passed over: its
 * records before its first are found through that entry. */
int timeline_next_file(pkz_timeline_walk *walk);

/* The stored-file links timeline_next_file is likely to take next, from the
 * open slot's listing (a guess: late files may come first): up to max paths
 * into paths, their number returned. */
int timeline_upcoming(const pkz_timeline_walk *walk, int max, char (*paths)[PKZ_TIMELINE_PATH_MAX]);

/* timeline_next_file, then ops->check_file; files that fail the check are
 * skipped. 1 with a file taken, 0 when the slot is used up. */
int timeline_open_next_file(pkz_timeline_walk *walk, const pkz_timeline_file_ops *ops, void *ctx);

/* The next packet of the timeline: the captured length that ops->next_match
 * gave, 0 when the timeline has ended (and on every later call). */
int timeline_advance(pkz_timeline_walk *walk, const pkz_timeline_file_ops *ops, void *ctx);

/* Closes the walk's open file and index through ops (may be null when none is
 * open) and frees the listing. The walk may be initialised again afterwards. */
void timeline_walk_release(pkz_timeline_walk *walk, const pkz_timeline_file_ops *ops, void *ctx);

#ifdef __cplusplus
}
#endif

#endif
