// Any name met in a timeline level or slot, and any value of a stored
// file's step-back attribute: what they are read to say stays within
// bounds, and a late entry's spans are whole and before its first record.
#include "pkz.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
  char own[128];
  uint64_t least = 0, first = 0;
  timeline_late_name(name.c_str(), own, sizeof own);
  const int entry = timeline_late_span(name.c_str(), &least, &first, own, sizeof own);
  pkz_time_span spans[PKZ_STEP_SPANS];
  uint32_t count = 0;
  if (timeline_late_spans(name.c_str(), spans, &count) != entry) abort();
  if (entry && (count == 0 || count > PKZ_STEP_SPANS)) abort();
  // An entry stands for records before its file's first, whatever its name.
  for (uint32_t i = 0; entry && i < count; i++)
    if (spans[i].least_ns > spans[i].greatest_ns || spans[i].least_ns / 1000 < least ||
        spans[i].greatest_ns / 1000 > first)
      abort();

  // A name of a slot is one thing at most: a link, a late link or entry,
  // a copy entry, or a name no reader reads.
  const bool late = timeline_late_name(name.c_str(), nullptr, 0) == 1;
  const bool copy = timeline_copy_name(name.c_str(), nullptr, 0) == 1;
  const bool unreadable = timeline_name_unreadable(name.c_str()) == 1;
  if (timeline_link_form(name.c_str()) && (late || copy || unreadable)) abort();
  if (unreadable && (late || copy || timeline_copy_unreadable(name.c_str()))) abort();

  static char path[64];
  if (!path[0]) snprintf(path, sizeof path, "/tmp/late_name_fuzz_%d", (int)getpid());
  const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  uint64_t stepback;
  if (fsetxattr(fd, "user.pkz.stepback", data, size < 64 ? size : 64, 0) == 0) pkz_stored_stepback(fd, &stepback);
  close(fd);
  return 0;
}
