// The firmware's own commands to drives, enclosures and expanders.
#pragma once

#include <cstddef>

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// The 64-byte descriptor of one internal command; the caller owns it
// (usually on its stack) until the command completes.
struct internal_command_desc {
  u8 opcode;            // SCSI operation code
  u8 sub_code;          // second selector of some opcodes
  u16 drive;            // drive number 0-31 (device index for other devices)
  u8 flags;             // the caller's command flags (below)
  u8 wait;              // 1: suspend the caller until the command completes
  u8 count;             // opcode-specific count
  u8 reserved7;
  u32 second_length;    // bytes of the separate first piece (flag 8)
  u64 buffer;           // address of the data buffer
  u64 lba;              // logical block address
  u32 length;           // bytes to transfer
  u32 reserved36;
  logical_request* logical;
  physical_request* physical;
  const void* piece;    // the separate first piece of a write (flag 8)
};
static_assert(offsetof(internal_command_desc, drive) == 2);
static_assert(offsetof(internal_command_desc, second_length) == 8);
static_assert(offsetof(internal_command_desc, buffer) == 16);
static_assert(offsetof(internal_command_desc, lba) == 24);
static_assert(offsetof(internal_command_desc, length) == 32);
static_assert(offsetof(internal_command_desc, logical) == 40);
static_assert(offsetof(internal_command_desc, physical) == 48);
static_assert(offsetof(internal_command_desc, piece) == 56);
static_assert(sizeof(internal_command_desc) == 64);

// Command flags the configuration passes.
enum internal_command_flags : u8 {
  ICMD_DATA_IN = 0x01,       // data from the drive
  ICMD_DATA_OUT = 0x02,      // data to the drive
  ICMD_FIRST_PIECE = 0x08,   // the first second_length bytes come from `piece`
  ICMD_SELF_TEST = 0x20,     // background self-test (SEND DIAGNOSTIC)
};

// The request's driver status (0-3 good, 4 and above failed); 0 when the
// caller does not wait.
u64 internal_command(internal_command_desc* desc);

// What the stand-in answers and keeps.
extern u8 standin_internal_command_status;
extern internal_command_desc standin_last_internal_command;
