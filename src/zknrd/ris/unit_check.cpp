// The check of a stored unit before the load installs it.
#include "ris/unit_check.h"

#include "bkgnd/expand_services.h"
#include "cli/uart.h"
#include "core/drive_params.h"
#include "core/wire.h"
#include "kernel/vmk.h"
#include "raid/raid_api.h"
#include "ris/membership.h"
#include "ris/ris.h"
#include "ris/ris_load.h"

namespace {

constexpr u32 kMaxBlocksPerRow = 0x7FFFFF;
constexpr u32 kNwayCopies = 3;
constexpr u8 kLastStoredState = VOL_STATE_RPI_PENDING;  // later codes are never stored
constexpr u8 kLastDriveState = DRIVE_WRONG_REPLACE;
// The row number is shifted right by the parity shift: a shift past the
// row's bits has no meaning.
constexpr u8 kLastParityShift = 63;
constexpr u8 kLastMirroredParityShift = 32;
constexpr u32 kWhySize = 80;

bool used(const logical_data* ld) { return ld->volume_state != VOL_STATE_UNUSED; }
bool parity_level(u8 ft) { return ft == FT_RAID4 || ft == FT_RAID5 || ft == FT_RAID51; }

// The data drives per row the level needs of `count` drives, or 0 when the
// level takes no such count.
u32 level_primary(u8 ft, u32 count) {
  switch (ft) {
    case FT_RAID0:
      return count;
    case FT_RAID4:
    case FT_RAID5:
      return count >= 3 ? count - 1 : 0;
    case FT_RAID1:
      return count >= 2 && count % 2 == 0 ? count / 2 : 0;
    case FT_RAID51:
      return count >= 6 && count % 2 == 0 ? count / 2 - 1 : 0;
    case FT_NWAY:
      return count % kNwayCopies == 0 ? count / kNwayCopies : 0;
    default:
      return 0;
  }
}

// The blocks each member holds of a unit of `size` blocks, as SET_CONFIG
// sizes a new unit: whole strips, one more for a size that ends inside a
// row.
u64 blocks_needed(const logical_data* ld) {
  u64 size = ld->blocks_on_volume;
  u64 strip = ld->distribution_factor;
  u64 data = ld->primary_drive_count;
  if (ld->data_dist_mode == DIST_DIRECT) return size;
  u64 row = strip * data;
  return size / row * strip + ((size / strip) % data ? strip : size % strip);
}

// The blocks from the data offset the unit reaches on each member.
u64 extent(const logical_data* ld) {
  u64 needed = blocks_needed(ld);
  return needed > ld->blocks_per_drive ? needed : ld->blocks_per_drive;
}

bool meet(u64 a, u64 a_count, u64 b, u64 b_count) { return a < b + b_count && b < a + a_count; }

bool fail(char* why, u32 size, const char* text) {
  vmk_Snprintf(why, size, "%s", text);
  return true;
}

// A stored field the mapping reads, put back to what the unit's other
// fields make it, with a line when it differed.
void derive(u32 unit, const char* record, const char* field, u32 stored, u32 derived, auto&& set) {
  if (stored == derived) return;
  UART_Print("load_config: U%02u %s %s %u taken as %u\n", unit, record, field, stored, derived);
  set(derived);
}

}  // namespace

void derive_mapping_fields(u32 unit, logical_data* ld, const char* record) {
  const u32 primary = ld->primary_drive_count;
  const u32 gap = primary ? ld->distribution_factor * BLOCK_BYTES * (primary - 1) : 0;
  derive(unit, record, "strip gap", ld->strip_gap, gap, [&](u32 v) { ld->strip_gap = v; });
  u32 copies = ld->mirror_count;
  if (ld->fault_tolerance == FT_RAID1) copies = 2;
  if (ld->fault_tolerance == FT_NWAY && primary) copies = ld->drive_count / primary;
  derive(unit, record, "mirror count", ld->mirror_count, copies, [&](u32 v) { ld->mirror_count = static_cast<u8>(v); });
  // One parity group of every listed drive: the only distribution the
  // check takes.
  derive(unit, record, "parity groups", ld->parity_groups, 1, [&](u32 v) { ld->parity_groups = static_cast<u8>(v); });
  derive(unit, record, "drives per group", ld->drives_per_group, ld->drive_count,
         [&](u32 v) { ld->drives_per_group = static_cast<u8>(v); });
  derive(unit, record, "parity drives per group", ld->parity_drives_per_group, ld->drive_count - primary,
         [&](u32 v) { ld->parity_drives_per_group = static_cast<u8>(v); });
  // The blocks used on each member bound a rebuild, a parity
  // initialisation and the surface analysis: never fewer than the unit's
  // size takes (a create gives at least as many).
  const u64 needed = blocks_needed(ld);
  if (ld->blocks_per_drive < needed) {
    UART_Print("load_config: U%02u %s blocks per drive %llu taken as %llu\n", unit, record,
               static_cast<unsigned long long>(ld->blocks_per_drive), static_cast<unsigned long long>(needed));
    ld->blocks_per_drive = needed;
  }
}

bool stored_unit_unsound(u32 unit, const logical_data* ld, u64 others, char* why, u32 size) {
  if (ld->volume_state > kLastStoredState) return fail(why, size, "unknown state");
  u8 ft = ld->fault_tolerance;
  if (ft != FT_RAID0 && ft != FT_RAID4 && ft != FT_RAID1 && ft != FT_RAID5 && ft != FT_RAID51 && ft != FT_NWAY)
    return fail(why, size, "unknown fault tolerance");
  bool direct = ld->data_dist_mode == DIST_DIRECT;
  if (!direct && ld->data_dist_mode != DIST_STRIPED) return fail(why, size, "unknown distribution mode");

  u32 count = ld->drive_count;
  if (count == 0 || count > RIS_MAX_DRIVES) {
    vmk_Snprintf(why, size, "drive count %u", count);
    return true;
  }
  u32 seen = 0;
  for (u32 i = 0; i < count; ++i) {
    u8 d = ld->drive_list[i];
    if (d >= RIS_MAX_DRIVES || ld->spare_map[d] >= RIS_MAX_DRIVES) {
      vmk_Snprintf(why, size, "drive %u out of range", d);
      return true;
    }
    if ((seen >> d) & 1u) {
      vmk_Snprintf(why, size, "D%03u listed twice", d);
      return true;
    }
    seen |= 1u << d;
    if (ld->unit_drive_state[d] > kLastDriveState) {
      vmk_Snprintf(why, size, "D%03u in state %u", d, ld->unit_drive_state[d]);
      return true;
    }
  }

  u32 primary = direct ? (count == 1 && ft == FT_RAID0) || (count == 2 && ft == FT_RAID1) ? 1 : 0
                       : level_primary(ft, count);
  if (primary == 0 || ld->primary_drive_count != primary) {
    vmk_Snprintf(why, size, "%u drives, %u data drives for fault tolerance %u", count, ld->primary_drive_count, ft);
    return true;
  }

  u32 strip = ld->distribution_factor;
  if (direct ? strip == 0 || ld->blocks_per_row != strip
             : !valid_distribution_factor(static_cast<u16>(strip), ft) ||
                   ld->blocks_per_row != static_cast<u64>(strip) * primary ||
                   ld->blocks_per_row > kMaxBlocksPerRow) {
    vmk_Snprintf(why, size, "strip %u, row %u", strip, ld->blocks_per_row);
    return true;
  }
  if (parity_level(ft) &&
      parity_stripe_blocks(ft, ld->blocks_per_row, static_cast<u8>(count), static_cast<u8>(primary),
                           static_cast<u16>(strip)) > max_safe_parity_stripe_blocks())
    return fail(why, size, "row above the safe full stripe");
  if (ld->physical_block_shift != 0) {
    vmk_Snprintf(why, size, "block size shift %u", ld->physical_block_shift);
    return true;
  }
  u8 last_shift = ft == FT_RAID51 ? kLastMirroredParityShift : kLastParityShift;
  if (parity_level(ft) && (ld->parity_shift_factor > last_shift || ld->drv_cnt_bow > count)) {
    vmk_Snprintf(why, size, "parity shift %u", ld->parity_shift_factor);
    return true;
  }

  if (ld->blocks_on_volume == 0 || ld->blocks_per_drive == 0) return fail(why, size, "no blocks");
  u64 reach = extent(ld);
  if (ld->drive_offset + reach < ld->drive_offset) return fail(why, size, "range past the end of the block numbers");
  for (u32 v = 0; v < MAX_LOGICAL_UNITS; ++v) {
    if (v == unit || !((others >> v) & 1u)) continue;
    const logical_data* o = &global_ris->array_config.unit[v].current;
    if (!meet(ld->drive_offset, reach, o->drive_offset, extent(o))) continue;
    for (u32 i = 0; i < count; ++i)
      if (record_holds_drive(o, ld->drive_list[i])) {
        vmk_Snprintf(why, size, "D%03u range inside U%02u", ld->drive_list[i], v);
        return true;
      }
  }
  // One drive too small for the range is a failed member (the load fails
  // it); when every present drive that serves the unit is, the range
  // itself is wrong, and failing them all would only mark good drives.
  u32 present = 0, short_of_it = 0, first_short = RIS_MAX_DRIVES;
  for (u32 i = 0; i < count; ++i) {
    const u8 serving_drives[2] = {ld->drive_list[i], ld->spare_map[ld->drive_list[i]]};
    for (u8 serving : serving_drives) {
      const drive_parms* f = drive_record(serving);
      if (!f || !drive_present(serving)) continue;
      ++present;
      if (ld->drive_offset + reach <= f->usable_blocks) continue;
      ++short_of_it;
      if (first_short == RIS_MAX_DRIVES) first_short = serving;
    }
  }
  if (present && short_of_it == present) {
    vmk_Snprintf(why, size, "range past the end of D%03u", first_short);
    return true;
  }
  return false;
}

u32 drives_short_of_their_units(void) {
  if (!global_ris) return 0;
  u32 short_drives = 0;
  auto weigh = [&](const logical_data* ld) {
    if (!used(ld)) return;
    u64 end = ld->drive_offset + extent(ld);
    for (u32 i = 0; i < listed_drives(ld); ++i) {
      const u8 serving_drives[2] = {ld->drive_list[i], ld->spare_map[ld->drive_list[i]]};
      for (u8 serving : serving_drives) {
        const drive_parms* f = drive_record(serving);
        if (f && drive_present(serving) && end > f->usable_blocks) short_drives |= 1u << serving;
      }
    }
  };
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    const logical_unit& lu = global_ris->array_config.unit[u];
    weigh(&lu.current);
    if (expand_pending(u)) weigh(&lu.pre_expand);
  }
  return short_drives;
}

u32 drop_unsound_units(void) {
  if (!global_ris) return 0;
  ris_array_config& a = global_ris->array_config;
  u64 taken = 0;
  u32 dropped = 0;
  u32 dropped_drives = 0, kept_drives = 0;
  for (u32 u = 0; u < MAX_LOGICAL_UNITS; ++u) {
    logical_unit& lu = a.unit[u];
    if (!used(&lu.current)) continue;
    char why[kWhySize];
    bool unsound = stored_unit_unsound(u, &lu.current, taken, why, sizeof why);
    if (!unsound && expand_pending(u) && used(&lu.pre_expand)) {
      u64 none = 0;
      if (stored_unit_unsound(u, &lu.pre_expand, none, why, sizeof why)) unsound = true;
    }
    const logical_data& ld = lu.current;
    u32 drives = 0;
    for (u32 i = 0; i < listed_drives(&ld); ++i)
      if (ld.drive_list[i] < RIS_MAX_DRIVES) drives |= 1u << ld.drive_list[i];
    if (!unsound) {
      taken |= 1ull << u;
      kept_drives |= drives;
      derive_mapping_fields(u, &lu.current, "current");
      if (expand_pending(u) && used(&lu.pre_expand)) derive_mapping_fields(u, &lu.pre_expand, "pre-expand");
      continue;
    }
    sob_error("load_config: U%02u not installed: %s\n", u, why);
    ++dropped;
    dropped_drives |= drives;
    if (u < RIS_MAX_CONFIGURED_UNITS && a.configured_units) --a.configured_units;
    lu.current.volume_state = VOL_STATE_UNUSED;
    lu.pre_expand.volume_state = VOL_STATE_UNUSED;
    for (u32 d = 0; d < RIS_DRIVE_ENTRIES; ++d) {
      lu.current.spare_map[d] = static_cast<u8>(d);
      lu.current.unit_drive_state[d] = DRIVE_FAILED;
    }
  }
  // A drive that only a unit taken out held keeps its copy: the next save
  // does not count it as a configured drive whose copy is stale.
  drive_was_configured &= ~(dropped_drives & ~kept_drives);
  return dropped;
}
