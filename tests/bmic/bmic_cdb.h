// The CDB of a controller command as the `passthru` command takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/diag_passthru.h"

namespace zktest {

// A BMIC CDB in hex: the write form (0x27) when `out`, else the read form
// (0x26), the unit in byte 1, `block` in bytes 2-5, the command in byte 6
// and `count` in bytes 7-8.
inline std::string bmic_cdb(uint8_t command, uint8_t unit, uint32_t block, size_t count, bool out) {
  Bytes c(10, 0);
  c[0] = out ? 0x27 : 0x26;
  c[1] = unit;
  for (int i = 0; i < 4; ++i) c[2 + i] = uint8_t(block >> (24 - 8 * i));
  c[6] = command;
  c[7] = uint8_t(count >> 8);
  c[8] = uint8_t(count);
  return hex(c);
}

}  // namespace zktest
