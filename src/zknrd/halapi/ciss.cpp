// The CISS intake and completion. A host command list comes in through
// raidstack slot 0, takes a listbuff record and waits in the host-request
// queue for the PARSE task; when it is finished it goes back to the host
// driver with its command status and at most CISS_ERROR_RETURNED bytes of
// error information.
//
// Locking: the free stack and the queue are guarded by the queue's spinlock
// in IoPathVars; the host-command counts change atomically; the host driver's
// completion is called with no firmware lock held by this code.
#include "halapi/ciss.h"

#include <cstdint>

#include "cli/uart.h"
#include "core/wire.h"
#include "halapi/hal_timer.h"
#include "kernel/printk.h"
#include "kernel/vmk.h"
#include "monitor/pms.h"
#include "os/os.h"
#include "scsi/sense.h"
#include "tasks/io_path.h"
#include "zk_nrd/zknrd_cmd.h"

namespace {

// Error flags of a record (the logical request's Status bits).
constexpr u8 kFlagMediumError = 0x04;
constexpr u8 kFlagBadRequest = 0x10;  // invalid, and the request is printed
constexpr u8 kFlagInvalid = 0x20;

constexpr u32 kSenseOffset = offsetof(ErrorInfo_struct, SenseInfo);
constexpr u32 kSenseLenOffset = offsetof(ErrorInfo_struct, SenseLen);

u64 tag_of(const CommandList_struct* c) { return (static_cast<u64>(c->TagUpper) << 32) | c->TagLower; }

ErrorInfo_struct* host_error_record(const CommandList_struct* c) {
  return static_cast<ErrorInfo_struct*>(OS_GetCissBufferVirtAddr(tag_of(c), CISS_BUFFER_ERROR, 0));
}

bool stopping() { return __atomic_load_n(&IoPathVars.run_state, __ATOMIC_RELAXED) & IO_PATH_STOPPING; }

// Hands a command back without taking it, with command status 10
// (unsolicited abort), which the host answers by retrying the command. The
// header is written whole so that nothing the host left there reads as a
// result or as sense data.
void refuse_command(CommandList_struct* c) {
  if (ErrorInfo_struct* e = host_error_record(c)) {
    e->ScsiStatus = 0;
    e->SenseLen = 0;
    e->CommandStatus = CMD_UNSOLICITED_ABORT;
    e->ResidualCnt = 0;
    c->TagLower |= CISS_TAG_ERROR_BIT;
  }
  ciss_cmd_completion(c);
}

}  // namespace

void CISS_NewCommand(CommandList_struct* command) {
  if (stopping()) {
    refuse_command(command);
    return;
  }

  OS_AcquireSpinLock(&IoPathVars.host_queue_lock);
  u32 index = listbuff_pool_index;
  if (index == 0 || index > LISTBUFF_POOL_SIZE) {
    OS_ReleaseSpinLock(&IoPathVars.host_queue_lock);
    if (index)
      printk("nrd: HAL_CO_CISS_NewCommand: listbuff_pool_index is greater than %d, calling BUG_ON!!!\n",
             LISTBUFF_POOL_SIZE);
    else
      printk("nrd: HAL_CO_CISS_NewCommand: no free listbuff, command handed back for a retry\n");
    refuse_command(command);
    return;
  }
  listbuff* record = free_listbuff_pool[index - 1];
  listbuff_pool_index = index - 1;
  record->command = command;
  const auto address = static_cast<u64>(reinterpret_cast<uintptr_t>(command));
  record->cl_addr_low = static_cast<u32>(address);
  record->cl_addr_high = static_cast<u32>(address >> 32);
  HAL_CO_CISS_NewCommand(record);
  OS_ReleaseSpinLock(&IoPathVars.host_queue_lock);
}

void HAL_CO_CISS_NewCommand(listbuff* record) {
  // A record is reused: nothing of its previous command's status, residual
  // or sense may reach this one's host.
  vmk_Memset(&record->error, 0, sizeof record->error);
  record->error_flags = 0;
  record->event_wait = 0;
  record->spare = 0;
  record->latency = IoPathVars.pms_running;

  if (record->latency) {
    record->start_time = HAL_API_Timer_ReadLPTimer();
    u32 outstanding = __atomic_load_n(&IoPathVars.cmds, __ATOMIC_RELAXED);
    if (outstanding > pms_record.max_outstanding_comm_lists) pms_record.max_outstanding_comm_lists = outstanding;
  }
  if (OS_AtomicDwordIncrement(&IoPathVars.cmds) == 1) IoPathVars.logical_io_start_time = HAL_API_Timer_ReadLPTimer();

  // Only an arrival at an empty queue may need to wake the PARSE task: with
  // commands queued it is awake or about to look again.
  record->next = nullptr;
  if (IoPathVars.host_queue_head) {
    IoPathVars.host_queue_tail->next = record;
    IoPathVars.host_queue_tail = record;
    return;
  }
  IoPathVars.host_queue_head = record;
  IoPathVars.host_queue_tail = record;
  if (!IoPathVars.parse_wake) {
    IoPathVars.parse_wake = 1;
    OS_event_flags_set(&IoPathVars.parse_events, EVENT_SLOT_PARSE, 0);
  }
}

void notify_completion(listbuff* record) {
  if (record->latency && IoPathVars.pms_running) pms_calculate_cmdlist_latency(record);
  if (record->error_flags) notify_completed_with_error(record);
  if (!record->event_wait) OS_AtomicDwordIncrement(&IoPathVars.cmds_completed);
  // The record is not ours after this.
  if (record == ps.orlin_cmd_parent)
    period_sampling_command_complete();
  else
    (void)HAL_API_CISS_ReturnCompletion(record);
  if (OS_AtomicDwordDecrement(&IoPathVars.cmds) == 0 && IoPathVars.pms_running)
    pms_record.percent_active += HAL_API_Timer_ReadLPTimer() - IoPathVars.logical_io_start_time;
}

void notify_completed_with_error(listbuff* record) {
  ErrorInfo_struct* e = &record->error;
  const u8 flags = record->error_flags;
  if (record->spare == LISTBUFF_SHORT_REPLY && e->CommandStatus == CMD_DATA_UNDERRUN &&
      (flags & (kFlagBadRequest | kFlagInvalid | kFlagMediumError))) {
    // A short reply of a command that then failed: the failure is the answer.
    e->CommandStatus = CMD_SUCCESS;
    e->ResidualCnt = 0;
  }
  if (e->CommandStatus != CMD_SUCCESS) return;  // the handler has answered already
  if (flags & (kFlagBadRequest | kFlagInvalid)) {
    e->CommandStatus = CMD_INVALID;
    if (flags & kFlagBadRequest) {
      const CommandList_struct* c = record->command;
      UART_Print("BadReq:CDB0-15=0x%08X%08X%08X%08X,LUN=0x%08X%08X\n", get_be32(&c->CDB[0]), get_be32(&c->CDB[4]),
                 get_be32(&c->CDB[8]), get_be32(&c->CDB[12]), get_le32(&c->LUN[4]), get_le32(&c->LUN[0]));
    }
  } else if (flags & kFlagMediumError) {
    e->CommandStatus = CMD_TARGET_STATUS;
    build_sense_data(e, SCSI_STATUS_CHECK_CONDITION, SENSE_MEDIUM_ERROR, ASC_UNRECOVERED_READ_ERROR, 0);
  }
}

int HAL_API_CISS_ReturnCompletion(listbuff* record) {
  // Read before the record goes back on the free stack, where another
  // submitter may take it at once.
  CommandList_struct* command = record->command;

  if (record->error.CommandStatus != CMD_SUCCESS) {
    if (ErrorInfo_struct* host = host_error_record(command)) {
      u32 n = command->ErrDescLen < CISS_ERROR_RETURNED ? command->ErrDescLen : CISS_ERROR_RETURNED;
      u8 out[CISS_ERROR_RETURNED];
      vmk_Memcpy(out, &record->error, n);
      // The sense length may not claim bytes the copy does not hold.
      if (n > kSenseLenOffset) {
        u32 held = n > kSenseOffset ? n - kSenseOffset : 0;
        if (out[kSenseLenOffset] > held) out[kSenseLenOffset] = static_cast<u8>(held);
      }
      vmk_Memcpy(host, out, n);
      command->TagLower |= CISS_TAG_ERROR_BIT;
    }
  }

  bool pool_full = false;
  OS_AcquireSpinLock(&IoPathVars.host_queue_lock);
  if (listbuff_pool_index < LISTBUFF_POOL_SIZE)
    free_listbuff_pool[listbuff_pool_index++] = record;
  else
    pool_full = true;
  OS_ReleaseSpinLock(&IoPathVars.host_queue_lock);
  if (pool_full) sob_error("HAL_API_CISS_ReturnCompletion: listbuff 0x%p returned to a full pool\n", static_cast<void*>(record));

  ciss_cmd_completion(command);
  return 0;
}

void HAL_CO_CISS_ReturnCompletion(CommandList_struct* command) { ciss_cmd_completion(command); }

void HAL_API_CISS_Heartbeat(void) {}
void HAL_API_CISS_LockUp(void) {}

void BuildInvalidCmdInfo(const char* name, listbuff* record, u32 offset, u32 size, u32 value) {
  u8* more = record->error.MoreErrInfo;
  more[2] = static_cast<u8>(size);
  more[3] = static_cast<u8>(offset);
  for (u32 i = 0; i < 4; ++i) more[4 + i] = static_cast<u8>(value >> (8 * i));
  if (name) {
    const CommandList_struct* c = record->command;
    // The console prints "%08p" as the kernel does; the compiler's check
    // does not know that form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    sob_alert("BAD Command: %s (CL=0x%08p HA=0x%X%08X Tag=0x%X%08X)\n", name, static_cast<void*>(record),
              record->cl_addr_high, record->cl_addr_low, c->TagUpper, c->TagLower);
#pragma GCC diagnostic pop
  }
}
