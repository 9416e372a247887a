// Stand-in until the bootstrap NVRAM layout is built: an empty image.
#include "i2c/nvram_images.h"

namespace zksim {

std::vector<uint8_t> make_bootstrap_nvram(uint32_t) { return std::vector<uint8_t>(2048, 0); }

}  // namespace zksim
