// Stand-in until the DMA/XOR engine's operations are built: nothing is
// moved, filled or checked, and no check reports success.
#include "halapi/hal_dma.h"

int HAL_API_DMA_SimpleMove(u32, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_MulticastMove(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_PatternFill(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_PatternCheck(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_LFSRFill(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_LFSRCheck(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_LFSRFillInv(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int HAL_API_DMA_LFSRCheckInv(u32, u64, u64, u64, u32, dma_completion_record*) { return 0; }
int XOR_ZeroFill(u64, u32, dma_completion_record*, u32) { return 0; }
int XOR_ZeroCheck(u64, u32, u32) { return 0; }
