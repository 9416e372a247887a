// The per-RAID-level operation table `raid_api` (one row per
// `fault_tolerance` code, ten operations per row), its start-up, and the
// texts and checks of RAID levels that the console and the configuration
// commands use.
//
// The table is filled once by init_raid during bring-up, before any unit is
// served, and only read afterwards (any context). Every slot holds a
// function: a slot that a level does not have holds a stub that answers
// safely (a mapper fails the request, a state is FAILED, a step reports an
// error), so a unit of such a level is refused rather than a null call.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct logical_data;
struct physical_request;

struct raid_api_row {
  // 0: the per-drive map (384 bytes of pool 0, caller frees) of a range; no requests.
  u8* (*no_req_mapper)(logical_data* unit, u64 block, u32 count);
  // 1: maps and schedules a host or cache read or write.
  u32 (*multiblock_mapper)(logical_request* request, logical_data* unit);
  // 2: the volume state the unit's drive states give; sets *latch when a rebuild finished.
  u8 (*unit_state)(logical_data* unit, u8* latch);
  // 3: recovers a failed drive request from redundancy and sets its driver_status.
  u32 (*regen_request)(physical_request* failed, u32 unit_number, logical_data* unit, u8* flag);
  // 4: driver_status of the recovery of one sector.
  u8 (*regen_sector)(u32 drive, u64 block, u32 spare, logical_data* unit);
  // 5, 6: rebuild start and one rebuild step (status).
  void (*rebuild_init)(logical_data* unit);
  u32 (*rebuild_iteration)(void);
  // 7: status of one surface-scan step.
  u32 (*surface_iteration)(u32 unit_number, u64 block, u32 count);
  // 8: 1 when the drive's data is still covered by redundancy.
  u32 (*drive_redundancy)(u32 drive, logical_data* unit);
  // 9: the logical block of a drive block (0), or negative; pba_to_lba_none where none exists.
  s32 (*pba_to_lba)(logical_data* unit, u32 position, u64 block, u64* logical_block);
};

constexpr u32 RAID_API_ROWS = 7;  // fault_tolerance 0-6
constexpr u32 RAID_API_SLOTS = 10;
static_assert(sizeof(raid_api_row) == RAID_API_SLOTS * sizeof(void*));
extern raid_api_row raid_api[RAID_API_ROWS];

// Per-drive map of slot 0: first drive blocks, then block counts, by drive number.
constexpr u32 RAID_MAP_DRIVES = 32;
constexpr u32 RAID_MAP_BYTES = RAID_MAP_DRIVES * (8 + 4);

void init_raid(void);
raid_api_row init_raid_0(void);
raid_api_row init_raid_1(void);
raid_api_row init_raid_4(void);
raid_api_row init_raid_5(void);
raid_api_row init_raid_51(void);
raid_api_row init_raid_6(void);

// The stubs of levels without an operation, and the reverse lookup that no
// parity level has.
s32 pba_to_lba_none(logical_data* unit, u32 position, u64 block, u64* logical_block);

// Texts.
const char* raid_level_ascii(const logical_data* unit);
const char* volume_state_ascii(u32 code);
extern const char* const vol_state_ascii[];

// Checks used when a unit is created or changed.
bool valid_distribution_factor(u16 distribution_factor, u8 fault_tolerance);
u32 max_safe_parity_stripe_blocks(void);
// (a - b) x df + base for the parity codes; 0 for the others; all ones for an unknown code.
u32 parity_stripe_blocks(u8 code, u32 base, u8 a, u8 b, u16 distribution_factor);
