// The operations whose answer is fixed by the level: RAID 0 cannot recover
// or scan for redundancy, RAID 0 and RAID 5+1 members are never covered
// (RAID 5+1 reports its copies through the unit state instead), and the
// stubs of a level that has no operations at all.
#include "raid/level_operations.h"
#include "raid/raid_api.h"
#include "resource/logical_request.h"
#include "resource/physical_request.h"
#include "ris/vol_state.h"
#include "tasks/complete_task.h"

u32 regen_request_raid0(physical_request* failed, u32, logical_data*, u8*) {
  failed->driver_status = RAID_STATUS_FAILED;
  return 0;
}
u8 regen_sector_raid0(u32, u64, u32, logical_data*) { return RAID_STATUS_FAILED; }
u32 surface_iteration_raid0(u32, u64, u32) { return RAID_STATUS_FAILED; }
u32 drive_redundancy_raid0(u32, logical_data*) { return 0; }
u32 drive_redundancy_raid51(u32, logical_data*) { return 0; }

s32 pba_to_lba_none(logical_data*, u32, u64, u64*) { return -1; }

u8* no_req_mapper_none(logical_data*, u64, u32) { return nullptr; }
u32 multiblock_mapper_none(logical_request* request, logical_data*) {
  request->Status = RAID_STATUS_FAILED;
  logical_request_complete(request);
  return 0;
}
u8 unit_state_none(logical_data*, u8*) { return VOL_STATE_FAILED; }
u32 regen_request_none(physical_request* failed, u32, logical_data*, u8*) {
  failed->driver_status = RAID_STATUS_FAILED;
  return 0;
}
u8 regen_sector_none(u32, u64, u32, logical_data*) { return RAID_STATUS_FAILED; }
void rebuild_init_none(logical_data*) {}
u32 rebuild_iteration_none(void) { return RAID_STEP_STOPPED; }
u32 surface_iteration_none(u32, u64, u32) { return RAID_STATUS_FAILED; }
u32 drive_redundancy_none(u32, logical_data*) { return 0; }
