// Stand-in until the drive-adapter device table and the drive cache
// control are built: device facts come from a table the tests fill, and
// cache synchronisations are only counted.
#include "scsi/emulation_services_standin.h"

// Accessors find their device through slot, which bounds the number, so a device outside the table
// reads as zero or as an all-zero address. The path facts check the path against PAL_DEVICE_PATHS
// as well. Cache synchronisations leave two records, a bit per drive and a count of calls; both
// are updated atomically, while the table is read without a lock.
standin_device standin_devices[STANDIN_DRIVES];
// Bit n stands for drive n, so repeated calls for one drive leave a single bit set.
u32 standin_synchronized_drives;
u32 standin_synchronize_calls;

namespace {
const standin_device* slot(u32 drive) { return drive < STANDIN_DRIVES ? &standin_devices[drive] : nullptr; }
}  // namespace

u32 is_drive_params_set_for_sanitizing(u32 drive) { return slot(drive) ? slot(drive)->sanitizing : 0; }
u8 PALDeviceType(u32 device) { return slot(device) ? slot(device)->device_type : 0; }
u8 pal_device_flags(u32 device) { return slot(device) ? slot(device)->device_flags : 0; }
u8 pal_device_path_mask(u32 device) { return slot(device) ? slot(device)->path_mask & 0x0F : 0; }
// The remainder keeps the result below PAL_DEVICE_PATHS, so callers can use it as an index
// whatever the table holds.
u32 PAL_API_GetDevicePath(u32 device) { return slot(device) ? slot(device)->active_path % PAL_DEVICE_PATHS : 0; }
u8 pal_path_type(u32 device, u32 path) {
  return slot(device) && path < PAL_DEVICE_PATHS ? slot(device)->path_type[path] : 0;
}
// Writes all 8 bytes in every case, zeros for an unknown device or path, so the caller's buffer
// never keeps old contents.
void pal_path_sas_address(u32 device, u32 path, u8* address) {
  for (u32 i = 0; i < 8; ++i)
    address[i] = slot(device) && path < PAL_DEVICE_PATHS ? slot(device)->sas_address[path][i] : 0;
}
u32 pal_path_word(u32 device, u32 path) {
  return slot(device) && path < PAL_DEVICE_PATHS ? slot(device)->path_word[path] : 0;
}
u64 pal_path_handle(u32 device, u32 path) {
  return slot(device) && path < PAL_DEVICE_PATHS ? slot(device)->path_handle[path] : 0;
}

void synchronize_drive_cache(u32 drive) {
  // The bound also protects the shift: a u32 mask has room for drives 0 to 31 only.
  if (drive < STANDIN_DRIVES) __atomic_or_fetch(&standin_synchronized_drives, 1u << drive, __ATOMIC_SEQ_CST);
  // Counted even for a drive outside the table, which sets no bit.
  __atomic_add_fetch(&standin_synchronize_calls, 1, __ATOMIC_SEQ_CST);
}
