// Database, cache and monitoring-agent dissectors: one table of flows, each
// checked for what its dissector decides and what it leaves in the flow.
#include "datastores_rows.h"

using namespace lumo_test;
using namespace lumo_datastores;

namespace {

// The eight header bytes are zero except two; the "reserved bytes set" row flips the last one to 1
// and expects exclusion, so this prefix must keep it 0.
std::string memcache_udp(const std::string &text) { return bytes({0, 1, 0, 0, 0, 1, 0, 0}) + text; }

// A message of the PostgreSQL start-up phase: length, code, body.
std::string pg_request(uint32_t code, const std::string &body = "") {
  // The length counts itself and the code as well as the body. An empty body gives 8, and
  // kStartup's 15-byte body gives 23. The "pg length disagrees" row writes 9 over an 8-byte
  // message and expects exclusion.
  return be32s(static_cast<uint32_t>(8 + body.size())) + be32s(code) + body;
}
// The explicit length of 15 ("user", NUL, "postgres", NUL, NUL) is needed because a literal
// constructor would stop at the first embedded NUL.
const std::string kStartup = pg_request(0x00030000, std::string("user\0postgres\0\0", 15));
// Authentication OK, then a parameter status in the same segment.
const std::string kAuthOk = "R" + be32s(8) + be32s(0) + "S" + be32s(22) + std::string("server_version\0" "15\0", 18);

// A protocol-10 greeting with the given version and plugin name.
std::string mysql_greeting(const std::string &version, const std::string &plugin, int length_fix = 0) {
  // After protocol byte 10 come the NUL-ended version, a four-byte id, eight scramble bytes and
  // NUL, flag bytes, a scramble length of 21, ten zeros, twelve more scramble bytes and NUL, then
  // the NUL-ended plugin name.
  std::string body = bytes({0x0a}) + version + zeros(1) + le32s(7) + "abcdefgh" + zeros(1) + bytes({0xff, 0xf7}) +
                     bytes({0xff}) + bytes({2, 0}) + bytes({0xff, 0xdf}) + bytes({21}) + zeros(10) +
                     "ijklmnopqrst" + zeros(1) + plugin + zeros(1);
  // length_fix moves the advertised length away from the real body size. The row that passes 1
  // expects exclusion, so the dissector compares the two.
  const size_t n = body.size() + length_fix;
  // The first two header bytes carry the low 16 bits of the length, low byte first. The third byte
  // and the fourth (the sequence byte) stay 0, so bodies must stay below 65536 bytes.
  return bytes({static_cast<int>(n & 0xff), static_cast<int>(n >> 8 & 0xff), 0, 0}) + body;
}

// A Z39.50 PDU of context tag n with k small inner elements and a closing one.
std::string z3950_pdu(int tag, int k) {
  // Each inner element is three bytes: tag 0x80+i, length 1, one byte of content. Tag 0x9e closes
  // the list.
  std::string inner;
  for (int i = 0; i < k; i++) inner += bytes({0x80 + i, 1, 0x41});
  inner += bytes({0x9e, 1, 0x42});
  // The length is a single byte, so the inner part must stay under 128 bytes. z3950_pdu(20, 6)
  // gives 0xb4, 21, and 21 inner bytes. The "too few elements" row with k=3 waits rather than
  // deciding.
  return bytes({0xa0 | tag, static_cast<int>(inner.size())}) + inner;
}

// This is a MongoDB message: length, request id 1, response-to 0, opcode, then body zeros.
// mongo(2013, 10) is 16 + 10 = 26 bytes long.
std::string mongo(uint32_t opcode, size_t body) {
  std::string b = le32s(0) + le32s(1) + le32s(0) + le32s(opcode) + zeros(body);
  // The header is built with a zero length first, and the real total then replaces those first
  // four bytes, so the length counts itself.
  const std::string len = le32s(static_cast<uint32_t>(b.size()));
  return len + b.substr(4);
}

// Each row gives a name, endpoints, the packets with their direction in send order, the dissector
// under test, the expected state, and optionally a check on what the flow keeps. The Munin row
// expects the hostname lowercased.
TEST(DatastoresDatabases, Table) {
  // This is a TDS pre-login: type 0x12, status 1, length 0x2f = 47 = 8 header bytes + 39 zeros,
  // and packet id 1 in the seventh byte. The SQL batch row below has id 0 there and is excluded.
  const std::string tds_prelogin = bytes({0x12, 0x01, 0x00, 0x2f, 0, 0, 0x01, 0}) + zeros(39);
  // Several rows pair a valid shape with a wrong port or direction, for example TDS to 102, TNS to
  // 1522, or "S" sent by the client. They show that the decision depends on more than the bytes.
  const std::vector<NetRow> rows = {
      // Memcached
      {"memcached get answered END", tcp4(40000, 11211), {{C2S, "get lumo\r\n"}, {S2C, "END\r\n"}}, P_MEMCACHED,
       CLASSIFIED},
      {"memcached one request only", tcp4(40000, 11211), {{C2S, "get lumo\r\n"}}, P_MEMCACHED, WAITING},
      {"memcached over udp, two gets", udp4(40000, 11211),
       {{C2S, memcache_udp("get a\r\n")}, {C2S, memcache_udp("get b\r\n")}}, P_MEMCACHED, CLASSIFIED},
      {"memcached over udp, reserved bytes set", udp4(40000, 11211),
       {{C2S, bytes({0, 1, 0, 0, 0, 1, 0, 1}) + "get a\r\n"}}, P_MEMCACHED, EXCLUDED},
      {"memcached: six packets of something else", tcp4(40000, 11211),
       {{C2S, "howdy"}, {S2C, "howdy"}, {C2S, "howdy"}, {S2C, "howdy"}, {C2S, "howdy"}, {S2C, "howdy"}}, P_MEMCACHED,
       EXCLUDED},
      // MongoDB
      {"mongodb op_msg", tcp4(40000, 27017), {{C2S, mongo(2013, 10)}}, P_MONGODB, CLASSIFIED},
      {"mongodb unknown opcode", tcp4(40000, 27017), {{C2S, mongo(3000, 10)}}, P_MONGODB, EXCLUDED},
      {"mongodb short reply decides nothing", tcp4(40000, 27017), {{C2S, mongo(1, 8)}}, P_MONGODB, WAITING},
      // TDS
      {"tds pre-login", tcp4(40000, 1433), {{C2S, tds_prelogin}}, P_MSSQL_TDS, CLASSIFIED},
      {"tds sql batch without packet id", tcp4(40000, 1433), {{C2S, bytes({1, 1, 0, 8, 0, 0, 0, 0})}}, P_MSSQL_TDS,
       EXCLUDED},
      {"tds shape on port 102", tcp4(40000, 102), {{C2S, tds_prelogin}}, P_MSSQL_TDS, EXCLUDED},
      // Munin
      {"munin banner", tcp4(40000, 4949), {{S2C, "# munin node at Node1.Example\n"}}, P_MUNIN, CLASSIFIED,
       host_is("node1.example")},
      {"munin banner without host", tcp4(40000, 4949), {{S2C, "# munin node at \n"}}, P_MUNIN, CLASSIFIED,
       has_risk_text("Missing Munin Hostname")},
      {"munin other text", tcp4(40000, 4949), {{S2C, "# munin nodes at x\n"}}, P_MUNIN, EXCLUDED},
      // MySQL
      {"mysql 8 greeting", tcp4(40000, 3306), {{S2C, mysql_greeting("8.0.36", "caching_sha2_password")}}, P_MYSQL,
       CLASSIFIED},
      {"mariadb greeting", tcp4(40000, 3306), {{S2C, mysql_greeting("5.5.5-10.11.6", "mysql_native_password")}},
       P_MYSQL, CLASSIFIED},
      {"mysql greeting, length off by one", tcp4(40000, 3306),
       {{S2C, mysql_greeting("8.0.36", "caching_sha2_password", 1)}}, P_MYSQL, EXCLUDED},
      {"mysql greeting, unknown plugin", tcp4(40000, 3306), {{S2C, mysql_greeting("8.0.36", "caching_sha2_secret")}},
       P_MYSQL, EXCLUDED},
      // Oracle TNS
      {"tns connect", tcp4(40000, 1521), {{C2S, be16s(40) + bytes({0, 0, 1, 0, 0, 0}) + zeros(32)}}, P_ORACLE,
       CLASSIFIED},
      {"tns connect on another port", tcp4(40000, 1522), {{C2S, be16s(40) + bytes({0, 0, 1, 0, 0, 0}) + zeros(32)}},
       P_ORACLE, EXCLUDED},
      // PostgreSQL
      {"pg ssl request answered S", tcp4(40000, 5432), {{C2S, pg_request(0x04d2162f)}, {S2C, "S"}}, P_POSTGRES,
       CLASSIFIED},
      {"pg ssl request, S from the client", tcp4(40000, 5432), {{C2S, pg_request(0x04d2162f)}, {C2S, "S"}},
       P_POSTGRES, EXCLUDED},
      {"pg ssl request alone", tcp4(40000, 5432), {{C2S, pg_request(0x04d2162f)}}, P_POSTGRES, WAITING},
      {"pg start-up answered auth OK", tcp4(40000, 5432), {{C2S, kStartup}, {S2C, kAuthOk}}, P_POSTGRES, CLASSIFIED},
      {"pg start-up answered md5 challenge", tcp4(40000, 5432),
       {{C2S, kStartup}, {S2C, "R" + be32s(12) + be32s(5) + "salt"}}, P_POSTGRES, CLASSIFIED},
      {"pg start-up answered with an error", tcp4(40000, 5432), {{C2S, kStartup}, {S2C, "E" + be32s(8) + "SFAT"}},
       P_POSTGRES, EXCLUDED},
      {"pg gss request answered G", tcp4(40000, 5432), {{C2S, pg_request(0x04d21630)}, {S2C, "G"}}, P_POSTGRES,
       CLASSIFIED},
      {"pg length disagrees", tcp4(40000, 5432), {{C2S, be32s(9) + be32s(0x00030000)}}, P_POSTGRES, EXCLUDED},
      // RESP
      {"resp ping", tcp4(40000, 6379), {{C2S, "*1\r\n$4\r\nping\r\n"}}, P_RESP, CLASSIFIED},
      {"resp dollar without digits", tcp4(40000, 6379), {{C2S, "$\r\nabcdefg\r\n"}}, P_RESP, CLASSIFIED},
      {"resp array without a count: the end of an Accept line", tcp4(40000, 6379),
       {{C2S, "*\r\nAuthorization: Basic bWlkdTpNaWRwdzEx\r\n\r\n"}}, P_RESP, EXCLUDED},
      {"resp four digits", tcp4(40000, 6379), {{C2S, "$1234\r\nabcdefg\r\n"}}, P_RESP, EXCLUDED},
      {"resp too short", tcp4(40000, 6379), {{C2S, "*1\r\n$4\r\na"}}, P_RESP, EXCLUDED},
      // Z39.50
      {"z39.50 init exchange", tcp4(40000, 210),
       {{C2S, z3950_pdu(20, 6)}, {S2C, z3950_pdu(21, 6)}, {C2S, z3950_pdu(22, 6)}, {S2C, z3950_pdu(23, 6)}},
       P_Z3950, CLASSIFIED},
      {"z39.50 one-sided", tcp4(40000, 210),
       {{C2S, z3950_pdu(20, 6)}, {C2S, z3950_pdu(22, 6)}, {C2S, z3950_pdu(22, 6)}, {C2S, z3950_pdu(22, 6)}}, P_Z3950,
       EXCLUDED},
      {"z39.50 first pdu not an init", tcp4(40000, 210), {{C2S, z3950_pdu(22, 6)}}, P_Z3950, EXCLUDED},
      {"z39.50 too few elements", tcp4(40000, 210), {{C2S, z3950_pdu(20, 3)}}, P_Z3950, WAITING},
      {"z39.50 element past the payload", tcp4(40000, 210), {{C2S, bytes({0xb4, 6, 0x80, 1, 0x41, 0x81, 9, 0x41})}},
       P_Z3950, EXCLUDED},
      // Zabbix
      {"zabbix header", tcp4(40000, 10051), {{C2S, "ZBXD\x01" + le32s(2) + zeros(4) + "{}"}}, P_ZABBIX, CLASSIFIED},
      {"zabbix other", tcp4(40000, 10051), {{C2S, "ZBXE\x01"}}, P_ZABBIX, EXCLUDED},
  };
  check_net_rows(rows);
}

}  // namespace
