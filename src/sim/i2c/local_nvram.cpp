#include "i2c/nvram_images.h"

namespace zksim {

// A new controller's local NVRAM is blank.
std::vector<uint8_t> make_local_nvram() { return std::vector<uint8_t>(4096, 0); }

}  // namespace zksim
