// Completion of DMA/XOR work for its owner: SetDMACallback makes a
// request's completion record call CallbackDMA when its count reaches 0,
// and CallbackDMA hands the request back to its owner's function; requests
// whose work is still running wait on two lists. Also the engine's XOR
// window and the bridge's processor copy between host and controller memory.
//
// The lists and the records change under the global lock, which every
// entry here takes when the caller does not hold it. Any context.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// Kinds of SetDMACallback; the kind's owner bit is also the record's owner flag.
enum dma_callback_kind : u16 {
  DMA_CALLBACK_LOGICAL = 0x02,   // the logical request's own record; completes the request
  DMA_CALLBACK_PHYSICAL = 0x10,  // the physical request's record; function(request); it waits on the list
  DMA_CALLBACK_OWN = 0x40,       // `request` is the caller's own record; function(null)
  DMA_CALLBACK_RELATED = 0x110,  // as 0x10, with the record of the request's `related` request
};

// Requests whose DMA runs, newest first.
extern physical_request* dma_wait_physicals;
extern logical_request* dma_wait_logicals;

// Arranges that the owner learns when the DMA counted in the record has
// finished (see dma_callback_kind).
void SetDMACallback(void (*function)(void*), void* request, u16 kind);
// The completion function SetDMACallback installs; runs once per install.
void CallbackDMA(void* record);
// Puts a logical request whose transfer runs on the DMA wait list.
void AddLogicalTo_DMA_WaitQ(logical_request* request);

// ORed into the high word of a transfer-memory address to XOR through the
// engine; 0 while the engine has no XOR window (XOR goes by flag 0x08).
extern u32 wcxc_xor_address;
// Copies length bytes to destination from source (both firmware pointers); 0.
int HAL_API_Bridge_HostXfer(u32 direction, void* destination, const void* source, u32 length);
