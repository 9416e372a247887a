// The error-handler entries. The firmware cannot abort a single queued
// command: an abort waits for the command to finish on its own and, if it
// does not, resets the device's LUN with a CISS reset message and waits
// for the controller to become ready again. A device reset does nothing and
// succeeds; a bus reset sends a reset message and waits for readiness.
//
// Every message and readiness probe they send is waited for a bounded time:
// a controller that never answers makes the entry fail rather than hold the
// error handler for good. What the firmware returns after that is freed as
// it comes back.
#include "core/wire.h"
#include "kernel/printk.h"
#include "kernel/sched.h"
#include "linux/zknrd_debug.h"
#include "zk_nrd/zknrd_scan.h"

namespace {

constexpr u8 kControllerAddress[8] = {};
constexpr u8 kResetLun = 1;  // message codes of populate_cmd
constexpr u8 kResetBus = 2;
constexpr int kAbortDelaySeconds = 30;
constexpr int kAbortedWaitSeconds = 3;
constexpr int kReadyAttempts = 20;
constexpr int kBusResetFailed = -1;
// How long an entry waits for its reset message and for each readiness
// probe, in firmware time. A logical-unit reset waits in the firmware for
// the unit's other commands, which the host has given a time-out as long.
constexpr unsigned kResetMessageMs = 30000;
constexpr unsigned kReadyProbeMs = 10000;

// True while the command holds a block of the adapter's command pool.
bool in_flight(ctlr_info* h, struct scsi_cmnd* cmd) {
  bool found = false;
  unsigned long flags;
  spin_lock_irqsave(&h->lock, flags);
  for (s32 i = 0; h->cmd_pool && h->cmd_pool_bits && i < h->nr_cmds && !found; ++i)
    found = test_bit(static_cast<unsigned long>(i), h->cmd_pool_bits) && h->cmd_pool[i].scsi_cmd == cmd;
  spin_unlock_irqrestore(&h->lock, flags);
  return found;
}

// Sleeps 1, 2, 4, 8, 16, 32, 32, ... seconds, each time asking the
// controller whether it is ready; true at the first ready answer.
bool wait_for_recovery(ctlr_info* h) {
  unsigned delay = 1;
  for (int attempt = 0; attempt < kReadyAttempts; ++attempt) {
    msleep(delay * 1000);
    if (delay <= 29) delay *= 2;
    if (zknrd_internal_command_bounded(h, OP_TEST_UNIT_READY, kControllerAddress, CISS_TYPE_COMMAND,
                                       kReadyProbeMs) == 0) {
      printk("zknrd: Device has been successfully reset.\n");
      return true;
    }
  }
  printk("zknrd: Device failed to become ready.\n");
  return false;
}

ctlr_info* hba_of(struct Scsi_Host* shost) { return reinterpret_cast<ctlr_info*>(shost->hostdata[0]); }

}  // namespace

int zknrd_eh_abort_handler(struct scsi_cmnd* cmd) {
  const char* fn = __func__;
  if (!cmd) {
    ZkDebugPrint(0, "%s: Scsi command pointer is null.\n", fn);
    return FAILED;
  }
  struct scsi_device* sdev = cmd->device;
  if (!sdev) {
    ZkDebugPrint(0, "%s: Scsidev pointer is null.\n", fn);
    return FAILED;
  }
  struct Scsi_Host* shost = sdev->host;
  if (!shost) {
    ZkDebugPrint(0, "%s: shost pointer is null.\n", fn);
    return FAILED;
  }
  ctlr_info* h = hba_of(shost);
  if (!h) {
    ZkDebugPrint(0, "%s: Controller pointer is null.\n", fn);
    return FAILED;
  }
  // The device's entry, read afresh: a rebuild may have moved it.
  zknrd_scsi_dev d;
  if (!sdev->hostdata || zknrd_device_entry_copy(h, sdev, &d) != 0) {
    ZkDebugPrint(0, "%s: Device pointer is null.\n", fn);
    return FAILED;
  }
  if (!cmd->host_scribble) return FAILED;
  int c = static_cast<int>(h->ctlr);

  ZkDebugPrint(0, "%s: Abort request on C%d:B%d:T%d:L%d\n", fn, c, d.bus, d.target, d.lun);
  if (!in_flight(h, cmd)) {
    ZkDebugPrint(0, "%s: Abort request on C%d:B%d:T%d:L%d FAILED. (Abort not needed,Command already returned)\n", fn,
                 c, d.bus, d.target, d.lun);
    return FAILED;
  }

  ZkDebugPrint(0, "%s: Abort via reset on C%d:B%d:T%d:L%d. Delaying request up to %d seconds.\n", fn, c, d.bus,
               d.target, d.lun, kAbortDelaySeconds);
  for (int i = 0; i < kAbortDelaySeconds; ++i) {
    msleep(1000);
    if (!in_flight(h, cmd)) {
      ZkDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. Command completed before abort was sent.\n", fn, c, d.bus,
                   d.target, d.lun);
      return FAILED;
    }
  }

  ZkDebugPrint(0,
               "%s: Abort on C%d:B%d:T%d:L%d. Command has not completed after delay of %d seconds. Sending Reset.\n",
               fn, c, d.bus, d.target, d.lun, kAbortDelaySeconds);
  if (zknrd_internal_command_bounded(h, kResetLun, d.scsi3addr, CISS_TYPE_MESSAGE, kResetMessageMs) != 0) {
    ZkDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. Request FAILED.\n", fn, c, d.bus, d.target, d.lun);
    return FAILED;
  }

  ZkDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. Wait for device to recover.\n", fn, c, d.bus, d.target, d.lun);
  if (!wait_for_recovery(h)) {
    ZkDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. FAILED. Device not ready.\n", fn, c, d.bus, d.target, d.lun);
    return FAILED;
  }

  if (in_flight(h, cmd)) {
    ZkDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. WAITING for aborted command to complete.\n", fn, c, d.bus,
                 d.target, d.lun);
    bool gone = false;
    for (int k = 1; k <= kAbortedWaitSeconds && !gone; ++k) {
      msleep(1000);
      if (!in_flight(h, cmd)) {
        ZkDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. Aborted command completed after %d seconds.\n", fn, c, d.bus,
                     d.target, d.lun, k);
        gone = true;
      }
    }
    if (!gone) {
      ZkDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. FAILED. Aborted command has not completed after %d seconds.\n",
                   fn, c, d.bus, d.target, d.lun, kAbortedWaitSeconds);
      return FAILED;
    }
  }
  ZkDebugPrint(0, "%s: Abort on C%d:B%d:T%d:L%d. ABORT COMPLETE.\n", fn, c, d.bus, d.target, d.lun);
  return SUCCESS;
}

int zknrd_eh_device_reset_handler(struct scsi_cmnd*) { return SUCCESS; }

int zknrd_eh_bus_reset_handler(struct scsi_cmnd* cmd) {
  struct scsi_device* sdev = cmd ? cmd->device : nullptr;
  ctlr_info* h = sdev && sdev->host ? hba_of(sdev->host) : nullptr;
  zknrd_scsi_dev d;
  if (!h || !sdev->hostdata || zknrd_device_entry_copy(h, sdev, &d) != 0) return kBusResetFailed;
  int sent = zknrd_internal_command_bounded(h, kResetBus, d.scsi3addr, CISS_TYPE_MESSAGE, kResetMessageMs);
  if (!wait_for_recovery(h)) return kBusResetFailed;
  return sent == 0 ? SUCCESS : kBusResetFailed;
}
