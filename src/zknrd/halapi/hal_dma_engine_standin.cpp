// Stand-in until the module memory regions are built: no descriptor ring, completion queue or module bring-up.
// Without them there is no engine, so every DMA/XOR operation runs on the
// processor, and the module's start-up only sets up the transfer pool. A
// test may declare the engine up: with no ring, it then refuses every
// operation it is given.
#include "halapi/hal_api.h"
#include "halapi/hal_dma_engine.h"
#include "resource/mem.h"

u8 standin_dma_engine_up;

int HAL_DMA_engine_ready(void) { return standin_dma_engine_up; }
void HAL_DMA_HWInterrupt(void) {}

int XOR_Init_Marlow(u32) { return XRRAM_Init(); }
