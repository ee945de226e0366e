// Machine-generated host names and URL path elements, and script or SQL
// injection in URL query values.
#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "injection.h"
#include "lumo_private.h"

namespace {

// Decides whether a host name or URL path looks machine-generated, and whether a URL's query
// values carry script or SQL injection, setting a risk on the flow when one does.
// lumo_check_dga_name filters out names it never flags, lower-cases and trims the rest, and hands
// it to dga_verdict. That verdict combines counts of dots, vowels, digits and repeats with the
// bigram and trigram statistics from score_labels. A hook set with lumo_set_dga_hook replaces the
// whole name check. Path elements are split into pieces tested by harmless_piece before the
// whole-element test, and query values are URL-decoded before the injection tests.
std::atomic<lumo_dga_hook> g_dga_hook{nullptr};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool late_letter(char c) { return (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z'); }
// Characters that end a word in dga_verdict's longest-word count.
bool run_separator(char c) {
  switch (c) {
    case ' ': case '(': case ')': case '-': case '.': case '/': case ':': case ';': case '[': case ']': case '_':
      return true;
    default:
      return false;
  }
}

// One of "-+.=_" or the terminator, as strchr on that set answers.
bool hexish_punctuation(char c) { return c == '-' || c == '+' || c == '.' || c == '=' || c == '_' || c == '\0'; }

bool ends_with(const char *s, size_t n, std::string_view suffix) {
  // The last byte first: most names fail there without a call.
  return n >= suffix.size() && s[n - 1] == suffix.back() &&
         !memcmp(s + n - suffix.size(), suffix.data(), suffix.size());
}

// Only a dotted quad that inet_pton accepts and that prints back identically counts as a literal.
bool ipv4_literal(const char *s) {
  if (!is_digit(s[0])) return false;
  struct in_addr a;
  char back[INET_ADDRSTRLEN];
  return inet_pton(AF_INET, s, &a) == 1 && !strcmp(lumo_ipv4_text(&a, back), s);
}

// The letter statistics of the first two labels.
struct LabelScore {
  int letters = 0, common = 0, rare = 0, tried = 0, valid = 0, vowel_weight = 0;
  int first_label_digit_run = 0;
};

void score_labels(const char *s, size_t n, LabelScore &sc) {
  lumo_xgrams_build();
  const uint32_t *impossible = lumo_xgram_set(LUMO_XGRAM_IMPOSSIBLE_BIGRAMS);
  const uint32_t *common_pairs = lumo_xgram_set(LUMO_XGRAM_COMMON_BIGRAMS);
  const uint32_t *common_triples = lumo_xgram_set(LUMO_XGRAM_COMMON_TRIGRAMS);
  size_t start = 0;
  for (int label = 0; label < 2 && start < n; label++) {
    size_t end = start;
    while (end < n && s[end] != '.') end++;
    const size_t len = end - start;
    const char *l = s + start;
    // Labels of 4 or fewer characters, and ones shorter than 10 that end in "cdn", are not scored.
    const bool skip = len <= 4 || (len < 10 && len >= 3 && !memcmp(l + len - 3, "cdn", 3));
    if (!skip) {
      int digit_run = 0;
      bool prev_common = false;
      int trigram_skip = 0;
      // The last character of a label never starts a bigram or trigram.
      for (size_t i = 0; i + 1 < len; i++) {
        const char c = l[i];
        if (is_digit(c)) {
          digit_run++;
          if (label == 0 && digit_run > sc.first_label_digit_run) sc.first_label_digit_run = digit_run;
          prev_common = false;
        } else {
          digit_run = 0;
          sc.letters++;
          const char pair[3] = {c, l[i + 1], 0};
          bool common = false;
          if (lumo_xgram_test(impossible, pair, 2)) {
            sc.rare++;
          } else if (!prev_common && lumo_xgram_test(common_pairs, pair, 2)) {
            sc.common++;
            common = true;
          }
          prev_common = common;
        }
        // After a matched trigram, the next two starts are skipped.
        if (trigram_skip > 0) {
          trigram_skip--;
          continue;
        }
        const size_t at = start + i;
        // Trigrams take letters only, so they stay inside one label; vowel_weight counts the
        // vowels of every trigram tried.
        if (at + 2 < n && !is_digit(c) && c != '.' && !is_digit(s[at + 1]) && s[at + 1] != '.' &&
            !is_digit(s[at + 2]) && s[at + 2] != '.') {
          const char tri[4] = {c, s[at + 1], s[at + 2], 0};
          sc.tried++;
          for (int k = 0; k < 3; k++) sc.vowel_weight += lumo_vowel_class(tri[k]) ? 1 : 0;
          if (lumo_xgram_test(common_triples, tri, 3)) {
            sc.valid++;
            trigram_skip = 2;
          }
        }
      }
    }
    start = end + 1;
  }
}

// The machine-generated verdict on a name already lower-cased, without
// "www.", at most 127 characters.
bool dga_verdict(const char *s, size_t n, bool is_host_name) {
  int dots = 0, vowels = 0, digits = 0;
  bool first_label_alpha = false, in_first = true;
  size_t longest_repeat = 1, repeat = 1, longest_word = 0, word = 0;
  for (size_t i = 0; i < n; i++) {
    const char c = s[i];
    if (c == '.') {
      dots++;
      in_first = false;
    } else if (in_first && !is_digit(c)) {
      first_label_alpha = true;
    }
    if (i > 0) {
      repeat = c == s[i - 1] ? repeat + 1 : 1;
      if (repeat > longest_repeat) longest_repeat = repeat;
    }
    if (lumo_vowel_class(c)) vowels++;
    if (run_separator(c)) {
      word = 0;
    } else if (++word > longest_word) {
      longest_word = word;
    }
    if (is_digit(c)) {
      digits++;
      // Two digits before a dot, while at most three digits have been seen, clear the name at
      // once: "ab12.com" is cleared at its '1'.
      if (i + 2 < n && is_digit(s[i + 1]) && s[i + 2] == '.' && digits < 4) return false;
    }
  }
  // A name without dots is never flagged.
  if (dots == 0) return false;
  if (dots > 5 && is_host_name && first_label_alpha) return true;
  if (longest_repeat > 5) return true;
  // Here repeat is the length of the run at the end of the name.
  if (longest_word > 18 && (repeat > 1 || digits > 1)) return true;

  LabelScore sc;
  score_labels(s, n, sc);
  bool provisional;
  // The provisional verdict is yes only for names over 16 characters with at most two dots and
  // with vowels under a quarter of the non-dot characters. When more than two trigrams were tried,
  // vowel_weight must also be below valid - 1.
  if (n <= 16 || dots > 2)
    provisional = false;
  else if (vowels * 4 >= static_cast<int>(n) - dots)
    provisional = false;
  else if (sc.tried > 2)
    provisional = sc.vowel_weight < sc.valid - 1;
  else
    provisional = true;
  bool answer = provisional;
  if (sc.letters) {
    const int C = sc.common, R = sc.rare, T = sc.tried, V = sc.valid, W = sc.vowel_weight;
    // Any of these sets yes: no common bigram; too many rare bigrams for the common ones (with 4
    // common, more than 1 rare); any rare one once there are 6 digits; fewer than half the
    // trigrams valid; few vowels in valid trigrams with several dots and a rare pair; or no vowels
    // at all.
    if (C == 0 || (digits < 6 && R > 1 && (C * 20 + 20) / 100 < R) || (digits >= 6 && R > 0) ||
        (T > 2 && V < T / 2) || (T > 2 && W < V - 1 && dots > 1 && R > 0) || (T > 2 && vowels == 0))
      answer = true;
  }
  // A run of three or more digits in the first label clears any verdict.
  if (sc.first_label_digit_run > 2) answer = false;
  return answer;
}

// One piece of a path element (split at '-', '.', '_'): true when it could be
// an ordinary word, number or hexadecimal token.
bool harmless_piece(const char *p, size_t len) {
  // late counts the letters g to z, which cannot appear in hexadecimal.
  int late = 0, groups = 0, longest = 0, run = 0;
  bool digit = false;
  for (size_t i = 0; i < len; i++) {
    if (late_letter(p[i])) late++;
    if (is_digit(p[i])) digit = true;
    if (is_alpha(p[i])) {
      if (run++ == 0) groups++;
      if (run > longest) longest = run;
    } else {
      run = 0;
    }
  }
  // A piece with no late letter is hex-like, and a letters-only piece over 2 characters passes.
  if (late == 0) return true;
  if (digit && (late <= 2 || (groups <= 2 && longest <= 7))) return true;
  if (!digit && len > 2) return true;
  // The remaining pieces pass only as up to four letters followed by hex digits, or up to four
  // digits followed by more than two letters.
  size_t lead_letters = 0, lead_digits = 0;
  while (lead_letters < len && lead_letters < 4 && is_alpha(p[lead_letters])) lead_letters++;
  while (lead_digits < len && lead_digits < 4 && is_digit(p[lead_digits])) lead_digits++;
  if (lead_letters > 0) {
    if (len <= lead_letters) return true;
    for (size_t i = lead_letters; i < len; i++)
      if (!is_hex(p[i])) return false;
    return true;
  }
  if (len - lead_digits <= 2) return false;
  for (size_t i = lead_digits; i < len; i++)
    if (!is_alpha(p[i])) return false;
  return true;
}

// The whole-element test: true when the element looks machine-generated.
bool generated_element(const char *e, size_t len) {
  bool only_hexish = true;
  int letters = 0, vowels = 0;
  size_t run = 0;
  bool long_run = false;
  for (size_t i = 0; i < len; i++) {
    const char c = lower(e[i]);
    // Punctuation from "-+.=_" keeps a hex token such as a hash exempt.
    if (!(is_hex(c) || hexish_punctuation(c))) only_hexish = false;
    if (is_alpha(c)) {
      letters++;
      if (strchr("aeiouy", c)) vowels++;
    }
    // run counts one late letter repeated; eight in a row marks the element.
    run = (late_letter(c) && i > 0 && lower(e[i - 1]) == c) ? run + 1 : (late_letter(c) ? 1 : 0);
    if (run >= 8) long_run = true;
  }
  if (only_hexish) return false;
  // Otherwise, more than 7 letters with at most 2 vowels ('y' counted) marks it.
  return (letters > 7 && vowels <= 2) || long_run;
}

bool element_is_generated(const char *e, size_t len) {
  size_t i = 0;
  while (i < len) {
    size_t j = i;
    while (j < len && e[j] != '-' && e[j] != '.' && e[j] != '_') j++;
    // The first piece that is not harmless sends the whole element to generated_element, and the
    // verdict rests on that one test.
    if (j > i && !harmless_piece(e + i, j - i)) return generated_element(e, len);
    i = j + 1;
  }
  return false;
}

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Decodes a query value into out (room for len bytes); false on a bad escape.
bool url_decode(const char *v, size_t len, char *out, size_t *out_len) {
  size_t n = 0;
  for (size_t i = 0; i < len; i++) {
    if (v[i] == '+') {
      out[n++] = ' ';
    } else if (v[i] == '%') {
      // A '%' needs two hex digits inside the value; the output never outgrows the input, so len
      // bytes suffice.
      int hi = i + 1 < len ? hex_digit(v[i + 1]) : -1;
      int lo = i + 2 < len ? hex_digit(v[i + 2]) : -1;
      if (hi < 0 || lo < 0) return false;
      out[n++] = static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out[n++] = v[i];
    }
  }
  *out_len = n;
  return true;
}

}  // namespace

extern "C" {

LUMO_API void lumo_set_dga_hook(lumo_dga_hook hook) { g_dga_hook.store(hook); }

LUMO_API int lumo_check_dga_name(lumo_detection_module *m, lumo_flow_struct *flow, const char *name,
                                 int is_host_name, int check_known_hosts, int skip) {
  if (!name) return 0;
  int answer = 0;
  // A hook replaces every check below; only the risk setting still follows it.
  if (lumo_dga_hook hook = g_dga_hook.load()) {
    answer = hook(name, is_host_name) ? 1 : 0;
  } else {
    // Every early answer below is "no": a flow already named, or a caller
    // that asks to skip, needs no look at the name.
    if ((flow && flow->master_protocol) || skip) return 0;
    const char *domain = m ? lumo_get_host_domain(m, name) : name;
    if (!domain) return 0;
    // One pass over the name for its length and its '_' or '-'.
    size_t length = 0;
    // Any '_' or '-' clears the name.
    for (char c; (c = domain[length]); length++)
      if (c == '_' || c == '-') return 0;
    static constexpr std::string_view kLocalSuffixes[] = {"in-addr.arpa", "ip6.arpa", ".local", ".lan", ".home"};
    for (std::string_view suffix : kLocalSuffixes)
      if (ends_with(domain, length, suffix)) return 0;
    if (check_known_hosts && m && lumo_host_automaton_match(m, domain, static_cast<uint32_t>(length), nullptr) > 0)
      return 0;
    if (ipv4_literal(domain)) return 0;
    const bool www = strncmp(domain, "www.", 4) == 0;
    const char *s = www ? domain + 4 : domain;
    size_t n = www ? length - 4 : length;
    if (n <= 4) return 0;
    char text[128];
    if (n > 127) n = 127;
    for (size_t i = 0; i < n; i++) text[i] = lower(s[i]);
    text[n] = '\0';
    answer = dga_verdict(text, n, is_host_name != 0);
  }
  // Risk 16 carries the name as given.
  if (answer && flow && m) lumo_set_risk(m, flow, 16, name);
  return answer;
}

LUMO_API int lumo_check_dga_url_path(lumo_detection_module *m, lumo_flow_struct *flow, const char *url) {
  if (!url || !flow) return 0;
  char *copy = lumo_strdup(url);
  if (!copy) return 0;
  // The query is cut off, and so is the last extension unless its dot starts the URL or follows a
  // '/'.
  if (char *q = strchr(copy, '?')) *q = '\0';
  if (char *dot = strrchr(copy, '.'); dot && dot != copy && dot[-1] != '/') *dot = '\0';
  int answer = 0;
  for (char *p = copy; *p;) {
    char *slash = strchr(p, '/');
    const size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
    // Only elements of 15 or more characters are tested; the first generated one sets the risk and
    // ends the scan.
    if (len > 14 && element_is_generated(p, len)) {
      char msg[256];
      snprintf(msg, sizeof(msg), "Possible DGA pattern in URL path [%s]", url);
      lumo_set_risk(m, flow, 16, msg);
      answer = 1;
      break;
    }
    p += len;
    if (*p == '/') p++;
  }
  lumo_free(copy);
  return answer;
}

LUMO_API int lumo_validate_url(lumo_detection_module *m, lumo_flow_struct *flow, const char *url) {
  if (!url) return 0;
  if (const char *query = strchr(url, '?')) {
    const char *p = query + 1;
    char local[1024];
    char *buffer = local;
    const size_t query_len = strlen(p);
    // The heap buffer holds the whole query, so it is large enough for any decoded value within
    // it.
    if (query_len > sizeof(local)) {
      buffer = static_cast<char *>(lumo_malloc(query_len));
      if (!buffer) return 0;
    }
    int answer = 0;
    // The scan stops at the first value that matches.
    while (*p && !answer) {
      const char *amp = strchr(p, '&');
      const size_t len = amp ? static_cast<size_t>(amp - p) : strlen(p);
      const char *eq = static_cast<const char *>(memchr(p, '=', len));
      // A parameter without '=' carries no value: the next one is still read.
      if (eq && eq + 1 < p + len) {
        size_t n;
        // A value with a bad escape is skipped; XSS is tested before SQL injection, giving 1 or 2.
        if (url_decode(eq + 1, static_cast<size_t>(p + len - eq - 1), buffer, &n)) {
          if (lumo_injection_xss(buffer, n))
            answer = 1;
          else if (lumo_injection_sqli(buffer, n))
            answer = 2;
        }
      }
      p += len;
      if (*p == '&') p++;
    }
    if (buffer != local) lumo_free(buffer);
    if (answer) {
      if (flow && m) {
        char msg[128];
        snprintf(msg, sizeof(msg), "Suspicious URL [%s]", url);
        lumo_set_risk(m, flow, static_cast<uint32_t>(answer), msg);
      }
      return answer;
    }
  }
  // A ".." anywhere, with no injection found, gives 13 without setting a risk.
  return strstr(url, "..") ? 13 : 0;
}

}  // extern "C"
