// Parse driver, string pool and error sink. The scanner and the grammar keep
// their state in process-wide variables, so every parse runs under one
// process-wide lock.
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal.h"

int tressel_yyparse(void);

namespace tressel {

ParseState g_parse;

namespace {

pthread_rwlock_t g_lock = PTHREAD_RWLOCK_INITIALIZER;
std::vector<char *> g_pool;
char g_message[2048];
int g_last_errors;
jmp_buf g_fatal;

}  // namespace

char *pool_strdup(const char *s, std::size_t n) {
  // On allocation failure the grammar still gets a string (an empty one) so
  // that it runs to its end; the counted error fails the parse.
  static char empty[1];
  char *p = static_cast<char *>(malloc(n + 1));
  if (p) {
    memcpy(p, s, n);
    p[n] = 0;
    try {
      g_pool.push_back(p);
      return p;
    } catch (...) {
      free(p);
    }
  }
  fputs("Error in memory allocation\n", stderr);
  g_parse.errors++;
  return empty;
}

void scanner_fatal(const char *msg) {
  fprintf(stderr, "Error in memory allocation\n");
  tressel_syntax_error("%s", msg);
  longjmp(g_fatal, 1);
}

// Nodes still on the grammar stack when the scanner gives up are lost; that
// only happens when memory has run out. Nothing here lives across setjmp.
void run_grammar(const char *text) {
  if (setjmp(g_fatal) == 0) {
    scanner_begin(text);
    tressel_yyparse();
  } else {
    g_parse.root = nullptr;
  }
}

void pool_release() {
  for (char *p : g_pool) free(p);
  g_pool.clear();
  g_pool.shrink_to_fit();
}

uint32_t number_value(const char *s) {
  uint32_t v = 0;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (s += 2; *s; s++) {
      int c = *s;
      int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
      v = v * 16 + (uint32_t)d;
    }
  } else if (s[0] == '0' && s[1]) {
    // Octal, where 8 and 9 are accepted and weighted by 8 as well.
    for (s++; *s; s++) v = v * 8 + (uint32_t)(*s - '0');
  } else {
    for (; *s; s++) v = v * 10 + (uint32_t)(*s - '0');
  }
  return v;
}

}  // namespace tressel

using namespace tressel;

extern "C" {

void tressel_syntax_error(const char *fmt, ...) {
  g_parse.errors++;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_message, sizeof g_message, fmt, ap);
  va_end(ap);
  size_t n = strlen(g_message);
  while (n > 0 && g_message[n - 1] == '\n') g_message[--n] = 0;
}

tressel_tree *tressel_parse(const char *text, tressel_l7_name_fn l7_name) {
  auto *tree = static_cast<tressel_tree *>(calloc(1, sizeof(tressel_tree)));
  if (!tree) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!text) text = "";

  pthread_rwlock_wrlock(&g_lock);
  g_parse.l7_name = l7_name;
  g_parse.root = nullptr;
  g_parse.errors = 0;
  g_message[0] = 0;

  run_grammar(text);
  scanner_end();
  pool_release();

  tressel_node *root = g_parse.root;
  g_parse.root = nullptr;
  if (g_parse.errors) {
    tressel_node_free(root);
    root = nullptr;
  } else if (!root) {
    root = tressel_node_new();
  }
  int failed_alloc = !g_parse.errors && !root;
  g_last_errors = g_parse.errors;
  g_parse.l7_name = nullptr;
  pthread_rwlock_unlock(&g_lock);

  if (!root) {
    free(tree);
    errno = failed_alloc ? ENOMEM : EINVAL;
    return nullptr;
  }
  tree->root = root;
  return tree;
}

int tressel_last_error(char *buf, size_t size) {
  pthread_rwlock_rdlock(&g_lock);
  int n = g_last_errors;
  if (buf && size) snprintf(buf, size, "%s", g_message);
  pthread_rwlock_unlock(&g_lock);
  return n;
}

void tressel_free(tressel_tree *tree) {
  if (!tree) return;
  tressel_node_free(tree->root);
  free(tree);
}

tressel_tree *tressel_tree_copy(const tressel_tree *tree) {
  if (!tree) return nullptr;
  auto *copy = static_cast<tressel_tree *>(calloc(1, sizeof(tressel_tree)));
  if (!copy) return nullptr;
  if (tree->root) {
    copy->root = tressel_node_copy(tree->root);
    if (!copy->root) {
      free(copy);
      return nullptr;
    }
  }
  return copy;
}

int tressel_parse_dotted_ipv4(const char *text, uint32_t *value) {
  // Each part is read as decimal digits (a part written in hex reads as its
  // leading decimal digits) and reduced modulo 256.
  uint32_t v = 0;
  int parts = 0;
  const char *s = text;
  while (*s && parts < 4) {
    uint32_t part = 0;
    while (*s >= '0' && *s <= '9') part = (part * 10 + (uint32_t)(*s++ - '0')) & 0xff;
    while (*s && *s != '.') s++;
    v = (v << 8) | part;
    parts++;
    if (*s == '.') s++;
  }
  if (value) *value = v;
  return parts * 8;
}

struct addrinfo *tressel_resolve_host(const char *text) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  // A filter text must never cause a name lookup on the network.
  hints.ai_flags = AI_NUMERICHOST;
  struct addrinfo *res = nullptr;
  if (!text || getaddrinfo(text, nullptr, &hints, &res) != 0) return nullptr;
  return res;
}

}  // extern "C"
