// The completions of translated commands that ended without error: SCSI
// data made from the IDENTIFY data (INQUIRY and its ATA pages, READ
// CAPACITY, the caching mode page), the informational exceptions page from
// SMART, and plain success for the rest. Found through a table by opcode;
// each first checks that the slot ran the ATA command it was built with.
#include "core/drive_params.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "linux/zknrd_debug.h"
#include "pal_ahci/ahcisat.h"
#include "resource/physical_request.h"

namespace {

constexpr u32 kInquiryBytes = 36;
constexpr u32 kSerialPageHeader = 4;
constexpr u32 kSerialCharacters = 20;
constexpr u32 kAtaPageBytes = 572;
constexpr u32 kAtaPageIdentify = 60;
constexpr u32 kReadCapacity10Bytes = 8;
constexpr u32 kReadCapacity16Bytes = 32;
constexpr u32 kCachingPageAnswer = 37;
constexpr u32 kSmartPageBytes = 16;

// ATA strings in IDENTIFY data hold two characters a word, the first in
// the high byte.
u8 ata_char(const u8* id, u32 first_word, u32 i) { return id[2 * first_word + (i ^ 1)]; }

bool lba48_enabled(const u8* id) { return ata_word(id, 86) & (1u << 10); }

void put_text(u8* p, u32 size, const char* text, u8 pad) {
  u32 i = 0;
  for (; i < size && text[i]; ++i) p[i] = static_cast<u8>(text[i]);
  for (; i < size; ++i) p[i] = pad;
}

void standard_inquiry(physical_request* r, const u8* id, u32 allocation) {
  u8 a[kInquiryBytes] = {};
  a[0] = 0x00;  // direct-access device
  a[2] = 5;
  a[3] = 2;
  a[4] = 0x38;
  put_text(a + 8, 8, "ATA", ' ');
  for (u32 i = 0; i < 16; ++i) a[16 + i] = ata_char(id, 27, i);
  // The revision's last four characters, or its first four when those are
  // blank.
  bool blank = true;
  for (u32 i = 4; i < 8; ++i) blank = blank && ata_char(id, 23, i) == ' ';
  for (u32 i = 0; i < 4; ++i) a[32 + i] = ata_char(id, 23, blank ? i : 4 + i);
  ahci_sat_answer(r, a, sizeof a, allocation);
}

void serial_number_page(physical_request* r, const u8* id, u32 allocation) {
  u8 a[kSerialPageHeader + kSerialCharacters] = {};
  a[1] = 0x80;
  a[3] = kSerialCharacters;
  for (u32 i = 0; i < kSerialCharacters; ++i) a[kSerialPageHeader + i] = ata_char(id, 10, i);
  ahci_sat_answer(r, a, sizeof a, allocation);
}

void ata_information_page(physical_request* r, const u8* id, u32 allocation) {
  u8 a[kAtaPageBytes] = {};
  a[1] = 0x89;
  put_be(a + 2, kAtaPageBytes - 4, 2);
  if (allocation == 4) {
    ahci_sat_answer(r, a, 4, allocation);
    return;
  }
  put_text(a + 8, 8, "ZK", 0);
  put_text(a + 16, 16, "AHCI CV", 0);
  put_text(a + 32, 4, "1.0", 0);
  a[56] = 0xEC;
  vmk_Memcpy(a + kAtaPageIdentify, id, AHCI_DATA_BUFFER_BYTES);
  ahci_sat_answer(r, a, sizeof a, allocation);
}

void CompleteATAInquiry(SatCommand* c, const u8* id) {
  physical_request* r = c->r;
  // The answer goes into one entry; an allocation of 0 comes with none.
  if (r->physical_transfer.sg_count > 1) ahci_debug_assert("SgCount == 1", __func__, __LINE__);
  u32 allocation = get_be16(r->cdb + 3);
  bool evpd = r->cdb[1] & 0x01;
  u8 page = r->cdb[2];
  if (!evpd) {
    if (page != 0)
      ahci_sat_reject(r);
    else
      standard_inquiry(r, id, allocation);
  } else if (page == 0x80) {
    serial_number_page(r, id, allocation);
  } else if (page == 0x89) {
    ata_information_page(r, id, allocation);
  } else {
    ZkDebugPrint(0, "%s:  Unhandled Inquiry Page Code in Scsi to ATA Translation layer.\n", AHCI_MODULE_NAME);
    ahci_sat_reject(r);
  }
}

void CompleteATAReadCapacity(SatCommand* c, const u8* id) {
  u32 length;
  u8* buffer = ahci_sat_buffer(c->r, &length);
  ahci_sat_release_buffer(buffer);
  u64 last;
  if (ata_word(id, 102) || ata_word(id, 103))
    last = 0xFFFFFFFFu;
  else if (lba48_enabled(id))
    last = ata_dword(id, 100) - 1ull;
  else
    last = ata_dword(id, 60) - 1ull;
  u8 a[kReadCapacity10Bytes] = {};
  put_be(a, static_cast<u32>(last), 4);
  put_be(a + 4, 512, 4);
  ahci_sat_answer(c->r, a, sizeof a, length);
}

// The first LBA on a physical sector boundary: LBA 0 lies `a` logical
// sectors into a physical sector of 2^e of them. Word 209 counts only when
// it says it is valid (bit 14 set, bit 15 clear).
u32 lowest_aligned_lba(const u8* id, u32 exponent) {
  u16 w = ata_word(id, 209);
  if ((w & 0xC000) != 0x4000) return 0;
  u32 per_physical = 1u << exponent;
  u32 a = w & 0x3FFF;
  return (per_physical - a % per_physical) % per_physical;
}

void CompleteATAReadCapacity16(SatCommand* c, const u8* id) {
  physical_request* r = c->r;
  u32 allocation = get_be32(r->cdb + 10);
  u64 last = lba48_enabled(id) ? ata_qword(id, 100) - 1 : ata_dword(id, 60) - 1ull;
  u32 words = ata_dword(id, 117);
  u32 block = words ? 2 * words : 512;
  u32 exponent = ata_word(id, 106) & 0xF;
  u32 aligned = lowest_aligned_lba(id, exponent);
  u8 a[kReadCapacity16Bytes] = {};
  put_be(a, last, 8);
  put_be(a + 8, block, 4);
  a[13] = static_cast<u8>(exponent);
  a[14] = static_cast<u8>((aligned >> 8) & 0x3F);
  a[15] = static_cast<u8>(aligned);
  ahci_sat_answer(r, a, sizeof a, allocation);
}

void CompleteATAModeSense(SatCommand* c, const u8* id) {
  physical_request* r = c->r;
  u8 a[kCachingPageAnswer] = {};
  a[0] = 0x24;
  a[3] = 8;
  put_be(a + 9, 512, 3);
  a[12] = 0x08;
  a[13] = 0x12;
  // WCE whatever the length: a short answer is cut, never wrong.
  if (ata_word(id, 85) & (1u << 5)) a[14] = 0x04;
  ahci_sat_answer(r, a, sizeof a, r->cdb[4]);
}

void CompleteLogSense(SatCommand* c, const u8*) {
  physical_request* r = c->r;
  c->p->State.ulAhciPortFlags &= ~static_cast<u32>(AHCI_PORT_FLAG_LOG_SENSE);
  const auto* fis = reinterpret_cast<const AHCI_D2H_FIS*>(c->p->ReceivedFis + AHCI_RFIS_D2H);
  bool exceeded;
  if (fis->LBAMid == 0x4F && fis->LBAHigh == 0xC2) {
    exceeded = false;
  } else if (fis->LBAMid == 0xF4 && fis->LBAHigh == 0x2C) {
    exceeded = true;
  } else {
    ZkDebugPrint(0, "%s:  Complete Log Sense unsupported response in Received FIS.\n", AHCI_MODULE_NAME);
    ahci_sat_aborted(r);
    return;
  }
  u8 a[kSmartPageBytes] = {};
  a[0] = 0x2F;
  put_be(a + 2, 12, 2);
  a[7] = 8;
  if (exceeded) {
    a[8] = 0x5D;
    a[9] = 0x10;
  }
  ahci_sat_answer(r, a, sizeof a, get_be16(r->cdb + 7));
}

void CompleteSuccess(SatCommand* c, const u8*) { ahci_sat_success(c->r); }

// A host's pass-through that read less than its buffer holds learns the
// rest as its residual, as from the SAS adapter: a READ moves the blocks
// it names (a queued one leaves no byte count in its command header), an
// ATA PASS-THROUGH what the port counted.
void host_read_residual(SatCommand* c, bool pass_through) {
  physical_request* r = c->r;
  if (r->originator_code != ORIG_PASS_THROUGH || (r->physical_transfer.flags & 0x01)) return;
  u64 moved;
  if (pass_through) {
    moved = c->p->CommandList[c->slot].PRDBC;
  } else {
    const u8* cdb = r->cdb;
    u32 blocks = cdb[0] == 0x88 ? get_be16(cdb + 12) : get_be16(cdb + 7);
    const drive_parms* d = drive_record(r->drive);
    moved = static_cast<u64>(blocks) * (d && d->block_size ? d->block_size : BLOCK_BYTES);
  }
  u32 buffer = r->physical_transfer.bytes_to_transfer;
  if (moved >= buffer) return;
  r->driver_status = AHCI_DRIVER_STATUS_UNDERRUN;
  r->iop_error = AHCI_IOP_UNDERRUN;
  r->iop_residual = static_cast<u32>(buffer - moved);
}

void CompleteRead(SatCommand* c, const u8* data) {
  CompleteSuccess(c, data);
  host_read_residual(c, false);
}

struct Completion {
  u8 opcode;
  u8 ata[2];  // the ATA commands it may have been built with
  void (*complete)(SatCommand* c, const u8* data);
};

constexpr Completion kCompletions[] = {
    {0x00, {0xE5, 0xE5}, CompleteSuccess},
    {0x12, {0xEC, 0xA1}, CompleteATAInquiry},
    {0x15, {0xEF, 0xEF}, CompleteSuccess},
    {0x1A, {0xEC, 0xEC}, CompleteATAModeSense},
    {0x25, {0xEC, 0xEC}, CompleteATAReadCapacity},
    {0x28, {0x60, 0x25}, CompleteRead},
    {0x88, {0x60, 0x25}, CompleteRead},
    {0x2A, {0x61, 0x35}, CompleteSuccess},
    {0x8A, {0x61, 0x35}, CompleteSuccess},
    {0x2F, {0x42, 0x42}, CompleteSuccess},
    {0x8F, {0x42, 0x42}, CompleteSuccess},
    {0x35, {0xEA, 0xEA}, CompleteSuccess},
    {0x91, {0xEA, 0xEA}, CompleteSuccess},
    {0x3B, {0x92, 0x93}, CompleteSuccess},
    {0x3F, {0x45, 0x45}, CompleteSuccess},
    {0x4D, {0xB0, 0xB0}, CompleteLogSense},
    {0x9E, {0xEC, 0xEC}, CompleteATAReadCapacity16},
    {0x9F, {0x45, 0x45}, CompleteSuccess},
};

}  // namespace

void ahci_sat_complete(AhciPalInfo* info, u32 port, u32 slot, physical_request* r) {
  PortInfo* p = &info->Port[port];
  AHCI_COMMAND_TABLE* t = p->Slot[slot].pCommand;
  SatCommand c{info, port, p, slot, &p->Slot[slot], r, t};
  u8 opcode = r->cdb[0];
  // Pass-through carries the host's own command.
  if (opcode == 0x85 || opcode == 0xA1) {
    ahci_sat_success(r);
    host_read_residual(&c, true);
    return;
  }
  for (const Completion& k : kCompletions) {
    if (k.opcode != opcode) continue;
    u8 ran = ahci_cfis(t)->Command;
    if (ran != k.ata[0] && ran != k.ata[1]) ahci_debug_assert("pCmdTable->CFIS.Command", __func__, __LINE__);
    k.complete(&c, t->Data);
    return;
  }
  ZkDebugPrint(0, "%s:  Unhandled SCSI cmd received in PAL_AHCI_CompleteRequest.\n", AHCI_MODULE_NAME);
  ahci_sat_reject(r);
}
