// Configuration record and its defaults.
#include "lumo_private.h"

int lumo_set_default_config(lumo_config *cfg, uint16_t num_protocols) {
  if (lumo_bitmask_alloc(&cfg->proto_enable, num_protocols) != 0 ||
      lumo_bitmask_alloc(&cfg->proto_log, num_protocols) != 0 ||
      lumo_bitmask_alloc(&cfg->proto_ip_list_load, num_protocols) != 0 ||
      lumo_bitmask_alloc(&cfg->proto_monitoring, num_protocols) != 0)
    return -1;
  // Every protocol is detected and loads its address list unless configured
  // otherwise; logging and monitoring start off.
  lumo_bitmask_set_all(&cfg->proto_enable);
  lumo_bitmask_set_all(&cfg->proto_ip_list_load);
  lumo_bitmask_reset(&cfg->proto_log);
  lumo_bitmask_reset(&cfg->proto_monitoring);
  return 0;
}

void lumo_free_config(lumo_config *cfg) {
  lumo_bitmask_free(&cfg->proto_enable);
  lumo_bitmask_free(&cfg->proto_log);
  lumo_bitmask_free(&cfg->proto_ip_list_load);
  lumo_bitmask_free(&cfg->proto_monitoring);
}
