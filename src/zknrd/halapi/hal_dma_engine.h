// The cache module's DMA engine itself: its descriptor ring and completion
// queue, which exist only once the module's memory regions are set up.
// Operations reach it through hal_dma.h; until it is up they run on the
// processor.
#pragma once

#include "kernel/types.h"

// 1 when the engine takes operations.
int HAL_DMA_engine_ready(void);
// The stand-in's engine is up when a test sets this (and then refuses
// every operation: it has no ring).
extern u8 standin_dma_engine_up;
// Takes every entry the engine has completed and finishes its operation
// (runs completion functions). Called from the module's interrupt path and
// by every wait on a completion record; the global lock must be held or
// free, either.
void HAL_DMA_HWInterrupt(void);
