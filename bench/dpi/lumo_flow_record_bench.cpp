// Flow records per second from lumo_serialize_flow (a classified TLS flow
// with a SYN fingerprint and two risks) as JSON and TLV, next to snprintf of
// the same JSON text. Buffers are reset between batches of 1,000 records.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "lumo.h"

namespace {

// One classified TCP flow and its result, built once and only read by the loops.
struct Setup {
  lumo_detection_module *m = lumo_init_detection_module(nullptr);
  lumo_flow_struct *f;
  lumo_proto_result r;
  Setup() {
    lumo_finalize_initialization(m);
    // The record comes from lumo_calloc, so every field not set below starts at zero.
    f = static_cast<lumo_flow_struct *>(lumo_calloc(1, lumo_detection_get_sizeof_lumo_flow_struct()));
    f->l4_protocol = 6;
    f->l4.tcp.tcp_fingerprint = lumo_strdup("2_64_64240_789c1d1f");
    f->l4.tcp.tcp_mss = 1460;
    lumo_set_detected_protocol(m, f, 124, 91, LUMO_CONFIDENCE_DPI);
    // Two risk bits, 7 and 35, set together.
    f->risk = (1ULL << 7) | (1ULL << 35);
    // The protocol result is built once, after the protocol is set, and passed unchanged to every
    // serialize call.
    r = lumo_build_proto_result(m, f);
  }
};

// Static local: built on the first call and shared by the JSON and TLV runs.
Setup &setup() {
  static Setup s;
  return s;
}

void BM_SerializeFlow(benchmark::State &state, lumo_serialization_format format) {
  Setup &s = setup();
  lumo_serializer ser;
  // A fresh serializer per run, in the format given by BENCHMARK_CAPTURE.
  lumo_init_serializer(&ser, format);
  int n = 0;
  for (auto _ : state) {
    // Addresses and ports go in network byte order through htonl and htons.
    lumo_serialize_flow(s.m, s.f, 4, 6, 0, htonl(0xc0a80a15), htonl(0x5db8d822), nullptr, nullptr, htons(51544),
                        htons(443), s.r, &ser);
    lumo_serialize_end_of_record(&ser);
    // Without the reset every record would stay in the buffer for the whole run, so its memory
    // would grow with the iteration count.
    if (++n == 1000) {
      n = 0;
      lumo_reset_serializer(&ser);
    }
  }
  // Frees the serializer's buffer once the run ends.
  lumo_term_serializer(&ser);
  state.SetItemsProcessed(state.iterations());
}

void BM_SnprintfFlow(benchmark::State &state) {
  // Room for a batch of 1,000 records of up to 700 bytes each; static, so it is not on the stack.
  static char buf[1000 * 700];
  size_t used = 0;
  int n = 0;
  for (auto _ : state) {
    // snprintf returns the length of the text, which moves used past this record; the first record
    // of a batch opens with "[" and each later one with ",".
    used += static_cast<size_t>(snprintf(
        buf + used, sizeof(buf) - used,
        "%s{\"src_ip\":\"%s\",\"dest_ip\":\"%s\",\"src_port\":%u,\"dst_port\":%u,\"ip\":%u,\"tcp_fingerprint\":\"%s\","
        "\"tcp_mss\":%u,\"tcp_fastopen\":%u,\"proto\":\"%s\",\"lumo\": {\"flow_risk\": {\"%u\": {\"risk\":\"%s\","
        "\"severity\":\"%s\",\"risk_score\": {\"total\":%u,\"client\":%u,\"server\":%u}},\"%u\": {\"risk\":\"%s\","
        "\"severity\":\"%s\",\"risk_score\": {\"total\":%u,\"client\":%u,\"server\":%u}}},\"confidence\": "
        "{\"%u\":\"%s\"},\"proto\":\"%s\",\"proto_id\":\"%s\",\"proto_by_ip\":\"%s\",\"encrypted\":%u,\"breed\":\"%s\","
        "\"category_id\":%u,\"category\":\"%s\"}}",
        used ? "," : "[", "192.168.10.21", "93.184.216.34", 51544u, 443u, 4u, "2_64_64240_789c1d1f", 1460u, 0u, "TCP",
        7u, "Obsolete TLS (v1.1 or older)", "High", 100u, 90u, 10u, 35u, "Susp Entropy", "Low", 10u, 5u, 5u, 6u,
        "DPI", "TLS.YouTube", "91.124", "Unknown", 1u, "Fun", 8u, "Media"));
    // Setting used back to 0 makes the next record overwrite from the start and open with "["
    // again.
    if (++n == 1000) {
      n = 0;
      used = 0;
    }
    // Keeps the writes into buf from being optimized away.
    benchmark::DoNotOptimize(buf);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_SerializeFlow, json, LUMO_FORMAT_JSON);
BENCHMARK_CAPTURE(BM_SerializeFlow, tlv, LUMO_FORMAT_TLV);
BENCHMARK(BM_SnprintfFlow);

}  // namespace

BENCHMARK_MAIN();
