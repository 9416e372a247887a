// SET_CONFIG (0x51): creating, changing and deleting a unit.
//
// The command holds other host requests and background work off for its
// whole length; every refusal restores them and leaves the image as it was
// (the image is only written from the point where nothing can refuse).
#include "bkgnd/expand_services.h"
#include "bmic/bmic.h"
#include "bmic/bmic_handler.h"
#include "bmic/bmic_services.h"
#include "bmic/config_commands.h"
#include "bmic/waiting_unit.h"
#include "cache/cache.h"
#include "cli/uart.h"
#include "hal_marlow/i2c.h"
#include "kernel/vmk.h"
#include "os/os.h"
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
#include "ris/volume_id.h"
#include "scsi/scsi.h"
#include "tasks/io_path.h"
#include "tasks/parse_task.h"

namespace {

constexpr u32 kConfigurableUnits = 8;
constexpr u32 kExpandAbortConfiguration = 4;
constexpr u32 kEraseAbortNewLayout = 104;
constexpr u32 kUnitOwnErase = 32;
constexpr u32 kAllUnits = 64;
constexpr u8 kHbaMode = 0x08;            // local NVRAM byte 332
constexpr u8 kSurfaceRestartPending = 64;  // sa_ctl values from here on

u32 refuse(logical_request* request, u8 status = BMIC_INVALID) {
  request->Status = status;
  update_volume_raid_offload(request->unit);
  surface_restart();
  background_resume();
  return 1;
}

void say_unit_waits(u32 unit) {
  UART_Print("Set Configuration failure: U%02u waits for its missing drives (bring them back, or accept its state)\n",
             unit);
}

// What the write cache holds lets the change go on after the quiesce's
// flush. A change lays the cache out again: lines the flush could not write
// (their volume's drives are away, its adapter does not answer, its failure
// is not accepted yet) would be lost without a word. A deletion drops only
// the unit's own lines, and must not wait for ones still on their way to
// an adapter that does not answer: that wait would hold the global lock.
bool cache_can_go(u32 unit, bool deleting) {
  if (deleting) {
    if (cache_volume_with_unwritten_lines(unit, 1) != unit) return true;
    UART_Print("set_cfg: delete failed, unit U%02u: its write-back data waits for its drives\n", unit);
    return false;
  }
  u32 v = cache_volume_with_unwritten_lines(0, 0);
  if (v >= CACHE_VOLUMES) return true;
  UART_Print("Set Configuration failure: the cache holds write-back data of U%02u that cannot be written now\n", v);
  return false;
}

// The background task holds back while the host is active.
void mark_host_activity() { IoPathVars.host_io_seen = 1; }

u32 drive_bits(const u16* map) { return static_cast<u32>(map[0]) | static_cast<u32>(map[1]) << 16; }
bool in_bits(u32 map, u32 drive) { return (map >> drive) & 1u; }

u32 highest_bit(u64 v) {
  u32 bit = 0;
  while (v >>= 1) ++bit;
  return bit;
}

// The image the unit goes into (a fresh one when none is loaded).
void open_image(u32 unit, ris_image* fresh) {
  swapped_cables = 0;
  more_swapped_cables = 0;
  if (!global_ris) {
    ris_image* image = fresh;
    init_empty_ris(image);
    keep_absent_drive_failures(image);
    global_ris = image;
    global_ris->array_config.configured_units = 1;
    global_ris->ctlr.validate_command_lists = static_cast<u8>(IoPathVars.validate_command_lists);
    SetPendingUAcondition(unit, UA_CONFIG_CHANGED);
    return;
  }
  if (global_ris->array_config.unit[unit].current.volume_state == VOL_STATE_UNUSED)
    ++global_ris->array_config.configured_units;
  sldd[unit][0] = 0;
}

// The buffer's fields of the unit's record that never make a new layout.
void write_unit_first_batch(logical_data* ld, const config_buffer* b) {
  ld->unit_identifier = b->cfg_sig;
  ld->sa_ctl = b->sa_ctl;
  ld->cfg_word0 = b->field62;
  ld->cfg_byte2 = b->field64;
  ld->cfg_byte14 = b->field65;
  ld->bios_flags = b->bios_flags;
  ld->blocks_per_drive = sc_blocks_per_drive;
  ld->blocks_on_volume = sc_blocks_on_volume;
  ld->physical_block_shift = sc_blk_size_shift_factor;
  vmk_Memcpy(ld->dpt, b->dpt, sizeof ld->dpt);
  ld->unit_flags = 0;
  ld->word470 = 0;
  ld->drive_type_mix = b->drive_type_mix;
  vmk_Memset(ld->latch_bitmap, 0, sizeof ld->latch_bitmap);
  vmk_Memcpy(ld->buffer82, b->field82, sizeof ld->buffer82);
}

void write_first_batch(logical_data* ld, const config_buffer* b) {
  ris_array_config& a = global_ris->array_config;
  a.configuration_signature = b->cfg_sig;
  // The local NVRAM takes the signature at the save, so that the next load
  // votes for the copies that carry it.
  configuration_signature = b->cfg_sig;
  a.configured_drives = static_cast<u8>(b->drv_cnt_ctlr);
  write_unit_first_batch(ld, b);
}

// Groups, drives per group and parity drives per group that a level
// without parity carries but never reads.
void write_group_fields(logical_data* ld, const config_buffer* b, u32 groups) {
  u32 per_group = groups ? sc_physical_drive_count / groups : 0;
  ld->drv_cnt_bow = b->drv_cnt_bow;
  ld->parity_dist_mode = b->parity_dist_mode;
  ld->parity_shift_factor = b->parity_shift_factor;
  ld->parity_groups = static_cast<u8>(groups);
  ld->drives_per_group = static_cast<u8>(per_group);
  ld->parity_drives_per_group = static_cast<u8>(per_group - sc_primary_drive_count);
}

void write_second_batch(logical_data* ld, logical_data* copy, const config_buffer* b) {
  u32 groups = b->data_dist_mode == DIST_STRIPED_GROUPS ? b->parity_groups : 1;
  ld->distribution_factor = sc_distribution_factor;
  ld->data_dist_mode = b->data_dist_mode;
  ld->drive_count = static_cast<u8>(sc_physical_drive_count);
  ld->fault_tolerance = static_cast<u8>(b->ft_mode);
  write_group_fields(ld, b, groups);
  ld->drive_offset = sc_drive_offset;
  ld->data_offset_low = saturate32(sc_drive_offset);
  ld->primary_drive_count = static_cast<u8>(sc_primary_drive_count);
  ld->blocks_per_row = sc_blocks_per_row;
  if ((b->ft_mode == FT_RAID1 || b->ft_mode == FT_NWAY) && sc_primary_drive_count)
    ld->mirror_count = static_cast<u8>(sc_physical_drive_count / sc_primary_drive_count);
  if (b->ft_mode == FT_RAID0 || b->ft_mode == FT_RAID1 || b->ft_mode == FT_NWAY) {
    u8 kept = copy->parity_drives_per_group;
    write_group_fields(copy, b, groups);
    if (b->ft_mode == FT_NWAY) copy->parity_drives_per_group = kept;
  }
}

// The order of a new unit's members.
void order_members(logical_data* ld, const config_buffer* b, u32 unit) {
  if (!(b->cfg_flags & CFG_KEEP_DRIVE_ORDER)) reorder_drive_map(ld);
  u32 at = b->drive_list_offset;
  u32 limit = b->buffer_length < CONFIG_BUFFER_SIZE ? b->buffer_length : CONFIG_BUFFER_SIZE;
  if (!at || at + 64 > limit) return;
  const u8* raw = reinterpret_cast<const u8*>(b);
  u32 n = listed_drives(ld);
  for (u32 i = 0; i < n; ++i) {
    bool found = false;
    for (u32 k = 0; k < b->drv_cnt_unit && k < 32 && !found; ++k) found = get_le16(raw + at + 2 * k) == ld->drive_list[i];
    if (!found) return;
  }
  UART_Print("set_cfg: using drive order specified by config utility, U%02u\n", unit);
  for (u32 i = 0; i < n; ++i) ld->drive_list[i] = static_cast<u8>(get_le16(raw + at + 2 * i));
}

// The state the new unit starts in.
u8 starting_state(u32 unit, logical_data* ld, const config_buffer* b) {
  u8 old = ld->volume_state;
  ld->volume_state = VOL_STATE_OK;
  bool overlaps = overlaps_expanding_volumes(unit);
  ld->volume_state = old;
  if (!overlaps) return VOL_STATE_OK;
  return (b->rapid_parity_init & 1) ? VOL_STATE_RPI_PENDING : VOL_STATE_NOT_AVAILABLE;
}

// Whether the record written from the buffer keeps the unit's layout: the
// unit was in use, it does not shrink, the layout's fields are those it had
// (copy holds the record before they were written) and every drive of the
// map is a member already.
bool layout_kept(u32 unit, bool was_used, u64 old_size, const logical_data* ld, const logical_data* copy) {
  if (!was_used || old_size > ld->blocks_on_volume || vmk_Memcmp(ld, copy, sizeof *ld) != 0) return false;
  u32 drives = drive_bits(sc_drive_map);
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d)
    if (in_bits(drives, d) && !drive_in_unit(d, unit)) return false;
  return true;
}

enum class SentBack { NewLayout, SameLayout, Grown };

// What the buffer does to the unit's layout, worked out on a scratch record
// before anything is changed.
SentBack layout_sent_back(u32 unit, const config_buffer* b) {
  if (!global_ris) return SentBack::NewLayout;
  const logical_data* now = &global_ris->array_config.unit[unit].current;
  if (now->volume_state == VOL_STATE_UNUSED) return SentBack::NewLayout;
  auto* ld = static_cast<logical_data*>(bmic_alloc(sizeof(logical_data)));
  auto* copy = static_cast<logical_data*>(bmic_alloc(sizeof(logical_data)));
  SentBack result = SentBack::NewLayout;
  {
    OS_global_lock_guard g;
    *ld = *now;
    write_unit_first_batch(ld, b);
    *copy = *ld;
    write_second_batch(ld, copy, b);
    if (layout_kept(unit, true, now->blocks_on_volume, ld, copy))
      result = ld->blocks_on_volume == now->blocks_on_volume ? SentBack::SameLayout : SentBack::Grown;
  }
  bmic_free(copy);
  bmic_free(ld);
  return result;
}

// The unit written under the global lock; its memory is taken before it.
u8 build_unit(u32 unit, config_buffer* b, ris_image* fresh, logical_data* copy) {
  OS_global_lock_guard g;
  open_image(unit, fresh);
  logical_unit* lu = &global_ris->array_config.unit[unit];
  logical_data* ld = &lu->current;
  bool was_used = ld->volume_state != VOL_STATE_UNUSED;
  if (!expand_pending(unit)) lu->pre_expand = lu->current;

  u32 old_signature = global_ris->array_config.configuration_signature;
  u64 old_size = ld->blocks_on_volume;
  u8 old_id[16];
  vmk_Memcpy(old_id, ld->inquiry_vpd_page_83_id, sizeof old_id);
  write_first_batch(ld, b);
  *copy = *ld;
  write_second_batch(ld, copy, b);

  u32 drives = drive_bits(sc_drive_map), spares = drive_bits(sc_spare_map);
  bool same_layout = layout_kept(unit, was_used, old_size, ld, copy);

  u32 listed = 0;
  if (!same_layout) vmk_Memset(ld->drive_list, 0, sizeof ld->drive_list);
  for (u32 d = 0; d < RIS_MAX_DRIVES; ++d) {
    if (!same_layout && in_bits(drives, d)) {
      ld->drive_list[listed++] = static_cast<u8>(d);
      drive_was_configured |= 1u << d;
    }
    if (in_bits(spares, d)) ld->unit_drive_state[d] = drive_present(d) ? DRIVE_REBUILDING : DRIVE_FAILED;
    if (in_bits(drives | spares, d)) erase_abort(kAllUnits, d, kEraseAbortNewLayout);
  }
  if (!same_layout) {
    erase_abort(unit, kUnitOwnErase, kEraseAbortNewLayout);
    order_members(ld, b, unit);
  }

  ld->expansion_word = valid_disk_expansion(unit) ? 1 : 0;
  vmk_Memset(ld->spare_bitmap, 0, sizeof ld->spare_bitmap);
  ld->spare_bitmap[0] = sc_spare_map[0];
  ld->spare_bitmap[1] = sc_spare_map[1];
  // Only bit 0 says whether the unit has spares; a rebuild keeps its own
  // flags in the same byte.
  ld->spare_status = static_cast<u8>((ld->spare_status & ~SPARE_STATUS_HAS_SPARES) | (sc_spare_count ? 1 : 0));
  for (u32 i = 0; i < RIS_DRIVE_ENTRIES; ++i) ld->spare_map[i] = static_cast<u8>(i);
  ld->more_unit_flags = b->more_unit_flags;
  for (u32 i = 0; i < listed_drives(ld); ++i) {
    u8 d = ld->drive_list[i];
    // A unit's own configuration sent back (to add a spare, to change a
    // label) leaves a member as it was when its data cannot be trusted yet:
    // failed, waiting for its rebuild, or a wrong replacement.
    u8 was = ld->unit_drive_state[d];
    if (same_layout && drive_present(d) &&
        (was == DRIVE_FAILED || was == DRIVE_REBUILDING || was == DRIVE_WRONG_REPLACE))
      continue;
    ld->unit_drive_state[d] = drive_present(d) ? DRIVE_OK : DRIVE_FAILED;
  }
  update_global_drive_states();
  ld->strip_gap = sc_primary_drive_count ? sc_distribution_factor * 512u * (sc_primary_drive_count - 1) : 0;

  bool same_size = old_size == ld->blocks_on_volume;
  if (ld->volume_state == VOL_STATE_FAILED || ld->sa_ctl >= kSurfaceRestartPending || !same_layout || !same_size) {
    ld->new_configuration = 1;
    surface_reinitialize(ld);
    ld->srf = 0;
    vmk_Memset(ld->surface_words, 0, sizeof ld->surface_words);
    ld->controller_reset_count = 0;
  }
  if (!same_layout) {
    ld->split_signature = 0;
    init_nwy_zone(ld);
    ld->fresh_layout = 1;
  } else if (highest_bit(old_size) != highest_bit(ld->blocks_on_volume)) {
    ld->no_acc_yet_zones_read = 0;
    ld->no_acc_yet_zones_write = 0;
  }
  // A unit failed for data it lost (cached writes gone, an expansion cut
  // short) keeps that failure when its own layout is sent back (a spare
  // added, a label changed): its members still miss those writes. Only a
  // new layout, which starts from fresh data, or the command that accepts
  // a failed unit lets it go.
  if (!same_layout) {
    global_ris->ctlr.unit_forced_failure[unit / 32] &= ~(1u << (unit % 32));
    global_ris->array_config.forced_failure[unit / 32] &= ~(1u << (unit % 32));
  }

  if (!same_layout) {
    invalidate_cache_for_volume(unit);
    generate_default_volume_label(unit);
    if (was_used) forget_boot_unit_id(old_id);
    generate_page83_data(ld->inquiry_vpd_page_83_id, b->cfg_sig);
    SetPendingUAcondition(unit, UA_CONFIG_CHANGED);
  }
  if (old_signature != b->cfg_sig) global_ris->array_config.update_counter = 0;

  u8 state = starting_state(unit, ld, b);
  // The unit's own configuration sent back while its erase is queued or
  // running (a spare added, a label changed) keeps the erase and so the
  // unit stays ERASING: a host write let in now would be overwritten by the
  // erase's later pieces, in this life or after a restart resumes it.
  if (same_layout && erase_pending(unit) && state == VOL_STATE_OK) state = VOL_STATE_ERASING;
  change_volume_state(unit, state);
  ld->redundant_path_flags = static_cast<u8>(all_have_redundant_path(ld));
  latch_failed_drives = 0;
  update_logical_unit_state(unit);
  // A spare given to a unit that already lost a member serves it now, as
  // it would have had it been there when the member failed.
  bool member_failed = false;
  for (u32 i = 0; i < ld->drive_count && i < RIS_DRIVE_LIST_ENTRIES; ++i)
    member_failed = member_failed || ld->unit_drive_state[ld->drive_list[i]] == DRIVE_FAILED;
  if ((controller_drive_cfg_flags() & DCF_PREDICTIVE_SPARE) || (drive_bits(sc_spare_map) && member_failed))
    activate_spare_needed(unit);
  latch_failed_drives = 1;

  if (global_ris->ctlr.cache_flags & 0x01) initialize_cache();
  write_config_signature();
  global_ris->array_config.last_cfg_chg_time[0] = rtc_ymd;
  global_ris->array_config.last_cfg_chg_time[1] = rtc_hms;
  return ld->volume_state;
}

}  // namespace

u32 unit_waiting_for_its_drives(u32 except) {
  for (u32 u = 0; global_ris && u < MAX_LOGICAL_UNITS; ++u) {
    if (u == except) continue;
    const u8 state = get_logical_volume_state(u);
    if (state == VOL_STATE_LOOSE_CABLE) return u;
    // A wrong replacement the start found waits for the host the same way:
    // a save now would take the copies it loaded, which may be behind the
    // member's own, as the configuration, and every unit's state with them.
    // Its own configuration sent back (a spare) would do the same: the new
    // drive rebuilt from members that may have missed writes.
    if (abnormal_volume_state && state == VOL_STATE_WRONG_REPLACE) return u;
  }
  return MAX_LOGICAL_UNITS;
}

bool bmic_refuse_while_unit_waits(logical_request* request, const char* what, u32 except) {
  const u32 unit = unit_waiting_for_its_drives(except);
  if (unit >= MAX_LOGICAL_UNITS) return false;
  UART_Print("%s refused: U%02u waits for its missing drives (bring them back, or accept its state)\n", what, unit);
  request->Status = BMIC_INVALID;
  return true;
}

u32 bmic_set_configuration(logical_request* request) {
  auto* b = static_cast<config_buffer*>(bmic_alloc(CONFIG_BUFFER_SIZE));
  u32 received = bmic_receive(request, b, CONFIG_BUFFER_SIZE);
  u32 unit = request->unit;
  u32 result = 1;
  // What the buffer does to an expanding unit's layout: worked out once,
  // by the refusals below, when the unit's expand is pending.
  SentBack sent_back = SentBack::NewLayout;
  if (unit >= kConfigurableUnits) {
    UART_Print("set_cfg: U%02u >= U%02u!\n", unit, kConfigurableUnits);
    request->Status = BMIC_INVALID;
  } else if (received < CONFIG_BUFFER_SIZE) {
    // The host's error, refused before anything is held off or restarted:
    // zeros in place of what it did not send would read as a deletion, a
    // smaller unit or a drive list that ends early.
    UART_Print("set_cfg: configuration buffer too short (%u bytes of %u)\n", received, CONFIG_BUFFER_SIZE);
    request->Status = BMIC_INVALID;
  } else if (IoPathVars.driver_disabled) {
    // Drive I/O held by hand: the new configuration could not reach the
    // drives, while a deletion would already have dropped the unit's
    // write-back data. A power cut meanwhile would bring the old
    // configuration back without its data.
    UART_Print("set_cfg: refused while drive I/O is held (driver_disabled): the configuration cannot be saved\n");
    request->Status = BMIC_INVALID;
  } else {
    quiesce_other_host_requests(request, 1);
    if (!cache_can_go(unit, b->drv_cnt_unit == 0)) {
      // Refused before the background work is held: a background step may
      // itself wait for the adapter that keeps the lines.
      UART_Print("Unable to flush dirty data\n");
      request->Status = BMIC_FAILED;
    } else {
      set_volume_raid_offload_enabled(unit, 0);
      result = background_suspend() ? 0 : refuse(request, BMIC_FAILED);
    }
  }
  if (result) {
    bmic_free(b);
    return result;
  }

  if (abnormal_volume_state && cache_dirty_lines()) {
    UART_Print("Set Configuration failure: Abnormal volume state with dirty cache\n");
    result = refuse(request);
  } else if (diag_data_retention_testing()) {
    UART_Print("Set Configuration failure: Data Retention test in progress\n");
    result = refuse(request);
  } else if (mark_host_activity(), !configuration_buffer_valid(b)) {
    result = refuse(request);
  } else if (local_nvram_fields()->nvram_flags & kHbaMode) {
    UART_Print("set_cfg: setcfg not allowed in HBA mode\n");
    result = refuse(request);
  } else if (u32 w = b->drv_cnt_unit == 0 ? unit_waiting_for_its_drives(unit) : MAX_LOGICAL_UNITS;
             w < MAX_LOGICAL_UNITS) {
    say_unit_waits(w);
    result = refuse(request);
  } else if (b->drv_cnt_unit == 0) {
    UART_Print("set_cfg: deleting logical unit U%02u\n", unit);
    RPI_delete_unit(unit);
    if (ris_delete_unit(unit, b->cfg_sig) < 0) {
      UART_Print("set_cfg: delete failed, unit U%02u\n", unit);
      result = refuse(request);
    } else {
      update_volume_raid_offload(kAllUnits);
      update_volume_raid_offload(unit);
      surface_restart();
      background_resume();
      result = 1;
    }
  } else if (global_ris && (get_logical_volume_state(unit) == VOL_STATE_RPI_ONGOING ||
                            get_logical_volume_state(unit) == VOL_STATE_RPI_PENDING)) {
    UART_Print("set_cfg: Set Config not available for volume state (U%02u, state=%s)!\n", unit,
               volume_state_ascii(get_logical_volume_state(unit)));
    result = refuse(request);
  } else if (!global_ris && cache_held_for_configuration()) {
    // The first volume of a life that loaded no configuration would make a
    // new one: its signature and its volume numbers would take the place of
    // the configuration whose write-back data the cache holds.
    UART_Print(
        "Set Configuration failure: the cache holds write-back data of volumes that are not present (bring their "
        "drives back, or discard the data by reconfiguring the cache)\n");
    result = refuse(request);
  } else if (u32 w = unit_waiting_for_its_drives(MAX_LOGICAL_UNITS); w < MAX_LOGICAL_UNITS) {
    say_unit_waits(w);
    result = refuse(request);
  } else if (check_overlapping_volumes(unit, drive_bits(sc_drive_map), drive_bits(sc_spare_map), sc_drive_offset,
                                       sc_blocks_per_drive) < 0) {
    result = refuse(request);
  } else if (expand_pending(unit) && (sent_back = layout_sent_back(unit, b)) == SentBack::Grown) {
    // The expand would be dropped with the data partly or wholly in the
    // layout it had, while the unit, its layout kept, went on as the same
    // volume over blocks that are not its data.
    UART_Print("set_cfg: U%02u is expanding: its size can change once the expand is done\n", unit);
    result = refuse(request);
  }
  if (result) {
    bmic_free(b);
    return result;
  }

  // The unit's own layout sent back while its expand is queued or running
  // (a spare added, the configuration sent again) keeps the expand: until
  // it ends, the unit's data lies wholly or in part in the layout it had,
  // which only the expand's records know. Any other layout makes a new
  // volume, and the expand goes.
  const bool keep_expand = sent_back == SentBack::SameLayout;
  if (!keep_expand) expand_abort(unit, kExpandAbortConfiguration);
  ris_image* fresh = global_ris ? nullptr : get_ris_memory();
  auto* copy = static_cast<logical_data*>(bmic_alloc(sizeof(logical_data)));
  // The change ends the hold on saves before the unit's state is worked
  // out: held, the state would stay the one the unit starts from, and a
  // member kept as a wrong replacement would serve its blocks as current
  // instead of being rebuilt.
  abnormal_volume_state = 0;
  u8 state = build_unit(unit, b, fresh, copy);
  bmic_free(copy);

  configure_drive_cache(RIS_NO_DRIVE, nullptr, nullptr);
  if ((b->rapid_parity_init & 1) && state != VOL_STATE_RPI_PENDING) RPI_handle_unit_request(unit);
  update_last_unit_in_use();
  update_unit_to_array();
  update_dev_tbl_in_ris(RIS_NO_DRIVE);
  if (global_ris->array_config.configured_units == 1) update_box_tbl_in_ris(RIS_BOXES);
  UART_Print("set_cfg: U%02u created or parameters modified\n", unit);
  print_ris(unit);
  save_ris();
  // A running expand's progress record carries the configuration's
  // signature, which a restart checks before it resumes the expand; a
  // signature changed here would fail the expanding volume at the next
  // start if the power went before the expand's next chunk.
  if (IoPathVars.expand_running) expand_save_progress();
  update_drive_leds(0xFFFF);
  update_volume_raid_offload(unit);
  surface_restart();
  background_resume();
  bmic_free(b);
  return 1;
}
