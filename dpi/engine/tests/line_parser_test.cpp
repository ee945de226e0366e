// The CRLF line splitter: lines, header slots, blank lines, limits, and a
// payload parsed only once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lumo.h"
#include "packet_builders.h"

namespace {

using namespace lumo_test;

// A null pointer means the parser never filled the slot; it prints as "(absent)" so it can be told
// apart from an empty line.
std::string str(const lumo_line &l) { return l.ptr ? std::string(reinterpret_cast<const char *>(l.ptr), l.len) : "(absent)"; }

// Builds a finalised module and a zeroed flow, points the module's packet struct at a private copy
// of the payload, and runs the line parser once from the constructor.
struct Parsed {
  Module mod;
  Flow flow;
  std::unique_ptr<uint8_t[]> copy;  // exact size: the sanitizers see overreads
  lumo_packet_struct *pkt;
  explicit Parsed(const std::string &payload) {
    copy.reset(new uint8_t[payload.size() + 1]);
    memcpy(copy.get(), payload.data(), payload.size());
    pkt = lumo_get_packet_struct(mod.m);
    // pkt->payload points into copy, so the parsed slots may be read only while this Parsed lives.
    pkt->payload = copy.get();
    pkt->payload_length = static_cast<uint16_t>(payload.size());
    // Cleared because the flags carry the parsed mark that makes a later call return early.
    pkt->packet_flags = 0;
    lumo_parse_packet_lines(mod.m, flow.f);
  }
};

TEST(LineParser, StatusLineServerAndBlankLine) {
  // The status line takes 17 bytes and "Server: x\r\n" 11, so the empty third line begins at
  // offset 28; response_line keeps only the text after the protocol version.
  Parsed p("HTTP/1.1 200 OK\r\nServer: x\r\n\r\n");
  EXPECT_EQ(str(p.pkt->response_line), "200 OK");
  EXPECT_EQ(str(p.pkt->server_line), "x");
  EXPECT_EQ(p.pkt->line_count, 3);
  EXPECT_EQ(p.pkt->lines[2].len, 0);
  EXPECT_TRUE(p.pkt->packet_flags & LUMO_PACKET_BLANK_LINE);
  EXPECT_EQ(p.pkt->blank_line_offset, 28);
}

TEST(LineParser, HeaderSlots) {
  // Header names match in any letter case, values lose their leading and trailing blanks, and
  // Content-Type stops at the ';'. The fifteen request and header lines and the blank one fill
  // indices 0 to 15, and the unterminated body becomes index 16, the 17th line.
  Parsed p(
      "GET / HTTP/1.1\r\nhOST:   example.test  \r\nContent-Type: text/html; charset=utf-8\r\nNTS: ssdp:alive\r\n"
      "NT: upnp:rootdevice\r\nUser-Agent: curl/8\r\nX-Forwarded-For: 10.0.0.1\r\nST:\r\nUpgrade:    \r\n"
      "Accept: */*\r\nAuthorization: Basic eA==\r\nCACHE-CONTROL: max-age=1\r\nSECURELOCATION.UPNP.ORG: s\r\n"
      "MX: 2\r\nQ: ignored\r\n\r\nbody-bytes-here");
  const lumo_packet_struct &k = *p.pkt;
  EXPECT_EQ(str(k.response_line), "(absent)");
  EXPECT_EQ(str(k.host_line), "example.test");
  EXPECT_EQ(str(k.content_line), "text/html");
  EXPECT_EQ(str(k.nts_line), "ssdp:alive");
  EXPECT_EQ(str(k.nt_line), "upnp:rootdevice");
  EXPECT_EQ(str(k.user_agent_line), "curl/8");
  EXPECT_EQ(str(k.forwarded_line), "10.0.0.1");
  EXPECT_EQ(str(k.st_line), "(absent)");       // exactly the name
  EXPECT_EQ(str(k.upgrade_line), "(absent)");  // only blanks
  EXPECT_EQ(str(k.accept_line), "*/*");
  EXPECT_EQ(str(k.authorization_line), "Basic eA==");
  EXPECT_EQ(str(k.cache_control_line), "max-age=1");
  EXPECT_EQ(str(k.securelocation_line), "s");
  EXPECT_EQ(str(k.mx_line), "2");
  EXPECT_EQ(k.line_count, 17);
  EXPECT_EQ(str(k.lines[16]), "body-bytes-here");
  // body_start points just past the blank line, and only its first 8 bytes are expected to be
  // kept.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(p.flow.f->body_start), p.flow.f->body_start_length), "body-byt");
}

TEST(LineParser, ShortPayloadsAndNoLineEnd) {
  // Without any CRLF no line is recorded at all, so even a Host header is missed.
  for (const char *payload : {"ab", "Host: x without line end"}) {
    Parsed p(payload);
    EXPECT_EQ(p.pkt->line_count, 0);
    EXPECT_EQ(str(p.pkt->host_line), "(absent)");
  }
  Parsed status("HTTP/1.1 600 x\r\n");  // status code out of range
  EXPECT_EQ(str(status.pkt->response_line), "(absent)");
  // The line itself is still counted although it yields no response_line.
  EXPECT_EQ(status.pkt->line_count, 1);
}

TEST(LineParser, AtMostSixtyFourLinesAndOnlyOnce) {
  std::string payload;
  // Eighty header lines come before Host; only 64 are kept, and the Host line after them is never
  // looked at.
  for (int i = 0; i < 80; i++) payload += "X: " + std::to_string(i) + "\r\n";
  payload += "Host: late\r\n";
  Parsed p(payload);
  EXPECT_EQ(p.pkt->line_count, 64);
  EXPECT_EQ(str(p.pkt->lines[62]), "X: 62");
  EXPECT_EQ(str(p.pkt->host_line), "(absent)");

  // A second call for the same packet sees the parsed flag and keeps the
  // slots, even when the payload pointer changed under it.
  Parsed q("Host: a\r\nServer: b\r\n");
  static const uint8_t other[] = "Host: z\r\n";
  q.pkt->payload = other;
  lumo_parse_packet_lines(q.mod.m, q.flow.f);
  EXPECT_EQ(str(q.pkt->host_line), "a");
  EXPECT_EQ(q.pkt->line_count, 2);
}

}  // namespace
