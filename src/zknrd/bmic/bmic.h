// The controller command set (BMIC): the 256-row command table, its
// accessors and the dispatcher the PARSE task calls for every request that
// is neither a volume read or write nor a SCSI command; and the contract
// every handler of the table keeps.
//
// Handler contract: a handler takes the logical request, reads its
// parameters from `unit`, `block`, `count` and `cdb`, moves data through
// the host copy (never more than the host's list holds), reports failure in
// the request's status byte (bmic_status) and returns 1 when the request is
// finished; any other result means it completes the request itself later.
// Handlers run in the PARSE task. The table is read-only; the accessors may
// be called from any context.
#pragma once

#include "kernel/types.h"

struct logical_request;

using bmic_handler = u32 (*)(logical_request* request);

// Request status bytes a handler leaves (ORed into the host command's error
// flags at completion).
enum bmic_status : u8 {
  BMIC_NOT_AVAILABLE = 0x02,
  BMIC_FAILED = 0x04,          // CISS status 1, sense 3/0x11/0
  BMIC_I2C_FAILED = 0x0C,
  BMIC_INVALID = 0x10,         // CISS status 4, printed "BadReq:..."
  BMIC_INVALID_QUIET = 0x20,   // CISS status 4, not printed
};

// Command codes of the handlers built here and of the rows other code names.
enum bmic_command : u8 {
  BMIC_ID_UNIT = 0x10,
  BMIC_ID_CTLR = 0x11,
  BMIC_SENSE_UNIT_STATUS = 0x12,
  BMIC_ID_PHYS_DRIVE = 0x15,
  BMIC_ID_UNIT_EXT = 0x18,
  BMIC_SENSE_ORIG_UNIT_STATUS = 0x19,
  BMIC_SENSE_CONFIG = 0x50,
  BMIC_SET_CONFIG = 0x51,
  BMIC_BYPASS_UNIT_STATE = 0x52,
  BMIC_SENSE_ORIG_CONFIG = 0x55,
  BMIC_LABEL_UNIT = 0x57,
  BMIC_SENSE_MIRROR_PAIRS = 0x5D,
  BMIC_ACCEPT_MEDIA = 0xE0,
  BMIC_FAIL_DRIVE = 0xF1,
};

// Bits of a row's flags: the data direction, and the code of the command
// that reads back what this one sets.
enum bmic_row_flags : u16 {
  BMIC_DATA_NONE = 1,
  BMIC_DATA_IN = 2,    // to the host
  BMIC_DATA_OUT = 4,   // from the host
  BMIC_DATA_BOTH = 6,
  BMIC_DIRECTION_MASK = 7,
};
constexpr u32 BMIC_SENSE_SHIFT = 3;
constexpr u32 BMIC_SENSE_MASK = 0xFF;

struct bmic_cmd_row {
  bmic_handler handler;
  const char* name;  // null for an empty or reserved row
  u16 flags;
};

constexpr u32 BMIC_COMMANDS = 256;
constexpr u32 BMIC_NO_COMMAND = 256;  // "none" of the name and matching-sense lookups
struct bmic_command_table {
  bmic_cmd_row row[BMIC_COMMANDS];
};
// One row per command code, filled at build time.
extern const bmic_command_table bmic_cmd_table;

void bmic_init(void);
// 1 when the code is at most 255 and its row has a handler of its own.
u32 bmic_command_supported(u32 command);
// The row's name; "" above 255 or for a row without one.
const char* bmic_command_to_ascii(u32 command);
// Flags bits 0-2; 0 above 255.
u32 bmic_command_to_data_direction(u32 command);
// The matching sense command; 256 above 255 or when the row names none.
u32 bmic_matching_sense_command(u32 command);
// 1 for the rows of the volume read/write path (0x20, 0x30, 0x31); 0
// otherwise and above 255.
u32 bmic_command_is_read_or_write(u32 command);
// The first code whose name equals the text, case aside; 256 when none.
u32 bmic_ascii_to_command(const char* text);
// Runs the handler of the request's `Command` and returns its result.
u32 execute_non_scsi_request(logical_request* request);
// For a command sent in a BMIC CDB (0x26 read form, 0x27 write form) with a
// buffer: true, with the request marked invalid and nothing done, when the
// form cannot carry the command's data: a command that takes data from the
// host sent in the read form (the host's buffer only receives), or one that
// returns data sent in the write form (its reply would reach nobody).
// Commands with no data or data both ways, and any command without a
// buffer, take either form. Every request passes here before it is routed,
// the volume read/write rows included.
bool bmic_form_refused(logical_request* request);
