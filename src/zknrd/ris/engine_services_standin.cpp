// Stand-in until the configuration image is built: the rebuild priority is
// the one tests set, each unit is a drive group of its own, a drive block
// belongs to the unit whose layout holds it, and no fault is ever injected.
#include "raid/layout.h"
#include "ris/engine_services.h"
#include "ris/volume_standin.h"

u8 standin_rebuild_priority;

u8 controller_rebuild_priority(void) { return standin_rebuild_priority; }

u32 ris_get_volume_id(u32 drive, u64 block) {
  u32 unit = MAX_LOGICAL_UNITS;
  if (drive > 0xFF) return unit;
  logical_data* found = map_physical_block_to_logical_unit(static_cast<u8>(drive), block, &unit);
  return found && found != LAYOUT_BLOCK_IN_MOTION ? unit : MAX_LOGICAL_UNITS;
}

u32 unit_to_array(u32 unit) { return unit; }
u32 fault_injection_armed(void) { return 0; }
void fault_injection_tick(void) {}
