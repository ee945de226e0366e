// Processor features chosen once per process for the digest kernels.
#pragma once

#include <cpuid.h>

namespace lumo_cpu {

// SHA extensions with the SSE levels their kernels use.
inline bool has_sha_ni() {
  static const bool yes = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
  }();
  return yes;
}

}  // namespace lumo_cpu
