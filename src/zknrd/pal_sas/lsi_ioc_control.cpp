// Keeping the IOC healthy: the one-second watchdog, the reset-recovery
// states 1 to 7 (one state per timer pass), and shutdown, disable and
// enable.
#include "cli/uart.h"
#include "pal_sas/lsi_regs.h"
#include "pal_sas/lsi_shim.h"
#include "raid/reset_recovery.h"

namespace {

constexpr u32 kSecond = 1000000;
constexpr u32 kRecoveryPass = 100000;
constexpr u32 kReadyTicks = 300;
constexpr u32 kRefreezeTicks = 50;  // 5 s: within the 10 s a freeze lasts
constexpr u32 kOperationalTicks = 100;
constexpr u32 kMapTicks = 600;
constexpr u32 kMapPolls = 120000;
constexpr u32 kReadyPasses = 202;
constexpr u32 kReadyPassStalls = 100;

void arm_watchdog(LsiAdapterExtension* x, u32 microseconds) {
  if (x->watchdog && !x->timers_stopped) PAL_API_RequestTimerCall(x->watchdog, microseconds);
}

// A failed recovery state: its line and code, a hard reset, state 1.
void fall_back(LsiAdapterExtension* x, const char* line, u32 error) {
  UART_Print("%s", line);
  x->last_error = error;
  KickStart(x);
  x->recovery_state = 1;
  x->recovery_ticks = 0;
}

void DoShutdownAdapter(LsiAdapterExtension* x) {
  if (x->disabled) return;
  MaskInterrupts(x);
  x->interrupts_ignored = 1;
  if (x->capabilities & MPI_IOCFACTS_CAPABILITY_EVENT_REPLAY) {
    lsi_write(x->Doorbell, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET << MPI_DOORBELL_FUNCTION_SHIFT);
    u32 i = 0;
    for (; i < 120000; ++i) {
      if (!(lsi_read(x->HostInterruptStatus) & MPI_HIS_SYS2IOC_DB_STATUS)) break;
      PAL_API_StallExecution(500);
    }
    if (i == 120000) KickStart(x);
  } else {
    KickStart(x);
  }
  if (x->watchdog) PAL_API_TimerDeactivate(x->watchdog);
  if (x->i2c_reset_timer) PAL_API_TimerDeactivate(x->i2c_reset_timer);
  x->disabled = 1;
}

LsiAdapterExtension* adapter_ext(u8 adapter) { return adapter < PAL_MAX_ADAPTERS ? DevExtArray[adapter] : nullptr; }

}  // namespace

void WatchdogTimer(u32 argument) {
  LsiAdapterExtension* x = adapter_ext(static_cast<u8>(argument));
  if (!x || x->timers_stopped) return;
  if (x->recovery_state) {
    SynchronizeRestartRecovery(x);
    return;
  }
  if (x->disabled || x->ioc_not_initialised) {
    arm_watchdog(x, kSecond);
    return;
  }
  if (x->tm_type && x->tm_countdown && --x->tm_countdown == 0) {
    UART_Print("PAL Shim: WD Timer - TM timeout\n");
    x->last_error = LSI_ERR_TM_TIMEOUT;
    {
      LsiLock lock;
      x->recovery_state = 1;
      x->recovery_ticks = 0;
      KickStart(x);
      // Nothing the IOC held comes back after its reset.
      CompleteAllRequests(x);
    }
    SynchronizeRestartRecovery(x);
    return;
  }
  u32 state = IocState(x);
  if (state == MPI_IOC_STATE_OPERATIONAL) {
    arm_watchdog(x, kSecond);
    return;
  }
  MaskInterrupts(x);
  {
    LsiLock lock;
    x->recovery_state = 1;
    x->recovery_ticks = 0;
    if (state == MPI_IOC_STATE_FAULT) {
      KickStart(x);
    } else {
      // The IOC resets itself: its devices wait.
      FreezeMappedDevices(x, PAL_EVT_FREEZE);
      x->devices_frozen = 1;
    }
    // An IOC that is not operational answers none of the requests it
    // holds: they end now (to be retried once it is back) rather than wait
    // out the recovery, however long, and climb the timeout stages to a
    // reset the recovery cannot carry out.
    CompleteAllRequests(x);
  }
  SynchronizeRestartRecovery(x);
}

void SynchronizeRestartRecovery(LsiAdapterExtension* x) {
  {
    LsiLock lock;
    u8 was_busy = x->busy;
    x->busy = 1;
    bool again = true;
    while (again) {
      again = false;
      switch (x->recovery_state) {
        case 1: {
          u32 doorbell = lsi_read(x->Doorbell);
          if ((doorbell >> MPI_IOC_STATE_SHIFT) == MPI_IOC_STATE_READY) {
            x->recovery_state = 2;
            x->recovery_ticks = 0;
            again = true;
          } else if (doorbell != 0xFFFFFFFFu && ++x->recovery_ticks >= kReadyTicks) {
            UART_Print("PAL Shim: Recovery - F/W Ready timeout\n");
            x->last_error = LSI_ERR_RECOVERY_READY;
            KickStart(x);
            x->recovery_ticks = 0;
            // The IOC may stay away for good (held in reset): the
            // controller's own commands to its drives, and the tasks
            // waiting on them (a configuration save), end now, failed and
            // unsent, rather than wait without limit (the host's commands
            // wait on, under the host's own time-out). The recovery goes on.
            MarkDrivesUnreachable(x);
          } else if (x->devices_frozen && x->recovery_ticks % kRefreezeTicks == 0) {
            // An IOC slow to come back keeps its devices waiting: a freeze
            // runs out on its own after some seconds, and a device let go
            // meanwhile would only find no request frame, and nothing
            // would send its requests once the IOC is back.
            FreezeMappedDevices(x, PAL_EVT_FREEZE);
          }
          break;
        }
        case 2:
          MaskInterrupts(x);
          CompleteAllRequests(x);
          ReportTaskMgmtAfterReset(x);
          LsiMpiPartitionMemory(x);
          if (SendIOCInitMessage(x)) {
            fall_back(x, "PAL Shim: Recovery - Send IOCInit failed\n", LSI_ERR_RECOVERY_IOC_INIT);
          } else {
            x->recovery_state = 3;
            x->recovery_ticks = 0;
          }
          break;
        case 3:
          if (IocState(x) == MPI_IOC_STATE_OPERATIONAL) {
            x->ports_enabled = 0;
            x->recovery_state = 4;
            again = true;
          } else if (++x->recovery_ticks >= kOperationalTicks) {
            fall_back(x, "PAL Shim: Recovery - F/W Operational timeout\n", LSI_ERR_RECOVERY_OPERATIONAL);
          }
          break;
        case 4:
          FillReplyFreeQueue(x);
          ReadAndSetSASPages(x, 1);
          EnableDisableEvents(x, 1, 0);
          PostPortEnable(x);
          x->recovery_state = 5;
          x->recovery_ticks = 0;
          break;
        case 5:
          PollLSIshimDPC(x, 1);
          if (x->port_enable_pending) {
            if (++x->recovery_ticks >= x->long_polls / 200)
              fall_back(x, "PAL Shim: Recovery - Port Enable timeout\n", LSI_ERR_RECOVERY_PORT_ENABLE);
          } else if (x->port_enable_status) {
            fall_back(x, "PAL Shim: Recovery - PortEnable Reply failed\n", LSI_ERR_RECOVERY_PORT_ENABLE_REPLY);
          } else {
            ++x->ports_enabled;
            x->recovery_state = x->ports_enabled < x->ports ? 4 : 6;
            x->recovery_ticks = 0;
          }
          break;
        case 6:
          if (x->mapping_pass) {
            do {
              PollLSIshimDPC(x, 1);
              PAL_API_StallExecution(500);
            } while (x->dpc_handled && x->mapping_pass);
            if (x->mapping_pass && ++x->recovery_ticks >= kMapTicks) {
              UART_Print("PAL Shim: Recovery - Map Complete timeout\n");
              KickStart(x);
              x->recovery_state = 1;
              x->recovery_ticks = 0;
            }
          } else {
            x->recovery_state = 7;
            again = true;
          }
          break;
        case 7:
          // Before the map check, whose events send the drives commands.
          MarkDrivesReachable(x);
          x->recovery_state = 0;
          FinishRediscovery(x);
          InternalLSImpiHWInitialize(x);
          x->disabled = 0;
          if (x->devices_frozen) {
            FreezeMappedDevices(x, PAL_EVT_UNFREEZE);
            x->devices_frozen = 0;
          }
          break;
        default:
          x->recovery_state = 0;
          break;
      }
    }
    x->busy = was_busy;
    if (x->root) {
      if (x->recovery_state)
        x->root->flags |= PAL_ADAPTER_RECOVERING;
      else
        x->root->flags &= ~PAL_ADAPTER_RECOVERING;
    }
  }
  arm_watchdog(x, x->recovery_state ? kRecoveryPass : kSecond);
}

u32 LSI_shim_ShutdownAdapter(u8 adapter) {
  LsiAdapterExtension* x = adapter_ext(adapter);
  if (!x) return 0;
  if (x->regs) DoShutdownAdapter(x);
  // A disabled adapter (one that failed its bring-up) still has its timers:
  // they stop here too, so nothing of the adapter runs after its shutdown.
  x->timers_stopped = 1;
  if (x->watchdog) PAL_API_TimerDeactivate(x->watchdog);
  if (x->i2c_reset_timer) PAL_API_TimerDeactivate(x->i2c_reset_timer);
  FwDiagFreeBuffers(x);
  return 0;
}

u32 LSI_shim_DisableAdapter(u8 adapter, u32) {
  LsiAdapterExtension* x = adapter_ext(adapter);
  if (x && x->regs) DoShutdownAdapter(x);
  return 0;
}

u32 LSI_shim_EnableAdapter(u8 adapter, u32) {
  LsiAdapterExtension* x = adapter_ext(adapter);
  if (!x || !x->dma_base) return 1;
  auto* regs = static_cast<u8*>(PAL_API_GetMemBARVirtAddr(adapter, 0));
  if (regs && regs != x->regs) {
    x->regs = regs;
    ComputeRegAddresses(x);
  }
  x->interrupts_ignored = 0;
  x->busy = 1;
  x->enabling = 1;
  if ((x->capabilities & MPI_IOCFACTS_CAPABILITY_EVENT_REPLAY) && lsi_read(x->Doorbell))
    IssueReset(x, MPI_FUNCTION_IOC_MESSAGE_UNIT_RESET);
  else
    KickStart(x);
  // The waits are bounded as at bring-up.
  u32 pass = 0;
  while (IocState(x) != MPI_IOC_STATE_READY && pass++ < kReadyPasses)
    for (u32 i = 0; i < kReadyPassStalls; ++i) PAL_API_StallExecution(1000);
  u32 rc = 1;
  if (IocState(x) == MPI_IOC_STATE_READY) {
    LsiMpiPartitionMemory(x);
    if (!SendIOCInitMessage(x)) {
      FillReplyFreeQueue(x);
      ReadAndSetSASPages(x, 2);
      EnableDisableEvents(x, 1, 1);
      rc = 0;
      for (u32 p = 0; p < x->ports && !rc; ++p) {
        PostPortEnable(x);
        rc = PollUntilClear(x, &x->port_enable_pending, x->long_polls) || x->port_enable_status;
      }
      for (u32 i = 0; i < kMapPolls && x->mapping_pass; ++i) {
        PollLSIshimDPC(x, 2);
        PAL_API_StallExecution(500);
      }
    }
  }
  x->disabled = 0;
  x->timers_stopped = 0;
  x->enabling = 0;
  if (rc) {
    // Given up on: the recovery takes the IOC from here, as after a reset.
    x->recovery_state = 1;
    x->recovery_ticks = 0;
    x->busy = 0;
    arm_watchdog(x, kRecoveryPass);
    return rc;
  }
  MarkDrivesReachable(x);
  FinishRediscovery(x);
  InternalLSImpiHWInitialize(x);
  x->busy = 0;
  arm_watchdog(x, kSecond);
  return rc;
}
