// The console report of a failed drive command: which failures stay quiet,
// the failure line with the sense key, code and qualifier, the block range
// of medium and range errors, and the sense data itself.
#include "bkgnd/bkgnd.h"
#include "cli/console_settings.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "pal/palapi.h"
#include "raid/raid.h"
#include "resource/dump.h"
#include "resource/logical_request.h"
#include "tasks/complete_task.h"

namespace {

// Turns a failed physical request into console text. print_drive_error decodes the sense once,
// drops expected failures through a chain of early returns, and prints the failure line, the sense
// triple and, for some errors, the block range or the CDB. print_sense_data builds its dump in a
// sense_text, which empties itself in pieces. The dump comes before most of the early returns, so
// a failure whose line is dropped can still leave its sense data.
constexpr u8 kBlockLimitsPage = 0xB1;

// Routine INQUIRY and TEST UNIT READY errors are not printed.
constexpr u32 kQuietRequest = 0x01;

// Adapter errors a bus reset explains.
bool reset_explains(u8 iop_error) { return iop_error == 2 || iop_error == 14 || iop_error == 23; }

constexpr u32 kSenseGroup = 28;
// Flushing beyond 100 of 256 characters leaves ample room for the next piece: a sense byte adds
// three characters, and a group heading four more.
constexpr u32 kSenseFlushAt = 100;
constexpr u32 kSenseTextSize = 256;

// Text stays zero-terminated and length stays below the buffer size. The array itself starts
// uninitialized, so the user sets text[0] before the first add.
struct sense_text {
  char text[kSenseTextSize];
  u32 length = 0;

  // A reported length that does not fit is cut to the last index: at length 250 six bytes are
  // left, so a result of 7 adds 5 and length becomes 255. A zero or negative result leaves length
  // alone.
  void add(const char* format, unsigned value) {
    int n = vmk_Snprintf(text + length, sizeof text - length, format, value);
    if (n > 0) length += static_cast<u32>(n) < sizeof text - length ? static_cast<u32>(n) : sizeof text - length - 1;
  }
  void add_text(const char* t) {
    while (*t && length + 1 < sizeof text) text[length++] = *t++;
    text[length] = 0;
  }
  void flush() {
    if (!length) return;
    if (verbose_drive_failure)
      UART_Print("%s", text);
    else
      sob_put_data(length, text);
    length = 0;
    text[0] = 0;
  }
  void flush_if_long() {
    if (length > kSenseFlushAt) flush();
  }
};

}  // namespace

void print_sense_data(physical_request* r) {
  sense_text s;
  s.text[0] = 0;
  char serial[41];
  // The serial is a 40-byte field with no promised terminator, hence the 41st byte.
  vmk_Memcpy(serial, drive_serial_number(r->actual_drive), 40);
  serial[40] = 0;
  s.add_text("Drive SN: ");
  s.add_text(serial);
  s.add_text("\n");
  if (r->cdb_length) {
    s.add_text("CDB=0x");
    // Bounded by the array as well as by cdb_length, so an oversized length cannot read past the
    // CDB.
    for (u32 i = 0; i < r->cdb_length && i < sizeof r->cdb; ++i) {
      s.add("%02X", r->cdb[i]);
      s.flush_if_long();
    }
  }
  s.add_text("\nCC Sense Data--");
  // The loop below indexes from this first field, so the sense bytes must stay consecutive in the
  // request record.
  const u8* sense = &r->iop_sense_byte_0;
  for (u32 i = 0; i < PHYSICAL_SENSE_BYTES; ++i) {
    // Each group starts a line headed by its offset in hex: byte 28 begins the line "1C:".
    if (i % kSenseGroup == 0) s.add("\n%02X:", i);
    s.add(" %02X", sense[i]);
    s.flush_if_long();
  }
  s.add_text("\n");
  s.flush();
}

void print_drive_error(physical_request* r) {
  u8 key = 0, code = 0, qualifier = 0, valid = 0;
  u64 information = 0;
  get_sense_info(r, &key, &code, &qualifier, &valid, &information);
  const u32 drive = r->actual_drive;
  const u8* cdb = r->cdb;
  const bool cc = r->iop_scsi_status == SCSI_STATUS_CHECK_CONDITION;
  // A request without a logical request is not quiet, so its errors are reported in full.
  const bool quiet = r->logical && (r->logical->request_type & kQuietRequest);
  const bool non_disk = non_disk_device_present(drive);
  // During a sanitize the failure line and the sense triple are left out, but a PL log value is
  // still printed.
  const bool erasing = cc && erase_kcq_sanitize_in_progress(key, code, qualifier);

  // Asking whether the drive supports SANITIZE is allowed to fail.
  if (cdb[0] == OP_MAINTENANCE_IN && cdb[1] == MI_REPORT_SUPPORTED_OPCODES && cdb[3] == OP_SANITIZE && cc && key == SENSE_ILLEGAL_REQUEST)
    return;
  if (cc && key != SENSE_NOT_READY && !(non_disk && quiet)) print_sense_data(r);

  if (bus_reset_occurred && reset_explains(r->iop_error)) return;
  if (cdb[0] == OP_INQUIRY && quiet) return;
  if (cdb[0] == OP_TEST_UNIT_READY && quiet && non_disk && code == ASC_MEDIUM_NOT_PRESENT) return;
  // The index test comes first because it guards the pdd lookup after it.
  if (drive < PDD_DRIVES && pdd[drive].bus_reset_seen && cc && key == SENSE_UNIT_ATTENTION &&
      code == ASC_POWER_ON_OR_RESET)
    return;
  if (cdb[0] == OP_INQUIRY && cdb[2] == kBlockLimitsPage && key == SENSE_ILLEGAL_REQUEST) return;

  const phys_req_failure f{r, cdb[0], static_cast<u8>(r->PALPhyReq.PLErr), r->iop_error, r->iop_scsi_status};
  // Set while printed text still lacks its newline, so that each exit below knows whether to end
  // the line.
  bool line_open = false;
  if (cdb[0] == OP_LOG_SENSE) {
    if (!erasing) {
      printPhysReqFailure(&f, drive);
      line_open = true;
    }
  } else {
    if (cdb[0] == OP_MODE_SENSE_6 || (cdb[0] == OP_SERVICE_ACTION_IN_16 && cdb[1] == SAI_READ_CAPACITY_16) ||
        (cdb[0] == OP_TEST_UNIT_READY && key == SENSE_NOT_READY))
      return;
    if (!erasing) {
      printPhysReqFailure(&f, drive);
      line_open = true;
    }
  }

  if (r->PALPhyReq.PLErrLog) {
    UART_Print("  PLLog=0x%X", r->PALPhyReq.PLErrLog);
    line_open = true;
  }
  if (!cc) {
    if (line_open) UART_Print("\n");
    return;
  }
  if (!erasing) {
    printScsiKCQ(key, code, qualifier);
    line_open = false;
  }

  // The 16-byte form holds the block address in bytes 2-9 and the count in 10-13; the 10-byte form
  // holds them in 2-5 and 7-8. Both are decoded here and long_cdb picks the pair to print.
  const bool long_cdb = cdb[0] == OP_READ_16 || cdb[0] == OP_WRITE_16;
  const unsigned long long lba16 = get_be(cdb + 2, 8);
  const unsigned count16 = static_cast<unsigned>(get_be(cdb + 10, 4));
  const unsigned lba10 = static_cast<unsigned>(get_be(cdb + 2, 4));
  const unsigned count10 = static_cast<unsigned>(get_be(cdb + 7, 2));
  bool tail = false;
  if (key == SENSE_MEDIUM_ERROR && code == ASC_UNRECOVERED_READ_ERROR) {
    if (long_cdb)
      UART_Print(" LBA=0x%llX Cnt=0x%X", lba16, count16);
    else
      UART_Print(" LBA=0x%X Cnt=0x%X", lba10, count10);
    tail = true;
  }
  if (key == SENSE_ILLEGAL_REQUEST && code == ASC_LBA_OUT_OF_RANGE) {
    const drive_parms* dp = drive_record(drive);
    const unsigned long long capacity = dp ? dp->capacity : 0;
    const unsigned long long meta = dp ? dp->usable_blocks : 0;  // the reserved area's first block
    if (long_cdb)
      UART_Print(" LBA=0x%llX Cnt=0x%X DrvCap=0x%llX LBA=0x%llX", lba16, count16, capacity, meta);
    else
      UART_Print(" LBA=0x%X Cnt=0x%X DrvCap=0x%llX MetaLBA=0x%llX", lba10, count10, capacity, meta);
    tail = true;
  }
  // An out-of-range block address has this key too, so its CDB follows the range printed above.
  if (key == SENSE_ILLEGAL_REQUEST && r->cdb_length) {
    // The CDB ends the failure's own line (the dump ends it).
    UART_Print(" Bad CDB:");
    dump_hex(cdb, r->cdb_length < sizeof r->cdb ? r->cdb_length : sizeof r->cdb, DUMP_HEX_NO_CHARS);
    return;
  }
  if (tail || line_open) UART_Print("\n");
}
