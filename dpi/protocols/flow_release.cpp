// Release of what the web dissectors own in a flow. Called for every flow,
// whatever it was classified as: a dissector that gave up still owns its
// buffers.
#include <initializer_list>

#include "dissector.h"
#include "http_requests.h"

namespace {

template <typename T>
void release(T *&p) {
  if (!p) return;
  lumo_free(p);
  p = nullptr;
}

}  // namespace

void lumo_web_release_flow(lumo_flow_struct *flow) {
  // Fixed tables of the owned fields: a list of their addresses was built
  // anew on every flow's release.
  using H = lumo_http_flow_state;
  using T = lumo_tls_flow_state;
  static constexpr char *H::*kHttpTexts[] = {&H::url,    &H::content_type, &H::request_content_type, &H::server,
                                              &H::referer, &H::host,        &H::detected_os,          &H::nat_ip,
                                              &H::filename, &H::username,   &H::password};
  static constexpr char *T::*kTlsTexts[] = {&T::advertised_alpns,       &T::negotiated_alpn, &T::tls_supported_versions,
                                             &T::ja4_r,                  &T::server_app_fingerprint, &T::issuerDN,
                                             &T::subjectDN,              &T::server_names};
  static constexpr void *T::*kTlsBlocks[] = {&T::heuristic_state, &T::blocks, &T::client_data, &T::server_data};
  for (char *H::*f : kHttpTexts) release(flow->http.*f);
  lumo_http_release_requests(&flow->http);
  for (char *T::*f : kTlsTexts) release(flow->tls.*f);
  for (void *T::*f : kTlsBlocks) release(flow->tls.*f);
  release(flow->quic.crypto_buffer);
  release(flow->quic.crypto_bitmap);
}
