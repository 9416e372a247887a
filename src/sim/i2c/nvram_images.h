// Factory contents of the board's non-volatile memories.
#pragma once

#include <cstdint>
#include <vector>

namespace zksim {

// The bootstrap (platform) NVRAM as the factory writes it: 2048 bytes.
std::vector<uint8_t> make_bootstrap_nvram(uint32_t board_id);
// The controller's local NVRAM: 4096 bytes.
std::vector<uint8_t> make_local_nvram();

}  // namespace zksim
