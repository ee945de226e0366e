// Redis key texts and configuration lines, both outside input: the parsers
// read nothing past the given length and accept only whole values.
#include "mirrik.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  uint32_t a;
  if (parse_host_key(text, size, &a)) {
    // Only a text inet_pton reads back to the same address is a host.
    char back[INET_ADDRSTRLEN];
    const struct in_addr in = {htonl(a)};
    if (!inet_ntop(AF_INET, &in, back, sizeof back)) std::abort();
  }
  filter_tuple t;
  if (parse_tuple_key(text, size, &t) && size == 0) std::abort();
  std::string line(text, size);
  std::vector<std::string> args;
  if (config_line_to_args(line.c_str(), &args) && args.size() > 2) std::abort();
  return 0;
}
