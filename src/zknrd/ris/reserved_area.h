// Block I/O in a drive's reserved area (its last 65,536 blocks): the
// configuration's copies and the other records kept there (monitoring data,
// deferred drive firmware, host wellness). Every command goes to the drive
// as an internal command; the caller owns the physical request, the logical
// request (normally its task's own) and the buffer until it completes.
//
// Call from a task, without the global lock: the commands that wait suspend
// the caller.
#pragma once

#include "core/internal_command.h"
#include "kernel/types.h"

struct internal_command_desc;
struct logical_request;
struct physical_request;

// What a failed drive command leaves in its physical request.
constexpr u8 ADAPTER_STATUS_CHECK_CONDITION = 4;  // iop_error: failed with sense data
constexpr u8 ADAPTER_STATUS_DEVICE_GONE = 11;     // iop_error
constexpr u8 SENSE_KEY_MEDIUM_ERROR = SENSE_MEDIUM_ERROR;  // core/wire.h's key, by its older name
constexpr u8 DRIVER_STATUS_GOOD_MAX = 3;          // 0-3 good, 4 and above failed
constexpr u32 METADATA_TRIES = 3;

// Sends one configuration command to its drive (an internal command).
u64 ris_drive_command(internal_command_desc* desc);

// Reads `length` bytes at a block offset of the reserved area; waits and
// retries a failure up to three tries in all, unless the drive is gone or
// reports a medium error. The driver status of the last try.
u8 metadata_read(u32 drive, u64 offset, u32 length, void* buffer, physical_request* request,
                 logical_request* logical, u32 flags);
// Writes the same way (retrying unless the drive is gone); in dumb-HBA-only
// mode writes nothing and returns 0.
u8 metadata_write(u32 drive, u64 offset, u32 length, const void* buffer, physical_request* request,
                  logical_request* logical, u32 flags);
// Queues a write without waiting: the logical request's outstanding count
// falls as it completes. With a piece, the first piece_length bytes come
// from the piece and the rest of the `length` bytes from the buffer at the
// same offset. The queueing status.
u8 metadata_write_no_wait(u32 drive, u64 offset, u32 piece_length, const void* piece, u32 length,
                          const void* buffer, physical_request* request, logical_request* logical, u32 flags);
// The same without data: TEST UNIT READY, queued.
u8 ris_test_unit_ready_no_wait(u32 drive, physical_request* request, logical_request* logical);

// Dumb-HBA-only mode: local NVRAM byte 332 bit 3.
bool dumb_hba_only_mode(void);
