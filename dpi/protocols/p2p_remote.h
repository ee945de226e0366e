// Peer-to-peer, file-transfer, crypto-currency and remote-access dissectors:
// their protocol ids, the helpers they share and their init functions.
#pragma once

#include "dissector.h"

namespace lumo_dissect {

enum : uint16_t {
  P_XDMCP = 15,
  P_VMWARE = 28,
  P_EDONKEY = 36,
  P_BITTORRENT = 37,
  P_MINING = 42,
  P_TELNET = 77,
  P_VNC = 89,
  P_DROPBOX = 121,
  P_TEAMVIEWER = 148,
  P_RSYNC = 166,
  P_SOCKS = 172,
  P_RSH = 294,
  P_BITCOIN = 343,
  P_ETHEREUM = 354,
  P_MONERO = 369,
  P_NOMACHINE = 378,
  P_RADMIN = 391,
  P_FLUTE = 406,
  P_ZUG = 415,
  P_NANO = 420,
};

enum : uint32_t {
  R_DESKTOP_OR_FILE_SHARING_SESSION = 30,
  R_PROBING_ATTEMPT = 55,
};

// Offset of text in the payload before its first zero byte, or -1: the
// C-string search several match rules are written against.
inline long find_before_nul(const PayloadView &p, const char *text, size_t from = 0) {
  long nul = p.find_byte(0);
  return p.sub(0, nul < 0 ? p.size() : static_cast<size_t>(nul)).find(text, from);
}

// Remembers the flow's address pair in the module's mining cache.
void mining_cache_add(lumo_detection_module *m, lumo_flow_struct *flow, uint16_t id);

}  // namespace lumo_dissect

LUMO_HIDDEN void lumo_bittorrent_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_bitcoin_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_dropbox_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_edonkey_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ethereum_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_flute_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_gnutella_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_rsync_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_mining_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_monero_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_nano_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_zug_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_nomachine_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_radmin_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_rdp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_rsh_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_socks_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_teamviewer_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_telnet_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_vmware_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_vnc_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_xdmcp_dissector_init(lumo_detection_module *m);

// Skip step of the BitTorrent dissector: classifies from the peer cache or
// excludes the dissector.
LUMO_HIDDEN void lumo_skip_bittorrent(lumo_detection_module *m, lumo_flow_struct *flow);

// The metadata block of a BitTorrent, Telnet or RSH flow (flow_serialize.cpp
// calls it with the flow's protocol); false for other protocols.
LUMO_HIDDEN bool lumo_p2p_remote_serialize(const lumo_flow_struct *flow, lumo_serializer *s, uint16_t proto);
