// Routing logical requests, the retry and ready lists the PARSE task runs,
// the quiesce of host I/O, and the checks of a parsed request's
// scatter-gather list.
#include "bmic/bmic.h"
#include "cache/cache.h"
#include "cli/uart.h"
#include "halapi/ciss.h"
#include "halapi/hal_timer.h"
#include "os/os.h"
#include "resource/request_pools.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "tasks/complete_task.h"
#include "tasks/dispatch_internal.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"
#include "tasks/task.h"

u32 total_logical_retries;
u32 total_flush_logical_retries;
logical_request* background_logical_queued_for_parse;
logical_request* quiesce_waiting_logical;

namespace {

bool is_volume_read_write(u8 command) {
  return command == LCMD_READ || command == LCMD_WRITE || command == LCMD_WRITE_VERIFY;
}

// Appends to a list linked through `next_retry`.
void append_retry(logical_request** head, logical_request** tail, logical_request* request) {
  request->next_retry = nullptr;
  if (*tail)
    (*tail)->next_retry = request;
  else
    *head = request;
  *tail = request;
}

}  // namespace

void refuse_with_sense(logical_request* request, u8 key, u8 asc, u8 ascq) {
  request->Status = LSTATUS_INVALID;
  if (listbuff* command = host_command_of(request)) {
    command->error.CommandStatus = CMD_TARGET_STATUS;
    build_sense_data(&command->error, 1, key, asc, ascq);
  }
}

void execute_logical_request(logical_request* request) {
  request->lreq_log_enabled = IoPathVars.lreq_logging;
  if (request->lreq_log_enabled) request->start_time = HAL_API_Timer_ReadLPTimer();
  // A BMIC command whose CDB form cannot carry its data acts on nothing,
  // whichever route it would take.
  if (bmic_form_refused(request)) {
    logical_request_complete(request);
    return;
  }
  u32 finished;
  if (request->request_type & RT_ANY_SCSI)
    finished = is_volume_read_write(request->Command) ? logical_read_write(request) : execute_scsi_request(request);
  else
    finished = execute_non_scsi_request(request);
  if (finished == 1) logical_request_complete(request);
}

void dispatch_ready_logicals(void) {
  if (IoPathVars.retry_head) dispatch_retries();
  if (cache.flush_retry_head) dispatch_flush_retries();
  if (cache.retries_ready) dispatch_cache_retries();

  bool took = OS_interrupt_status_get() != 0;
  if (took) OS_int_global_disable();
  while (logical_request* request = IoPathVars.ready_head) {
    IoPathVars.ready_head = request->next_dispatch;
    if (!IoPathVars.ready_head) IoPathVars.ready_tail = nullptr;
    request->next_dispatch = nullptr;
    if (IoPathVars.ready_count) --IoPathVars.ready_count;
    execute_logical_request(request);
  }
  if (logical_request* request = background_logical_queued_for_parse) {
    background_logical_queued_for_parse = nullptr;
    OS_int_global_enable();
    execute_logical_request(request);
    OS_int_global_disable();
  }
  if (took) OS_int_global_enable();
}

void dispatch_retries(void) {
  bool took = OS_interrupt_status_get() != 0;
  if (took) OS_int_global_disable();
  while (logical_request* request = IoPathVars.retry_head) {
    IoPathVars.retry_head = request->next_retry;
    if (!IoPathVars.retry_head) IoPathVars.retry_tail = nullptr;
    request->next_retry = nullptr;
    OS_int_global_enable();
    // A transfer the cache started without waiting must end before the
    // request runs again: say so once, and give the processor away while
    // it runs.
    if (cache_no_wait_dma_running(__atomic_load_n(&request->cache_dma_status, __ATOMIC_ACQUIRE))) {
      sob_warning("RT: NO_WAIT DMA xfer still pending can't retry yet! cmd=0x%X lba=0x%llX\n", request->Command,
                  static_cast<unsigned long long>(request->block));
      do {
        OS_sleep(1);
      } while (cache_no_wait_dma_running(__atomic_load_n(&request->cache_dma_status, __ATOMIC_ACQUIRE)));
    }
    request->request_type = (request->request_type & ~(RT_CLEAR_ON_RETRY | RT_OLD_LAYOUT)) | RT_RETRIED;
    execute_logical_request(request);
    OS_int_global_disable();
  }
  if (took) OS_int_global_enable();
}

void Retry_SubmitRequest(logical_request* request) {
  if (request->retry_count) --request->retry_count;
  {
    OS_global_lock_guard g;
    request->Status = LSTATUS_RECOVERED;
    request->next_retry = nullptr;
    if (!(request->request_type & RT_FLUSH)) {
      ++total_logical_retries;
      append_retry(&IoPathVars.retry_head, &IoPathVars.retry_tail, request);
    } else {
      ++total_flush_logical_retries;
      append_retry(&cache.flush_retry_head, &cache.flush_retry_tail, request);
    }
  }
  wake_parse_task();
}

void queue_logical_for_dispatch(logical_request* request) {
  if (!request) return;
  {
    OS_global_lock_guard g;
    request->next_dispatch = nullptr;
    if (IoPathVars.ready_tail)
      IoPathVars.ready_tail->next_dispatch = request;
    else
      IoPathVars.ready_head = request;
    IoPathVars.ready_tail = request;
    ++IoPathVars.ready_count;
  }
  wake_parse_task();
}

u32 logical_io_count(void) {
  OS_global_lock_guard g;
  return IoPathVars.logical_io_submitted - IoPathVars.logical_io_completed;
}

namespace {

// Waits until no host request but `waiting` is outstanding, sending what
// is ready; with `flush`, the cache is told to cease at each step. False
// when told to stop (the driver's removal: requests an adapter held in
// reset holds may never end, and a wait for them would keep the task past
// the stop) or, with a bound, once `ticks` have passed: requests held
// behind an adapter in reset, by driver_disabled or by a drive that
// hardly answers may take far longer than the caller's host waits for its
// answer, and while this waits the controller answers nothing else.
bool wait_for_other_host_requests(logical_request* waiting, u32 flush, u32 ticks, u32& result, bool& passed) {
  const u32 allowed = waiting ? 1 : 0;
  const u32 since = OS_time_get();
  while (logical_io_count() > allowed) {
    if (tasks_told_to_stop() || (ticks && OS_time_get() - since >= ticks)) return false;
    passed = true;
    dispatch_ready_logicals();
    if (flush) result = static_cast<u32>(cease_cache_activity(1));
    OS_sleep(1);
  }
  return true;
}

}  // namespace

u32 quiesce_other_host_requests_within(logical_request* waiting, u32 ticks) {
  quiesce_waiting_logical = waiting;
  u32 result = 1;
  bool passed = false;
  const bool quiet = wait_for_other_host_requests(waiting, 0, ticks, result, passed);
  quiesce_waiting_logical = nullptr;
  return quiet ? 1 : 0;
}

u32 quiesce_other_host_requests(logical_request* waiting, u32 flush) {
  quiesce_waiting_logical = waiting;
  u32 result = 1;
  bool passed = false;
  if (!wait_for_other_host_requests(waiting, flush, 0, result, passed)) {
    // Told to stop: the requests are not quiesced.
    quiesce_waiting_logical = nullptr;
    return 0;
  }
  if (flush && !passed) result = static_cast<u32>(cease_cache_activity(1));
  turn_batteries_off_if_cache_empty();
  quiesce_waiting_logical = nullptr;
  return result;
}

u32 sanity_check_sg(logical_request* request) {
  u8 opcode = request->cdb[0];
  if (opcode == 0xAF || opcode == 0x8F || opcode == 0xC0 || opcode == 0xC1) return 0;
  auto* command = static_cast<listbuff*>(request->parent);
  const sg_descriptor* sg = request->sg;
  u64 sum = 0;
  for (u32 i = 0; sg && i < request->sg_count; ++i) {
    if (sg[i].flags & CISS_SG_CHAIN) {
      BuildInvalidCmdInfo("Unexpected SG chain ptr", command, CISS_CMD_HEADER_SIZE, 0, 0);
      return 1;
    }
    sum += sg[i].count;
  }
  if ((request->request_type & RT_SCSI) && request->count && sum != static_cast<u64>(request->count) * 512) {
    BuildInvalidCmdInfo("SGL size inconsistent with CDB blocks", command, CISS_CMD_HEADER_SIZE, 0, 0);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
    UART_Print("(Bad Command lreq_ptr=0x%08p, block_count=0x%X, sum_sg_byte_count=0x%X)\n",
               static_cast<void*>(request), request->count, static_cast<u32>(sum));
#pragma GCC diagnostic pop
    return 1;
  }
  return 0;
}

void parse_deallocate_bad_logical(logical_request* request) {
  if (!request) return;
  // A list in the host's command list is not ours to free.
  if (request->sg_count <= SG_INLINE_COUNT) request->sg = request->simple_array;
  free_logical_request(request);
}

void dispatch_thread_stall(void) {}
void dispatch_thread_resume(void) {}
