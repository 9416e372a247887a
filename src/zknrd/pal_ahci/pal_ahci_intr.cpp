// The port interrupt: errors (handed to the port error recovery),
// completed commands back through PAL_HISR, and presence changes (hot
// removal and hot add reported to the layer's events). Global lock held
// (the host driver's interrupt entry holds it around PAL_LISR).
#include "linux/zknrd_debug.h"
#include "pal/palapi.h"
#include "pal_ahci/ahcisat.h"
#include "pal_ahci/pal_ahci.h"
#include "raid/drive_queue.h"
#include "resource/physical_request.h"

namespace {

constexpr u32 kStatusHandled = AHCI_PxIS_ERRORS | AHCI_PxIS_COMPLETIONS | AHCI_PxIS_PRESENCE;
constexpr u32 kAllLuns = 65535;
// The device-state code that ends the task management of a device that left.
constexpr u32 kDeviceGoneCode = 8;

void report_link_rate(AhciPalInfo* info, u32 port) {
  PALPhyStatus status{static_cast<u8>(port), ahci_link_rate(&info->Port[port])};
  PAL_API_UpdateAdapterPhyStatus(ahci_adapter(info), &status);
}

// Completes every slot in use whose command the HBA has finished: an NCQ
// slot whose PxSACT bit is clear, a non-NCQ slot whose PxCI bit is clear.
// The slots are chosen before any completion: a request sent again from
// the completion may take a slot that the values read no longer describe.
void complete_finished(AhciPalInfo* info, u32 port, u32 ci, u32 sact) {
  PortInfo* p = &info->Port[port];
  PortInfoState* st = &p->State;
  u32 done = 0;
  for (u32 slot = 0; slot < AHCI_SLOTS; ++slot) {
    const CmdSlotInfo& s = p->Slot[slot];
    u32 bit = 1u << slot;
    if (!s.InUse || (st->PendingMask & bit)) continue;
    if (!((s.Queued ? sact : ci) & bit)) done |= bit;
  }
  for (u32 slot = 0; slot < AHCI_SLOTS; ++slot) {
    if (!(done >> slot & 1)) continue;
    CmdSlotInfo* s = &p->Slot[slot];
    if (!s->InUse) continue;
    s->InUse = 0;
    if (s->Queued && st->NcqOutstanding) --st->NcqOutstanding;
    PAL_AHCI_CompleteRequest(info, port, slot);
  }
}

void handle_errors(AhciPalInfo* info, u32 port, u32 is, bool* sampled, u32* ci, u32* sact) {
  PortInfo* p = &info->Port[port];
  PortInfoState* st = &p->State;
  if (is & AHCI_PxIS_FATAL) {
    ZkDebugPrint(0, "%s: Fatal Error Interrupt Occured Port %d.  Interrupt status: %x.\n", AHCI_MODULE_NAME,
                 static_cast<int>(port), is);
    ahci_write(p->PxIS, AHCI_PxIS_CLEAR_ERRORS_AND_COMPLETIONS);
    if (st->ulAhciPortFlags & AHCI_PORT_FLAG_READ_LOG) {
      ZkDebugPrint(0, "%s:  Read Log EXT failed during NCQ error recover.\n", AHCI_MODULE_NAME);
      PAL_AHCI_FailAllRequests(info, port, AHCI_IOP_SELECTION_TIMEOUT);
      return;
    }
    // What the device finished before the error is done, not to be issued
    // again.
    complete_finished(info, port, ahci_read(p->PxCI), ahci_read(p->PxSACT));
    st->FatalStatus = is;
    const CmdSlotInfo& current = p->Slot[ahci_current_slot(p)];
    if (st->NcqOutstanding && !(current.InUse && !current.Queued))
      QueuedErrorRecovery(info, port);
    else
      NonQueuedErrorRecovery(info, port);
    return;
  }
  ZkDebugPrint(0, "%s: Non-Fatal Error Interrupt Occured Port %d.  Interrupt status: %x.\n", AHCI_MODULE_NAME,
               static_cast<int>(port), is);
  if (!(is & AHCI_PxIS_OFS)) {
    ahci_write(p->PxIS, AHCI_PxIS_ERRORS);
    return;
  }
  // Stopping the engine clears PxCI and PxSACT: what they showed is kept
  // for the completions below, so that commands still under way are not
  // taken for finished. They end with the COMRESET the timer makes.
  *ci = ahci_read(p->PxCI);
  *sact = ahci_read(p->PxSACT);
  *sampled = true;
  ahci_write(p->PxIS, AHCI_PxIS_CLEAR_ERRORS_AND_COMPLETIONS);
  st->CommandListTimerDue = 1;
  st->NeedsComReset = 1;
  ahci_write(p->PxCMD, ahci_read(p->PxCMD) & ~AHCI_PxCMD_ST);
  ahci_arm_command_list_timer(info, port);
}

void handle_completions(AhciPalInfo* info, u32 port, bool sampled, u32 ci, u32 sact) {
  PortInfo* p = &info->Port[port];
  PortInfoState* st = &p->State;
  ahci_write(p->PxIS, AHCI_PxIS_COMPLETIONS);
  if (!sampled) {
    ci = ahci_read(p->PxCI);
    sact = ahci_read(p->PxSACT);
  }
  if (st->ulAhciPortFlags & AHCI_PORT_FLAG_READ_LOG) {
    // The log read borrows slot 0; it is over once its PxCI bit is clear.
    if (!(ci & 1)) NCQ_ErrCompleteReadLog(info, port, st->NcqLogTable);
    return;
  }
  complete_finished(info, port, ci, sact);
  if (st->NcqOutstanding == 0) st->ulAhciPortFlags &= ~static_cast<u32>(AHCI_PORT_FLAG_ALONE);
  if ((st->ulAhciPortFlags & AHCI_PORT_FLAGS_HOLD) || !st->PendingMask) return;
  if (ahci_read(p->PxCMD) & AHCI_PxCMD_ST)
    SubmitPendingRequests(info, port);
  else
    StartCommandListProcessing(info, port);
}

void handle_presence(AhciPalInfo* info, u32 port, u32 is) {
  PortInfo* p = &info->Port[port];
  ahci_write(p->PxIS, AHCI_PxIS_PRESENCE);
  if (is & AHCI_PxIS_PRCS) {
    report_link_rate(info, port);
    if (!(ahci_read(p->PxSSTS) & AHCI_SSTS_DET_PRESENT) && (p->PortFlags & AHCI_PORT_PRESENT)) {
      ZkDebugPrint(0, "Device hot removed in port %d\n", static_cast<int>(port));
      HotRemoveDevice(info, port);
      PAL_AHCI_FailAllRequests(info, port, AHCI_IOP_DEVICE_REMOVED);
      p->PortFlags &= static_cast<u8>(~AHCI_PORT_PRESENT);
      ahci_write(p->PxCMD, ahci_read(p->PxCMD) & ~AHCI_PxCMD_ST);
    }
    ahci_write(p->PxSERR, AHCI_SERR_DIAG_N);
  }
  if (is & AHCI_PxIS_PCS) {
    if ((ahci_read(p->PxSSTS) & AHCI_SSTS_DET_PRESENT) && !(p->PortFlags & AHCI_PORT_PRESENT)) {
      u32 cmd = ahci_read(p->PxCMD);
      if (cmd & AHCI_PxCMD_RUNNING) ahci_write(p->PxCMD, cmd & ~(AHCI_PxCMD_ST | AHCI_PxCMD_FRE));
      bool any_in_use = false;
      for (u32 s = 0; s < AHCI_SLOTS; ++s) any_in_use = any_in_use || p->Slot[s].InUse;
      if (any_in_use) PAL_AHCI_FailAllRequests(info, port, AHCI_IOP_DEVICE_REMOVED);
      ahci_clear_port_state(p);
      StartCommandListProcessing(info, port);
      ZkDebugPrint(0, "Device hot added in port %d\n", static_cast<int>(port));
      HotAddDevice(info, port);
    }
    ahci_write(p->PxSERR, AHCI_SERR_DIAG_X);
  }
}

}  // namespace

u32 PAL_AHCI_HwInterrupt(PALRootRecord* root, u64) {
  auto* info = static_cast<AhciPalInfo*>(root->adapter_ext);
  if (!info || !info->RegisterBase) return 0;
  u32 is = ahci_read(info->IS);
  if (!is) return 0;
  for (u32 port = 0; port < AHCI_MAX_PORTS; ++port) {
    if (!(is >> port & 1)) continue;
    if (info->Port[port].PortFlags & AHCI_PORT_IMPLEMENTED) AhciPalPortCompleteCommand(info, port);
    ahci_write(info->IS, 1u << port);
  }
  return 1;
}

void AhciPalPortCompleteCommand(AhciPalInfo* info, u32 port) {
  PortInfo* p = &info->Port[port];
  u32 is = ahci_read(p->PxIS);
  bool sampled = false;
  u32 ci = 0, sact = 0;
  if (is & AHCI_PxIS_ERRORS) handle_errors(info, port, is, &sampled, &ci, &sact);
  if (is & AHCI_PxIS_COMPLETIONS) handle_completions(info, port, sampled, ci, sact);
  if (is & AHCI_PxIS_PRESENCE) handle_presence(info, port, is);
  if (is & ~kStatusHandled) ahci_debug_assert("!ulIS", __func__, __LINE__);
}

void ahci_release_and_complete(PortInfo* p, u32 slot) {
  CmdSlotInfo* s = &p->Slot[slot];
  physical_request* r = s->Request;
  void* record = s->pCommand ? ahci_record_of(s->pCommand) : nullptr;
  s->InUse = 0;
  s->Request = nullptr;
  s->pCommand = nullptr;
  // A request the firmware completed without the adapter (and perhaps sent
  // again with a frame of its own) has given this frame up: the frame comes
  // back, the request is not completed a second time.
  if (!r || adapter_frame_stale(r, record)) {
    ahci_push_record(record);
    return;
  }
  PAL_AHCI_QueueCompletion(r);
}

void PAL_AHCI_QueueCompletion(physical_request* request) {
  ahci_push_record(request->iop);
  PAL_HISR(request->PALPhyReq.PALRootPtr, &request->PALPhyReq);
}

void PAL_AHCI_CompleteRequest(AhciPalInfo* info, u32 port, u32 slot) {
  PortInfo* p = &info->Port[port];
  CmdSlotInfo* s = &p->Slot[slot];
  physical_request* r = s->Request;
  if (r && s->pCommand && !adapter_frame_stale(r, ahci_record_of(s->pCommand))) {
    if (!(p->PortFlags & AHCI_PORT_ATAPI)) {
      ahci_sat_complete(info, port, slot, r);
    } else if (p->State.ulAhciPortFlags & AHCI_PORT_FLAG_ATAPI_SENSE) {
      CompleteATAPISense(r, s->pCommand);
      p->State.ulAhciPortFlags &= ~static_cast<u32>(AHCI_PORT_FLAG_ATAPI_SENSE);
    } else {
      r->iop_error = AHCI_IOP_SUCCESS;
      r->iop_scsi_status = 0;
    }
  }
  ahci_release_and_complete(p, slot);
}

// ---------------------------------------------------------------------------
// Discovery and hot plug

void ahci_fill_descriptor(AhciPalInfo* info, u32 port, u64 handle) {
  PortInfo* p = &info->Port[port];
  PALDeviceDescriptor* d = &p->Descriptor;
  *d = PALDeviceDescriptor{};
  d->PALDeviceType = PAL_DEVICE_SATA;
  d->Depth = 1;
  d->NumPhys = 1;
  d->OwnPhyMap[0] = 1;
  d->ParentPhyMap[port / 32] = 1u << (port % 32);
  d->PALRootPtr = info->Root;
  d->Handle = handle;
  // The device's identity is the register FIS it sent after its reset:
  // from the received-FIS area when the port took it there, else from the
  // signature and task-file registers that hold the same values. A port
  // scanned again has had commands answer since, and the received-FIS
  // area holds the last of them: its signature register still holds the
  // reset's.
  const auto* fis = p->ReceivedFis ? reinterpret_cast<const AHCI_D2H_FIS*>(p->ReceivedFis + AHCI_RFIS_D2H) : nullptr;
  if (fis && fis->Type == AHCI_FIS_REG_D2H && !(p->PortFlags & AHCI_PORT_PRESENT)) {
    for (u32 i = 0; i < sizeof d->Identity; ++i) d->Identity[i] = reinterpret_cast<const u8*>(fis)[i];
    return;
  }
  u32 sig = ahci_read(p->PxSIG);
  u32 tfd = ahci_read(p->PxTFD);
  AHCI_D2H_FIS f{};
  f.Type = AHCI_FIS_REG_D2H;
  f.Status = static_cast<u8>(tfd);
  f.Error = static_cast<u8>(tfd >> 8);
  f.Count = static_cast<u8>(sig);
  f.LBALow = static_cast<u8>(sig >> 8);
  f.LBAMid = static_cast<u8>(sig >> 16);
  f.LBAHigh = static_cast<u8>(sig >> 24);
  for (u32 i = 0; i < sizeof d->Identity; ++i) d->Identity[i] = reinterpret_cast<const u8*>(&f)[i];
}

u32 PAL_AHCI_ScanDevice(PALRootRecord* root) {
  auto* info = static_cast<AhciPalInfo*>(root->adapter_ext);
  if (!info) return 1;
  for (u32 port = 0; port < AHCI_MAX_PORTS; ++port) {
    OS_global_lock_guard g;
    PortInfo* p = &info->Port[port];
    if (!(p->PortFlags & AHCI_PORT_IMPLEMENTED) || !(ahci_read(p->PxSSTS) & AHCI_SSTS_DET_PRESENT)) continue;
    ahci_fill_descriptor(info, port, port);
    report_link_rate(info, port);
    p->PortFlags |= AHCI_PORT_PRESENT;
    p->DeviceHandle = port;
    PAL_MGR_AddDevice(&p->Descriptor);
  }
  return 0;
}

void HotAddDevice(AhciPalInfo* info, u32 port) {
  PortInfo* p = &info->Port[port];
  if (!(p->PortFlags & AHCI_PORT_IMPLEMENTED) || !(ahci_read(p->PxSSTS) & AHCI_SSTS_DET_PRESENT)) return;
  // A handle of its own for every insertion, so that events about the
  // drive that left cannot be taken for the one that came.
  u64 handle = static_cast<u32>(OS_LP_Timer() << 16 | port);
  ahci_fill_descriptor(info, port, handle);
  p->PortFlags |= AHCI_PORT_PRESENT;
  p->DeviceHandle = handle;
  PALEvent e{};
  e.Code = PAL_EVT_DEVICE_ADDED;
  e.Adapter = ahci_adapter(info);
  e.Handle = handle;
  e.Descriptor = &p->Descriptor;
  PAL_MGR_SetEvent(&e);
}

void HotRemoveDevice(AhciPalInfo* info, u32 port) {
  PortInfo* p = &info->Port[port];
  u8 adapter = ahci_adapter(info);
  // Task management pending on the device ends with it.
  PAL_API_SetDeviceState(adapter, p->DeviceHandle, kAllLuns, kDeviceGoneCode);
  PALEvent e{};
  e.Code = PAL_EVT_DEVICE_REMOVED;
  e.Adapter = adapter;
  e.Handle = p->DeviceHandle;
  PAL_MGR_SetEvent(&e);
}
