// Scheduling of mapped physical requests: stripe-lock gate, DMA gate and the
// routing of a batch by operation type.
#include "raid/schedule.h"

#include "bkgnd/rebuild_services.h"
#include "cache/engine_services.h"
#include "core/host_copy.h"
#include "core/ldd.h"
#include "core/wire.h"
#include "halapi/hal_dma.h"
#include "halapi/hal_dma_callback.h"
#include "os/os.h"
#include "parse/host_services.h"
#include "project_marlow/lockup.h"
#include "raid/drive_queue.h"
#include "raid/stripe_lock.h"
#include "raid/waiting_units.h"
#include "resource/physical_request.h"
#include "ris/ris.h"
#include "tasks/request_type.h"
#include "tasks/complete_task.h"
#include "tasks/io_path.h"

physical_request* wait_physical_head;
physical_request* wait_physical_tail;
u32 physicals_processed;

namespace {

constexpr const char* kScheduleFile = "core/schedule_drive_request";
constexpr u32 kCopyRead = 69;   // to the host, asynchronously, by the engine
constexpr u32 kCopyWrite = 68;  // from the host, asynchronously
constexpr u8 kNoAdapterError = 0xFF;
constexpr u32 kFlushNotYetPrioritizedMask = RT_FLUSH | RT_PRIORITIZED;

u64 first_sg_address(const physical_request* r) {
  const sg_descriptor& d = r->physical_transfer.sg[0];
  return static_cast<u64>(d.address_high) << 32 | d.address_low;
}

void completion_callback(void* request) { to_completion_task(static_cast<physical_request*>(request)); }

dma_completion_record* status_record(physical_request* r) {
  return reinterpret_cast<dma_completion_record*>(&r->wcxc_transfer_status);
}

void fail_without_drive(physical_request* r, u8 driver_status) {
  r->driver_status = driver_status;
  r->iop_error = kNoAdapterError;
  physical_request_complete(r);
}

bool write_to_failed_member_carried(const physical_request* r, const logical_data* unit) {
  if (!scsi_is_write(r->cdb[0]) || unit->volume_state == VOL_STATE_FAILED || unit->fault_tolerance == FT_RAID0)
    return false;
  if (member_loss_save_held()) return false;
  return !(r->logical && unit_loss_unrecorded(r->logical->unit));
}

// Picks the drive of a drive operation from the unit's drive states (a
// failed member's data comes from its spare, a spare that is still being
// rebuilt is not read) and queues it, or completes it at once when no drive
// can serve it.
void route_disk_operation(physical_request* r) {
  r->retry_count = 2;
  r->reset_count = 0;
  logical_data* unit = request_unit_record(r);
  u8 target = static_cast<u8>(r->actual_drive);
  bool by_state = unit != nullptr;
  {
    OS_global_lock_guard g;
    if (r->originator_code != ORIG_INTERNAL_COMMAND) {
      u8 d = r->drive;
      u8 m = unit ? unit->spare_map[d] : d;
      r->actual_drive = m;
      target = m;
      if (unit && d != m && unit->unit_drive_state[d] == 0) {
        // The member is still good although a replacement is mapped: the
        // replacement serves it when it can, else the member itself.
        bool replacement_good = unit->unit_drive_state[m] == 0;
        bool replacement_writable = scsi_is_write(r->cdb[0]) && unit->unit_drive_state[m] != 1;
        if (!replacement_good && !replacement_writable) r->actual_drive = d;
        by_state = false;
      }
    }
  }
  if (by_state) {
    switch (unit->unit_drive_state[target]) {
      case 1:
        // A write to a failed member of a unit that still stands is done:
        // the redundancy carries it, once the loss is on the drives' copies
        // (else the member would come back as current without it). A RAID
        // 0 unit has no redundancy, whatever state it was left in.
        fail_without_drive(r, write_to_failed_member_carried(r, unit) ? 2 : 4);
        return;
      case 2:
        if (scsi_is_read(r->cdb[0]) && r->originator_code != ORIG_INTERNAL_COMMAND &&
            reading_from_rebuilt_blocks(r, target)) {
          fail_without_drive(r, 4);  // recovery regenerates the data
          return;
        }
        break;
      default:
        break;
    }
  }
  queue_elevator_request(r);
}

// The drive's spare takes a write; other operations go to whichever of the
// two still holds the data.
void route_recover_operation(physical_request* r) {
  OS_global_lock_guard g;
  logical_data* unit = request_unit_record(r);
  if (r->originator_code != ORIG_INTERNAL_COMMAND && unit) {
    u8 d = r->drive;
    u8 m = unit->spare_map[d];
    if (scsi_is_write(r->cdb[0]) || unit->unit_drive_state[d] != 0)
      r->actual_drive = m;
    else
      r->actual_drive = unit->unit_drive_state[m] != 0 ? d : m;
  }
  queue_recovery(r);
}

void route_host_copy(physical_request* r) {
  OS_global_lock_guard g;
  r->wcxc_transfer_status.sequence_num = 0;
  MEM_SGHostCopy(r->logical, first_sg_address(r), r->physical_transfer.buffer_size * 512,
                 r->physical_transfer.sg_offset, scsi_is_read(r->cdb[0]) ? kCopyRead : kCopyWrite, status_record(r));
  if (r->wcxc_transfer_status.sequence_count != 0)
    SetDMACallback(completion_callback, r, DMA_CALLBACK_PHYSICAL);
  else
    to_completion_task(r);
}

void route_zero_check(physical_request* r) {
  OS_global_lock_guard g;
  r->wcxc_transfer_status.sequence_count = 1;
  SetDMACallback(complete_zero_check, r, DMA_CALLBACK_PHYSICAL);
  if (HAL_API_DMA_PatternCheck(0, 0, 0, first_sg_address(r), r->physical_transfer.buffer_size * 512,
                               status_record(r)) != 0) {
    r->wcxc_transfer_status.callback = nullptr;
    r->wcxc_transfer_status.callback_sub = nullptr;
    r->driver_status = 4;
    to_completion_task(r);
  }
}

}  // namespace

void schedule_drive_request(physical_request* request, u8 check) {
  OS_global_lock_guard g;
  if (check && request->logical) {
    stripe_lock* lock = stripe_locked(request);
    if (lock || stripe_waiting(request)) {
      queue_stripe_wait(request, lock, 0, 0);
      return;
    }
  }
  if (request->stripe_operation && request->logical) lock_stripe(request);
  schedule_locked_drive_request(request);
}

void schedule_locked_drive_request(physical_request* request) {
  {
    OS_global_lock_guard g;
    if (request->wcxc_transfer_status.sequence_count != 0) {
      request->next_free = nullptr;
      if (wait_physical_tail)
        wait_physical_tail->next_free = request;
      else
        wait_physical_head = request;
      wait_physical_tail = request;
      SetDMACallback(process_ready_physicals, &request->wcxc_transfer_status, DMA_CALLBACK_OWN);
      return;
    }
  }
  queue_all_requests(request);
}

void process_ready_physicals(void*) {
  OS_global_lock_guard g;
  while (physical_request* r = wait_physical_head) {
    if (r->wcxc_transfer_status.sequence_count != 0) break;
    wait_physical_head = r->next_free;
    if (!wait_physical_head) wait_physical_tail = nullptr;
    r->next_free = nullptr;
    ++physicals_processed;
    queue_all_requests(r);
  }
}

void queue_all_requests(physical_request* request) {
  if (logical_request* l = request->logical)
    if ((l->request_type & kFlushNotYetPrioritizedMask) == RT_FLUSH) check_flush_prioritization_needed(l);
  for (physical_request* r = request; r;) {
    physical_request* next = r->next_request;
    switch (r->operation_type) {
      case DISK_OPERATION:
        route_disk_operation(r);
        break;
      case HOST_BUFFER_OPERATION:
        route_host_copy(r);
        break;
      case ZERO_CHECK_OPERATION:
      case ZERO_CHECK_OPERATION_FIND_MM:
        route_zero_check(r);
        break;
      case RECOVER_OPERATION:
        route_recover_operation(r);
        break;
      default:
        lockup_save_ints_enabled();
        lockup_at(__func__, kScheduleFile, __LINE__, LU_REQ_INVALID_PHYSICAL_OP, 0);
    }
    r = next;
  }
}
