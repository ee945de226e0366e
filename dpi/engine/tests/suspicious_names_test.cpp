// Host-name sub-classification, machine-generated names and URL paths, and
// the injection checks of URL query values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lumo.h"
#include "packet_builders.h"

namespace {

using namespace lumo_test;

int match(lumo_detection_module *m, lumo_flow_struct *f, const char *name, uint16_t master = 91) {
  lumo_protocol_match out;
  return lumo_match_host_subprotocol(m, f, name, static_cast<uint32_t>(strlen(name)), &out, master, 1);
}

TEST(HostSubclass, RuleMatchesOnLabelBoundaries) {
  Module mod({}, "host:\"example.test\"@ExampleProto\n");
  // The rule is the second Module argument, and lumo_get_proto_by_name returns the id given to
  // ExampleProto. It must be positive, or the 0 expected for the misses could not be told apart
  // from a hit.
  const int id = static_cast<int>(lumo_get_proto_by_name(mod.m, "ExampleProto"));
  ASSERT_GT(id, 0);
  struct Case {
    const char *name;
    int want;
  } cases[] = {{"example.test", id},   {"www.example.test", id}, {"xexample.test", 0},
               {"example.test.evil", 0}, {"www.youtube.com", 124}, {"nothing.invalid", 0}};
  // Each case gets a fresh Flow, so a hit cannot leave app_protocol, master_protocol or confidence
  // behind for the next case.
  for (const auto &c : cases) {
    Flow f;
    EXPECT_EQ(match(mod.m, f.f, c.name), c.want) << c.name;
    // The flow is written only on a hit: the matched id, the master passed by the helper (91 by
    // default) and DPI confidence.
    if (c.want) {
      EXPECT_EQ(f.f->app_protocol, c.want) << c.name;
      EXPECT_EQ(f.f->master_protocol, 91) << c.name;
      EXPECT_EQ(f.f->confidence, static_cast<uint32_t>(LUMO_CONFIDENCE_DPI));
    }
  }
  Flow wild;
  // The wildcard form goes through lumo_match_hostname_protocol with length 14, the length of
  // "*.example.test". It returns 1 rather than the id, but still writes the rule's id into the
  // flow.
  EXPECT_EQ(lumo_match_hostname_protocol(mod.m, wild.f, 91, "*.example.test", 14), 1);
  EXPECT_EQ(wild.f->app_protocol, id);
  Flow no_classify;
  lumo_protocol_match out;
  // With the last argument 0, the id is still returned and copied into out, but the flow is not
  // touched.
  EXPECT_EQ(lumo_match_host_subprotocol(mod.m, no_classify.f, "www.youtube.com", 15, &out, 91, 0), 124);
  EXPECT_EQ(out.protocol_id, 124u);
  EXPECT_EQ(no_classify.f->app_protocol, 0) << "classify off leaves the flow alone";
  // Only the first 255 characters of a long name count.
  std::string longname = std::string(250, 'a') + ".youtube.com";
  Flow lf;
  // 250 'a' plus the 12 characters of ".youtube.com" make 262, so cutting at 255 loses part of the
  // suffix and nothing matches. With 243 'a' the name is exactly 255 characters and keeps the
  // whole suffix, so it matches 124. The same flow is reused, so the earlier miss must leave it
  // able to match.
  EXPECT_EQ(match(mod.m, lf.f, longname.c_str()), 0);
  longname = std::string(243, 'a') + ".youtube.com";  // 255 characters
  EXPECT_EQ(match(mod.m, lf.f, longname.c_str()), 124);
}

// The raw automaton lookup returns 0 for empty input, returns the id and fills out on a hit, and
// returns a negative value for a null module.
TEST(HostSubclass, AutomatonMatchEdges) {
  Module mod;
  lumo_protocol_match out;
  EXPECT_EQ(lumo_host_automaton_match(mod.m, "", 0, &out), 0);
  EXPECT_EQ(lumo_host_automaton_match(mod.m, "youtube.com", 11, &out), 124);
  EXPECT_EQ(out.protocol_id, 124u);
  EXPECT_LT(lumo_host_automaton_match(nullptr, "youtube.com", 11, &out), 0);
}

// Own builds the module without Module's defaults. Its destructor frees the module even when an
// ASSERT below returns from the test early.
TEST(HostSubclass, CustomCategoriesAndNameRisks) {
  struct Own {
    lumo_detection_module *m = lumo_init_detection_module(nullptr);
    ~Own() { lumo_exit_detection_module(m); }
  } mod;
  // The category and breed are loaded before lumo_finalize_initialization, which both ASSERTs
  // require to succeed.
  ASSERT_EQ(lumo_load_hostname_category(mod.m, "mail.corp.example", 21, LUMO_BREED_DANGEROUS), 0);
  ASSERT_EQ(lumo_finalize_initialization(mod.m), 0);
  {
    Flow f;
    f.f->category = 3;
    // Under master 29, a category hit returns the master id itself and leaves app_protocol at 0.
    // The preset category 3 stays, but the loaded breed is still applied.
    EXPECT_EQ(match(mod.m, f.f, "mail.corp.example", 29), 29) << "a category hit answers the master";
    EXPECT_EQ(f.f->app_protocol, 0);
    EXPECT_EQ(f.f->category, 3u) << "a mail master keeps its category";
    EXPECT_EQ(f.f->breed, static_cast<uint32_t>(LUMO_BREED_DANGEROUS));
  }
  {
    Flow f;
    // Under master 7, the same hit returns 7 and replaces the category with the loaded 21.
    EXPECT_EQ(match(mod.m, f.f, "mail.corp.example", 7), 7);
    EXPECT_EQ(f.f->category, 21u);
  }
  {
    Flow f;
    // An xn-- label gives no protocol (0) but sets risk 42, whether it is the first label or a
    // lower one. The plain name h shows that the risk is not set by the match itself.
    EXPECT_EQ(match(mod.m, f.f, "xn--bcher-kva.example"), 0);
    EXPECT_TRUE(lumo_flow_risk_is_set(f.f, 42));
    Flow g;
    match(mod.m, g.f, "shop.xn--bcher-kva.example");
    EXPECT_TRUE(lumo_flow_risk_is_set(g.f, 42)) << "a punycode label below the domain counts too";
    Flow h;
    match(mod.m, h.f, "plain.example");
    EXPECT_FALSE(lumo_flow_risk_is_set(h.f, 42));
  }
}

// Each case expects lumo_check_dga_name's return to equal whether risk bit 16 is set. Six equal
// letters in the first label trip it, but five do not. A long consonant-heavy label trips under
// .com and .net but not under .lan. Ordinary names, IP literals, reverse-lookup names, dotless
// names, hyphenated names and a digit run longer than 2 all stay at 0.
TEST(Dga, Names) {
  Module mod;
  struct Case {
    const char *name;
    int want;
  } cases[] = {
      {"aaaaaa.example.com", 1},  // six in a row
      {"aaaaa.example.com", 0},
      {"qxkzjwvpmtrbnhgf.com", 1},
      {"xjw3kq9zv7tpl2mrb.net", 1},
      {"www.google.com", 0},
      {"mail.example.com", 0},
      {"printer.local", 0},
      {"4.3.2.1.in-addr.arpa", 0},
      {"qxkzjwvpmtrbnhgf.lan", 0},
      {"my-host.example.com", 0},
      {"192.168.1.10", 0},
      {"abc.de", 0},
      {"nodots", 0},
      {"qxkzjwvp12345mtrb.com", 0},  // a digit run of more than 2 in the first label
      {"facebook.com", 0},
      {"stackoverflow.com", 0},
      {"wikipedia.org", 0},
  };
  for (const auto &c : cases) {
    Flow f;
    EXPECT_EQ(lumo_check_dga_name(mod.m, f.f, c.name, 1, 1, 0), c.want) << c.name;
    EXPECT_EQ(lumo_flow_risk_is_set(f.f, 16) ? 1 : 0, c.want) << c.name;
  }
  // With arguments (1,0,1) the check returns 0 even for the six-letter name. With (1,0,0) on a
  // flow whose master is already 91, it also returns 0.
  EXPECT_EQ(lumo_check_dga_name(mod.m, nullptr, "aaaaaa.example.com", 1, 0, 1), 0) << "skip";
  Flow known;
  known.f->master_protocol = 91;
  EXPECT_EQ(lumo_check_dga_name(mod.m, known.f, "aaaaaa.example.com", 1, 0, 0), 0);
  // The hook decides instead of the built-in test: it accepts only "ok.example", so even the
  // six-letter name now gives 0. It takes no module argument, so it is cleared at the end to keep
  // other tests free of it.
  lumo_set_dga_hook([](const char *name, int) { return strcmp(name, "ok.example") == 0 ? 1 : 0; });
  EXPECT_EQ(lumo_check_dga_name(mod.m, nullptr, "ok.example", 1, 0, 0), 1);
  EXPECT_EQ(lumo_check_dga_name(mod.m, nullptr, "aaaaaa.example.com", 1, 0, 0), 0);
  lumo_set_dga_hook(nullptr);
}

// A path segment of 20 mixed letters and digits with few vowels trips risk 16, and its message
// quotes the whole URL. Vowel-rich, letters-only, single-letter, UUID and 14-character segments do
// not trip it, and neither does the same string inside the query.
TEST(Dga, UrlPaths) {
  Module mod;
  struct Case {
    const char *url;
    int want;
  } cases[] = {
      {"/g1h2j3k4l5m6n7p8q9r0/index.html", 1},
      {"/i1o2u3i4o5u6i7o8u9i0/index.html", 0},  // vowels
      {"/abcdefghijklmnop", 0},                 // letters only
      {"/gggggggggggggggg", 0},
      {"/550e8400-e29b-41d4-a716-446655440000/x", 0},
      {"/g1h2j3k4l5m6n7/x", 0},  // 14 characters
      {"/static/js/app.min.js?v=g1h2j3k4l5m6n7p8q9r0", 0},
      {"/a/b/c", 0},
  };
  for (const auto &c : cases) {
    Flow f;
    EXPECT_EQ(lumo_check_dga_url_path(mod.m, f.f, c.url), c.want) << c.url;
    EXPECT_EQ(lumo_flow_risk_is_set(f.f, 16) ? 1 : 0, c.want) << c.url;
    if (c.want) {
      EXPECT_NE(risk_text(f.f).find(std::string("Possible DGA pattern in URL path [") + c.url + "]"), std::string::npos);
    }
  }
  // With a null flow, even a path that trips the check on a real flow returns 0.
  EXPECT_EQ(lumo_check_dga_url_path(mod.m, nullptr, "/g1h2j3k4l5m6n7p8q9r0"), 0);
}

TEST(ValidateUrl, InjectionAndOrdinaryValues) {
  Module mod;
  // Values are percent-escaped: the upper-case, mixed-case and %00-split forms all count, so
  // matching works on decoded, case-folded text. Each must return 1.
  const char *xss[] = {
      "%3Cscript%3Ealert(1)%3C/script%3E", "%3CSCRIPT%20src=//x%3E", "javascript:alert(1)", "JaVaScRiPt%3Aalert(1)",
      "%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E", "%3Csvg%2Fonload%3Dalert(1)%3E", "%3Cbody%20onload=x()%3E",
      "%3Ciframe%20src=%22//evil%22%3E", "data:text/html;base64,PHNjcmlwdD4=", "vbscript:msgbox(1)",
      "%22%3E%3Cscript%3Ex%3C%2Fscript%3E", "%3Ca%20href=x%20onmouseover=alert(1)%3Ex%3C/a%3E",
      "%3C/script%3E%3Cscript%3E", "%3Cobject%20data=x%3E", "%3Cembed%20src=x%3E",
      "%3Cdiv%20onclick%20=%20evil()%3E", "%3Cscr%00ipt%3E"};
  // Each must return 2. Quotes and comment markers after a value, UNION/SELECT, stacked statements
  // and timing calls all count.
  const char *sqli[] = {
      "1%27%20or%20%271%27%3D%271", "%27%20or%201%3D1--", "%22%20or%20%22%22%3D%22", "1%20or%201=1",
      "1%20UNION%20SELECT%20password%20FROM%20users", "x%27%20union%20all%20select%201,2--",
      "1%3B%20DROP%20TABLE%20users", "x%27%3B%20delete%20from%20t--", "admin%27--", "admin%27%23",
      "admin%27/*", "1%20and%20sleep(5)", "1%20AND%20BENCHMARK(1000000,MD5(1))", "1%3Bwaitfor%20delay%20%270:0:5%27",
      "1%27%3B%20exec%20xp_cmdshell%28%27dir%27%29--", "%27%20OR%20%27x%27%3D%27x"};
  // Lone keywords such as "select" and "or", a single quote in a name, and "<" or ">" inside
  // ordinary text must all return 0.
  const char *plain[] = {"hello",        "42",          "john.doe%40example.com", "a+b",     "O%27Brien",
                         "deadbeef0123", "YWJjZGVm%3D", "search+for+union+jack", "1.5",     "en-US",
                         "caf%C3%A9",    "a%2Fb%2Fc",   "2024-01-01T10:00:00Z",   "x%3Dy",   "true",
                         "select",       "or",          "100%25",                 "%3C3",    "a%3Cb%20and%20c%3Ed",
                         "rock+%26+roll", "it%27s+fine", "mail%40x.org"};
  for (const char *v : xss) {
    // The value is placed after a=1, so the scan has to go past the first pair to find it.
    std::string url = std::string("/p?a=1&q=") + v;
    Flow f;
    EXPECT_EQ(lumo_validate_url(mod.m, f.f, url.c_str()), 1) << v;
    EXPECT_TRUE(lumo_flow_risk_is_set(f.f, 1)) << v;
    EXPECT_NE(risk_text(f.f).find("Suspicious URL ["), std::string::npos);
  }
  for (const char *v : sqli) {
    std::string url = std::string("/p?q=") + v;
    Flow f;
    EXPECT_EQ(lumo_validate_url(mod.m, f.f, url.c_str()), 2) << v;
    EXPECT_TRUE(lumo_flow_risk_is_set(f.f, 2)) << v;
  }
  for (const char *v : plain) {
    std::string url = std::string("/p?q=") + v;
    // A null flow is passed, so only the return value is checked for these.
    EXPECT_EQ(lumo_validate_url(mod.m, nullptr, url.c_str()), 0) << v;
  }
  struct Case {
    const char *url;
    int want;
  } cases[] = {
      {"/p?x&q=%3Cscript%3E", 1},          // a parameter without '=' does not end the scan
      {"/p?q=%zz&r=%3Cscript%3E", 1},      // neither does a bad escape
      {"/p?q=%3Cscript%3", 0},             // a cut escape drops the value
      {"../a?b=c", 13},
      {"/a/../b", 13},
      {"/p?q=", 0},
      {"/plain", 0},
  };
  for (const auto &c : cases) {
    Flow f;
    EXPECT_EQ(lumo_validate_url(mod.m, f.f, c.url), c.want) << c.url;
    // A return of 13 must leave the flow's risk field at 0.
    if (c.want == 13) {
      EXPECT_EQ(f.f->risk, 0u) << "the caller sets the path risk";
    }
  }
  // The message is cut to its buffer, never past it.
  std::string long_url = "/p?q=%3Cscript%3E" + std::string(500, 'a');
  Flow f;
  EXPECT_EQ(lumo_validate_url(mod.m, f.f, long_url.c_str()), 1);
  // The URL is 17 + 500 characters long, yet the risk text must stay within 200 bytes.
  EXPECT_LE(risk_text(f.f).size(), 200u);
}

}  // namespace
