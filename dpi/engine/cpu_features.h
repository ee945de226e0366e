// Processor features chosen once per process for the digest kernels.
#pragma once

#include <cpuid.h>

namespace lumo_cpu {

// Set by tests to run the portable kernels on processors that have the
// instructions.
inline bool force_portable = false;

// SHA extensions with the SSE levels their kernels use.
inline bool has_sha_ni() {
  static const bool yes = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
  }();
  return yes && !force_portable;
}

}  // namespace lumo_cpu
