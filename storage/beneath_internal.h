// The two walks behind pkz_beneath_dir, reachable one by one so that tests
// hold the walk by hand to the kernel's rule, and the split of a path into
// names that the timeline's walks share; not installed.
#ifndef PKZ_BENEATH_INTERNAL_H
#define PKZ_BENEATH_INTERNAL_H

#include "pkz.h"

#include <string>
#include <string_view>
#include <vector>

namespace beneath_detail {

// Pushes the names of path so that the first is taken next (empty names
// between slashes are none).
void push_names(std::vector<std::string> &todo, std::string_view path);

// The walk a name at a time: rule (may be null) judges every directory a
// name is looked up in; why gets its reason.
int by_hand_dir(int root_fd, const std::string &root_shown, const char *rel, int flags,
                const pkz_timeline_rule *rule, std::string *why);

// openat2 with RESOLVE_BENEATH; -1 with ENOSYS where the kernel has none
// or a policy refuses it (found out by one probe, then remembered).
int kernel_dir(int root_fd, const char *rel, int flags);

// Asks the probe again at the next call (a test that changes what the
// process may call).
void forget_kernel_verdict();

} // namespace beneath_detail

#endif
