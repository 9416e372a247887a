// Deferred drive-firmware update: the record's checks and status changes,
// the scan at the background task's start, the run of each record's script
// and the host's status sense.
#include "bkgnd/ddff.h"

#include "bkgnd/expand_services.h"
#include "bkgnd/housekeeping.h"
#include "bmic/bmic_handler.h"
#include "cache/cache.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/sg.h"
#include "core/wire.h"
#include "encl/encl.h"
#include "hal_marlow/i2c.h"
#include "halapi/hal_services.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "parse/ciss_parse.h"
#include "pal/device_facts.h"
#include "pal/hot_plug.h"
#include "pal/pal.h"
#include "pal/palapi.h"
#include "pal/palmgr.h"
#include "project_marlow/lockup.h"
#include "raid/drive_queue.h"
#include "raid/raid_api.h"
#include "resource/crc32.h"
#include "resource/logical_request.h"
#include "resource/mem.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "resource/rtc.h"
#include "ris/membership.h"
#include "ris/reserved_area.h"
#include "ris/ris.h"
#include "scsi/scsi.h"
#include "scsi/sense.h"
#include "tasks/complete_task.h"
#include "tasks/heartbeat.h"
#include "tasks/io_path.h"
#include "tasks/request_type.h"
#include "tasks/task.h"

u8 ddff_state;
u8 status_data[32][DDFF_RUN_COPY];
u8 time_needed[32];
// A completed status the drive's record could not take when it was set
// (its write failed, or the drive left meanwhile). Until the record holds
// it the drive is shown as flashing, and it is written as soon as the
// drive is asked for again in this life: a status shown is never one a
// power cut could take back, and a drive that comes back is not judged
// by the record alone (which cannot tell a flash of the revision the drive
// already ran).
static u8 completion_unwritten[32];
u32 ddff_num_drives_pending;
u32 ddff_num_drives_done;

namespace {

constexpr const char* kFile = "bkgnd/drivefw";
constexpr u8 kNoUnit = 64;
constexpr u32 kWatchTicks = 200;
constexpr u32 kResetWaitTicks = 300;
constexpr u32 kMinimumTimeout = 80;
constexpr u32 kMaxGroupsPerPass = 2;
constexpr u8 kCommandScsi = 0x53, kCommandController = 0x43;
constexpr u8 kActionWait = 1, kActionReset = 2;
constexpr u8 kModeAny = 1, kModeKey = 16, kModeCode = 32, kModeQualifier = 64;
constexpr u8 kHasData = 0x02;
constexpr u8 kBlinkLocate = 0x01;  // a drive's blink byte: its locate LED blinks
// The SENSE command waits for a scan under way at most this long (ticks).
constexpr u32 kSenseWaitTicks = 30000;
constexpr u32 kMaxDrives = 32;
constexpr u32 kImageReadPiece = 1u << 20;
constexpr char kFormatLimit[4] = {'0', '2', '0', '2'};

bool run_in_progress() { return (ddff_state & DDFF_RUNNING) != 0; }
bool nvram_refuses() { return (local_nvram_contents[332] & 0x08) != 0; }
bool unbacked_expand() { return memory_module == 2 && expand_pending(64); }
bool present(u32 drive) { return drive < kMaxDrives && drive_present(drive); }

// The drive's current four-character revision (its INQUIRY revision).
const u8* drive_revision(u32 drive) { return drive_record(drive)->inquiry_data + 32; }

// 64-bit checks of everything the host wrote into the record's header: a
// record whose sums overflow, whose command size is not 40, or whose blocks
// or image lie outside their places is no record.
bool valid_record(u32 drive, const u8* b, u32 length, bool quiet) {
  if (length < DDFF_RUN_COPY || get_le32(b + DDFF_H_MAGIC) != DDFF_MAGIC) return false;
  const u64 list = get_le32(b + DDFF_R_LIST_OFFSET), count = get_le32(b + DDFF_R_COUNT),
            size = get_le32(b + DDFF_R_SIZE);
  const u64 request = get_le32(b + DDFF_H_REQUEST_OFFSET);
  if (list + request + count * size > length) {
    if (!quiet) UART_Print("D%03u: Request is larger than default sectors\n", drive);
    return false;
  }
  if (get_le32(b + DDFF_H_LENGTH) != DDFF_HEADER_LENGTH ||
      crc32(b + DDFF_H_STATUS_OFFSET, DDFF_HEADER_LENGTH - DDFF_H_STATUS_OFFSET) != get_le32(b + DDFF_H_CRC))
    return false;
  if (get_le32(b + DDFF_H_STATUS_OFFSET) != DDFF_S_LENGTH || get_le32(b + DDFF_H_STATUS_LENGTH) != DDFF_STATUS_LENGTH ||
      get_le32(b + DDFF_S_LENGTH) != DDFF_STATUS_LENGTH ||
      crc32(b + DDFF_S_LENGTH, DDFF_STATUS_LENGTH) != get_le32(b + DDFF_H_STATUS_CRC))
    return false;
  if (size != DDFF_COMMAND_SIZE || request != DDFF_R_LENGTH || get_le32(b + DDFF_R_LENGTH) != DDFF_REQUEST_HEAD ||
      list < DDFF_REQUEST_HEAD)
    return false;
  const u64 request_length = get_le32(b + DDFF_H_REQUEST_LENGTH);
  if (request_length != DDFF_REQUEST_HEAD + count * size || list + count * size > request_length ||
      crc32(b + DDFF_R_LENGTH, static_cast<u32>(request_length)) != get_le32(b + DDFF_H_REQUEST_CRC))
    return false;
  const u64 image = get_le32(b + DDFF_H_IMAGE_OFFSET), image_length = get_le32(b + DDFF_H_IMAGE_LENGTH);
  if (image < request + request_length || image + image_length > DDFF_AREA_BYTES) return false;
  return true;
}

bool matches_drive(u32 drive, const u8* b, bool any_revision) {
  const drive_parms* p = drive_record(drive);
  if (!p) return false;
  if (vmk_Memcmp(b + DDFF_R_VENDOR, p->inquiry_data + 8, 8) ||
      vmk_Memcmp(b + DDFF_R_PRODUCT, p->inquiry_data + 16, 16) ||
      vmk_Memcmp(b + DDFF_R_SERIAL, p->serial_number, 20))
    return false;
  return any_revision || vmk_Memcmp(b + DDFF_R_APPLIES_TO, drive_revision(drive), 4) == 0;
}

u32 status_of(const u8* head) { return get_le32(head + DDFF_S_STATUS); }
u32 flags_of(const u8* head) { return get_le32(head + DDFF_R_FLAGS); }

void stamp_time(u8* head) {
  put_le32(head + DDFF_S_DATE, rtc_ymd);
  u32 hms = rtc_initialized() ? rtc_hour() << 16 | rtc_minute() << 8 | rtc_second() : 0;
  put_le32(head + DDFF_S_TIME, hms);
}

// Fills the 1024-byte buffer from the drive with `head` in its first 204
// bytes and every CRC made again, and writes it back: the write's status.
u8 write_back(u32 drive, const u8* head, u8* buffer) {
  u8 status = ddff_read_expansion(buffer, drive, 0, DDFF_HEAD_BYTES);
  if (status > DRIVER_STATUS_GOOD_MAX) return status;
  vmk_Memcpy(buffer, head, DDFF_RUN_COPY);
  u32 request_length = get_le32(buffer + DDFF_H_REQUEST_LENGTH);
  if (request_length > DDFF_HEAD_BYTES - DDFF_R_LENGTH) return 4;
  put_le32(buffer + DDFF_H_STATUS_CRC, crc32(buffer + DDFF_S_LENGTH, DDFF_STATUS_LENGTH));
  put_le32(buffer + DDFF_H_REQUEST_CRC, crc32(buffer + DDFF_R_LENGTH, request_length));
  put_le32(buffer + DDFF_H_CRC, crc32(buffer + DDFF_H_STATUS_OFFSET, DDFF_HEADER_LENGTH - DDFF_H_STATUS_OFFSET));
  return ddff_write_expansion(buffer, drive, 0, DDFF_HEAD_BYTES);
}

// A drive's record head: the run copy during a run, else read from the
// drive into `buffer`. Null when it has none that is valid.
u8* record_head(u32 drive, u8* buffer, bool any_revision) {
  if (run_in_progress() && get_le32(status_data[drive]) == DDFF_MAGIC) return status_data[drive];
  u32 length = DDFF_HEAD_BYTES;
  return ddff_get_info(buffer, &length, drive, 0, any_revision ? 1 : 0) ? buffer : nullptr;
}

// Stores a changed head: the run copy alone during a run (unless written
// through), else on the drive. False when the write failed.
bool store_head(u32 drive, u8* head, u8* buffer, bool write_through) {
  if (head == status_data[drive]) {
    if (!write_through) return true;
    return write_back(drive, head, buffer) <= DRIVER_STATUS_GOOD_MAX;
  }
  u8 copy[DDFF_RUN_COPY];
  vmk_Memcpy(copy, head, DDFF_RUN_COPY);
  return write_back(drive, copy, buffer) <= DRIVER_STATUS_GOOD_MAX;
}

void note_time(u32 drive, u8* head) {
  stamp_time(head);
  if (run_in_progress()) time_needed[drive] = 1;
}

// What a flash found under way outside a run (status 4: the run that
// flashed the drive ended before the status reached the record) came to:
// completed when the drive runs the record's new revision and ran another
// when the flash began (the drive took the image; its status could not be
// written in time, as when the power went or the drive was pulled in that
// moment), failed otherwise.
u32 unfinished_flash_outcome(u32 drive, const u8* head) {
  const u8* now = drive_revision(drive);
  const bool took = !vmk_Memcmp(now, head + DDFF_R_NEW_REVISION, 4) &&
                    vmk_Memcmp(head + DDFF_S_OLD_REVISION, head + DDFF_R_NEW_REVISION, 4) != 0;
  if (took) UART_Print("DDFF: D%03u: runs the new firmware of a flash found under way: completed\n", drive);
  return took ? DDFF_COMPLETED : DDFF_FAILED;
}

// The status a report gives for a drive's head (the run copy during a run,
// else its record, read into `buffer`). A completed status its record does
// not hold yet is shown as flashing during the run; outside a run a flash
// found under way is settled and written: completed when this life saw it
// complete, else by unfinished_flash_outcome.
u32 shown_status(u32 drive, u8* head, u8* buffer) {
  u32 s = status_of(head);
  if (head == status_data[drive]) return s == DDFF_COMPLETED && completion_unwritten[drive] ? DDFF_FLASHING : s;
  if (run_in_progress() || s != DDFF_FLASHING) return s;
  const u32 settled = completion_unwritten[drive] ? DDFF_COMPLETED : unfinished_flash_outcome(drive, head);
  put_le32(head + DDFF_S_STATUS, settled);
  stamp_time(head);
  if (!store_head(drive, head, buffer, true)) return settled == DDFF_COMPLETED ? DDFF_FLASHING : settled;
  completion_unwritten[drive] = 0;
  return settled;
}

bool change_allowed(u32 from, u32 to) {
  if (to == from) return true;
  switch (to) {
    case DDFF_HOST_1: return from != DDFF_FLASHING;
    case DDFF_REQUESTED: return from == DDFF_HOST_1 || from == DDFF_HOST_64;
    case DDFF_FLASHING: return from == DDFF_REQUESTED;
    case DDFF_HOST_8: return from == DDFF_HOST_1 || from == DDFF_REQUESTED || from == DDFF_HOST_64;
    case DDFF_COMPLETED: return from == DDFF_FLASHING;
    case DDFF_FAILED:
      return from == DDFF_HOST_1 || from == DDFF_REQUESTED || from == DDFF_FLASHING || from == DDFF_HOST_64;
    case DDFF_HOST_64: return from == DDFF_REQUESTED;
    default: return false;
  }
}

// The request pair a metadata transfer uses.
struct request_pair {
  logical_request* l = alloc_logical_request();
  physical_request* r = alloc_physical_request();
  request_pair() {
    vmk_Memset(l, 0, offsetof(logical_request, simple_array));
    l->unit = kNoUnit;
    l->sg = l->simple_array;
    l->request_type = RT_PHYSICAL;
  }
  ~request_pair() {
    // A request a stop left out stays the adapter's.
    if (internal_command_left_out(r)) return;
    free_physical_request(r);
    free_logical_request(l);
  }
};

void fail_with(logical_request* request, u8 status, u8 key, u8 asc, u8 ascq) {
  if (request) scsi_fail_request(request, status, key, asc, ascq);
}

// ---------------------------------------------------------------------------
// The run

struct run_tables {
  u8 candidate[kMaxDrives];
  u8 in_pass[kMaxDrives];
};

void print_membership(u32 drive) {
  if (!configured(drive)) {
    UART_Print("is not configured\n");
    return;
  }
  UART_Print("is part of unit(s):");
  for (u32 u = 0; u < 64; ++u) {
    if (!drive_in_unit(drive, u) && !spare_for_unit(drive, u)) continue;
    logical_data* ld = get_logical_data(u);
    UART_Print(" %02u (RAID %s)", u, ld ? raid_level_ascii(ld) : "?");
  }
  UART_Print("\n");
}

// Watches the host-I/O mark for 200 ticks: false (and the postponement
// printed) when host I/O showed up.
bool host_quiet() {
  IoPathVars.host_io_seen = 0;
  OS_sleep(kWatchTicks);
  if (!IoPathVars.host_io_seen) return true;
  UART_Print("Host IO detected, postponing remaining drives until next reboot\n");
  OS_global_lock_guard g;
  ddff_state = static_cast<u8>(ddff_state | DDFF_STOPPED);
  return false;
}

struct outcome {
  u8 status = 0;  // driver status
  u8 scsi = 0;    // iop_scsi_status
  u8 key = 0, asc = 0, ascq = 0;
  bool sense = false;
  bool timed_out = false;
};

// Sends one SCSI command of the script and waits for it.
outcome send_scsi(u32 drive, const u8* command, u8* data, u32 length, logical_request* l, physical_request* r) {
  vmk_Memset(r, 0, sizeof *r);
  r->originator_code = ORIG_INTERNAL_COMMAND;
  r->operation_type = DISK_OPERATION;
  r->drive = static_cast<u8>(drive);
  r->actual_drive = static_cast<u16>(drive);
  r->timeout_value = command[1] > kMinimumTimeout ? command[1] : kMinimumTimeout;
  r->cdb_length = command[23];
  vmk_Memcpy(r->cdb, command + 24, command[23]);
  physical_transfer_block& t = r->physical_transfer;
  t.sg_ptr = t.sg;
  if (data && length) {
    u64 address = reinterpret_cast<uintptr_t>(data);
    t.sg[0] = sg_descriptor{static_cast<u32>(address), static_cast<u32>(address >> 32), length, 0};
    t.sg_count = 1;
    t.bytes_to_transfer = length;
    t.flags = TRANSFER_TO_DRIVE;
  }
  r->logical = l;
  l->request_type = RT_PHYSICAL;
  l->wake_id = static_cast<u16>(current_task_id());
  {
    OS_global_lock_guard g;
    __atomic_add_fetch(&l->physical_count, 1, __ATOMIC_SEQ_CST);
    queue_elevator_request(r);
  }
  outcome o;
  if (wait_for_own_requests(&l->physical_count)) {
    o.status = 4;
    return o;
  }
  o.status = r->driver_status;
  o.scsi = r->iop_scsi_status;
  o.timed_out = (r->abort_on_timeout & ABORT_TIMED_OUT) != 0;
  if (o.status >= 4 && o.scsi == SCSI_STATUS_CHECK_CONDITION) {
    u8 valid = 0;
    u64 information = 0;
    o.sense = true;
    get_sense_info(r, &o.key, &o.asc, &o.ascq, &valid, &information);
  }
  return o;
}

// Whether the result is what the command expects. Good status always is;
// a failure is when the mode takes any result, or when its sense matches
// the expected key (the low four bits of byte 20), code and qualifier as
// far as the mode asks.
bool expected(const u8* command, const outcome& o) {
  if (o.status <= DRIVER_STATUS_GOOD_MAX) return true;
  const u8 mode = command[2];
  if (mode & kModeAny) return true;
  if (!o.sense || !(mode & (kModeKey | kModeCode | kModeQualifier))) return false;
  if ((o.key & 0x0F) != (command[20] & 0x0F)) return false;
  if ((mode & (kModeCode | kModeQualifier)) && o.asc != command[21]) return false;
  if ((mode & kModeQualifier) && o.ascq != command[22]) return false;
  return true;
}

void fail_drive(u32 drive, u32 instruction, const outcome& o) {
  u8 detail[DDFF_DETAIL_BYTES] = {};
  put_le32(detail, instruction);
  detail[4] = static_cast<u8>(instruction);
  detail[5] = static_cast<u8>(drive);
  detail[6] = PALDeviceType(drive);
  detail[7] = o.status;
  detail[8] = o.key;
  detail[9] = o.asc;
  detail[10] = o.ascq;
  {
    OS_global_lock_guard g;
    ddff_state = static_cast<u8>(ddff_state | DDFF_STOPPED | DDFF_DRIVE_FAILED);
  }
  ddff_set_status(nullptr, drive, 0, DDFF_FAILED, detail, 1);
}

// Resets the drive after a WRITE BUFFER that timed out: false when the
// reset failed.
bool reset_after_timeout(u32 drive) {
  UART_Print("DDFF: D%03u: Write buffer timeout; resetting\n", drive);
  if (PAL_API_ResetDevice(drive, 4) == 0) {
    OS_sleep(kResetWaitTicks);
    return true;
  }
  UART_Print("DDFF: D%03u: Write buffer failed; reset failed\n", drive);
  return false;
}

// Marks the drive to blink while it is flashed: true when this set the
// mark (the host had not asked for it).
bool start_blink(u32 drive) {
  OS_global_lock_guard g;
  if (blink_data.drive[drive] & kBlinkLocate) return false;
  blink_data.drive[drive] = static_cast<u8>(blink_data.drive[drive] | kBlinkLocate);
  return true;
}

// Runs one drive's script; true when every command succeeded.
bool run_script(u32 drive, const u8* commands, u32 count, u8* image, u32 image_length, logical_request* l,
                physical_request* r) {
  for (u32 i = 0; i < count; ++i) {
    const u8* c = commands + i * DDFF_COMMAND_SIZE;
    const u32 number = i + 1;
    UART_Print("DDFF: D%03u: Doing command %u of %u\n", drive, number, count);
    outcome o;
    if (c[0] == kCommandController) {
      if (c[24] == kActionWait) {
        u32 ms = get_le16(c + 25);
        OS_sleep((ms + 9) / 10);
        continue;
      }
      if (c[24] == kActionReset) {
        if (PAL_API_ResetDevice(drive, 4) != 0) {
          UART_Print("DDFF: PAL_API ResetDev failure on D%03u!!\n", drive);
          lockup_at(__func__, kFile, __LINE__, LU_SMGR_RESET_TARGET_ERROR, drive);
        }
        OS_sleep(kResetWaitTicks);
        continue;
      }
      sob_alert("DDFF: Controller command not defined: 0x%02X\n", c[24]);
      fail_drive(drive, number, o);
      return false;
    }
    // A command whose CDB or data the record cannot hold is not sent.
    const u64 data_offset = get_le32(c + 8), data_length = get_le32(c + 12);
    const bool with_data = (c[4] & kHasData) != 0;
    if (c[0] != kCommandScsi || c[23] == 0 || c[23] > 16 ||
        (with_data && (data_length == 0 || data_offset + data_length > image_length))) {
      sob_alert("DDFF: Invalid flash instruction; %u of %u\n", number, count);
      fail_drive(drive, number, o);
      return false;
    }
    const u32 repeats = get_le16(c + 16), delay_ms = get_le16(c + 18);
    bool download_timed_out = false;
    for (u32 attempt = 0;; ++attempt) {
      o = send_scsi(drive, c, with_data ? image + data_offset : nullptr, with_data ? static_cast<u32>(data_length) : 0,
                    l, r);
      if (tasks_told_to_stop()) return false;
      if (o.timed_out && c[24] == OP_WRITE_BUFFER) {
        download_timed_out = true;
        reset_after_timeout(drive);
        break;
      }
      if (expected(c, o) || attempt >= repeats) break;
      if (delay_ms) OS_sleep((delay_ms + 9) / 10);
    }
    if (download_timed_out || !expected(c, o)) {
      UART_Print("DDFF: D%03u: DDFF failed; instruction %u\n", drive, number);
      if (o.sense)
        UART_Print("DDFF: \tCAM=0x%02X Sense KCQ=0x%1X:%02X:%02X\n", o.status, o.key, o.asc, o.ascq);
      else
        UART_Print("DDFF: \tCAM=0x%02X KCQ=0x%1X:%02X:%02X\n", o.status, o.key, o.asc, o.ascq);
      fail_drive(drive, number, o);
      return false;
    }
  }
  return true;
}

// Loads a drive's commands and image and runs them; the drive ends at 16 or
// 32 unless the run was stopped before it began. False when the remaining
// drives are to wait for the next start.
bool process_drive(u32 drive, u8* buffer, logical_request* l, physical_request* r) {
  u32 length = DDFF_HEAD_BYTES;
  if (!ddff_get_info(buffer, &length, drive, 0, 1)) {
    UART_Print("Aborting flashing drives (could not find suitable drive, memory, and/or data)\n");
    OS_global_lock_guard g;
    ddff_state = static_cast<u8>(ddff_state | DDFF_STOPPED);
    return false;
  }
  const u32 count = get_le32(buffer + DDFF_R_COUNT);
  const u32 list = DDFF_R_LENGTH + get_le32(buffer + DDFF_R_LIST_OFFSET);
  const u32 image_offset = get_le32(buffer + DDFF_H_IMAGE_OFFSET);
  const u32 image_length = get_le32(buffer + DDFF_H_IMAGE_LENGTH);
  const u32 image_crc = get_le32(buffer + DDFF_H_IMAGE_CRC);
  u8* commands = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, count * DDFF_COMMAND_SIZE + 1));
  vmk_Memcpy(commands, buffer + list, count * DDFF_COMMAND_SIZE);
  // The image, read in whole blocks around it.
  const u32 first_block = image_offset / 512;
  const u32 skip = image_offset % 512;
  const u32 span = (skip + image_length + 511) / 512 * 512;
  u8* area = span ? static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, span)) : nullptr;
  // In pieces no adapter refuses as one transfer.
  bool loaded = !span || area;
  for (u32 done = 0; loaded && done < span; done += kImageReadPiece) {
    const u32 n = span - done < kImageReadPiece ? span - done : kImageReadPiece;
    loaded = ddff_read_expansion(area + done, drive, first_block + done / 512, n) <= DRIVER_STATUS_GOOD_MAX;
  }
  u8* image = area ? area + skip : nullptr;
  outcome none;
  bool go_on = true;
  if (!loaded) {
    UART_Print("Aborting flashing drives (could not find suitable drive, memory, and/or data)\n");
    OS_global_lock_guard g;
    ddff_state = static_cast<u8>(ddff_state | DDFF_STOPPED);
    go_on = false;
  } else if (crc32(image, image_length) != image_crc) {
    UART_Print("D%03u: Image data not valid\n", drive);
    none.status = 4;
    none.key = SENSE_ILLEGAL_REQUEST;
    none.asc = 0x13;
    fail_drive(drive, 0, none);
    OS_global_lock_guard g;
    ++ddff_num_drives_done;
  } else if (!host_quiet()) {
    go_on = false;
  } else {
    ddff_set_status(nullptr, drive, 0, DDFF_FLASHING, nullptr, 1);
    const bool blinking = start_blink(drive);
    update_drive_leds(drive);
    if (run_script(drive, commands, count, image, image_length, l, r)) {
      UART_Print("D%03u: Completed\n", drive);
      ddff_set_status(nullptr, drive, 0, DDFF_COMPLETED, nullptr, 1);
    }
    {
      OS_global_lock_guard g;
      ++ddff_num_drives_done;
      // The drive blinks while it is flashed; a locate the host asked for
      // before stays.
      if (blinking) blink_data.drive[drive] = static_cast<u8>(blink_data.drive[drive] & ~kBlinkLocate);
    }
    update_drive_leds(drive);
  }
  if (area) __mem_free(MEM_POOL_SHRAM, area);
  __mem_free(MEM_POOL_LPRAM, commands);
  return go_on && !tasks_told_to_stop();
}

// After a pass: each drive of it is brought up again, a flash left at 4
// fails, and a completed update changes the drive's recorded revision.
void after_pass(const run_tables& t, u8* buffer) {
  for (u32 d = 0; d < kMaxDrives; ++d) {
    if (!t.in_pass[d] || get_le32(status_data[d]) != DDFF_MAGIC || !present(d) || !time_needed[d]) continue;
    restart_drive(d, nullptr, nullptr);
    u8* head = status_data[d];
    if (status_of(head) == DDFF_FLASHING) {
      put_le32(head + DDFF_S_STATUS, DDFF_FAILED);
      note_time(d, head);
    }
    if (write_back(d, head, buffer) <= DRIVER_STATUS_GOOD_MAX) completion_unwritten[d] = 0;
    if (status_of(head) != DDFF_COMPLETED || (flags_of(head) & DDFF_FLAG_KEEP_REVISION)) continue;
    drive_parms* p = drive_record(d);
    {
      OS_global_lock_guard g;
      vmk_Memcpy(p->inquiry_data + 32, head + DDFF_R_NEW_REVISION, 4);
      if (PALDeviceType(d) == PAL_DEVICE_SATA) {
        vmk_Memset(p->firmware_version, ' ', sizeof p->firmware_version);
        vmk_Memcpy(p->firmware_version, head + DDFF_R_NEW_REVISION, 4);
      }
    }
    if (PALDeviceType(d) == PAL_DEVICE_SATA) check_device_fw_update_needed(d);
  }
}

bool is_candidate(u32 d, const u8* head) {
  if (status_of(head) != DDFF_REQUESTED || vmk_Memcmp(head + DDFF_R_FORMAT, kFormatLimit, 4) > 0) return false;
  int order = vmk_Memcmp(head + DDFF_R_NEW_REVISION, drive_revision(d), 4);
  u32 flags = flags_of(head);
  return order > 0 || (order == 0 && (flags & DDFF_FLAG_SAME)) || (order < 0 && (flags & DDFF_FLAG_LOWER));
}

bool same_group(const u8* a, const u8* b) {
  return !vmk_Memcmp(a + DDFF_R_VENDOR, b + DDFF_R_VENDOR, 24) &&
         !vmk_Memcmp(a + DDFF_R_NEW_REVISION, b + DDFF_R_NEW_REVISION, 4);
}

// The passes: each takes the candidates of at most two (vendor, product,
// new revision) groups; a pass's drives are flashed one after another, so
// no unit ever has more than one member being flashed.
void run_passes(run_tables& t, u8* buffer, logical_request* l, physical_request* r) {
  for (;;) {
    vmk_Memset(t.in_pass, 0, sizeof t.in_pass);
    const u8* groups[kMaxGroupsPerPass] = {};
    u32 group_count = 0, in_pass = 0;
    for (u32 d = 0; d < kMaxDrives; ++d) {
      if (!t.candidate[d]) continue;
      u32 length = DDFF_HEAD_BYTES;
      if (!present(d) || !ddff_get_info(buffer, &length, d, 0, 1) || !matches_drive(d, buffer, false)) {
        // A record that no longer matches its drive fails.
        t.candidate[d] = 0;
        if (status_of(status_data[d]) == DDFF_REQUESTED && present(d)) {
          put_le32(status_data[d] + DDFF_S_STATUS, DDFF_FAILED);
          note_time(d, status_data[d]);
          write_back(d, status_data[d], buffer);
        }
        continue;
      }
      u32 g = 0;
      for (; g < group_count; ++g)
        if (same_group(groups[g], status_data[d])) break;
      if (g == group_count) {
        if (group_count == kMaxGroupsPerPass) continue;
        groups[group_count++] = status_data[d];
      }
      t.in_pass[d] = 1;
      t.candidate[d] = 0;
      ++in_pass;
    }
    if (!in_pass) return;
    // Cached writes reach the drives before any of them is flashed.
    if (cache.enabled) cease_cache_activity(1);
    if (!host_quiet()) return;
    bool go_on = true;
    for (u32 d = 0; d < kMaxDrives; ++d) {
      if (!t.in_pass[d]) continue;
      UART_Print("DDFF: D%03u: Firmware upgrade request and ", d);
      print_membership(d);
    }
    UART_Print("%u drive(s) being done in this pass\n", in_pass);
    for (u32 d = 0; d < kMaxDrives && go_on; ++d) {
      if (!t.in_pass[d]) continue;
      if (tasks_told_to_stop()) return;
      // The host may have stopped or withdrawn the request meanwhile.
      if (status_of(status_data[d]) != DDFF_REQUESTED) continue;
      go_on = process_drive(d, buffer, l, r);
    }
    if (tasks_told_to_stop()) return;
    after_pass(t, buffer);
    if (!go_on) return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

u8 ddff_read_expansion(u8* buffer, u32 drive, u32 offset, u32 length) {
  request_pair p;
  return metadata_read(drive, DDFF_PLACE + offset, length, buffer, p.r, p.l, 0);
}

u8 ddff_write_expansion(const u8* buffer, u32 drive, u32 offset, u32 length) {
  request_pair p;
  return metadata_write(drive, DDFF_PLACE + offset, length, buffer, p.r, p.l, 0);
}

u32 ddff_get_info(u8* buffer, u32* length, u32 drive, u32 offset, u32 any_revision) {
  vmk_Memset(buffer, 0, *length);
  if (!present(drive)) return 0;
  if (ddff_read_expansion(buffer, drive, offset, *length) > DRIVER_STATUS_GOOD_MAX) return 0;
  if (!valid_record(drive, buffer, *length, false)) return 0;
  return matches_drive(drive, buffer, any_revision != 0) ? 1 : 0;
}

void ddff_set_status(logical_request* request, u32 drive, u32 offset, u32 value, const u8* detail,
                     u32 write_through) {
  (void)offset;
  if (nvram_refuses() || unbacked_expand()) {
    if (request) request->Status = LREQ_ERROR;
    return;
  }
  if (drive >= kMaxDrives || (drive != 0 && !present(drive))) {
    fail_with(request, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, 0x3A, 0);
    return;
  }
  u8* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, DDFF_HEAD_BYTES));
  if (!buffer) {
    if (request) request->Status = LREQ_ERROR;
    return;
  }
  bool failed_write = false;
  if (value & 0xF0000) {
    for (u32 d = 0; d < kMaxDrives; ++d) {
      if (!present(d)) continue;
      u8* head = record_head(d, buffer, true);
      if (!head) continue;
      const u32 s = status_of(head);
      bool changed = false;
      if ((value & 0x10000) && (s == DDFF_HOST_1 || s == DDFF_REQUESTED)) {
        put_le32(head + DDFF_S_STATUS, DDFF_HOST_64);
        OS_global_lock_guard g;
        ddff_state = static_cast<u8>(ddff_state | DDFF_STOPPED);
        changed = true;
      }
      if ((value & 0x20000) && (s == DDFF_HOST_1 || s == DDFF_HOST_64)) {
        put_le32(head + DDFF_S_STATUS, DDFF_REQUESTED);
        changed = true;
      }
      if ((value & 0x40000) && (s == DDFF_HOST_1 || s == DDFF_REQUESTED || s == DDFF_HOST_64)) {
        put_le32(head + DDFF_S_STATUS, DDFF_HOST_8);
        note_time(d, head);
        changed = true;
      }
      if ((value & 0x80000) && (s == DDFF_HOST_1 || s == DDFF_REQUESTED || s == DDFF_HOST_64)) {
        put_le32(head + DDFF_R_FLAGS, flags_of(head) | DDFF_FLAG_3);
        OS_global_lock_guard g;
        ddff_state = static_cast<u8>(ddff_state | DDFF_ALL_FLAG_3);
        changed = true;
      }
      if (changed && !store_head(d, head, buffer, write_through != 0)) failed_write = true;
    }
  }
  const u32 wanted = value & 0x7F;
  if (wanted) {
    u8* head = record_head(drive, buffer, (wanted & DDFF_FAILED) != 0);
    if (!head) {
      fail_with(request, LREQ_ERROR, SENSE_ILLEGAL_REQUEST, 0x13, 0);
      __mem_free(MEM_POOL_SHRAM, buffer);
      return;
    }
    const u32 from = status_of(head);
    if (!change_allowed(from, wanted)) {
      fail_with(request, LREQ_ERROR, SENSE_ABORTED_COMMAND, 0x04, 0);
      __mem_free(MEM_POOL_SHRAM, buffer);
      return;
    }
    // The change is made on a copy: a run copy written through shows it
    // only once the drive's record holds it, so that no status is reported
    // that a power cut in that moment would take back.
    u8 next[DDFF_RUN_COPY];
    vmk_Memcpy(next, head, DDFF_RUN_COPY);
    put_le32(next + DDFF_S_STATUS, wanted);
    if (wanted == DDFF_FLASHING) vmk_Memcpy(next + DDFF_S_OLD_REVISION, drive_revision(drive), 4);
    if (wanted == DDFF_HOST_8 || wanted == DDFF_COMPLETED || wanted == DDFF_FAILED) note_time(drive, next);
    if (wanted == DDFF_FAILED && detail) vmk_Memcpy(next + DDFF_S_DETAIL, detail, DDFF_DETAIL_BYTES);
    const bool run_copy = head == status_data[drive];
    bool written = false;
    if (!run_copy || write_through) {
      written = write_back(drive, next, buffer) <= DRIVER_STATUS_GOOD_MAX;
      if (!written) failed_write = true;
    }
    if (run_copy && write_through) completion_unwritten[drive] = wanted == DDFF_COMPLETED && !written;
    // A write that failed leaves the change to the run's end, which writes
    // the run copies of its drives again.
    if (run_copy) {
      OS_global_lock_guard g;
      vmk_Memcpy(status_data[drive], next, DDFF_RUN_COPY);
    }
  }
  if (failed_write && request) request->Status = LREQ_ERROR;
  __mem_free(MEM_POOL_SHRAM, buffer);
}

void ddff_sense_status(logical_request* request) {
  // The answer waits for a scan under way, but not for one that will never
  // come (no background task) nor for ever.
  for (u32 waited = 0; !(ddff_state & DDFF_SCAN_DONE) && PAL_phy_enable() && waited < kSenseWaitTicks; ++waited) {
    if (tasks_told_to_stop()) break;
    OS_sleep(1);
  }
  const u32 drive = extract_drive_from_block(request);
  if (drive >= kMaxDrives || (drive != 0 && !present(drive))) {
    scsi_fail_request(request, LREQ_INVALID, SENSE_ILLEGAL_REQUEST, 0x3A, 0);
    return;
  }
  const u32 reply_length = request->count ? (request->count + 511) / 512 * 512 : 512;
  u8* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, DDFF_HEAD_BYTES));
  u8* reply = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, reply_length));
  vmk_Memset(reply, 0, reply_length);
  const bool running = run_in_progress();
  u32 summary = 0;
  bool all_flag_3 = true, any_requested = false;
  for (u32 d = 0; d < kMaxDrives; ++d) {
    if (!present(d)) continue;
    u8* head = record_head(d, buffer, true);
    if (!head) continue;
    u32 s = shown_status(d, head, buffer);
    summary |= s & 0xFFFF;
    if (s == DDFF_REQUESTED) {
      any_requested = true;
      if (!(flags_of(head) & DDFF_FLAG_3)) all_flag_3 = false;
    }
  }
  if (running) summary |= 1u << 17;
  if (ddff_state & DDFF_DRIVE_FAILED) summary |= 1u << 18;
  if (running ? (ddff_state & DDFF_ALL_FLAG_3) : (any_requested && all_flag_3)) summary |= 1u << 19;
  const u32 percent = ddff_num_drives_pending ? ddff_num_drives_done * 100 / ddff_num_drives_pending : 100;
  summary |= (percent > 255 ? 255 : percent) << 24;

  u8* head = present(drive) ? record_head(drive, buffer, true) : nullptr;
  const u32 shown = head ? shown_status(drive, head, buffer) : 0;
  // A record settled above was written through `buffer`: read it again.
  if (head == buffer) head = record_head(drive, buffer, true);
  if (!head && drive != 0) {
    request->Status = LREQ_ERROR;
  } else {
    if (head) {
      u32 request_length = get_le32(head + DDFF_H_REQUEST_LENGTH);
      vmk_Memcpy(reply, head + DDFF_S_LENGTH, DDFF_STATUS_LENGTH);
      put_le32(reply + DDFF_S_STATUS - DDFF_S_LENGTH, shown);
      // The run copy holds the request block's head only.
      u32 available = head == status_data[drive] ? DDFF_REQUEST_HEAD : request_length;
      u32 room = reply_length - DDFF_STATUS_LENGTH;
      vmk_Memcpy(reply + DDFF_STATUS_LENGTH, head + DDFF_R_LENGTH, available < room ? available : room);
    }
    put_le32(reply + 4, summary);
    bmic_send(request, reply, reply_length);
  }
  __mem_free(MEM_POOL_LPRAM, reply);
  __mem_free(MEM_POOL_SHRAM, buffer);
}

void ddff_update_time(void) {
  u8* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, DDFF_HEAD_BYTES));
  for (u32 d = 0; d < kMaxDrives; ++d) {
    if (!time_needed[d] || !present(d)) continue;
    u32 length = DDFF_HEAD_BYTES;
    if (!ddff_get_info(buffer, &length, d, 0, 1)) continue;
    u8 head[DDFF_RUN_COPY];
    vmk_Memcpy(head, buffer, DDFF_RUN_COPY);
    stamp_time(head);
    if (write_back(d, head, buffer) <= DRIVER_STATUS_GOOD_MAX) time_needed[d] = 0;
  }
  __mem_free(MEM_POOL_SHRAM, buffer);
}

u32 ddff_busy_using_drives(void) {
  return (ddff_state & (DDFF_SCAN_DONE | DDFF_RUNNING)) == DDFF_SCAN_DONE ? 0 : 1;
}

void ddff_scan_drives(void) {
  {
    OS_global_lock_guard g;
    ddff_state = static_cast<u8>(ddff_state | DDFF_ALL_FLAG_3);
    vmk_Memset(status_data, 0, sizeof status_data);
    vmk_Memset(time_needed, 0, sizeof time_needed);
    ddff_num_drives_pending = ddff_num_drives_done = 0;
  }
  u8* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_SHRAM, 1, DDFF_HEAD_BYTES));
  auto* tables = static_cast<run_tables*>(__mem_alloc(MEM_POOL_LPRAM, 1, sizeof(run_tables)));
  if (!buffer || !tables || nvram_refuses() || unbacked_expand()) {
    if (tables) __mem_free(MEM_POOL_LPRAM, tables);
    if (buffer) __mem_free(MEM_POOL_SHRAM, buffer);
    OS_global_lock_guard g;
    ddff_state = static_cast<u8>((ddff_state | DDFF_SCAN_DONE) & ~(DDFF_STOPPED | DDFF_RUNNING | DDFF_ALL_FLAG_3));
    return;
  }
  vmk_Memset(tables, 0, sizeof *tables);
  for (u32 d = 0; d < kMaxDrives; ++d) {
    u32 length = DDFF_HEAD_BYTES;
    if (!present(d) || !ddff_get_info(buffer, &length, d, 0, 1)) continue;
    if (status_of(buffer) == DDFF_FLASHING) {
      // A flash the last start did not finish, or whose end it could not
      // write.
      u8 head[DDFF_RUN_COPY];
      vmk_Memcpy(head, buffer, DDFF_RUN_COPY);
      put_le32(head + DDFF_S_STATUS, completion_unwritten[d] ? DDFF_COMPLETED : unfinished_flash_outcome(d, head));
      stamp_time(head);
      if (write_back(d, head, buffer) <= DRIVER_STATUS_GOOD_MAX) completion_unwritten[d] = 0;
      continue;
    }
    if (!is_candidate(d, buffer)) continue;
    vmk_Memcpy(status_data[d], buffer, DDFF_RUN_COPY);
    tables->candidate[d] = 1;
    OS_global_lock_guard g;
    ++ddff_num_drives_pending;
    if (!(flags_of(buffer) & DDFF_FLAG_3)) ddff_state = static_cast<u8>(ddff_state & ~DDFF_ALL_FLAG_3);
  }
  if (ddff_num_drives_pending) {
    UART_Print("DDFF: %u drive(s) found with firmware upgrade request(s) pending\n", ddff_num_drives_pending);
    {
      OS_global_lock_guard g;
      ddff_state = static_cast<u8>(ddff_state | DDFF_SCAN_DONE | DDFF_RUNNING);
    }
    logical_request* l = alloc_logical_request();
    physical_request* r = alloc_physical_request();
    vmk_Memset(l, 0, offsetof(logical_request, simple_array));
    l->unit = kNoUnit;
    l->sg = l->simple_array;
    run_passes(*tables, buffer, l, r);
    // A request still out after a stop stays the adapter's.
    if (!tasks_told_to_stop() || (!r->outstanding && !l->physical_count)) {
      free_physical_request(r);
      free_logical_request(l);
    }
  }
  {
    OS_global_lock_guard g;
    ddff_state = static_cast<u8>((ddff_state | DDFF_SCAN_DONE) & ~(DDFF_STOPPED | DDFF_RUNNING | DDFF_ALL_FLAG_3));
    vmk_Memset(status_data, 0, sizeof status_data);
  }
  __mem_free(MEM_POOL_LPRAM, tables);
  __mem_free(MEM_POOL_SHRAM, buffer);
}
