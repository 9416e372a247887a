// Finishing logical requests: retries, callbacks, host counts, statistics,
// the event of a failed host request and the answer to the host; the
// translation of drive failures for pass-through commands; and the
// completions of requests the write cache finished.
#include "cache/cache.h"
#include "cli/uart.h"
#include "core/wire.h"
#include "halapi/ciss.h"
#include "halapi/hal_timer.h"
#include "kernel/sched.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "parse/host_services.h"
#include "project_marlow/lockup.h"
#include "raid/raid.h"
#include "resource/request_pools.h"
#include "tasks/complete_task.h"
#include "tasks/dispatch_internal.h"
#include "tasks/io_path.h"
#include "tasks/neighbour_services.h"
#include "tasks/parse_task.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

namespace {

constexpr const char* kCompleteFile = "tasks/complete";
constexpr u32 kFlashingDelayTicks = 300;
constexpr u16 CMD_EXTENDED_ERROR = 0xF000;

const u8* sense_of(const physical_request* request) { return &request->iop_sense_byte_0; }

bool cveer_enabled() { return CVEER_enabled != 0; }

bool starts_with(const char* text, const char* prefix) {
  while (*prefix)
    if (*text++ != *prefix++) return false;
  return true;
}

// A WRITE BUFFER to this drive model flashes its firmware.
bool is_flashing_quirk(const physical_request* request) {
  return request->cdb[0] == 0x3B && starts_with(drive_model(request->drive), "Maxtor 6H500F0");
}

// The command status a pass-through failure reaches the host with; sense
// says whether the drive's sense data go along.
u16 pass_through_status(const physical_request* request, bool physical, bool* sense, bool* residual) {
  *sense = false;
  *residual = false;
  switch (request->iop_error) {
    case 2: case 14: case 23: case 39: case 255:
      return CMD_ABORTED;
    case 4:
      *sense = *residual = true;
      return CMD_TARGET_STATUS;
    case 10: case 48:
      return CMD_HARDWARE_ERR;
    case 18:
      return CMD_DATA_OVERRUN;
    case 20:
      return CMD_PROTOCOL_ERR;
    case 34:
      *residual = true;
      *sense = physical;
      return CMD_DATA_UNDERRUN;
    case 46:
      return CMD_UNSOLICITED_ABORT;
    default:
      *sense = true;
      return CMD_TIMEOUT;
  }
}

void copy_sense(ErrorInfo_struct& e, const physical_request* request) {
  const u8* sense = sense_of(request);
  // The request keeps the drive's status shifted right by one (1 is CHECK
  // CONDITION); the host reads the SCSI status byte itself.
  e.ScsiStatus = static_cast<u8>(request->iop_scsi_status << 1);
  u32 length = request->iop_scsi_status == 1 ? 18 : 0;
  u32 copied = 18;
  if (length) {
    if (request->cdb[0] == 0x85 || request->cdb[0] == 0xA1) length = 22;
    u8 code = sense[0] & 0x7F;
    if (code == 0x72 || code == 0x73) {
      length = sense[7] + 8u;
      if (length > PHYSICAL_SENSE_BYTES) length = PHYSICAL_SENSE_BYTES;
    }
    if (length > copied) copied = length;
  }
  e.SenseLen = static_cast<u8>(length);
  vmk_Memcpy(e.SenseInfo, sense, copied);
}

// The extended form of the error information for hosts that ask for it.
void rewrite_extended(ErrorInfo_struct& e, const physical_request* request) {
  u16 previous = e.CommandStatus;
  e.CommandStatus = CMD_EXTENDED_ERROR;
  u16 adapter_error = request->PALPhyReq.PLErr;
  e.MoreErrInfo[0] = static_cast<u8>(previous);
  e.MoreErrInfo[1] = static_cast<u8>(previous >> 8);
  e.MoreErrInfo[2] = adapter_error ? static_cast<u8>(adapter_error) : request->iop_scsi_status;
  e.MoreErrInfo[3] = adapter_error ? static_cast<u8>(adapter_error >> 8) : 0xFF;
  put_le32(&e.MoreErrInfo[4], request->iop_error);
}

bool may_sleep() { return !in_interrupt() && OS_interrupt_status_get(); }

// Retries are run by the PARSE task. A waited request that this task itself
// sleeps on (the reads of a verify) would sit on its retry list with
// nobody to take it and its issuer never woken: it goes back to its issuer
// with its status instead, retry bit and all.
bool retry_can_run(const logical_request* request) { return request->wake_id != TASK_PARSE; }

}  // namespace

void answer_host_command(listbuff* command) {
  if (!command) return;
  OS_AtomicDwordIncrement(&IoPathVars.logical_io_completed);
  notify_completion(command);
}

u32 complete_task_process_error(physical_request* request) {
  logical_request* l = request->logical;
  if (!l) return 0;
  bool flashing = false;
  {
    OS_global_lock_guard g;
    fold_status(l, request->driver_status);
    // A host command carried to the adapter as the firmware's own request
    // (the adapter pass-through) answers with its drive request's outcome
    // as any pass-through does: a refusal with its sense, a short transfer
    // with its residual.
    bool host_pass_through = request->originator_code == ORIG_INTERNAL_COMMAND &&
                             (l->request_type & RT_HOST_PASS_THROUGH) == RT_HOST_PASS_THROUGH;
    bool pass_through = request->originator_code == ORIG_PASS_THROUGH || host_pass_through ||
                        (request->originator_code != ORIG_INTERNAL_COMMAND && (l->request_type & RT_PHYSICAL));
    listbuff* command = host_command_of(l);
    if (!pass_through || !(l->request_type & RT_PASS_THROUGH) || !command) return 0;
    ErrorInfo_struct& e = command->error;
    put_le32(e.MoreErrInfo, request->iop_error);
    if (is_flashing_quirk(request)) {
      UART_Print("Flashing Maxtor drive\n");
      e.CommandStatus = CMD_SUCCESS;
      l->Status = 0;
      flashing = true;
    } else if (request->iop_error != 0) {
      bool sense, residual;
      e.CommandStatus = pass_through_status(request, (l->request_type & RT_PHYSICAL) != 0, &sense, &residual);
      e.ResidualCnt = residual ? request->iop_residual : 0;
      if (sense) copy_sense(e, request);
    }
    if (cveer_enabled() && request->originator_code < 2 && request->iop_scsi_status >= 33) rewrite_extended(e, request);
    // The drive needs time to take its new firmware; the wait is made
    // without the global lock, which the rest of the firmware needs.
    if (flashing && !g.taken) flashing = false;
  }
  if (flashing && may_sleep()) OS_sleep(kFlashingDelayTicks);
  return 0;
}

void get_sense_info(physical_request* request, u8* key, u8* asc, u8* ascq, u8* valid, u64* information) {
  u8 k = 0, a = 0xFF, q = 0xFF, v = 0;
  u64 info = 0;
  if (request->iop_error == 4 && request->iop_scsi_status == 1) {
    const u8* s = sense_of(request);
    u8 code = s[0] & 0x7F;
    if (code == 0x70 || code == 0x71) {
      k = s[2] & 0x0F;
      a = s[12];
      q = s[13];
      if (s[0] & 0x80) {
        v = 1;
        info = get_be32(s + 3);
      }
    } else if (code == 0x72 || code == 0x73) {
      k = s[1] & 0x0F;
      a = s[2];
      q = s[3];
      // The first descriptor, when it is a valid information descriptor.
      const u8* d = s + 8;
      if (s[7] >= 12 && d[0] == 0x00 && (d[2] & 0x80)) {
        v = 1;
        for (int i = 0; i < 8; ++i) info = info << 8 | d[4 + i];
      }
    }
  }
  if (key) *key = k;
  if (asc) *asc = a;
  if (ascq) *ascq = q;
  if (valid) *valid = v;
  if (information) *information = info;
}

void logical_request_complete(logical_request* request) {
  while (request) {
    if (IoPathVars.lreq_logging) log_lreq(request);
    u32 type = request->request_type;
    if (type & RT_NOT_FAST) {
      if (type & RT_OLD_LAYOUT) expand_dequeue_req_for_old_cfg(request);
      if ((type & RT_WAITED) && !(type & RT_NO_WAKE)) {
        if (!(type & RT_NO_ZONE_CHANGE) && (request->Status & LSTATUS_RETRY) && request->retry_count &&
            retry_can_run(request))
          Retry_SubmitRequest(request);
        else
          wake_suspended_task(request->wake_id);
        return;
      }
      if (type & RT_FLUSH) {
        if ((request->Status & LSTATUS_FAILED) && request->retry_count) {
          Retry_SubmitRequest(request);
          return;
        }
        flush_request_complete(request);
        if (logical_notifier n = request->notifier) {
          request->notifier = nullptr;
          n(request, request->notifier_arg);
        }
        free_logical_request(request);
        return;
      }
      if (type & RT_CACHE_READ_FILL) {
        read_fill_complete(request);
        if (request->cache_companion) {
          free_logical_request(request);
          return;
        }
        request->request_type &= ~RT_CACHE_READ_FILL;
        if (request->Status > 3) request->Status |= LSTATUS_RETRY;
      }
    }

    // Host counts.
    if (request->request_type & RT_HOST_WRITE) {
      request->request_type &= ~RT_HOST_WRITE;
      if (cache.write_through) cache_write_through_complete(request);
      OS_AtomicDwordDecrement(&IoPathVars.active_write_thru_count);
      OS_AtomicDwordDecrement(&IoPathVars.unit_host_requests[request->unit]);
    } else if (request->request_type & RT_HOST_READ) {
      request->request_type &= ~RT_HOST_READ;
      if (OS_AtomicDwordDecrement(&IoPathVars.active_host_read_count) == 0)
        IoPathVars.host_reads_idle_time = HAL_API_Timer_ReadLPTimer();
      OS_AtomicDwordDecrement(&IoPathVars.unit_host_requests[request->unit]);
    }

    listbuff* command = host_command_of(request);
    if (command && command->latency && IoPathVars.pms_running) pms_calculate_logical_latency(request);

    // Retry, or the final status.
    if (request->Status > 3) {
      bool retry = (request->Status & LSTATUS_RETRY) && request->retry_count;
      if (retry && (request->Status & LSTATUS_RETRY_ONCE)) retry = request->retry_once++ == 0;
      if (retry) {
        Retry_SubmitRequest(request);
        return;
      }
    }
    request->Status &= LSTATUS_HOST_BITS;
    if (command) {
      command->error_flags |= request->Status;
      if ((request->Status & LSTATUS_FAILED) && request->fatal_phys_drive != 0xFF)
        log_event(5, 1, 0, request->unit, reinterpret_cast<u64>(request), static_cast<u32>(request->block >> 32),
                  static_cast<u32>(request->block), (static_cast<u32>(request->Command) << 24) + request->count);
    }

    if (logical_notifier n = request->notifier) {
      request->notifier = nullptr;
      n(request, request->notifier_arg);
    }
    if (logical_callback cb = request->callback) {
      u32 result = cb(request, request->private_data, request->Status);
      if (result == 0) return;  // the handler took the request
      request->callback = nullptr;
      if (result == 1) {
        free_logical_request(request);
        return;
      }
      if (result != 2) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
        UART_Print("Callback function %p returned invalid value 0x%X\n", reinterpret_cast<void*>(cb), result);
#pragma GCC diagnostic pop
        lockup_at(__func__, kCompleteFile, 1841, LU_ASSERTION_ERROR, 0);
      }
    }

    answer_host_command(command);
    logical_request* next = (request->request_type & RT_CHAINED) == RT_CHAINED ? request->next_chain : nullptr;
    free_logical_request(request);
    request = next;
  }
}

void cache_logical_complete(logical_request* request) {
  OS_global_lock_guard g;
  if (cache_no_wait_dma_running(request->cache_dma_status))
    request->cache_dma_status = static_cast<u16>(request->cache_dma_status | CACHE_DMA_FREE_AT_END);
  else
    free_logical_request(request);
}

void cache_logical_complete_isr(logical_request* request, u32 no_dma) {
  if (!no_dma) cache_dma_complete(request);
  if (IoPathVars.lreq_logging) log_lreq(request);
  listbuff* command = host_command_of(request);
  if (command && command->latency && IoPathVars.pms_running) pms_calculate_logical_latency(request);
  answer_host_command(command);
  OS_global_lock_guard g;
  u16 s = request->cache_dma_status;
  if (cache_no_wait_dma_running(s) && !(s & CACHE_DMA_FREE_AT_END))
    request->cache_dma_status = static_cast<u16>(s | CACHE_DMA_DONE);
  else
    free_logical_request(request);
}
