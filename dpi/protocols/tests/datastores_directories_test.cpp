// Database, directory, storage, broker and RPC dissectors: one table of flows,
// and the DCE/RPC reassembly across TCP segments.
#include "datastores_rows.h"

using namespace lumo_test;
using namespace lumo_datastores;

namespace {

// A DDM block of n bytes.
std::string ddm(uint16_t n) { return be16s(n) + bytes({0xd0, 0x41, 0, 1}) + be16s(static_cast<uint16_t>(n - 6)) + zeros(n - 8); }

// A connection-oriented bind of n bytes, little-endian data representation.
std::string dcerpc_bind(uint16_t n) {
  // This is version 5.0, packet type 0x0b, flags 0x03 and data representation 0x10, followed by
  // fragment length n, auth length 0, call id 1 and two sizes of 4280. These fields take 20 bytes,
  // so n - 20 zeros make the fragment exactly n bytes, and n must be at least 20.
  return bytes({5, 0, 0x0b, 0x03, 0x10, 0, 0, 0}) + le16s(n) + le16s(0) + le32s(1) + le16s(4280) + le16s(4280) +
         zeros(n - 20);
}

// The leading length counts only the body, not the eight zeros or the type letters. iris("CN", 4)
// is 4 + 8 + 2 + 4 = 18 bytes.
std::string iris(const char *type, size_t body) { return le32s(static_cast<uint32_t>(body)) + zeros(8) + type + zeros(body); }

std::string cql_startup() {
  // Each string is a 16-bit length followed by its bytes, as CQL string maps need.
  auto str = [](const std::string &s) { return be16s(static_cast<uint16_t>(s.size())) + s; };
  // The count of 3 matches the three key/value pairs. The body is 2 + 13 + 12 + 13 + 5 + 13 + 9 =
  // 67 bytes.
  const std::string body =
      be16s(3) + str("DRIVER_NAME") + str("lumo-tests") + str("COMPRESSION") + str("lz4") + str("CQL_VERSION") + str("3.4.5.1");
  // This is the frame header: version 4, flags 0, two-byte stream 1, opcode 1, then the body
  // length.
  return bytes({4, 0, 0, 1, 1}) + be32s(static_cast<uint32_t>(body.size())) + body;
}

// The destination address goes little-endian after four magic bytes and four zeros. Rows pass the
// flow's own destination to classify and the next address to be excluded.
std::string lustre_acceptor(uint32_t dst) { return bytes({0x63, 0x69, 0x72, 0x45}) + zeros(4) + le32s(dst) + zeros(4); }

TEST(DatastoresDirectories, Table) {
  // No AFP header is in these bytes. Five such packets leave the flow waiting and a sixth excludes
  // it, so the dissector stops trying after six packets.
  const std::string big_afp(200, 'a');
  // This is frame type 1, channel 0 and size 20, which covers the two 16-bit ids, the 16 zeros,
  // and nothing of the 0xce frame-end byte.
  const std::string amqp_start =
      bytes({1, 0, 0}) + be32s(20) + be16s(10) + be16s(10) + zeros(16) + bytes({0xce});
  // An outer sequence of 12 bytes holds message id 1 and a bind of 7 bytes: version 3, an empty
  // name and empty simple credentials. The long-form row swaps only the first two bytes for 0x30
  // 0x84 00 00 00 0x0c.
  const std::string ldap_bind = bytes({0x30, 0x0c, 0x02, 0x01, 0x01, 0x60, 0x07, 0x02, 0x01, 0x03, 0x04, 0x00, 0x80, 0x00});
  // The outer sequence is 37 bytes and the search body 32: an empty base, scope 0, then 27 zeros.
  // Both lengths match the bytes that follow.
  const std::string ldap_search = bytes({0x30, 0x25, 0x02, 0x01, 0x01, 0x63, 0x20, 0x04, 0x00, 0x0a, 0x01, 0x00}) +
                                  zeros(27);
  // Size 15 counts everything after itself: api key, api version, correlation id, the four-byte
  // client id with its length, and one zero. The broken rows change only the client id or its
  // length.
  const std::string kafka_versions = be32s(15) + be16s(18) + be16s(3) + be32s(1) + be16s(4) + "lumo" + zeros(1);
  // The DRDA rows show that blocks must cover the payload exactly: a broken second block or three
  // stray bytes after the chain both exclude. The IRIS rows show that the type letters are checked
  // only when 1972 is the destination port.
  const std::vector<NetRow> rows = {
      // AFP
      {"afp open session", tcp4(40000, 548), {{C2S, bytes({0, 4, 0, 1}) + zeros(4) + be32s(6) + zeros(4) + zeros(6)}},
       P_AFP, CLASSIFIED},
      {"afp data length past the packet", tcp4(40000, 548),
       {{C2S, bytes({0, 4, 0, 1}) + zeros(4) + be32s(7) + zeros(4) + zeros(6)}}, P_AFP, EXCLUDED},
      {"afp long packets, five", tcp4(40000, 548),
       {{C2S, big_afp}, {S2C, big_afp}, {C2S, big_afp}, {S2C, big_afp}, {C2S, big_afp}}, P_AFP, WAITING},
      {"afp long packets, six", tcp4(40000, 548),
       {{C2S, big_afp}, {S2C, big_afp}, {C2S, big_afp}, {S2C, big_afp}, {C2S, big_afp}, {S2C, big_afp}}, P_AFP,
       EXCLUDED},
      // AMQP
      {"amqp header then connection start", tcp4(40000, 5672), {{C2S, std::string("AMQP\x00\x00\x09\x01", 8)}, {S2C, amqp_start}},
       P_AMQP, CLASSIFIED},
      {"amqp header alone waits", tcp4(40000, 5672), {{C2S, std::string("AMQP\x00\x00\x09\x01", 8)}}, P_AMQP, WAITING},
      // Cassandra
      {"cassandra cql start-up", tcp4(40000, 9042), {{C2S, cql_startup()}}, P_CASSANDRA, CLASSIFIED},
      {"cassandra internode magic", tcp4(40000, 7000), {{C2S, bytes({0xca, 0x55, 0x2d, 0xfa}) + zeros(15)}},
       P_CASSANDRA, CLASSIFIED},
      {"cassandra short", tcp4(40000, 9042), {{C2S, zeros(8)}}, P_CASSANDRA, EXCLUDED},
      // Ceph, CORBA, Elasticsearch, Gearman, JRMI
      {"ceph banner", tcp4(40000, 6789), {{C2S, "ceph v2\n"}}, P_CEPH, CLASSIFIED},
      {"ceph other", tcp4(40000, 6789), {{C2S, "cephx v2\n"}}, P_CEPH, EXCLUDED},
      {"giop request", tcp4(40000, 2809), {{C2S, "GIOP\x01\x02\x01" + zeros(17)}}, P_CORBA, CLASSIFIED},
      {"miop over udp", udp4(40000, 2809), {{C2S, "MIOP" + zeros(29)}}, P_CORBA, CLASSIFIED},
      {"giop over udp", udp4(40000, 2809), {{C2S, "GIOP" + zeros(29)}}, P_CORBA, EXCLUDED},
      {"elasticsearch transport", tcp4(40000, 9300), {{C2S, "ES" + be32s(10) + zeros(10)}}, P_ELASTICSEARCH,
       CLASSIFIED},
      {"elasticsearch length past the packet", tcp4(40000, 9300), {{C2S, "ES" + be32s(100) + zeros(10)}},
       P_ELASTICSEARCH, EXCLUDED},
      {"gearman request", tcp4(40000, 4730), {{C2S, std::string("\0REQ", 4) + be32s(1) + be32s(1) + "x"}}, P_GEARMAN,
       CLASSIFIED},
      {"gearman text", tcp4(40000, 4730), {{C2S, "status\nstatus\n"}}, P_GEARMAN, EXCLUDED},
      {"jrmi header", tcp4(40000, 1099), {{C2S, std::string("JRMI\x00\x02\x4b", 7)}}, P_JRMI, CLASSIFIED},
      // DRDA
      {"drda one block", tcp4(40000, 50000), {{C2S, ddm(20)}}, P_DRDA, CLASSIFIED},
      {"drda chain of two", tcp4(40000, 50000), {{C2S, ddm(20) + ddm(14)}}, P_DRDA, CLASSIFIED},
      {"drda chain, second block broken", tcp4(40000, 50000), {{C2S, ddm(20) + bytes({0, 14, 0xd1}) + zeros(11)}},
       P_DRDA, EXCLUDED},
      {"drda chain with a tail", tcp4(40000, 50000), {{C2S, ddm(20) + ddm(14) + zeros(3)}}, P_DRDA, EXCLUDED},
      // IRIS
      {"iris to port 1972", tcp4(40000, 1972), {{C2S, iris("CN", 4)}}, P_IRIS, CLASSIFIED},
      {"iris unknown letters to port 1972", tcp4(40000, 1972), {{C2S, iris("ZZ", 4)}}, P_IRIS, EXCLUDED},
      {"iris from the server side", tcp4(1972, 40000), {{C2S, iris("ZZ", 4)}}, P_IRIS, CLASSIFIED},
      {"iris elsewhere", tcp4(40000, 1973), {{C2S, iris("CN", 4)}}, P_IRIS, EXCLUDED},
      // Kafka
      {"kafka api versions", tcp4(40000, 9092), {{C2S, kafka_versions}}, P_KAFKA, CLASSIFIED},
      {"kafka client id not printable", tcp4(40000, 9092),
       {{C2S, be32s(15) + be16s(18) + be16s(3) + be32s(1) + be16s(4) + "lu\x01o" + zeros(1)}}, P_KAFKA, EXCLUDED},
      {"kafka client id past the packet", tcp4(40000, 9092),
       {{C2S, be32s(15) + be16s(18) + be16s(3) + be32s(1) + be16s(400) + "lumo" + zeros(1)}}, P_KAFKA, EXCLUDED},
      // LDAP
      {"ldap bind request", tcp4(40000, 389), {{C2S, ldap_bind}}, P_LDAP, CLASSIFIED},
      {"cldap search", udp4(40000, 389), {{C2S, ldap_search}}, P_LDAP, CLASSIFIED},
      {"ldap bind, long-form sequence length", tcp4(40000, 389),
       {{C2S, bytes({0x30, 0x84, 0, 0, 0, 0x0c}) + ldap_bind.substr(2)}}, P_LDAP, CLASSIFIED},
      {"ldap first element not an integer", tcp4(40000, 389), {{C2S, bytes({0x30, 5, 0x04, 1, 1, 0x60, 0})}}, P_LDAP,
       EXCLUDED},
      {"ldap long length, no room for the id", tcp4(40000, 389), {{C2S, bytes({0x30, 0x84, 0, 0, 0, 0x10, 0x02})}},
       P_LDAP, EXCLUDED},
      {"ldap id length past the payload", tcp4(40000, 389), {{C2S, bytes({0x30, 5, 0x02, 0x7f, 1, 0x60, 0})}}, P_LDAP,
       EXCLUDED},
      // Lustre (the destination is 10.99.0.3)
      {"lustre acceptor", tcp4(40000, 988), {{C2S, lustre_acceptor(0x0a630003)}}, P_LUSTRE, CLASSIFIED},
      {"lustre acceptor for another address", tcp4(40000, 988), {{C2S, lustre_acceptor(0x0a630004)}}, P_LUSTRE,
       EXCLUDED},
      // DCE/RPC
      {"dcerpc bind whole", tcp4(40000, 135), {{C2S, dcerpc_bind(120)}}, P_DCERPC, CLASSIFIED},
      {"dcerpc bind, first half", tcp4(40000, 135), {{C2S, dcerpc_bind(120).substr(0, 60)}}, P_DCERPC, WAITING},
      {"dcerpc bind split 60 + 60", tcp4(40000, 135),
       {{C2S, dcerpc_bind(120).substr(0, 60)}, {C2S, dcerpc_bind(120).substr(60)}}, P_DCERPC, CLASSIFIED},
      {"dcerpc bind split 4 + 116", tcp4(40000, 135),
       {{C2S, dcerpc_bind(120).substr(0, 4)}, {C2S, dcerpc_bind(120).substr(4)}}, P_DCERPC, CLASSIFIED},
      {"dcerpc fragment shorter than its header", tcp4(40000, 135),
       {{C2S, bytes({5, 0, 0x0b, 0x03, 0x10, 0, 0, 0}) + le16s(10) + zeros(6)}}, P_DCERPC, EXCLUDED},
      {"dcerpc other version", tcp4(40000, 135), {{C2S, bytes({4, 0, 0x0b}) + zeros(60)}}, P_DCERPC, EXCLUDED},
      {"dcerpc over udp", udp4(40000, 135), {{C2S, bytes({4, 0, 8, 0, 0x10}) + zeros(69) + le16s(16) + zeros(4 + 16)}},
       P_DCERPC, CLASSIFIED},
      {"dcerpc over udp, body length off", udp4(40000, 135),
       {{C2S, bytes({4, 0, 8, 0, 0x10}) + zeros(69) + le16s(17) + zeros(4 + 16)}}, P_DCERPC, EXCLUDED},
  };
  check_net_rows(rows);
}

// A segment whose sequence number skips ahead is ignored: the flow waits for
// the one that continues the fragment. The buffered half of a flow that never
// completes is freed with the flow (the sanitizer build checks that).
TEST(DatastoresDirectories, DcerpcIgnoresSegmentsOutOfOrder) {
  WebModule mod;
  Flow flow;
  const std::string bind = dcerpc_bind(120);
  const NetRow first{"first half", tcp4(40000, 135), {{C2S, bind.substr(0, 60)}}, P_DCERPC, WAITING};
  run_net_row(mod.m, flow, first);
  // The arithmetic takes the first client segment to start at sequence 1001, so after 60 bytes the
  // continuation belongs at 1061.
  const uint32_t next = 1001 + 60;
  // Sending the second half 500 bytes ahead of that leaves a gap, so the dissector must not append
  // it to the buffered half.
  flow.feed(mod.m, net_packet(first.net, C2S, bind.substr(60), next + 500), 1700000001000ull);
  EXPECT_FALSE(lumo_dissect::is_excluded(mod.m, flow.f, P_DCERPC));
  EXPECT_EQ(flow.f->app_protocol, 0);
  // ASSERT stops the test here, so the indexing below never runs on a null pointer.
  ASSERT_NE(flow.f->datastores.dcerpc, nullptr);
  // Only the first 60 bytes are held, which shows the skipped segment added nothing.
  EXPECT_EQ(flow.f->datastores.dcerpc[C2S].buffered, 60);
  // The server's acknowledgement between them: the late segment is no
  // retransmission to the engine, and reaches the dissector.
  flow.feed(mod.m, net_packet(first.net, S2C, "", 50001), 1700000001500ull);
  // The same bytes at the expected sequence complete the 120-byte fragment that the bind header
  // announces.
  flow.feed(mod.m, net_packet(first.net, C2S, bind.substr(60), next), 1700000002000ull);
  EXPECT_EQ(flow.f->app_protocol, P_DCERPC);
  // Classification releases the reassembly buffer, so nothing stays held once the flow is decided.
  EXPECT_EQ(flow.f->datastores.dcerpc[C2S].buffer, nullptr);
}

}  // namespace
