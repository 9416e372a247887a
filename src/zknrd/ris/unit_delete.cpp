// Unit deletion and overlap checks.
#include "ris/unit_delete.h"

#include "bmic/bmic_services.h"
#include "cli/uart.h"
#include "hal_marlow/i2c.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/rtc.h"
#include "ris/dev_tables.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_load.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "scsi/scsi.h"

namespace {

constexpr u32 kExpandAbortConfiguration = 4;
constexpr u32 kEraseAbortUnitDeleted = 104;
constexpr u32 kUnitOwnErase = 32;

bool used(const logical_data* ld) { return ld && ld->volume_state != VOL_STATE_UNUSED; }

// Units pack 32 to a word, so unit 37 clears bit 5 of word 1.
void clear_unit_bit(u32* words, u32 unit) { words[unit / 32] &= ~(1u << (unit % 32)); }

}  // namespace

// Each slot is compared on its own over all 16 bytes: an identifier named in both is cleared from
// both, and a slot that names another unit keeps its value.
void forget_boot_unit_id(const u8* id) {
  local_nvram_map* n = local_nvram_fields();
  u8* boot[2] = {n->primary_boot_unit_id, n->secondary_boot_unit_id};
  for (u8* b : boot)
    if (vmk_Memcmp(b, id, 16) == 0) vmk_Memset(b, 0, 16);
}

// The unit must be in use when this is called: the count of configured units drops without a look
// at the unit's state, a check that ris_delete_unit makes first.
void delete_unit(u32 unit) {
  logical_unit* lu = get_logical_unit(unit);
  if (!lu) return;
  ris_array_config& a = global_ris->array_config;
  // A count already at zero stays there instead of wrapping to the type's largest value.
  if (a.configured_units) --a.configured_units;
  change_volume_state(unit, VOL_STATE_UNUSED);
  sldd[unit][0] = 0;
  // An entry equal to its own index means no other drive serves for that one, so no spare stays
  // tied to the freed record.
  for (u32 i = 0; i < RIS_DRIVE_ENTRIES; ++i) lu->current.spare_map[i] = static_cast<u8>(i);
  clear_unit_bit(global_ris->ctlr.unit_forced_failure, unit);
  clear_unit_bit(a.forced_failure, unit);
  forget_boot_unit_id(lu->current.inquiry_vpd_page_83_id);
  lu->label_word = 0xFFFFFFFFu;
  for (u32 i = 0; i < sizeof lu->label; ++i) lu->label[i] = 0;
  ClearPendingUAconditions(unit);
  invalidate_cache_for_volume(unit);
  erase_abort(unit, kUnitOwnErase, kEraseAbortUnitDeleted);
}

// A zero signature keeps the one the array has; the signature write and the change time follow
// either way.
void ris_track_configuration_change(u32 signature) {
  ris_array_config& a = global_ris->array_config;
  if (signature) {
    a.configuration_signature = signature;
    // The local NVRAM takes the signature from here at the next save, and
    // the next load votes for the copies that carry it.
    configuration_signature = signature;
  }
  write_config_signature();
  a.last_cfg_chg_time[0] = rtc_ymd;
  a.last_cfg_chg_time[1] = rtc_hms;
}

s32 ris_delete_unit(u32 unit, u32 signature) {
  // The order matters: the image must exist and the unit be in range before its record is read.
  if (!global_ris || unit >= MAX_LOGICAL_UNITS || !used(&global_ris->array_config.unit[unit].current)) return -1;
  // The expansion is stopped while the record still describes a used unit, before the lock is
  // taken.
  expand_abort(unit, kExpandAbortConfiguration);
  {
    OS_global_lock_guard g;
    swapped_cables = 0;
    more_swapped_cables = 0;
    delete_unit(unit);
    // Counted afresh rather than reduced by the unit's drive count, since a drive that another
    // unit also holds must stay counted.
    u32 drives = 0;
    for (u32 d = 0; d < RIS_DRIVE_ENTRIES; ++d) drives += configured(d) != 0;
    global_ris->array_config.configured_drives = static_cast<u8>(drives);
    ris_track_configuration_change(signature);
    // This follows the tracking call so that a new nonzero signature is the one stored here.
    global_ris->array_config.unit[unit].current.unit_identifier = global_ris->array_config.configuration_signature;
  }
  configure_drive_cache(RIS_NO_DRIVE, nullptr, nullptr);
  abnormal_volume_state = 0;
  update_last_unit_in_use();
  update_unit_to_array();
  update_dev_tbl_in_ris(RIS_NO_DRIVE);
  // The save comes after the record, counts and device tables have changed, so that it does not
  // store them half updated.
  save_ris();
  update_drive_leds(0xFFFF);
  return 0;
}

// Two conflicts give -1: data over data, and a drive that would be a spare on one side and hold
// data on the other. With no configuration loaded there is nothing to meet, and the answer is 0.
s32 check_overlapping_volumes(u32 unit, u32 drive_map, u32 spare_map, u64 offset, u64 blocks_per_drive) {
  if (!global_ris) return 0;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_data* other = &global_ris->array_config.unit[u].current;
    // The unit itself is skipped, so a changed layout may cover its own present range.
    if (u == unit || !used(other)) continue;
    if (overlapping_volumes(u, drive_map, offset, blocks_per_drive)) {
      UART_Print("set_cfg: new vol would overlap existing data\n");
      return -1;
    }
    if (!overlapping_sectors(other, offset, blocks_per_drive)) continue;
    for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
      bool spare = (spare_map >> d) & 1u, data = (drive_map >> d) & 1u;
      // A drive that is a spare of both units passes. With D005 in the new spare map, it is
      // refused if U02 lists it for data, but not if it is U02's spare too; as a new data drive it
      // is refused in that second case.
      if ((spare && drive_in_unit(d, u) && !spare_for_unit(d, u)) || (data && spare_for_unit(d, u))) {
        UART_Print("VCT WARNING: U%02u, spare D%03u, LBA range 0x%llX-0x%llX overlaps unit U%02u data area!\n", unit,
                   d, static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(offset + blocks_per_drive - 1), u);
        // A rebuild onto the spare would write over the other unit's data
        // (and a load drops a configuration that holds both): refused.
        UART_Print("set_cfg: D%03u would be a spare of one unit and hold data of another\n", d);
        return -1;
      }
    }
  }
  return 0;
}

void resume_activity(void) {
  surface_restart();
  background_resume();
}
