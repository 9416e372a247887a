// Tape and other non-disk devices in drive slots: their cached inquiries
// and the TAPE_INQ controller command.
#include "parse/tape.h"

#include "bmic/bmic_handler.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "parse/ciss_parse.h"
#include "raid/drive_queue.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/xrram.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"

// Asks a non-disk device for three inquiries (standard, serial number, vendor page) and keeps each
// as a record of outcome and data inside one block. For a tape the block stays cached in this
// array by slot, and its serial number is copied to the drive record; for other devices
// bmic_tape_special_inquiry builds a temporary block. Either way copy_to_reply spreads the records
// over the host's reply. The inquiries of a block run one after another because they share one
// request and one buffer.
u8* spl_inq_struct_ptr[32];

namespace {

constexpr u8 kPeripheralTape = 0x01;
constexpr u8 kPeripheralController = 0x0C;
constexpr u32 kSerialMax = 40;

// The record of one inquiry: its outcome, then the data.
void inquire(u32 drive, u8* record, u32 data_bytes, u8 page, physical_request* r, u8* buffer) {
  vmk_Memset(record, 0, TAPE_INQ_RECORD_HEADER + data_bytes);
  // The buffer is reused by successive inquiries, so clearing it keeps a short answer from
  // carrying bytes of the one before.
  vmk_Memset(buffer, 0, data_bytes);
  u8 status = send_internal_command(drive, OP_INQUIRY, page, 0, buffer, data_bytes, r);
  if (status < 3) vmk_Memcpy(record + TAPE_INQ_RECORD_HEADER, buffer, data_bytes);
  // The header stays zero on success. A status of 1 or 2 with an adapter error leaves both the
  // data and the error fields in the record.
  if (status == 0 || r->iop_error == 0) return;
  record[0] = r->iop_error;
  record[1] = r->iop_scsi_status;
  record[2] = r->iop_sense_code;
  record[3] = r->iop_sense_key & 0x0F;
  vmk_Memcpy(record + 4, r->iop_info_dword, 4);
  record[9] = r->iop_sense_qual;
}

// The records lie back to back: 10 + 68 bytes end at 78, 10 + 44 more at 132, and 10 + 36 more at
// 178, the block size.
void fill_block(u32 drive, u8* block, physical_request* r, u8* buffer) {
  get_inquiry_data(drive, block + TAPE_INQ_STANDARD_AT, r, buffer);
  get_serial_number(drive, block + TAPE_INQ_SERIAL_AT, r, buffer);
  get_tvx_inq_data(drive, block + TAPE_INQ_VENDOR_AT, r, buffer);
}

// The reply must arrive cleared. Only the low byte of the count is written, and records start 266
// bytes apart, so the standard record fills 4 to 81 and the gap up to 270 keeps its zeros.
void copy_to_reply(u8* reply, const u8* block) {
  reply[0] = 3;  // sections, little-endian
  vmk_Memcpy(reply + TAPE_INQ_REPLY_STANDARD, block + TAPE_INQ_STANDARD_AT,
             TAPE_INQ_RECORD_HEADER + TAPE_INQ_STANDARD_DATA);
  vmk_Memcpy(reply + TAPE_INQ_REPLY_SERIAL, block + TAPE_INQ_SERIAL_AT, TAPE_INQ_RECORD_HEADER + TAPE_INQ_SERIAL_DATA);
  vmk_Memcpy(reply + TAPE_INQ_REPLY_VENDOR, block + TAPE_INQ_VENDOR_AT, TAPE_INQ_RECORD_HEADER + TAPE_INQ_VENDOR_DATA);
}

}  // namespace

u32 tape_drive_present(u32 drive) {
  const drive_parms* p = drive_record(drive);
  // The low five bits are the device type; the upper three are a qualifier, so 0x61 also reads as
  // type 1.
  return p && p->non_disk_device_present == 1 && (p->inquiry_data[0] & 0x1F) == kPeripheralTape ? 1 : 0;
}

void clear_tape_drive_params(u32 drive) {
  if (drive >= MAX_DRIVES) return;
  if (spl_inq_struct_ptr[drive]) {
    __mem_free(MEM_POOL_LPRAM, spl_inq_struct_ptr[drive]);
    // The null pointer makes the next get_tape_drive_params take a fresh block instead of using
    // the freed one.
    spl_inq_struct_ptr[drive] = nullptr;
  }
  if (drive_parms* p = drive_record(drive)) p->non_disk_device_present = 0;
}

void get_inquiry_data(u32 drive, u8* record, physical_request* r, u8* buffer) {
  inquire(drive, record, TAPE_INQ_STANDARD_DATA, 0, r, buffer);
}
void get_serial_number(u32 drive, u8* record, physical_request* r, u8* buffer) {
  inquire(drive, record, TAPE_INQ_SERIAL_DATA, 0x80, r, buffer);
}
void get_tvx_inq_data(u32 drive, u8* record, physical_request* r, u8* buffer) {
  inquire(drive, record, TAPE_INQ_VENDOR_DATA, VPD_VENDOR_INQUIRY, r, buffer);
}

void get_tape_drive_params(u32 drive, physical_request* r, u8* buffer) {
  drive_parms* p = drive_record(drive);
  if (!p || drive >= MAX_DRIVES) return;
  // The block is allocated once and then refilled in place until clear_tape_drive_params releases
  // it.
  if (!spl_inq_struct_ptr[drive]) {
    spl_inq_struct_ptr[drive] = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, TAPE_INQ_BLOCK_SIZE));
    vmk_Memset(spl_inq_struct_ptr[drive], 0, TAPE_INQ_BLOCK_SIZE);
  }
  u8* block = spl_inq_struct_ptr[drive];
  fill_block(drive, block, r, buffer);
  const u8* page = block + TAPE_INQ_SERIAL_AT + TAPE_INQ_RECORD_HEADER;
  // Byte 3 of the page is the serial's length. The limit of 40 plus the 4-byte page header is
  // exactly the 44 bytes fetched; a device claiming 60 yields 40, and a failed inquiry yields 0
  // and so an empty serial.
  u32 n = page[3] < kSerialMax ? page[3] : kSerialMax;
  // The lock is taken only now, as the inquiries above wait for the device.
  OS_global_lock_guard g;
  vmk_Memset(p->serial_number, 0, sizeof p->serial_number);
  vmk_Memcpy(p->serial_number, page + 4, n);
}

u32 bmic_tape_special_inquiry(logical_request* request) {
  u32 drive = extract_drive_from_block(request);
  if (drive >= MAX_DRIVES) {
    request->Status = LREQ_INVALID;
    return 1;
  }
  drive_parms* p = drive_record(drive);
  u8 kind = PALDeviceType(drive);
  // A slot without a disk passes only if it holds a non-disk device other than an expander, SEP or
  // SGPIO. These early returns come before the allocations, so they have nothing to free.
  if (!p || (!p->drive_present && (!p->non_disk_device_present || kind == PAL_DEVICE_EXPANDER ||
                                   kind == PAL_DEVICE_SEP || kind == PAL_DEVICE_SGPIO))) {
    scsi_fail_request(request, LREQ_RECOVERED, SENSE_ILLEGAL_REQUEST, ASC_MEDIUM_NOT_PRESENT, 0);
    return 1;
  }
  u8* reply = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, TAPE_INQ_REPLY_SIZE));
  vmk_Memset(reply, 0, TAPE_INQ_REPLY_SIZE);
  physical_request* r = alloc_physical_request();
  xrram_descriptor* sector = nullptr;
  u8* buffer = static_cast<u8*>(XRRAM_Alloc(1, &sector, 1));
  bool send = true;
  if (tape_drive_present(drive)) {
    // A tape with commands outstanding is not disturbed: the host then gets the records cached
    // earlier.
    if (!__atomic_load_n(&pdd[drive].outstanding, __ATOMIC_RELAXED)) get_tape_drive_params(drive, r, buffer);
    if (spl_inq_struct_ptr[drive]) {
      copy_to_reply(reply, spl_inq_struct_ptr[drive]);
    } else {
      // A tape whose records could not be kept: the host is told, the
      // controller goes on.
      request->Status = LREQ_ERROR;
      send = false;
    }
  } else if ((p->inquiry_data[0] & 0x1F) == kPeripheralController) {
    // send stays true here, so the zeroed reply still goes out along with the sense.
    scsi_fail_request(request, LREQ_RECOVERED, SENSE_RECOVERED_ERROR, 0x25, 0x00);
  } else {
    u8* block = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, TAPE_INQ_BLOCK_SIZE));
    vmk_Memset(block, 0, TAPE_INQ_BLOCK_SIZE);
    fill_block(drive, block, r, buffer);
    copy_to_reply(reply, block);
    __mem_free(MEM_POOL_LPRAM, block);
  }
  if (send) bmic_send(request, reply, TAPE_INQ_REPLY_SIZE);
  __mem_free(MEM_POOL_LPRAM, reply);
  free_physical_request(r);
  XRRAM_Free(sector);
  return 1;
}
