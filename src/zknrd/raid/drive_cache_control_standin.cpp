// Stand-in until the drive write cache and spin control are built: nothing
// is sent to the drives; flushes and spin-ups are recorded, and a drive
// spun up is marked so in its record.
#include "raid/drive_cache_control.h"

#include "core/drive_params.h"

u32 standin_synchronized_drives;
u32 standin_synchronize_calls;
u32 standin_spin_ups;

void synchronize_drive_cache(u32 drive) {
  if (drive < MAX_DRIVES) __atomic_or_fetch(&standin_synchronized_drives, 1u << drive, __ATOMIC_SEQ_CST);
  __atomic_add_fetch(&standin_synchronize_calls, 1, __ATOMIC_SEQ_CST);
}

void configure_drive_cache(u32, physical_request*, void*) {}

u32 RequestDriveSpinUpOrDown(u32 drive, u32 up, physical_request*, void*) {
  drive_parms* p = drive_record(drive);
  if (p && up) {
    __atomic_or_fetch(&standin_spin_ups, 1u << drive, __ATOMIC_SEQ_CST);
    p->isDriveSpunDown = 0;
  }
  return 0;
}
