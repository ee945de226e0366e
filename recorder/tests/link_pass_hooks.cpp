/* Preload hooks for the link pass's tests: they hold the pass at a point
 * while a file exists, so that a test sees what runs beside it without
 * timing either. Never installed; the recorder itself reads no variable
 * for this.
 *
 * The pass is the thread that lowers its own priority to 19.
 *
 * LINK_HOOK_HOLD: the pass waits before its first file while this path
 * exists.
 *
 * LINK_HOOK_READ_AT: the pass's first read at or past this offset (of the
 * file at LINK_HOOK_READ where that is given, else of any file) writes the
 * file's path into LINK_HOOK_HELD and waits while LINK_HOOK_HOLD_READ
 * exists: the pass is then in the middle of reading that file. With
 * LINK_HOOK_READ_NTH=n it is the n-th time the reads reach the offset (a
 * read at or past it after one before it: the n-th walk over the file);
 * each time is noted as a line in LINK_HOOK_WALKS where that is given.
 * LINK_HOOK_READ_ANY=1 holds whichever thread reads, not only the pass.
 *
 * LINK_HOOK_READLINK=<name>: the pass's first read of a link of that last
 * name (readlinkat) writes the name into LINK_HOOK_HELD and waits while
 * LINK_HOOK_HOLD_READ exists: the pass has then reached the directory
 * that holds the link, and looks at it next.
 *
 * LINK_HOOK_SCHEDULE=1 places the pass's run among the writer's calls, so
 * that a run is one sequence of events whichever thread the processor
 * takes first: the pass waits before its first file until it is released:
 * as it is made (PASS_AT=start), by the kill hook (kill_hooks.cpp: at its
 * PASS_AT call, and at its kill), else when the writer waits for it at its
 * end. The releaser waits until the pass has ended or stopped at
 * LINK_HOOK_STOP="<point> <name> <n>": the n-th time it comes to that
 * point of its own on a path whose last component is <name> ("*<end>":
 * ends in <end>), and meanwhile serves the changes of links the pass hands
 * over (the recorder registers its server, stovik_link_pass_server), as
 * the writer would between its files. The points: those the recorder
 * names where a test preloads stovik_link_pass_point, defined here ("file"
 * as it takes a file, "change" as it is about to hand over a change of a
 * file's links, the claim checked, "end" as it ends), and "symlink" once
 * a change it handed over has made a link of that name (a change is made
 * whole by its server: the pass stops after it). A pass stopped there
 * notes "<point> <path>" in LINK_HOOK_STOPPED and stays, as a tracer would
 * hold it, until it is resumed: by the kill hook's PASS_RESUME_AT call,
 * which then waits for the pass to end, serving it, or as the writer waits
 * for it at its end; or until the process is killed.
 *
 * LINK_HOOK_STEPS="<point>[:<name>[:<n>]] ..." with LINK_HOOK_STEP_DIR: the
 * first (or n-th) time each point listed is reached by any thread (on a
 * path of that last name, "*<end>" as above, where one is given), the path
 * is written to
 * <dir>/<point>, and the thread waits while <dir>/<point>.hold exists. The
 * points outside the pass: "take-over" and "taken-over" around the
 * take-over of a moved store's links, "claim" between the judgement of a
 * removed file's links and their removal. */
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace {

thread_local bool in_pass = false;
/* The thread is making a change the pass handed over. */
thread_local bool serving = false;

/* The schedule: the pass made (its thread named), released, stopped at its
 * point, resumed from there, and ended. */
pthread_mutex_t schedule = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t moved = PTHREAD_COND_INITIALIZER;
bool made = false, released = false, stopped = false, resumed = false, ended = false;
/* The pass has handed over a change and waits for it. */
bool handed = false;
pthread_t pass_thread;
long stops = 0;
/* The recorder's server of the pass's changes. */
int (*server)(void *) = nullptr;
void *server_ctx = nullptr;
/* The kill released the pass: the process dies once it stops. */
bool killing = false;
/* Links the change being served made, for the pass's "symlink" points. */
char made_names[64][256];
int made_count = 0;
bool read_held = false;
/* The file last read and whether that read was at or past the offset. */
pthread_mutex_t reads = PTHREAD_MUTEX_INITIALIZER;
char last_read[4096];
bool last_past = false;
int times = 0;

template <typename F>
F real(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void wait_while(const char *path) {
  struct stat st;
  const struct timespec tick = {0, 10 * 1000 * 1000};
  while (path && *path && lstat(path, &st) == 0) nanosleep(&tick, nullptr);
}

/* Writes "[<point> ]<what>" as the file the environment variable var names,
 * if it names one. */
void note_in(const char *var, const char *point, const char *what) {
  const char *file = getenv(var);
  FILE *f = file ? fopen(file, "w") : nullptr;
  if (!f) return;
  if (point) fprintf(f, "%s ", point);
  fprintf(f, "%s\n", what);
  fclose(f);
}

void before_read(int fd, off_t at) {
  const char *from = getenv("LINK_HOOK_READ_AT"), *target = getenv("LINK_HOOK_READ");
  const char *any = getenv("LINK_HOOK_READ_ANY"), *nth = getenv("LINK_HOOK_READ_NTH");
  if (!(in_pass || (any && *any == '1')) || read_held || !from) return;
  char self[64], name[4096];
  snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(self, name, sizeof(name) - 1);
  if (n <= 0) return;
  name[n] = '\0';
  if (target && strcmp(name, target) != 0) return;
  const bool past = at >= atoll(from);
  pthread_mutex_lock(&reads);
  const bool reached = past && (!last_past || strcmp(name, last_read) != 0);
  snprintf(last_read, sizeof(last_read), "%s", name);
  last_past = past;
  const bool hold = reached && ++times >= (nth ? atoi(nth) : 1) && !read_held;
  if (hold) read_held = true;
  pthread_mutex_unlock(&reads);
  if (reached) {
    if (const char *walks = getenv("LINK_HOOK_WALKS")) {
      const int w = open(walks, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (w >= 0) {
        dprintf(w, "%s\n", name);
        close(w);
      }
    }
  }
  if (!hold) return;
  note_in("LINK_HOOK_HELD", nullptr, name);
  wait_while(getenv("LINK_HOOK_HOLD_READ"));
}

bool scheduled() {
  const char *on = getenv("LINK_HOOK_SCHEDULE");
  return on && *on == '1';
}

void set(bool &flag) {
  pthread_mutex_lock(&schedule);
  flag = true;
  pthread_cond_broadcast(&moved);
  pthread_mutex_unlock(&schedule);
}

void wait_until(const bool &flag) {
  pthread_mutex_lock(&schedule);
  while (!flag) pthread_cond_wait(&moved, &schedule);
  pthread_mutex_unlock(&schedule);
}

/* Waits until done() holds (under the schedule's lock), serving the
 * changes the pass hands over meanwhile. */
template <typename F>
void wait_serving(F done) {
  pthread_mutex_lock(&schedule);
  while (!done()) {
    if (handed && server) {
      handed = false;
      pthread_mutex_unlock(&schedule);
      server(server_ctx);
      pthread_mutex_lock(&schedule);
      continue;
    }
    pthread_cond_wait(&moved, &schedule);
  }
  pthread_mutex_unlock(&schedule);
}

bool name_matches(const char *path, const char *want) {
  const char *slash = strrchr(path, '/');
  const char *name = slash ? slash + 1 : path;
  if (want[0] != '*') return strcmp(name, want) == 0;
  const size_t n = strlen(name), m = strlen(want + 1);
  return n >= m && strcmp(name + n - m, want + 1) == 0;
}

/* Whether the pass is at LINK_HOOK_STOP: its point, on a path of its name,
 * for the n-th time and not resumed yet. Where it is, "<point> <path>" is
 * noted in LINK_HOOK_STOPPED. */
bool at_stop(const char *point, const char *path) {
  char want_point[16], want_name[256];
  long n;
  const char *stop = getenv("LINK_HOOK_STOP");
  if (!stop || sscanf(stop, "%15s %255s %ld", want_point, want_name, &n) != 3 || strcmp(point, want_point) != 0 ||
      !name_matches(path, want_name))
    return false;
  pthread_mutex_lock(&schedule);
  const bool here = !resumed && ++stops == n;
  pthread_mutex_unlock(&schedule);
  if (here) note_in("LINK_HOOK_STOPPED", point, path);
  return here;
}

/* Stops the pass at its named point, until it is resumed. */
void come_to(const char *point, const char *path) {
  if (!in_pass || !scheduled() || !at_stop(point, path)) return;
  set(stopped);
  wait_until(resumed);
}

/* LINK_HOOK_STEPS: holds a thread at the first time it reaches a point
 * listed. */
void step_hold(const char *point, const char *path) {
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  static char done[8][64];
  static int done_count = 0, seen[8][2];
  const char *steps = getenv("LINK_HOOK_STEPS"), *dir = getenv("LINK_HOOK_STEP_DIR");
  if (!steps || !dir) return;
  char list[512];
  snprintf(list, sizeof(list), "%s", steps);
  char *save = nullptr;
  for (char *step = strtok_r(list, " ", &save); step; step = strtok_r(nullptr, " ", &save)) {
    char *name = strchr(step, ':');
    if (name) *name++ = '\0';
    char *nth = name ? strchr(name, ':') : nullptr;
    if (nth) *nth++ = '\0';
    if (strcmp(step, point) != 0 || (name && !name_matches(path, name))) continue;
    pthread_mutex_lock(&lock);
    int k = 0;
    while (k < done_count && strcmp(done[k], point) != 0) k++;
    if (k == done_count && done_count < 8) {
      snprintf(done[done_count++], sizeof(done[0]), "%s", point);
      seen[k][0] = seen[k][1] = 0;
    }
    const bool here = k < 8 && !seen[k][1] && ++seen[k][0] >= (nth ? atoi(nth) : 1);
    if (here) seen[k][1] = 1;
    pthread_mutex_unlock(&lock);
    if (!here) return;
    char at[4096];
    snprintf(at, sizeof(at), "%s/%s", dir, point);
    if (FILE *f = fopen(at, "w")) {
      fprintf(f, "%s\n", path);
      fclose(f);
    }
    snprintf(at, sizeof(at), "%s/%s.hold", dir, point);
    wait_while(at);
    return;
  }
}

}  // namespace

extern "C" {

/* The pass's own calls, and those made for it by its server. */
bool link_hook_in_pass() { return in_pass || serving; }

/* Releases a pass not released yet and waits until it stops or ends. */
void link_hook_run_pass() {
  if (!scheduled()) return;
  pthread_mutex_lock(&schedule);
  const bool release = made && !released;
  if (release) {
    released = true;
    pthread_cond_broadcast(&moved);
  }
  pthread_mutex_unlock(&schedule);
  if (release) wait_serving([] { return stopped || ended; });
}

/* The same at the kill, which comes once the pass stops or ends. */
void link_hook_run_pass_to_kill() {
  pthread_mutex_lock(&schedule);
  killing = true;
  pthread_mutex_unlock(&schedule);
  link_hook_run_pass();
}

/* Lets the pass go on from its stop, or past it, and waits until it ends. */
void link_hook_resume_pass() {
  if (!scheduled()) return;
  pthread_mutex_lock(&schedule);
  const bool any = made;
  if (any) {
    released = resumed = true;
    pthread_cond_broadcast(&moved);
  }
  pthread_mutex_unlock(&schedule);
  if (any) wait_serving([] { return ended; });
}

void stovik_link_pass_server(int (*serve)(void *), void *ctx) {
  pthread_mutex_lock(&schedule);
  server = serve;
  server_ctx = ctx;
  pthread_mutex_unlock(&schedule);
}

void stovik_link_pass_point(const char *point, const char *path) {
  step_hold(point, path);
  if (strcmp(point, "serve") == 0) {
    serving = true;
  } else if (strcmp(point, "served") == 0) {
    serving = false;
  } else if (strcmp(point, "join") == 0) {
    link_hook_resume_pass();
  } else if (!in_pass || !scheduled()) {
    return;
  } else if (strcmp(point, "end") == 0) {
    set(ended);
  } else if (strcmp(point, "hand") == 0) {
    set(handed);
  } else if (strcmp(point, "changed") == 0) {
    char names[64][256];
    pthread_mutex_lock(&schedule);
    const int n = made_count;
    memcpy(names, made_names, sizeof(names));
    made_count = 0;
    pthread_mutex_unlock(&schedule);
    for (int k = 0; k < n; k++) come_to("symlink", names[k]);
  } else {
    come_to(point, path);
  }
}

/* A link about to be made for the pass: its "symlink" point comes once
 * the change that made it is served. Where the kill released the pass, a
 * stop there is the kill, before the link is made: a kill inside a change
 * of the pass's links. */
void made_link(const char *path) {
  if (!serving || !scheduled()) return;
  pthread_mutex_lock(&schedule);
  const bool kill = killing;
  if (!kill && made_count < 64) snprintf(made_names[made_count++], sizeof(made_names[0]), "%s", path);
  pthread_mutex_unlock(&schedule);
  if (kill && at_stop("symlink", path)) raise(SIGKILL);
}

int symlink(const char *target, const char *path) {
  made_link(path);
  return real<int (*)(const char *, const char *)>("symlink")(target, path);
}

int symlinkat(const char *target, int dir, const char *path) {
  made_link(path);
  return real<int (*)(const char *, int, const char *)>("symlinkat")(target, dir, path);
}

int pthread_setname_np(pthread_t thread, const char *name) {
  const bool pass = scheduled() && strstr(name, "-Link-");
  if (pass) {
    pthread_mutex_lock(&schedule);
    made = true;
    pass_thread = thread;
    pthread_mutex_unlock(&schedule);
  }
  const int rc = real<int (*)(pthread_t, const char *)>("pthread_setname_np")(thread, name);
  const char *at = getenv("PASS_AT");
  if (pass && at && strcmp(at, "start") == 0) link_hook_run_pass();
  return rc;
}

int pthread_join(pthread_t thread, void **result) {
  pthread_mutex_lock(&schedule);
  if (made && pthread_equal(thread, pass_thread)) {
    released = resumed = true;
    pthread_cond_broadcast(&moved);
  }
  pthread_mutex_unlock(&schedule);
  return real<int (*)(pthread_t, void **)>("pthread_join")(thread, result);
}

/* Declared here as the C library defines it: its header gives the first
 * parameter an enum type in C++. */
int setpriority(int which, unsigned who, int prio) {
  const int rc = real<int (*)(int, unsigned, int)>("setpriority")(which, who, prio);
  if (prio == 19) {
    in_pass = true;
    wait_while(getenv("LINK_HOOK_HOLD"));
    if (scheduled()) wait_until(released);
  }
  return rc;
}

ssize_t readlinkat(int dir, const char *path, char *buf, size_t size) {
  static bool held = false;
  const char *want = getenv("LINK_HOOK_READLINK");
  const char *slash = strrchr(path, '/');
  if (in_pass && want && !held && strcmp(slash ? slash + 1 : path, want) == 0) {
    held = true;
    note_in("LINK_HOOK_HELD", nullptr, want);
    wait_while(getenv("LINK_HOOK_HOLD_READ"));
  }
  return real<ssize_t (*)(int, const char *, char *, size_t)>("readlinkat")(dir, path, buf, size);
}

ssize_t pread(int fd, void *buf, size_t n, off_t at) {
  before_read(fd, at);
  return real<ssize_t (*)(int, void *, size_t, off_t)>("pread")(fd, buf, n, at);
}

ssize_t pread64(int fd, void *buf, size_t n, off_t at) {
  before_read(fd, at);
  return real<ssize_t (*)(int, void *, size_t, off_t)>("pread64")(fd, buf, n, at);
}

}  // extern "C"
