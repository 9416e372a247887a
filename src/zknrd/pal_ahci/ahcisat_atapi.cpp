// ATAPI devices on the AHCI adapter: every SCSI command goes out as an
// ATAPI PACKET command, and a failed one is followed by a REQUEST SENSE in
// the same slot whose data becomes the request's sense.
#include "core/wire.h"
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "pal_ahci/ahcisat.h"
#include "resource/physical_request.h"

namespace {

constexpr u8 kPacket = 0xA0;
constexpr u8 kDmaFeature = 0x01;
constexpr u8 kSenseAllocation = 0x40;

}  // namespace

u32 SubmitATAPIRequest(SatCommand* c) {
  physical_request* r = c->r;
  AHCI_H2D_FIS* fis = ahci_begin_fis(c->t, kPacket, 0);
  vmk_Memcpy(c->t->ACMD, r->cdb, sizeof c->t->ACMD);
  // The device runs PACKET commands one at a time.
  c->slot_info->PortFlagBits = AHCI_SLOT_ALONE;
  bool write = r->physical_transfer.flags & 0x01;
  u32 bytes = r->physical_transfer.bytes_to_transfer;
  if (!bytes) return ahci_ready(c, 0, write, true);
  fis->Features = kDmaFeature;
  fis->LBAMid = static_cast<u8>(bytes);  // the byte-count limit
  fis->LBAHigh = static_cast<u8>(bytes >> 8);
  u32 prds = 0;
  if (!SetPRDT(r, c->t, &prds)) {
    ZkDebugPrint(0, "%s:  Rejecting BAD ATAPI request 0x%x.\n", AHCI_MODULE_NAME, r->cdb[0]);
    ahci_sat_reject(r);
    return 0;
  }
  return ahci_ready(c, prds, write, true);
}

u32 SubmitATAPISense(AhciPalInfo* info, u32 port, u32 slot, physical_request* r, AHCI_COMMAND_TABLE* table) {
  if (!table) return 0;
  vmk_Memset(table, 0, sizeof *table);
  SatCommand c{info, port, &info->Port[port], slot, &info->Port[port].Slot[slot], r, table};
  AHCI_H2D_FIS* fis = ahci_begin_fis(table, kPacket, 0);
  fis->Features = kDmaFeature;
  fis->LBAMid = kSenseAllocation;
  table->ACMD[0] = 0x03;  // REQUEST SENSE
  table->ACMD[4] = kSenseAllocation;
  if (!ahci_prd_to_data_buffer(table)) return 0;
  u8 driver_status = r->driver_status;
  u32 ready = ahci_ready(&c, 1, false, true);
  r->driver_status = driver_status;
  return ready;
}

void CompleteATAPISense(physical_request* r, const AHCI_COMMAND_TABLE* table) {
  // The command failed: the REQUEST SENSE that followed tells why, it does
  // not make the command good.
  r->driver_status = AHCI_DRIVER_STATUS_FAILED;
  r->iop_error = AHCI_IOP_FAILED_WITH_SENSE;
  r->iop_scsi_status = AHCI_SCSI_CHECK_CONDITION;
  vmk_Memcpy(&r->iop_sense_byte_0, table->Data, FIXED_SENSE_LENGTH);
}
