// The firmware's own commands to drives, enclosures and expanders: the
// descriptor a caller fills, `internal_command`, which builds the CDB and
// the transfer list in the caller's physical request, queues it like any
// other drive request and, when asked to, waits for it, and the small
// commands built on it.
//
// Call from a task when waiting (the caller is suspended until the command
// completes; a caller holding the global lock has it released meanwhile).
// The descriptor, the physical request and the buffer belong to the caller
// until the command completes. The reset-recovery commands are sent without
// waiting from the heartbeat.
#pragma once

#include <cstddef>

#include "core/wire.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

// The 64-byte descriptor of one internal command; the caller owns it
// (usually on its stack) until the command completes.
struct internal_command_desc {
  u8 opcode;            // SCSI operation code
  u8 sub_code;          // second selector of some opcodes (a mode subpage, an ATA command)
  u16 drive;            // drive number 0-31 (device index for other devices)
  u8 flags;             // CDB bits of the opcode, or the transfer flags below
  u8 wait;              // 1: suspend the caller until the command completes
  u8 count;             // opcode-specific count
  u8 features;          // ATA PASS-THROUGH: the features register (a SMART subcommand)
  u32 second_length;    // bytes of the separate first piece (ICMD_FIRST_PIECE)
  u64 buffer;           // address of the data buffer
  u64 lba;              // logical block address or other 64-bit CDB value
  u32 length;           // bytes to transfer (allocation or parameter-list length)
  u32 reserved36;
  logical_request* logical;
  physical_request* physical;
  const void* piece;    // the separate first piece of a write (ICMD_FIRST_PIECE)
};
static_assert(offsetof(internal_command_desc, drive) == 2);
static_assert(offsetof(internal_command_desc, flags) == 4);
static_assert(offsetof(internal_command_desc, count) == 6);
static_assert(offsetof(internal_command_desc, second_length) == 8);
static_assert(offsetof(internal_command_desc, buffer) == 16);
static_assert(offsetof(internal_command_desc, lba) == 24);
static_assert(offsetof(internal_command_desc, length) == 32);
static_assert(offsetof(internal_command_desc, logical) == 40);
static_assert(offsetof(internal_command_desc, physical) == 48);
static_assert(offsetof(internal_command_desc, piece) == 56);
static_assert(sizeof(internal_command_desc) == 64);

// Flags of reads and writes (READ and WRITE (10) and (16)): the transfer's
// direction and its separate first piece; they are not CDB bits.
enum internal_command_flags : u8 {
  ICMD_DATA_IN = 0x01,       // data from the drive
  ICMD_DATA_OUT = 0x02,      // data to the drive
  ICMD_FIRST_PIECE = 0x08,   // the first second_length bytes come from `piece`
  ICMD_SELF_TEST = 0x20,     // SEND DIAGNOSTIC: a background self-test (CDB byte 1)
};
// Flags with a meaning of their own whatever the opcode.
enum internal_command_special_flags : u8 {
  ICMD_SMP_IN_BUFFER = 0x10,      // an SMP frame built in the buffer, the response after it
  ICMD_KEEP_REQUEST_TYPE = 0x40,  // the logical request keeps its request_type
  ICMD_KEEP_UNIT = 0x80,          // reads, writes, SEND DIAGNOSTIC and SMP keep the unit
};
// START STOP UNIT.
enum start_stop_flags : u8 {
  SSU_START = 0x01,
  SSU_IMMEDIATE = 0x02,
};
// Mode pages are read with their page code and page control in the flags.
enum mode_page_control : u8 {
  MODE_CURRENT = 0x00,
  MODE_CHANGEABLE = 0x40,
  MODE_DEFAULT = 0xC0,  // the page control of the saved values
};
// MODE SELECT(6) byte 1: page format (always sent).
constexpr u8 MODE_SELECT_PF = 0x10;
// ATA PASS-THROUGH: PIO data-in protocol (flags) and CDB byte 2 for a
// transfer counted in sectors from the device.
constexpr u8 ATA_PT_PIO_IN = 0x08;
constexpr u8 ATA_PT_PIO_IN_SECTORS = 0x0E;

// The physical request's request_type byte.
enum physical_request_kind : u8 {
  PREQ_SCSI = 0,
  PREQ_SMP = 1,      // an SMP frame to an expander (opcode 0x40)
  PREQ_ADAPTER = 3,  // a request to the adapter itself
};
constexpr u8 SMP_OPCODE = 0x40;
constexpr u32 SMP_RESPONSE_OFFSET = 48;  // the response after a frame built in the buffer

// The SCSI operation codes the firmware sends are core/wire.h's.

// Bytes of fixed-format sense data a REQUEST SENSE asks for.
constexpr u32 REQUEST_SENSE_BYTES = 18;

// The request's driver status (0-3 good, 4 and above failed); 0 when the
// caller does not wait. Once the tasks are told to stop, a waited command
// is not sent and gives 4.
u64 internal_command(internal_command_desc* desc);
// 1 when the tasks are told to stop and the request is still out (with the
// adapter, or counted in its logical request): a wait the stop cut short
// left it there, and its caller must neither reuse nor free it or its
// buffer.
u32 internal_command_left_out(const physical_request* r);

// One waited command with the task's reserved logical request (its
// outstanding count set to 1): the driver status.
u8 send_internal_command(u32 drive, u8 opcode, u8 flags, u8 sub_code, void* buffer, u32 length,
                         physical_request* request, u64 lba = 0);
// TEST UNIT READY, waited: the driver status.
u8 test_unit_ready(u32 drive, physical_request* request);
// Clears a pending unit attention with up to ten REQUEST SENSE commands
// into `buffer` (18 bytes): 0 when one came back with no sense key, else
// the status of the last attempt.
u8 clear_ua_condition(u32 drive, physical_request* request, u8* buffer);
