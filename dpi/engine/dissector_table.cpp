// The built-in dissectors in registration order. A dissector's position is its
// index when every protocol is enabled, and indices are what flows record
// when a dissector excludes itself, so rows are never reordered.
#include "credentials.h"
#include "datastores.h"
#include "dissector.h"
#include "games.h"
#include "industrial.h"
#include "media.h"
#include "middleware.h"
#include "naming.h"
#include "netservices.h"
#include "p2p_remote.h"
#include "streaming.h"
#include "tunnels.h"
#include "voice.h"
#include "lumo_private.h"

// Each row pairs a protocol's display name with the init function for that dissector. The names
// are free text rather than identifiers: several contain spaces, slashes or parentheses, as in
// "(D)TLS", "SOME/IP" and "HP Virtual Machine Group Management". The number after each row is that
// row's position and must stay equal to it. A new dissector therefore goes after the last row (now
// "DNS" at 261), never between rows. Removing a row would shift the index of every row after it.
const lumo_builtin_dissector lumo_builtin_dissectors[] = {
    {"HTTP", lumo_http_dissector_init},  // 0
    {"Blizzard", lumo_blizzard_dissector_init},  // 1
    {"(D)TLS", lumo_tls_dissector_init},  // 2
    {"RT(C)P", lumo_rtp_dissector_init},  // 3
    {"RTSP", lumo_rtsp_dissector_init},  // 4
    {"RDP", lumo_rdp_dissector_init},  // 5
    {"STUN", lumo_stun_dissector_init},  // 6
    {"SIP", lumo_sip_dissector_init},  // 7
    {"Mudfish", lumo_mudfish_dissector_init},  // 8
    {"IMO", lumo_imo_dissector_init},  // 9
    {"TEREDO", lumo_teredo_dissector_init},  // 10
    {"eDonkey", lumo_edonkey_dissector_init},  // 11
    {"Gnutella", lumo_gnutella_dissector_init},  // 12
    {"Nats", lumo_nats_dissector_init},  // 13
    {"SOCKS", lumo_socks_dissector_init},  // 14
    {"IRC", lumo_irc_dissector_init},  // 15
    {"Jabber", lumo_jabber_dissector_init},  // 16
    {"MAIL_POP", lumo_mail_pop_dissector_init},  // 17
    {"MAIL_IMAP", lumo_mail_imap_dissector_init},  // 18
    {"MAIL_SMTP", lumo_mail_smtp_dissector_init},  // 19
    {"Usenet", lumo_usenet_dissector_init},  // 20
    {"VMWARE", lumo_vmware_dissector_init},  // 21
    {"Non_TCP_UDP", lumo_non_tcp_udp_dissector_init},  // 22
    {"IAX", lumo_iax_dissector_init},  // 23
    {"MGCP", lumo_mgcp_dissector_init},  // 24
    {"QQ", lumo_qq_dissector_init},  // 25
    {"SSH", lumo_ssh_dissector_init},  // 26
    {"VNC", lumo_vnc_dissector_init},  // 27
    {"VXLAN", lumo_vxlan_dissector_init},  // 28
    {"TeamViewer", lumo_teamviewer_dissector_init},  // 29
    {"DHCP", lumo_dhcp_dissector_init},  // 30
    {"Steam", lumo_steam_dissector_init},  // 31
    {"Xbox", lumo_xbox_dissector_init},  // 32
    {"SMB", lumo_smb_dissector_init},  // 33
    {"Mining", lumo_mining_dissector_init},  // 34
    {"Telnet", lumo_telnet_dissector_init},  // 35
    {"NTP", lumo_ntp_dissector_init},  // 36
    {"NFS", lumo_nfs_dissector_init},  // 37
    {"SSDP", lumo_ssdp_dissector_init},  // 38
    {"PostgreSQL", lumo_postgres_dissector_init},  // 39
    {"MySQL", lumo_mysql_dissector_init},  // 40
    {"BGP", lumo_bgp_dissector_init},  // 41
    {"SNMP", lumo_snmp_dissector_init},  // 42
    {"Kerberos", lumo_kerberos_dissector_init},  // 43
    {"Syslog", lumo_syslog_dissector_init},  // 44
    {"NETBIOS", lumo_netbios_dissector_init},  // 45
    {"IPP", lumo_ipp_dissector_init},  // 46
    {"LDAP", lumo_ldap_dissector_init},  // 47
    {"XDMCP", lumo_xdmcp_dissector_init},  // 48
    {"TFTP", lumo_tftp_dissector_init},  // 49
    {"MsSQL_TDS", lumo_mssql_tds_dissector_init},  // 50
    {"PPTP", lumo_pptp_dissector_init},  // 51
    {"DHCPV6", lumo_dhcpv6_dissector_init},  // 52
    {"AFP", lumo_afp_dissector_init},  // 53
    {"CHECKMK", lumo_checkmk_dissector_init},  // 54
    {"CPHA", lumo_cpha_dissector_init},  // 55
    {"Nexon", lumo_nexon_dissector_init},  // 56
    {"Dofus", lumo_dofus_dissector_init},  // 57
    {"Crossfire", lumo_crossfire_dissector_init},  // 58
    {"GuildWars2", lumo_guildwars2_dissector_init},  // 59
    {"Armagetron", lumo_armagetron_dissector_init},  // 60
    {"DROPBOX", lumo_dropbox_dissector_init},  // 61
    {"Sonos", lumo_sonos_dissector_init},  // 62
    {"SPOTIFY", lumo_spotify_dissector_init},  // 63
    {"Radius", lumo_radius_dissector_init},  // 64
    {"Citrix", lumo_citrix_dissector_init},  // 65
    {"HCL_Notes", lumo_hcl_notes_dissector_init},  // 66
    {"GTP", lumo_gtp_dissector_init},  // 67
    {"HSRP", lumo_hsrp_dissector_init},  // 68
    {"DCERPC", lumo_dcerpc_dissector_init},  // 69
    {"NetFlow", lumo_netflow_dissector_init},  // 70
    {"sFlow", lumo_sflow_dissector_init},  // 71
    {"H323", lumo_h323_dissector_init},  // 72
    {"OpenVPN", lumo_openvpn_dissector_init},  // 73
    {"NOE", lumo_noe_dissector_init},  // 74
    {"CiscoVPN", lumo_ciscovpn_dissector_init},  // 75
    {"TeamSpeak", lumo_teamspeak_dissector_init},  // 76
    {"CiscoSkinny", lumo_skinny_dissector_init},  // 77
    {"RSYNC", lumo_rsync_dissector_init},  // 78
    {"Whois-DA", lumo_whois_das_dissector_init},  // 79
    {"Oracle", lumo_oracle_dissector_init},  // 80
    {"Corba", lumo_corba_dissector_init},  // 81
    {"RTMP", lumo_rtmp_dissector_init},  // 82
    {"FTP_CONTROL", lumo_ftp_control_dissector_init},  // 83
    {"FTP_DATA", lumo_ftp_data_dissector_init},  // 84
    {"Megaco", lumo_megaco_dissector_init},  // 85
    {"RESP", lumo_resp_dissector_init},  // 86
    {"ZeroMQ", lumo_zmq_dissector_init},  // 87
    {"Telegram", lumo_telegram_dissector_init},  // 88
    {"QUIC", lumo_quic_dissector_init},  // 89
    {"Diameter", lumo_diameter_dissector_init},  // 90
    {"EAQ", lumo_eaq_dissector_init},  // 91
    {"KakaoTalk_Voice", lumo_kakaotalk_voice_dissector_init},  // 92
    {"MIKROTIK", lumo_mikrotik_dissector_init},  // 93
    {"MPEG_TS", lumo_mpegts_dissector_init},  // 94
    {"UBNTAC2", lumo_ubntac2_dissector_init},  // 95
    {"COAP", lumo_coap_dissector_init},  // 96
    {"MQTT", lumo_mqtt_dissector_init},  // 97
    {"SOME/IP", lumo_someip_dissector_init},  // 98
    {"RX", lumo_rx_dissector_init},  // 99
    {"Git", lumo_git_dissector_init},  // 100
    {"DRDA", lumo_drda_dissector_init},  // 101
    {"BJNP", lumo_bjnp_dissector_init},  // 102
    {"SMPP", lumo_smpp_dissector_init},  // 103
    {"TINC", lumo_tinc_dissector_init},  // 104
    {"FIX", lumo_fix_dissector_init},  // 105
    {"Nintendo", lumo_nintendo_dissector_init},  // 106
    {"Modbus", lumo_modbus_dissector_init},  // 107
    {"CAPWAP", lumo_capwap_dissector_init},  // 108
    {"Zabbix", lumo_zabbix_dissector_init},  // 109
    {"Viber", lumo_viber_dissector_init},  // 110
    {"BitTorrent", lumo_bittorrent_dissector_init},  // 111
    {"WhatsApp", lumo_whatsapp_dissector_init},  // 112
    {"Ookla", lumo_ookla_dissector_init},  // 113
    {"AMQP", lumo_amqp_dissector_init},  // 114
    {"SteamDatagramRelay", lumo_steam_datagram_relay_dissector_init},  // 115
    {"LISP", lumo_lisp_dissector_init},  // 116
    {"AJP", lumo_ajp_dissector_init},  // 117
    {"MEMCACHED", lumo_memcached_dissector_init},  // 118
    {"NEST_LOG_SINK", lumo_nest_log_sink_dissector_init},  // 119
    {"WireGuard", lumo_wireguard_dissector_init},  // 120
    {"AMAZON_VIDEO", lumo_amazon_video_dissector_init},  // 121
    {"S7Comm", lumo_s7comm_dissector_init},  // 122
    {"IEC60870", lumo_iec60870_dissector_init},  // 123
    {"DNP3", lumo_dnp3_dissector_init},  // 124
    {"WEBSOCKET", lumo_websocket_dissector_init},  // 125
    {"SOAP", lumo_soap_dissector_init},  // 126
    {"DNScrypt", lumo_dnscrypt_dissector_init},  // 127
    {"MongoDB", lumo_mongodb_dissector_init},  // 128
    {"AmongUs", lumo_among_us_dissector_init},  // 129
    {"HP Virtual Machine Group Management", lumo_hpvirtgrp_dissector_init},  // 130
    {"GenshinImpact", lumo_genshin_impact_dissector_init},  // 131
    {"Z3950", lumo_z3950_dissector_init},  // 132
    {"AVAST SecureDNS", lumo_avast_securedns_dissector_init},  // 133
    {"Cassandra", lumo_cassandra_dissector_init},  // 134
    {"EthernetIP", lumo_ethernet_ip_dissector_init},  // 135
    {"WSD", lumo_wsd_dissector_init},  // 136
    {"TocaBoca", lumo_toca_boca_dissector_init},  // 137
    {"SD-RTN", lumo_sd_rtn_dissector_init},  // 138
    {"RakNet", lumo_raknet_dissector_init},  // 139
    {"Xiaomi", lumo_xiaomi_dissector_init},  // 140
    {"MpegDash", lumo_mpegdash_dissector_init},  // 141
    {"RSH", lumo_rsh_dissector_init},  // 142
    {"IPSec", lumo_ipsec_dissector_init},  // 143
    {"collectd", lumo_collectd_dissector_init},  // 144
    {"i3D", lumo_i3d_dissector_init},  // 145
    {"RiotGames", lumo_riotgames_dissector_init},  // 146
    {"UltraSurf", lumo_ultrasurf_dissector_init},  // 147
    {"Threema", lumo_threema_dissector_init},  // 148
    {"AliCloud", lumo_alicloud_dissector_init},  // 149
    {"AVAST", lumo_avast_dissector_init},  // 150
    {"Softether", lumo_softether_dissector_init},  // 151
    {"Activision", lumo_activision_dissector_init},  // 152
    {"Discord", lumo_discord_dissector_init},  // 153
    {"TiVoConnect", lumo_tivoconnect_dissector_init},  // 154
    {"kismet", lumo_kismet_dissector_init},  // 155
    {"FastCGI", lumo_fastcgi_dissector_init},  // 156
    {"NAT-PMP", lumo_natpmp_dissector_init},  // 157
    {"Syncthing", lumo_syncthing_dissector_init},  // 158
    {"CryNetwork", lumo_crynet_dissector_init},  // 159
    {"LineCall", lumo_line_dissector_init},  // 160
    {"Munin", lumo_munin_dissector_init},  // 161
    {"Elasticsearch", lumo_elasticsearch_dissector_init},  // 162
    {"TUYA LP", lumo_tuya_lp_dissector_init},  // 163
    {"TPLINK SHP", lumo_tplink_shp_dissector_init},  // 164
    {"MerakiCloud", lumo_merakicloud_dissector_init},  // 165
    {"Tailscale", lumo_tailscale_dissector_init},  // 166
    {"Source_Engine", lumo_source_engine_dissector_init},  // 167
    {"BACnet", lumo_bacnet_dissector_init},  // 168
    {"OICQ", lumo_oicq_dissector_init},  // 169
    {"HOTS", lumo_hots_dissector_init},  // 170
    {"EpicGames", lumo_epicgames_dissector_init},  // 171
    {"Bitcoin", lumo_bitcoin_dissector_init},  // 172
    {"Thrift", lumo_thrift_dissector_init},  // 173
    {"Service_Location_Protocol", lumo_slp_dissector_init},  // 174
    {"HTTP2", lumo_http2_dissector_init},  // 175
    {"HAProxy", lumo_haproxy_dissector_init},  // 176
    {"RMCP", lumo_rmcp_dissector_init},  // 177
    {"Controller_Area_Network", lumo_can_dissector_init},  // 178
    {"Protobuf", lumo_protobuf_dissector_init},  // 179
    {"Ethereum", lumo_ethereum_dissector_init},  // 180
    {"PTPv2", lumo_ptpv2_dissector_init},  // 181
    {"HART-IP", lumo_hart_ip_dissector_init},  // 182
    {"RTPS", lumo_rtps_dissector_init},  // 183
    {"OPC-UA", lumo_opc_ua_dissector_init},  // 184
    {"FINS", lumo_fins_dissector_init},  // 185
    {"EtherSIO", lumo_ethersio_dissector_init},  // 186
    {"BeckhoffADS", lumo_beckhoff_ads_dissector_init},  // 187
    {"ISO9506-1-MMS", lumo_iso9506_1_mms_dissector_init},  // 188
    {"IEEE-C37118", lumo_ieee_c37118_dissector_init},  // 189
    {"Ether-S-Bus", lumo_ethersbus_dissector_init},  // 190
    {"Monero", lumo_monero_dissector_init},  // 191
    {"PROFINET_IO", lumo_profinet_io_dissector_init},  // 192
    {"HiSLIP", lumo_hislip_dissector_init},  // 193
    {"UFTP", lumo_uftp_dissector_init},  // 194
    {"OpenFlow", lumo_openflow_dissector_init},  // 195
    {"JSON-RPC", lumo_json_rpc_dissector_init},  // 196
    {"Kafka", lumo_kafka_dissector_init},  // 197
    {"NoMachine", lumo_nomachine_dissector_init},  // 198
    {"IEC62056", lumo_iec62056_dissector_init},  // 199
    {"HL7", lumo_hl7_dissector_init},  // 200
    {"DICOM", lumo_dicom_dissector_init},  // 201
    {"Ceph", lumo_ceph_dissector_init},  // 202
    {"Roughtime", lumo_roughtime_dissector_init},  // 203
    {"KCP", lumo_kcp_dissector_init},  // 204
    {"Mumble", lumo_mumble_dissector_init},  // 205
    {"Zoom", lumo_zoom_dissector_init},  // 206
    {"Yojimbo", lumo_yojimbo_dissector_init},  // 207
    {"STOMP", lumo_stomp_dissector_init},  // 208
    {"Radmin", lumo_radmin_dissector_init},  // 209
    {"Raft", lumo_raft_dissector_init},  // 210
    {"CIP", lumo_cip_dissector_init},  // 211
    {"Gearman", lumo_gearman_dissector_init},  // 212
    {"TencentGames", lumo_tencent_games_dissector_init},  // 213
    {"GaijinEntertainment", lumo_gaijin_entertainment_dissector_init},  // 214
    {"ANSI_C1222", lumo_c1222_dissector_init},  // 215
    {"DLEP", lumo_dlep_dissector_init},  // 216
    {"BFD", lumo_bfd_dissector_init},  // 217
    {"NetEaseGames", lumo_netease_games_dissector_init},  // 218
    {"PathofExile", lumo_pathofexile_dissector_init},  // 219
    {"PFCP", lumo_pfcp_dissector_init},  // 220
    {"FLUTE", lumo_flute_dissector_init},  // 221
    {"LoLWildRift", lumo_lol_wild_rift_dissector_init},  // 222
    {"TES_Online", lumo_tes_online_dissector_init},  // 223
    {"LDP", lumo_ldp_dissector_init},  // 224
    {"KNXnet_IP", lumo_knxnet_ip_dissector_init},  // 225
    {"BFCP", lumo_bfcp_dissector_init},  // 226
    {"iQIYI", lumo_iqiyi_dissector_init},  // 227
    {"EthernetGlobalData", lumo_egd_dissector_init},  // 228
    {"CoD_Mobile", lumo_cod_mobile_dissector_init},  // 229
    {"ZUG", lumo_zug_dissector_init},  // 230
    {"JRMI", lumo_jrmi_dissector_init},  // 231
    {"RipeAtlas", lumo_ripe_atlas_dissector_init},  // 232
    {"CloudflareWarp", lumo_cloudflare_warp_dissector_init},  // 233
    {"Nano", lumo_nano_dissector_init},  // 234
    {"OpenWire", lumo_openwire_dissector_init},  // 235
    {"CNP-IP", lumo_cnp_ip_dissector_init},  // 236
    {"ATG", lumo_atg_dissector_init},  // 237
    {"TRDP", lumo_trdp_dissector_init},  // 238
    {"Lustre", lumo_lustre_dissector_init},  // 239
    {"DingTalk", lumo_dingtalk_dissector_init},  // 240
    {"Paltalk", lumo_paltalk_dissector_init},  // 241
    {"LagoFast", lumo_lagofast_dissector_init},  // 242
    {"GeaUP_Booster", lumo_gearup_booster_dissector_init},  // 243
    {"MSDO", lumo_msdo_dissector_init},  // 244
    {"MELSEC", lumo_melsec_dissector_init},  // 245
    {"Hamachi", lumo_hamachi_dissector_init},  // 246
    {"GLBP", lumo_glbp_dissector_init},  // 247
    {"EasyWeather", lumo_easyweather_dissector_init},  // 248
    {"TriStation", lumo_tristation_dissector_init},  // 249
    {"SamsungSDP", lumo_samsung_sdp_dissector_init},  // 250
    {"Matter", lumo_matter_dissector_init},  // 251
    {"JSON", lumo_json_dissector_init},  // 252
    {"MessagePack", lumo_msgpack_dissector_init},  // 253
    {"SimpleBinaryEncoding", lumo_sbe_dissector_init},  // 254
    {"iris", lumo_iris_dissector_init},  // 255
    {"NetMotion", lumo_netmotion_dissector_init},  // 256
    {"Yggdrasil", lumo_yggdrasil_dissector_init},  // 257
    {"Meshtastic", lumo_meshtastic_dissector_init},  // 258
    {"Nebula", lumo_nebula_dissector_init},  // 259
    {"FreeFire", lumo_freefire_dissector_init},  // 260
    {"DNS", lumo_dns_dissector_init},  // 261
};

// The count comes from the array's size rather than being written out, so it always matches the
// rows actually present. With the table as it stands it is 262, which makes 0 to 261 the valid
// indices.
const uint32_t lumo_num_builtin_dissectors = sizeof(lumo_builtin_dissectors) / sizeof(lumo_builtin_dissectors[0]);

// Pins the row count at compile time. Adding or dropping a row stops the build until this number
// is changed as well, so whoever edits the table has to confirm that the trailing index comments
// still run from 0 to the last row.
static_assert(sizeof(lumo_builtin_dissectors) / sizeof(lumo_builtin_dissectors[0]) == 262,
              "one row per built-in dissector");
