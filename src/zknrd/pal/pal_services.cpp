// The firmware's services as the adapters reach them: timers, time, memory
// views, the global lock, registers, console, task mailboxes, and the
// call-outs of the call-out table that belong to the layer itself.
#include <cstdarg>

#include "cli/uart.h"
#include "core/internal_command.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "project_marlow/board_callouts.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "tasks/task.h"

namespace {

constexpr u32 kUsecPerSecond = 1000000;
constexpr u32 kMsecPerSecond = 1000;

// A wait on the caller's own mailbox; only the task itself may wait there.
constexpr u32 kNotThatTask = 8;
// An adapter-generated request (SMP, adapter request) as an internal command.
constexpr u8 kAdapterRequestOpcode = 0xE1;

// The product is formed in 64 bits before the division, so a large 32-bit amount does not
// overflow. The division rounds down: at 100 ticks a second, 25 ms would give 2 ticks and 5 ms
// would give 0.
u32 ticks_of(u64 amount, u64 per_second) { return static_cast<u32>(amount * OS_TICKS_PER_SECOND / per_second); }

}  // namespace

// The microsecond and millisecond amounts are turned into ticks separately and passed on as two
// arguments. *timer is written on success only, so after a return of 1 the caller's pointer is as
// it was.
u32 PAL_API_TimerCreate(OS_timer** timer, const char* name, void (*routine)(u32), u32 argument, u32 microseconds,
                        u32 milliseconds) {
  auto* t = static_cast<OS_timer*>(__mem_alloc(MEM_POOL_LPRAM, 0, sizeof(OS_timer)));
  if (!t) return 1;
  vmk_Memset(t, 0, sizeof *t);
  if (OS_timer_create(t, name, routine, argument, ticks_of(microseconds, kUsecPerSecond),
                      ticks_of(milliseconds, kMsecPerSecond)) != OS_SUCCESS) {
    // The caller never receives this block when creation fails, so it has to be released here.
    __mem_free(MEM_POOL_LPRAM, t);
    return 1;
  }
  *timer = t;
  return 0;
}

// Any OS failure is folded into 1 here, while PAL_API_RequestTimerCall hands the OS result back
// unchanged.
u32 PAL_API_TimerDeactivate(OS_timer* timer) { return OS_timer_deactivate(timer) != OS_SUCCESS ? 1 : 0; }
u32 PAL_API_RequestTimerCall(OS_timer* timer, u32 microseconds) {
  return static_cast<u32>(OS_RequestTimerCall(timer, microseconds));
}
u32 PAL_API_SysTimeGet(void) { return OS_sys_time_get(); }
void PAL_API_StallExecution(u32 microseconds) { OS_StallExecution(microseconds); }
u64 PAL_API_VirtToPhys(void* address) { return OS_virt_to_phys(address); }
void* PAL_API_GetMemBARVirtAddr(u8 adapter, u16 bar) { return PAL_CO_GetMemBARVirtAddr(adapter, bar); }
void* PAL_API_GetVirtualRequestBuffer(const OS_buffer_entry* entries, u32 count) {
  return OS_GetCissBufferVirtAddrBuffer(entries, count);
}
void PAL_API_FreeVirtualRequestBuffer(void* buffer, u32 count) { OS_FreeCissBufferVirtAddrBuffer(buffer, count); }
void PAL_API_GetGlobalLock(void) { OS_int_global_disable(); }
void PAL_API_ReleaseGlobalLock(void) { OS_int_global_enable(); }
// The lock is the interrupt disable itself, so a status of 0 reads as held, whoever disabled
// interrupts.
u32 PAL_API_IsGlobalLockHeld(void) { return OS_interrupt_status_get() == 0 ? 1 : 0; }
u32 PAL_API_ReadRegisterDword(void* address) { return OS_ReadRegisterUlong(address); }
void PAL_API_WriteRegisterDword(void* address, u32 value) { OS_WriteRegisterUlong(address, value); }

void PAL_API_DebugPrint(u32 level, const char* format, ...) {
  char text[256];
  va_list ap;
  va_start(ap, format);
  vmk_Vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // The finished text goes through "%s" so that a percent sign in it is not taken as a new
  // conversion.
  OS_DebugPrint(static_cast<int>(level), "%s", text);
}

u32 PAL_API_GetOCSDControlInfo(void* destination) { return static_cast<u32>(PAL_CO_GetOCSDControlInfo(destination)); }
void PAL_API_NoOp(void) {}
void PAL_CO_LogEvent(PALRootRecord*, u32, void*) {}

u32 PAL_CO_GetCurrentTaskId(void) { return current_task_id(); }

u32 PAL_CO_SuspendCurrentTask(u32 task_id) {
  if (current_task_id() != task_id) return kNotThatTask;
  void* message;
  // Whatever message arrives ends the wait; its content is dropped.
  return OS_queue_receive(mailbox[task_id], &message, OS_WAIT_FOREVER) == OS_SUCCESS ? 0 : 1;
}

u32 PAL_CO_ResumeTask(u32 task_id) {
  // The check must come before the send, because task_id indexes mailbox.
  if (task_id >= num_tasks) {
    UART_Print("DEBUG ASSERT: %s file=%s function=%s line=%d\n", "TaskId < num_tasks", "pal/palapi", __func__,
               __LINE__);
    return 1;
  }
  // Static storage keeps the address handed to the queue valid after this function returns.
  static u32 wake = 1;
  return OS_queue_send(mailbox[task_id], &wake, 0) == OS_SUCCESS ? 0 : 1;
}

u32 PAL_CO_SendAdapterRequest(physical_request* request) {
  logical_request* l = request->logical;
  // The logical request is optional; when there is one, it counts this single physical request.
  if (l) l->physical_count = 1;
  // The controller's own index of the request's adapter.
  PALRootRecord* root = request->PALPhyReq.PALRootPtr;
  // A ctlr_dev_index of 0 counts as not set and, like a null adapter record, falls back to
  // PAL_CONTROLLER_INDEX.
  u32 controller = root && root->ctlr_dev_index ? root->ctlr_dev_index : PAL_CONTROLLER_INDEX;
  internal_command_desc desc{};
  desc.opcode = kAdapterRequestOpcode;
  desc.drive = static_cast<u16>(controller);
  desc.wait = 1;
  desc.length = request->physical_transfer.bytes_to_transfer;
  desc.physical = request;
  desc.logical = l;
  // Results 0 to 2 count as success: 2 returns 0, 3 returns 1.
  return internal_command(&desc) > 2 ? 1 : 0;
}

u32 PAL_API_GetAccelAccess(u32) { return 0; }
// Every request to change the access gets 1, whatever the device or value, and nothing is stored.
u32 PAL_API_SetAccelAccess(u32, u32) { return 1; }
u32 PAL_API_GetAccelPathIoCount(u32) { return 0; }
u32 PAL_API_AccelIORcvd(void) { return 0; }
