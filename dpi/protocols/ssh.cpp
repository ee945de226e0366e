// SSH over TCP: the two identification banners (obsolete software flagged),
// then both KEXINIT messages, whose algorithm lists give the client and server
// HASSH fingerprints and, on request, the offered and negotiated algorithms.
#include <cstdio>
#include <cstring>

#include "credentials.h"
#include "dissector.h"

using namespace lumo_dissect;

namespace {

constexpr uint8_t kKexInit = 20;
// Name-list lengths above this end the walk (a malformed message).
constexpr uint32_t kMaxNameList = 65565;
// The largest packet every implementation must take; a KEXINIT announcing
// more is walked as it comes, never gathered.
constexpr uint32_t kMaxKexInit = 35000;

struct ObsoleteSoftware {
  const char *pattern;
  int major, minor, patch;
};
const ObsoleteSoftware kObsolete[] = {
    {"SSH-%*f-OpenSSH_%d.%d.%d", 10, 0, 0},     {"SSH-%*f-APACHE-SSHD-%d.%d.%d", 2, 5, 1},
    {"SSH-%*f-FileZilla_%d.%d.%d", 3, 40, 0},   {"SSH-%*f-paramiko_%d.%d.%d", 2, 4, 0},
    {"SSH-%*f-dropbear_%d.%d", 2020, 0, 0},
};
const char *const kObsoleteCiphers[] = {"arcfour256", "arcfour128", "3des-cbc", "blowfish-cbc", "cast128-cbc", "arcfour"};

void check_version(lumo_detection_module *m, lumo_flow_struct *flow, const char *banner, uint32_t risk) {
  for (const ObsoleteSoftware &o : kObsolete) {
    int v[3] = {0, 0, 0};
    int n = sscanf(banner, o.pattern, &v[0], &v[1], &v[2]);
    if (n != 2 && n != 3) continue;
    const int want[3] = {o.major, o.minor, o.patch};
    for (int i = 0; i < 3; i++) {
      if (v[i] < want[i]) {
        lumo_set_risk(m, flow, risk, nullptr);
        break;
      }
      if (v[i] > want[i]) break;
    }
    return;
  }
}

void check_ciphers(lumo_detection_module *m, lumo_flow_struct *flow, PayloadView list, uint32_t risk) {
  size_t start = 0;
  while (start <= list.size()) {
    long comma = list.find_byte(',', start);
    size_t end = comma < 0 ? list.size() : static_cast<size_t>(comma);
    for (const char *c : kObsoleteCiphers) {
      if (strlen(c) == end - start && list.eq_at(start, c)) {
        set_risk_fmt(m, flow, risk, 64, "Found cipher %s", c);
        return;
      }
    }
    if (comma < 0) break;
    start = end + 1;
  }
}

char *dup_list(PayloadView v) { return lumo_strndup(v.chars(), v.size()); }

// The first entry of offered (entries cut to max_entry characters) that occurs
// in supported; a new text or null.
char *negotiated(const char *offered, const char *supported, size_t max_entry) {
  if (!offered || !supported) return nullptr;
  for (const char *p = offered; *p;) {
    const char *comma = strchr(p, ',');
    size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (len > max_entry) len = max_entry;
    char entry[128];
    memcpy(entry, p, len);
    entry[len] = '\0';
    if (len && strstr(supported, entry)) return lumo_strndup(entry, len);
    if (!comma) break;
    p = comma + 1;
  }
  return nullptr;
}

void keep(char *&field, PayloadView v) {
  if (!field) field = dup_list(v);
}

// Walks the name-lists of one KEXINIT and feeds the side's HASSH text
// (key exchange;ciphers;MACs;compression) to the digest. A malformed message
// leaves the text empty: the digest is then that of nothing.
void kexinit(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView p, bool client) {
  lumo_ssh_flow_state &s = flow->ssh;
  const bool hassh = m->cfg.ssh_hassh_fingerprint, data = m->cfg.ssh_data;
  const size_t L = p.size();
  PayloadView lists[8];
  bool ok = L > 26;
  size_t off = 22;
  // Index of the lists this side puts into the text, in order.
  const int mine[4] = {0, client ? 2 : 3, client ? 4 : 5, client ? 6 : 7};
  int walked = 0;
  for (int i = 0; ok && i < 8; i++) {
    if (off + 4 >= L) {
      ok = false;
      break;
    }
    const uint32_t n = p.be32(off);
    if (n > kMaxNameList) {
      ok = false;
      break;
    }
    off += 4;
    const bool appended = i == 0 || i == mine[1] || i == mine[2] || i == mine[3];
    if (i == 0 && n >= L - 27) ok = false;
    if (appended && !(off + n < L - 1)) ok = false;
    if (!p.has(off, n)) ok = false;
    if (!ok) break;
    lists[i] = p.sub(off, n);
    off += n;
    walked = i + 1;
    if (i == 0) {
      if (data) {
        keep(client ? s.client_kex : s.server_kex, lists[0]);
        if (s.client_kex && s.server_kex && !s.kex_alg) s.kex_alg = negotiated(s.client_kex, s.server_kex, 63);
      }
      if (!hassh) break;
    }
    if (i == 1 && data) {
      if (client) {
        keep(s.client_hostkey, lists[1]);
      } else if (s.client_hostkey && !s.hostkey_alg) {
        char *server = dup_list(lists[1]);
        s.hostkey_alg = negotiated(s.client_hostkey, server, 127);
        lumo_free(server);
      }
    }
    if (i == mine[1]) check_ciphers(m, flow, lists[i], client ? R_SSH_OBSOLETE_CLIENT : R_SSH_OBSOLETE_SERVER);
  }
  if (ok && hassh && walked == 8 && data) {
    if (client) {
      keep(s.client_cipher_c2s, lists[2]);
      keep(s.client_cipher_s2c, lists[3]);
      keep(s.client_mac_c2s, lists[4]);
      keep(s.client_mac_s2c, lists[5]);
    } else if (!s.cipher_c2s || !s.cipher_s2c || !s.mac_c2s || !s.mac_s2c) {
      // The server's lists are copied only while a choice is still open.
      char *server[4];
      for (int i = 0; i < 4; i++) server[i] = dup_list(lists[2 + i]);
      if (!s.cipher_c2s) s.cipher_c2s = negotiated(s.client_cipher_c2s, server[0], 127);
      if (!s.cipher_s2c) s.cipher_s2c = negotiated(s.client_cipher_s2c, server[1], 127);
      if (!s.mac_c2s) s.mac_c2s = negotiated(s.client_mac_c2s ? s.client_mac_c2s : server[2], server[2], 127);
      if (!s.mac_s2c) s.mac_s2c = negotiated(s.client_mac_s2c ? s.client_mac_s2c : server[3], server[3], 127);
      for (char *t : server) lumo_free(t);
    }
  }
  if (!hassh) return;
  // The last length field must have been reached on both sides.
  if (walked < 8) ok = false;
  lumo_md5_ctx ctx;
  lumo_md5_init(&ctx);
  if (ok) {
    for (int k = 0; k < 4; k++) {
      const PayloadView &v = lists[mine[k]];
      lumo_md5_update(&ctx, v.data(), static_cast<uint32_t>(v.size()));
      if (k < 3) lumo_md5_update(&ctx, reinterpret_cast<const uint8_t *>(";"), 1);
    }
  }
  uint8_t digest[16];
  lumo_md5_final(digest, &ctx);
  char *out = client ? s.hassh_client : s.hassh_server;
  for (int i = 0; i < 16; i++) snprintf(out + 2 * i, 3, "%02X", digest[i]);
}

void drop_kexinit(lumo_ssh_flow_state &s, int side) {
  if (!s.kexinit[side]) return;
  lumo_free(s.kexinit[side]);
  s.kexinit[side] = nullptr;
  s.kexinit_length[side] = s.kexinit_filled[side] = 0;
  s.kexinit_seq[side] = 0;
}

uint32_t tcp_seq(const lumo_detection_module *m) {
  return m->packet.tcp_header ? PayloadView(m->packet.tcp_header, 20).be32(4) : 0;
}

// Adds a segment to the side's KEXINIT; once whole, the message is read and
// the buffer goes. Bytes past the message belong to the next one.
void gather_kexinit(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView p, bool client) {
  lumo_ssh_flow_state &s = flow->ssh;
  const int side = client ? 0 : 1;
  // Only the segment that follows is taken: one after a gap would put other
  // bytes in the lost ones' place and hash them.
  const uint32_t seq = tcp_seq(m);
  if (s.kexinit_filled[side] && seq != s.kexinit_seq[side]) return;
  const size_t filled = s.kexinit_filled[side];
  const size_t room = s.kexinit_length[side] - filled;
  const size_t take = p.size() < room ? p.size() : room;
  memcpy(s.kexinit[side] + filled, p.data(), take);
  s.kexinit_filled[side] = static_cast<uint16_t>(filled + take);
  s.kexinit_seq[side] = seq + static_cast<uint32_t>(take);
  if (s.kexinit_filled[side] < s.kexinit_length[side]) return;
  kexinit(m, flow, PayloadView(s.kexinit[side], s.kexinit_length[side]), client);
  drop_kexinit(s, side);
}

// A KEXINIT's first segment: read at once when it holds the whole message
// (or announces more than is ever gathered), else gathered up to its length
// in a buffer of that size.
void start_kexinit(lumo_detection_module *m, lumo_flow_struct *flow, const PayloadView p, bool client) {
  const uint64_t whole = static_cast<uint64_t>(p.be32(0)) + 4;
  if (whole <= p.size() || whole > kMaxKexInit) {
    kexinit(m, flow, p, client);
    return;
  }
  lumo_ssh_flow_state &s = flow->ssh;
  const int side = client ? 0 : 1;
  drop_kexinit(s, side);
  s.kexinit[side] = static_cast<uint8_t *>(lumo_malloc(whole));
  if (!s.kexinit[side]) return;
  s.kexinit_length[side] = static_cast<uint16_t>(whole);
  gather_kexinit(m, flow, p, client);
}

int ssh_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow);

void arm(lumo_detection_module *m, lumo_flow_struct *flow) {
  if (flow->extra_dissection) return;
  hand_over(flow, ssh_extra_dissection, 12);
  classify(m, flow, P_SSH);
}

void search_ssh(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_ssh_flow_state &s = flow->ssh;
  const PayloadView p = PayloadView::of_packet(m);
  const size_t L = p.size();
  if (s.stage <= 1 && L > 7 && p.starts_with("SSH-")) {
    const bool client = lumo_packet_from_client(m, flow);
    char *banner = client ? s.client_signature : s.server_signature;
    size_t n = L < 47 ? L : 47;
    memcpy(banner, p.data(), n);
    banner[n] = '\0';
    banner[strcspn(banner, "\r\n")] = '\0';
    check_version(m, flow, banner, client ? R_SSH_OBSOLETE_CLIENT : R_SSH_OBSOLETE_SERVER);
    arm(m, flow);
    s.stage++;
    return;
  }
  if (s.stage == 0) {
    exclude(m, flow, P_SSH);
    return;
  }
  if (s.stage == 1) {
    if (flow->payload_packets_by_direction[0] && flow->payload_packets_by_direction[1]) {
      exclude(m, flow, P_SSH);
      return;
    }
    s.stage = 2;
  }
  // Both the banner and the KEXINIT side come from the flow's own idea of
  // its client, so a client on a low port keeps its HASSH.
  const bool client = lumo_packet_from_client(m, flow);
  if (s.kexinit[client ? 0 : 1]) {
    gather_kexinit(m, flow, p, client);
  } else if (L <= 5) {
    exclude(m, flow, P_SSH);
    return;
  } else if (p.u8(5) == kKexInit) {
    if (m->cfg.ssh_hassh_fingerprint || m->cfg.ssh_data) start_kexinit(m, flow, p, client);
    arm(m, flow);
  }
  if (s.hassh_client[0] && s.hassh_server[0]) flow->extra_dissection = nullptr;
}

int ssh_extra_dissection(lumo_detection_module *m, lumo_flow_struct *flow) {
  lumo_ssh_flow_state &s = flow->ssh;
  if (m->packet.payload_length && !m->packet.is_retransmission) search_ssh(m, flow);
  if (s.hassh_client[0] && s.hassh_server[0]) {
    flow->extra_dissection = nullptr;
    return 0;
  }
  // The budget ends with this call: a KEXINIT still incomplete leaves its
  // side's HASSH empty and its buffer goes now, not with the flow.
  if (flow->extra_dissection != ssh_extra_dissection ||
      flow->extra_dissection_calls + 1 >= flow->extra_dissection_budget) {
    drop_kexinit(s, 0);
    drop_kexinit(s, 1);
  }
  return 1;
}

}  // namespace

void lumo_ssh_dissector_init(lumo_detection_module *m) {
  lumo_register_dissector("SSH", m, search_ssh, kTcp, 1, P_SSH);
}
