// The drives' monitor-and-performance (MP) data: per drive, beside its
// parameter record, a working area (A, refreshed from the drive) and a
// stored area (B, read from and written to the drives) of 172 bytes, the 64
// control words that say how each parameter is kept, and a save counter.
// The drive's error log is the error history of the drive error recovery
// (raid/drive_error_recovery.h): one history, saved with the areas.
//
// Every drive keeps, in its reserved area, one block with the data of its
// whole group of 16 drives (big-endian, two CRC-32s), so that the data
// follows a drive that moves and survives the loss of a drive.
//
// Counting (mp_add) runs under its caller's global lock; saving, reading
// and refreshing run in a task without the lock (they wait for the drives).
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

constexpr u32 MP_PARAMETERS = 64;
constexpr u32 MP_AREA_BYTES = 172;
constexpr u32 MP_NOT_HELD = 172;  // the offset of a parameter no area holds
constexpr u32 MP_TEXT_SERIAL_BYTES = 20;

// Parameter numbers.
enum mp_parameter : u32 {
  MP_SERIAL_NUMBER = 0,
  MP_FW_VERSION = 1,
  MP_MODEL = 2,
  MP_SECTORS_READ = 4,
  MP_SECTORS_WRITTEN = 5,
  MP_SPIN_UP_CYCLES = 11,
  MP_REALLOCATED_SECTS = 13,
  MP_HOT_PLUGS = 22,
  MP_SPIN_UP_TIME = 29,
  MP_SMART_ERRORS = 31,
  MP_MARKED_BAD_BLOCKS = 32,
};

// Control-word bits.
enum mp_control_bits : u16 {
  MP_CTL_SIZE = 0x003F,
  MP_CTL_TEXT = 0x0040,
  MP_CTL_CLASS = 0x0700,
  MP_CTL_NOT_SUPPORTED = 0x0800,
  MP_CTL_HOST_BITS = 0xF880,
  MP_CTL_CONTROLLER_BITS = 0x077F,
  MP_CTL_COUNTER = 0x2000,
};

extern const u16 default_parameter_control_data[MP_PARAMETERS];
extern u16 monitor_field_offset_int[MP_PARAMETERS];
extern u16 monitor_field_offset_ext[MP_PARAMETERS];

struct xrram_descriptor;
struct mp_drive_data {
  u8 area_a[MP_AREA_BYTES];
  u8 area_b[MP_AREA_BYTES];
  u16 control[MP_PARAMETERS];
  u32 save_counter;
  u8* buffer;  // the drive's 5-sector transfer buffer
  xrram_descriptor* buffer_descriptor;
};
extern mp_drive_data mp_drive[32];

// MP status word (bit 0: a drive's data was cleared by its removal).
extern u16 mp_status;
// The performance analysis under way (performance_task), and the global
// request for a save because of drive errors (tasks/neighbour_services.h).
extern u8 performance_analysis_running;

// The drive's area: A when area_a is non-zero, else B; null above 31.
u8* mp_area(u32 drive, u32 area_a);
// Saturating adds to a field in host order: a sum that wraps or reaches
// all ones gives all ones less one.
void limited_add_hword(u8* field, u32 amount);
void limited_add_dword(u8* field, u32 amount);
void limited_add_qword(u8* field, u32 amount);

void mp_add(u32 drive, u32 parameter, u32 amount);
// A 2- or 4-byte parameter; a parameter not held gives 0xFFFF, 0xFFFFFFFF
// or 0 by its size; larger numbers give their low 32 bits, texts 0 (their
// bytes through mp_field).
u32 mp_get(u32 drive, u32 parameter, u32 area_a);
u64 mp_get64(u32 drive, u32 parameter, u32 area_a);
// The field's bytes in the area; null for a parameter not held.
u8* mp_field(u32 drive, u32 parameter, u32 area_a);
// Writes the chosen area and area A; texts copy from `text`.
void mp_set(u32 drive, u32 parameter, u32 area_a, u64 value);
void mp_set_text(u32 drive, u32 parameter, u32 area_a, const u8* text);

void mon_perf_init(void);
void clear_monitor_data(u32 drive, u32 with_log);
void mp_update_factory(u32 drive);
void erase_mp_stamp(u32 drive, physical_request* request);

// Saves the data to the drives: `drive` 32 is every drive.
void save_performance_data(physical_request* request, u32 drive);
void save_performance_data_locked(u32 drive);
void save_mp_data_during_cache_flush_command(void);

// Reads `drive`'s block and applies it to `target` (32: every drive).
// Either request may be null (one of its own is taken).
void read_monitor_data(u32 drive, u32 target, physical_request* request, logical_request* logical);
void read_hot_plugged_mp_data(u32 drive);
// After a block was read, drive t's smart_errors (parameter 31): for a read
// for every drive (target 32) area B becomes the sum of both areas, for the
// drives that took their entry from the block only (`taken`); for one drive
// both take area A's count when greater. Global lock held.
void mp_reconcile_smart_errors(u32 t, u32 version, u32 target, u32 taken);

// Refresh flags of performance_task_flags.
enum performance_flags : u8 {
  PERF_READ_DRIVE = 0x01,
  PERF_UPDATE_AND_SAVE = 0x08,
  PERF_REREAD_DEFECTS = 0x80,
};
void performance_task_flags(u32 flags, u32 drive);
// The background pass's form: operation 1 reads the drive, 8 updates and
// saves all; 0 when done.
u32 performance_task(u32 operation, u32 quick_pass, u32 drive);
// At the completion of an internal command: a START STOP UNIT's spin-up time.
void update_start_unit_time(physical_request* request);
void read_performance_counter(u32 drive);
extern u32 performance_counter;

// The on-drive block.
constexpr u32 MP_BLOCK_OFFSET = 25088;
constexpr u32 MP_BLOCK_BYTES = 24064;
constexpr u32 MP_BLOCK_VERSION = 115;
constexpr u32 MP_ENTRY_OFFSET = 20;
constexpr u32 MP_ENTRY_BYTES = 1456;
constexpr u32 MP_CRC1_BYTES = 23312;
constexpr u32 MP_CRC2_AT = 23316;
constexpr u32 MP_TAIL_OFFSET = 23320;
constexpr u32 MP_TAIL_BYTES = 704;
// Fills the block (host order) with the data of the group of `drive`.
void mp_fill_block(u8* block, u32 drive, u32 save_counter);
// Swaps the block's numbers between host order and big-endian (either way).
void ConvertMonitorFormat(u8* block);
// Converts to big-endian and stores both CRCs.
void mp_seal_block(u8* block);
