// What the bring-up tests send with the simulator's `passthru` and read
// back from it: a drive's LUN address and the data a command returned.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace bringup {

// The LUN address of drive d (bytes 6-7: the drive number form).
inline std::string drive_lun(unsigned d) {
  char s[17];
  snprintf(s, sizeof s, "000000000000%02X01", d);
  return s;
}

// Bytes as `passthru` takes them after "out": two hex digits each.
inline std::string hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char two[3];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof two, "%02X", b);
    s += two;
  }
  return s;
}

// The bytes of the data_in dump of `passthru`'s output.
inline std::vector<uint8_t> data_of(const std::string& out) {
  std::vector<uint8_t> bytes;
  std::istringstream in(out);
  std::string line;
  bool data = false;
  while (std::getline(in, line)) {
    if (line.rfind("data_in", 0) == 0) {
      data = true;
      continue;
    }
    if (!data) continue;
    size_t colon = line.find(':');
    std::istringstream hex(colon == std::string::npos ? line : line.substr(colon + 1));
    std::string b;
    while (hex >> b && b.size() == 2 && isxdigit(b[0]) && isxdigit(b[1])) bytes.push_back(uint8_t(std::stoul(b, nullptr, 16)));
  }
  return bytes;
}

}  // namespace bringup
