// A number as the commands take it: decimal, 0x hex or 0 octal, whole, not
// negative; false for anything else.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace zkhost {

inline bool number(const std::string& s, uint64_t* out) {
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (s.empty() || *end || s[0] == '-') return false;
  *out = v;
  return true;
}

}  // namespace zkhost
