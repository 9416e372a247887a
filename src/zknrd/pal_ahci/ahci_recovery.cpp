// Port error recovery of the AHCI adapter: NCQ errors through the NCQ
// error log (READ LOG EXT of page 10h in slot 0, then the other queued
// commands again), non-queued and ATAPI failures with their sense, the
// COMRESET, the two 500 ms timers that restart a stuck port, the target
// reset, and failing every request of a port.
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "pal/palapi.h"
#include "pal_ahci/ahcisat.h"
#include "pal_ahci/pal_ahci.h"
#include "raid/drive_queue.h"
#include "resource/physical_request.h"

namespace {

constexpr u32 kComResetHoldMicroseconds = 1000;  // AHCI: DET = 1 for at least 1 ms
constexpr u32 kLinkWaitMicroseconds = 999;
constexpr u32 kLinkWaits = 2;
constexpr u32 kRecoveryTimerMicroseconds = 500000;
constexpr u32 kStopWaitMicroseconds = 1000;
constexpr u32 kStopWaits = 500;  // AHCI: CR and FR drop within 500 ms
constexpr u32 kResetLun = 513;
constexpr u8 kLbaDevice = 0x40;
constexpr u8 kAtaErr = 0x01;
constexpr u8 kAtaDf = 0x20;
// A fatal error of the port that the device did not report (a link or bus
// error) names no command, and every command it stopped is issued again: a
// command that itself makes the link fail (one whose data list is shorter
// than the transfer its CDB names) would be issued for ever. A transient
// link error clears at the first issue again; a command issued again three
// times and stopped each time is the fault, and at the next fatal error
// fails for the firmware's error path, which counts its own retries.
constexpr u8 kMostFatalReissues = 3;

u32 det_of(u32 ssts) { return ssts & AHCI_SSTS_DET_MASK; }

bool established_and_idle(u32 ssts, u32 tfd, u32 cmd) {
  return det_of(ssts) == AHCI_SSTS_DET_ESTABLISHED && !(tfd & AHCI_TFD_BUSY) && !(cmd & AHCI_PxCMD_CR);
}

void wait_for_drop(PortInfo* p, u32 bits);

// Clears ST and waits for CR to drop: the engine may be started again (or
// the port reset) only once it has stopped.
void stop_engine(PortInfo* p) {
  ahci_write(p->PxCMD, ahci_read(p->PxCMD) & ~AHCI_PxCMD_ST);
  wait_for_drop(p, AHCI_PxCMD_CR);
}
bool engine_runs(PortInfo* p) { return ahci_read(p->PxCMD) & AHCI_PxCMD_ST; }

void clear_byte_flags(PortInfoState* st) {
  st->ReadLogDue = 0;
  st->CommandListTimerDue = 0;
  st->ComResetTimerDue = 0;
  st->NeedsComReset = 0;
}

u32 slots_in_use(const PortInfo* p) {
  u32 mask = 0;
  for (u32 slot = 0; slot < AHCI_SLOTS; ++slot)
    if (p->Slot[slot].InUse) mask |= 1u << slot;
  return mask;
}

// The log read is over: its record goes back and slot 0 has its header again.
void end_log_read(PortInfo* p) {
  PortInfoState* st = &p->State;
  if (st->NcqLogRecord) {
    p->CommandList[0] = st->SavedSlot0Header;
    ahci_push_record(st->NcqLogRecord);
  }
  st->NcqLogActive = 0;
  st->NcqLogRecord = nullptr;
  st->NcqLogTable = nullptr;
}

// No log can be read: the port's requests fail for a retry, and a COMRESET
// ends the device's NCQ error state, so that nothing waits for a read that
// never comes.
void give_up_log_read(AhciPalInfo* info, u32 port) {
  PortInfo* p = &info->Port[port];
  stop_engine(p);
  PAL_AHCI_FailAllRequests(info, port, AHCI_IOP_RETRY_AFTER_RESET);
  AhciComReset(info, port);
  StartCommandListProcessing(info, port);
}

bool is_stale(const CmdSlotInfo* s) {
  return !s->Request || !s->pCommand || adapter_frame_stale(s->Request, ahci_record_of(s->pCommand));
}

// Counts one more fatal error for each command of `slots` about to be
// issued again; returns those that have had as many as a command gets.
u32 worn_out(PortInfo* p, u32 slots) {
  u32 worn = 0;
  for (u32 slot = 0; slot < AHCI_SLOTS; ++slot)
    if ((slots >> slot & 1) && ++p->Slot[slot].FatalReissues > kMostFatalReissues) worn |= 1u << slot;
  return worn;
}

// Gives a slot's command back failed with `iop_error` and no sense; a stale
// slot's request (ended already) is not touched.
void fail_slot(PortInfo* p, u32 slot, u8 iop_error) {
  CmdSlotInfo* s = &p->Slot[slot];
  if (!is_stale(s)) {
    physical_request* r = s->Request;
    r->driver_status = AHCI_DRIVER_STATUS_FAILED;
    r->iop_error = iop_error;
    r->iop_scsi_status = 0;
  }
  ahci_release_and_complete(p, slot);
}

// Fails the commands of `slots` for a retry by the firmware, without sense.
void fail_worn_out(PortInfo* p, u32 slots) {
  for (u32 slot = 0; slot < AHCI_SLOTS; ++slot) {
    CmdSlotInfo* s = &p->Slot[slot];
    // A slot already given back (and perhaps taken by a new command since)
    // is left alone.
    if (!(slots >> slot & 1) || !s->InUse || s->FatalReissues <= kMostFatalReissues) continue;
    ZkDebugPrint(0, "%s:  Port command slot %u failed after %u fatal errors; not issued again.\n", AHCI_MODULE_NAME,
                 slot, static_cast<u32>(kMostFatalReissues) + 1);
    s->InUse = 0;
    p->State.ulAhciPortFlags &= ~static_cast<u32>(s->PortFlagBits);
    fail_slot(p, slot, AHCI_IOP_RETRY_AFTER_RESET);
  }
}

}  // namespace

namespace {

void wait_for_drop(PortInfo* p, u32 bits) {
  for (u32 i = 0; i < kStopWaits && (ahci_read(p->PxCMD) & bits); ++i) OS_StallExecution(kStopWaitMicroseconds);
}

}  // namespace

void ahci_stop_port(PortInfo* p) {
  u32 cmd = ahci_read(p->PxCMD);
  if (cmd & (AHCI_PxCMD_ST | AHCI_PxCMD_FRE)) ahci_write(p->PxCMD, cmd & ~(AHCI_PxCMD_ST | AHCI_PxCMD_FRE));
  wait_for_drop(p, AHCI_PxCMD_CR | AHCI_PxCMD_FR);
}

void AhciComReset(AhciPalInfo* info, u32 port) {
  PortInfo* p = &info->Port[port];
  // A presence change the port interrupt has not looked at yet (a drive
  // pulled or put in while this recovery held the lock) outlives the reset;
  // the link changes the reset itself makes are cleared with the rest.
  u32 unseen = ahci_read(p->PxSERR) & AHCI_SERR_PRESENCE;
  u32 sctl = ahci_read(p->PxSCTL) & ~AHCI_SCTL_DET_MASK;
  ahci_write(p->PxSCTL, sctl | AHCI_SCTL_DET_COMRESET);
  OS_StallExecution(kComResetHoldMicroseconds);
  ahci_write(p->PxSCTL, sctl);
  for (u32 i = 0; i < kLinkWaits && !(ahci_read(p->PxSSTS) & AHCI_SSTS_DET_PRESENT); ++i)
    OS_StallExecution(kLinkWaitMicroseconds);
  ahci_write(p->PxSERR, AHCI_ALL_ONES & ~unseen);
}

void PAL_AHCI_FailAllRequests(AhciPalInfo* info, u32 port, u8 iop_error) {
  OS_global_lock_guard g;
  ZkDebugPrint(0, "%s:  PAL_AHCI_FailAllRequests...\n", AHCI_MODULE_NAME);
  PortInfo* p = &info->Port[port];
  end_log_read(p);
  // Only what is in use now fails: a request sent again from a completion
  // below takes a slot that this call must leave alone.
  u32 mask = slots_in_use(p);
  vmk_Memset(&p->State, 0, sizeof p->State);
  for (u32 slot = 0; slot < AHCI_SLOTS; ++slot) {
    if (mask >> slot & 1) fail_slot(p, slot, iop_error);
  }
}

// ---------------------------------------------------------------------------
// NCQ errors

void QueuedErrorRecovery(AhciPalInfo* info, u32 port) {
  PortInfo* p = &info->Port[port];
  PortInfoState* st = &p->State;
  st->FatalStatus = 0;
  st->ulAhciPortFlags |= AHCI_PORT_FLAG_NCQ_ERR_RECOVERY;
  // Every queued command the device aborted is issued again after the log,
  // unless it has been stopped too often.
  const u32 again = (ahci_read(p->PxSACT) | ahci_read(p->PxCI)) & slots_in_use(p);
  const u32 worn = worn_out(p, again);
  st->PendingMask |= again & ~worn;
  st->ulAhciPortFlags &= ~static_cast<u32>(AHCI_PORT_FLAG_ALONE);
  st->NcqOutstanding = 0;
  stop_engine(p);
  StartCommandListProcessing(info, port);
  if (engine_runs(p))
    NCQ_ErrSubmitReadLog(info, port);
  else if (st->CommandListTimerDue)
    st->ReadLogDue = 1;
  fail_worn_out(p, worn);
}

void NCQ_ErrSubmitReadLog(AhciPalInfo* info, u32 port) {
  PortInfo* p = &info->Port[port];
  PortInfoState* st = &p->State;
  void* record = ahci_pop_record();
  if (!record) {
    ahci_debug_assert("ulPxCI", __func__, __LINE__);
    give_up_log_read(info, port);
    return;
  }
  vmk_Memset(record, 0, AHCI_COMMAND_RECORD_SIZE);
  AHCI_COMMAND_TABLE* table = ahci_table_of(record);
  u64 table_phys = OS_GetPhysicalAddress(table);
  u64 data_phys = OS_GetPhysicalAddress(table->Data);
  if (!table_phys || (table_phys & (AHCI_TABLE_ALIGN - 1))) {
    ahci_push_record(record);
    ahci_debug_assert("ulPxCI", __func__, __LINE__);
    give_up_log_read(info, port);
    return;
  }
  AHCI_H2D_FIS* fis = ahci_cfis(table);
  fis->Type = AHCI_FIS_REG_H2D;
  fis->Flags = AHCI_FIS_COMMAND;
  fis->Command = 0x2F;  // READ LOG EXT
  fis->LBALow = AHCI_LOG_NCQ_ERROR;
  fis->Count = 1;
  fis->Device = kLbaDevice;
  table->PRDT[0].DBA = static_cast<u32>(data_phys);
  table->PRDT[0].DBAU = static_cast<u32>(data_phys >> 32);
  table->PRDT[0].DBC = AHCI_DATA_BUFFER_BYTES - 1;

  st->ulAhciPortFlags |= AHCI_PORT_FLAG_READ_LOG;
  st->NcqLogActive = 1;
  st->NcqLogRecord = record;
  st->NcqLogTable = table;
  // The read borrows slot 0's header whatever the slot held; the header
  // comes back when the read ends.
  st->SavedSlot0Header = p->CommandList[0];
  AHCI_COMMAND_HEADER h{};
  h.DW0 = AHCI_CFL_H2D | 1u << AHCI_HEADER_PRDTL_SHIFT;
  h.CTBA = static_cast<u32>(table_phys);
  h.CTBAU = static_cast<u32>(table_phys >> 32);
  p->CommandList[0] = h;
  ahci_write(p->PxCI, 1);
}

void NCQ_ErrCompleteReadLog(AhciPalInfo* info, u32 port, AHCI_COMMAND_TABLE* table) {
  PortInfo* p = &info->Port[port];
  PortInfoState* st = &p->State;
  AHCI_NCQ_ERROR_LOG log;
  vmk_Memcpy(&log, table->Data, sizeof log);
  end_log_read(p);
  st->ulAhciPortFlags &= ~static_cast<u32>(AHCI_PORT_FLAG_NCQ_ERR_RECOVERY | AHCI_PORT_FLAG_READ_LOG);
  // Only a log that holds an error names a failed command: a device that
  // was not in its NCQ error state (the port stopped for a link or bus
  // error) has failed none, and every command is issued again.
  if (!(log.TagByte & AHCI_NCQ_LOG_NQ) && (log.Status & (kAtaErr | kAtaDf))) {
    u32 tag = log.TagByte & AHCI_NCQ_LOG_TAG_MASK;
    CmdSlotInfo* s = &p->Slot[tag];
    if (s->InUse) {
      s->InUse = 0;
      st->PendingMask &= ~(1u << tag);
      if (!is_stale(s)) PAL_AHCI_SatHandleError(info, port, log.Status, log.Error, s->Request, nullptr, &log);
      ahci_release_and_complete(p, tag);
    }
  }
  SubmitPendingRequests(info, port);
}

// ---------------------------------------------------------------------------
// Non-queued and ATAPI errors

namespace {

// The failed command of a non-queued error: its REQUEST SENSE goes out in
// its slot, or it completes.
void end_failed_slot(AhciPalInfo* info, u32 port, u32 slot, bool want_sense, u8 status, u8 error) {
  PortInfo* p = &info->Port[port];
  PortInfoState* st = &p->State;
  CmdSlotInfo* s = &p->Slot[slot];
  if (want_sense) {
    if (engine_runs(p) && SubmitATAPISense(info, port, slot, s->Request, s->pCommand)) {
      s->InUse = 1;
      ahci_write(p->PxCI, 1u << slot);
      return;
    }
    // The port cannot run the REQUEST SENSE now: the failure is reported
    // with what the task file says.
    st->ulAhciPortFlags &= ~static_cast<u32>(AHCI_PORT_FLAG_ATAPI_SENSE);
    PAL_AHCI_SatHandleError(info, port, status, error, s->Request, nullptr, nullptr);
  }
  ahci_release_and_complete(p, slot);
}

}  // namespace

void NonQueuedErrorRecovery(AhciPalInfo* info, u32 port) {
  PortInfo* p = &info->Port[port];
  PortInfoState* st = &p->State;
  u32 slot = ahci_current_slot(p);
  // Stopping the engine clears PxCI and PxSACT: read them first, or the
  // other commands the port held would be lost.
  u32 issued = (ahci_read(p->PxCI) | ahci_read(p->PxSACT)) & slots_in_use(p) & ~(1u << slot);
  const u32 worn = worn_out(p, issued);
  issued &= ~worn;
  u32 tfd = ahci_read(p->PxTFD);
  u8 status = static_cast<u8>(tfd);
  u8 error = static_cast<u8>(tfd >> 8);
  const auto* fis = reinterpret_cast<const AHCI_D2H_FIS*>(p->ReceivedFis + AHCI_RFIS_D2H);
  CmdSlotInfo* s = &p->Slot[slot];
  bool failed = s->InUse;
  bool want_sense = false;
  // A link or host-bus error stopped the command, not the device: it did
  // not complete (whatever the task file says) and is failed for a retry,
  // without sense.
  bool not_the_device = st->FatalStatus && !(st->FatalStatus & AHCI_PxIS_TFES);
  st->FatalStatus = 0;
  if (failed && not_the_device) {
    s->InUse = 0;
    st->ulAhciPortFlags &= ~static_cast<u32>(s->PortFlagBits | AHCI_PORT_FLAG_ATAPI_SENSE);
    if (!is_stale(s)) {
      physical_request* r = s->Request;
      r->driver_status = AHCI_DRIVER_STATUS_FAILED;
      r->iop_error = AHCI_IOP_RETRY_AFTER_RESET;
      r->iop_scsi_status = 0;
    }
  } else if (failed) {
    s->InUse = 0;
    // The holds the command set end with it (a failed log sense would
    // otherwise keep the port from issuing anything again).
    st->ulAhciPortFlags &= ~static_cast<u32>(s->PortFlagBits);
    bool stale = is_stale(s);
    if (!(p->PortFlags & AHCI_PORT_ATAPI)) {
      if (fis->LBAMid == AHCI_ATAPI_LBA_MID && fis->LBAHigh == AHCI_ATAPI_LBA_HIGH) p->PortFlags |= AHCI_PORT_ATAPI;
      if (!stale) PAL_AHCI_SatHandleError(info, port, status, error, s->Request, fis, nullptr);
    } else if (st->ulAhciPortFlags & AHCI_PORT_FLAG_ATAPI_SENSE) {
      if (!stale) PAL_AHCI_SatHandleError(info, port, status, error, s->Request, nullptr, nullptr);
      st->ulAhciPortFlags &= ~static_cast<u32>(AHCI_PORT_FLAG_ATAPI_SENSE);
    } else if (!stale) {
      st->ulAhciPortFlags |= AHCI_PORT_FLAG_ATAPI_SENSE;
      want_sense = true;
    }
  }
  stop_engine(p);
  st->ulAhciPortFlags &= ~static_cast<u32>(AHCI_PORT_FLAG_ALONE);
  st->NcqOutstanding = 0;
  st->PendingMask |= issued;
  StartCommandListProcessing(info, port);
  if (failed) end_failed_slot(info, port, slot, want_sense, status, error);
  fail_worn_out(p, worn);
}

// ---------------------------------------------------------------------------
// Timers

void CommandListTimerRoutine(u32 adapter) {
  OS_global_lock_guard g;
  AhciPalInfo* info = ahci_info(adapter);
  if (!info || info->TimersOff || !info->RegisterBase) return;
  bool comreset_wait = false;
  for (u32 port = 0; port < AHCI_MAX_PORTS; ++port) {
    PortInfo* p = &info->Port[port];
    PortInfoState* st = &p->State;
    if (!(p->PortFlags & AHCI_PORT_IMPLEMENTED) || !st->CommandListTimerDue) continue;
    u32 cmd = ahci_read(p->PxCMD);
    if (!(cmd & (AHCI_PxCMD_ST | AHCI_PxCMD_FRE))) ahci_write(p->PxCMD, cmd | AHCI_PxCMD_FRE);
    u32 ssts = ahci_read(p->PxSSTS);
    u32 tfd = ahci_read(p->PxTFD);
    cmd = ahci_read(p->PxCMD);
    u32 det = det_of(ssts);
    bool healthy = det == AHCI_SSTS_DET_ESTABLISHED &&
                   ((cmd & AHCI_PxCMD_ST) || (!(tfd & AHCI_TFD_BUSY) && !(cmd & AHCI_PxCMD_CR) && !st->NeedsComReset));
    if (healthy) {
      if (!(cmd & AHCI_PxCMD_ST)) ahci_write(p->PxCMD, cmd | AHCI_PxCMD_ST);
      SubmitPendingRequests(info, port);
    } else {
      cmd = ahci_read(p->PxCMD);
      if (cmd & AHCI_PxCMD_FRE) ahci_write(p->PxCMD, cmd & ~AHCI_PxCMD_FRE);
      AhciComReset(info, port);
      cmd = ahci_read(p->PxCMD);
      if (!(cmd & (AHCI_PxCMD_ST | AHCI_PxCMD_FRE))) ahci_write(p->PxCMD, cmd | AHCI_PxCMD_FRE);
      tfd = ahci_read(p->PxTFD);
      cmd = ahci_read(p->PxCMD);
      if (det == AHCI_SSTS_DET_ESTABLISHED && !(tfd & AHCI_TFD_BUSY) && !(cmd & AHCI_PxCMD_CR)) {
        ZkDebugPrint(0, "%s   COM Reset has immediately cleared the problem.\n", AHCI_MODULE_NAME);
        ahci_write(p->PxCMD, cmd | AHCI_PxCMD_ST);
        PAL_AHCI_FailAllRequests(info, port, AHCI_IOP_RETRY_AFTER_RESET);
      } else {
        st->ComResetTimerDue = 1;
        ZkDebugPrint(0, "%s   First COM Reset did not immediately clear problem.  Waiting 500msec...\n",
                     AHCI_MODULE_NAME);
        comreset_wait = true;
      }
    }
    if (!st->ComResetTimerDue) {
      if (st->ReadLogDue) NCQ_ErrSubmitReadLog(info, port);
      clear_byte_flags(st);
    }
  }
  if (comreset_wait) PAL_API_RequestTimerCall(ComResetTimer, kRecoveryTimerMicroseconds);
}

void ComResetTimerRoutine(u32 adapter) {
  OS_global_lock_guard g;
  ZkDebugPrint(4, "%s   Enter function: ComResetTimer()\n", AHCI_MODULE_NAME);
  AhciPalInfo* info = ahci_info(adapter);
  if (!info || info->TimersOff || !info->RegisterBase) return;
  for (u32 port = 0; port < AHCI_MAX_PORTS; ++port) {
    PortInfo* p = &info->Port[port];
    PortInfoState* st = &p->State;
    if (!(p->PortFlags & AHCI_PORT_IMPLEMENTED) || !st->ComResetTimerDue) continue;
    u32 cmd = ahci_read(p->PxCMD);
    if (!(cmd & (AHCI_PxCMD_FRE | AHCI_PxCMD_CR))) ahci_write(p->PxCMD, cmd | AHCI_PxCMD_FRE);
    u32 ssts = ahci_read(p->PxSSTS);
    u32 tfd = ahci_read(p->PxTFD);
    cmd = ahci_read(p->PxCMD);
    if (established_and_idle(ssts, tfd, cmd)) {
      ahci_write(p->PxCMD, cmd | AHCI_PxCMD_ST);
      PAL_AHCI_FailAllRequests(info, port, AHCI_IOP_RETRY_AFTER_RESET);
    } else {
      ZkDebugPrint(0, "%s   !! Port COM Reset did not clear problem.  Failing all requests with selection timeout\n",
                   AHCI_MODULE_NAME);
      ZkDebugPrint(0, "%s       TFD: %x,  SSTS: %x,  CMD: %x\n", AHCI_MODULE_NAME, tfd, ssts, cmd);
      PAL_AHCI_FailAllRequests(info, port, AHCI_IOP_SELECTION_TIMEOUT);
    }
    if (st->ReadLogDue) NCQ_ErrSubmitReadLog(info, port);
    clear_byte_flags(st);
  }
}

// ---------------------------------------------------------------------------
// Target reset

u32 PAL_AHCI_ResetTarget(u8 adapter, u64 handle) {
  OS_global_lock_guard g;
  AhciPalInfo* info = ahci_info(adapter);
  u32 port = PAL_API_DevHandleToIndex(handle, adapter);
  if (info && port < AHCI_MAX_PORTS && (info->Port[port].PortFlags & AHCI_PORT_IMPLEMENTED)) {
    PortInfo* p = &info->Port[port];
    PortInfoState* st = &p->State;
    ahci_read(p->PxCMD);
    u32 ssts = ahci_read(p->PxSSTS);
    // A device left in its NCQ error state takes nothing but the log: the
    // log is read again after the reset whether or not its read was out.
    bool recovering = st->ulAhciPortFlags & AHCI_PORT_FLAG_NCQ_ERR_RECOVERY;
    stop_engine(p);
    // The device is reset too: a drive left with the port's commands would
    // move data for them after their requests have failed (into buffers
    // given to other requests since). A device the COMRESET does not bring
    // back at once is left to the command-list timer.
    if (det_of(ssts) != 0) {
      AhciComReset(info, port);
      recovering = false;  // the reset ended the device's NCQ error state
    }
    PAL_AHCI_FailAllRequests(info, port,
                             det_of(ssts) < AHCI_SSTS_DET_ESTABLISHED ? AHCI_IOP_SELECTION_TIMEOUT
                                                                      : AHCI_IOP_TARGET_RESET);
    StartCommandListProcessing(info, port);
    if (recovering) {
      st->ulAhciPortFlags |= AHCI_PORT_FLAG_NCQ_ERR_RECOVERY;
      if (engine_runs(p))
        NCQ_ErrSubmitReadLog(info, port);
      else if (st->CommandListTimerDue)
        st->ReadLogDue = 1;
    }
  }
  PAL_API_SetDeviceState(adapter, handle, kResetLun, PAL_DSC_RESET_DONE);
  return 0;
}
