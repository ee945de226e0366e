// TLS carried inside another encrypted stream: the sizes of the first four
// flights (client, server, client, server) of a window are compared with three
// traffic models by Mahalanobis distance.
#include <cmath>

#include "dissector.h"

using namespace lumo_dissect;

namespace {

struct Window {
  uint8_t stage;
  uint32_t bytes[4];
  uint32_t count[4];
};

struct HeuristicState {
  uint8_t packets;
  Window w[2];
};

// mean is the expected flight byte totals, inv the inverse covariance matrix, and threshold the
// distance below which a window matches.
struct Model {
  float mean[4];
  float inv[4][4];
  float threshold;
};

const Model kModelA = {{1850.4304f, 4903.077f, 785.2528f, 1051.223f},
                       {{6.723744e-06f, -2.3210958e-08f, 6.6714e-08f, 1.2526322e-08f},
                        {-2.3210958e-08f, 5.6466894e-07f, 4.5896364e-08f, 6.412547e-09f},
                        {6.6714e-08f, 4.5896364e-08f, 6.040578e-07f, -9.1507435e-10f},
                        {1.2526322e-08f, 6.412547e-09f, -9.1507435e-10f, 1.01184796e-07f}},
                       3.0f};
const Model kModelB = {{640.65735f, 4649.303f, 448.4083f, 1094.2013f},
                       {{3.0803032e-05f, 1.1617917e-07f, 1.0535675e-07f, 3.8862883e-08f},
                        {1.1617917e-07f, 6.931791e-07f, 2.7741322e-08f, -3.637232e-09f},
                        {1.0535675e-07f, 2.7741322e-08f, 1.0260951e-06f, -1.0876981e-08f},
                        {3.8862883e-08f, -3.637232e-09f, -1.0876981e-08f, 8.633078e-08f}},
                       3.0f};
const Model kModelC = {{212.8837f, 4514.712f, 107.77076f, 307.58023f},
                       {{0.00029242111f, 4.436776e-07f, -5.699661e-05f, -2.181247e-06f},
                        {4.436776e-07f, 5.9895495e-07f, -3.5979843e-07f, 5.7163817e-07f},
                        {-5.699661e-05f, -3.5979843e-07f, 0.00076893787f, 2.222785e-05f},
                        {-2.181247e-06f, 5.7163817e-07f, 2.222785e-05f, 5.7277008e-05f}},
                       3.5f};

// Computes sqrt(dᵀ·inv·d), where d is the gap between the byte totals and the model mean.
float distance(const uint32_t x[4], const Model &model) {
  float d[4], s[4];
  for (int i = 0; i < 4; i++) d[i] = static_cast<float>(x[i]) - model.mean[i];
  float dot = 0;
  for (int i = 0; i < 4; i++) {
    s[i] = 0;
    for (int j = 0; j < 4; j++) s[i] += model.inv[i][j] * d[j];
    dot += s[i] * d[i];
  }
  return std::sqrt(dot);
}

bool obfuscated(const Window &w) {
  // A first flight of more than three packets never matches. Model B is only tried when the first
  // flight exceeds 516 bytes.
  if (w.count[0] > 3) return false;
  return distance(w.bytes, kModelA) < kModelA.threshold ||
         (w.bytes[0] > 516 && distance(w.bytes, kModelB) < kModelB.threshold) ||
         distance(w.bytes, kModelC) < kModelC.threshold;
}

int finish(lumo_detection_module *m, lumo_flow_struct *flow) {
  exclude(m, flow, P_TLS);
  return 0;
}

void count(Window &w, int flight, uint32_t bytes) {
  w.count[flight]++;
  w.bytes[flight] += bytes;
}

// 1 keep going, 0 finished, -1 the window was judged obfuscated.
int feed(Window &w, bool client, uint32_t bytes) {
  switch (w.stage) {
    // A server packet before any client packet ends the window with 0.
    case 0:
      if (!client) return 0;
      w.stage = 1;
      count(w, 0, bytes);
      return 1;
    case 1:
      if (client) {
        count(w, 0, bytes);
      } else {
        w.stage = 2;
        count(w, 1, bytes);
      }
      return 1;
    case 2:
      if (client) {
        w.stage = 3;
        count(w, 2, bytes);
      } else {
        count(w, 1, bytes);
      }
      return 1;
    case 3:
      if (!client) {
        w.stage = 4;
        count(w, 3, bytes);
      } else {
        count(w, 2, bytes);
      }
      return 1;
    default:
      if (!client) {
        count(w, 3, bytes);
        return 1;
      }
      // A client packet after the fourth flight closes the window: it is judged, and if it does
      // not match, a new window starts with this packet as its first flight.
      if (obfuscated(w)) return -1;
      w = Window{};
      w.stage = 1;
      count(w, 0, bytes);
      return 1;
  }
}

void mark_obfuscated(lumo_detection_module *m, lumo_flow_struct *flow) {
  const char *message;
  if (flow->app_protocol) {
    // A flow that already has a protocol keeps it, at aggressive confidence; the message depends
    // on whether TLS is its app or master protocol.
    flow->confidence = LUMO_CONFIDENCE_DPI_AGGRESSIVE;
    message = (flow->app_protocol == P_TLS || flow->master_protocol == P_TLS) ? "Obfuscated TLS-in-TLS traffic"
                                                                             : "Obfuscated TLS-in-HTTP-WebSocket traffic";
  } else {
    lumo_set_detected_protocol(m, flow, P_TLS, 0, LUMO_CONFIDENCE_DPI_AGGRESSIVE);
    message = "Obfuscated TLS traffic";
  }
  lumo_set_risk(m, flow, R_OBFUSCATED_TRAFFIC, message);
  // Category and breed follow the port-based TLS protocol, not the detected one.
  uint16_t id = lumo_tls_protocol_by_port(m, flow);
  flow->category = lumo_get_proto_category(m, id);
  flow->breed = lumo_get_proto_breed(m, id);
}

}  // namespace

// Returns zeroed state, so both windows start at stage 0.
void *lumo_tls_heuristic_alloc() { return lumo_calloc(1, sizeof(HeuristicState)); }

void lumo_tls_obfuscation_heuristic_start(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->tls.heuristic_state)
    *static_cast<HeuristicState *>(flow->tls.heuristic_state) = HeuristicState{};
  else
    flow->tls.heuristic_state = lumo_calloc(1, sizeof(HeuristicState));
  // Allows twice the configured packet limit, since packet counting in the state can start later
  // than the hand-over.
  hand_over(flow, tls_obfuscated_heur_search_again, static_cast<uint16_t>(2 * m->cfg.tls_heuristics_max_packets));
}

int tls_obfuscated_heur_search_again(lumo_detection_module *m, lumo_flow_struct *flow) {
  auto *st = static_cast<HeuristicState *>(flow->tls.heuristic_state);
  if (!st) return finish(m, flow);
  const uint16_t len = m->packet.payload_length;
  if (!len) return 1;
  const bool client = lumo_packet_from_client(m, flow);
  uint32_t overhead = 0;
  if (flow->extra_dissection && (flow->app_protocol == P_TLS || flow->master_protocol == P_TLS)) {
    // When TLS is already dissected, each packet loses 24 bytes of outer overhead, and packets
    // shorter than that end the test.
    if (len < 24) return finish(m, flow);
    overhead = 24;
    // Records before each side's ChangeCipherSpec are the outer handshake.
    const uint8_t bit = client ? 0x02 : 0x04;
    if (!(flow->tls.tls_flags & bit)) {
      // Payload byte 20 marks that side's ChangeCipherSpec; only packets after it are counted.
      if (m->packet.payload[0] == 20) flow->tls.tls_flags |= bit;
      return 1;
    }
  }
  // The counter is compared before it is incremented, so one packet beyond the configured limit is
  // still fed.
  if (st->packets++ > m->cfg.tls_heuristics_max_packets) return finish(m, flow);
  const uint32_t bytes = len - overhead;
  int r = feed(st->w[0], client, bytes);
  if (r < 0) {
    mark_obfuscated(m, flow);
    return finish(m, flow);
  }
  if (r == 0) return finish(m, flow);
  // The second window starts with the client packet that opens the first window's third flight, so
  // the two windows overlap by two flights.
  if (st->w[1].stage == 0 && st->w[0].stage != 3) return 1;
  r = feed(st->w[1], client, bytes);
  if (r < 0) {
    mark_obfuscated(m, flow);
    return finish(m, flow);
  }
  return r == 0 ? finish(m, flow) : 1;
}
