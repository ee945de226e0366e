// The games and device, discovery and smart-home dissectors: their ids, init functions and the hooks the engine
// calls for every flow.
#pragma once

#include <initializer_list>

#include "dissector.h"

namespace lumo_games {

enum : uint16_t {
  P_SSDP = 12,
  P_NEST_LOG_SINK = 43,
  P_XBOX = 47,
  P_MESHTASTIC = 55,
  P_MERAKI_CLOUD = 66,
  P_AMONG_US = 69,
  P_WORLD_OF_WARCRAFT = 76,
  P_ARMAGETRON = 104,
  P_CROSSFIRE = 105,
  P_DOFUS = 106,
  P_GUILDWARS2 = 109,
  P_NEXON = 113,
  P_WSD = 153,
  P_TOCA_BOCA = 155,
  P_NINTENDO = 173,
  P_COD_MOBILE = 186,
  P_BLIZZARD = 213,
  P_STEAM_DATAGRAM_RELAY = 235,
  P_GENSHIN_IMPACT = 257,
  P_ACTIVISION = 258,
  P_RAKNET = 286,
  P_I3D = 301,
  P_RIOT_GAMES = 302,
  P_TIVOCONNECT = 308,
  P_CRYNETWORK = 314,
  P_TUYA_LP = 331,
  P_TPLINK_SHP = 332,
  P_SOURCE_ENGINE = 333,
  P_HOTS = 336,
  P_EPICGAMES = 340,
  P_SLP = 347,
  P_YOJIMBO = 388,
  P_TENCENT_GAMES = 395,
  P_GAIJIN = 396,
  P_NETEASE_GAMES = 402,
  P_PATH_OF_EXILE = 403,
  P_LOL_WILD_RIFT = 407,
  P_TES_ONLINE = 408,
  P_SONOS = 430,
  P_MIKROTIK = 437,
  P_SAMSUNG_SDP = 456,
  P_FREEFIRE = 490,
};

// Selection masks: UDP; TCP not retransmitted; either; UDP over IPv4 only.
// All with payload.
using lumo_dissect::kTcp;
using lumo_dissect::kTcpOrUdp;
using lumo_dissect::kUdp;
constexpr uint32_t kUdp4 = LUMO_SEL_IPV4 | LUMO_SEL_UDP | LUMO_SEL_PAYLOAD;

using lumo_dissect::match_or_exclude;

// Bytes from..to (inclusive) are all present and zero.
inline bool all_zero(const lumo_dissect::PayloadView &p, size_t from, size_t to) {
  if (!p.has(from, to - from + 1)) return false;
  for (size_t i = from; i <= to; i++)
    if (p.u8(i)) return false;
  return true;
}

// The bytes stand at off, all of them present.
inline bool bytes_at(const lumo_dissect::PayloadView &p, size_t off, std::initializer_list<uint8_t> bytes) {
  size_t i = off;
  for (uint8_t b : bytes)
    if (!p.has(i, 1) || p.u8(i++) != b) return false;
  return true;
}

// The SSDP header values in their slot order (lumo_ssdp_strings).
enum SsdpField {
  SSDP_METHOD,
  SSDP_BOOTID,
  SSDP_USN,
  SSDP_CACHE_CONTROL,
  SSDP_LOCATION,
  SSDP_SECURELOCATION,
  SSDP_NT,
  SSDP_NTS,
  SSDP_SERVER,
  SSDP_MAN,
  SSDP_MX,
  SSDP_ST,
  SSDP_USER_AGENT,
};

}  // namespace lumo_games

// What these dissectors own in a flow, released whatever it became.
LUMO_HIDDEN void lumo_games_release_flow(lumo_flow_struct *flow);
// Writes the flow's metadata when proto is one of these dissectors'; false
// when it is not theirs.
LUMO_HIDDEN bool lumo_games_serialize(lumo_detection_module *m, const lumo_flow_struct *flow, lumo_serializer *s,
                                  uint16_t proto);

// Games (one unit per dissector, named after the registration table's rows).
LUMO_HIDDEN void lumo_activision_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_among_us_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_armagetron_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_blizzard_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_cod_mobile_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_crossfire_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_crynet_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_dofus_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_epicgames_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_freefire_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_gaijin_entertainment_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_genshin_impact_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_guildwars2_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_hots_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_i3d_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_lol_wild_rift_dissector_init(lumo_detection_module *m);

// Game platforms and game protocols.
LUMO_HIDDEN void lumo_netease_games_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_nexon_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_nintendo_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_pathofexile_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_raknet_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_riotgames_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_source_engine_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_steam_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_steam_datagram_relay_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_tencent_games_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_tes_online_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_toca_boca_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_xbox_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_yojimbo_dissector_init(lumo_detection_module *m);

// Devices, discovery and smart home.
LUMO_HIDDEN void lumo_merakicloud_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_meshtastic_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_mikrotik_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_nest_log_sink_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_samsung_sdp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_slp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_sonos_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ssdp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_tivoconnect_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_tplink_shp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_tuya_lp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ubntac2_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_wsd_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_xiaomi_dissector_init(lumo_detection_module *m);
