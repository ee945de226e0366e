// Building-control, I/O, tank-gauging, metering, telecontrol and instrument
// dissectors. Frames with a checksum were built with Python's binascii (and
// a bitwise X-25), so the CRCs under test are not what made them.
#include "industrial.h"
#include "rows.h"

using namespace lumo_test;
using namespace lumo_dissect;
using namespace lumo_industrial;

namespace {

std::string hx(const char *hex) { return hex_bytes(hex); }

std::string le16(uint16_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }

// AMS/TCP header, AMS header (command, state flags, data length, error) and
// the data.
std::string ads(uint16_t command, uint16_t flags, const std::string &data, uint32_t error = 0) {
  const uint32_t total = static_cast<uint32_t>(38 + data.size());
  return le16(0) + le32(total - 6) + std::string(16, '\x01') + le16(command) + le16(flags) +
         le32(static_cast<uint32_t>(data.size())) + le32(error) + le32(7) + data;
}

std::string mms_initiate(size_t len, size_t marker_from_end) {
  std::string p(len, '\0');
  p[0] = 3;
  p[2] = static_cast<char>(len >> 8);
  p[3] = static_cast<char>(len);
  p[4] = 0x02;
  p[5] = static_cast<char>(0xf0);
  p[6] = static_cast<char>(0x80);
  p[7] = 0x0d;
  p[8] = static_cast<char>(len - 9);
  p[len - marker_from_end] = static_cast<char>(0x80);
  p[len - marker_from_end + 1] = 0x02;
  return p;
}

const std::string kSbus = hx("0000001101000001000600010010005399");
const std::string kHdlc = hx("7ea0070321930f017e");
const std::string kC37 = hx("aa41001200016553f1000000000000023755");

TEST(IndustrialBuilding, Table) {
  WebModule mod;
  check_rows(mod.m, P_ATG,
             {
                 {"inventory report", tcp_ports(40000, 10001), {{C2S, "\x01I20100\r\n"}}, CLASSIFIED, P_ATG},
                 {"no line end", tcp_ports(40000, 10001), {{C2S, "\x01I20100\r\r"}}, EXCLUDED},
                 {"other port", tcp_ports(40000, 10002), {{C2S, "\x01I20100\r\n"}}, EXCLUDED},
             });
  check_rows(mod.m, P_BACNET,
             {
                 {"who-is broadcast", udp_ports(47808, 47808), {{C2S, hx("810b000c0120ffff00ff1008")}}, CLASSIFIED,
                  P_BACNET},
                 {"length one short", udp_ports(47808, 47808), {{C2S, hx("810b000b0120ffff00ff1008")}}, EXCLUDED},
                 {"unknown function", udp_ports(47808, 47808), {{C2S, hx("810c000c0120ffff00ff1008")}}, EXCLUDED},
             });
  check_rows(mod.m, P_BECKHOFF_ADS,
             {
                 {"read request", tcp_ports(40000, 48898), {{C2S, ads(2, 4, "abcdefghijkl")}}, CLASSIFIED,
                  P_BECKHOFF_ADS},
                 {"response", tcp_ports(40000, 48898), {{S2C, ads(2, 5, "ab")}}, CLASSIFIED, P_BECKHOFF_ADS},
                 {"unknown command", tcp_ports(40000, 48898), {{C2S, ads(10, 4, "abcd")}}, EXCLUDED},
                 {"data length off", tcp_ports(40000, 48898), {{C2S, ads(2, 4, "abcd") + "e"}}, EXCLUDED},
             });
  const std::string items = hx("0200 0280 0800") + std::string(8, 's') + hx("b100 0600") + std::string(6, 'd');
  check_rows(mod.m, P_CIP,
             {
                 {"two items fill the datagram", udp_ports(2222, 2222), {{C2S, items}}, CLASSIFIED, P_CIP},
                 {"a stray trailing byte", udp_ports(2222, 2222), {{C2S, items + "x"}}, EXCLUDED},
                 {"item count beyond the data", udp_ports(2222, 2222), {{C2S, hx("ff00") + items.substr(2)}},
                  CLASSIFIED, P_CIP},
                 {"item longer than the datagram", udp_ports(2222, 2222),
                  {{C2S, hx("0100 0280 ff00") + std::string(8, 's')}},
                  EXCLUDED},
                 {"only one side on 2222", udp_ports(40000, 2222), {{C2S, items}}, EXCLUDED},
             });
  check_rows(mod.m, P_CNP_IP,
             {
                 {"data packet", udp_ports(1628, 1628),
                  {{C2S, hx("0018 0001 0001") + std::string(18, 'c')}}, CLASSIFIED,
                  P_CNP_IP},
                 {"length field off", udp_ports(1628, 1628), {{C2S, hx("0019 0001 0001") + std::string(18, 'c')}},
                  EXCLUDED},
             });
  const std::string egd = hx("0d01 0001 0a010001 00000001") + std::string(12, '\0') + hx("0000000a 00000000") + "x";
  check_rows(mod.m, P_EGD,
             {
                 {"production from the sender", udp_ports(18246, 18246), {{C2S, egd}}, CLASSIFIED, P_EGD},
                 {"producer is not the sender", udp_ports(18246, 18246), {{S2C, egd}}, EXCLUDED},
             });
  const std::string list_identity = hx("6300 0000") + std::string(20, '\0');
  check_rows(mod.m, P_ETHERNET_IP,
             {
                 {"list identity", tcp_ports(40000, 44818), {{C2S, list_identity}}, CLASSIFIED, P_ETHERNET_IP},
                 {"other port", tcp_ports(40000, 44819), {{C2S, list_identity}}, EXCLUDED},
                 {"length field off", tcp_ports(40000, 44818), {{C2S, list_identity + "x"}}, EXCLUDED},
             });
  std::string sbus_bad = kSbus;
  sbus_bad.back() ^= 1;
  check_rows(mod.m, P_ETHERSBUS,
             {
                 {"read request", udp_ports(40000, 5050), {{C2S, kSbus}}, CLASSIFIED, P_ETHERSBUS},
                 {"wrong CRC", udp_ports(40000, 5050), {{C2S, sbus_bad}}, EXCLUDED},
             });
  check_rows(mod.m, P_ETHERSIO,
             {
                 {"status", udp_ports(6060, 6060), {{C2S, "ESIO" + hx("000100") + std::string(13, 'e')}}, CLASSIFIED,
                  P_ETHERSIO},
                 {"unknown type", udp_ports(6060, 6060), {{C2S, "ESIO" + hx("000300") + std::string(13, 'e')}},
                  EXCLUDED},
             });
  check_rows(mod.m, P_FINS,
             {
                 {"TCP node address request", tcp_ports(40000, 9600),
                  {{C2S, "FINS" + hx("0000000c00000000000000000000000a")}},
                  CLASSIFIED, P_FINS},
                 {"UDP memory read", udp_ports(9600, 9600), {{C2S, hx("800002000100000a00010101820064000001")}},
                  CLASSIFIED, P_FINS},
                 {"CPU unit address", udp_ports(9600, 9600), {{C2S, hx("c00002000110000a00010101820064000001")}},
                  CLASSIFIED, P_FINS},
                 {"destination unit 20", udp_ports(9600, 9600), {{C2S, hx("800002000120000a00010101820064000001")}},
                  EXCLUDED},
             });
  const std::string search = hx("06100201000e 0801c0a80001 0e57");
  const std::string two_frames = hx("06100420000a 04010000") + hx("06100421000a 04010000");
  check_rows(mod.m, P_KNXNET_IP,
             {
                 {"search request", udp_ports(3671, 3671), {{C2S, search}}, CLASSIFIED, P_KNXNET_IP},
                 {"two frames in one segment", tcp_ports(40000, 3671), {{C2S, two_frames}}, CLASSIFIED, P_KNXNET_IP},
                 {"two frames in one datagram", udp_ports(3671, 3671), {{C2S, two_frames}}, EXCLUDED},
                 {"second frame truncated", tcp_ports(40000, 3671), {{C2S, two_frames.substr(0, 19)}}, EXCLUDED},
                 {"zero length field", tcp_ports(40000, 3671), {{C2S, hx("061002010000") + std::string(8, 'k')}},
                  EXCLUDED},
                 {"unknown service", udp_ports(3671, 3671), {{C2S, hx("06100300000e") + std::string(8, 'k')}},
                  EXCLUDED},
             });
}

TEST(IndustrialBuilding, CanOverIpWithAnotherVersionIsMalformed) {
  WebModule mod;
  for (const char version : {'\x01', '\x02'}) {
    SCOPED_TRACE(static_cast<int>(version));
    Flow flow;
    run_flow(mod.m, flow, udp_ports(40000, 11898), {{C2S, std::string("ISO11898") + version + "\x01" + "data"}});
    EXPECT_EQ(flow.f->app_protocol, P_CAN);
    EXPECT_EQ(lumo_flow_risk_is_set(flow.f, R_MALFORMED_PACKET) != 0, version != 1);
    if (version != 1) {
      EXPECT_NE(risk_text(flow.f).find("Invalid CAN Header"), std::string::npos) << risk_text(flow.f);
    }
  }
}

TEST(IndustrialGrid, Table) {
  WebModule mod;
  check_rows(mod.m, P_C1222,
             {
                 {"association request", tcp_ports(40000, 1153), {{C2S, hx("6030a22e06") + std::string(45, 'a')}},
                  CLASSIFIED, P_C1222},
                 {"length byte off", udp_ports(40000, 1153), {{C2S, hx("6031a22e06") + std::string(45, 'a')}},
                  EXCLUDED},
             });
  check_rows(mod.m, P_DNP3,
             {
                 {"link reset", tcp_ports(40000, 20000), {{C2S, hx("056405c001000004e921")}}, CLASSIFIED, P_DNP3},
                 {"wrong start", tcp_ports(40000, 20000), {{C2S, hx("056505c001000004e921")}}, EXCLUDED},
             });
  check_rows(mod.m, P_HART_IP,
             {
                 {"session initiate", tcp_ports(40000, 5094), {{C2S, hx("0100000000 01000d 0100007530")}}, CLASSIFIED,
                  P_HART_IP},
                 {"length off", udp_ports(40000, 5094), {{C2S, hx("0100000000 01000e 0100007530")}}, EXCLUDED},
                 {"version 3", tcp_ports(40000, 5094), {{C2S, hx("0300000000 01000d 0100007530")}}, EXCLUDED},
             });
  check_rows(mod.m, P_HISLIP,
             {
                 {"initialize", tcp_ports(40000, 4880), {{C2S, "HS" + hx("00 00 01000000 0000000000000004") + "inst"}},
                  CLASSIFIED, P_HISLIP},
                 {"huge length", tcp_ports(40000, 4880), {{C2S, "HS" + hx("00 00 01000000 fffffffffffffff4") + "inst"}},
                  EXCLUDED},
             });
  const std::string startdt = hx("680407000000");
  check_rows(mod.m, P_IEC60870,
             {
                 {"one APDU", tcp_ports(40000, 2404), {{C2S, startdt}}, CLASSIFIED, P_IEC60870},
                 {"two APDUs in one segment", tcp_ports(40000, 2404), {{C2S, startdt + hx("68040b000000")}}, CLASSIFIED,
                  P_IEC60870},
                 {"second APDU truncated", tcp_ports(40000, 2404), {{C2S, startdt + hx("68040b00")}}, EXCLUDED},
                 {"second APDU of length zero", tcp_ports(40000, 2404), {{C2S, startdt + hx("6800") + startdt}},
                  EXCLUDED},
                 {"a stray byte", tcp_ports(40000, 2404), {{C2S, startdt + "x"}}, EXCLUDED},
             });
  std::string hdlc_be = hx("7ea007032193010f7e");
  check_rows(mod.m, P_IEC62056,
             {
                 {"SNRM frame", udp_ports(40000, 4059), {{C2S, kHdlc}}, CLASSIFIED, P_IEC62056},
                 {"FCS stored big-endian", udp_ports(40000, 4059), {{C2S, hdlc_be}}, EXCLUDED},
             });
  check_rows(mod.m, P_C37118,
             {
                 {"command frame", tcp_ports(40000, 4712), {{C2S, kC37}}, CLASSIFIED, P_C37118},
                 {"size field one short, CRC right", udp_ports(40000, 4713),
                  {{C2S, hx("aa41001100016553f100000000000002f8f0")}}, EXCLUDED},
             });
  check_rows(mod.m, P_MMS,
             {
                 {"initiate request", tcp_ports(40000, 102), {{C2S, mms_initiate(80, 37)}}, CLASSIFIED, P_MMS},
                 {"marker 40 from the end", tcp_ports(40000, 102), {{C2S, mms_initiate(80, 40)}}, CLASSIFIED, P_MMS},
                 {"from the server, twice", tcp_ports(40000, 102),
                  {{S2C, mms_initiate(80, 37)}, {S2C, mms_initiate(80, 37)}},
                  WAITING},
                 {"from the server, three times", tcp_ports(40000, 102),
                  std::vector<Pkt>(3, {S2C, mms_initiate(80, 37)}), EXCLUDED},
             });
}

}  // namespace
