// The per-RAID-level operation table and its start-up. Each level's
// initialiser fills its own ten-slot row and returns a copy; init_raid puts
// the copies into raid_api by fault-tolerance code.
#include "raid/raid_api.h"

#include "raid/layout.h"
#include "raid/level_operations.h"

// Builds the table through which a unit's reads, writes, recovery, rebuild and surface scan reach
// the code for its RAID level. Rows are copied by value, so changing a private row later does not
// alter the table. Until init_raid has run the slots are null, so it must come before the first
// lookup.
raid_api_row raid_api[RAID_API_ROWS];

namespace {

raid_api_row raid_0_api, raid_1_api, raid_4_api, raid_5_api, raid_51_api, raid_6_api;

}  // namespace

raid_api_row init_raid_0(void) {
  // Slots are filled by position in raid_api_row order. Their types all differ, so a swap does not
  // compile, but a list cut short would leave null slots at its end.
  raid_0_api = {no_req_multiblock_mapper, multiblock_mapper_raid0, unit_state_raid0,        regen_request_raid0,
                regen_sector_raid0,       rebuild_init_raid0,      rebuild_iteration_raid0, surface_iteration_raid0,
                drive_redundancy_raid0,   pba_to_lba_raid0};
  return raid_0_api;
}

raid_api_row init_raid_1(void) {
  raid_1_api = {no_req_multiblock_mapper, multiblock_mapper_raid1, unit_state_raid1,        regen_request_raid1,
                regen_sector_raid1,       rebuild_init_raid1,      rebuild_iteration_raid1, surface_iteration_raid1,
                raid1_drive_redundancy,   raid1_pba_to_lba};
  return raid_1_api;
}

raid_api_row init_raid_4(void) {
  raid_4_api = {no_req_parity_mapper,    parity_mapper,          unit_state_parity,        regen_request_parity,
                regen_sector_parity,     rebuild_init_parity,    rebuild_iteration_parity, surface_iteration_parity,
                drive_redundancy_parity, pba_to_lba_none};
  return raid_4_api;
}

raid_api_row init_raid_5(void) {
  // RAID 5 takes every RAID 4 operation; the call also refills raid_4_api with the same values.
  raid_5_api = init_raid_4();
  return raid_5_api;
}

raid_api_row init_raid_51(void) {
  // Mapping, regeneration and the rebuild step are the parity ones; the step itself compares the
  // two halves before it uses XOR.
  raid_51_api = {no_req_parity_mapper,    parity_mapper,          unit_state_raid51,        regen_request_parity,
                 regen_sector_parity,     rebuild_init_raid51,    rebuild_iteration_parity, surface_iteration_raid51,
                 drive_redundancy_raid51, pba_to_lba_none};
  return raid_51_api;
}

// RAID 6 has no operations: every slot is the stub that refuses.
raid_api_row init_raid_6(void) {
  raid_6_api = {no_req_mapper_none, multiblock_mapper_none, unit_state_none,        regen_request_none,
                regen_sector_none,  rebuild_init_none,      rebuild_iteration_none, surface_iteration_none,
                drive_redundancy_none, pba_to_lba_none};
  return raid_6_api;
}

void init_raid(void) {
  raid_api[FT_RAID0] = init_raid_0();
  raid_api[FT_RAID4] = init_raid_4();
  raid_api[FT_RAID1] = init_raid_1();
  raid_api[FT_RAID5] = init_raid_5();
  raid_api[FT_RAID51] = init_raid_51();
  raid_api[FT_RAID6] = init_raid_6();
  // The RAID 1 code steps through drive_list by primary_drive_count, so it also serves more than
  // two copies.
  raid_api[FT_NWAY] = init_raid_1();
}
