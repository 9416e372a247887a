// Bits of a logical request's request_type word, as parsing, dispatch,
// completion and the services behind them read them.
#pragma once

#include "kernel/types.h"

enum request_type_bits : u32 {
  RT_HOST = 0x00000001,              // a host command (parsing sets RT_HOST_REQUEST)
  RT_HOST_REQUEST = 0x00000003,
  RT_FLUSH = 0x00000004,             // a flush request of the write cache
  RT_RETRIED = 0x00000008,
  RT_RESET_RECOVERY = 0x00000010,    // reset recovery; with RT_NO_RECOVERY a chain freed together
  RT_CLEAR_ON_RETRY = 0x00000020,
  RT_NO_WAKE = 0x00000080,           // an internal request whose issuer does not sleep on it
  RT_HOST_READ = 0x00000100,         // counted as a host read
  RT_HOST_WRITE = 0x00000200,        // counted as a host write
  RT_CACHE_READ_FILL = 0x00000400,
  RT_NO_ZONE_CHANGE = 0x00002000,    // leaves the never-accessed zones and the volume-I/O flag alone
  RT_REBUILD = 0x00004000,           // rebuild work (internal queue when the rebuild priority is high)
  RT_WAITED = 0x00010000,            // the issuer sleeps until the request completes
  RT_OLD_LAYOUT = 0x00020000,        // issued for the pre-expand layout
  RT_PRIORITIZED = 0x00040000,       // flush work moved ahead for a request waiting behind it
  RT_ERASE_ALLOWED = 0x00800000,     // allowed on a volume that is being erased
  RT_SCSI_INVALID = 0x01000000,      // a SCSI CDB to the controller LUN
  RT_SCSI = 0x02000000,              // a SCSI CDB to a volume, or a controller read or write
  RT_OFFSET_APPLIED = 0x04000000,    // the unit's block offset is already in `block`
  RT_PHYSICAL = 0x10000000,          // physical-device address; alone: failures are not recovered
  RT_MESSAGE = 0x20000000,           // a CISS message
  RT_BYTE7_FORM = 0x40000000,        // the byte-7 address form (pass-through to a drive)
  RT_FREE_ON_COMPLETE = 0x80000000,  // an internal request the CMPLT task frees
};

constexpr u32 RT_ANY_SCSI = RT_SCSI_INVALID | RT_SCSI;
constexpr u32 RT_CHAINED = RT_PHYSICAL | RT_RESET_RECOVERY;
constexpr u32 RT_NOT_FAST = RT_OLD_LAYOUT | RT_WAITED | RT_CACHE_READ_FILL | RT_FLUSH;  // 0x30404
constexpr u32 RT_PASS_THROUGH = RT_BYTE7_FORM | RT_PHYSICAL;
// A host command whose drive request is an internal command (the adapter
// pass-through): its completion answers the host instead of waking a task.
constexpr u32 RT_HOST_PASS_THROUGH = RT_HOST | RT_PHYSICAL;
static_assert(RT_NOT_FAST == 0x30404);
// A flush not yet prioritized: (request_type & RT_LOW_PRIORITY_MASK) == RT_FLUSH.
constexpr u32 RT_LOW_PRIORITY_MASK = RT_HOST | RT_FLUSH | RT_PRIORITIZED;
// A waiting request that may raise the priority of the flush it waits for.
constexpr u32 RT_MAY_RAISE_PRIORITY = RT_HOST | RT_PRIORITIZED;

// Status bits of a logical request.
enum logical_status_bits : u8 {
  LSTATUS_RECOVERED = 0x02,
  LSTATUS_FAILED = 0x04,
  LSTATUS_RETRY_ONCE = 0x08,
  LSTATUS_INVALID = 0x10,
  LSTATUS_RETRY = 0x80,
};
// The bits a host command's error flags receive.
constexpr u8 LSTATUS_HOST_BITS = 0x36;

// Operation codes (`Command`) that parsing chooses.
enum logical_command : u8 {
  LCMD_READ = 0x20,
  LCMD_WRITE = 0x30,
  LCMD_WRITE_VERIFY = 0x31,
  LCMD_SCSI = 0x90,
  LCMD_PHYSICAL = 0x91,
  LCMD_MESSAGE = 0x96,
  LCMD_NOTIFY_ON_EVENT = 0xD0,
  LCMD_CANCEL_EVENT_NOTIFY = 0xD1,
  LCMD_UNKNOWN_VENDOR = 0xFF,
};
