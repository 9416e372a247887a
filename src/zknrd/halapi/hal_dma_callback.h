// Completion call-backs of the DMA/XOR engine, its XOR window, and the
// bridge's processor copy between host and controller memory.
#pragma once

#include "kernel/types.h"

// Kinds of SetDMACallback.
enum dma_callback_kind : u16 {
  DMA_CALLBACK_LOGICAL = 0x02,   // the logical request's own record
  DMA_CALLBACK_PHYSICAL = 0x10,  // the physical request's record; it waits on the DMA list
  DMA_CALLBACK_OWN = 0x40,       // a record of the caller's own
  DMA_CALLBACK_RELATED = 0x110,  // the record of the physical request's related request
};

// Arranges that function(request) runs when the DMA counted in the
// request's transfer status has finished.
void SetDMACallback(void (*function)(void*), void* request, u16 kind);
// ORed into the high word of a transfer-memory address to XOR through the engine.
extern u32 wcxc_xor_address;
// Copies length bytes to destination from source (both firmware pointers); 0.
int HAL_API_Bridge_HostXfer(u32 direction, void* destination, const void* source, u32 length);
