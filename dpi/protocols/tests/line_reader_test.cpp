// The line reader of the mail, FTP and IRC dissectors, and HTTP's
// Authorization line: a line is read only when every byte from its first to
// its line end was seen, in order. A repeat of the same bytes is neither new
// data nor a loss; after a loss or a cut of the capture's snapshot length
// nothing begins before the next line end, but where a side answers the
// other's whole line; a literal with a gap in it is no user; a cut comes from
// the capture record's lengths, never from the IPv4 header.
#include <cctype>

#include "flow_runner.h"
#include "voice.h"

using namespace lumo_test;

namespace {

struct Case {
  std::string name;
  uint16_t port;
  std::vector<Pkt> packets;
  uint16_t app;
  std::string user, password;
};

void run_cases(const std::vector<Case> &cases, std::initializer_list<Knob> knobs = {}) {
  WebModule mod(knobs);
  for (const Case &c : cases)
    run_tcp_row(mod.m, c.name + ", port " + std::to_string(c.port), c.port, c.packets, c.app,
                [&](const lumo_flow_struct *f) {
                  EXPECT_STREQ(f->credentials.username, c.user.c_str());
                  EXPECT_STREQ(f->credentials.password, c.password.c_str());
                  // A risk message names the user or no one; FTP names
                  // its user only on port 21.
                  const std::string risks = risk_text(f);
                  if (!c.user.empty() && !(c.app == 1 && c.port != 21)) {
                    EXPECT_NE(risks.find("sername (" + c.user + ")"), std::string::npos) << risks;
                  } else {
                    EXPECT_EQ(risks.find("sername ("), std::string::npos) << risks;
                  }
                });
}

const std::string kSmtpGreeting = "220 mail.lumo.test ESMTP ready\r\n";
const std::string kImapGreeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS AUTH=PLAIN AUTH=LOGIN] ready\r\n";
const std::string kPopGreeting = "+OK Dovecot ready.\r\n";

std::vector<Pkt> smtp_login(const std::string &user, const std::string &password) {
  return {{C2S, "AUTH LOGIN\r\n"},         {S2C, "334 VXNlcm5hbWU6\r\n"}, {C2S, b64(user) + "\r\n"},
          {S2C, "334 UGFzc3dvcmQ6\r\n"},   {C2S, b64(password) + "\r\n"},  {S2C, "235 2.7.0 ok\r\n"}};
}
std::vector<Pkt> pop_login(const std::string &user, const std::string &password) {
  return {{C2S, "AUTH LOGIN\r\n"},       {S2C, "+ VXNlcm5hbWU6\r\n"}, {C2S, b64(user) + "\r\n"},
          {S2C, "+ UGFzc3dvcmQ6\r\n"},   {C2S, b64(password) + "\r\n"}, {S2C, "+OK Logged in.\r\n"}};
}
std::vector<Pkt> imap_login(const std::string &user, const std::string &password) {
  return {{C2S, "a2 AUTHENTICATE LOGIN\r\n"}, {S2C, "+ VXNlcm5hbWU6\r\n"}, {C2S, b64(user) + "\r\n"},
          {S2C, "+ UGFzc3dvcmQ6\r\n"},        {C2S, b64(password) + "\r\n"}, {S2C, "a2 OK Logged in\r\n"}};
}

// A segment sent again before the other side acknowledged it, the same
// bytes or others, before the login: the login and the verdict stand.
TEST(LineReader, ARepeatBeforeTheLoginCostsNothing) {
  const Pkt help = {S2C, "250 HELP\r\n"};
  const std::vector<Pkt> ehlo = {{S2C, kSmtpGreeting}, {C2S, "EHLO me\r\n"}, {S2C, "250-mail.lumo.test\r\n"}, help};
  const std::vector<Pkt> capa = {{S2C, kPopGreeting}, {C2S, "CAPA\r\n"}, {S2C, "+OK\r\nUSER\r\nSASL LOGIN\r\n.\r\n"}};
  const std::vector<Pkt> ftp = {{C2S, "USER ftpuser\r\n"}, {S2C, "331 Password?\r\n"}, {C2S, "PASS Ftppw1\r\n"},
                                {S2C, "230 Login successful.\r\n"}};
  std::vector<Case> cases;
  for (const uint16_t port : {25, 2525}) {
    cases.push_back({"SMTP, the last EHLO line again", port,
                     join(join(ehlo, {{S2C, help.data, 0, 10}}), smtp_login("smtpuser", "Smtppw1")), 3, "smtpuser",
                     "Smtppw1"});
    // Which copy the client kept does not matter: the login's own lines
    // are seen whole.
    cases.push_back({"SMTP, the last EHLO line again with other bytes", port,
                     join(join(ehlo, {{S2C, "250 help\r\n", 0, 10}}), smtp_login("smtpuser", "Smtppw1")), 3,
                     "smtpuser", "Smtppw1"});
    cases.push_back({"SMTP, EHLO again", port,
                     join({{S2C, kSmtpGreeting}, {C2S, "EHLO me\r\n"}, {C2S, "EHLO me\r\n", 0, 9}, {S2C, "250 ok\r\n"}},
                          smtp_login("smtpuser", "Smtppw1")),
                     3, "smtpuser", "Smtppw1"});
  }
  for (const uint16_t port : {110, 9110})
    cases.push_back({"POP, the CAPA answer again", port,
                     join(join(capa, {{S2C, capa[2].data, 0, static_cast<uint32_t>(capa[2].data.size())}}),
                          pop_login("popuser", "Poppw1")),
                     2, "popuser", "Poppw1"});
  for (const uint16_t port : {143, 9143}) {
    cases.push_back({"IMAP, the greeting's end again", port,
                     {{S2C, kImapGreeting.substr(0, 40)}, {S2C, kImapGreeting.substr(40)},
                      {S2C, kImapGreeting.substr(40), 0, static_cast<uint32_t>(kImapGreeting.size() - 40)},
                      {C2S, "a1 LOGIN imapuser Imappw1\r\n"}, {S2C, "a1 OK in\r\n"}},
                     4, "imapuser", "Imappw1"});
    cases.push_back({"IMAP, CAPABILITY again", port,
                     join({{S2C, kImapGreeting}, {C2S, "a1 CAPABILITY\r\n"}, {C2S, "a1 CAPABILITY\r\n", 0, 15},
                           {S2C, "* CAPABILITY IMAP4rev1\r\na1 OK done\r\n"}},
                          imap_login("imapuser", "Imappw1")),
                     4, "imapuser", "Imappw1"});
  }
  for (const uint16_t port : {21, 2121})
    cases.push_back({"FTP, the greeting again", port,
                     join({{S2C, "220 ready\r\n"}, {S2C, "220 ready\r\n", 0, 11}}, ftp), 1, "ftpuser", "Ftppw1"});
  run_cases(cases);
}

// A client line over two segments whose first record the snapshot length
// cut: the second segment begins no line, so neither its rest nor a line
// it holds is a user or password, and the break costs the login.
TEST(LineReader, TheSegmentAfterACutRecordBeginsNoLine) {
  const std::string user = "first.middle.lastname.department@mail.example-corp.com";
  const std::string password = "a.long.password.for.the.lab.account";
  auto two = [](const std::string &line, size_t at, uint32_t kept) {
    return std::vector<Pkt>{{C2S, line.substr(0, at), 0, 0, kept}, {C2S, line.substr(at)}};
  };
  auto swap_user = [&](std::vector<Pkt> login, size_t index, uint32_t kept) {
    const std::string line = login[index].data;
    std::vector<Pkt> pieces = two(line, line.size() / 2, kept);
    login.erase(login.begin() + static_cast<long>(index));
    login.insert(login.begin() + static_cast<long>(index), pieces.begin(), pieces.end());
    return login;
  };
  const std::vector<Pkt> ehlo = {{S2C, kSmtpGreeting}, {C2S, "EHLO me\r\n"}, {S2C, "250 AUTH LOGIN\r\n"}};
  const std::vector<Pkt> capa = {{S2C, kPopGreeting}, {C2S, "CAPA\r\n"}, {S2C, "+OK\r\nSASL LOGIN\r\n.\r\n"}};
  const std::vector<Pkt> caps = {{S2C, kImapGreeting}};
  std::vector<Case> cases;
  for (const uint32_t kept : {1u, 20u}) {
    const std::string k = ", kept to " + std::to_string(kept);
    for (const size_t line : {2u, 4u}) {
      const std::string what = line == 2 ? "the user's line" : "the password's line";
      cases.push_back({"SMTP, " + what + k, 2525, join(ehlo, swap_user(smtp_login(user, password), line, kept)), 3,
                       "", ""});
      cases.push_back({"POP, " + what + k, 9110, join(capa, swap_user(pop_login(user, password), line, kept)), 2,
                       "", ""});
      cases.push_back({"IMAP, " + what + k, 9143, join(caps, swap_user(imap_login(user, password), line, kept)), 4,
                       "", ""});
    }
    // A long line of no command, its rest a USER line of its own segment.
    cases.push_back({"POP, USER after the cut" + k, 9110,
                     join(capa, {{C2S, "NOOP " + std::string(120, 'x'), 0, 0, kept},
                                 {C2S, "USER eve\r\n"},
                                 {S2C, "-ERR Unknown command.\r\n"},
                                 {C2S, "PASS Evepw1\r\n"},
                                 {S2C, "-ERR no\r\n"},
                                 {C2S, "QUIT\r\n"},
                                 {S2C, "+OK bye\r\n"}}),
                     2, "", ""});
  }
  run_cases(cases);
}

// A client line over two segments, the first one's record cut by the
// snapshot length, with an untagged IMAP line between them that
// acknowledges the client's bytes up to the second: the server sent it
// unasked, so it does not tell that the client's line had ended, and the
// second segment begins no line (its rest is no LOGIN). A tagged answer
// there still answers a whole command the capture cut.
TEST(LineReader, AnUntaggedLineDoesNotEndACutClientLine) {
  std::vector<Case> cases;
  for (const uint16_t port : {143, 9143})
    for (const uint32_t kept : {1u, 5u}) {
      const std::string k = ", kept to " + std::to_string(kept);
      cases.push_back({"an untagged line between" + k, port,
                       {{S2C, kImapGreeting},
                        {C2S, "a1 NOOP ", 0, 0, kept},
                        {S2C, "* 1 EXISTS\r\n"},
                        {C2S, "a2 LOGIN eve Evepw1\r\n"},
                        {S2C, "a1 BAD Error in IMAP command\r\n"},
                        {C2S, "a3 LOGOUT\r\n"},
                        {S2C, "* BYE\r\na3 OK bye\r\n"}},
                       4, "", ""});
      cases.push_back({"a tagged answer between" + k, port,
                       {{S2C, kImapGreeting},
                        {C2S, "a1 NOOP\r\n", 0, 0, kept},
                        {S2C, "a1 OK NOOP completed\r\n"},
                        {C2S, "a2 LOGIN eve Evepw1\r\n"},
                        {S2C, "a2 OK Logged in\r\n"}},
                       4, "eve", "Evepw1"});
    }
  run_cases(cases);
}

// IMAP's greeting in four segments (a path of MTU 90), one of them but the
// first lost or any of them repeated with other bytes: the greeting counts
// by the first bytes seen in order, so with the client's LOGIN it names
// IMAP before the login's answer (a long session meets the packet limit
// first; here the capture ends before it).
TEST(LineReader, AGreetingInSegmentsCountsByItsFirstBytes) {
  const size_t size = (kImapGreeting.size() + 3) / 4;
  std::vector<Pkt> pieces;
  for (size_t at = 0; at < kImapGreeting.size(); at += size) pieces.push_back({S2C, kImapGreeting.substr(at, size)});
  ASSERT_EQ(pieces.size(), 4u);
  const std::vector<Pkt> login = {{C2S, "a1 LOGIN imapuser Imappw1\r\n"}};
  std::vector<Case> cases;
  for (const uint16_t port : {143, 9143}) {
    cases.push_back({"whole", port, join(pieces, login), 4, "imapuser", "Imappw1"});
    for (size_t j = 0; j < pieces.size(); j++) {
      std::vector<Pkt> again = pieces;
      std::string other = pieces[j].data;
      for (char &ch : other) ch = static_cast<char>(isalpha(static_cast<unsigned char>(ch)) ? ch ^ 0x20 : ch);
      again.insert(again.begin() + static_cast<long>(j) + 1,
                   {S2C, other, 0, static_cast<uint32_t>(pieces[j].data.size())});
      cases.push_back({"segment " + std::to_string(j) + " again with other bytes", port, join(again, login), 4,
                       "imapuser", "Imappw1"});
      if (!j) continue;
      std::vector<Pkt> lost = pieces;
      lost[j].missed = true;
      cases.push_back({"segment " + std::to_string(j) + " lost", port, join(lost, login), 4, "imapuser", "Imappw1"});
    }
  }
  run_cases(cases);
}

// An IMAP LOGIN literal in a record the snapshot length cut: its count runs
// over the bytes cut, so the client's next segment is never its bytes.
TEST(LineReader, ALiteralCutShortIsNoUser) {
  std::vector<Case> cases;
  for (const uint16_t port : {143, 9143})
    for (uint32_t kept = 1; kept < 12; kept++)
      cases.push_back({"the user's literal kept to " + std::to_string(kept), port,
                       {{S2C, kImapGreeting},
                        {C2S, "a1 LOGIN {8}\r\n"},
                        {S2C, "+ OK\r\n"},
                        {C2S, "refusr12 {9}\r\n", 0, 0, kept},
                        {S2C, "+ OK\r\n"},
                        {C2S, "Refpw0012\r\n"},
                        {S2C, "a1 OK Logged in\r\n"},
                        {C2S, "a2 LOGOUT\r\n"},
                        {S2C, "* BYE\r\na2 OK bye\r\n"}},
                       4, "", ""});
  run_cases(cases);
}

// A record whose IPv4 total length claims more bytes than it holds, the
// record whole: nothing was cut, and the login after it stands.
TEST(LineReader, TheIpHeaderCutsNothing) {
  std::vector<Case> cases;
  for (const uint32_t claimed : {20u, 1000u})
    for (const uint16_t port : {110, 9110})
      cases.push_back({"CAPA claiming " + std::to_string(claimed) + " more bytes", port,
                       {{S2C, kPopGreeting},
                        {C2S, "CAPA\r\n", 0, 0, kAll, claimed},
                        {S2C, "+OK\r\nUSER\r\n.\r\n"},
                        {C2S, "USER popuser\r\n"},
                        {S2C, "+OK\r\n"},
                        {C2S, "PASS Poppw1\r\n"},
                        {S2C, "+OK Logged in.\r\n"}},
                       2, "popuser", "Poppw1"});
  run_cases(cases);
}

// The greeting's first bytes captured, its rest lost or cut off by the
// snapshot length: the client's whole command tells that the server's next
// bytes answer it, so the login after the greeting gives its verdict and
// user.
TEST(LineReader, AGreetingsLostRestCostsNothingAfterIt) {
  std::vector<Case> cases;
  auto greeting_kept = [](const std::string &greeting, uint32_t n, bool cut) {
    if (cut) return std::vector<Pkt>{{S2C, greeting, 0, 0, n}};
    return std::vector<Pkt>{{S2C, greeting.substr(0, n)}, {S2C, greeting.substr(n), 0, 0, kAll, 0, true}};
  };
  const std::string plain = "a1 AUTHENTICATE PLAIN " + b64(std::string("\0imapuser\0Imappw1", 17)) + "\r\n";
  for (const bool cut : {false, true})
    for (const uint32_t n : {1u, 4u, 5u, 19u}) {
      const std::string what = (cut ? ", the greeting cut to " : ", the greeting's rest lost after ") +
                               std::to_string(n) + " bytes";
      for (const uint16_t port : {143, 9143}) {
        cases.push_back({"IMAP LOGIN" + what, port,
                         join(greeting_kept(kImapGreeting, n, cut),
                              {{C2S, "a1 LOGIN imapuser Imappw1\r\n"},
                               {S2C, "a1 OK [CAPABILITY IMAP4rev1] Logged in\r\n"}}),
                         4, "imapuser", "Imappw1"});
        cases.push_back({"IMAP AUTHENTICATE PLAIN" + what, port,
                         join(greeting_kept(kImapGreeting, n, cut), {{C2S, plain}, {S2C, "a1 OK Logged in\r\n"}}), 4,
                         "imapuser", "Imappw1"});
      }
      for (const uint16_t port : {110, 9110})
        cases.push_back({"POP AUTH LOGIN after CAPA" + what, port,
                         join(join(greeting_kept(kPopGreeting, n, cut),
                                   {{C2S, "CAPA\r\n"}, {S2C, "+OK\r\nUSER\r\nSASL PLAIN LOGIN\r\n.\r\n"}}),
                              pop_login("popuser", "Poppw1")),
                         2, "popuser", "Poppw1"});
      for (const uint16_t port : {21, 2121})
        cases.push_back({"FTP" + what, port,
                         join(greeting_kept("220 (vsFTPd 3.0.5)\r\n", n, cut),
                              {{C2S, "USER ftpuser\r\n"}, {S2C, "331 Please specify the password.\r\n"},
                               {C2S, "PASS Ftppw1\r\n"}, {S2C, "230 Login successful.\r\n"}}),
                         1, "ftpuser", "Ftppw1"});
    }
  for (const uint16_t port : {21, 2121})
    cases.push_back({"FTP, the greeting cut to nothing", port,
                     {{S2C, "220 (vsFTPd 3.0.5)\r\n", 0, 0, 0},
                      {C2S, "USER ftpuser\r\n"},
                      {S2C, "331 Please specify the password.\r\n"},
                      {C2S, "PASS Ftppw1\r\n"},
                      {S2C, "230 Login successful.\r\n"}},
                     1, "ftpuser", "Ftppw1"});
  run_cases(cases);
}

// IRC's lines cut by the segmentation are read whole: the session is IRC,
// never FTP for its PASS line, and its password is no one's.
TEST(LineReader, IrcWithItsPassLineCut) {
  const std::string pass = "PASS Ircpw1234\r\n";
  WebModule mod({{"http", "metadata.req.password", "1"}});
  for (size_t k = 1; k < pass.size(); k++) {
    SCOPED_TRACE(k);
    Flow flow;
    run_flow(mod.m, flow, Endpoints{6, 40000, 6667},
             {{C2S, pass.substr(0, k)},
              {C2S, pass.substr(k)},
              {C2S, "NICK ircnick\r\n"},
              {C2S, "USER ircuser 0 * :Real Name\r\n"},
              {C2S, "JOIN #lab\r\n"},
              {S2C, ":irc.lab 001 ircnick :Welcome\r\n"},
              {S2C, ":irc.lab NOTICE ircnick :hello\r\n"}});
    EXPECT_EQ(flow.f->app_protocol, lumo_voice::P_IRC);
    EXPECT_NE(risk_text(flow.f).find("Found IRC username (ircuser)"), std::string::npos) << risk_text(flow.f);
    EXPECT_STREQ(flow.f->credentials.password, "");
  }
}

// An IRC session with one break in its first lines: IRC, by its server's
// welcome when the break cost a client line, and never FTP for its PASS
// and USER lines, nor a POP or FTP user from them; the user is IRC's whole
// one or none.
TEST(LineReader, IrcWithABreakInItsFirstLines) {
  const Pkt pass = {C2S, "PASS Ircpw1234\r\n"}, nick = {C2S, "NICK ircnick\r\n"},
            user = {C2S, "USER ircuser 0 * :Real Name\r\n"};
  const std::vector<Pkt> rest = {{S2C, ":irc.lab.test 001 ircnick :Welcome\r\n:irc.lab.test 002 ircnick :Host\r\n"},
                                 {C2S, "JOIN #lab\r\n"},
                                 {S2C, ":ircnick!~ircuser@127.0.0.1 JOIN :#lab\r\n"}};
  auto first_piece_lost = [](const Pkt &p) {
    return std::vector<Pkt>{{C2S, p.data.substr(0, 5), 0, 0, kAll, 0, true}, {C2S, p.data.substr(5)}};
  };
  auto again_changed = [](const Pkt &p, size_t at) {
    std::string other = p.data;
    other[at] = other[at] == '\n' ? '\x0b' : static_cast<char>(other[at] ^ 0x20);
    return std::vector<Pkt>{p, {C2S, other, 0, static_cast<uint32_t>(p.data.size())}};
  };
  struct Row {
    std::string name;
    std::vector<Pkt> lines;
    bool user;
  };
  const std::vector<Row> rows = {
      {"whole", {pass, nick, user}, true},
      {"NICK's first piece lost", join(join({pass}, first_piece_lost(nick)), {user}), true},
      {"USER's first piece lost", join({pass, nick}, first_piece_lost(user)), false},
      {"USER's record cut", {pass, nick, {C2S, user.data, 0, 0, 9}}, false},
      {"NICK's record cut", {pass, {C2S, nick.data, 0, 0, 9}, user}, false},
      {"PASS again, one letter changed", join(again_changed(pass, 7), {nick, user}), true},
      {"PASS again, its line end changed", join(again_changed(pass, 15), {nick, user}), true},
      {"NICK again, its line end changed", join({pass}, join(again_changed(nick, 13), {user})), false},
      {"a piece of NICK again with other bytes", {pass, {C2S, "NICK ir"}, {C2S, "nick ir", 0, 7}, {C2S, "cnick\r\n"},
       user}, true},
  };
  WebModule mod({{"http", "metadata.req.password", "1"}});
  for (const uint16_t port : {6667, 16667})
    for (const Row &r : rows)
      run_tcp_row(mod.m, r.name + ", port " + std::to_string(port), port, join(r.lines, rest), lumo_voice::P_IRC,
                  [&](const lumo_flow_struct *f) {
                    // No user message but IRC's, and that one only when
                    // the USER line was read whole.
                    std::string risks = risk_text(f);
                    const std::string irc = "Found IRC username (ircuser)";
                    const size_t at = risks.find(irc);
                    EXPECT_EQ(at != std::string::npos, r.user) << risks;
                    if (at != std::string::npos) risks.erase(at, irc.size());
                    EXPECT_EQ(risks.find("sername ("), std::string::npos) << risks;
                    EXPECT_STREQ(f->credentials.password, "");
                  });
}

// POP3 and SMTP AUTH LOGIN right after a greeting the capture cut short or
// lost the rest of: the login's own lines, seen whole, give the verdict,
// the user and the password, step by step and with the user in the command.
TEST(LineReader, AuthLoginRightAfterABrokenGreeting) {
  auto greeting_kept = [](const std::string &greeting, uint32_t n, bool cut) {
    if (cut) return std::vector<Pkt>{{S2C, greeting, 0, 0, n}};
    return std::vector<Pkt>{{S2C, greeting.substr(0, n)}, {S2C, greeting.substr(n), 0, 0, kAll, 0, true}};
  };
  const std::vector<Pkt> pop_initial = {{C2S, "AUTH LOGIN " + b64("popuser") + "\r\n"},
                                        {S2C, "+ UGFzc3dvcmQ6\r\n"},
                                        {C2S, b64("Poppw1") + "\r\n"},
                                        {S2C, "+OK Logged in.\r\n"}};
  const std::vector<Pkt> smtp_initial = {{C2S, "AUTH LOGIN " + b64("smtpuser") + "\r\n"},
                                         {S2C, "334 UGFzc3dvcmQ6\r\n"},
                                         {C2S, b64("Smtppw1") + "\r\n"},
                                         {S2C, "235 2.7.0 ok\r\n"}};
  std::vector<Case> cases;
  for (const bool cut : {false, true})
    for (const uint32_t n : {0u, 1u, 4u, 19u}) {
      if (!cut && n == 0) continue;
      const std::string what = (cut ? ", the greeting cut to " : ", the greeting's rest lost after ") +
                               std::to_string(n) + " bytes";
      const uint32_t pop_n = std::min<uint32_t>(n, static_cast<uint32_t>(kPopGreeting.size() - 1));
      for (const uint16_t port : {110, 9110}) {
        cases.push_back({"POP" + what, port, join(greeting_kept(kPopGreeting, pop_n, cut), pop_login("popuser", "Poppw1")),
                         2, "popuser", "Poppw1"});
        cases.push_back({"POP, the user in the command" + what, port,
                         join(greeting_kept(kPopGreeting, pop_n, cut), pop_initial), 2, "popuser", "Poppw1"});
      }
      for (const uint16_t port : {25, 2525}) {
        cases.push_back({"SMTP" + what, port,
                         join(greeting_kept(kSmtpGreeting, n, cut), smtp_login("smtpuser", "Smtppw1")), 3, "smtpuser",
                         "Smtppw1"});
        cases.push_back({"SMTP, the user in the command" + what, port,
                         join(greeting_kept(kSmtpGreeting, n, cut), smtp_initial), 3, "smtpuser", "Smtppw1"});
      }
    }
  // Only the final line feed missing.
  for (const uint16_t port : {110, 9110})
    cases.push_back({"POP, the greeting's line feed cut", port,
                     join(greeting_kept(kPopGreeting, static_cast<uint32_t>(kPopGreeting.size() - 1), true),
                          pop_login("popuser", "Poppw1")),
                     2, "popuser", "Poppw1"});
  run_cases(cases);
}

// The same rule where the login's own lines break: the verdict stays, the
// login's user and password are both unknown, never one without the other.
TEST(LineReader, ABreakInTheLoginLeavesBothUnknown) {
  const std::vector<Pkt> greeting = {{S2C, "220 (vsFTPd 3.0.5)\r\n"}};
  std::vector<Case> cases;
  for (const uint16_t port : {21, 2121}) {
    cases.push_back({"FTP, the 331 reply's first bytes lost", port,
                     join(greeting, {{C2S, "USER ftpuser\r\n"},
                                     {S2C, "331 Please ", 0, 0, kAll, 0, true},
                                     {S2C, "specify the password.\r\n"},
                                     {C2S, "PASS Ftppw1\r\n"},
                                     {S2C, "230 Login successful.\r\n"}}),
                     1, "", ""});
    cases.push_back({"FTP, the USER line's first piece lost", port,
                     join(greeting, {{C2S, "USER ftp", 0, 0, kAll, 0, true},
                                     {C2S, "user\r\n"},
                                     {S2C, "331 Please specify the password.\r\n"},
                                     {C2S, "PASS Ftppw1\r\n"},
                                     {S2C, "230 Login successful.\r\n"}}),
                     1, "", ""});
    cases.push_back({"FTP, the 331 reply lost", port,
                     join(greeting, {{C2S, "USER ftpuser\r\n"},
                                     {S2C, "331 Please specify the password.\r\n", 0, 0, kAll, 0, true},
                                     {C2S, "PASS Ftppw1\r\n"},
                                     {S2C, "230 Login successful.\r\n"}}),
                     1, "", ""});
    cases.push_back({"FTP, the USER line's record cut", port,
                     join(greeting, {{C2S, "USER ftpuser\r\n", 0, 0, 8},
                                     {S2C, "331 Please specify the password.\r\n"},
                                     {C2S, "PASS Ftppw1\r\n"},
                                     {S2C, "230 Login successful.\r\n"}}),
                     1, "", ""});
  }
  const std::vector<Pkt> pop_rest = {{S2C, "+OK\r\n"}, {C2S, "PASS Poppw1\r\n"}, {S2C, "+OK Logged in.\r\n"},
                                     {C2S, "QUIT\r\n"}, {S2C, "+OK bye\r\n"}};
  for (const uint16_t port : {110, 9110}) {
    cases.push_back({"POP, the USER line's record cut", port,
                     join({{S2C, kPopGreeting}, {C2S, "USER popuser\r\n", 0, 0, 8}}, pop_rest), 2, "", ""});
    cases.push_back({"POP, the USER line's first piece lost", port,
                     join({{S2C, kPopGreeting}, {C2S, "USER pop", 0, 0, kAll, 0, true}, {C2S, "user\r\n"}}, pop_rest),
                     2, "", ""});
  }
  run_cases(cases);
}

// A server record the capture cut short costs its own last line, not the
// login: the reply it began still answers the command, so the next one is
// read.
TEST(LineReader, AReplyCutShortStillAnswers) {
  std::vector<Case> cases;
  for (const uint16_t port : {21, 2121})
    for (const uint32_t kept : {0u, 3u, 10u})
      cases.push_back({"FTP, the 331 reply's record cut to " + std::to_string(kept), port,
                       {{S2C, "220 (vsFTPd 3.0.5)\r\n"},
                        {C2S, "USER ftpuser\r\n"},
                        {S2C, "331 Please specify the password.\r\n", 0, 0, kept},
                        {C2S, "PASS Ftppw1\r\n"},
                        {S2C, "230 Login successful.\r\n"}},
                       1, "ftpuser", "Ftppw1"});
  run_cases(cases);
}

// HTTP Basic's token is read only from a whole line: a request the
// capture cut inside the token gives no piece of the password, one the
// segmentation cut there gives the whole line, read across the segments.
TEST(LineReader, HttpBasicOnlyFromAWholeLine) {
  const std::string head = "GET /private HTTP/1.1\r\nHost: lab.example\r\nAuthorization: Basic ";
  const std::string token = b64("httpuser:Httppw123456");
  WebModule mod({{"http", "metadata.req.password", "1"}, {"http", "metadata.req.username", "1"}});
  for (const bool cut : {false, true})
    for (size_t k = 1; k < token.size(); k++) {
      SCOPED_TRACE(std::string(cut ? "the capture" : "the segmentation") + " cut the token at " + std::to_string(k));
      const std::string request = head + token + "\r\nAccept: */*\r\n\r\n";
      const size_t at = head.size() + k;
      std::vector<Pkt> packets;
      if (cut)
        packets = {{C2S, request, 0, 0, static_cast<uint32_t>(at)}};
      else
        packets = {{C2S, request.substr(0, at)}, {C2S, request.substr(at)}};
      packets.push_back({S2C, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n"});
      Flow flow;
      run_flow(mod.m, flow, Endpoints{6, 40000, 80}, packets);
      if (cut)
        EXPECT_EQ(flow.f->http.password, nullptr) << flow.f->http.password;
      else
        EXPECT_STREQ(flow.f->http.password, "Httppw123456");
    }
  Flow whole;
  run_flow(mod.m, whole, Endpoints{6, 40000, 80}, {{C2S, head + token + "\r\n\r\n"}});
  ASSERT_NE(whole.f->http.password, nullptr);
  EXPECT_STREQ(whole.f->http.password, "Httppw123456");
}

}  // namespace
