// Mail dissectors (IMAP, POP3, SMTP): one table per protocol of flows and
// what they must leave: the pair, the credentials, the risk message and the
// hand-over to TLS.
#include <functional>

#include "flow_runner.h"

using namespace lumo_test;

namespace {

struct Row {
  const char *name;
  std::vector<Pkt> packets;
  uint16_t app;  // 0: not classified
  std::string user, password, message;
  bool tls = false;  // handed over to TLS
  std::string absent = "";  // a text no risk message may hold
};

void run_rows(const std::vector<Row> &rows, uint16_t port, std::initializer_list<Knob> knobs = {}) {
  WebModule mod(knobs);
  for (const Row &r : rows)
    run_tcp_row(mod.m, r.name, port, r.packets, r.app, [&](const lumo_flow_struct *f) {
      EXPECT_STREQ(f->credentials.username, r.user.c_str());
      EXPECT_STREQ(f->credentials.password, r.password.c_str());
      if (!r.message.empty()) {
        EXPECT_NE(risk_text(f).find(r.message), std::string::npos) << risk_text(f);
      }
      if (!r.absent.empty()) {
        EXPECT_EQ(risk_text(f).find(r.absent), std::string::npos) << risk_text(f);
      }
      EXPECT_EQ(lumo_flow_risk_is_set(f, 36), !r.user.empty() || !r.password.empty());
      EXPECT_EQ(f->extra_dissection == lumo_tls_tcp_extra_dissection, r.tls);
    });
}

TEST(Imap, Table) {
  const std::string tag20 = std::string(20, 'a') + " CAPABILITY\r\n";
  run_rows(
      {
          {"greeting, capability and login",
           {{S2C, "* OK [CAPABILITY IMAP4rev1] ready.\r\n"},
            {C2S, "a1 CAPABILITY\r\n"},
            {S2C, "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\na1 OK done\r\n"},
            {C2S, "a2 LOGIN bob \"pw pw\"\r\n"},
            {S2C, "a2 OK logged in\r\n"}},
           4,
           "bob",
           "pw pw",
           "Found IMAP username (bob)"},
          {"user and password are cut to their fields",
           {{S2C, "* OK ready\r\n"},
            {C2S, "a1 CAPABILITY\r\n"},
            {C2S, "a2 LOGIN " + std::string(40, 'u') + " " + std::string(30, 'p') + "\r\n"}},
           4,
           std::string(31, 'u'),
           std::string(15, 'p'),
           ""},
          // Past stage 4 lines are read without a tag: only a bare DONE still
          // counts.
          {"stage 7 without a login",
           {{S2C, "* OK ready\r\n"},
            {C2S, "a1 CAPABILITY\r\n"},
            {S2C, "a1 OK done\r\n"},
            {C2S, "a2 NOOP\r\n"},
            {S2C, "a2 OK done\r\n"},
            {C2S, "DONE\r\n"},
            {C2S, "DONE\r\n"}},
           4,
           "",
           "",
           ""},
          // The greeting's matcher steps past the end of the shorter keywords.
          {"PREAUTH greeting",
           {{S2C, "* PREAUTH [CAPABILITY IMAP4rev1] ready.\r\n"},
            {C2S, "a1 CAPABILITY\r\n"},
            {S2C, "a1 OK done\r\n"},
            {C2S, "a2 NOOP\r\n"},
            {S2C, "a2 OK done\r\n"},
            {C2S, "DONE\r\n"},
            {C2S, "DONE\r\n"}},
           4,
           "",
           "",
           ""},
          {"STARTTLS accepted", {{C2S, "a1 STARTTLS\r\n"}, {S2C, "a1 OK begin\r\n"}}, 51, "", "", "", true},
          {"STARTTLS refused", {{C2S, "a1 STARTTLS\r\n"}, {S2C, "a1 NO not now\r\n"}, {S2C, "a1 OK done\r\n"}}, 0, "", "", ""},
          {"tag of 20 characters", {{C2S, tag20}, {C2S, tag20}, {C2S, tag20}}, 0, "", "", ""},
          {"tag holding '-'", {{C2S, "a-1 CAPABILITY\r\n"}}, 0, "", "", ""},
          {"no line end", {{C2S, "a1 CAPABILITY"}}, 0, "", "", ""},
      },
      143);
}

TEST(Imap, StartTlsStaysWithoutTlsDissection) {
  WebModule mod({{"imap", "tls_dissection", "0"}});
  Flow flow;
  run_flow(mod.m, flow, Endpoints{6, 40000, 143}, {{C2S, "a1 STARTTLS\r\n"}, {S2C, "a1 OK begin\r\n"}});
  EXPECT_EQ(flow.f->app_protocol, 51);
  EXPECT_EQ(flow.f->extra_dissection, nullptr);
}

// Logins in clear text, whichever command carries them, keep the flow IMAP
// with the user; the tagged answer to the login says whether it failed.
TEST(Imap, LoginsAndTheirAnswers) {
  struct Case {
    const char *name;
    std::vector<Pkt> packets;
    uint16_t app;
    const char *user, *password;
    uint8_t failed;
  };
  const std::vector<Pkt> hello = {{S2C, "* OK ready\r\n"},
                                  {C2S, "A001 CAPABILITY\r\n"},
                                  {S2C, "* CAPABILITY IMAP4rev1 SASL-IR AUTH=PLAIN AUTH=LOGIN\r\nA001 OK done\r\n"}};
  auto after_hello = [&](std::vector<Pkt> more) {
    std::vector<Pkt> all = hello;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const Case cases[] = {
      {"PLAIN with an initial response",
       after_hello({{C2S, "A002 AUTHENTICATE PLAIN AGJvYgBwdw==\r\n"}, {S2C, "A002 OK Logged in\r\n"}}), 4, "bob",
       "pw", 0},
      {"PLAIN after a continuation, refused",
       after_hello({{C2S, "A002 AUTHENTICATE PLAIN\r\n"},
                    {S2C, "+ \r\n"},
                    {C2S, "AGJvYgBiYWQ=\r\n"},
                    {S2C, "A002 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"}}),
       4, "bob", "bad", 1},
      {"LOGIN mechanism, step by step",
       after_hello({{C2S, "A002 AUTHENTICATE LOGIN\r\n"},
                    {S2C, "+ VXNlcm5hbWU6\r\n"},
                    {C2S, "Ym9i\r\n"},
                    {S2C, "+ UGFzc3dvcmQ6\r\n"},
                    {C2S, "cHc=\r\n"},
                    {S2C, "A002 OK Logged in\r\n"}}),
       4, "bob", "pw", 0},
      {"LOGIN mechanism with the user at once, refused",
       after_hello({{C2S, "A002 AUTHENTICATE LOGIN Ym9i\r\n"},
                    {S2C, "+ UGFzc3dvcmQ6\r\n"},
                    {C2S, "cHc=\r\n"},
                    {S2C, "A002 BAD no\r\n"}}),
       4, "bob", "pw", 1},
      {"a mechanism that sends no password", after_hello({{C2S, "A002 AUTHENTICATE CRAM-MD5\r\n"}}), 51, "", "", 0},
      // Classified on the LOGIN line; the answer comes after, under other
      // tags' lines.
      {"LOGIN refused after the flow is classified",
       {{S2C, "* OK ready\r\n"},
        {C2S, "a1 CAPABILITY\r\n"},
        {S2C, "* CAPABILITY IMAP4rev1\r\n"},
        {S2C, "a1 OK done\r\n"},
        {C2S, "a2 LOGIN bob wrong\r\n"},
        {S2C, "* BAD not this\r\na1 NO not this either\r\n"},
        {S2C, "a2 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n"}},
       4, "bob", "wrong", 1},
      {"LOGIN accepted", after_hello({{C2S, "a2 LOGIN bob pw\r\n"}, {S2C, "a2 OK [CAPABILITY IMAP4rev1] in\r\n"}}), 4,
       "bob", "pw", 0},
  };
  WebModule mod;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow;
    run_flow(mod.m, flow, Endpoints{6, 40000, 143}, c.packets);
    EXPECT_EQ(flow.f->app_protocol, c.app);
    EXPECT_STREQ(flow.f->credentials.username, c.user);
    EXPECT_STREQ(flow.f->credentials.password, c.password);
    EXPECT_EQ(flow.f->credentials.auth_failed, c.failed);
    EXPECT_EQ(lumo_flow_risk_is_set(flow.f, 36), c.user[0] != '\0');
    if (c.user[0]) {
      EXPECT_NE(risk_text(flow.f).find("Found IMAP username (bob)"), std::string::npos) << risk_text(flow.f);
    }
  }
}

// LOGIN's user and password in each of their forms: atoms, quoted strings
// and literals, whose bytes may follow in later packets. A form that is not
// one of these gives no user, never a part of the line.
// A session whose first client line holds a literal, its greeting missing or
// after that line: IMAP, never JSON, with the user as the greeting would give.
TEST(Imap, LiteralBeforeTheGreeting) {
  const std::vector<Pkt> login = {{C2S, "a1 LOGIN {3}\r\n"}, {S2C, "+ OK\r\n"}, {C2S, "bob {2}\r\n"},
                                  {S2C, "+ OK\r\n"},          {C2S, "pw\r\n"},   {S2C, "a1 OK in\r\n"},
                                  {C2S, "a2 LOGOUT\r\n"},      {S2C, "* BYE\r\na2 OK bye\r\n"}};
  std::vector<Pkt> late = login;
  late.insert(late.begin() + 1, {S2C, "* OK [CAPABILITY IMAP4rev1 LITERAL+] Ready\r\n"});
  run_rows(
      {
          {"no greeting", login, 4, "bob", "pw", "Found IMAP username (bob)"},
          {"the greeting after the first line", late, 4, "bob", "pw", "Found IMAP username (bob)"},
          // A literal of another extension is not read: no user, and too few
          // lines to settle the flow, but never JSON.
          {"a non-synchronizing literal",
           {{C2S, "a1 LOGIN {3+}\r\nbob {2+}\r\npw\r\n"}, {S2C, "a1 OK in\r\n"}},
           0, "", "", ""},
      },
      143);
}

// A synchronizing literal the server refuses with the command's tagged NO
// or BAD never comes: the LOGIN is over, and the client's next bytes are its
// next command (a retry gives its own user), never the literal.
TEST(Imap, ARefusedLiteralEndsTheLogin) {
  struct Case {
    const char *name;
    std::vector<Pkt> login;  // after a greeting and a capability exchange
    std::string user, password;
  };
  const Case cases[] = {
      {"the user's literal refused", {{C2S, "a1 LOGIN {6}\r\n"}, {S2C, "a1 NO [CANNOT] not now\r\n"}}, "", ""},
      {"refused with BAD, then a retry",
       {{C2S, "a1 LOGIN {6}\r\n"}, {S2C, "a1 BAD no literal\r\n"}, {C2S, "a2 LOGIN \"n76\" \"Edge9pw7\"\r\n"},
        {S2C, "a2 OK in\r\n"}},
       "n76",
       "Edge9pw7"},
      {"refused, then AUTHENTICATE PLAIN",
       {{C2S, "a1 LOGIN {6}\r\n"}, {S2C, "a1 NO no\r\n"},
        {C2S, "a2 AUTHENTICATE PLAIN " + b64(std::string("\0n77\0Edge9pw8", 13)) + "\r\n"}, {S2C, "a2 OK in\r\n"}},
       "n77",
       "Edge9pw8"},
      {"the password's literal refused", {{C2S, "a1 LOGIN bob {6}\r\n"}, {S2C, "a1 NO not now\r\n"}}, "bob", ""},
      {"refused after untagged lines", {{C2S, "a1 LOGIN {6}\r\n"}, {S2C, "* BYE soon\r\na1 NO no\r\n"}}, "", ""},
  };
  WebModule mod;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Pkt> packets = {{S2C, "* OK ready\r\n"}, {C2S, "a0 CAPABILITY\r\n"}, {S2C, "a0 OK done\r\n"}};
    packets.insert(packets.end(), c.login.begin(), c.login.end());
    packets.push_back({C2S, "a3 LOGOUT\r\n"});
    packets.push_back({S2C, "* BYE\r\na3 OK bye\r\n"});
    Flow flow;
    run_flow(mod.m, flow, Endpoints{6, 40000, 143}, packets);
    EXPECT_EQ(std::string(flow.f->credentials.username), c.user);
    EXPECT_EQ(std::string(flow.f->credentials.password), c.password);
    EXPECT_EQ(flow.f->credentials.auth_failed, 1);
    EXPECT_EQ(lumo_flow_risk_is_set(flow.f, 36), !c.user.empty()) << risk_text(flow.f);
    if (!c.user.empty()) {
      EXPECT_NE(risk_text(flow.f).find("Found IMAP username (" + c.user + ")"), std::string::npos)
          << risk_text(flow.f);
    }
  }
}

// A one-argument LOGIN is no login, and its BAD answer, cut anywhere by the
// segmentation, still ends it: the real LOGIN after it gives its user, off
// IMAP's port too.
TEST(Imap, OneArgumentLoginsAnswerCutAnywhere) {
  const std::string bad = "a0 BAD Error in IMAP command received by server.\r\n";
  WebModule mod;
  for (size_t k = 1; k < bad.size(); k++) {
    SCOPED_TRACE(k);
    Flow flow;
    run_flow(mod.m, flow, Endpoints{6, 40000, 9143},
             {{S2C, "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready.\r\n"},
              {C2S, "a0 LOGIN one\r\n"},
              {S2C, bad.substr(0, k)},
              {S2C, bad.substr(k)},
              {C2S, "a1 LOGIN user password\r\n"},
              {S2C, "a1 OK in\r\n"}});
    EXPECT_EQ(flow.f->app_protocol, 4);
    EXPECT_STREQ(flow.f->credentials.username, "user");
    EXPECT_STREQ(flow.f->credentials.password, "password");
  }
}

TEST(Imap, LoginArgumentForms) {
  struct Case {
    const char *name;
    std::vector<Pkt> login;  // after a greeting and a capability exchange
    std::string user, password;
  };
  const Case cases[] = {
      {"atoms", {{C2S, "a2 LOGIN bob pw\r\n"}}, "bob", "pw"},
      {"quoted strings with escapes", {{C2S, "a2 LOGIN \"bob smith\" \"p\\\"w\\\\x\"\r\n"}}, "bob smith", "p\"w\\x"},
      {"literals, each after the server's go-ahead",
       {{C2S, "a2 LOGIN {5}\r\n"},
        {S2C, "+ Ready for literal data\r\n"},
        {C2S, "userf {8}\r\n"},
        {S2C, "+ Ready for literal data\r\n"},
        {C2S, "PwF12345\r\n"}},
       "userf",
       "PwF12345"},
      {"literals in one packet", {{C2S, "a2 LOGIN {3}\r\nbob {4}\r\np w\"\r\n"}}, "bob", "p w\""},
      {"a literal's bytes split over packets",
       {{C2S, "a2 LOGIN {5}\r\n"}, {S2C, "+ go\r\n"}, {C2S, "us"}, {C2S, "erf \"pw\"\r\n"}},
       "userf",
       "pw"},
      {"a literal holding a line end", {{C2S, "a2 LOGIN bob {4}\r\n"}, {C2S, "p\r\nw\r\n"}}, "bob", "p\r\nw"},
      {"a user's literal holding a line end", {{C2S, "a2 LOGIN {4}\r\n"}, {C2S, "u\r\nb {2}\r\npw\r\n"}}, "", ""},
      {"a literal longer than the field", {{C2S, "a2 LOGIN {40}\r\n" + std::string(40, 'u') + " pw\r\n"}},
       std::string(31, 'u'), "pw"},
      // One argument is no LOGIN: no user either.
      {"no password", {{C2S, "a2 LOGIN bob\r\n"}}, "", ""},
      {"a password of an unknown form", {{C2S, "a2 LOGIN \"bob\" {x}\r\n"}}, "bob", ""},
      {"a literal of another extension", {{C2S, "a2 LOGIN {5+}\r\nuserf pw\r\n"}}, "", ""},
      {"a special byte in an atom", {{C2S, "a2 LOGIN bo(b pw\r\n"}}, "", ""},
      {"a quoted string without its end", {{C2S, "a2 LOGIN \"bob pw\r\n"}}, "", ""},
      {"an escape of a plain byte", {{C2S, "a2 LOGIN \"b\\ob\" pw\r\n"}}, "", ""},
      {"a tag of bytes IMAP does not allow", {{C2S, "a(2 LOGIN bob pw\r\n"}}, "", ""},
      {"a NUL in a literal", {{C2S, std::string("a2 LOGIN {3}\r\nb\0b pw\r\n", 22)}}, "", ""},
  };
  WebModule mod;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Pkt> packets = {{S2C, "* OK ready\r\n"}, {C2S, "a1 CAPABILITY\r\n"}, {S2C, "a1 OK done\r\n"}};
    packets.insert(packets.end(), c.login.begin(), c.login.end());
    packets.push_back({S2C, "a2 OK in\r\n"});
    Flow flow;
    run_flow(mod.m, flow, Endpoints{6, 40000, 143}, packets);
    EXPECT_EQ(std::string(flow.f->credentials.username), c.user);
    EXPECT_EQ(std::string(flow.f->credentials.password), c.password);
    EXPECT_EQ(lumo_flow_risk_is_set(flow.f, 36), !c.user.empty());
    if (!c.user.empty()) {
      EXPECT_EQ(flow.f->app_protocol, 4);
      EXPECT_NE(risk_text(flow.f).find("Found IMAP username (" + c.user + ")"), std::string::npos) << risk_text(flow.f);
    }
  }
}

TEST(Pop, Table) {
  run_rows(
      {
          {"user and pass",
           {{S2C, "+OK ready\r\n"}, {C2S, "USER bob\r\n"}, {S2C, "+OK\r\n"}, {C2S, "PASS pw\r\n"}, {S2C, "+OK in\r\n"}},
           2,
           "bob",
           "pw",
           "Found username (bob)"},
          {"STLS accepted", {{S2C, "+OK ready\r\n"}, {C2S, "STLS\r\n"}, {S2C, "+OK go\r\n"}}, 23, "", "", "", true},
          {"user argument stops at a control byte",
           {{S2C, "+OK ready\r\n"}, {C2S, std::string("USER bob\x01zz\r\n")}},
           0,
           "bob",
           "",
           "Found username (bob)"},
          {"unknown word", {{C2S, "HELLO\r\n"}, {C2S, "HELLO\r\n"}}, 0, "", "", ""},
          // Its lines are no commands, in whatever segments they come: no
          // user from USER, no TLS from STLS.
          {"a server's CAPA answer a line per segment",
           {{S2C, "+OK ready\r\n"}, {C2S, "CAPA\r\n"}, {S2C, "+OK\r\n"}, {S2C, "USER\r\n"}, {S2C, "STLS\r\n"},
            {S2C, ".\r\n"}, {C2S, "USER bob\r\n"}, {S2C, "+OK\r\n"}, {C2S, "PASS pw\r\n"}, {S2C, "+OK in\r\n"}},
           2,
           "bob",
           "pw",
           "Found username (bob)",
           false,
           "username ()"},
      },
      110);
}

// AUTH LOGIN: the user comes as the command's argument or as the first
// response, the password always as the next response; never the password
// as the user, and the risk message is POP's, not SMTP's.
TEST(Pop, Auth) {
  const std::vector<Pkt> capa = {
      {S2C, "+OK ready\r\n"}, {C2S, "CAPA\r\n"}, {S2C, "+OK\r\nSASL PLAIN LOGIN\r\n.\r\n"}};
  auto after = [&](std::vector<Pkt> start, std::vector<Pkt> more) {
    start.insert(start.end(), more.begin(), more.end());
    return start;
  };
  run_rows(
      {
          {"the user at once",
           after(capa, {{C2S, "AUTH LOGIN " + b64("carol") + "\r\n"},
                        {S2C, "+ UGFzc3dvcmQ6\r\n"},
                        {C2S, b64("Poppw123") + "\r\n"},
                        {S2C, "+OK Logged in.\r\n"}}),
           2, "carol", "Poppw123", "Found username (carol)", false, "SMTP"},
          {"step by step, short user and password",
           after({{S2C, "+OK ready\r\n"}}, {{C2S, "AUTH LOGIN\r\n"},
                                               {S2C, "+ VXNlcm5hbWU6\r\n"},
                                               {C2S, b64("bob") + "\r\n"},
                                               {S2C, "+ UGFzc3dvcmQ6\r\n"},
                                               {C2S, b64("pw") + "\r\n"},
                                               {S2C, "+OK Logged in.\r\n"}}),
           2, "bob", "pw", "Found username (bob)", false, "SMTP"},
          {"an empty initial response",
           after(capa, {{C2S, "AUTH LOGIN =\r\n"},
                        {S2C, "+ UGFzc3dvcmQ6\r\n"},
                        {C2S, b64("Poppw123") + "\r\n"},
                        {S2C, "-ERR no\r\n"}}),
           2, "", "Poppw123", "Found password"},
          // Longer than the fields: cut like them, risk and all.
          {"a user and password longer than the fields",
           after(capa, {{C2S, "AUTH LOGIN " + b64(std::string(40, 'u')) + "\r\n"},
                        {S2C, "+ UGFzc3dvcmQ6\r\n"},
                        {C2S, b64(std::string(40, 'p')) + "\r\n"},
                        {S2C, "+OK Logged in.\r\n"}}),
           2, std::string(31, 'u'), std::string(15, 'p'), "Found username (" + std::string(31, 'u') + ")", false,
           "SMTP"},
          {"AUTH PLAIN with an initial response",
           after(capa, {{C2S, "AUTH PLAIN " + b64(std::string("\0bob\0pw", 7)) + "\r\n"}, {S2C, "+OK in\r\n"}}),
           2, "bob", "pw", "Found username (bob)", false, "SMTP"},
          // A refused exchange is over: the line after it is a command.
          {"refused, then USER and PASS",
           after(capa, {{C2S, "AUTH LOGIN\r\n"},
                        {S2C, "-ERR not now\r\n"},
                        {C2S, "USER dave\r\n"},
                        {S2C, "+OK\r\n"},
                        {C2S, "PASS pw\r\n"}}),
           2, "dave", "pw", "Found username (dave)"},
      },
      110);
}

// Three replies classify (no password: extra dissection goes on); the
// fourth wraps the two-bit counter to 0.
TEST(Pop, ReplyCounterWraps) {
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, Endpoints{6, 40000, 110},
           {{S2C, "-ERR a\r\n"}, {S2C, "-ERR b\r\n"}, {S2C, "-ERR c\r\n"}, {S2C, "-ERR d\r\n"}});
  EXPECT_EQ(flow.f->app_protocol, 2);
  EXPECT_EQ(flow.f->credentials.pop_replies, 0);
  EXPECT_NE(flow.f->extra_dissection, nullptr);
}

TEST(Smtp, Table) {
  const std::string greeting = "220 Mail.Lumo.Test ESMTP ready\r\n";
  run_rows(
      {
          {"greeting, EHLO and 250", {{S2C, greeting}, {C2S, "EHLO me\r\n"}, {S2C, "250 ok\r\n"}}, 3, "", "", ""},
          {"AUTH PLAIN",
           {{S2C, greeting},
            {C2S, "EHLO me\r\n"},
            {S2C, "250-hi\r\n250 AUTH PLAIN LOGIN\r\n"},
            {C2S, "AUTH PLAIN " + b64(std::string("\0bob\0pw", 7)) + "\r\n"},
            {S2C, "235 ok\r\n"}},
           3,
           "bob",
           "pw",
           "Found username (bob)"},
          {"AUTH PLAIN with an authorisation id",
           {{S2C, greeting},
            {C2S, "EHLO me\r\n"},
            {S2C, "250 ok\r\n"},
            {C2S, "AUTH PLAIN " + b64(std::string("admin\0bob\0pw", 12)) + "\r\n"}},
           3,
           "bob",
           "pw",
           ""},
          {"AUTH LOGIN",
           {{S2C, greeting},
            {C2S, "EHLO me\r\n"},
            {S2C, "250 ok\r\n"},
            {C2S, "AUTH LOGIN\r\n"},
            {S2C, "334 VXNlcm5hbWU6\r\n"},
            {C2S, b64("alice") + "\r\n"},
            {S2C, "334 UGFzc3dvcmQ6\r\n"},
            {C2S, b64("secret") + "\r\n"}},
           3,
           "alice",
           "secret",
           "Found SMTP username (alice)"},
          // The user as AUTH LOGIN's argument: the next response is the
          // password, whatever the flow holds.
          {"AUTH LOGIN with the user at once",
           {{S2C, greeting},
            {C2S, "EHLO me\r\n"},
            {S2C, "250 ok\r\n"},
            {C2S, "AUTH LOGIN " + b64("alice") + "\r\n"},
            {S2C, "334 UGFzc3dvcmQ6\r\n"},
            {C2S, b64("Smtppw66") + "\r\n"},
            {S2C, "235 ok\r\n"}},
           3,
           "alice",
           "Smtppw66",
           "Found SMTP username (alice)",
           false,
           "Found username"},  // POP's message: the POP dissector saw it too
          {"AUTH LOGIN with an empty initial response",
           {{S2C, greeting},
            {C2S, "EHLO me\r\n"},
            {S2C, "250 ok\r\n"},
            {C2S, "AUTH LOGIN =\r\n"},
            {S2C, "334 UGFzc3dvcmQ6\r\n"},
            {C2S, b64("Smtppw66") + "\r\n"}},
           3,
           "",
           "Smtppw66",
           "Found password",
           false,
           "Smtppw66"},
          // Users and passwords of up to three bytes are lines of four.
          {"AUTH LOGIN, short user and password",
           {{S2C, greeting},
            {C2S, "EHLO me\r\n"},
            {S2C, "250 ok\r\n"},
            {C2S, "AUTH LOGIN\r\n"},
            {S2C, "334 VXNlcm5hbWU6\r\n"},
            {C2S, b64("bob") + "\r\n"},
            {S2C, "334 UGFzc3dvcmQ6\r\n"},
            {C2S, b64("pw") + "\r\n"},
            {S2C, "235 ok\r\n"},
            {C2S, "QUIT\r\n"}},
           3,
           "bob",
           "pw",
           "Found SMTP username (bob)"},
          // A refusal ends the exchange: QUIT is a command, not a user.
          {"AUTH LOGIN refused, then QUIT",
           {{S2C, greeting},
            {C2S, "EHLO me\r\n"},
            {S2C, "250 ok\r\n"},
            {C2S, "AUTH LOGIN\r\n"},
            {S2C, "504 5.5.4 not now\r\n"},
            {C2S, "QUIT\r\n"}},
           3,
           "",
           "",
           ""},
          {"AUTH LOGIN, user and password longer than the fields",
           {{S2C, greeting},
            {C2S, "EHLO me\r\n"},
            {S2C, "250 ok\r\n"},
            {C2S, "AUTH LOGIN\r\n"},
            {S2C, "334 VXNlcm5hbWU6\r\n"},
            {C2S, b64(std::string(34, 'u')) + "\r\n"},
            {S2C, "334 UGFzc3dvcmQ6\r\n"},
            {C2S, b64(std::string(40, 'p')) + "\r\n"}},
           3,
           std::string(31, 'u'),
           std::string(15, 'p'),
           "Found SMTP username (" + std::string(31, 'u') + ")"},
          {"AUTH LOGIN, short user, long password",
           {{S2C, greeting},
            {C2S, "EHLO me\r\n"},
            {S2C, "250 ok\r\n"},
            {C2S, "AUTH LOGIN\r\n"},
            {S2C, "334 VXNlcm5hbWU6\r\n"},
            {C2S, b64("bob") + "\r\n"},
            {S2C, "334 UGFzc3dvcmQ6\r\n"},
            {C2S, b64("Smtppw66") + "\r\n"}},
           3,
           "bob",
           "Smtppw66",
           "Found SMTP username (bob)",
           false,
           "Smtppw66"},

          {"STARTTLS then 220",
           {{S2C, greeting}, {C2S, "EHLO me\r\n"}, {S2C, "250 ok\r\n"}, {C2S, "STARTTLS\r\n"}, {S2C, "220 go ahead\r\n"}},
           29,
           "",
           "",
           "",
           true},
          {"64 lines", {{S2C, [] { std::string s; for (int i = 0; i < 64; i++) s += "250 ok\r\n"; return s; }()}}, 0, "",
           "", ""},
          {"not mail", {{C2S, "GET / HTTP/1.1\r\n\r\n"}, {S2C, "HTTP/1.1 200 OK\r\n\r\n"}}, 7, "", "", ""},
      },
      25);
}

// The LOGIN exchange of SMTP, POP and IMAP when the capture misses a
// segment or a client splits its lines: a response counts as the user only
// when it answers the user's prompt (or follows the command in its
// segment), so a lost line costs the user, never makes the password one.
TEST(MailLogin, ResponsesByPrompt) {
  struct Case {
    const char *name;
    uint16_t port;
    std::vector<Pkt> login;  // after the protocol's greeting
    std::string user, password;
  };
  const std::string pw = b64("Secretpw9") + "\r\n";
  const Case cases[] = {
      {"SMTP, the user's segment lost",
       25,
       {{C2S, "AUTH LOGIN\r\n"}, {S2C, "334 VXNlcm5hbWU6\r\n"}, {S2C, "334 UGFzc3dvcmQ6\r\n"}, {C2S, pw},
        {S2C, "235 ok\r\n"}},
       "",
       "Secretpw9"},
      {"SMTP, prompts without text, the user's segment lost",
       25,
       {{C2S, "AUTH LOGIN\r\n"}, {S2C, "334 \r\n"}, {S2C, "334 \r\n"}, {C2S, pw}, {S2C, "235 ok\r\n"}},
       "",
       "Secretpw9"},
      {"SMTP, the user prompt lost",
       25,
       {{C2S, "AUTH LOGIN\r\n"}, {C2S, b64("bob") + "\r\n"}, {S2C, "334 \r\n"}, {C2S, pw}, {S2C, "235 ok\r\n"}},
       "",
       "Secretpw9"},
      {"SMTP, the user's text and CRLF apart",
       25,
       {{C2S, "AUTH LOGIN\r\n"}, {S2C, "334 VXNlcm5hbWU6\r\n"}, {C2S, b64("bob")}, {C2S, "\r\n"},
        {S2C, "334 UGFzc3dvcmQ6\r\n"}, {C2S, pw}, {S2C, "235 ok\r\n"}},
       "bob",
       "Secretpw9"},
      // The start of the line waits for the rest of it.
      {"SMTP, the user's base64 split",
       25,
       {{C2S, "AUTH LOGIN\r\n"}, {S2C, "334 VXNlcm5hbWU6\r\n"}, {C2S, "Ym9"}, {C2S, "i\r\n"},
        {S2C, "334 UGFzc3dvcmQ6\r\n"}, {C2S, pw}, {S2C, "235 ok\r\n"}},
       "bob",
       "Secretpw9"},
      {"SMTP, the user ends in a bare LF",
       25,
       {{C2S, "AUTH LOGIN\r\n"}, {S2C, "334 VXNlcm5hbWU6\r\n"}, {C2S, b64("bob") + "\n"},
        {S2C, "334 UGFzc3dvcmQ6\r\n"}, {C2S, pw}, {S2C, "235 ok\r\n"}},
       "bob",
       "Secretpw9"},
      {"SMTP, pipelined, the end in the prompt's segment",
       25,
       {{C2S, "AUTH LOGIN\r\n" + b64("bob") + "\r\n" + pw}, {S2C, "334 VXNlcm5hbWU6\r\n334 UGFzc3dvcmQ6\r\n235 ok\r\n"},
        {C2S, "QUIT\r\n"}},
       "bob",
       "Secretpw9"},
      {"POP, the user's segment lost",
       110,
       {{C2S, "AUTH LOGIN\r\n"}, {S2C, "+ VXNlcm5hbWU6\r\n"}, {S2C, "+ UGFzc3dvcmQ6\r\n"}, {C2S, pw},
        {S2C, "+OK in\r\n"}},
       "",
       "Secretpw9"},
      {"POP, the user's text and CRLF apart",
       110,
       {{C2S, "AUTH LOGIN\r\n"}, {S2C, "+ VXNlcm5hbWU6\r\n"}, {C2S, b64("dave")}, {C2S, "\r\n"},
        {S2C, "+ UGFzc3dvcmQ6\r\n"}, {C2S, pw}, {S2C, "+OK in\r\n"}},
       "dave",
       "Secretpw9"},
      {"POP, the user ends in a bare LF",
       110,
       {{C2S, "AUTH LOGIN\r\n"}, {S2C, "+ VXNlcm5hbWU6\r\n"}, {C2S, b64("dave") + "\n"}, {S2C, "+ UGFzc3dvcmQ6\r\n"},
        {C2S, pw}, {S2C, "+OK in\r\n"}},
       "dave",
       "Secretpw9"},
      // The +OK ends the exchange though a prompt starts its segment: QUIT
      // is a command, not the password.
      {"POP, pipelined, the end in the prompt's segment",
       110,
       {{C2S, "AUTH LOGIN " + b64("carol") + "\r\n" + pw}, {S2C, "+ UGFzc3dvcmQ6\r\n+OK Logged in.\r\n"},
        {C2S, "QUIT\r\n"}},
       "carol",
       "Secretpw9"},
      {"POP, the password's segment lost",
       110,
       {{C2S, "AUTH LOGIN " + b64("carol") + "\r\n"}, {S2C, "+ UGFzc3dvcmQ6\r\n+OK Logged in.\r\n"},
        {C2S, "QUIT\r\n"}},
       "carol",
       ""},
      {"IMAP, the text and CRLF of each response apart",
       143,
       {{C2S, "a2 AUTHENTICATE LOGIN\r\n"}, {S2C, "+ VXNlcm5hbWU6\r\n"}, {C2S, b64("bob")}, {C2S, "\r\n"},
        {S2C, "+ UGFzc3dvcmQ6\r\n"}, {C2S, b64("Secretpw9")}, {C2S, "\r\n"}, {S2C, "a2 OK in\r\n"}},
       "bob",
       "Secretpw9"},
      {"IMAP, the user's segment lost",
       143,
       {{C2S, "a2 AUTHENTICATE LOGIN\r\n"}, {S2C, "+ VXNlcm5hbWU6\r\n"}, {S2C, "+ UGFzc3dvcmQ6\r\n"}, {C2S, pw},
        {S2C, "a2 OK in\r\n"}},
       "",
       "Secretpw9"},
  };
  const std::vector<Pkt> smtp = {{S2C, "220 mail.lumo.test ESMTP ready\r\n"},
                                 {C2S, "EHLO me\r\n"},
                                 {S2C, "250-hi\r\n250 AUTH LOGIN\r\n"}};
  const std::vector<Pkt> pop = {{S2C, "+OK ready\r\n"}, {C2S, "CAPA\r\n"}, {S2C, "+OK\r\nSASL LOGIN\r\n.\r\n"}};
  const std::vector<Pkt> imap = {{S2C, "* OK ready\r\n"}, {C2S, "a1 CAPABILITY\r\n"}, {S2C, "a1 OK done\r\n"}};
  WebModule mod;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Pkt> packets = c.port == 25 ? smtp : c.port == 110 ? pop : imap;
    packets.insert(packets.end(), c.login.begin(), c.login.end());
    Flow flow;
    run_flow(mod.m, flow, Endpoints{6, 40000, c.port}, packets);
    EXPECT_EQ(std::string(flow.f->credentials.username), c.user);
    EXPECT_EQ(std::string(flow.f->credentials.password), c.password);
    EXPECT_EQ(risk_text(flow.f).find("Secretpw9"), std::string::npos) << risk_text(flow.f);
    if (!c.user.empty()) {
      EXPECT_NE(risk_text(flow.f).find("username (" + c.user + ")"), std::string::npos) << risk_text(flow.f);
    }
  }
}

// A line the segmentation cut is read with the rest of it from its side's
// next segment, off the protocols' ports too; never across bytes the
// capture lost.
TEST(MailLines, CutLinesReadWholeUnlessBytesWereLostBetween) {
  const std::string plain = "a2 AUTHENTICATE PLAIN " + b64(std::string("\0bob\0pw", 7)) + "\r\n";
  const Row imap_rows[] = {
      {"the CAPABILITY answer cut",
       {{S2C, "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready.\r\n"},
        {C2S, "a1 CAPABILITY\r\n"},
        {S2C, "* CAPABILITY IMAP4rev1 AUTH=PL"},
        {S2C, "AIN\r\na1 OK done\r\n"},
        {C2S, "a2 LOGIN bob pw\r\n"},
        {S2C, "a2 OK in\r\n"}},
       4, "bob", "pw", "Found IMAP username (bob)"},
      {"a login line cut",
       {{S2C, "* OK ready\r\n"},
        {C2S, "a1 CAPABILITY\r\n"},
        {S2C, "a1 OK done\r\n"},
        {C2S, plain.substr(0, 26)},
        {C2S, plain.substr(26)},
        {S2C, "a2 OK in\r\n"}},
       4, "bob", "pw", "Found IMAP username (bob)"},
      {"a LOGIN line cut, its rest after a lost byte",
       {{S2C, "* OK ready\r\n"},
        {C2S, "a1 CAPABILITY\r\n"},
        {S2C, "a1 OK done\r\n"},
        {C2S, "a2 LOGIN bo"},
        {C2S, "y pw\r\n", 1},
        {S2C, "a2 OK in\r\n"}},
       0, "", "", "", false, "boy"},
      // The receiver may have kept the repeat's bytes: the line held from
      // the first copy is gone, and nothing is joined to it.
      {"a LOGIN line cut, sent again with other bytes before its rest",
       {{C2S, "a1 CAPABILITY\r\n"},
        {S2C, "* CAPABILITY IMAP4rev1\r\na1 OK done\r\n"},
        {C2S, "a2 LOGIN bo"},
        {C2S, "a2 LOGIN xx", 0, 11},
        {C2S, "b pw\r\n"},
        {S2C, "a2 OK in\r\n"}},
       0, "", "", "", false, "bob"},
  };
  std::vector<Row> rows(std::begin(imap_rows), std::end(imap_rows));
  run_rows(rows, 9143);
  run_rows({{"the EHLO answer cut",
             {{S2C, "220 mail.lumo.test ESMTP ready\r\n"},
              {C2S, "EHLO me\r\n"},
              {S2C, "250-mail.lumo.test\r\n250-SIZE 3355"},
              {S2C, "4432\r\n250 AUTH LOGIN PLAIN\r\n"},
              {C2S, "AUTH LOGIN\r\n"},
              {S2C, "334 VXNlcm5hbWU6\r\n"},
              {C2S, b64("bob") + "\r\n"},
              {S2C, "334 UGFzc3dvcmQ6\r\n"},
              {C2S, b64("pw") + "\r\n"},
              {S2C, "235 ok\r\n"}},
             3, "bob", "pw", "Found SMTP username (bob)"}},
           2525);
  run_rows({{"the USER line cut",
             {{S2C, "+OK ready\r\n"}, {C2S, "US"}, {C2S, "ER bob\r\n"}, {S2C, "+OK\r\n"}, {C2S, "PASS pw\r\n"},
              {S2C, "+OK in\r\n"}},
             2, "bob", "pw", "Found username (bob)"}},
           9110);
}

TEST(Smtp, GreetingHostName) {
  const struct {
    const char *line;
    const char *host;
  } cases[] = {
      {"220 Mail.Lumo.Test ESMTP\r\n", "mail.lumo.test"},
      {"220 mail.lumo.test\r\n", nullptr},
      {"220 (mail) ready\r\n", nullptr},
  };
  WebModule mod;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    Flow flow;
    run_flow(mod.m, flow, Endpoints{6, 40000, 25}, {{S2C, c.line}});
    if (c.host)
      EXPECT_STREQ(flow.f->host_name, c.host);
    else
      EXPECT_EQ(flow.f->host_name, nullptr);
  }
}

}  // namespace

namespace {

struct Case {
  std::string name;
  uint16_t port;
  std::vector<Pkt> packets;
  uint16_t app;
  std::string user, password;
  uint8_t auth_failed = 0;
};

void run_cases(const std::vector<Case> &cases) {
  WebModule mod;
  for (const Case &c : cases)
    run_tcp_row(mod.m, c.name, c.port, c.packets, c.app, [&](const lumo_flow_struct *f) {
      EXPECT_STREQ(f->credentials.username, c.user.c_str());
      EXPECT_STREQ(f->credentials.password, c.password.c_str());
      EXPECT_EQ(f->credentials.auth_failed, c.auth_failed);
    });
}

const std::vector<Pkt> kSmtpHello = {{S2C, "220 mail.lumo.test ESMTP ready\r\n"},
                                     {C2S, "EHLO me\r\n"},
                                     {S2C, "250-mail.lumo.test\r\n250 AUTH LOGIN PLAIN\r\n"},
                                     {C2S, "AUTH LOGIN\r\n"},
                                     {S2C, "334 VXNlcm5hbWU6\r\n"}};

}  // namespace

// Bytes after a break begin nothing up to the next line end: the rest of a
// line whose start the capture lost, or the line after a line's lost end,
// is never a user or password, whatever joins it.
TEST(MailLines, APieceAfterABreakIsNoLine) {
  const std::string pw = b64("Smrawlpw35");
  std::vector<Case> cases;
  for (uint16_t port : {25, 2525}) {
    cases.push_back({"SMTP, the user's first bytes lost, its CRLF apart", port,
                     join(kSmtpHello, {{C2S, "YXds", 4}, {C2S, "\r\n"}, {S2C, "334 UGFzc3dvcmQ6\r\n"},
                                       {C2S, pw + "\r\n"}, {S2C, "235 ok\r\n"}, {C2S, "QUIT\r\n"}}),
                     3, "", ""});
    cases.push_back({"SMTP, the password's first bytes lost, its CRLF apart", port,
                     join(kSmtpHello, {{C2S, "c21yYXds\r\n"}, {S2C, "334 UGFzc3dvcmQ6\r\n"}, {C2S, pw.substr(4), 4},
                                       {C2S, "\r\n"}, {S2C, "235 ok\r\n"}, {C2S, "QUIT\r\n"}}),
                     3, "", ""});
  }
  for (uint16_t port : {110, 9110}) {
    const std::vector<Pkt> user_cut = {{S2C, "+OK ready\r\n"}, {C2S, "USER po"}, {S2C, "+OK\r\n", 0},
                                       {C2S, "PASS Poppw99\r\n", 4}, {S2C, "+OK in\r\n"}, {C2S, "QUIT\r\n"},
                                       {S2C, "+OK bye\r\n"}};
    cases.push_back({"POP, USER cut, its rest lost", port, user_cut, 2, "", ""});
    std::vector<Pkt> repeated = user_cut;
    repeated.insert(repeated.begin() + 2, {C2S, "USER po", 0, 7});
    cases.push_back({"POP, USER cut, its first piece again before its rest lost", port, repeated, 2, "", ""});
  }
  run_cases(cases);
}

// A snapshot length cuts the server's long replies: the record's end is no
// line's, and the server's answer to the client's next line starts one, so
// the login after it stands.
TEST(MailLines, RecordsCutShortByTheCapture) {
  const std::string greeting =
      "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE AUTH=PLAIN] ready\r\n";
  const std::string caps = "* CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE SORT THREAD=REFS\r\n";
  std::vector<Case> cases;
  for (uint32_t kept : {5u, 30u, 60u}) {
    const std::string k = std::to_string(kept);
    cases.push_back({"IMAP, the greeting and the LOGIN answer kept to " + k + " bytes", 9143,
                     {{S2C, greeting, 0, 0, kept},
                      {C2S, "a1 LOGIN imapuser \"Imappw1\"\r\n"},
                      {S2C, caps + "a1 OK [CAPABILITY IMAP4rev1] Logged in\r\n", 0, 0, kept},
                      {C2S, "a2 LOGOUT\r\n"},
                      {S2C, "* BYE Logging out\r\na2 OK Logout completed.\r\n"}},
                     4, "imapuser", "Imappw1"});
    cases.push_back({"SMTP, the EHLO answer kept to " + k + " bytes", 2525,
                     {{S2C, "220 mail.lumo.test ESMTP ready\r\n"},
                      {C2S, "EHLO me\r\n"},
                      {S2C, "250-mail.lumo.test\r\n250-SIZE 33554432\r\n250-8BITMIME\r\n250 AUTH LOGIN PLAIN\r\n", 0, 0,
                       kept},
                      {C2S, "AUTH LOGIN\r\n"},
                      {S2C, "334 VXNlcm5hbWU6\r\n"},
                      {C2S, b64("smtpuser") + "\r\n"},
                      {S2C, "334 UGFzc3dvcmQ6\r\n"},
                      {C2S, b64("Smtppw1") + "\r\n"},
                      {S2C, "235 2.7.0 Authentication successful\r\n"}},
                     3, "smtpuser", "Smtppw1"});
    cases.push_back({"POP, the CAPA answer kept to " + k + " bytes", 9110,
                     {{S2C, "+OK Dovecot ready.\r\n"},
                      {C2S, "CAPA\r\n"},
                      {S2C, "+OK\r\nCAPA\r\nTOP\r\nUIDL\r\nRESP-CODES\r\nPIPELINING\r\nUSER\r\nSASL PLAIN\r\n.\r\n",
                       0, 0, kept},
                      {C2S, "USER popuser\r\n"},
                      {S2C, "+OK\r\n"},
                      {C2S, "PASS Poppw1\r\n"},
                      {S2C, "+OK Logged in.\r\n"}},
                     2, "popuser", "Poppw1"});
  }
  // A client line the capture cut short is no line, nor a piece of one too
  // long to hold: its login is none.
  const std::pair<std::string, uint32_t> logins[] = {{"Imappw1", 20}, {std::string(1000, 'p'), 700}};
  for (const auto &[password, kept] : logins)
    cases.push_back({"IMAP, a " + std::to_string(password.size()) + "-byte password's LOGIN line cut short", 9143,
                     {{S2C, greeting},
                      {C2S, "a1 LOGIN imapuser " + password + "\r\n", 0, 0, kept},
                      {S2C, "a1 OK in\r\n"},
                      {C2S, "a2 LOGOUT\r\n"},
                      {S2C, "* BYE\r\na2 OK bye\r\n"}},
                     4, "", ""});
  run_cases(cases);
}

// The IMAP greeting with its first bytes lost: the rest of it begins no line,
// so it is neither JSON nor a line that rules IMAP out, and the login after
// it gives its user.
TEST(Imap, GreetingBytesLost) {
  const std::string greeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS AUTH=PLAIN] Mail ready\r\n";
  std::vector<Case> cases;
  for (uint16_t port : {143, 9143})
    for (uint32_t n = 1; n < greeting.size(); n++)
      cases.push_back({"port " + std::to_string(port) + ", " + std::to_string(n) + " bytes lost", port,
                       {{S2C, greeting.substr(n), n},
                        {C2S, "a1 LOGIN imapuser \"Imappw1\"\r\n"},
                        {S2C, "a1 OK [CAPABILITY IMAP4rev1] Logged in\r\n"},
                        {C2S, "a2 LOGOUT\r\n"},
                        {S2C, "* BYE Logging out\r\na2 OK Logout completed.\r\n"}},
                       4, "imapuser", "Imappw1"});
  run_cases(cases);
}

// A session whose greeting or tagged answers name IMAP is IMAP, whatever
// its logins did.
TEST(Imap, NamedByItsWholeLines) {
  const std::string greeting = "* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n";
  const std::vector<Pkt> end = {{C2S, "a9 LOGOUT\r\n"}, {S2C, "* BYE\r\na9 OK bye\r\n"}};
  run_cases({
      {"a refused literal, then CAPABILITY and LOGOUT", 9143,
       join({{S2C, greeting}, {C2S, "a1 LOGIN {3}\r\n"}, {S2C, "a1 BAD no\r\n"}, {C2S, "a2 CAPABILITY\r\n"},
             {S2C, "* CAPABILITY IMAP4rev1\r\na2 OK done\r\n"}},
            end),
       4, "", "", 1},
      {"the same without the greeting", 9143,
       join({{C2S, "a1 LOGIN {3}\r\n"}, {S2C, "a1 BAD no\r\n"}, {C2S, "a2 SELECT INBOX\r\n"},
             {S2C, "* 0 EXISTS\r\na2 OK done\r\n"}},
            end),
       4, "", "", 1},
      {"a literal's NO cut, its rest lost, then a LOGIN", 9143,
       {{S2C, greeting}, {C2S, "a1 LOGIN {7}\r\n"}, {S2C, "a1 N"}, {C2S, "a2 LOGIN u p\r\n"},
        {S2C, "a2 OK in\r\n", 20}},
       4, "", ""},
      {"the LOGIN lost", 9143,
       {{S2C, greeting}, {C2S, "A001 CAPABILITY\r\n"}, {S2C, "* CAPABILITY IMAP4rev1\r\nA001 OK done\r\n"},
        {C2S, "A003 LIST \"\" *\r\n", 30}, {S2C, "A002 OK in\r\n* LIST () \"/\" INBOX\r\nA003 OK done\r\n"},
        {C2S, "A004 LOGOUT\r\n"}, {S2C, "* BYE\r\nA004 OK bye\r\n"}},
       4, "", ""},
  });
}

// A POP session cut anywhere by the segmentation off port 110 is POP3, never
// FTP: FTP reads whole lines, and a POP login's password is not FTP's.
TEST(Pop, CutOffItsPortIsNoFtp) {
  const std::vector<std::string> lines = {"+OK Dovecot ready.\r\n",
                                          "AUTH PLAIN " + b64(std::string("\0popd\0Poppw14", 14)) + "\r\n",
                                          "+OK Logged in.\r\n", "QUIT\r\n", "+OK Logging out.\r\n"};
  std::vector<Case> cases;
  for (size_t i = 0; i < lines.size(); i++)
    for (size_t k = 1; k < lines[i].size(); k++) {
      std::vector<Pkt> packets;
      for (size_t j = 0; j < lines.size(); j++) {
        const Dir d = j % 2 ? C2S : S2C;
        if (j != i) {
          packets.push_back({d, lines[j]});
          continue;
        }
        packets.push_back({d, lines[j].substr(0, k)});
        packets.push_back({d, lines[j].substr(k)});
      }
      cases.push_back(
          {"line " + std::to_string(i) + " cut at " + std::to_string(k), 9110, packets, 2, "popd", "Poppw14"});
    }
  run_cases(cases);
}

// A refused login sets auth_failed in every mail block.
TEST(MailLogin, RefusalsSetAuthFailed) {
  run_cases({
      {"POP PASS refused", 9110,
       {{S2C, "+OK ready\r\n"}, {C2S, "USER popuser\r\n"}, {S2C, "+OK\r\n"}, {C2S, "PASS Poppw1\r\n"},
        {S2C, "-ERR [AUTH] Authentication failed.\r\n"}, {C2S, "QUIT\r\n"}, {S2C, "+OK bye\r\n"}},
       2, "popuser", "Poppw1", 1},
      {"POP AUTH PLAIN refused", 110,
       {{S2C, "+OK ready\r\n"}, {C2S, "CAPA\r\n"}, {S2C, "+OK\r\nSASL PLAIN\r\n.\r\n"},
        {C2S, "AUTH PLAIN " + b64(std::string("\0popuser\0Poppw1", 16)) + "\r\n"},
        {S2C, "-ERR [AUTH] Authentication failed.\r\n"}, {C2S, "QUIT\r\n"}, {S2C, "+OK bye\r\n"}},
       2, "popuser", "Poppw1", 1},
      {"POP USER refused is no failed login", 110,
       {{S2C, "+OK ready\r\n"}, {C2S, "CAPA\r\n"}, {S2C, "+OK\r\nUSER\r\n.\r\n"}, {C2S, "USER popuser\r\n"},
        {S2C, "-ERR no\r\n"}, {C2S, "QUIT\r\n"}, {S2C, "+OK bye\r\n"}},
       2, "popuser", "", 0},
      {"SMTP AUTH LOGIN refused", 2525,
       join(kSmtpHello, {{C2S, b64("smtpuser") + "\r\n"}, {S2C, "334 UGFzc3dvcmQ6\r\n"}, {C2S, b64("Smtppw1") + "\r\n"},
                         {S2C, "535 5.7.8 Authentication credentials invalid\r\n"}}),
       3, "smtpuser", "Smtppw1", 1},
      {"SMTP AUTH PLAIN refused", 25,
       {{S2C, "220 mail.lumo.test ESMTP ready\r\n"}, {C2S, "EHLO me\r\n"}, {S2C, "250 AUTH PLAIN\r\n"},
        {C2S, "AUTH PLAIN " + b64(std::string("\0smtpuser\0Smtppw1", 17)) + "\r\n"},
        {S2C, "535 5.7.8 Authentication credentials invalid\r\n"}},
       3, "smtpuser", "Smtppw1", 1},
  });
}
