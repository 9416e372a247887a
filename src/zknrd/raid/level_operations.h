// The operations of the RAID levels, in raid_api slot order, as each level's
// row names them. The mappers (slots 0-1) and the unit-state, regeneration,
// rebuild and surface operations (slots 2-7) live in files of their own; the
// constant operations, the redundancy tests and the reverse lookups are here
// and in raid/layout.h.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct logical_data;
struct physical_request;

// Slot 0 and 1: mappers.
u8* no_req_multiblock_mapper(logical_data* unit, u64 block, u32 count);
u8* no_req_parity_mapper(logical_data* unit, u64 block, u32 count);
u32 multiblock_mapper_raid0(logical_request* request, logical_data* unit);
u32 multiblock_mapper_raid1(logical_request* request, logical_data* unit);
u32 parity_mapper(logical_request* request, logical_data* unit);

// Slots 2-7.
u8 unit_state_raid0(logical_data* unit, u8* latch);
u8 unit_state_raid1(logical_data* unit, u8* latch);
u8 unit_state_parity(logical_data* unit, u8* latch);
u8 unit_state_raid51(logical_data* unit, u8* latch);
u32 regen_request_raid0(physical_request* failed, u32 unit_number, logical_data* unit, u8* flag);
u32 regen_request_raid1(physical_request* failed, u32 unit_number, logical_data* unit, u8* flag);
u32 regen_request_parity(physical_request* failed, u32 unit_number, logical_data* unit, u8* flag);
u8 regen_sector_raid0(u32 drive, u64 block, u32 spare, logical_data* unit);
u8 regen_sector_raid1(u32 drive, u64 block, u32 spare, logical_data* unit);
u8 regen_sector_parity(u32 drive, u64 block, u32 spare, logical_data* unit);
void rebuild_init_raid0(logical_data* unit);
void rebuild_init_raid1(logical_data* unit);
void rebuild_init_parity(logical_data* unit);
void rebuild_init_raid51(logical_data* unit);
u32 rebuild_iteration_raid0(void);
u32 rebuild_iteration_raid1(void);
u32 rebuild_iteration_parity(void);
u32 surface_iteration_raid0(u32 unit_number, u64 block, u32 count);
u32 surface_iteration_raid1(u32 unit_number, u64 block, u32 count);
u32 surface_iteration_parity(u32 unit_number, u64 block, u32 count);
u32 surface_iteration_raid51(u32 unit_number, u64 block, u32 count);

// Slot 8 (see also raid/layout.h).
u32 drive_redundancy_raid0(u32 drive, logical_data* unit);
u32 drive_redundancy_raid51(u32 drive, logical_data* unit);

// The stubs of a level without operations (RAID 6): the mapper fails the
// request (Status 4), the state is FAILED, regeneration and scans report a
// failure, a rebuild stops at once, no drive is redundant.
u8* no_req_mapper_none(logical_data* unit, u64 block, u32 count);
u32 multiblock_mapper_none(logical_request* request, logical_data* unit);
u8 unit_state_none(logical_data* unit, u8* latch);
u32 regen_request_none(physical_request* failed, u32 unit_number, logical_data* unit, u8* flag);
u8 regen_sector_none(u32 drive, u64 block, u32 spare, logical_data* unit);
void rebuild_init_none(logical_data* unit);
u32 rebuild_iteration_none(void);
u32 surface_iteration_none(u32 unit_number, u64 block, u32 count);
u32 drive_redundancy_none(u32 drive, logical_data* unit);

// Results the rebuild and scan operations share.
constexpr u32 RAID_STEP_STOPPED = 16;
constexpr u8 RAID_STATUS_FAILED = 4;
