// Completion records handed back to their owners, and the DMA wait lists.
#include "halapi/hal_dma_callback.h"

#include "cache/cache.h"
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "tasks/complete_task.h"

physical_request* dma_wait_physicals;
logical_request* dma_wait_logicals;
u32 wcxc_xor_address;

namespace {

constexpr u16 kOwnerFlags = DMA_CALLBACK_LOGICAL | DMA_CALLBACK_PHYSICAL | DMA_CALLBACK_OWN;
constexpr u8 LOGICAL_FAILED = 4;

// Both lists are doubly linked through the request's dma_next/dma_prev,
// newest at the head. A request is on its list when it is the head or has
// a predecessor, so pushing one that is already there first takes it off:
// a callback installed again before the last one ran must not link it twice.
template <typename R>
bool on_list(R* head, const R* r) {
  return r->dma_prev || head == r;
}

template <typename R>
void unlink(R*& head, R* r) {
  if (!on_list(head, r)) return;
  if (r->dma_prev)
    r->dma_prev->dma_next = r->dma_next;
  else
    head = r->dma_next;
  if (r->dma_next) r->dma_next->dma_prev = r->dma_prev;
  r->dma_next = nullptr;
  r->dma_prev = nullptr;
}

template <typename R>
void push(R*& head, R* r) {
  unlink(head, r);
  r->dma_prev = nullptr;
  r->dma_next = head;
  if (head) head->dma_prev = r;
  head = r;
}

void set_owner(hal_status_record& record, u16 owner) {
  record.flags = static_cast<u16>((record.flags & ~kOwnerFlags) | owner);
}

}  // namespace

void SetDMACallback(void (*function)(void*), void* request, u16 kind) {
  if (!request) return;
  OS_global_lock_guard g;
  if (kind & DMA_CALLBACK_PHYSICAL) {
    auto* p = static_cast<physical_request*>(request);
    hal_status_record& r = (kind & 0x100) && p->related ? p->related->wcxc_transfer_status : p->wcxc_transfer_status;
    r.callback_sub = function;
    r.dma_sequence_request = p;
    r.callback = CallbackDMA;
    set_owner(r, DMA_CALLBACK_PHYSICAL);
    push(dma_wait_physicals, p);
  } else if (kind & DMA_CALLBACK_OWN) {
    auto* r = static_cast<hal_status_record*>(request);
    r->callback_sub = function;
    r->callback = CallbackDMA;
    set_owner(*r, DMA_CALLBACK_OWN);
  } else if (kind & DMA_CALLBACK_LOGICAL) {
    auto* l = static_cast<logical_request*>(request);
    l->dma_status.callback_sub = nullptr;
    l->dma_status.dma_sequence_request = l;
    l->dma_status.callback = CallbackDMA;
    set_owner(l->dma_status, DMA_CALLBACK_LOGICAL);
  }
}

void CallbackDMA(void* argument) {
  auto* r = static_cast<hal_status_record*>(argument);
  OS_global_lock_guard g;
  r->callback = nullptr;
  if (hal_callback user = r->callback_sub) {
    r->callback_sub = nullptr;
    if (r->flags & DMA_CALLBACK_PHYSICAL) {
      auto* p = static_cast<physical_request*>(r->dma_sequence_request);
      unlink(dma_wait_physicals, p);
      user(p);
    } else if (r->flags & DMA_CALLBACK_OWN) {
      user(nullptr);
    }
    return;
  }
  if (!(r->flags & DMA_CALLBACK_LOGICAL)) return;
  auto* l = static_cast<logical_request*>(r->dma_sequence_request);
  unlink(dma_wait_logicals, l);
  if (r->status == 0) {
    cache_logical_complete_isr(l, 0);
    return;
  }
  UART_Print("NO_DMA_WAIT_CACHE completed w/ error=0x%X\n", r->status);
  l->Status = LOGICAL_FAILED;
  // A transfer of the write cache: the cache gives its lines back (a failed
  // write leaves them as they were) before the host is told, and the request
  // is freed once the task that started it is done with it too.
  if (cache_xfer_outstanding(l)) {
    cache_logical_complete_isr(l, 0);
    return;
  }
  logical_request_complete(l);
}

void AddLogicalTo_DMA_WaitQ(logical_request* request) {
  OS_global_lock_guard g;
  push(dma_wait_logicals, request);
}

int HAL_API_Bridge_HostXfer(u32, void* destination, const void* source, u32 length) {
  if (length) vmk_Memcpy(destination, source, length);
  return 0;
}
