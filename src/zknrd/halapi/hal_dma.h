// The DMA/XOR engine's operations as the rest of the firmware calls them.
// Flags are the engine's move flags; addresses are 64-bit; a completion
// record counts the operation down when it finishes.
#pragma once

#include "kernel/types.h"

struct dma_completion_record;

int HAL_API_DMA_SimpleMove(u32 flags, u64 source, u64 destination, u32 length, dma_completion_record* record);
int HAL_API_DMA_MulticastMove(u32 flags, u64 source, u64 destination1, u64 destination2, u32 length,
                              dma_completion_record* record);
// Fill or check with the 128-bit pattern (word0, word1).
int HAL_API_DMA_PatternFill(u32 flags, u64 word1, u64 word0, u64 buffer, u32 length, dma_completion_record* record);
int HAL_API_DMA_PatternCheck(u32 flags, u64 word1, u64 word0, u64 buffer, u32 length, dma_completion_record* record);
int HAL_API_DMA_LFSRFill(u32 flags, u64 seed1, u64 seed0, u64 buffer, u32 length, dma_completion_record* record);
int HAL_API_DMA_LFSRCheck(u32 flags, u64 seed1, u64 seed0, u64 buffer, u32 length, dma_completion_record* record);
int HAL_API_DMA_LFSRFillInv(u32 flags, u64 seed1, u64 seed0, u64 buffer, u32 length, dma_completion_record* record);
int HAL_API_DMA_LFSRCheckInv(u32 flags, u64 seed1, u64 seed0, u64 buffer, u32 length, dma_completion_record* record);
int XOR_ZeroFill(u64 buffer, u32 length, dma_completion_record* record, u32 flags);
// 1 when the buffer is all zero, else 0.
int XOR_ZeroCheck(u64 buffer, u32 length, u32 flags);
