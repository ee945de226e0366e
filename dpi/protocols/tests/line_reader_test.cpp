// The line reader of the mail, FTP and IRC dissectors, and HTTP's
// Authorization line: a line is read only when every byte from its first to
// its line end was seen, in order. A repeat of the same bytes is neither new
// data nor a loss; after a loss or a cut of the capture's snapshot length
// nothing begins before the next line end, but where a side answers the
// other's whole line; a literal with a gap in it is no user; a cut comes from
// the capture record's lengths, never from the IPv4 header.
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
                  // A risk message names the user or no one.
                  const std::string risks = risk_text(f);
                  if (!c.user.empty()) {
                    EXPECT_NE(risks.find("sername (" + c.user + ")"), std::string::npos) << risks;
                  } else {
                    EXPECT_EQ(risks.find("sername ("), std::string::npos) << risks;
                  }
                });
}

const std::string kSmtpGreeting = "220 mail.lumo.test ESMTP ready\r\n";
const std::string kImapGreeting = "* OK [CAPABILITY IMAP4rev1 SASL-IR LOGIN-REFERRALS AUTH=PLAIN AUTH=LOGIN] ready\r\n";
const std::string kPopGreeting = "+OK Dovecot ready.\r\n";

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

}  // namespace
