// SSH dissector: banners, obsolete software and ciphers, and the HASSH of both
// KEXINIT messages, each side taken from the flow's own client.
#include <functional>

#include "flow_runner.h"

using namespace lumo_test;

namespace {

// A KEXINIT message of the ten name-lists (kex, host key, ciphers c2s/s2c,
// MACs c2s/s2c, compression c2s/s2c, languages c2s/s2c).
std::string kexinit(const std::vector<std::string> &lists) {
  // The payload is message code 0x14, a 16-byte cookie of 0x07, each name-list as a 32-bit
  // big-endian length then its text, and five zero bytes for the first-packet-follows flag and the
  // reserved word.
  std::string body(1, '\x14');
  body += std::string(16, '\x07');
  for (const std::string &l : lists) {
    uint32_t n = static_cast<uint32_t>(l.size());
    body += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    body += l;
  }
  body += std::string(5, '\0');
  const uint8_t padding = 4;
  // The packet length counts the padding-length byte, the payload and the padding, but not itself;
  // no MAC follows.
  uint32_t len = static_cast<uint32_t>(body.size() + 1 + padding);
  std::string out = {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                     static_cast<char>(len), static_cast<char>(padding)};
  return out + body + std::string(padding, '\0');
}

// The client offers arcfour256 among its ciphers, which the first row expects in the risk text;
// the empty language lists still get their zero lengths.
const std::string kClientKex = kexinit({"curve25519-sha256,diffie-hellman-group14-sha256", "ssh-ed25519,rsa-sha2-256",
                                        "aes128-ctr,arcfour256", "aes128-ctr", "hmac-sha2-256", "hmac-sha2-256",
                                        "none,zlib@openssh.com", "none", "", ""});
const std::string kServerKex =
    kexinit({"curve25519-sha256", "rsa-sha2-256", "aes128-ctr", "aes256-gcm@openssh.com,aes128-ctr", "hmac-sha2-512",
             "hmac-sha2-256,hmac-sha1", "none", "none", "", ""});
// md5 of the side's "kex;cipher;mac;compression" text, computed apart.
const char kClientHassh[] = "C5E81DFA9089458C702BD6EA79052FE6";
const char kServerHassh[] = "24F9ABF083354316E79EADF05891283D";
// This is the value the malformed-lists row expects for a side whose KEXINIT arrives whole but
// yields no lists.
const char kEmptyHassh[] = "D41D8CD98F00B204E9800998ECF8427E";

struct Row {
  const char *name;
  Endpoints ends;
  std::vector<Pkt> packets;
  // ssh picks the expected app protocol: 92 when set, 0 otherwise.
  bool ssh;
  std::string risks;  // of the SSH risks 18 and 19
  // check is optional; rows with nullptr skip it.
  std::function<void(const lumo_flow_struct *)> check;
};

TEST(Ssh, Table) {
  // The fields are the L4 protocol, the client port and the server port, as in tcp_ports.
  const Endpoints normal{6, 40000, 22};
  // The client's port below the server's: the packet direction bit is 1 for
  // the client, so only the flow's own client tells the sides apart.
  const Endpoints low_client{6, 1234, 2222};
  const std::vector<Row> rows = {
      {"banners and both KEXINIT",
       normal,
       {{S2C, "SSH-2.0-OpenSSH_10.0\r\n"}, {C2S, "SSH-2.0-OpenSSH_9.6p1 Debian-3\r\n"}, {C2S, kClientKex},
        {S2C, kServerKex}},
       true,
       "18",
       [](const lumo_flow_struct *f) {
         // Banners are stored without their CR LF, and each side keeps its own.
         EXPECT_STREQ(f->ssh.client_signature, "SSH-2.0-OpenSSH_9.6p1 Debian-3");
         EXPECT_STREQ(f->ssh.server_signature, "SSH-2.0-OpenSSH_10.0");
         EXPECT_STREQ(f->ssh.hassh_client, kClientHassh);
         EXPECT_STREQ(f->ssh.hassh_server, kServerHassh);
         EXPECT_NE(risk_text(f).find("Found cipher arcfour256"), std::string::npos) << risk_text(f);
         EXPECT_EQ(f->extra_dissection, nullptr);
       }},
      {"client on the lower port keeps its side",
       low_client,
       {{S2C, "SSH-2.0-dropbear_2019.78\r\n"}, {C2S, "SSH-2.0-OpenSSH_10.0\r\n"}, {S2C, kServerKex},
        {C2S, kClientKex}},
       true,
       "18,19",
       [](const lumo_flow_struct *f) {
         // The client banner and both hashes stay with the flow's own client, even though its
         // packets come from the lower port.
         EXPECT_STREQ(f->ssh.client_signature, "SSH-2.0-OpenSSH_10.0");
         EXPECT_STREQ(f->ssh.hassh_client, kClientHassh);
         EXPECT_STREQ(f->ssh.hassh_server, kServerHassh);
       }},
      {"banner over 47 bytes is cut",
       normal,
       {{C2S, "SSH-2.0-" + std::string(60, 'x') + "\r\n"}},
       true,
       "",
       [](const lumo_flow_struct *f) { EXPECT_EQ(std::string(f->ssh.client_signature), "SSH-2.0-" + std::string(39, 'x')); }},
      {"banner ends at its line end",
       normal,
       {{S2C, "SSH-2.0-Other_1.0\r\nSSH-2.0-X\r\n"}},
       true,
       "",
       [](const lumo_flow_struct *f) { EXPECT_STREQ(f->ssh.server_signature, "SSH-2.0-Other_1.0"); }},
      {"paramiko below 2.4.0", normal, {{C2S, "SSH-2.0-paramiko_2.3.9\r\n"}}, true, "18", nullptr},
      {"dropbear of 2020", normal, {{S2C, "SSH-2.0-dropbear_2020.81\r\n"}}, true, "", nullptr},
      {"whole KEXINIT with malformed lists hashes nothing",
       normal,
       {{C2S, "SSH-2.0-OpenSSH_10.0\r\n"},
        {S2C, "SSH-2.0-OpenSSH_10.0\r\n"},
        {C2S, std::string("\0\0\0\x18\x04\x14", 6) + std::string(16, 'c') + std::string("\x7f\xff\xff\xff", 4) + "xx"}},
       true,
       "",
       [](const lumo_flow_struct *f) {
         // The list length runs far past the packet's end, so the client hash becomes kEmptyHassh;
         // the server sent no KEXINIT and keeps an empty string.
         EXPECT_STREQ(f->ssh.hassh_client, kEmptyHassh);
         EXPECT_STREQ(f->ssh.hassh_server, "");
       }},
      {"no banner first", normal, {{C2S, "HELLO THERE\r\n"}}, false, "", nullptr},
      // As on a real link: both messages cut into segments that interleave,
      // one of them shorter than a message header, the last one carrying
      // the start of the next message.
      {"KEXINIT over several segments",
       normal,
       {{S2C, "SSH-2.0-OpenSSH_10.0\r\n"},
        {C2S, "SSH-2.0-OpenSSH_10.0\r\n"},
        {C2S, kClientKex.substr(0, 40)},
        {S2C, kServerKex.substr(0, 10)},
        {C2S, kClientKex.substr(40, 3)},
        {S2C, kServerKex.substr(10) + std::string("\0\0\0\x2c\x06\x1e", 6)},
        {C2S, kClientKex.substr(43)}},
       true,
       "18",
       [](const lumo_flow_struct *f) {
         // The 3-byte segment is shorter than the 5-byte packet header, and the server's last
         // segment carries six bytes of a following message. Both hashes still match, and both
         // kexinit buffers end as null.
         EXPECT_STREQ(f->ssh.hassh_client, kClientHassh);
         EXPECT_STREQ(f->ssh.hassh_server, kServerHassh);
         EXPECT_EQ(f->ssh.kexinit[0], nullptr);
         EXPECT_EQ(f->ssh.kexinit[1], nullptr);
         EXPECT_EQ(f->extra_dissection, nullptr);
       }},
      {"KEXINIT still incomplete when the budget ends",
       normal,
       [] {
         // Ten empty server packets use up the budget while the client KEXINIT is still partial.
         // Its tail arrives too late, so no hash is made and both the buffer and extra dissection
         // end as null.
         std::vector<Pkt> v = {{S2C, "SSH-2.0-OpenSSH_10.0\r\n"},
                               {C2S, "SSH-2.0-OpenSSH_10.0\r\n"},
                               {C2S, kClientKex.substr(0, 40)}};
         for (int i = 0; i < 10; i++) v.push_back({S2C, ""});
         v.push_back({C2S, kClientKex.substr(40)});
         return v;
       }(),
       true,
       "",
       [](const lumo_flow_struct *f) {
         EXPECT_STREQ(f->ssh.hassh_client, "");
         EXPECT_EQ(f->ssh.kexinit[0], nullptr);
         EXPECT_EQ(f->extra_dissection, nullptr);
       }},
  };
  WebModule mod;
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    Flow flow;
    run_flow(mod.m, flow, r.ends, r.packets);
    EXPECT_EQ(flow.f->app_protocol, r.ssh ? 92 : 0);
    if (r.ssh) {
      EXPECT_EQ(flow.f->confidence, LUMO_CONFIDENCE_DPI);
    }
    std::string ssh_risks;
    // Only ids 18 and 19 are collected, comma-joined in that order, to compare with the row's
    // risks.
    for (uint32_t id : {18u, 19u})
      if (lumo_flow_risk_is_set(flow.f, id)) ssh_risks += (ssh_risks.empty() ? "" : ",") + std::to_string(id);
    EXPECT_EQ(ssh_risks, r.risks);
    if (r.check) r.check(flow.f);
  }
}

// A segment of a KEXINIT lost: the one after the gap, with the start of the
// next message, does not take its place; that side's HASSH stays empty.
TEST(Ssh, KexinitSegmentLost) {
  WebModule mod;
  Flow flow;
  const Endpoints e{6, 40000, 22};
  uint64_t t = 1700000000000ull;
  // Each direction has its own sequence number, indexed by Dir, and t advances 10 per packet.
  uint32_t seq[2] = {1000, 50000};
  auto send = [&](Dir d, uint8_t flags, const std::string &data, bool lost = false) {
    const bool c = d == C2S;
    // A lost segment is not fed, but it still advances its side's sequence number, so the next
    // segment arrives after a gap.
    if (!lost) flow.feed(mod.m, wrap(e, d, tcp(c ? 40000 : 22, c ? 22 : 40000, flags, seq[d], data)), t += 10);
    // A SYN consumes one sequence number; other segments advance by their data length.
    seq[d] += flags & 0x02 ? 1 : static_cast<uint32_t>(data.size());
  };
  // The SYN, SYN-ACK and ACK of the handshake come before any data.
  send(C2S, 0x02, "");
  send(S2C, 0x12, "");
  send(C2S, 0x10, "");
  send(S2C, 0x18, "SSH-2.0-OpenSSH_10.0\r\n");
  send(C2S, 0x18, "SSH-2.0-OpenSSH_10.0\r\n");
  send(C2S, 0x18, kClientKex.substr(0, 40));
  // Bytes 40 to 59 of the client KEXINIT are lost.
  send(C2S, 0x18, kClientKex.substr(40, 20), true);
  // This segment carries the rest of the message, the start of another and filler. The client hash
  // must stay empty, while the server's complete KEXINIT still hashes.
  send(C2S, 0x18, kClientKex.substr(60) + std::string("\0\0\0\x2c\x06\x1e", 6) + std::string(34, 'x'));
  send(S2C, 0x18, kServerKex);
  EXPECT_STREQ(flow.f->ssh.hassh_client, "");
  EXPECT_STREQ(flow.f->ssh.hassh_server, kServerHassh);
}

TEST(Ssh, KnobsOffParseNoKexinit) {
  // With metadata.hassh_fingerprint at 0, hassh_client stays empty, and extra dissection is still
  // set after all four packets.
  WebModule mod({{"ssh", "metadata.hassh_fingerprint", "0"}});
  Flow flow;
  run_flow(mod.m, flow, Endpoints{6, 40000, 22},
           {{C2S, "SSH-2.0-OpenSSH_10.0\r\n"}, {S2C, "SSH-2.0-OpenSSH_10.0\r\n"}, {C2S, kClientKex}, {S2C, kServerKex}});
  EXPECT_STREQ(flow.f->ssh.hassh_client, "");
  EXPECT_NE(flow.f->extra_dissection, nullptr);
}

TEST(Ssh, AlgorithmsKeptOnRequest) {
  // With metadata.ssh_data on, each stored algorithm is the first client entry that the server
  // also lists. For MAC s2c, the client's hmac-sha2-256 appears in the server's
  // "hmac-sha2-256,hmac-sha1". For MAC c2s the server offers only hmac-sha2-512, so mac_c2s stays
  // null. cipher_s2c gets aes128-ctr from the server's two.
  WebModule mod({{"ssh", "metadata.ssh_data", "1"}});
  Flow flow;
  run_flow(mod.m, flow, Endpoints{6, 40000, 22},
           {{C2S, "SSH-2.0-OpenSSH_10.0\r\n"}, {S2C, "SSH-2.0-OpenSSH_10.0\r\n"}, {C2S, kClientKex}, {S2C, kServerKex}});
  const lumo_ssh_flow_state &s = flow.f->ssh;
  EXPECT_STREQ(s.kex_alg, "curve25519-sha256");
  EXPECT_STREQ(s.hostkey_alg, "rsa-sha2-256");
  EXPECT_STREQ(s.cipher_c2s, "aes128-ctr");
  EXPECT_STREQ(s.cipher_s2c, "aes128-ctr");
  EXPECT_STREQ(s.mac_s2c, "hmac-sha2-256");
  EXPECT_EQ(s.mac_c2s, nullptr) << "no MAC in common";
  EXPECT_STREQ(s.hassh_client, kClientHassh);
}

}  // namespace

namespace {

// The flow record's "ssh" block and the fingerprint items, as JSON.
TEST(Ssh, RecordBlockAndFingerprints) {
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, Endpoints{6, 40000, 22},
           {{C2S, "SSH-2.0-OpenSSH_10.0\r\n"}, {S2C, "SSH-2.0-OpenSSH_9.6\r\n"}, {C2S, kClientKex}, {S2C, kServerKex}});
  lumo_serializer s;
  ASSERT_EQ(lumo_init_serializer(&s, LUMO_FORMAT_JSON), 0);
  // Writes the metadata, then the fingerprints (which report 1), then the record end. The ssh
  // block lists signatures before hashes, while the fingerprint item puts hassh_client before
  // client_signature.
  lumo_serialize_flow_metadata(mod.m, flow.f, &s, lumo_build_proto_result(mod.m, flow.f));
  EXPECT_EQ(lumo_serialize_fingerprints(mod.m, flow.f, &s), 1);
  lumo_serialize_end_of_record(&s);
  uint32_t len = 0;
  const char *buffer = lumo_serializer_get_buffer(&s, &len);
  const std::string json(buffer, len);
  lumo_term_serializer(&s);
  EXPECT_NE(json.find(std::string("\"ssh\": {\"client_signature\":\"SSH-2.0-OpenSSH_10.0\",\"server_signature\":"
                                  "\"SSH-2.0-OpenSSH_9.6\",\"hassh_client\":\"") +
                      kClientHassh + "\",\"hassh_server\":\"" + kServerHassh + "\"}"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(std::string("\"hassh_client\":\"") + kClientHassh + "\",\"client_signature\""), std::string::npos)
      << json;
}

}  // namespace
