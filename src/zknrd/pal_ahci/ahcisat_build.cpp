// The SCSI-to-ATA builders: one per SCSI opcode the firmware sends to a
// SATA drive, found through a table by opcode. A builder puts the ATA
// command into the slot's command table and header (1: ready to issue) or
// answers the command itself or refuses it (0: it completes at once).
#include "core/wire.h"
#include "linux/zknrd_debug.h"
#include "pal/palmgr.h"
#include "pal_ahci/ahcisat.h"
#include "resource/physical_request.h"

namespace {

// ATA commands.
enum ata_command : u8 {
  ATA_READ_DMA_EXT = 0x25,
  ATA_WRITE_DMA_EXT = 0x35,
  ATA_READ_VERIFY_SECTORS_EXT = 0x42,
  ATA_WRITE_UNCORRECTABLE_EXT = 0x45,
  ATA_READ_FPDMA_QUEUED = 0x60,
  ATA_WRITE_FPDMA_QUEUED = 0x61,
  ATA_DOWNLOAD_MICROCODE = 0x92,
  ATA_DOWNLOAD_MICROCODE_DMA = 0x93,
  ATA_IDENTIFY_PACKET_DEVICE = 0xA1,
  ATA_SMART = 0xB0,
  ATA_CHECK_POWER_MODE = 0xE5,
  ATA_FLUSH_CACHE_EXT = 0xEA,
  ATA_IDENTIFY_DEVICE = 0xEC,
  ATA_SET_FEATURES = 0xEF,
};

constexpr u8 kAtaLbaDevice = 0x40;
constexpr u8 kIdentifyDevice = 0x20;
constexpr u8 kMicrocodeDevice = 0xF0;
constexpr u8 kFua = 0x08;
constexpr u8 kCachingPage = 0x08;
constexpr u8 kControlPage = 0x0A;
constexpr u8 kSmartReturnStatus = 0xDA;
constexpr u8 kSmartLbaMid = 0x4F;
constexpr u8 kSmartLbaHigh = 0xC2;
constexpr u8 kFeatureEnableWriteCache = 0x02;
constexpr u8 kFeatureDisableWriteCache = 0x82;

void unable(physical_request* r) {
  ZkDebugPrint(0, "%s:  Unable to create ATA command.\n", AHCI_MODULE_NAME);
  ahci_sat_reject(r);
}

bool ncq_device(const physical_request* r) {
  const PALDeviceInfo_t* e = pal_device(r->actual_drive);
  return e && (e->DevFlags & PAL_DEVFLAG_NCQ);
}

// LBA and transfer length of a READ, WRITE or VERIFY (10 or 16); false
// (printed and refused) when the CDB breaks a rule.
bool lba_and_length(physical_request* r, u64* lba, u32* length) {
  const u8* cdb = r->cdb;
  bool sixteen = cdb[0] == 0x88 || cdb[0] == 0x8A || cdb[0] == 0x8F;
  if (!sixteen) {
    *lba = get_be32(cdb + 2);
    *length = get_be16(cdb + 7);
  } else {
    // 48 bits of LBA and 16 bits of count are all an ATA command carries.
    if (cdb[2] || cdb[3] || cdb[10] || cdb[11]) {
      unable(r);
      return false;
    }
    *lba = get_be48(cdb + 4);
    *length = get_be16(cdb + 12);
  }
  if (*length == 0) {
    unable(r);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Builders

u32 SubmitATACheckPowerMode(SatCommand* c) {
  ahci_begin_fis(c->t, ATA_CHECK_POWER_MODE, 0);
  return ahci_ready(c, 0, false);
}

// Asked of the adapter, not the drive: the firmware's own REQUEST SENSE
// after a good command finds nothing; anybody else's is not carried.
u32 AnswerRequestSense(SatCommand* c) {
  if (c->r->originator_code == ORIG_INTERNAL_COMMAND)
    ahci_sat_success(c->r);
  else
    ahci_sat_reject(c->r);
  return 0;
}

u32 AnswerStartStopUnit(SatCommand* c) {
  ahci_sat_success(c->r);
  return 0;
}

u32 SubmitATAIdentify(SatCommand* c) {
  u8 command = (c->p->PortFlags & AHCI_PORT_ATAPI) ? ATA_IDENTIFY_PACKET_DEVICE : ATA_IDENTIFY_DEVICE;
  ahci_begin_fis(c->t, command, kIdentifyDevice);
  if (!ahci_prd_to_data_buffer(c->t)) {
    ZkDebugPrint(0, "%s:  Unable to create PRDT entry.\n", AHCI_MODULE_NAME);
    ahci_sat_build_failed(c->r);
    return 0;
  }
  return ahci_ready(c, 1, false);
}

// The pages the completion can make from IDENTIFY data are known before
// the drive is asked: any other is refused without a command.
u32 AhciHandleInquiry(SatCommand* c) {
  const u8* cdb = c->r->cdb;
  bool evpd = cdb[1] & 0x01;
  if (!evpd && cdb[2] != 0) {
    ahci_sat_reject(c->r);
    return 0;
  }
  if (evpd && cdb[2] != 0x80 && cdb[2] != 0x89) {
    ZkDebugPrint(0, "%s:  Unhandled Inquiry Page Code in Scsi to ATA Translation layer.\n", AHCI_MODULE_NAME);
    ahci_sat_reject(c->r);
    return 0;
  }
  return SubmitATAIdentify(c);
}

u32 AhciHandleReadCapacity10(SatCommand* c) {
  const u8* cdb = c->r->cdb;
  if (cdb[2] || cdb[3] || cdb[4] || cdb[5] || (cdb[8] & 0x01)) {
    ahci_sat_reject(c->r);
    return 0;
  }
  return SubmitATAIdentify(c);
}

u32 AhciHandleReadCapacity16(SatCommand* c) {
  const u8* cdb = c->r->cdb;
  bool zero = true;
  for (u32 i = 2; i <= 9; ++i) zero = zero && cdb[i] == 0;
  if ((cdb[1] & 0x1F) != 0x10 || !zero || (cdb[14] & 0x01)) {
    ahci_sat_reject(c->r);
    return 0;
  }
  return SubmitATAIdentify(c);
}

u32 SubmitATAReadWrite(SatCommand* c, bool write) {
  physical_request* r = c->r;
  if (r->cdb[1] & kFua) {
    ahci_sat_reject(r);
    return 0;
  }
  u64 lba;
  u32 length;
  if (!lba_and_length(r, &lba, &length)) return 0;
  bool ncq = ncq_device(r);
  u8 command = ncq ? (write ? ATA_WRITE_FPDMA_QUEUED : ATA_READ_FPDMA_QUEUED)
                   : (write ? ATA_WRITE_DMA_EXT : ATA_READ_DMA_EXT);
  AHCI_H2D_FIS* fis = ahci_begin_fis(c->t, command, kAtaLbaDevice);
  ahci_set_lba(fis, lba);
  if (ncq) {
    fis->Count = static_cast<u8>(c->slot << 3);  // the tag is the slot
    fis->Features = static_cast<u8>(length);
    fis->FeaturesExp = static_cast<u8>(length >> 8);
    c->slot_info->Queued = 1;
    return ahci_ready_with_data(c, write);
  }
  fis->Count = static_cast<u8>(length);
  fis->CountExp = static_cast<u8>(length >> 8);
  return ahci_ready_with_data(c, r->physical_transfer.flags & 0x01);
}

u32 AhciHandleRead(SatCommand* c) { return SubmitATAReadWrite(c, false); }
u32 AhciHandleWrite(SatCommand* c) { return SubmitATAReadWrite(c, true); }

u32 SubmitATAReadVerifySectors(SatCommand* c) {
  // READ VERIFY SECTORS checks the medium and moves no data: a byte check
  // against the host's data (BYTCHK, byte 1 bits 2:1) cannot be made with
  // it, and answering success would say the data matched.
  if (c->r->cdb[1] & 0x06) {
    ahci_sat_reject(c->r);
    return 0;
  }
  u64 lba;
  u32 length;
  if (!lba_and_length(c->r, &lba, &length)) return 0;
  AHCI_H2D_FIS* fis = ahci_begin_fis(c->t, ATA_READ_VERIFY_SECTORS_EXT, kAtaLbaDevice);
  ahci_set_lba(fis, lba);
  fis->Count = static_cast<u8>(length);
  fis->CountExp = static_cast<u8>(length >> 8);
  return ahci_ready(c, 0, false);
}

u32 SubmitATAFlush(SatCommand* c) {
  ahci_begin_fis(c->t, ATA_FLUSH_CACHE_EXT, kAtaLbaDevice);
  return ahci_ready(c, 0, false);
}

u32 AhciHandleATADownloadMicrocode(SatCommand* c) {
  physical_request* r = c->r;
  const u8* cdb = r->cdb;
  u32 mode = cdb[1] & 0x07;
  u32 length = get_be24(cdb + 6);
  if (cdb[2] != 0 || length % BLOCK_BYTES || (mode != 5 && mode != 7) || (mode == 7 && cdb[5] != 0)) {
    ahci_sat_reject(r);
    return 0;
  }
  u32 blocks = length <= BLOCK_BYTES ? 1 : length / BLOCK_BYTES;
  AHCI_H2D_FIS* fis;
  if (mode == 5) {
    fis = ahci_begin_fis(c->t, ATA_DOWNLOAD_MICROCODE, kMicrocodeDevice);
    fis->Features = 0x07;
  } else {
    fis = ahci_begin_fis(c->t, ATA_DOWNLOAD_MICROCODE_DMA, 0);
    fis->Features = 0x03;
    u32 offset = get_be24(cdb + 3) / BLOCK_BYTES;
    fis->LBAMid = static_cast<u8>(offset);
    fis->LBAHigh = static_cast<u8>(offset >> 8);
  }
  fis->Count = static_cast<u8>(blocks);
  fis->LBALow = static_cast<u8>(blocks >> 8);
  return ahci_ready_with_data(c, r->physical_transfer.flags & 0x01);
}

// WR_UNCOR (with or without COR_DIS) in CDB byte 1 bits 7:5.
bool write_uncorrectable_asked(u8 byte1) {
  u8 bits = byte1 >> 5;
  return bits == 0x2 || bits == 0x6;
}

u32 SubmitATAWriteUncorrectableExt(SatCommand* c, u64 lba) {
  AHCI_H2D_FIS* fis = ahci_begin_fis(c->t, ATA_WRITE_UNCORRECTABLE_EXT, kAtaLbaDevice);
  // COR_DIS: a flagged error, not logged as a media error by the drive.
  fis->Features = (c->r->cdb[1] & 0x80) ? 0xAA : 0x55;
  ahci_set_lba(fis, lba);
  fis->Count = 1;
  return ahci_ready(c, 0, false);
}

u32 AhciHandleWriteLong(SatCommand* c) {
  const u8* cdb = c->r->cdb;
  if (!write_uncorrectable_asked(cdb[1]) || get_be16(cdb + 7) != 0) {
    ahci_sat_reject(c->r);
    return 0;
  }
  return SubmitATAWriteUncorrectableExt(c, get_be32(cdb + 2));
}

u32 AhciHandleServiceActionOut(SatCommand* c) {
  const u8* cdb = c->r->cdb;
  if ((cdb[1] & 0x1F) != 0x11 || !write_uncorrectable_asked(cdb[1]) || get_be32(cdb + 10) != 0 || cdb[2] ||
      cdb[3]) {
    ahci_sat_reject(c->r);
    return 0;
  }
  return SubmitATAWriteUncorrectableExt(c, get_be48(cdb + 4));
}

u32 AhciHandleLogSense(SatCommand* c) {
  physical_request* r = c->r;
  switch (r->cdb[2]) {
    case 0x6F: {  // current values of the informational exceptions page
      AHCI_H2D_FIS* fis = ahci_begin_fis(c->t, ATA_SMART, 0);
      fis->Features = kSmartReturnStatus;
      fis->LBAMid = kSmartLbaMid;
      fis->LBAHigh = kSmartLbaHigh;
      // The answer is read from the received FIS: nothing may overwrite it.
      c->slot_info->PortFlagBits = AHCI_SLOT_LOG_SENSE;
      return ahci_ready(c, 0, false);
    }
    case 0x40: {  // the supported pages
      u8 page[260] = {};
      page[3] = 1;
      page[4] = 0x2F;
      ahci_sat_answer_plain(r, page, sizeof page, get_be16(r->cdb + 7));
      return 0;
    }
    default:
      ahci_sat_reject(r);
      return 0;
  }
}

u32 AhciHandleModeSense(SatCommand* c) {
  physical_request* r = c->r;
  // DBD: the answers always carry a block descriptor. Neither page made
  // here has subpages: one asked for (byte 3, not 0 nor 0xFF, every
  // subpage with the page itself) is refused, not answered with the page.
  if ((r->cdb[1] & 0x08) || (r->cdb[3] != 0 && r->cdb[3] != 0xFF)) {
    ahci_sat_reject(r);
    return 0;
  }
  if (r->cdb[2] == kCachingPage) return SubmitATAIdentify(c);
  const u32 allocation = r->cdb[4];
  if (r->cdb[2] != kControlPage || (allocation && r->physical_transfer.sg_count != 1)) {
    ahci_sat_reject(r);
    return 0;
  }
  u8 page[24] = {};
  page[0] = 23;
  page[3] = 8;
  page[12] = kControlPage;
  page[13] = 0x0A;
  if (c->p->PortFlags & AHCI_PORT_DESCRIPTOR_SENSE) page[14] = 0x04;
  // As the caching page's answer: cut to a short allocation, a longer one
  // with its residual (nothing to send for an allocation of 0).
  ahci_sat_answer(r, page, sizeof page, allocation);
  return 0;
}

u32 AhciHandleModeSelect(SatCommand* c) {
  physical_request* r = c->r;
  u32 length;
  u8* data = ahci_sat_buffer(r, &length);
  u32 list = r->cdb[4];
  if (list < length) length = list;
  // Header, one 8-byte block descriptor, then the page from byte 12.
  bool usable = (r->cdb[1] & 0x10) && list != 0 && data && length >= 15 && data[1] == 0;
  u8 page = usable ? data[12] & 0x3F : 0;
  bool flag = usable && (data[14] & 0x04);
  ahci_sat_release_buffer(data);
  if (usable && page == kCachingPage) {
    AHCI_H2D_FIS* fis = ahci_begin_fis(c->t, ATA_SET_FEATURES, 0);
    fis->Features = flag ? kFeatureEnableWriteCache : kFeatureDisableWriteCache;
    return ahci_ready(c, 0, false);
  }
  if (usable && page == kControlPage) {
    if (flag)
      c->p->PortFlags |= AHCI_PORT_DESCRIPTOR_SENSE;
    else
      c->p->PortFlags &= static_cast<u8>(~AHCI_PORT_DESCRIPTOR_SENSE);
    ahci_sat_success(r);
    return 0;
  }
  ahci_sat_reject(r);
  return 0;
}

// PIO data-in (byte 1 0x08) or data-out (0x0A), count in bytes of blocks
// (byte 2 0x06, or 0x0E from the device); not data-out from the device.
bool pass_through_accepted(const u8* cdb) {
  bool protocol = cdb[1] == 0x08 || cdb[1] == 0x0A;
  bool length = cdb[2] == 0x06 || cdb[2] == 0x0E;
  return protocol && length && !(cdb[1] == 0x0A && cdb[2] == 0x0E);
}

u32 submit_pass_through(SatCommand* c) {
  physical_request* r = c->r;
  bool write = r->physical_transfer.flags & 0x01;
  // Data-out writes by nature; only data-in with the write bit is wrong.
  if (write && r->cdb[1] == 0x08) ahci_debug_assert("!(pCommandHeader->W)", __func__, __LINE__);
  return ahci_ready_with_data(c, write);
}

u32 AhciHandleAtaPassthru16(SatCommand* c) {
  const u8* cdb = c->r->cdb;
  if (!pass_through_accepted(cdb)) {
    ahci_sat_reject(c->r);
    return 0;
  }
  AHCI_H2D_FIS* fis = ahci_begin_fis(c->t, cdb[14], cdb[13]);
  fis->FeaturesExp = cdb[3];
  fis->Features = cdb[4];
  fis->CountExp = cdb[5];
  fis->Count = cdb[6];
  fis->LBALowExp = cdb[7];
  fis->LBALow = cdb[8];
  fis->LBAMidExp = cdb[9];
  fis->LBAMid = cdb[10];
  fis->LBAHighExp = cdb[11];
  fis->LBAHigh = cdb[12];
  return submit_pass_through(c);
}

u32 AhciHandleAtaPassthru12(SatCommand* c) {
  const u8* cdb = c->r->cdb;
  if (!pass_through_accepted(cdb)) {
    ahci_sat_reject(c->r);
    return 0;
  }
  AHCI_H2D_FIS* fis = ahci_begin_fis(c->t, cdb[9], cdb[8]);
  fis->Features = cdb[3];
  fis->Count = cdb[4];
  fis->LBALow = cdb[5];
  fis->LBAMid = cdb[6];
  fis->LBAHigh = cdb[7];
  return submit_pass_through(c);
}

struct Builder {
  u8 opcode;
  u32 (*build)(SatCommand* c);
};

constexpr Builder kBuilders[] = {
    {0x00, SubmitATACheckPowerMode},
    {0x03, AnswerRequestSense},
    {0x12, AhciHandleInquiry},
    {0x15, AhciHandleModeSelect},
    {0x1A, AhciHandleModeSense},
    {0x1B, AnswerStartStopUnit},
    {0x25, AhciHandleReadCapacity10},
    {0x28, AhciHandleRead},
    {0x88, AhciHandleRead},
    {0x2A, AhciHandleWrite},
    {0x8A, AhciHandleWrite},
    {0x2F, SubmitATAReadVerifySectors},
    {0x8F, SubmitATAReadVerifySectors},
    {0x35, SubmitATAFlush},
    {0x91, SubmitATAFlush},
    {0x3B, AhciHandleATADownloadMicrocode},
    {0x3F, AhciHandleWriteLong},
    {0x4D, AhciHandleLogSense},
    {0x85, AhciHandleAtaPassthru16},
    {0x9E, AhciHandleReadCapacity16},
    {0x9F, AhciHandleServiceActionOut},
    {0xA1, AhciHandleAtaPassthru12},
};

}  // namespace

u32 ahci_sat_build(AhciPalInfo* info, u32 port, physical_request* r, AHCI_COMMAND_TABLE* table, u32 slot) {
  SatCommand c{info, port, &info->Port[port], slot, &info->Port[port].Slot[slot], r, table};
  if (c.p->PortFlags & AHCI_PORT_ATAPI) return SubmitATAPIRequest(&c);
  for (const Builder& b : kBuilders)
    if (b.opcode == r->cdb[0]) return b.build(&c);
  ZkDebugPrint(0, "%s:  Unrecognized SCSI cmd received in SAT layer. Opcode: %x.\n", AHCI_MODULE_NAME, r->cdb[0]);
  ahci_sat_reject(r);
  return 0;
}
