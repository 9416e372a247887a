// The console's "bmic", "bmic_hex", "ciss" and "ciss_hex" commands: any
// controller command, or any SCSI command of the emulated target, sent
// through the PARSE task as a host tool would send it, its answer printed
// field by field or in hexadecimal; and the field tables that name the
// controller commands' buffers.
//
// cli_bmic runs in the console's task without the global lock and sleeps
// until the PARSE task completes its request; the console runs one line at a
// time, so at most one console request is queued.
#pragma once

#include "kernel/types.h"
#include "resource/dump.h"

struct logical_request;

// A controller command's buffer: the field table that names it (null: the
// answer prints in hexadecimal) and the size written into the CDB.
struct cli_bmic_row {
  u32 command;
  const field_desc* fields;
  u32 buffer_size;
};
constexpr u32 CLI_BMIC_INFO_ROWS = 29;
extern const cli_bmic_row cli_bmic_info[CLI_BMIC_INFO_ROWS];

// Every console request's data buffer, and so its one scatter-gather entry.
constexpr u32 CLI_BMIC_BUFFER_BYTES = 49152;
// A read or write longer than the buffer is sent with this many blocks.
constexpr u32 CLI_BMIC_MAX_BLOCKS = CLI_BMIC_BUFFER_BYTES / 512;

// Applies the words name=value, name.subname=value and name[index]=value
// to the request (the names of logical_request_fields) and to the buffer
// (the names of `fields`, which may be null). A name may be shortened to
// any prefix that names one field; a name typed in full names its field
// even when it begins another one. 0 on success; 1 after printing why a
// word was refused (words before it are applied).
u32 cli_parse_params(int count, char** words, int* lengths, logical_request* request, u8* buffer,
                     const field_desc* fields);

// The field tables of the controller commands' buffers (little-endian).
extern const field_desc idu_fields[];     // ID_UNIT 0x10
extern const field_desc idc_fields[];     // ID_CTLR 0x11
extern const field_desc sus_fields[];     // SENSE_UNIT_STATUS 0x12
extern const field_desc idp_fields[];     // ID_PHYS_DRIVE 0x15
extern const field_desc blink_fields[];   // BLINK_DRIVE_LEDS 0x16, SENSE_BLINKING 0x17
extern const field_desc sc_fields[];      // the configuration commands 0x50, 0x51, 0x54, 0x55, 0x5E
extern const field_desc delay_field[];    // SET_SURFACE_DELAY 0x60, SET_MP_DELAY 0x62
extern const field_desc ss_fields[];      // SENSE_SURFACE 0x70
extern const field_desc flush_fields[];   // FLUSH_CACHE 0xC2
extern const field_desc erase_fields[];   // ERASE 0xE4, SENSE_ERASE 0xE5
extern const field_desc reset_device_fields[];  // RESET_DEVICE 0x94
extern const field_desc fail_drive_fields[];    // FAIL_DRIVE 0xF1
extern const field_desc mbb_fields[];     // MARK_BAD_SECTOR 0xF9
extern const field_desc inj_fault_fields[];  // INJECT_FAULTS 0xFA
