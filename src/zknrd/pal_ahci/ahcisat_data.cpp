// What every translated command is made of: the Register H2D FIS, the PRD
// table from the request's scatter-gather list, the slot's command header,
// and the request's data buffer for the answers the adapter writes itself.
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "os/os.h"
#include "pal/palapi.h"
#include "pal_ahci/ahcisat.h"
#include "resource/physical_request.h"

namespace {

// Every entry's address is a bus address once the host flags are non-zero
// (the engine's bit-bucket entries among host ones carry their bus address
// too, though it clears their bits).
bool bus_addresses(const physical_request* r) { return r->physical_transfer.host_sg_flags != 0; }

u64 entry_address(const sg_descriptor& e) { return static_cast<u64>(e.address_high) << 32 | e.address_low; }

}  // namespace

AHCI_H2D_FIS* ahci_cfis(AHCI_COMMAND_TABLE* table) { return reinterpret_cast<AHCI_H2D_FIS*>(table->CFIS); }

AHCI_H2D_FIS* ahci_begin_fis(AHCI_COMMAND_TABLE* table, u8 command, u8 device) {
  AHCI_H2D_FIS* fis = ahci_cfis(table);
  fis->Type = AHCI_FIS_REG_H2D;
  fis->Flags = AHCI_FIS_COMMAND;
  fis->Command = command;
  fis->Device = device;
  return fis;
}

void ahci_set_lba(AHCI_H2D_FIS* fis, u64 lba) {
  fis->LBALow = static_cast<u8>(lba);
  fis->LBAMid = static_cast<u8>(lba >> 8);
  fis->LBAHigh = static_cast<u8>(lba >> 16);
  fis->LBALowExp = static_cast<u8>(lba >> 24);
  fis->LBAMidExp = static_cast<u8>(lba >> 32);
  fis->LBAHighExp = static_cast<u8>(lba >> 40);
}

bool ahci_set_header(SatCommand* c, u32 prds, bool write, bool atapi) {
  u64 table = OS_GetPhysicalAddress(c->t);
  if (!table || (table & (AHCI_TABLE_ALIGN - 1))) {
    ZkDebugPrint(0, "%s:  AHCI Command Table Alignment Not Valid.\n", AHCI_MODULE_NAME);
    ahci_sat_build_failed(c->r);
    return false;
  }
  AHCI_COMMAND_HEADER h{};
  h.DW0 = AHCI_CFL_H2D | (atapi ? AHCI_HEADER_ATAPI : 0) | (write ? AHCI_HEADER_WRITE : 0) |
          prds << AHCI_HEADER_PRDTL_SHIFT;
  h.CTBA = static_cast<u32>(table);
  h.CTBAU = static_cast<u32>(table >> 32);
  c->p->CommandList[c->slot] = h;
  return true;
}

bool SetPRDT(physical_request* r, AHCI_COMMAND_TABLE* table, u32* prds) {
  const physical_transfer_block& t = r->physical_transfer;
  if (t.sg_count < 1 || t.sg_count > AHCI_MAX_PRD) {
    ZkDebugPrint(0, "%s:  Number of SG Elements provided by StorPort exceeds AHCI limit.\n", AHCI_MODULE_NAME);
    return false;
  }
  for (u32 i = 0; i < t.sg_count; ++i) {
    const sg_descriptor& e = t.sg[i];
    u64 address = entry_address(e);
    u64 bus;
    if (bus_addresses(r)) {
      bus = address;
      if ((bus >> 32) >= AHCI_PRD_HIGH_LIMIT) ahci_debug_assert("ulAddressHigh < 0x100", __func__, __LINE__);
    } else {
      bus = OS_GetPhysicalAddress(reinterpret_cast<const void*>(address));
      if (!bus) return false;
    }
    if ((bus & 1) || (e.count & 1)) {
      ZkDebugPrint(0, "%s:  SG Element not word aligned or Byte count not even.\n", AHCI_MODULE_NAME);
      return false;
    }
    // The PRD's count has 22 bits: an entry of more than 4 MiB (or of
    // nothing) cannot be given, and would be cut short in silence.
    if (e.count == 0 || e.count > AHCI_PRD_MAX_BYTES) return false;
    table->PRDT[i].DBA = static_cast<u32>(bus);
    table->PRDT[i].DBAU = static_cast<u32>(bus >> 32);
    table->PRDT[i].reserved = 0;
    table->PRDT[i].DBC = (e.count - 1) & AHCI_PRD_DBC_MASK;
  }
  *prds = t.sg_count;
  return true;
}

bool ahci_prd_to_data_buffer(AHCI_COMMAND_TABLE* table) {
  u64 bus = OS_GetPhysicalAddress(table->Data);
  if (!bus) return false;
  table->PRDT[0].DBA = static_cast<u32>(bus);
  table->PRDT[0].DBAU = static_cast<u32>(bus >> 32);
  table->PRDT[0].DBC = AHCI_DATA_BUFFER_BYTES - 1;
  return true;
}

u32 ahci_ready(SatCommand* c, u32 prds, bool write, bool atapi) { return ahci_set_header(c, prds, write, atapi) ? 1 : 0; }

u32 ahci_ready_with_data(SatCommand* c, bool write, bool atapi) {
  u32 prds = 0;
  if (!SetPRDT(c->r, c->t, &prds)) {
    ZkDebugPrint(0, "%s:  Unable to create PRDT entry.\n", AHCI_MODULE_NAME);
    ahci_sat_build_failed(c->r);
    return 0;
  }
  return ahci_ready(c, prds, write, atapi);
}

// ---------------------------------------------------------------------------
// Answers

u8* ahci_sat_buffer(physical_request* r, u32* length) {
  *length = 0;
  const physical_transfer_block& t = r->physical_transfer;
  if (t.sg_count < 1) return nullptr;
  const sg_descriptor& e = t.sg[0];
  u64 address = entry_address(e);
  if (!address) return nullptr;
  *length = e.count;
  if (!bus_addresses(r)) return reinterpret_cast<u8*>(address);
  OS_buffer_entry entry{address, e.count};
  return static_cast<u8*>(PAL_API_GetVirtualRequestBuffer(&entry, 1));
}

void ahci_sat_release_buffer(void* buffer) {
  if (buffer) PAL_API_FreeVirtualRequestBuffer(buffer, 1);
}

void ahci_sat_success(physical_request* r) {
  r->iop_error = AHCI_IOP_SUCCESS;
  r->iop_scsi_status = 0;
}

namespace {

// Copies the answer into the request's buffer; returns the allocation
// length cut to the buffer.
u32 copy_answer(physical_request* r, const u8* answer, u32 size, u32 allocation) {
  u32 length;
  u8* buffer = ahci_sat_buffer(r, &length);
  // Never past what the CDB asked for, nor past the buffer.
  if (allocation > length) allocation = length;
  u32 n = allocation < size ? allocation : size;
  if (buffer && n) vmk_Memcpy(buffer, answer, n);
  ahci_sat_release_buffer(buffer);
  return allocation;
}

}  // namespace

void ahci_sat_answer_plain(physical_request* r, const u8* answer, u32 size, u32 allocation) {
  copy_answer(r, answer, size, allocation);
  ahci_sat_success(r);
}

// An allocation shorter than the answer gets the answer cut to it, good
// (as a drive answers; the short-allocation mark only tells the firmware's
// own callers it was cut). A longer one is an underrun with its residual.
// A host's pass-through learns of it as from the SAS adapter (driver status
// 2), which is what takes its residual to the host; the firmware's own
// commands read the outcome themselves, and a driver status would log the
// short answer as a drive error.
// The residual a host's pass-through learns is what the answer left of its
// buffer: a buffer longer than a short allocation is not filled either.
void ahci_sat_answer(physical_request* r, const u8* answer, u32 size, u32 allocation) {
  allocation = copy_answer(r, answer, size, allocation);
  ahci_sat_success(r);
  if (allocation < size) {
    r->iop_error = AHCI_IOP_ALLOCATION_TOO_SHORT;
  } else if (allocation > size) {
    r->iop_error = AHCI_IOP_UNDERRUN;
    r->iop_residual = allocation - size;
  }
  const u32 moved = allocation < size ? allocation : size;
  const u32 buffer = r->physical_transfer.bytes_to_transfer;
  if (r->originator_code == ORIG_PASS_THROUGH && buffer > moved) {
    r->driver_status = AHCI_DRIVER_STATUS_UNDERRUN;
    r->iop_error = AHCI_IOP_UNDERRUN;
    r->iop_residual = buffer - moved;
  }
}
