// Stand-in until unit states, regeneration, rebuild and surface steps are
// built: a unit keeps its stored state, nothing is recovered (driver status
// 4), a rebuild stops at once and a surface step reports a failure.
#include "raid/level_operations.h"
#include "resource/physical_request.h"
#include "ris/ris.h"

namespace {

u8 stored_state(logical_data* unit, u8* latch) {
  if (latch) *latch = 0;
  return unit->volume_state;
}

u32 not_recovered(physical_request* failed) {
  failed->driver_status = RAID_STATUS_FAILED;
  return 0;
}

}  // namespace

u8 unit_state_raid0(logical_data* unit, u8* latch) { return stored_state(unit, latch); }
u8 unit_state_raid1(logical_data* unit, u8* latch) { return stored_state(unit, latch); }
u8 unit_state_parity(logical_data* unit, u8* latch) { return stored_state(unit, latch); }
u8 unit_state_raid51(logical_data* unit, u8* latch) { return stored_state(unit, latch); }
u32 regen_request_raid1(physical_request* failed, u32, logical_data*, u8*) { return not_recovered(failed); }
u32 regen_request_parity(physical_request* failed, u32, logical_data*, u8*) { return not_recovered(failed); }
u8 regen_sector_raid1(u32, u64, u32, logical_data*) { return RAID_STATUS_FAILED; }
u8 regen_sector_parity(u32, u64, u32, logical_data*) { return RAID_STATUS_FAILED; }
void rebuild_init_raid0(logical_data*) {}
void rebuild_init_raid1(logical_data*) {}
void rebuild_init_parity(logical_data*) {}
void rebuild_init_raid51(logical_data*) {}
u32 rebuild_iteration_raid0(void) { return RAID_STEP_STOPPED; }
u32 rebuild_iteration_raid1(void) { return RAID_STEP_STOPPED; }
u32 rebuild_iteration_parity(void) { return RAID_STEP_STOPPED; }
u32 surface_iteration_raid1(u32, u64, u32) { return RAID_STATUS_FAILED; }
u32 surface_iteration_parity(u32, u64, u32) { return RAID_STATUS_FAILED; }
u32 surface_iteration_raid51(u32, u64, u32) { return RAID_STATUS_FAILED; }
