// Records per second of a flow-like record (25 items, two blocks) written by
// the serializer, next to snprintf of the same JSON text.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "lumo.h"

namespace {

// Fixed field values shared by both benchmarks, so both write the same content.
struct Flow {
  const char *src = "192.168.10.21", *dst = "93.184.216.34", *host = "www.example.com", *proto = "TLS.Google";
  const char *ja4 = "t13d1516h2_8daaf6152771_b0da82dd1658", *alpn = "h2", *cat = "Web", *breed = "Safe";
  uint32_t sport = 51544, dport = 443, l4 = 6, vlan = 0, first = 1700000000, last = 1700000042;
  uint64_t c2s_bytes = 18234, s2c_bytes = 1234567, c2s_pkts = 31, s2c_pkts = 944;
  // tls_version and cipher are written as plain unsigned numbers.
  uint32_t risk = 0, confidence = 6, master = 91, app = 126, tls_version = 0x0304, cipher = 0x1301;
};

// Writes 25 items in order: 7 top-level, 8 in the lumo block, 4 in the tls block, then 6 more
// top-level. Each block is closed before the next top-level item, and end_of_record finishes the
// record.
void write_record(lumo_serializer *s, const Flow &f) {
  lumo_serialize_string_string(s, "src_ip", f.src);
  lumo_serialize_string_string(s, "dest_ip", f.dst);
  lumo_serialize_string_uint32(s, "src_port", f.sport);
  lumo_serialize_string_uint32(s, "dst_port", f.dport);
  // The IP version, always 4 here.
  lumo_serialize_string_uint32(s, "ip", 4);
  lumo_serialize_string_uint32(s, "proto_id", f.l4);
  lumo_serialize_string_uint32(s, "vlan_id", f.vlan);
  lumo_serialize_start_of_block(s, "lumo");
  lumo_serialize_string_string(s, "proto", f.proto);
  lumo_serialize_string_uint32(s, "master_id", f.master);
  lumo_serialize_string_uint32(s, "app_id", f.app);
  lumo_serialize_string_string(s, "category", f.cat);
  lumo_serialize_string_string(s, "breed", f.breed);
  lumo_serialize_string_uint32(s, "confidence", f.confidence);
  lumo_serialize_string_string(s, "hostname", f.host);
  lumo_serialize_string_uint32(s, "risk", f.risk);
  lumo_serialize_end_of_block(s);
  lumo_serialize_start_of_block(s, "tls");
  lumo_serialize_string_uint32(s, "version", f.tls_version);
  lumo_serialize_string_uint32(s, "cipher", f.cipher);
  lumo_serialize_string_string(s, "ja4", f.ja4);
  lumo_serialize_string_string(s, "alpn", f.alpn);
  lumo_serialize_end_of_block(s);
  lumo_serialize_string_uint32(s, "first_seen", f.first);
  lumo_serialize_string_uint32(s, "last_seen", f.last);
  lumo_serialize_string_uint64(s, "c2s_bytes", f.c2s_bytes);
  lumo_serialize_string_uint64(s, "s2c_bytes", f.s2c_bytes);
  lumo_serialize_string_uint64(s, "c2s_packets", f.c2s_pkts);
  lumo_serialize_string_uint64(s, "s2c_packets", f.s2c_pkts);
  lumo_serialize_end_of_record(s);
}

void BM_SerializerRecord(benchmark::State &state) {
  // One serializer per run, in the format given by the benchmark argument and released by
  // lumo_term_serializer at the end.
  lumo_serializer s;
  lumo_init_serializer(&s, static_cast<lumo_serialization_format>(state.range(0)));
  Flow f;
  for (auto _ : state) {
    // Reset each iteration, so the buffer holds one record and does not grow across iterations.
    lumo_reset_serializer(&s);
    write_record(&s, f);
    uint32_t len;
    // Fetching the buffer is part of the timed cost; len is not read.
    benchmark::DoNotOptimize(lumo_serializer_get_buffer(&s, &len));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  lumo_term_serializer(&s);
}
// The argument is the format enum value; ArgName labels the run.
BENCHMARK(BM_SerializerRecord)->Arg(LUMO_FORMAT_JSON)->ArgName("json");
BENCHMARK(BM_SerializerRecord)->Arg(LUMO_FORMAT_TLV)->ArgName("tlv");

// The same text as the JSON serializer writes, by one snprintf.
void BM_SnprintfRecord(benchmark::State &state) {
  // snprintf stops at 1024 bytes but still returns the full length it needed.
  char buf[1024];
  Flow f;
  for (auto _ : state) {
    // "[{" and "}]" wrap the record. The 64-bit counters use PRIu64, and the rest use %u.
    int n = snprintf(buf, sizeof(buf),
                     "[{\"src_ip\":\"%s\",\"dest_ip\":\"%s\",\"src_port\":%u,\"dst_port\":%u,\"ip\":%u,\"proto_id\":%u,"
                     "\"vlan_id\":%u,\"lumo\": {\"proto\":\"%s\",\"master_id\":%u,\"app_id\":%u,\"category\":\"%s\","
                     "\"breed\":\"%s\",\"confidence\":%u,\"hostname\":\"%s\",\"risk\":%u},\"tls\": {\"version\":%u,"
                     "\"cipher\":%u,\"ja4\":\"%s\",\"alpn\":\"%s\"},\"first_seen\":%u,\"last_seen\":%u,"
                     "\"c2s_bytes\":%" PRIu64 ",\"s2c_bytes\":%" PRIu64 ",\"c2s_packets\":%" PRIu64
                     ",\"s2c_packets\":%" PRIu64 "}]",
                     f.src, f.dst, f.sport, f.dport, 4u, f.l4, f.vlan, f.proto, f.master, f.app, f.cat, f.breed,
                     f.confidence, f.host, f.risk, f.tls_version, f.cipher, f.ja4, f.alpn, f.first, f.last, f.c2s_bytes,
                     f.s2c_bytes, f.c2s_pkts, f.s2c_pkts);
    benchmark::DoNotOptimize(n);
    // Keeps the buffer writes from being removed along with n.
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SnprintfRecord);

}  // namespace

BENCHMARK_MAIN();
