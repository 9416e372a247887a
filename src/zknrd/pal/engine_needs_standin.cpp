// Stand-in until the drive queues, the drive records and the engine's reset
// recovery are built: counts and flags come from tables tests fill, the
// engine's steps are only counted, and adapter requests end as tests say.
#include "pal/engine_needs.h"

#include "kernel/vmk.h"
#include "raid/raid.h"

// Answers the drive-adapter layer from small tables indexed by drive or adapter, and counts calls
// where the real work would be done. Per-drive functions go through slot, so an index beyond the
// table reads as an empty drive and writes to it are dropped. The tables are plain globals that
// are read and written here without a lock.
engine_standin_drive engine_standin_drives[32];
u8 engine_standin_aqf[2];
u32 engine_standin_aqf_dequeues;
u32 engine_standin_restart_adapter_calls;
u32 engine_standin_reset_recovery_calls;
u32 engine_standin_adapter_resets;
u32 engine_standin_timeouts_cancelled;
u32 engine_standin_errors_logged;
u32 engine_standin_iofreeze_checks;
u32 engine_standin_phy_checks;
u32 engine_standin_smart_trips;
u8 engine_standin_adapter_request_status = 4;
u8 bus_reset_occurred;
u8 bus_reset_delay_counter[2];

namespace {
// Null from index 32 up, so each user tests the result before touching the record.
engine_standin_drive* slot(u32 drive) { return drive < 32 ? &engine_standin_drives[drive] : nullptr; }
// Atomic, so that calls from several tasks at once do not lose a count.
void count(u32* c) { __atomic_add_fetch(c, 1, __ATOMIC_SEQ_CST); }
}  // namespace

void pdd_queued_command_done(u32) {}
// Returns the number of held requests itself; any nonzero value means a restart is wanted.
u32 pdd_restart_wanted(u32 drive) { return slot(drive) ? slot(drive)->queued : 0; }
u32 pdd_after_reset(u32 drive) { return slot(drive) ? slot(drive)->after_reset : 0; }
u32 AQF_active(u32 adapter) { return adapter < 2 ? engine_standin_aqf[adapter] : 0; }
void dequeue_AQF_waiting_drive(u32, u32) { count(&engine_standin_aqf_dequeues); }
void handle_adapter_reset(u32) { count(&engine_standin_adapter_resets); }
void start_reset_recovery(u32) { count(&engine_standin_reset_recovery_calls); }
void restart_adapter(u32) { count(&engine_standin_restart_adapter_calls); }
void cancel_timeout_callback(physical_request*) { count(&engine_standin_timeouts_cancelled); }
void log_drive_error(physical_request*, void*) { count(&engine_standin_errors_logged); }
void monitor_stats(physical_request*) {}
void check_device_iofreeze_timeout(u32) { count(&engine_standin_iofreeze_checks); }
void check_expander_phy_status(u32, u32) { count(&engine_standin_phy_checks); }
void set_smart_trip_detected(u32, u8) { count(&engine_standin_smart_trips); }
u8 internal_adapter_request(u32, physical_request*, logical_request*, u32) {
  return engine_standin_adapter_request_status;
}

u8 drive_non_disk_present(u32 drive) { return slot(drive) ? slot(drive)->non_disk : 0; }
// The stored value is one higher than the box, so a zeroed record means no box: stored 4 reads as
// box 3, stored 0 as 255.
u8 drive_box_index(u32 drive) { return slot(drive) && slot(drive)->box_plus_one ? slot(drive)->box_plus_one - 1 : 255; }
u8 drive_bay(u32 drive) { return slot(drive) ? slot(drive)->bay : 0; }
const u8* drive_serial_number(u32 drive) {
  // Callers copy 40 bytes unchecked, so an unknown drive gets a zeroed array instead of null.
  static const u8 none[40] = {};
  return slot(drive) ? slot(drive)->serial : none;
}
u64 drive_capacity_blocks(u32 drive) { return slot(drive) ? slot(drive)->capacity : 0; }
u64 drive_reserved_area_block(u32 drive) { return slot(drive) ? slot(drive)->reserved_area : 0; }
void drive_set_box(u32 drive, u8 box_index, u8 bay) {
  if (!slot(drive)) return;
  // Box 255 wraps to 0 in the narrowing cast, which reads back as no box.
  slot(drive)->box_plus_one = static_cast<u8>(box_index + 1);
  slot(drive)->bay = bay;
}
void drive_params_move(u32 from, u32 to) {
  // Moving a record onto itself has to stop here, as the clearing after the copy would wipe it.
  if (!slot(from) || !slot(to) || from == to) return;
  *slot(to) = *slot(from);
  *slot(from) = {};
  // The presence mark lives outside the record and has to move with it.
  standin_drive_present[to] = standin_drive_present[from];
  standin_drive_present[from] = 0;
}
