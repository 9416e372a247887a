// Stand-in until the DMA/XOR engine is built: the transfer pool is set up
// and nothing else.
#include "halapi/hal_api.h"
#include "resource/mem.h"

int XOR_Init_Marlow(u32) { return XRRAM_Init(); }
