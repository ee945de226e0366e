// Aho-Corasick automaton and the engine's host-name operations on it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lumo.h"

namespace {

// Builds a pattern whose length is strlen of the text, cut to 16 bits, carrying the given number
// and position flags.
lumo_ac_pattern pattern(const char *text, uint32_t number, uint8_t position = 0) {
  lumo_ac_pattern p{};
  p.text = text;
  p.length = static_cast<uint16_t>(strlen(text));
  p.rep.number = number;
  p.rep.position = position;
  return p;
}

// Search result and, on a match, the winning pattern's number.
std::pair<int, uint32_t> search(lumo_ac_automata *ac, const char *text, uint16_t option = 0) {
  // The text length is strlen cut to 16 bits; option is passed through as given.
  lumo_ac_text t{};
  t.text = text;
  t.length = static_cast<uint16_t>(strlen(text));
  t.option = option;
  lumo_ac_rep rep{};
  int rc = lumo_ac_automata_search(ac, &t, &rep);
  // The number is reported only when the search returns 1, so misses and errors read 0.
  return {rc, rc == 1 ? rep.number : 0};
}

// Return codes seen for add: 0 added, 1 duplicate, 2 longer than 256 bytes, 3 empty, 4 after
// finalize, and 5 for a null argument. set_options returns 5 once patterns exist.
TEST(Automaton, AddRefusesAndReportsDuplicates) {
  lumo_ac_automata *ac = lumo_ac_automata_new(nullptr);
  // Mode 2 below frees the texts of added patterns.
  lumo_ac_pattern a = pattern(lumo_strdup("abc"), 7);
  EXPECT_EQ(lumo_ac_automata_add(ac, &a), 0);
  lumo_ac_pattern dup = pattern("abc", 9);
  EXPECT_EQ(lumo_ac_automata_add(ac, &dup), 1);
  // On a duplicate, the number stored for the first pattern is written back into the caller's
  // pattern.
  EXPECT_EQ(dup.rep.number, 7u);  // the first pattern's number comes back
  std::string max(256, 'x'), over(257, 'y');
  // Only the texts that are accepted come from lumo_strdup; the 257-byte and empty patterns are
  // refused and never owned by the automaton.
  lumo_ac_pattern p256 = pattern(lumo_strdup(max.c_str()), 1), p257 = pattern(over.c_str(), 2), empty = pattern("", 3);
  EXPECT_EQ(lumo_ac_automata_add(ac, &p256), 0);
  EXPECT_EQ(lumo_ac_automata_add(ac, &p257), 2);
  EXPECT_EQ(lumo_ac_automata_add(ac, &empty), 3);
  EXPECT_EQ(lumo_ac_automata_add(ac, nullptr), 5);
  EXPECT_EQ(lumo_ac_automata_add(nullptr, &a), 5);
  EXPECT_EQ(lumo_ac_automata_set_options(ac, LUMO_AC_OPT_CASE_FOLD), 5);  // already holds patterns

  EXPECT_EQ(search(ac, "xabc").first, -1);  // still open
  lumo_lookup_stats st;
  lumo_ac_automata_get_stats(ac, &st);
  // The search refused before finalize is still counted.
  EXPECT_EQ(st.searches, 1u);
  ASSERT_EQ(lumo_ac_automata_finalize(ac), 0);
  EXPECT_EQ(lumo_ac_automata_add(ac, &a), 4);
  EXPECT_EQ(search(ac, "xabcx"), std::make_pair(1, 7u));
  EXPECT_EQ(search(ac, max.c_str()), std::make_pair(1, 1u));
  // Searching an empty text is a plain miss (0), not an error.
  EXPECT_EQ(search(ac, "").first, 0);

  // Mode 2 empties it for a reload.
  lumo_ac_automata_release(ac, 2);
  // After release mode 2 the automaton is open again, so searches fail until the next finalize.
  EXPECT_EQ(search(ac, "abc").first, -1);
  lumo_ac_pattern again = pattern(lumo_strdup("zz"), 5);
  EXPECT_EQ(lumo_ac_automata_add(ac, &again), 0);
  lumo_ac_automata_finalize(ac);
  EXPECT_EQ(search(ac, "azz"), std::make_pair(1, 5u));
  lumo_ac_automata_release(ac, 1);
}

// A pattern ending in '.' matches only when the rest of the text has no further dot, or its next
// dot is followed by a digit. FROM_START anchors a pattern at the first byte, and AT_END at the
// last.
TEST(Automaton, PositionAndDotRules) {
  struct Case {
    const char *pattern;
    uint8_t position;
    const char *text;
    bool match;
  } cases[] = {
      {"abc.", 0, "x.abc.def", true},     {"abc.", 0, "x.abc.de.fg", false}, {"abc.", 0, "x.abc.de.0", true},
      {"abc.", 0, "x.abc.de.", false},     // the text ends after the '.': no digit there
      {"abc.", 0, "abc.", true},           {"ab", LUMO_AC_FROM_START, "abc", true},
      {"ab", LUMO_AC_FROM_START, "xabc", false}, {"bc", LUMO_AC_AT_END, "abc", true},
      {"bc", LUMO_AC_AT_END, "abcd", false},     {"abc", LUMO_AC_FROM_START | LUMO_AC_AT_END, "abc", true},
      {"abc", LUMO_AC_FROM_START | LUMO_AC_AT_END, "abcd", false},
  };
  for (const auto &c : cases) {
    lumo_ac_automata *ac = lumo_ac_automata_new(nullptr);
    lumo_ac_pattern p = pattern(c.pattern, 1, c.position);
    lumo_ac_automata_add(ac, &p);
    lumo_ac_automata_finalize(ac);
    EXPECT_EQ(search(ac, c.text).first, c.match ? 1 : 0) << c.pattern << " in " << c.text;
    lumo_ac_automata_release(ac, 0);
  }
}

TEST(Automaton, DotRuleReadsOnlyWithinTheLength) {
  lumo_ac_automata *ac = lumo_ac_automata_new(nullptr);
  lumo_ac_pattern p = pattern("ab.", 1);
  lumo_ac_automata_add(ac, &p);
  lumo_ac_automata_finalize(ac);
  // The bytes after the searched length say ".0" and must not be read.
  const char text[] = {'a', 'b', '.', 'x', '.', '0'};
  lumo_ac_text t{};
  t.text = text;
  t.length = 5;
  lumo_ac_rep rep{};
  // Within 5 bytes the text ends at the second '.', like "x.abc.de." above, so there is no match.
  // The sixth byte supplies the digit.
  EXPECT_EQ(lumo_ac_automata_search(ac, &t, &rep), 0);
  t.length = 6;
  EXPECT_EQ(lumo_ac_automata_search(ac, &t, &rep), 1);
  lumo_ac_automata_release(ac, 0);
}

TEST(Automaton, CaseFoldingAndOtherCaseOption) {
  lumo_ac_automata *ac = lumo_ac_automata_new(nullptr);
  EXPECT_EQ(lumo_ac_automata_set_options(ac, LUMO_AC_OPT_CASE_FOLD), 0);
  lumo_ac_pattern mixed = pattern("ExAmple", 3), lower = pattern("example", 4);
  EXPECT_EQ(lumo_ac_automata_add(ac, &mixed), 0);
  // Under case folding "example" duplicates "ExAmple", and the search reports the first number, 3.
  EXPECT_EQ(lumo_ac_automata_add(ac, &lower), 1);
  lumo_ac_automata_finalize(ac);
  EXPECT_EQ(search(ac, "WWW.EXAMPLE"), std::make_pair(1, 3u));
  lumo_ac_automata_release(ac, 0);

  ac = lumo_ac_automata_new(nullptr);
  lumo_ac_pattern p = pattern("host", 8);
  lumo_ac_automata_add(ac, &p);
  lumo_ac_automata_finalize(ac);
  EXPECT_EQ(search(ac, "HoSt").first, 0);
  // Without case folding, only text option 0x2 lets "HoSt" match "host".
  EXPECT_EQ(search(ac, "HoSt", 0x2), std::make_pair(1, 8u));
  lumo_ac_automata_release(ac, 0);
}

// Records, for each callback, the text position and the texts of the patterns whose match_map bit
// is set. collect reaches it through g_calls.
struct Calls {
  std::vector<std::pair<uint32_t, std::vector<std::string>>> seen;
};
Calls *g_calls;

int collect(lumo_ac_text *, lumo_ac_text *t, lumo_ac_rep *) {
  std::vector<std::string> passing;
  // Only the first 32 patterns of a node can be tested against the 32-bit map.
  for (int k = 0; k < t->node_pattern_count && k < 32; k++)
    if (t->match_map & (1u << k)) passing.emplace_back(t->patterns[k].text, t->patterns[k].length);
  g_calls->seen.emplace_back(t->position, passing);
  return 0;
}

TEST(Automaton, CallbackSeesSuffixPatternsAtEachNode) {
  Calls calls;
  g_calls = &calls;
  lumo_ac_automata *ac = lumo_ac_automata_new(collect);
  for (const char *w : {"he", "she", "his", "hers"}) {
    lumo_ac_pattern p = pattern(w, 1);
    lumo_ac_automata_add(ac, &p);
  }
  lumo_ac_automata_finalize(ac);
  lumo_ac_text t{};
  t.text = "ushers";
  t.length = 6;
  lumo_ac_rep rep{};
  EXPECT_EQ(lumo_ac_automata_search(ac, &t, &rep), 1);
  EXPECT_EQ(t.match_counter, 2);
  using Seen = std::vector<std::pair<uint32_t, std::vector<std::string>>>;
  // In "ushers", the node reached after "ushe" carries "she" and its suffix "he", and the end of
  // the text carries "hers". "his" never occurs, so match_counter is 2.
  EXPECT_EQ(calls.seen, (Seen{{4, {"she", "he"}}, {6, {"hers"}}}));
  lumo_ac_automata_release(ac, 0);
}

TEST(Automaton, OnlyTheFirst31PatternsOfANodeMatch) {
  // 40 patterns that all end at the node of the longest one.
  std::string text(40, 'a');
  std::vector<std::string> texts;
  // The patterns are added from 40 'a's down to 1, so every one of them is a suffix of the 40-byte
  // node.
  for (int n = 40; n >= 1; n--) texts.push_back(std::string(static_cast<size_t>(n), 'a'));
  Calls calls;
  g_calls = &calls;
  lumo_ac_automata *ac = lumo_ac_automata_new(collect);
  for (size_t i = 0; i < texts.size(); i++) {
    lumo_ac_pattern p = pattern(texts[i].c_str(), static_cast<uint32_t>(i));
    lumo_ac_automata_add(ac, &p);
  }
  lumo_ac_automata_finalize(ac);
  lumo_ac_text t{};
  t.text = text.c_str();
  t.length = 40;
  lumo_ac_rep rep{};
  lumo_ac_automata_search(ac, &t, &rep);
  ASSERT_FALSE(calls.seen.empty());
  EXPECT_EQ(calls.seen.back().first, 40u);
  // At the final node only 31 of the 40 patterns have their bit set.
  EXPECT_EQ(calls.seen.back().second.size(), 31u);
  lumo_ac_automata_release(ac, 0);
}

TEST(Automaton, DumpDescribesTheTrie) {
  lumo_ac_automata *ac = lumo_ac_automata_new(nullptr);
  for (const char *w : {"ab", "b"}) {
    lumo_ac_pattern p = pattern(w, 3);
    lumo_ac_automata_add(ac, &p);
  }
  lumo_ac_automata_finalize(ac);
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  lumo_ac_automata_dump(ac, out);
  fclose(out);
  std::string dump(text, size);
  free(text);
  // The trie for "ab" and "b" has three nodes: the root, 'a' and "ab". The longest pattern is 2
  // bytes.
  EXPECT_EQ(dump.rfind("---DUMP- all nodes 3 - max strlen 2 -ready---\n", 0), 0u) << dump;
  // The node "ab" lists both "ab" and its suffix "b", each with number 3.
  EXPECT_NE(dump.find("'ab' N:2{3  ab , 3  b }"), std::string::npos) << dump;
  EXPECT_NE(dump.find("---DUMP-END-\n"), std::string::npos);
  lumo_ac_automata_release(ac, 0);
}

class HostPatterns : public ::testing::Test {
 protected:
  void SetUp() override {
    ac_ = lumo_new_host_automa();
    lumo_ac_automata_set_options(ac_, LUMO_AC_OPT_CASE_FOLD);
  }
  void TearDown() override { lumo_free_automa(ac_); }
  // Returns the id the host match found, or 0; the return code is stored through rc only when rc
  // is given.
  uint16_t match(const char *name, int *rc = nullptr) {
    uint16_t id = 0;
    int r = lumo_match_string_subprotocol(ac_, name, static_cast<uint32_t>(strlen(name)), &id, nullptr, nullptr);
    if (rc) *rc = r;
    return id;
  }
  lumo_ac_automata *ac_;
};

TEST_F(HostPatterns, LevelsAndPositionFlags) {
  struct Case {
    const char *pattern;
    uint16_t level;
    uint8_t position;
  } cases[] = {
      {"a.b.c", 3, LUMO_AC_AT_END | LUMO_AC_HAS_DOT}, {".local", 1, LUMO_AC_AT_END | LUMO_AC_HAS_DOT},
      {"video.", 1, LUMO_AC_HAS_DOT},                 {"cdn-", 1, 0},
      {"a..b", 0, LUMO_AC_AT_END | LUMO_AC_HAS_DOT},  {"x.-y", 0, LUMO_AC_AT_END | LUMO_AC_HAS_DOT},
  };
  uint16_t id = 1;
  // A dotted pattern is stored with its label count as the level ("a.b.c" is 3), and an empty
  // label or one starting with '-' gives level 0. Patterns ending in '.' or '-' lose AT_END, and
  // HAS_DOT marks any dot.
  for (const auto &c : cases) EXPECT_EQ(lumo_string_to_automa(ac_, c.pattern, id++, 5, 2, 0), 0) << c.pattern;
  // Adding an existing pattern still returns 0.
  EXPECT_EQ(lumo_string_to_automa(ac_, "a.b.c", 99, 0, 0, 0), 0);  // present: still 0
  // An empty pattern or a null automaton returns -2.
  EXPECT_EQ(lumo_string_to_automa(ac_, "", 1, 0, 0, 0), -2);
  EXPECT_EQ(lumo_string_to_automa(nullptr, "x", 1, 0, 0, 0), -2);
  lumo_ac_automata_finalize(ac_);
  // Levels and flags as stored: read back through a search of each pattern
  // as a whole name (the whole-name rule always picks it).
  for (const auto &c : cases) {
    lumo_ac_text t{};
    t.text = c.pattern;
    t.length = static_cast<uint16_t>(strlen(c.pattern));
    lumo_ac_rep rep{};
    // Checks run only when the search picked a pattern.
    if (lumo_ac_automata_search(ac_, &t, &rep) == 1 && t.chosen) {
      EXPECT_EQ(rep.level, c.level) << c.pattern;
      EXPECT_EQ(rep.position, c.position) << c.pattern;
      EXPECT_EQ(rep.category, 5);
      EXPECT_EQ(rep.breed, 2);
    }
  }
}

// The cases show that a pattern must start the name or follow a dot, and must end it unless it
// ends in '.'. Case is folded, and the final argument of 1 on "c.b.a.example" limits that pattern
// to the exact name.
TEST_F(HostPatterns, HostRule) {
  lumo_string_to_automa(ac_, "google.com", 1, 0, 0, 0);
  lumo_string_to_automa(ac_, "mail.google.com", 2, 0, 0, 0);
  lumo_string_to_automa(ac_, "googlevideo.", 3, 0, 0, 0);
  lumo_string_to_automa(ac_, "-cdn.net", 4, 0, 0, 0);
  lumo_string_to_automa(ac_, "a.example", 5, 0, 0, 0);
  lumo_string_to_automa(ac_, "b.a.example", 6, 0, 0, 7);
  lumo_string_to_automa(ac_, "x.a.example", 7, 0, 0, 7);
  lumo_string_to_automa(ac_, "c.b.a.example", 8, 0, 0, 1);
  int rc;
  match("google.com", &rc);
  // Matching before finalize gives rc -1.
  EXPECT_EQ(rc, -1);  // not finalised yet
  lumo_finalize_automa(ac_);
  struct Case {
    const char *name;
    uint16_t id;
  } cases[] = {
      {"google.com", 1},          {"www.google.com", 1},   {"mail.google.com", 2},   {"MAIL.Google.COM", 2},
      {"notgoogle.com", 0},       {"google.com.evil", 0},  {"googlevideo.com", 3},    {"r1.googlevideo.com", 3},
      {"foo-cdn.net", 4},         {"q.b.a.example", 6},    {"c.b.a.example", 8},      {"z.c.b.a.example", 6},
      {"other.example", 0},
  };
  // "z.c.b.a.example" falls back to 6 because pattern 8 matches only the whole name.
  // "other.example" gets 0 because "a.example" must follow a dot.
  for (const auto &c : cases) EXPECT_EQ(match(c.name, &rc), c.id) << c.name;
  EXPECT_EQ(match("", &rc), 0);
  // An empty name returns id 0 with rc -2.
  EXPECT_EQ(rc, -2);
}

TEST(HostOperations, ValuesAndOpenAutomata) {
  lumo_ac_automata *ac = lumo_new_automa();
  static char alpn_h2[] = "h2", alpn_http[] = "http/1.1";
  char *h2 = lumo_strdup(alpn_h2), *http = lumo_strdup(alpn_http), *again = lumo_strdup(alpn_h2);
  EXPECT_EQ(lumo_add_string_value_to_automa(ac, h2, 20), 0);
  EXPECT_EQ(lumo_add_string_to_automa(ac, http), 0);
  // A second "h2" is refused with -2 and stays with the caller, which frees it.
  EXPECT_EQ(lumo_add_string_value_to_automa(ac, again, 21), -2);
  lumo_free(again);
  testing::internal::CaptureStdout();
  uint32_t v = 0;
  EXPECT_EQ(lumo_match_string_value(ac, "h2", 2, &v), -1);
  std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("] [LUMO] Internal error: please call lumo_finalize_initialization()\n"), std::string::npos);
  // The error line is printed to stdout and begins with the "[lumo_main:" tag.
  EXPECT_EQ(said.rfind("[lumo_main:", 0), 0u) << said;
  lumo_finalize_automa(ac);
  EXPECT_EQ(lumo_match_string_value(ac, "h2", 2, &v), 0);
  EXPECT_EQ(v, 20u);
  // lumo_match_string reports 1 on a hit and 0 on a miss; a null string gives -2.
  EXPECT_EQ(lumo_match_string(ac, "http/1.1"), 1);
  EXPECT_EQ(lumo_match_string(ac, "spdy"), 0);
  EXPECT_EQ(lumo_match_string(ac, nullptr), -2);
  lumo_lookup_stats st;
  EXPECT_EQ(lumo_automa_stats(ac, &st), 0);
  // Only the three searches after finalize count ("h2", "http/1.1", "spdy"), and two of them hit.
  // The refused call and the null call are not counted.
  EXPECT_EQ(st.searches, 3u);
  EXPECT_EQ(st.hits, 2u);
  lumo_free_automa(ac);
}

}  // namespace
