// Drive housekeeping of the background task: the host's LED blink request
// with its drive I/O test, the drive self-test poll, drive temperatures and
// solid-state wear, the enclosure processors' console text, and the
// monitor pass that samples one drive at a time.
//
// BKGND task, except the blink commands (PARSE task), which only replace
// `blink_data`; the blink timer takes the global lock.
#pragma once

#include <cstddef>

#include "kernel/types.h"

struct logical_request;

// The blink record, in the host's format (little-endian; durations in
// ticks while active, tenths of a second in host buffers).
struct blink_record {
  u32 duration;
  u32 elapsed;
  u8 legacy[32];          // per-drive bytes of the short form
  u8 reserved40[224];
  u16 extended_offset;    // where the extended per-drive list lies in the host buffer
  u16 extended_length;
  u32 record_size;        // 308 in the sense reply
  u32 drive_offset;       // 276 in the sense reply
  u8 drive[32];           // bit 0 blink; bits 1, 2, 3 drive I/O
};
static_assert(sizeof(blink_record) == 308);
static_assert(offsetof(blink_record, extended_offset) == 264);
static_assert(offsetof(blink_record, drive) == 276);
constexpr u32 BLINK_LEGACY_BYTES = 276;

extern blink_record blink_data;
extern u32 blink_start_time;
// The drive the monitor pass samples next (0: a new pass begins).
extern u32 bmp_physical_drive;

// ssd_gas_gauge_flags bits.
enum ssd_gauge_bits : u8 {
  SSD_GAUGE = 0x01,
  SSD_WORN_OUT = 0x02,
  SSD_NO_READING = 0x04,
  SSD_REPORTED_DAYS = 0x08,
  SSD_REPORTED_95 = 0x10,
  SSD_REPORTED_98 = 0x20,
};

u32 bmic_blink_drive_leds(logical_request* request);
u32 bmic_sense_blinking_drive_leds(logical_request* request);
// The blink timer of a background pass.
void bkgnd_blink_timer(u32 now);

void check_for_drive_overheated(u32 drive);
void check_ssd_drive_usage(u32 drive);

// The next drive-test read block for a drive of `capacity` blocks by its
// bits (1, 2) and the test direction.
u64 drive_test_read_block(u8 bits, u32 direction, u64 capacity, u64 random);
u32 rand32(void);
u64 rand64(void);
