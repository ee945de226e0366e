// The databases, caches, directories, storage and other services dissectors: their ids, init functions and the hooks the engine
// calls for every flow.
#pragma once

#include "dissector.h"

namespace lumo_datastores {

// Protocol ids passed to lumo_register_dissector, classify, exclude and match_or_exclude. They are
// grouped, not listed in numeric order.
enum : uint16_t {
  P_COAP = 27,
  P_POSTGRES = 19,
  P_MYSQL = 20,
  // Registered for TCP and UDP, with one match counter per transport kept in the flow.
  P_MEMCACHED = 40,
  P_MONGODB = 60,
  P_AFP = 97,
  P_LDAP = 112,
  P_MSSQL_TDS = 114,
  P_CITRIX = 132,
  P_HCL_NOTES = 150,
  P_ORACLE = 167,
  P_CORBA = 168,
  P_RESP = 182,
  P_EAQ = 190,
  P_AMQP = 192,
  P_BJNP = 204,
  P_DNSCRYPT = 208,
  P_DRDA = 227,
  P_ZABBIX = 248,
  P_HP_VIRTGRP = 256,
  // The Z39.50 search counts three qualifying PDUs in flow->datastores before it decides.
  P_Z3950 = 260,
  P_AVAST_SECUREDNS = 263,
  P_CASSANDRA = 264,
  // The only id lumo_datastores_serialize writes metadata for: a "collectd" block holding the
  // client_username string.
  P_COLLECTD = 298,
  P_ALICLOUD = 306,
  P_AVAST = 307,
  P_MUNIN = 329,
  P_ELASTICSEARCH = 330,
  // The only protocol whose per-flow state, a pair of reassembly records, is freed by
  // lumo_datastores_release_flow.
  P_DCERPC = 370,
  P_KAFKA = 377,
  P_CEPH = 381,
  P_GEARMAN = 394,
  P_JRMI = 416,
  P_LUSTRE = 425,
  P_DICOM = 438,
  P_EASYWEATHER = 453,
  P_IRIS = 475,
};

using lumo_dissect::kTcp;
using lumo_dissect::kTcpOrUdp;
using lumo_dissect::kUdp;
// Selects IPv4 TCP packets that carry payload and are not retransmissions; kTcp, kUdp and
// kTcpOrUdp come from lumo_dissect.
constexpr uint32_t kTcp4 = LUMO_SEL_IPV4 | LUMO_SEL_TCP | LUMO_SEL_PAYLOAD | LUMO_SEL_NO_RETRANSMISSION;  // 0x33

using lumo_dissect::match_or_exclude;

}  // namespace lumo_datastores

// What these dissectors own in a flow, released whatever it became.
LUMO_HIDDEN void lumo_datastores_release_flow(lumo_flow_struct *flow);
// Writes the flow's metadata when proto is one of these dissectors'; false
// when it is not theirs.
LUMO_HIDDEN bool lumo_datastores_serialize(lumo_detection_module *m, const lumo_flow_struct *flow, lumo_serializer *s,
                                  uint16_t proto);

// Frees the DCE/RPC reassembly records of a flow.
LUMO_HIDDEN void lumo_dcerpc_release(lumo_flow_struct *flow);

// Init functions (the registration table names them).
LUMO_HIDDEN void lumo_memcached_dissector_init(lumo_detection_module *m);
// Each init registers one search function with a display name, a transport selector, 1 and its
// protocol id. In databases.cpp every one but Memcached uses kTcp.
LUMO_HIDDEN void lumo_mongodb_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_mssql_tds_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_munin_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_mysql_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_oracle_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_postgres_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_resp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_z3950_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_zabbix_dissector_init(lumo_detection_module *m);

LUMO_HIDDEN void lumo_afp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_amqp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_cassandra_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ceph_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_corba_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_dcerpc_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_drda_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_elasticsearch_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_gearman_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_iris_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_jrmi_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_kafka_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_ldap_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_lustre_dissector_init(lumo_detection_module *m);

LUMO_HIDDEN void lumo_alicloud_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_avast_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_avast_securedns_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_bjnp_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_citrix_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_coap_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_collectd_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_dicom_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_dnscrypt_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_eaq_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_easyweather_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_hcl_notes_dissector_init(lumo_detection_module *m);
LUMO_HIDDEN void lumo_hpvirtgrp_dissector_init(lumo_detection_module *m);
