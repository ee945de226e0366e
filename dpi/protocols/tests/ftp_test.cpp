// FTP control and data dissectors: the command/reply exchange with its
// credentials and AUTH TLS hand-over, and data connections by their first
// bytes.
#include <functional>

#include "flow_runner.h"

using namespace lumo_test;

namespace {

// One table row: name goes to SCOPED_TRACE, port is the server side of the TCP flow, app is the
// protocol id the flow must end as, and check may be left empty.
struct Row {
  const char *name;
  uint16_t port;
  std::vector<Pkt> packets;
  uint16_t app;
  std::function<void(const lumo_flow_struct *)> check;
};

// All rows share one module built with the knobs, but each row runs in its own fresh Flow, so
// packets of one row never reach another row's flow.
void run_rows(const std::vector<Row> &rows, std::initializer_list<Knob> knobs = {}) {
  WebModule mod(knobs);
  for (const Row &r : rows)
    run_tcp_row(mod.m, r.name, r.port, r.packets, r.app, [&](const lumo_flow_struct *f) {
      // Rows with nothing more to check pass nullptr, which leaves the std::function empty;
      // calling an empty one throws, so it is tested first.
      if (r.check) r.check(f);
    });
}

// A complete login answered 230; the password is 36 characters, while the first row expects only
// its first 15 to be stored.
const std::vector<Pkt> kLogin = {{S2C, "220 (vsFTPd 3.0.3)\r\n"}, {C2S, "USER bob\r\n"}, {S2C, "331 Password?\r\n"},
                                 {C2S, "PASS s3cret-and-longer-than-fifteen\r\n"}, {S2C, "230 Login successful.\r\n"}};

// A row's app of 0 means the flow stays unclassified, as it does after nine client NOOPs in a row,
// and on port 25 the FTP command field is never set.
TEST(FtpControl, Table) {
  run_rows({
      {"login on port 21", 21, kLogin, 1,
       [](const lumo_flow_struct *f) {
         // USER bob is stored as the username.
         EXPECT_STREQ(f->credentials.username, "bob");
         // Only 15 characters of the password are kept: "s3cret-and-long" is the first 15 of the
         // 36 sent.
         EXPECT_STREQ(f->credentials.password, "s3cret-and-long");
         // The username risk message appears on port 21; the 2121 row below gets the same login
         // classified but without this message.
         EXPECT_NE(risk_text(f).find("Found FTP username (bob)"), std::string::npos) << risk_text(f);
       }},
      {"login elsewhere: no FTP risk message", 2121, kLogin, 1,
       [](const lumo_flow_struct *f) { EXPECT_EQ(risk_text(f).find("Found FTP username"), std::string::npos); }},
      {"AUTH TLS accepted", 21, {{C2S, "AUTH TLS\r\n"}, {S2C, "234 Proceed.\r\n"}}, 311,
       [](const lumo_flow_struct *f) { EXPECT_EQ(f->extra_dissection, lumo_tls_tcp_extra_dissection); }},
      {"error reply", 21, {{C2S, "CWD /x\r\n"}, {S2C, "550 Failed.\r\n"}}, 1,
       [](const lumo_flow_struct *f) { EXPECT_EQ(f->credentials.auth_failed, 1); }},
      {"ninth packet", 21,
       {{C2S, "NOOP\r\n"}, {C2S, "NOOP\r\n"}, {C2S, "NOOP\r\n"}, {C2S, "NOOP\r\n"}, {C2S, "NOOP\r\n"},
        {C2S, "NOOP\r\n"}, {C2S, "NOOP\r\n"}, {C2S, "NOOP\r\n"}, {C2S, "NOOP\r\n"}, {S2C, "200 ok\r\n"}},
       0, nullptr},
      {"port 25 never reaches the parser", 25, {{C2S, "USER bob\r\n"}}, 0,
       [](const lumo_flow_struct *f) { EXPECT_EQ(f->credentials.ftp_command, 0); }},
  });
}

// IRC clients send PASS and USER too: on port 21, answered by an IRC server,
// their USER names no FTP user, in the risk text or in the credentials.
TEST(FtpControl, AnIrcUserOnPort21IsNoFtpUser) {
  // The IRC server's 001 welcome, which every row sends after the client's registration lines.
  const std::string welcome = ":irc.lab.test 001 ircnick :Welcome to the Internet Relay Network ircnick\r\n";
  // A flow named IRC writes no block of these credentials.
  const auto no_ftp_user = [](const lumo_flow_struct *f) {
    // No row may produce an FTP username risk, whatever protocol it ends as.
    EXPECT_EQ(risk_text(f).find("FTP username"), std::string::npos) << risk_text(f);
    if (f->app_protocol != 65) {
      EXPECT_STREQ(f->credentials.username, "");
    }
  };
  // Only the first row, with PASS, NICK and USER each in its own segment, ends as protocol 65; the
  // other two end unclassified and still must not yield an FTP user.
  run_rows({
      {"registration, each line its own segment", 21,
       {{C2S, "PASS Ircpw1234\r\n"}, {C2S, "NICK ircnick\r\n"}, {C2S, "USER ircu 0 * :Real Name\r\n"},
        {S2C, welcome}},
       65,
       [&](const lumo_flow_struct *f) {
         no_ftp_user(f);
         // The same USER line is reported as an IRC user instead.
         EXPECT_NE(risk_text(f).find("Found IRC username (ircu)"), std::string::npos) << risk_text(f);
       }},
      {"a USER line answered by the welcome", 21,
       {{C2S, "USER ircu 0 * :Real Name\r\n"}, {S2C, welcome}, {C2S, "QUIT :bye\r\n"}}, 0,
       no_ftp_user},
      {"capabilities and SASL", 21,
       {{C2S, "CAP LS 302\r\n"}, {C2S, "NICK ircnick\r\n"}, {C2S, "USER ircu 0 * :Real Name\r\n"},
        {S2C, ":irc.lab.test CAP * LS :sasl\r\n"}, {C2S, "CAP REQ :sasl\r\n"},
        {S2C, ":irc.lab.test CAP ircnick ACK :sasl\r\n"}, {C2S, "AUTHENTICATE PLAIN\r\n"}, {S2C, "AUTHENTICATE +\r\n"},
        {C2S, "AUTHENTICATE " + b64(std::string("ircu\0ircu\0Ircpw1234", 19)) + "\r\n"},
        {S2C, ":irc.lab.test 903 ircnick :SASL authentication successful\r\n"}, {C2S, "CAP END\r\n"},
        {S2C, welcome}},
       0, no_ftp_user},
  });
}

// A refused login whose PASS line a repeat with other bytes made unknown
// costs that login only: the next one, whole and answered, gives its user.
TEST(FtpControl, AChangedRepeatInARefusedLoginCostsOnlyThatLogin) {
  // The fifth packet, "pass " with repeats 5, starts 5 bytes back and so covers exactly the "PASS
  // " already sent, with other bytes in that range; run_flow then keeps the sequence at its
  // furthest point, so "wrongpw" follows directly.
  std::vector<Pkt> packets = {{S2C, "220 (vsFTPd 3.0.3)\r\n"},
                              {C2S, "USER anonymous\r\n"},
                              {S2C, "331 Please specify the password.\r\n"},
                              {C2S, "PASS "},
                              {C2S, "pass ", 0, 5},
                              {C2S, "wrongpw\r\n"},
                              {S2C, "530 Login incorrect.\r\n"},
                              {C2S, "USER ftpu\r\n"},
                              {S2C, "331 Please specify the password.\r\n"},
                              {C2S, "PASS Ftppw123\r\n"},
                              {S2C, "230 Login successful.\r\n"}};
  // The refused login's PASS line is made unknown by the changed repeat, yet the flow still ends
  // as protocol 1.
  run_rows({{"vsftpd, PASS repeated changed before its acknowledgement", 21, packets, 1,
             [](const lumo_flow_struct *f) {
               // The second, accepted login is what the credentials hold.
               EXPECT_STREQ(f->credentials.username, "ftpu");
               EXPECT_STREQ(f->credentials.password, "Ftppw123");
               EXPECT_NE(risk_text(f).find("Found FTP username (ftpu)"), std::string::npos) << risk_text(f);
             }}});
}

// With the ftp tls_dissection knob set to 0, the accepted AUTH TLS does not end the flow as 311:
// it stays protocol 1 through the later PASS and 230.
TEST(FtpControl, AuthTlsWithoutTlsDissection) {
  run_rows({{"AUTH TLS then a password", 21,
             {{C2S, "AUTH TLS\r\n"}, {S2C, "234 Proceed.\r\n"}, {C2S, "PASS x\r\n"}, {S2C, "230 ok\r\n"}}, 1, nullptr}},
           {{"ftp", "tls_dissection", "0"}});
}

// A known file signature or a listing line classifies on any port, four bytes of the signature
// alone do not, and unknown content classifies only on port 20.
TEST(FtpData, Table) {
  // The 8-byte PNG signature followed by 300 filler bytes.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, '\x01');
  // 200 bytes that match no signature, so only the port decides for them.
  const std::string unknown(200, '\x05');
  run_rows({
      {"PNG file", 40001, {{S2C, png}}, 175, nullptr},
      {"listing", 40001, {{S2C, "drwxr-xr-x    2 0        0            6 Dec 14 03:00 pub\r\n"}}, 175, nullptr},
      {"short magic prefix only", 40001, {{S2C, std::string("\x89PNG", 4)}}, 0, nullptr},
      {"unknown file on port 20", 20, {{S2C, unknown}}, 175, nullptr},
      {"unknown file elsewhere", 40001, {{S2C, unknown}}, 0, nullptr},
  });
}

}  // namespace
