// The parsed hello the hello parser fills and, with tls "metadata.ja_data",
// keeps in the flow (client_data, server_data) for the flow records.
#pragma once

#include <cstdint>

namespace lumo_dissect {

constexpr uint16_t kHelloListCapacity = 128;

struct HelloList {
  uint16_t n = 0;
  uint16_t v[kHelloListCapacity];
};

// A ServerHello fills ciphers (its one), extensions, point_formats and
// key_shares; the other lists stay empty.
struct HelloRecord {
  uint16_t version = 0;
  HelloList ciphers, extensions, groups, point_formats, signatures, versions, key_shares;
  char alpn[258] = {};
};

}  // namespace lumo_dissect
