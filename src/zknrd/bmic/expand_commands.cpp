// The expand form of SET_CONFIG (0x54) and SENSE_EXP_ABILITY (0x59).
//
// The expand form takes the same 372-byte buffer as SET_CONFIG and the same
// checks, and more of its own: the unit must be in use with no expand
// pending, the cache module must be able to lend the chunk buffer, and the
// chunk must fit that buffer. The unit's layout as its data has it now goes
// into the pre-expand record; the buffer's drives, level, strip and size
// go into the current record, which keeps the unit's identifier, label and
// cache lines; the unit is queued for the background task's expand.
//
// PARSE task; host requests quiesced and background work suspended for the
// whole command, the image changed under the global lock.
#include "bkgnd/expand_services.h"
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/config_commands.h"
#include "bmic/unsaved_change.h"
#include "cache/cache_internal.h"
#include "cache/cache_lending.h"
#include "cli/uart.h"
#include "hal_marlow/hal_ram.h"
#include "hal_marlow/i2c.h"
#include "halapi/ecc.h"
#include "halapi/hal_api.h"
#include "halapi/hal_services.h"
#include "kernel/vmk.h"
#include "os/os.h"
#include "raid/drive_cache_control.h"
#include "raid/layout.h"
#include "raid/raid.h"
#include "resource/logical_request.h"
#include "resource/rtc.h"
#include "ris/dev_tables.h"
#include "ris/drive_state.h"
#include "ris/membership.h"
#include "ris/raid_offload.h"
#include "ris/ris.h"
#include "ris/ris_load.h"
#include "ris/ris_save.h"
#include "ris/ris_services.h"
#include "ris/unit_delete.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"

namespace {

constexpr u32 kConfigurableUnits = 8;
constexpr u32 kEraseAbortNewLayout = 104;
constexpr u32 kUnitOwnErase = 32;
constexpr u32 kAllUnits = 64;
constexpr u8 kHbaMode = 0x08;
constexpr u32 kIterationLimit = 8192;
constexpr u8 kUp = 1, kDown = 0;

u32 refuse(logical_request* request) {
  request->Status = BMIC_INVALID;
  update_volume_raid_offload(request->unit);
  surface_restart();
  background_resume();
  return 1;
}

u32 drive_bits(const u16* map) { return static_cast<u32>(map[0]) | static_cast<u32>(map[1]) << 16; }
bool in_bits(u32 map, u32 drive) { return (map >> drive) & 1u; }

// Something keeps the cache module from lending the chunk buffer.
bool cache_problem() {
  return memory_module != 1 || !cache_board_present || (wcxc_cache_error_status & 1) || !batteries_charged() ||
         (min_good_battery_count && !battery_count) || expand_cache_perm_disabled();
}

// The new layout's chunk size against the old layout.
u32 new_iteration_size(const logical_data* old, const config_buffer* b) {
  logical_data fresh{};
  fresh.parity_groups = static_cast<u8>(b->data_dist_mode == DIST_STRIPED_GROUPS ? b->parity_groups : 1);
  fresh.blocks_per_row = sc_blocks_per_row;
  fresh.distribution_factor = sc_distribution_factor;
  return expand_iteration_block_count(old, &fresh);
}

// Up when the data lands on more data drives (or as many, no higher on
// the drives): each chunk is then written no further along the drives
// than the data it was read from.
u8 expand_direction(const logical_data* old, const config_buffer* b) {
  u32 groups = b->data_dist_mode == DIST_STRIPED_GROUPS ? b->parity_groups : 1;
  u32 old_groups = old->parity_groups ? old->parity_groups : 1;
  u32 new_data = sc_primary_drive_count * groups, old_data = old->primary_drive_count * old_groups;
  return new_data > old_data || (new_data == old_data && sc_drive_offset <= old->drive_offset) ? kUp : kDown;
}

// Whether the copy, going its way, would write the new layout over the
// unit's data the old layout still holds before that data is read: going
// up from a higher start on the drives, or down from a lower one, on
// drives whose old and new extents meet. Between data-drive counts that
// differ the direction follows the counts, so a moved start can cross it.
bool overtakes_unmoved_data(const logical_data* old, u8 direction) {
  bool against = direction == kUp ? sc_drive_offset > old->drive_offset : sc_drive_offset < old->drive_offset;
  if (!against) return false;
  u64 old_end = old->drive_offset + old->blocks_per_drive, new_end = sc_drive_offset + sc_blocks_per_drive;
  if (sc_drive_offset >= old_end || old->drive_offset >= new_end) return false;
  u32 drives = drive_bits(sc_drive_map);
  for (u32 i = 0; i < old->drive_count && i < RIS_DRIVE_LIST_ENTRIES; ++i) {
    u8 d = old->drive_list[i];
    if (d < 32 && in_bits(drives, d)) return true;
  }
  return false;
}

void write_layout(logical_data* ld, const config_buffer* b) {
  ris_array_config& a = global_ris->array_config;
  a.configured_drives = static_cast<u8>(b->drv_cnt_ctlr);
  ld->sa_ctl = b->sa_ctl;
  ld->cfg_word0 = b->field62;
  ld->cfg_byte2 = b->field64;
  ld->cfg_byte14 = b->field65;
  ld->bios_flags = b->bios_flags;
  ld->blocks_per_drive = sc_blocks_per_drive;
  ld->blocks_on_volume = sc_blocks_on_volume;
  ld->physical_block_shift = sc_blk_size_shift_factor;
  vmk_Memcpy(ld->dpt, b->dpt, sizeof ld->dpt);
  ld->word470 = 0;
  ld->drive_type_mix = b->drive_type_mix;
  vmk_Memcpy(ld->buffer82, b->field82, sizeof ld->buffer82);

  u32 groups = b->data_dist_mode == DIST_STRIPED_GROUPS ? b->parity_groups : 1;
  u32 per_group = groups ? sc_physical_drive_count / groups : 0;
  ld->distribution_factor = sc_distribution_factor;
  ld->data_dist_mode = b->data_dist_mode;
  ld->drive_count = static_cast<u8>(sc_physical_drive_count);
  ld->fault_tolerance = static_cast<u8>(b->ft_mode);
  ld->drv_cnt_bow = b->drv_cnt_bow;
  ld->parity_dist_mode = b->parity_dist_mode;
  ld->parity_shift_factor = b->parity_shift_factor;
  ld->parity_groups = static_cast<u8>(groups);
  ld->drives_per_group = static_cast<u8>(per_group);
  ld->parity_drives_per_group = static_cast<u8>(per_group - sc_primary_drive_count);
  ld->drive_offset = sc_drive_offset;
  ld->data_offset_low = saturate32(sc_drive_offset);
  ld->primary_drive_count = static_cast<u8>(sc_primary_drive_count);
  ld->blocks_per_row = sc_blocks_per_row;
  ld->mirror_count = (b->ft_mode == FT_RAID1 || b->ft_mode == FT_NWAY) && sc_primary_drive_count
                         ? static_cast<u8>(sc_physical_drive_count / sc_primary_drive_count)
                         : 0;
  ld->strip_gap = sc_primary_drive_count ? sc_distribution_factor * 512u * (sc_primary_drive_count - 1) : 0;
}

// The members in drive order, reordered as a new unit's are, or in the
// order the buffer's list gives when it names them all.
void write_members(logical_data* ld, const config_buffer* b, u32 unit) {
  u32 drives = drive_bits(sc_drive_map), spares = drive_bits(sc_spare_map);
  vmk_Memset(ld->drive_list, 0, sizeof ld->drive_list);
  u32 listed = 0;
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    if (in_bits(drives, d)) {
      ld->drive_list[listed++] = static_cast<u8>(d);
      drive_was_configured |= 1u << d;
    }
    if (in_bits(spares, d)) ld->unit_drive_state[d] = drive_present(d) ? DRIVE_REBUILDING : DRIVE_FAILED;
    if (in_bits(drives | spares, d)) erase_abort(kAllUnits, d, kEraseAbortNewLayout);
  }
  erase_abort(unit, kUnitOwnErase, kEraseAbortNewLayout);
  if (!(b->cfg_flags & CFG_KEEP_DRIVE_ORDER)) reorder_drive_map(ld);
  u32 at = b->drive_list_offset;
  u32 limit = b->buffer_length < CONFIG_BUFFER_SIZE ? b->buffer_length : CONFIG_BUFFER_SIZE;
  if (at && at + 64 <= limit) {
    const u8* raw = reinterpret_cast<const u8*>(b);
    bool all = true;
    for (u32 i = 0; i < listed && all; ++i) {
      bool found = false;
      for (u32 k = 0; k < b->drv_cnt_unit && k < 32 && !found; ++k)
        found = get_le16(raw + at + 2 * k) == ld->drive_list[i];
      all = found;
    }
    if (all) {
      UART_Print("set_cfg: using drive order specified by config utility, U%02u\n", unit);
      for (u32 i = 0; i < listed; ++i) ld->drive_list[i] = static_cast<u8>(get_le16(raw + at + 2 * i));
    }
  }
  ld->expansion_word = valid_disk_expansion(unit) ? 1 : 0;
  vmk_Memset(ld->spare_bitmap, 0, sizeof ld->spare_bitmap);
  ld->spare_bitmap[0] = sc_spare_map[0];
  ld->spare_bitmap[1] = sc_spare_map[1];
  ld->spare_status = static_cast<u8>((ld->spare_status & ~SPARE_STATUS_HAS_SPARES) | (sc_spare_count ? 1 : 0));
  for (u32 i = 0; i < RIS_DRIVE_ENTRIES; ++i) ld->spare_map[i] = static_cast<u8>(i);
  ld->more_unit_flags = b->more_unit_flags;
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u8 d = ld->drive_list[i];
    ld->unit_drive_state[d] = drive_present(d) ? DRIVE_OK : DRIVE_FAILED;
  }
  update_global_drive_states();
}

void build_expand(u32 unit, const config_buffer* b) {
  OS_global_lock_guard g;
  swapped_cables = 0;
  more_swapped_cables = 0;
  sldd[unit][0] = 0;
  logical_unit* lu = &global_ris->array_config.unit[unit];
  lu->pre_expand = lu->current;
  logical_data* ld = &lu->current;
  write_layout(ld, b);
  write_members(ld, b, unit);
  // The surface scan and parity checks start over on the new layout; the
  // zones the host never touched stay known as such.
  ld->new_configuration = 1;
  surface_reinitialize(ld);
  ld->srf = 0;
  vmk_Memset(ld->surface_words, 0, sizeof ld->surface_words);
  ld->controller_reset_count = 0;
  expand_update_nwy_zones(ld, &lu->pre_expand);
  global_ris->ctlr.unit_forced_failure[unit / 32] &= ~(1u << (unit % 32));
  global_ris->array_config.forced_failure[unit / 32] &= ~(1u << (unit % 32));
  ld->redundant_path_flags = static_cast<u8>(all_have_redundant_path(ld));
  latch_failed_drives = 0;
  update_logical_unit_state(unit);
  latch_failed_drives = 1;
  write_config_signature();
  global_ris->array_config.last_cfg_chg_time[0] = rtc_ymd;
  global_ris->array_config.last_cfg_chg_time[1] = rtc_hms;
}

}  // namespace

u32 bmic_set_configuration_expand(logical_request* request) {
  auto* b = static_cast<config_buffer*>(bmic_alloc(CONFIG_BUFFER_SIZE));
  u32 received = bmic_receive(request, b, CONFIG_BUFFER_SIZE);
  u32 unit = request->unit;
  if (unit >= kConfigurableUnits) {
    UART_Print("set_cfg: U%02u >= U%02u!\n", unit, kConfigurableUnits);
    request->Status = BMIC_INVALID;
    bmic_free(b);
    return 1;
  }
  if (received < CONFIG_BUFFER_SIZE) {
    UART_Print("set_cfg: configuration buffer too short (%u bytes of %u)\n", received, CONFIG_BUFFER_SIZE);
    request->Status = BMIC_INVALID;
    bmic_free(b);
    return 1;
  }
  // The expand would run once the drives are back, where the host was told
  // it was refused: it is refused before anything is held off.
  if (bmic_refuse_unsaveable_change(request, "expand")) {
    bmic_free(b);
    return 1;
  }
  quiesce_other_host_requests(request, 1);
  set_volume_raid_offload_enabled(unit, 0);
  background_suspend();

  u32 result = 0;
  const logical_data* old = global_ris ? &global_ris->array_config.unit[unit].current : nullptr;
  bool in_use = old && old->volume_state != VOL_STATE_UNUSED;
  if (abnormal_volume_state && cache_dirty_lines()) {
    UART_Print("Set Configuration failure: Abnormal volume state with dirty cache\n");
    result = refuse(request);
  } else if (diag_data_retention_testing()) {
    UART_Print("Set Configuration failure: Data Retention test in progress\n");
    result = refuse(request);
  } else if (IoPathVars.host_io_seen = 1, !configuration_buffer_valid(b)) {
    result = refuse(request);
  } else if (local_nvram_fields()->nvram_flags & kHbaMode) {
    UART_Print("set_cfg: setcfg not allowed in HBA mode\n");
    result = refuse(request);
  } else if (b->drv_cnt_unit == 0) {
    UART_Print("set_cfg: expand and delete both requested!\n");
    result = refuse(request);
  } else if (bool pending = expand_pending(unit) != 0, problem = cache_problem();
             !in_use || pending || problem) {
    // Without the module's memory no expand can start, so none is queued.
    UART_Print("set_cfg: expand not available (U%02u cache_prob=%u exp_pend=%u)!\n", unit, problem ? 1u : 0u,
               pending ? 1u : 0u);
    result = refuse(request);
  } else if (u32 ibc = new_iteration_size(old, b), limit = cache_data_only_size / 512;
             ibc > limit || (old->distribution_factor != sc_distribution_factor && ibc > kIterationLimit)) {
    UART_Print("set_cfg: expand iteration size too big for cache (U%02u ibc=0x%X ebc=0x%X)\n", unit, ibc,
               old->distribution_factor != sc_distribution_factor && limit > kIterationLimit ? kIterationLimit : limit);
    result = refuse(request);
  } else if (old->volume_state == VOL_STATE_RPI_ONGOING || old->volume_state == VOL_STATE_RPI_PENDING) {
    UART_Print("set_cfg: Set Config not available for volume state (U%02u, state=%s)!\n", unit,
               volume_state_ascii(old->volume_state));
    result = refuse(request);
  } else if (old->volume_state == VOL_STATE_FAILED) {
    // No whole data to move: the expand would end at once in failure with
    // the new layout recorded over the old, and a second one would then
    // take that layout, every present member in service, as the data's.
    UART_Print("set_cfg: Set Config not available for volume state (U%02u, state=%s)!\n", unit,
               volume_state_ascii(old->volume_state));
    result = refuse(request);
  } else if (u8 up = expand_direction(old, b); overtakes_unmoved_data(old, up)) {
    UART_Print("set_cfg: expand dir would overlap another vol! (up=%u)\n", up);
    result = refuse(request);
  } else if (check_overlapping_volumes(unit, drive_bits(sc_drive_map), drive_bits(sc_spare_map), sc_drive_offset,
                                       sc_blocks_per_drive) < 0) {
    result = refuse(request);
  } else if (bmic_refuse_unsaveable_change(request, "expand")) {
    // Asked again after the waits above: the drives may have gone meanwhile.
    result = refuse(request);
  }
  if (result) {
    bmic_free(b);
    return result;
  }

  u8 direction = expand_direction(old, b);

  build_expand(unit, b);
  expand_queue(static_cast<u8>(unit), direction, 0);

  configure_drive_cache(RIS_NO_DRIVE, nullptr, nullptr);
  abnormal_volume_state = 0;
  update_last_unit_in_use();
  update_unit_to_array();
  update_dev_tbl_in_ris(RIS_NO_DRIVE);
  UART_Print("set_cfg: U%02u created or parameters modified\n", unit);
  print_ris(unit);
  save_ris();
  update_drive_leds(0xFFFF);
  update_volume_raid_offload(unit);
  surface_restart();
  background_resume();
  bmic_free(b);
  return 1;
}

u32 bmic_expand_sense_capability(logical_request* request) {
  u8 reply[116] = {};
  put_le32(reply + 0, 16);
  put_le16(reply + 40, 52);
  put_le16(reply + 42, 64);
  put_le32(reply + 44, 116);
  put_le32(reply + 48, 52);
  bmic_send(request, reply, sizeof reply);
  return 1;
}
