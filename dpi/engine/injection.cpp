// Script and SQL injection judges of URL values. Each reads the value once,
// through a normaliser that lower-cases and collapses runs of blanks, and
// keeps only a few bytes of state.
#include "injection.h"

#include <cstring>

namespace {

bool blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool letter(uint8_t c) { return c >= 'a' && c <= 'z'; }
bool digit(uint8_t c) { return c >= '0' && c <= '9'; }
uint8_t lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// Yields the value lower-cased, every run of blanks as one ' '. NUL bytes
// are dropped, as browsers drop them inside markup.
struct Normalised {
  const uint8_t *p;
  const uint8_t *end;
  bool next(uint8_t *out) {
    while (p < end && *p == 0) p++;
    if (p >= end) return false;
    if (blank(*p)) {
      while (p < end && (blank(*p) || *p == 0)) p++;
      *out = ' ';
      return true;
    }
    *out = lower(*p++);
    return true;
  }
};

// The last bytes seen, to test whether the text so far ends with a keyword.
struct Tail {
  uint8_t ring[16];
  size_t count = 0;
  void push(uint8_t c) { ring[count++ % sizeof(ring)] = c; }
  bool ends_with(const char *word) const {
    size_t n = strlen(word);
    if (n > count || n > sizeof(ring)) return false;
    for (size_t k = 0; k < n; k++)
      if (ring[(count - n + k) % sizeof(ring)] != static_cast<uint8_t>(word[k])) return false;
    return true;
  }
};

const char *const kScriptMarkers[] = {"<script", "</script", "javascript:", "vbscript:", "data:text/html"};
const char *const kAttributeTags[] = {"iframe", "svg", "img", "object", "embed", "body"};

}  // namespace

bool lumo_injection_xss(const char *value, size_t length) {
  if (!value) return false;
  Normalised in{reinterpret_cast<const uint8_t *>(value), reinterpret_cast<const uint8_t *>(value) + length};
  Tail tail;
  // Inside a tag: its name, then the attribute word being read.
  enum { OUT, AFTER_LT, NAME, IN_TAG } state = OUT;
  char name[8];
  size_t name_len = 0;
  bool attribute_tag = false;  // a tag of kAttributeTags
  char word[3];                // first letters of the current attribute word
  size_t word_len = 0;
  bool in_word = false;
  bool word_then_blank = false;  // "onload =": the blank before '=' is allowed
  uint8_t c;
  while (in.next(&c)) {
    tail.push(c);
    for (const char *m : kScriptMarkers)
      if (tail.ends_with(m)) return true;
    switch (state) {
      case OUT:
        if (c == '<') state = AFTER_LT;
        break;
      case AFTER_LT:
        if (letter(c)) {
          state = NAME;
          name[0] = static_cast<char>(c);
          name_len = 1;
        } else if (c != '<') {
          state = OUT;
        }
        break;
      case NAME:
        if (letter(c) || digit(c)) {
          if (name_len < sizeof(name)) name[name_len] = static_cast<char>(c);
          name_len++;
          break;
        }
        attribute_tag = false;
        for (const char *t : kAttributeTags)
          if (name_len == strlen(t) && !memcmp(name, t, name_len)) attribute_tag = true;
        state = IN_TAG;
        in_word = false;
        [[fallthrough]];
      case IN_TAG:
        if (c == '=' && (in_word || word_then_blank) && word_len >= 3 && word[0] == 'o' && word[1] == 'n') return true;
        word_then_blank = c == ' ' && in_word;
        if (c == '>') {
          state = OUT;
        } else if (c == ' ' || c == '/' || c == '"' || c == '\'') {
          in_word = false;
        } else if (letter(c)) {
          if (attribute_tag) return true;  // any attribute on such a tag
          if (!in_word) {
            in_word = true;
            word_len = 0;
          }
          if (word_len < sizeof(word)) word[word_len] = static_cast<char>(c);
          word_len++;
        } else if (c != '=' || !in_word) {
          in_word = false;
        }
        break;
    }
  }
  return false;
}

namespace {

enum Kind : uint8_t { NONE, STR, NUM, WORD, LOGIC, CMP, OTHER, SEMI, COMMENT, OPEN };

struct Token {
  Kind kind = NONE;
  char text[12] = "";  // words only, cut
  bool broken = false;  // a string closed by the value's first quote
};

// SQL tokens of a value as it would sit in a statement: after an opening
// quote (context ' or ") or bare (context 0).
class Lexer {
 public:
  Lexer(const char *v, size_t n, char context) : p_(reinterpret_cast<const uint8_t *>(v)), end_(p_ + n), open_(context) {}

  bool next(Token *t) {
    *t = Token{};
    if (open_) {  // the literal the value starts in
      char q = open_;
      open_ = 0;
      t->kind = STR;
      if (!skip_string(q)) return true;  // never closed: the value stays a literal
      t->broken = true;
      return true;
    }
    while (p_ < end_ && (blank(*p_) || *p_ == 0)) p_++;
    if (p_ >= end_) return false;
    uint8_t c = lower(*p_);
    if (c == '\'' || c == '"' || c == '`') {
      p_++;
      skip_string(static_cast<char>(c));
      t->kind = STR;
    } else if (digit(c)) {
      while (p_ < end_ && (digit(lower(*p_)) || letter(lower(*p_)) || *p_ == '.')) p_++;
      t->kind = NUM;
    } else if (letter(c) || c == '_' || c == '@' || c == '$') {
      size_t n = 0;
      while (p_ < end_) {
        uint8_t d = lower(*p_);
        if (!(letter(d) || digit(d) || d == '_' || d == '@' || d == '$' || d == '.')) break;
        if (n + 1 < sizeof(t->text)) t->text[n++] = static_cast<char>(d);
        p_++;
      }
      t->text[n] = '\0';
      t->kind = WORD;
      if (!strcmp(t->text, "or") || !strcmp(t->text, "and") || !strcmp(t->text, "xor")) t->kind = LOGIC;
    } else if (c == '#' || (c == '-' && peek(1) == '-')) {
      p_ = end_;
      t->kind = COMMENT;
    } else if (c == '/' && peek(1) == '*') {
      p_ = end_;  // nothing after an opened comment can matter
      t->kind = COMMENT;
    } else if (c == ';') {
      p_++;
      t->kind = SEMI;
    } else if (c == '(') {
      p_++;
      t->kind = OPEN;
    } else if ((c == '|' && peek(1) == '|') || (c == '&' && peek(1) == '&')) {
      p_ += 2;
      t->kind = LOGIC;
    } else if (c == '=' || c == '<' || c == '>' || c == '!') {
      p_++;
      while (p_ < end_ && (*p_ == '=' || *p_ == '>' || *p_ == '<')) p_++;
      t->kind = CMP;
    } else {
      p_++;
      t->kind = OTHER;
    }
    return true;
  }

 private:
  uint8_t peek(size_t k) const { return p_ + k < end_ ? p_[k] : 0; }
  // Past the closing quote (a doubled quote stays inside); false at the end.
  bool skip_string(char q) {
    while (p_ < end_) {
      if (*p_ == static_cast<uint8_t>(q)) {
        if (p_ + 1 < end_ && p_[1] == static_cast<uint8_t>(q)) {
          p_ += 2;
          continue;
        }
        p_++;
        return true;
      }
      p_++;
    }
    return false;
  }
  const uint8_t *p_;
  const uint8_t *end_;
  char open_;
};

bool is_word(const Token &t, const char *w) { return t.kind == WORD && !strcmp(t.text, w); }
bool operand(const Token &t) { return t.kind == STR || t.kind == NUM; }

bool sqli_in_context(const char *value, size_t length, char context) {
  Lexer lex(value, length, context);
  Token w[5];  // the last five tokens, newest last
  size_t seen = 0;
  Token t;
  while (lex.next(&t)) {
    for (int k = 0; k < 4; k++) w[k] = w[k + 1];
    w[4] = t;
    seen++;
    if (context && seen == 1 && !t.broken) return false;  // the quote never closes
    // The quote break followed by a comment.
    if (seen == 2 && context && t.kind == COMMENT) return true;
    // operand OR operand = operand
    if (seen >= 5 && operand(w[0]) && w[1].kind == LOGIC && operand(w[2]) && w[3].kind == CMP && operand(w[4]))
      return true;
    if (t.kind == WORD) {
      if (is_word(t, "select") && (is_word(w[3], "union") || (is_word(w[2], "union") && (is_word(w[3], "all") || is_word(w[3], "distinct")))))
        return true;
      if (w[3].kind == SEMI && (is_word(t, "drop") || is_word(t, "delete") || is_word(t, "insert") ||
                                is_word(t, "update") || is_word(t, "exec")))
        return true;
      if (is_word(t, "delay") && is_word(w[3], "waitfor")) return true;
    }
    if (t.kind == OPEN && (is_word(w[3], "sleep") || is_word(w[3], "benchmark"))) return true;
  }
  return false;
}

}  // namespace

bool lumo_injection_sqli(const char *value, size_t length) {
  if (!value) return false;
  return sqli_in_context(value, length, 0) || sqli_in_context(value, length, '\'') ||
         sqli_in_context(value, length, '"');
}
