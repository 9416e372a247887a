// Sending: a physical request into one of the port's 32 command slots, and
// issuing what is ready (NCQ commands in batches through PxSACT and PxCI,
// a non-NCQ command only once the NCQ queue has drained), and starting a
// port's command list when its link and device allow it.
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "pal/palapi.h"
#include "pal_ahci/ahcisat.h"
#include "pal_ahci/pal_ahci.h"
#include "resource/physical_request.h"

namespace {

constexpr u32 kRecoveryTimerMicroseconds = 500000;

// The next free slot after the current one, AHCI_SLOTS when all are busy.
// While the NCQ error-log read borrows slot 0's header, slot 0 is not
// handed out: its header is put back when the read ends.
u32 choose_slot(const PortInfo* p) {
  u32 start = (ahci_current_slot(p) + 1) % AHCI_SLOTS;
  for (u32 i = 0; i < AHCI_SLOTS; ++i) {
    u32 slot = (start + i) % AHCI_SLOTS;
    if (slot == 0 && (p->State.ulAhciPortFlags & AHCI_PORT_FLAG_READ_LOG)) continue;
    if (!p->Slot[slot].InUse) return slot;
  }
  return AHCI_SLOTS;
}

// A request that never reaches a slot: its outcome is set, it goes back.
void complete_now(physical_request* r, u8 driver_status, u8 iop_error, u8 scsi_status) {
  r->driver_status = driver_status;
  r->iop_error = iop_error;
  r->iop_scsi_status = scsi_status;
  PAL_AHCI_QueueCompletion(r);
}

}  // namespace

void ahci_arm_command_list_timer(AhciPalInfo*, u32) {
  PAL_API_RequestTimerCall(CommandListTimer, kRecoveryTimerMicroseconds);
}

u32 PAL_AHCI_SendRequest(PALRootRecord* root, PALPhyReq_t* request) {
  physical_request* r = request->UserCmdPtr;
  auto* info = static_cast<AhciPalInfo*>(root->adapter_ext);
  if (!r) return 0;
  if (!r->iop) {
    ahci_debug_assert("pPhyReq->iop", __func__, __LINE__);
    ahci_sat_reject(r);
    PAL_HISR(r->PALPhyReq.PALRootPtr, &r->PALPhyReq);
    return 0;
  }
  vmk_Memset(r->iop, 0, AHCI_COMMAND_RECORD_SIZE);
  AHCI_COMMAND_TABLE* table = ahci_table_of(r->iop);
  u32 port = r->actual_drive;
  if (!info || port >= AHCI_MAX_PORTS || !(info->Port[port].PortFlags & AHCI_PORT_IMPLEMENTED)) {
    complete_now(r, AHCI_DRIVER_STATUS_FAILED, AHCI_IOP_SELECTION_TIMEOUT, 0);
    return 0;
  }
  PortInfo* p = &info->Port[port];
  PortInfoState* st = &p->State;

  u32 slot = choose_slot(p);
  if (slot == AHCI_SLOTS) {
    ZkDebugPrint(0, "%s:  Ran out of AHCI command slots.\n", AHCI_MODULE_NAME);
    complete_now(r, AHCI_DRIVER_STATUS_FAILED, AHCI_IOP_FAILED_WITH_SENSE, AHCI_SCSI_TASK_SET_FULL);
    return 0;
  }
  if ((ahci_read(p->PxSSTS) & AHCI_SSTS_DET_MASK) != AHCI_SSTS_DET_ESTABLISHED) {
    complete_now(r, AHCI_DRIVER_STATUS_FAILED, AHCI_IOP_SELECTION_TIMEOUT, 0);
    return 0;
  }

  CmdSlotInfo* s = &p->Slot[slot];
  *s = CmdSlotInfo{};
  if (!ahci_sat_build(info, port, r, table, slot)) {
    *s = CmdSlotInfo{};
    PAL_AHCI_QueueCompletion(r);
    return 0;
  }
  s->InUse = 1;
  s->Request = r;
  s->pCommand = table;

  u32 bit = 1u << slot;
  u32 cmd = ahci_read(p->PxCMD);
  if ((st->ulAhciPortFlags & AHCI_PORT_FLAGS_HOLD) || !(cmd & AHCI_PxCMD_ST)) {
    st->PendingMask |= bit;
    if (!(cmd & AHCI_PxCMD_ST) && ahci_read(p->PxIS) == 0) StartCommandListProcessing(info, port);
    return 0;
  }
  if (s->Queued) {
    // The device must see the tag as active before the HBA fetches it.
    ahci_write(p->PxSACT, bit);
    ahci_write(p->PxCI, bit);
    ++st->NcqOutstanding;
  } else if (st->NcqOutstanding) {
    // A non-NCQ command waits for the NCQ queue to drain rather than
    // making the device abort it.
    st->PendingMask |= bit;
    st->ulAhciPortFlags |= AHCI_PORT_FLAG_ALONE;
    return 0;
  } else {
    ahci_write(p->PxCI, bit);
  }
  st->ulAhciPortFlags |= s->PortFlagBits;
  return 0;
}

void SubmitPendingRequests(AhciPalInfo* info, u32 port) {
  PortInfo* p = &info->Port[port];
  PortInfoState* st = &p->State;
  // A stopped engine drops what is written to PxCI: pending stays pending.
  if (!st->PendingMask || !(ahci_read(p->PxCMD) & AHCI_PxCMD_ST)) return;
  u32 start = (ahci_current_slot(p) + 1) % AHCI_SLOTS;
  u32 sact = 0, ci = 0;
  for (u32 i = 0; i < AHCI_SLOTS; ++i) {
    if (st->ulAhciPortFlags & AHCI_PORT_FLAGS_HOLD) break;
    u32 slot = (start + i) % AHCI_SLOTS;
    u32 bit = 1u << slot;
    if (!(st->PendingMask & bit)) continue;
    CmdSlotInfo* s = &p->Slot[slot];
    if (s->Queued) {
      sact |= bit;
      ci |= bit;
      ++st->NcqOutstanding;
      st->PendingMask &= ~bit;
      st->ulAhciPortFlags |= s->PortFlagBits;
      continue;
    }
    if (st->NcqOutstanding) {
      st->ulAhciPortFlags |= AHCI_PORT_FLAG_ALONE;
      break;
    }
    // Issued alone: what follows waits for its completion, so that no NCQ
    // command reaches the device ahead of it or beside it.
    ci |= bit;
    st->PendingMask &= ~bit;
    st->ulAhciPortFlags |= s->PortFlagBits;
    break;
  }
  if (sact) ahci_write(p->PxSACT, sact);
  if (ci) ahci_write(p->PxCI, ci);
}

void StartCommandListProcessing(AhciPalInfo* info, u32 port) {
  PortInfo* p = &info->Port[port];
  PortInfoState* st = &p->State;
  u32 cmd = ahci_read(p->PxCMD);
  if (cmd & AHCI_PxCMD_ST) {
    ZkDebugPrint(0, "%s:  StartCommandListProcessing called for running command list.\n", AHCI_MODULE_NAME);
    if (st->PendingMask) SubmitPendingRequests(info, port);
    return;
  }
  // A port waiting for a timer is started by the timer.
  if (st->CommandListTimerDue || st->ComResetTimerDue || st->NeedsComReset) return;
  if (!(cmd & AHCI_PxCMD_FRE)) ahci_write(p->PxCMD, cmd | AHCI_PxCMD_FRE);
  // A presence change stays for the port interrupt: cleared here, a drive
  // pulled or put in while a recovery restarts the port would go unseen.
  ahci_write(p->PxSERR, AHCI_ALL_ONES & ~AHCI_SERR_PRESENCE);
  ahci_write(p->PxIS, AHCI_ALL_ONES);
  u32 ssts = ahci_read(p->PxSSTS);
  u32 tfd = ahci_read(p->PxTFD);
  cmd = ahci_read(p->PxCMD);
  if ((ssts & AHCI_SSTS_DET_MASK) == AHCI_SSTS_DET_ESTABLISHED && !(tfd & AHCI_TFD_BUSY) && !(cmd & AHCI_PxCMD_CR)) {
    ahci_write(p->PxCMD, cmd | AHCI_PxCMD_ST);
    SubmitPendingRequests(info, port);
    return;
  }
  st->CommandListTimerDue = 1;
  ahci_arm_command_list_timer(info, port);
}
