/* One way to the names beneath a root. Part of pkz.h; include that.
 *
 * Every name a program reaches inside a store, a timeline, an archive or an
 * output directory goes from a descriptor of that root and never leaves it:
 * ".." above the root, an absolute path or link target, and a symbolic link
 * that leads out are refused with EXDEV; with PKZ_BENEATH_NO_LINKS no
 * symbolic link on the way is followed at all (ELOOP). The last name of a
 * path is never followed: the caller gets the directory that holds it and
 * acts on the name with *at calls (AT_SYMLINK_NOFOLLOW, O_NOFOLLOW), so a
 * name swapped after a check cannot redirect what is created, renamed,
 * linked or removed there. Where the kernel has openat2 and lets this
 * process call it, its RESOLVE_BENEATH walks the path; elsewhere (a kernel
 * without it, a seccomp policy refusing it with any errno: found out once
 * per process), and wherever a rule judges the directories searched, the
 * same rule runs one name at a time.
 *
 * A name read from disk (a back link's target, a listed path, a state file)
 * is data from whoever could write there: it is taken only once
 * pkz_beneath_rest finds it beneath its own root.
 *
 * Beneath the file system root ("/") every path lies: there an absolute path
 * or link target starts again from it and ".." stops at it, as the kernel
 * resolves any path. That is the root for what may lie anywhere, such as the
 * stored file a timeline link leads to, compared with what a caller holds
 * but never acted on through. */
#ifndef PKZ_BENEATH_H
#define PKZ_BENEATH_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

struct pkz_timeline_rule;

/* No symbolic link is followed anywhere on the way (ELOOP). */
#define PKZ_BENEATH_NO_LINKS 0x1

/* Opens a root the user named (followed as given: the user chose it) as a
 * directory: an O_PATH descriptor, or -1 with errno. */
int pkz_beneath_root(const char *path);

/* Opens the directory rel names beneath root_fd ("" or "." is the root
 * itself): an O_PATH descriptor, or -1 with errno (EXDEV: rel leaves the
 * root; ELOOP: a link where none may be followed; ENOTDIR; ENOENT). */
int pkz_beneath_dir(int root_fd, const char *rel, int flags);

/* Opens the directory that holds the last name of rel beneath root_fd and
 * writes that name to name: the descriptor, or -1 with errno (EINVAL for a
 * rel without a last name: "", ".", "..", or one ending in '/'; ENAMETOOLONG
 * when the name does not fit). */
int pkz_beneath_parent(int root_fd, const char *rel, int flags, char *name, size_t name_size);

/* Opens the file rel names beneath root_fd with oflags (and mode when it
 * creates), its last name never followed (a link there is refused: ELOOP,
 * or ENOTDIR with O_DIRECTORY). */
int pkz_beneath_open(int root_fd, const char *rel, int oflags, mode_t mode, int flags);

/* Makes every missing directory of rel beneath root_fd with mode, each
 * checked to be a directory (never a link) before the next is made in it,
 * and opens the last: an O_PATH descriptor, or -1 with errno. */
int pkz_beneath_mkdirs(int root_fd, const char *rel, mode_t mode);

/* pkz_beneath_dir for a removal on behalf of another user: every directory
 * a name is looked up in, the root, "." and ".." included, is judged by
 * rule->search first (root_shown: the root's path, for the rule and its
 * messages). EACCES with the rule's reason in why when it refused. */
int pkz_beneath_dir_judged(int root_fd, const char *root_shown, const char *rel, int flags,
                           const struct pkz_timeline_rule *rule, char *why, size_t why_size);

/* Where path, read from disk, lies beneath the root whose path is
 * root_path (both absolute and as written, links not resolved; the root
 * without a trailing '/', "" or "/" for the file system root): the rest of
 * it after root_path and its '/', or null when it does not begin there, or
 * when a name of that rest is "." or "..". */
const char *pkz_beneath_rest(const char *root_path, const char *path);

#ifdef __cplusplus
}
#endif

#endif
