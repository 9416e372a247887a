// The SCSI command table: every opcode the firmware knows, with its CDB
// length, data direction and handler; the lookups made in it; the dispatch
// of a request to its handler; the pending unit attentions of the volumes;
// and the handlers that need nothing but the request.
#include "scsi/scsi.h"

#include "cli/uart.h"
#include "core/wire.h"
#include "halapi/ciss.h"
#include "os/os.h"
#include "project_marlow/lockup.h"
#include "resource/logical_request.h"
#include "core/host_copy.h"
#include "resource/mem.h"
#include "scsi/emulation.h"
#include "scsi/sense.h"
#include "scsi/volume_access.h"
#include "tasks/io_path.h"

namespace {

// A row's low three bits give the direction and 0x08 marks a write, so OUT_WR is 0x0C and BOTH_WR
// is 0x0E. NONE is 0x01, not 0: a row with flags 0 states no direction at all, and
// scsi_short_circuit_disable_opcode answers 1 for it but 0 for NONE.
constexpr u8 NONE = SCSI_DIR_NONE;
constexpr u8 IN = SCSI_DIR_IN;
constexpr u8 OUT = SCSI_DIR_OUT;
constexpr u8 OUT_WR = SCSI_DIR_OUT | SCSI_WRITE_TYPE;
constexpr u8 BOTH_WR = SCSI_DIR_BOTH | SCSI_WRITE_TYPE;

// Carries its own opcode, unlike scsi_cmd_row, so the list can leave gaps; build_table uses the
// opcode as the index and drops it.
struct named_row {
  u8 opcode;
  const char* name;
  u8 cdb_length;
  u8 flags;
  scsi_handler handler;
};

// The rows that have a name. A row handled by scsi_invalid_command is
// refused, but still names the opcode for the lookups.
constexpr named_row named_rows[] = {
    {0x00, "TEST_UNIT_READY", 6, NONE, scsi_TestUnitReady},
    {0x01, "REZERO_UNIT", 6, NONE, scsi_no_op},
    {0x03, "REQ_SENSE", 6, IN, scsi_RequestSense},
    {0x04, "FORMAT_UNIT", 6, OUT_WR, scsi_invalid_command},
    {0x07, "REASSIGN_BLOCKS", 6, OUT, scsi_invalid_command},
    {0x08, "READ_6", 6, IN, logical_read_write},
    {0x0A, "WRITE_6", 6, OUT_WR, logical_read_write},
    {0x0F, "RD_REVERSE", 6, IN, scsi_invalid_command},
    {0x10, "WR_FILEMARKS", 6, OUT, scsi_invalid_command},
    {0x12, "INQUIRY", 6, IN, scsi_Inquiry},
    {0x13, "VERIFY_6", 6, OUT, scsi_VerifyData},
    {0x15, "MODE_SELECT_6", 6, OUT, scsi_invalid_command},
    {0x16, "RESERVE", 6, NONE, scsi_ReserveUnit},
    {0x17, "RELEASE", 6, NONE, scsi_ReleaseUnit},
    {0x1A, "MODE_SENSE_6", 6, IN, scsi_ModeSense},
    {0x1B, "START_UNIT", 6, NONE, scsi_StartUnit},
    {0x1C, "RCV_DIAG_RESULTS", 6, IN, scsi_invalid_command},
    {0x1D, "SEND_DIAG", 6, OUT, scsi_invalid_command},
    {0x1E, "PREVENT_REMOVAL", 6, NONE, scsi_no_op},
    {0x25, "RD_CAPACITY_10", 10, IN, scsi_ReadCapacity},
    {0x26, "BMIC_DATA_IN", 10, IN, execute_non_scsi_request},
    {0x27, "BMIC_DATA_OUT", 10, OUT, execute_non_scsi_request},
    {0x28, "READ_10", 10, IN, logical_read_write},
    {0x2A, "WRITE_10", 10, OUT_WR, logical_read_write},
    {0x2B, "SEEK_10", 10, NONE, scsi_invalid_command},
    {0x2E, "WR_VERIFY_10", 10, OUT_WR, scsi_invalid_command},
    {0x2F, "VERIFY_10", 10, OUT, scsi_VerifyData},
    {0x34, "PREFETCH_10", 10, NONE, scsi_invalid_command},
    {0x35, "SYNC_CACHE_10", 10, NONE, scsi_SynchronizeCache},
    {0x37, "RD_DEFECTS_10", 10, IN, scsi_invalid_command},
    {0x3B, "WR_BUFFER", 10, OUT, scsi_invalid_command},
    {0x3C, "RD_BUFFER", 10, IN, scsi_invalid_command},
    {0x3E, "RD_LONG_10", 10, IN, scsi_invalid_command},
    {0x3F, "WR_LONG_10", 10, OUT, scsi_invalid_command},
    {0x41, "WR_SAME_10", 10, OUT_WR, scsi_invalid_command},
    {0x42, "UNMAP", 10, OUT_WR, scsi_invalid_command},
    {0x48, "SANITIZE", 10, OUT, scsi_invalid_command},
    {0x4C, "LOG_SELECT", 10, OUT, scsi_invalid_command},
    {0x4D, "LOG_SENSE", 10, IN, scsi_invalid_command},
    {0x50, "XD_WRITE_10", 10, OUT_WR, scsi_invalid_command},
    {0x51, "XP_WRITE_10", 10, OUT_WR, scsi_invalid_command},
    {0x53, "XD_WR_RD_10", 10, BOTH_WR, scsi_invalid_command},
    {0x55, "MODE_SELECT_10", 10, OUT, scsi_invalid_command},
    {0x5A, "MODE_SENSE_10", 10, IN, scsi_ModeSense},
    {0x5E, "PERS_RESV_IN", 10, IN, scsi_invalid_command},
    {0x5F, "PERS_RESV_OUT", 10, OUT, scsi_invalid_command},
    {0x85, "ATA_PASSTHRU_16", 16, 0, scsi_invalid_command},
    {0x86, "ACCESS_CTL_IN", 16, IN, scsi_invalid_command},
    {0x87, "ACCESS_CTL_OUT", 16, OUT, scsi_invalid_command},
    {0x88, "READ_16", 16, IN, logical_read_write},
    {0x8A, "WRITE_16", 16, OUT_WR, logical_read_write},
    {0x8B, "OR_WRITE_16", 16, OUT_WR, scsi_invalid_command},
    {0x8D, "WR_ATTR", 16, OUT, scsi_invalid_command},
    {0x8E, "WR_VERIFY_16", 16, OUT_WR, scsi_invalid_command},
    {0x8F, "VERIFY_16", 16, OUT, scsi_VerifyData},
    {0x91, "SYNC_CACHE_16", 16, NONE, scsi_invalid_command},
    {0x93, "WR_SAME_16", 16, OUT_WR, scsi_invalid_command},
    {0x9E, "SRV_ACTION_IN", 16, IN, scsi_ServiceActionIn},
    {0x9F, "SRV_ACTION_OUT", 16, OUT, scsi_invalid_command},
    {0xA0, "REPORT_LUNS", 12, IN, scsi_ReportLuns},
    {0xA1, "ATA_PASSTHRU_12", 12, 0, scsi_invalid_command},
    {0xA3, "MAINT_IN", 12, IN, scsi_MaintenanceIn},
    {0xA4, "MAINT_OUT", 12, OUT, scsi_MaintenanceOut},
    {0xA8, "READ_12", 12, IN, logical_read_write},
    {0xAA, "WRITE_12", 12, OUT_WR, logical_read_write},
    {0xAE, "WR_VERIFY_12", 12, OUT_WR, scsi_invalid_command},
    {0xAF, "VERIFY_12", 12, OUT, scsi_VerifyData},
    {0xB5, "SECURITY_OUT", 12, OUT, scsi_invalid_command},
    {0xB7, "RD_DEFECTS_12", 12, IN, scsi_invalid_command},
    {0xC0, "CISS_DATA_IN", 16, IN, execute_non_scsi_request},
    {0xC1, "CISS_DATA_OUT", 16, OUT, execute_non_scsi_request},
    {0xC2, "CISS_REPORT_LOG_LUNS", 16, IN, scsi_ReportLuns},
    {0xC3, "CISS_REPORT_PHYS_LUNS", 16, IN, scsi_ReportLuns},
    {0xC5, "PARAID_SCSI_PASSTHRU", 0, 0, scsi_invalid_command},
    {0xC6, "PARAID_SATA_PASSTHRU", 0, 0, scsi_invalid_command},
    {0xD0, "PARAID_PASSTHRU_16", 16, 0, scsi_invalid_command},
    {0xDD, "DROP_DEAD", 0, NONE, scsi_drop_dead},
    {0xE1, "ZK_ADAPTER_COMMAND", 0, 0, scsi_invalid_command},
    {0xE2, "ZK_SEP_PASS_THRU_10", 0, 0, scsi_invalid_command},
};

// CDB length of an unnamed row, by opcode group.
constexpr u8 group_cdb_length(u32 opcode) {
  // The group is the opcode's top three bits. An unnamed 0x5B falls in 0x20-0x5F and gets 10;
  // groups without a fixed length, such as 0xE3's, get 0.
  if (opcode < 0x20) return 6;
  if (opcode < 0x60) return 10;
  if (opcode < 0x80) return 0;
  if (opcode < 0xA0) return 16;
  if (opcode < 0xC0) return 12;
  return 0;
}

// Expands the sparse list into one row per opcode, so that dispatch and the lookups can index
// directly.
constexpr scsi_command_table build_table() {
  scsi_command_table t{};
  // Every row gets the refusing handler first, so no opcode can dispatch through a null pointer.
  // This pass has to precede the named rows, which overwrite it.
  for (u32 op = 0; op < SCSI_OPCODES; ++op) t.row[op] = {scsi_invalid_command, nullptr, group_cdb_length(op), 0};
  for (const named_row& r : named_rows) t.row[r.opcode] = {r.handler, r.name, r.cdb_length, r.flags};
  return t;
}

// In build_table a second row for an opcode would silently replace the first. This check turns
// such a duplicate into a build error.
constexpr bool named_rows_distinct() {
  bool seen[SCSI_OPCODES] = {};
  for (const named_row& r : named_rows) {
    if (seen[r.opcode]) return false;
    seen[r.opcode] = true;
  }
  return true;
}
static_assert(named_rows_distinct(), "an opcode is named twice");

// Opcodes that carry data from the host when sent to an ATAPI device.
constexpr u8 data_out_opcode_list_atapi[] = {0x04, 0x0A, 0x2A, 0x2E, 0x2F, 0xAA, 0xAE, 0xAF, 0x8A,
                                             0x8E, 0x8F, 0x15, 0x55, 0x4C, 0x3B, 0x3F, 0x5B, 0x53,
                                             0x5D, 0x54, 0xA3, 0xB6, 0xBF, 0x1D, 0xE3};
// Pins the count, so adding or dropping an opcode stops the build until this number is changed
// too.
static_assert(sizeof(data_out_opcode_list_atapi) == 25);

u8 upper(char c) { return static_cast<u8>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

bool same_name(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (upper(*a) != upper(*b)) return false;
  // The loop stops at the first terminator, so the names match only if both ended there: "READ_1"
  // against "READ_10" compares a terminator with '0' and fails.
  return *a == *b;
}

}  // namespace

const scsi_command_table scsi_cmd_table = build_table();
// All zero until scsi_init has run; before that scsi_opcode_is_atapi_data_out answers 0 for every
// opcode.
u8 data_out_opcode_atapi[SCSI_OPCODES];

// scsi_RequestSense copies through this pointer and frees its buffer right after the call, so a
// function assigned here must be finished with the source when it returns.
scsi_host_copy_fn scsi_host_copy = MEM_SGHostCopy;

void scsi_init(void) {
  // Only ever sets entries to 1, so running it again changes nothing.
  for (u8 op : data_out_opcode_list_atapi) data_out_opcode_atapi[op] = 1;
}

// The index is one CDB byte and the table has 256 rows, each with a handler, so neither a range
// check nor a null check is needed.
u32 execute_scsi_request(logical_request* request) { return scsi_cmd_table.row[request->cdb[0]].handler(request); }

// ---------------------------------------------------------------------------
// Lookups

u32 scsi_target_opcode_supported(u32 opcode) {
  if (opcode >= SCSI_OPCODES) return 0;
  // Being named is not enough: FORMAT_UNIT (0x04) has a name but is handled by
  // scsi_invalid_command, so the answer is 0.
  return scsi_cmd_table.row[opcode].handler != scsi_invalid_command;
}

const char* scsi_opcode_to_ascii(u32 opcode) {
  // An unnamed row's null becomes an empty string, so callers can print the result without a
  // check.
  if (opcode >= SCSI_OPCODES || !scsi_cmd_table.row[opcode].name) return "";
  return scsi_cmd_table.row[opcode].name;
}

u32 scsi_ascii_to_opcode(const char* name) {
  if (!name) return SCSI_OPCODES;
  // Scans upwards and skips unnamed rows, whose null name cannot be compared. "read_10" gives
  // 0x28; no match gives 256, which is no valid opcode.
  for (u32 op = 0; op < SCSI_OPCODES; ++op) {
    const char* row_name = scsi_cmd_table.row[op].name;
    if (row_name && same_name(row_name, name)) return op;
  }
  return SCSI_OPCODES;
}

u32 scsi_opcode_to_data_direction(u32 opcode) {
  if (opcode >= SCSI_OPCODES) return 0;
  return scsi_cmd_table.row[opcode].flags & SCSI_DIR_MASK;
}

// Callers pass a CDB's first byte; a larger value gets 0 rather than a row
// from past the table.
u32 scsi_opcode_to_CDB_length(u32 opcode) {
  if (opcode >= SCSI_OPCODES) return 0;
  return scsi_cmd_table.row[opcode].cdb_length;
}

u32 scsi_opcode_is_read_or_write(u32 opcode) {
  if (opcode >= SCSI_OPCODES) return 0;
  // Decided by the handler, not the name: WRITE_10 gives 1, while WR_VERIFY_10 is refused and
  // VERIFY_10 has its own handler, so both give 0.
  return scsi_cmd_table.row[opcode].handler == logical_read_write;
}

u32 scsi_short_circuit_disable_opcode(u32 opcode) {
  if (opcode >= SCSI_OPCODES) return 1;
  u8 flags = scsi_cmd_table.row[opcode].flags;
  // A row without direction counts as disabling, which covers every unnamed opcode. Of the others,
  // READ_10 (0x02) gives 0, WRITE_10 (0x0C) gives 1 and VERIFY_10 (0x04), which has no write bit,
  // gives 0.
  if ((flags & SCSI_DIR_MASK) == 0) return 1;
  return (flags & SCSI_WRITE_TYPE) ? 1 : 0;
}

u32 scsi_opcode_to_smgr_flags(u32 opcode) {
  // The opcode wraps instead of being refused: 0x128 is answered as 0x28, giving 2. The results
  // are a different code from the table's bits (out is 4 there but 1 here), so the two must not be
  // mixed.
  switch (scsi_cmd_table.row[opcode & 0xFF].flags & SCSI_DIR_MASK) {
    case SCSI_DIR_OUT:
      return 1;
    case SCSI_DIR_BOTH:
      return 3;
    case SCSI_DIR_IN:
      return 2;
    default:
      return 0;
  }
}

u32 scsi_opcode_is_atapi_data_out(u32 opcode) { return data_out_opcode_atapi[opcode & 0xFF]; }

u32 scsi_cdb_to_lba(const u8* cdb, u64* lba, u32* count) {
  u64 address = 0;
  u32 blocks = 0;
  u32 recognised = 1;
  switch (cdb[0]) {
    case 0x08:
    case 0x0A:
    case 0x13:
      // The 6-byte form has a 21-bit address whose top five bits share byte 1 with other bits,
      // hence the mask. Bytes 08 12 34 56 10 give address 0x123456 and 16 blocks.
      address = ((cdb[1] & 0x1Fu) << 16) | get_be16(cdb + 2);
      blocks = cdb[4];
      break;
    case 0x28:
    case 0x2A:
    case 0x2F:
      // The 10-byte form has a 32-bit address and a 16-bit count; byte 6 between them belongs to
      // neither.
      address = get_be32(cdb + 2);
      blocks = get_be16(cdb + 7);
      break;
    case 0xA8:
    case 0xAA:
    case 0xAF:
      // Same address as the 10-byte form, but the count is 32 bits wide and starts at byte 6.
      address = get_be32(cdb + 2);
      blocks = get_be32(cdb + 6);
      break;
    case 0x88:
    case 0x8A:
    case 0x8E:
    case 0x8F:
    case 0x91:
      // Only the 16-byte form has a 64-bit address, which pushes the count to byte 10.
      address = get_be64(cdb + 2);
      blocks = get_be32(cdb + 10);
      break;
    default:
      recognised = 0;
      break;
  }
  // Stored for an unrecognised opcode too, so the caller's variables are defined whatever the
  // result.
  if (lba) *lba = address;
  if (count) *count = blocks;
  return recognised;
}

// ---------------------------------------------------------------------------
// Unit attentions

u32 SetPendingUAcondition(u32 unit, u32 bits) {
  if (unit >= MAX_LOGICAL_UNITS) return 4;
  // The OR below reads and writes back the mask. Without the lock, a report that clears the mask
  // in between would be undone, and its conditions reported twice.
  OS_global_lock_guard lock;
  *pending_unit_attentions(unit) |= bits;
  return 0;
}

u32 ClearPendingUAconditions(u32 unit) {
  if (unit >= MAX_LOGICAL_UNITS) return 4;
  // Even a plain store needs the lock: landing between the read and write-back of
  // SetPendingUAcondition, it would be lost.
  OS_global_lock_guard lock;
  *pending_unit_attentions(unit) = 0;
  return 0;
}

u32 ProcessPendingUAcondition(logical_request* request) {
  // The host's unit-attention switch (bit 0 of the driver-support word of the
  // CISS configuration table), as the CISS layer mirrors it.
  if (!IoPathVars.pending_unit_attention) return 0;
  if (request->cdb[0] == 0x12) return 0;  // INQUIRY is answered whatever is pending
  // Like INQUIRY, this command returns before the mask is read, so pending conditions stay for a
  // later command.
  if (request->cdb[0] == 0xC0 && request->cdb[1] == 0xC8) return 0;

  ErrorInfo_struct* error = scsi_error_info(request);
  // Must come before the mask is looked up by unit. Such a request is finished here as NOT READY
  // and never reaches its handler.
  if (request->unit >= MAX_LOGICAL_UNITS) {
    if (error) {
      error->CommandStatus = CMD_TARGET_STATUS;
      build_sense_data(error, SCSI_STATUS_CHECK_CONDITION, SENSE_NOT_READY, 0x04, 0x00);
    }
    return 1;
  }

  u32 pending;
  {
    // Every pending condition is consumed by this one report.
    OS_global_lock_guard lock;
    // Read and clear happen under one lock, so a bit set meanwhile is either in this report or
    // left for the next one. Sense building and printing wait until the lock is released.
    u32* mask = pending_unit_attentions(request->unit);
    pending = *mask;
    if (pending == 0) return 0;
    *mask = 0;
  }

  // One report carries one code, so the order of the tests is the priority. With 0x06 pending
  // (volume reset and configuration change) the host gets 29/0C, and the 28/00 is not reported
  // later because the mask is already cleared.
  u8 asc = 0x00, ascq = 0x00;
  if (pending & UA_POWER_ON_RESET) {
    asc = 0x29, ascq = 0x04;
  } else if (pending & UA_LUN_RESET) {
    asc = 0x29, ascq = 0x0C;
  } else if (pending & (UA_CONFIG_CHANGED | UA_STATE_CHANGED)) {
    asc = 0x28, ascq = 0x00;
  } else if (pending & UA_REPORTED_LUNS_CHANGED) {
    asc = 0x3F, ascq = 0x0C;
  }
  // Without an error record the conditions are still consumed and the request still ends here.
  if (error) {
    error->CommandStatus = CMD_TARGET_STATUS;
    build_sense_data(error, SCSI_STATUS_CHECK_CONDITION, SENSE_UNIT_ATTENTION, asc, ascq);
  }
  UART_Print("Returning Unit Attention, U%02u\n", request->unit);
  return 1;
}

// ---------------------------------------------------------------------------
// Handlers

u32 scsi_no_op(logical_request*) { return 1; }

// Always reports no sense: sense is returned with the command that raised
// it. The host gets at most the allocation length of the CDB.
u32 scsi_RequestSense(logical_request* request) {
  constexpr u32 REQUEST_SENSE_LENGTH = 20;
  u8* buffer = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 1, REQUEST_SENSE_LENGTH));
  // Zeroes leave the sense key, ASC and ASCQ at 0, which is NO SENSE, whatever the allocated
  // memory held.
  for (u32 i = 0; i < REQUEST_SENSE_LENGTH; ++i) buffer[i] = 0;
  buffer[0] = 0x70;
  // Counts the bytes after byte 7, so 18 bytes are described; the last two of the 20 stay zero.
  buffer[7] = 10;
  // An allocation length of 18 sends 18 bytes and 252 sends 20; 0 sends nothing and is not an
  // error.
  u32 bytes = request->cdb[4] < REQUEST_SENSE_LENGTH ? request->cdb[4] : REQUEST_SENSE_LENGTH;
  if (bytes) scsi_host_copy(request, reinterpret_cast<uintptr_t>(buffer), bytes, 0, SCSI_COPY_TO_HOST, nullptr);
  __mem_free(MEM_POOL_LPRAM, buffer);
  return 1;
}

// Reached from the host through opcode 0xDD. It is declared noreturn and has no return statement,
// so lockup_at must not come back.
u32 scsi_drop_dead(logical_request*) {
  UART_Print("DROP_DEAD received\n");
  lockup_at("scsi_drop_dead", "scsi/scsi", 573, LU_DROP_DEAD, 0);
}
