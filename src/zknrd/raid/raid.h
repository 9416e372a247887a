// The RAID level table, the mappers' entry points the dispatcher calls, and
// the drive-queue services of the RAID I/O engine that the completion path
// calls.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct logical_data;
struct physical_request;

void init_raid(void);

// One row of the per-RAID-level operation table, slots in table order.
struct raid_api_row {
  void* (*no_req_mapper)(logical_data* unit, u64 block, u32 count);
  u32 (*multiblock_mapper)(logical_request* request, logical_data* unit);
  u8 (*unit_state)(logical_data* unit, u8* changed);
  u32 (*regen_request)(physical_request* failed, u32 unit_number, logical_data* unit, u8* flag);
  u8 (*regen_sector)(u32 drive, u64 block, u32 spare, logical_data* unit);
  void (*rebuild_init)(logical_data* unit);
  u32 (*rebuild_iteration)(void);
  u32 (*surface_iteration)(u32 unit_number, u64 block, u32 count);
  u32 (*drive_redundancy)(u32 drive, logical_data* unit);
  u32 (*pba_to_lba)(logical_data* unit, u32 position, u64 block, u64* logical_block);
};
constexpr u32 RAID_API_ROWS = 7;  // fault_tolerance 0-6
extern raid_api_row raid_api[RAID_API_ROWS];

// Maps a read or write of a direct (concatenated) unit.
u32 direct_mapper(logical_request* request, logical_data* unit);
// The zones (of at most 16) that blocks [lba, lba + count) touch.
u16 map_lba_range_to_nwy_zones(logical_data* unit, u64 lba, u32 count);

// Per-drive queue records, the fields the completion path uses.
constexpr u32 PDD_DRIVES = 32;
struct pdd_record {
  u32 outstanding;  // commands sent to the drive and not completed
  u8 reset;         // a reset-recovery command is pending
};
extern pdd_record pdd[PDD_DRIVES];

// Sending physical requests. queue_drive_request returns 0 when the request
// was taken, non-zero when the adapter refused it.
void schedule_drive_request(physical_request* request);
void queue_elevator_request(physical_request* request);
u32 queue_drive_request(physical_request* request);
// Puts a request back on its drive's elevator (at the front when front is 1).
void elevator_queue(physical_request* request, u32 front);
physical_request* elevator_dequeue(u32 drive);
void unlock_stripe(u32 unit, u64 stripe, u32 length);
void restart_device(u32 drive);
void check_reset_recovery_complete(void);
// An internal command to the drive finished.
void update_start_unit_time(u32 drive);
// The drive's parameter record: present, and its model text.
u8 drive_present(u32 drive);
const char* drive_model(u32 drive);

// What the stand-ins of the mappers and the drive queue record, and the
// drive records tests fill.
extern u32 standin_mapped_count;
extern logical_request* standin_last_mapped;
extern u64 standin_last_mapped_block;
extern u32 standin_last_mapped_type;  // request_type when it was mapped
extern u8 standin_mapper_status;  // Status a mapped request completes with (4 by default)
// Called with each mapped request before it completes (tests fill read data).
extern void (*standin_mapper_hook)(logical_request*);
extern u32 standin_drive_requests_sent;
extern physical_request* standin_last_drive_request;
extern u8 standin_last_sent_driver_status;
extern u8 standin_last_sent_retry_count;
extern u8 standin_drive_present[PDD_DRIVES];
extern const char* standin_drive_model[PDD_DRIVES];
