// ID_CTLR (0x11).
#include "bmic/identify_controller.h"

#include "bkgnd/bkgnd.h"
#include "bkgnd/expand_services.h"
#include "bkgnd/surface.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/nvram_commands.h"
#include "cache/cache.h"
#include "encl/encl_services.h"
#include "hal_marlow/fbwc_internal.h"
#include "hal_marlow/hal_ram.h"
#include "hal_marlow/i2c.h"
#include "halapi/bridge.h"
#include "halapi/hal_api.h"
#include "halapi/hal_services.h"
#include "hw/board/board.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "pal/pal.h"
#include "project_marlow/lockup.h"
#include "project_marlow/start.h"
#include "raid/raid.h"
#include "resource/version.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_services.h"
#include "scsi/emulation_services.h"
#include "tasks/disk_discovery.h"
#include "tasks/io_path.h"

namespace {

// Bits 7, 3 and 2. Bit 1 is left out because it reports a running retention test, so the two can
// be ORed.
constexpr u8 kCtlrFlagsAlways = 0x8C;
constexpr u8 kRetentionTest = 0x02;
constexpr u8 kMoreCtlrFlags = 0xE8;
constexpr u8 kRebuildRunning = 0x80;
constexpr u32 kIdentifyRecordLength = 306;
constexpr u32 kWord240 = 290;
// The two values differ in bit 27 alone, which the board state adds.
constexpr u32 kCapabilities = 0x40F630, kCapabilitiesBoardState = 0x840F630;
constexpr u32 kSafeStripeUnit = 2048;
constexpr u32 kCacheMemoryInUse = 1;  // memory_module: the cache module's memory backs the cache

// yet_more_ctlr_flags.
constexpr u32 YMCF_BASE = 0x04, YMCF_LOCKUP = 0x08;
constexpr u32 YMCF_MULTIPATH = 0x40, YMCF_ALL_MULTIPATH = 0x80, YMCF_COMMON_PATHS = 0x100;
constexpr u32 YMCF_ALWAYS = 0x200, YMCF_DUAL_DOMAIN = 0x20000;
// Shares no bit with the conditional flags above. Setting one of those here, such as bit 17 for
// the dual domain, would make the reply report it whatever the state.
constexpr u32 YMCF_FIXED = 0xFE51A000;

// Background activity bits.
constexpr u16 BG_REBUILD_NEEDED = 0x001, BG_REBUILD_RUNNING = 0x002;
constexpr u16 BG_EXPAND_NEEDED = 0x004, BG_EXPAND_RUNNING = 0x008;  // the I/O path's expand marks
constexpr u16 BG_SURFACE_NEEDED = 0x040, BG_SURFACE_RUNNING = 0x080;
constexpr u16 BG_MON_PERF_NEEDED = 0x100, BG_MON_PERF_RUNNING = 0x200, BG_SAMPLING = 0x400;

// The mask keeps bits 0 to 4, so bit 6 of the reply comes from the dual-domain test alone,
// whatever more_swapped_cables holds there.
constexpr u8 kMoreSwappedKept = 0x1F, kDualDomainUnsupported = 0x40;
constexpr u8 kSelfTestFailed = 0x02;

// Drive 18 sets bit 2 of word 1. There is no bounds check: d must stay below 16 times the number
// of words in the map.
void set_bit(u16* map, u32 d) { map[d / 16] = static_cast<u16>(map[d / 16] | 1u << (d % 16)); }

bool non_disk_device(u32 d) {
  const PALDeviceInfo_t* e = pal_device(d);
  if (!e || !e->InUse) return false;
  u8 t = e->PALDeviceType;
  return t == PAL_DEVICE_EXPANDER || t == PAL_DEVICE_SEP || t == PAL_DEVICE_SGPIO;
}

// Works on the path masks of the present drives, counting the paths of each and ANDing the masks
// together. Masks 0x3 and 0x7 leave 0x3 in common and give all three flags; masks 0x3 and 0x1 give
// YMCF_MULTIPATH alone.
u32 multipath_flags() {
  u32 flags = YMCF_ALL_MULTIPATH;
  u32 common = 0xF;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    if (!drive_present(d)) continue;
    u8 paths = pal_device_path_mask(d);
    u32 n = static_cast<u32>(__builtin_popcount(paths));
    if (n == 1) flags &= ~YMCF_ALL_MULTIPATH;
    if (n >= 2) flags |= YMCF_MULTIPATH;
    common &= paths;
  }
  // The all-drives flag starts set and is cleared by a single-path drive, so with no drive present
  // it would still stand here.
  if (!(flags & YMCF_MULTIPATH)) flags &= ~YMCF_ALL_MULTIPATH;
  // With no drive present, common still holds its starting 0xF and would pass the count; the
  // multipath test keeps that case out.
  if ((flags & YMCF_MULTIPATH) && __builtin_popcount(common) >= 2) flags |= YMCF_COMMON_PATHS;
  return flags;
}

// Whether a device in use is reached through the controller phys of a
// connector of the internal or the external table, on any of its paths.
bool connector_reached(u32 phy_mask, bool external) {
  // The device must be on the same side as the table, so a phy mask from the internal table never
  // matches an external device.
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    const PALDeviceInfo_t* e = pal_device(d);
    if (!e || !e->InUse || (e->External != 0) != external) continue;
    // A path's phy map counts only while its PathMap bit is set; entries of other paths are
    // ignored.
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p)
      if (((e->PathMap >> p) & 1u) && (e->Path[p].CtlrPhyMap & phy_mask)) return true;
  }
  return false;
}

// Stops at the source's terminator or at length and writes no terminator itself. The rest of the
// field keeps its old bytes, so the record must be zeroed first, and a text that fills its field
// ends without a zero. A null source copies nothing.
void copy_text(char* to, const char* from, u32 length) {
  for (u32 i = 0; i < length && from && from[i]; ++i) to[i] = from[i];
}

}  // namespace

// Hands out the global itself, not a copy, so the caller sees later changes to it.
const u8* cache_module_serial_number(void) { return cache_serial_number; }

// The flash data is used only when all three conditions hold; with a battery_count of 0, for
// example, the answer falls back to cache_i2c_autorev.
u8 cache_backup_controller_revision(void) {
  bool flash_backed = memory_module == kCacheMemoryInUse && wcxc_ram_size != 0 && battery_count != 0;
  return flash_backed ? fbwc_flash_data[FBWC_PIC_VERSION] : cache_i2c_autorev;
}

// Zeroes the record first, so a field with no source reads 0, then fills it from global state. It
// is not a pure read: it also clears yet_more_swapped_cables under the global lock, so the caller
// need not hold that lock.
void build_identify_controller(identify_controller_reply* r) {
  vmk_Memset(r, 0, sizeof *r);
  const local_nvram_map* nv = local_nvram_fields();
  // Without global_ris the signature comes from NVRAM and the configured drive count stays 0,
  // which configured_units below then copies.
  if (global_ris) {
    r->configured_logical_drive_count = global_ris->array_config.configured_units;
    r->configuration_signature = global_ris->array_config.configuration_signature;
  } else {
    r->configuration_signature = get_le32(nv->config_signature);
  }
  copy_text(r->firmware_revision, fw_rev_string, sizeof r->firmware_revision);
  hal_bridge_info bridge;
  HAL_API_Bridge_GetInfo(&bridge);
  r->bridge_id_byte = bridge.revision_id;
  r->bridge_identification = static_cast<u32>(bridge.vendor_id) << 16 | bridge.device_id;
  r->swapped_cables = swapped_cables;
  // Version 0 is sent as the letter A, version 2 as C.
  r->asic_version = static_cast<u8>('A' + asic_version);
  // This firmware cannot be flashed after start (bit 0 stays clear); the
  // bridge's information has no flag word (byte 42 stays 0).
  r->ctlr_flags = static_cast<u8>(kCtlrFlagsAlways | (diag_data_retention_testing() ? kRetentionTest : 0));
  // A running rebuild adds bit 7 to the code: code 3 is sent as 0x83.
  r->expand_disable = static_cast<u8>(expand_disable_code() | (rebuild_running ? kRebuildRunning : 0));
  r->adapter_count = PALMGR.PALRootCount;
  r->word45 = 0xFFFF;
  r->os_time = OS_time_get();

  u16 present[2] = {}, second[2] = {}, non_disk[2] = {};
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    // A drive set for sanitizing stays in the host's map even when drive_present no longer reports
    // it.
    if (drive_present(d) || is_drive_params_set_for_sanitizing(d)) set_bit(present, d);
    const PALDeviceInfo_t* e = pal_device(d);
    if (d < PAL_MAX_DEVICES && e && e->InUse && e->External) set_bit(second, d);
    if (d < PAL_MAX_DEVICES && non_disk_device(d)) set_bit(non_disk, d);
  }
  for (u32 w = 0; w < 2; ++w) {
    r->present_drive_map[w] = r->present_drive_map_copy[w] = present[w];
    r->second_drive_map[w] = r->second_drive_map_copy[w] = second[w];
    r->non_disk_map[w] = r->non_disk_map_copy[w] = non_disk[w];
  }

  // Needed and running are separate bits and may stand together. A running rebuild with surface
  // analysis waiting gives 0x042.
  u16 background = 0;
  if (rebuild_needed) background |= BG_REBUILD_NEEDED;
  if (rebuild_running) background |= BG_REBUILD_RUNNING;
  if (IoPathVars.expand_needed) background |= BG_EXPAND_NEEDED;
  if (IoPathVars.expand_running) background |= BG_EXPAND_RUNNING;
  if (surface_analysis_needed) background |= BG_SURFACE_NEEDED;
  if (surface_analysis_running) background |= BG_SURFACE_RUNNING;
  if (mon_perf_needed) background |= BG_MON_PERF_NEEDED;
  if (mon_perf_running) background |= BG_MON_PERF_RUNNING;
  if (IoPathVars.pms_running) background |= BG_SAMPLING;
  r->background_activity = background;

  r->board_hw_revision = host_i2c_autorev;
  r->cpld_revision = static_cast<u8>(cpld_revision());
  // The manager keeps none of the flags bits 5 and 7 would copy.
  r->more_swapped_cables = static_cast<u8>((more_swapped_cables & kMoreSwappedKept) |
                                           (dual_domain_detected && !dual_domain_supported ? kDualDomainUnsupported : 0));
  // One firmware image, and no ROM image to choose: byte 133 stays 0.
  r->self_test = PostMemSelfTestStatus ? kSelfTestFailed : 0;
  // Bytes to MiB: 0x40000000 gives 1024. The size reads 0 when the module's memory does not back
  // the cache, even if wcxc_ram_size is set.
  u16 cache_mib = memory_module == kCacheMemoryInUse ? static_cast<u16>(wcxc_ram_size >> 20) : 0;
  r->cache_mib = cache_mib;
  r->cache_mib_again = cache_mib;
  r->battery_count = static_cast<u8>(battery_count);
  r->more_ctlr_flags = kMoreCtlrFlags;
  r->battery_controller_revision = cache_backup_controller_revision();
  copy_text(r->text148, "0202", 4);
  r->byte152 = 8;
  r->byte153 = 0;
  // Must follow the global_ris branch above, which fills the count copied here.
  r->configured_units = r->configured_logical_drive_count;
  r->word156 = 32;
  r->word158 = 32;
  u8 enclosures = 0, expanders = 0;
  for (u32 box = 0; box < RIS_BOXES; ++box) enclosures += ris_enclosure(box)->in_use ? 1 : 0;
  for (u32 d = 0; d < PAL_MAX_DEVICES; ++d) {
    const PALDeviceInfo_t* e = pal_device(d);
    if (e && e->InUse && e->PALDeviceType == PAL_DEVICE_EXPANDER) ++expanders;
  }
  r->enclosure_count = enclosures;
  r->expander_count = expanders;
  const u8 pairs[6] = {0x22, 1, 0x26, 1, 0x2A, 1};
  vmk_Memcpy(r->pairs162, pairs, sizeof pairs);
  // One byte per connector of each table: 1 when a device is reached
  // through it, as the device table's paths say.
  for (u32 ext = 0; ext < 2; ++ext) {
    const PALConnector* table = ext ? PALMGR.OEExtConn : PALMGR.OEIntConn;
    u32 count = ext ? PALMGR.OEExtConnCount : PALMGR.OEIntConnCount;
    // Each table has eight bytes of port_bytes, so external connector 2 lands in byte 10. The
    // limit must not exceed 8, or internal connectors would run into the external bytes.
    if (count > PAL_MAX_CONNECTORS) count = PAL_MAX_CONNECTORS;
    for (u32 k = 0; k < count; ++k) r->port_bytes[8 * ext + k] = connector_reached(table[k].phy_mask, ext != 0) ? 1 : 0;
  }

  u32 lockup = get_last_lockup();
  u32 ymcf = (lockup ? YMCF_BASE | YMCF_LOCKUP : YMCF_BASE) | YMCF_ALWAYS | (dual_domain_supported ? YMCF_DUAL_DOMAIN : 0);
  ymcf |= multipath_flags();
  r->yet_more_ctlr_flags = ymcf | YMCF_FIXED;
  // Only the low byte of the code fits, while the flag above tests all of it: 0x123 sets
  // YMCF_LOCKUP and is sent here as 0x23.
  r->last_lockup = static_cast<u8>(lockup);
  r->nvram_byte416 = nv->host_pci_slot;
  r->firmware_build = static_cast<u16>(fw_build_num);
  // Counted in whole units of 2048 blocks, rounded down: 5000 blocks give 2, and fewer than 2048
  // give 0.
  r->safe_stripe = max_safe_parity_stripe_blocks() / kSafeStripeUnit;
  r->record_length = kIdentifyRecordLength;
  copy_text(r->board_vendor, board_vendor_id(), sizeof r->board_vendor);
  copy_text(r->board_product, board_product_id(), sizeof r->board_product);
  const u8 bytes228[6] = {0xFF, 0xFF, 0, 4, 0, 8};
  vmk_Memcpy(r->bytes228, bytes228, sizeof bytes228);
  // The manager keeps none of the three flags this word copies.
  {
    // The inner braces release the lock right after the clear, so the rest of the reply is built
    // without it.
    OS_global_lock_guard g;
    yet_more_swapped_cables = 0;
  }
  r->yet_more_swapped_cables = 0;
  r->byte236 = 4;
  r->powerup_flags = powerup_nvram_flags;
  r->word240 = kWord240;
  copy_text(r->compile_date, compile_date_string, 11);
  // The date takes bytes 0 to 10, and this space takes the place of a terminator. A shorter date
  // would leave zeros before it.
  r->compile_date[11] = ' ';
  copy_text(r->compile_time, compile_time_string, sizeof r->compile_time);
  // The host's resource record has no flag for bit 26, and the option
  // ROM's hand-over carries no version text: both stay clear.
  r->capabilities = board_get_state() == 1 ? kCapabilitiesBoardState : kCapabilities;
  r->encryption_status = 0;
}

u32 bmic_identify_controller(logical_request* request) {
  // Lives on the stack and starts uninitialized; the zeroing in build_identify_controller keeps
  // leftover stack bytes out of what the host receives.
  identify_controller_reply reply;
  build_identify_controller(&reply);
  bmic_send(request, &reply, sizeof reply);
  return 1;
}
