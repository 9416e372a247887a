// The completion path up to the logical request: a finished physical
// request goes to drive error recovery or on to completion; the transfer
// buffer is freed, XOR steps and sequences are carried on, and the request
// is counted off its logical request, at once when that is light work, else
// on the CMPLT task. The CMPLT task also frees pool-0 blocks that other
// contexts may not free.
#include "tasks/complete_task.h"

#include "cache/cache.h"
#include "core/wire.h"
#include "monitor/engine_services.h"
#include "os/os.h"
#include "parse/host_services.h"
#include "raid/raid.h"
#include "resource/mem.h"
#include "resource/request_pools.h"
#include "ris/ris.h"
#include "tasks/dispatch_internal.h"
#include "tasks/io_path.h"
#include "tasks/neighbour_services.h"
#include "tasks/task.h"

namespace {

void free_transfer_buffer(physical_request* request) {
  if (xrram_descriptor* d = request->physical_transfer.buffer_index) {
    request->physical_transfer.buffer_index = nullptr;
    XRRAM_Free(d);
  }
}

// A drive write that went out although the engine failed to fill its
// transfer buffer (or to XOR it into its row's parity) on the way.
bool failed_engine_write(const physical_request* request) {
  return scsi_is_write(request->cdb[0]) && request->driver_status <= 2 &&
         (request->operation_type == DISK_OPERATION || request->operation_type == RECOVER_OPERATION) &&
         (request->wcxc_transfer_status.status & HAL_STATUS_DMA_ERROR);
}

// A good write sent to a spare's drive is sent again to its own drive once
// that drive is back in the unit.
bool rewrite_to_own_drive(physical_request* request) {
  if (request->originator_code != ORIG_HOST_IO || request->operation_type != DISK_OPERATION) return false;
  if (request->driver_status > 2 || !scsi_is_write(request->cdb[0])) return false;
  if (request->actual_drive == request->drive) return false;
  logical_request* l = request->logical;
  logical_data* ld = l ? (l->ld ? l->ld : get_logical_data(l->unit)) : nullptr;
  if (!ld || ld->unit_drive_state[request->drive] == 1) return false;
  request->actual_drive = request->drive;
  request->retry_count = 2;
  queue_elevator_request(request);
  return true;
}

void append_completion(physical_request* request) {
  request->next_complete = nullptr;
  bool was_empty = IoPathVars.complete_head == nullptr;
  if (was_empty)
    IoPathVars.complete_head = request;
  else
    IoPathVars.complete_tail->next_complete = request;
  IoPathVars.complete_tail = request;
  if (was_empty && !IoPathVars.complete_wake) {
    IoPathVars.complete_wake = 1;
    OS_event_flags_set(&IoPathVars.complete_events, EVENT_SLOT_CMPLT, 0);
  }
}

}  // namespace

void queue_free_lpram(void* block) {
  if (!block) return;
  OS_global_lock_guard g;
  bool was_empty = IoPathVars.deferred_free_lpram_head == nullptr;
  *static_cast<void**>(block) = IoPathVars.deferred_free_lpram_head;
  IoPathVars.deferred_free_lpram_head = block;
  if (was_empty && !IoPathVars.complete_wake) {
    IoPathVars.complete_wake = 1;
    OS_event_flags_set(&IoPathVars.complete_events, EVENT_SLOT_CMPLT, 0);
  }
}

void physical_request_complete(physical_request* request) {
  if (request->originator_code == ORIG_INTERNAL_COMMAND) update_start_unit_time(request);
  // An armed artificial failure is applied before the outcome is routed, so
  // that the failed request goes through error recovery as a drive's would.
  if (IoPathVars.artificial_failure_mode) {
    OS_global_lock_guard g;
    handle_artificial_failure(request);
  }
  logical_request* l = request->logical;
  if (request->driver_status > 3 && request->operation_type == DISK_OPERATION &&
      !(l && (l->request_type & RT_PHYSICAL))) {
    u8 o = request->originator_code;
    bool exempt = o == ORIG_PASS_THROUGH || o == ORIG_TRANSFER || o == ORIG_RPI ||
                  (o == ORIG_INTERNAL_COMMAND && l && (l->wake_id < 2 || (l->request_type & 0x100010)));
    if (!exempt) {
      OS_global_lock_guard g;
      queue_recovery(request);
      return;
    }
  }
  to_completion_task(request);
}

void to_completion_task(physical_request* request) {
  bool took = OS_interrupt_status_get() != 0;
  if (took) OS_int_global_disable();
  if (failed_engine_write(request)) {
    // What the drive took is not what the request carried: the request
    // fails, and its issuer (the write cache, which keeps its lines) writes
    // again.
    request->driver_status = 4;
    request->iop_error = 255;
  }
  bool done = rewrite_to_own_drive(request) ||
              (request->xor_multiply_count && send_dma_xor_sequence(request));
  if (!done && request->xor_read && scsi_is_read(request->cdb[0])) {
    if (request->driver_status <= 2 && request->xor_read == 1)
      done = send_dma_rxor_sequence(request);
    else
      request->xor_read = 0;
  }
  if (!done) {
    free_transfer_buffer(request);
    done = request->sequence && !check_for_sequence(request);
  }
  if (took) OS_int_global_enable();
  if (!done) queue_completion(request);
}

void queue_completion(physical_request* request) {
  logical_request* l = request->logical;
  if (request->driver_status == 0 && request->originator_code != ORIG_INTERNAL_COMMAND &&
      request->physical_transfer.sg_count <= SG_INLINE_COUNT && l && l->sg_count <= SG_INLINE_COUNT &&
      !(l->request_type & RT_NOT_FAST)) {
    if (OS_AtomicDwordDecrement(&l->physical_count) == 0) logical_request_complete(l);
    free_physical_request(request);
    return;
  }
  OS_global_lock_guard g;
  append_completion(request);
}

void Complete_Inline(physical_request* request) {
  logical_request* l = request->logical;
  if (l && OS_AtomicDwordDecrement(&l->physical_count) == 0) logical_request_complete(l);
  free_physical_request(request);
}

void process_completions(void) {
  for (;;) {
    OS_int_global_disable();
    physical_request* request = IoPathVars.complete_head;
    if (!request) break;
    IoPathVars.complete_head = request->next_complete;
    if (!IoPathVars.complete_head) IoPathVars.complete_tail = nullptr;
    request->next_complete = nullptr;
    logical_request* l = request->logical;
    u32 remaining = l ? OS_AtomicDwordDecrement(&l->physical_count) : 1;
    OS_int_global_enable();

    if (request->driver_status) complete_task_process_error(request);
    if (request->originator_code == ORIG_INTERNAL_COMMAND) {
      if (l && (l->request_type & RT_RESET_RECOVERY)) {
        reset_recovery_request_complete(request);
      } else if (l && (l->request_type & RT_HOST_PASS_THROUGH) == RT_HOST_PASS_THROUGH) {
        // A host command passed to the adapter as the firmware's own
        // request: nobody sleeps on it, the host waits for its answer.
        if (remaining == 0) logical_request_complete(l);
        free_physical_request(request);
      } else if (l && remaining == 0) {
        if (!(l->request_type & RT_FREE_ON_COMPLETE)) {
          wake_suspended_task(l->wake_id);
        } else {
          free_logical_request(l);
          free_physical_request(request);
        }
      }
    } else if (request->originator_code == ORIG_RPI) {
      RPI_complete_request(request);
    } else {
      if (l && remaining == 0) logical_request_complete(l);
      free_physical_request(request);
    }
  }
  // The lock is held: nothing is queued between the empty list and the
  // cleared flag, so the next arrival sets the slot again.
  IoPathVars.complete_wake = 0;
  void* blocks = IoPathVars.deferred_free_lpram_head;
  IoPathVars.deferred_free_lpram_head = nullptr;
  OS_int_global_enable();
  while (blocks) {
    void* next = *static_cast<void**>(blocks);
    __mem_free(MEM_POOL_LPRAM, blocks);
    blocks = next;
  }
}

void Complete_Task(u32) {
  if (!OS_interrupt_status_get()) OS_int_global_enable();
  u32 actual;
  for (;;) {
    OS_event_flags_get(&IoPathVars.complete_events, EVENT_SLOT_CMPLT, 0, &actual, 0);
    if (thread_exit()) return;
    process_completions();
  }
}
