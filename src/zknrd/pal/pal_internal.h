// Helpers shared by the drive-adapter layer's own files: adapter and
// device lookups, path arguments, phy bitmaps and the device-state machine.
// Not for use outside pal/.
#pragma once

#include "core/wire.h"
#include "kernel/types.h"
#include "pal/palmgr.h"
#include "project_marlow/lockup.h"

// Source path the layer's LOCKUP and assertion lines name.
constexpr const char* PAL_API_FILE = "pal/palapi";
constexpr const char* PAL_MGR_FILE = "pal/palmgr";

// Lockup codes of the layer: LU_SMGR_RESET_TARGET_ERROR (a refused reset
// retry or affiliation-change reset), LU_NULL_PAL_PTR, LU_PAL_EVENT_OVERFLOW.

// Bounded waits, in ticks.
constexpr u32 PAL_WAIT_TICKS = 300;

// The adapter record of an adapter number, null when there is none.
PALRootRecord* pal_root(u32 adapter);
void pal_stub_empty_slots(PALRootRecord* root);

// Path argument: 0-3, or PAL_ACTIVE_PATH for the device's active path;
// PAL_NO_PATH for an argument that names no path.
inline u32 pal_path_number(const PALDeviceInfo_t* e, u32 path) {
  if (path == PAL_ACTIVE_PATH) return e->ActivePath < PAL_MAX_PATHS ? e->ActivePath : PAL_NO_PATH;
  return path < PAL_MAX_PATHS ? path : PAL_NO_PATH;
}
inline bool pal_path_present(const PALDeviceInfo_t* e, u32 path) {
  return path < PAL_MAX_PATHS && (e->PathMap >> path & 1);
}
inline u32 pal_path_count(const PALDeviceInfo_t* e) { return static_cast<u32>(__builtin_popcount(e->PathMap & 0xF)); }

// An entry that holds a device (indices 0-29 and the controller's).
inline PALDeviceInfo_t* pal_in_use(u32 index) {
  PALDeviceInfo_t* e = pal_device(index);
  return e && e->InUse ? e : nullptr;
}
inline bool pal_is_mgmt_type(u8 type) { return type == PAL_DEVICE_EXPANDER || type == PAL_DEVICE_SEP; }
inline bool pal_is_end_device_type(u8 type) {
  return type == PAL_DEVICE_SATA || type == PAL_DEVICE_SAS || type == PAL_DEVICE_SEP;
}

// The device (0-29) with a present path of this adapter and handle, or
// PAL_NO_DEVICE; the path through *path when given.
u32 pal_find_device(u8 adapter, u64 handle, u32* path);

// 128-bit phy bitmaps.
inline bool pal_phy_bit(const u32* map, u32 phy) { return phy < PAL_MAX_EXP_PHYS && (map[phy / 32] >> (phy % 32) & 1); }
inline void pal_set_phy_bit(u32* map, u32 phy) {
  if (phy < PAL_MAX_EXP_PHYS) map[phy / 32] |= 1u << (phy % 32);
}
inline void pal_clear_phy_bit(u32* map, u32 phy) {
  if (phy < PAL_MAX_EXP_PHYS) map[phy / 32] &= ~(1u << (phy % 32));
}
// The lowest phy in the map, PAL_MAX_EXP_PHYS when it is empty.
u32 pal_lowest_phy(const u32* map);
bool pal_phy_maps_equal(const u32* a, const u32* b);

// Controller phy numbers (adapter x 24 + phy) as bits of the 32-bit maps:
// computed in 64 bits so that a second adapter's phys never shift past a
// 32-bit map; phys numbered 32 and above have no bit there.
inline u32 pal_ctlr_phy_bits(u32 adapter, u32 first_word) {
  return static_cast<u32>(static_cast<u64>(first_word) << (PAL_PHYS_PER_ADAPTER * adapter));
}
inline u32 pal_ctlr_phy_bit(u32 number) { return number < 32 ? 1u << number : 0; }

// A SAS address as a number: its bytes are stored most significant first.
inline u64 pal_sas64(const u8* address) { return get_be64(address); }

// While a rescan finds the devices again after the manager forgot them:
// the SAS address of the drive each index held before (zeros: none). A
// drive found again takes the index it had; another drive does not take
// an index whose drive may yet be found. Read by the free-slot search until
// the scan marks discovery done.
extern u8 pal_rescan_identity[PAL_MAX_DEVICES][8];

// After a rescan: the index of the drive that sat, before it, where the
// device sits now (same adapter, same controller phys, same parent and
// phys of the parent) and that the rescan did not find again; PAL_NO_DEVICE
// when none, or when the device is itself a drive found again. A drive put
// into a pulled drive's place while hot-plug events were held is a
// newcomer the scan numbers apart from it.
u32 pal_rescan_former_place(u32 device);

// The indices (bit per index below 32) that expanders in use have
// numbered their phys with: each is its phy's drive's, whether or not that
// drive is there now (global lock held).
u32 pal_indices_numbered_on_expanders(void);

// Commands outstanding on the drive of a device index (0 beyond 31).
u32 pal_cmds_outstanding(u32 device);
// The drive of the device is present (disk or non-disk).
bool pal_drive_present(u32 device);

// The device-state machine for one device (global lock held).
void pal_apply_state_code(u32 device, u32 code);
// ORs the reason into the device's freeze reasons and freezes it.
void pal_freeze_device(u32 device, u32 reason);
// Clears the reasons that hold a freeze and unfreezes the device.
void pal_unfreeze_device(u32 device);
// Resets the device on a path; *adapter_result gets what the adapter
// answered (PAL_NOT_SUPPORTED when the path has no adapter).
u32 pal_reset_device(u32 device, u32 path, u32* adapter_result);
// The RAID-offload notification for a device whose active path changed.
void pal_note_active_path_change(u32 device);

// "DEBUG ASSERT: ..." and go on.
void pal_debug_assert(const char* expression, const char* function, u32 line);
