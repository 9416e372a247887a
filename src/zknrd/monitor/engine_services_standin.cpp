// Stand-in until the performance statistics are built: commands and queue
// depths are kept per drive for tests to read; nothing is sampled.
#include "monitor/engine_services.h"

u8 mon_perf_after_hotplug_delayed;
u8 mon_perf_after_hotplug;
u32 standin_pms_drive_commands[32][2];
u32 standin_pms_drive_max_depth[32];
void pms_count_drive_command(u32 drive, u32 is_write) {
  if (drive < 32) ++standin_pms_drive_commands[drive][is_write ? 1 : 0];
}
void pms_note_drive_queue_depth(u32 drive, u32 depth) {
  if (drive < 32 && depth > standin_pms_drive_max_depth[drive]) standin_pms_drive_max_depth[drive] = depth;
}
void pms_timer_tick(void) {}
void check_for_orlin_command(void) {}
