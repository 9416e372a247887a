// Stand-in until the DMA/XOR engine is built: a call-back is recorded in the
// request's transfer status (the engine that would run it is absent), the
// XOR window is 0 and the bridge copy is a plain copy.
#include "halapi/hal_dma_callback.h"

#include "kernel/vmk.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"

u32 wcxc_xor_address;

void SetDMACallback(void (*function)(void*), void* request, u16 kind) {
  if (!request) return;
  if (kind & DMA_CALLBACK_PHYSICAL) {
    auto* p = static_cast<physical_request*>(request);
    hal_status_record& s = (kind & 0x100) && p->related ? p->related->wcxc_transfer_status : p->wcxc_transfer_status;
    s.callback_sub = reinterpret_cast<hal_callback>(function);
    s.dma_sequence_request = p;
    s.flags = static_cast<u16>(s.flags | DMA_CALLBACK_PHYSICAL);
  } else if (kind & DMA_CALLBACK_OWN) {
    auto* s = static_cast<hal_status_record*>(request);
    s->callback_sub = reinterpret_cast<hal_callback>(function);
    s->flags = static_cast<u16>(s->flags | DMA_CALLBACK_OWN);
  } else if (kind & DMA_CALLBACK_LOGICAL) {
    auto* l = static_cast<logical_request*>(request);
    l->dma_status.flags = static_cast<u16>(l->dma_status.flags | DMA_CALLBACK_LOGICAL);
  }
}

int HAL_API_Bridge_HostXfer(u32, void* destination, const void* source, u32 length) {
  if (length) vmk_Memcpy(destination, source, length);
  return 0;
}
