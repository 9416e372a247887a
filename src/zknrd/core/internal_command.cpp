// Internal commands: the firmware's own SCSI and SMP commands to drives,
// enclosure processors and expanders, built in a physical request, queued
// like any other drive request and, when asked to, waited for.
#include "core/internal_command.h"

#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/sg.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "project_marlow/lockup.h"
#include "raid/drive_cache_control.h"
#include "raid/drive_queue.h"
#include "raid/reset_recovery.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "scsi/scsi.h"
#include "tasks/complete_task.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

namespace {

constexpr const char* kFile = "core/internal";
constexpr u8 kNoUnit = 0x40;
constexpr u32 kHeaderRepeats = 3;
constexpr u32 kHeaderLimit = 20;
constexpr u8 kRetriesEnclosure = 4;
constexpr u8 kRetries = 2;
constexpr u32 kSenseAttempts = 10;
constexpr u8 kVpdAtaInformation = 0x89;
constexpr u8 kModePageProtocolPort = 0x19;
// What a waiting caller gets for a command the stop ended: failed, as a
// request the adapter failed.
constexpr u64 kStoppedStatus = 4;

// How a command whose answer may be longer than its caller knows is read:
// its header alone first, then as much as the header announces.
struct header_form {
  u8 header;    // bytes of the header
  u8 offset;    // where the length field lies in it
  u8 width;     // 1, 2 or 4 bytes, big-endian
  u8 constant;  // bytes beyond the field that the field does not count
};

// The header form of the command, or false when it is read in one pass.
bool header_of(const internal_command_desc* d, header_form* h) {
  switch (d->opcode) {
    case OP_INQUIRY:
      if (d->flags == 0)
        *h = {5, 4, 1, 0};
      else if (d->flags == kVpdAtaInformation)
        *h = {4, 2, 2, 0};
      else
        *h = {4, 3, 1, 0};
      return true;
    case OP_MODE_SENSE_6:
      // A subpage (page 0x19 with a sub-code) has a two-byte page length.
      *h = (d->flags & 0x3F) == kModePageProtocolPort && d->sub_code ? header_form{16, 14, 2, 0}
                                                                     : header_form{14, 13, 1, 0};
      return true;
    case 0x1C:
    case 0x37:
    case OP_LOG_SENSE:
      *h = {4, 2, 2, 0};
      return true;
    case OP_REPORT_LUNS:
      *h = {16, 0, 4, 4};
      return true;
    default:
      return false;
  }
}

// Opcodes with CDB fields of their own; every other opcode of the SCSI
// command table gets its operation code and lengths only.
bool has_fields(u8 op) {
  static constexpr u8 kList[] = {0x00, 0x01, 0xA3, 0x03, 0x07, 0x48, 0x12, 0x1A, 0x1C, 0x37, 0x4D, 0xA0, 0x15,
                                 0x1B, 0x1D, 0x25, 0x26, 0x27, 0x28, 0x2A, 0x2F, 0x35, 0x3B, 0x3C, 0x3E, 0x3F,
                                 0x4C, 0x85, 0xA1, 0x88, 0x8A, 0x8F, 0x91, 0x9E, 0x9F, 0xA4, 0xC2, 0xE1, 0xE2};
  for (u8 o : kList)
    if (o == op) return true;
  return false;
}

// The opcode's own CDB fields for a transfer of `length` bytes.
void fill_fields(physical_request* r, const internal_command_desc* d, u32 length) {
  u8* c = r->cdb;
  u32 blocks = length / 512;
  u32 lba32 = static_cast<u32>(d->lba);
  u8 length8 = static_cast<u8>(length > 255 ? 255 : length);
  switch (d->opcode) {
    case OP_REQUEST_SENSE:
      c[4] = length8;
      break;
    case 0x07:  // REASSIGN BLOCKS
      c[1] = d->flags;
      break;
    case 0x48:  // SANITIZE
      c[1] = d->flags;
      put_be16(c + 7, length);
      break;
    case OP_INQUIRY:
      if (d->flags) {
        c[1] = 1;
        c[2] = d->flags;
      }
      put_be16(c + 3, length);
      break;
    case OP_MODE_SENSE_6:
      c[2] = d->flags;
      c[3] = d->sub_code;
      c[4] = length8;
      break;
    case 0x1C:  // RECEIVE DIAGNOSTIC RESULTS: the page in the flags
      c[1] = 1;
      c[2] = d->flags;
      put_be16(c + 3, length);
      break;
    case 0x37:  // READ DEFECT DATA(10)
      c[2] = d->flags;
      put_be16(c + 7, length);
      break;
    case OP_LOG_SENSE:
      c[2] = d->flags;
      c[3] = d->sub_code;
      put_be16(c + 7, length);
      break;
    case OP_REPORT_LUNS:
      put_be32(c + 6, length);
      break;
    case OP_MODE_SELECT_6:
      // Page format always: without it a translating layer takes the
      // parameters for vendor data and applies none of them.
      c[1] = static_cast<u8>(d->flags | MODE_SELECT_PF);
      c[4] = length8;
      break;
    case OP_START_STOP_UNIT:
      c[1] = (d->flags & SSU_IMMEDIATE) ? 1 : 0;
      c[4] = (d->flags & SSU_START) ? 1 : 0;
      break;
    case OP_SEND_DIAGNOSTIC:
      c[1] = d->flags;
      put_be16(c + 3, length);
      break;
    case 0x26:  // controller (BMIC) commands and the enclosure pass-through
    case 0x27:
    case 0xE2:
      c[1] = d->flags;
      put_be32(c + 2, lba32);
      put_be16(c + 7, length);
      break;
    case OP_READ_10:  // the flags of reads and writes are not CDB bits
    case OP_WRITE_10:
    case OP_SYNCHRONIZE_CACHE_10:
      put_be32(c + 2, lba32);
      put_be16(c + 7, blocks);
      break;
    case 0x2F:  // VERIFY(10)
      c[1] = d->flags;
      put_be32(c + 2, lba32);
      put_be16(c + 7, blocks);
      break;
    case 0x3B:  // WRITE BUFFER, READ BUFFER: mode, buffer id, offset, length
    case 0x3C:
      // The buffer id is the sub-code, or else the block's top byte.
      c[1] = d->flags;
      c[2] = d->sub_code ? d->sub_code : static_cast<u8>(lba32 >> 24);
      put_be24(c + 3, lba32);
      put_be24(c + 6, length);
      break;
    case 0x3E:  // READ LONG(10), WRITE LONG(10): a byte count
    case 0x3F:
      c[1] = d->flags;
      put_be32(c + 2, lba32);
      put_be16(c + 7, length);
      break;
    case 0x4C:  // LOG SELECT
      c[1] = d->flags;
      c[2] = d->sub_code;
      put_be16(c + 7, length);
      break;
    case OP_ATA_PASS_THROUGH_16:  // protocol in the flags, the ATA command in the sub-code
      c[1] = d->flags;
      c[2] = length ? ATA_PT_PIO_IN_SECTORS : 0;
      c[4] = d->features;
      c[6] = d->count;
      c[8] = static_cast<u8>(d->lba);
      c[10] = static_cast<u8>(d->lba >> 8);
      c[12] = static_cast<u8>(d->lba >> 16);
      c[7] = static_cast<u8>(d->lba >> 24);
      c[9] = static_cast<u8>(d->lba >> 32);
      c[11] = static_cast<u8>(d->lba >> 40);
      c[14] = d->sub_code;
      break;
    case 0xA1:  // ATA PASS-THROUGH(12)
      c[1] = d->flags;
      c[2] = length ? ATA_PT_PIO_IN_SECTORS : 0;
      c[3] = d->features;
      c[4] = d->count;
      c[5] = static_cast<u8>(d->lba);
      c[6] = static_cast<u8>(d->lba >> 8);
      c[7] = static_cast<u8>(d->lba >> 16);
      c[9] = d->sub_code;
      break;
    case OP_READ_16:
    case OP_WRITE_16:
    case OP_SYNCHRONIZE_CACHE_16:
      put_be64(c + 2, d->lba);
      put_be32(c + 10, blocks);
      break;
    case 0x8F:  // VERIFY(16)
      c[1] = d->flags;
      put_be64(c + 2, d->lba);
      put_be32(c + 10, blocks);
      break;
    case OP_SERVICE_ACTION_IN_16:  // the service action in the flags
    case 0x9F:
    case 0xC2:
    case 0xE1:
      c[1] = d->flags;
      put_be64(c + 2, d->lba);
      put_be32(c + 10, length);
      break;
    case 0xA4:  // MAINTENANCE OUT
      c[1] = d->flags;
      put_be32(c + 6, length);
      break;
    default:
      break;
  }
}

void set_descriptor(physical_request* r, u32 i, u64 address, u32 length) {
  sg_descriptor& e = r->physical_transfer.sg[i];
  e.address_low = static_cast<u32>(address);
  e.address_high = static_cast<u32>(address >> 32);
  e.count = length;
  e.flags = 0;
}

// The request's CDB and transfer list for `length` bytes.
void build(physical_request* r, const internal_command_desc* d, u32 length) {
  physical_transfer_block& t = r->physical_transfer;
  if (r->request_type == PREQ_ADAPTER && !d->buffer) {
    // An adapter's own request carries its own CDB and transfer list.
    if (r->cdb[0] != 0x26 && r->cdb[0] != 0x27) r->cdb[0] = d->opcode;
    return;
  }
  t.sg_ptr = t.sg;
  t.sg_count = 0;
  t.flags = 0;
  if (r->request_type == PREQ_SMP && d->opcode == SMP_OPCODE) {
    r->cdb[0] = SMP_OPCODE;
    t.flags = TRANSFER_FROM_DRIVE;
    // The GPIO register frames travel in the CDB itself.
    r->cdb_length = r->cdb[1] == 0x02 ? 8 : r->cdb[1] == 0x82 ? 16 : 0;
    if (d->flags & ICMD_SMP_IN_BUFFER) {
      set_descriptor(r, 0, d->buffer, d->second_length ? d->second_length : r->cdb_length);
      set_descriptor(r, 1, d->buffer + SMP_RESPONSE_OFFSET, length);
      t.sg_count = 2;
    } else {
      set_descriptor(r, 0, d->buffer, length);
      t.sg_count = 1;
    }
  } else {
    if (!has_fields(d->opcode) && !scsi_opcode_to_ascii(d->opcode)[0])
      lockup_at(__func__, kFile, 912, LU_BAD_SCSI_OPCODE, 0);
    if (r->cdb[0] != 0x26 && r->cdb[0] != 0x27) r->cdb[0] = d->opcode;
    if (length) {
      // A write whose first part lies apart (the configuration's header).
      bool split = (d->flags & ICMD_FIRST_PIECE) && scsi_is_read_write(d->opcode) && d->piece;
      u32 first = split && d->second_length < length ? d->second_length : 0;
      if (first) {
        set_descriptor(r, 0, reinterpret_cast<uintptr_t>(d->piece), first);
        set_descriptor(r, 1, d->buffer + first, length - first);
        t.sg_count = 2;
      } else {
        set_descriptor(r, 0, d->buffer, length);
        t.sg_count = 1;
      }
    }
    // The enclosure pass-through is sized and moves its data as the BMIC
    // command in its byte 0 does.
    const u32 shape = d->opcode == 0xE2 ? r->cdb[0] : d->opcode;
    if (u32 n = scsi_opcode_to_CDB_length(shape)) r->cdb_length = static_cast<u8>(n);
    u32 direction = scsi_opcode_to_data_direction(shape);
    if (direction & SCSI_DIR_IN) t.flags |= TRANSFER_FROM_DRIVE;
    if (direction & SCSI_DIR_OUT) t.flags |= TRANSFER_TO_DRIVE;
    if ((d->opcode == OP_ATA_PASS_THROUGH_16 || d->opcode == 0xA1) && length) t.flags |= TRANSFER_FROM_DRIVE;
    fill_fields(r, d, length);
  }
  u32 bytes = 0;
  for (u32 i = 0; i < t.sg_count; ++i) bytes += t.sg[i].count;
  t.bytes_to_transfer = bytes;
}

u32 read_field(const u8* p, u32 width) {
  u32 v = 0;
  for (u32 i = 0; i < width; ++i) v = v << 8 | p[i];
  return v;
}

// Sends the built request; with a wait, suspends the caller until it
// completes (giving the global lock up meanwhile) and returns its status.
u64 send(const internal_command_desc* d, physical_request* r, logical_request* l) {
  if (d->wait && tasks_told_to_stop()) return kStoppedStatus;
  {
    OS_global_lock_guard g;
    if (l == bus_reset_recovery_logical) {
      // Recovery commands pass the bus's hold; one refused is finished at once.
      if (queue_drive_request(r) != QDR_SENT) {
        __atomic_sub_fetch(&l->physical_count, 1, __ATOMIC_SEQ_CST);
        reset_recovery_request_complete(r);
      }
    } else {
      queue_elevator_request(r);
    }
  }
  if (!d->wait) return 0;
  // The stop wakes every waiting task: a request still out has no answer
  // yet and stays the adapter's (or the ERROR task's), so it is neither read
  // nor touched.
  if (wait_for_own_requests(&l->physical_count) || internal_command_left_out(r)) return kStoppedStatus;
  return r->driver_status;
}

}  // namespace

u32 internal_command_left_out(const physical_request* r) {
  if (!tasks_told_to_stop()) return 0;
  if (__atomic_load_n(&r->outstanding, __ATOMIC_ACQUIRE) != 0) return 1;
  return r->logical && __atomic_load_n(&r->logical->physical_count, __ATOMIC_ACQUIRE) != 0 ? 1 : 0;
}

u64 internal_command(internal_command_desc* d) {
  // Once the tasks are told to stop, a waiting caller sends nothing more and
  // leaves its request as it is: it may still be out from a wait the stop
  // cut short, and the drives are being left.
  if (d->wait && tasks_told_to_stop()) return kStoppedStatus;
  physical_request* r = d->physical;
  logical_request* l = d->logical;
  u32 drive = d->drive;
  bool smp = r->request_type == PREQ_SMP && d->opcode == SMP_OPCODE;
  bool drive_command = r->request_type != PREQ_SMP && r->request_type != PREQ_ADAPTER;
  bool recovery = l == bus_reset_recovery_logical;

  // A spun-down drive is spun up before anything but the commands that test
  // or start it, except from the ERROR task and reset recovery. The spin-up
  // uses the same logical request, whose outstanding count is kept.
  if (drive_command && d->opcode != 0xE2 && d->opcode != 0xA3 && d->opcode != OP_START_STOP_UNIT &&
      d->opcode != OP_TEST_UNIT_READY && !recovery && current_task_id() != TASK_ERROR) {
    drive_parms* p = drive_record(drive);
    if (p && p->isDriveSpunDown) {
      u32 outstanding = l->physical_count;
      RequestDriveSpinUpOrDown(drive, 1, nullptr, nullptr);
      l->physical_count = outstanding;
    }
  }

  r->logical = l;
  r->actual_drive = static_cast<u16>(drive);
  r->drive = static_cast<u8>(drive);
  bool keeps_unit =
      (scsi_is_read_write(d->opcode) || d->opcode == OP_SEND_DIAGNOSTIC || smp) && (d->flags & ICMD_KEEP_UNIT);
  if (!keeps_unit) {
    l->unit = kNoUnit;
    l->ld = nullptr;
  }
  if (recovery) {
    l->request_type = RT_RESET_RECOVERY;
    l->wake_id = TASK_ERROR;
  } else {
    if (!(d->flags & ICMD_KEEP_REQUEST_TYPE)) l->request_type = 0;
    l->wake_id = static_cast<u16>(current_task_id());
  }
  if (drive_command && d->opcode != 0xE2 && d->opcode != 0xA3) vmk_Memset(r->cdb, 0, sizeof r->cdb);

  r->originator_code = ORIG_INTERNAL_COMMAND;
  r->operation_type = DISK_OPERATION;
  r->next_request = nullptr;
  r->sequence = nullptr;
  r->stripe_operation = 0;
  r->cache_req_status = 0;
  r->xor_multiply_count = 0;
  r->physical_transfer.sg_offset = 0;
  r->physical_transfer.buffer_index = nullptr;
  r->physical_transfer.host_sg_flags = 0;
  // Nothing of the request's last outcome may be judged as this command's:
  // one the drive queues refuse is finished without reaching the drive.
  clear_physical_outcome(r);
  u8 retries = PALDeviceType(drive) == PAL_DEVICE_SEP ? kRetriesEnclosure : kRetries;

  u32 asked = d->length;
  if (d->opcode == OP_REQUEST_SENSE && asked > REQUEST_SENSE_BYTES) asked = REQUEST_SENSE_BYTES;
  header_form h{};
  bool header_first = d->wait && !smp && d->buffer && header_of(d, &h) && asked > h.header;
  if (header_first) {
    if (h.header > kHeaderLimit) lockup_at(__func__, kFile, 957, LU_REQ_INVALID_INTERNAL, 0);
    if (h.width != 1 && h.width != 2 && h.width != 4) lockup_at(__func__, kFile, 973, LU_REQ_INVALID_INTERNAL, 0);
  }
  // An odd header is read as the next even length: adapters move words.
  u32 length = header_first ? (h.header + 1u) & ~1u : asked;

  u64 status = 0;
  for (u32 repeats = 0;; ++repeats) {
    build(r, d, length);
    // A drive's recovery request counts the recoveries that failed in a
    // row: that count decides when the drive is given up.
    if (!recovery) r->reset_count = 0;
    r->retry_count = retries;
    status = send(d, r, l);
    if (!header_first || status >= 4) break;
    u8* data = reinterpret_cast<u8*>(static_cast<uintptr_t>(d->buffer));
    u32 full = h.offset + h.width + h.constant + read_field(data + h.offset, h.width);
    if (full > asked) full = asked;
    if (full <= length) break;
    if (repeats == kHeaderRepeats) {
      sob_alert("D%03u internal_command op=0x%02X inconsistent header len (bc=%u,sg=%u)\n", drive, d->opcode, full,
                length);
      d->length = length;
      break;
    }
    vmk_Memset(data, 0, asked);
    __atomic_add_fetch(&l->physical_count, 1, __ATOMIC_SEQ_CST);
    length = full;
  }
  return status;
}

u8 send_internal_command(u32 drive, u8 opcode, u8 flags, u8 sub_code, void* buffer, u32 length,
                         physical_request* request, u64 lba) {
  logical_request* l = get_thread_logical();
  internal_command_desc d{};
  d.opcode = opcode;
  d.sub_code = sub_code;
  d.drive = static_cast<u16>(drive);
  d.flags = flags;
  d.wait = 1;
  d.buffer = reinterpret_cast<uintptr_t>(buffer);
  d.lba = lba;
  d.length = buffer ? length : 0;
  d.logical = l;
  d.physical = request;
  l->physical_count = 1;
  return static_cast<u8>(internal_command(&d));
}

u8 test_unit_ready(u32 drive, physical_request* request) {
  return send_internal_command(drive, OP_TEST_UNIT_READY, 0, 0, nullptr, 0, request);
}

u8 clear_ua_condition(u32 drive, physical_request* request, u8* buffer) {
  u8 status = 0;
  for (u32 attempt = 0; attempt < kSenseAttempts; ++attempt) {
    vmk_Memset(buffer, 0, REQUEST_SENSE_BYTES);
    status = send_internal_command(drive, OP_REQUEST_SENSE, 0, 0, buffer, REQUEST_SENSE_BYTES, request);
    if (status >= 4) continue;
    // This attempt's own sense decides: the unit attention it reported is
    // cleared by it, and only a clean answer says none is left.
    u8 code = buffer[0] & 0x7F;
    u8 key = (code == 0x72 || code == 0x73 ? buffer[1] : buffer[2]) & 0x0F;
    if (key == 0) return 0;
  }
  return status;
}
