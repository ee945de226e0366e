// mirrik: keeps the traffic of the hosts and 5-tuples listed in Redis from
// up to 16 recorder timelines in a store of its own, one slot at a time.
#include "mirrik.h"
#include "orbix.h"
#include "protocol_names.h"
#include "toolcommon.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Longest name under the output directory: "/<sec>.<usec>/<sec>.<usec>.pcap".
constexpr size_t kStoredNameLength = 1 + 17 + 1 + 17 + 5;

// Only the flag: the loop logs and stops between slots.
void mirrik_signal_handler(int sig) {
  if (!mirrik_stop) mirrik_stop = sig;
}

void install_signal_handlers() {
  struct sigaction sa = {};
  sa.sa_handler = mirrik_signal_handler;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGQUIT, SIGTERM, SIGINT}) sigaction(s, &sa, nullptr);
}

}  // namespace

int main(int argc, char **argv) {
  // Nothing of the store is for other users to write or read.
  umask(027);
  storage_list_init(&g_usage);
  init_protocol_names();

  std::vector<std::string> args{argv[0]};
  if (argc == 2 && argv[1][0] != '-') {
    const int status = read_config_file(argv[1], &args);
    if (status >= 0) return status;
  } else {
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
  }
  std::vector<char *> av;
  for (std::string &a : args) av.push_back(a.data());
  av.push_back(nullptr);
  const int status = parse_options(int(args.size()), av.data());
  if (status >= 0) return status;

  install_signal_handlers();
  if (g_cfg.core > 0) bind_to_core(unsigned(g_cfg.core));
  pkz_set_log_level(g_cfg.verbosity);

  if (g_cfg.timelines.empty() || g_cfg.out_dir.empty()) {
    MLOG(1, "Some mandatory parameters are missing (%s)",
         g_cfg.timelines.empty() && g_cfg.out_dir.empty() ? "-t <in timeline> and -o <out directory>"
         : g_cfg.timelines.empty()                        ? "-t <in timeline>"
                                                          : "-o <out directory>");
    mirrik_print_help();
    return kExitConfig;
  }
  if (g_cfg.out_timeline.empty()) g_cfg.out_timeline = g_cfg.out_dir;
  MLOG(2, "Welcome to mirrik v.%s (r%s) [%s]", MIRRIK_VERSION, MIRRIK_REVISION, get_cpu_model_name());
  // The usage list keeps paths of up to 255 characters; a longer one could
  // not be deleted by the disk limit.
  if (g_cfg.out_dir.size() + kStoredNameLength >= STORAGE_USAGE_PATH_LEN) {
    MLOG(0, "Output directory path too long (at most %zu characters): %s",
         STORAGE_USAGE_PATH_LEN - 1 - kStoredNameLength, g_cfg.out_dir.c_str());
    return kExitConfig;
  }

  for (const std::string &t : g_cfg.timelines) {
    struct stat st;
    if (stat(t.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      MLOG(0, "Input timeline %s is not a directory (-t takes a timeline directory made by stovik -A)", t.c_str());
      return kExitConfig;
    }
  }
  if (!g_cfg.disk_limit.empty() && set_disk_limit(g_cfg.disk_limit.c_str()) != 0) return kExitConfig;

  orbix_ring *stats = orbix_open("none", 1536, 0);
  if (stats && orbix_set_application_name(stats, "mirrik") != 0) {
    orbix_close(stats);
    stats = nullptr;
  }
  if (!stats) MLOG(0, "Failure creating sockets for exporting stats");

  if (getuid() == 0) {
    // The output directories are made while still root, for the user taken
    // below: that user may not be allowed to make them itself.
    const struct passwd *pw = g_cfg.has_user ? getpwnam(g_cfg.user.c_str()) : getpwnam("stovik");
    if (!pw && !g_cfg.has_user) pw = getpwnam("nobody");
    if (pw && prepare_output_dirs(pw->pw_uid, pw->pw_gid) != 0) {
      if (stats) orbix_close(stats);
      return kExitConfig;
    }
    if (drop_root_privileges(g_cfg.has_user ? g_cfg.user.c_str() : nullptr) < 0) {
      MLOG(0, "Unable to drop root privileges%s%s", g_cfg.has_user ? " to " : "",
           g_cfg.has_user ? g_cfg.user.c_str() : "");
      if (stats) orbix_close(stats);
      return kExitConfig;
    }
    umask(027);  // the shared privilege drop sets a mask of its own
  }

  if (check_input_timelines() != 0) {
    if (stats) orbix_close(stats);
    return kExitConfig;
  }
  // Its own files linked into a timeline it reads would be read again, and
  // its disk limit would delete the input's files.
  for (const std::string &t : g_cfg.timelines) {
    const bool timeline = same_file(t.c_str(), g_cfg.out_timeline.c_str());
    if (!timeline && !same_file(t.c_str(), g_cfg.out_dir.c_str())) continue;
    MLOG(0, "The output %s %s is the input timeline %s", timeline ? "timeline" : "directory",
         (timeline ? g_cfg.out_timeline : g_cfg.out_dir).c_str(), t.c_str());
    if (stats) orbix_close(stats);
    return kExitConfig;
  }

  if (init_storage() != 0 || alloc_dump_buffer() != 0) {
    if (stats) orbix_close(stats);
    return kExitConfig;
  }
  run_slot_loop(stats);

  MLOG(2, "Caught termination signal %d. Waiting termination..", int(mirrik_stop));
  MLOG(2, "%u slot(s) merged: %ju packets (%ju bytes) matched the filter%s", unsigned(g_run.slots),
       uintmax_t(g_run.packets), uintmax_t(g_run.bytes), g_run.lost_packets ? ", some could not be written" : "");
  if (g_run.lost_packets) MLOG(0, "%ju packets could not be written", uintmax_t(g_run.lost_packets));
  if (g_run.failed_slots)
    MLOG(0, "%u slot(s) could not be read whole: %s%s", unsigned(g_run.failed_slots), g_run.failed_names.c_str(),
         g_run.failed_slots > kNamedFailedSlots ? " ..." : "");
  free_dump_buffer();
  release_filters();
  if (stats) orbix_close(stats);
  return g_run.failed_slots ? 1 : 0;
}
