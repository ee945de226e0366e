// Controller, field-bus, time-synchronisation and vehicle-bus dissectors.
// Frames with a checksum were built with Python's zlib, so the CRC under test
// is not what made them.
#include "industrial.h"
#include "rows.h"

using namespace lumo_test;
using namespace lumo_dissect;
using namespace lumo_industrial;

namespace {

std::string hx(const char *hex) { return hex_bytes(hex); }

// TPKT and a COTP data header around an S7 PDU.
std::string tpkt(const std::string &body) {
  const size_t n = body.size() + 7;
  return std::string{3, 0, static_cast<char>(n >> 8), static_cast<char>(n)} + hx("02f080") + body;
}
const std::string kPlcStop = tpkt(hx("3201 0000 0001 0010 0000") + hx("29000000000009") + "P_PROGRAM");
const std::string kAckData = tpkt(hx("3203 0000 0001 0001 0000 0000") + hx("29"));

Bytes tcp_ack(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, const std::string &data,
              uint8_t flags = 0x18) {
  Bytes b = tcp(sport, dport, flags, seq, data);
  for (int i = 0; i < 4; i++) b[8 + i] = static_cast<uint8_t>(ack >> (24 - 8 * i));
  return b;
}

std::string melsec(size_t len, uint8_t first = 0xd7) {
  std::string p(len, '\0');
  p[0] = static_cast<char>(first);
  p[5] = p[6] = 0x11;
  p[19] = static_cast<char>(len - 21);
  return p;
}

std::string someip(const char *id, uint8_t type, const std::string &body = "", const char *request = "00010002") {
  const size_t n = body.size() + 8;
  return hx(id) + std::string{0, 0, static_cast<char>(n >> 8), static_cast<char>(n)} + hx(request) +
         std::string{1, 1, static_cast<char>(type), 0} + body;
}

const std::string kTrdpProcess = hx(
    "0000000101005064000003e8000000000000000000000004000000000000000000000000c55d408a01020304");
const std::string kTrdpMessage = hx(
    "0000000101004d6e000007d00000000000000000000000050000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "c00cb0ec68656c6c6f000000");

TEST(IndustrialControl, Table) {
  WebModule mod;
  check_rows(mod.m, P_MATTER,
             {
                 {"unsecured session", {17, 40000, 5540, true}, {{C2S, hx("04000000 01000000") + std::string(8, 'm')}},
                  CLASSIFIED, P_MATTER},
                 {"secure session with its id", {17, 40000, 5540, true},
                  {{C2S, hx("00341201 01000000") + std::string(8, 'm')}},
                  CLASSIFIED, P_MATTER},
                 {"group session without an id", {17, 40000, 5540, true},
                  {{C2S, hx("00000001 01000000") + std::string(8, 'm')}},
                  EXCLUDED},
                 {"other port", {17, 40000, 5541, true}, {{C2S, hx("04000000 01000000") + std::string(8, 'm')}},
                  EXCLUDED},
             });
  check_rows(mod.m, P_MELSEC,
             {
                 {"request", udp_ports(40000, 5000), {{C2S, melsec(45)}}, CLASSIFIED, P_MELSEC},
                 // Junk no other dissector claims (SIP classifies a bare "hello").
                 {"two other packets wait", tcp_ports(40000, 5000), {{C2S, "howdy"}, {S2C, "world"}}, WAITING},
                 {"the third excludes", tcp_ports(40000, 5000), {{C2S, "howdy"}, {S2C, "world"}, {C2S, "again"}},
                  EXCLUDED},
                 {"length one short", udp_ports(40000, 5000), {{C2S, melsec(45).substr(0, 44)}, {C2S, "x"}, {C2S, "y"}},
                  EXCLUDED},
             });
  const std::string read_holding = hx("0001 0000 0006 01 03 0000 000a");
  const std::string umas = hx("0001 0000 0004 01 5a 0002");
  check_rows(mod.m, P_MODBUS,
             {
                 {"read holding registers", tcp_ports(40000, 502), {{C2S, read_holding}}, CLASSIFIED, P_MODBUS},
                 {"UMAS", tcp_ports(40000, 502), {{C2S, umas}}, CLASSIFIED, P_UMAS, P_MODBUS},
                 {"alternative port", tcp_ports(40000, 1502), {{C2S, read_holding}}, CLASSIFIED, P_MODBUS},
                 {"UMAS on port 503", tcp_ports(40000, 503), {{C2S, umas}}, EXCLUDED},
                 {"protocol id not zero", tcp_ports(40000, 502), {{C2S, hx("0001 0001 0006 01 03 0000 000a")}},
                  EXCLUDED},
                 {"length field one long", tcp_ports(40000, 502), {{C2S, hx("0001 0000 0007 01 03 0000 000a")}},
                  EXCLUDED},
             });
  check_rows(mod.m, P_OPC_UA,
             {
                 {"hello", tcp_ports(40000, 4840), {{C2S, "HELF" + std::string(28, '\0')}}, CLASSIFIED, P_OPC_UA},
                 {"message chunk", tcp_ports(40000, 4840), {{C2S, "MSGF" + std::string(28, '\0')}}, CLASSIFIED,
                  P_OPC_UA},
                 {"intermediate chunk", tcp_ports(40000, 4840), {{C2S, "MSGC" + std::string(28, '\0')}}, EXCLUDED},
             });
  const std::string sync = hx("0002002c") + std::string(40, '\0');
  check_rows(mod.m, P_PTPV2,
             {
                 {"sync between event ports", udp_ports(319, 319), {{C2S, sync}}, CLASSIFIED, P_PTPV2},
                 {"general ports", udp_ports(320, 320), {{C2S, sync}}, CLASSIFIED, P_PTPV2},
                 {"only one side on 319", udp_ports(40000, 319), {{C2S, sync}}, EXCLUDED},
                 {"version 1", udp_ports(319, 319), {{C2S, hx("0001") + sync.substr(2)}}, EXCLUDED},
             });
  check_rows(mod.m, P_RTPS,
             {
                 {"participant", udp_ports(40000, 7400), {{C2S, "RTPS" + hx("0203") + std::string(14, 'r')}},
                  CLASSIFIED, P_RTPS},
                 {"minor version 6", udp_ports(40000, 7400), {{C2S, "RTPS" + hx("0206") + std::string(14, 'r')}},
                  EXCLUDED},
             });
  check_rows(mod.m, P_S7COMM,
             {
                 {"job request", tcp_ports(40000, 102), {{C2S, kPlcStop}}, CLASSIFIED, P_S7COMM},
                 {"PDU type 4 waits", tcp_ports(40000, 102), {{C2S, tpkt(hx("3204 0000 0001 0000 0000") + "xx")}},
                  WAITING},
                 {"then a valid PDU", tcp_ports(40000, 102),
                  {{C2S, tpkt(hx("3204 0000 0001 0000 0000") + "xx")}, {S2C, kAckData}}, CLASSIFIED, P_S7COMM},
                 {"S7CommPlus", tcp_ports(40000, 102),
                  {{C2S, tpkt(hx("72010010") + std::string(12, 'x') + hx("72010000"))}},
                  CLASSIFIED, P_S7COMM_PLUS},
                 {"S7CommPlus without its trailer waits", tcp_ports(40000, 102),
                  {{C2S, tpkt(hx("72010010") + std::string(16, 'x'))}}, WAITING},
                 {"not TPKT", tcp_ports(40000, 102), {{C2S, kPlcStop.substr(0, 30)}}, EXCLUDED},
                 {"other port", tcp_ports(40000, 103), {{C2S, kPlcStop}}, EXCLUDED},
             });
  check_rows(mod.m, P_SOMEIP,
             {
                 {"request", udp_ports(40000, 30490), {{C2S, someip("12340001", 0x00, "abcd")}}, CLASSIFIED, P_SOMEIP},
                 {"error response", tcp_ports(40000, 30490), {{C2S, someip("12340001", 0x81)}}, CLASSIFIED, P_SOMEIP},
                 {"magic cookie", tcp_ports(40000, 30490), {{C2S, someip("ffff0000", 0x01, "", "deadbeef")}},
                  CLASSIFIED, P_SOMEIP},
                 {"magic cookie of type 2", tcp_ports(40000, 30490), {{C2S, someip("ffff8000", 0x02, "", "deadbeef")}},
                  EXCLUDED},
                 {"magic cookie with a body", tcp_ports(40000, 30490),
                  {{C2S, someip("ffff0000", 0x01, "ab", "deadbeef")}},
                  EXCLUDED},
                 {"length one short", udp_ports(40000, 30490), {{C2S, someip("12340001", 0x00, "abcd") + "e"}},
                  EXCLUDED},
                 {"unknown message type", udp_ports(40000, 30490), {{C2S, someip("12340001", 0x03)}}, EXCLUDED},
             });
  std::string bad_crc = kTrdpProcess;
  bad_crc[36] ^= 1;
  std::string bad_message = kTrdpMessage;
  bad_message[112] ^= 1;
  check_rows(mod.m, P_TRDP,
             {
                 {"process data", udp_ports(17224, 17224), {{C2S, kTrdpProcess}}, CLASSIFIED, P_TRDP},
                 {"message data over TCP", tcp_ports(40000, 17225), {{C2S, kTrdpMessage}}, CLASSIFIED, P_TRDP},
                 {"message data over UDP", udp_ports(17225, 17225), {{C2S, kTrdpMessage}}, CLASSIFIED, P_TRDP},
                 {"process data with a wrong CRC", udp_ports(17224, 17224), {{C2S, bad_crc}}, EXCLUDED},
                 {"process data over TCP", tcp_ports(40000, 17224), {{C2S, kTrdpProcess}}, EXCLUDED},
                 {"message data with a wrong CRC", tcp_ports(40000, 17225), {{C2S, bad_message}}, EXCLUDED},
                 {"message data without its padding", tcp_ports(40000, 17225),
                  {{C2S, kTrdpMessage.substr(0, kTrdpMessage.size() - 3)}}, EXCLUDED},
             });
  check_rows(mod.m, P_TRISTATION,
             {
                 {"command", udp_ports(40000, 1502), {{C2S, hx("0500 0400 0100") + "abcd"}}, CLASSIFIED, P_TRISTATION},
                 {"length one short", udp_ports(40000, 1502), {{C2S, hx("0500 0400 0100") + "abc"}}, EXCLUDED},
             });
}

TEST(IndustrialControl, S7MonitoringCountsEveryPduButRetransmissions) {
  WebModule mod({{"S7Comm", "monitoring", "enable"}});
  Flow flow;
  uint64_t t = 1700000000000ull;
  flow.feed(mod.m, ipv4(6, tcp(40000, 102, 0x02, 1000)), t += 10);
  flow.feed(mod.m, ipv4(6, tcp_ack(102, 40000, 50000, 1001, "", 0x12), 0x0a630003, 0x0a010001), t += 10);
  flow.feed(mod.m, ipv4(6, tcp_ack(40000, 102, 1001, 50001, "", 0x10)), t += 10);
  flow.feed(mod.m, ipv4(6, tcp_ack(40000, 102, 1001, 50001, kPlcStop)), t += 10);
  ASSERT_EQ(flow.f->app_protocol, P_S7COMM);
  EXPECT_EQ(flow.f->state, static_cast<uint32_t>(LUMO_FLOW_MONITORING));
  const lumo_s7comm_counts &c = flow.f->protocols.industrial_meta.s7comm;
  EXPECT_EQ(c.job, 1);
  EXPECT_EQ(c.functions[6], 1);  // PLC stop

  // The same segment again, then the server's acknowledgement with data;
  // acknowledgement numbers let the engine tell the copy.
  t = 1700000010000ull;
  const uint32_t client_next = 1001 + static_cast<uint32_t>(kPlcStop.size());
  flow.feed(mod.m, ipv4(6, tcp_ack(40000, 102, 1001, 50001, kPlcStop)), t += 10);
  flow.feed(mod.m, ipv4(6, tcp_ack(102, 40000, 50001, client_next, kAckData), 0x0a630003, 0x0a010001), t += 10);
  EXPECT_EQ(c.job, 1);
  EXPECT_EQ(c.functions[6], 1);
  EXPECT_EQ(c.ack_data, 1);
  EXPECT_EQ(flow.f->state, static_cast<uint32_t>(LUMO_FLOW_MONITORING));
}

TEST(IndustrialControl, S7WithoutMonitoringStopsAtClassification) {
  WebModule mod;
  Flow flow;
  run_flow(mod.m, flow, tcp_ports(40000, 102), {{C2S, kPlcStop}, {S2C, kAckData}});
  ASSERT_EQ(flow.f->app_protocol, P_S7COMM);
  EXPECT_NE(flow.f->state, static_cast<uint32_t>(LUMO_FLOW_MONITORING));
  EXPECT_EQ(flow.f->protocols.industrial_meta.s7comm.job, 0);
}

// PROFINET IO is tried only as DCE/RPC's sub-protocol, right after a packet
// classified the flow as DCE/RPC; DCE/RPC being another dissector's, the flow
// is marked so here and the engine's sub-protocol step is run on the packet.
TEST(IndustrialControl, ProfinetIoNeedsTheDeviceInterfaceUuid) {
  WebModule mod;
  struct Case {
    const char *name;
    std::string header;
    uint16_t app;
  } cases[] = {
      {"little-endian", hx("0400 2000 10000000 0000a0de 976c d111"), P_PROFINET_IO},
      {"big-endian", hx("0400 2000 00000000 dea00000 6c97 11d1"), P_PROFINET_IO},
      {"other object", hx("0400 2000 10000000 0000a0de 976c d112"), P_DCERPC},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Flow flow;
    flow.f->app_protocol = P_DCERPC;
    const Bytes packet = ipv4(17, udp(40000, 34964, c.header + std::string(40, '\0')));
    lumo_detection_process_packet(mod.m, flow.f, packet.data(), static_cast<uint16_t>(packet.size()), 1000, nullptr);
    const uint32_t bits = LUMO_SEL_ALWAYS | LUMO_SEL_IPV4 | LUMO_SEL_IPV4_OR_IPV6 | LUMO_SEL_UDP | LUMO_SEL_TCP_OR_UDP |
                          LUMO_SEL_PAYLOAD | LUMO_SEL_NO_RETRANSMISSION;
    EXPECT_EQ(lumo_run_subprotocol_dissectors(mod.m, flow.f, bits, P_DCERPC), 1u);
    EXPECT_EQ(flow.f->app_protocol, c.app);
    if (c.app == P_PROFINET_IO) {
      EXPECT_EQ(flow.f->master_protocol, P_DCERPC);
    }
  }
}

// Each dissector is bound to its own id alone: the ids a rule reports besides
// (UMAS, S7CommPlus) must not take over another dissector's entry.
TEST(IndustrialControl, EveryDissectorOwnsOneId) {
  WebModule mod;
  const uint16_t own[] = {P_MODBUS, P_HART_IP, P_MELSEC, P_EGD, P_SOMEIP, P_DNP3, P_IEC60870, P_S7COMM,
                          P_ETHERNET_IP, P_BACNET, P_CAN, P_PTPV2, P_RTPS, P_OPC_UA, P_FINS, P_ETHERSIO,
                          P_BECKHOFF_ADS, P_MMS, P_C37118, P_ETHERSBUS, P_PROFINET_IO, P_HISLIP, P_IEC62056, P_CIP,
                          P_C1222, P_KNXNET_IP, P_CNP_IP, P_ATG, P_TRDP, P_TRISTATION, P_MATTER};
  for (uint16_t id : own) {
    SCOPED_TRACE(id);
    ASSERT_GT(lumo_bitmask_is_set(&mod.m->dissector_bound, id), 0);
    const lumo_dissector_entry *d = lumo_get_dissector(mod.m, mod.m->protos[id].dissector_idx);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->first_protocol_id, id);
  }
  for (uint16_t reported : {P_UMAS, P_S7COMM_PLUS})
    EXPECT_LE(lumo_bitmask_is_set(&mod.m->dissector_bound, reported), 0);
}

}  // namespace
