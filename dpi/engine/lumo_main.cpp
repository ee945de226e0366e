// Detection module life cycle: creation, finalisation and release. Each phase
// is a fixed sequence of steps; the order matters because later steps read
// what earlier ones built (the configuration is sized by the protocol count,
// finalisation reads the configuration).
#include <gcrypt.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "lumo_private.h"

namespace {

void init_custom_category_names(lumo_detection_module *m) {
  for (unsigned i = 0; i < LUMO_NUM_CUSTOM_CATEGORIES; i++)
    snprintf(m->custom_category_names[i], sizeof(m->custom_category_names[i]),
             "User custom category %u", i + 1);
}

// The built-in table must be dense and free of custom entries; anything else
// means the data is broken and the module is unusable.
bool builtin_table_is_sound(lumo_detection_module *m) {
  for (uint32_t i = 0; i < m->num_protocols; i++) {
    const lumo_proto_entry &e = m->protos[i];
    if (!e.name[0] || (e.flags & LUMO_PROTO_CUSTOM)) {
      printf("INTERNAL ERROR protocols %d/%d %d\n", static_cast<int>(i), static_cast<int>(m->num_protocols),
             (e.flags & LUMO_PROTO_CUSTOM) ? 1 : 0);
      return false;
    }
  }
  return m->num_protocols == m->num_builtin_protocols;
}

// Reports entries that rule files or setters left incoherent; repairs nothing.
void check_protocol_coherence(lumo_detection_module *m) {
  for (uint32_t i = 0; i < m->num_protocols; i++) {
    const lumo_proto_entry &e = m->protos[i];
    if (!e.name[0]) {
      printf("[LUMO] INTERNAL ERROR missing protoName initialization for [protoId=%d]: recovering\n",
             static_cast<int>(i));
      continue;
    }
    if (i != 0 && !(e.flags & LUMO_PROTO_CUSTOM) && e.category == 0)
      printf("[LUMO] INTERNAL ERROR missing category [protoId=%d/%s] initialization: recovering\n",
             static_cast<int>(i), e.name);
    if (e.id != i)
      printf("[LUMO] INTERNAL ERROR non-coherent id %d/%d [%s]: recovering\n", static_cast<int>(i), e.id,
             e.name);
  }
}

// Module-owned automata match with the engine's host rule, except tls_cert,
// which reports its best pattern directly.
bool create_automata(lumo_detection_module *m) {
  m->host_automa = lumo_ac_automata_new(lumo_host_match_callback);
  m->host_risk_mask_automa = lumo_ac_automata_new(lumo_host_match_callback);
  m->alpn_automa = lumo_ac_automata_new(lumo_host_match_callback);
  m->tls_cert_automa = lumo_ac_automata_new(nullptr);
  return m->host_automa && m->host_risk_mask_automa && m->alpn_automa && m->tls_cert_automa;
}

void name_automata(lumo_detection_module *m) {
  struct {
    lumo_ac_automata *ac;
    const char *name;
  } const named[] = {{m->host_automa, "host"},
                     {m->tls_cert_automa, "tls_cert"},
                     {m->host_risk_mask_automa, "content"},
                     {m->alpn_automa, "content"}};
  for (const auto &n : named) {
    lumo_ac_automata_set_options(n.ac, LUMO_AC_OPT_CASE_FOLD);
    lumo_ac_automata_set_name(n.ac, n.name, 0);
  }
}

// Cache kinds in the order finalisation creates them.
constexpr int kLruOrder[LUMO_NUM_LRU_CACHES] = {0, 7, 1, 2, 3, 4, 5, 6};
constexpr int kLruFpcDns = 6;

// Guards the slots of global contexts: modules of several threads may
// finalise against one context.
std::mutex g_context_lock;

void create_lru_caches(lumo_detection_module *m) {
  for (int kind : kLruOrder) {
    const auto &knobs = m->cfg.lru[kind];
    if (knobs.size <= 0) continue;
    uint32_t size = static_cast<uint32_t>(knobs.size), ttl = static_cast<uint32_t>(knobs.ttl);
    if (knobs.scope == 1 && m->global_ctx) {
      std::lock_guard<std::mutex> lock(g_context_lock);
      if (!m->global_ctx->lru[kind]) m->global_ctx->lru[kind] = lumo_lru_cache_init(size, ttl, 1);
      m->lru[kind] = m->global_ctx->lru[kind];
    } else {
      m->lru[kind] = lumo_lru_cache_init(size, ttl, 0);
    }
    if (!m->lru[kind])
      printf(kind == kLruFpcDns ? "Error allocating lru fpc_dns_cache (num_entries %u)\n"
                                : "Error allocating lru cache (num_entries %u)\n",
             size);
  }
}

// The crypto provider is process-wide: initialised by the first module that
// asks, left as it is by the others.
void init_crypto() {
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
  if (!gcry_check_version(nullptr)) puts("Error initializing libgcrypt");
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
}

void free_dn_list(lumo_dn_node *n) {
  while (n) {
    lumo_dn_node *next = n->next;
    lumo_free(n->dn);
    lumo_free(n);
    n = next;
  }
}

}  // namespace

extern "C" {

LUMO_API lumo_global_context *lumo_global_init(void) {
  return static_cast<lumo_global_context *>(lumo_calloc(1, sizeof(lumo_global_context)));
}

LUMO_API void lumo_global_deinit(lumo_global_context *ctx) {
  if (!ctx) return;
  for (lumo_lru_cache *c : ctx->lru) lumo_lru_cache_free(c);
  lumo_free(ctx);
}

LUMO_API lumo_detection_module *lumo_init_detection_module(lumo_global_context *ctx) {
  auto *m = static_cast<lumo_detection_module *>(lumo_calloc(1, sizeof(lumo_detection_module)));
  if (!m) return nullptr;
  auto fail = [m] {
    lumo_exit_detection_module(m);
    return nullptr;
  };

  m->protocols_ptree = lumo_ptree_create();
  if (!m->protocols_ptree) {
    puts("[LUMO] Error allocating tree");
    return fail();
  }
  m->ip_risk_mask = lumo_ptree_create();  // optional: exceptions by address are then unavailable

  m->global_ctx = ctx;
  m->tcp_window_limit = 65536;
  m->tcp_digest_key = lumo_tcp_digest_key();

  if (!create_automata(m)) return fail();
  if (lumo_str_hash_init(&m->category_hosts) != 0 || lumo_str_hash_init(&m->category_hosts_shadow) != 0)
    return fail();
  m->category_v4 = lumo_patricia_new(32);
  m->category_v4_shadow = lumo_patricia_new(32);
  m->category_v6 = lumo_patricia_new(128);
  m->category_v6_shadow = lumo_patricia_new(128);
  name_automata(m);
  if (!m->category_v4 || !m->category_v4_shadow || !m->category_v6 || !m->category_v6_shadow) {
    puts("[LUMO] Error allocating Patricia trees");
    return fail();
  }

  init_custom_category_names(m);

  if (lumo_init_protocol_defaults(m) != 0 || lumo_init_host_defaults(m) != 0) return fail();
  lumo_xgrams_build();
  if (!builtin_table_is_sound(m)) return fail();

  if (lumo_set_default_config(&m->cfg, static_cast<uint16_t>(m->num_protocols)) != 0) {
    printf("Error allocating set_default_config\n");
    return fail();
  }
  return m;
}

LUMO_API int lumo_finalize_initialization(lumo_detection_module *m) {
  if (!m) return -1;
  if (m->flags & LUMO_MODULE_FINALIZED) return 0;

  lumo_add_builtin_host_patterns(m);
  lumo_add_builtin_cert_names(m);
  if (lumo_init_dissectors(m) != 0) {
    lumo_free_dissectors(m);
    return -1;
  }
  lumo_add_default_ports(m);
  if (!m->categories_loaded) lumo_enable_loaded_categories(m);
  check_protocol_coherence(m);
  if (m->cfg.libgcrypt_init) init_crypto();
  lumo_load_builtin_ip_lists(m);
  lumo_load_builtin_flow_risk_lists(m);
  lumo_add_builtin_host_risk_masks(m);
  lumo_init_common_alpns(m);
  lumo_load_default_tcp_fingerprints(m);
  create_lru_caches(m);

  for (lumo_ac_automata *ac : {m->host_automa, m->tls_cert_automa, m->host_risk_mask_automa, m->alpn_automa})
    if (ac) lumo_ac_automata_finalize(ac);
  if (m->cfg.track_payload) m->payload_limit = 1024;
  // Loading looked names up; the counters start with the traffic.
  lumo_str_hash_reset_stats(m->malicious_ja4);
  lumo_str_hash_reset_stats(m->malicious_sha1);
  m->flags |= LUMO_MODULE_FINALIZED;
  return 0;
}

// The release order follows ownership: plug-ins first (their callbacks sit in
// the dissector table), the module itself last.
LUMO_API void lumo_exit_detection_module(lumo_detection_module *m) {
  if (!m) return;
  lumo_unload_plugins(m);
  lumo_free_config(&m->cfg);
  lumo_free_protocols(m);
  for (int kind = 0; kind < LUMO_NUM_LRU_CACHES; kind++) {
    // A cache of scope 1 belongs to the global context.
    bool shared = m->global_ctx && m->lru[kind] == m->global_ctx->lru[kind];
    if (!shared) lumo_lru_cache_free(m->lru[kind]);
  }
  lumo_ptree_release(m->protocols_ptree);
  lumo_ptree_release(m->ip_risk_mask);
  lumo_ptree_release(m->flow_risk);
  lumo_free_port_trees(m);
  lumo_ac_automata_release(m->host_automa, 1);
  lumo_ac_automata_release(m->risky_domain_automa, 1);
  lumo_ac_automata_release(m->tls_cert_automa, 0);
  lumo_str_hash_free(&m->malicious_ja4);
  lumo_str_hash_free(&m->malicious_sha1);
  lumo_str_hash_free(&m->url_rules);
  lumo_str_hash_free(&m->public_suffixes);
  lumo_str_hash_free(&m->tcp_fingerprints);
  lumo_str_hash_free(&m->category_hosts);
  lumo_str_hash_free(&m->category_hosts_shadow);
  // Category nodes keep the caller's user values, which are not ours to free.
  for (lumo_patricia_tree *t : {m->category_v4, m->category_v4_shadow, m->category_v6, m->category_v6_shadow})
    lumo_patricia_destroy(t, nullptr);
  lumo_ac_automata_release(m->host_risk_mask_automa, 1);
  lumo_ac_automata_release(m->alpn_automa, 1);
  free_dn_list(m->trusted_issuer_dns);
  lumo_geo_release(m);
  lumo_free_dissectors(m);
  lumo_str_hash_free(&m->ja4_rules);
  lumo_str_hash_free(&m->fingerprint_rules);
  lumo_free_tls_block_rules(m);
  lumo_address_cache_free(m->address_cache);
  lumo_key_cache_free(m->tinc_cache);
  lumo_filter_free(m->dns_filter);
  lumo_filter_free(m->dns_filter_prev);
  if (m->whole_lines_scratch) lumo_free(m->whole_lines_scratch);
  lumo_free(m);
}

}  // extern "C"
