// Bytes as the commands print them: two lower-case hex digits each, run
// together or each after a blank.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zkhost {

inline std::string hex_text(const uint8_t* p, size_t n, bool spaced = false) {
  std::string s;
  s.reserve(n * (spaced ? 3 : 2));
  char h[4];
  for (size_t i = 0; i < n; ++i) {
    snprintf(h, sizeof h, spaced ? " %02x" : "%02x", p[i]);
    s += h;
  }
  return s;
}

}  // namespace zkhost
