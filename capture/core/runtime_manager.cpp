// The runtime rule manager: one thread per receiving ring that pops
// "+<address>" and "-<address>" commands from a Redis list and turns each
// address into a pair of hardware pass rules (source and destination) while
// the adapter's default action drops everything else. hiredis is bound at
// run time; without it the thread only waits for the ring's shutdown.
#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "orbix.h"
#include "orbix_ext.h"
#include "orbix_ext_internal.h"

namespace {

// Largest DB index the settings parser accepts; a larger one is reported and replaced by 0, so
// "host@300" selects DB 0.
constexpr uint32_t kMaxDb = 255;
// Longest ORBIX_REDIS_SETTINGS text accepted: 127 characters parse, while 128 make the parser
// return -1 and leave the manager idle until shutdown.
constexpr size_t kMaxSettings = 127;
// "+" or "-" and the longest IPv6 text.
constexpr size_t kMaxElement = 1 + INET6_ADDRSTRLEN;

// Entry points taken from whichever hiredis library binds first; each attempt fills a fresh copy,
// so all five always come from the same library.
struct Hiredis {
  decltype(&redisConnectUnixWithTimeout) connect_unix = nullptr;
  decltype(&redisConnectWithTimeout) connect_tcp = nullptr;
  decltype(&redisCommand) command = nullptr;
  decltype(&freeReplyObject) free_reply = nullptr;
  decltype(&redisFree) free_ctx = nullptr;
};

// Binding state for the process: 0 not tried, 1 bound, -2 a name missing.
std::once_flag g_bind_once;
int g_bind_state = 0;
Hiredis g_redis;
// Tried in order. Only the list as it stands at the first hiredis_bound call counts, because
// binding runs once per process.
std::vector<std::string> g_libraries = {"/usr/lib/x86_64-linux-gnu/libhiredis.so", "libhiredis.so",
                                        "libhiredis.so.1.1.0", "libhiredis.so.1.0.0", "libhiredis.so.0.14",
                                        "libhiredis.so.0.13"};

void bind_hiredis() {
  // Reported as missing when the list is empty and no library is tried.
  const char *missing = "redisConnectWithTimeout";
  for (const std::string &lib : g_libraries) {
    Hiredis h;
    orbix_symbol table[] = {{"redisConnectUnixWithTimeout", (void **)&h.connect_unix},
                            {"redisConnectWithTimeout", (void **)&h.connect_tcp},
                            {"redisCommand", (void **)&h.command},
                            {"freeReplyObject", (void **)&h.free_reply},
                            {"redisFree", (void **)&h.free_ctx},
                            {nullptr, nullptr}};
    orbix_load_library_symbols(lib.c_str(), table);
    // Cleared before the scan, so a library that yields every name counts as found.
    missing = nullptr;
    for (orbix_symbol *s = table; s->name; s++)
      if (!*s->ptr) {
        missing = s->name;
        break;
      }
    if (!missing) {
      g_redis = h;
      g_bind_state = 1;
      return;
    }
  }
  g_bind_state = -2;
  // Said once per process, whoever asked first.
  fprintf(stderr, "[Runtime] Unable to locate hiredis lib (missing function %s)\n", missing);
}

bool hiredis_bound() {
  // call_once makes concurrent manager threads share one binding attempt; later calls only read
  // its result.
  std::call_once(g_bind_once, bind_hiredis);
  return g_bind_state == 1;
}

// Read on every call, so setting or unsetting the variable takes effect while threads run.
bool verbose() { return getenv("ORBIX_RUNTIME_MANAGER_DEBUG") != nullptr; }

// Waits up to one second in short steps; false once the ring shuts down.
bool wait_second(orbix_ring *r) {
  // Ten 100 ms sleeps let a shutdown take effect within about 100 ms instead of a full second.
  for (int i = 0; i < 10; i++) {
    if (r->shutdown_requested) return false;
    usleep(100000);
  }
  return !r->shutdown_requested;
}

using Key = std::array<uint8_t, 20>;  // 16-byte address and u32 IP version
// Hardware ids of the two rules one address owns, kept so a "-" command can remove both.
struct RulePair {
  uint16_t src_id, dst_id;
};

class Manager {
 public:
  explicit Manager(orbix_ring *r) : r_(r) {}
  ~Manager() { disconnect(); }

  // Without ORBIX_RUNTIME_MANAGER the thread ends at once. Otherwise it stays until the ring shuts
  // down, idling when hiredis or the settings cannot be used.
  void run() {
    const char *list_env = getenv("ORBIX_RUNTIME_MANAGER");
    if (!list_env) return;
    list_ = list_env;
    if (r_->shutdown_requested) return;
    if (!hiredis_bound()) {
      while (wait_second(r_)) {
      }
      return;
    }
    const char *text = getenv("ORBIX_REDIS_SETTINGS");
    if (orbix_parse_redis_settings(text, &settings_) != 0) {
      fprintf(stderr, "[Runtime] ORBIX_REDIS_SETTINGS longer than %zu characters: not used\n", kMaxSettings);
      while (wait_second(r_)) {
      }
      return;
    }
    // Each pass connects, serves until the connection fails, then frees the context; a failed
    // connect retries after a second.
    while (!r_->shutdown_requested) {
      if (!connect()) {
        if (!wait_second(r_)) break;
        continue;
      }
      serve();
      disconnect();
    }
  }

 private:
  bool connect() {
    const struct timeval timeout = {1, 500000};
    // A host starting with '/' is taken as a Unix socket path, and the port is then not used.
    ctx_ = settings_.host[0] == '/' ? g_redis.connect_unix(settings_.host, timeout)
                                    : g_redis.connect_tcp(settings_.host, settings_.port, timeout);
    // A null context is reported as out of memory; disconnect frees any partial context so ctx_ is
    // null again.
    if (!ctx_ || ctx_->err) {
      fprintf(stderr, "[REDIS] Connection error: %s [host: %s][port: %u]\n", ctx_ ? ctx_->errstr : "out of memory",
              settings_.host, settings_.port);
      disconnect();
      return false;
    }
    // The password is one argument of AUTH and never printed.
    if (settings_.password[0]) {
      redisReply *rep = (redisReply *)g_redis.command(ctx_, "AUTH %s", settings_.password);
      if (!rep || rep->type == REDIS_REPLY_ERROR)
        fprintf(stderr, "* Redis authentication failed: %s\n", rep && rep->str ? rep->str : ctx_->errstr);
      if (rep) g_redis.free_reply(rep);
    }
    // DB 0 needs no SELECT.
    if (settings_.db != 0) {
      redisReply *rep = (redisReply *)g_redis.command(ctx_, "SELECT %u", settings_.db);
      if (!rep || rep->type == REDIS_REPLY_ERROR) fprintf(stderr, "* %s\n", rep && rep->str ? rep->str : ctx_->errstr);
      if (rep) g_redis.free_reply(rep);
    }
    return true;
  }

  // Nulling ctx_ makes a second call, such as the destructor's after run, do nothing.
  void disconnect() {
    if (ctx_) g_redis.free_ctx(ctx_);
    ctx_ = nullptr;
  }

  // Pops until the connection fails or the ring shuts down.
  void serve() {
    while (!r_->shutdown_requested) {
      // LPOP takes one element from the head. An empty list gives a nil reply, which the
      // non-string branch below turns into a one-second wait, so an empty list is polled about
      // once a second.
      redisReply *rep = (redisReply *)g_redis.command(ctx_, "LPOP %s", list_.c_str());
      // No reply or a context error means the connection is gone; after a pause run reconnects.
      if (!rep || ctx_->err) {
        if (rep) g_redis.free_reply(rep);
        wait_second(r_);
        return;
      }
      if (rep->type == REDIS_REPLY_ERROR) {
        // A wrong key type or the like: the connection itself is fine.
        g_redis.free_reply(rep);
        if (!wait_second(r_)) return;
        continue;
      }
      // A single byte holds only the operator and no address, so it is dropped like a nil reply.
      if (rep->type != REDIS_REPLY_STRING || !rep->str || rep->len <= 1) {
        g_redis.free_reply(rep);
        if (!wait_second(r_)) return;
        continue;
      }
      // Lengths up to kMaxElement - 1 fit in element with its terminating NUL. With
      // INET6_ADDRSTRLEN at 46 the limit is 46 bytes: the operator plus 45 characters.
      if (rep->len >= kMaxElement) {
        fprintf(stderr, "[Runtime] Ignoring a list element of %zu bytes\n", (size_t)rep->len);
      } else {
        char element[kMaxElement];
        // Copied so that inet_pton gets NUL-terminated text; the reply is freed right after handle
        // returns.
        memcpy(element, rep->str, rep->len);
        element[rep->len] = 0;
        handle(element);
      }
      g_redis.free_reply(rep);
    }
  }

  void handle(const char *element) {
    const char op = element[0];
    const char *text = element + 1;
    Key key{};
    uint32_t version;
    // A dot selects IPv4 parsing. An IPv4 text that fails is dropped without a message, while a
    // failing IPv6 text is printed.
    if (strchr(text, '.')) {
      struct in_addr a;
      if (inet_pton(AF_INET, text, &a) != 1) return;  // not an address: ignored
      uint32_t host = ntohl(a.s_addr);
      memcpy(key.data(), &host, 4);
      version = 4;
    } else {
      struct in6_addr a;
      if (inet_pton(AF_INET6, text, &a) != 1) {
        fprintf(stderr, "[Runtime] Failure parsing IP '%s'\n", text);
        return;
      }
      memcpy(key.data(), &a, 16);
      version = 6;
    }
    // The version in bytes 16..19 keeps an IPv4 key apart from an IPv6 key whose first bytes
    // match.
    memcpy(key.data() + 16, &version, 4);
    auto it = rules_.find(key);
    // A "+" for an address already present, a "-" for one absent, or any other first character
    // does nothing, so repeated commands never stack rules.
    if (op == '+' && it == rules_.end()) {
      orbix_hw_rule src = pass_rule(key, version, true);
      int rc = orbix_add_hw_rule(r_, &src);
      if (rc < 0) {
        fprintf(stderr, "[Runtime] Failure adding rule '%s src PASS': %d\n", text, rc);
        return;
      }
      orbix_hw_rule dst = pass_rule(key, version, false);
      rc = orbix_add_hw_rule(r_, &dst);
      uint16_t src_id, dst_id;
      // Each id is read back from offset 4, where pass_rule wrote 0xFFFF before the add.
      memcpy(&src_id, src.bytes + 4, 2);
      memcpy(&dst_id, dst.bytes + 4, 2);
      if (rc < 0) {
        // Without this, the source rule would stay in hardware with no map entry to remove it
        // later.
        orbix_remove_hw_rule(r_, src_id);
        fprintf(stderr, "[Runtime] Failure adding rule '%s dst PASS': %d\n", text, rc);
        return;
      }
      rules_[key] = {src_id, dst_id};
      if (verbose()) fprintf(stderr, "[Runtime] Rule '%s PASS' added successfully\n", text);
    } else if (op == '-' && it != rules_.end()) {
      orbix_remove_hw_rule(r_, it->second.src_id);
      orbix_remove_hw_rule(r_, it->second.dst_id);
      rules_.erase(it);
      if (verbose()) fprintf(stderr, "[Runtime] Rule '%s PASS' removed\n", text);
    }
  }

  // Builds the rule image byte by byte in a zeroed buffer. The two rules of a pair differ only in
  // whether the 16 key bytes land at offset 12 or at offset 28.
  static orbix_hw_rule pass_rule(const Key &key, uint32_t version, bool source) {
    orbix_hw_rule rule;
    memset(&rule, 0, sizeof rule);
    uint8_t *o = rule.bytes;
    const uint32_t family = 4, pass = 2;
    const uint16_t choose_id = 0xFFFF;
    memcpy(o, &family, 4);
    memcpy(o + 4, &choose_id, 2);
    memcpy(o + 8, &pass, 4);
    memcpy(o + (source ? 12 : 28), key.data(), 16);
    o[82] = (uint8_t)version;
    return rule;
  }

  // Borrowed from the caller; its shutdown_requested flag is polled between steps.
  orbix_ring *r_;
  std::string list_;
  orbix_redis_settings settings_{};
  redisContext *ctx_ = nullptr;
  // Holds only the rules this manager added, keyed by address and IP version.
  std::map<Key, RulePair> rules_;
};

// Runs on the new thread. The Manager lives on this stack, so its destructor frees the connection
// when run returns.
void *manager_thread(void *arg) {
  Manager m((orbix_ring *)arg);
  m.run();
  return nullptr;
}

}  // namespace

extern "C" {

// A null array restores the default list. Otherwise the NULL-terminated array replaces the list,
// and an empty array leaves nothing to try.
void orbix_runtime_manager_set_libraries(const char *const *names) {
  g_libraries.clear();
  if (!names) {
    g_libraries = {"/usr/lib/x86_64-linux-gnu/libhiredis.so", "libhiredis.so", "libhiredis.so.1.1.0",
                   "libhiredis.so.1.0.0", "libhiredis.so.0.14", "libhiredis.so.0.13"};
    return;
  }
  for (const char *const *n = names; *n; n++) g_libraries.emplace_back(*n);
}

int orbix_parse_redis_settings(const char *text, orbix_redis_settings *out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  snprintf(out->host, sizeof out->host, "127.0.0.1");
  out->port = 6379;
  if (!text) return 0;
  if (strlen(text) > kMaxSettings) return -1;
  std::string s = text;
  // The last '@' marks a DB suffix only when 1 to 9 digits follow it; otherwise it stays in the
  // text, so "h@x" is all host.
  size_t at = s.rfind('@');
  if (at != std::string::npos) {
    std::string db = s.substr(at + 1);
    bool digits = !db.empty() && db.size() <= 9;
    for (char c : db) digits = digits && isdigit((unsigned char)c);
    if (digits) {
      unsigned long id = strtoul(db.c_str(), nullptr, 10);
      if (id > kMaxDb) {
        fprintf(stderr, "* Redis DB ID provided with --redis|-r cannot be bigger than %u\n", kMaxDb);
        id = 0;
      }
      out->db = (uint32_t)id;
      s.resize(at);
    }
  }
  // With no colon the whole text is the host, and the port stays 6379.
  size_t c1 = s.find(':');
  if (c1 == std::string::npos) {
    if (!s.empty()) snprintf(out->host, sizeof out->host, "%s", s.c_str());
    return 0;
  }
  snprintf(out->host, sizeof out->host, "%s", s.substr(0, c1).c_str());
  size_t c2 = s.find(':', c1 + 1);
  // The port ends at a second colon; everything after that colon, further colons included, is the
  // password.
  std::string port = s.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
  out->port = (uint16_t)atoi(port.c_str());
  if (c2 != std::string::npos) snprintf(out->password, sizeof out->password, "%s", s.substr(c2 + 1).c_str());
  return 0;
}

int orbix_runtime_manager_start(orbix_ring *r) {
  // A ring may have only one manager; a thread handle already recorded gives -1.
  if (!r || r->runtime_manager_thread) return -1;
  // Rules steer what a ring receives: rings that only send get no manager.
  if (r->socket_mode == ORBIX_SEND_ONLY) return 0;
  // Set before the thread starts, so it is in place before the first pass rule is added.
  orbix_set_hw_default_action(r, 1);
  pthread_t t;
  if (pthread_create(&t, nullptr, manager_thread, r) != 0) return -1;
  r->runtime_manager_thread = t;
  return 0;
}

int orbix_runtime_manager_join(orbix_ring *r) {
  // Does nothing when no thread is recorded; zeroing the handle afterwards lets start run again.
  if (!r || !r->runtime_manager_thread) return 0;
  pthread_join(r->runtime_manager_thread, nullptr);
  r->runtime_manager_thread = 0;
  return 0;
}

}  // extern "C"
