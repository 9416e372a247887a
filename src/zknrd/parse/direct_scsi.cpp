// Direct access to physical devices: block reads and writes of
// unconfigured drives, CDBs passed through to any device, device resets.
#include "parse/direct_scsi.h"

#include "bkgnd/bkgnd.h"
#include "bmic/bmic_handler.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/sg.h"
#include "core/wire.h"
#include "hal_marlow/i2c.h"
#include "halapi/ciss.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "parse/ciss_parse.h"
#include "raid/drive_cache_control.h"
#include "raid/drive_queue.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "ris/membership.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "tasks/io_path.h"

u8 host_passthru_activity;
extern listbuff cli_bmic_ParentCmd;  // the parent of the console's requests

namespace {

constexpr u32 kShortTimeout = 20, kLongTimeout = 60, kLongTransferBlocks = 1024;
constexpr u32 kNoTimeLimit = 0x7FFFFFFF;
constexpr u32 kScaledTimeoutFrom = 64800;
constexpr u32 kMaxDriveAddress = 63;
constexpr u8 kPeripheralOptical = 0x05;
// The CSMI buffer: the destination's SAS address, the LUN, the CDB of an
// SSP request or the length and frame of an SMP request, the SMP response.
constexpr u32 kCsmiSasAddress = 32, kCsmiLun = 40, kCsmiRequestLength = 40, kCsmiCdb = 44;
constexpr u32 kCsmiMinimum = 28;
constexpr u32 kCsmiSsp = kCsmiCdb + 16;
constexpr u32 kSmpResponseAt = 1072, kSmpResponseBytes = 64;
constexpr u8 kNvramUnmaskBits = 0x0C;  // nvram_flags bits 2-3
constexpr u8 kNvramHbaMode = 0x08;
constexpr u8 kQueueHeadOfQueue = 5, kQueueOrdered = 6;
constexpr u8 kOpUnmap = 0x42, kOpLogSelect = 0x4C, kOpModeSelect10 = 0x55;

bool is_bucket(const sg_descriptor& d) { return d.address_low == SG_BIT_BUCKET_WORD && d.address_high == SG_BIT_BUCKET_WORD; }
u64 address_of(const sg_descriptor& d) { return static_cast<u64>(d.address_high) << 32 | d.address_low; }

u32 refuse(logical_request* l) {
  l->Status = LREQ_INVALID;
  return 1;
}

// A clean request: the checks before the send must not read the outcome of
// a pooled request's last use as this one's.
physical_request* new_request(logical_request* l, u32 drive) {
  physical_request* r = alloc_clean_physical_request();
  r->originator_code = ORIG_PASS_THROUGH;
  r->operation_type = DISK_OPERATION;
  r->drive = static_cast<u8>(drive);
  r->actual_drive = static_cast<u16>(drive);
  r->logical = l;
  r->request_type = PREQ_SCSI;
  return r;
}

// The host address at `offset` of the host's list, when `length` bytes
// from there lie in one descriptor.
bool host_address_at(const logical_request* l, u32 offset, u32 length, u64* address) {
  for (u32 i = 0; i < l->sg_count; ++i) {
    const sg_descriptor& e = l->sg[i];
    if (offset < e.count) {
      if (is_bucket(e) || e.count - offset < length) return false;
      *address = address_of(e) + offset;
      return true;
    }
    offset -= e.count;
  }
  return false;
}

// The device whose active path has the SAS address, or PAL_NO_DEVICE.
u32 device_with_address(const u8* sas_address) {
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    const PALDeviceInfo_t* e = pal_device(d);
    if (!e || !e->InUse || e->ActivePath >= PAL_MAX_PATHS) continue;
    if (vmk_Memcmp(e->Path[e->ActivePath].SASAddress, sas_address, 8) == 0) return d;
  }
  return PAL_NO_DEVICE;
}

// The bytes of host data a disk's CDB moves, when the CDB says: READ and
// WRITE, WRITE AND VERIFY and VERIFY with a byte check (its blocks, or one
// block for BYTCHK 11b), WRITE SAME (one block, none with NDOB), and ATA
// PASS-THROUGH with its length in the count or features field (bytes, or
// blocks with BYT_BLOK), and the parameter list a command sends (MODE
// SELECT, WRITE BUFFER, SEND DIAGNOSTIC, UNMAP, LOG SELECT). False for a
// CDB that names no length here (the drive is then its own judge).
bool disk_data_bytes(const u8* cdb, u64 block, u64* bytes) {
  u32 blocks = 0;
  if (scsi_rw_blocks(cdb, &blocks)) {
    *bytes = blocks * block;
    return true;
  }
  switch (cdb[0]) {
    case OP_WRITE_VERIFY_10:
      *bytes = get_be16(cdb + 7) * block;
      return true;
    case OP_WRITE_VERIFY_12:
      *bytes = get_be32(cdb + 6) * block;
      return true;
    case OP_WRITE_VERIFY_16:
      *bytes = get_be32(cdb + 10) * block;
      return true;
    case OP_VERIFY_10:
    case OP_VERIFY_12:
    case OP_VERIFY_16: {
      u8 bytchk = (cdb[1] >> 1) & 0x03;
      u64 length = cdb[0] == OP_VERIFY_10 ? get_be16(cdb + 7) : cdb[0] == OP_VERIFY_12 ? get_be32(cdb + 6)
                                                                                      : get_be32(cdb + 10);
      *bytes = bytchk == 1 ? length * block : bytchk == 3 && length ? block : 0;
      return true;
    }
    case OP_MODE_SELECT_6:
      *bytes = cdb[4];
      return true;
    case OP_SEND_DIAGNOSTIC:
      *bytes = get_be16(cdb + 3);
      return true;
    case OP_WRITE_BUFFER:
      *bytes = get_be24(cdb + 6);
      return true;
    case kOpUnmap:
    case kOpLogSelect:
    case kOpModeSelect10:
      *bytes = get_be16(cdb + 7);
      return true;
    case OP_WRITE_SAME_10:
      *bytes = block;
      return true;
    case OP_WRITE_SAME_16:
      *bytes = (cdb[1] & 0x01) ? 0 : block;  // NDOB: no data, the blocks are zeroed
      return true;
    case OP_ATA_PASS_THROUGH_16:
    case OP_ATA_PASS_THROUGH_12: {
      bool sixteen = cdb[0] == OP_ATA_PASS_THROUGH_16;
      bool extend = sixteen && (cdb[1] & 0x01);
      u32 features = sixteen ? (extend ? get_be16(cdb + 3) : cdb[4]) : cdb[3];
      u32 count = sixteen ? (extend ? get_be16(cdb + 5) : cdb[6]) : cdb[4];
      u32 length;
      switch (cdb[2] & 0x03) {  // T_LENGTH
        case 0: length = 0; break;
        case 1: length = features; break;
        case 2: length = count; break;
        default: return false;  // in the transport's own field
      }
      // BYT_BLOK: blocks, of 512 bytes or (T_TYPE) the drive's own.
      u64 unit = !(cdb[2] & 0x04) ? 1 : (cdb[2] & 0x10) ? block : BLOCK_BYTES;
      *bytes = length * unit;
      return true;
    }
    default:
      return false;
  }
}

// Whether a disk CDB's data go to the drive: its row in the SCSI table; for
// an ATA PASS-THROUGH its protocol when that is PIO data-in (4) or data-out
// (5), which is the way the drive moves them whatever T_DIR says, else
// T_DIR (clear: to the device).
bool disk_data_out(const u8* cdb) {
  if (cdb[0] == OP_ATA_PASS_THROUGH_16 || cdb[0] == OP_ATA_PASS_THROUGH_12) {
    u8 protocol = (cdb[1] >> 1) & 0x0F;
    if (protocol == 4 || protocol == 5) return protocol == 5;
    return !(cdb[2] & 0x08);
  }
  return scsi_opcode_to_data_direction(cdb[0]) == SCSI_DIR_OUT;
}

u32 time_limit(const CommandList_struct* cl) {
  u32 v = cl ? cl->Timeout : 0;
  if (v == 0) return kNoTimeLimit;
  if (TimeoutScaleMode && v >= kScaledTimeoutFrom) return (v + 1) * 3600 - 233280000u;
  return v;
}

void send(physical_request* r, logical_request* l, u32 drive, u8 opcode) {
  drive_parms* p = drive_record(drive);
  if (p && p->isDriveSpunDown && opcode != OP_START_STOP_UNIT) RequestDriveSpinUpOrDown(drive, 1, nullptr, nullptr);
  l->physical_count = 1;
  OS_global_lock_guard g;
  queue_elevator_request(r);
}

}  // namespace

namespace {

void set_entry(physical_request* r, u32 i, u64 address, u32 length, bool host) {
  physical_transfer_block& t = r->physical_transfer;
  t.sg[i] = {static_cast<u32>(address), static_cast<u32>(address >> 32), length, 0};
  if (host) t.host_sg_flags |= 1ull << i;
  t.sg_count = i + 1;
}

}  // namespace

// The host's whole list under the request: copied entry by entry when it
// fits the request, data the host discards pointed at the shared discard
// buffer; a longer list is built over the whole host buffer.
void take_host_list(physical_request* r, const logical_request* l) {
  physical_transfer_block& t = r->physical_transfer;
  t.bytes_to_transfer = bmic_host_bytes(l);
  u32 needed = 0;
  for (u32 i = 0; i < l->sg_count; ++i)
    needed += is_bucket(l->sg[i]) ? (l->sg[i].count + BIT_BUCKET_BYTES - 1) / BIT_BUCKET_BYTES : 1;
  if (needed > SG_INLINE_COUNT) {
    t.host_sg_flags = ~0ull;
    build_sg(r, 0, 0, 0);
    return;
  }
  // Beside host entries the adapter reads every address as a bus address:
  // the discard buffer is then given by its own. The console's requests
  // hold the firmware's own buffer, whose address the adapter maps itself:
  // taken as a bus address it would point nowhere.
  bool host = false;
  if (l->parent != &cli_bmic_ParentCmd)
    for (u32 i = 0; i < l->sg_count; ++i) host = host || !is_bucket(l->sg[i]);
  const u64 bucket = host ? bit_bucket_physical : reinterpret_cast<uintptr_t>(bit_bucket);
  u32 out = 0;
  for (u32 i = 0; i < l->sg_count; ++i) {
    const sg_descriptor& e = l->sg[i];
    if (!is_bucket(e)) {
      set_entry(r, out++, address_of(e), e.count, host);
      continue;
    }
    for (u32 left = e.count; left;) {
      u32 n = left < BIT_BUCKET_BYTES ? left : BIT_BUCKET_BYTES;
      set_entry(r, out++, bucket, n, false);
      left -= n;
    }
  }
}

u32 direct_scsi_access(logical_request* l) {
  u32 drive = l->unit & 0x7F;
  if (drive >= MAX_DRIVES) return refuse(l);
  if (configured(drive) && !(IoPathVars.diags_options & DIAGS_DIRECT_ACCESS_CONFIGURED)) return refuse(l);
  // A slot without a device would hold the command in its queue for good,
  // with no timeout to end it.
  if (!drive_present(drive) && !non_disk_device_present(drive)) return refuse(l);
  // The drive moves count x 512 bytes: a host buffer shorter than that
  // would take a transfer past its end.
  u64 bytes = static_cast<u64>(l->count) * 512;
  if (bmic_host_bytes(l) < bytes) return refuse(l);
  physical_request* r = new_request(l, drive);
  r->block = l->block;  // the elevator orders by it
  build_cdb(l->Command, r, l->block, l->count, 0);
  if (r->driver_status >= 4) {
    free_physical_request(r);
    return refuse(l);
  }
  r->path = static_cast<u8>(PAL_API_GetDevicePath(drive));
  r->timeout_value = l->count < kLongTransferBlocks ? kShortTimeout : kLongTimeout;
  physical_transfer_block& t = r->physical_transfer;
  t.bytes_to_transfer = static_cast<u32>(bytes);
  // The host's one descriptor is used as it stands only when it holds the
  // whole transfer: the drive moves count x 512 bytes through it.
  if (l->sg_count == 1 && !is_bucket(l->sg[0]) && l->sg[0].count >= bytes) {
    set_entry(r, 0, address_of(l->sg[0]), static_cast<u32>(bytes), true);
  } else {
    t.host_sg_flags = ~0ull;
    build_sg(r, 0, 0, 0);
  }
  send(r, l, drive, r->cdb[0]);
  return 0;
}

u32 bmic_CissScsiMapper(logical_request* l) {
  const listbuff* command = static_cast<const listbuff*>(l->parent);
  const CommandList_struct* cl = command ? command->command : nullptr;
  u8 lun[8] = {};
  u8 cdb[16];
  vmk_Memcpy(cdb, l->cdb, sizeof cdb);
  if (cl) vmk_Memcpy(lun, cl->LUN, sizeof lun);
  bool csmi = l->Command == CSMI_PASS_THRU_COMMAND && l->block == CSMI_PASS_THRU_SSP_SMP;
  u8* buffer = nullptr;
  u32 size = 0;
  if (csmi) {
    size = l->count;
    if (size < kCsmiMinimum)
      UART_Print("WARNING: CSMI buffer size requested not as large as expected (%u, %u)\n", kCsmiMinimum, size);
    // The fields read from the buffer must lie in it.
    if (size < kCsmiSsp || size > bmic_host_bytes(l)) return refuse(l);
    buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, size));
    if (!buffer) {
      l->Status = LREQ_ERROR;
      return 1;
    }
    bmic_receive(l, buffer, size);
    u32 device = device_with_address(buffer + kCsmiSasAddress);
    if (device == PAL_NO_DEVICE) {
      __mem_free(MEM_POOL_LPRAM, buffer);
      return refuse(l);
    }
    vmk_Memset(lun, 0, sizeof lun);
    set_lun_address(lun + 6, device);
    lun[4] = buffer[kCsmiLun];
    vmk_Memcpy(cdb, buffer + kCsmiCdb, sizeof cdb);
  }
  auto give_up = [&](u32 (*answer)(logical_request*)) {
    if (buffer) __mem_free(MEM_POOL_LPRAM, buffer);
    return answer(l);
  };

  if (lun[0] != 0 || ((lun[3] >> 6) != 0 && (lun[3] >> 6) != 3) || (lun[3] & 0x3F) || lun[7] > kMaxDriveAddress)
    return give_up(refuse);
  u32 drive = extract_drive_from_lun_address(lun + 6);
  if (drive >= MAX_DRIVES) return give_up(refuse);
  const PALDeviceInfo_t* e = pal_device(drive);
  u8 type = e && e->InUse ? e->PALDeviceType : 0;
  if (type == PAL_DEVICE_SGPIO) return give_up(refuse);
  drive_parms* p = drive_record(drive);
  bool disk = p && p->drive_present;
  bool device = disk || (p && p->non_disk_device_present);
  if (disk && csmi) return give_up(refuse);
  if (!device) {
    bool unmasked = local_nvram_fields()->nvram_flags & kNvramUnmaskBits;
    bool usable = e && e->InUse && (type == PAL_DEVICE_SATA || type == PAL_DEVICE_SAS) &&
                  !(e->DevState & PAL_DEVSTATE_UNAVAILABLE);
    if (!unmasked || !usable) {
      if (buffer) __mem_free(MEM_POOL_LPRAM, buffer);
      scsi_fail_request(l, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, ASC_LUN_NOT_SUPPORTED, 0);
      return 1;
    }
  }
  if (type == PAL_DEVICE_EXPANDER && !csmi) return give_up(refuse);
  // A disk moves every byte its CDB names: through a shorter host list a
  // read runs past the host's buffer (an AHCI port then waits for good), a
  // write sends what lies past it (WRITE SAME spreads it over every block).
  // Answered as the host's error, the drive untouched. A tape's or optical
  // drive's blocks are not a disk's, and the CSMI form's list holds its own
  // header.
  if (!csmi && !(p && p->non_disk_device_present)) {
    u64 block = p && p->block_size ? p->block_size : BLOCK_BYTES;
    u64 bytes = 0;
    bool known = disk_data_bytes(cdb, block, &bytes);
    // The host's buffer must also go the way the CDB moves its data: a
    // WRITE over a buffer the host reads into would write what the driver
    // left in it (and answer good), a READ into a buffer the host sends
    // would hand it nothing. A host that names both ways may do either.
    u8 way = cl ? ciss_direction(cl->Type) : static_cast<u8>(CISS_XFER_RSVD);
    bool wrong_way = bytes && (disk_data_out(cdb) ? !(way & CISS_XFER_WRITE) : !(way & CISS_XFER_READ));
    if (known && (bmic_host_bytes(l) < bytes || wrong_way)) {
      scsi_fail_request(l, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, ASC_INVALID_FIELD_IN_CDB, 0);
      return 1;
    }
  }
  u32 path;
  if (device && (lun[5] & 0x80)) {
    path = lun[5] & 0x07;
    if (path >= PAL_MAX_PATHS || !e || !((e->PathMap >> path) & 1)) return give_up(refuse);
  } else {
    path = PAL_API_GetDevicePath(drive);
  }

  host_passthru_activity = 1;
  physical_request* r = new_request(l, drive);
  r->scsi_lun = lun[4];
  r->path = static_cast<u8>(path);
  vmk_Memcpy(r->cdb, cdb, sizeof r->cdb);
  r->timeout_value = time_limit(cl);
  u8 op = cdb[0];
  bool out;
  if (p && (p->inquiry_data[0] & 0x1F) == kPeripheralOptical)
    out = scsi_opcode_is_atapi_data_out(op);
  else if (op == OP_ATA_PASS_THROUGH_16 || op == 0xA1)
    out = !(cdb[2] & 0x08);
  else
    out = scsi_opcode_to_data_direction(op) == SCSI_DIR_OUT;
  physical_transfer_block& t = r->physical_transfer;
  t.flags = out ? TRANSFER_TO_DRIVE : TRANSFER_FROM_DRIVE;

  if (op == SMP_OPCODE && type == PAL_DEVICE_EXPANDER) {
    r->request_type = PREQ_SMP;
    r->cdb_length = 0;
    u64 frame = 0, response = 0;
    if (e->DevFlags & PAL_DEVFLAG_EXPANDER) {
      u32 request_length = buffer ? get_le32(buffer + kCsmiRequestLength) : 0;
      if (!buffer || size < kSmpResponseAt + kSmpResponseBytes || request_length > size - kCsmiCdb ||
          !host_address_at(l, kCsmiCdb, request_length + kSmpResponseBytes, &frame) ||
          !host_address_at(l, kSmpResponseAt, kSmpResponseBytes, &response)) {
        free_physical_request(r);
        return give_up(refuse);
      }
      set_entry(r, 0, frame, request_length + kSmpResponseBytes, true);
      set_entry(r, 1, response, kSmpResponseBytes, true);
    } else {
      if (!host_address_at(l, kSmpResponseAt, kSmpResponseBytes, &response)) {
        free_physical_request(r);
        return give_up(refuse);
      }
      set_entry(r, 0, response, kSmpResponseBytes, true);
    }
    t.bytes_to_transfer = t.sg[0].count + (t.sg_count > 1 ? t.sg[1].count : 0);
  } else {
    u32 length = scsi_opcode_to_CDB_length(op);
    if (length == 0) length = (local_nvram_fields()->nvram_flags & kNvramHbaMode) && cl ? cl->CDBLen : 6;
    r->cdb_length = static_cast<u8>(length > 16 ? 16 : length);
    take_host_list(r, l);
  }
  u8 queue = l->task_attribute;
  r->q_type = queue == kQueueHeadOfQueue ? (RPI_undergoing_in_drive(drive) ? 0 : 1) : queue == kQueueOrdered ? 2 : 0;
  send(r, l, drive, op);
  if (buffer) __mem_free(MEM_POOL_LPRAM, buffer);
  return 0;
}

u32 bmic_reset_device(logical_request* l) {
  u8 data[4];
  // A shorter buffer would name D000.
  if (!bmic_receive_all(l, data, sizeof data)) return refuse(l);
  u32 drive = data[1];
  const PALDeviceInfo_t* e = pal_device(drive);
  const drive_parms* p = drive_record(drive);
  if (drive >= MAX_DRIVES || !p || !(p->drive_present || p->non_disk_device_present) || !e || !e->InUse ||
      !(e->DevFlags & PAL_DEVFLAG_END_DEVICE))
    return refuse(l);
  OS_global_lock_guard g;
  host_passthru_activity = 1;
  if (PAL_API_ResetDevice(drive, PAL_ACTIVE_PATH) != 0) l->Status = LREQ_ERROR;
  return 1;
}
