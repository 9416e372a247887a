// Stand-in until the configuration image is built: the RAID offload bits and
// the unit heads come from tables the tests fill; a drive belongs to a unit
// when the unit's drive list names it, to its old layout when the test says
// so.
#include "ris/volume_standin.h"
#include "scsi/emulation_services_standin.h"

u8 standin_raid_offload[MAX_LOGICAL_UNITS];
u8 standin_accel_io_path[MAX_LOGICAL_UNITS];
u32 standin_old_unit_drives[MAX_LOGICAL_UNITS];
u8 standin_unit_heads[MAX_LOGICAL_UNITS][128];

u32 get_raid_offload_configured(u32 unit) { return unit < MAX_LOGICAL_UNITS ? standin_raid_offload[unit] & 1u : 0; }
u32 get_raid_accel_io_path_enabled(u32 unit) {
  return unit < MAX_LOGICAL_UNITS ? standin_accel_io_path[unit] & 1u : 0;
}

u32 drive_in_unit(u32 drive, u32 unit) {
  const logical_data* ld = get_logical_data(unit);
  if (!ld || ld->volume_state == VOL_STATE_UNUSED) return 0;
  u32 n = ld->drive_count < sizeof ld->drive_list ? ld->drive_count : sizeof ld->drive_list;
  for (u32 i = 0; i < n; ++i)
    if (ld->drive_list[i] == drive) return 1;
  return 0;
}

u32 drive_in_old_unit(u32 drive, u32 unit) {
  if (!global_ris || unit >= MAX_LOGICAL_UNITS || drive >= 32) return 0;
  return (standin_old_unit_drives[unit] >> drive) & 1u;
}

u32 configured(u32 drive) {
  for (u32 unit = 0; unit < MAX_LOGICAL_UNITS; ++unit)
    if (drive_in_unit(drive, unit)) return 1;
  return 0;
}

u8* logical_unit_head(u32 unit) {
  if (!global_ris || unit >= MAX_LOGICAL_UNITS) return nullptr;
  return standin_unit_heads[unit];
}
