// SPLIT_RESYNC (0x5E): a mirrored unit split in two (the unit keeps one
// copy of every mirror set, a new unit gets the other), and two such halves
// joined again, the joining half rebuilt. The data on the drives is not
// touched.
//
// PARSE task. Other host requests are held off and background work is
// suspended for the whole command; the records change under the global
// lock; every refusal answers 0x10 and leaves the image as it was.
#include <initializer_list>

#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/config_commands.h"
#include "bmic/split_reorder.h"
#include "bmic/unsaved_change.h"
#include "cache/cache_internal.h"
#include "cli/uart.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "resource/logical_request.h"
#include "resource/rtc.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "ris/ris_load.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "ris/unit_delete.h"
#include "ris/volume_id.h"
#include "scsi/scsi.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"

namespace {

constexpr u32 kConfigurableUnits = 8;
constexpr u8 kSplit = 0x01, kResync = 0x02, kTakeIdentity = 0x04, kTakeNumber = 0x08;

bool used(const logical_data* ld) { return ld->volume_state != VOL_STATE_UNUSED; }
u32 map_bits(const u16* map) { return static_cast<u32>(map[0]) | static_cast<u32>(map[1]) << 16; }
bool in_map(u32 map, u32 drive) { return drive < 32 && ((map >> drive) & 1u); }
bool mirrored(u8 ft) { return ft == FT_RAID1 || ft == FT_NWAY; }

// Copies of every mirror set of a unit.
u32 copies(const logical_data* ld) {
  if (!ld->primary_drive_count) return 0;
  return ld->drive_count / ld->primary_drive_count;
}

u32 refuse(logical_request* request, u32 unit, u32 other, u8 status = BMIC_INVALID) {
  request->Status = status;
  update_volume_raid_offload(unit);
  if (other < MAX_LOGICAL_UNITS) update_volume_raid_offload(other);
  surface_restart();
  background_resume();
  return 1;
}

// Every mirror set keeps exactly `keep` of its drives in the map, and the
// map names no drive outside the unit.
bool sets_keep(const logical_data* ld, u32 map, u32 keep) {
  const u32 p = ld->primary_drive_count, n = copies(ld);
  if (!p || !n) return false;
  u32 members = 0;
  for (u32 i = 0; i < p; ++i) {
    u32 kept = 0;
    for (u32 c = 0; c < n; ++c) {
      u32 d = ld->drive_list[i + c * p];
      members |= d < 32 ? 1u << d : 0;
      kept += in_map(map, d);
    }
    if (kept != keep) return false;
  }
  return (map & ~members) == 0;
}

// The checks of a split; the refusal's reason printed.
bool split_allowed(const logical_data* ld, const logical_data* other, const config_buffer* b) {
  const u32 map = map_bits(sc_drive_map);
  if (!used(ld) || used(other)) {
    UART_Print("split_resync: split needs a unit in use and a free other unit\n");
    return false;
  }
  switch (ld->fault_tolerance) {
    case FT_RAID1:
      if (b->drv_cnt_unit != ld->drive_count / 2 || b->ft_mode != FT_RAID0 || copies(ld) != 2 || !sets_keep(ld, map, 1)) {
        UART_Print("split_resync: RAID 1 splits into two RAID 0 halves, one drive of every mirror\n");
        return false;
      }
      return true;
    case FT_RAID51:
      // The other half would read RAID 5 data and parity as RAID 0: a
      // RAID 5+1 unit stays whole.
      UART_Print("split_resync: a RAID 5+1 unit cannot be split\n");
      return false;
    case FT_NWAY: {
      const u32 n = copies(ld);
      const u8 asked = n == 3 ? FT_RAID1 : FT_NWAY;
      if (n < 3 || b->drv_cnt_unit != ld->drive_count - ld->drive_count / n || b->ft_mode != asked ||
          !sets_keep(ld, map, n - 1)) {
        UART_Print("split_resync: an n-way mirror keeps all but one copy of every mirror\n");
        return false;
      }
      return true;
    }
    default:
      UART_Print("split_resync: the unit is not mirrored\n");
      return false;
  }
}

// The checks of a resync.
bool resync_allowed(u32 unit, const logical_data* ld, u32 other_unit, const logical_data* other,
                    const config_buffer* b) {
  const u8 asked = static_cast<u8>(b->ft_mode);
  bool levels = (asked == FT_RAID1 && ld->fault_tolerance == FT_RAID0 && other->fault_tolerance == FT_RAID0) ||
                (asked == FT_RAID51 && ld->fault_tolerance == FT_RAID5 && other->fault_tolerance == FT_RAID5) ||
                (asked == FT_NWAY && ((ld->fault_tolerance == FT_RAID0 && mirrored(other->fault_tolerance)) ||
                                      (other->fault_tolerance == FT_RAID0 && mirrored(ld->fault_tolerance))));
  if (!used(ld) || !levels) {
    UART_Print("split_resync: resync of these levels is not possible\n");
    return false;
  }
  if (!used(other) || other->drive_offset != ld->drive_offset || other->blocks_on_volume != ld->blocks_on_volume ||
      other->primary_drive_count != ld->primary_drive_count || other->blocks_per_row != ld->blocks_per_row ||
      other->physical_block_shift != ld->physical_block_shift ||
      other->blocks_per_drive != ld->blocks_per_drive || other->drive_type_mix != ld->drive_type_mix) {
    UART_Print("split_resync: U%02u and U%02u do not match\n", unit, other_unit);
    return false;
  }
  const u32 map = map_bits(sc_drive_map);
  for (const logical_data* x : {ld, other})
    for (u32 i = 0; i < listed_drives(x); ++i)
      if (!in_map(map, x->drive_list[i])) {
        UART_Print("split_resync: D%03u missing from the drive map\n", static_cast<u32>(x->drive_list[i]));
        return false;
      }
  if (b->drv_cnt_unit != ld->drive_count + other->drive_count) {
    UART_Print("split_resync: the drive count is not both units' (%u)\n", static_cast<u32>(b->drv_cnt_unit));
    return false;
  }
  if (expand_pending(other_unit) || ((b->split_up_flags & kTakeNumber) && expand_pending(unit))) {
    UART_Print("split_resync: an expand is pending\n");
    return false;
  }
  return true;
}

void copy_bit(u32* words, u32 from, u32 to) {
  if (unit_bit(words, from))
    words[to / 32] |= 1u << (to % 32);
  else
    words[to / 32] &= ~(1u << (to % 32));
}

// Step 2: the unit's record from the buffer.
void take_buffer(logical_data* ld, const config_buffer* b) {
  ris_array_config& a = global_ris->array_config;
  a.configuration_signature = b->cfg_sig;
  configuration_signature = b->cfg_sig;
  ld->unit_identifier = b->cfg_sig;
  ld->split_signature = b->split_cfg_sig;
  ld->drive_count = static_cast<u8>(b->drv_cnt_unit);
  ld->fault_tolerance = static_cast<u8>(b->ft_mode);
  ld->primary_drive_count = static_cast<u8>(sc_primary_drive_count);
  const u32 groups = sc_num_parity_groups ? sc_num_parity_groups : 1;
  const u32 per_group = ld->drive_count / groups;
  ld->drives_per_group = static_cast<u8>(per_group);
  ld->parity_drives_per_group = static_cast<u8>(per_group - sc_primary_drive_count);
  if (mirrored(ld->fault_tolerance) && ld->primary_drive_count)
    ld->mirror_count = static_cast<u8>(ld->drive_count / ld->primary_drive_count);
  vmk_Memcpy(ld->buffer82, b->field82, sizeof ld->buffer82);
  vmk_Memset(ld->latch_bitmap, 0, sizeof ld->latch_bitmap);
  if (ld->spare_bitmap[0] != sc_spare_map[0] || ld->spare_bitmap[1] != sc_spare_map[1]) {
    vmk_Memset(ld->spare_bitmap, 0, sizeof ld->spare_bitmap);
    ld->spare_bitmap[0] = sc_spare_map[0];
    ld->spare_bitmap[1] = sc_spare_map[1];
    for (u32 m = 0; m < RIS_DRIVE_ENTRIES; ++m)
      if (ld->spare_map[m] != m && !bitmap_test(ld->spare_bitmap, ld->spare_map[m])) ld->spare_map[m] = static_cast<u8>(m);
    ld->spare_status = static_cast<u8>((ld->spare_status & ~SPARE_STATUS_HAS_SPARES) | (sc_spare_count ? 1 : 0));
  }
}

// Step 3: the other half becomes a RAID 0 unit of its own.
void split(u32 unit, logical_unit* lu, u32 other_unit, logical_unit* olu, const config_buffer* b, u32 old_count,
           u32 old_copies, const u8* old_list) {
  logical_data* ld = &lu->current;
  logical_data* other = &olu->current;
  ld->unit_flags = 0;
  ld->sa_ctl = b->sa_ctl;
  ld->bios_flags = b->bios_flags;
  *other = *ld;
  const u32 n = ld->fault_tolerance == FT_RAID0 || !ld->mirror_count ? ld->drive_count
                                                                      : ld->drive_count / ld->mirror_count;
  other->fault_tolerance = FT_RAID0;
  other->drive_count = static_cast<u8>(n);
  other->primary_drive_count = static_cast<u8>(n);
  other->drives_per_group = static_cast<u8>(n);
  other->parity_drives_per_group = 0;
  other->parity_groups = 1;
  other->mirror_count = 0;
  other->unit_identifier = ld->split_signature;
  other->split_signature = ld->unit_identifier;

  const u32 map = map_bits(sc_drive_map);
  const u32 p = ld->primary_drive_count;
  vmk_Memset(ld->drive_list, 0, sizeof ld->drive_list);
  vmk_Memset(other->drive_list, 0, sizeof other->drive_list);
  for (u32 m = 0; m < RIS_DRIVE_ENTRIES; ++m) other->spare_map[m] = static_cast<u8>(m);
  for (u32 i = 0; i < p; ++i) {
    u32 kept = 0;
    for (u32 c = 0; c < old_copies && i + c * p < old_count; ++c) {
      const u8 d = old_list[i + c * p];
      if (in_map(map, d)) {
        ld->drive_list[i + kept * p] = d;
        ++kept;
      } else {
        other->drive_list[i] = d;
        other->spare_map[d] = ld->spare_map[d];
        ld->spare_map[d] = d;
      }
    }
  }
  vmk_Memset(other->spare_bitmap, 0, sizeof other->spare_bitmap);
  other->spare_status = static_cast<u8>(other->spare_status & ~SPARE_STATUS_HAS_SPARES);

  copy_bit(global_ris->ctlr.unit_cache_disabled, unit, other_unit);
  olu->label_word = 0xFFFFFFFFu;
  generate_default_volume_label(other_unit);
  generate_page83_data(other->inquiry_vpd_page_83_id, b->cfg_sig);
  ++global_ris->array_config.configured_units;
  const u8 state = ld->volume_state;
  other->volume_state = VOL_STATE_UNUSED;
  change_volume_state(other_unit, state);
}

// Step 4: the other unit's drives join the unit, to be rebuilt; one of the
// two numbers is given up.
void resync(u32 unit, logical_unit* lu, u32 other_unit, logical_unit* olu, const config_buffer* b) {
  logical_data* ld = &lu->current;
  logical_data* other = &olu->current;
  const u32 n = ld->drive_count;  // the buffer's count, taken in step 2
  const u32 copies_now = ld->mirror_count ? ld->mirror_count : 2;
  u32 count, from;
  if (other->fault_tolerance == FT_RAID0) {
    count = n / copies_now;
    from = n - n / copies_now;
  } else {
    count = n - n / copies_now;
    from = n / copies_now;
  }
  for (u32 i = 0; i < count && from + i < RIS_DRIVE_LIST_ENTRIES; ++i) {
    const u8 d = other->drive_list[i];
    ld->drive_list[from + i] = d;
    ld->unit_drive_state[d] = drive_present(d) ? DRIVE_REBUILDING : DRIVE_FAILED;
  }
  ld->bios_flags = b->bios_flags;
  update_global_drive_states();
  if (b->split_up_flags & kTakeIdentity) {
    vmk_Memcpy(ld->inquiry_vpd_page_83_id, other->inquiry_vpd_page_83_id, sizeof ld->inquiry_vpd_page_83_id);
    vmk_Memcpy(lu->label, olu->label, sizeof lu->label);
    lu->label_word = olu->label_word;
    vmk_Memset(other->inquiry_vpd_page_83_id, 0, sizeof other->inquiry_vpd_page_83_id);
  }
  u32 kept = unit, gone = other_unit;
  if (b->split_up_flags & kTakeNumber) {
    // The other unit is deleted under its number first, so that its
    // deletion forgets what belongs to it; then the unit's record moves
    // there and its own number is given up.
    const u8 latch = sldd[unit][0];
    delete_unit(other_unit);
    vmk_Memcpy(olu, lu, sizeof *olu);
    ++global_ris->array_config.configured_units;
    sldd[other_unit][0] = latch;
    copy_bit(global_ris->ctlr.unit_forced_failure, unit, other_unit);
    copy_bit(global_ris->array_config.forced_failure, unit, other_unit);
    copy_bit(global_ris->ctlr.unit_cache_disabled, unit, other_unit);
    // The unit's identifier now belongs to the moved record: the deletion
    // of the old number must not forget its boot settings.
    vmk_Memset(ld->inquiry_vpd_page_83_id, 0, sizeof ld->inquiry_vpd_page_83_id);
    kept = other_unit;
    gone = unit;
  }
  delete_unit(gone);
  update_logical_unit_state(kept);
  rebuild_needed = 1;
}

}  // namespace

u32 bmic_split_or_resync_mirrored_volumes(logical_request* request) {
  const u32 unit = request->unit;
  if (unit >= MAX_LOGICAL_UNITS || !global_ris || expand_pending(unit)) {
    request->Status = BMIC_INVALID;
    return 1;
  }
  // A short buffer is the host's error, refused before anything is held
  // off or restarted: zeros in place of what it did not send would name
  // U00 as the other unit, or end the drive list early.
  auto* b = static_cast<config_buffer*>(bmic_alloc(CONFIG_BUFFER_SIZE));
  const u32 received = bmic_receive(request, b, CONFIG_BUFFER_SIZE);
  if (received < CONFIG_BUFFER_SIZE) {
    UART_Print("split_resync: configuration buffer too short (%u bytes of %u)\n", received, CONFIG_BUFFER_SIZE);
    bmic_free(b);
    request->Status = BMIC_INVALID;
    return 1;
  }
  const u32 other_unit = b->split_unit & 0xFF;
  // A resync rebuilds over the other unit's drives, and a split changes what
  // both units are: neither is made while the drives cannot keep it.
  if (bmic_refuse_unsaveable_change(request, "SPLIT_RESYNC")) {
    bmic_free(b);
    return 1;
  }
  // The quiesce flushes the write cache; lines a failed flush leaves dirty
  // would be dropped when the cache is laid out again below.
  const bool flushed = quiesce_other_host_requests(request, 1) != 0;
  set_volume_raid_offload_enabled(unit, 0);
  if (other_unit < MAX_LOGICAL_UNITS) set_volume_raid_offload_enabled(other_unit, 0);
  background_suspend();

  IoPathVars.host_io_seen = 1;
  const u8 flags = b->split_up_flags;
  const bool splitting = (flags & (kSplit | kResync)) == kSplit;
  const bool resyncing = (flags & (kSplit | kResync)) == kResync;
  logical_unit* lu = get_logical_unit(unit);
  logical_unit* olu = other_unit < MAX_LOGICAL_UNITS ? get_logical_unit(other_unit) : nullptr;
  bool ok = configuration_buffer_valid(b) != 0;
  if (ok && (other_unit == unit || other_unit >= kConfigurableUnits || !lu || !olu)) {
    // Only units 0-7 are kept by a configuration that loads again.
    UART_Print("split_resync: invalid other unit U%02u\n", other_unit);
    ok = false;
  }
  if (ok && (lu->current.drive_offset != sc_drive_offset || lu->current.blocks_on_volume != sc_blocks_on_volume)) {
    UART_Print("split_resync: U%02u offset or size differ from the buffer's\n", unit);
    ok = false;
  }
  if (ok) {
    if (splitting)
      ok = split_allowed(&lu->current, &olu->current, b);
    else if (resyncing)
      ok = resync_allowed(unit, &lu->current, other_unit, &olu->current, b);
    else
      ok = false;
  }
  if (!ok) {
    bmic_free(b);
    return refuse(request, unit, other_unit);
  }
  // A resync that renumbers: what the cache holds under the old number is
  // written out first.
  if (!flushed || (resyncing && (flags & kTakeNumber) && flush_write_cache(0) != 0)) {
    // Drives its adapter gave up meanwhile are why: the answer says so.
    if (bmic_refuse_unsaveable_change(request, "SPLIT_RESYNC")) {
      bmic_free(b);
      return refuse(request, unit, other_unit);
    }
    UART_Print("split_resync: the write cache could not be flushed\n");
    bmic_free(b);
    return refuse(request, unit, other_unit, BMIC_FAILED);
  }
  // Asked again after the waits above: the drives may have gone meanwhile.
  if (bmic_refuse_unsaveable_change(request, "SPLIT_RESYNC")) {
    bmic_free(b);
    return refuse(request, unit, other_unit);
  }

  if (splitting) invalidate_cache_for_volume(other_unit);
  {
    OS_global_lock_guard g;
    swapped_cables = 0;
    more_swapped_cables = 0;
    logical_data* ld = &lu->current;
    u8 old_list[RIS_DRIVE_LIST_ENTRIES];
    vmk_Memcpy(old_list, ld->drive_list, sizeof old_list);
    const u32 old_count = ld->drive_count, old_copies = copies(ld);
    take_buffer(ld, b);
    if (splitting) {
      split(unit, lu, other_unit, olu, b, old_count, old_copies, old_list);
    } else {
      resync(unit, lu, other_unit, olu, b);
    }
  }
  if (splitting) {
    update_logical_unit_state(unit);
    update_logical_unit_state(other_unit);
    SetPendingUAcondition(other_unit, UA_CONFIG_CHANGED);
  }

  if (global_ris->ctlr.cache_flags & 0x01) initialize_cache();
  write_config_signature();
  global_ris->array_config.last_cfg_chg_time[0] = rtc_ymd;
  global_ris->array_config.last_cfg_chg_time[1] = rtc_hms;
  abnormal_volume_state = 0;
  update_last_unit_in_use();
  update_unit_to_array();
  save_ris();
  update_drive_leds(0xFFFF);
  update_volume_raid_offload(unit);
  update_volume_raid_offload(other_unit);
  surface_restart();
  background_resume();
  bmic_free(b);
  return 1;
}
