// Release of what the web dissectors own in a flow. Called for every flow,
// whatever it was classified as: a dissector that gave up still owns its
// buffers.
#include <initializer_list>

#include "dissector.h"

namespace {

template <typename T>
void release(T *&p) {
  if (!p) return;
  lumo_free(p);
  p = nullptr;
}

}  // namespace

void lumo_web_release_flow(lumo_flow_struct *flow) {
  lumo_http_flow_state &h = flow->http;
  for (char **p : {&h.url, &h.content_type, &h.request_content_type, &h.server, &h.referer, &h.host, &h.detected_os,
                   &h.nat_ip, &h.filename, &h.username, &h.password})
    release(*p);
  lumo_tls_flow_state &t = flow->tls;
  for (char **p : {&t.advertised_alpns, &t.negotiated_alpn, &t.tls_supported_versions, &t.ja4_r,
                   &t.server_app_fingerprint, &t.issuerDN, &t.subjectDN, &t.server_names})
    release(*p);
  for (void **p : {&t.heuristic_state, &t.blocks, &t.client_data, &t.server_data}) release(*p);
  release(flow->quic.crypto_buffer);
  release(flow->quic.crypto_bitmap);
}
