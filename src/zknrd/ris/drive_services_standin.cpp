// Stand-in until the drive records, the drive engine's bring-up commands and
// the drive-adapter device table and manager are built: drive records are a
// table the tests fill, presence is the drive queues' stand-in table, drive
// commands of the bring-up are recorded and succeed, and the manager keeps
// only the flags tests set.
#include "raid/raid.h"
#include "ris/ris_services_standin.h"
#include "scsi/emulation_services_standin.h"

ris_drive_fields standin_ris_drives[RIS_MAX_DRIVES];
u8 standin_device_failed[RIS_MAX_DRIVES];
u8 standin_box_matching[RIS_MAX_DRIVES];
u8 standin_persistent_positions;
u8 standin_paths_changed;
u8 standin_manager_redundant_path_flags;
u32 standin_spin_ups;
u32 standin_outstanding_failed;
u8 standin_set_capacity_status = 4;
u16 max_drive_queue_depth;

namespace {
bool valid(u32 drive) { return drive < RIS_MAX_DRIVES; }
}  // namespace

ris_drive_fields* ris_drive(u32 drive) { return valid(drive) ? &standin_ris_drives[drive] : nullptr; }
void set_drive_present(u32 drive, u8 present) {
  if (valid(drive)) standin_drive_present[drive] = present;
}
void set_non_disk_device_present(u32 drive, u8 present) {
  if (valid(drive)) standin_devices[drive].non_disk_device_present = present;
}
u32 tape_drive_present(u32) { return 0; }
void clear_tape_drive_params(u32) {}

void fail_outstanding_drive_requests(u32 drive) {
  if (valid(drive)) standin_outstanding_failed |= 1u << drive;
}
u32 RequestDriveSpinUpOrDown(u32 drive, u32 up, physical_request*, void*) {
  if (valid(drive) && up) {
    standin_spin_ups |= 1u << drive;
    standin_ris_drives[drive].isDriveSpunDown = 0;
  }
  return 0;
}
u32 set_drive_capacity(u32, u64, physical_request*, void*) { return standin_set_capacity_status; }
void configure_drive_cache(u32, physical_request*, void*) {}
void configure_queue_depth(u32) {}
void process_errors(physical_request*, void*, physical_request*) {}
void finish_remap(void) {}

u32 valid_distribution_factor(u32 strip, u32 fault_tolerance) {
  if (strip == 0 || (strip & (strip - 1)) != 0) return 0;
  bool parity = fault_tolerance == 1 || fault_tolerance == 3 || fault_tolerance == 4;
  return !parity || strip <= 1024;
}

u8 PAL_device_failed(u32 device) { return valid(device) ? standin_device_failed[device] : 0; }
void PAL_set_device_failed(u32 device) {
  if (valid(device)) standin_device_failed[device] = 1;
}
u8 PAL_device_box_matching(u32 device) { return valid(device) ? standin_box_matching[device] : 0; }
u8 PAL_MGR_persistent_positions(void) { return standin_persistent_positions; }
u8 PAL_MGR_paths_changed(void) { return standin_paths_changed; }
void PAL_MGR_clear_paths_changed(void) { standin_paths_changed = 0; }
void PAL_MGR_set_redundant_path_flags(u8 flags) { standin_manager_redundant_path_flags = flags; }
