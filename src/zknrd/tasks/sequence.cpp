// Sequences of physical requests that finish together, and the XOR steps
// of parity operations that run on the DMA/XOR engine before a request
// completes.
#include "cli/uart.h"
#include "core/host_copy.h"
#include "core/wire.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_dma_callback.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "raid/mapped_request.h"
#include "raid/raid.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "tasks/complete_task.h"
#include "tasks/dispatch_internal.h"

namespace {

constexpr const char* kCompleteFile = "tasks/complete";
constexpr u16 DMA_STATUS_ERROR = 0x20;
constexpr u8 XOR_DONE = 255;

void to_completion_task_callback(void* request) { to_completion_task(static_cast<physical_request*>(request)); }

dma_completion_record* dma_record(physical_request* request) {
  return reinterpret_cast<dma_completion_record*>(&request->wcxc_transfer_status);
}

u8 unit_of(const physical_request* request) { return request->logical ? request->logical->unit : 0; }

// Completes the unsent rest of a failed sequence from its head, until a
// member still has DMA running; that member becomes the head the caller
// waits for. 0 when the caller waits, 1 when the chain is done.
u8 fail_sequence_chain(physical_request* head, physical_request* caller) {
  for (physical_request* m = head; m;) {
    physical_request* next = m->next_request;
    if (m->wcxc_transfer_status.sequence_count != 0) {
      m->sequence = m;
      m->sequence_count = 1;
      m->driver_status = 4;
      // Members that give back a share of the stripe lock keep it.
      for (physical_request* n = next; n; n = n->next_request)
        if (n->sequence != n) n->sequence = m;
      caller->sequence = m;
      caller->related = m;
      SetDMACallback(recheck_sequence_on_dma_completion, caller, DMA_CALLBACK_RELATED);
      return 0;
    }
    m->driver_status = 4;
    m->iop_error = 255;
    // The others leave the sequence, except a member that holds a share of
    // the stripe lock of its own: completing it gives the share back.
    if (m != head && m->sequence != m) m->sequence = nullptr;
    m->next_request = nullptr;
    to_completion_task(m);
    m = next;
  }
  return 1;
}

// A write chained behind the head whose own engine work failed (its data
// copied into its transfer buffer, or XOR-ed into the row's parity): the
// row is not written at all, so that neither that buffer nor a parity
// missing its share reaches the drives.
bool chained_write_failed(const physical_request* head) {
  for (const physical_request* m = head->next_request; m; m = m->next_request)
    if (scsi_is_write(m->cdb[0]) && (m->wcxc_transfer_status.status & DMA_STATUS_ERROR)) return true;
  return false;
}

}  // namespace

u8 check_for_sequence(physical_request* request) {
  physical_request* head = request->sequence;
  if (request == head) {
    unlock_stripe(head->stripe, head->stripe_length, unit_of(head), request_unit_record(head));
    return 1;
  }
  if (logical_request* l = request->logical) fold_status(l, request->driver_status);
  if (request->driver_status > 2) {
    head->iop_error = 255;
    head->driver_status = 4;
  }
  head->wcxc_transfer_status.status =
      static_cast<u16>(head->wcxc_transfer_status.status | request->wcxc_transfer_status.status);
  if (head->sequence_count) --head->sequence_count;
  if (head->sequence_count != 0) return 1;

  // Every member is done.
  if ((head->wcxc_transfer_status.status & DMA_STATUS_ERROR) || chained_write_failed(head)) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    UART_Print("DMA operation failed: preq=%08p sequence=%08p; type=%08X  status=%04X\n", static_cast<void*>(request),
               static_cast<void*>(head), head->logical ? head->logical->request_type : 0u,
               head->wcxc_transfer_status.status);
#pragma GCC diagnostic pop
    head->driver_status = 4;
  } else if (head->driver_status < 3) {
    if (head->operation_type == RECOVER_OPERATION) {
      schedule_drive_request(resequence_parity_writes_first(head), 0);
      return 1;
    }
    if (head->operation_type != RECOVER_OPERATION_POTENTIAL) {
      schedule_drive_request(head, 0);
      return 1;
    }
    head->driver_status = 132;
    if (logical_request* l = head->logical) fold_status(l, 132);
  }
  return fail_sequence_chain(head, request);
}

void recheck_sequence_on_dma_completion(void* argument) {
  auto* request = static_cast<physical_request*>(argument);
  if (check_for_sequence(request)) queue_completion(request);
}

physical_request* resequence_parity_writes_first(physical_request* head) {
  for (physical_request* m = head; m; m = m->next_request) {
    bool other_op = m != head && m->operation_type >= HOST_BUFFER_OPERATION &&
                    m->operation_type <= ZERO_CHECK_OPERATION_FIND_MM;
    if (!scsi_is_write(m->cdb[0]) || other_op) {
      UART_Print("FAILED: RPWF: Unanticipated operation type found in sequence!\n");
      lockup_at(__func__, kCompleteFile, 147, LU_UNEXPECTED_PROGRAM_ERROR, 0);
    }
  }
  physical_request* parity_head = nullptr;
  physical_request* parity_tail = nullptr;
  physical_request* data_head = nullptr;
  physical_request* data_tail = nullptr;
  u32 parity_count = 0;
  for (physical_request* m = head; m;) {
    physical_request* next = m->next_request;
    m->next_request = nullptr;
    bool parity = m->drive == m->parity_drive;
    physical_request*& h = parity ? parity_head : data_head;
    physical_request*& t = parity ? parity_tail : data_tail;
    if (t)
      t->next_request = m;
    else
      h = m;
    t = m;
    if (parity) ++parity_count;
    m = next;
  }
  if (!parity_head || !data_head) {
    UART_Print("FAILED: RPWF: Didn't find both parity & data writes!!\n");
    lockup_at(__func__, kCompleteFile, 163, LU_UNEXPECTED_PROGRAM_ERROR, 0);
  }
  for (physical_request* p = parity_head; p; p = p->next_request) {
    if (p == head) {
      OS_global_lock_guard g;
      unlock_stripe(head->stripe, head->stripe_length, unit_of(head), request_unit_record(head));
    }
    p->sequence = data_head;
    p->operation_type = RECOVER_OPERATION;
  }
  data_head->sequence_count = static_cast<u8>(parity_count);
  data_head->stripe_operation = 0;
  return parity_head;
}

u32 send_dma_xor_sequence(physical_request* request) {
  if (request->xor_multiply_count >= XOR_DONE || request->driver_status > 3) {
    if (xrram_descriptor* d = request->physical_transfer.buffer_index) {
      request->physical_transfer.buffer_index = nullptr;
      XRRAM_Free(d);
    }
    return 0;
  }
  u32 sources = request->xor_multiply_count;
  u32 length = request->physical_transfer.bytes_to_transfer;
  const xrram_descriptor* d = request->physical_transfer.buffer_index;
  u64 source = d ? d->start : 0;
  u64 destination = reinterpret_cast<u64>(request->parity_buffer_address);
  bool to_host = scsi_is_read(request->cdb[0]) && (request->physical_transfer.flags & XFER_ALSO_TO_HOST);
  // Counted and marked done before the moves start: an engine that
  // finishes at once calls back into the completion, which must not start
  // them again.
  request->wcxc_transfer_status.sequence_count = (sources + 1) / 2;
  request->xor_multiply_count = XOR_DONE;
  SetDMACallback(to_completion_task_callback, request, DMA_CALLBACK_PHYSICAL);
  // The copy to the host goes first and counts itself (an engine copy adds
  // each move it starts; the processor's is over when it returns): the last
  // XOR move's completion frees the buffer it copies from.
  if (to_host)
    MEM_SGHostCopy(request->logical, source, length, request->physical_transfer.sg_offset, 69, dma_record(request));
  u32 i = 0;
  for (; i + 1 < sources; i += 2)
    HAL_API_DMA_MulticastMove(10, source + i * static_cast<u64>(length), destination,
                              source + (i + 1) * static_cast<u64>(length), length, dma_record(request));
  if (i < sources) HAL_API_DMA_SimpleMove(8, source + i * static_cast<u64>(length), destination, length, dma_record(request));
  return 1;
}

u32 send_dma_rxor_sequence(physical_request* request) {
  if (!scsi_is_read(request->cdb[0]) || request->driver_status >= 3 || request->xor_read != 1) return 0;
  SetDMACallback(to_completion_task_callback, request, DMA_CALLBACK_PHYSICAL);
  request->xor_read = 0;
  ++request->wcxc_transfer_status.sequence_count;
  u64 parity = reinterpret_cast<u64>(request->parity_buffer_address) | (static_cast<u64>(wcxc_xor_address) << 32);
  const xrram_descriptor* d = request->physical_transfer.buffer_index;
  HAL_API_DMA_SimpleMove(0x08, d ? d->start : 0, parity, request->physical_transfer.bytes_to_transfer,
                         dma_record(request));
  return 1;
}
