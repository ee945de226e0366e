// What the timeline's files (names, links, late entries, removal, the walk,
// the take-over of copied links) share inside the library; not installed.
#ifndef PKZ_TIMELINE_INTERNAL_H
#define PKZ_TIMELINE_INTERNAL_H

#include "pkz.h"
#include "beneath_internal.h"
#include "fd.h"

#include <dirent.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace timeline_detail {

constexpr int64_t kSlot = PKZ_TIMELINE_SLOT_SECONDS;

// A late link's name is its file's own link name with this before the
// extension; the back link beside the stored file to the first late link
// ends in kLateBack.
constexpr const char *kLateTag = ".late";
constexpr const char *kLateBack = ".late.timeline";

using pkz_internal::Fd;
using pkz_internal::same_inode;
using beneath_detail::push_names;

// ---- Generic helpers (timeline_util.cpp)
bool fits(const std::string &s);
bool absolute_path(const char *in, std::string &out);
std::string dir_of(const std::string &path);
std::string base_of(const std::string &path);
std::string target_dir(const std::string &target);
std::string joined(const std::string &dir, const std::string &name);
// A path as written into a link, without doubled slashes, "." levels or a
// trailing slash: how two spellings of one path compare.
std::string plain(const std::string &path);
bool read_link(const std::string &path, std::string &target);
bool all_digits(const char *s, size_t len);
bool has_suffix(const char *name, size_t len, const char *suffix);
int not_hidden(const struct dirent *d);
bool stop_requested();
// A stream listing the directory held open as fd (an O_PATH one too) on a
// descriptor of its own, so fd stays the caller's; null (errno) on failure.
DIR *list_dir(int fd);

// ---- Slot names (timeline_names.cpp)
const char *strip_sequence_prefix(const char *name);
int64_t leading_number(const char *s);

// A late entry met while listing: the directory it is in and its name.
struct late_found {
    std::string dir, name;
    bool aside = false; // a link a change left aside (timeline_aside_name)
};

bool list_slots(const char *root, int64_t from, int64_t to, std::vector<int64_t> &out, std::string *failed,
                int *err, std::vector<late_found> *late = nullptr);
bool next_slot(const char *root, int64_t from, int64_t *slot, int *err);
int64_t slot_of_dir(const std::string &dir);
bool slot_levels(int64_t slot_time, std::string names[5]);

// ---- Changes made where they were judged (timeline_steps.cpp)

// One change of a name in a directory held: the name removed, made to lead
// to `to`, made as a link to `to` where nothing is, (a level emptied)
// removed as a directory, or (a link a change left aside) renamed to `to`
// where nothing is there. It is made only while the name holds what it
// held when judged: a link of that inode and target (was "" for anything
// else: its inode alone), or nothing (held false).
struct name_change {
    enum what_t { remove, replace, create, rmdir, put_back } what = remove;
    int dir = -1;
    Fd owned{}; // the directory, held by a plan until it is made
    std::string name;
    bool held = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string was{}, to{};
};
// The change of name in dirfd, as the name is there now.
name_change change_of(int dirfd, const std::string &name, name_change::what_t what, const std::string &to = "");
// Makes the change at once (plan null), or adds it to the plan, which
// holds its directory, to be made by timeline_plan_apply: false (errno)
// where it could not be made.
bool commit(pkz_timeline_plan *plan, name_change c);
// A plan for a thread that may look at nothing outside the store and the
// timeline (a claim): what only another store could tell is asked instead.
bool own_only(const pkz_timeline_plan *plan);
// Runs look, which owns all it touches (it may outlive the caller), as the
// plan's looks into other stores go (timeline_plan_looks): one at a time,
// for a bounded time, never again at the store key names once it gave no
// answer: false, with the plan unanswered, where none came. Without looks,
// looks here.
bool bounded_look(pkz_timeline_plan *plan, const std::string &key, const std::function<int()> &look, int &answer);
// The key of the store a look at the directory dir asks.
std::string store_key(const std::string &dir);
// A look gave no answer: the plan's judgement is not whole.
void no_answer(pkz_timeline_plan *plan);
// The identity of the store the plan's store was copied from ("": none).
const std::string &copied_from(const pkz_timeline_plan *plan);
// Whether the store directory held open as fd is one the plan's caller
// holds (any, where it named none); where not, the plan is stale (ESTALE).
bool store_held(const pkz_timeline_plan *plan, int fd);
// The paths a stored file of rest rel below its store was linked at before
// the store moved (the plan's made-at roots), or with given, its paths
// below the links its store was given by (the plan's given-at roots).
std::vector<std::string> made_paths(const pkz_timeline_plan *plan, const std::string &rel, bool given = false);

// ---- Roots and stored files as removals reach them (timeline_remove.cpp)

// A timeline root held open: names read from disk are taken only beneath
// it, and reached from fd.
struct root_at {
    Fd owned;
    int fd = -1;
    std::string given; // absolute as the program was given it, no trailing '/' ("" for "/")
    std::string real;  // as the system resolved it, when known
    // Where its changes go (null: made at once), and how far it may look.
    pkz_timeline_plan *plan = nullptr;
};
// Where the directory held open as fd lies, as the system resolved it
// ("" when it cannot tell).
std::string fd_path(int fd);
bool open_root(const char *path, root_at &r);
// What the identity of the store holding the directory held as dir says
// of the timeline held as root_fd (pkz_store_links_into: 1, 0, -1).
int store_says(int dir, int root_fd);
// Whether the copy entry name in the slot held as slot is the file's whose
// directory is held as file_dir and whose back link is back: that back
// link leads to it, or the file has none (a kill between the entry and its
// back link, or what no recorder writes put at its name) and its store
// links into this timeline, as a plain link without back link is judged.
bool copy_entry_is_files(int slot, const std::string &name, int file_dir, const std::string &back);
bool borrow_root(int fd, const char *path, root_at &r);
// The rest of a link target read from disk beneath r (after its given or
// its real path); false when it lies elsewhere or holds "." or "..".
bool rest_beneath(const root_at &r, const std::string &target, std::string &rest);
// The names of rest, the first first; false when one is "." or "..".
bool rest_names(const std::string &rest, std::vector<std::string> &names);

// A stored file (or index) as a removal reaches it: its name in the
// directory held open as dir (-1: gone), that directory's path for messages;
// made_at, the paths it was linked at before its store moved, which may
// lead elsewhere now: a link whose target is one of them is its own,
// compared as written, never followed.
struct stored_at {
    int dir;
    std::string name, dir_shown;
    std::vector<std::string> made_at = {};
    // Its paths below the symbolic links its store was given by.
    std::vector<std::string> given_at = {};
};
// A stored file reached beneath the root of its store without following
// links: its directory held open, its path (absolute) and its rest below
// the store root (its name when no store root is given).
struct stored_file {
    Fd dir;
    stored_at at{-1, "", ""};
    std::string path, rel;
};
// With a plan, the paths it was linked at before (made_at) come with it.
bool open_stored(const char *store_root, const char *path, stored_file &f, const pkz_timeline_plan *plan = nullptr);
// The same beneath the store's directory as the caller holds it (store_fd),
// store_root naming where it is now (for the file's path alone).
bool open_stored_held(int store_fd, const char *store_root, const char *path, stored_file &f);

// Where a link's target leads, opened as the kernel resolves it from the
// directory dirfd that holds the link: its directory (O_PATH). For
// comparing with what a caller holds; nothing is acted on through it.
int open_target_dir(int dirfd, const std::string &target);
// Whether the link name in dirfd leads to the entry to_name of to_dir,
// looked at through the link's target as the plan bounds it, or not at all
// (own_only).
bool link_leads_to(int dirfd, const std::string &name, int to_dir, const std::string &to_name,
                   pkz_timeline_plan *plan = nullptr);
// Whether a link's target, read from a link in link_dir, names the stored
// file f as written, nothing opened: its path as the store is reached now
// (the directory held, where the system has it, or dir_shown, the path the
// caller reached it by), or below a symbolic link the store was given by
// that leads there (given_at). The one rule by which both the link pass
// and a file's removal know a link as the file's by its target.
bool names_file(int link_dir, const std::string &target, const stored_at &f);
// names_file with a plan, else (or where it does not) link_leads_to.
bool leads_to_file(int dirfd, const std::string &name, const stored_at &f, pkz_timeline_plan *plan);
// Whether the link name in dirfd is the stored file f's: its target is a
// path f was linked at (made_at), or it leads to f.
bool own_link(int dirfd, const std::string &name, const stored_at &f, pkz_timeline_plan *plan);
// Whether the link at rest beneath root leads to the stored file f (or,
// with former, to its path below a place its store was at).
bool rest_leads_to(const root_at &root, const std::string &rest, const stored_at &f, bool former = true);
std::string read_link_at(int dirfd, const std::string &name);
void close_slot(pkz_timeline_slot &s);
int open_levels(int root_fd, const std::string &root, const std::string names[5], const pkz_timeline_rule *rule,
                pkz_timeline_slot &s, std::string *why);
// The levels and name of a slot link's rest ("YYYY/MM/DD/hh/mm/<name>").
bool slot_rest(const std::string &rest, std::string levels[5], std::string &name);
// Removes the file's links (own link first, then its late entry or late
// links) beneath root; slot and link_name: the own link the caller holds.
int remove_links_at(const root_at &root, const stored_at &f, const pkz_timeline_slot *slot,
                    const std::string &link_name, const pkz_timeline_rule *rule);
int remove_late_links_at(const root_at &root, const stored_at &f, const pkz_timeline_rule *rule);

// ---- Making links (timeline_link.cpp)

// One link to make: name in the directory held as dir (borrowed) ->
// target; created once made by this call, with the inode it got.
struct link_step {
    std::string target;
    int dir;
    std::string name;
    bool created;
    ino_t ino = 0;
};

bool make_link(link_step &step);
// Removes, last first, the links of the first n steps this call made that
// are still those links (the same target and inode).
void undo_steps(const std::vector<link_step> &steps, size_t n);
// Makes every step, or none (a plan's are made by timeline_plan_apply).
bool make_steps(std::vector<link_step> &steps, pkz_timeline_plan *plan = nullptr);
// The steps of a late entry named entry in the level tail held as dir, with
// the back links beside file (and index): false when a path would not fit.
bool late_link_steps(const root_at &root, int dir, const std::string &tail, const std::string &entry,
                     const stored_file &file, const stored_file *index, std::vector<link_step> &steps);
int pcap_least(const char *path, uint64_t *least_ns);
int header_least(const char *file, const char *index, uint64_t *least_ns);

// ---- Copy entries (timeline_copy.cpp)
// The length of the "<sec>.<usec>" a link name begins with; 0 for none.
size_t stem_of(const char *name);
// Whether the regular files held open as fa and fb are one recording: the
// same size, bytes in front and (for a data file, not an index) first record.
bool same_recording_fds(int fa, int fb, bool index);
// Makes the link name in dirfd lead to target (a new link exchanged with
// what is there, as it is now).
bool replace_link_at(int dirfd, const std::string &name, const std::string &target,
                     pkz_timeline_plan *plan = nullptr);
// Removes the symbolic link at name in dirfd; anything else there stays.
bool remove_link_at(int dirfd, const char *name, pkz_timeline_plan *plan = nullptr);
// Whether the len bytes at tag are a store identity as copy entries carry it.
bool copy_tag_ok(const char *tag, size_t len);

// ---- Late entries (timeline_late.cpp)
const char *late_time(const char *p, uint64_t *usec);
int late_entry_level(int64_t least_s, int64_t own_s, std::string &tail);

// What a late entry's or late link's name says (parse_late, the one parser
// of those names): the time of its file's first record, the length of the
// "<sec>.<usec>" its own link name begins with and that name's extension;
// for an entry (not a per-slot link), the spans of the records it stands
// for, in nanoseconds: one from 0 to its first record where the name's
// spans do not parse (unknown).
// A late copy entry ("<sec>.<usec>.copy.<tag>.late.<spans>.<ext>", the
// late entry of a copy entry's file) has copy set, and its stem reaches
// over ".copy.<tag>", so that the own name it gives is its copy entry's;
// time_len is the length of "<sec>.<usec>" alone.
struct late_parts {
    uint64_t first_us = 0;
    size_t stem = 0;
    size_t time_len = 0;
    bool copy = false;
    bool copy_ok = false;
    const char *ext = nullptr;
    bool entry = false;
    bool unknown = false;
    uint32_t count = 0;
    pkz_time_span spans[PKZ_STEP_SPANS] = {};
};
bool parse_late(const char *name, late_parts &out);
// The same, also for a late copy entry whose identity part does not parse
// (copy set, copy_ok not): such a name is no late entry, only said.
bool parse_late_form(const char *name, late_parts &out);
bool own_name(const char *name, const late_parts &l, char *own, size_t own_size);
bool late_meets(const char *name, uint64_t begin_ns, uint64_t end_ns, pkz_time_span *met, bool *unknown = nullptr);
// any_tag: a late copy entry whose identity does not parse counts too (for
// its removal with its file).
bool late_entry_placed(const std::vector<std::string> &names, uint64_t *first_us, bool *unknown,
                       bool any_tag = false);
std::string late_entry_name(struct timeval first, const std::vector<pkz_time_span> &spans, bool compressed);
void join_spans(std::vector<pkz_time_span> &spans);
void file_spans(const std::string &file, const uint64_t *least_ns, struct timeval first,
                std::vector<pkz_time_span> &spans);
std::vector<pkz_time_span> step_spans(const pkz_record_steps &steps, struct timeval first);
bool late_entry_of(struct timeval first, std::vector<pkz_time_span> spans, bool compressed, std::string &tail,
                   std::string &name);
// The rest below root of the late entry depth levels (of levels) deep that
// stands for the file whose own link is own, made with first and least
// (null: any least time that puts it at this level); "".
std::string late_entry_at(const root_at &root, const std::string levels[5], int depth, struct timeval first,
                          const struct timeval *least, const std::string &own);
// The late entry name (with or without ".idx") with ".copy.<tag>" of the
// copy entry copy_own put after its time: the late copy entry beside it.
std::string late_copy_name(const std::string &entry, const std::string &copy_own);
// The late copy entry name with its ".copy.<tag>" left out: the name of the
// original's late entry beside it; "" for a name of no late copy entry.
std::string late_original_name(const std::string &name);

// The regular file name in dirfd leads to, opened for reading and looked
// at again once open; -1 for anything else (a device or FIFO is never
// opened).
int open_regular(int dirfd, const char *name);

} // namespace timeline_detail

#endif
