// Drive identification (before spin-up) and parameters (after it).
#include "core/drive_identify.h"

#include "bkgnd/bkgnd.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/internal_command.h"
#include "core/wire.h"
#include "encl/encl.h"
#include "hal_marlow/i2c.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/device_facts.h"
#include "pal/palmgr.h"
#include "raid/drive_queue.h"
#include "raid/sas_link.h"
#include "resource/physical_request.h"
#include "resource/request_pools.h"
#include "parse/tape.h"
#include "tasks/complete_task.h"
#include "tasks/task.h"

namespace {

// Identifies the device in one drive slot by SCSI commands and fills its record in two passes. The
// first clears the old identity, sends INQUIRY and branches on the device type for serial number,
// ATA data or logical units; the second reads the capacity, then mode pages, rotation rate, queue
// depths and log pages. The helpers share one transfer buffer and one physical request, so what is
// needed from an answer must be taken before the next command overwrites it. A status below 4 is
// success. Commands wait and are sent with the global lock released; it is held just for short
// updates of the record.
constexpr u32 kInquiryBytes = 60;
// An enclosure processor behind an expander is asked for its whole
// standard data; what lies past the first 60 bytes is kept beside them.
constexpr u32 kLongInquiryBytes = 100;
constexpr u16 kFirstDepthBehindExpander = 2, kLastDepthBehindExpander = 15;
constexpr u32 kInquiryAttempts = 8;
constexpr u32 kSelectionTimeoutSleep = 500;
constexpr u8 kSelectionTimeout = 10;   // iop_error: the device did not answer
constexpr u8 kCheckCondition = 4;      // iop_error: failed with sense data
constexpr u8 kUnderrun = 34;           // iop_error: the device sent less than asked
constexpr u8 kEndedByReset = 11;       // iop_error: timed out, then failed by the drive's reset
constexpr u32 kResendsAfterReset = 2;  // as many as a drive request's retries
constexpr u32 kSerialVpdBytes = 44;
// The 60 bytes before the IDENTIFY data plus its 512 bytes.
constexpr u32 kAtaVpdBytes = 572;
constexpr u32 kIdentifyAt = 60;        // IDENTIFY DEVICE data in the ATA information page
// An 8-byte header and 128 entries of 8 bytes; the largest transfer here, so it sets
// DRIVE_IDENTIFY_BUFFER_BYTES.
constexpr u32 kReportLunsBytes = 1032;
// With the usual 8-byte block descriptor the page starts at byte 12, which leaves 25 bytes for it;
// the furthest field read is the rotation rate at page bytes 20 and 21.
constexpr u32 kModeBytes = 37;
constexpr u32 kProtocolPortBytes = 39;
constexpr u32 kRotationVpdBytes = 64;
constexpr u32 kDepthVpdBytes = 32;
// A 4-byte header and up to 256 page codes.
constexpr u32 kLogPagesBytes = 260;
constexpr u32 kAtaLogBytes = 512;
constexpr u8 kNvramNoDriveChanges = 0x08;  // nvram_flags bit 3: leave the drives' settings alone
// Tested here just together with kNvramNoDriveChanges: both bits must be set for the background
// task to skip the second pass.
constexpr u8 kNvramNoTrayData = 0x80;
constexpr u8 kPeripheralTape = 0x01;
constexpr u8 kPeripheralOptical = 0x05;
constexpr u8 kPeripheralDisk = 0x00;
// In these erase states the second pass sends the drive no commands.
constexpr u8 kEraseRunning = 1, kEraseSanitizing = 2, kEraseQueued = 15;

// The maker's backplane enclosure processors, whose serial number is not
// asked for.
constexpr const char* kBackplaneModels[] = {"ZK BP 12G SAS", "ZK BP 6G SAS", "ZK BP2-8", "ZK BP3-16", "ZK MIDPLANE"};

constexpr u8 kPageErrorRecovery = 0x01;
constexpr u8 kPageRigidGeometry = 0x04;
constexpr u8 kPageCaching = 0x08;
constexpr u8 kPageControl = 0x0A;
constexpr u8 kPageProtocolPort = 0x19;
constexpr u8 kPageInfoExceptions = 0x1C;

u8 nvram_flags(void) { return local_nvram_fields()->nvram_flags; }
bool leave_drive_settings(void) { return nvram_flags() & kNvramNoDriveChanges; }

// Clearing the buffer first makes a short answer end in zeros instead of bytes of the command
// before, which the parsers would take for lengths and flags.
u8 command(u32 drive, u8 opcode, u8 flags, u8* buffer, u32 length, physical_request* r, u8 sub_code = 0) {
  if (buffer) vmk_Memset(buffer, 0, length);
  return send_identify_command(drive, opcode, flags, sub_code, buffer, length, r);
}
// One failure is forgiven, since a device may fail a first command merely to report a pending unit
// attention. The status and the request's error fields are those of the last attempt.
u8 twice(u32 drive, u8 opcode, u8 flags, u8* buffer, u32 length, physical_request* r, u8 sub_code = 0) {
  u8 s = command(drive, opcode, flags, buffer, length, r, sub_code);
  return s < 4 ? s : command(drive, opcode, flags, buffer, length, r, sub_code);
}

// Has a meaning just after a failure with sense data, so test iop_error for kCheckCondition before
// relying on the key.
u8 sense_key(physical_request* r) {
  u8 key;
  get_sense_info(r, &key, nullptr, nullptr, nullptr, nullptr);
  return key;
}

// A failure text in place of the serial number.
void failure_text(drive_parms* p, const char* text) {
  // The rest of the field stays zero; a text of 40 characters or more would fill it with no
  // terminator. The caller holds the global lock.
  vmk_Memset(p->serial_number, 0, sizeof p->serial_number);
  for (u32 i = 0; text[i] && i < sizeof p->serial_number; ++i) p->serial_number[i] = static_cast<u8>(text[i]);
}

// Takes the global lock itself and is called here without it. The non-disk mark is set but not
// cleared, so false leaves an earlier mark standing; a null text keeps the serial number already
// read.
void refuse(drive_parms* p, u8 reason, const char* text, bool non_disk) {
  OS_global_lock_guard g;
  p->drive_present = 0;
  if (non_disk) p->non_disk_device_present = 1;
  p->init_failure_reason = reason;
  if (text) failure_text(p, text);
}

// The serial number of a VPD page 0x80 answer (its page length, at most
// 40 characters), space padded.
void take_serial(drive_parms* p, const u8* page) {
  // A page length of 20 gives 20 characters and 20 spaces; a length of 60 is cut to 40.
  u32 n = page[3] < sizeof p->serial_number ? page[3] : sizeof p->serial_number;
  OS_global_lock_guard g;
  for (u32 i = 0; i < sizeof p->serial_number; ++i) p->serial_number[i] = i < n ? page[4 + i] : ' ';
}

// Either the whole vendor field matches, its padding included, or just its first two letters do.
bool maker_vendor(const u8* inquiry) {
  return vmk_Memcmp(inquiry + 8, "TORVEX  ", 8) == 0 || (inquiry[8] == 'Z' && inquiry[9] == 'K');
}

bool backplane_model(const u8* inquiry) {
  for (const char* m : kBackplaneModels) {
    u32 n = 0;
    while (m[n]) ++n;
    // Compares as many characters as the listed name has, so a product text that goes on after the
    // name matches too.
    if (vmk_Memcmp(inquiry + 16, m, n) == 0) return true;
  }
  return false;
}

// A SATA disk's ATA information page: queueing, queue depths, 48-bit
// addressing, rotation rate and firmware revision from its IDENTIFY data.
void take_ata_information(u32 drive, drive_parms* p, const u8* page) {
  const u8* id = page + kIdentifyAt;
  bool ncq = ata_word(id, 76) & (1u << 8);
  // The field holds the depth less one: 31 stands for 32 commands.
  u32 q = (ata_word(id, 75) & 0x1F) + 1u;
  OS_global_lock_guard g;
  // The flag is cleared as well as set, so a disk without queueing does not inherit it from the
  // slot's last one.
  if (PALDeviceInfo_t* e = pal_device(drive)) {
    if (ncq)
      e->DevFlags |= PAL_DEVFLAG_NCQ;
    else
      e->DevFlags &= ~static_cast<u32>(PAL_DEVFLAG_NCQ);
  }
  // A depth of 32 gives limits of 32 and 16, a depth of 4 gives 4 and 2. Without queueing, or
  // outside 4 to 32, the fixed pair below applies.
  if (ncq && q >= 4 && q <= 32) {
    p->wcd_queue_depth_limit = static_cast<u16>(q);
    p->wce_queue_depth_limit = static_cast<u16>(q / 2);
  } else {
    p->wcd_queue_depth_limit = 32;
    p->wce_queue_depth_limit = 16;
  }
  u16 rate = ata_word(id, 217);
  // 1 means non-rotating, and 0x401 to 0xFFFE is a rate in rpm, such as 0x1C20 for 7200. Other
  // values are unreported or reserved and leave rpm as it was.
  if (rate == 1 || (rate >= 0x401 && rate <= 0xFFFE)) p->rpm = rate;
  for (u32 i = 0; i < 4; ++i) {  // ATA strings keep two characters a word, swapped
    // The word 0x5A41 gives 'Z' and then 'A'.
    u16 w = ata_word(id, 23 + i);
    p->firmware_version[2 * i] = static_cast<u8>(w >> 8);
    p->firmware_version[2 * i + 1] = static_cast<u8>(w);
  }
  // The disk must both support 48-bit addressing (word 83) and have it enabled (word 86). The
  // result is reported on the console and does not refuse the drive.
  bool lba48 = (ata_word(id, 83) & (1u << 10)) && (ata_word(id, 86) & (1u << 10));
  if (!lba48) UART_Print("SATA drive D%03u in 28-bit addressing mode\n", drive);
}

void tape_or_optical(u32 drive, drive_parms* p, physical_request* r, u8* buffer) {
  get_tape_drive_params(drive, r, buffer);
  const PALDeviceInfo_t* e = pal_device(drive);
  // ActivePath is checked against the table before it indexes Path, since a device without a
  // usable path may hold a value out of range.
  if ((p->inquiry_data[0] & 0x1F) == kPeripheralTape && e && e->ActivePath < PAL_MAX_PATHS &&
      e->Path[e->ActivePath].Depth == 1) {
    UART_Print("Direct attached SEQUENTIAL_DEVICE drive = %X\n", drive);
    if (e->Path[e->ActivePath].CtlrPhyMap == 0) UART_Print("PALMGR.PALDeviceInfo[drive].Path[p].CtlrPhyMap == 0\n");
  }
  if (twice(drive, OP_REPORT_LUNS, 0, buffer, kReportLunsBytes, r) < 4) {
    u32 list = get_be32(buffer);
    OS_global_lock_guard g;
    // The answer starts with the list's length in bytes, 8 for each unit: 24 means 3 units. The
    // count is held to 255, what its one byte can store.
    p->lun_cnt = static_cast<u8>(list / 8 > 255 ? 255 : list / 8);
  } else {
    UART_Print("Report LUNs to device, D%03u failed\n", drive);
  }
}

// MODE SENSE(6) into `buffer`; the page follows the header and the block
// descriptors the header announces.
u8* page_of(u8* buffer) { return buffer + 4 + buffer[3]; }

// The answer of a MODE SENSE made a MODE SELECT parameter list (the mode
// data length, the device-specific byte and the saveable bit are reserved
// there); written up to `attempts` times. The status of the last.
u8 write_page(u32 drive, u8* buffer, u32 room, physical_request* r, u32 attempts) {
  // The length byte does not count itself: 23 announces 24 bytes, a 4-byte header, an 8-byte
  // descriptor and a 12-byte page. It must be read before the next lines clear it, and is cut to
  // what the MODE SENSE asked for.
  u32 length = buffer[0] + 1u;
  if (length > room) length = room;
  buffer[0] = 0;
  buffer[2] = 0;
  page_of(buffer)[0] &= 0x7F;
  u8 status = 4;
  // Sent with send_internal_command directly: command() and the resends of send_identify_command()
  // clear the buffer, which here holds the parameter list to be written.
  for (u32 i = 0; i < attempts && status >= 4; ++i)
    status = send_internal_command(drive, OP_MODE_SELECT_6, 0, 0, buffer, length, r);
  return status;
}

// Informational exceptions of a SAS disk; false when the drive is refused.
bool informational_exceptions(u32 drive, drive_parms* p, physical_request* r, u8* buffer) {
  // The changeable values are a mask of what the drive lets a host set. Bit 3 of page byte 2
  // disables exception reporting, and a set mask bit is taken as support for the feature.
  u8 status = command(drive, OP_MODE_SENSE_6, MODE_CHANGEABLE | kPageInfoExceptions, buffer, kModeBytes, r);
  if (status >= 4) {
    // Kept from the first try because the second overwrites iop_error. The drive is refused when
    // both tries fail without sense data; one that answers with sense data merely lacks the page
    // and is accepted.
    bool adapter_error = r->iop_error != kCheckCondition;
    status = command(drive, OP_MODE_SENSE_6, MODE_CHANGEABLE | kPageInfoExceptions, buffer, kModeBytes, r);
    if (status >= 4 && adapter_error && r->iop_error != kCheckCondition) {
      refuse(p, INIT_FAILURE_INFO_EXCEPTIONS, nullptr, false);
      return false;
    }
  }
  if (status >= 4 || !(page_of(buffer)[2] & 0x08)) return true;
  p->smart_supported = 1;
  p->remembered_len_inf_excpt = static_cast<u16>(buffer[0] + 1u);
  if (command(drive, OP_MODE_SENSE_6, MODE_DEFAULT | kPageInfoExceptions, buffer, kModeBytes, r) >= 4) return true;
  u8* page = page_of(buffer);
  // Reporting is disabled by default: smart_supported stays 1 and nothing is written.
  if (page[2] & 0x08) return true;
  p->smart_supported |= 0x04;
  // The low four bits of byte 3 choose how an exception is reported. The page is left alone when
  // they already hold 4 or when NVRAM forbids changes.
  if ((page[3] & 0x0F) == 4 || leave_drive_settings()) return true;
  // The upper four bits are kept, so 0x86 becomes 0x84. What goes back is the default page with
  // this one field changed, and a failed write does not refuse the drive.
  page[3] = static_cast<u8>((page[3] & 0xF0) | 4);
  write_page(drive, buffer, kModeBytes, r, 2);
  return true;
}

void caching(u32 drive, drive_parms* p, bool sas, physical_request* r, u8* buffer) {
  // A SAS drive is judged by its default setting, other drives by the current one.
  u8 control = sas ? MODE_DEFAULT : MODE_CURRENT;
  if (command(drive, OP_MODE_SENSE_6, control | kPageCaching, buffer, kModeBytes, r) < 4) {
    u8* page = page_of(buffer);
    if (page[2] & 0x04) {
      // Recorded before the NVRAM test, so the record tells of the cache even when the drive is
      // left as it is.
      p->write_cache_was_enabled = 1;
      // The write cache is decided once a configuration is loaded.
      if (!leave_drive_settings()) {
        // Clears the write cache enable bit and keeps the others: 0x14 becomes 0x10.
        page[2] &= static_cast<u8>(~0x04);
        write_page(drive, buffer, kModeBytes, r, 1);
      }
    }
  }
  if (sas && p->torvex_vendor_id &&
      command(drive, OP_MODE_SENSE_6, MODE_CHANGEABLE | kPageCaching, buffer, kModeBytes, r) < 4)
    p->write_cache_changeable = (page_of(buffer)[2] & 0x04) ? 1 : 0;
}

void error_recovery(u32 drive, physical_request* r, u8* buffer) {
  if (command(drive, OP_MODE_SENSE_6, MODE_DEFAULT | kPageErrorRecovery, buffer, kModeBytes, r) >= 4) return;
  u8* page = page_of(buffer);
  // Bit 2 asks the drive to report errors it recovered from; nothing is written when it is already
  // set.
  if ((page[2] & 0x04) || leave_drive_settings()) return;
  page[2] |= 0x04;
  write_page(drive, buffer, kModeBytes, r, 1);
}

// Fixed-format sense data has a 32-bit information field, too small for block addresses past 4G.
// Bit 2 of page byte 2 switches the drive to descriptor format, which carries 64 bits; the caller
// therefore asks for it on large drives.
void descriptor_sense(u32 drive, physical_request* r, u8* buffer) {
  if (command(drive, OP_MODE_SENSE_6, MODE_CURRENT | kPageControl, buffer, kModeBytes, r) >= 4) {
    UART_Print("Mode Sense - Control mode page.\n");
    return;
  }
  u8* page = page_of(buffer);
  if (page[2] & 0x04) return;
  page[2] |= 0x04;
  if (write_page(drive, buffer, kModeBytes, r, 1) >= 4)
    UART_Print("Mode select: Control mode page - Setting D_SENSE bit. \n");
}

// Page 0xB1 is tried first, as it can also report a non-rotating drive with the value 1. The rigid
// geometry page is the fallback, and when both fail rpm keeps its earlier value. Must run before
// log_pages(), which tests rpm.
void rotation_rate(u32 drive, drive_parms* p, physical_request* r, u8* buffer) {
  if (command(drive, OP_INQUIRY, 0xB1, buffer, kRotationVpdBytes, r) < 4) {
    p->rpm = get_be16(buffer + 4);
    return;
  }
  if (command(drive, OP_MODE_SENSE_6, MODE_CURRENT | kPageRigidGeometry, buffer, kModeBytes, r) < 4) {
    p->rpm = get_be16(page_of(buffer) + 20);
    return;
  }
  UART_Print("Can't get RPM for SAS drive D%03u\n", drive);
}

void sas_queue_depths(u32 drive, drive_parms* p, physical_request* r, u8* buffer) {
  // Set first, so each early return below leaves a complete pair of limits.
  p->wcd_queue_depth_limit = 64;
  p->wce_queue_depth_limit = 32;
  // The phy control and discover subpage: the device's phy count.
  if (command(drive, OP_MODE_SENSE_6, kPageProtocolPort, buffer, kProtocolPortBytes, r, 1) < 4 && page_of(buffer)[7]) {
    {
      OS_global_lock_guard g;
      if (PALDeviceInfo_t* e = pal_device(drive)) e->NumPhys = page_of(buffer)[7];
    }
    // The same page again, now without the subpage. It may be shorter than the 37 bytes asked for,
    // so an underrun counts as an answer.
    u8 status = command(drive, OP_MODE_SENSE_6, kPageProtocolPort, buffer, kModeBytes, r);
    if (status < 4 || r->iop_error == kUnderrun) {
      u8* page = page_of(buffer);
      if (!(page[2] & 0x10)) {
        page[2] |= 0x10;
        write_page(drive, buffer, kModeBytes, r, 2);
      }
    }
  }
  // A page length above 27 means the page reaches byte 31, the last one read below.
  if (command(drive, OP_INQUIRY, 0xD0, buffer, kDepthVpdBytes, r) >= 4 || buffer[3] <= 27) return;
  u32 first = get_be16(buffer + 28), second = get_be16(buffer + 30);
  if (first < 1 || first > 64) return;
  p->wcd_queue_depth_limit = static_cast<u16>(first);
  // A second value out of range is replaced by half the first: 48 and 0 give 48 and 24. A first
  // value out of range has already left both defaults in place.
  p->wce_queue_depth_limit = static_cast<u16>(second >= 1 && second <= 64 ? second : first / 2);
}

void log_pages(u32 drive, drive_parms* p, bool sas, physical_request* r, u8* buffer) {
  u8 status = 4;
  for (u32 i = 0; i < 2 && status >= 4 && !tasks_told_to_stop(); ++i) {
    status = command(drive, OP_LOG_SENSE, 0x40, buffer, kLogPagesBytes, r);
    // Pauses just for a device that did not answer; other failures are tried again at once.
    if (status >= 4 && r->iop_error == kSelectionTimeout) OS_sleep(kSelectionTimeoutSleep);
  }
  if (status >= 4) return;
  u32 n = get_be16(buffer + 2);
  // The announced length may exceed what was transferred, so it is held to the 256 bytes after the
  // header.
  if (n > kLogPagesBytes - 4) n = kLogPagesBytes - 4;
  u8 flags = 0;
  for (u32 i = 0; i < n; ++i) {
    // The low six bits are the page code; the two above them are not part of it.
    switch (buffer[4 + i] & 0x3F) {
      case 0x0F: flags |= 0x01; break;
      case 0x10: flags |= 0x02; break;
      case 0x15: flags |= 0x04; break;
      case 0x2F: flags |= 0x08; break;
      case 0x36:
        flags |= 0x10;
        // For SAS the listed page is enough. A SATA disk gets this flag from ata_wear_log()
        // instead.
        if (sas && p->rpm == DRIVE_RPM_NON_ROTATING) p->ssd_gas_gauge_flags = 1;
        break;
      default: break;
    }
  }
  p->supported_log_page_flags = flags;
}

// Builds the descriptor by hand because the log address and block count have no place among
// send_internal_command()'s arguments. Just the success of the read matters: it sets the flag, and
// the log's contents are not looked at.
void ata_wear_log(u32 drive, drive_parms* p, physical_request* r, u8* buffer) {
  logical_request* l = get_thread_logical();
  internal_command_desc d{};
  d.opcode = OP_ATA_PASS_THROUGH_16;
  d.sub_code = 0x2F;  // READ LOG EXT
  d.drive = static_cast<u16>(drive);
  d.flags = ATA_PT_PIO_IN;
  d.wait = 1;
  d.count = 1;
  d.lba = 0xB6;  // the log address
  d.buffer = reinterpret_cast<uintptr_t>(buffer);
  d.length = kAtaLogBytes;
  d.logical = l;
  d.physical = r;
  l->physical_count = 1;
  if (internal_command(&d) < 4) p->ssd_gas_gauge_flags = 1;
}

}  // namespace

// Sends at most three times, the first and two resends. A failure with another code goes back at
// once, so the callers' own retries come on top: twice() can send a command six times.
u8 send_identify_command(u32 drive, u8 opcode, u8 flags, u8 sub_code, void* buffer, u32 length,
                         physical_request* r) {
  u8 status = send_internal_command(drive, opcode, flags, sub_code, buffer, length, r);
  // Once the tasks are told to stop nothing is sent again: the request may
  // still be out from a wait the stop cut short.
  for (u32 i = 0; i < kResendsAfterReset && status >= 4 && r->iop_error == kEndedByReset && !tasks_told_to_stop();
       ++i) {
    // Clears whatever the timed-out attempt may have left, as command() did before the first send.
    if (buffer) vmk_Memset(buffer, 0, length);
    status = send_internal_command(drive, opcode, flags, sub_code, buffer, length, r);
  }
  return status;
}

u32 get_drive_params_pre_spinup(u32 drive, physical_request* r, u8* buffer) {
  drive_parms* p = drive_record(drive);
  if (!p) return 4;
  {
    OS_global_lock_guard g;
    vmk_Memset(p->serial_number, 0, sizeof p->serial_number);
    vmk_Memset(p->firmware_version, 0, sizeof p->firmware_version);
    // An enclosure processor is a device, never a drive: discovery marks it
    // so, and its own identification keeps the mark (discovery's expander
    // test and the host's pass-through to it read it).
    if (PALDeviceType(drive) != PAL_DEVICE_SEP) p->non_disk_device_present = 0;
    p->addnl_inq_len = 0;
    p->init_failure_reason = 0;
    p->write_cache_was_enabled = 0;
    p->torvex_vendor_id = 0;
    p->torvex_drive = 0;
    p->inquiry_valid = 0;
    p->ssd_gas_gauge_flags = 0;
    p->supported_log_page_flags = 0;
    p->remembered_len_inf_excpt = 0;
    p->predictive_failure_logged = 0;
    p->predictive_failure_detected = 0;
    p->predictive_failure_save_tray_data = 0;
    p->predictive_failure_ascq = 0;
    p->lun_cnt = 0;
    // Stays in place when INQUIRY fails, so the slot does not show the type of the device that was
    // there before.
    p->inquiry_data[0] = INQUIRY_NO_DEVICE;
    p->qdepth_limit = 0xFFFF;
  }
  // Without a request the call just clears the slot, and that counts as success.
  if (!r) return 0;

  u32 asked = kInquiryBytes;
  if (PALDeviceType(drive) == PAL_DEVICE_SEP) {
    const PALDeviceInfo_t* e = pal_device(drive);
    u16 depth = e && e->ActivePath < PAL_MAX_PATHS ? e->Path[e->ActivePath].Depth : 0;
    // For example, an enclosure processor at depth 2 is asked for 100 bytes, one at depth 1 for
    // 60.
    if (depth >= kFirstDepthBehindExpander && depth <= kLastDepthBehindExpander) asked = kLongInquiryBytes;
  }
  // A drive that does not answer is asked again after a pause; once the
  // tasks are told to stop it is asked no more: the pauses would keep the
  // task alive past the stop's grace, and with it every block the firmware
  // took.
  u8 status = 4;
  for (u32 attempt = 0; attempt < kInquiryAttempts && status >= 4 && !tasks_told_to_stop(); ++attempt) {
    status = command(drive, OP_INQUIRY, 0, buffer, asked, r);
    if (status >= 4 && r->iop_error == kSelectionTimeout) OS_sleep(kSelectionTimeoutSleep);
  }
  if (status >= 4) {
    refuse(p, INIT_FAILURE_INQUIRY, "INQUIRY FAILED", false);
    return 4;
  }
  {
    OS_global_lock_guard g;
    // Byte 4 is the additional length. With 2 or less the answer is too short to be kept, and
    // inquiry_valid stays 0.
    if (buffer[4] > 2) {
      p->torvex_vendor_id = maker_vendor(buffer) ? 1 : 0;
      vmk_Memcpy(p->inquiry_data, buffer, kInquiryBytes);
      // The additional length does not count the first five bytes: 95 makes 100, of which 40 go to
      // addnl_inq_data. The cap at the bytes asked for keeps the copy inside the answer.
      u32 answered = buffer[4] + 5u < asked ? buffer[4] + 5u : asked;
      if (answered > kInquiryBytes) {
        p->addnl_inq_len = static_cast<u8>(answered - kInquiryBytes);
        vmk_Memcpy(p->addnl_inq_data, buffer + kInquiryBytes, p->addnl_inq_len);
      }
      p->inquiry_valid = 1;
      p->torvex_drive = p->torvex_vendor_id;
    }
    // The type byte is kept even from an answer too short to be valid.
    p->inquiry_data[0] = buffer[0];
  }
  u8 peripheral = buffer[0] & 0x1F;
  u8 box = DRIVE_NO_BOX, bay = 0;
  // The lookup works on locals, so the lock is taken just to store box and bay as a pair. A tape
  // drive keeps DRIVE_NO_BOX and bay 0.
  if (peripheral != kPeripheralTape) enclosure_box_and_bay(drive, &box, &bay);
  {
    OS_global_lock_guard g;
    p->box_index = box;
    p->phys_bay_in_box = bay;
  }

  u8 kind = PALDeviceType(drive);
  if (kind == PAL_DEVICE_SEP) {
    if (!backplane_model(p->inquiry_data)) {
      if (command(drive, OP_INQUIRY, 0x80, buffer, kSerialVpdBytes, r) < 4) {
        take_serial(p, buffer);
      } else {
        UART_Print("D%03u - Inquiry to SEP for VPD page to get serial # failed.\n", drive);
        // Noted as the failure reason, but the slot is not refused and the call still returns 0.
        p->init_failure_reason = INIT_FAILURE_VPD;
      }
    }
  } else if (peripheral == kPeripheralTape || peripheral == kPeripheralOptical) {
    tape_or_optical(drive, p, r, buffer);
  } else if (peripheral == kPeripheralDisk) {
    // A failure here is no error: the serial number stays zero from the clearing above.
    if (command(drive, OP_INQUIRY, 0x80, buffer, kSerialVpdBytes, r) < 4) take_serial(p, buffer);
    if (kind == PAL_DEVICE_SATA) {
      {
        OS_global_lock_guard g;
        // Replaces the vendor test made above: SATA disks behind SCSI translation report "ATA" as
        // vendor, so the maker shows in the product text at byte 16.
        p->torvex_vendor_id = p->inquiry_data[16] == 'Z' && p->inquiry_data[17] == 'K' ? 1 : 0;
        p->torvex_drive = p->torvex_vendor_id;
      }
      if (command(drive, OP_INQUIRY, 0x89, buffer, kAtaVpdBytes, r) < 4) {
        take_ata_information(drive, p, buffer);
      } else {
        UART_Print("Inquiry to SATA drive D%03u for VPD page to get ATA info failed.\n", drive);
        p->init_failure_reason = INIT_FAILURE_VPD;
      }
    }
  }
  // Just reported, since a disk that is not spun up yet may rightly say it is not ready.
  if (twice(drive, OP_TEST_UNIT_READY, 0, nullptr, 0, r) >= 4) UART_Print("GDP TestUnitReady failed D%03u\n", drive);
  return 0;
}

void get_drive_params_post_spinup(u32 drive, physical_request* r, u8* buffer) {
  drive_parms* p = drive_record(drive);
  if (!p) return;
  // Applies to the background task alone; a call from another task goes through the full pass even
  // with both bits set.
  bool quiet_hba = current_task_id() == TASK_BKGND &&
                   (nvram_flags() & (kNvramNoDriveChanges | kNvramNoTrayData)) == (kNvramNoDriveChanges | kNvramNoTrayData);
  bool erasing = p->erase_state == kEraseRunning || p->erase_state == kEraseSanitizing || p->erase_state == kEraseQueued;
  if (quiet_hba || erasing) {
    if (erasing) OS_sleep(50);
    // Uses the depth limits already in the record; capacity and key name stay as they were.
    configure_queue_depth(drive);
    return;
  }
  u8 kind = PALDeviceType(drive);
  bool sas = kind == PAL_DEVICE_SAS;

  // Capacity.
  if (twice(drive, OP_READ_CAPACITY_10, 0, buffer, 8, r) >= 4) {
    refuse(p, INIT_FAILURE_READ_CAPACITY, "READ_CAPACITY FAILED", false);
    return;
  }
  u32 last10 = get_be32(buffer);
  // The answer is the last block's address. It is widened before the addition, so 0xFFFFFFFF gives
  // 0x100000000 and not 0.
  u64 capacity = static_cast<u64>(last10) + 1;
  u32 block_size = get_be32(buffer + 4);
  u8 shift = 0;
  u32 aligned = 0;
  u8 status = command(drive, OP_SERVICE_ACTION_IN_16, SAI_READ_CAPACITY_16, buffer, 32, r);
  // Sense key 5, illegal request, means the drive does not know the 16-byte command. It is not
  // asked again, and the 10-byte values stand.
  bool lacks_16 = status >= 4 && r->iop_error == kCheckCondition && sense_key(r) == 5;
  if (status >= 4 && !lacks_16) status = command(drive, OP_SERVICE_ACTION_IN_16, SAI_READ_CAPACITY_16, buffer, 32, r);
  if (status < 4) {
    capacity = get_be64(buffer) + 1;
    block_size = get_be32(buffer + 8);
    // An exponent: 3 means 8 logical blocks to a physical one, 4096 bytes with 512-byte blocks.
    shift = buffer[13] & 0x0F;
    aligned = get_be16(buffer + 14) & 0x3FFF;
  } else if (!lacks_16 && last10 == 0xFFFFFFFFu) {
    // 0xFFFFFFFF in the 10-byte answer means the capacity does not fit there, so the size is
    // unknown once the 16-byte command has failed twice. With a smaller value the 10-byte answer
    // is used.
    refuse(p, INIT_FAILURE_READ_CAPACITY, "READ_CAPACITY_16 FAILED", false);
    return;
  }
  {
    OS_global_lock_guard g;
    // Stored before the checks below, so the record of a refused drive still shows its size.
    p->capacity = capacity;
    p->block_size = block_size;
    p->physical_block_size_shift_factor = shift;
  }
  if (aligned) {
    sob_error("READ_CAPACITY_16: D%03u physical block alignment 0x%08X != 0\n", drive, aligned);
    refuse(p, INIT_FAILURE_BLOCKS, "INVALID PBLOCK ALIGNMENT", true);
    return;
  }
  if (block_size != 512) {
    refuse(p, INIT_FAILURE_BLOCKS, "INVALID BLOCK SIZE", true);
    return;
  }
  // A drive without room for the reserved area at its end holds no
  // configuration and no data: it is not taken.
  if (capacity < DRIVE_RESERVED_BLOCKS) {
    refuse(p, INIT_FAILURE_BLOCKS, nullptr, true);
    return;
  }
  // Cannot wrap below zero because of the check above.
  p->usable_blocks = capacity - DRIVE_RESERVED_BLOCKS;

  // The one mode page step that can refuse the drive, so it comes before the steps that change
  // settings or limits.
  if (sas && !informational_exceptions(drive, p, r, buffer)) return;
  caching(drive, p, sas, r, buffer);
  if (sas) error_recovery(drive, r, buffer);
  if (capacity > 0x100000000ull) descriptor_sense(drive, r, buffer);
  if (sas) rotation_rate(drive, p, r, buffer);
  RPI_check_drive_capability(drive);
  if (sas) sas_queue_depths(drive, p, r, buffer);
  log_pages(drive, p, sas, r, buffer);
  // rpm is known by now: rotation_rate() set it for SAS, the ATA information page in the first
  // pass for SATA.
  if (kind == PAL_DEVICE_SATA && p->rpm == DRIVE_RPM_NON_ROTATING) ata_wear_log(drive, p, r, buffer);
  // Must follow sas_queue_depths(), which sets the limits.
  configure_queue_depth(drive);
  // Last, because the name is made from the capacity, block size and rpm found above.
  build_drive_key_name(drive);
}
