// Stand-in until the DMA/XOR engine is built: every move finishes when it is
// started, so the completion drain has nothing to drain and the engine's
// set-up nothing to set. Weak, so that the engine's own definitions win.
#include "halapi/hal_api.h"

__attribute__((weak)) void HAL_DMA_HWInterrupt(void) {}
__attribute__((weak)) void HAL_CO_Init(void) {}
