// Tools' shared functions: processor names, core binding, privilege drop.
#include "toolcommon.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

TEST(CpuModelName, SignatureTable) {
  const struct {
    uint32_t eax;
    const char *name;
  } cases[] = {
      {0x306C3, "Haswell"}, {0x206A7, "SandyBridge"}, {0x10676, "Penryn"}, {0x906EA, "Kabylake"},
      {0x00634, "Prescott"}, {0x806EA, "CPU 806E"}, {0x0, "CPU 00"},
  };
  for (const auto &c : cases) EXPECT_STREQ(cpu_model_name_for_signature(c.eax), c.name) << std::hex << c.eax;
  EXPECT_NE(get_cpu_model_name(), nullptr);
}

TEST(DeltaMsec, BorrowsASecondWhenMicrosecondsGoBack) {
  const struct {
    timeval a, b;
    double ms;
  } cases[] = {
      {{10, 500000}, {10, 0}, 500.0},
      {{11, 100}, {10, 999900}, 0.2},
      {{12, 0}, {10, 1000}, 1999.0},
      {{10, 0}, {11, 500000}, -1500.0},
  };
  for (const auto &c : cases) EXPECT_DOUBLE_EQ(delta_msec(&c.a, &c.b), c.ms) << c.a.tv_sec << "." << c.a.tv_usec;
}

TEST(BindToCore, EmptySetIsRefusedWithMessage) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(bind_to_core(2048), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error while binding to core 2048: errno=22\n");
  cpu_set_t before;
  ASSERT_EQ(0, pthread_getaffinity_np(pthread_self(), sizeof before, &before));
  int first = 0;
  while (!CPU_ISSET(first, &before)) first++;
  EXPECT_EQ(bind_to_core(unsigned(first)), 0);
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
}

// Runs fn in a child (a privilege drop cannot be undone) and returns its
// exit status.
template <class F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

TEST(DropRootPrivileges, BecomesTheUserOrFails) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  // A named user that does not exist is an error, and the process stays root
  // only to report it.
  EXPECT_EQ(0, in_child([] { return drop_root_privileges("no-such-user-pkz") == -1 && getuid() == 0 ? 0 : 1; }));
  // nobody: user, group and supplementary groups change; root is out of reach.
  EXPECT_EQ(0, in_child([] {
              if (drop_root_privileges("nobody") != 65534) return 1;
              gid_t groups[64];
              int n = getgroups(64, groups);
              for (int i = 0; i < n; i++)
                if (groups[i] == 0) return 2;
              if (getgid() != 65534 || getegid() != 65534) return 3;
              if (setuid(0) == 0 || seteuid(0) == 0) return 4;
              return 0;
            }));
  // Without a name and without the product user: nobody.
  if (!getpwnam("stovik")) {
    EXPECT_EQ(0, in_child([] { return drop_root_privileges(nullptr) == 65534 ? 0 : 1; }));
  }
  // Already unprivileged: nothing happens, the user id comes back.
  EXPECT_EQ(0, in_child([] {
              if (setgid(65534) != 0 || setuid(65534) != 0) return 1;
              return drop_root_privileges("root") == 65534 ? 0 : 2;
            }));
}

}  // namespace
