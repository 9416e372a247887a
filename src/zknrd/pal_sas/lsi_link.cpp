// The SAS adapter's blocking exchanges: a firmware task posts its request,
// suspends on its mailbox and is resumed from the reply path (or by a
// recovery, which it then sees and fails). Here: a phy's link-error
// counters from SAS PHY page 1, cleared on the IOC when asked.
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "pal_sas/lsi_regs.h"
#include "pal_sas/lsi_shim.h"

namespace {

constexpr u32 kNoTask = 0xFFFFFFFFu;
constexpr u16 kNoReply = 0xFFFF;
constexpr u32 kFailed = 4;
constexpr u32 kPhyPageCounters = 12;  // InvalidDwordCount, then the three others

LsiAdapterExtension* adapter_ext(u8 adapter) { return adapter < PAL_MAX_ADAPTERS ? DevExtArray[adapter] : nullptr; }

// Whether the calling thread may suspend for a reply: a firmware task that
// does not hold the global lock (the reply path takes it).
bool may_suspend(u32 task) { return task != kNoTask && !PAL_API_IsGlobalLockHeld(); }

}  // namespace

void ResumeWaitingTask(LsiAdapterExtension* x, u32 slot, const char* failure) {
  u32 task = __atomic_exchange_n(&x->waiting_task[slot], kNoTask, __ATOMIC_ACQ_REL);
  if (task == kNoTask) return;
  if (PAL_CO_ResumeTask(task)) UART_Print(failure, task);
}

u32 LSI_shim_CSMIGetLinkErrors(u8 adapter, u32 phy, void* record) {
  auto* rec = static_cast<LsiLinkErrors*>(record);
  LsiAdapterExtension* x = adapter_ext(adapter);
  if (!rec) return kFailed;
  auto fail = [&] {
    rec->invalid_dword = rec->disparity = rec->loss_of_sync = rec->reset_problem = 0;
    return kFailed;
  };
  u32 task = PAL_CO_GetCurrentTaskId();
  u8* page = x ? x->page_buffer[static_cast<u32>(LSI_BUF_EXT_FIRST) + LSI_EXT_SAS_PHY_1] : nullptr;
  // Only a task that can wait, one read at a time, on an adapter that runs.
  bool busy = x && __atomic_load_n(&x->waiting_task[LSI_WAIT_LINK], __ATOMIC_ACQUIRE) != kNoTask;
  if (!x || !page || !may_suspend(task) || busy || x->recovery_state || x->disabled) {
    UART_Print("PAL Shim GetLinkErrors thread suspend failed (read) - task 0x%x\n", task);
    return fail();
  }
  x->phy1_status = kNoReply;
  x->waiting_task[LSI_WAIT_LINK] = task;
  SendExtendedConfigPageMessage(x, MPI_CONFIG_ACTION_PAGE_READ_CURRENT, &x->ext_header[LSI_EXT_SAS_PHY_1], phy, page);
  u32 rc = PAL_CO_SuspendCurrentTask(task);
  __atomic_store_n(&x->waiting_task[LSI_WAIT_LINK], kNoTask, __ATOMIC_RELEASE);
  // Resumed by a recovery, not by the reply: nothing came.
  if (rc || x->phy1_status == kNoReply) {
    UART_Print("PAL Shim GetLinkErrors thread suspend failed (read) - task 0x%x\n", task);
    return fail();
  }
  if (x->phy1_status) {
    UART_Print("PAL Shim GetLinkErrors thread PHY Error read failed) - status 0x%x\n", x->phy1_status);
    return fail();
  }
  rec->invalid_dword = get32(page + kPhyPageCounters);
  rec->disparity = get32(page + kPhyPageCounters + 4);
  rec->loss_of_sync = get32(page + kPhyPageCounters + 8);
  rec->reset_problem = get32(page + kPhyPageCounters + 12);
  if (rec->clear) {
    // Sent on the same SMID; nobody waits for its reply.
    u16 smid = ReservedSmid(x, LSI_SMID_EVENT);
    u8* f = SmidFrame(x, smid);
    vmk_Memset(f, 0, 24);
    f[MPI_IOUNIT_CONTROL_OPERATION] = MPI_SAS_OP_PHY_CLEAR_ERROR_LOG;
    f[MPI_MSG_FUNCTION] = MPI_FUNCTION_SAS_IO_UNIT_CONTROL;
    f[MPI_IOUNIT_CONTROL_PHY_NUM] = static_cast<u8>(phy);
    PostRequestDescriptor(x, static_cast<u32>(smid) << 16 | MPI_REQ_DESCRIPT_FLAGS_DEFAULT_TYPE, 0);
  }
  return 0;
}
