// The host and 5-tuple filter, rebuilt before every slot from the names of
// Redis keys "stovik[.<instance>].filter.host.<address>" and
// "stovik[.<instance>].filter.tuple.<src>,<dst>,<sport>,<dport>,<proto>".
#include "mirrik.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>

#include <cstring>

namespace {

// Cached between reloads; dropped after a command failure.
redisContext *g_redis = nullptr;
hash_filter *g_filter = nullptr;
filter_counts g_counts;

redisContext *redis_connect() {
  redisContext *c;
  if (!g_cfg.redis_host.empty() && g_cfg.redis_host[0] == '/') {
    c = redisConnectUnix(g_cfg.redis_host.c_str());
  } else {
    const struct timeval timeout = {1, 500000};
    c = redisConnectWithTimeout(g_cfg.redis_host.c_str(), g_cfg.redis_port, timeout);
  }
  if (!c || c->err) {
    MLOG(0, "Redis connection error: %s", c ? c->errstr : "out of memory");
    if (c) redisFree(c);
    return nullptr;
  }
  return c;
}

enum class keys_result { array, empty, failed };

keys_result redis_get_keys(const std::string &pattern, redisReply **out) {
  *out = nullptr;
  if (!g_redis) g_redis = redis_connect();
  if (!g_redis) return keys_result::failed;
  auto *reply = static_cast<redisReply *>(redisCommand(g_redis, "KEYS %s", pattern.c_str()));
  if (!reply || g_redis->err) {
    MLOG(0, "Redis command failure");
    if (reply) freeReplyObject(reply);
    redisFree(g_redis);
    g_redis = nullptr;
    return keys_result::failed;
  }
  if (reply->type == REDIS_REPLY_ARRAY) {
    MLOG(3, "Redis returned %d entries [%s]", int(reply->elements), pattern.c_str());
    *out = reply;
    return keys_result::array;
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    // An error answer (a password required, KEYS renamed away) is no list
    // of keys: passing it off as an empty filter would write nothing silently.
    MLOG(0, "Redis command failure: %.*s", int(reply->len), reply->str ? reply->str : "");
    freeReplyObject(reply);
    return keys_result::failed;
  }
  MLOG(3, "Redis returned an empty reply [%s]", pattern.c_str());
  freeReplyObject(reply);
  return keys_result::empty;
}

// Key names are outside text: printed only with control bytes replaced.
std::string printable(const char *s, size_t len) {
  std::string out(s, len);
  for (char &c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

bool parse_ipv4(std::string_view text, uint32_t *address) {
  char buf[INET_ADDRSTRLEN];
  if (text.empty() || text.size() >= sizeof buf || text.find('\0') != std::string_view::npos)
    return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  struct in_addr a;
  if (inet_pton(AF_INET, buf, &a) != 1) return false;
  *address = ntohl(a.s_addr);
  return true;
}

// Takes the keys under prefix into the filter with add (which parses and
// adds the text after the prefix; false when it is not a valid key).
template <class Add>
int load_keys(const std::string &prefix, const char *what, Add add) {
  redisReply *reply;
  const keys_result r = redis_get_keys(keys_pattern(prefix), &reply);
  if (r == keys_result::failed) return -1;
  if (r == keys_result::empty) return 0;
  int rc = 0;
  for (size_t i = 0; i < reply->elements && rc == 0; i++) {
    const redisReply *e = reply->element[i];
    if (!e || e->type != REDIS_REPLY_STRING || !e->str) continue;
    const std::string_view key(e->str, e->len);
    if (key.size() < prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string_view text = key.substr(prefix.size());
    const std::string shown = printable(text.data(), text.size());
    MLOG(4, "Filter %s %s", what, shown.c_str());
    const int added = add(text);
    if (added > 0) {
      const std::string name = printable(e->str, e->len);
      MLOG(1, "Skipping filter key '%s': not a valid %s", name.c_str(),
           std::strcmp(what, "Host") == 0 ? "IPv4 address" : "address,address[,port,port,protocol] tuple");
      g_counts.skipped++;
    } else if (added < 0) {
      MLOG(0, "Unable to add filter key: %s", std::strerror(errno));
      rc = -1;
    }
  }
  freeReplyObject(reply);
  return rc;
}

}  // namespace

bool parse_host_key(const char *text, size_t len, uint32_t *address) {
  return parse_ipv4(std::string_view(text, len), address);
}

bool parse_tuple_key(const char *text, size_t len, filter_tuple *tuple) {
  std::string_view rest(text, len);
  std::string_view fields[5];
  size_t n = 0;
  if (rest.empty()) return false;
  for (;;) {
    const size_t comma = rest.find(',');
    if (n == 5) return false;
    fields[n++] = rest.substr(0, comma);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  filter_tuple t;
  // Fields left out at the end stay 0; one that is present must be whole.
  if (!parse_ipv4(fields[0], &t.src)) return false;
  if (n > 1 && !parse_ipv4(fields[1], &t.dst)) return false;
  if (n > 2 && !parse_decimal<uint16_t>(fields[2], 0, 65535, &t.sport)) return false;
  if (n > 3 && !parse_decimal<uint16_t>(fields[3], 0, 65535, &t.dport)) return false;
  if (n > 4 && !parse_decimal<uint8_t>(fields[4], 0, 255, &t.proto)) return false;
  *tuple = t;
  return true;
}

std::string keys_pattern(const std::string &prefix) {
  // An instance name is taken literally, never as a pattern that reaches
  // the keys of other instances.
  std::string p;
  for (char c : prefix) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') p += '\\';
    p += c;
  }
  return p + "*";
}

int reload_filters() {
  const std::string base =
      g_cfg.instance.empty() ? std::string("stovik.") : "stovik." + g_cfg.instance + ".";
  const std::string host_prefix = base + "filter.host.";
  const std::string tuple_prefix = base + "filter.tuple.";

  hash_filter_free(g_filter);
  g_counts = filter_counts();
  g_filter = hash_filter_create();
  if (!g_filter) return -1;

  if (load_keys(host_prefix, "Host", [](std::string_view text) {
        uint32_t a;
        if (!parse_host_key(text.data(), text.size(), &a)) return 1;
        if (hash_filter_add_host(g_filter, a) != 0) return -1;
        g_counts.hosts++;
        return 0;
      }) != 0)
    return -1;
  if (load_keys(tuple_prefix, "Tuple", [](std::string_view text) {
        filter_tuple t;
        if (!parse_tuple_key(text.data(), text.size(), &t)) return 1;
        if (hash_filter_add_tuple(g_filter, t.src, t.dst, t.sport, t.dport, t.proto) != 0) return -1;
        g_counts.tuples++;
        return 0;
      }) != 0)
    return -1;
  return 0;
}

const hash_filter *current_filter() { return g_filter; }

filter_counts last_filter_counts() { return g_counts; }

void release_filters() {
  hash_filter_free(g_filter);
  g_filter = nullptr;
  if (g_redis) redisFree(g_redis);
  g_redis = nullptr;
}
